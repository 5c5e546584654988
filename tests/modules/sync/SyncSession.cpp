// A session at a chosen API level over a binmsg connection, in a translation
// unit of its own (the connection interface and the node model both name an
// enumeration alike).
#include "modules/sync/SyncSession.hpp"

#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"

namespace vantrel::testing {

std::unique_ptr<ClientSession> makeSyncSession(std::uint16_t port, int apiLevel) {
  return std::make_unique<ClientSession>("127.0.0.1", port, std::make_unique<BinmsgConnection>(), apiLevel);
}

}  // namespace vantrel::testing
