#include "modules/core/ModuleSimSession.hpp"

#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"

namespace vantrel::testing {

std::unique_ptr<ClientSession> makeModuleSession(std::uint16_t port) {
  return std::make_unique<ClientSession>("127.0.0.1", port, std::make_unique<BinmsgConnection>(), 5);
}

}  // namespace vantrel::testing
