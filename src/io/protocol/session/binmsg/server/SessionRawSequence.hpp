// One received binmsg message as the connection sees it. The block bytes are
// not owned: `data` points into a receive buffer or an assembled temporary
// block and stays valid until the record is released by the receive pool.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vantrel {

class SessionRawSequence {
 public:
  enum Flag : std::uint16_t {
    consumedFlag = 1,
    releasedFlag = 2,
    heldByAssemblerFlag = 4,
    heldFlag = 8,
  };

  SessionRawSequence(std::uint16_t type, std::uint32_t length, std::uint16_t reference, const char* data,
                     std::string path, std::uint64_t arrival, std::uint16_t bufferIndex)
      : type_(type),
        length_(length),
        reference_(reference),
        data_(data),
        path_(std::move(path)),
        arrival_(arrival),
        bufferIndex_(bufferIndex) {}

  std::uint16_t type() const noexcept { return type_; }
  std::uint32_t length() const noexcept { return length_; }
  std::uint16_t reference() const noexcept { return reference_; }
  const char* data() const noexcept { return data_; }
  const std::string& path() const noexcept { return path_; }
  std::uint64_t arrival() const noexcept { return arrival_; }
  std::uint16_t bufferIndex() const noexcept { return bufferIndex_; }
  std::uint16_t flags() const noexcept { return flags_; }

  void setConsumed() noexcept { flags_ |= consumedFlag; }
  bool isConsumed() const noexcept { return (flags_ & consumedFlag) != 0; }
  void setReleased() noexcept { flags_ |= releasedFlag; }
  bool isReleased() const noexcept { return (flags_ & releasedFlag) != 0; }
  void setHeldByAssembler() noexcept { flags_ |= heldByAssemblerFlag; }
  bool isHeldByAssembler() const noexcept { return (flags_ & heldByAssemblerFlag) != 0; }
  void setHeld() noexcept { flags_ |= heldFlag; }
  void clearHeld() noexcept { flags_ &= static_cast<std::uint16_t>(~heldFlag); }
  bool isHeld() const noexcept { return (flags_ & heldFlag) != 0; }
  bool isAvailable() const noexcept { return (flags_ & (consumedFlag | heldFlag)) == 0; }

  // Points the record at another copy of its block (held under `bufferIndex`).
  void relocate(const char* data, std::uint16_t bufferIndex) noexcept {
    data_ = data;
    bufferIndex_ = bufferIndex;
  }

  // Frees the path storage once the record leaves the queue.
  void freePath() { std::string().swap(path_); }

 private:
  std::uint16_t type_;
  std::uint32_t length_;
  std::uint16_t reference_;
  const char* data_;
  std::string path_;
  std::uint64_t arrival_;
  std::uint16_t bufferIndex_;
  std::uint16_t flags_ = 0;
};

// Raised by message decoders when a block is shorter than its contents claim
// or does not parse; logs and throws VQException, never returns.
[[noreturn]] void reportCorruptedData();

}  // namespace vantrel
