// The receive buffer and the write half of a send batch. Internal header
// (pulls in Boost.Asio); only transport sources include it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "io/interface/ethernet/HandleTcpIp.hpp"
#include "io/interface/ethernet/ReceiveView.hpp"
#include "io/interface/ethernet/TransferWait.hpp"

namespace vantrel {

// An allocator whose value-initialisation leaves the bytes as they are: a
// receive buffer is only ever read where a read has written it, so zeroing a
// megabyte per buffer would only fault in pages that may never carry data.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ReceiveBytes = std::vector<char, UninitializedAllocator<char>>;

// One receive buffer on which one read at a time is kept outstanding. Its
// bytes are allocated once at full size (not zeroed) and shared with the
// read handler.
class ReadBufferTcpIp {
 public:
  using Storage = std::shared_ptr<ReceiveBytes>;

  // Takes over `storage` when it is given, unshared and already of full size
  // (bytes of a buffer the pool dropped earlier), instead of allocating a
  // fresh megabyte.
  ReadBufferTcpIp(std::shared_ptr<HandleTcpIp> handle, std::uint64_t maxSize, Storage storage = nullptr);
  ReadBufferTcpIp(const ReadBufferTcpIp&) = delete;
  ReadBufferTcpIp& operator=(const ReadBufferTcpIp&) = delete;

  // Starts one read of at most n bytes.
  void readAsync(std::uint64_t n);
  // After a finished read: the received size becomes `bytes`, the read
  // position goes to the start.
  void applyReceived(std::uint64_t bytes) noexcept;
  // Size 0, read position at the start.
  void resetView() noexcept;

  ReceiveView& view() noexcept { return view_; }
  TransferState& transfer() noexcept { return transfer_; }
  bool readDone() const noexcept { return transfer_.record->done; }
  std::uint64_t maxSize() const noexcept { return maxSize_; }
  // The bytes, for reuse by a later buffer once this one is gone.
  const Storage& storage() const noexcept { return bytes_; }

 private:
  ReceiveView view_;
  Storage bytes_;
  std::uint64_t maxSize_;
  TransferState transfer_;
  std::shared_ptr<HandleTcpIp> handle_;
};

// Segments of a send batch and the gather list of its write, shared with the
// write handler so that they outlive every write still in flight.
struct GatherStorage {
  std::vector<std::vector<char>> segments;
  std::vector<boost::asio::const_buffer> gather;
};

class WriteBufferTcpIp {
 public:
  explicit WriteBufferTcpIp(std::shared_ptr<HandleTcpIp> handle) : handle_(std::move(handle)) {}

  // Builds the gather list from the first `count` segments and starts one
  // write of all of it.
  void write(const std::shared_ptr<GatherStorage>& storage, std::uint64_t count);
  void throwIfTransferPending() const;

  TransferState& transfer() noexcept { return transfer_; }
  HandleTcpIp& handle() noexcept { return *handle_; }

 private:
  TransferState transfer_;
  std::shared_ptr<HandleTcpIp> handle_;
};

}  // namespace vantrel
