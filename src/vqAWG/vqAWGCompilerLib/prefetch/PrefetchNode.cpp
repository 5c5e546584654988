#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchNode.hpp"

#include <utility>

#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

namespace {

// Moves the owning links of a node onto the work list that runs through the
// nodes' teardown links; a link that others still hold is only let go.
void detachChildren(Node& node, std::shared_ptr<Node>& pending) noexcept {
  const auto take = [&pending](std::shared_ptr<Node>& link) noexcept {
    if (!link) return;
    if (link.use_count() == 1) {
      link->teardownNext = std::move(pending);
      pending = std::move(link);
    } else {
      link.reset();
    }
  };
  take(node.next);
  take(node.body);
  for (auto& arm : node.arms) take(arm);
  node.arms.clear();
}

}  // namespace

// A program of many statements is one long chain of successors; releasing it
// recursively would take one stack frame per statement. Children whose last
// owner is this node are taken apart here instead; shared ones (still held by
// an instruction-list entry) are left to their other owners. The work list
// takes no memory: a destructor may run while a failed allocation unwinds.
Node::~Node() {
  std::shared_ptr<Node> pending;
  detachChildren(*this, pending);
  while (pending) {
    const std::shared_ptr<Node> node = std::move(pending);
    pending = std::move(node->teardownNext);
    detachChildren(*node, pending);
  }
}

}  // namespace vantrel
