// Template bodies of the path index tree; included by the sources that
// instantiate it.
#pragma once

#include <algorithm>
#include <iterator>

#include "io/protocol/session/broker/pathindex/PathIndex.hpp"

#include "io/protocol/session/broker/pathindex/PathIndex.hpp"

namespace vantrel {

// Binary search that relies on children_ being in ascending name order. The result is the match or
// the place where the name belongs: among "a" and "c", a search for "b" gives "c". Callers must
// therefore check for the end and compare the name themselves.
template <class T>
auto PathIndexNode<T>::lowerBound(std::string_view name) const ->
    typename std::vector<std::unique_ptr<PathIndexNode>>::const_iterator {
  return std::lower_bound(children_.begin(), children_.end(), name,
                          [](const std::unique_ptr<PathIndexNode>& child, std::string_view n) {
                            return std::string_view(child->name()) < n;
                          });
}

template <class T>
typename PathIndexNode<T>::Children PathIndexNode<T>::derefRange() const {
  Children out;
  out.reserve(children_.size());
  for (const auto& child : children_) out.push_back(child.get());
  return out;
}

template <class T>
typename PathIndexNode<T>::Children PathIndexNode<T>::allChildren(IncludeHidden includeHidden) const {
  Children out;
  for (const auto& child : children_) {
    if (*includeHidden || !child->hidden_) out.push_back(child.get());
  }
  return out;
}

// Scans all the children, because a pattern such as "*x" may match anywhere in the name order. The
// result keeps that order.
template <class T>
typename PathIndexNode<T>::Children PathIndexNode<T>::wildcardMatching(PathTokenView pattern,
                                                                       IncludeHidden includeHidden) const {
  Children out;
  for (const auto& child : children_) {
    if ((*includeHidden || !child->hidden_) && matchesPathPattern(*pattern, child->name())) out.push_back(child.get());
  }
  return out;
}

template <class T>
PathIndexNode<T>* PathIndexNode<T>::childrenNamed(PathTokenView name) const {
  auto it = lowerBound(*name);
  return it != children_.end() && (*it)->name() == *name ? it->get() : nullptr;
}

template <class T>
void PathIndexNode<T>::visitMatching(PathTokens tokens, const Visitor& visitor, IncludeHidden includeHidden,
                                     bool descendAtEnd, bool wildcards) {
  visitMatchingFrom(tokens.begin(), tokens.end(), visitor, includeHidden, descendAtEnd, wildcards);
}

// Each recursion step uses up one path element, so the token iterator moves forward by one for
// each tree level.
template <class T>
void PathIndexNode<T>::visitMatchingFrom(PathTokens::iterator token, PathTokens::iterator end, const Visitor& visitor,
                                         IncludeHidden includeHidden, bool descendAtEnd, bool wildcards) {
  if (token == end) {
    if (descendAtEnd) visitDescendants(visitor, includeHidden);
    return;
  }
  Children selected;
  // An element without "*", or any element when wildcards are off, is looked up by its exact name.
  // That lookup ignores `includeHidden`, so a hidden child is still reached when it is named
  // outright.
  if (wildcards && token->get().find('*') != std::string_view::npos) {
    selected = wildcardMatching(*token, includeHidden);
  } else if (PathIndexNode* child = childrenNamed(*token)) {
    selected.push_back(child);
  }
  auto next = token;
  ++next;
  // `selected` is a separate list of plain pointers, so the visitor may add children to this node
  // during the loop. It must not remove a node that is still to be visited, or one it returns true
  // for.
  for (PathIndexNode* child : selected) {
    if (visitor(*child)) child->visitMatchingFrom(next, end, visitor, includeHidden, descendAtEnd, wildcards);
  }
}

template <class T>
void PathIndexNode<T>::visitDescendants(const Visitor& visitor, IncludeHidden includeHidden) {
  for (PathIndexNode* child : allChildren(includeHidden)) {
    // False from the visitor skips only the subtree of that child; its siblings are still visited.
    if (visitor(*child)) child->visitDescendants(visitor, includeHidden);
  }
}

template <class T>
template <class Visit>
void PathIndexNode<T>::forEachDescendant(Visit&& visit) {
  // Over the children themselves, not a list of them: nothing is copied.
  for (const auto& child : children_) {
    visit(*child);
    child->forEachDescendant(visit);
  }
}

template <class T>
void PathIndexNode<T>::findAll(std::string_view path, std::vector<PathIndexNode*>& found, IncludeHidden includeHidden,
                               bool wildcards) {
  // The tokens are views into `path`, which has to stay alive until the visit below is over.
  PathTokens tokens = tokenizePath(path);
  const auto depth = static_cast<std::uint64_t>(std::distance(tokens.begin(), tokens.end()));
  if (depth == 0) return;
  visitMatching(
      tokens,
      [&](PathIndexNode& node) {
        if (node.level_.level() == depth) found.push_back(&node);
        return node.level_.level() < depth;
      },
      includeHidden, false, wildcards);
}

template <class T>
PathIndexNode<T>* PathIndexNode<T>::find(std::string_view path, IncludeHidden includeHidden, bool wildcards) {
  std::vector<PathIndexNode*> found;
  findAll(path, found, includeHidden, wildcards);
  return found.empty() ? nullptr : found.back();
}

template <class T>
void PathIndexNode<T>::remove() {
  // Children first, each by this same procedure, so that deep trees go
  // without deep recursion in the destructors.
  while (!children_.empty()) children_.front()->remove();
  // The root has lost its children by now but stays itself, as no parent owns it.
  if (parent_ == nullptr) return;
  auto& siblings = parent_->children_;
  auto it = parent_->lowerBound(name());
  // The erase destroys this node, since the parent's list owns it. No member may be touched
  // afterwards.
  if (it != siblings.end() && it->get() == this) siblings.erase(it);
}

// Walks down one element at a time and makes what is missing. With "/a" present, "/a/b" reuses "a"
// and creates "b", so `created` ends as true; a second call finds both and reports false.
template <class T>
typename PathIndex<T>::Inserted PathIndex<T>::insert(std::string_view path) {
  PathIndexNode<T>* current = root_.get();
  bool created = false;
  for (PathTokenView token : tokenizePath(path)) {
    auto it = current->lowerBound(*token);
    if (it != current->children_.end() && (*it)->name() == *token) {
      current = it->get();
      created = false;
      continue;
    }
    auto level = PathLevel::child(current->level_, token->data(), token->size());
    std::unique_ptr<PathIndexNode<T>> node(new PathIndexNode<T>(current, std::move(level)));
    PathIndexNode<T>* raw = node.get();
    // Inserting at the lower bound keeps the children sorted, which every later search depends on.
    // `it` is still valid because the list has not changed since the search, and `raw` was taken
    // beforehand because the move empties `node`.
    current->children_.insert(it, std::move(node));
    current = raw;
    created = true;
  }
  return Inserted{*current, created};
}

}  // namespace vantrel
