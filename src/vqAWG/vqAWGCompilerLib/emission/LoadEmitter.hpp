// Turns the planned prefetch tree into instructions: in front of the marker
// entry of every node it inserts the register loads, prefetch commands,
// configuration words, play commands and synchronisation sequences that the
// node needs. Works on a copy of the instruction list; used once per
// compilation on the compiling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/Prefetch.hpp"

namespace vantrel {

class LoadEmitter {
 public:
  using NodePtr = std::shared_ptr<Node>;

  // `memoryMode` chooses the line count that limits a prefetch in direct
  // mode: 0 lines per waveform, 1 FIFO lines per waveform, 2 large-play
  // lines. The planner and the builders must outlive the emitter.
  LoadEmitter(Prefetch& prefetch, AsmCommands& commands, std::uint8_t memoryMode = 0);

  // The list with every node's code in front of its marker entry (the
  // markers stay). Stops after the node at which the planner's cancel
  // callback answers true. VQAWGCompilerException "invalid identifier while
  // placing the fetch and play commands" for a node without marker entry;
  // the builders' register error for a register never assigned.
  AsmList emitLoads(const AsmList& list);

  // --- building blocks ---
  std::uint32_t clampPrefetchLength(std::uint64_t length) const;
  AsmList playCommand(std::int32_t reg, std::uint64_t length, bool playNow) const;
  AsmList playCommandByRegister(std::int32_t addressRegister, std::int32_t lengthRegister, bool playNow) const;
  AsmList holdCommand(bool hold, std::int32_t lengthRegister, std::uint32_t length) const;
  // Whether the play must send its configuration word: the configuration in
  // effect in front of it (after every path that leads there) differs.
  bool needsConfiguration(const NodePtr& play) const;
  AsmList emitStreamedPlay(const NodePtr& play) const;

 private:
  bool emitChain(const NodePtr& first);  // false when cancelled
  void emitNode(const NodePtr& node);
  AsmList emitLoad(Node& load);
  AsmList emitPlainLoad(Node& load);
  AsmList emitPlay(const NodePtr& play);
  AsmList emitTable(const NodePtr& table);
  AsmList configurationCommand(const PlayConfig& config, std::int32_t globalRate, std::int32_t timingId) const;
  AsmList playAddressAndLength(const Node& play, const Node& load, std::int32_t& address, std::uint64_t& length) const;
  AsmList indexOffset(std::int32_t target, std::int32_t indexRegister, std::uint32_t channels) const;
  AsmList emitPlayChunk(const std::string& label, std::int32_t reg, std::uint64_t length, std::uint32_t mask,
                        bool playNow) const;
  bool differsFromPlay(const Node& node, const Node& play) const;
  bool decideByPosition(const Node& node, const Node& play) const;
  bool multiCore() const { return prefetch_.config().deviceCount >= 2; }
  bool kpgen() const { return prefetch_.constants().kind == awgkind::morzan; }
  std::int32_t& addressRegister(Node& node) const {
    return prefetch_.direct() ? node.firstRegister : node.secondRegister;
  }

  Prefetch& prefetch_;
  AsmCommands& commands_;
  std::uint8_t memoryMode_;
  const AsmList* input_ = nullptr;
  std::unordered_map<std::int32_t, std::size_t> markers_;  // asm id -> first entry with it
  std::unordered_map<std::int32_t, AsmList> inserted_;     // code in front of a marker, in order
  AsmList leading_;                                        // code in front of everything
  std::int32_t timingId_ = -1;                             // of the marker being emitted
};

}  // namespace vantrel
