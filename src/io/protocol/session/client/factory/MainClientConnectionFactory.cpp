#include "io/protocol/session/client/factory/MainClientConnectionFactory.hpp"

#include "api/common/VQException.hpp"
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "io/protocol/session/broker/client/AutoConnection.hpp"
#include "io/protocol/session/broker/client/BrokerClientConnection.hpp"
#include "io/protocol/session/client-async/BlockingConnectionAdapter.hpp"
#include "logging/Logging.hpp"
#include "utils/kj/Executor.hpp"
#include "utils/kj/KjIoContextThread.hpp"

namespace vantrel {

MainClientConnectionFactory::~MainClientConnectionFactory() = default;

std::unique_ptr<ClientConnectionFactory> MainClientConnectionFactory::clone() const {
  auto copy = std::make_unique<MainClientConnectionFactory>(brokerTimeout_);
  copy->ioThread_ = ioThread_;
  return copy;
}

MainClientConnectionFactory::IoThread MainClientConnectionFactory::sharedIoThread() {
  // A failure on the loop thread fails the connections that live on it, never
  // the host process. A loop that cannot start is raised here (a VQException
  // with the system error), so the connect that needed it fails.
  if (!ioThread_) ioThread_ = kj_asio::startIoContextThread(kThreadName, kj_asio::loggingExceptionHandler());
  return ioThread_;
}

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeBlockingBrokerConnection() {
  LogRecord(logging::trace) << "Connection will run in a separate thread";
  auto executor = kj_asio::makeExecutor(kj_asio::ExecutorOptions(sharedIoThread()));
  auto& io = executor.ioProvider();
  std::unique_ptr<AsyncClientConnection> broker = std::make_unique<BrokerClientConnection>(io.network(), io.timer());
  return std::make_unique<BlockingConnectionAdapter>(std::move(executor), std::move(broker), brokerTimeout_);
}

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeClientConnection(ServerKind kind) {
  switch (kind) {
    case ServerKind::Broker:
      LogRecord(logging::trace) << "Will create a new broker connection";
      return makeBlockingBrokerConnection();
    case ServerKind::Binmsg: return makeClientConnection(WireProtocol::Binmsg);
    case ServerKind::Automatic: {
      LogRecord(logging::trace) << "Will create a new auto connection";
      sharedIoThread();  // started before the clone, so that the clone shares it
      return std::make_unique<AutoConnection>(clone());
    }
  }
  VQ_THROW(VQException("Cannot create connection. Unknown server kind."));
}

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeClientConnection(WireProtocol protocol) {
  switch (protocol) {
    case WireProtocol::Binmsg:
      LogRecord(logging::trace) << "Will create a new binmsg connection";
      return std::make_unique<BinmsgConnection>();
    case WireProtocol::Capnp:
      LogRecord(logging::trace) << "Will create a new capnp connection";
      return makeBlockingBrokerConnection();
  }
  VQ_THROW(VQException("Cannot create connection. Unknown wire protocol."));
}

}  // namespace vantrel
