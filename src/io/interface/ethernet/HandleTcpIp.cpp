#include "io/interface/ethernet/HandleTcpIp.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "utils/RetryInterrupted.hpp"

namespace vantrel {

namespace asio = boost::asio;
using boost::system::error_code;

HandleTcpIp::HandleTcpIp(TransportSettings settings)
    : settings_(std::move(settings)), context_(1), socket_(context_), timer_(context_) {}

HandleTcpIp::~HandleTcpIp() {
  error_code ignored;
  timer_.cancel();
  if (socket_.is_open()) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

std::size_t HandleTcpIp::pollOne() {
  context_.restart();
  return context_.poll_one();
}

std::size_t HandleTcpIp::runOne() {
  context_.restart();
  return context_.run_one();
}

std::size_t HandleTcpIp::runOneFor(std::chrono::milliseconds limit) {
  context_.restart();
  return context_.run_one_for(limit);
}

std::size_t HandleTcpIp::runOneUntil(std::chrono::steady_clock::time_point deadline) {
  context_.restart();
  return context_.run_one_until(deadline);
}

bool HandleTcpIp::waitReadable(std::chrono::steady_clock::time_point deadline) {
  // A closed socket has nothing to wait for: the read reports the failure.
  if (!socket_.is_open()) return true;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Rounded up, so that a wait never ends before its deadline.
    const auto ms = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    pollfd p{socket_.native_handle(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the read report the failure
    if (r == 0 && ms == 0) return false;
    if (r == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

HandleTcpIp::ReceiveNow HandleTcpIp::receiveNow(char* into, std::size_t n) {
  ReceiveNow result;
  if (!socket_.is_open()) {
    result.error = asio::error::operation_aborted;
    return result;
  }
  const ssize_t got = utils::retryInterrupted([&] { return ::recv(socket_.native_handle(), into, n, MSG_DONTWAIT); });
  if (got > 0) {
    result.bytes = static_cast<std::size_t>(got);
  } else if (got == 0) {
    result.error = asio::error::eof;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    result.wouldBlock = true;
  } else {
    result.error = errno;
  }
  return result;
}

void HandleTcpIp::connect(const asio::ip::tcp::endpoint& endpoint) {
  // Open and option failures pass as system_error; the session reports them.
  socket_.open(endpoint.protocol());
  socket_.set_option(asio::ip::tcp::no_delay(true));
  socket_.set_option(asio::socket_base::reuse_address(true));

  struct Progress {
    bool connected = false;
    error_code result;
    bool timerDone = false;
    bool timedOut = false;
  };
  error_code result;
  try {
    auto progress = std::make_shared<Progress>();
    socket_.async_connect(endpoint, [progress](const error_code& ec) {
      progress->result = ec;
      progress->connected = true;
    });
    timer_.expires_after(settings_.connectTimeout);
    timer_.async_wait([progress](const error_code& ec) {
      progress->timerDone = true;
      if (!ec) progress->timedOut = true;
    });
    while (!progress->connected) {
      runOne();
      if (progress->timedOut && !progress->connected) {
        error_code ignored;
        socket_.close(ignored);  // aborts the connect; its handler runs next
      }
    }
    timer_.cancel();
    while (!progress->timerDone) runOne();
    result = progress->result;
    if (result == asio::error::operation_aborted && progress->timedOut) result = asio::error::timed_out;
  } catch (const std::bad_alloc&) {
    // asio's handler memory (a C allocation) ran out: a failure of this
    // process, not of the connection. Boost throws it as a boost::exception.
    throw;
  } catch (const boost::exception&) {
    VQ_THROW(VQSocketException("Unknown error occurred during TCP connection"));
  } catch (const boost::system::system_error&) {
    VQ_THROW(VQSocketException("Unknown error occurred during TCP connection"));
  }
  if (result) {
    error_code ignored;
    socket_.close(ignored);
    VQ_THROW(VQSocketException(result.message()));
  }
  // Reads that wait for readiness first take the bytes with a synchronous
  // read, which must report "would block" rather than block on a spurious
  // wake-up. Asynchronous operations are not affected.
  socket_.non_blocking(true);
}

void HandleTcpIp::setBufferOptions() {
  socket_.set_option(asio::socket_base::send_buffer_size(0x100000));
  socket_.set_option(asio::socket_base::receive_buffer_size(0x100000));
  asio::socket_base::send_buffer_size sendSize;
  asio::socket_base::receive_buffer_size receiveSize;
  asio::ip::tcp::no_delay noDelay;
  socket_.get_option(sendSize);
  socket_.get_option(receiveSize);
  socket_.get_option(noDelay);
  LogRecord(logging::debug) << "Send buffer size (SOL_SOCKET/SO_SNDBUF): " << sendSize.value();
  LogRecord(logging::debug) << "Receive buffer size (SOL_SOCKET/SO_RCVBUF): " << receiveSize.value();
  LogRecord(logging::debug) << "No delay (IPPROTO_TCP/TCP_NODELAY): " << std::boolalpha << noDelay.value();
}

std::string HandleTcpIp::readLine() {
  struct Progress {
    explicit Progress(std::size_t limit) : buffer(limit) {}
    asio::streambuf buffer;
    bool done = false;
    std::size_t length = 0;
    error_code result;
    bool timerDone = false;
    bool timedOut = false;
  };
  auto progress = std::make_shared<Progress>(settings_.maxLineLength);
  progress->buffer.prepare(std::min<std::size_t>(128, settings_.maxLineLength));
  asio::async_read_until(socket_, progress->buffer, '\n', [progress](const error_code& ec, std::size_t n) {
    progress->result = ec;
    progress->length = n;
    progress->done = true;
  });
  timer_.expires_after(settings_.lineTimeout);
  timer_.async_wait([progress](const error_code& ec) {
    progress->timerDone = true;
    if (!ec) progress->timedOut = true;
  });
  while (!progress->done) {
    runOne();
    if (progress->timedOut && !progress->done) {
      // A peer that never finishes its line must not hold the caller; the
      // stream is unusable after a partial line, so the socket goes.
      closeSocket();
    }
  }
  timer_.cancel();
  while (!progress->timerDone) runOne();

  error_code result = progress->result;
  if (result == asio::error::operation_aborted && progress->timedOut) result = asio::error::timed_out;
  if (result) boost::throw_exception(boost::system::system_error(result, "read_until"));

  const auto data = progress->buffer.data();
  std::string line(asio::buffers_begin(data), asio::buffers_begin(data) + progress->length);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

void HandleTcpIp::closeSocket() noexcept {
  if (!socket_.is_open()) return;
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void HandleTcpIp::drain() noexcept {
  try {
    timer_.cancel();
    closeSocket();
    // With the socket closed and the timer cancelled every outstanding
    // operation completes at once; the bound only guards against surprises.
    context_.restart();
    context_.run_for(std::chrono::seconds(5));
  } catch (...) {
    // Destruction path: nothing sensible to report.
  }
}

}  // namespace vantrel
