#include "io/protocol/session/broker/client/BrokerRouter.hpp"

#include <exception>
#include <new>

#include "io/protocol/session/broker/client/BrokerTexts.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

std::string kernelAddress(const KernelDescriptor& kernel) { return kernel.host + ":" + std::to_string(kernel.port); }

// The closing line of a kernel whose end was awaited. Written into the
// record (which never throws), so that memory that runs out cannot fail the
// wait that removes the kernel.
void logDisconnection(const KernelDescriptor& kernel) {
  LogRecord(logging::info) << "Closing connection to data server at " << kernel.host << ':' << kernel.port;
}

// The closing line, then the failure of the wait; never throws (the failure
// then goes without its text).
void logDisconnectException(const KernelDescriptor& kernel, const std::exception_ptr& failure) {
  logDisconnection(kernel);
  LogRecord record(logging::debug);
  record << "The wait for data-server " << kernel.host << ':' << kernel.port
         << " disconnection completed with an exception. Will assume the data-server "
            "disconnected anyway. The exception was: ";
  try {
    if (failure) record << kj_asio::detail::convertToVQException(failure).what();
  } catch (...) {
    // Memory ran out while the failure was put into words.
  }
}

}  // namespace

kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> callMakeAsyncConnection(
    AsyncClientConnectionFactory& factory, const KernelDescriptor& kernel, VQAPIVersion_enum level) {
  return factory.makeAsyncConnection(kernel.host, kernel.port, level, kernel.protocol);
}

BrokerRouter::BrokerRouter(std::unique_ptr<AsyncClientConnectionFactory> factory, VQAPIVersion_enum apiVersion)
    : factory_(std::move(factory)), apiVersion_(apiVersion) {
  connections_.onRemoved([this](const KernelUid& uid, std::unique_ptr<AsyncClientConnection>& connection,
                                const std::vector<std::string>& routes) { noteRemoved(uid, connection, routes); });
}

std::string BrokerRouter::addressOf(const KernelUid& uid) const {
  auto known = addresses_.find(uid);
  return known != addresses_.end() ? known->second : toString(uid);
}

void BrokerRouter::noteRemoved(const KernelUid& uid, std::unique_ptr<AsyncClientConnection>& connection,
                               const std::vector<std::string>& routes) {
  // The address is taken out of the table, not copied: the loss is told
  // even when memory has run out.
  auto known = addresses_.extract(uid);
  std::string unknown;
  if (!known) {
    try {
      unknown = toString(uid);
    } catch (const std::bad_alloc&) {
      // Told without an address.
    }
  }
  const std::string& address = known ? known.mapped() : unknown;
  try {
    // A link that a failure of this process closed lost no server: a
    // reconnect that fails keeps its own words.
    if (!connection->endedByOwnFailure() && lostKernels_.size() < kLostKernelsHeld) {
      lostKernels_[uid] = broker_texts::kernelLost(address, routes);
    }
  } catch (...) {
    // Memory ran out: a later connect that fails keeps the factory's words.
  }
  if (lossObserver_) lossObserver_(KernelLoss{*connection, address, routes, connection});
}

std::optional<KernelDescription> BrokerRouter::describe(const AsyncClientConnection* connection) {
  const std::optional<KernelUid> uid = connections_.uidOf(connection);
  if (!uid) return std::nullopt;
  return KernelDescription{addressOf(*uid), connections_.routesTo(*uid)};
}

kj_asio::Hopefully<ConnectionRef> BrokerRouter::newConnection(const KernelDescriptor& kernel) {
  using Made = utils::ts::ExceptionOr<std::unique_ptr<AsyncClientConnection>>;
  return callMakeAsyncConnection(*factory_, kernel, apiVersion_)
      .then([this, uid = kernel.uid](Made&& made) -> Made {
        auto lost = lostKernels_.find(uid);
        if (!made.hasException() || lost == lostKernels_.end()) return std::move(made);
        // The call that made this attempt met the kernel's loss; a failure
        // of ours (memory) stays what it is.
        try {
          try {
            std::rethrow_exception(made.exception());
          } catch (const std::bad_alloc&) {
            return std::move(made);
          } catch (const kj_asio::OwnLoopFailureException&) {
            return std::move(made);
          } catch (const std::exception& failure) {
            LogRecord(logging::debug) << "The lost data server could not be connected again: " << failure.what();
          } catch (...) {}
          VQ_THROW(VQIOConnectionResetException(lost->second));
        } catch (...) {
          return Made::fromCurrentException();
        }
      })
      .then(kj_asio::ifOk([this, kernel](std::unique_ptr<AsyncClientConnection>&& connection) -> ConnectionRef {
        lostKernels_.erase(kernel.uid);
        auto ended = connection->onDisconnect().then(
            [kernel](utils::ts::ExceptionOr<void>&& result) {
              if (!result.hasException()) {
                logDisconnection(kernel);
                return;
              }
              logDisconnectException(kernel, result.exception());
            },
            [kernel](kj::Exception&& exception) {
              logDisconnectException(kernel, std::make_exception_ptr(kj::mv(exception)));
            });
        addresses_.try_emplace(kernel.uid, kernelAddress(kernel));
        connections_.addConnection(kernel.uid, std::move(connection), kj::mv(ended));
        // The registered connection, which is not the new one when another
        // request for the same kernel completed first.
        return std::ref(*connections_.find(kernel.uid));
      }));
}

kj_asio::Hopefully<ConnectionRef> BrokerRouter::getConnection(const KernelDescriptor& kernel) {
  if (AsyncClientConnection* known = connections_.find(kernel.uid)) {
    return utils::ts::ExceptionOr<ConnectionRef>(std::ref(*known));
  }
  return newConnection(kernel);
}

}  // namespace vantrel
