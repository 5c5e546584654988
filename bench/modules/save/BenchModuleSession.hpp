// The session of a benchmark module: a binmsg connection that is never
// opened. Made in a translation unit of its own, because the connection
// interface's element-type alias and the node model's enumeration of the
// same name cannot meet in one file.
#pragma once

#include <memory>

#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel::bench {

// Unconnected (port 0): the module runs its steps without a data server.
std::unique_ptr<ClientSession> makeUnconnectedModuleSession();

}  // namespace vantrel::bench
