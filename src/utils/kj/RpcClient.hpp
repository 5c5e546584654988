// One client-side two-party RPC connection over one TCP stream. The server
// first sends a greeting block of a known size, which is read whole and
// discarded before the RPC traffic starts.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include <capnp/capability.h>
#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "utils/kj/ClientVatNetwork.hpp"
#include "utils/kj/Hopefully.hpp"

namespace vantrel::kj_asio {

class RpcClient {
 public:
  // Resolves host:port, connects, reads exactly greetingSize bytes (none
  // when 0) and sets up the RPC system. Every failure (lookup, refused
  // connection, a stream that ends inside the greeting) rejects the promise
  // with the failing step's KJ exception.
  static kj::Promise<std::unique_ptr<RpcClient>> launch(kj::Network& network, kj::StringPtr host, std::uint16_t port,
                                                        capnp::ReaderOptions options, std::uint64_t greetingSize);

  RpcClient(kj::Own<kj::AsyncIoStream> stream, capnp::ReaderOptions options);
  ~RpcClient();

  // The server's bootstrap capability.
  capnp::Capability::Client bootstrap();
  // Resolves when the connection ends; a failure becomes the error
  // "Unexpected exception while waiting for disconnection: <description>".
  // Each call gets its own branch; the promise must not outlive the client.
  Hopefully<void> onDisconnect();
  // True once the RPC system is ending or has ended the connection.
  bool ended() const noexcept { return network_.ending(); }
  // True once a failure of this process ended it (see ClientVatNetwork).
  bool endedByOwnFailure() const noexcept { return network_.endedByOwnFailure(); }
  // Ends the connection as a failure of this process (see ClientVatNetwork).
  void endAfterOwnFailure() noexcept { network_.endAfterOwnFailure(); }
  // For the teardown of what uses the link, just before the client itself
  // goes: nothing more is sent, and the capabilities and questions released
  // from here on take no memory to release (see ClientVatNetwork).
  void discardSends() noexcept { network_.discardSends(); }

 private:
  kj::Own<kj::AsyncIoStream> stream_;
  ClientVatNetwork network_;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpcSystem_;
  kj::ForkedPromise<void> disconnected_;
};

// request.send() over the link's RPC system; a throw for lack of memory ends
// the link first (endAfterOwnFailure): such a send may have done part of its
// work there (a question taken that the peer never saw, and that it would be
// told to finish), so nothing more goes out on a state the peer does not
// share. Rethrows the failure; `link` null: only sends.
template <class Request>
auto sendEndingLinkOnOwnFailure(Request& request, RpcClient* link) {
  try {
    return request.send();
  } catch (const std::bad_alloc&) {
    if (link != nullptr) link->endAfterOwnFailure();
    throw;
  } catch (const kj::Exception& exception) {
    if (link != nullptr && madeByOwnFailure(exception)) link->endAfterOwnFailure();
    throw;
  }
}

}  // namespace vantrel::kj_asio
