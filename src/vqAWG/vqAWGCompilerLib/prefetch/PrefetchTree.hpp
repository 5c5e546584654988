// Edits and queries of the prefetch tree that the planning passes use:
// parent links, swapping a node with its child, removing a node, copying a
// load, and the byte length of a waveform in waveform memory.
#pragma once

#include <cstdint>
#include <memory>

#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchNode.hpp"

namespace vantrel {

// Sets the parent link of every successor, arm and body reachable from the
// root (depth first, without recursion).
void linkParents(const std::shared_ptr<Node>& root);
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

// Bytes of the waveform's samples at its aligned length (minimum length,
// length granule and bits per sample of its device), 64-bit.
std::uint64_t waveformByteLength(const Waveform& waveform);

}  // namespace vantrel
