// The play configuration, global rate and precompensation state carried
// along the program, and the planner's record of configurations.
#include <gtest/gtest.h>

#include "PlannerFixture.hpp"
#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

class Propagation : public Planner {
 protected:
  // The default rate 0 counts as a rate of the play's own; pass -1 to let the play take the global
  // rate. Waveforms are named after the id, so two plays with different ids have different
  // waveforms.
  NodePtr configured(std::int32_t id, std::int32_t channelMask, std::int32_t rate = 0) {
    auto n = play(wave("w" + std::to_string(id), 32), id);
    n->config.channelMask = channelMask;
    n->config.rate = rate;
    return n;
  }
  NodePtr precomp(std::int32_t id, std::int32_t value) {
    auto n = node(nodekind::setPrecomp, id);
    n->precompState = value;
    return n;
  }
  NodePtr branch(std::int32_t id, std::vector<NodePtr> arms) {
    auto n = node(nodekind::branch, id);
    n->arms = std::move(arms);
    return n;
  }
  // Runs the propagation pass alone, without `run()`. The root's `configAfter` is therefore filled
  // in by hand first, because it is the state from which the first statement starts.
  void propagate(const NodePtr& head) {
    prefetch.createRoot(head, 1);
    prefetch.root()->configAfter = prefetch.root()->config;
    prefetch.propagatePlayConfig(prefetch.root());
  }
  // An empty result means that propagation went through. Only compiler exceptions are turned into
  // text; another exception type leaves the helper and fails the test.
  std::string failureOf(const NodePtr& head) {
    try {
      propagate(head);
    } catch (const VQAWGCompilerException& e) {
      return e.what();
    }
    return {};
  }
};

// Global rate 5 travels past both plays. The first play has rate -1 and takes over the 5, while
// the second keeps its own 3 and still records 5 as its global rate.
TEST_F(Propagation, ARateNodeSetsTheGlobalRateOfLaterPlays) {
  auto rate = node(nodekind::rate, 2);
  rate->globalRate = 5;
  const auto p1 = configured(3, 1, -1);
  const auto p2 = configured(4, 1, 3);
  const auto marker = node(nodekind::setvar, 5);
  propagate(chain({rate, p1, p2, marker}));
  EXPECT_EQ(p1->config.rate, 5);
  EXPECT_EQ(p1->globalRate, 5);
  EXPECT_EQ(p2->config.rate, 3);
  EXPECT_EQ(p2->globalRate, 5);
  EXPECT_EQ(marker->globalRate, 5);
  EXPECT_EQ(marker->config.rate, 3);  // the configuration of the last play
  EXPECT_EQ(prefetch.firstPlay(), p1);
  EXPECT_FALSE(prefetch.singleConfiguration());  // the rates differ
}

// The arms end with masks 1 and 2, so neither is certain behind the branch and the mask returns to
// -1, the value of a fresh node. When both arms end with mask 1, that 1 is carried on.
TEST_F(Propagation, ArmsEndingDifferentlyLeaveNoConfigurationBehindTheBranch) {
  const auto after = node(nodekind::setvar, 9);
  const auto b = branch(2, {configured(3, 1), configured(4, 2)});
  propagate(chain({configured(1, 3), b, after}));
  EXPECT_EQ(b->config.channelMask, -1);
  EXPECT_EQ(after->config.channelMask, -1);

  const auto same = node(nodekind::setvar, 9);
  propagate(chain({configured(1, 3), branch(2, {configured(3, 1), configured(4, 1)}), same}));
  EXPECT_EQ(same->config.channelMask, 1);
  // Agreement behind the branch is not enough, since the record covers the whole program: mask 3
  // first and mask 1 in the arms are two configurations.
  EXPECT_FALSE(prefetch.singleConfiguration());  // the first play had mask 3
}

// A pruned branch can be passed without entering an arm, so the state before it counts as one more
// ending. With 3 before and 3 in the arm, 3 survives; with 3 before and 1 in the arm, the mask
// becomes -1.
TEST_F(Propagation, APrunedBranchComparesItsArmsWithTheStateBeforeIt) {
  const auto after = node(nodekind::setvar, 9);
  auto b = branch(2, {configured(3, 3)});
  b->pruned = 1;
  propagate(chain({configured(1, 3), b, after}));
  EXPECT_EQ(after->config.channelMask, 3);

  const auto other = node(nodekind::setvar, 9);
  auto c = branch(2, {configured(3, 1)});
  c->pruned = 1;
  propagate(chain({configured(1, 3), c, other}));
  EXPECT_EQ(other->config.channelMask, -1);
}

// In the first program one arm ends with state 1 and the other with the initial 0, and play 6
// would need to know which one holds. In the second, node 6 sets the state to 2 before play 7, so
// the disagreement has no effect.
TEST_F(Propagation, PrecompensationMustBeDeterminedAfterBranchesAndLoops) {
  const std::string branches = "final value of precompensation flags must be consistent in all branches";
  EXPECT_EQ(
      failureOf(chain({branch(2, {chain({precomp(3, 1), configured(4, 1)}), configured(5, 1)}), configured(6, 1)})),
      branches);
  // Cleared before the next play: fine, and the play sees the new value.
  const auto last = configured(7, 1);
  EXPECT_EQ(
      failureOf(chain({branch(2, {chain({precomp(3, 1), configured(4, 1)}), configured(5, 1)}), precomp(6, 2), last})),
      "");
  EXPECT_EQ(last->config.precompFlags, 2u);
  EXPECT_EQ(last->precompState, 2);

  const std::string loops = "precompensation flags are indeterminate after loop execution";
  // The first pass enters the body with state 0, later passes with the 2 set at its end, so play 3
  // has no single state. Setting the state again behind the loop cannot help a play inside it.
  auto loop = node(nodekind::loop, 2);
  loop->body = chain({configured(3, 1), precomp(4, 2)});
  EXPECT_EQ(failureOf(chain({loop, precomp(5, 2), configured(6, 1)})), loops);  // the body's start does not clear it

  // Here the body sets the state before its first play, so each pass starts from 0 whatever the
  // previous one left. The 2 at the end matters only behind the loop, where node 6 determines it
  // again.
  auto cleared = node(nodekind::loop, 2);
  cleared->body = chain({precomp(3, 0), configured(4, 1), precomp(5, 2)});
  const auto behind = configured(7, 1);
  EXPECT_EQ(failureOf(chain({cleared, precomp(6, 2), behind})), "");
  EXPECT_EQ(behind->precompState, 2);
}

// The loop node itself shows mask 2 from the end of its body, not the mask 1 that reaches it from
// the play in front. The statement behind the loop then inherits the 2.
TEST_F(Propagation, ALoopPassesOnTheConfigurationAtTheEndOfItsBody) {
  auto loop = node(nodekind::loop, 2);
  const auto inner = configured(3, 2);
  loop->body = inner;
  const auto after = node(nodekind::setvar, 4);
  propagate(chain({configured(1, 1), loop, after}));
  EXPECT_EQ(loop->config.channelMask, 2);
  EXPECT_EQ(after->config.channelMask, 2);
}

// A table statement opening a branch arm keeps its own play parameters.
TEST_F(Propagation, ATableAtTheStartOfAnArmKeepsItsConfiguration) {
  auto table = node(nodekind::table, 3, wave("t", 32));
  // Both values are set on the table itself, and its mask 2 differs from the 1 arriving from the
  // play before the branch, so an overwritten configuration would show.
  table->config.channelMask = 2;
  table->config.channelSelect = 0x3ffc;
  propagate(chain({configured(1, 1), branch(2, {table})}));
  EXPECT_EQ(table->config.channelMask, 2);
  EXPECT_EQ(table->config.channelSelect, 0x3ffcu);
  EXPECT_EQ(table->configAfter.channelMask, 2);
}

// On a device with zero plays a silent play of no rate leaves the
// configuration alone and is not tracked.
TEST_F(Propagation, SilentZeroPlaysDoNotChangeTheConfiguration) {
  // The rule under test depends on the device constants. If this flag were off, the expectations
  // below would say nothing about silent zero plays.
  ASSERT_TRUE(constants.prefetchFlag);
  auto silent = node(nodekind::play, 3);
  silent->config.noWaveform = true;
  // Mask 2 would replace the 1 of the first play if this node were treated as an ordinary play. It
  // would also add a second configuration to the record.
  silent->config.channelMask = 2;
  const auto after = node(nodekind::setvar, 4);
  propagate(chain({configured(2, 1), silent, after}));
  EXPECT_EQ(after->config.channelMask, 1);
  EXPECT_TRUE(prefetch.singleConfiguration());
  EXPECT_TRUE(prefetch.isSilentZeroPlay(*silent));
}

// The mask joins the inverted `channelSelect` values of the recorded entries. Inverting 0x3fff
// gives 0xffffc000, and recording it twice changes nothing; 0x3ffc adds the two low bits, giving
// 0xffffc003. With nothing recorded the mask is 0, not the inverse of 0.
TEST_F(Planner, CombinedMaskAndFlaggedEntryOfTheRecordedConfigurations) {
  EXPECT_EQ(prefetch.combinedMask(), 0u);
  EXPECT_FALSE(prefetch.hasFlaggedEntry());
  PlayConfig silent;
  silent.channelSelect = 0x3fff;
  prefetch.recordConfiguration(silent);
  prefetch.recordConfiguration(silent);
  EXPECT_EQ(prefetch.combinedMask(), 0xffffc000u);
  PlayConfig driving;
  driving.channelSelect = 0x3ffc;
  driving.aux = true;
  prefetch.recordConfiguration(driving);
  EXPECT_EQ(prefetch.combinedMask(), 0xffffc003u);
  EXPECT_TRUE(prefetch.hasFlaggedEntry());
}

TEST(PrefetchQueries, PrecompClearedBeforeNextPlay) {
  // Builds a chain from kinds alone, all with id 1, because the query depends on which kind comes
  // first. The conditional expression below yields an lvalue, so one assignment fills either the
  // head or the previous node's `next`.
  const auto chainOf = [](std::initializer_list<std::int32_t> kinds) {
    NodePtr head;
    NodePtr last;
    for (const std::int32_t k : kinds) {
      auto n = Node::create(k, 1);
      (last ? last->next : head) = n;
      last = n;
    }
    return head;
  };
  // Running off the end without meeting a play counts as cleared, and so does a null chain. A loop
  // ahead of the `setPrecomp` node gives false, since plays may sit inside it, whereas a branch
  // behind that node is no longer looked at.
  EXPECT_TRUE(precompClearedBeforeNextPlay(nullptr));
  EXPECT_TRUE(precompClearedBeforeNextPlay(chainOf({nodekind::setvar, nodekind::rate})));
  EXPECT_FALSE(precompClearedBeforeNextPlay(chainOf({nodekind::setvar, nodekind::play})));
  EXPECT_FALSE(precompClearedBeforeNextPlay(chainOf({nodekind::loop, nodekind::setPrecomp})));
  EXPECT_TRUE(precompClearedBeforeNextPlay(chainOf({nodekind::setPrecomp, nodekind::branch})));
  EXPECT_EQ(lastInChain(nullptr), nullptr);
}

}  // namespace
}  // namespace vantrel
