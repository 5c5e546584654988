#include "vqInterface/vqCore/node/vqDataBase.hpp"

#include <string>
#include <utility>

#include "api/common/VQException.hpp"
#include "event/SampleLossDetector.hpp"

namespace vantrel {

vqDataChunkBase::vqDataChunkBase(const vqDataChunkBase& other)
    : time(other.time), header(std::make_shared<ChunkHeader>(other.header ? *other.header : ChunkHeader{})) {}

vqDataChunkBase& vqDataChunkBase::operator=(const vqDataChunkBase& other) {
  if (this != &other) {
    time = other.time;
    header = std::make_shared<ChunkHeader>(other.header ? *other.header : ChunkHeader{});
  }
  return *this;
}

void vqDataChunkBase::setLastTimestamp(std::uint64_t t) { setLastTimestampChecked(time, t); }

void vqDataChunkBase::copyHeaderFrom(const vqDataChunkBase& other) noexcept {
  ContinuousTime::copyModeFrom(other.time, time);
}

void vqDataChunkBase::resetBookkeeping() {
  time = ContinuousTime{};
  header = std::make_shared<ChunkHeader>();
}

void vqDataChunkBase::adoptHeaderOf(const vqDataChunkBase& from) {
  const std::shared_ptr<ChunkHeader> previous = header;
  std::shared_ptr<ChunkHeader> adopted = from.header;
  if ((previous->status & 2u) != 0) {
    adopted->color = previous->color;
    adopted->status |= 2u;
  }
  if ((previous->status & 4u) != 0) {
    adopted->name = previous->name;
    adopted->status |= 4u;
  }
  header = std::move(adopted);
}

void vqDataBase::setThrowOnSampleLoss(bool on) {
  for (std::size_t i = 0; i < chunkCount(); ++i) chunkBookkeeping(i).time.throwOnLoss = on;
}

void vqDataBase::setDetectSampleLoss(bool on) {
  for (std::size_t i = 0; i < chunkCount(); ++i) chunkBookkeeping(i).time.detect = on;
}

void vqDataBase::setFillSampleLoss(bool on) {
  for (std::size_t i = 0; i < chunkCount(); ++i) chunkBookkeeping(i).time.fill = on;
}

std::shared_ptr<ChunkHeader> vqDataBase::getChunkHeader(std::size_t index) const {
  if (index >= chunkCount()) {
    VQ_THROW(VQOutOfRangeException("Chunk index " + std::to_string(index) + " is out of range for a node of " +
                                   std::to_string(chunkCount()) + " chunks."));
  }
  return chunkBookkeeping(index).header;
}

void vqDataBase::setLastChunkHeader(std::shared_ptr<ChunkHeader> header) {
  vqDataChunkBase& chunk = lastChunkBookkeeping();
  // A chunk's header is never null.
  chunk.header = header ? std::move(header) : std::make_shared<ChunkHeader>();
}

void vqDataBase::removeUnfinishedChunks() {
  const std::size_t n = chunkCount();
  if (n > 0 && !chunkBookkeeping(n - 1).header->isFinished()) eraseChunk(n - 1);
}

bool vqDataBase::removeChunk(std::uint64_t createdTimestamp) {
  const std::size_t n = chunkCount();
  for (std::size_t i = 0; i < n; ++i) {
    if (chunkBookkeeping(i).header->createdtimestamp == createdTimestamp) {
      eraseChunk(i);
      return i + 1 == n;
    }
  }
  return false;
}

vqDataChunkBase& vqDataBase::lastChunkBookkeeping() {
  if (chunkCount() == 0) throwLastDataChunkNotFound();
  return chunkBookkeeping(chunkCount() - 1);
}

const vqDataChunkBase& vqDataBase::lastChunkBookkeeping() const {
  if (chunkCount() == 0) throwLastDataChunkNotFound();
  return chunkBookkeeping(chunkCount() - 1);
}

}  // namespace vantrel
