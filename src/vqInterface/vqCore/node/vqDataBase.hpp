// The part of the node history that does not depend on the payload: the
// timing and header of each chunk, and the chunk-list bookkeeping that reads
// or changes only those. vqData<T> derives from it, so this code is compiled
// once instead of once per payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "event/ContinuousTime.hpp"
#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/VqNode.hpp"

namespace vantrel {

// Timing and header of one chunk of node history; the header is never null.
struct vqDataChunkBase {
  vqDataChunkBase() = default;
  // Copies are deep: the header is copied into a header object of its own.
  vqDataChunkBase(const vqDataChunkBase& other);
  vqDataChunkBase& operator=(const vqDataChunkBase& other);
  vqDataChunkBase(vqDataChunkBase&&) noexcept = default;
  vqDataChunkBase& operator=(vqDataChunkBase&&) noexcept = default;

  // lastTimestamp := t, warning when it goes backwards.
  void setLastTimestamp(std::uint64_t t);
  // Takes the mode and lastTimestamp of another chunk.
  void copyHeaderFrom(const vqDataChunkBase& other) noexcept;
  // Zero time and a fresh header.
  void resetBookkeeping();
  // Takes from's header; the colour and name that this chunk's header set
  // (status bits 2 and 4) are carried over into it.
  void adoptHeaderOf(const vqDataChunkBase& from);

  ContinuousTime time;
  std::shared_ptr<ChunkHeader> header = std::make_shared<ChunkHeader>();
};

// Chunk-list bookkeeping of vqData<T> on the payload-independent part of its
// chunks, reached through chunkBookkeeping. Not thread-safe, like the node.
class vqDataBase : public VqNode {
 public:
  using VqNode::VqNode;

  void setThrowOnSampleLoss(bool on) override;
  void setDetectSampleLoss(bool on) override;
  void setFillSampleLoss(bool on) override;
  std::uint64_t lastChunkMinDelta() const override { return lastChunkBookkeeping().time.mindelta; }
  // Throws VQOutOfRangeException for an index beyond the chunks.
  std::shared_ptr<ChunkHeader> getChunkHeader(std::size_t index) const override;
  std::shared_ptr<ChunkHeader> lastChunkHeader() const override { return lastChunkBookkeeping().header; }
  // A null header is replaced by a fresh one.
  void setLastChunkHeader(std::shared_ptr<ChunkHeader> header) override;
  void setLastContinuousTime(const ContinuousTime& time) override { lastChunkBookkeeping().time = time; }
  void removeUnfinishedChunks() override;
  bool removeChunk(std::uint64_t createdTimestamp) override;
  void setLastChunkTimestamp(std::uint64_t t) override { lastChunkBookkeeping().time.lastTimestamp = t; }
  std::uint64_t lastChunkTimestamp() const override { return lastChunkBookkeeping().time.lastTimestamp; }

 protected:
  // The timing and header of chunk i (i < chunkCount()).
  virtual vqDataChunkBase& chunkBookkeeping(std::size_t i) = 0;
  virtual const vqDataChunkBase& chunkBookkeeping(std::size_t i) const = 0;
  // Removes chunk i (i < chunkCount()).
  virtual void eraseChunk(std::size_t i) = 0;
  // The newest chunk's timing and header; throws when there is no chunk.
  vqDataChunkBase& lastChunkBookkeeping();
  const vqDataChunkBase& lastChunkBookkeeping() const;
};

}  // namespace vantrel
