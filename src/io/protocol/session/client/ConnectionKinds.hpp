// The kinds of data-server connection the connection factories make.
#pragma once

#include <cstdint>

namespace vantrel {

// What a synchronous connection request asks for.
enum class ServerKind : std::uint32_t {
  Automatic = 0,  // binmsg first, the broker when binmsg is refused
  Binmsg = 1,
  Broker = 2,
};

// The protocol a data server (or kernel) speaks; the orchestrator reports the
// same values.
enum class WireProtocol : std::uint32_t {
  Binmsg = 0,
  Capnp = 1,
};

}  // namespace vantrel
