/*
 * Checks the defaults of a new planner node and how a tree of nodes is torn down. Nodes own their
 * successors, bodies and arms through shared pointers, while parent and load links are weak, so
 * dropping the head releases whatever nobody else holds. The teardown tests watch a node through a
 * weak pointer and cover three demands: no recursion per node, no memory taken, and no damage to a
 * subtree that is still held.
 */
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchNode.hpp"

#include <gtest/gtest.h>

#include "support/FailingAllocations.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {
namespace {

// The value -1 stands for "not set" in registers, table index, channel mask and global rate,
// because 0 would be a valid number there. Creation goes through a shared pointer, without which
// `shared_from_this` would not work.
TEST(PrefetchNode, CreatedWithTheDefaultsOfAFreshNode) {
  const auto node = Node::create(nodekind::play, 42);
  EXPECT_EQ(node->shared_from_this(), node);
  EXPECT_EQ(node->asmId, 42);
  EXPECT_EQ(node->kind, nodekind::play);
  EXPECT_EQ(node->splitCount, 1u);
  EXPECT_EQ(node->freeBytes, 0u);
  EXPECT_EQ(node->config.channelMask, -1);
  EXPECT_EQ(node->configAfter.channelMask, -1);
  EXPECT_FALSE(PlayConfig::differs(node->config, PlayConfig{}));
  EXPECT_EQ(node->firstRegister, -1);
  EXPECT_EQ(node->secondRegister, -1);
  EXPECT_EQ(node->indexRegister, -1);
  EXPECT_EQ(node->explicitLength, 0u);
  EXPECT_EQ(node->lengthRegister, -1);
  EXPECT_EQ(node->tableIndex, -1);
  EXPECT_EQ(node->releaseMode, 3);
  EXPECT_EQ(node->pathCount, 1);
  EXPECT_EQ(node->globalRate, -1);
  EXPECT_EQ(node->precompState, 0);
  EXPECT_EQ(node->wtrigValue, 0);
  EXPECT_EQ(node->loopFlag, 0);
  EXPECT_EQ(node->pruned, 0);
  EXPECT_FALSE(node->next || node->body || node->waveform || node->cachePointer);
  EXPECT_TRUE(node->arms.empty() && node->plays.empty() && node->coreWaveforms.empty());
  EXPECT_TRUE(node->parent.expired() && node->load.expired());
}

TEST(PrefetchNode, ReleasingALongTreeDoesNotRecursePerNode) {
  // One chain per statement of a long program, with loops and branches in it.
  auto head = Node::create(nodekind::load, 0);
  // The raw pointer adds no owner, so the head remains the only thing keeping the chain alive.
  Node* tail = head.get();
  for (int i = 1; i < 300000; ++i) {
    auto node = Node::create(i % 3 == 0 ? nodekind::loop : nodekind::play, i);
    if (i % 3 == 0) node->body = Node::create(nodekind::play, i);
    // The null arm checks that the teardown copes with gaps. Every fifteenth node has a body as
    // well as arms.
    if (i % 5 == 0) node->arms = {Node::create(nodekind::play, i), nullptr};
    tail->next = node;
    tail = node.get();
  }
  const std::weak_ptr<Node> last = tail->shared_from_this();
  head.reset();  // would overflow the stack with one frame per node
  EXPECT_TRUE(last.expired());
}

// A tree is released while a failed allocation unwinds, when the heap may
// have nothing left: its teardown takes no memory.
TEST(PrefetchNode, ReleasingATreeTakesNoMemory) {
  auto head = Node::create(nodekind::load, 0);
  Node* tail = head.get();
  for (int i = 1; i < 1000; ++i) {
    auto node = Node::create(i % 3 == 0 ? nodekind::branch : nodekind::play, i);
    if (i % 3 == 0) node->arms = {Node::create(nodekind::play, i), nullptr, Node::create(nodekind::loop, i)};
    // Relies on the line above having filled three arms under the same condition. The result is a
    // body nested inside an arm.
    if (i % 3 == 0) node->arms[2]->body = Node::create(nodekind::play, i);
    tail->next = node;
    tail = node.get();
  }
  const std::weak_ptr<Node> last = tail->shared_from_this();
  const std::uint64_t failedBefore = testing::failedAllocations();
  // Only the reset may run while allocations fail. The expectations come after the switch back,
  // because the test framework may need memory itself.
  testing::failAllocationsOfThisThread(testing::kEveryAllocation);
  head.reset();
  testing::stopFailingAllocations();
  EXPECT_EQ(testing::failedAllocations(), failedBefore) << "the teardown asked for memory";
  EXPECT_TRUE(last.expired());
}

TEST(PrefetchNode, ANodeStillHeldElsewhereKeepsItsSubtree) {
  auto root = Node::create(nodekind::load, 0);
  auto loop = Node::create(nodekind::loop, 1);
  auto play = Node::create(nodekind::play, 2);
  auto after = Node::create(nodekind::play, 3);
  loop->body = play;
  loop->next = after;
  root->next = loop;
  std::weak_ptr<Node> watchPlay = play, watchAfter = after;
  // Drops the local owners, so that the loop alone keeps the play and the node behind it alive.
  play.reset();
  after.reset();

  // Like an instruction-list entry that still holds its marker node.
  const auto heldByEntry = loop;
  // Only the root dies here. A teardown that emptied nodes without checking for other owners would
  // strip the loop of its body and successor.
  root.reset();
  ASSERT_EQ(heldByEntry->body, watchPlay.lock());
  ASSERT_EQ(heldByEntry->next, watchAfter.lock());
  loop.reset();
  EXPECT_FALSE(watchPlay.expired());
}

}  // namespace
}  // namespace vantrel
