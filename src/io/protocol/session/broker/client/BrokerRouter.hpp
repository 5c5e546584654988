// Connects the kernels the orchestrator reports, registers them in the
// connections index and routes path elements to them. Lives on the broker's
// loop thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/protocol/session/broker/client/ConnectionsIndex.hpp"
#include "io/protocol/session/client-async/AsyncClientConnectionFactory.hpp"

namespace vantrel {

// Asks the factory for a connected connection to the kernel (its protocol
// always given).
kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> callMakeAsyncConnection(
    AsyncClientConnectionFactory& factory, const KernelDescriptor& kernel, VQAPIVersion_enum level);

// A kernel whose connection ended and was removed with its routes; valid
// during the observer's call only.
struct KernelLoss {
  const AsyncClientConnection& connection;  // alive during the call, no longer registered
  const std::string& address;               // "<host>:<port>" of the kernel
  const std::vector<std::string>& routes;   // the first path elements it served (none: memory ran out)
  // Owns `connection`, which is destroyed after the call unless the observer
  // takes it (to deliver what it received before its end).
  std::unique_ptr<AsyncClientConnection>& owned;
};
using KernelLossObserver = std::function<void(const KernelLoss&)>;

// A registered kernel as the session names it.
struct KernelDescription {
  std::string address;              // "<host>:<port>" of the kernel
  std::vector<std::string> routes;  // the first path elements it serves
};

class BrokerRouter {
 public:
  BrokerRouter(std::unique_ptr<AsyncClientConnectionFactory> factory, VQAPIVersion_enum apiVersion);
  BrokerRouter(const BrokerRouter&) = delete;
  BrokerRouter& operator=(const BrokerRouter&) = delete;

  // Connects the kernel and registers it; yields the registered connection
  // (when another connection to the same kernel was registered meanwhile,
  // that one; the new one is discarded) or the factory's error. A kernel
  // whose connection was lost and that cannot be connected again fails in
  // the words of its loss (VQIOConnectionResetException "Connection lost.
  // The data server at <address> serving <devices> disconnected."); the
  // factory's error is logged at debug. The promise refers to the router and
  // must be dropped before it.
  kj_asio::Hopefully<ConnectionRef> newConnection(const KernelDescriptor& kernel);
  // The registered connection of the kernel at once, or newConnection.
  kj_asio::Hopefully<ConnectionRef> getConnection(const KernelDescriptor& kernel);
  void addRoute(std::string_view element, const KernelUid& uid) { connections_.addRoute(element, uid); }
  void addRoute(const DeviceSerial& serial, const KernelUid& uid) { connections_.addRoute(serial, uid); }
  AsyncClientConnection* findDeviceConnection(const DeviceSerial& serial) {
    return connections_.findDeviceConnection(serial);
  }
  ConnectionsByUid serversForPath(const NodePath& path) { return connections_.serversForPath(path); }
  std::vector<ConnectionRef> allConnections() const { return connections_.all(); }
  bool hasConnections() const noexcept { return !connections_.empty(); }
  // Whether the connection is registered, and the kernel of a registered
  // one (none when it is not registered any more); compared by address only.
  bool isRegistered(const AsyncClientConnection* connection) const noexcept {
    return connections_.uidOf(connection).has_value();
  }
  std::optional<KernelDescription> describe(const AsyncClientConnection* connection);
  // Told, on the loop thread, of every kernel whose connection ended, once
  // it has been removed, also when memory runs out meanwhile; it must not
  // throw.
  void onKernelLost(KernelLossObserver observer) { lossObserver_ = std::move(observer); }

 private:
  void noteRemoved(const KernelUid& uid, std::unique_ptr<AsyncClientConnection>& connection,
                   const std::vector<std::string>& routes);
  std::string addressOf(const KernelUid& uid) const;

  std::unique_ptr<AsyncClientConnectionFactory> factory_;
  KernelLossObserver lossObserver_;             // before the index, whose tasks call it
  std::map<KernelUid, std::string> addresses_;  // of the registered kernels
  // The loss reports of kernels lost and not connected since (bounded).
  std::map<KernelUid, std::string> lostKernels_;
  static constexpr std::size_t kLostKernelsHeld = 64;
  ConnectionsIndex connections_;
  VQAPIVersion_enum apiVersion_;
};

}  // namespace vantrel
