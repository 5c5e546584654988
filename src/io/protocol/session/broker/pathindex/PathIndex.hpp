// A tree that files one value per node under node paths: each level stands
// for one path element. Searched by exact path or by patterns whose elements
// may hold the wildcard "*". Used from one thread; no locks. The member
// bodies are in PathIndexImpl.hpp, included by the sources that use them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/protocol/session/broker/pathindex/PathTokens.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/TypedValue.hpp"

namespace vantrel {

struct IncludeHiddenTag {};
using IncludeHidden = utils::TypedValue<bool, IncludeHiddenTag>;

template <class T>
class PathIndex;

template <class T>
class PathIndexNode {
 public:
  using Visitor = std::function<bool(PathIndexNode&)>;  // true: go on below the node
  using Children = std::vector<PathIndexNode*>;         // in name order

  PathIndexNode(const PathIndexNode&) = delete;
  PathIndexNode& operator=(const PathIndexNode&) = delete;

  PathIndexNode* parent() const noexcept { return parent_; }
  const PathLevel& level() const noexcept { return level_; }
  const std::string& name() const noexcept { return level_.name(); }
  const std::string& path() const noexcept { return level_.path(); }
  bool hidden() const noexcept { return hidden_; }
  T& value() noexcept { return value_; }
  const T& value() const noexcept { return value_; }

  Children derefRange() const;
  Children allChildren(IncludeHidden includeHidden) const;
  Children wildcardMatching(PathTokenView pattern, IncludeHidden includeHidden) const;
  // The child of exactly that name, hidden or not; null when there is none.
  PathIndexNode* childrenNamed(PathTokenView name) const;

  // Depth-first over the children selected element by element (an element
  // with "*" selects by pattern when `wildcards` is set); below the last
  // element the descendants are visited too when `descendAtEnd` is set.
  void visitMatching(PathTokens tokens, const Visitor& visitor, IncludeHidden includeHidden, bool descendAtEnd,
                     bool wildcards);
  // Depth-first pre-order over the descendants (the node itself excluded).
  void visitDescendants(const Visitor& visitor, IncludeHidden includeHidden);
  // The same over every descendant, hidden ones included, allocating
  // nothing (for work that must not fail when memory runs out): `visit` is
  // called with each node and may change its value, but adds or removes no
  // node.
  template <class Visit>
  void forEachDescendant(Visit&& visit);
  // Appends the nodes at the path's full depth that the path selects, in
  // visiting order; a path without elements selects nothing.
  void findAll(std::string_view path, std::vector<PathIndexNode*>& found, IncludeHidden includeHidden, bool wildcards);
  // The last node findAll would append, or null.
  PathIndexNode* find(std::string_view path, IncludeHidden includeHidden, bool wildcards);
  // Removes this node with its whole subtree from its parent. Not for the root.
  void remove();

 private:
  friend class PathIndex<T>;
  PathIndexNode(PathIndexNode* parent, PathLevel level) : parent_(parent), level_(std::move(level)) {}
  void visitMatchingFrom(PathTokens::iterator token, PathTokens::iterator end, const Visitor& visitor,
                         IncludeHidden includeHidden, bool descendAtEnd, bool wildcards);
  typename std::vector<std::unique_ptr<PathIndexNode>>::const_iterator lowerBound(std::string_view name) const;

  PathIndexNode* parent_;
  std::vector<std::unique_ptr<PathIndexNode>> children_;  // ascending by name
  PathLevel level_;
  bool hidden_ = false;
  T value_{};
};

template <class T>
class PathIndex {
 public:
  PathIndex() : root_(new PathIndexNode<T>(nullptr, PathLevel())) {}
  PathIndex(const PathIndex&) = delete;
  PathIndex& operator=(const PathIndex&) = delete;

  struct Inserted {
    PathIndexNode<T>& node;
    bool created;  // the last node was made by this call
  };
  // Creates the missing nodes of the path; a path without elements gives the
  // root. Existing values are never touched.
  Inserted insert(std::string_view path);
  PathIndexNode<T>& root() noexcept { return *root_; }
  const PathIndexNode<T>& root() const noexcept { return *root_; }

 private:
  std::unique_ptr<PathIndexNode<T>> root_;
};

}  // namespace vantrel
