// The factory of a C API connection: binmsg connections on the caller's
// thread, broker connections on one "capnp_conn" loop thread that the factory
// starts on first need and shares with its clones made after that. One
// factory object serves one thread at a time.
#pragma once

#include <chrono>
#include <memory>

#include "io/protocol/session/client-async/BlockingConnectionAdapter.hpp"
#include "io/protocol/session/client/ClientConnectionFactory.hpp"

namespace vantrel {

namespace kj_asio {
class KjIoContextThread;
}
namespace threading {
template <class T>
class RunnableOwner;
}

class MainClientConnectionFactory final : public ClientConnectionFactory {
 public:
  static constexpr const char* kThreadName = "capnp_conn";

  // brokerTimeout bounds every operation of a broker connection, the connect
  // included (an automatic connection waits that long on a binmsg-only server
  // that refused its binmsg hello).
  explicit MainClientConnectionFactory(
      std::chrono::milliseconds brokerTimeout = BlockingConnectionAdapter::kDefaultTimeout)
      : brokerTimeout_(brokerTimeout) {}
  ~MainClientConnectionFactory() override;

  // Shares the loop thread as it is now, and the broker time-out.
  std::unique_ptr<ClientConnectionFactory> clone() const override;
  // Automatic: an AutoConnection over a clone (the loop thread starts first,
  // so the clone shares it); binmsg: a BinmsgConnection; broker: a
  // BrokerClientConnection behind a BlockingConnectionAdapter (the broker
  // time-out per operation) on the loop thread.
  std::unique_ptr<ClientConnection> makeClientConnection(ServerKind kind) override;
  // Binmsg: a BinmsgConnection; capnp: the broker connection, as for the
  // broker kind.
  std::unique_ptr<ClientConnection> makeClientConnection(WireProtocol protocol) override;

 private:
  using IoThread = std::shared_ptr<threading::RunnableOwner<kj_asio::KjIoContextThread>>;
  IoThread sharedIoThread();
  std::unique_ptr<ClientConnection> makeBlockingBrokerConnection();

  std::chrono::milliseconds brokerTimeout_;
  IoThread ioThread_;
};

}  // namespace vantrel
