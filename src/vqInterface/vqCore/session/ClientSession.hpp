// One session to one data server: the object through which the C API and
// every measurement module talk to the server. It owns its connection, a
// receive buffer for one event and its per-device bookkeeping; it describes
// each call to the command log (when one is lent to it) before it hands the
// call to the connection, and turns connect failures into the user-facing
// messages.
//
// A session serves one calling thread at a time (each module has a session
// of its own). The state that sessions of different threads share, the
// device node properties, locks itself; the session's own time-base and
// demodulator-rate caches are locked too, so that a module's helper thread
// may ask for them while the owner works.
#pragma once

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/common/NodePath.hpp"
#include "event/VQEvent.hpp"
#include "threading/TimeTracker.hpp"
#include "utils/Clonable.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/VqNode.hpp"
#include "vqInterface/vqCore/session/ApiCommandInfo.hpp"
#include "vqInterface/vqCore/session/DeviceNodeProperties.hpp"
#include "vqInterface/vqCore/session/SessionBookkeeping.hpp"

namespace vantrel {

// The connection interface stays out of this header: its element-type alias
// collides with the node model's enumeration of the same name, and users of
// the session include the node model.
class ClientConnection;
class CancelCallback;
class ProgressCallback;
enum class SetValueMode : std::uint32_t;
class ClientSession;
class ClientCommand;
class ClientCommandVisitor;

// What the session needs of its command processor. The session builds the
// standard one (CommandProcessor.hpp); setCommandProcessor replaces it.
class SessionCommandProcessor {
 public:
  virtual ~SessionCommandProcessor() = default;
  virtual void setCommandLog(ApiCommandInfoSink* sink) = 0;
  // Forgets the per-path deserializers and sample-loss state.
  virtual void reset() = 0;
  // Forgets the per-path state of paths that are no longer subscribed.
  virtual void forgetPaths(const std::vector<std::string>& lowerCasePaths) = 0;
  // Runs poll targets; null for a processor that runs none.
  virtual ClientCommandVisitor* commandVisitor() noexcept { return nullptr; }
};

// Applied to every node that `get` hands out (decoding of vector data).
using NodePostProcessor = std::function<void(VqNode& node, ClientSession& session)>;

struct ClientSessionOptions {
  // The device node properties to ask; null: the process-wide shared object.
  DeviceNodeProperties* nodeProperties = nullptr;
  // Clock of the session's time tracker and of the get time-outs; empty:
  // the steady clock. Tests inject one to pass long time-outs.
  TimeTracker::Clock clock;
};

// The report of a failure of this process that failed a session's poll (a
// stream, or the poll itself, ended on it), kept for the one who streams
// through the session. Any thread; takes no memory.
class StreamEndNote {
 public:
  // Keeps the first report until it is taken.
  void note(std::exception_ptr report) noexcept;
  // The kept report, if any; empty when nothing was noted since.
  std::exception_ptr take() noexcept;

 private:
  std::atomic<bool> noted_{false};
  std::mutex mutex_;
  std::exception_ptr report_;  // under mutex_
};

class ClientSession : public utils::Clonable<ClientSession> {
 public:
  static constexpr std::chrono::milliseconds kGetOverallTimeout{60000};
  static constexpr std::chrono::milliseconds kGetIdleTimeout{10000};

  ClientSession(std::string host, std::uint16_t port, std::unique_ptr<ClientConnection> connection,
                std::int32_t apiLevel, ClientSessionOptions options = {});
  ~ClientSession() override;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // A new, unconnected session with the same host, port and API level over
  // a copy of the connection; no command log, empty caches.
  std::unique_ptr<ClientSession> clone() const override;

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }
  std::int32_t apiLevel() const noexcept { return apiLevel_; }
  std::uint32_t connectionApiLevel() const;
  bool isServerRevisionAvailable() const;
  // The connection's answer: true when listNodes takes several path
  // expressions in one request.
  bool listsSeveralPathsAtOnce() const;
  bool isConnected() const;
  // See ClientConnection::closedByLocalFailure.
  bool closedByLocalFailure() const;
  // See ClientConnection::lostConnection (any thread).
  std::exception_ptr connectionLoss() const;
  bool connectRequested() const noexcept { return connectRequested_; }

  // The sink is borrowed; null stops recording.
  void setCommandLog(ApiCommandInfoSink* sink);
  ApiCommandInfoSink* commandLog() const noexcept { return commandLog_; }
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback);
  // Also receives the session's log messages.
  void setMessageObserver(SessionMessageObserver observer) { observer_ = std::move(observer); }

  // Connection and devices.
  void connect();
  // Connects again when a connect was asked and a failure on this side
  // closed the connection (closedByLocalFailure); true when it did. Raises as connect does. The server's state
  // of the old connection (its subscriptions) is gone: the caller makes
  // again what it needs.
  bool reopenIfDropped();
  void disconnect();
  void updateDevices();
  void connectDevice(const std::string& serial, const std::string& interface, const std::string& parameters);
  void disconnectDevice(const std::string& serial);
  void sync();
  void echoDevice(const std::string& serial);

  // Reads.
  double getDouble(const NodePath& path);
  std::int64_t getInt(const NodePath& path);
  std::vector<std::uint8_t> getByte(const NodePath& path);
  std::string getString(const NodePath& path);
  std::complex<double> getComplex(const NodePath& path);
  CoreDemodSample getSample(const NodePath& path);
  CoreDioSample getDioSample(const NodePath& path);
  CoreAuxInSample getAuxInSample(const NodePath& path);
  void getAsEvent(const NodePath& path);
  void asyncGetAsEvent(const NodePath& path, std::uint32_t tag);

  // Sets.
  void setDouble(const NodePath& path, double value);
  void setInt(const NodePath& path, std::int64_t value);
  void setComplex(const NodePath& path, const std::complex<double>& value);
  void setString(const NodePath& path, const std::string& value);
  void setByte(const NodePath& path, const std::vector<std::uint8_t>& value);
  void asyncSetDouble(const NodePath& path, double value);
  void asyncSetInt(const NodePath& path, std::int64_t value);
  void asyncSetString(const NodePath& path, const std::string& value);
  void asyncSetByte(const NodePath& path, const std::vector<std::uint8_t>& value);
  double syncSetDouble(const NodePath& path, double value);
  std::int64_t syncSetInt(const NodePath& path, std::int64_t value);
  void syncSetString(const NodePath& path, const std::string& value);
  void syncSetByte(const NodePath& path, const std::vector<std::uint8_t>& value);
  void setVector(const NodePath& path, const void* data, std::uint32_t elementType, std::uint64_t count);

  // Transactions (plain sets when the server has no transactions).
  void beginTransaction();
  void endTransaction();
  void transactionalSetDouble(const NodePath& path, double value);
  void transactionalSetComplex(const NodePath& path, const std::complex<double>& value);
  void transactionalSetInt(const NodePath& path, std::int64_t value);
  void transactionalSetByte(const NodePath& path, const std::vector<std::uint8_t>& value);
  void transactionalSetVector(const NodePath& path, const void* data, std::uint32_t elementType, std::uint64_t count);

  // Subscriptions and listing.
  void subscribe(const NodePath& path);
  void unsubscribe(const NodePath& path);
  void asyncSubscribe(const NodePath& path, std::uint32_t tag);
  void asyncUnsubscribe(const NodePath& path, std::uint32_t tag);
  std::vector<std::string> listNodes(const NodePaths& paths, std::uint32_t flags);
  std::string listNodesJson(const NodePaths& paths, std::uint32_t flags);

  // One node per leaf that delivered a value: the server's bulk read when it
  // has one, otherwise listing, tagged reads and polling (bounded by an
  // overall and an idle time-out; leaves that never answer are logged and
  // left out).
  std::vector<std::unique_ptr<VqNode>> get(const NodePaths& paths, std::uint32_t flags);

  // Seconds per timestamp tick of the path's device (or server), read once
  // per base path.
  double getTimeBase(const std::string& path);
  // The maximum demodulator rate of the path's device, read once per device.
  double getMaxDemodRate(const std::string& path);
  // The family name of the path's device ("" when the path names none).
  std::string getDeviceFamilyFromPath(const std::string& path);

  // Polling. A failure of this process (code kAllocationFailed, or
  // std::bad_alloc) that fails
  // the poll while the session stays open (the poll itself failed, or the
  // connection reports a stream or a kernel link that such a failure ended)
  // fails the poll, unless a watcher is registered: then each watcher is
  // told, the event is left empty and the poll returns normally.
  void poll(VQEvent& event, std::chrono::milliseconds timeout);
  // Tells the note (on the polling thread) of each such failure while the
  // note lives; its owner takes the report on its own thread.
  void watchStreamEnds(const std::shared_ptr<StreamEndNote>& note);
  // Runs a poll target through the command processor; ApiInternalException
  // when the installed processor runs none.
  void pollTarget(ClientCommand& command);
  // A timed poll into the tree: passes of at most timeoutMs each until
  // durationSeconds have passed (at least one pass); flags: 1 fill, 2 align,
  // 4 throw on sample loss, 8 detect sample loss.
  void pollAndAppend(std::uint64_t timeoutMs, CoreNodeTree& target, std::int32_t flags, double durationSeconds);

  // For the command processing layer.
  void setCommandProcessor(std::unique_ptr<SessionCommandProcessor> processor);
  SessionCommandProcessor* commandProcessor() const noexcept { return processor_.get(); }
  // The session's event record, made on first use (4 MiB that a session which
  // never polls or bulk-reads does not need). Raises std::bad_alloc when it
  // cannot be made.
  VQEvent& eventBuffer();
  AsyncRequestTracker& asyncRequests() noexcept { return asyncRequests_; }
  DeviceTimestamps& deviceTimestamps() noexcept { return *deviceTimestamps_; }
  const std::shared_ptr<TimeTracker>& timeTracker() const noexcept { return timeTracker_; }
  // A fresh reading of the session's clock (the injected one, else the steady
  // clock); does not move the time tracker's shared reading.
  TimeTracker::TimePoint clockNow() const;
  // The session's clock for trackers of its own (empty: the steady clock).
  const TimeTracker::Clock& clock() const noexcept { return options_.clock; }
  std::uint64_t& lastPollTime() noexcept { return lastPollTime_; }
  // The next tag of an asynchronous request (never 0).
  std::uint32_t nextAsyncTag() noexcept;

  // The post-processing applied by `get` in every session of the process.
  static void setNodePostProcessor(NodePostProcessor processor);

  // Logs at the severity and tells the observer.
  void report(logging::Severity severity, const std::string& text) const;

 private:
  template <class Info, class... Args>
  void record(Args&&... args);
  void setByteImpl(const NodePath& path, const std::vector<std::uint8_t>& value, std::uint32_t id, SetValueMode mode);
  void setVectorImpl(const NodePath& path, const void* data, std::uint32_t elementType, std::uint64_t count,
                     SetValueMode mode);
  void releaseConnection() noexcept;
  // Inside the handler of a poll's local failure: tells the watchers and
  // empties the event; false (nothing told) when there are none or the
  // failure closed the session.
  bool tellStreamEndWatchers(VQEvent& event) noexcept;
  std::vector<std::unique_ptr<VqNode>> bulkGet(const NodePaths& paths, std::uint32_t flags);
  std::vector<std::unique_ptr<VqNode>> emulatedGet(const NodePaths& paths, std::uint32_t flags);
  // The steps of emulatedGet, on the state of one get.
  struct EmulatedGet;
  std::vector<std::string> listGetLeaves(const NodePaths& paths, std::uint32_t flags);
  void sendGetRequests(EmulatedGet& get);
  void awaitGetValues(EmulatedGet& get);
  void handleGetEvent(EmulatedGet& get);
  void handleGetReplies(EmulatedGet& get);
  void handleGetValue(EmulatedGet& get);
  void reportUnansweredLeaves(const EmulatedGet& get) const;
  std::vector<std::unique_ptr<VqNode>> takeGetResult(EmulatedGet& get);

  std::unique_ptr<ClientConnection> connection_;
  std::string host_;
  std::uint16_t port_;
  std::int32_t apiLevel_;
  bool connectRequested_ = false;
  mutable std::mutex cacheMutex_;  // guards the two caches below
  std::map<std::string, double> timeBaseCache_;
  std::map<std::string, double> maxDemodRateCache_;
  std::uint64_t lastPollTime_;
  ApiCommandInfoSink* commandLog_ = nullptr;
  std::unique_ptr<VQEvent> eventBuffer_;
  std::uint32_t lastAsyncTag_ = 0;
  std::shared_ptr<TimeTracker> timeTracker_;
  AsyncRequestTracker asyncRequests_;
  std::unique_ptr<DeviceTimestamps> deviceTimestamps_;
  DeviceNodeProperties* nodeProperties_;
  ClientSessionOptions options_;
  SessionMessageObserver observer_;
  mutable std::mutex watchersMutex_;  // guards streamEndWatchers_; held only to tell them
  std::vector<std::weak_ptr<StreamEndNote>> streamEndWatchers_;
  std::unique_ptr<SessionCommandProcessor> processor_;  // built last, destroyed first
};

// True when every node of the tree, trimmed to a common first timestamp,
// starts at that timestamp (an empty tree is aligned).
bool allNodesAligned(CoreNodeTree& nodes);

}  // namespace vantrel
