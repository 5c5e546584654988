// Makes connected asynchronous connections. Called on the thread whose KJ
// loop drives the connections it makes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "io/protocol/session/client-async/AsyncClientConnection.hpp"
#include "io/protocol/session/client/ConnectionKinds.hpp"

namespace vantrel {

class AsyncClientConnectionFactory {
 public:
  virtual ~AsyncClientConnectionFactory() = default;
  // Builds the connection for the protocol (none given: a broker connection)
  // and connects it; resolves with the connected object or the connect's
  // error, in which case nothing survives. Never throws for an unknown
  // protocol value (anything but Capnp is binmsg).
  virtual kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> makeAsyncConnection(
      const std::string& host, std::uint16_t port, VQAPIVersion_enum level, std::optional<WireProtocol> protocol) = 0;
};

}  // namespace vantrel
