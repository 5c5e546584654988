// Sessions of test modules over a binmsg connection to the simulated server,
// made in a translation unit of their own (the connection interface's
// element-type alias and the node model's enumeration of the same name cannot
// meet in one file).
#pragma once

#include <cstdint>
#include <memory>

#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel::testing {

// Unconnected; port 0 gives a session that is never connected.
std::unique_ptr<ClientSession> makeModuleSession(std::uint16_t port);

}  // namespace vantrel::testing
