// Conditionals, switch, loops and repeat: compile-time forms by their code,
// device forms by the paths they take on the sequencer model.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/driver/CompilerTestSupport.hpp"

namespace vantrel::testing {
namespace {

using Type = CompilerMessageType;

class CompilerControlFlow : public CompilerFixture {};

std::size_t countOf(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// Counts conditional and unconditional jumps together. Zero means that the compiler settled all
// control flow itself and left straight code.
std::size_t branches(const std::vector<Assembler>& records) {
  const auto names = mnemonics(records);
  return countOf(names, "brz") + countOf(names, "brnz") + countOf(names, "brgz") + countOf(names, "jmp");
}

// Runs the program on the simulator with inputs[i] in user register i, where in(i) reads it, and
// returns what out() stored, in order. The check for a finished run is not fatal, since the fatal
// gtest macros only work in functions that return void.
std::vector<std::int32_t> outputs(const std::vector<Assembler>& records, const std::vector<std::int32_t>& inputs) {
  SequencerSimulator simulator(records);
  for (std::size_t i = 0; i < inputs.size(); ++i) simulator.setUserRegister(static_cast<std::uint32_t>(i), inputs[i]);
  const SequencerRun r = simulator.run();
  EXPECT_TRUE(r.finished);
  return r.storedAt(kOutAddress);
}

TEST_F(CompilerControlFlow, CvarForLoopUnrollsWithoutBranches) {
  const Compilation c = compile("cvar i;\nfor (i = 0; i < 3; i++) {\n  out(i);\n}");
  ASSERT_EQ(c.failure, "") << c.messageText();
  EXPECT_EQ(branches(c.records), 0u);
  // One store per unrolled body: three passes give three "st", and i is already a fixed number in
  // each of them.
  EXPECT_EQ(countOf(mnemonics(c.records), "st"), 3u);
  EXPECT_EQ(outputs(c.records, {}), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST_F(CompilerControlFlow, EndlessCvarWhileStopsAtTheUnrollLimit) {
  // The default limit, and the stop at a small configured one (unrolling
  // 131072 bodies takes many seconds in a sanitizer build).
  EXPECT_EQ(AWGCompilerConfig{}.loopUnrollLimit, 131072u);
  // Has to be set before compile(), which works with the fixture's configuration.
  config.loopUnrollLimit = 64;
  const Compilation c = compile("cvar go = 1;\nwhile (go) {\n  out(1);\n}");
  EXPECT_EQ(c.failure, "Compiler error while evaluating sequence");
  std::size_t reports = 0;
  for (const auto& m : c.messages) {
    // rfind with position 0 matches only at the start of the text, so the rest of the message may
    // vary. Exactly one report is expected, not one for each pass beyond the limit.
    if (m.text.rfind("too many iterations to unroll this loop", 0) == 0) ++reports;
  }
  EXPECT_EQ(reports, 1u);
  // limit + 2 bodies were unrolled when the limit was noticed
  EXPECT_EQ(builtins->calls["out"], config.loopUnrollLimit + 2);
}

TEST_F(CompilerControlFlow, CompileTimeLoopsAndRepeatsUnroll) {
  struct Case {
    const char* source;
    std::vector<std::int32_t> expected;
  };
  // A do loop runs its body before the first test, so i = 5 still gives one output. A condition of
  // 0.5 counts as false and the loop never starts. Changes made inside repeat persist: four passes
  // of k + 2 give 8. A switch takes the matching case alone, without falling through: k = 2 gives
  // 2 and not 2, 3.
  const Case cases[] = {
      {"cvar i = 0;\nwhile (i < 4) { out(i); i = i + 1; }", {0, 1, 2, 3}},
      {"cvar i = 5;\ndo { out(i); i = i + 1; } while (i < 3);", {5}},
      {"cvar i = 0;\ndo { out(i); i = i + 1; } while (i < 3);", {0, 1, 2}},
      {"cvar v = 0.5;\nwhile (v) { out(1); }", {}},
      {"repeat (0) { out(1); }", {}},
      {"repeat (1) { out(1); }", {1}},
      {"cvar k = 0;\nrepeat (4) { k = k + 2; }\nout(k);", {8}},
      {"const c = 1;\nif (c) out(1); else out(2);\nif (0) out(3);", {1}},
      {"const k = 2;\nswitch (k) {\ncase 1: out(1);\ncase 2: out(2);\ndefault: out(3);\n}", {2}},
      {"const k = 9;\nswitch (k) {\ncase 1: out(1);\ndefault: out(3);\n}", {3}},
      {"out(1 ? 5 : 6);", {5}},
  };
  for (const auto& c : cases) {
    const Compilation compiled = compile(c.source);
    ASSERT_EQ(compiled.failure, "") << c.source << "\n" << compiled.messageText();
    // Holds for if, switch and the conditional operator as well as for the loops, as long as their
    // conditions are known while compiling.
    EXPECT_EQ(branches(compiled.records), 0u) << c.source;
    EXPECT_EQ(outputs(compiled.records, {}), c.expected) << c.source;
  }
}

// A compile-time switch takes a case exactly when it selects it: the case's
// own value equals the switch value within one double epsilon. A fractional
// case value is rounded (with a warning) only where a register is compared.
TEST_F(CompilerControlFlow, CompileTimeSwitchSelectsTheCaseItTakes) {
  struct Case {
    const char* selector;
    const char* cases;
    std::vector<std::int32_t> expected;  // out(7) follows every switch
  };
  // 0.1 + 0.2 lies about 5.6e-17 above 0.3, within the epsilon of about 2.2e-16, so case 0.3 is
  // taken; 0.3 + 1e-15 is too far off. Nothing is truncated: 2.5 does not select case 2, nor 0.5
  // case 0. The last row shows that a default written first does not win over a matching case
  // after it.
  const Case cases[] = {
      {"2.5", "case 2.5: out(25);\ndefault: out(9);", {25, 7}},
      {"2", "case 2.5: out(25);\ndefault: out(9);", {9, 7}},
      {"2.5", "case 2: out(2);\ndefault: out(9);", {9, 7}},
      {"0.5", "case 0: out(0);\ndefault: out(9);", {9, 7}},
      {"2", "case 1: out(1);\ncase 2: out(2);\ndefault: out(9);", {2, 7}},
      {"2 > 1", "case 0: out(0);\ncase 1: out(1);\ndefault: out(9);", {1, 7}},
      {"0.1 + 0.2", "case 0.3: out(3);\ndefault: out(9);", {3, 7}},
      {"0.3 + 1e-15", "case 0.3: out(3);\ndefault: out(9);", {9, 7}},
      {"0.5", "case 0: out(0);\ncase 1: out(1);", {7}},
      {"2.5", "default: out(9);\ncase 2.5: out(25);", {25, 7}},
  };
  for (const Case& c : cases) {
    const std::string source = std::string("const k = ") + c.selector + ";\nswitch (k) {\n" + c.cases + "\n}\nout(7);";
    const Compilation compiled = compile(source);
    ASSERT_EQ(compiled.failure, "") << source << "\n" << compiled.messageText();
    EXPECT_EQ(branches(compiled.records), 0u) << source;
    EXPECT_EQ(outputs(compiled.records, {}), c.expected) << source;
  }
  // The warning names the line of the case, 3, and appears although the selection above uses the
  // unrounded 2.5.
  const Compilation rounded = compile("const k = 2.5;\nswitch (k) {\ncase 2.5: out(25);\n}");
  EXPECT_TRUE(rounded.hasMessage(Type::warning, 3, "case should be a natural number, gets rounded from 2.5 to 2"))
      << rounded.messageText();
}

// The switch value meets a case as `==` meets two numbers: within one double
// epsilon, so a sum that rounds just below 1 selects case 1, not case 0;
// a fractional value selects no case.
TEST_F(CompilerControlFlow, CompileTimeSwitchComparesAsEquality) {
  struct Case {
    const char* selector;
    std::vector<std::int32_t> expected;
  };
  // 1 - 1e-16 is stored as about 1 - 1.1e-16, which is within one epsilon of 1, while truncation
  // would have given 0. The comparison in the second row yields 1 and thus selects case 1.
  const Case cases[] = {{"1 - 1e-16", {1}}, {"0.1 + 0.2 == 0.3", {1}}, {"0", {0}}, {"0.5", {9}}};
  for (const Case& c : cases) {
    const Compilation compiled = compile(std::string("const k = ") + c.selector +
                                         ";\nswitch (k) {\ncase 0: out(0);\ncase 1: out(1);\ndefault: out(9);\n}");
    ASSERT_EQ(compiled.failure, "") << c.selector << "\n" << compiled.messageText();
    EXPECT_EQ(outputs(compiled.records, {}), c.expected) << c.selector;
  }
}

TEST_F(CompilerControlFlow, RunTimeSwitchLoadsTheChainDurationAndTakesTheRightCase) {
  const char* source =
      "var x = in(0);\n"
      "switch (x) {\n"
      "  case 1: out(10);\n"
      "  case 2: out(20);\n"
      "  case 3: out(30);\n"
      "  default: out(40);\n"
      "}\n"
      "out(99);";
  const Compilation c = compile(source);
  ASSERT_EQ(c.failure, "") << c.messageText();
  // The last three inputs match no case and must reach the default: one below the cases, one above
  // them and a negative one.
  const std::pair<std::int32_t, std::int32_t> paths[] = {{1, 10}, {2, 20}, {3, 30}, {0, 40}, {7, 40}, {-1, 40}};
  for (const auto& [x, out] : paths) {
    SequencerSimulator simulator(c.records);
    simulator.setUserRegister(0, x);
    const SequencerRun r = simulator.run();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.storedAt(kOutAddress), (std::vector<std::int32_t>{out, 99})) << x;
    // three cases and a default: (3 + 1) * 5 - 4 cycles
    EXPECT_EQ(r.storedAt(kWaitAddress), std::vector<std::int32_t>{16});
  }
}

TEST_F(CompilerControlFlow, SwitchRefusals) {
  struct Case {
    const char* source;
    std::int32_t line;
    const char* message;
  };
  // The line is that of the offending label or statement, not of the switch. The first two sources
  // differ only in their line breaks, and the reported line moves from 2 to 4 accordingly.
  const Case cases[] = {
      {"var x = 1;\nswitch (x) { case 1: wait(1); case 1: wait(2); }", 2, "redefined case 1"},
      {"var x = 1;\nswitch (x) {\ncase 1: wait(1);\ncase 1: wait(2);\n}", 4, "redefined case 1"},
      {"var x = 1;\nswitch (x) {\ndefault: wait(1);\ndefault: wait(2);\n}", 4, "redefined default case"},
      {"var x = 1;\nswitch (x) {\ncase -1: wait(1);\n}", 3, "case has to be a positive natural number, -1 not valid"},
      {"var x = 1;\nvar y = 1;\nswitch (x) {\ncase y: wait(1);\n}", 4, "case needs to be a const"},
      {"var x = 1;\nswitch (x) {\nwait(1);\n}", 3, "required to define a case before any statement"},
      {"switch (\"a\") {\ncase 1: wait(1);\n}", 1, "switch expects a var or const argument"},
  };
  for (const auto& c : cases) {
    const Compilation compiled = compile(c.source);
    EXPECT_NE(compiled.failure, "") << c.source;
    EXPECT_TRUE(compiled.hasMessage(Type::error, c.line, c.message)) << c.source << "\n" << compiled.messageText();
  }
}

// One source with several runs, each a pair of the value for in(0) and the outputs expected from
// it. The source is compiled once, so all runs must succeed on the same code.
struct PathCase {
  const char* source;  // inputs come from in(0)
  std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> runs;
};

TEST_F(CompilerControlFlow, DeviceLoopsAndBranchesTakeTheRightPaths) {
  // Most inputs sit at the edges of a condition. The summing loop gives 4 + 3 + 2 + 1 = 10 for 4
  // and 0 for -3, as its body never runs. The do loop still outputs -5 once, and repeat treats a
  // count of -2 like 0. In a plain test such as x ? x : 1 any nonzero value is true, so -1 yields
  // itself.
  const PathCase cases[] = {
      {"var i = in(0);\nvar s = 0;\nwhile (i > 0) { s = s + i; i = i - 1; }\nout(s);",
       {{0, {0}}, {4, {10}}, {-3, {0}}}},
      {"var n = in(0);\nvar i;\nvar s = 0;\nfor (i = 0; i < n; i++) { s += 2; }\nout(s);\nout(i);",
       {{0, {0, 0}}, {3, {6, 3}}}},
      {"var i = in(0);\ndo { out(i); i = i - 1; } while (i > 0);", {{3, {3, 2, 1}}, {0, {0}}, {-5, {-5}}}},
      {"var n = in(0);\nrepeat (n) { out(7); }\nout(1);", {{3, {7, 7, 7, 1}}, {0, {1}}, {1, {7, 1}}, {-2, {1}}}},
      {"repeat (5) { out(in(0)); }", {{4, {4, 4, 4, 4, 4}}}},
      {"var x = in(0);\nif (x > 2) out(1); else out(2);\nif (x) out(3);", {{5, {1, 3}}, {2, {2, 3}}, {0, {2}}}},
      {"var x = in(0);\nif (x == 1) { out(1); } else if (x == 2) { out(2); } else { out(3); }",
       {{1, {1}}, {2, {2}}, {3, {3}}}},
      {"var x = in(0);\nout(x > 0 ? 5 : 6);\nout(x ? x : 1);", {{1, {5, 1}}, {-1, {6, -1}}, {0, {6, 1}}}},
      {"var i = in(0);\nwhile (i > 0) {\n  switch (i) { case 1: out(100); default: out(i); }\n  i = i - 1;\n}",
       {{3, {3, 2, 100}}}},
      // a register meets a fractional case as the integer it is rounded to
      {"var x = in(0);\nswitch (x) { case 2.5: out(25); default: out(9); }", {{2, {25}}, {3, {9}}}},
      {"var f(var a) { if (a > 0) { return a; } return 0 - a; }\nout(f(in(0)));", {{4, {4}}, {-6, {6}}}},
  };
  for (const auto& c : cases) {
    const Compilation compiled = compile(c.source);
    ASSERT_EQ(compiled.failure, "") << c.source << "\n" << compiled.messageText();
    for (const auto& [input, expected] : c.runs) {
      EXPECT_EQ(outputs(compiled.records, {input}), expected) << c.source << "\nwith in(0) = " << input;
    }
  }
}

// A repeat count that is no var or number is refused; the counter is still
// initialised, so the loop never reads an unset register.
TEST_F(CompilerControlFlow, RepeatRefusesCountsItCannotRun) {
  // Both refusals are checked by message and line. The negative count is known while compiling, so
  // it must also leave no branch behind.
  const Compilation text = compile("repeat (\"abc\") { out(1); }");
  EXPECT_TRUE(text.hasMessage(Type::error, 1, "repeat expects a var or const argument")) << text.messageText();
  const Compilation negative = compile("repeat (-1) { out(1); }");
  EXPECT_TRUE(negative.hasMessage(Type::error, 1, "repeat only accepts non-negative number of repetitions"));
  EXPECT_EQ(branches(negative.records), 0u);
}

TEST_F(CompilerControlFlow, DeviceLoopMarkersRecordWhetherTheBodyAlwaysRuns) {
  // The literal condition stays a loop on the device, in contrast to the cvar condition of the
  // endless loop above, which is unrolled until the limit stops it.
  const Compilation c = compile("var x = in(0);\nwhile (1) { out(x); }");
  ASSERT_EQ(c.failure, "") << c.messageText();
  std::vector<std::uint8_t> flags;
  for (const auto& entry : c.program) {
    // An entry of the program may come without a node, so the pointer is tested first. Exactly one
    // loop marker is expected, with its flag set to 1.
    if (entry.node && entry.node->kind == nodekind::loop) flags.push_back(entry.node->loopFlag);
  }
  EXPECT_EQ(flags, std::vector<std::uint8_t>{1});
  // the endless loop never reaches the end
  SequencerSimulator simulator(c.records);
  simulator.setUserRegister(0, 3);
  // The argument bounds the run, which would otherwise not end. More than five outputs then show
  // that the body really repeats.
  const SequencerRun r = simulator.run(200);
  EXPECT_FALSE(r.finished);
  EXPECT_GT(r.storedAt(kOutAddress).size(), 5u);
}

}  // namespace
}  // namespace vantrel::testing
