#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchNode.hpp"

#include <utility>

#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

namespace {

// Moves the owning links of a node into the work list.
void detachChildren(Node& node, std::vector<std::shared_ptr<Node>>& pending) {
  if (node.next) pending.push_back(std::move(node.next));
  if (node.body) pending.push_back(std::move(node.body));
  for (auto& arm : node.arms) {
    if (arm) pending.push_back(std::move(arm));
  }
  node.arms.clear();
}

}  // namespace

// A program of many statements is one long chain of successors; releasing it
// recursively would take one stack frame per statement. Children whose last
// owner is this node are taken apart here instead; shared ones (still held by
// an instruction-list entry) are left to their other owners.
Node::~Node() {
  std::vector<std::shared_ptr<Node>> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    std::shared_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    if (node.use_count() == 1) detachChildren(*node, pending);
  }
}

}  // namespace vantrel
