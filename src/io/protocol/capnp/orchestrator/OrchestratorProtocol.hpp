// The orchestrator protocol: the greeting block an orchestrator sends before
// the RPC traffic, and the conversions between the wire values of the
// Orchestrator interface and the library's description of one kernel.
#pragma once

#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "device/common/DeviceInterface.hpp"
#include "io/protocol/session/client/ConnectionKinds.hpp"
#include "utils/TypedValue.hpp"
#include "vantrel/orchestrator/orchestrator_protocol.capnp.h"

namespace vantrel {

// The 16-byte identity of a data-server kernel; ordered byte by byte.
struct KernelUidTag {};
using KernelUid = utils::TypedValue<boost::uuids::uuid, KernelUidTag>;

// Hashes the 16 bytes (for unordered containers of kernels).
struct KernelUidHash {
  std::size_t operator()(const KernelUid& uid) const noexcept;
};

// The standard 36-character lower-case form, for log texts.
std::string toString(const KernelUid& uid);

// Where a kernel listens, who it is and what it speaks.
struct KernelDescriptor {
  std::string host;
  std::uint16_t port = 0;
  KernelUid uid;
  WireProtocol protocol = WireProtocol::Binmsg;
  std::uint16_t auxValue = 0;  // carried along, not interpreted
};

namespace capnp_orchestrator {

inline constexpr std::size_t kGreetingSize = 256;
// Reader limits of the RPC link to an orchestrator.
inline constexpr std::uint64_t kTraversalLimitWords = 8388608;
inline constexpr int kNestingLimit = 64;

// The 256-byte greeting block: one JSON line padded with spaces. Built once.
const std::string& orchestratorGreeting();

// A set of several interfaces goes out as unknown.
vantrel_capnp::DeviceInterface toCapnp(std::uint32_t deviceInterface);
// Raises VQException "Unknown client wire protocol" for values other than 0 and 1.
WireProtocol fromCapnp(vantrel_capnp::WireProtocol protocol);
// Raises on a uid that is not 16 bytes (0x801F) or an unknown protocol; a
// field outside the received sections reads as 0.
KernelDescriptor fromCapnp(vantrel_capnp::KernelInfo::Reader info);

// The kernel an answer names. No result: logged, ApiInternalException
// "Received non-conformant response from orchestrator."; tag 0: the kernel
// converted as above; any other tag: ApiServerException 0x800E with the
// error's message. A union tag outside the received data reads as 0.
KernelDescriptor kernelFromResult(bool hasResult, vantrel_capnp::KernelInfoResult::Reader result);

}  // namespace capnp_orchestrator
}  // namespace vantrel
