// Which kernel connection serves a path, a set of paths or a device. Learns
// the kernels from the orchestrator on demand, has them connected by the
// factory and routes first path elements to them: "vq" to the orchestrator's
// own kernel, dev<number> to the kernel the orchestrator names for a device.
// Lives on the broker's loop thread; every promise it returns refers to it
// and must be dropped before it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "io/protocol/capnp/orchestrator/OrchestratorProtocol.hpp"
#include "io/protocol/session/broker/client/BrokerRouter.hpp"

namespace vantrel {

namespace kj_asio {
class RpcClient;
}

class BrokerConnectionManager {
 public:
  virtual ~BrokerConnectionManager() = default;
  // The kernels that serve the path, ordered by uid; empty when the path
  // names no device and matches no route.
  virtual kj_asio::Hopefully<std::vector<ConnectionRef>> getServersForPath(const NodePath& path) = 0;
  // The kernels that serve any of the paths, each once, ordered by uid.
  virtual kj_asio::Hopefully<std::vector<ConnectionRef>> getServersForPaths(const NodePaths& paths) = 0;
  // The kernel that serves the device (asking the orchestrator when it is
  // not routed yet).
  virtual kj_asio::Hopefully<ConnectionRef> getServerFor(const DeviceSerial& serial,
                                                         const DeviceInterface& interface) = 0;
  // Every kernel connection registered now.
  virtual std::vector<ConnectionRef> allConnections() = 0;
  // Whether any kernel connection is registered now (without listing them:
  // every poll asks).
  virtual bool hasConnections() = 0;
  // Told of every kernel whose connection ended, once it is no longer
  // listed (BrokerRouter::onKernelLost).
  virtual void onKernelLost(KernelLossObserver observer) = 0;
  // Whether the connection is registered now, and the kernel of one that is
  // (none when it is not); compared by address only, the connection may be
  // gone (BrokerRouter::isRegistered, BrokerRouter::describe).
  virtual bool isRegistered(const AsyncClientConnection* connection) = 0;
  virtual std::optional<KernelDescription> describe(const AsyncClientConnection* connection) = 0;
};

class MainBrokerConnectionManager {
 public:
  // Connects the orchestrator's own kernel and routes "vq" to it, then
  // yields the manager; any failure yields the error and no manager. With
  // the link the orchestrator's capability runs on, a request whose send
  // runs out of memory part-way ends that link as a failure of this process
  // (kj_asio::sendEndingLinkOnOwnFailure); the link must outlive the manager.
  static kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> launch(
      vantrel_capnp::Orchestrator::Client orchestrator, std::unique_ptr<AsyncClientConnectionFactory> factory,
      VQAPIVersion_enum apiVersion, kj_asio::RpcClient* link = nullptr);
};

}  // namespace vantrel
