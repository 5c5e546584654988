// Transport half of the raw binmsg session: two send batches that alternate
// between filling and writing, the receive pool, and the TCP handle.
// Internal header (pulls in Boost.Asio); only sources of this folder include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "io/interface/ethernet/HandleTcpIp.hpp"
#include "io/interface/ethernet/TransferBuffers.hpp"
#include "io/protocol/session/binmsg/server/StateEngine.hpp"
#include "io/session/BlockLanding.hpp"
#include "utils/QuietSpell.hpp"

namespace vantrel {

// One send batch: up to 64 segments written with one gathered write.
class GatherBufferSessionRaw {
 public:
  static constexpr std::uint64_t kMaxSegments = 64;
  static constexpr std::uint64_t kThreshold = 131072;

  explicit GatherBufferSessionRaw(std::shared_ptr<HandleTcpIp> handle);

  // Frames the body into this batch; the body takes the segment's spare storage.
  // A failure (memory) leaves the batch and the body as they were.
  void transfer(std::uint16_t type, std::uint16_t reference, std::vector<char>& body);
  // Copies unframed bytes into this batch.
  void transfer(const char* bytes, std::size_t length);
  // Starts writing the segments in use.
  void write();
  // Empties the batch after its write has been waited for (segments kept).
  void reset() noexcept;
  // Waits for this batch's write and raises its error.
  void wait();

  std::uint64_t count() const noexcept { return count_; }
  std::uint64_t gathered() const noexcept { return gathered_; }
  bool hasRoom() const noexcept { return count_ + 1 <= 63 && gathered_ < kThreshold; }
  WriteBufferTcpIp& writer() noexcept { return writer_; }
  const std::vector<char>& segment(std::size_t i) const { return storage_->segments.at(i); }

 private:
  std::vector<char>& takeSegment();

  std::uint64_t count_ = 0;
  WriteBufferTcpIp writer_;
  std::shared_ptr<GatherStorage> storage_ = std::make_shared<GatherStorage>();
  std::uint64_t gathered_ = 0;
};

// Receive buffers with reads kept outstanding, decoded into records.
// Thirteen buffers are kept in line for reads, in stream order, but only the
// first of them has its read on the socket: each buffer is decoded as soon as
// its read is collected, before the next read is placed, so that the rest of
// a large message can be read behind its start in the same buffer (enlarged
// when needed, up to kMaxCapacity) instead of being assembled from copies.
class ReceivePool {
 public:
  enum BufferState : std::uint32_t { New = 1, Free = 2, ReadPending = 16, Received = 32, InUse = 64 };
  static constexpr std::size_t kOutstandingReads = 13;
  static constexpr std::size_t kShrinkFrom = 15;
  // Largest storage a buffer grows to for one message; larger (or untrusted)
  // block lengths are assembled from copies as the bytes arrive.
  static constexpr std::uint64_t kMaxCapacity = 64u << 20;
  // Read size while the peer is quiet (the last read did not fill its
  // request): replies and sparse data fit, and an idle connection holds
  // little. A read that fills it is followed by full-size reads.
  static constexpr std::uint64_t kQuietReadSize = 64u * 1024u;

  explicit ReceivePool(std::uint64_t bufferSize = 1048576) : bufferSize_(bufferSize) {}

  void setHandle(std::shared_ptr<HandleTcpIp> handle) { handle_ = std::move(handle); }
  void startReads();
  // Collects and decodes finished reads. With `poll` false it only takes
  // reads whose completion already ran (no system call), for callers that
  // wait for activity next anyway.
  void processReceived(std::deque<SessionRawSequence>& queue, session_protocol::StateEngine& reader, bool poll = true);
  void release(std::uint16_t index, session_protocol::StateEngine& reader);

  // A connection whose receive calls collect no read for this long has its
  // buffers' bytes given back (those no record points into), so that a
  // session that streamed and stopped holds about what an idle one does.
  static constexpr std::chrono::milliseconds kQuietBeforeTrim{200};
  // Receive calls between two looks at the clock while the connection is quiet.
  static constexpr std::uint32_t kQuietCallsPerLook = 8;

  std::size_t bufferCount() const noexcept { return buffers_.size(); }
  // Bytes of receive storage held (buffers and the spare kept for reuse).
  std::uint64_t heldBytes() const noexcept;
  std::uint32_t state(std::size_t i) const { return states_.at(i); }
  std::size_t pendingCount() const noexcept { return pending_.size(); }
  // Whether the oldest outstanding read has finished (data or an error).
  bool frontReadDone() const noexcept { return !pending_.empty() && buffers_[pending_.front()]->readDone(); }
  // Whether the oldest outstanding read is deferred: the socket was found
  // quiet, and nothing waits for it in the I/O context yet.
  bool frontReadDeferred() const noexcept { return !pending_.empty() && buffers_[pending_.front()]->deferred(); }
  // Deferred front read: reads what is there now, without waiting.
  void tryFrontRead() {
    if (!pending_.empty()) buffers_[pending_.front()]->tryDeferredRead();
  }
  // The landing offered for the receive calls that follow (null: none). A
  // large block the landing accepts is read straight into it; until
  // `withdrawLanding`, nothing else is read from the socket.
  void offerLanding(const BlockLanding* landing) noexcept {
    offer_ = landing;
    landedSinceOffer_ = false;
  }
  // Ends the offer. A block still being read into the landing place is
  // handed back to the reader (assembled from copies from here on); the
  // record of a landed block that is still available in `queue` gets a copy
  // of its bytes of its own.
  void withdrawLanding(std::deque<SessionRawSequence>& queue, session_protocol::StateEngine& reader);
  // Whether a block is being read into the landing place.
  bool landingActive() const noexcept { return landing_.active; }
  // Deferred front read: handed to the I/O context, for waits that run it.
  void armFrontRead() {
    if (!pending_.empty()) buffers_[pending_.front()]->armDeferred();
  }

 private:
  void addBuffer();
  // Reads into the landing place what the socket holds; completes the block
  // when all of it is there. Returns false while bytes are still awaited.
  // Offers the block awaited in buffer `index` to the landing; true when it
  // was taken (its first bytes are copied, the rest is read there).
  bool land(std::size_t index, session_protocol::StateEngine& reader);
  bool continueLanding(std::deque<SessionRawSequence>& queue, session_protocol::StateEngine& reader);
  void decodeReady(std::deque<SessionRawSequence>& queue, session_protocol::StateEngine& reader);
  void startRead(std::size_t index);
  // Puts the read of the first buffer in line on the socket, once.
  void placeFrontRead();
  // After a decode that left a block awaiting its rest in `index`: enlarges
  // the buffer when needed and puts it first in line for an extending read.
  void awaitRest(std::size_t index, std::uint64_t awaited);

  // Gives back the bytes of every buffer that holds no received data and has
  // no read on the socket, the spare and the learned large-block size; the
  // deferred front read keeps only what it asks for.
  void trim();

  std::vector<std::shared_ptr<ReadBufferTcpIp>> buffers_;
  // Receive calls that collected no read; trims once they have lasted
  // kQuietBeforeTrim.
  QuietSpell quiet_{kQuietBeforeTrim, kQuietCallsPerLook};
  std::vector<std::uint32_t> states_;
  // Per buffer: its read is on the socket (or has finished there) and has not
  // been collected yet.
  std::vector<bool> placed_;
  // Per buffer: the next read behind its bytes completes a block (set while
  // it is in line for that read).
  std::vector<bool> extending_;
  std::deque<std::uint64_t> pending_;
  std::deque<std::uint64_t> ready_;
  std::shared_ptr<HandleTcpIp> handle_;
  std::uint64_t bufferSize_;
  // Storage that a buffer gets before its read is placed (while it is empty,
  // so without copying): enough for the largest block seen so far that did
  // not fit where it started, plus one read.
  std::uint64_t wantedCapacity_ = 0;
  // The last read brought all it asked for, so more bytes may be waiting: the
  // next read is tried at once. Otherwise it waits for readiness first, as an
  // immediate read would only fail.
  bool moreMayFollow_ = false;
  // The block being read into the landing place.
  struct Landing {
    bool active = false;
    char* place = nullptr;
    std::uint64_t size = 0;
    std::uint64_t got = 0;
    std::uint64_t headRead = 0;
  };
  // Sets the socket's low-water mark to the rest of the landing value while
  // it is awaited; endLanding clears the landing and sets the mark back.
  void waitForLandingRest();
  void endLanding();
  static constexpr std::uint64_t kLowWaterMinimum = 64 * 1024;
  const BlockLanding* offer_ = nullptr;
  Landing landing_;
  bool lowWaterSet_ = false;
  std::uint64_t lowWaterCap_ = 0;  // half the socket's receive buffer, read once
  // A block was completed in the landing place since the offer was made.
  bool landedSinceOffer_ = false;
  // Size of the next read when the last block was landed: the next message's
  // header and the start of its block (as long as the last one's), so that
  // the rest of a large block can be landed without passing a buffer.
  std::uint64_t headRead_ = 0;
  // Bytes of the buffer removed last, kept for the next addBuffer.
  ReadBufferTcpIp::Storage spare_;
};

class TcpIpSessionRaw {
 public:
  explicit TcpIpSessionRaw(TransportSettings settings);
  ~TcpIpSessionRaw();

  // Logs, connects and sets the socket options.
  void openSession(const boost::asio::ip::tcp::endpoint& endpoint);
  void closeTransport() noexcept;

  GatherBufferSessionRaw& fill() noexcept { return *fill_; }
  GatherBufferSessionRaw& inFlight() noexcept { return *inFlight_; }
  void swapBatches() noexcept { fill_.swap(inFlight_); }
  ReceivePool& pool() noexcept { return pool_; }
  HandleTcpIp& handle() noexcept { return *handle_; }

 private:
  std::shared_ptr<HandleTcpIp> handle_;
  std::unique_ptr<GatherBufferSessionRaw> fill_;
  std::unique_ptr<GatherBufferSessionRaw> inFlight_;
  ReceivePool pool_;
};

}  // namespace vantrel
