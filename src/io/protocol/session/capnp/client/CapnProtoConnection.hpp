// The asynchronous connection to one data-server kernel over the session
// protocol. Lives on the KJ loop thread whose network it was given; every
// operation and continuation runs there. Streamed values (subscriptions and
// getValueAsPollData) go into the sink given at construction; this
// connection's own poll is not served (reservedFlag is false).
//
// Operations that need the session throw ApiConnectionException "Not
// connected to a data server." from the call itself when unconnected.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "io/protocol/session/capnp/client/BasicAsyncCapnpConnection.hpp"
#include "io/protocol/session/client-async/AsyncClientConnection.hpp"
#include "utils/kj/RpcClient.hpp"
#include "utils/kj/Signals.hpp"

namespace vantrel {

// Subscriptions of one kernel connection, one per listed node path.
class SubscriptionManager {
 public:
  // The timer measures the grace of a released endpoint (see
  // noteRelease); it must outlive the manager.
  SubscriptionManager(BasicAsyncCapnpConnection& connection, ValueSink& sink, kj::Timer& timer);
  // How long the link may take to read as ended after the kernel let go of
  // a subscription's endpoint before that counts as the kernel's drop.
  static constexpr auto kReleaseGrace = 500 * kj::MILLISECONDS;
  // Lists the path (flags 135), refuses one that lists nothing, subscribes
  // every listed node not yet subscribed. A subscription whose stream broke
  // on a failed delivery ends by itself: it no longer counts as subscribed,
  // the kernel is told, and a warning says that it must be subscribed again.
  kj_asio::Hopefully<void> subscribe(const std::string& path);
  // Lists the path (flags 167), ends the subscriptions it covers and tells
  // the kernel in one request sent in the background (none when nothing was
  // subscribed); answers the ended paths in listing order.
  kj_asio::Hopefully<std::vector<std::string>> unsubscribe(const std::string& path);
  std::size_t size() const noexcept { return subscriptions_.size(); }

  static constexpr std::uint32_t kSubscribeListingFlags = 135;
  static constexpr std::uint32_t kUnsubscribeListingFlags = 167;

 private:
  // Set when the subscription's stream broke; held by its entry (and by the
  // subscribe in flight), so the endpoint's notice, which holds it weakly,
  // reaches only a subscription that is still here.
  using StopMark = std::shared_ptr<bool>;
  struct Subscription {
    SubscriptionLifetime lifetime;
    StopMark stopped;
    bool released = false;    // its endpoint was let go of (noteRelease)
    bool confirming = false;  // the grace of that release runs
  };
  // The subscription whose stream broke ends, if it still stands; `untold`:
  // the sink learns of it here (with the values lost not known).
  void endStopped(const std::string& node, const StopMark& stopped, bool untold);
  // The endpoint of the node was let go of while its subscription stood
  // (called from the endpoint's destructor): the kernel dropped it, or the
  // RPC system is taking the link down. Marks the subscription and wakes
  // the watch; allocates nothing.
  void noteRelease(const std::string& node, const std::weak_ptr<bool>& mark) noexcept;
  // Waits for the next noted release (on the loop, outside the endpoint's
  // destructor), then confirms each: a link that does not end within the
  // grace ends the subscription with the sink told; a link that ends
  // reports that end itself. Without memory for a wait, the subscription
  // ends at once.
  void watchReleases();
  void confirmReleases() noexcept;
  void stopStreaming(const std::string& node);

  BasicAsyncCapnpConnection& connection_;
  ValueSink& sink_;
  kj::Timer& timer_;
  std::map<std::string, Subscription> subscriptions_;
  // Wakes the watch of releases; null while none waits. Goes after the
  // tasks, so that the watch it would wake is gone by then.
  kj::Own<kj::PromiseFulfiller<void>> releaseNoted_;
  bool watchLost_ = false;  // the watch could not be set up again
  // Unsubscribe requests in flight and the watch of releases; destroyed
  // first, cancelling them.
  kj_asio::LoggingTaskSet tasks_;
  // Expires with this manager: an endpoint released later (the link's
  // teardown) finds no subscription to end.
  const std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// Record of the last connect attempt to a kernel: logs the attempt when made
// and "Disconnecting from Kernel at <address>" when released.
class KernelConnectionLog {
 public:
  static std::unique_ptr<KernelConnectionLog> connected(std::string address);
  static std::unique_ptr<KernelConnectionLog> failed(std::string address);
  ~KernelConnectionLog();
  KernelConnectionLog(const KernelConnectionLog&) = delete;
  KernelConnectionLog& operator=(const KernelConnectionLog&) = delete;

 private:
  explicit KernelConnectionLog(std::string address) : address_(std::move(address)) {}
  std::string address_;
};

class CapnProtoConnection final : public AsyncClientConnection {
 public:
  CapnProtoConnection(kj::Network& network, kj::Timer& timer, ValueSink& sink);
  ~CapnProtoConnection() noexcept override;

  std::unique_ptr<AsyncClientConnection> clone() const override;
  Hopefully<void> connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) override;
  Hopefully<void> onDisconnect() override;
  bool isConnected() const override;
  bool endedByOwnFailure() const override;
  Hopefully<std::int64_t> getIntegerData(const NodePath& path) override;
  void disconnect() override;
  Hopefully<bool> isTq2Server() const override;
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  VQAPIVersion_enum connectionApiLevel() const override { return 6; }
  Hopefully<void> updateDevices() override;
  Hopefully<void> disconnectDevice(const DeviceSerial& serial) override;
  Hopefully<std::vector<SyncTimestamp>> sync() override;
  Hopefully<void> echoDevice(const DeviceSerial& serial) override;
  Hopefully<void> connectDevice(const DeviceSerial& serial, const DeviceInterface& interface,
                                const std::string& parameters) override;
  Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths, std::uint32_t flags) override;
  Hopefully<JsonString> listNodesJson(const NodePaths& paths, std::uint32_t flags) override;
  Hopefully<bool> asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override;
  bool hasNewGetSupport() const override { return true; }
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths& paths, std::uint32_t flags) override;
  Hopefully<void> getSample(const NodePath& path, void* buffer, std::size_t size, std::uint16_t valueType) override;
  Hopefully<double> getDoubleData(const NodePath& path) override;
  Hopefully<std::complex<double>> getComplexData(const NodePath& path) override;
  Hopefully<std::vector<std::uint8_t>> getBinaryData(const NodePath& path) override;
  Hopefully<std::optional<double>> setDoubleData(const NodePath& path, double value, SetValueMode mode) override;
  Hopefully<std::optional<std::complex<double>>> setComplexData(const NodePath& path, const std::complex<double>& value,
                                                                SetValueMode mode) override;
  Hopefully<std::optional<std::int64_t>> setIntegerData(const NodePath& path, std::int64_t value,
                                                        SetValueMode mode) override;
  Hopefully<void> setBinaryData(const NodePath& path, const std::vector<std::uint8_t>& value,
                                SetValueMode mode) override;
  Hopefully<void> setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override;
  Hopefully<bool> hasTransactionSupport() const override;
  Hopefully<void> beginTransaction() override;
  Hopefully<void> endTransaction() override;
  Hopefully<void> poll(VQEvent& event, std::chrono::milliseconds timeout) override;
  Hopefully<void> setVector(const NodePath& path, const void* data, VQVectorElementType_enum elementType,
                            std::size_t count, SetValueMode mode) override;
  Hopefully<void> subscribe(const NodePath& path) override;
  Hopefully<std::vector<std::string>> unsubscribe(const NodePath& path) override;
  // Sent, and false at once (no tagged answer follows, the tag is not used);
  // a refusal is only logged. A broker session does not use it: it sends
  // the request itself and hands the kernel's answer to its poll.
  Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) override;
  Hopefully<void> getValueAsPollData(const NodePath& path) override;
  bool isServerRevisionAvailable() const override { return false; }
  bool reservedFlag() const override { return false; }

 private:
  BasicAsyncCapnpConnection& connection() const;

  kj::Network& network_;
  kj::Timer& timer_;
  std::unique_ptr<kj_asio::RpcClient> rpcClient_;
  std::unique_ptr<BasicAsyncCapnpConnection> connection_;
  std::unique_ptr<KernelConnectionLog> connectionLog_;
  ValueSink& sink_;
  std::unique_ptr<SubscriptionManager> subscriptions_;
  // Read by other threads through isConnected (the blocking adapter).
  std::atomic<bool> connected_{false};
  kj_asio::LoggingTaskSet tasks_;
  // False once this connection is destroyed: a continuation that may outlive
  // it (its promise held by the caller) keeps a copy and looks first.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vantrel
