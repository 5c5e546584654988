// Fake connections for the adapter tests: every operation not overridden
// fails with "not used by this test".
#pragma once

#include <stdexcept>

#include "io/protocol/session/client-async/AsyncClientConnection.hpp"

namespace vantrel::testing {

inline std::runtime_error notUsed() { return std::runtime_error("not used by this test"); }

class FakeClientConnection : public ClientConnection {
 public:
  std::unique_ptr<ClientConnection> clone() const override { throw notUsed(); }
  void connect(const std::string&, std::uint16_t, VQAPIVersion_enum) override { throw notUsed(); }
  bool isConnected() const override { return false; }
  std::int64_t getIntegerData(const NodePath&) override { throw notUsed(); }
  void disconnect() override {}
  bool isTq2Server() const override { return false; }  // read with the other cheap queries after every call
  void setCancelCallback(std::weak_ptr<CancelCallback>) override { throw notUsed(); }
  void setProgressCallback(std::weak_ptr<ProgressCallback>) override { throw notUsed(); }
  VQAPIVersion_enum connectionApiLevel() const override { return 0; }
  void updateDevices() override { throw notUsed(); }
  void disconnectDevice(const DeviceSerial&) override { throw notUsed(); }
  void sync() override { throw notUsed(); }
  void echoDevice(const DeviceSerial&) override { throw notUsed(); }
  void connectDevice(const DeviceSerial&, const DeviceInterface&, const std::string&) override { throw notUsed(); }
  std::vector<std::string> listNodes(const NodePaths&, std::uint32_t) override { throw notUsed(); }
  JsonString listNodesJson(const NodePaths&, std::uint32_t) override { throw notUsed(); }
  bool hasNewGetSupport() const override { return false; }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths&, std::uint32_t) override { throw notUsed(); }
  void getSample(const NodePath&, void*, std::uint64_t, std::uint16_t) override { throw notUsed(); }
  double getDoubleData(const NodePath&) override { throw notUsed(); }
  std::complex<double> getComplexData(const NodePath&) override { throw notUsed(); }
  std::vector<std::uint8_t> getBinaryData(const NodePath&) override { throw notUsed(); }
  std::optional<double> setDoubleData(const NodePath&, double, SetValueMode) override { throw notUsed(); }
  std::optional<std::complex<double>> setComplexData(const NodePath&, const std::complex<double>&,
                                                     SetValueMode) override {
    throw notUsed();
  }
  std::optional<std::int64_t> setIntegerData(const NodePath&, std::int64_t, SetValueMode) override { throw notUsed(); }
  void setBinaryData(const NodePath&, const std::vector<std::uint8_t>&, SetValueMode) override { throw notUsed(); }
  void setStringData(const NodePath&, const std::string&, SetValueMode) override { throw notUsed(); }
  bool hasTransactionSupport() const override { throw notUsed(); }
  void beginTransaction() override { throw notUsed(); }
  void endTransaction() override { throw notUsed(); }
  void poll(VQEvent&, std::chrono::milliseconds) override { throw notUsed(); }
  void setVector(const NodePath&, const void*, VQVectorElementType_enum, std::uint64_t, SetValueMode) override {
    throw notUsed();
  }
  void subscribe(const NodePath&) override { throw notUsed(); }
  std::vector<std::string> unsubscribe(const NodePath&) override { throw notUsed(); }
  bool asyncSubscribe(const NodePath&, bool, std::uint32_t) override { throw notUsed(); }
  void getValueAsPollData(const NodePath&) override { throw notUsed(); }
  bool asyncGetValueAsPollData(const NodePath&, std::uint32_t) override { throw notUsed(); }
  bool isServerRevisionAvailable() const override { return true; }
};

class FakeAsyncConnection : public AsyncClientConnection {
 public:
  template <class T>
  static Hopefully<T> unused() {
    return Hopefully<T>(utils::ts::ExceptionOr<T>::fromException(notUsed()));
  }
  std::unique_ptr<AsyncClientConnection> clone() const override { throw notUsed(); }
  Hopefully<void> connect(const std::string&, std::uint16_t, VQAPIVersion_enum) override { return unused<void>(); }
  Hopefully<void> onDisconnect() override { return unused<void>(); }
  bool isConnected() const override { return true; }
  Hopefully<std::int64_t> getIntegerData(const NodePath&) override { return unused<std::int64_t>(); }
  void disconnect() override {}
  Hopefully<bool> isTq2Server() const override { return unused<bool>(); }
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback>) override { return unused<void>(); }
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback>) override { return unused<void>(); }
  VQAPIVersion_enum connectionApiLevel() const override { return 6; }
  Hopefully<void> updateDevices() override { return unused<void>(); }
  Hopefully<void> disconnectDevice(const DeviceSerial&) override { return unused<void>(); }
  Hopefully<std::vector<SyncTimestamp>> sync() override { return unused<std::vector<SyncTimestamp>>(); }
  Hopefully<void> echoDevice(const DeviceSerial&) override { return unused<void>(); }
  Hopefully<void> connectDevice(const DeviceSerial&, const DeviceInterface&, const std::string&) override {
    return unused<void>();
  }
  Hopefully<std::vector<std::string>> listNodes(const NodePaths&, std::uint32_t) override {
    return unused<std::vector<std::string>>();
  }
  Hopefully<JsonString> listNodesJson(const NodePaths&, std::uint32_t) override { return unused<JsonString>(); }
  Hopefully<bool> asyncGetValueAsPollData(const NodePath&, std::uint32_t) override { return unused<bool>(); }
  bool hasNewGetSupport() const override { return true; }
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths&, std::uint32_t) override {
    return unused<std::vector<std::unique_ptr<LazyNodeEvent>>>();
  }
  Hopefully<void> getSample(const NodePath&, void*, std::size_t, std::uint16_t) override { return unused<void>(); }
  Hopefully<double> getDoubleData(const NodePath&) override { return unused<double>(); }
  Hopefully<std::complex<double>> getComplexData(const NodePath&) override { return unused<std::complex<double>>(); }
  Hopefully<std::vector<std::uint8_t>> getBinaryData(const NodePath&) override {
    return unused<std::vector<std::uint8_t>>();
  }
  Hopefully<std::optional<double>> setDoubleData(const NodePath&, double, SetValueMode) override {
    return unused<std::optional<double>>();
  }
  Hopefully<std::optional<std::complex<double>>> setComplexData(const NodePath&, const std::complex<double>&,
                                                                SetValueMode) override {
    return unused<std::optional<std::complex<double>>>();
  }
  Hopefully<std::optional<std::int64_t>> setIntegerData(const NodePath&, std::int64_t, SetValueMode) override {
    return unused<std::optional<std::int64_t>>();
  }
  Hopefully<void> setBinaryData(const NodePath&, const std::vector<std::uint8_t>&, SetValueMode) override {
    return unused<void>();
  }
  Hopefully<void> setStringData(const NodePath&, const std::string&, SetValueMode) override { return unused<void>(); }
  Hopefully<bool> hasTransactionSupport() const override { return unused<bool>(); }
  Hopefully<void> beginTransaction() override { return unused<void>(); }
  Hopefully<void> endTransaction() override { return unused<void>(); }
  Hopefully<void> poll(VQEvent&, std::chrono::milliseconds) override { return unused<void>(); }
  Hopefully<void> setVector(const NodePath&, const void*, VQVectorElementType_enum, std::size_t,
                            SetValueMode) override {
    return unused<void>();
  }
  Hopefully<void> subscribe(const NodePath&) override { return unused<void>(); }
  Hopefully<std::vector<std::string>> unsubscribe(const NodePath&) override {
    return unused<std::vector<std::string>>();
  }
  Hopefully<bool> asyncSubscribe(const NodePath&, bool, std::uint32_t) override { return unused<bool>(); }
  Hopefully<void> getValueAsPollData(const NodePath&) override { return unused<void>(); }
  bool isServerRevisionAvailable() const override { return false; }
  bool reservedFlag() const override { return false; }
};

}  // namespace vantrel::testing
