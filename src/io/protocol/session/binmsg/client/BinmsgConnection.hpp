// The client connection over the binary message protocol: hello handshake,
// numbered requests matched with their replies, node operations, streamed
// data through poll, vector writes, device, sync and transaction requests.
// Everything runs on the caller's thread: the connection sends, drives the
// session's I/O and sleeps in 1 ms steps while it waits. Not thread-safe;
// the owning session serialises the calls.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/interface/ethernet/ConnectionLossNote.hpp"
#include "io/interface/ethernet/TransportSettings.hpp"
#include "io/protocol/session/binmsg/client/MessageHandle.hpp"
#include "io/protocol/session/binmsg/server/SessionRawSequence.hpp"
#include "io/protocol/session/client/ClientConnection.hpp"
#include "io/session/MessageCursor.hpp"
#include "threading/TimeTracker.hpp"
#include "utils/VersionRecord.hpp"

namespace vantrel {

class IoSessionRaw;
class ScopeFrameAssembler;

class BinmsgConnection final : public ClientConnection {
 public:
  // The wait for a reply of a request and for room to send a message: the
  // bound of node operations and sets (ms).
  static constexpr std::uint32_t kReplyTimeoutMs = 15000;

  // `clock` replaces the steady clock behind every deadline of the connection
  // (tests inject one to pass long time-outs); `settings` bound the transport.
  explicit BinmsgConnection(TimeTracker::Clock clock = {}, TransportSettings settings = {});
  ~BinmsgConnection() override;
  BinmsgConnection(const BinmsgConnection&) = delete;
  BinmsgConnection& operator=(const BinmsgConnection&) = delete;

  std::unique_ptr<ClientConnection> clone() const override;
  void connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) override;
  bool isConnected() const override;
  bool closedByLocalFailure() const override;
  std::int64_t getIntegerData(const NodePath& path) override;
  void disconnect() override;
  bool isTq2Server() const override { return tq2_; }
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override { cancel_ = std::move(callback); }
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override { progress_ = std::move(callback); }
  VQAPIVersion_enum connectionApiLevel() const override { return level_; }
  void updateDevices() override;
  void disconnectDevice(const DeviceSerial& serial) override;
  void sync() override;
  void echoDevice(const DeviceSerial& serial) override;
  void connectDevice(const DeviceSerial& serial, const DeviceInterface& interface,
                     const std::string& parameters) override;
  std::vector<std::string> listNodes(const NodePaths& paths, std::uint32_t flags) override;
  JsonString listNodesJson(const NodePaths& paths, std::uint32_t flags) override;
  bool hasNewGetSupport() const override { return !tq2_ && newGet_; }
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
  bool hasTransactionSupport() const override { return !tq2_ && transactions_; }
  void beginTransaction() override;
  void endTransaction() override;
  void poll(VQEvent& event, std::chrono::milliseconds timeout) override;
  void setVector(const NodePath& path, const void* data, VQVectorElementType_enum elementType, std::uint64_t count,
                 SetValueMode mode) override;
  void subscribe(const NodePath& path) override;
  std::vector<std::string> unsubscribe(const NodePath& path) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) override;
  void getValueAsPollData(const NodePath& path) override;
  bool asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override;
  bool isServerRevisionAvailable() const override { return true; }
  // A binmsg server lists one path expression per request.
  bool listsSeveralPathsAtOnce() const override { return false; }
  // The first failure since the last connect that said the connection is
  // gone (the peer closed or reset it mid-request included); it stays after
  // the session was torn down. Any thread.
  std::exception_ptr lostConnection() const override { return lossNote_->first(); }

  // Version announced by the server connected last (0.0.0 before).
  const VersionRecord& serverVersion() const noexcept { return serverVersion_; }
  // Messages currently in the received-message queue (diagnostics, tests).
  std::size_t queuedMessages() const noexcept { return queue_.size(); }
  // Scope node paths with an assembler, i.e. that delivered scope packets
  // since the last connect (diagnostics, tests).
  std::size_t scopeAssemblers() const noexcept { return scopes_.size(); }

 private:
  struct NumericReply;

  // Session and hello.
  void verifySupportedApiLevel(VQAPIVersion_enum level);
  std::unique_ptr<IoSessionRaw> createSocket(const std::string& host, std::uint16_t port);
  void handshake();
  std::string respondToHelloMsg(const std::string& line, bool& tq2);
  void checkBinaryHelloMsg();
  void setServerCapabilities();
  void tearDown() noexcept;

  // Requests and replies.
  void checkConnected() const;
  std::uint16_t nextReference();
  void appendStringToMessage(const std::string& text);
  template <class T>
  void appendValue(T value);
  void appendBytes(const void* data, std::size_t size);
  // Frames the message body into the session's fill batch, once that does
  // not have to wait for the write in flight (see awaitRoomToSend).
  void transfer(std::uint16_t type, std::uint16_t reference);
  // Starts writing what the fill batch holds, once the write in flight has
  // finished (see awaitRoomToSend).
  void flush();
  std::uint16_t sendRequest(std::uint16_t type);
  // Waits until a transfer (`flushing` false) or a flush (`flushing` true)
  // made now would not wait for the write in flight. A wait for room lasts
  // at most the sets' bound, kReplyTimeoutMs on the connection's clock; past
  // it the send is given up (giveUpSending).
  void awaitRoomToSend(bool flushing);
  // A wait for room to send: whether one has begun, and when. Not an
  // optional time point: g++ 12 then falsely warns, once checkSendBound is
  // inlined into a caller's loop, that the time may be read unset.
  struct RoomWait {
    bool begun = false;
    TimeTracker::TimePoint since{};
  };
  // One look of a wait for room: the first look of a wait (`wait` not
  // begun) notes when it began; a look past the bound gives the send up.
  void checkSendBound(RoomWait& wait);
  // A peer that takes nothing for the sets' bound: the write in flight,
  // which may have sent part of a message, is abandoned and the session left
  // as after a failed write (its later operations raise that write's
  // failure; a connect opens a new session). Raises ApiTimeoutException.
  [[noreturn]] void giveUpSending();
  MessageHandle pollAndWaitForMsgRef(std::uint16_t reference, std::uint32_t timeoutMs);
  MessageHandle waitForReply(std::uint16_t reference, std::uint16_t type, std::uint32_t timeoutMs = kReplyTimeoutMs);
  void raisePendingErrors(std::uint16_t reference);
  [[noreturn]] void reportCommandError(const SessionRawSequence& message);
  [[noreturn]] void reportUnexpectedReply();
  std::uint32_t handleCommandStatus(const SessionRawSequence& message, const std::string& path);
  std::uint32_t handleCommandStatus(const SessionRawSequence& message, const std::string& path,
                                    const std::string& value);
  // Called when a request times out. When the reply stopped inside a frame,
  // the bytes still to come would be read as the start of the next frame, so
  // the connection is closed (the caller then sees it disconnected and a
  // reconnect starts clean); a stall at a frame boundary keeps it open.
  void closeIfOutOfStep() noexcept;
  void pacedTrafficCheck();
  void receive();
  void logUnawaitedError(const SessionRawSequence& message);
  // Moves the wait cursor over messages that are already taken, so that
  // repeated scans for many acknowledgements stay short.
  void skipTakenMessages();

  // Node operations.
  MessageHandle requestValue(const std::string& path);
  std::pair<std::uint16_t, std::uint64_t> getDoubleIntegerData(const NodePath& path);
  template <class Value>
  std::optional<Value> setNumeric(const NodePath& path, std::uint16_t waitType, std::uint16_t syncType,
                                  std::uint16_t setterType, const Value& value, SetValueMode mode);
  NumericReply processSetNumericReply(std::uint16_t reference, const std::string& path, std::uint16_t setterType);
  void checkListNodes(const NodePaths& paths);
  std::uint16_t requestGetNodes(const NodePaths& paths, std::uint32_t flags);
  std::uint32_t waitGetNodesReply(std::uint16_t reference);
  void receiveNodeData(std::uint16_t reference, std::vector<std::unique_ptr<LazyNodeEvent>>& events);
  [[noreturn]] void handleNodeReceiveError();
  void setBinaryData(const NodePath& path, const char* data, std::size_t size, SetValueMode mode);

  // Subscriptions and poll.
  void subscribeRequest(const NodePath& path, bool subscribe);
  void dropUnpolledData(bool log);
  void noteFirstSubscription();
  bool assembleScopePacket(VQEvent& event, const std::string& path);
  // The poll itself; `poll` wraps it with the landing of large node-value
  // blocks straight into the caller's event.
  void pollInto(VQEvent& event, std::chrono::milliseconds timeout);
  // Where a large node-value block goes when it may land in `event` (see
  // BlockLanding): null unless it is the next value this poll delivers.
  char* landingPlace(VQEvent& event, std::uint16_t type, std::uint16_t reference, const char* block,
                     std::uint64_t available, std::uint64_t size, std::uint64_t& headBytes);

  // Device, sync, transactions.
  void deviceRequest(std::uint16_t type, std::uint16_t replyType, std::uint32_t timeoutMs, const DeviceSerial& serial,
                     const std::string* interfaces, const std::string* parameters);
  void syncRequest();
  void syncTq2();
  void echoRoundTripTq2(const std::vector<std::string>& devices);
  void waitResponseTq2(const std::vector<std::string>& devices, std::uint32_t echo);

  TimeTracker::Clock clock_;
  TransportSettings settings_;
  VQAPIVersion_enum level_ = 1;
  std::unique_ptr<IoSessionRaw> session_;
  // What the sessions of this connection note of a lost connection; one for
  // the life of the connection (read from other threads), cleared by a connect.
  const std::shared_ptr<ConnectionLossNote> lossNote_ = std::make_shared<ConnectionLossNote>();
  bool tq2_ = false;
  bool transactions_ = false;
  bool newGet_ = false;
  bool newerTransactionMessages_ = false;
  bool ackValues_ = false;
  VersionRecord serverVersion_;
  std::shared_ptr<TimeTracker> time_;
  TimeoutTracker noPoll_;
  TimeoutTracker trafficCheck_;
  std::deque<SessionRawSequence> queue_;
  // Handles of queued messages watch this token; it is renewed whenever the
  // queue is emptied so that no handle reaches a record that is gone.
  std::shared_ptr<int> queueToken_;
  MessageCursor errorCursor_;
  MessageCursor waitCursor_;
  MessageCursor pollCursor_;
  // One assembler per scope node path (as received) that delivered scope
  // packets; they keep packets in queue_, so they live only as long as it
  // does: emptied whenever the queue is.
  std::map<std::string, std::unique_ptr<ScopeFrameAssembler>> scopes_;
  std::uint16_t referenceCounter_ = 0;
  bool firstSubscription_ = true;
  std::weak_ptr<CancelCallback> cancel_;
  std::weak_ptr<ProgressCallback> progress_;
};

}  // namespace vantrel
