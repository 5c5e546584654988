/*
 * Supplies the server's side of the opening exchange and decides which protocol level a client
 * gets. The reply line is parsed from front to back, its revision is split into a version, and
 * that version is compared with the minimum. A refused reply leaves by exception, so a returned
 * bool means the client was accepted.
 */
#include "io/protocol/session/binmsg/server/HelloServer.hpp"

#include <boost/lexical_cast.hpp>
#include <string_view>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel::session_protocol {

std::string HelloVersion::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::string serverHelloBanner() { return "vqDataServer V23.02 revision 230241338, vantrel data server interface\r\n"; }

bool checkClientHelloReply(const std::string& line) {
  LogRecord(logging::debug) << "Binary protocol handshake client reply: '" << line << "', length=" << line.size();
  // Whole-line match of: proto bin( v4)?(?: r([0-9]+))?
  std::string_view rest(line);
  bool v4 = false;
  std::string revision;
  bool matched = rest.substr(0, 9) == "proto bin";
  if (matched) {
    rest.remove_prefix(9);
    if (rest.substr(0, 3) == " v4") {
      v4 = true;
      rest.remove_prefix(3);
    }
    // A bare " r" stays in `rest`, so "proto bin r" fails as an unknown reply and not as one
    // without a revision.
    if (rest.substr(0, 2) == " r" && rest.size() > 2) {
      rest.remove_prefix(2);
      while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
        revision += rest.front();
        rest.remove_prefix(1);
      }
    }
    // Leftover characters refuse the line, even a trailing carriage return.
    matched = rest.empty();
  }
  if (!matched) {
    VQ_THROW(VQIOException("Unknown client reply in binary protocol handshake: " + line));
  }
  if (revision.empty()) {
    VQ_THROW(VQIOException(
        "Client reply in binary protocol handshake does not contain revision number. Client is too old, min v" +
        kHelloMinimumClient.toString() + " required."));
  }
  // The revision packs major in the top 8 bits, minor in the next 8 and build in the low 16: 41650
  // gives 0.0.41650 and just passes, while 65536 gives 0.1.0.
  const auto packed = static_cast<std::uint32_t>(boost::lexical_cast<std::int32_t>(revision));
  const HelloVersion client{packed >> 24, (packed >> 16) & 0xFF, packed & 0xFFFF};
  if (client < kHelloMinimumClient) {
    VQ_THROW(VQIOException("Client version " + client.toString() + " is too old, min " +
                           kHelloMinimumClient.toString() + " required."));
  }
  if (v4) {
    LogRecord(logging::status) << "Client version " << client.toString()
                               << ". Enabled protocol extensions for vqAPI v4+";
  } else {
    LogRecord(logging::status) << "Client version " << client.toString() << ". Using basic protocol for vqAPI v1";
  }
  return v4;
}

std::vector<char> helloAckBody() {
  std::vector<char> body;
  // Each part goes out low byte first; build 41338 (0xA17A) becomes 7A A1.
  for (std::uint64_t v : {kHelloLibraryVersion.major, kHelloLibraryVersion.minor, kHelloLibraryVersion.build}) {
    body.push_back(static_cast<char>(v & 0xFF));
    body.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return body;
}

}  // namespace vantrel::session_protocol
