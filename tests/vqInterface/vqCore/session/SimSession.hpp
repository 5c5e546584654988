// Sessions over a binmsg connection to the simulated server, made in a
// translation unit of their own: the connection interface's element-type
// alias and the node model's enumeration of the same name cannot meet in one
// file.
#pragma once

#include <cstdint>
#include <memory>

#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel::testing {

std::unique_ptr<ClientSession> makeSimSession(std::uint16_t port, ClientSessionOptions options = {});

}  // namespace vantrel::testing
