#include "io/interface/ethernet/TransferBuffers.hpp"

#include <boost/asio/write.hpp>

#include "api/common/VQException.hpp"

namespace vantrel {

namespace asio = boost::asio;
using boost::system::error_code;

ReadBufferTcpIp::ReadBufferTcpIp(std::shared_ptr<HandleTcpIp> handle, std::uint64_t maxSize, Storage storage)
    : bytes_(storage && storage.use_count() == 1 && storage->size() == maxSize
                 ? std::move(storage)
                 : std::make_shared<ReceiveBytes>(maxSize)),
      maxSize_(maxSize),
      handle_(std::move(handle)) {
  view_.start = bytes_->data();
  view_.position = view_.start;
  view_.size = 0;
}

void ReadBufferTcpIp::readAsync(std::uint64_t n) {
  if (transfer_.pending) VQ_THROW(VQIOException("Transfer is still pending!"));
  if (n > maxSize_) VQ_THROW(VQIOException("Requested a too large data package."));
  view_.size = n;
  view_.position = view_.start;
  auto record = transfer_.record;
  record->reset();
  const auto generation = record->generation;
  handle_->socket().async_read_some(
      asio::buffer(bytes_->data(), n),
      [record, generation, keep = bytes_](const error_code& ec, std::size_t transferred) {
        if (record->generation != generation) return;
        record->complete(ec.value(), transferred);
      });
  transfer_.pending = true;
}

void ReadBufferTcpIp::applyReceived(std::uint64_t bytes) noexcept {
  view_.size = bytes <= maxSize_ ? bytes : maxSize_;
  view_.position = view_.start;
}

void ReadBufferTcpIp::resetView() noexcept {
  view_.size = 0;
  view_.position = view_.start;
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
