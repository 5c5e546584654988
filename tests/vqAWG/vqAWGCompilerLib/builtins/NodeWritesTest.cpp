// Node writes from the sequencer: both write schemes, the value formats, the
// "/N/" core prefix, the list of written nodes and the refusals.
#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinsFixture.hpp"

namespace vantrel::testing {
namespace {

using Type = CompilerMessageType;
using Stores = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Starts on the velmar kind; a test that needs another kind switches with setKind before it
// compiles.
class NodeWrites : public BuiltinsFixture {
 protected:
  NodeWrites() : BuiltinsFixture(awgkind::velmar) {}
};

// A full turn is 2^23 steps, so 90 degrees is 8388608 / 4 = 2097152 = 0x200000. Angles beyond half
// a turn fold to the negative side, which makes 270 equal to -90. The two half turns stay
// distinct: 180 is 0x400000 and -180 its negative.
TEST(PhaseWord, DegreesBecomeSignedFractionsOfATurn) {
  EXPECT_EQ(phaseWord(90), 0x200000u);
  EXPECT_EQ(phaseWord(-90), static_cast<std::uint32_t>(-2097152));
  EXPECT_EQ(phaseWord(270), static_cast<std::uint32_t>(-2097152));
  EXPECT_EQ(phaseWord(180), 0x400000u);
  EXPECT_EQ(phaseWord(-180), 0xFFC00000u);
  EXPECT_EQ(phaseWord(360), 0u);
  EXPECT_EQ(phaseWord(1e30), phaseWord(1e30));  // huge but finite: reduced, not undefined
  EXPECT_THROW(phaseWord(std::nan("")), NotANumberCast);
  EXPECT_EQ(singlePrecisionBits(1.0), 0x3F800000u);
  // A double beyond the float range becomes the bit pattern of positive infinity.
  EXPECT_EQ(singlePrecisionBits(1e300), 0x7F800000u);
}

// Each pair is an address and the value stored there, in program order. Address 17 takes the
// register and 18 the value. Address 20 takes the extra argument as float bits: 1.0 when none is
// given, 2.0 (0x40000000) for the setDouble with a third argument. The 64-bit value also needs 19:
// 5000000000 = 1 * 2^32 + 705032704, so 18 gets the low word and 19 the high word 1.
TEST_F(NodeWrites, TrapSchemeFillsTheMailbox) {
  // sigouts/0/on: register 0x1e00, int32, generic write.
  EXPECT_EQ(stores("setInt(\"sigouts/0/on\", 3);"), (Stores{{16, 1}, {17, 0x1e00}, {18, 3}, {20, 0x3F800000}}));
  // The list holds pairs of register and number of 32-bit words: 1 for this int32 node, 2 for the
  // 64-bit sample count below.
  EXPECT_EQ(builtins->nodes, (std::vector<std::uint32_t>{0x1e00, 1}));
  // A float node from a var: request code 12, the register as it is, then
  // the extra of setDouble.
  EXPECT_EQ(stores("var v = getUserReg(2);\nsetDouble(\"sigouts/1/range\", v, 2);", {{2, 77}}),
            (Stores{{16, 12}, {17, 0x1e44}, {18, 77}, {20, 0x40000000}}));
  // The 64-bit PWA sample count: two words of the truncated value.
  EXPECT_EQ(stores("setDouble(\"outputpwas/0/samplecount\", 5000000000.0);"),
            (Stores{{16, 2}, {17, 0x4320}, {18, 705032704}, {19, 1}, {20, 0x3F800000}}));
  EXPECT_EQ(builtins->nodes, (std::vector<std::uint32_t>{0x4320, 2}));
}

TEST_F(NodeWrites, KpgenReadsBackUserRegisterZeroBeforeTheTrap) {
  setKind(awgkind::morzan);
  const std::vector<std::string> code = body("setInt(\"awgs/0/userregs/3\", 3);");
  // Must stop the test here if it fails, since end() - 3 on a shorter listing would be undefined.
  ASSERT_GE(code.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(code.end() - 3, code.end()),
            (std::vector<std::string>{"ld R2, 0", "st R2, 0", "trap"}));
}

// Order matters in the expected lists: the value goes out first and the target address last. A
// frequency takes two value words, low at 23 and high at 25, before its target at 24; an int32
// takes 23 and then 22.
TEST_F(NodeWrites, DirectSchemeWritesValueThenTarget) {
  // oscs/1/freq: direct frequency row, target 0x8; 1 MHz at 1.8 GS/s.
  const std::uint64_t increment = static_cast<std::uint64_t>(281474976710656.0 * 1e6 / 1.8e9);
  EXPECT_EQ(stores("setDouble(\"oscs/1/freq\", 1e6);"), (Stores{{23, static_cast<std::uint32_t>(increment)},
                                                                {25, static_cast<std::uint32_t>(increment >> 32)},
                                                                {24, 0x8}}));
  // The node list keeps the register 0x1408, not the direct target 0x8 that the program stores.
  EXPECT_EQ(builtins->nodes, (std::vector<std::uint32_t>{0x1408, 2}));
  // demods/7/phaseshift: direct int32 row.
  EXPECT_EQ(stores("setInt(\"demods/7/phaseshift\", 4);"), (Stores{{23, 4}, {22, 0x3000024c}}));
  // No trap, no core sync, also in a group of cores.
  config.deviceCount = 2;
  EXPECT_EQ(body("setInt(\"demods/7/phaseshift\", 4);").back(), "st R1, 22");
}

// A write meant for another core compiles without error but leaves neither a store nor a listed
// node. An index too large for a 64-bit integer is reported as a missing node, not as a failed
// conversion.
TEST_F(NodeWrites, CorePrefixSelectsTheCore) {
  EXPECT_EQ(stores("setInt(\"/0/sigouts/0/on\", 1);"), Stores{});
  EXPECT_TRUE(builtins->nodes.empty());
  EXPECT_EQ(stores("setInt(\"/1/sigouts/0/on\", 1);").size(), 4u);
  EXPECT_EQ(errorOf("setInt(\"/99999999999999999999999/sigouts/0/on\", 1);"),
            "1: node '/99999999999999999999999/sigouts/0/on' doesn't exist");
}

TEST_F(NodeWrites, NodesAreListedOnce) {
  const BuiltinCompilation c = compile("setInt(\"sigouts/0/on\", 1);\nsetInt(\"sigouts/0/on\", 0);");
  ASSERT_EQ(c.failure, "") << c.messageText();
  EXPECT_EQ(builtins->nodes, (std::vector<std::uint32_t>{0x1e00, 1}));
  // The data of the nodes section is this same list, so a duplicate entry would show up there as
  // well.
  EXPECT_EQ(compiler->nodesSectionData(), builtins->nodes);
}

TEST_F(NodeWrites, PrecisionWarnings) {
  const BuiltinCompilation c = compile("setInt(\"sigouts/0/on\", 2.5);\nsetDouble(\"outputpwas/0/samplecount\", 2.5);");
  EXPECT_TRUE(c.hasMessage(Type::warning, 1,
                           "node 'sigouts/0/on' requires an integer value, therefore the double precision is lost"))
      << c.messageText();
  EXPECT_TRUE(
      c.hasMessage(Type::warning, 2,
                   "node 'outputpwas/0/samplecount' requires an long value, therefore the double precision is lost"))
      << c.messageText();
}

// Node paths are case-sensitive. The number before each text is the source line, so the rows that
// declare a var first expect 2. Frequency and phase nodes need their value at compile time, hence
// the refusal of a var.
TEST_F(NodeWrites, Refusals) {
  const struct {
    AwgDeviceKind kind;
    const char* source;
    const char* error;
  } cases[] = {
      {awgkind::velmar, "setInt(\"SIGOUTS/0/ON\", 1);", "1: node 'SIGOUTS/0/ON' doesn't exist"},
      {awgkind::velmar, "setInt(\"sigouts/0/on\");", "1: setInt expects 2 arguments"},
      {awgkind::velmar, "setInt(1, 1);", "1: setInt expects a string as first argument, const given"},
      {awgkind::velmar, "setInt(\"sigouts/0/on\", \"x\");",
       "1: setInt expects a var or const as second argument, string given"},
      {awgkind::velmar, "setDouble(\"a\", 1, 2, 3);", "1: setDouble expects 2 or 3 arguments"},
      {awgkind::velmar, "var v = 1;\nsetDouble(\"a\", 1, v);",
       "2: setDouble expects a const as third argument, var given"},
      {awgkind::velmar, "var v = 1;\nsetDouble(\"oscs/0/freq\", v);",
       "2: frequency node 'oscs/0/freq' can only be set using a const or cvar"},
      {awgkind::morzan, "var v = 1;\nsetDouble(\"sines/0/phaseshift\", v);",
       "2: phase node 'sines/0/phaseshift' can only be set using a const or cvar"},
      {awgkind::morzan, "setInt(\"sines/0/oscselect\", 1);",
       "1: node 'sines/0/oscselect' requires NK option installed"},
      {awgkind::pantorSg, "setInt(\"sigouts/0/on\", 1);", "1: function 'setInt' not supported on XLSPV devices"},
  };
  for (const auto& c : cases) {
    setKind(c.kind);
    EXPECT_EQ(errorOf(c.source), c.error) << c.source;
  }
  // With the option the write goes ahead and the option becomes required.
  setKind(awgkind::morzan);
  // The same call as in the table, which fails there without the option.
  config.options = {"NK"};
  EXPECT_EQ(errorOf("setInt(\"sines/0/oscselect\", 1);"), "");
  EXPECT_EQ(builtins->requiredOptions, (std::set<std::string>{"NK"}));
}

// The valid bits move with the core's place in the grouping. For index 1 a single core gets four
// bits, 0xF << 4 = 0xF0, and a group of two gets eight, 0xFF << 8 = 0xFF00. A mask touching
// another group's bits is invalid.
TEST_F(NodeWrites, OscillatorMasksFollowTheGrouping) {
  compile("");
  EXPECT_FALSE(builtins->isOscillatorMaskValid(0x10));
  config.options = {"NK"};
  config.awgIndex = 1;
  compile("");
  EXPECT_TRUE(builtins->isOscillatorMaskValid(0x10));
  EXPECT_FALSE(builtins->isOscillatorMaskValid(0x01));
  EXPECT_EQ(builtins->defaultOscillatorMask(), 0xF0u);
  // Nothing is compiled between this change and the checks, so the masks have to be worked out
  // from the configuration at the time of the call.
  config.deviceCount = 2;
  EXPECT_EQ(builtins->defaultOscillatorMask(), 0xFF00u);
  EXPECT_TRUE(builtins->isOscillatorMaskValid(0x0100));
  EXPECT_FALSE(builtins->isOscillatorMaskValid(0x0001));
}

}  // namespace
}  // namespace vantrel::testing
