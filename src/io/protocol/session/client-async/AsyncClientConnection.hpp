// The asynchronous counterpart of ClientConnection: every operation that may
// talk to a server returns a Hopefully of the synchronous result; errors
// travel inside the promise. A connection is driven from the one thread whose
// KJ loop consumes its promises; clone and the five synchronous queries are
// also called from other threads and must be safe there.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/protocol/session/client/ClientConnection.hpp"
#include "utils/Clonable.hpp"
#include "utils/kj/Hopefully.hpp"

namespace vantrel {

// One device's timestamp as reported by a synchronisation.
struct SyncTimestamp {
  DeviceSerial device;
  std::uint64_t timestamp = 0;
};

class AsyncClientConnection : public utils::Clonable<AsyncClientConnection> {
 public:
  template <class T>
  using Hopefully = kj_asio::Hopefully<T>;

  ~AsyncClientConnection() override = default;

  virtual Hopefully<void> connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) = 0;
  // A new promise per call; completes when the connection ends.
  virtual Hopefully<void> onDisconnect() = 0;
  virtual bool isConnected() const = 0;
  // True once the link to the server that carries every call has ended (an
  // RPC system that closed it); a call that failed on it then tells nothing
  // more. Loop thread only.
  virtual bool linkEnded() const { return false; }
  // True once a failure of this process ended that link (its RPC system
  // closed it after our own failure): its end is a local failure, not a lost
  // server. Loop thread only.
  virtual bool endedByOwnFailure() const { return false; }
  virtual Hopefully<std::int64_t> getIntegerData(const NodePath& path) = 0;
  virtual void disconnect() = 0;
  virtual Hopefully<bool> isTq2Server() const = 0;
  virtual Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) = 0;
  virtual Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) = 0;
  virtual VQAPIVersion_enum connectionApiLevel() const = 0;
  virtual Hopefully<void> updateDevices() = 0;
  virtual Hopefully<void> disconnectDevice(const DeviceSerial& serial) = 0;
  // Empty list when the implementation has no timestamps.
  virtual Hopefully<std::vector<SyncTimestamp>> sync() = 0;
  virtual Hopefully<void> echoDevice(const DeviceSerial& serial) = 0;
  virtual Hopefully<void> connectDevice(const DeviceSerial& serial, const DeviceInterface& interface,
                                        const std::string& parameters) = 0;
  virtual Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths, std::uint32_t flags) = 0;
  virtual Hopefully<JsonString> listNodesJson(const NodePaths& paths, std::uint32_t flags) = 0;
  virtual Hopefully<bool> asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) = 0;
  virtual bool hasNewGetSupport() const = 0;
  virtual Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths& paths,
                                                                          std::uint32_t flags) = 0;
  virtual Hopefully<void> getSample(const NodePath& path, void* buffer, std::size_t size, std::uint16_t valueType) = 0;
  virtual Hopefully<double> getDoubleData(const NodePath& path) = 0;
  virtual Hopefully<std::complex<double>> getComplexData(const NodePath& path) = 0;
  virtual Hopefully<std::vector<std::uint8_t>> getBinaryData(const NodePath& path) = 0;
  virtual Hopefully<std::optional<double>> setDoubleData(const NodePath& path, double value, SetValueMode mode) = 0;
  virtual Hopefully<std::optional<std::complex<double>>> setComplexData(const NodePath& path,
                                                                        const std::complex<double>& value,
                                                                        SetValueMode mode) = 0;
  virtual Hopefully<std::optional<std::int64_t>> setIntegerData(const NodePath& path, std::int64_t value,
                                                                SetValueMode mode) = 0;
  virtual Hopefully<void> setBinaryData(const NodePath& path, const std::vector<std::uint8_t>& value,
                                        SetValueMode mode) = 0;
  virtual Hopefully<void> setStringData(const NodePath& path, const std::string& value, SetValueMode mode) = 0;
  virtual Hopefully<bool> hasTransactionSupport() const = 0;
  virtual Hopefully<void> beginTransaction() = 0;
  virtual Hopefully<void> endTransaction() = 0;
  virtual Hopefully<void> poll(VQEvent& event, std::chrono::milliseconds timeout) = 0;
  // What the last poll put into its caller's event, settled by the caller
  // once its own poll has ended: delivered (the connection lets it go), or
  // not (the next poll hands it out again, before anything newer). The next
  // poll takes a hand-out that was not settled as delivered. Loop thread;
  // allocates nothing. Connections whose poll hands out nothing of their
  // own ignore it.
  virtual void settleHandOut(bool delivered) noexcept {}
  virtual Hopefully<void> setVector(const NodePath& path, const void* data, VQVectorElementType_enum elementType,
                                    std::size_t count, SetValueMode mode) = 0;
  virtual Hopefully<void> subscribe(const NodePath& path) = 0;
  virtual Hopefully<std::vector<std::string>> unsubscribe(const NodePath& path) = 0;
  virtual Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) = 0;
  virtual Hopefully<void> getValueAsPollData(const NodePath& path) = 0;
  virtual bool isServerRevisionAvailable() const = 0;
  // True when the streamed data of this connection is fetched through its own poll.
  virtual bool reservedFlag() const = 0;
  // True when a poll made now would first wait for other calls of the
  // connection to end (one that waits on a stalled server): a caller with a
  // time-out of its own does not poll it then. Loop thread; never blocks.
  virtual bool pollWouldWait() const { return false; }

  // Constructs Impl from the arguments, connects it and yields it; a failed
  // connect yields the error and the object is destroyed.
  template <class Impl, class... Args>
  static Hopefully<std::unique_ptr<AsyncClientConnection>> launch(const std::string& host, std::uint16_t port,
                                                                  VQAPIVersion_enum level, Args&&... args) {
    std::unique_ptr<AsyncClientConnection> connection = std::make_unique<Impl>(std::forward<Args>(args)...);
    auto connecting = connection->connect(host, port, level);
    return connecting.then(
        kj_asio::ifOk([connection = std::move(connection)]() mutable { return std::move(connection); }));
  }

 protected:
  AsyncClientConnection() = default;
  AsyncClientConnection(const AsyncClientConnection&) = default;
  AsyncClientConnection& operator=(const AsyncClientConnection&) = default;
};

}  // namespace vantrel
