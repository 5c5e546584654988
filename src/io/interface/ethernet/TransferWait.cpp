#include "io/interface/ethernet/TransferWait.hpp"

#include <boost/asio/error.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "api/common/VQException.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/interface/ethernet/TransferBuffers.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

void pauseFor(const TransportSettings& settings, std::chrono::milliseconds period) {
  if (settings.pause) {
    settings.pause(period);
  } else {
    std::this_thread::sleep_for(period);
  }
}

}  // namespace

void handleError(std::int32_t errorValue, const char* operation, ReadBufferTcpIp* buffer) {
  const std::string op = operation;
  switch (errorValue) {
    case 2:
      if (buffer != nullptr) buffer->resetView();
      // Value 2 is the end of the stream: the peer closed the connection.
      VQ_THROW(VQIOConnectionResetException(std::string(kConnectionLostText) + " Remote error " +
                                            std::string("boost::asio::error::eof (the peer closed the connection)") +
                                            " during waitAsync() of " + op + "."));
    case 104:
      VQ_THROW(VQIOConnectionResetException("Connection reset by peer. Error " +
                                            std::string("boost::asio::error::connection_reset")));
    default:
      if (buffer != nullptr) buffer->resetView();
      VQ_THROW(VQIOConnectionLostException(std::string(kConnectionLostText) + " " + op + " error " +
                                           std::to_string(errorValue) + " during waitAsync()."));
  }
}

void waitAsync(TransferState& state, HandleTcpIp& handle, const char* operation, ReadBufferTcpIp* buffer) {
  EventHandleTcpIp& record = *state.record;
  if (state.pending) {
    state.pending = false;
    // A transfer whose handler already ran needs no poll: that would only
    // cost a system call on every request.
    if (!record.done) handle.pollOne();
    bool armed = false;
    const auto started = std::chrono::steady_clock::now();
    while (!record.done) {
      if (!armed) {
        auto& timer = handle.timer();
        timer.cancel();
        timer.expires_after(handle.settings().watchPeriod);
        std::shared_ptr<EventHandleTcpIp> shared = state.record;
        const auto generation = record.generation;
        timer.async_wait([shared, generation](const boost::system::error_code& ec) {
          // A cancelled watch, or one that belongs to an earlier transfer of
          // this record, must not mark the current transfer as timed out.
          if (ec == boost::asio::error::operation_aborted) return;
          if (shared->generation != generation) return;
          shared->timedOut = true;
          if (!shared->done) {
            LogRecord(logging::warning) << "Timeout is over but transfer is not marked as finished!";
          }
        });
        armed = true;
      }
      handle.runOne();
      if (!record.timedOut) continue;

      if (!state.timedOutMark) {
        LogRecord(logging::error) << "Timeout during TCP " << operation << ".";
        state.timedOutMark = true;
      }
      const auto limit = handle.settings().transferLimit;
      while (!record.done) {
        handle.pollOne();
        if (record.done) break;
        if (std::chrono::steady_clock::now() - started >= limit) {
          // Abandon the transfer: closing the socket aborts it, and its
          // handler completes the record with the abort on a later poll.
          LogRecord(logging::error) << "TCP " << operation << " did not complete within " << limit.count()
                                    << " ms. Closing the connection.";
          handle.closeSocket();
          state.pending = true;
          VQ_THROW(VQTimeoutException("Timeout during TCP " + std::string(operation) +
                                      ". The transfer did not complete within " + std::to_string(limit.count()) +
                                      " ms."));
        }
        pauseFor(handle.settings(), std::chrono::milliseconds(5));
      }
      break;
    }
    if (!record.timedOut) {
      if (armed) {
        handle.timer().cancel();
      } else if (state.timedOutMark) {
        LogRecord(logging::error) << "Recovered from timeout during TCP " << operation << ".";
        state.timedOutMark = false;
      }
    }
  }
  if (record.error != 0) handleError(record.error, operation, buffer);
  if (buffer != nullptr) buffer->applyReceived(record.bytes);
}

}  // namespace vantrel
