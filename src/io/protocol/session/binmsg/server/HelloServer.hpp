// The accepting side of the binmsg hello: the banner a server writes, the
// check of the client's reply line and the body of the acknowledgement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::session_protocol {

// Version of this library as (major, minor, build).
struct HelloVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t build = 0;
  friend bool operator<(const HelloVersion& a, const HelloVersion& b) {
    if (a.major != b.major) return a.major < b.major;
    if (a.minor != b.minor) return a.minor < b.minor;
    return a.build < b.build;
  }
  std::string toString() const;
};

inline constexpr HelloVersion kHelloLibraryVersion{23, 2, 41338};
inline constexpr HelloVersion kHelloMinimumClient{0, 0, 41650};
inline constexpr std::uint16_t kHelloAckType = 1;

// The banner line, carriage return and newline included.
std::string serverHelloBanner();

// Checks the client's reply line (newline removed). Returns true when the
// client asked for the v4 extensions; raises VQIOException when the line is
// unknown, carries no revision or names a client that is too old.
bool checkClientHelloReply(const std::string& line);

// The 6-byte body of the acknowledgement: major, minor, build as u16.
std::vector<char> helloAckBody();

}  // namespace vantrel::session_protocol
