#include "io/session/TcpIpSessionRaw.hpp"

#include <cstring>

#include "api/common/VQException.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

// ---------------------------------------------------------------- send batch

GatherBufferSessionRaw::GatherBufferSessionRaw(std::shared_ptr<HandleTcpIp> handle)
    : writer_(std::move(handle)) {}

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
  if (buffers_.size() >= session_protocol::TemporaryBuffers::kFirstId) VQ_THROW(VQIOInternalException("Too many receive buffers in use."));
  // The bytes of the buffer dropped last are reused: a request/reply pattern
  // otherwise drops and recreates a megabyte buffer on nearly every call.
  buffers_.push_back(std::make_shared<ReadBufferTcpIp>(handle_, bufferSize_, std::move(spare_)));
  spare_.reset();
  states_.push_back(New);
}

void ReceivePool::startRead(std::size_t index) {
  pending_.push_back(index);
  buffers_[index]->readAsync(bufferSize_);
  states_[index] = ReadPending;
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

void ReceivePool::processReceived(std::deque<SessionRawSequence>& queue,
                                  session_protocol::StateEngine& reader) {
  // Poll: run ready handlers while the pending reads in order are complete.
  // A read that is already done needs no poll before it is looked at; the
  // poll happens at the first read still open (each poll is a system call).
  for (std::size_t j = 0;; ++j) {
    if (j >= pending_.size()) {
      handle_->pollOne();
      break;
    }
    if (!buffers_[pending_[j]]->readDone()) {
      handle_->pollOne();
      if (!buffers_[pending_[j]]->readDone()) break;
    }
    if (j + 1 >= pending_.size()) break;
  }
  // Collect finished reads in order; a failed read raises and stays in front.
  // Reads that finished before it are decoded first, so that what the peer
  // sent before the failure (an error reply, say) still reaches the queue.
  try {
    while (!pending_.empty() && buffers_[pending_.front()]->readDone()) {
      const std::size_t index = pending_.front();
      ReadBufferTcpIp& buffer = *buffers_[index];
      waitAsync(buffer.transfer(), *handle_, "Read", &buffer);
      states_[index] = Received;
      pending_.pop_front();
      ready_.push_back(index);
    }
  } catch (...) {
    decodeReady(queue, reader);
    throw;
  }
  // Shrink by one buffer per call.
  if (buffers_.size() >= kShrinkFrom && (states_.back() & 0xF) != 0) {
    spare_ = buffers_.back()->storage();
    buffers_.pop_back();
    states_.pop_back();
  }
  decodeReady(queue, reader);
}

void ReceivePool::decodeReady(std::deque<SessionRawSequence>& queue, session_protocol::StateEngine& reader) {
  while (!ready_.empty()) {
    const std::size_t index = ready_.front();
    ReadBufferTcpIp& buffer = *buffers_[index];
    reader.process(buffer.view(), queue, static_cast<std::uint16_t>(index));
    if (buffer.view().size != 0) {
      states_[index] = InUse;
    } else {
      buffer.resetView();
      states_[index] = Free;
    }
    ready_.pop_front();
  }
}

void ReceivePool::release(std::uint16_t index, session_protocol::StateEngine& reader) {
  if (index >= buffers_.size()) {
    reader.temporaryBuffers().release(index);
    return;
  }
  buffers_[index]->resetView();
  states_[index] = Free;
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
