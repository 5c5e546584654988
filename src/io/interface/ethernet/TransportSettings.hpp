// Endpoint and time limits of the binmsg TCP transport. Free of Boost.Asio so
// that the connection layer can open sessions without the socket headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vantrel {

// A resolved TCP endpoint: numeric IPv4 or IPv6 address text and port.
struct TcpEndpoint {
  std::string address;
  std::uint16_t port = 0;
};

struct TransportSettings {
  // Upper bound of the blocking connect; a silent address must not hang the caller.
  std::chrono::milliseconds connectTimeout{15000};
  // Upper bound of the blocking hello line read (the reply time-out).
  std::chrono::milliseconds lineTimeout{15000};
  // Longest line `readLine` accepts before it gives up (untrusted peer).
  std::size_t maxLineLength = 1u << 20;
  // After this long a transfer wait logs a timeout and switches to polling.
  std::chrono::milliseconds watchPeriod{10000};
  // A transfer still unfinished this long after its wait began is abandoned:
  // the socket is closed and VQTimeoutException raised.
  std::chrono::milliseconds transferLimit{120000};
  // Pause between polls once a wait has timed out (5 ms); replaceable in tests.
  std::function<void(std::chrono::milliseconds)> pause;
};

}  // namespace vantrel
