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

// Pages for large receive storage, straight from the system; raises
// std::bad_alloc when none are left.
void* mapStorage(std::size_t bytes);
void unmapStorage(void* at, std::size_t bytes) noexcept;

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
  // Large storage is mapped from the system and unmapped when it goes, so
  // that bytes a quiet connection gives back leave the process instead of
  // staying resident in the allocator's arena.
  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kMappedFrom) return std::allocator<T>::allocate(n);
    return static_cast<T*>(mapStorage(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kMappedFrom) {
      std::allocator<T>::deallocate(p, n);
    } else {
      unmapStorage(p, n * sizeof(T));
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  // Address-checked builds keep every buffer on the checked heap, so that a
  // read past received bytes is caught.
  static constexpr std::size_t kMappedFrom = static_cast<std::size_t>(-1);
#else
  static constexpr std::size_t kMappedFrom = 256u * 1024u;
#endif
};

template <class T, class U>
bool operator==(const UninitializedAllocator<T>&, const UninitializedAllocator<U>&) noexcept {
  return true;
}

using ReceiveBytes = std::vector<char, UninitializedAllocator<char>>;

// One receive buffer on which one read at a time is kept outstanding. Its
// bytes (not zeroed) are allocated by the first read that needs them, at the
// size it asks for, so a buffer that never takes one costs nothing, and are
// shared with the read handler. A read asks
// for at most `maxSize` bytes; the storage may be larger (`grow`) so that a
// large message can be completed behind the bytes already in it.
class ReadBufferTcpIp {
 public:
  using Storage = std::shared_ptr<ReceiveBytes>;

  // Takes over `storage` when it is given, unshared and not empty (bytes of a
  // buffer the pool dropped earlier), instead of allocating afresh at the
  // first read.
  ReadBufferTcpIp(std::shared_ptr<HandleTcpIp> handle, std::uint64_t maxSize, Storage storage = nullptr);
  ReadBufferTcpIp(const ReadBufferTcpIp&) = delete;
  ReadBufferTcpIp& operator=(const ReadBufferTcpIp&) = delete;

  // Starts one read of at most n bytes at the start of the buffer. With
  // `waitFirst` the read is deferred (use it when the socket was just found
  // empty: an immediate read would fail): nothing is asked of the socket
  // until `tryDeferredRead` or `armDeferred`.
  void readAsync(std::uint64_t n, bool waitFirst = false);
  // Starts one read of at most n bytes behind the received bytes, which stay
  // as they are (read position included).
  void extendAsync(std::uint64_t n, bool waitFirst = false);
  // After a finished read: the received size becomes `bytes` (added to what
  // was there for an extending read); a plain read puts the read position at
  // the start.
  void applyReceived(std::uint64_t bytes) noexcept;
  // Size 0, read position at the start.
  void resetView() noexcept;
  // Enlarges the storage to `bytes`, keeping the received bytes and the read
  // position; only while no read is outstanding and nothing points into it.
  void grow(std::uint64_t bytes);

  // Gives the storage back (capacity 0; the next read allocates what it
  // needs). Only while no read is outstanding and nothing points into it;
  // otherwise it does nothing. Handlers of earlier reads that still hold a
  // share keep those bytes alive until they have run.
  void releaseStorage() noexcept;
  // A deferred plain read whose storage is larger than the read asks for
  // moves to storage of the asked size (nothing has been read into it yet);
  // otherwise it does nothing.
  void shrinkDeferred();

  // A deferred read: one non-blocking read now; true when that finished the
  // read (bytes, end of stream or an error), false when nothing was there.
  bool tryDeferredRead();
  // A deferred read: hands it to the I/O context, which reads once the socket
  // reports bytes (for waits that run the context for other work as well).
  void armDeferred();
  // Whether the outstanding read is deferred (not yet known to the context).
  bool deferred() const noexcept { return deferred_; }

  ReceiveView& view() noexcept { return view_; }
  TransferState& transfer() noexcept { return transfer_; }
  bool readDone() const noexcept { return transfer_.record->done; }
  // Whether the last finished read brought all it asked for (more may follow
  // at once); false before any.
  bool readFilled() const noexcept { return filled_; }
  std::uint64_t maxSize() const noexcept { return maxSize_; }
  // Bytes the storage holds (0 before the first read).
  std::uint64_t capacity() const noexcept { return bytes_ ? bytes_->size() : 0; }
  // The bytes, for reuse by a later buffer once this one is gone.
  const Storage& storage() const noexcept { return bytes_; }

 private:
  // Storage of at least n bytes for a plain read (allocated afresh if smaller).
  void ensureStorage(std::uint64_t n);
  void startRead(char* into, std::uint64_t n, bool waitFirst);

  ReceiveView view_;
  Storage bytes_;
  std::uint64_t maxSize_;
  // Received bytes kept in front of the outstanding read (extending reads).
  std::uint64_t base_ = 0;
  // Bytes asked for by the outstanding (or last) read, and whether it got them.
  std::uint64_t requested_ = 0;
  bool filled_ = false;
  // Deferred read: where it reads to and how much it may take.
  bool deferred_ = false;
  char* deferredInto_ = nullptr;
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
  // write of all of it. A failure that leaves transfer().pending false sent
  // nothing (the gather list takes memory only when it has less room than
  // `count`); one that leaves it true may have sent a part.
  void write(const std::shared_ptr<GatherStorage>& storage, std::uint64_t count);
  void throwIfTransferPending() const;

  TransferState& transfer() noexcept { return transfer_; }
  HandleTcpIp& handle() noexcept { return *handle_; }

  // Most segments one write gathers (a send batch holds at most 64).
  static constexpr std::size_t kMaxWriteSegments = 64;

 private:
  // Writes what the socket takes without blocking and returns the byte
  // count; a failure completes `record` with its error value instead.
  std::size_t writeNow(const std::vector<boost::asio::const_buffer>& gather, EventHandleTcpIp& record);

  TransferState transfer_;
  std::shared_ptr<HandleTcpIp> handle_;
};

}  // namespace vantrel
