// The raw binmsg session on one TCP connection to a data server: hello line
// I/O, framing into double-buffered send batches, and reception into the
// connection's queue of received messages. No thread of its own: all I/O
// progress happens inside its operations, on the calling thread.
// Free of Boost.Asio (the transport half is behind a pointer).
//
// A failure of our own inside an I/O operation (memory that ran out while a
// reply was half read or a batch half sent) leaves the byte stream where
// no one can follow it: the session then closes its socket and reads as
// broken, and every later operation raises VQIOInternalException with
// kClosedAfterFailure (a closed session, not a lost server) until the owner
// opens a new one. A send batch whose write failed before its first byte went
// out, or reads that could not be made or placed, leave the stream in step:
// only that call fails; the batch, whole, goes out with the next flush, and
// the next receive places the reads again. Failures the transport raises itself
// (VQException) pass unchanged and keep their own meaning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/interface/ethernet/ConnectionLossNote.hpp"
#include "io/interface/ethernet/TransportSettings.hpp"
#include "io/protocol/session/binmsg/server/StateEngine.hpp"
#include "io/session/BlockLanding.hpp"
#include "io/session/ClientSocket.hpp"

namespace vantrel {

class TcpIpSessionRaw;

class IoSessionRaw final : public ClientSocket {
 public:
  static constexpr const char* kClosedAfterFailure =
      "The connection to the data server was closed after a failure in this process left its byte stream out of "
      "step; it is opened again by the next connect.";

  // Opens the connection; raises VQSocketException on failure.
  explicit IoSessionRaw(const TcpEndpoint& endpoint, TransportSettings settings = {});
  ~IoSessionRaw() override;
  IoSessionRaw(const IoSessionRaw&) = delete;
  IoSessionRaw& operator=(const IoSessionRaw&) = delete;

  bool sendHelloMsg() override;
  void receiveMessages(std::deque<SessionRawSequence>& queue) override;
  std::string readLine() override;
  void transferMessage(std::uint16_t type, std::uint16_t reference) override;
  void transferRaw(const char* bytes, std::size_t length) override;
  void flush() override;
  bool helloAccepted() const override { return helloAccepted_; }
  std::uint64_t reservedValue() const override { return reserved_; }
  std::vector<char>& messageBody() override { return body_; }

  // Whether the reader holds part of a frame (header, path or block) whose
  // rest has not arrived: after a wait gives up in that state the stream is
  // out of step with the frame boundaries.
  bool midFrame() const noexcept { return reader_.state() != session_protocol::StateEngine::ReadHeader; }
  // Whether a failure of our own closed the session (see above).
  bool broken() const noexcept { return broken_; }
  // From now on a failure of an operation that says the connection is gone
  // is also kept in `note` (which outlives the session when its owner says
  // so); null: none is kept.
  void noteLossesIn(std::shared_ptr<ConnectionLossNote> note) noexcept { lossNote_ = std::move(note); }

  // As receiveMessages, but takes only reads whose completion has already
  // run, without a system call: for callers that wait for activity next
  // whenever nothing new arrived (the wait runs the completions).
  void collectMessages(std::deque<SessionRawSequence>& queue);

  // Offers a place for the next large block (see BlockLanding) to the receive
  // calls that follow, until withdrawLanding, which must come before the
  // place goes away: a block still being read there is taken back, and the
  // record of a landed block not yet consumed gets a copy of its own. On a
  // broken session it only ends the offer (nothing is read any more), so
  // that it never replaces the failure that broke it.
  void offerLanding(const BlockLanding& landing) noexcept;
  void withdrawLanding(std::deque<SessionRawSequence>& queue);

  // Whether a transfer made now would first have to wait for the previous write.
  bool wouldBlock();
  // Whether a flush (`flushing`) or a transfer made now would first have to
  // wait for the previous write. Unlike wouldBlock it runs a ready handler
  // only while that write looks unfinished, so a send with room costs no
  // system call.
  bool sendWouldWait(bool flushing);
  // Gives up the write in flight, which the peer does not take: the socket is
  // closed, so the write ends aborted, and from then on every operation fails
  // as after a failed write (the next flush raises the aborted write). Used
  // when room to send did not come within a caller's bound; whatever that
  // write had sent of a message is never completed.
  void abandonWrite() noexcept;

  // Blocks until the oldest outstanding read completes (data or an error), at
  // most for the limit, so that waiting callers wake as soon as data arrives
  // instead of sleeping in fixed steps. When the fill batch is full, the end
  // of the in-flight write ends the wait as well (a writer may be waiting for
  // room). Other handlers that become ready on the way are run without ending
  // the wait; with no read outstanding the first one ends it. With no
  // transfer outstanding at all it just waits.
  void waitForActivity(std::chrono::milliseconds limit);

  // Diagnostics (tests, logging).
  struct Stats {
    std::size_t receiveBuffers = 0;
    std::size_t pendingReads = 0;
    std::uint64_t fillSegments = 0;
    std::uint64_t fillBytes = 0;
    bool writeInFlight = false;  // the in-flight batch has an unwaited write
    std::size_t temporarySlots = 0;
    std::uint64_t receiveBytes = 0;  // storage held by the receive buffers
  };
  Stats stats() const;
  std::uint32_t receiveBufferState(std::size_t index) const;

 private:
  // Runs one I/O operation: raises at once on a broken session, and breaks
  // it when the operation fails with anything but the transport's own
  // exceptions (which it rethrows unchanged).
  template <class Operation>
  decltype(auto) guarded(Operation&& operation);
  void breakOff() noexcept;
  void flushBatch();
  void waitForActivityUnguarded(std::chrono::milliseconds limit);
  void receive(std::deque<SessionRawSequence>& queue, bool poll);

  std::unique_ptr<TcpIpSessionRaw> transport_;
  session_protocol::StateEngine reader_;
  bool helloAccepted_ = false;
  std::uint64_t reserved_ = 0;
  std::vector<char> body_;
  bool broken_ = false;
  // Set by a failure that left the stream in step (a batch that failed before
  // any byte of it was sent, reads that could not be placed; see guarded):
  // it does not break the session.
  bool inStepFailure_ = false;
  std::shared_ptr<ConnectionLossNote> lossNote_;
};

}  // namespace vantrel
