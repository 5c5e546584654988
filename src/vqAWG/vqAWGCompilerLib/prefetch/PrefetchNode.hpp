// A node of the prefetch tree. Marker entries of the instruction list carry
// one; the evaluator links them into a tree that mirrors the program's
// control flow (chains of successors, branch arms, loop bodies), and the
// prefetch planner decides from it where waveforms are loaded into the
// waveform cache. Links downwards own, links backwards are weak.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/prefetch/PlayConfig.hpp"

namespace vantrel {

struct Waveform;
struct CachePointer;  // a region of the waveform cache

// Node kinds, one bit each; every node has exactly one.
namespace nodekind {
inline constexpr std::int32_t load = 1;
inline constexpr std::int32_t play = 2;
inline constexpr std::int32_t branch = 4;
inline constexpr std::int32_t loop = 8;
inline constexpr std::int32_t setvar = 16;
inline constexpr std::int32_t rate = 32;
inline constexpr std::int32_t lock = 64;
inline constexpr std::int32_t unlock = 128;
inline constexpr std::int32_t syncVelmar = 256;
inline constexpr std::int32_t table = 512;
inline constexpr std::int32_t wtrig = 1024;
inline constexpr std::int32_t dummyPlay = 2048;
inline constexpr std::int32_t setPrecomp = 4096;
inline constexpr std::int32_t syncMorzan = 8192;
inline constexpr std::int32_t plainload = 16384;
inline constexpr std::int32_t awgReady = 32768;
}  // namespace nodekind

class Node : public std::enable_shared_from_this<Node> {
  struct Key {};

 public:
  // Nodes exist only under shared ownership, so any of them can hand out a
  // reference to itself.
  static std::shared_ptr<Node> create(std::int32_t kind, std::int32_t asmId) {
    return std::make_shared<Node>(Key{}, kind, asmId);
  }
  Node(Key, std::int32_t nodeKind, std::int32_t id) : asmId(id), kind(nodeKind) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Releases long chains without recursing once per node, and without
  // allocating.
  ~Node();

  // In this node, the link holding `old` takes `replacement`: the successor
  // link first, then (branch) the first arm equal to `old` - erased when the
  // replacement is empty - or else the loop body. A non-empty replacement's
  // parent becomes this node even when no link held `old`.
  void replaceLink(const std::shared_ptr<Node>& old, const std::shared_ptr<Node>& replacement);
  // Puts `node` in front of this node: `node` takes this node's place in
  // its parent and this node becomes its successor. std::bad_weak_ptr for a
  // node that is not under shared ownership.
  void insertBefore(const std::shared_ptr<Node>& node);

  std::int32_t asmId;
  std::uint32_t splitCount = 1;
  std::uint32_t freeBytes = 0;
  std::shared_ptr<CachePointer> cachePointer;
  std::weak_ptr<Node> load;
  std::uint8_t forcePrefetch = 0;
  std::int32_t kind;
  PlayConfig config;
  PlayConfig configAfter;
  std::int32_t firstRegister = -1;   // direct mode
  std::int32_t secondRegister = -1;  // cached mode
  std::int32_t indexRegister = -1;
  std::uint32_t explicitLength = 0;  // 0: the waveform's own length
  std::int32_t lengthRegister = -1;
  std::int32_t tableIndex = -1;
  std::vector<std::weak_ptr<Node>> plays;
  std::shared_ptr<Node> next;
  std::vector<std::shared_ptr<Node>> arms;
  std::shared_ptr<Node> body;
  std::weak_ptr<Node> parent;
  std::shared_ptr<Waveform> waveform;
  std::vector<std::shared_ptr<Waveform>> coreWaveforms;
  std::int32_t releaseMode = 3;
  std::int32_t pathCount = 1;
  std::int32_t globalRate = -1;
  std::int32_t precompState = 0;
  std::int32_t loopMoves = 0;
  std::uint8_t loopFlag = 0;
  std::uint8_t pruned = 0;
  std::int32_t wtrigValue = 0;
  // The next node of a teardown's work list; empty outside ~Node.
  std::shared_ptr<Node> teardownNext;
};

}  // namespace vantrel
