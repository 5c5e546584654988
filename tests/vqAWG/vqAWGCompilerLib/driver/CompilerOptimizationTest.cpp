// The optimizer inside the compile driver: optimized programs store the same
// values as the evaluator's own code, fit the sequencer's registers, and a
// program that cannot fit them is reported at its line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/ByteDigest.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/CompilerTestSupport.hpp"
#include "vqAWG/vqAWGCompilerLib/optimizer/Optimizer.hpp"

namespace vantrel::testing {
namespace {

class CompilerOptimization : public CompilerFixture {
 protected:
  std::vector<SequencerStore> stores(const std::vector<Assembler>& records, std::int32_t input) {
    SequencerSimulator simulator(records);
    simulator.setUserRegister(0, input);
    simulator.setUserRegister(1, input * 3 + 1);
    const SequencerRun r = simulator.run();
    EXPECT_TRUE(r.finished);
    std::vector<SequencerStore> out = r.stores;
    for (auto& s : out) s.cycle = 0;  // the optimized program is faster
    return out;
  }
};

// Twenty variables, more than the sixteen registers, each live briefly.
std::string manyVariables() {
  std::string source;
  for (int i = 0; i < 20; ++i) {
    const std::string v = "v" + std::to_string(i);
    source += "var " + v + " = in(0) + " + std::to_string(i) + ";\nout(" + v + " * 3);\n";
  }
  return source;
}

// Twenty constants loaded at the start and used at the end.
std::string manyConstants() {
  std::string source;
  for (int i = 0; i < 20; ++i) source += "var c" + std::to_string(i) + " = " + std::to_string(1000 * i + 7) + ";\n";
  source += "var x = in(0);\nwait(x);\nwait(x + 1);\nwait(x + 2);\nwait(x + 3);\nwait(x + 4);\nwait(x + 5);\n";
  for (int i = 0; i < 20; ++i) source += "out(c" + std::to_string(i) + ");\n";
  return source;
}

TEST_F(CompilerOptimization, OptimizedProgramsStoreTheSameValues) {
  const std::vector<std::string> programs = {
      "var x = in(0);\nvar y = x * 5;\nout(y);",
      "var i = in(0);\nvar s = 0;\nwhile (i > 0) { s = s + i; i = i - 1; }\nout(s);",
      "var n = in(0);\nvar i;\nvar s = 0;\nfor (i = 0; i < n; i++) { s += 2; }\nout(s);\nout(i);",
      "var i = in(0);\ndo { out(i); i = i - 1; } while (i > 0);",
      "var n = in(0);\nrepeat (n) { out(7); }\nout(1);",
      "var x = in(0);\nif (x == 1) { out(1); } else if (x == 2) { out(2); } else { out(3); }",
      "var x = in(0);\nout(x > 0 ? 5 : 6);\nout(x ? x : 1);",
      "var i = in(0);\nwhile (i > 0) {\n  switch (i) { case 1: out(100); default: out(i); }\n  i = i - 1;\n}",
      "var f(var a) { if (a > 0) { return a; } return 0 - a; }\nout(f(in(0)));",
      "var a = in(0);\nvar b = in(1);\nvar t = a;\na = b;\nb = t;\nout(a - b);\nout(a << 3);\nout(b >> 1);",
      "var k = 0x12345678;\nvar x = in(0);\nout(k + x);\nout(k);\nwhile (x > 0) { k = k + 1; x = x - 1; }\nout(k);",
      manyVariables(),
      manyConstants(),
  };
  for (const std::string& program : programs) {
    config.optimizationFlags = 0;
    const Compilation plain = compile(program);
    ASSERT_EQ(plain.failure, "") << program << "\n" << plain.messageText();
    config.optimizationFlags = 255;
    const Compilation optimized = compile(program);
    ASSERT_EQ(optimized.failure, "") << program << "\n" << optimized.messageText();
    for (const Assembler& r : optimized.records) {
      EXPECT_LT(r.regA, 16) << program;
      EXPECT_LT(r.regB, 16) << program;
      EXPECT_LT(r.regC, 16) << program;
    }
    EXPECT_LE(optimized.records.size(), plain.records.size()) << program;
    for (const std::int32_t input : {0, 1, 2, 5, -3}) {
      EXPECT_EQ(stores(optimized.records, input), stores(plain.records, input)) << program << "\nin(0) = " << input;
    }
  }
}

TEST_F(CompilerOptimization, TooManyLiveValuesAreAnErrorAtTheirLine) {
  // Sixteen values read from the device (not constants) live at once.
  std::string source;
  for (int i = 0; i < 16; ++i) source += "var v" + std::to_string(i) + " = in(" + std::to_string(i) + ");\n";
  for (int i = 0; i < 16; ++i) source += "out(v" + std::to_string(i) + ");\n";
  config.optimizationFlags = 255;
  const Compilation c = compile(source);
  EXPECT_EQ(c.failure, "Compiler error while assembling output file");
  const bool reported = std::any_of(c.messages.begin(), c.messages.end(), [](const CompilerMessage& m) {
    return m.type == CompilerMessageType::error && m.text == "run out of free registers, please reduce complexity";
  });
  EXPECT_TRUE(reported) << c.messageText();
}

// With timing requested, the analysis writes the delays between the
// program's statements into the timing graph.
TEST_F(CompilerOptimization, TimingAnalysisTimesTheStatements) {
  config.timingAnalysis = true;
  config.optimizationFlags = 255;
  const Compilation c = compile("var x = in(0);\nwait(x);\nout(x);");
  ASSERT_EQ(c.failure, "") << c.messageText();
  const auto& links = compiler->timingGraph().links();
  ASSERT_FALSE(links.empty());
  const bool timed = std::any_of(links.begin(), links.end(), [](const TimingLink& l) { return l.min > 0; });
  EXPECT_TRUE(timed) << compiler->timingSectionData();

  config.timingAnalysis = false;
  const Compilation untimed = compile("var x = in(0);\nwait(x);\nout(x);");
  ASSERT_EQ(untimed.failure, "");
  for (const TimingLink& l : compiler->timingGraph().links()) EXPECT_EQ(l.min, -1);
}

// A program with more names than a scope scans, branches, a loop and a user
// function, compiled with source comments and timing: the listing, the
// line table and the timing data are pinned by a digest taken before the
// compiler released its syntax tree during evaluation and kept the source
// lines only for the comments.
TEST_F(CompilerOptimization, CommentedListingAndTimingDataKeepTheirBytes) {
  std::string source = "var scale(var a, const k) {\n  return a * k;\n}\nconst c0 = 2;\n";
  for (int i = 1; i < 40; ++i) source += "const c" + std::to_string(i) + " = c" + std::to_string(i / 2) + " + 1;\n";
  source += "var x = in(0);\nif (x > c3) {\n  out(scale(x, c7));\n} else {\n  out(c9);\n}\n";
  source += "while (x > 0) {\n  wait(c5);\n  x = x - 1;\n}\n";
  for (int i = 0; i < 20; ++i) source += "out(x + c" + std::to_string(i) + ");\n";
  config.sourceComments = true;
  config.timingAnalysis = true;
  config.optimizationFlags = 255;
  // Timing ids are numbered per thread across compilations.
  timingIdCounter = 0;
  timingLinkCounter = 0;
  const Compilation c = compile(source);
  ASSERT_EQ(c.failure, "") << c.messageText();
  const std::string listing = compiler->writeListing();
  const std::string timing = compiler->timingSectionData();
  const std::vector<std::int32_t> lines = compiler->lineNumberTable(0);
  ASSERT_NE(listing.find("out(x + c19)"), std::string::npos) << listing;
  ASSERT_FALSE(timing.empty());
  test::ByteDigest digest;
  digest.add(listing.data(), listing.size());
  digest.add(timing.data(), timing.size());
  digest.add(lines.data(), lines.size() * sizeof(std::int32_t));
  EXPECT_EQ(digest.hex(), "3ec42bb20e0bd744") << listing << timing;
}

}  // namespace
}  // namespace vantrel::testing
