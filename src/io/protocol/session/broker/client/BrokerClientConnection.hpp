// One session over the kernels an orchestrator names. connect reaches the
// orchestrator and starts the connection manager; then every operation is
// routed to the kernel that serves its path, handed to the Broker (devices,
// several paths, all kernels, subscriptions, poll), or answered here. Lives
// on the KJ loop thread of the network and timer it was given; isConnected,
// connectionApiLevel and the two constant queries may be read from any
// thread. Operations other than those and clone, connect, onDisconnect and
// disconnect throw VQAPIException "Broker not connected to a data
// server/orchestrator." from the call itself while unconnected.
#pragma once

#include <atomic>
#include <memory>

#include "io/protocol/session/client-async/AsyncClientConnection.hpp"

namespace kj {
class Network;
class Timer;
}  // namespace kj

namespace vantrel {

namespace kj_asio {
class RpcClient;
}
class Broker;

class BrokerClientConnection final : public AsyncClientConnection {
 public:
  static constexpr VQAPIVersion_enum kDefaultApiLevel = 6;

  BrokerClientConnection(kj::Network& network, kj::Timer& timer);
  // The broker (its kernels, then its queue) goes before the orchestrator link.
  ~BrokerClientConnection() override;

  std::unique_ptr<AsyncClientConnection> clone() const override;
  Hopefully<void> connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) override;
  Hopefully<void> onDisconnect() override;
  bool isConnected() const override { return connected_.load(); }
  // The orchestrator's link ended (the kernels' links are the broker's).
  bool linkEnded() const override;
  Hopefully<std::int64_t> getIntegerData(const NodePath& path) override;
  void disconnect() override;
  Hopefully<bool> isTq2Server() const override;
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  VQAPIVersion_enum connectionApiLevel() const override { return apiLevel_.load(); }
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
  // The kernel answers into a buffer of the operation's own, copied into the
  // caller's only while the returned promise is alive.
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
  Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) override;
  Hopefully<void> getValueAsPollData(const NodePath& path) override;
  bool isServerRevisionAvailable() const override { return false; }
  bool reservedFlag() const override { return true; }

 private:
  Broker& ensureConnection() const;
  // Runs call(kernel) on the kernel that serves the path; a failure that
  // means the kernel's loss in the broker's words (Broker::inBrokersWords).
  template <class T, class Call>
  Hopefully<T> routed(const NodePath& path, Call&& call);

  kj::Network& network_;
  kj::Timer& timer_;
  std::unique_ptr<kj_asio::RpcClient> rpcClient_;
  std::unique_ptr<Broker> broker_;
  std::atomic<VQAPIVersion_enum> apiLevel_{kDefaultApiLevel};
  std::atomic<bool> connected_{false};  // broker_ present; read by other threads
};

}  // namespace vantrel
