/*
 * Builds and reshapes the prefetch tree: plays get load nodes, the branch paths competing for the
 * cache are counted, and plays too large for one path's share are divided into parts. The passes
 * walk the tree from the root that createRoot sets, mostly with a vector used as a stack, so it
 * has to exist before they run. They hand results on through the nodes, the waveform list of each
 * core and the highest path count. A play refers to its load weakly, so it is the tree that keeps
 * a load alive. The remaining methods size the waveforms against the cache and dump the tree.
 */
#include "vqAWG/vqAWGCompilerLib/prefetch/Prefetch.hpp"

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "api/common/VQException.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

namespace {

constexpr std::uint8_t kNeededByLoad = 1;
// Or-ing in 0 lists the waveform but leaves its flags as they were.
constexpr std::uint8_t kRegistrationOnly = 0;

bool isPlayLike(const Node& n) { return n.kind == nodekind::play || n.kind == nodekind::table; }

// Negative ids and rates reach the hexadecimal dump as 32-bit patterns, so -1 is printed as
// ffffffff.
std::uint32_t u32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

// The configuration is held by reference like the constants, so it must outlive the planner too. A
// device count of 0 still gives one waveform list.
Prefetch::Prefetch(const AWGCompilerConfig& config, const DeviceConstants& constants, bool direct,
                   WarningCallback warning)
    : config_(config),
      constants_(constants),
      direct_(direct),
      cache_(constants.waveMemorySize, constants.cacheModelArgument, direct),
      coreWaveforms_(static_cast<std::size_t>(std::max<std::uint64_t>(config.deviceCount, 1))),
      warning_(std::move(warning)) {}

Prefetch::NodePtr Prefetch::createRoot(const NodePtr& head, std::int32_t entryId) {
  root_ = Node::create(nodekind::load, entryId);
  root_->next = head;
  root_->freeBytes = cache_.size();
  // Linked before any pass runs, because pruneBranch and markFixedAllocations climb the parents.
  linkParents(root_);
  return root_;
}

// A node with one waveform per core feeds every core's list; otherwise its single waveform goes to
// the list of the compiled core. Lists hold a waveform object once, compared by pointer, so two
// objects with equal samples are both kept and both count in largestCoreFootprint.
void Prefetch::registerWaveforms(const Node& node, std::uint8_t flags) {
  const auto add = [](WaveformList& list, const std::shared_ptr<Waveform>& w) {
    if (std::find(list.begin(), list.end(), w) == list.end()) list.push_back(w);
  };
  if (node.coreWaveforms.size() == coreWaveforms_.size()) {
    for (std::size_t core = 0; core < node.coreWaveforms.size(); ++core) {
      const auto& w = node.coreWaveforms[core];
      if (!w) continue;
      w->prefetchFlags |= flags;
      add(coreWaveforms_[core], w);
    }
  } else if (node.waveform) {
    node.waveform->prefetchFlags |= flags;
    const auto core = static_cast<std::int64_t>(config_.deviceIndex);
    // An index of -1 or one beyond the lists skips the listing, while the flags above are set all
    // the same.
    if (core >= 0 && static_cast<std::size_t>(core) < coreWaveforms_.size()) {
      add(coreWaveforms_[static_cast<std::size_t>(core)], node.waveform);
    }
  }
}

// Ties the play to the load and copies the load's register, so both address the same place. The
// load's list of plays is not touched; callers add the play there themselves. Without a load the
// play's register is returned unchanged.
std::int32_t Prefetch::setLoad(Node& play, const NodePtr& load) const {
  if (!load) return registerOf(play);
  play.load = load;
  registerOf(play) = registerOf(*load);
  return registerOf(play);
}

// Returns a load that is not in the tree yet. The play holds it only weakly, so the caller has to
// insert it while it still owns the result, or the load expires. Null comes back for a play that
// already has a load or needs no waveform, and the checks come before newRegister so that such a
// play uses up no register.
Prefetch::NodePtr Prefetch::createLoadForPlay(const NodePtr& play) {
  if (!play || !isPlayLike(*play) || play->load.lock() || play->config.noWaveform) return nullptr;
  const std::int32_t reg = GlobalResources::newRegister();
  auto load = Node::create(nodekind::load, play->asmId);
  load->waveform = play->waveform;
  load->indexRegister = play->indexRegister;
  registerOf(*load) = reg;
  setLoad(*play, load);
  load->plays.push_back(play);
  registerWaveforms(*play, kNeededByLoad);
  return load;
}

void Prefetch::ensureLoad(const NodePtr& play) {
  if (const auto load = createLoadForPlay(play)) play->insertBefore(load);
}

// Moves the plays of one load to another and takes the emptied load out of the tree. The waveforms
// are not compared, so the caller has to choose two loads of the same one.
void Prefetch::mergeLoads(const NodePtr& from, const NodePtr& into) {
  if (!from || !into || from->kind != nodekind::load || into->kind != nodekind::load) return;
  for (const auto& weak : from->plays) {
    const NodePtr play = weak.lock();
    if (!play || into->load.lock()) continue;
    setLoad(*play, into);
    // A play that both loads list must not appear twice in the surviving list.
    const bool listed = std::any_of(into->plays.begin(), into->plays.end(),
                                    [&](const std::weak_ptr<Node>& p) { return p.lock() == play; });
    if (!listed) into->plays.push_back(play);
  }
  NodePtr doomed = from;
  removeNode(doomed);
}

// Gives the plays of a locked waveform one common load in front of the lock. The first play found
// supplies that load; later ones are attached to it, and a load they already have is merged into
// it.
void Prefetch::gatherLockedPlays(const NodePtr& lock) {
  NodePtr shared;
  NodePtr start = lock->next;
  while (const NodePtr play = findPlayOfWaveform(start, lock->waveform)) {
    if (NodePtr old = play->load.lock()) {
      if (shared && old != shared) {
        mergeLoads(old, shared);
      } else if (!shared) {
        // createLoadForPlay returns null as long as the play can still lock a load, so the play's
        // own load leaves the tree first.
        removeNode(old);
      }
    }
    if (!shared) {
      shared = createLoadForPlay(play);
      if (shared) {
        shared->asmId = lock->asmId;
        lock->insertBefore(shared);
      }
    } else if (!play->load.lock()) {
      // A later play without a load of its own is served by the shared one.
      setLoad(*play, shared);
      shared->plays.push_back(play);
    }
    start = play->next;
  }
}

// The order is fixed: splitLargePlays divides the cache by the path count from countPaths and
// copies its results to the loads made by createLoads.
void Prefetch::run() {
  createLoads();
  countPaths();
  splitLargePlays();
}

void Prefetch::createLoads() {
  // Each node travels with the loops around it, so a setvar finds the loop
  // bodies it lies in without walking back along its chain.
  struct Item {
    NodePtr node;
    std::shared_ptr<const EnclosingLoop> loops;
  };
  std::vector<Item> queue{{root_, nullptr}};
  std::vector<NodePtr> pruned;
  while (!queue.empty()) {
    // The entry is moved out of the queue first, because the pushes below may reallocate the
    // vector while x still refers to the node.
    Item item = std::move(queue.back());
    queue.pop_back();
    const NodePtr& x = item.node;
    if (!x) continue;
    const auto push = [&queue, &item](const NodePtr& n) { queue.push_back({n, item.loops}); };
    switch (x->kind) {
      case nodekind::load:
        // A load with plays was registered when it was created, so only a load without any is
        // registered here. The root has no waveform and is passed over.
        if (x->waveform && x->plays.empty()) registerWaveforms(*x, kNeededByLoad);
        push(x->next);
        break;
      case nodekind::play:
      case nodekind::table:
        ensureLoad(x);
        push(x->next);
        break;
      case nodekind::branch:
        pruned.clear();
        // Pruning may take x itself out of the tree, so it also decides what is visited next. The
        // arms inherit the loops around the branch.
        pruneBranch(x, pruned);
        for (const NodePtr& n : pruned) push(n);
        break;
      case nodekind::loop:
        push(x->next);
        // Only the body gets the loop added to its list; the successor lies outside and keeps the
        // outer loops.
        queue.push_back({x->body, std::make_shared<const EnclosingLoop>(EnclosingLoop{x, item.loops})});
        break;
      case nodekind::setvar:
        // The copies land at the start of the bodies, which the walk has already passed, so they
        // are not visited and copied again.
        insertLoopEntrySetVars(x, item.loops.get());
        push(x->next);
        break;
      case nodekind::lock:
        // The lock is reached before the plays behind it, so a play gathered here already has its
        // load when the walk gets there, and ensureLoad adds none.
        if (!direct_) gatherLockedPlays(x);
        push(x->next);
        break;
      case nodekind::dummyPlay:
        registerWaveforms(*x, kNeededByLoad);
        push(x->next);
        break;
      case nodekind::plainload:
        registerWaveforms(*x, kRegistrationOnly);
        push(x->next);
        break;
      default: push(x->next);
    }
  }
  checkParentLinks(root_);
}

// Estimates how many branch paths compete for the cache at each node. A branch reached with count
// m and holding k arms gives each arm m + k - 1, so three arms at count 1 give 3, and a two-armed
// branch inside one of them gives 4. Behind the branch the count is m again.
void Prefetch::countPaths() {
  std::vector<NodePtr> queue{root_};
  while (!queue.empty()) {
    const NodePtr x = std::move(queue.back());
    queue.pop_back();
    if (!x) continue;
    if (isPlayLike(*x)) {
      // A play raises a count of 0 to 1 for its successor; other nodes hand theirs on unchanged.
      if (x->next) x->next->pathCount = x->pathCount == 0 ? 1 : x->pathCount;
      queue.push_back(x->next);
    } else if (x->kind == nodekind::branch) {
      const std::int32_t m = x->pathCount;
      const auto n = static_cast<std::int32_t>(m + static_cast<std::int64_t>(x->arms.size()) - 1);
      maxPathCount_ = std::max(maxPathCount_, n);
      if (x->next) x->next->pathCount = m;
      queue.push_back(x->next);
      for (const NodePtr& arm : x->arms) {
        // An arm is entered only when its count rises, so a higher count already stored there is
        // kept.
        if (arm && arm->pathCount < n) {
          arm->pathCount = n;
          queue.push_back(arm);
        }
      }
    } else {
      if (x->next) x->next->pathCount = x->pathCount;
      queue.push_back(x->next);
      if (x->body) x->body->pathCount = x->pathCount;
      queue.push_back(x->body);
    }
  }
}

void Prefetch::splitLargePlays() {
  const std::uint32_t cacheSize = constants_.waveMemorySize;
  const std::uint32_t paths = static_cast<std::uint32_t>(std::max(maxPathCount_, 1));
  const std::uint32_t half = cacheSize / 2;
  walkDepthFirst(root_, [&](const NodePtr& x) {
    // A cache of 0 or 1 bytes makes half 0, which would be a division by zero below.
    if (x->kind != nodekind::play || x->config.noWaveform || !x->waveform || half == 0) return;

    Waveform& w = *x->waveform;
    Signal& s = w.signal;
    if (s.length != 0) {
      const std::uint64_t granule = std::max<std::uint32_t>(constants_.lengthGranularity, 1);
      // With a granularity of 16 a length of 100 becomes 112. The minimum length is applied after
      // the rounding and is not rounded itself.
      const std::uint64_t aligned = std::max<std::uint64_t>((s.length + granule - 1) / granule * granule, w.minLength);
      if (aligned != s.length) {
        // A placeholder has only its length adjusted; its sample and marker arrays are left alone.
        if (!s.placeholder) {
          s.samples.resize(static_cast<std::size_t>(aligned * s.channels), 0.0);
          s.markers.resize(static_cast<std::size_t>(aligned * s.channels), 0);
        }
        s.length = aligned;
      }
    }
    const std::uint64_t bytes = waveformByteLength(w);
    const std::uint64_t share = cacheSize / paths;
    std::uint64_t explicitBytes = static_cast<std::uint64_t>(s.channels) * x->explicitLength;
    std::uint64_t parts = 1;
    if (share < bytes && x->explicitLength == 0) {
      // With 65536 bytes of cache and two paths the share is 32768; 49152 bytes give 49152 * 2 /
      // 32768 + 1 = 4 parts of 12288. The added 1 keeps a part below half of the share, here
      // 16384.
      parts = bytes * paths / half + 1;
      explicitBytes = 0;
    }
    // An explicit length takes the place of the waveform's size, so a short play of a long
    // waveform is not split.
    if (explicitBytes > share) parts = explicitBytes * paths / half + 1;
    if (parts >= 2) {
      x->splitCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(parts, UINT32_MAX));
      // The play and its load get the same new register and part count, so that they agree on the
      // parts.
      x->firstRegister = GlobalResources::newRegister();
      if (const NodePtr load = x->load.lock()) {
        load->firstRegister = x->firstRegister;
        load->splitCount = x->splitCount;
      }
    }
  });
}

// Marks a waveform when it is smaller than the FIFO, belongs to the first play examined, or is
// played behind certain nodes found by climbing the parents. Marks made earlier in the walk
// influence later plays, so the visiting order matters.
void Prefetch::markFixedAllocations() {
  const std::uint64_t fifoBytes = static_cast<std::uint64_t>(constants_.fifoPageCount) * constants_.pageSize;
  const std::uint64_t largePlay = static_cast<std::uint64_t>(constants_.preloadPages) * constants_.pageSize;
  bool firstPlay = true;
  std::vector<NodePtr> queue{root_};
  while (!queue.empty()) {
    const NodePtr x = std::move(queue.back());
    queue.pop_back();
    if (!x) continue;
    queue.push_back(x->next);
    if (x->kind == nodekind::loop) queue.push_back(x->body);
    if (x->kind == nodekind::branch) {
      for (const NodePtr& arm : x->arms) queue.push_back(arm);
    }
    if (x->kind != nodekind::play || !x->waveform || x->waveform->fixedAllocation) continue;
    bool mark = x->waveform->allocationSize < fifoBytes || firstPlay;
    for (NodePtr up = x->parent.lock(); !mark && up; up = up->parent.lock()) {
      if (up->kind == nodekind::play) {
        // 16 bits per sample and a length of 1024 make 2048 bytes. An earlier play above the
        // preload size ends the climb without a mark; one without an explicit length counts as 0
        // bytes and never does.
        if (static_cast<std::uint64_t>(constants_.bitsPerSample) * up->explicitLength / 8 > largePlay) break;
        if (up->waveform && !up->waveform->fixedAllocation) {
          mark = true;
          break;
        }
      } else if (up->kind == nodekind::branch || up->kind == nodekind::loop) {
        mark = true;
      }
    }
    if (mark) x->waveform->fixedAllocation = true;
    firstPlay = false;
  }
}

// With several Morzan devices the fullest list decides; otherwise only the compiled core's list is
// summed. An index of -1 selects no list and gives 0, while one beyond the lists makes at() throw
// std::out_of_range.
std::uint32_t Prefetch::largestCoreFootprint() const {
  std::vector<const WaveformList*> lists;
  if (config_.deviceCount > 1 && constants_.kind == awgkind::morzan) {
    for (const auto& list : coreWaveforms_) lists.push_back(&list);
  } else if (config_.deviceIndex != static_cast<std::uint64_t>(-1)) {
    lists.push_back(&coreWaveforms_.at(static_cast<std::size_t>(config_.deviceIndex)));
  }
  std::uint64_t largest = 0;
  for (const WaveformList* list : lists) {
    std::uint64_t sum = 0;
    for (const auto& w : *list) sum += waveformByteLength(*w);
    largest = std::max(largest, sum);
  }
  // Clamped, because a sum above 32 bits would otherwise wrap to a small number and seem to fit.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(largest, UINT32_MAX));
}

bool Prefetch::waveformsFit() const {
  const std::uint32_t footprint = largestCoreFootprint();
  const std::uint32_t cacheSize = constants_.waveMemorySize;
  // Tested ahead of the direct mode, so these two kinds are held to the cache size in that mode as
  // well.
  if (constants_.kind == awgkind::pantorSg || constants_.kind == awgkind::pantorQcSg) {
    if (footprint > cacheSize) VQ_THROW(VQAWGCompilerException(catalogueText(pmsg::notFittingWaveMemory)));
    return true;
  }
  return direct_ || footprint <= cacheSize;
}

// Uses the size of one part for a split waveform. A load of 4096 bytes and its released play
// cancel to 0; the released play alone gives 0xFFFFF000, which is -4096 in wrapped arithmetic.
std::uint32_t Prefetch::subtreeBalance(const NodePtr& node) const {
  std::uint32_t balance = 0;
  walkDepthFirst(node, [&](const NodePtr& x) {
    if (!x->waveform) return;
    const bool load = x->kind == nodekind::load;
    const bool releasedPlay = x->kind == nodekind::play && x->releaseMode != 0;
    if (!load && !releasedPlay) return;
    const std::uint32_t size = x->explicitLength != 0 ? x->explicitLength * x->waveform->signal.channels
                                                      : static_cast<std::uint32_t>(waveformByteLength(*x->waveform));
    const std::uint32_t part = size / std::max<std::uint32_t>(x->splitCount, 1);
    balance += load ? part : 0u - part;
  });
  return balance;
}

void Prefetch::printTree(std::ostream& out, const NodePtr& start, int indent) const {
  const NodePtr first = start ? start : root_;
  out << std::hex;
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  for (NodePtr n = first; n; n = n->next) {
    out << '[' << std::setw(8) << n->config.channelSelect << std::setw(0) << ']' << pad;
    const std::string name = n->waveform ? n->waveform->name : std::string();
    const std::uint32_t reg = u32(registerOf(*n));
    switch (n->kind) {
      case nodekind::load:
        if (!n->waveform) {
          out << "load asmID " << u32(n->asmId) << '\n';
          break;
        }
        out << "load " << name << " (" << n->splitCount << ')';
        if (n->cachePointer) out << " @ " << n->cachePointer->start;
        out << " with R" << reg << " asmID " << u32(n->asmId);
        if (!n->plays.empty()) {
          out << " pointing to asmID ";
          for (const auto& p : n->plays) {
            if (const NodePtr play = p.lock()) out << u32(play->asmId) << ' ';
          }
        }
        out << '(' << subtreeBalance(n) << ',' << n->freeBytes << ")\n";
        break;
      case nodekind::play:
      case nodekind::table: {
        const char* word = n->kind == nodekind::play ? "play" : "table";
        if (!n->waveform) {
          out << word << '\n';
          break;
        }
        out << word << ' ' << name << " (" << n->splitCount << ')';
        if (n->cachePointer) out << " @ " << n->cachePointer->start;
        if (const NodePtr load = n->load.lock()) {
          out << " @ ";
          if (load->cachePointer) out << load->cachePointer->start;
          out << " (load-asmID " << u32(load->asmId) << ')';
        }
        // A table shows its second register in either mode, whereas a play shows the one the mode
        // selects.
        out << " with R" << (n->kind == nodekind::table ? u32(n->secondRegister) : reg) << " asmID " << u32(n->asmId)
            << " rate " << u32(n->config.rate) << " globalRate " << u32(n->globalRate) << " precompFlags "
            << n->config.precompFlags << '\n';
        break;
      }
      case nodekind::branch:
        for (std::size_t i = 0; i < n->arms.size(); ++i) {
          if (!n->arms[i]) continue;
          // The first arm follows the ten-character select column and padding already printed on
          // this line; later arms need the same width in blanks to line up.
          if (i > 0) out << std::string(10 + static_cast<std::size_t>(indent), ' ');
          out << "branch\n";
          printTree(out, n->arms[i], indent + 2);
        }
        break;
      case nodekind::loop:
        if (n->body) {
          out << "loop\n";
          printTree(out, n->body, indent + 2);
        }
        break;
      case nodekind::setvar: out << "setvar  R" << u32(n->indexRegister) << " asmID " << u32(n->asmId) << '\n'; break;
      case nodekind::rate: out << "rate " << u32(n->globalRate) << '\n'; break;
      case nodekind::lock: out << "lock " << name << '\n'; break;
      case nodekind::unlock: out << "unlock " << name << '\n'; break;
      case nodekind::syncVelmar: out << "sync_velmar\n"; break;
      case nodekind::wtrig: out << "wtrig " << u32(n->wtrigValue) << '\n'; break;
      case nodekind::dummyPlay: out << "dummyPlay asmID " << u32(n->asmId) << '\n'; break;
      case nodekind::setPrecomp: out << "setPrecomp " << n->config.precompFlags << '\n'; break;
      case nodekind::syncMorzan: out << "sync_morzan asmID " << u32(n->asmId) << '\n'; break;
      case nodekind::plainload:
        if (n->waveform) {
          out << "plainload " << name << " (" << n->splitCount << ") with R" << reg << " asmID " << u32(n->asmId)
              << '\n';
        } else {
          out << "plainload asmID " << u32(n->asmId) << '\n';
        }
        break;
      case nodekind::awgReady: out << "awg_ready asmID " << u32(n->asmId) << '\n'; break;
      default: return;  // an unknown kind ends the dump of this chain
    }
  }
}

void pruneBranch(const std::shared_ptr<Node>& branch, std::vector<std::shared_ptr<Node>>& queue) {
  if (!branch || branch->kind != nodekind::branch) return;
  const std::size_t before = branch->arms.size();
  branch->arms.erase(std::remove(branch->arms.begin(), branch->arms.end(), nullptr), branch->arms.end());
  // propagatePlayConfig reads this flag to know that a path without any arm exists.
  if (branch->arms.size() != before) branch->pruned = 1;
  if (!branch->arms.empty()) {
    // The caller's queue is a stack, so with the successor entered first the arms are visited
    // before it.
    queue.push_back(branch->next);
    for (const auto& arm : branch->arms) queue.push_back(arm);
    return;
  }
  if (const auto holder = branch->parent.lock()) {
    // Held in a local, because the branch gives up its own link to the successor before that is
    // queued.
    const auto successor = branch->next;
    holder->replaceLink(branch, successor);
    branch->next.reset();
    queue.push_back(successor);
  }
}

// A node inside two nested loops gets two setvars, one at the start of each body. The body pointer
// is read afresh for each loop, as the insertion changes which node comes first.
void insertLoopEntrySetVars(const std::shared_ptr<Node>& node, const EnclosingLoop* loops) {
  for (; loops; loops = loops->outer.get()) {
    auto setvar = Node::create(nodekind::setvar, node->asmId);
    setvar->indexRegister = node->indexRegister;
    loops->loop->body->insertBefore(setvar);
  }
}

void insertLoopEntrySetVars(const std::shared_ptr<Node>& node) {
  std::shared_ptr<Node> from = node;
  for (std::shared_ptr<Node> up = node->parent.lock(); up; from = up, up = up->parent.lock()) {
    // A loop that merely precedes the node in its chain is also met on the way up; only one
    // entered through its body encloses the node, and then `from` is that body's first node.
    if (up->kind != nodekind::loop || up->body != from) continue;
    auto setvar = Node::create(nodekind::setvar, node->asmId);
    setvar->indexRegister = node->indexRegister;
    from->insertBefore(setvar);
  }
}

std::shared_ptr<Node> findPlayOfWaveform(const std::shared_ptr<Node>& start,
                                         const std::shared_ptr<Waveform>& waveform) {
  std::vector<std::shared_ptr<Node>> stack{start};
  while (!stack.empty()) {
    const std::shared_ptr<Node> x = std::move(stack.back());
    stack.pop_back();
    if (!x) return nullptr;  // the end of a chain ends the search
    // Tables do not match, so gatherLockedPlays leaves them to get loads of their own.
    if (x->kind == nodekind::play && x->waveform == waveform) return x;
    for (const auto& arm : x->arms) stack.push_back(arm);
    stack.push_back(x->body);
    // Not following an unlock of this waveform keeps plays behind it from being tied to the lock's
    // shared load.
    if (!(x->kind == nodekind::unlock && x->waveform == waveform)) stack.push_back(x->next);
  }
  return nullptr;
}

}  // namespace vantrel
