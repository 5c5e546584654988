// A ClientConnection over an AsyncClientConnection that lives on a KJ event
// loop. Every call except clone and the capability queries becomes a
// job on that loop; waited calls race the job against a deadline of the
// loop's timer, set when the job starts, and the caller blocks until the job
// settled. When the deadline comes first the job is cancelled on the loop
// before the caller is released, so it never touches the caller's arguments
// afterwards.
//
// Failures: an error the connection reports is rethrown as it is; the
// deadline gives VQTimeoutException "Execution of <name> timed out"; any
// other failure of the loop machinery (a broken link, a loop that is gone)
// gives ApiConnectionException with its description, never a time-out; a
// failure of this process on the loop thread gives
// kj_asio::OwnLoopFailureException (code kAllocationFailed), and closes the
// connection when the RPC system ended its link after it (see isConnected).
// KJ stays behind the implementation: this header does not include it.
#pragma once

#include <chrono>
#include <memory>

#include "io/protocol/session/client/ClientConnection.hpp"

namespace vantrel {

class AsyncClientConnection;
namespace kj_asio {
class AnyExecutor;
}

class BlockingConnectionAdapter final : public ClientConnection {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{20000};

  BlockingConnectionAdapter(kj_asio::AnyExecutor executor, std::unique_ptr<AsyncClientConnection> connection,
                            std::chrono::milliseconds timeout);
  // Destroys the wrapped connection on its loop (bounded by the time-out);
  // never raises.
  ~BlockingConnectionAdapter() override;

  // A new adapter over the connection's clone with the default time-out.
  std::unique_ptr<ClientConnection> clone() const override;
  void connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) override;
  // False once a failure of this process on the loop thread broke the
  // connection (closedByLocalFailure): every call then fails with code
  // kAllocationFailed, touching nothing of it, until a connect replaces it
  // with a fresh connection of the same kind.
  bool isConnected() const override;
  bool closedByLocalFailure() const override;
  std::int64_t getIntegerData(const NodePath& path) override;
  void disconnect() override;
  bool isTq2Server() const override;
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  VQAPIVersion_enum connectionApiLevel() const override;
  void updateDevices() override;
  void disconnectDevice(const DeviceSerial& serial) override;
  void sync() override;
  void echoDevice(const DeviceSerial& serial) override;
  void connectDevice(const DeviceSerial& serial, const DeviceInterface& interface,
                     const std::string& parameters) override;
  std::vector<std::string> listNodes(const NodePaths& paths, std::uint32_t flags) override;
  JsonString listNodesJson(const NodePaths& paths, std::uint32_t flags) override;
  bool hasNewGetSupport() const override;
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths, std::uint32_t flags) override;
  void getSample(const NodePath& path, void* buffer, std::uint64_t size, std::uint16_t valueType) override;
  double getDoubleData(const NodePath& path) override;
  std::complex<double> getComplexData(const NodePath& path) override;
  std::vector<std::uint8_t> getBinaryData(const NodePath& path) override;
  std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) override;
  std::optional<std::complex<double>> setComplexData(const NodePath& path, const std::complex<double>& value,
                                                     SetValueMode mode) override;
  std::optional<std::int64_t> setIntegerData(const NodePath& path, std::int64_t value, SetValueMode mode) override;
  void setBinaryData(const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) override;
  void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override;
  bool hasTransactionSupport() const override;
  void beginTransaction() override;
  void endTransaction() override;
  // Bounded by the caller's time-out plus the adapter's.
  void poll(VQEvent& event, std::chrono::milliseconds timeout) override;
  void setVector(const NodePath& path, const void* data, VQVectorElementType_enum elementType, std::uint64_t count,
                 SetValueMode mode) override;
  void subscribe(const NodePath& path) override;
  std::vector<std::string> unsubscribe(const NodePath& path) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) override;
  void getValueAsPollData(const NodePath& path) override;
  bool asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override;
  bool isServerRevisionAvailable() const override;
  // True: the connections behind the adapter (Cap'n Proto, broker) take the
  // whole list in one request.
  bool listsSeveralPathsAtOnce() const override { return true; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
