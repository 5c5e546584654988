/*
 * Relinks, walks and checks the prefetch tree. A node's place is recorded twice, by an owning link
 * in its holder (successor, arm or body) and by its own weak parent link, and edits must keep the
 * two in step. insertBefore, swapNodes and removeNode find the holder through the parent link and
 * relink it with Node::replaceLink, so parent links must be right before they run; linkParents
 * sets them and checkParentLinks tests them. Walks keep their own stack, so a long chain does not
 * deepen the call stack.
 */
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchTree.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "api/common/VQException.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/Cache.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

namespace {

bool isLoopOrBranch(const Node& n) { return n.kind == nodekind::loop || n.kind == nodekind::branch; }

// The children a node owns, in successor, arms, body order.
template <class Visit>
void forEachChild(Node& node, Visit&& visit) {
  if (node.next) visit(node.next);
  for (const auto& arm : node.arms) {
    if (arm) visit(arm);
  }
  if (node.body) visit(node.body);
}

}  // namespace

// An empty `old` matches an empty successor link, which is how swapNodes appends behind the last
// node of a chain. The parent link of `old` is left as it was.
void Node::replaceLink(const std::shared_ptr<Node>& old, const std::shared_ptr<Node>& replacement) {
  if (next == old) {
    next = replacement;
  } else if (kind == nodekind::branch) {
    const auto arm = std::find(arms.begin(), arms.end(), old);
    if (arm != arms.end()) {
      if (replacement) {
        *arm = replacement;
      } else {
        arms.erase(arm);
      }
    }
  } else if (body == old) {
    body = replacement;
  }
  if (replacement) replacement->parent = weak_from_this();
}

void Node::insertBefore(const std::shared_ptr<Node>& node) {
  const std::shared_ptr<Node> self = shared_from_this();
  node->next = self;
  node->parent = parent;
  if (const auto holder = parent.lock()) holder->replaceLink(self, node);
  // Comes last, because the holder is looked up through the old parent link.
  parent = node;
}

// The root's own parent link is not touched.
void linkParents(const std::shared_ptr<Node>& root) {
  std::vector<std::shared_ptr<Node>> work{root};
  while (!work.empty()) {
    const std::shared_ptr<Node> node = std::move(work.back());
    work.pop_back();
    if (!node) continue;
    forEachChild(*node, [&](const std::shared_ptr<Node>& child) {
      child->parent = node;
      work.push_back(child);
    });
  }
}

void walkDepthFirst(const std::shared_ptr<Node>& start,
                    const std::function<void(const std::shared_ptr<Node>&)>& visit) {
  std::vector<std::shared_ptr<Node>> queue{start};
  while (!queue.empty()) {
    const std::shared_ptr<Node> x = std::move(queue.back());
    queue.pop_back();
    if (!x) continue;
    // Children are queued before the visit, so a visitor may relink x and the walk still goes on
    // with the children x had. moveLoadsBeforeSync relies on this: sync, L1, L2 becomes L1, L2,
    // sync in one walk.
    queue.push_back(x->next);
    for (const auto& arm : x->arms) queue.push_back(arm);
    queue.push_back(x->body);
    visit(x);
  }
}

bool parentLinksConsistent(const std::shared_ptr<Node>& root) {
  std::vector<std::shared_ptr<Node>> work{root};
  bool consistent = true;
  while (!work.empty() && consistent) {
    const std::shared_ptr<Node> node = std::move(work.back());
    work.pop_back();
    if (!node) continue;
    forEachChild(*node, [&](const std::shared_ptr<Node>& child) {
      consistent = consistent && child->parent.lock() == node;
      work.push_back(child);
    });
  }
  return consistent;
}

void checkParentLinks([[maybe_unused]] const std::shared_ptr<Node>& root) {
#ifndef NDEBUG
  if (!parentLinksConsistent(root))
    throw std::logic_error("prefetch tree: a node's parent link does not name its holder");
#endif
}

// Turns holder, a, b, after into holder, b, a, after. When b heads the body of loop a, it moves in
// front of the loop and `after` becomes the new body.
void swapNodes(const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) {
  if (!a || !b || b->parent.lock() != a) {
    VQ_THROW(VQAWGCompilerException(formatErrorMessage(pmsg::prefetchError, catalogueText(pmsg::nodesNotConnected))));
  }
  // b takes the id of the nearest node, from a upwards, that is neither loop nor branch; an id of
  // 0 or less leaves b's own.
  std::shared_ptr<Node> anchor = a;
  while (anchor && isLoopOrBranch(*anchor)) anchor = anchor->parent.lock();
  if (anchor && anchor->asmId > 0) b->asmId = anchor->asmId;

  const std::shared_ptr<Node> after = b->next;
  if (const auto holder = a->parent.lock()) {
    holder->replaceLink(a, b);
  } else {
    b->parent.reset();
  }
  // a and b own each other until the next statement replaces a's link to b.
  b->replaceLink(after, a);
  a->replaceLink(b, after);
}

// The successor closes the gap, while body and arms go with the node. `node` must be the caller's
// own pointer: replaceLink would overwrite a link inside the tree halfway through.
void removeNode(std::shared_ptr<Node>& node) {
  if (!node) return;
  const std::shared_ptr<Node> holder = node->parent.lock();
  const std::shared_ptr<Node> successor = node->next;
  if (holder) holder->replaceLink(node, successor);
  node->next.reset();
  // A removed node that is still queued somewhere must not look attached.
  node->parent.reset();
  if (node->body) {
    std::shared_ptr<Node> first = node->body;
    removeNode(first);
  }
  for (;;) {
    const auto arm = std::find_if(node->arms.begin(), node->arms.end(), [](const auto& a) { return a != nullptr; });
    if (arm == node->arms.end()) break;
    std::shared_ptr<Node> taken = std::move(*arm);
    arm->reset();
    removeNode(taken);
  }
  node.reset();
}

// The copy is unattached: tree links, load link, cache region and play configuration keep their
// defaults.
std::shared_ptr<Node> cloneNode(const Node& source) {
  auto copy = Node::create(source.kind, source.asmId);
  copy->waveform = source.waveform;
  copy->coreWaveforms = source.coreWaveforms;
  copy->splitCount = source.splitCount;
  copy->firstRegister = source.firstRegister;
  copy->secondRegister = source.secondRegister;
  copy->indexRegister = source.indexRegister;
  copy->lengthRegister = source.lengthRegister;
  copy->wtrigValue = source.wtrigValue;
  copy->plays.insert(copy->plays.end(), source.plays.begin(), source.plays.end());
  return copy;
}

std::shared_ptr<Node> lastInChain(const std::shared_ptr<Node>& first) {
  std::shared_ptr<Node> node = first;
  while (node && node->next) node = node->next;
  return node;
}

// Matches by waveform, not by region, so the load returned need not hold `pointer` itself.
std::shared_ptr<Node> findLoadOfCachePointer(const std::shared_ptr<Node>& root,
                                             const std::shared_ptr<CachePointer>& pointer) {
  if (!pointer) return nullptr;
  // The same order as findPlayOfWaveform: the end of a chain ends the search.
  std::vector<std::shared_ptr<Node>> stack{root};
  while (!stack.empty()) {
    const std::shared_ptr<Node> x = std::move(stack.back());
    stack.pop_back();
    if (!x) return nullptr;
    if (x->kind == nodekind::load && x->waveform && x->waveform == pointer->waveform) return x;
    for (const auto& arm : x->arms) stack.push_back(arm);
    stack.push_back(x->body);
    stack.push_back(x->next);
  }
  return nullptr;
}

// A branch or loop ends the search like a play. With none of the three ahead the answer is true.
bool precompClearedBeforeNextPlay(std::shared_ptr<Node> node) {
  bool cleared = false;
  for (; node; node = node->next) {
    if (node->kind == nodekind::setPrecomp) cleared = true;
    if (node->kind == nodekind::play || node->kind == nodekind::branch || node->kind == nodekind::loop) return cleared;
  }
  return true;
}

// A node without a living parent, such as the root, counts as linked.
bool isLinkedToParent(const Node& node) {
  const std::shared_ptr<Node> holder = node.parent.lock();
  if (!holder) return true;
  if (holder->next.get() == &node || holder->body.get() == &node) return true;
  return std::any_of(holder->arms.begin(), holder->arms.end(), [&](const auto& arm) { return arm.get() == &node; });
}

std::uint64_t waveformByteLength(const Waveform& waveform) {
  const std::uint64_t n = waveform.signal.length;
  if (n == 0 || waveform.deviceConstants == nullptr) return 0;
  const DeviceConstants& c = *waveform.deviceConstants;
  const std::uint64_t granule = std::max<std::uint32_t>(c.lengthGranularity, 1);
  // Rounds up to the granularity, then applies the minimum. With granularity 16, minimum 32, 2
  // channels and 16 bits, 100 samples become 112 and take 448 bytes; 10 samples become 32 and take
  // 128.
  const std::uint64_t length = std::max<std::uint64_t>(c.minPlayLength, (n + granule - 1) / granule * granule);
  return (static_cast<std::uint64_t>(waveform.signal.channels) * length * c.bitsPerSample + 7) / 8;
}

}  // namespace vantrel
