// The timing analysis on hand-made instruction lists: delays between timing
// elements, prefetch, play and timer waits, branches and the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/timing/TimingAnalysis.hpp"

namespace vantrel {
namespace {

AsmEntry op(std::uint32_t opcode, std::int32_t timingId, std::int32_t a = -1, std::int32_t b = -1, std::int32_t c = -1,
            std::vector<std::uint32_t> imm = {}, std::string label = {}) {
  Assembler r(opcode);
  r.regA = a;
  r.regB = b;
  r.regC = c;
  r.immediates = std::move(imm);
  r.label = std::move(label);
  AsmEntry e(r, 1);
  e.timingId = timingId;
  return e;
}

class Timing : public ::testing::Test {
 protected:
  // Elements 1 (the start), then 2, 3, ... each behind the one before.
  Timing() : graph(constants) {
    TimingElement start;
    start.id = 1;
    start.kind = TimingElement::start;
    graph.addElement(start);
    graph.openScope(start, "", false);
    for (std::int32_t id = 2; id <= 5; ++id) {
      TimingElement e;
      e.id = id;
      graph.closeScope(e, false);
      graph.addElement(e);
      graph.openScope(e, "", false);
    }
  }
  const TimingLink* link(std::int32_t from, std::int32_t to) const {
    for (const TimingLink& l : graph.links()) {
      if (l.source == from && l.target == to) return &l;
    }
    return nullptr;
  }
  void simulate(const AsmList& list) {
    TimingAnalysis analysis(constants, list);
    analysis.simulate(graph, 0, Delay{}, -1);
  }
  std::string failure(const AsmList& list) {
    try {
      simulate(list);
    } catch (const TimingAnalysisException& e) {
      return e.what();
    }
    return {};
  }

  DeviceConstants constants = getDeviceConstants(awgkind::morzan);
  TimingGraph graph;
};

TEST(TimingDelays, Combinations) {
  const Delay r = combineDelays(Delay{5, 0, Delay::exact}, Delay{10, 20, Delay::range});
  EXPECT_EQ(r.min, 15);
  EXPECT_EQ(r.max, 25);
  EXPECT_EQ(r.kind, Delay::range);
  const Delay a = combineDelays(Delay{10, 20, Delay::range}, Delay{8, 0, Delay::approximate});
  EXPECT_EQ(a.min, 23);
  EXPECT_EQ(a.kind, Delay::approximate);
  const Delay l = combineDelays(Delay{3, 0, Delay::atLeast}, Delay{4, 0, Delay::exact});
  EXPECT_EQ(l.min, 7);
  EXPECT_EQ(l.kind, Delay::atLeast);
  EXPECT_EQ(combineDelays(Delay{1, 0, 7}, Delay{2, 0, Delay::exact}).min, 0);
}

TEST_F(Timing, AStraightListRecordsOneDelayPerElementChange) {
  simulate({op(opcodes::nop, 2), op(opcodes::nop, 2), op(opcodes::nop, 3), op(opcodes::end, 3)});
  ASSERT_NE(link(1, 2), nullptr);
  EXPECT_EQ(link(1, 2)->min, 0);
  ASSERT_NE(link(2, 3), nullptr);
  EXPECT_EQ(link(2, 3)->min, 2);
}

TEST_F(Timing, APrefetchIsWaitedFor) {
  // wprf right after a prefetch of 160 bytes waits 10 cycles (approximately).
  simulate({op(opcodes::prf, 2, -1, 1, 2, {160}), op(opcodes::wprf, 2), op(opcodes::nop, 3)});
  EXPECT_EQ(link(2, 3)->min, 11);
  EXPECT_EQ(link(2, 3)->kind, Delay::approximate);
}

TEST_F(Timing, APlayLastsItsSamples) {
  // One channel at rate 0: 1600 samples last 100 cycles.
  simulate({op(opcodes::cwvf, 2, -1, -1, -1, {1}), op(opcodes::wvf, 2, -1, 1, 0, {1600}),
            op(opcodes::wvf, 3, -1, 1, 0, {1600}), op(opcodes::nop, 4)});
  EXPECT_EQ(link(2, 3)->min, 2);
  EXPECT_EQ(link(3, 4)->min, 100);
}

TEST_F(Timing, TheTimerIsWaitedForOnce) {
  simulate({op(opcodes::addi, 2, 1, -1, 0, {50}), op(opcodes::st, 3, -1, -1, 1, {26}),
            op(opcodes::addi, 3, 2, -1, 0, {0x20000000}), op(opcodes::wtrig, 3, -1, 2, 2),
            op(opcodes::wtrig, 4, -1, 2, 2), op(opcodes::nop, 5)});
  // 54 cycles from the st on, 2 of them spent: the wtrig waits 52 plus its own cycle.
  EXPECT_EQ(link(3, 4)->min, 1 + 1 + 53);
  EXPECT_EQ(link(4, 5)->min, 1);  // the timer has run out
}

TEST_F(Timing, BranchesOnKnownAndUnknownRegisters) {
  // A known counter runs its iterations; an unknown one follows both ways
  // until the branch's visit budget is used up.
  EXPECT_EQ(failure({op(opcodes::addi, 2, 1, -1, 0, {3}), op(opcodes::label, 0, -1, -1, -1, {}, "loop"),
                     op(opcodes::addi, 2, 1, -1, 1, {0xFFFFFFFF}), op(opcodes::brgz, 2, -1, -1, 1, {}, "loop"),
                     op(opcodes::nop, 3)}),
            "");
  EXPECT_EQ(link(2, 3)->min, 1 + 4 * (1 + 3));
  EXPECT_EQ(failure({op(opcodes::ld, 2, 1, -1, -1, {5}), op(opcodes::label, 0, -1, -1, -1, {}, "loop"),
                     op(opcodes::brgz, 2, -1, -1, 1, {}, "loop"), op(opcodes::nop, 3)}),
            "");
}

TEST_F(Timing, LimitsEndTheAnalysis) {
  EXPECT_EQ(failure({op(opcodes::jmp, 2, -1, -1, -1, {}, "nowhere")}), "label 'nowhere' not found");
  EXPECT_EQ(failure({op(opcodes::addi, 2, -1, -1, 0, {1})}),
            Assembler::toString(op(opcodes::addi, 2, -1, -1, 0, {1}).instruction));
  // A loop whose element has played never spends its budget.
  EXPECT_EQ(failure({op(opcodes::label, 0, -1, -1, -1, {}, "l"), op(opcodes::wvf, 2, -1, 1, 0, {32}),
                     op(opcodes::jmp, 2, -1, -1, -1, {}, "l")}),
            "Ops! Sorry, your simulation didn't reach an end");
  // Without a play it ends quietly after 1000 passes.
  EXPECT_EQ(failure({op(opcodes::label, 0, -1, -1, -1, {}, "l"), op(opcodes::nop, 2),
                     op(opcodes::jmp, 2, -1, -1, -1, {}, "l")}),
            "");
}

}  // namespace
}  // namespace vantrel
