// The kernel connections of one broker and the routing of first path
// elements ("vq", dev<number>) to them. The index owns every connection and
// cleans itself up: when a connection reports its end, its routes and then
// the connection itself are removed. Lives on the broker's loop thread; no
// locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <kj/async.h>

#include "api/common/NodePath.hpp"
#include "device/common/DeviceSerial.hpp"
#include "io/protocol/capnp/orchestrator/OrchestratorProtocol.hpp"
#include "io/protocol/session/broker/pathindex/PathIndex.hpp"
#include "io/protocol/session/client-async/AsyncClientConnection.hpp"

namespace vantrel {

namespace detail {
// The value of a routing node: the kernel that serves the element.
struct IndexingNode {
  KernelUid uid;                                // nil until routed
  AsyncClientConnection* connection = nullptr;  // owned by the index; null until routed
};
}  // namespace detail

using ConnectionRef = std::reference_wrapper<AsyncClientConnection>;
using ConnectionsByUid = std::map<KernelUid, ConnectionRef>;

// Told of a kernel connection that ended and was removed: its uid, the
// connection (no longer registered or routed; destroyed after the call
// unless the observer took it, to read what it received before its end)
// and the first path elements it served (none when memory ran out while
// they were listed).
using RemovedKernelObserver = std::function<void(
    const KernelUid& uid, std::unique_ptr<AsyncClientConnection>& connection, const std::vector<std::string>& routes)>;

class ConnectionsIndex {
 public:
  ConnectionsIndex();
  // Cancels the end waits first, so no removal runs while the index goes.
  ~ConnectionsIndex();
  ConnectionsIndex(const ConnectionsIndex&) = delete;
  ConnectionsIndex& operator=(const ConnectionsIndex&) = delete;

  AsyncClientConnection* find(const KernelUid& uid) const;
  // The uid under which the connection is registered; none when it is not
  // (any more). Compares addresses only: the connection may be gone.
  std::optional<KernelUid> uidOf(const AsyncClientConnection* connection) const noexcept;
  AsyncClientConnection* findDeviceConnection(const DeviceSerial& serial);
  // The kernels routed for the path's first element (a "*" in it matches
  // several routes; no element matches all); ordered by uid, each once.
  ConnectionsByUid serversForPath(const NodePath& path);
  // Every registered connection.
  std::vector<ConnectionRef> all() const;
  bool empty() const noexcept { return connections_.empty(); }
  // Registers the connection unless the uid is registered already (then the
  // given connection and its end promise are dropped and the registered one
  // stays). `ended` settles when the connection has ended; it must not fail.
  // Memory that runs out while its end is put under watch registers nothing
  // (the connection and the promise are dropped) and raises that failure.
  void addConnection(const KernelUid& uid, std::unique_ptr<AsyncClientConnection> connection, kj::Promise<void> ended);
  // Routes the element to a registered kernel; a uid without a connection is
  // logged at debug and changes nothing. A later route replaces an earlier one.
  void addRoute(std::string_view element, const KernelUid& uid);
  void addRoute(const DeviceSerial& serial, const KernelUid& uid);
  // Removes every route to the kernel (with the subtrees below them), then
  // the connection; the observer hears of it between the two (and may keep
  // the connection). Memory that runs out fails none of it: the routes then
  // lead nowhere (their nodes may stay, routing nothing, until routed
  // again), the connection is unregistered all the same and the observer
  // told, without the route list when it could not be made.
  void removeConnection(const KernelUid& uid);
  // The path texts of the routing nodes that name the kernel, in pre-order.
  std::vector<std::string> routesTo(const KernelUid& uid);
  // Called on the loop thread for every connection removed because it ended
  // (not for those destroyed with the index). It must not throw.
  void onRemoved(RemovedKernelObserver observer) { observer_ = std::move(observer); }

 private:
  class FatalErrors : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& exception) override;
  };

  RemovedKernelObserver observer_;  // declared first: outlives the tasks that call it
  std::unordered_map<KernelUid, std::unique_ptr<AsyncClientConnection>, KernelUidHash> connections_;
  PathIndex<detail::IndexingNode> routing_;
  FatalErrors errorHandler_;
  kj::Own<kj::TaskSet> tasks_;
};

}  // namespace vantrel
