// The reader of the binmsg byte stream: cuts the bytes of each received buffer
// into SessionRawSequence records, keeping its state across buffers so that a
// message may start in one buffer and end several buffers later. Blocks that
// lie in one buffer are referenced in place; blocks that span buffers are
// assembled once and parked in TemporaryBuffers.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "io/interface/ethernet/ReceiveView.hpp"
#include "io/protocol/session/binmsg/server/MessageHeader.hpp"
#include "io/protocol/session/binmsg/server/SessionRawSequence.hpp"

namespace vantrel::session_protocol {

// Storage of assembled blocks, addressed by ids from 0x8000 upwards.
class TemporaryBuffers {
 public:
  static constexpr std::uint16_t kFirstId = 0x8000;

  // Takes the block's bytes (the block gets spare storage back) and returns
  // the id of the slot that now holds them.
  std::uint16_t swapIn(std::vector<char>& block);
  const char* data(std::uint16_t id) const;
  // Empties the slot; trailing empty slots beyond four are freed.
  void release(std::uint16_t id);

  std::size_t slotCount() const noexcept { return slots_.size(); }
  bool isLive(std::uint16_t id) const;

 private:
  std::uint16_t firstId_ = kFirstId;
  std::vector<std::vector<char>> slots_;
  // No slot below this index is empty, so a swap-in starts its search for
  // the lowest free id here instead of at 0 (thousands of live blocks would
  // otherwise make every swap-in a scan of all of them).
  std::size_t firstFree_ = 0;
};

// What the owner of a received buffer can add behind its bytes, so that a
// large block which continues past them is completed in that buffer instead of
// being assembled from copies: `inPlace` bytes fit into the buffer as it is;
// `byGrowth` bytes fit once it is enlarged, which is only possible while no
// record points into it. Zero (the default) keeps every block on the copying
// path.
struct ExtensionRoom {
  std::uint64_t inPlace = 0;
  std::uint64_t byGrowth = 0;
};

class StateEngine {
 public:
  // Blocks smaller than this are assembled by copying even when their buffer
  // has room: for them the copy is cheaper than another read.
  static constexpr std::uint64_t kInPlaceBlockMin = 64u * 1024u;

  enum State : std::uint32_t {
    ReadHeader = 0,
    CompleteHeader = 1,
    ReadPathLengthLow = 2,
    ReadPathLengthHigh = 3,
    ReadPath = 4,
    ReadBlock = 5,
  };

  // Appends the records found in `buffer` to `out`. On return the view is
  // untouched when a new record points into it, else reset to size 0.
  // With room offered, a large block whose rest has not arrived is left
  // unread at the end of the buffer (the view keeps its size) and
  // `awaitedBytes` tells how many bytes must be appended to this same buffer
  // before the next call, which must pass it again.
  void process(ReceiveView& buffer, std::deque<SessionRawSequence>& out, std::uint16_t bufferIndex,
               const ExtensionRoom& room = {});

  // Bytes the buffer of the last process call must receive behind its
  // current end to complete the block it holds; 0 when none are awaited.
  std::uint64_t awaitedBytes() const noexcept { return awaited_; }
  // Size of the block being assembled from copies (it began in an earlier
  // buffer and continues in later ones); 0 when none is.
  std::uint64_t assembledBlockSize() const noexcept {
    return state_ == ReadBlock && blockOffset_ > 0 ? blockSize() : 0;
  }

  // Handing the awaited block to the owner, who completes it outside the
  // receive buffers (straight into its final place): `takeAwaitedBlock`
  // moves the buffer's read position past the block's first bytes and
  // returns them; the owner then either hands over the whole block with
  // `completeTakenBlock` (a record pointing at it, with the owner's id), or,
  // when it cannot keep the bytes, gives back what it gathered with
  // `resumeTakenBlock`, after which the block is assembled from copies as the
  // rest arrives. In between, `process` must not be called.
  struct TakenBlock {
    const char* bytes = nullptr;  // first bytes of the block, in the buffer
    std::uint64_t available = 0;  // how many of them the buffer holds
    std::uint64_t size = 0;       // bytes of the whole block
  };
  TakenBlock takeAwaitedBlock(ReceiveView& buffer);
  void completeTakenBlock(std::deque<SessionRawSequence>& out, const char* block, std::uint16_t id);
  void resumeTakenBlock(const char* gathered, std::uint64_t n);
  // Header of the message being read.
  const MessageHeader& header() const noexcept { return header_; }
  // Whether the last process call made a record that points into its buffer.
  bool lastBufferReferenced() const noexcept { return lastReferenced_; }

  TemporaryBuffers& temporaryBuffers() noexcept { return temporary_; }
  const TemporaryBuffers& temporaryBuffers() const noexcept { return temporary_; }
  std::uint32_t state() const noexcept { return state_; }
  std::uint64_t nextArrival() const noexcept { return nextArrival_; }

  // Test access: forces an arbitrary state value.
  void forceStateForTest(std::uint32_t state) noexcept { state_ = state; }

 private:
  void checkHeader(std::deque<SessionRawSequence>& out);
  void emit(std::deque<SessionRawSequence>& out, std::uint32_t length, const char* data, std::uint16_t bufferIndex);
  std::uint32_t blockSize() const noexcept;

  std::uint32_t state_ = ReadHeader;
  std::uint64_t blockOffset_ = 0;
  std::vector<char> blockAssembly_;
  std::vector<char> headerAssembly_;
  std::string path_;
  std::uint16_t pathRemaining_ = 0;
  TemporaryBuffers temporary_;
  std::uint16_t currentBuffer_ = 0;
  bool bufferReferenced_ = false;
  std::uint64_t nextArrival_ = 0;
  MessageHeader header_;
  std::uint16_t pathLength_ = 0;
  // Bytes still awaited behind the end of currentBuffer_ (block left in place).
  std::uint64_t awaited_ = 0;
  // The awaited block was taken by the owner (see takeAwaitedBlock).
  bool taken_ = false;
  bool lastReferenced_ = false;
};

}  // namespace vantrel::session_protocol
