// A capability with no methods, for the peer of an RPC link in tests: every
// call on it is unimplemented.
#pragma once

#include <cstdint>

#include <capnp/capability.h>

namespace vantrel::testing {

class EmptyServer final : public capnp::Capability::Server {
 public:
  DispatchCallResult dispatchCall(std::uint64_t interfaceId, std::uint16_t methodId,
                                  capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer>) override {
    return internalUnimplemented("EmptyServer", interfaceId, methodId);
  }
};

}  // namespace vantrel::testing
