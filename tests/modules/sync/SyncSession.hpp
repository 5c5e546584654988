// Sessions of the sync module tests at a chosen API level.
#pragma once

#include <cstdint>
#include <memory>

#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel::testing {

// Unconnected; servers of the TQ2 family take API level 1 only.
std::unique_ptr<ClientSession> makeSyncSession(std::uint16_t port, int apiLevel);

}  // namespace vantrel::testing
