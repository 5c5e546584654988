// Edits and queries of the prefetch tree that the planning passes use:
// parent links, swapping a node with its child, removing a node, copying a
// load, and the byte length of a waveform in waveform memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchNode.hpp"

namespace vantrel {

// Sets the parent link of every successor, arm and body reachable from the
// root (depth first, without recursion).
void linkParents(const std::shared_ptr<Node>& root);
// Visits every node reachable from `start`, depth first: a node's successor,
// arms and body are queued before `visit` sees the node, so the visit may
// move the node; of the queued ones the body comes first, then the arms from
// the last, then the successor.
void walkDepthFirst(const std::shared_ptr<Node>& start, const std::function<void(const std::shared_ptr<Node>&)>& visit);
// Whether every successor, arm and body reachable from the root names its
// holder as parent. Used to check the planner's edits in debug builds.
bool parentLinksConsistent(const std::shared_ptr<Node>& root);
// Debug builds: raises std::logic_error when the links are inconsistent.
void checkParentLinks(const std::shared_ptr<Node>& root);

// Moves child `b` in front of its parent `a` (... -> b -> a -> b's old
// successor); `b` takes the asm id of the first ancestor of `a` (from `a`
// on) that is neither a loop nor a branch, when that id is above 0.
// VQAWGCompilerException "prefetch Error: tried to swap two not connected
// nodes" when `a` is not `b`'s parent; the tree is then unchanged.
void swapNodes(const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b);
// Takes the node out of the tree, its successor taking its place; its loop
// body's first node and its branch arms are removed with it. Resets `node`.
void removeNode(std::shared_ptr<Node>& node);
// A load-like copy: asm id, kind, waveform(s), split count, registers, the
// wtrig value and the play list; no play parameters.
std::shared_ptr<Node> cloneNode(const Node& source);

// The last node reached from `node` through successor links (empty for an
// empty node).
std::shared_ptr<Node> lastInChain(const std::shared_ptr<Node>& first);
// The first load of the region's waveform from `root` (successors before
// loop bodies before arms); empty when there is none.
std::shared_ptr<Node> findLoadOfCachePointer(const std::shared_ptr<Node>& root,
                                             const std::shared_ptr<CachePointer>& pointer);
// Whether a setPrecomp comes before the next play, branch or loop along the
// chain from `node` (true when the chain ends first).
bool precompClearedBeforeNextPlay(std::shared_ptr<Node> node);
// Whether `node` is held by a link of its parent (or has no parent at all).
bool isLinkedToParent(const Node& node);

// Bytes of the waveform's samples at its aligned length (minimum length,
// length granule and bits per sample of its device), 64-bit.
std::uint64_t waveformByteLength(const Waveform& waveform);

}  // namespace vantrel
