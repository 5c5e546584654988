#include "io/session/IoSessionRaw.hpp"

#include <new>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "api/common/VQException.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/protocol/session/binmsg/server/HelloServer.hpp"
#include "io/session/ScatterBufferReleasing.hpp"
#include "io/session/TcpIpSessionRaw.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

const char* const kVerifyText =
    "encountered during connection. Verify that:\n - Server is running;\n - Destination host is "
    "reachable;\n - Ports are open in firewalls;\n - Server OPEN mode is ON.";

}  // namespace

IoSessionRaw::IoSessionRaw(const TcpEndpoint& endpoint, TransportSettings settings)
    : transport_(std::make_unique<TcpIpSessionRaw>(std::move(settings))) {
  try {
    const boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address(endpoint.address), endpoint.port);
    transport_->openSession(target);
  } catch (const std::bad_alloc&) {
    throw;  // memory of this process, however Boost wrapped it: no socket failure
  } catch (const boost::system::system_error& e) {
    LogRecord(logging::error) << "System error " << e.code().category().name() << ":" << e.code().value() << " ("
                              << e.code().message() << ") " << kVerifyText;
    VQ_THROW(VQSocketException(e.code().message()));
  } catch (const boost::exception&) {
    LogRecord(logging::error) << "An error " << kVerifyText;
    VQ_THROW(VQSocketException());
  }
}

IoSessionRaw::~IoSessionRaw() = default;

template <class Operation>
decltype(auto) IoSessionRaw::guarded(Operation&& operation) {
  if (broken_) VQ_THROW(VQIOInternalException(kClosedAfterFailure));
  try {
    return operation();
  } catch (const VQException& e) {
    inStepFailure_ = false;
    if (lossNote_ && ConnectionLossNote::meansLoss(e)) lossNote_->note(std::current_exception());
    throw;
  } catch (...) {
    // A failure that left the stream in step (a batch before its first byte,
    // reads that could not be placed): only the call fails.
    if (!inStepFailure_) breakOff();
    inStepFailure_ = false;
    throw;
  }
}

void IoSessionRaw::breakOff() noexcept {
  broken_ = true;
  // No byte of what follows on the socket can be placed any more; the
  // server sees the session end, as for a client that went away.
  transport_->closeTransport();
}

std::string IoSessionRaw::readLine() {
  return guarded([&] { return transport_->handle().readLine(); });
}

// Framing into the fill batch changes nothing when it fails (see
// GatherBufferSessionRaw::transfer): only the flush before it can break the
// session.
void IoSessionRaw::transferMessage(std::uint16_t type, std::uint16_t reference) {
  try {
    guarded([&] {
      if (!transport_->fill().hasRoom()) flushBatch();
    });
    transport_->fill().transfer(type, reference, body_);
  } catch (...) {
    // The message is not sent: no part of it may ride along with the next.
    body_.clear();
    throw;
  }
  body_.clear();
}

void IoSessionRaw::transferRaw(const char* bytes, std::size_t length) {
  guarded([&] {
    if (!transport_->fill().hasRoom()) flushBatch();
  });
  transport_->fill().transfer(bytes, length);
}

void IoSessionRaw::flush() {
  guarded([&] { flushBatch(); });
}

void IoSessionRaw::flushBatch() {
  if (transport_->fill().count() == 0) return;
  GatherBufferSessionRaw& inFlight = transport_->inFlight();
  inFlight.wait();
  inFlight.reset();
  transport_->swapBatches();
  try {
    transport_->inFlight().write();
  } catch (...) {
    if (transport_->inFlight().writer().transfer().pending) throw;
    // Nothing of the batch was sent: it is the fill batch again, whole, and
    // goes out with the next flush.
    transport_->swapBatches();
    inStepFailure_ = true;
    throw;
  }
}

void IoSessionRaw::waitForActivity(std::chrono::milliseconds limit) {
  guarded([&] { waitForActivityUnguarded(limit); });
}

void IoSessionRaw::waitForActivityUnguarded(std::chrono::milliseconds limit) {
  HandleTcpIp& handle = transport_->handle();
  ReceivePool& pool = transport_->pool();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With a full fill batch the caller may be waiting for the in-flight write
  // (see wouldBlock), so its completion ends the wait too.
  const bool writerWaits = !transport_->fill().hasRoom();
  // Bytes already read (a receive call stops after a bounded number of
  // reads) need no wait.
  if (pool.landingActive()) {
    // The rest of a landing block: the next receive call reads it.
    handle.waitReadable(deadline);
    return;
  }
  if (pool.frontReadDone()) return;
  if (pool.frontReadDeferred()) {
    // Nothing but the bytes is awaited (no write of ours is outstanding):
    // the socket is polled directly and read once it has bytes, which costs
    // one wait and one read instead of registering with the context.
    const TransferState& write = transport_->inFlight().writer().transfer();
    if (!write.pending || write.record->done) {
      if (handle.waitReadable(deadline)) pool.tryFrontRead();
      return;
    }
    pool.armFrontRead();
  }
  // Other handlers (the completion of a request's own write, typically) are
  // run on the way without ending the wait: waking for them would only cost
  // the caller another round of polls before the reply.
  for (;;) {
    if (handle.runOneUntil(deadline) == 0) {
      if (handle.outOfWork()) std::this_thread::sleep_until(deadline);
      return;
    }
    if (pool.pendingCount() == 0 || pool.frontReadDone()) return;
    if (writerWaits) {
      const TransferState& write = transport_->inFlight().writer().transfer();
      if (!write.pending || write.record->done) return;
    }
  }
}

void IoSessionRaw::offerLanding(const BlockLanding& landing) noexcept { transport_->pool().offerLanding(&landing); }

void IoSessionRaw::withdrawLanding(std::deque<SessionRawSequence>& queue) {
  if (broken_) {
    transport_->pool().offerLanding(nullptr);
    return;
  }
  guarded([&] { transport_->pool().withdrawLanding(queue, reader_); });
}

bool IoSessionRaw::wouldBlock() {
  return guarded([&] {
    transport_->handle().pollOne();
    if (transport_->fill().hasRoom()) return false;
    TransferState& state = transport_->inFlight().writer().transfer();
    return state.pending && !state.record->done;
  });
}

bool IoSessionRaw::sendWouldWait(bool flushing) {
  return guarded([&] {
    GatherBufferSessionRaw& fill = transport_->fill();
    // A flush of an empty batch and a transfer into a batch with room start no write.
    if (flushing ? fill.count() == 0 : fill.hasRoom()) return false;
    const TransferState& state = transport_->inFlight().writer().transfer();
    if (!state.pending || state.record->done) return false;
    transport_->handle().pollOne();
    return !state.record->done;
  });
}

void IoSessionRaw::abandonWrite() noexcept { transport_->handle().closeSocket(); }

void IoSessionRaw::receiveMessages(std::deque<SessionRawSequence>& queue) {
  guarded([&] { receive(queue, true); });
}

void IoSessionRaw::collectMessages(std::deque<SessionRawSequence>& queue) {
  guarded([&] { receive(queue, false); });
}

void IoSessionRaw::receive(std::deque<SessionRawSequence>& queue, bool poll) {
  ReceivePool& pool = transport_->pool();
  ScatterBufferReleasing<TcpIpSessionRaw>::releaseBuffers(queue,
                                                          [&](std::uint16_t index) { pool.release(index, reader_); });
  try {
    // Making and placing reads consumes no byte: a failure there leaves the
    // stream in step, and the next call places them again.
    pool.startReads();
  } catch (const std::bad_alloc&) {
    inStepFailure_ = true;
    throw;
  }
  pool.processReceived(queue, reader_, poll);
}

IoSessionRaw::Stats IoSessionRaw::stats() const {
  Stats s;
  auto& transport = *transport_;
  s.receiveBuffers = transport.pool().bufferCount();
  s.pendingReads = transport.pool().pendingCount();
  s.fillSegments = transport.fill().count();
  s.fillBytes = transport.fill().gathered();
  s.writeInFlight = transport.inFlight().writer().transfer().pending;
  s.temporarySlots = reader_.temporaryBuffers().slotCount();
  s.receiveBytes = transport.pool().heldBytes();
  return s;
}

std::uint32_t IoSessionRaw::receiveBufferState(std::size_t index) const { return transport_->pool().state(index); }

}  // namespace vantrel

namespace vantrel {

bool IoSessionRaw::sendHelloMsg() {
  const std::string banner = session_protocol::serverHelloBanner();
  transferRaw(banner.data(), banner.size());
  flush();
  const std::string line = readLine();
  const bool v4 = session_protocol::checkClientHelloReply(line);
  body_ = session_protocol::helloAckBody();
  transferMessage(session_protocol::kHelloAckType, 0);
  flush();
  helloAccepted_ = v4;
  return v4;
}

}  // namespace vantrel
