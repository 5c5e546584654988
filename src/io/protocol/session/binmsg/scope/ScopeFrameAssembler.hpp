// Turns the scope packets of one node path into scope records. Packets stay
// in the connection's received-message queue (marked held by the assembler)
// until the block they belong to is complete; then they are decoded once,
// straight into the caller's event record. Used only by the thread that polls.
//
// The connection calls it from its poll:
//   - for every NodeValue message with reference 0 and value type 35, after
//     moving the poll cursor just past the message: processPacket(event,
//     pollCursor). True: a record was written, return it. False: go on
//     scanning from the cursor as it is now (the assembler may have moved it
//     back by one so that the same packet is offered again; do not advance).
//   - after a pass over the whole queue that delivered nothing and one more
//     read from the session: checkContinuation(event) on every assembler in
//     path order; the first that returns true ends the poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "event/VQEvent.hpp"
#include "io/protocol/session/binmsg/scope/ScopeFrame.hpp"
#include "io/protocol/session/binmsg/server/SessionRawSequence.hpp"
#include "io/session/MessageCursor.hpp"
#include "threading/TimeTracker.hpp"

namespace vantrel {

class ScopeFrameAssembler {
 public:
  enum State : std::uint32_t {
    newShot = 0,
    leadingZeros = 1,
    frameContinuity = 2,
    collecting = 3,
    trailingZeros = 4,
  };

  // How long kept packets wait for the rest of their block.
  static constexpr std::chrono::seconds kContinuationTimeout{10};

  // `path` is the node path as received (the connection's map key);
  // `apiLevel` selects the record: 1 value type 4, 4 value type 35, else 36.
  ScopeFrameAssembler(std::deque<SessionRawSequence>& queue, std::shared_ptr<TimeTracker> tracker, std::string path,
                      std::uint32_t apiLevel);
  ScopeFrameAssembler(const ScopeFrameAssembler&) = delete;
  ScopeFrameAssembler& operator=(const ScopeFrameAssembler&) = delete;

  // Takes the packet just before `pollCursor`. Returns whether a scope
  // record was written into `record`.
  bool processPacket(VQEvent& record, MessageCursor& pollCursor);
  // Delivers pending samples of a frame-counter shot, or of any shot whose
  // continuation did not arrive in time. Returns whether a record was written.
  bool checkContinuation(VQEvent& record);

  std::uint32_t state() const noexcept { return state_; }
  const std::string& path() const noexcept { return path_; }
  // Samples one block of the current shot can hold.
  std::uint32_t capacity() const noexcept { return capacity_; }

 private:
  enum class Outcome { kept, rejected, emitNext, emitIncluded };

  struct Shot {
    ScopeFrameHeader header;
    bool valid = false;
    std::uint16_t frameSize = 0;
    std::uint32_t dataBytes = 0;  // frame size less header size
    std::uint32_t encoding = 0;
    double baseRate = 0.0;
    std::uint32_t format() const noexcept { return scopeSampleFormat(encoding); }
    bool totalFramesMode() const noexcept { return header.totalFrames >= 2; }
  };

  // Deadline for the continuation of kept packets; never expires until armed.
  struct ContinuationTimer {
    bool armed = false;
    bool forced = false;
    TimeTracker::TimePoint deadline{};
  };

  Outcome runStateMachine(const ScopePacket& packet, const ScopeFrameHeader& first);
  bool startShot(const ScopePacket& packet, const ScopeFrameHeader& first);
  Outcome frameContinuityStep(const ScopeFrameHeader& first);
  Outcome collectingStep(const ScopePacket& packet, const ScopeFrameHeader& first);
  bool emitBlock(VQEvent& record);
  void decodePacket(std::uint8_t* samples, ScopeSampleWidth width, const ScopePacket& packet);
  const char* matchesShot(const ScopeFrameHeader& header) const;
  bool writeScopeRecord(VQEvent& record, bool extended);
  bool writeOldRecord(VQEvent& record);
  std::size_t recordHeaderSize() const noexcept;
  ScopeSampleWidth sampleWidth() const noexcept;
  void writeEventPath(VQEvent& record) const;
  bool continuationExpired() const;

  std::deque<SessionRawSequence>& queue_;
  std::shared_ptr<TimeTracker> tracker_;
  std::string path_;
  std::uint32_t apiLevel_;

  std::uint32_t state_ = newShot;
  ContinuationTimer continuation_;
  MessageCursor blockStart_;
  MessageCursor blockEnd_;
  Shot shot_;
  std::uint64_t received_ = 0;
  std::uint32_t lastFrame_ = 0xFFFFFFFFu;
  std::uint64_t lastFrameTS_ = 0;
  std::uint64_t leadingZeros_ = 0;
  std::uint32_t skipSamples_ = 0;
  std::int32_t skipLeft_ = 0;
  std::uint32_t overrun_ = 0;
  std::string eventPath_;
  std::uint32_t capacity_ = 0;
  bool continuity_ = true;
  bool complete_ = true;
  std::int32_t blockNumber_ = 0;
  std::uint32_t written_ = 0;
  std::uint32_t expected_ = 0;
};

}  // namespace vantrel
