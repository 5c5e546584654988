/*
 * Turns received bytes into message records with a state machine that can stop at any byte and go
 * on in the next buffer. Each header selects the next state, an optional path is gathered, and the
 * block is then referenced in place, assembled from copies, or left for the owner to complete.
 * Assembled blocks move into numbered slots that keep their bytes until released. Header, path and
 * block offset persist between calls, so buffers must be passed in stream order.
 */
#include "io/protocol/session/binmsg/server/StateEngine.hpp"

#include <algorithm>
#include <cstring>

#include "api/common/VQException.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

void reportCorruptedData() {
  LogRecord(logging::error)
      << "Corrupted data detected in the communication between an API session and the data server.";
  VQ_THROW(VQException("Corrupted data detected in the communication between an API session and the data server."));
}

namespace session_protocol {

namespace {

// The stream can no longer be followed: a caller broke the engine's contract.
constexpr const char* kIllegalState = "Illegal state of RD engine.";

}  // namespace

// ---------------------------------------------------------------- TemporaryBuffers

std::uint16_t TemporaryBuffers::swapIn(std::vector<char>& block) {
  // An empty vector marks a free slot, so swapping in an empty block leaves its slot free and
  // `firstFree_` must not move past it.
  for (std::size_t i = firstFree_; i < slots_.size(); ++i) {
    if (slots_[i].empty()) {
      slots_[i].swap(block);
      block.clear();
      if (!slots_[i].empty()) firstFree_ = i + 1;
      return static_cast<std::uint16_t>(firstId_ + i);
    }
  }
  // Slots 0 to 32767 map to ids 0x8000 to 0xFFFF; one more would wrap the 16-bit id.
  if (static_cast<std::size_t>(firstId_) + slots_.size() > 0xFFFF) {
    VQ_THROW(VQIOInternalException("Temporary buffer id is too large."));
  }
  // Growth of `slots_` moves the inner vectors but not their heap bytes, so pointers obtained from
  // `data` stay valid.
  slots_.push_back(std::move(block));
  block = std::vector<char>();
  if (!slots_.back().empty()) firstFree_ = slots_.size();
  return static_cast<std::uint16_t>(firstId_ + slots_.size() - 1);
}

bool TemporaryBuffers::isLive(std::uint16_t id) const {
  if (id < firstId_) return false;
  const std::size_t i = id - firstId_;
  return i < slots_.size() && !slots_[i].empty();
}

const char* TemporaryBuffers::data(std::uint16_t id) const {
  if (!isLive(id)) return nullptr;
  return slots_[id - firstId_].data();
}

void TemporaryBuffers::release(std::uint16_t id) {
  if (id < firstId_) return;
  const std::size_t i = id - firstId_;
  if (i >= slots_.size()) return;
  // Clearing keeps the capacity, which a later `swapIn` hands back to its caller as spare storage.
  slots_[i].clear();
  firstFree_ = std::min(firstFree_, i);
  while (slots_.size() > 4 && slots_.back().empty()) slots_.pop_back();
}

// ---------------------------------------------------------------- StateEngine

std::uint32_t StateEngine::blockSize() const noexcept {
  // With total length 120 and a 6-byte path, this gives 120 - 12 - 8 = 100. The subtraction relies
  // on the length checks made before `ReadBlock` is entered; otherwise it would wrap.
  std::uint32_t size = header_.totalLength - static_cast<std::uint32_t>(kMessageHeaderSize);
  if (carriesPath(header_)) size -= static_cast<std::uint32_t>(pathLength_) + 2u;
  return size;
}

void StateEngine::emit(std::deque<SessionRawSequence>& out, std::uint32_t length, const char* data,
                       std::uint16_t bufferIndex) {
  // The path is copied, since `path_` is reused for the next message.
  out.emplace_back(header_.type, length, header_.reference, data, path_, nextArrival_, bufferIndex);
  ++nextArrival_;
}

void StateEngine::checkHeader(std::deque<SessionRawSequence>& out) {
  path_.clear();
  pathLength_ = 0;
  if (header_.totalLength == kMessageHeaderSize) {
    emit(out, 0, nullptr, currentBuffer_);
    // The record has no data but carries this buffer's index, so the buffer counts as referenced
    // and its view is not reset.
    bufferReferenced_ = true;
    state_ = ReadHeader;
  } else if (carriesPath(header_)) {
    // Two more bytes are needed for the path length itself, so totals below 14 cannot be valid
    // here.
    if (header_.totalLength < kMessageHeaderSize + 2) {
      LogRecord(logging::error) << "Illegal path length detected. Serious protocol error.";
      state_ = ReadHeader;
    } else {
      state_ = ReadPathLengthLow;
    }
  } else if (header_.totalLength < kMessageHeaderSize) {
    // The block size would wrap to nearly 4 GiB; drop the header and resync
    // like the other protocol errors instead of gathering that much.
    LogRecord(logging::error) << "Illegal total length " << header_.totalLength << " detected. Serious protocol error.";
    state_ = ReadHeader;
  } else {
    state_ = ReadBlock;
  }
}

void StateEngine::process(ReceiveView& buffer, std::deque<SessionRawSequence>& out, std::uint16_t bufferIndex,
                          const ExtensionRoom& room) {
  if (taken_ || (awaited_ != 0 && bufferIndex != currentBuffer_)) {
    // The start of the awaited block lies in another buffer: its owner broke
    // the contract, and the stream can no longer be followed.
    VQ_THROW(VQIOInternalException(kIllegalState));
  }
  // The state is still `ReadBlock` with offset 0, so the loop judges the awaited block afresh with
  // the bytes now appended.
  awaited_ = 0;
  currentBuffer_ = bufferIndex;
  const char* const end = buffer.start + buffer.size;
  // A reference, so every advance also moves the view's own read position.
  const char*& pos = buffer.position;

  while (pos < end && awaited_ == 0) {
    switch (state_) {
      case ReadHeader: {
        // The offset still holds the size of the previous block; left nonzero, it would send the
        // next block down the continuation branch.
        blockOffset_ = 0;
        const auto remaining = static_cast<std::size_t>(end - pos);
        if (remaining < kMessageHeaderSize) {
          // If 5 header bytes end this buffer, they are kept here and the next buffers supply the
          // other 7.
          headerAssembly_.assign(pos, end);
          pos = end;
          state_ = CompleteHeader;
          break;
        }
        header_ = readMessageHeader(pos);
        pos += kMessageHeaderSize;
        checkHeader(out);
        break;
      }
      case CompleteHeader: {
        while (headerAssembly_.size() < kMessageHeaderSize && pos < end) headerAssembly_.push_back(*pos++);
        if (headerAssembly_.size() < kMessageHeaderSize) break;  // buffer ran out first
        header_ = readMessageHeader(headerAssembly_.data());
        headerAssembly_.clear();
        checkHeader(out);
        break;
      }
      case ReadPathLengthLow:
        // The low byte comes first; the unsigned cast keeps bytes above 0x7F from being
        // sign-extended.
        pathRemaining_ = static_cast<unsigned char>(*pos++);
        state_ = ReadPathLengthHigh;
        break;
      case ReadPathLengthHigh: {
        pathRemaining_ = static_cast<std::uint16_t>(pathRemaining_ | (static_cast<unsigned char>(*pos++) << 8));
        pathLength_ = pathRemaining_;
        // 14 is the header plus the two length bytes, so a total of 20 allows a path of at most 6
        // bytes.
        if (header_.totalLength < static_cast<std::uint32_t>(pathRemaining_) + 14u) {
          LogRecord(logging::error) << "Block length too short. Serious protocol error.";
          state_ = ReadHeader;
        } else if (pathRemaining_ == 0) {
          if (header_.totalLength == 14) {
            emit(out, 0, nullptr, currentBuffer_);
            bufferReferenced_ = true;
            state_ = ReadHeader;
          } else {
            state_ = ReadBlock;
          }
        } else {
          state_ = ReadPath;
        }
        break;
      }
      case ReadPath: {
        // Reached when the path is complete and a block follows; this step consumes no input.
        if (pathRemaining_ == 0) {
          state_ = ReadBlock;
          break;
        }
        // Take as many path bytes as this buffer holds in one step.
        const auto n = std::min<std::size_t>(pathRemaining_, static_cast<std::size_t>(end - pos));
        path_.append(pos, n);
        pos += n;
        pathRemaining_ = static_cast<std::uint16_t>(pathRemaining_ - n);
        // A message that ends with its path is emitted now, because no block byte will arrive to
        // trigger it later.
        if (pathRemaining_ == 0 && header_.totalLength == static_cast<std::uint32_t>(pathLength_) + 14u) {
          emit(out, 0, nullptr, currentBuffer_);
          bufferReferenced_ = true;
          state_ = ReadHeader;
        }
        break;
      }
      case ReadBlock: {
        const std::uint64_t size = blockSize();
        const auto available = static_cast<std::uint64_t>(end - pos);
        std::uint64_t n = 0;
        // A nonzero offset means earlier bytes were already copied, so the rest must be copied
        // too. The finished block lives in a temporary slot and does not mark this buffer as
        // referenced.
        if (blockOffset_ > 0) {
          n = std::min<std::uint64_t>(available, size - blockOffset_);
          blockAssembly_.insert(blockAssembly_.end(), pos, pos + n);
          pos += n;
          if (blockOffset_ + n == size) {
            const std::uint16_t id = temporary_.swapIn(blockAssembly_);
            emit(out, static_cast<std::uint32_t>(size), temporary_.data(id), id);
          }
        } else if (available < size && size >= kInPlaceBlockMin &&
                   (size - available <= room.inPlace || (!bufferReferenced_ && size - available <= room.byGrowth))) {
          // The rest is read into this buffer behind what it holds; the
          // block is then taken in place by a later call.
          awaited_ = size - available;
          break;
        } else if (available < size) {
          blockAssembly_.assign(pos, end);
          pos = end;
          n = available;
        } else {
          emit(out, static_cast<std::uint32_t>(size), pos, currentBuffer_);
          pos += size;
          bufferReferenced_ = true;
          n = size;
        }
        blockOffset_ += n;
        if (blockOffset_ > size) {
          LogRecord(logging::error) << "Illegal block size detected. "
                                    << "Block size " << blockOffset_ << " is larger than " << size
                                    << " specified in header.";
          state_ = ReadHeader;
        } else if (blockOffset_ == size) {
          state_ = ReadHeader;
        }
        break;
      }
      default: VQ_THROW(VQIOInternalException(kIllegalState));
    }
  }

  // Saved before the flag is cleared for the next call, so `lastBufferReferenced` can still report
  // it.
  lastReferenced_ = bufferReferenced_;
  if (bufferReferenced_ || awaited_ != 0) {
    bufferReferenced_ = false;
  } else {
    // Everything was consumed or copied and no record needs these bytes, so the view can be
    // emptied.
    buffer.size = 0;
    buffer.position = buffer.start;
  }
}

StateEngine::TakenBlock StateEngine::takeAwaitedBlock(ReceiveView& buffer) {
  if (awaited_ == 0 || taken_) VQ_THROW(VQIOInternalException(kIllegalState));
  TakenBlock block;
  // Points into the receive buffer, so the owner must copy these bytes before that buffer is
  // reused.
  block.bytes = buffer.position;
  block.available = static_cast<std::uint64_t>(buffer.start + buffer.size - buffer.position);
  block.size = blockSize();
  buffer.position = buffer.start + buffer.size;
  awaited_ = 0;
  // Blocks `process` until the block is completed or resumed; header, path and state stay as they
  // are for either outcome.
  taken_ = true;
  return block;
}

void StateEngine::completeTakenBlock(std::deque<SessionRawSequence>& out, const char* block, std::uint16_t id) {
  if (!taken_) VQ_THROW(VQIOInternalException(kIllegalState));
  taken_ = false;
  // The arrival number is assigned here; as `process` is barred meanwhile, the record keeps its
  // place in stream order.
  emit(out, blockSize(), block, id);
  blockOffset_ = 0;
  state_ = ReadHeader;
}

// `n` counts from the start of the block, including the bytes that `takeAwaitedBlock` returned.
void StateEngine::resumeTakenBlock(const char* gathered, std::uint64_t n) {
  if (!taken_) VQ_THROW(VQIOInternalException(kIllegalState));
  taken_ = false;
  if (n == 0) {
    // Nothing of the block was read: it starts with the next buffer.
    blockAssembly_.clear();
    blockOffset_ = 0;
    return;
  }
  // A complete block is handed over with completeTakenBlock instead.
  if (n >= blockSize()) VQ_THROW(VQIOInternalException(kIllegalState));
  blockAssembly_.assign(gathered, gathered + n);
  // With the state still `ReadBlock`, the next `process` call appends from here: 40000 of 100000
  // bytes gathered leaves 60000 to copy.
  blockOffset_ = n;
}

}  // namespace session_protocol
}  // namespace vantrel
