/*
 * Chooses the kind of kernel connection from the wire protocol and starts it. No protocol gives a
 * broker connection, Capnp gives a Cap'n Proto connection that is also handed the value sink, and
 * any other value gives a blocking binmsg connection behind an adapter. Each branch returns the
 * promise of AsyncClientConnection::launch, so the caller receives the connection only through
 * that promise.
 */
#include "io/protocol/session/broker/client/MainAsyncClientConnectionFactory.hpp"

#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "io/protocol/session/broker/client/BrokerClientConnection.hpp"
#include "io/protocol/session/capnp/client/CapnProtoConnection.hpp"
#include "io/protocol/session/client-async/AsyncConnectionAdapter.hpp"
#include "logging/Logging.hpp"
#include "utils/kj/Executor.hpp"

namespace vantrel {

MainAsyncClientConnectionFactory::MainAsyncClientConnectionFactory(kj::Network& network, kj::Timer& timer,
                                                                   ValueSink& sink)
    : network_(network), timer_(timer), sink_(sink) {}

kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> MainAsyncClientConnectionFactory::makeAsyncConnection(
    const std::string& host, std::uint16_t port, VQAPIVersion_enum level, std::optional<WireProtocol> protocol) {
  if (!protocol) {
    LogRecord(logging::trace) << "Will create a new async broker connection";
    return AsyncClientConnection::launch<BrokerClientConnection>(host, port, level, network_, timer_);
  }
  // The empty case has returned above, so the optional holds a value here.
  if (*protocol == WireProtocol::Capnp) {
    LogRecord(logging::trace) << "Will create a new async capnp connection";
    return AsyncClientConnection::launch<CapnProtoConnection>(host, port, level, network_, timer_, sink_);
  }
  // Binmsg calls block; the adapter runs them off the loop and needs an
  // immediate executor on this thread.
  auto executor = kj_asio::makeExecutor(kj_asio::ExecutorOptions(kj_asio::AsyncBehavior::immediate));
  // Executor and connection are both moved in, so neither is shared with the factory.
  return AsyncClientConnection::launch<AsyncConnectionAdapter>(host, port, level, std::move(executor),
                                                               std::make_unique<BinmsgConnection>());
}

}  // namespace vantrel
