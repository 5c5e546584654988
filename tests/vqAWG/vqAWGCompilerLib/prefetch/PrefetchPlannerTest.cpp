// The planner's passes: loads for plays, shared loads under a lock, path
// counts, split plays, resident waveforms, the fit test and the tree dump.
#include <gtest/gtest.h>

#include <sstream>

#include "PlannerFixture.hpp"
#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

// A null program still gives a root, a load without a waveform. Its free bytes start at the whole
// cache size, and the id is printed in hex.
TEST_F(Planner, RootAndItsDump) {
  const auto root = prefetch.createRoot(nullptr, 0x2a);
  EXPECT_EQ(root->freeBytes, 1048576u);
  std::ostringstream out;
  prefetch.printTree(out);
  EXPECT_EQ(out.str(), "[       0]load asmID 2a\n");
}

// The load takes the id of its play, and both use the same register, the first one after the
// fixture's reset. No cache positions are assigned yet, so the dump shows nothing after the @ sign
// and zeros in the last pair.
TEST_F(Planner, EveryPlayGetsALoadInFrontOfIt) {
  const auto w = wave("w", 64);
  const auto p = play(w, 5);
  prefetch.createRoot(chain({p}), 1);
  prefetch.run();
  const NodePtr load = prefetch.root()->next;
  ASSERT_EQ(load->kind, nodekind::load);
  EXPECT_EQ(load->next, p);
  EXPECT_EQ(p->load.lock(), load);
  EXPECT_EQ(load->asmId, 5);
  EXPECT_EQ(load->secondRegister, 1);
  EXPECT_EQ(p->secondRegister, 1);
  EXPECT_EQ(prefetch.at(0), (Prefetch::WaveformList{w}));
  EXPECT_EQ(w->prefetchFlags & 1, 1);
  EXPECT_TRUE(parentLinksConsistent(prefetch.root()));

  std::ostringstream out;
  prefetch.printTree(out);
  EXPECT_EQ(out.str(),
            "[       0]load asmID 1\n"
            "[       0]load w (1) with R1 asmID 5 pointing to asmID 5 (0,0)\n"
            "[       0]play w (1) @  (load-asmID 5) with R1 asmID 5 rate 0 globalRate ffffffff precompFlags 0\n");
  // One path through the program gives one waveform list; an index beyond it throws.
  EXPECT_THROW(prefetch.at(1), std::out_of_range);
}

// The shared load goes in front of the lock and takes its id, 3, so the waveform is loaded before
// it is pinned.
TEST_F(Planner, ALockSharesOneLoadUpToItsUnlock) {
  const auto w = wave("w", 64);
  auto lock = Node::create(nodekind::lock, 3);
  lock->waveform = w;
  auto unlock = Node::create(nodekind::unlock, 9);
  unlock->waveform = w;
  const auto first = play(w, 4);
  const auto second = play(w, 6);
  const auto after = play(w, 10);
  prefetch.createRoot(chain({lock, first, second, unlock, after}), 1);
  prefetch.run();
  const NodePtr shared = prefetch.root()->next;
  ASSERT_EQ(shared->kind, nodekind::load);
  EXPECT_EQ(shared->asmId, 3);
  EXPECT_EQ(shared->next, lock);
  EXPECT_EQ(first->load.lock(), shared);
  EXPECT_EQ(second->load.lock(), shared);
  EXPECT_NE(after->load.lock(), shared);  // past the unlock: a load of its own
  EXPECT_EQ(findPlayOfWaveform(lock->next, w), first);
  // The search ends at an unlock of the same waveform, so it does not report the play behind it.
  EXPECT_EQ(findPlayOfWaveform(unlock, w), nullptr);
  EXPECT_TRUE(parentLinksConsistent(prefetch.root()));
}

// The null arm stands for a path without statements. It is dropped from the list, leaving two
// arms, and `pruned` records that the branch may be passed without entering one.
TEST_F(Planner, BranchesCountPathsAndArePruned) {
  const auto a = play(wave("a", 32), 2);
  const auto b = play(wave("b", 32), 3);
  auto branch = Node::create(nodekind::branch, 1);
  branch->arms = {a, nullptr, b};
  prefetch.createRoot(branch, 1);
  prefetch.run();
  EXPECT_EQ(branch->pruned, 1);
  EXPECT_EQ(branch->arms.size(), 2u);
  EXPECT_EQ(prefetch.maxPathCount(), 2);

  auto empty = Node::create(nodekind::branch, 7);
  auto tail = play(wave("t", 32), 8);
  empty->next = tail;
  auto root = Node::create(nodekind::load, 1);
  root->next = empty;
  // Needed before pruning: `pruneBranch` gets only the branch and has to reach the node in front
  // of it through the parent link.
  linkParents(root);
  std::vector<NodePtr> queue;
  pruneBranch(empty, queue);
  EXPECT_EQ(root->next, tail);
  // The removed branch can no longer lead a walk onward, so its successor is queued in its place.
  EXPECT_EQ(queue, (std::vector<NodePtr>{tail}));
}

// The loop gets a copy of the setvar in front of its body, with the same index register 9. The
// original stays where it was, now second in the body.
TEST_F(Planner, LoopEntrySetVars) {
  auto loop = Node::create(nodekind::loop, 2);
  auto setvar = Node::create(nodekind::setvar, 5);
  setvar->indexRegister = 9;
  loop->body = setvar;
  prefetch.createRoot(loop, 1);
  prefetch.run();
  ASSERT_NE(loop->body, setvar);
  EXPECT_EQ(loop->body->kind, nodekind::setvar);
  EXPECT_EQ(loop->body->indexRegister, 9);
  EXPECT_EQ(loop->body->next, setvar);
}

TEST_F(Planner, NestedLoopsEachGetTheEntrySetVarOfANodeDeepInside) {
  // root -> top setvar -> outer loop { x -> branch { inner loop { y -> deep setvar } } } -> after
  auto top = Node::create(nodekind::setvar, 2);
  top->indexRegister = 4;
  auto outer = Node::create(nodekind::loop, 3);
  auto x = Node::create(nodekind::rate, 4);
  auto branch = Node::create(nodekind::branch, 5);
  auto inner = Node::create(nodekind::loop, 6);
  auto y = Node::create(nodekind::rate, 7);
  auto deep = Node::create(nodekind::setvar, 8);
  deep->indexRegister = 7;
  auto after = Node::create(nodekind::rate, 9);
  top->next = outer;
  outer->body = x;
  outer->next = after;
  x->next = branch;
  branch->arms = {inner};
  inner->body = y;
  y->next = deep;
  prefetch.createRoot(top, 1);
  prefetch.run();
  // The copies keep the id 8 and register 7 of the deep node. It lies in the inner loop and,
  // through the branch, in the outer one too, so both bodies must start with a copy.
  for (const auto& loop : {outer, inner}) {
    ASSERT_EQ(loop->body->kind, nodekind::setvar);
    EXPECT_EQ(loop->body->indexRegister, 7);
    EXPECT_EQ(loop->body->asmId, 8);
    EXPECT_EQ(loop->body->parent.lock(), loop);
  }
  EXPECT_EQ(outer->body->next, x);
  EXPECT_EQ(inner->body->next, y);
  // Nothing outside the loops: the top setvar lies in none.
  EXPECT_EQ(prefetch.root()->next, top);
  EXPECT_EQ(top->next, outer);
  EXPECT_EQ(outer->next, after);
  EXPECT_EQ(x->next, branch);
}

// Four pieces of a 2,000,000-byte waveform are 500,000 bytes each. The play and its load must
// agree on the count and on the first register, since they work through the pieces together.
TEST_F(Planner, LargePlaysAreSplit) {
  const auto big = play(wave("big", 1000000), 2);  // 2,000,000 bytes
  prefetch.createRoot(big, 1);
  prefetch.run();
  EXPECT_EQ(big->splitCount, 4u);
  EXPECT_EQ(big->load.lock()->splitCount, 4u);
  EXPECT_EQ(big->load.lock()->firstRegister, big->firstRegister);
  EXPECT_FALSE(prefetch.waveformsFit());

  // Twenty samples are below the device's minimum, so `run()` lengthens the signal of the waveform
  // itself to 32.
  const auto odd = wave("odd", 20);
  prefetch.createRoot(play(odd, 3), 1);
  prefetch.run();
  EXPECT_EQ(odd->signal.length, 32u);  // padded to the minimum length
}

// `first` and `large` have equal sizes, so position alone separates them: the first play has
// nothing before it during which its waveform could be loaded. `small` qualifies by its 128 bytes.
TEST_F(Planner, FirstAndSmallPlaysStayResident) {
  const auto first = wave("first", 100000);
  const auto small = wave("small", 64);
  const auto large = wave("large", 100000);
  // The sizes are set by hand because the pass reads `allocationSize` and runs here without
  // `run()`.
  first->allocationSize = 200000;
  small->allocationSize = 128;
  large->allocationSize = 200000;
  prefetch.createRoot(chain({play(first, 2), play(small, 3), play(large, 4)}), 1);
  prefetch.markFixedAllocations();
  EXPECT_TRUE(first->fixedAllocation);
  EXPECT_TRUE(small->fixedAllocation);
  EXPECT_FALSE(large->fixedAllocation);  // its predecessors are already resident
}

class XlspvPlanner : public Planner {
 protected:
  XlspvPlanner() : Planner(awgkind::pantorSg) {}
};

// On this device kind `waveformsFit` throws where the default device merely returns false.
// Reaching `FAIL()` means it returned, and the message is searched for as a part of the text, so
// added context does not matter.
TEST_F(XlspvPlanner, AProgramLargerThanTheCacheDoesNotFit) {
  prefetch.createRoot(play(wave("big", 300000), 2), 1);  // 600,000 bytes > 393,216
  prefetch.run();
  try {
    prefetch.waveformsFit();
    FAIL();
  } catch (const VQAWGCompilerException& e) {
    EXPECT_NE(std::string(e.what()).find("waveforms are not fitting into wave memory"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel
