// A module's set of result nodes keyed by node path: an ordered map from path
// to shared node, plus the operations that act on every node at once. Keys
// sort as plain byte strings (no case folding, no path normalisation); every
// walk runs in that order. Nodes are shared: a node may sit in several trees.
// No locks: callers that share a tree between threads serialise access.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "vqInterface/vqCore/node/VqNode.hpp"

namespace vantrel {

class CoreNodeTree {
 public:
  using Map = std::map<std::string, std::shared_ptr<VqNode>>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  using value_type = Map::value_type;

  iterator begin() noexcept { return nodes_.begin(); }
  const_iterator begin() const noexcept { return nodes_.begin(); }
  iterator end() noexcept { return nodes_.end(); }
  const_iterator end() const noexcept { return nodes_.end(); }
  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }
  // An absent path is inserted first, with an empty (null) node.
  std::shared_ptr<VqNode>& operator[](const std::string& path) { return nodes_[path]; }
  iterator erase(const_iterator it) { return nodes_.erase(it); }
  void clear() noexcept { nodes_.clear(); }
  void swap(CoreNodeTree& other) noexcept { nodes_.swap(other.nodes_); }
  // Leaves a present entry untouched.
  std::pair<iterator, bool> emplace(const std::string& path, std::shared_ptr<VqNode> node) {
    return nodes_.emplace(path, std::move(node));
  }
  iterator find(const std::string& path) { return nodes_.find(path); }
  const_iterator find(const std::string& path) const { return nodes_.find(path); }

  // Chunk count of the first node in key order; 0 for an empty tree (and for
  // a first entry without a node).
  std::size_t firstNodeChunkCount() const;
  // VqNode::shiftBuffer on every node, in key order.
  void shiftAllBuffers();
  // Starts a new chunk in every node.
  void growAllByOne();

  // Merges copies of every node's chunks into the node of the same path in
  // target (made with VqNode::cloneEmpty where absent). Every node must hold
  // as many chunks as the first; target nodes without counterpart met on the
  // way gain as many empty chunks, so chunk positions stay aligned.
  // An exception ends the walk where it arises; nothing is rolled back.
  void copyAllTo(CoreNodeTree& target) const;
  // Puts a deep copy of every node, with all of its chunks (their number may
  // differ from node to node), into target under its path, in place of the
  // node target held there; target's other entries stay as they are. On an
  // exception target is unchanged.
  void copyAllOver(CoreNodeTree& target) const;
  // The same walk, moving the count oldest chunks of every node. Target nodes
  // without counterpart gain count empty chunks, or are erased when they hold
  // no chunk; this includes those sorting after the last source path.
  void transferAllTo(CoreNodeTree& target, std::size_t count);

 private:
  Map nodes_;
};

inline void swap(CoreNodeTree& a, CoreNodeTree& b) noexcept { a.swap(b); }

}  // namespace vantrel
