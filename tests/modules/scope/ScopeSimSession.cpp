// Sessions over a binmsg connection at a chosen API level, in a translation
// unit of their own (the connection's element-type alias and the node
// model's enumeration of the same name cannot meet in one file).
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel::testing {

std::unique_ptr<ClientSession> makeScopeSession(std::uint16_t port, std::int32_t apiLevel) {
  return std::make_unique<ClientSession>("127.0.0.1", port, std::make_unique<BinmsgConnection>(), apiLevel);
}

}  // namespace vantrel::testing
