// An AsyncClientConnection over a blocking ClientConnection (the binmsg
// connection), for code that works with asynchronous connections.
//
// The wrapped connection's calls block for up to their own time-outs (15 to
// 60 s). They run on a worker thread of the adapter, one call after the
// other in the order made, so that the event loop that drives the adapter
// (shared with other kernels and sessions) is never stalled by them. Calls
// that must not wait for the calls ahead of them do not: an asynchronous
// set (SetValueMode::NoWait) and a tagged subscribe, unsubscribe or get
// complete once queued, and a poll while the worker is busy (pollWouldWait) is left
// to the caller. Each
// call copies its arguments into its job; results come back to the loop
// through cross-thread promises. Dropping a promise abandons the result: a
// job never writes into caller memory after that (poll and getSample fill a
// buffer of the job and copy it out on the loop).
#pragma once

#include <memory>

#include "io/protocol/session/client-async/AsyncClientConnection.hpp"
#include "utils/kj/Executor.hpp"
#include "utils/kj/Signals.hpp"

namespace vantrel {

class AsyncConnectionAdapter final : public AsyncClientConnection {
 public:
  // The executor must be immediate (AsyncBehavior::immediate): any other
  // makes every asynchronous operation raise ApiInternalException.
  AsyncConnectionAdapter(kj_asio::AnyExecutor executor, std::unique_ptr<ClientConnection> connection);
  // The disconnect signal first (waiting onDisconnect promises complete),
  // then the worker: queued calls are dropped, the connection is
  // disconnected and destroyed on the worker thread.
  ~AsyncConnectionAdapter() override;

  std::unique_ptr<AsyncClientConnection> clone() const override;
  Hopefully<void> connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) override;
  Hopefully<void> onDisconnect() override;
  bool isConnected() const override;
  // The wrapped connection was closed by a failure of this process (which
  // ends it for those waiting on onDisconnect, as a lost peer does).
  bool endedByOwnFailure() const override;
  Hopefully<std::int64_t> getIntegerData(const NodePath& path) override;
  // Marks the adapter not connected at once and queues the wrapped
  // disconnect before any later call; fires the disconnect signal on the
  // connected to not connected transition. Never blocks the loop.
  void disconnect() override;
  Hopefully<bool> isTq2Server() const override;
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  VQAPIVersion_enum connectionApiLevel() const override;
  Hopefully<void> updateDevices() override;
  Hopefully<void> disconnectDevice(const DeviceSerial& serial) override;
  Hopefully<std::vector<SyncTimestamp>> sync() override;
  Hopefully<void> echoDevice(const DeviceSerial& serial) override;
  Hopefully<void> connectDevice(const DeviceSerial& serial, const DeviceInterface& interface,
                                const std::string& parameters) override;
  Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths, std::uint32_t flags) override;
  Hopefully<JsonString> listNodesJson(const NodePaths& paths, std::uint32_t flags) override;
  Hopefully<bool> asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override;
  bool hasNewGetSupport() const override;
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
  // What the worker's poll takes from the connection stays unclaimed until
  // a poll has delivered it (see settleHandOut): no poll takes newer values
  // meanwhile.
  Hopefully<void> poll(VQEvent& event, std::chrono::milliseconds timeout) override;
  void settleHandOut(bool delivered) noexcept override;
  // The block (count elements of the type's size) is copied before the call returns.
  Hopefully<void> setVector(const NodePath& path, const void* data, VQVectorElementType_enum elementType,
                            std::size_t count, SetValueMode mode) override;
  Hopefully<void> subscribe(const NodePath& path) override;
  Hopefully<std::vector<std::string>> unsubscribe(const NodePath& path) override;
  // While the worker runs or holds other calls, queued behind them and true
  // at once (the server's answer comes through the poll; one that cannot be
  // sent is answered through this adapter's poll with the failure's code),
  // unless the server is of the TQ2 family, which carries it out. So is
  // asyncGetValueAsPollData.
  Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) override;
  Hopefully<void> getValueAsPollData(const NodePath& path) override;
  bool isServerRevisionAvailable() const override;
  bool reservedFlag() const override { return true; }
  // True while the worker runs a call or has calls queued.
  bool pollWouldWait() const override;

 private:
  struct Worker;

  // Runs call(connection) on the worker thread; the promise resolves on the
  // calling thread's loop with its result or exception, passed through
  // then(result) there when given. All the promise needs is made before the
  // call is queued.
  template <class R, class Call>
  Hopefully<R> post(Call&& call) const;
  template <class R, class Call, class Then>
  auto post(Call&& call, Then&& then) const;
  // The last poll's hand-out, delivered: its values go (the record back to
  // the spare). Loop thread; allocates nothing.
  void takeHandOut() noexcept;
  // A set: with SetValueMode::NoWait the promise completes once the call is
  // queued (its failure is logged by the worker); otherwise post().
  template <class R, class Call>
  Hopefully<R> postSet(const NodePath& path, SetValueMode mode, Call&& call) const;
  // A tagged request (command as its answer names it): see asyncSubscribe.
  template <class Call>
  Hopefully<bool> postTagged(const NodePath& path, std::uint16_t command, std::uint32_t tag, Call&& call);
  void checkImmediate() const;

  // The record a poll's job fills (4 MiB of value area): allocated once and
  // reused. Owned by the loop thread that drives the adapter; lent to the
  // worker for one poll at a time.
  struct SpareEvent {
    std::shared_ptr<VQEvent> event;
    // The unclaimed values the last poll copied into its caller's record,
    // until settled (or the next poll).
    std::shared_ptr<VQEvent> handedOut;
  };

  kj_asio::AnyExecutor executor_;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<SpareEvent> spareEvent_ = std::make_shared<SpareEvent>();
  // Shared so that result continuations can fire it while the adapter lives
  // (they hold it weakly).
  std::shared_ptr<kj_asio::KjSignal> disconnectSignal_ = std::make_shared<kj_asio::KjSignal>();
};

}  // namespace vantrel
