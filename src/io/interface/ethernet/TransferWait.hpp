// Completion records of asynchronous transfers, the wait that watches them on
// the calling thread, and the mapping of transfer errors to exceptions.
// Free of Boost.Asio.
#pragma once

#include <cstdint>
#include <memory>

namespace vantrel {

class HandleTcpIp;
class ReadBufferTcpIp;

// Outcome of one transfer. Shared between its buffer or batch and the
// handlers of the transfer and of the watch timer, so a handler that runs
// late never touches freed memory.
struct EventHandleTcpIp {
  bool done = true;
  std::uint64_t bytes = 0;
  std::int32_t error = 0;  // value of the I/O error code, 0 on success
  bool timedOut = false;
  // Bumped at every reset so that handlers of an earlier transfer (or a
  // cancelled watch) can tell they no longer concern the current one.
  std::uint64_t generation = 0;

  void reset() noexcept {
    done = false;
    bytes = 0;
    error = 0;
    timedOut = false;
    ++generation;
  }
  void complete(std::int32_t errorValue, std::uint64_t transferred) noexcept {
    done = true;
    error = errorValue;
    bytes = transferred;
  }
};

// Per buffer or batch: outstanding-transfer mark, remembered timeout and the
// completion record.
struct TransferState {
  bool pending = false;
  bool timedOutMark = false;
  std::shared_ptr<EventHandleTcpIp> record = std::make_shared<EventHandleTcpIp>();
};

// Waits on the calling thread until the transfer of `state` has finished and
// raises its error. `operation` is "Read" or "Write"; for reads pass the
// buffer, whose received size is then applied.
void waitAsync(TransferState& state, HandleTcpIp& handle, const char* operation, ReadBufferTcpIp* buffer = nullptr);

// Raises the exception for a failed transfer; never returns. Every socket
// error means the connection is gone: VQIOConnectionResetException when the
// peer reset or closed it, VQIOConnectionLostException for any other.
[[noreturn]] void handleError(std::int32_t errorValue, const char* operation, ReadBufferTcpIp* buffer);

}  // namespace vantrel
