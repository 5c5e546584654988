/*
 * Builds a session that takes ownership of a new binmsg connection, and returns it without
 * connecting.
 */
#include "BenchModuleSession.hpp"

#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"

namespace vantrel::bench {

std::unique_ptr<ClientSession> makeUnconnectedModuleSession() {
  return std::make_unique<ClientSession>("127.0.0.1", 0, std::make_unique<BinmsgConnection>(), 5);
}

}  // namespace vantrel::bench
