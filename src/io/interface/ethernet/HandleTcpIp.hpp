// The binmsg session's grip on the operating system: one TCP socket, the I/O
// context that drives it and one steady-clock timer. No thread of its own:
// handlers run only inside pollOne/runOne on the calling thread.
// Internal header (pulls in Boost.Asio); only transport sources include it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "io/interface/ethernet/TransportSettings.hpp"

namespace vantrel {

class HandleTcpIp {
 public:
  explicit HandleTcpIp(TransportSettings settings = {});
  ~HandleTcpIp();
  HandleTcpIp(const HandleTcpIp&) = delete;
  HandleTcpIp& operator=(const HandleTcpIp&) = delete;

  // Opens the socket for the endpoint's family, sets TCP_NODELAY and
  // SO_REUSEADDR, and connects within the connect time-out.
  void connect(const boost::asio::ip::tcp::endpoint& endpoint);

  // Runs at most one ready handler without blocking.
  std::size_t pollOne();
  // Runs one handler, blocking until one is ready.
  std::size_t runOne();
  // Runs one handler, blocking until one is ready or the limit has passed.
  // Returns 0 without waiting when no operation is outstanding at all.
  std::size_t runOneFor(std::chrono::milliseconds limit);
  // As runOneFor, until the deadline.
  std::size_t runOneUntil(std::chrono::steady_clock::time_point deadline);
  // Waits, without running any handler, until the socket has bytes (or an
  // end or error) to read, or the deadline has passed; true when readable.
  // For waits in which the context has nothing else to do.
  bool waitReadable(std::chrono::steady_clock::time_point deadline);
  // One non-blocking read of at most n bytes into `into`, outside the
  // context: the bytes read; or none with `wouldBlock` when nothing was
  // there; or none with `error` set (asio's eof at the end of the stream,
  // operation_aborted on a closed socket, else the system's error number).
  struct ReceiveNow {
    std::size_t bytes = 0;
    int error = 0;
    bool wouldBlock = false;
  };
  ReceiveNow receiveNow(char* into, std::size_t n);
  // True after runOneFor returned because no operation was outstanding.
  bool outOfWork() const noexcept { return context_.stopped(); }

  // Sets and reads back the socket buffer sizes and logs them.
  void setBufferOptions();
  // Blocking read of one line within the line time-out; the newline is dropped.
  std::string readLine();
  // Shuts the socket down in both directions and closes it; errors ignored.
  void closeSocket() noexcept;
  // Runs every handler still outstanding after the socket was closed and the
  // timer cancelled, so no handler outlives the objects it refers to.
  void drain() noexcept;

  boost::asio::io_context& context() noexcept { return context_; }
  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
  boost::asio::steady_timer& timer() noexcept { return timer_; }
  const TransportSettings& settings() const noexcept { return settings_; }
  TransportSettings& settings() noexcept { return settings_; }

 private:
  TransportSettings settings_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
};

}  // namespace vantrel
