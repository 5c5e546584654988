// The session over a binmsg connection lives in a file of its own: the
// connection interface's element-type alias and the node model's enumeration
// of the same name cannot meet in one translation unit.
#include <memory>

#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel::testing {

std::unique_ptr<ClientSession> makeSettingsSimSession(std::uint16_t port) {
  return std::make_unique<ClientSession>("127.0.0.1", port, std::make_unique<BinmsgConnection>(), 5,
                                         ClientSessionOptions{});
}

}  // namespace vantrel::testing
