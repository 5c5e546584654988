// Load placement, the planner's last step: where loads sit in the tree and
// which cache region each of them gets.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "api/common/VQException.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/Prefetch.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

namespace {

constexpr std::uint8_t kLoadNeeded = 1;  // prefetch flag: a load brings the waveform into the cache

std::uint32_t clampedBytes(std::uint64_t bytes) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX));
}

// Bytes one part of a split load occupies.
std::uint32_t bytesPerPart(const Node& load) {
  if (!load.waveform) return 0;
  return clampedBytes(waveformByteLength(*load.waveform)) / std::max<std::uint32_t>(load.splitCount, 1);
}

bool sameLoadTarget(const Node& a, const Node& b) {
  return a.waveform == b.waveform && a.splitCount == b.splitCount && a.indexRegister == b.indexRegister;
}

// Puts `node` directly behind `anchor`.
void insertBehind(const std::shared_ptr<Node>& anchor, const std::shared_ptr<Node>& node) {
  if (anchor->next) {
    anchor->next->insertBefore(node);
  } else {
    anchor->next = node;
    node->parent = anchor;
  }
}

[[noreturn]] void prefetchError(const std::string& detail) {
  VQ_THROW(VQAWGCompilerException(formatErrorMessage(pmsg::prefetchError, detail)));
}

}  // namespace

void Prefetch::placeLoads() {
  if (!root_) return;
  NodePtr r = root_;
  if (waveformsFit()) {
    allFit_ = true;
    r = loadAllUpfront(root_);
  }
  if (r) {
    std::int32_t syncKind = 0;
    if (constants_.kind == awgkind::morzan && config_.deviceCount > 1) syncKind = nodekind::syncMorzan;
    if (constants_.kind == awgkind::pantorSg || constants_.kind == awgkind::pantorQcSg) syncKind = nodekind::awgReady;
    if (syncKind != 0) insertBehind(r, Node::create(syncKind, r->asmId));
  }
  if (!allFit_) {
    const bool syncedCores = constants_.kind == awgkind::morzan && config_.deviceCount > 1;
    if (warning_) warning_(catalogueText(syncedCores ? pmsg::notFittingAlignedSync : pmsg::notFittingGapless));
    hoistLoads();
  }
  moveLoadsBeforeSync();
  root_->configAfter = root_->config;
  propagatePlayConfig(root_);
  assignCachePositions(root_, cache_);
  checkParentLinks(root_);
}

Prefetch::NodePtr Prefetch::loadAllUpfront(const NodePtr& start) {
  const WaveformList& waveforms = coreWaveforms_.at(static_cast<std::size_t>(config_.deviceIndex));
  // The tree behind `start` is walked once for the loads of every waveform,
  // not once per waveform: a program of thousands of waveforms would cost
  // the square of its size.
  LoadsByWaveform behind;
  const bool collected = loadsByWaveform(start->next, behind);
  NodePtr at = start;
  for (const std::shared_ptr<Waveform>& w : waveforms) {
    if (!w || (w->prefetchFlags & kLoadNeeded) == 0) continue;
    auto load = Node::create(nodekind::load, at->asmId);
    load->waveform = w;
    registerOf(*load) = GlobalResources::newRegister();
    if (direct_) load->forcePrefetch = w->cached ? 1 : 0;
    insertBehind(at, load);
    at = load;
    if (!collected) {
      takeOverLoadsOf(load);
      continue;
    }
    const auto found = behind.find(w.get());
    if (found == behind.end()) continue;
    takeOverLoads(load, found->second);
    behind.erase(found);
  }
  return at;
}

// The walk of the tree from `first` that the hand-over of loads follows: a
// node, then its body, its arms from the last, then its successor.
bool Prefetch::loadsByWaveform(const NodePtr& first, LoadsByWaveform& loads) {
  loads.clear();
  std::vector<NodePtr> stack{first};
  while (!stack.empty()) {
    NodePtr x = std::move(stack.back());
    stack.pop_back();
    if (!x) continue;
    if (x->kind == nodekind::load) {
      // A load that leads a subtree of its own: what a hand-over of it
      // leaves unwalked depends on the order of the hand-overs.
      if (x->body || !x->arms.empty()) return false;
      if (x->waveform) loads[x->waveform.get()].push_back(x);
    }
    stack.push_back(x->next);
    for (const NodePtr& arm : x->arms) stack.push_back(arm);
    stack.push_back(x->body);
  }
  return true;
}

// The loads hand their plays over to `load`, in their order, and leave the
// tree, each one's successor taking its place.
void Prefetch::takeOverLoads(const NodePtr& load, const std::vector<NodePtr>& loads) const {
  for (const NodePtr& x : loads) {
    for (const auto& weak : x->plays) {
      if (const NodePtr play = weak.lock()) {
        load->plays.push_back(play);
        setLoad(*play, load);
      }
    }
    const NodePtr successor = x->next;
    if (const NodePtr holder = x->parent.lock()) holder->replaceLink(x, successor);
    x->next.reset();
    x->parent.reset();
  }
}

// Every other load of the new load's waveform behind it hands its plays over
// and leaves the tree, its successor taking its place: the walk made again
// for one load, for trees whose loads lead subtrees of their own.
void Prefetch::takeOverLoadsOf(const NodePtr& load) {
  std::vector<NodePtr> stack{load->next};
  while (!stack.empty()) {
    NodePtr x = std::move(stack.back());
    stack.pop_back();
    if (!x) continue;
    if (x->kind == nodekind::load && x != load && x->waveform == load->waveform) {
      NodePtr successor = x->next;
      takeOverLoads(load, {x});
      stack.push_back(std::move(successor));
      continue;
    }
    stack.push_back(x->next);
    for (const NodePtr& arm : x->arms) stack.push_back(arm);
    stack.push_back(x->body);
  }
}

void Prefetch::hoistLoads() {
  std::vector<NodePtr> queue{root_};
  while (!queue.empty()) {
    const NodePtr x = std::move(queue.back());
    queue.pop_back();
    // A node taken out of the tree since it was queued is not visited again:
    // moving it would put it back.
    if (!x || !isLinkedToParent(*x)) continue;
    const NodePtr p = x->parent.lock();
    // Only a node that has free bytes can lose some; the others stay at 0,
    // so their (costly) subtree balance is not needed.
    if (p && x->freeBytes != 0) {
      const std::uint32_t balance = subtreeBalance(x);
      if (x->freeBytes >= balance) x->freeBytes -= balance;
    }
    if (x->kind == nodekind::loop) {
      queue.push_back(x->next);
      queue.push_back(x->body);
    } else if (x->kind == nodekind::branch) {
      queue.push_back(x->next);
      for (const NodePtr& arm : x->arms) queue.push_back(arm);
    } else if (x->kind != nodekind::load || !p) {
      queue.push_back(x->next);
    } else if (hoistLoad(x, p, queue)) {
      queue.push_back(root_);  // the tree changed: walk it again from the top
    }
  }
  checkParentLinks(root_);
}

// One step for load `x` behind `p`; true when the tree changed.
bool Prefetch::hoistLoad(const NodePtr& x, const NodePtr& p, std::vector<NodePtr>& queue) {
  const std::uint32_t part = bytesPerPart(*x);
  switch (p->kind) {
    case nodekind::load: {
      x->asmId = p->asmId;
      for (NodePtr q = p; q && q->kind == nodekind::load && q->waveform; q = q->parent.lock()) {
        if (sameLoadTarget(*q, *x)) {
          mergeLoads(x, q);
          return true;
        }
      }
      queue.push_back(x->next);
      return false;
    }
    case nodekind::play: {
      if (p->waveform == x->waveform) {
        const NodePtr playLoad = p->load.lock();
        // A play served by this very load (or by none) has nothing to merge into.
        if (sameLoadTarget(*p, *x) && x->splitCount < 2 && playLoad && playLoad != x) {
          p->releaseMode = 0;  // the waveform stays cached for the later play
          mergeLoads(x, playLoad);
          return true;
        }
        queue.push_back(x->next);
        return false;
      }
      const NodePtr before = p->parent.lock();
      if (before && before->freeBytes >= part) {
        swapNodes(p, x);
        x->asmId = p->asmId;
        return true;
      }
      queue.push_back(x->next);
      return false;
    }
    case nodekind::setvar:
      if (p->indexRegister == x->indexRegister) {
        const NodePtr holder = p->parent.lock();
        if (!holder || holder->kind != nodekind::loop) x->asmId = p->asmId;
        queue.push_back(x->next);  // the load stays behind the setvar that sets its index
        return false;
      }
      break;
    default: break;
  }

  if (p->freeBytes < part) {
    if (p->kind == nodekind::wtrig) {
      swapNodes(p, x);
      return true;
    }
    queue.push_back(x->next);
    return false;
  }
  if (p->kind != nodekind::loop) {
    swapNodes(p, x);
    return true;
  }
  if (p->body == x) {
    if (x->loopMoves > 0) {
      --x->loopMoves;
    } else if (!x->load.lock()) {
      // The load leaves the body; a copy at its end reloads the waveform for
      // the next pass.
      const NodePtr last = lastInChain(p->body);
      const NodePtr copy = cloneNode(*x);
      copy->asmId = last->asmId;
      last->next = copy;
      copy->parent = last;
      setLoad(*copy, x);
    }
    swapNodes(p, x);
    return true;
  }
  const NodePtr last = lastInChain(p->body);
  if (p->next != x || !last) {
    queue.push_back(x->next);
    return false;
  }
  // A load behind a loop moves to the end of the loop body.
  ++x->loopMoves;
  x->asmId = last->asmId;
  p->replaceLink(x, x->next);
  x->next.reset();
  last->next = x;
  x->parent = last;
  return true;
}

void Prefetch::moveLoadsBeforeSync() {
  NodePtr sync;
  walkDepthFirst(root_, [&](const NodePtr& x) {
    if (x->kind == nodekind::syncVelmar) {
      sync = x;
    } else if (x->kind == nodekind::load && sync && x->parent.lock() == sync) {
      swapNodes(sync, x);
    } else {
      // Includes a load that follows the sync only in walk order (after the
      // end of a loop body): it is not behind the sync in the program.
      sync.reset();
    }
  });
  checkParentLinks(root_);
}

void Prefetch::assignCachePositions(const NodePtr& start, Cache& cache) {
  try {
    assignChain(start, cache);
  } catch (const CacheException& e) {
    prefetchError(e.what());
  }
}

void Prefetch::assignChain(const NodePtr& start, Cache& cache) {
  NodePtr x = start;
  while (x) {
    NodePtr successor = x->next;
    switch (x->kind) {
      case nodekind::load: {
        if (!x->waveform) break;
        const NodePtr linked = x->load.lock();
        if (linked && linked->cachePointer) {
          if (linked->cachePointer->chunkCount >= 2) {
            x->cachePointer = linked->cachePointer;
            break;
          }
          if (cache.contains(linked->cachePointer)) {
            cache.markReady(linked->cachePointer);
            NodePtr owner = findLoadOfCachePointer(root_, linked->cachePointer);
            if (!owner || owner == x) owner = linked;
            // The merge takes x out of the tree: the walk goes on with the
            // successor it had, which now stands in its place.
            mergeLoads(x, owner);
            break;
          }
        }
        std::uint64_t bytes = 0;
        if (allFit_) {
          bytes = waveformByteLength(*x->waveform);
        } else {
          const NodePtr play = x->plays.empty() ? nullptr : x->plays.front().lock();
          if (!play) break;  // nothing plays it: no region
          bytes = play->explicitLength != 0
                      ? static_cast<std::uint64_t>(play->explicitLength) * x->waveform->signal.channels * 2
                      : waveformByteLength(*x->waveform);
        }
        x->cachePointer = cache.allocate(x->waveform, clampedBytes(bytes),
                                         static_cast<std::uint32_t>(std::max(maxPathCount_, 1)), allFit_);
        break;
      }
      case nodekind::play:
      case nodekind::table:
        if (const NodePtr load = x->load.lock()) {
          cache.play(load->cachePointer, x->releaseMode);
        } else if (!x->config.noWaveform) {
          prefetchError(pmsg::kPlayWithoutLoad);
        }
        break;
      case nodekind::branch:
        for (const NodePtr& arm : x->arms) {
          Cache armCache = cache;
          assignChain(arm, armCache);
        }
        break;
      case nodekind::loop: {
        Cache bodyCache = cache;
        assignChain(x->body, bodyCache);
        break;
      }
      case nodekind::lock:
        if (x->waveform) x->waveform->locked = true;
        break;
      case nodekind::unlock:
        if (x->waveform) x->waveform->locked = false;
        break;
      default: break;
    }
    x = std::move(successor);
  }
}

}  // namespace vantrel
