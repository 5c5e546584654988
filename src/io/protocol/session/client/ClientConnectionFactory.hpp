// Makes unconnected synchronous connections of a kind or for a protocol.
#pragma once

#include <memory>

#include "io/protocol/session/client/ClientConnection.hpp"
#include "io/protocol/session/client/ConnectionKinds.hpp"
#include "utils/Clonable.hpp"

namespace vantrel {

class ClientConnectionFactory : public utils::Clonable<ClientConnectionFactory> {
 public:
  ~ClientConnectionFactory() override = default;
  // Raises VQException "Cannot create connection. Unknown server kind."
  // before making anything.
  virtual std::unique_ptr<ClientConnection> makeClientConnection(ServerKind kind) = 0;
  // Raises VQException "Cannot create connection. Unknown wire protocol."
  // before making anything.
  virtual std::unique_ptr<ClientConnection> makeClientConnection(WireProtocol protocol) = 0;
};

}  // namespace vantrel
