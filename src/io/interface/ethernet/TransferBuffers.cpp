#include "io/interface/ethernet/TransferBuffers.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "api/common/VQException.hpp"
#include "utils/RetryInterrupted.hpp"
#include "utils/SharedOwnership.hpp"

namespace vantrel {

namespace asio = boost::asio;
using boost::system::error_code;

void* mapStorage(std::size_t bytes) {
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  return at;
}

void unmapStorage(void* at, std::size_t bytes) noexcept { ::munmap(at, bytes); }

ReadBufferTcpIp::ReadBufferTcpIp(std::shared_ptr<HandleTcpIp> handle, std::uint64_t maxSize, Storage storage)
    : bytes_(storage && soleOwner(storage) && !storage->empty() ? std::move(storage) : nullptr),
      maxSize_(maxSize),
      handle_(std::move(handle)) {
  view_.start = bytes_ ? bytes_->data() : nullptr;
  view_.position = view_.start;
  view_.size = 0;
}

void ReadBufferTcpIp::ensureStorage(std::uint64_t n) {
  if (capacity() >= n) return;
  // Only at the start of a plain read: nothing in the old bytes is kept.
  bytes_ = std::make_shared<ReceiveBytes>(n);
  view_.start = bytes_->data();
  view_.position = view_.start;
}

namespace {

// Completion of a read that waits for readiness first: takes what has arrived
// with one non-blocking read, or waits again after a spurious wake-up. The
// socket outlives every handler (it is a member of the handle that owns the
// I/O context); a closed one aborts the read.
struct ReadWhenReady {
  asio::ip::tcp::socket* socket;
  std::shared_ptr<EventHandleTcpIp> record;
  std::uint64_t generation;
  ReadBufferTcpIp::Storage keep;
  char* into;
  std::size_t n;

  void operator()(const error_code& ec) {
    if (record->generation != generation) return;
    if (ec) {
      record->complete(ec.value(), 0);
      return;
    }
    error_code result = asio::error::operation_aborted;
    std::size_t got = 0;
    if (socket->is_open()) got = socket->read_some(asio::buffer(into, n), result);
    if (result == asio::error::would_block || result == asio::error::try_again) {
      asio::ip::tcp::socket& s = *socket;
      s.async_wait(asio::socket_base::wait_read, std::move(*this));
      return;
    }
    record->complete(result.value(), got);
  }
};

}  // namespace

void ReadBufferTcpIp::startRead(char* into, std::uint64_t n, bool waitFirst) {
  auto record = transfer_.record;
  record->reset();
  const auto generation = record->generation;
  requested_ = n;
  if (waitFirst) {
    // Nothing is registered with the context yet: a wait for the reply of a
    // request polls the socket itself and reads once bytes are there, which
    // costs no registration per request.
    deferred_ = true;
    deferredInto_ = into;
  } else {
    handle_->socket().async_read_some(
        asio::buffer(into, n), [record, generation, keep = bytes_](const error_code& ec, std::size_t transferred) {
          if (record->generation != generation) return;
          record->complete(ec.value(), transferred);
        });
  }
  transfer_.pending = true;
}

bool ReadBufferTcpIp::tryDeferredRead() {
  if (!deferred_) return transfer_.record->done;
  const HandleTcpIp::ReceiveNow got = handle_->receiveNow(deferredInto_, requested_);
  if (got.wouldBlock) return false;
  // Bytes, the end of the stream, a failure or a close: as the context's read
  // would have reported them.
  deferred_ = false;
  transfer_.record->complete(got.error, got.bytes);
  return true;
}

void ReadBufferTcpIp::armDeferred() {
  if (!deferred_) return;
  deferred_ = false;
  auto record = transfer_.record;
  handle_->socket().async_wait(
      asio::socket_base::wait_read,
      ReadWhenReady{&handle_->socket(), record, record->generation, bytes_, deferredInto_, requested_});
}

void ReadBufferTcpIp::readAsync(std::uint64_t n, bool waitFirst) {
  if (transfer_.pending) VQ_THROW(VQIOException("Transfer is still pending!"));
  if (n > maxSize_) VQ_THROW(VQIOException("Requested a too large data package."));
  ensureStorage(n);
  base_ = 0;
  view_.size = n;
  view_.position = view_.start;
  startRead(bytes_->data(), n, waitFirst);
}

void ReadBufferTcpIp::extendAsync(std::uint64_t n, bool waitFirst) {
  if (transfer_.pending) VQ_THROW(VQIOException("Transfer is still pending!"));
  if (n > maxSize_ || !bytes_ || n > bytes_->size() - view_.size) {
    VQ_THROW(VQIOException("Requested a too large data package."));
  }
  base_ = view_.size;
  startRead(bytes_->data() + base_, n, waitFirst);
}

void ReadBufferTcpIp::applyReceived(std::uint64_t bytes) noexcept {
  const std::uint64_t room = std::max(capacity(), maxSize_) - base_;
  view_.size = base_ + (bytes <= room ? bytes : room);
  filled_ = requested_ != 0 && bytes >= requested_;
  if (base_ == 0) view_.position = view_.start;
  base_ = 0;
}

void ReadBufferTcpIp::resetView() noexcept {
  base_ = 0;
  view_.size = 0;
  view_.position = view_.start;
}

void ReadBufferTcpIp::releaseStorage() noexcept {
  if (transfer_.pending || view_.size != 0) return;
  bytes_.reset();
  base_ = 0;
  view_.start = nullptr;
  view_.position = nullptr;
}

void ReadBufferTcpIp::shrinkDeferred() {
  if (!deferred_ || base_ != 0 || requested_ == 0 || capacity() <= requested_) return;
  bytes_ = std::make_shared<ReceiveBytes>(requested_);
  view_.start = bytes_->data();
  view_.position = view_.start;
  deferredInto_ = bytes_->data();
}

void ReadBufferTcpIp::grow(std::uint64_t bytes) {
  if (transfer_.pending) VQ_THROW(VQIOException("Transfer is still pending!"));
  if (bytes <= capacity()) return;
  auto larger = std::make_shared<ReceiveBytes>(bytes);
  const auto offset = view_.position - view_.start;
  if (view_.size > 0) std::memcpy(larger->data(), view_.start, view_.size);
  bytes_ = std::move(larger);
  view_.start = bytes_->data();
  view_.position = view_.start + offset;
}

namespace {

// Drops the first `n` bytes from the front of a gather list.
void skipWritten(std::vector<asio::const_buffer>& gather, std::size_t n) {
  std::size_t whole = 0;
  while (whole < gather.size() && n >= gather[whole].size()) {
    n -= gather[whole].size();
    ++whole;
  }
  gather.erase(gather.begin(), gather.begin() + static_cast<std::ptrdiff_t>(whole));
  if (!gather.empty()) gather.front() += n;
}

}  // namespace

std::size_t WriteBufferTcpIp::writeNow(const std::vector<asio::const_buffer>& gather, EventHandleTcpIp& record) {
#if defined(MSG_NOSIGNAL) && defined(MSG_DONTWAIT)
  asio::ip::tcp::socket& socket = handle_->socket();
  if (!socket.is_open() || gather.empty() || gather.size() > kMaxWriteSegments) return 0;
  std::array<iovec, kMaxWriteSegments> segments{};
  for (std::size_t i = 0; i < gather.size(); ++i) {
    segments[i].iov_base = const_cast<void*>(gather[i].data());
    segments[i].iov_len = gather[i].size();
  }
  msghdr message{};
  message.msg_iov = segments.data();
  message.msg_iovlen = gather.size();
  const ssize_t n =
      utils::retryInterrupted([&] { return ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  // The same error value the asynchronous write would have reported.
  record.complete(errno, 0);
  return 0;
#else
  (void)gather;
  (void)record;
  return 0;
#endif
}

void WriteBufferTcpIp::throwIfTransferPending() const {
  if (transfer_.pending) VQ_THROW(VQIOException("Transfer is still pending!"));
}

void WriteBufferTcpIp::write(const std::shared_ptr<GatherStorage>& storage, std::uint64_t count) {
  storage->gather.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto& segment = storage->segments[i];
    storage->gather.emplace_back(segment.empty() ? nullptr : segment.data(), segment.size());
  }
  throwIfTransferPending();
  auto record = transfer_.record;
  record->reset();
  transfer_.pending = true;
  // What the socket takes at once is written here: a request then costs one
  // system call, without registering for writability and running a
  // completion handler afterwards. Only the rest (a full socket buffer) goes
  // through the asynchronous write.
  const std::size_t total = boost::asio::buffer_size(storage->gather);
  const std::size_t written = writeNow(storage->gather, *record);
  if (record->done) return;
  if (written == total) {
    record->complete(0, total);
    return;
  }
  skipWritten(storage->gather, written);
  const auto generation = record->generation;
  try {
    asio::async_write(handle_->socket(), storage->gather,
                      [record, generation, written, keep = storage](const error_code& ec, std::size_t transferred) {
                        if (record->generation != generation) return;
                        record->complete(ec.value(), written + transferred);
                      });
  } catch (...) {
    // Nothing of the batch went out: no write is in flight, and the stream
    // is where it was. Otherwise the rest of a half-sent batch stays
    // pending, and its owner has to close the stream.
    if (written == 0) transfer_.pending = false;
    throw;
  }
}

}  // namespace vantrel
