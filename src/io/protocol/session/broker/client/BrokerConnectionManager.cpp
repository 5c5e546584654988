/*
 * Finds the kernel connections that serve a path or a device, asking the orchestrator when the
 * router has no route yet. An answer from the orchestrator is parsed into a kernel descriptor, the
 * router connects to that kernel, and only then is a route added, so a failed attempt leaves no
 * route behind. launch runs this once for the self kernel before it hands out a manager; later
 * lookups repeat it for devices, or for the self kernel if its route has gone. The router owns the
 * connections' bookkeeping, and callers get references, not ownership.
 */
#include "io/protocol/session/broker/client/BrokerConnectionManager.hpp"

#include "io/protocol/session/broker/pathindex/PathIndexImpl.hpp"

#include <map>
#include <optional>

#include "logging/Logging.hpp"
#include "utils/kj/RpcClient.hpp"
#include "utils/kj/Signals.hpp"

namespace vantrel {

namespace {

using DescriptorResult = utils::ts::ExceptionOr<KernelDescriptor>;
// First path element of the self kernel's route. setupVqPathRouting registers it and
// doGetServersForPath compares against it, so both must use the same text.
const char* const kSelfKernelElement = "vq";

// One rule for the answers of getKernelInfo and getSelfKernelInfo.
template <class Response>
DescriptorResult parseResponse(Response&& response) {
  // kernelFromResult may throw on an answer it cannot use. Capturing that here keeps it a failed
  // result like a failed remote call, so the steps chained with ifOk are skipped either way.
  try {
    return DescriptorResult(capnp_orchestrator::kernelFromResult(response.hasResult(), response.getResult()));
  } catch (...) {
    return kj_asio::captureCurrentException<KernelDescriptor>();
  }
}

// A failed remote call.
DescriptorResult returnError(kj::Exception&& exception) { return DescriptorResult(kj_asio::linkFailure(exception)); }

// link_ is borrowed, not owned: the client behind it must outlive the manager.
class MainBrokerConnectionManagerImpl final : public BrokerConnectionManager {
 public:
  MainBrokerConnectionManagerImpl(vantrel_capnp::Orchestrator::Client orchestrator,
                                  std::unique_ptr<AsyncClientConnectionFactory> factory, VQAPIVersion_enum apiVersion,
                                  kj_asio::RpcClient* link)
      : router_(std::move(factory), apiVersion), orchestrator_(kj::mv(orchestrator)), link_(link) {}

  // The capability goes first; a failure releasing it is only logged.
  ~MainBrokerConnectionManagerImpl() noexcept override {
    // Members are destroyed after the destructor's body, outside any try in it, and an exception
    // leaving this noexcept destructor would end the process. Moving the capability into a local
    // makes its release happen inside the try.
    try {
      auto released = kj::mv(orchestrator_);
    } catch (const std::exception& exception) {
      LogRecord(logging::debug) << "Caught unexpected exception in DestructorCatcher: " << exception.what();
    } catch (...) {}
  }

  // Asks for the self kernel, connects to it and routes "vq" to its uid. It captures this, so the
  // manager must stay alive until the promise is done.
  kj_asio::Hopefully<void> setupVqPathRouting() {
    auto request = orchestrator_.getSelfKernelInfoRequest();
    return kj_asio::sendEndingLinkOnOwnFailure(request, link_)
        .then([](auto&& response) { return parseResponse(kj::mv(response)); }, returnError)
        .then(kj_asio::ifOk([this](KernelDescriptor&& kernel) {
          // The uid is copied into the inner lambda because the descriptor is gone by the time the
          // connection is ready.
          return router_.getConnection(kernel).then(
              kj_asio::ifOk([this, uid = kernel.uid](ConnectionRef) { router_.addRoute(kSelfKernelElement, uid); }));
        }));
  }

  kj_asio::Hopefully<std::vector<ConnectionRef>> getServersForPath(const NodePath& path) override {
    return doGetServersForPath(path).then(kj_asio::ifOk([](ConnectionsByUid&& map) { return toVector(map); }));
  }

  // Starts the lookups together and waits for their results. One failed path fails the whole call,
  // even if others found their kernels. Two paths of the same unrouted device send two requests,
  // since a route is added only when an answer has come in.
  kj_asio::Hopefully<std::vector<ConnectionRef>> getServersForPaths(const NodePaths& paths) override {
    auto lookups = kj::heapArrayBuilder<kj_asio::Hopefully<ConnectionsByUid>>(paths.size());
    for (const auto& path : paths) lookups.add(doGetServersForPath(path));
    return kj_asio::joinEach(lookups.finish()).then([](kj::Array<utils::ts::ExceptionOr<ConnectionsByUid>>&& results) {
      auto statuses = kj::heapArrayBuilder<utils::ts::ExceptionOr<void>>(results.size());
      for (auto& result : results) {
        // Reduces the results to success or failure for collapseResults; the maps stay in results
        // and are taken out only after that check.
        statuses.add(result.hasException() ? utils::ts::ExceptionOr<void>(result.exception())
                                           : utils::ts::ExceptionOr<void>());
      }
      auto collapsed = kj_asio::collapseResults(statuses.asPtr());
      if (collapsed.hasException()) {
        return utils::ts::ExceptionOr<std::vector<ConnectionRef>>(collapsed.exception());
      }
      ConnectionsByUid merged;
      // Keyed by uid, so a kernel that serves several paths is listed once: {A} and {A, B} give
      // two connections, not three.
      for (auto& result : results) merged.merge(std::move(result).get());
      return utils::ts::ExceptionOr<std::vector<ConnectionRef>>(toVector(merged));
    });
  }

  kj_asio::Hopefully<ConnectionRef> getServerFor(const DeviceSerial& serial,
                                                 const DeviceInterface& interface) override {
    // A device that already has a connection is answered without a remote call, and the requested
    // interface then plays no part.
    if (AsyncClientConnection* known = router_.findDeviceConnection(serial)) {
      return utils::ts::ExceptionOr<ConnectionRef>(std::ref(*known));
    }
    return askOrchestratorHelp(serial, static_cast<std::uint32_t>(interface))
        .then(kj_asio::ifOk([](std::pair<KernelUid, ConnectionRef>&& found) { return found.second; }));
  }

  std::vector<ConnectionRef> allConnections() override { return router_.allConnections(); }
  bool hasConnections() override { return router_.hasConnections(); }
  void onKernelLost(KernelLossObserver observer) override { router_.onKernelLost(std::move(observer)); }
  bool isRegistered(const AsyncClientConnection* connection) override { return router_.isRegistered(connection); }
  std::optional<KernelDescription> describe(const AsyncClientConnection* connection) override {
    return router_.describe(connection);
  }

 private:
  static std::vector<ConnectionRef> toVector(const ConnectionsByUid& map) {
    std::vector<ConnectionRef> out;
    out.reserve(map.size());
    for (const auto& entry : map) out.push_back(entry.second);
    return out;
  }

  // Tries the cheapest source first: existing routes, then the self kernel, then the orchestrator
  // by device serial. An empty map is a success that means nobody serves the path.
  kj_asio::Hopefully<ConnectionsByUid> doGetServersForPath(const NodePath& path) {
    ConnectionsByUid known = router_.serversForPath(path);
    if (!known.empty()) return utils::ts::ExceptionOr<ConnectionsByUid>(std::move(known));
    PathTokens tokens = tokenizePath(path.str());
    // The emptiness test must come first, as begin() of an empty list cannot be read. The self
    // kernel is asked for by its own request, not by a serial, so this case is settled before the
    // path is parsed as a device.
    if (!tokens.empty() && tokens.begin()->get() == kSelfKernelElement) {
      // The self kernel went away: connect it again rather than lose /vq for
      // the rest of the session.
      return setupVqPathRouting().then(kj_asio::ifOk([this, path]() { return router_.serversForPath(path); }));
    }
    // Optional so that the serial can be built inside the try and still be used after it.
    std::optional<DeviceSerial> serial;
    try {
      serial.emplace(DeviceSerial::fromPath(path.str()));
    } catch (const VQException&) {
      // A path that names no device and matches no route: nobody serves it.
      return utils::ts::ExceptionOr<ConnectionsByUid>(ConnectionsByUid());
    }
    // A path does not say which interface to use, so the unknown interface is sent.
    return askOrchestratorHelp(*serial, DEVICE_INTERFACE_UNKNOWN)
        .then(kj_asio::ifOk([](std::pair<KernelUid, ConnectionRef>&& found) {
          ConnectionsByUid one;
          one.emplace(found.first, found.second);
          return one;
        }));
  }

  // Shared by lookups by path and by serial. It returns the uid with the connection because the
  // path lookup needs the key for its map.
  kj_asio::Hopefully<std::pair<KernelUid, ConnectionRef>> askOrchestratorHelp(const DeviceSerial& serial,
                                                                              std::uint32_t interface) {
    auto request = orchestrator_.getKernelInfoRequest();
    request.initDevice().setSerial(serial.toString());
    auto selector = request.initInterface();
    selector.setType(capnp_orchestrator::toCapnp(interface));
    selector.setFlag(false);
    return kj_asio::sendEndingLinkOnOwnFailure(request, link_)
        .then([](auto&& response) { return parseResponse(kj::mv(response)); }, returnError)
        .then(kj_asio::ifOk([this, serial](KernelDescriptor&& kernel) {
          return router_.getConnection(kernel).then(
              kj_asio::ifOk([this, serial, uid = kernel.uid](ConnectionRef connection) {
                router_.addRoute(serial, uid);
                return std::pair<KernelUid, ConnectionRef>(uid, connection);
              }));
        }));
  }

  BrokerRouter router_;
  vantrel_capnp::Orchestrator::Client orchestrator_;
  kj_asio::RpcClient* link_;  // of the orchestrator's capability; may be null
};

}  // namespace

kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> MainBrokerConnectionManager::launch(
    vantrel_capnp::Orchestrator::Client orchestrator, std::unique_ptr<AsyncClientConnectionFactory> factory,
    VQAPIVersion_enum apiVersion, kj_asio::RpcClient* link) {
  auto manager =
      std::make_unique<MainBrokerConnectionManagerImpl>(kj::mv(orchestrator), std::move(factory), apiVersion, link);
  // Called while manager still holds the pointer; the move below changes only the owner, not the
  // object's address, so the this captured by the setup stays valid. The continuation owns the
  // manager while the setup runs and destroys it if that fails, so no manager without a self
  // kernel is handed out.
  auto setup = manager->setupVqPathRouting();
  return setup.then(kj_asio::ifOk([manager = std::move(manager)]() mutable -> std::unique_ptr<BrokerConnectionManager> {
    return std::move(manager);
  }));
}

}  // namespace vantrel
