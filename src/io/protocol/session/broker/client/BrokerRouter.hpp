// Connects the kernels the orchestrator reports, registers them in the
// connections index and routes path elements to them. Lives on the broker's
// loop thread.
#pragma once

#include <memory>
#include <string_view>

#include "io/protocol/session/broker/client/ConnectionsIndex.hpp"
#include "io/protocol/session/client-async/AsyncClientConnectionFactory.hpp"

namespace vantrel {

// Asks the factory for a connected connection to the kernel (its protocol
// always given).
kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> callMakeAsyncConnection(
    AsyncClientConnectionFactory& factory, const KernelDescriptor& kernel, VQAPIVersion_enum level);

class BrokerRouter {
 public:
  BrokerRouter(std::unique_ptr<AsyncClientConnectionFactory> factory, VQAPIVersion_enum apiVersion);
  BrokerRouter(const BrokerRouter&) = delete;
  BrokerRouter& operator=(const BrokerRouter&) = delete;

  // Connects the kernel and registers it; yields the registered connection
  // (when another connection to the same kernel was registered meanwhile,
  // that one; the new one is discarded) or the factory's error. The promise
  // refers to the router and must be dropped before it.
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

 private:
  std::unique_ptr<AsyncClientConnectionFactory> factory_;
  ConnectionsIndex connections_;
  VQAPIVersion_enum apiVersion_;
};

}  // namespace vantrel
