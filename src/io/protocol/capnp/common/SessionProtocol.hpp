// Shared pieces of the session protocol: the kernel's greeting block, the
// client identifier and the complex-number conversion.
#pragma once

#include <complex>
#include <cstdint>
#include <string>

#include <capnp/blob.h>
#include <capnp/common.h>
#include <boost/uuid/uuid.hpp>

#include "vantrel/session/session_protocol.capnp.h"

namespace vantrel::capnp_session {

// Bytes of the greeting block a kernel sends before the RPC traffic.
inline constexpr std::size_t kGreetingSize = 256;
// Reader limits of the RPC link to a kernel.
inline constexpr std::uint64_t kTraversalLimitWords = 125000000;
inline constexpr int kNestingLimit = 64;

// The 256-byte greeting block: one JSON line padded with spaces. Built once.
const std::string& kernelGreeting();

// Copies the UUID's 16 bytes into a Data field the caller initialised with 16 bytes.
void toCapnp(const boost::uuids::uuid& uuid, capnp::Data::Builder data);
// A 16-byte Data as UUID; another length raises VQException kInvalidArgument.
boost::uuids::uuid fromCapnp(capnp::Data::Reader data);
// A complex sent with a shorter data section reads its missing fields as 0.
std::complex<double> fromCapnp(vantrel_capnp::Complex::Reader complex);

// A fresh random (version 4) client identifier.
boost::uuids::uuid newClientId();

}  // namespace vantrel::capnp_session
