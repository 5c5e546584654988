#include "io/interface/ethernet/TransferBuffers.hpp"

#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstring>

#include "api/common/VQException.hpp"

namespace vantrel {

namespace asio = boost::asio;
using boost::system::error_code;

ReadBufferTcpIp::ReadBufferTcpIp(std::shared_ptr<HandleTcpIp> handle, std::uint64_t maxSize, Storage storage)
    : bytes_(storage && storage.use_count() == 1 && storage->size() >= maxSize ? std::move(storage) : nullptr),
      maxSize_(maxSize),
      handle_(std::move(handle)) {
  view_.start = bytes_ ? bytes_->data() : nullptr;
  view_.position = view_.start;
  view_.size = 0;
}

void ReadBufferTcpIp::ensureStorage() {
  if (bytes_) return;
  bytes_ = std::make_shared<ReceiveBytes>(maxSize_);
  view_.start = bytes_->data();
  view_.position = view_.start;
}

void ReadBufferTcpIp::startRead(char* into, std::uint64_t n) {
  auto record = transfer_.record;
  record->reset();
  const auto generation = record->generation;
  handle_->socket().async_read_some(
      asio::buffer(into, n), [record, generation, keep = bytes_](const error_code& ec, std::size_t transferred) {
        if (record->generation != generation) return;
        record->complete(ec.value(), transferred);
      });
  transfer_.pending = true;
}

void ReadBufferTcpIp::readAsync(std::uint64_t n) {
  if (transfer_.pending) VQ_THROW(VQIOException("Transfer is still pending!"));
  if (n > maxSize_) VQ_THROW(VQIOException("Requested a too large data package."));
  ensureStorage();
  base_ = 0;
  view_.size = n;
  view_.position = view_.start;
  startRead(bytes_->data(), n);
}

void ReadBufferTcpIp::extendAsync(std::uint64_t n) {
  if (transfer_.pending) VQ_THROW(VQIOException("Transfer is still pending!"));
  if (n > maxSize_ || !bytes_ || n > bytes_->size() - view_.size) {
    VQ_THROW(VQIOException("Requested a too large data package."));
  }
  base_ = view_.size;
  startRead(bytes_->data() + base_, n);
}

void ReadBufferTcpIp::applyReceived(std::uint64_t bytes) noexcept {
  const std::uint64_t room = std::max(capacity(), maxSize_) - base_;
  view_.size = base_ + (bytes <= room ? bytes : room);
  if (base_ == 0) view_.position = view_.start;
  base_ = 0;
}

void ReadBufferTcpIp::resetView() noexcept {
  base_ = 0;
  view_.size = 0;
  view_.position = view_.start;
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
  const auto generation = record->generation;
  asio::async_write(handle_->socket(), storage->gather,
                    [record, generation, keep = storage](const error_code& ec, std::size_t transferred) {
                      if (record->generation != generation) return;
                      record->complete(ec.value(), transferred);
                    });
  transfer_.pending = true;
}

}  // namespace vantrel
