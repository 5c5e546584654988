#include "io/session/TcpIpSessionRaw.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "api/common/VQException.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

// ---------------------------------------------------------------- send batch

GatherBufferSessionRaw::GatherBufferSessionRaw(std::shared_ptr<HandleTcpIp> handle) : writer_(std::move(handle)) {
  // The gather list of every write has its room from the start: a write
  // takes no memory before its first byte goes out.
  storage_->gather.reserve(WriteBufferTcpIp::kMaxWriteSegments);
}

std::vector<char>& GatherBufferSessionRaw::takeSegment() {
  auto& segments = storage_->segments;
  if (count_ < segments.size()) {
    segments[count_].clear();
  } else {
    segments.emplace_back();
  }
  return segments[count_];
}

void GatherBufferSessionRaw::transfer(std::uint16_t type, std::uint16_t reference, std::vector<char>& body) {
  if (count_ > 63) {
    VQ_THROW(VQIOException("Transfer buffer is full. Check capacity before transferring data."));
  }
  // A message takes two segments; refuse before touching the batch when only one is left.
  if (!body.empty() && count_ + 2 > kMaxSegments) {
    VQ_THROW(VQIOException("Transfer buffer is full. Check capacity before transferring data."));
  }
  // Both segments exist before either is counted: a failure to make one
  // leaves the batch as it was, never a header without its body.
  auto& segments = storage_->segments;
  while (segments.size() < count_ + (body.empty() ? 1 : 2)) segments.emplace_back();
  std::vector<char>& header = takeSegment();
  writeMessageHeader(makeMessageHeader(type, reference, body), header);
  gathered_ += kMessageHeaderSize;
  ++count_;
  if (body.empty()) return;
  std::vector<char>& segment = takeSegment();
  segment.swap(body);
  body.clear();
  gathered_ += segment.size();
  ++count_;
}

void GatherBufferSessionRaw::transfer(const char* bytes, std::size_t length) {
  if (count_ >= kMaxSegments) {
    VQ_THROW(VQIOException("Transfer buffer is full. Check capacity before transferring data."));
  }
  std::vector<char>& segment = takeSegment();
  segment.resize(length);
  if (length > 0) std::memcpy(segment.data(), bytes, length);
  gathered_ += length;
  ++count_;
}

void GatherBufferSessionRaw::write() { writer_.write(storage_, count_); }

void GatherBufferSessionRaw::reset() noexcept {
  storage_->gather.clear();
  count_ = 0;
  gathered_ = 0;
}

void GatherBufferSessionRaw::wait() { waitAsync(writer_.transfer(), writer_.handle(), "Write"); }

// ---------------------------------------------------------------- receive pool

void ReceivePool::addBuffer() {
  // Buffer indices share the u16 space with temporary block ids from 0x8000.
  if (buffers_.size() >= kLandedBlockId) VQ_THROW(VQIOInternalException("Too many receive buffers in use."));
  // The bytes of the buffer dropped last are reused: a request/reply pattern
  // otherwise drops and recreates a megabyte buffer on nearly every call.
  // Room in every list first: a failure leaves the pool as it was.
  buffers_.reserve(buffers_.size() + 1);
  states_.reserve(states_.size() + 1);
  placed_.reserve(placed_.size() + 1);
  extending_.reserve(extending_.size() + 1);
  buffers_.push_back(std::make_shared<ReadBufferTcpIp>(handle_, bufferSize_, std::move(spare_)));
  spare_.reset();
  states_.push_back(New);
  placed_.push_back(false);
  extending_.push_back(false);
}

void ReceivePool::startRead(std::size_t index) {
  pending_.push_back(index);
  states_[index] = ReadPending;
  placeFrontRead();
}

void ReceivePool::placeFrontRead() {
  if (landing_.active || pending_.empty() || placed_[pending_.front()]) return;
  // Nothing in line is on the socket yet, so any of them may take the next
  // bytes: the lowest index is the buffer freed most recently in a steady
  // stream, whose bytes are still cached (and already enlarged if needed).
  auto lowest = std::min_element(pending_.begin(), pending_.end());
  std::iter_swap(pending_.begin(), lowest);
  const std::size_t index = pending_.front();
  ReadBufferTcpIp& buffer = *buffers_[index];
  if (buffer.capacity() < wantedCapacity_) buffer.grow(wantedCapacity_);
  std::uint64_t size = moreMayFollow_ ? bufferSize_ : std::min(bufferSize_, kQuietReadSize);
  if (headRead_ != 0) size = std::min(size, headRead_);
  // Placed only once the read is: a read that could not start (memory for
  // its bytes) is placed again by the next call.
  buffer.readAsync(size, !moreMayFollow_);
  placed_[index] = true;
  headRead_ = 0;
}

bool ReceivePool::continueLanding(std::deque<SessionRawSequence>& queue, session_protocol::StateEngine& reader) {
  HandleTcpIp& handle = *handle_;
  while (landing_.got < landing_.size) {
    const HandleTcpIp::ReceiveNow got = handle.receiveNow(landing_.place + landing_.got, landing_.size - landing_.got);
    if (got.bytes > 0) {
      landing_.got += got.bytes;
      continue;
    }
    if (got.wouldBlock) {
      waitForLandingRest();
      return false;
    }
    // End of stream or a failure: the block goes back to the reader, and the
    // next read into a receive buffer reports the loss as every read does.
    reader.resumeTakenBlock(landing_.place, landing_.got);
    endLanding();
    return true;
  }
  reader.completeTakenBlock(queue, landing_.place, kLandedBlockId);
  landedSinceOffer_ = true;
  moreMayFollow_ = true;
  // The next message is read up to where the rest of this one's block began.
  headRead_ = landing_.headRead;
  endLanding();
  return true;
}

void ReceivePool::waitForLandingRest() {
  const int fd = handle_->socket().native_handle();
  // A wait for the rest of a large value wakes once all of it can be read
  // in one call, instead of at every segment while the peer is still
  // sending it. The mark stays at half the receive buffer, so that the
  // peer's window never closes before the mark is reached (newer kernels
  // cap it so themselves, older ones would only wake at the deadline).
  const std::uint64_t rest = landing_.size - landing_.got;
  if (rest < kLowWaterMinimum || lowWaterSet_) return;
  if (lowWaterCap_ == 0) {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size <= 0) return;
    lowWaterCap_ = static_cast<std::uint64_t>(size) / 2;
  }
  const int mark = static_cast<int>(std::min(rest, lowWaterCap_));
  if (mark < static_cast<int>(kLowWaterMinimum)) return;
  lowWaterSet_ = ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0;
}

void ReceivePool::endLanding() {
  landing_ = Landing{};
  if (!lowWaterSet_) return;
  lowWaterSet_ = false;
  const int one = 1;
  if (handle_->socket().is_open()) {
    ::setsockopt(handle_->socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
}

bool ReceivePool::land(std::size_t index, session_protocol::StateEngine& reader) {
  if (offer_ == nullptr || !offer_->accept) return false;
  ReceiveView& view = buffers_[index]->view();
  const auto available = static_cast<std::uint64_t>(view.start + view.size - view.position);
  const std::uint64_t size = available + reader.awaitedBytes();
  const BlockLanding::Place place = offer_->accept(reader.header(), view.position, available, size);
  if (place.at == nullptr || place.headBytes > size) return false;
  const session_protocol::StateEngine::TakenBlock taken = reader.takeAwaitedBlock(view);
  if (taken.available > 0) std::memcpy(place.at, taken.bytes, taken.available);
  landing_.active = true;
  landing_.place = place.at;
  landing_.size = taken.size;
  landing_.got = taken.available;
  // Header and path section of this message, then the block's own head.
  landing_.headRead = (static_cast<std::uint64_t>(reader.header().totalLength) - taken.size) + place.headBytes;
  return true;
}

void ReceivePool::withdrawLanding(std::deque<SessionRawSequence>& queue, session_protocol::StateEngine& reader) {
  offer_ = nullptr;
  if (landing_.active) {
    reader.resumeTakenBlock(landing_.place, landing_.got);
    endLanding();
    headRead_ = 0;
    placeFrontRead();
  }
  if (!landedSinceOffer_) return;
  landedSinceOffer_ = false;
  for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
    SessionRawSequence& record = *it;
    if (record.bufferIndex() != kLandedBlockId || record.isReleased()) continue;
    if (!record.isAvailable()) {
      // Delivered: its bytes are where the caller wanted them.
      record.relocate(nullptr, kLandedBlockId);
      continue;
    }
    std::vector<char> copy(record.data(), record.data() + record.length());
    const std::uint16_t id = reader.temporaryBuffers().swapIn(copy);
    record.relocate(reader.temporaryBuffers().data(id), id);
  }
}

void ReceivePool::awaitRest(std::size_t index, std::uint64_t awaited) {
  ReadBufferTcpIp& buffer = *buffers_[index];
  const std::uint64_t end = buffer.view().size + awaited;
  if (buffer.capacity() < end) {
    // Room for this block and for a later message of the same size that
    // starts anywhere in a full read, within the bound.
    constexpr std::uint64_t kPage = 4096;
    const std::uint64_t wanted = std::min<std::uint64_t>(kMaxCapacity, end + bufferSize_);
    buffer.grow(std::max(end, (wanted + kPage - 1) / kPage * kPage));
    wantedCapacity_ = std::max(wantedCapacity_, buffer.capacity());
  }
  pending_.push_front(index);
  states_[index] = ReadPending;
  placed_[index] = true;
  extending_[index] = true;
  buffer.extendAsync(std::min<std::uint64_t>(awaited, bufferSize_), !moreMayFollow_);
}

void ReceivePool::startReads() {
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    if (pending_.size() > kOutstandingReads - 1) break;
    if ((states_[i] & 0xF) != 0) startRead(i);
  }
  while (pending_.size() < kOutstandingReads) {
    addBuffer();
    startRead(buffers_.size() - 1);
  }
}

void ReceivePool::processReceived(std::deque<SessionRawSequence>& queue, session_protocol::StateEngine& reader,
                                  bool poll) {
  if (landing_.active) {
    if (!poll || !continueLanding(queue, reader)) return;
  }
  placeFrontRead();
  // Collect and decode the reads in stream order, one at a time, as long as
  // they are complete; at most as many as are kept in line, so that a peer
  // that outruns the caller cannot keep it here. A read that is already done
  // needs no poll (each poll is a system call). A failed read raises and
  // stays first in line; what came before it has been decoded already.
  // The last buffer in line is left there, so that a read stays on the
  // socket (waits for data rely on one) until the next call tops the line up.
  std::size_t reads = 0;
  for (; reads < kOutstandingReads && pending_.size() > 1; ++reads) {
    if (landing_.active) {
      if (!poll || !continueLanding(queue, reader)) break;
      placeFrontRead();
      continue;
    }
    const std::size_t index = pending_.front();
    ReadBufferTcpIp& buffer = *buffers_[index];
    if (!buffer.readDone()) {
      if (!poll) break;
      if (buffer.deferred()) {
        buffer.tryDeferredRead();
      } else {
        handle_->pollOne();
      }
      if (!buffer.readDone()) break;
    }
    waitAsync(buffer.transfer(), *handle_, "Read", &buffer);
    moreMayFollow_ = buffer.readFilled();
    placed_[index] = false;
    states_[index] = Received;
    pending_.pop_front();
    ready_.push_back(index);
    decodeReady(queue, reader);
  }
  if (reads == 0) {
    if (quiet_.quiet()) trim();
  } else {
    quiet_.busy();
  }
  // Shrink by one buffer per call.
  if (buffers_.size() >= kShrinkFrom && (states_.back() & 0xF) != 0) {
    spare_ = buffers_.back()->storage();
    buffers_.pop_back();
    states_.pop_back();
    placed_.pop_back();
    extending_.pop_back();
  }
}

std::uint64_t ReceivePool::heldBytes() const noexcept {
  std::uint64_t bytes = spare_ ? spare_->size() : 0;
  for (const auto& buffer : buffers_) bytes += buffer->capacity();
  return bytes;
}

void ReceivePool::trim() {
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    ReadBufferTcpIp& buffer = *buffers_[i];
    if (placed_[i]) {
      if (!extending_[i]) buffer.shrinkDeferred();
      continue;
    }
    // Received and in-use buffers hold bytes that records point into.
    if (states_[i] == Received || states_[i] == InUse || extending_[i]) continue;
    buffer.releaseStorage();
  }
  spare_.reset();
  wantedCapacity_ = 0;
}

void ReceivePool::decodeReady(std::deque<SessionRawSequence>& queue, session_protocol::StateEngine& reader) {
  while (!ready_.empty()) {
    const std::size_t index = ready_.front();
    ready_.pop_front();
    ReadBufferTcpIp& buffer = *buffers_[index];
    session_protocol::ExtensionRoom room;
    const std::uint64_t size = buffer.view().size;
    if (buffer.capacity() > size) room.inPlace = buffer.capacity() - size;
    // A buffer that already waited for a block may hold records of earlier
    // messages: it is never moved.
    if (!extending_[index] && kMaxCapacity > size) room.byGrowth = kMaxCapacity - size;
    extending_[index] = false;
    reader.process(buffer.view(), queue, static_cast<std::uint16_t>(index), room);
    // A large block that had to be assembled from copies (it began behind
    // other messages in a buffer too small for it): later buffers are made
    // large enough for such a block before they are read into.
    if (const std::uint64_t assembled = reader.assembledBlockSize();
        assembled >= session_protocol::StateEngine::kInPlaceBlockMin && assembled <= kMaxCapacity - bufferSize_) {
      wantedCapacity_ = std::max(wantedCapacity_, assembled + bufferSize_);
    }
    if (const std::uint64_t awaited = reader.awaitedBytes(); awaited != 0 && land(index, reader)) {
      if (!reader.lastBufferReferenced()) {
        buffer.resetView();
        states_[index] = Free;
      } else {
        states_[index] = InUse;
      }
      // The rest is read straight into the landing place by the next call
      // (or this one's caller): nothing else is read in between.
      return;
    } else if (awaited != 0) {
      awaitRest(index, awaited);
    } else if (buffer.view().size != 0) {
      states_[index] = InUse;
    } else {
      buffer.resetView();
      states_[index] = Free;
    }
  }
  placeFrontRead();
}

void ReceivePool::release(std::uint16_t index, session_protocol::StateEngine& reader) {
  if (index >= buffers_.size()) {
    reader.temporaryBuffers().release(index);
    return;
  }
  // A buffer waiting for the rest of a block keeps its bytes: the records
  // released here were earlier messages in it.
  if (states_[index] == ReadPending) return;
  buffers_[index]->resetView();
  states_[index] = Free;
  // Freed while the connection is quiet: trimmed at the next look.
  quiet_.rearm();
}

// ---------------------------------------------------------------- transport half

TcpIpSessionRaw::TcpIpSessionRaw(TransportSettings settings)
    : handle_(std::make_shared<HandleTcpIp>(std::move(settings))) {}

TcpIpSessionRaw::~TcpIpSessionRaw() {
  closeTransport();
  // Run every handler still outstanding (aborted by the close) while the
  // batches and buffers exist; the handlers also hold shares of the storage
  // they write into, so none of them can outlive it.
  handle_->drain();
}

void TcpIpSessionRaw::openSession(const boost::asio::ip::tcp::endpoint& endpoint) {
  LogRecord(logging::status) << "Opening session: " << endpoint.address().to_string();
  handle_->connect(endpoint);
  handle_->setBufferOptions();
  fill_ = std::make_unique<GatherBufferSessionRaw>(handle_);
  inFlight_ = std::make_unique<GatherBufferSessionRaw>(handle_);
  pool_.setHandle(handle_);
}

void TcpIpSessionRaw::closeTransport() noexcept { handle_->closeSocket(); }

}  // namespace vantrel
