// The factory of the broker's kernel connections: Cap'n Proto kernels get a
// CapnProtoConnection whose streamed values go into the broker's queue;
// binmsg kernels get a BinmsgConnection behind an AsyncConnectionAdapter.
// Borrows the loop's network and timer and the sink; the broker owns them and
// outlives the factory. Used on that loop's thread only.
#pragma once

#include "io/protocol/session/capnp/client/SessionEvents.hpp"
#include "io/protocol/session/client-async/AsyncClientConnectionFactory.hpp"

namespace kj {
class Network;
class Timer;
}  // namespace kj

namespace vantrel {

class MainAsyncClientConnectionFactory final : public AsyncClientConnectionFactory {
 public:
  MainAsyncClientConnectionFactory(kj::Network& network, kj::Timer& timer, ValueSink& sink);

  kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> makeAsyncConnection(
      const std::string& host, std::uint16_t port, VQAPIVersion_enum level,
      std::optional<WireProtocol> protocol) override;

 private:
  kj::Network& network_;
  kj::Timer& timer_;
  ValueSink& sink_;
};

}  // namespace vantrel
