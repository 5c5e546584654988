// Waits and trigger built-ins: the code per device generation, checked as
// instruction listings and, where it computes, on the sequencer model.
#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinsFixture.hpp"

namespace vantrel::testing {
namespace {

using Type = CompilerMessageType;
using Lines = std::vector<std::string>;

// One row of the listing table: the source is compiled for the given kind and must yield exactly
// the expected lines. An empty list means that no code is emitted.
struct CodeCase {
  AwgDeviceKind kind;
  const char* source;
  Lines expected;
};

class TriggerBuiltins : public BuiltinsFixture {};

// Constant waits up to 6 cycles become that many nops on velmar, while longer ones load the wait
// counter with the count less 6, so 7 loads 1. For 6.5 the limit is tested before the fraction is
// dropped: it takes the counter path and loads 0, not six nops.
TEST_F(TriggerBuiltins, EmitTheCodeOfTheirGeneration) {
  // Trigger rows show how an index becomes a mask. On drosik analogue index 2 gives mask 2, while
  // digital index 1 gives 4 and index 2 gives 8. The second wtrig operand holds the awaited bits:
  // the mask's own register when they equal the mask, otherwise another register. In getDigTrigger
  // the branch skips the load of 1 when the masked bit is zero, so R2 ends as 0 or 1.
  const CodeCase cases[] = {
      {awgkind::velmar, "wait(0);", {}},
      {awgkind::morzan, "wait(0);", {"addi R1, R0, 0", "st R1, 105"}},
      {awgkind::velmar, "wait(6);", Lines(6, "nop")},
      {awgkind::velmar,
       "wait(7);",
       {"addi R1, R0, 0", "addiu R1, R1, 131072", "addi R2, R0, 1", "st R2, 26", "wtrig R1, R1"}},
      {awgkind::velmar,
       "wait(6.5);",
       {"addi R1, R0, 0", "addiu R1, R1, 131072", "addi R2, R0, 0", "st R2, 26", "wtrig R1, R1"}},
      {awgkind::velmar, "wait(true);", {"nop"}},
      {awgkind::morzan, "waitWave();", {"wwvf"}},
      {awgkind::morzan, "waitPlayQueueEmpty();", {"wprf"}},
      {awgkind::velmar, "waitTrigger(3, 3);", {"addi R1, R0, 3", "wtrig R1, R1"}},
      {awgkind::velmar, "waitTrigger(3, 1);", {"addi R1, R0, 3", "addi R2, R0, 1", "wtrig R1, R2"}},
      {awgkind::velmar, "waitAnaTrigger(1, 0);", {"addi R1, R0, 1", "addi R2, R0, 0", "wtrig R1, R2"}},
      {awgkind::drosik, "waitAnaTrigger(2, 1);", {"addi R1, R0, 2", "addi R2, R0, 2", "wtrig R1, R2"}},
      {awgkind::pantorQa, "waitDigTrigger(2);", {"st R0, 67"}},
      {awgkind::drosik, "waitDigTrigger(1, 0);", {"addi R1, R0, 4", "wtrig R1, R0"}},
      {awgkind::drosik, "waitDigTrigger(2, 1);", {"addi R1, R0, 8", "wtrig R1, R1"}},
      {awgkind::morzan, "waitDIOTrigger();", {"st R0, 92"}},
      {awgkind::velmar, "waitDIOTrigger();", {"addi R1, R0, 0", "addiu R1, R1, 65536", "wtrig R1, R1"}},
      {awgkind::morzan, "waitQSyncTrigger();", {"st R0, 92"}},
      {awgkind::pantorSg, "waitQSyncTrigger();", {"st R0, 89"}},
      {awgkind::drosik, "waitQSyncTrigger();", {"addi R1, R0, 0", "addiu R1, R1, 65536", "wtrig R1, R1"}},
      // The planner turns the counter trigger's marker into the wait.
      {awgkind::morzan, "waitCntTrigger(1);", {"wtrigi 27"}},
      {awgkind::velmar, "setTrigger(5);", {"addi R1, R0, 5", "st R1, 34"}},
      // The read value is in the first register taken (Rt), the mask in the
      // second; the declaration of t holds R1 and copies Rt.
      {awgkind::drosik,
       "var t = getDigTrigger(2);",
       {"addi R3, R0, 8", "ld R2, 34", "andr R2, R3", "brz R2, dtzero0", "addi R2, R0, 1",
        "dtzero0:", "addi R1, R2, 0"}},
  };
  for (const CodeCase& c : cases) {
    // The kind must be set before body compiles the source. Since each row sets its own, the rows
    // can be reordered freely.
    setKind(c.kind);
    EXPECT_EQ(body(c.source), c.expected) << c.source << " on kind " << c.kind;
  }
}

// Argument counts and index ranges depend on the kind. waitDigTrigger takes an index and a level
// on velmar but only an index on morzan, and getDigTrigger accepts 1 to 8 on morzan but only 1 or
// 2 on drosik.
TEST_F(TriggerBuiltins, RefusalsGiveTheirMessages) {
  const struct {
    AwgDeviceKind kind;
    const char* source;
    const char* error;
  } cases[] = {
      {awgkind::velmar, "wait(-1);", "1: wait expects a positive argument"},
      {awgkind::morzan, "wait(-1);", "1: wait expects a positive argument"},
      {awgkind::velmar, "wait(1, 2);", "1: function 'wait' expects a single const, cvar or var argument"},
      {awgkind::velmar, "wait(\"x\");", "1: function 'wait' expects a single const, cvar or var argument"},
      {awgkind::pantorQa, "waitWave();", "1: function 'waitWave' not supported on XLSRM devices"},
      {awgkind::morzan, "waitWave(1);", "1: function 'waitWave' expects no arguments"},
      {awgkind::velmar, "waitAnaTrigger(3, 1);", "1: 'waitAnaTrigger' index must be 1 or 2"},
      {awgkind::velmar, "waitDigTrigger(2);", "1: function 'waitDigTrigger' expects (const, const) as arguments"},
      {awgkind::morzan, "waitDigTrigger(3);", "1: 'waitDigTrigger' index must be either 1 or 2"},
      {awgkind::morzan, "waitDigTrigger(1, 1);", "1: function 'waitDigTrigger' expects (const) as argument"},
      {awgkind::velmar, "waitQSyncTrigger();", "1: function 'waitQSyncTrigger' not supported on VRXDT devices"},
      {awgkind::morzan, "waitCntTrigger(2);", "1: 'waitCntTrigger' index must be either 0 or 1"},
      {awgkind::morzan, "waitCntTrigger(-1);", "1: 'waitCntTrigger' index must be either 0 or 1"},
      {awgkind::velmar, "setTrigger(\"x\");", "1: setTrigger expects a single const or var argument"},
      {awgkind::morzan, "var t = getAnaTrigger(1);", "1: function 'getAnaTrigger' not supported on KPGEN devices"},
      {awgkind::morzan, "var t = getDigTrigger(9);", "1: 'getDigTrigger' index must be between 1 and 8"},
      {awgkind::drosik, "var t = getDigTrigger(3);", "1: 'getDigTrigger' index must be 1 or 2"},
  };
  for (const auto& c : cases) {
    // errorOf compiles for the kind set last, so a row without this call would inherit the kind of
    // the row before it.
    setKind(c.kind);
    EXPECT_EQ(errorOf(c.source), c.error) << c.source;
  }
}

TEST_F(TriggerBuiltins, LogicalCycleCountsWarnAndParametersEmitNothing) {
  setKind(awgkind::velmar);
  // The logical value still works as a count of one cycle, so the only trace of the doubtful call
  // is this warning.
  const BuiltinCompilation c = compile("wait(true);");
  EXPECT_TRUE(c.hasMessage(Type::warning, 1, "function 'wait' called with logical value instead of cycle count"))
      << c.messageText();
  // Inside a function definition its parameter has no value yet.
  EXPECT_EQ(body("void f(const n) { wait(n); waitAnaTrigger(n, 1); }"), Lines{});
}

TEST_F(TriggerBuiltins, CounterTriggerLeavesAWaitMarkerForThePlanner) {
  const BuiltinCompilation c = compile("waitCntTrigger(1);");
  ASSERT_EQ(c.failure, "") << c.messageText();
  // Without this flag the test would pass when no wait marker exists, because the expectation
  // inside the loop would never run.
  bool found = false;
  for (const auto& node : c.markers()) {
    if (node->kind == nodekind::wtrig) {
      // The same number appears as the operand of wtrigi in the listing for this call, which ties
      // the marker to the instruction made from it.
      EXPECT_EQ(node->wtrigValue, 27);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// The program is compiled once and run with several inputs. Both reads come before the two
// setTrigger calls, and those stores leave in source order, first d and then n.
TEST_F(TriggerBuiltins, RunTimeWaitsAndReadsComputeOnTheSequencer) {
  setKind(awgkind::velmar);
  // A var count goes to the wait counter unchanged; getDigTrigger reduces
  // the selected bit to 0 or 1 and getTrigger keeps the masked bits.
  const BuiltinCompilation c =
      compile("var n = getTrigger(12);\nwait(n);\nvar d = getDigTrigger(2);\nsetTrigger(d);\nsetTrigger(n);");
  ASSERT_EQ(c.failure, "") << c.messageText();
  // The inputs cover no bit, each masked bit alone, both together, and 15, whose two lowest bits
  // lie outside the mask 12 and must vanish.
  for (std::int32_t bits : {0, 4, 8, 12, 15}) {
    // A new simulator for each input keeps the stores of one run out of the next.
    SequencerSimulator simulator(c.records);
    // Address 34 is both where the trigger bits are read and where setTrigger writes, so the input
    // has to be in place before the run.
    simulator.setUserRegister(34, bits);
    const SequencerRun r = simulator.run();
    ASSERT_TRUE(r.finished);
    // Unlike a constant count, a run-time count is stored without taking off 6: input 15 stores
    // 12.
    EXPECT_EQ(r.storedAt(26), std::vector<std::int32_t>{bits & 12});
    // For input 12 the stores are 1 and 12. For input 4 they are 0 and 4, because bit 8 is clear.
    EXPECT_EQ(r.storedAt(34), (std::vector<std::int32_t>{(bits & 8) ? 1 : 0, bits & 12})) << bits;
  }
}

}  // namespace
}  // namespace vantrel::testing
