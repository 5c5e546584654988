// The evaluator: generated code is checked by running it on the sequencer
// model, folded expressions by their values, refusals by their messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "vqAWG/vqAWGCompilerLib/driver/CompilerTestSupport.hpp"

namespace vantrel::testing {
namespace {

using Type = CompilerMessageType;

// Compiles short sequence programs through the fixture and checks what comes back: stored values,
// instruction mnemonics, messages, and the entry and line tables. Inputs reach a program through
// user registers read by in(), results leave through out(), and the simulator's stores at
// kOutAddress are compared with values computed here in C++. Each compile builds a new wavetable,
// new built-ins and a new Compiler, so config, prepareWavetable and waveformFunctions have to be
// set before the call. The compiler and builtins members then refer to the latest compile. Tests
// that need another device kind or a cancel callback construct a Compiler themselves.
class CompilerEvaluation : public CompilerFixture {};

// With 5 = 4 + 1 the product is built as a copy of x, shifted left twice and added to x. For x = 7
// that is 28 + 7 = 35.
TEST_F(CompilerEvaluation, MultiplicationByFiveIsCopyShiftShiftAdd) {
  const Compilation c = compile("var x = in(0);\nvar y = x * 5;\nout(y);");
  ASSERT_EQ(c.failure, "") << c.messageText();
  // The multiplication sits between the ld of x and the store of y; a
  // program without plays starts with the cleared play configuration.
  const auto names = mnemonics(c.records);
  const std::vector<std::string> expected = {"cwvf", "ld", "addi", "addi", "ssl", "ssl", "addr", "addi", "st"};
  // The prefix comparison below forms begin() + expected.size(), which is a valid iterator only if
  // the program has at least that many instructions.
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(expected.size())), expected);
  // The largest input gives 400000000 * 5 = 2000000000, still within int32_t, and -3 checks that
  // the shifts and the add keep the sign.
  for (std::int32_t x : {0, 1, 7, -3, 400000000}) {
    SequencerSimulator simulator(c.records);
    simulator.setUserRegister(0, x);
    const SequencerRun r = simulator.run();
    ASSERT_TRUE(r.finished);
    // Comparing the whole list also demands exactly one store to the address. The product is taken
    // in uint32_t because signed overflow would be undefined in C++.
    EXPECT_EQ(r.storedAt(kOutAddress),
              std::vector<std::int32_t>{static_cast<std::int32_t>(static_cast<std::uint32_t>(x) * 5u)})
        << x;
  }
}

// Reference semantics of the run-time operators on 32-bit registers.
std::int32_t shiftRef(std::int32_t v, std::int32_t n, bool right) {
  // The magnitude is taken in 64 bits because the smallest int32_t has no positive counterpart in
  // 32 bits. The remainder keeps the C++ shift below within 0 to 31: a count of 33 shifts by 1,
  // and 32 by 0.
  const auto k = static_cast<std::uint32_t>(std::llabs(static_cast<long long>(n)) % 32);
  // A negative count reverses the direction. With n = -3 and right == false this is (true ==
  // false), so x << -3 shifts right by 3.
  const bool towardLeft = (n < 0) == right;
  // The left shift runs on the unsigned pattern and drops bits pushed past bit 31. The right shift
  // stays signed and copies the sign bit, so -7 >> 2 is -2 and not -1.
  return towardLeft ? static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << k) : (v >> k);
}

struct RuntimeCase {
  const char* expression;  // over x = in(0) and y = in(1)
  // Lambdas that return bool convert to 1 or 0 here, which are the values the comparisons and
  // logical operators have to store.
  std::function<std::int32_t(std::int32_t, std::int32_t)> expected;
};

// Both operands come from in(), so the compiler can't fold the operators that depend on them and
// has to emit code. One compiled program per expression then serves all input pairs.
TEST_F(CompilerEvaluation, RunTimeOperatorsComputeTheirValues) {
  // Constants on either side of an operator get their own rows, since "2 > x" must not be treated
  // as "x > 2". A fractional constant is cut to its whole part: for x = 5, "x - 2.7" gives 3. The
  // value 1048576 is 2^20 and needs more than 20 bits.
  const RuntimeCase cases[] = {
      {"x > y", [](auto x, auto y) { return x > y; }},
      {"x < y", [](auto x, auto y) { return x < y; }},
      {"x == y", [](auto x, auto y) { return x == y; }},
      {"x != y", [](auto x, auto y) { return x != y; }},
      {"x <= y", [](auto x, auto y) { return x <= y; }},
      {"x >= y", [](auto x, auto y) { return x >= y; }},
      {"x > 2", [](auto x, auto) { return x > 2; }},
      {"2 > x", [](auto x, auto) { return 2 > x; }},
      {"x < 2", [](auto x, auto) { return x < 2; }},
      {"2 < x", [](auto x, auto) { return 2 < x; }},
      {"x == 3", [](auto x, auto) { return x == 3; }},
      {"3 == x", [](auto x, auto) { return x == 3; }},
      {"x != 3", [](auto x, auto) { return x != 3; }},
      {"x <= -2", [](auto x, auto) { return x <= -2; }},
      {"x + y",
       [](auto x, auto y) {
         // Unsigned addition wraps modulo 2^32, so the reference stays defined for any pair added
         // to the inputs.
         return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(y));
       }},
      {"x - y",
       [](auto x, auto y) {
         return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(y));
       }},
      {"10 - x", [](auto x, auto) { return 10 - x; }},
      {"x - 2.7", [](auto x, auto) { return x - 2; }},
      {"x + 1000000", [](auto x, auto) { return x + 1000000; }},
      {"x * 8", [](auto x, auto) { return x * 8; }},
      {"x * 0", [](auto, auto) { return 0; }},
      {"-x", [](auto x, auto) { return -x; }},
      {"~x", [](auto x, auto) { return ~x; }},
      {"!x", [](auto x, auto) { return x == 0; }},
      {"x & 6", [](auto x, auto) { return x & 6; }},
      {"x | 1048576", [](auto x, auto) { return x | 1048576; }},
      {"x & y", [](auto x, auto y) { return x & y; }},
      {"x | y", [](auto x, auto y) { return x | y; }},
      {"x && y", [](auto x, auto y) { return x != 0 && y != 0; }},
      {"x || y", [](auto x, auto y) { return x != 0 || y != 0; }},
      {"x && 0", [](auto, auto) { return 0; }},
      {"x || (2 > 1)", [](auto, auto) { return 1; }},
      {"x && (2 > 1)", [](auto x, auto) { return x != 0; }},
      {"(x < y) && (y < 5)", [](auto x, auto y) { return x < y && y < 5; }},
      {"x << 3", [](auto x, auto) { return shiftRef(x, 3, false); }},
      {"x >> 2", [](auto x, auto) { return shiftRef(x, 2, true); }},
      {"x << -3", [](auto x, auto) { return shiftRef(x, -3, false); }},
      {"x << y", [](auto x, auto y) { return shiftRef(x, y, false); }},
      {"x >> y", [](auto x, auto y) { return shiftRef(x, y, true); }},
      {"5 << y", [](auto, auto y) { return shiftRef(5, y, false); }},
  };
  // The second value doubles as a shift count. The pair (5, -2) turns x << y into 5 >> 2 = 1 and x
  // >> y into 5 << 2 = 20. The pair (1, 31) reaches the sign bit, and (2, 33) shifts by only 1, so
  // x << y gives 4.
  const std::pair<std::int32_t, std::int32_t> inputs[] = {{0, 0}, {3, 3}, {5, -2}, {-7, 4}, {-2, -5}, {1, 31}, {2, 33}};
  for (const auto& c : cases) {
    const Compilation compiled = compile(std::string("var x = in(0);\nvar y = in(1);\nout(") + c.expression + ");");
    // A failed compile ends the test here, as there would be no valid program to run. A wrong
    // value further down is only recorded, and the remaining pairs and expressions still run.
    ASSERT_EQ(compiled.failure, "") << c.expression << "\n" << compiled.messageText();
    for (const auto& [x, y] : inputs) {
      // A fresh simulator per pair keeps registers and stores of the previous run out of the
      // comparison.
      SequencerSimulator simulator(compiled.records);
      simulator.setUserRegister(0, x);
      simulator.setUserRegister(1, y);
      const SequencerRun r = simulator.run();
      ASSERT_TRUE(r.finished) << c.expression;
      EXPECT_EQ(r.storedAt(kOutAddress), std::vector<std::int32_t>{c.expected(x, y)})
          << c.expression << " with x=" << x << " y=" << y;
    }
  }
}

// A run-time shift count whose magnitude is a multiple of 32 shifts by
// nothing, exactly like the same count folded at compile time.
TEST_F(CompilerEvaluation, RunTimeShiftByMultiplesOf32LeavesTheValue) {
  const Compilation compiled = compile("var x = in(0);\nvar y = in(1);\nout(x << y);\nout(x >> y);");
  ASSERT_EQ(compiled.failure, "") << compiled.messageText();
  // The negative counts also take the reversed direction and must still shift by nothing. The
  // minimum has magnitude 2^31, a multiple of 32 that can't be negated in 32 bits, so code that
  // negates the count has to cope with it.
  for (std::int32_t y : {32, -32, 64, -64, 0, std::numeric_limits<std::int32_t>::min()}) {
    SequencerSimulator simulator(compiled.records);
    simulator.setUserRegister(0, 0x1234);
    simulator.setUserRegister(1, y);
    const SequencerRun r = simulator.run();
    ASSERT_TRUE(r.finished);
    // The stores are listed in program order, x << y before x >> y. The extra parentheses keep the
    // comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(r.storedAt(kOutAddress), (std::vector<std::int32_t>{0x1234, 0x1234})) << y;
  }
  // and the folded forms agree
  const SequencerRun folded = run("out(0x1234 << 32);\nout(0x1234 >> -64);");
  EXPECT_EQ(folded.storedAt(kOutAddress), (std::vector<std::int32_t>{0x1234, 0x1234}));
}

struct FoldCase {
  const char* expression;
  // Kept as a double because folded values may be fractional; the test converts it to the stored
  // integer before comparing.
  double expected;
};

TEST_F(CompilerEvaluation, CompileTimeExpressionsFold) {
  // Some rows pin less obvious rules. The remainder takes the sign of the dividend, 0.5 counts as
  // 0 for &&, and ~0 folds to an unsigned value above 4294967294.5. Equality uses an absolute
  // tolerance of about 2.2e-16: 0.1 + 0.2 misses 0.3 by about 5.6e-17 and is equal, while 1e-15
  // differs from 0. Near 1e20 neighbouring doubles are 16384 apart, so that row compares two
  // distinct numbers.
  const FoldCase cases[] = {
      {"2 + 3", 5},
      {"7 / 2", 3.5},
      {"-7 % 3", -1},
      {"1 << 3", 8},
      {"-16 >> 2", -4},
      {"1 << 32", 1},
      {"1 << -1", 0},
      {"1 << 31", -2147483648.0},
      {"6 & 3", 2},
      {"6 | 1", 7},
      {"2 == 2", 1},
      {"2 < 3", 1},
      {"(2 > 1) == 1", 1},
      {"(2 > 1) > 0", 1},
      {"3 <= 5", 1},
      {"1 && 2", 1},
      {"0.5 && 1", 0},
      {"!0", 1},
      {"!2.5", 0},
      {"-5", -5},
      {"~0 > 4294967294.5", 1},
      {"2 != 2.0", 0},
      {"3 >= 4", 0},
      // numbers are equal within one double epsilon, whatever their kinds
      {"0.1 + 0.2 == 0.3", 1},
      {"0.1 + 0.2 != 0.3", 0},
      {"1 - 1e-16 == (2 > 1)", 1},
      {"1e20 == 1e20 + 16384", 0},
      {"1e-15 == 0", 0},
      {"(2 > 1) != 1", 0},
  };
  for (const auto& c : cases) {
    // Declaring v as const makes the compiler evaluate the expression itself; a var could be
    // computed by instructions.
    const Compilation compiled = compile(std::string("const v = ") + c.expression + ";\nout(v);");
    ASSERT_EQ(compiled.failure, "") << c.expression << "\n" << compiled.messageText();
    SequencerSimulator simulator(compiled.records);
    const SequencerRun r = simulator.run();
    // Must hold before element 0 is read below.
    ASSERT_EQ(r.storedAt(kOutAddress).size(), 1u) << c.expression;
    // The store holds an integer, so only the whole part is compared: 7 / 2 folds to 3.5 and is
    // stored as 3.
    EXPECT_EQ(r.storedAt(kOutAddress)[0], static_cast<std::int32_t>(static_cast<std::int64_t>(c.expected)))
        << c.expression;
    // Folding emits no code of its own: the load of the constant (one entry,
    // two for an immediate beyond 20 bits) and the store of out(), behind
    // the cleared play configuration of a program without plays.
    auto names = mnemonics(compiled.records);
    // addiu is the second entry of a two-entry load, as needed for 1 << 31. Dropping it lets one
    // expected list serve short and long constants.
    std::erase(names, "addiu");
    EXPECT_EQ(names, (std::vector<std::string>{"cwvf", "addi", "st", "wwvf", "nop", "end"})) << c.expression;
  }
}

struct RefusalCase {
  const char* source;
  // Counted from 1. In the multi-line sources the earlier lines are valid, so the error has to be
  // placed on the line that causes it.
  std::int32_t line;
  // hasMessage compares the complete text, so a changed word or punctuation mark in a compiler
  // message fails the row.
  const char* message;
};

TEST_F(CompilerEvaluation, RefusalsGiveTheirMessageOnTheirLine) {
  // The rows cover syntax that parses but has no support, operators applied to the wrong kinds of
  // value, and misuse of names, constants, functions and return.
  const RefusalCase cases[] = {
      {"1 ^ 2;", 1, "XOR operations are not supported"},
      {"var x = 0;\nvar y = x / 2;", 2, "division is not supported for var, only for const"},
      {"continue;", 1, "continue statement is not supported"},
      {"break;", 1, "break statement is not supported"},
      {"void sin() { }", 1, "function 'sin' is a predefined function and cannot be overwritten"},
      {"const f() { const a = 1; }", 1, "function 'f' reaches end without returning a const"},
      {"const v = 1 / 0;", 1, "division by zero"},
      {"var x = 1;\nvar y = 2;\nvar z = x * y;", 3, "can't multiply a var and a var variable"},
      {"var x = 1;\nvar z = x * 2.5;", 2, "a var variable can just be multiplied with a natural number"},
      {"const s = \"a\" + 1;", 1, "can't add variables of type string and const"},
      {"var x;\nout(x);", 2, "tried to access uninitialized variable 'x'"},
      {"out(q);", 1, "tried to access unknown variable 'q'"},
      {"const c = 1;\nc = 2;", 2, "tried to modify const value"},
      {"var x = 1;\nstring s = \"a\";\nx = s;", 3, "can't assign a string to a var variable"},
      {"var x = 1;\nvar y = x == \"a\";", 2, "can't compare data type var with string"},
      {"var x = 1;\nvar y = \"a\" & x;", 2, "can't apply bitwise AND on a string and a var variable"},
      {"const c = 5;\nc++;", 2, "can't increment const value c"},
      {"var f() { return 1; }\nf(2);", 2, "function 'f(const)' not found, possible alternatives are"},
      {"void f(const a) { out(a); }\nvar x = 1;\nf(x);", 3,
       "invalid argument type var in function 'f'; expects argument 'a' to be const"},
      {"void f() { return 3; }", 1, "expected no return value but value of type const given"},
      {"return;", 1, "return statement not in a function"},
  };
  for (const auto& c : cases) {
    const Compilation compiled = compile(c.source);
    // Only the presence of an exception is checked here, not its text; the specific reason is
    // looked up among the messages, where others may stand beside it.
    EXPECT_NE(compiled.failure, "") << c.source;
    EXPECT_TRUE(compiled.hasMessage(Type::error, c.line, c.message)) << c.source << "\n" << compiled.messageText();
  }
}

TEST_F(CompilerEvaluation, RedefinitionIsReportedOnLineTwoWithEveryLineEnding) {
  for (const char* separator : {"\n", "\r\n", "\r"}) {
    const Compilation c = compile(std::string("const a = 1;") + separator + "const a = 2;");
    EXPECT_EQ(c.failure, "Compiler error while evaluating sequence");
    EXPECT_TRUE(c.hasMessage(Type::error, 2, "tried to define 'a' but it is already defined")) << c.messageText();
  }
  // A text that contains "\r\n" has just those pairs replaced, and a lone "\r" stays. Where "\r"
  // is the sole line ending, as in the next check, each one becomes "\n".
  EXPECT_EQ(Compiler::normalizeLineEndings("a\r\nb\rc"), "a\nb\rc");
  EXPECT_EQ(Compiler::normalizeLineEndings("a\rb\rc"), "a\nb\nc");
  EXPECT_EQ(Compiler::normalizeLineEndings("a\nb"), "a\nb");
}

TEST_F(CompilerEvaluation, UserFunctionsAreInlinedPerCall) {
  const char* source =
      "var twice(var a) { return a * 2; }\n"
      "const plusOne(const c) { return c + 1; }\n"
      "void emit(var v) { out(v); return; }\n"
      "var x = in(0);\n"
      "out(twice(x));\n"
      "out(twice(x + 1));\n"
      "out(plusOne(4));\n"
      "emit(x);";
  // User register 0 holds 21, so the stores are 21 * 2 = 42, (21 + 1) * 2 = 44, 4 + 1 = 5 and then
  // 21 from emit, which also shows that a bare return is accepted in a void function.
  const SequencerRun r = run(source, {21});
  EXPECT_EQ(r.storedAt(kOutAddress), (std::vector<std::int32_t>{42, 44, 5, 21}));
}

TEST_F(CompilerEvaluation, RecursionEndsAtTheDepthLimit) {
  // Calls are expanded during evaluation, so a function that calls itself unconditionally would
  // never finish compiling without the limit.
  const Compilation c = compile("void f() { f(); }\nf();");
  EXPECT_EQ(c.failure, "Error in sequence");
  // Calling back() on an empty vector is undefined, hence the hard assertion.
  ASSERT_FALSE(c.messages.empty());
  EXPECT_EQ(c.messages.back().text,
            "Internal compiler error: Recursion depth limit (500) exceeded during program evaluation");
}

TEST_F(CompilerEvaluation, ProgramFrameAndLineTable) {
  // A source without statements yields no records at all, not even the surrounding frame of cwvf,
  // wwvf, nop and end.
  EXPECT_TRUE(compile("").records.empty());
  EXPECT_TRUE(compile("// only a comment\n").records.empty());

  const Compilation c = compile("var x = 1;\n\nout(x);");
  ASSERT_EQ(c.failure, "");
  // Guards the three indexed entries below. These are read from program, which keeps labels and
  // markers as entries of their own.
  ASSERT_GE(c.program.size(), 3u);
  // Without plays the cleared play configuration goes in front of everything.
  EXPECT_EQ(c.program[0].instruction.opcode, opcodes::cwvf);
  EXPECT_EQ(c.program[0].instruction.immediates, std::vector<std::uint32_t>{0x4fffc0});
  EXPECT_EQ(c.program[1].instruction.opcode, opcodes::label);
  // rfind with position 0 tests for a prefix, so the label may carry a suffix.
  EXPECT_EQ(c.program[1].instruction.label.rfind("start", 0), 0u);
  EXPECT_EQ(c.program[2].instruction.opcode, opcodes::empty);  // the load marker
  const auto names = mnemonics(c.records);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()), (std::vector<std::string>{"wwvf", "nop", "end"}));
  // Four words per instruction: address, number, position among non-empty
  // entries (labels count), source line.
  const auto table = compiler->lineNumberTable(100);
  ASSERT_EQ(table.size() % 4, 0u);
  ASSERT_GE(table.size(), 8u);
  EXPECT_EQ((std::vector<std::int32_t>(table.begin(), table.begin() + 8)),
            (std::vector<std::int32_t>{100, 0, 1, 0, 101, 1, 3, 1}));
  EXPECT_EQ(table[table.size() - 1], 0);  // the closing end carries no source line
}

TEST(CompilerFrame, VelmarProgramsStartWithTheHeaderAndDeviceIndexIsChecked) {
  const DeviceConstants constants = getDeviceConstants(awgkind::velmar);
  AWGCompilerConfig config;
  config.deviceType = awgkind::velmar;
  config.optimizationFlags = 0;  // keeps the start label, which no branch names
  Compiler compiler(config, constants, std::make_shared<Wavetable>(&constants));
  const auto records = compiler.compile("var x = 1;");
  ASSERT_GE(records.size(), 4u);
  // On this device two stores precede the cleared play configuration, which the fixture's default
  // device has in first place.
  EXPECT_EQ(records[0].opcode, opcodes::st);
  EXPECT_EQ(records[1].opcode, opcodes::st);
  EXPECT_EQ(records[2].opcode, opcodes::cwvf);
  EXPECT_EQ(records[3].opcode, opcodes::label);

  // The compiler already exists, so the test relies on it seeing this change to the config at the
  // next compile. With one device activated, index 1 is already out of range.
  config.deviceIndex = 1;
  try {
    compiler.compile("var x = 1;");
    // Reached only if compile returns normally; without it a missing exception would pass
    // unnoticed.
    FAIL() << "no exception";
  } catch (const CompilerException& e) {
    EXPECT_STREQ(e.what(), "invalid device nr 1, just 1 devices activated");
  }
}

class CancelAfterParse final : public CompileCancelCallback {
 public:
  // Answers true from the first query on, so compilation stops the first time the compiler asks.
  bool cancel() override { return true; }
};

TEST(CompilerFrame, CancelRightAfterParsingGivesAnEmptyProgram) {
  const DeviceConstants constants = getDeviceConstants(awgkind::morzan);
  AWGCompilerConfig config;
  config.deviceType = awgkind::morzan;
  Compiler compiler(config, constants, std::make_shared<Wavetable>(&constants));
  auto cancel = std::make_shared<CancelAfterParse>();
  compiler.setCancelCallback(cancel);
  // Cancelling isn't an error: compile returns normally with no records and leaves no message. The
  // source itself is valid, so the empty result comes from the callback.
  EXPECT_TRUE(compiler.compile("var x = 1;").empty());
  EXPECT_TRUE(compiler.getMessages().empty());
}

TEST_F(CompilerEvaluation, WaveVariablesAndElements) {
  // The fixture calls this on the new wavetable before each compile, which is why the programs can
  // name the waveform as "__ramp_0_0".
  prepareWavetable = [](Wavetable& table) { table.newWaveform(Signal({0.1, 0.2, 0.3}, 1), "ramp", {}); };
  const Compilation c = compile(
      "wave w = \"__ramp_0_0\";\n"
      "w[2] = 0.5;\n"
      "out(w[2] * 10);\n"
      "out(w[1] * 10);\n"
      "const b = w[3];\n"
      "wave v = \"nowhere\";\n"
      "var x = 1;\n"
      "const e = w[x];");
  EXPECT_EQ(c.failure, "Compiler error while evaluating sequence");
  EXPECT_TRUE(c.hasMessage(Type::error, 5, "the array index is out of the array range")) << c.messageText();
  EXPECT_TRUE(c.hasMessage(Type::error, 6, "no waveform with the name 'nowhere' found")) << c.messageText();
  EXPECT_TRUE(c.hasMessage(Type::error, 8, "an array index always needs to be a const or cvar value"))
      << c.messageText();
  // The element write reached the registered waveform's samples.
  EXPECT_EQ(builtins->calls["out"], 2u);

  prepareWavetable = [](Wavetable& table) { table.newWaveform(Signal({0.1, 0.2, 0.3}, 1), "ramp", {}); };
  const SequencerRun r = run("wave w = \"__ramp_0_0\";\nw[2] = 0.5;\nout(w[2] * 10);\nout(w[1] * 10);");
  // The written sample gives 0.5 * 10 = 5, where the original 0.3 would have given 3. The
  // untouched one gives 0.2 * 10 = 2.
  EXPECT_EQ(r.storedAt(kOutAddress), (std::vector<std::int32_t>{5, 2}));
}

// Waveform functions that register a three-sample result per call and
// record the calls.
class RecordingWaveforms final : public WaveformFunctions {
 public:
  EvalResultsPtr generateResult(const std::string& function, const std::vector<Value>& arguments) override {
    // Stands in for a waveform function that refuses its arguments. The exact comparison works
    // because 0.25 is exactly representable in binary. Throwing before the call is recorded keeps
    // the refused call out of calls.
    if (function == "scale" && arguments.size() == 2 && arguments[1].toDouble() == 0.25) {
      throw WaveformGeneratorValueException("scale refuses 0.25");
    }
    std::string call = function + "(";
    for (std::size_t i = 0; i < arguments.size(); ++i) call += (i ? ", " : "") + arguments[i].toString();
    calls.push_back(call + ")");
    const auto waveform = table->newWaveform(Signal({1.0, 1.0, 1.0}, 1), function, arguments);
    auto result = EvalResults::make();
    // The value carries the waveform's name and the field below the object itself, so a result can
    // serve as the operand of further wave arithmetic.
    result->setValue(eWAVE, Value(waveform->name));
    result->waveform = waveform;
    return result;
  }
  // Not owned, and null until the prepareWavetable hook sets it. The hook has to run before
  // generateResult, which dereferences it unchecked.
  Wavetable* table = nullptr;
  std::vector<std::string> calls;
};

TEST_F(CompilerEvaluation, WaveArithmeticCallsTheWaveformFunctions) {
  auto waveforms = std::make_shared<RecordingWaveforms>();
  waveformFunctions = waveforms;
  // Captures the local waveforms by reference, which holds because compile calls the hook while
  // this test is still running.
  prepareWavetable = [&](Wavetable& table) {
    table.newWaveform(Signal({0.1, 0.2, 0.3}, 1), "ramp", {});
    waveforms->table = &table;
  };
  const Compilation c = compile(
      "wave w = \"__ramp_0_0\";\n"
      "wave a = w + w;\n"
      "wave b = w + 2;\n"
      "wave d = -w;\n"
      "wave e = w / 4;\n"
      "const q = 1 / w;");
  EXPECT_EQ(c.failure, "Compiler error while evaluating sequence");
  EXPECT_TRUE(c.hasMessage(Type::error, 6, "can't divide a const by a wave")) << c.messageText();
  EXPECT_TRUE(c.hasMessage(Type::error, 5, "scale refuses 0.25")) << c.messageText();
  // w + 2 adds a constant wave of w's length; -w scales by -1.
  const std::vector<std::string> expected = {
      "add(__ramp_0_0, __ramp_0_0)",
      "rect(3, 2.000000)",
      "add(__ramp_0_0, __rect_3_5)",  // names count every registration
      "scale(__ramp_0_0, -1.000000)",
  };
  // The order counts too: the rect for w + 2 has to exist before the add that uses it. The last
  // two lines leave no entry, since scale threw first and 1 / w never gets as far as a call.
  EXPECT_EQ(waveforms->calls, expected);
}

TEST_F(CompilerEvaluation, SourceCommentsMarkTheFirstInstructionOfALine) {
  // Has to precede compile, which hands the config to a newly built Compiler.
  config.sourceComments = true;
  const Compilation c = compile("var x = in(0);\nout(x * 4);");
  ASSERT_EQ(c.failure, "");
  std::vector<std::string> comments;
  for (const auto& r : c.records) {
    if (!r.comment.empty()) comments.push_back(r.comment);
  }
  // Both lines produce several instructions, yet exactly two comments are expected, so later
  // instructions of a line and the frame around the program must carry none.
  EXPECT_EQ(comments, (std::vector<std::string>{"1: var x = in(0);", "2: out(x * 4);"}));
}

}  // namespace
}  // namespace vantrel::testing
