// Load placement: loads up front when everything fits, hoisting and merging
// when not, the cores' synchronisation node, loads moved in front of syncs,
// and the cache region of every load.
#include <gtest/gtest.h>

#include <sstream>

#include "PlannerFixture.hpp"
#include "api/common/VQException.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

namespace vantrel {
namespace {

// Follows `next` only, so bodies and arms do not appear in the result. The root itself is a load
// and accounts for the leading L in the expected lists.
std::vector<std::int32_t> kindsOf(NodePtr n) {
  std::vector<std::int32_t> kinds;
  for (; n; n = n->next) kinds.push_back(n->kind);
  return kinds;
}

// Returns an empty string when nothing is thrown, so comparing with a message also fails if the
// call succeeds.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

constexpr std::int32_t L = nodekind::load;
constexpr std::int32_t P = nodekind::play;

// Both plays of `w` end up sharing one load, and the new loads carry the root's id 1 instead of
// those of their plays. Regions are laid out in order of first use: `w` takes bytes 0 to 127, so
// `v` starts at 128, printed as hex 80.
TEST_F(Planner, WhenAllFitsEveryWaveformIsLoadedOnceBehindTheRoot) {
  const auto w = wave("w", 64);   // 128 bytes
  const auto v = wave("v", 100);  // 112 samples: 224 bytes
  const auto p1 = play(w, 2);
  const auto p2 = play(v, 3);
  const auto p3 = play(w, 4);
  prefetch.createRoot(chain({p1, p2, p3}), 1);
  prefetch.run();
  prefetch.placeLoads();

  EXPECT_TRUE(prefetch.allFit());
  EXPECT_TRUE(warnings.empty());
  const NodePtr root = prefetch.root();
  EXPECT_EQ(kindsOf(root), (std::vector<std::int32_t>{L, L, L, P, P, P}));
  const NodePtr a = root->next;
  const NodePtr b = a->next;
  EXPECT_EQ(a->waveform, w);
  EXPECT_EQ(b->waveform, v);
  EXPECT_EQ(p1->load.lock(), a);
  EXPECT_EQ(p3->load.lock(), a);
  EXPECT_EQ(p2->load.lock(), b);
  EXPECT_EQ(p3->secondRegister, a->secondRegister);
  EXPECT_TRUE(parentLinksConsistent(root));

  // The register numbers in this text hold only because the fixture restarts the counter at 1. Ids
  // and addresses are printed in hex, and -1 appears as ffffffff.
  std::ostringstream out;
  prefetch.printTree(out);
  EXPECT_EQ(out.str(),
            "[       0]load asmID 1\n"
            "[       0]load w (1) @ 0 with R4 asmID 1 pointing to asmID 2 4 (ffffff80,0)\n"
            "[       0]load v (1) @ 80 with R5 asmID 1 pointing to asmID 3 (ffffff00,0)\n"
            "[       0]play w (1) @ 0 (load-asmID 1) with R4 asmID 2 rate 0 globalRate ffffffff precompFlags 0\n"
            "[       0]play v (1) @ 80 (load-asmID 1) with R5 asmID 3 rate 0 globalRate ffffffff precompFlags 0\n"
            "[       0]play w (1) @ 0 (load-asmID 1) with R4 asmID 4 rate 0 globalRate ffffffff precompFlags 0\n");
}

// 1,200,000 bytes do not fit into 1,048,576, so the load of `b` stays next to its play. The two
// plays of `a` still share one load.
TEST_F(Planner, WhenNotAllFitsARepeatedPlayKeepsItsWaveformCached) {
  const auto a = wave("a", 300000);  // 600,000 bytes each: together beyond 1 MiB
  const auto b = wave("b", 300000);
  const auto p1 = play(a, 2);
  const auto p2 = play(a, 3);
  const auto p3 = play(b, 4);
  prefetch.createRoot(chain({p1, p2, p3}), 1);
  prefetch.run();
  prefetch.placeLoads();

  EXPECT_FALSE(prefetch.allFit());
  EXPECT_EQ(warnings, (std::vector<std::string>{catalogueText(48)}));
  const NodePtr root = prefetch.root();
  EXPECT_EQ(kindsOf(root), (std::vector<std::int32_t>{L, L, P, P, L, P}));
  const NodePtr la = root->next;
  EXPECT_EQ(la->asmId, 1);  // a load right behind the root takes its id
  EXPECT_EQ(p1->load.lock(), la);
  EXPECT_EQ(p2->load.lock(), la);
  EXPECT_EQ(p2->secondRegister, la->secondRegister);
  // The first play must not give up the region, as the next one reads it again; only the last play
  // keeps the default 3.
  EXPECT_EQ(p1->releaseMode, 0);
  EXPECT_EQ(p2->releaseMode, 3);

  ASSERT_TRUE(la->cachePointer);
  EXPECT_EQ(la->cachePointer->start, 0u);
  EXPECT_EQ(la->cachePointer->size, 600000u);
  // b only gets the rest of the cache and is streamed through two halves.
  const auto& region = p3->load.lock()->cachePointer;
  // After `a`, 448,576 bytes remain, too few for the 600,000 of `b`. Half of `b` is 300,000 bytes,
  // which rounded up to a multiple of 64 gives 300,032.
  ASSERT_TRUE(region);
  EXPECT_EQ(region->start, 600000u);
  EXPECT_EQ(region->size, 300032u);
  EXPECT_EQ(region->chunkCount, 4u);
  EXPECT_TRUE(parentLinksConsistent(root));
}

// Calls the assignment without `run()`, which would otherwise put a load in front of the orphan
// play.
TEST_F(Planner, APlayWithoutLoadFailsUnlessItPlaysNoWaveform) {
  const auto silent = node(nodekind::play, 2);
  silent->config.noWaveform = true;
  prefetch.createRoot(silent, 1);
  Cache cache(1048576, 64, false);
  EXPECT_NO_THROW(prefetch.assignCachePositions(prefetch.root(), cache));

  const auto orphan = play(wave("w", 32), 3);
  prefetch.createRoot(orphan, 1);
  EXPECT_EQ(messageOf([&] { prefetch.assignCachePositions(prefetch.root(), cache); }),
            "prefetch Error: play without load");

  // A load that no play refers to gets no region; its play then has none to play.
  const auto w = wave("v", 32);
  const auto load = node(nodekind::load, 4, w);
  const auto p = play(w, 5);
  // The link goes one way only: the play names its load, but the load's `plays` list stays empty.
  p->load = load;
  prefetch.createRoot(chain({load, p}), 1);
  EXPECT_EQ(messageOf([&] { prefetch.assignCachePositions(prefetch.root(), cache); }),
            "prefetch Error: tried to play a NULL pointer");
}

// A load whose region is already in the cache merges into the load owning
// it and leaves the tree; the loads behind it still get their regions.
TEST_F(Planner, TheWalkGoesOnBehindALoadMergedAway) {
  const auto w = wave("w", 64);
  const auto v = wave("v", 64);
  const auto a = node(nodekind::load, 2, w);
  const auto p1 = play(w, 3);
  const auto again = node(nodekind::load, 4, w);
  const auto d = node(nodekind::load, 5, v);
  const auto p2 = play(v, 6);
  a->plays = {p1};
  p1->load = a;
  // The repeated load names `a` as the owner of the region, which is already cached when the walk
  // reaches it.
  again->load = a;
  again->plays = {p1};
  d->plays = {p2};
  p2->load = d;
  prefetch.createRoot(chain({a, p1, again, d, p2}), 1);

  Cache cache(1048576, 64, false);
  prefetch.assignCachePositions(prefetch.root(), cache);
  // The walk removes the node it stands on, so it has to find its successor before that link is
  // gone. Otherwise `d` would never be visited and would get no region.
  EXPECT_EQ(p1->next, d);  // `again` is gone
  ASSERT_TRUE(d->cachePointer);
  // Directly behind the 128 bytes of `w`: the merged load took no second region, or this would be
  // 256.
  EXPECT_EQ(d->cachePointer->start, 128u);
  EXPECT_EQ(cache.regions().back()->state, CacheState::LastPlayed);  // p2 was played
  EXPECT_TRUE(parentLinksConsistent(prefetch.root()));
}

// Three regions at offset 0 do not collide, because the arm and the body each start from a copy of
// the still empty cache. Only the region of the last play enters the outer cache, hence its single
// entry.
TEST_F(Planner, BranchesAndLoopsWorkOnCopiesOfTheCache) {
  const auto w = wave("w", 64);
  const auto v = wave("v", 64);
  const auto inArm = play(w, 3);
  const auto inBody = play(v, 5);
  auto branch = node(nodekind::branch, 2);
  branch->arms = {inArm};
  auto loop = node(nodekind::loop, 4);
  loop->body = inBody;
  const auto after = play(v, 6);
  prefetch.createRoot(chain({branch, loop, after}), 1);
  prefetch.run();
  Cache cache(1048576, 64, false);
  prefetch.assignCachePositions(prefetch.root(), cache);
  // The arm's and the body's regions stay in their copies.
  EXPECT_EQ(inArm->load.lock()->cachePointer->start, 0u);
  EXPECT_EQ(inBody->load.lock()->cachePointer->start, 0u);
  EXPECT_EQ(after->load.lock()->cachePointer->start, 0u);
  // Two or more regions here would mean that an arm or a body had written to the outer cache.
  EXPECT_EQ(cache.regions().size(), 1u);
}

// The lock flag sits on the waveform, not on the node, so it outlives the first tree and is still
// set when the second one is walked.
TEST_F(Planner, LocksPinTheirWaveformDuringAssignment) {
  const auto w = wave("w", 64);
  Cache cache(1048576, 64, false);
  prefetch.createRoot(node(nodekind::lock, 2, w), 1);
  prefetch.assignCachePositions(prefetch.root(), cache);
  EXPECT_TRUE(w->locked);
  prefetch.createRoot(node(nodekind::unlock, 3, w), 1);
  prefetch.assignCachePositions(prefetch.root(), cache);
  EXPECT_FALSE(w->locked);
}

class TwoCorePlanner : public Planner {
 protected:
  TwoCorePlanner() : Planner(awgkind::morzan, 2) {}
};

// The synchronisation node follows the last up-front load, so the play starts only behind it. It
// takes the root's id 1, as the loads do.
TEST_F(TwoCorePlanner, CoresSynchroniseBehindTheUpFrontLoads) {
  const auto p = play(wave("w", 64), 2);
  prefetch.createRoot(p, 1);
  prefetch.run();
  prefetch.placeLoads();
  EXPECT_EQ(kindsOf(prefetch.root()), (std::vector<std::int32_t>{L, L, nodekind::syncMorzan, P}));
  EXPECT_EQ(prefetch.root()->next->next->asmId, 1);
}

// When loads stay spread along the program there is no common point behind them. The
// synchronisation node goes directly behind the root and takes its id, 7, and the warning differs
// from the one for a single core.
TEST_F(TwoCorePlanner, WithoutRoomEveryPlayIsSynchronised) {
  const auto p1 = play(wave("a", 300000), 2);
  const auto p2 = play(wave("b", 300000), 3);
  prefetch.createRoot(chain({p1, p2}), 7);
  prefetch.run();
  prefetch.placeLoads();
  EXPECT_EQ(warnings, (std::vector<std::string>{catalogueText(47)}));
  EXPECT_EQ(kindsOf(prefetch.root()), (std::vector<std::int32_t>{L, nodekind::syncMorzan, L, P, L, P}));
  EXPECT_EQ(prefetch.root()->next->asmId, 7);
}

class XlspvPlacement : public Planner {
 protected:
  XlspvPlacement() : Planner(awgkind::pantorSg) {}
};

// On this device kind the up-front loads are followed by an `awgReady` node instead of a
// synchronisation node.
TEST_F(XlspvPlacement, TheCoreReportsReadinessOrTheProgramDoesNotFit) {
  const auto small = play(wave("s", 64), 2);
  prefetch.createRoot(small, 1);
  prefetch.run();
  prefetch.placeLoads();
  EXPECT_EQ(kindsOf(prefetch.root()), (std::vector<std::int32_t>{L, L, nodekind::awgReady, P}));

  prefetch.createRoot(play(wave("big", 300000), 2), 1);  // 600,000 bytes > 393,216
  // `run()` accepts the program; the size is only rejected when the loads are placed. This is an
  // error here, not a warning as on the fixture's default device.
  prefetch.run();
  EXPECT_EQ(messageOf([&] { prefetch.placeLoads(); }), "waveforms are not fitting into wave memory");
}

class DirectPlanner : public Planner {
 protected:
  DirectPlanner() : Planner(awgkind::morzan, 1, true) {}
};

// With the direct flag, 2,000,000 bytes count as fitting although the cache has 1,048,576. The
// load still gets a cache pointer, but no region is entered in the planner's cache.
TEST_F(DirectPlanner, EverythingFitsAndLoadsStreamFromWaveMemory) {
  const auto big = wave("big", 1000000);  // 2,000,000 bytes, more than the cache
  big->cached = true;
  const auto p = play(big, 2);
  prefetch.createRoot(p, 1);
  prefetch.run();
  prefetch.placeLoads();
  EXPECT_TRUE(prefetch.allFit());
  const NodePtr load = p->load.lock();
  ASSERT_TRUE(load);
  EXPECT_EQ(load->forcePrefetch, 1);
  EXPECT_EQ(load->firstRegister, p->firstRegister);
  ASSERT_TRUE(load->cachePointer);
  EXPECT_EQ(load->cachePointer->start, 0u);
  EXPECT_TRUE(prefetch.cache().regions().empty());
}

// --- hoisting -------------------------------------------------------------------

class Hoisting : public Planner {
 protected:
  // Each waveform has 600,000 bytes, so one fits into the cache but not both. The tests below call
  // `hoistLoads` right after `run()`, to see its moves without the rest of `placeLoads`.
  const std::shared_ptr<Waveform> a = wave("a", 300000);
  const std::shared_ptr<Waveform> b = wave("b", 300000);
};

// After `run()` the order is pa, wtrig, lb, pb, and hoisting turns it into pa, lb, wtrig, pb. The
// load takes the id of the node it passed, 3, in place of its play's 4.
TEST_F(Hoisting, ALoadMovesInFrontOfAWtrig) {
  const auto pa = play(a, 2);
  auto wtrig = node(nodekind::wtrig, 3);
  const auto pb = play(b, 4);
  prefetch.createRoot(chain({pa, wtrig, pb}), 1);
  prefetch.run();
  prefetch.hoistLoads();
  const NodePtr lb = pb->load.lock();
  EXPECT_EQ(pa->next, lb);
  EXPECT_EQ(lb->next, wtrig);
  EXPECT_EQ(wtrig->next, pb);
  EXPECT_EQ(lb->asmId, 3);
}

// The load of `a` starts between the silent play and `pa`, and moves up to the root, whose id 1 it
// takes. The load of `b` remains directly in front of its own play.
TEST_F(Hoisting, ALoadPassesAPlayRightBehindTheRoot) {
  auto silent = node(nodekind::play, 2);
  silent->config.noWaveform = true;
  const auto pa = play(a, 3);
  const auto pb = play(b, 4);
  prefetch.createRoot(chain({silent, pa, pb}), 1);
  prefetch.run();
  prefetch.hoistLoads();
  const NodePtr la = pa->load.lock();
  EXPECT_EQ(prefetch.root()->next, la);
  EXPECT_EQ(la->next, silent);
  EXPECT_EQ(la->asmId, 1);
  // Behind a play whose own parent has no free bytes, the load stays.
  EXPECT_EQ(pa->next, pb->load.lock());
}

TEST_F(Hoisting, AnEmptyLoadBehindALoopTravelsThroughItsBody) {
  // No samples means no bytes, so missing cache space cannot stop this load on its way up.
  const auto z = wave("z", 0);
  auto loop = node(nodekind::loop, 2);
  auto silent = node(nodekind::play, 3);
  silent->config.noWaveform = true;
  loop->body = silent;
  const auto pz = play(z, 4);
  prefetch.createRoot(chain({loop, pz}), 1);
  prefetch.run();
  prefetch.hoistLoads();
  const NodePtr lz = pz->load.lock();
  EXPECT_EQ(prefetch.root()->next, lz);
  // The load has gone in at the end of the body and out at its start. The body must be left as it
  // was, and `loopMoves` must be back at 0, so that the load no longer counts as inside a loop.
  EXPECT_EQ(lz->next, loop);
  EXPECT_EQ(loop->body, silent);
  EXPECT_EQ(silent->next, nullptr);
  EXPECT_EQ(loop->next, pz);
  EXPECT_EQ(lz->loopMoves, 0);
  EXPECT_TRUE(parentLinksConsistent(prefetch.root()));
}

// A load that leaves a body leaves a reload at the end of it for the next pass. Nothing else was
// loaded in between, so that reload is redundant and merges with the load in front of the loop.
TEST_F(Hoisting, AnEmptyLoadLeavingALoopBodyMergesWithItsReload) {
  const auto z = wave("z", 0);
  auto loop = node(nodekind::loop, 2);
  const auto pz = play(z, 3);
  loop->body = pz;
  prefetch.createRoot(loop, 1);
  prefetch.run();
  prefetch.hoistLoads();
  const NodePtr lz = pz->load.lock();
  EXPECT_EQ(prefetch.root()->next, lz);
  EXPECT_EQ(lz->next, loop);
  EXPECT_EQ(loop->body, pz);
  EXPECT_EQ(pz->next, nullptr);  // the reload at the end of the body merged away
  // The play must keep its waveform, because the next pass plays it again without a load.
  EXPECT_EQ(pz->releaseMode, 0);
  EXPECT_TRUE(parentLinksConsistent(prefetch.root()));
}

// Moving loads one at a time could reverse them, so the order is checked link by link. The first
// load takes the sync's id 2, and the play stays behind the sync.
TEST_F(Planner, LoadsBehindAVelmarSyncMoveInFrontInTheirOrder) {
  auto sync = node(nodekind::syncVelmar, 2);
  auto la = node(nodekind::load, 3, wave("a", 32));
  auto lb = node(nodekind::load, 4, wave("b", 32));
  auto p = node(nodekind::play, 5);
  prefetch.createRoot(chain({sync, la, lb, p}), 1);
  prefetch.moveLoadsBeforeSync();
  EXPECT_EQ(prefetch.root()->next, la);
  EXPECT_EQ(la->next, lb);
  EXPECT_EQ(lb->next, sync);
  EXPECT_EQ(sync->next, p);
  EXPECT_EQ(la->asmId, 2);

  // A sync at the end of a loop body does not pull the load behind the loop.
  auto loop = node(nodekind::loop, 6);
  auto inner = node(nodekind::syncVelmar, 7);
  auto after = node(nodekind::load, 8, wave("c", 32));
  // The sync ends its chain, so there is no successor to look at. The load belongs to the outer
  // chain and must stay there.
  loop->body = inner;
  prefetch.createRoot(chain({loop, after}), 1);
  EXPECT_NO_THROW(prefetch.moveLoadsBeforeSync());
  EXPECT_EQ(loop->next, after);
  EXPECT_EQ(loop->body, inner);
}

}  // namespace
}  // namespace vantrel
