// The connection every C API and module session gets: one connect reaches a
// data server whichever protocol it speaks. Binmsg is tried first; when that
// fails with a ClientException the broker connection (Cap'n Proto, behind
// the blocking adapter) is tried with the same host, port and level, and
// kept for good when it connects. When both fail the caller gets the binmsg
// failure; the broker's is logged. Everything else is forwarded to the
// connection held. No lock, no thread: used like the connection it holds.
#pragma once

#include <memory>

#include "io/protocol/session/client/ClientConnectionFactory.hpp"

namespace vantrel {

class AutoConnection final : public ClientConnection {
 public:
  // Asks the factory for a binmsg connection at once; a failure there
  // propagates and no object exists.
  explicit AutoConnection(std::unique_ptr<ClientConnectionFactory> factory);
  ~AutoConnection() override;

  // The factory's clone and the held connection's clone, whichever it is.
  std::unique_ptr<ClientConnection> clone() const override;
  void connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) override;
  bool isConnected() const override { return connection_->isConnected(); }
  bool closedByLocalFailure() const override { return connection_->closedByLocalFailure(); }
  std::int64_t getIntegerData(const NodePath& path) override { return connection_->getIntegerData(path); }
  void disconnect() override { connection_->disconnect(); }
  bool isTq2Server() const override { return connection_->isTq2Server(); }
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override { connection_->setCancelCallback(callback); }
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override {
    connection_->setProgressCallback(callback);
  }
  VQAPIVersion_enum connectionApiLevel() const override { return connection_->connectionApiLevel(); }
  void updateDevices() override { connection_->updateDevices(); }
  void disconnectDevice(const DeviceSerial& serial) override { connection_->disconnectDevice(serial); }
  void sync() override { connection_->sync(); }
  void echoDevice(const DeviceSerial& serial) override { connection_->echoDevice(serial); }
  void connectDevice(const DeviceSerial& serial, const DeviceInterface& interface,
                     const std::string& parameters) override {
    connection_->connectDevice(serial, interface, parameters);
  }
  std::vector<std::string> listNodes(const NodePaths& paths, std::uint32_t flags) override {
    return connection_->listNodes(paths, flags);
  }
  JsonString listNodesJson(const NodePaths& paths, std::uint32_t flags) override {
    return connection_->listNodesJson(paths, flags);
  }
  bool hasNewGetSupport() const override { return connection_->hasNewGetSupport(); }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths, std::uint32_t flags) override {
    return connection_->getNodes(paths, flags);
  }
  void getSample(const NodePath& path, void* buffer, std::uint64_t size, std::uint16_t valueType) override {
    connection_->getSample(path, buffer, size, valueType);
  }
  double getDoubleData(const NodePath& path) override { return connection_->getDoubleData(path); }
  std::complex<double> getComplexData(const NodePath& path) override { return connection_->getComplexData(path); }
  std::vector<std::uint8_t> getBinaryData(const NodePath& path) override { return connection_->getBinaryData(path); }
  std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) override {
    return connection_->setDoubleData(path, value, mode);
  }
  std::optional<std::complex<double>> setComplexData(const NodePath& path, const std::complex<double>& value,
                                                     SetValueMode mode) override {
    return connection_->setComplexData(path, value, mode);
  }
  std::optional<std::int64_t> setIntegerData(const NodePath& path, std::int64_t value, SetValueMode mode) override {
    return connection_->setIntegerData(path, value, mode);
  }
  void setBinaryData(const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) override {
    connection_->setBinaryData(path, value, mode);
  }
  void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override {
    connection_->setStringData(path, value, mode);
  }
  bool hasTransactionSupport() const override { return connection_->hasTransactionSupport(); }
  void beginTransaction() override { connection_->beginTransaction(); }
  void endTransaction() override { connection_->endTransaction(); }
  void poll(VQEvent& event, std::chrono::milliseconds timeout) override { connection_->poll(event, timeout); }
  void setVector(const NodePath& path, const void* data, VQVectorElementType_enum elementType, std::uint64_t count,
                 SetValueMode mode) override {
    connection_->setVector(path, data, elementType, count, mode);
  }
  void subscribe(const NodePath& path) override { connection_->subscribe(path); }
  std::vector<std::string> unsubscribe(const NodePath& path) override { return connection_->unsubscribe(path); }
  bool asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) override {
    return connection_->asyncSubscribe(path, subscribe, tag);
  }
  void getValueAsPollData(const NodePath& path) override { connection_->getValueAsPollData(path); }
  bool asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override {
    return connection_->asyncGetValueAsPollData(path, tag);
  }
  bool isServerRevisionAvailable() const override { return connection_->isServerRevisionAvailable(); }
  bool listsSeveralPathsAtOnce() const override { return connection_->listsSeveralPathsAtOnce(); }
  std::exception_ptr lostConnection() const override { return connection_->lostConnection(); }

 private:
  AutoConnection(std::unique_ptr<ClientConnectionFactory> factory, std::unique_ptr<ClientConnection> connection);

  std::unique_ptr<ClientConnectionFactory> factory_;
  std::unique_ptr<ClientConnection> connection_;  // never null
};

}  // namespace vantrel
