#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

#include "api/common/VQException.hpp"

namespace vantrel {

namespace {

// Entries without a node (as operator[] leaves them) stand for no node at all:
// they are skipped as sources and never receive chunks.
bool holdsNode(const CoreNodeTree::value_type& entry) noexcept { return entry.second != nullptr; }

void rejectSelfMerge(const CoreNodeTree* source, const CoreNodeTree* target) {
  if (source == target) VQ_THROW(VQAPIException("A node tree cannot be merged into itself."));
}

// The destination of a source entry: the target entry under its key, made
// from the source node when absent. The cursor stands at or after the key.
CoreNodeTree::iterator destinationFor(CoreNodeTree::Map& target, CoreNodeTree::iterator cursor,
                                      const CoreNodeTree::value_type& source) {
  if (cursor == target.end() || cursor->first != source.first) {
    return target.emplace_hint(cursor, source.first, source.second->cloneEmpty());
  }
  if (!cursor->second) cursor->second = source.second->cloneEmpty();
  return cursor;
}

}  // namespace

std::size_t CoreNodeTree::firstNodeChunkCount() const {
  if (nodes_.empty() || !nodes_.begin()->second) return 0;
  return nodes_.begin()->second->chunkCount();
}

void CoreNodeTree::shiftAllBuffers() {
  for (auto& entry : nodes_) {
    if (holdsNode(entry)) entry.second->shiftBuffer();
  }
}

void CoreNodeTree::growAllByOne() {
  for (auto& entry : nodes_) {
    if (holdsNode(entry)) entry.second->growBy(1);
  }
}

void CoreNodeTree::copyAllTo(CoreNodeTree& target) const {
  rejectSelfMerge(this, &target);
  auto first = nodes_.begin();
  while (first != nodes_.end() && !holdsNode(*first)) ++first;
  if (first == nodes_.end()) return;
  const std::size_t n = first->second->chunkCount();

  Map& to = target.nodes_;
  auto cursor = to.begin();
  for (auto it = first; it != nodes_.end(); ++it) {
    if (!holdsNode(*it)) continue;
    for (; cursor != to.end() && cursor->first < it->first; ++cursor) {
      if (cursor->second) cursor->second->growBy(n);
    }
    cursor = destinationFor(to, cursor, *it);
    it->second->copyTo(cursor->second, n);
    ++cursor;
  }
  // Target entries after the last source path are not reached: the merge
  // is made into emptied targets, where they do not occur.
}

void CoreNodeTree::copyAllOver(CoreNodeTree& target) const {
  rejectSelfMerge(this, &target);
  Map copies;
  for (const auto& entry : nodes_) {
    if (!holdsNode(entry)) continue;
    auto copy = entry.second->cloneEmpty();
    entry.second->copyTo(copy, entry.second->chunkCount());
    copies.emplace_hint(copies.end(), entry.first, std::move(copy));
  }
  // Nothing below allocates: a path target lacks takes the copy's own entry.
  while (!copies.empty()) {
    auto copy = copies.begin();
    auto held = target.nodes_.find(copy->first);
    if (held != target.nodes_.end()) {
      held->second = std::move(copy->second);
      copies.erase(copy);
    } else {
      target.nodes_.insert(copies.extract(copy));
    }
  }
}

void CoreNodeTree::transferAllTo(CoreNodeTree& target, std::size_t count) {
  rejectSelfMerge(this, &target);
  Map& to = target.nodes_;
  auto cursor = to.begin();
  // A target node without counterpart keeps its chunk positions aligned with
  // the others by gaining empty chunks; one that holds nothing is dropped.
  auto withoutCounterpart = [&]() {
    if (!cursor->second || cursor->second->empty()) {
      cursor = to.erase(cursor);
    } else {
      cursor->second->growBy(count);
      ++cursor;
    }
  };
  bool visited = false;
  for (auto& entry : nodes_) {
    if (!holdsNode(entry)) continue;
    visited = true;
    while (cursor != to.end() && cursor->first < entry.first) withoutCounterpart();
    cursor = destinationFor(to, cursor, entry);
    entry.second->transfer(cursor->second, count);
    ++cursor;
  }
  // Entries after the last source path get the same treatment, so that every
  // node of the target has gained the same number of chunks.
  if (visited) {
    while (cursor != to.end()) withoutCounterpart();
  }
}

}  // namespace vantrel
