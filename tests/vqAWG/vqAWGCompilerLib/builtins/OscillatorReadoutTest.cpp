// Oscillator phases, demodulator waits, sine phases, oscillator frequencies
// and sweeps, quantum-analyzer readout, command-table plays, the logger and
// the pseudo-random generator.
#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinsFixture.hpp"

namespace vantrel::testing {
namespace {

using Type = CompilerMessageType;
using Stores = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Lines = std::vector<std::string>;

// Adds nothing to the common fixture, so a test that depends on a device kind has to set it
// itself.
class OscillatorReadout : public BuiltinsFixture {};

// One call with the stores it must produce, as pairs of address and value. Comparison is by
// position, so a row fixes the order of the stores as well as their contents.
struct StoreCase {
  AwgDeviceKind kind;
  const char* source;
  Stores expected;
};

// Frequencies are 48-bit fractions of 2 GHz on these rows: 100e6 gives 0.05 * 2^48, truncated to
// 0xCCC and 0xCCCCCCCC. -1 Hz gives -140737 and a high word of all ones, because the sign is
// extended over both words. The frequency and sweep rows share one order: value words first, then
// the oscillator index at 140, then 10 at 105. A fractional index is truncated, so 6.5 selects
// oscillator 6.
TEST_F(OscillatorReadout, StoresOfEachBuiltIn) {
  // Phases use 2^23 steps a turn and are rounded: 30 degrees is 699050.67 and becomes 699051. On
  // the drosik rows a start is two stores to 34, the first with an extra bit and the second
  // without it: startQAMonitor(5) writes 32 + 5 = 37 and then 5, and startQAResult(1, 2) writes
  // 65536 + 16 + 2 = 65554 and then 2. setPRNGRange stores the lower bound and the number of
  // values, upper - lower + 1, so (5, 5) gives 1 and (0, 65534) gives 65535.
  const StoreCase cases[] = {
      {awgkind::pantorSg, "setOscFreq(0, 100e6);", {{141, 0}, {142, 0xCCCCCCCC}, {143, 0xCCC}, {140, 0}, {105, 10}}},
      {awgkind::pantorSg,
       "setOscFreq(1, -1);",
       {{141, 0}, {142, static_cast<std::uint32_t>(-140737)}, {143, 0xFFFFFFFF}, {140, 1}, {105, 10}}},
      {awgkind::pantorSg, "configFreqSweep(6.5, 0, 0);", {{142, 0}, {143, 0}, {144, 0}, {145, 0}, {140, 6}, {105, 10}}},
      {awgkind::pantorQa, "var s = setSweepStep(0, 3);", {{141, 3}, {140, 0}, {105, 10}}},
      {awgkind::pantorSg, "resetOscPhase();", {{120, 255}, {105, 3}}},
      {awgkind::pantorSg, "resetOscPhase(5, true);", {{123, 0}, {120, 5}, {105, 3}}},
      {awgkind::drosik, "resetOscPhase();", {{95, 1}, {95, 0}}},
      {awgkind::pantorQa, "resetOscPhase();", {{122, 1}}},
      {awgkind::morzan, "resetOscPhase();", {{23, 1}, {22, 0x88}, {105, 5}}},
      {awgkind::morzan, "setSinePhase(1, 90);", {{113, 2097152}}},
      {awgkind::morzan, "incrementSinePhase(0, 45);", {{114, 1048576}}},
      {awgkind::pantorSg, "setSinePhase(30);", {{112, 699051}}},
      {awgkind::morzan, "waitSineOscPhase(2);", {{69, 0}}},
      {awgkind::pantorSg, "waitSineOscPhase();", {{68, 0}}},
      {awgkind::drosik, "startQAResult();", {{34, (1023u << 16) + 16}, {34, 0}}},
      {awgkind::drosik, "startQAResult(1, 2);", {{34, 65554}, {34, 2}}},
      {awgkind::drosik, "startQAMonitor(5);", {{34, 37}, {34, 5}}},
      {awgkind::drosik, "startQA();", {{33, 0}, {34, (1023u << 16) | 16}, {34, 0}}},
      {awgkind::pantorQa, "startQA(3);", {{120, 3}, {121, 65535u | (1u << 30)}}},
      {awgkind::pantorQa, "startQA(3, 0);", {{120, 3}, {121, 0}}},
      {awgkind::drosik, "resetRTLoggerTimestamp();", {{98, 0}}},
      {awgkind::pantorSg, "resetRTLoggerTimestamp();", {{109, 0}}},
      {awgkind::morzan, "setPRNGSeed(65535);", {{116, 65535}}},
      {awgkind::morzan, "setPRNGRange(0, 65534);", {{117, 0}, {118, 65535}}},
      {awgkind::morzan, "setPRNGRange(5, 5);", {{117, 5}, {118, 1}}},
      {awgkind::morzan, "executeTableEntry(3, 7);", {{111, 7}}},
  };
  for (const StoreCase& c : cases) {
    setKind(c.kind);
    // The kind is printed too, because the same source appears for several kinds: resetOscPhase()
    // alone has four rows with different stores.
    EXPECT_EQ(stores(c.source), c.expected) << c.source << " on kind " << c.kind;
  }
}

// Whole instruction lists are compared here, since waits and table fetches do not show up as
// stores. The sample wait needs two wtrig on the same first register: the second operand is first
// that same constant and then zero. Dropping or swapping one of them would change what the program
// waits for.
TEST_F(OscillatorReadout, InstructionsOfWaitsAndTablePlays) {
  // A constant table index goes into the immediate of wvfet with R0 as the base. A var cannot, so
  // it is loaded into a register and fetched with the immediate 8192 instead. The named data
  // constants produce immediates above the plain entries of their kind: morzan accepts entries up
  // to 1023 and QSYNC_DATA_RAW is 1024, while 4095 is still a plain entry on pantorQcSg.
  const struct {
    AwgDeviceKind kind;
    const char* source;
    Lines expected;
  } cases[] = {
      {awgkind::velmar, "waitDemodOscPhase(3);", {"addi R1, R0, 64", "wtrig R1, R1"}},
      {awgkind::velmar,
       "waitDemodSample(8);",
       {"addi R1, R0, 0", "addiu R1, R1, 256", "addi R2, R0, 0", "addiu R2, R2, 256", "addi R3, R0, 0", "wtrig R1, R2",
        "wtrig R1, R3"}},
      {awgkind::drosik, "waitQAResultTrigger();", {"addi R1, R0, 32", "wtrig R1, R1"}},
      {awgkind::drosik, "setTrigger(getQAResult());", {"ld R1, 97", "st R1, 34"}},
      {awgkind::morzan, "executeTableEntry(1023);", {"wvfet R0, 1023"}},
      {awgkind::morzan, "executeTableEntry(QSYNC_DATA_RAW);", {"wvfet R0, 1024"}},
      {awgkind::morzan, "executeTableEntry(QSYNC_DATA_CQRT_DECODER);", {"wvfet R0, 9216"}},
      {awgkind::pantorQcSg, "executeTableEntry(QA_DATA_PROCESSED);", {"wvfet R0, 65536"}},
      {awgkind::pantorQcSg, "executeTableEntry(4095);", {"wvfet R0, 4095"}},
      {awgkind::pantorSg, "var i = 2;\nexecuteTableEntry(i);", {"addi R1, R0, 2", "wvfet R1, 8192"}},
      {awgkind::morzan, "setTrigger(getPRNGValue());", {"ld R1, 119", "st R1, 34"}},
  };
  for (const auto& c : cases) {
    setKind(c.kind);
    // Compares the complete body, so an additional instruction fails a row just as a missing one
    // does.
    EXPECT_EQ(body(c.source), c.expected) << c.source;
  }
}

// Index ranges differ between related calls: waitSineOscPhase counts its generators 1 and 2,
// setSinePhase counts them 0 and 1. The number of arguments can depend on the kind as well.
// setSinePhase(0, 30) is refused on pantorSg, where the phase stands alone, while morzan refuses
// the call without a generator index.
TEST_F(OscillatorReadout, Refusals) {
  // Argument numbers in the texts do not share one origin. configFreqSweep, setSweepStep and
  // setOscFreq count from 0, so a bad second argument is called argument 1; startQA counts from 1,
  // so its third is argument 3. A cvar of 1024 is no substitute for QSYNC_DATA_RAW: the table test
  // above accepts the named constant, but the same number as a plain index is out of range.
  const struct {
    AwgDeviceKind kind;
    const char* source;
    const char* error;
  } cases[] = {
      {awgkind::velmar, "waitDemodOscPhase(9);", "1: 'waitDemodOscPhase' index must be between 1 and 8"},
      {awgkind::velmar, "waitDemodOscPhase(1, 2, 3);", "1: function 'waitDemodOscPhase' expects (const) as argument"},
      {awgkind::morzan, "waitDemodOscPhase(1);", "1: function 'waitDemodOscPhase' not supported on KPGEN devices"},
      {awgkind::morzan, "waitSineOscPhase(3);", "1: 'waitSineOscPhase' index must be 1 or 2"},
      {awgkind::pantorSg, "waitSineOscPhase(1);", "1: function 'waitSineOscPhase' expects no arguments"},
      {awgkind::pantorSg, "resetOscPhase(256);", "1: invalid resetOscPhase argument"},
      {awgkind::pantorSg, "resetOscPhase(1, 0, 0);", "1: resetOscPhase expects 1 or 2 (XLSPV only) const arguments"},
      {awgkind::drosik, "resetOscPhase(1);", "1: function 'resetOscPhase' expects no arguments"},
      {awgkind::morzan, "resetOscPhase(1, 2);", "1: resetOscPhase expects 1 or 2 (XLSPV only) const arguments"},
      {awgkind::morzan, "setSinePhase(2, 0);", "1: setSinePhase expects a sine generator index of 0 or 1"},
      {awgkind::morzan, "setSinePhase(0);", "1: setSinePhase expects two const arguments"},
      {awgkind::pantorSg, "setSinePhase(0, 30);", "1: setSinePhase expects two const arguments"},
      {awgkind::pantorSg, "configFreqSweep(8, 0, 0);", "1: invalid value for argument 0 of function configFreqSweep"},
      {awgkind::pantorSg, "configFreqSweep(0, 1.5e9, 0);",
       "1: invalid value for argument 1 of function configFreqSweep"},
      {awgkind::pantorQa, "configFreqSweep(1, 0, 0);", "1: invalid value for argument 0 of function configFreqSweep"},
      {awgkind::pantorSg, "var s = setSweepStep(0, -1);", "1: invalid value for argument 1 of function setSweepStep"},
      {awgkind::pantorSg, "var s = setSweepStep(0, \"x\");",
       "1: function 'setSweepStep' expects (const, var) as arguments"},
      {awgkind::pantorSg, "var f = 1;\nsetOscFreq(0, f);",
       "2: function 'setOscFreq' expects (const, const) as arguments"},
      {awgkind::pantorSg, "setOscFreq(0);", "1: function 'setOscFreq' expects 2 arguments, 1 arguments given"},
      {awgkind::pantorSg, "setOscFreq(0, 1e300);", "1: invalid value for argument 1 of function setOscFreq"},
      {awgkind::morzan, "setOscFreq(0, 1);", "1: function 'setOscFreq' not supported on KPGEN devices"},
      {awgkind::morzan, "waitQAResultTrigger();", "1: function 'waitQAResultTrigger' not supported on KPGEN devices"},
      {awgkind::drosik, "startQAMonitor(1, 2);",
       "1: function 'startQAMonitor' expects 1 or fewer argument(s), 2 arguments given"},
      {awgkind::pantorQa, "startQA();", "1: function 'startQA' expects 1 to 5 arguments, 0 argument(s) given"},
      {awgkind::drosik, "startQA(0, 0, 32);", "1: invalid value for argument 3 of function startQA"},
      {awgkind::pantorQa, "startQA(0, 0, 0, 0, 256);", "1: invalid value for argument 5 of function startQA"},
      {awgkind::morzan, "executeTableEntry(-1);", "1: Invalid table index used for executeTableEntry"},
      {awgkind::morzan, "cvar t = 1024;\nexecuteTableEntry(t);", "2: Invalid table index used for executeTableEntry"},
      {awgkind::pantorQcSg, "executeTableEntry(QA_DATA_RAW);",
       "1: Invalid constant argument used for executeTableEntry"},
      {awgkind::morzan, "executeTableEntry(\"x\");", "1: executeTableEntry expects a single const or var argument"},
      {awgkind::velmar, "resetRTLoggerTimestamp();",
       "1: function 'resetRTLoggerTimestamp' not supported on VRXDT devices"},
      {awgkind::morzan, "setPRNGSeed(65536);", "1: PRNG seed exceeded maximum of 65535 (0xFFFF)"},
      {awgkind::morzan, "setPRNGSeed(0);", "1: PRNG seed equal to zero is not valid"},
      {awgkind::morzan, "setPRNGSeed(-1);", "1: PRNG seed expected to be positve"},
      {awgkind::morzan, "setPRNGSeed(\"x\");",
       "1: function 'setPRNGSeed' expects a single const, cvar or var argument"},
      {awgkind::morzan, "setPRNGSeed();", "1: function 'setPRNGSeed' expects a single const, cvar or var argument"},
      {awgkind::morzan, "setPRNGRange(6, 5);",
       "1: setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper"},
      {awgkind::morzan, "setPRNGRange(0, 65535);",
       "1: setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper"},
      {awgkind::morzan, "var x = getPRNGValue(1);", "1: function 'getPRNGValue' expects no arguments"},
  };
  // The kind is set for each row before compiling, since neighbouring rows use different kinds and
  // the previous one would otherwise still apply.
  for (const auto& c : cases) {
    setKind(c.kind);
    EXPECT_EQ(errorOf(c.source), c.error) << c.source;
  }
  setKind(awgkind::morzan);
  // This call is accepted for a single core in the store table above; the group of two is what
  // turns it into a refusal.
  config.deviceCount = 2;
  EXPECT_EQ(errorOf("waitSineOscPhase(2);"), "1: waitSineOscPhase is not supported in 2x4 channel grouping mode");
}

TEST_F(OscillatorReadout, FrequencyAndPhaseNodesAreRecorded) {
  setKind(awgkind::pantorSg);
  compile("setOscFreq(0, 100e6);");
  // A frequency counts as two words in the node list, a phase as one.
  EXPECT_EQ(builtins->nodes, (std::vector<std::uint32_t>{0x91400, 2}));
  // The channel moves the register by 0x40 each, so channel 3 is expected at 0x9001c + 0xc0 =
  // 0x900dc.
  config.awgIndex = 3;
  compile("setSinePhase(30);");
  EXPECT_EQ(builtins->nodes, (std::vector<std::uint32_t>{0x9001c + 3 * 0x40, 1}));
  setKind(awgkind::morzan);
  // Sine generators are numbered across the whole device, two to a core. Group 1 of two cores,
  // second core, generator 1 works out as (1 * 2 + 1) * 2 + 1 = 7, which puts the register at
  // 0x1514 + 0x1c0 = 0x16d4.
  config.awgIndex = 1;
  config.deviceCount = 2;
  config.deviceIndex = 1;
  compile("setSinePhase(1, 90);");
  EXPECT_EQ(builtins->nodes, (std::vector<std::uint32_t>{0x1514 + 7 * 0x40, 1}));
  // A channel the map does not hold: the instructions stay, the missing
  // node is reported.
  setKind(awgkind::pantorSg);
  config.awgIndex = 9;
  // The configuration outlives a compile, so the grouping of the previous step has to be undone;
  // otherwise it would still apply to this channel.
  config.deviceCount = 1;
  config.deviceIndex = 0;
  const BuiltinCompilation c = compile("setSinePhase(30);");
  // An unknown node found this way is a warning and not a refusal, unlike a path written by the
  // user in setInt or setDouble.
  EXPECT_EQ(c.failure, "");
  // Also shows that the list starts empty with each compile: the entry of the preceding program is
  // gone.
  EXPECT_TRUE(builtins->nodes.empty());
  EXPECT_TRUE(c.hasMessage(Type::warning, 1, "node 'sgchannels/9/sines/0/phaseshift' doesn't exist"))
      << c.messageText();
  // The deprecated demodulator wait warns twice for a second argument.
  setKind(awgkind::velmar);
  const BuiltinCompilation d = compile("waitOscPhaseOfDemod(1, 5);");
  EXPECT_TRUE(
      d.hasMessage(Type::warning, 1, "function 'waitOscPhaseOfDemod' is deprecated, please use 'waitDemodOscPhase'"));
  EXPECT_TRUE(d.hasMessage(Type::warning, 1, "second argument to waitDemodOscPhase is deprecated and will be ignored"));
}

TEST_F(OscillatorReadout, AllRegisteredNamesArePredefined) {
  const char* names[] = {"setDIO",
                         "getDIO",
                         "getDIOTriggered",
                         "getQSyncData",
                         "getFeedback",
                         "setID",
                         "setReadoutRegisterAddress",
                         "setSeqIndex",
                         "assignWaveIndex",
                         "prefetch",
                         "prefetchIndexed",
                         "playWave",
                         "playWaveNow",
                         "playWaveIndexed",
                         "playWaveIndexedNow",
                         "playAuxWave",
                         "playAuxWaveIndexed",
                         "playDIOWave",
                         "playWaveDIO",
                         "playWaveQSync",
                         "playWaveDigTrigger",
                         "playZero",
                         "playHold",
                         "wait",
                         "waitWave",
                         "waitTrigger",
                         "waitAnaTrigger",
                         "waitDigTrigger",
                         "waitDIOTrigger",
                         "waitQSyncTrigger",
                         "waitCntTrigger",
                         "waitOscPhaseOfDemod",
                         "waitDemodOscPhase",
                         "waitSineOscPhase",
                         "resetOscPhase",
                         "setSinePhase",
                         "incrementSinePhase",
                         "waitDemodSample",
                         "waitPlayQueueEmpty",
                         "setTrigger",
                         "getTrigger",
                         "getAnaTrigger",
                         "getDigTrigger",
                         "setInt",
                         "setDouble",
                         "randomSeed",
                         "generate",
                         "setUser",
                         "getUser",
                         "setUserReg",
                         "getUserReg",
                         "getSweeperLength",
                         "setRate",
                         "setPrecompClear",
                         "setWaveDIO",
                         "now",
                         "at",
                         "error",
                         "info",
                         "lock",
                         "unlock",
                         "sync",
                         "getCnt",
                         "waitQAResultTrigger",
                         "getQAResult",
                         "startQAResult",
                         "startQAMonitor",
                         "executeTableEntry",
                         "setPRNGSeed",
                         "getPRNGValue",
                         "setPRNGRange",
                         "startQA",
                         "resetRTLoggerTimestamp",
                         "configFreqSweep",
                         "setSweepStep",
                         "setOscFreq"};
  // Guards the list itself: a name dropped from or added to the array by accident fails here, so
  // the count has to be changed together with the list.
  EXPECT_EQ(std::size(names), 76u);
  // An empty program is enough to create the built-ins object that the loop asks.
  compile("");
  // Being registered is separate from being supported. The list includes setInt, which XLSPV
  // refuses, and waitDemodOscPhase, which KPGEN refuses; those calls fail with a text about the
  // device and not as unknown functions.
  for (const char* name : names) EXPECT_TRUE(builtins->exists(name)) << name;
}

}  // namespace
}  // namespace vantrel::testing
