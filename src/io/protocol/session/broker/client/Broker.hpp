// What a broker session does with its kernels: routes an operation to the
// kernel that serves a device or path, or fans it out over several kernels
// and joins the answers (all requests first, then the answers in kernel
// order; the first failure wins, further ones are logged). Owns the fair
// queue of streamed values and the connection manager; lives on the broker's
// loop thread. Promises it returns refer to it and are dropped before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/protocol/session/broker/client/BrokerConnectionManager.hpp"
#include "io/protocol/session/broker/client/FairQueue.hpp"
#include "utils/kj/Signals.hpp"

namespace vantrel {

class Broker {
 public:
  Broker(std::unique_ptr<FairQueue> fairQueue, std::unique_ptr<BrokerConnectionManager> connectionManager);
  // The kernels go first, so none delivers into a destroyed queue.
  ~Broker();

  kj_asio::Hopefully<bool> isTq2Server() const;
  kj_asio::Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback);
  kj_asio::Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback);
  kj_asio::Hopefully<void> updateDevices();
  kj_asio::Hopefully<void> disconnectDevice(const DeviceSerial& serial);
  kj_asio::Hopefully<void> connectDevice(const DeviceSerial& serial, const DeviceInterface& interface,
                                         const std::string& parameters);
  kj_asio::Hopefully<void> echoDevice(const DeviceSerial& serial);
  // Every kernel that serves a device; queued values older than each
  // device's timestamp are dropped as its kernel answers.
  kj_asio::Hopefully<std::vector<SyncTimestamp>> sync();
  kj_asio::Hopefully<bool> hasTransactionSupport() const;
  kj_asio::Hopefully<void> beginTransaction();
  kj_asio::Hopefully<void> endTransaction();

  // The kernel that serves the path (the greatest uid when several do);
  // "No ClientConnection found for path <path>" when none does.
  kj_asio::Hopefully<ConnectionRef> connectionFor(const NodePath& path);
  kj_asio::Hopefully<void> subscribe(const NodePath& path);
  kj_asio::Hopefully<std::vector<std::string>> unsubscribe(const NodePath& path);
  kj_asio::Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths, std::uint32_t flags);
  kj_asio::Hopefully<JsonString> listNodesJson(const NodePaths& paths, std::uint32_t flags);
  kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths& paths, std::uint32_t flags);

  // Queued values first; a kernel that delivers through its own poll is
  // polled for the caller's time-out, unless it is busy with other calls
  // (pollWouldWait): the poll then waits for the other kernels' values
  // only. Either way it keeps the caller's time-out, however long another
  // call of a kernel runs.
  //
  // The loss of a kernel that streams for the session (it holds a
  // subscription of the session, or values of it are still queued) fails
  // one poll with VQIOConnectionResetException "Connection lost. The data
  // server at <address> serving <devices> disconnected.", as a lost binmsg
  // connection fails its poll, once every value received from that kernel
  // before the loss has been delivered; the polls after it deliver the
  // values of the kernels still connected. That is the one report of the
  // loss, also when the kernel's own poll found it (its poll's failure is
  // not passed on). A kernel that delivers through its own poll and whose
  // loss another call met first is kept, unrouted, until its poll has
  // handed out what it received before: its values come first there too.
  // A poll that waits when such a kernel goes ends at once.
  //
  // A subscription whose stream a failure of the client ended (a delivery
  // into the fair queue failed, memory say) fails one poll, once the values
  // of its path queued before have been delivered, with a local failure,
  // VQException with code kAllocationFailed, "Streaming of
  // '<path>' stopped after a failure of the client: <n> streamed values were
  // lost, and nothing more of it arrives until it is subscribed again."; a
  // subscription that named that node alone no longer counts as streaming
  // from its kernel. A kernel whose link a failure of this process closed
  // is reported in the same way and kind, "The connection to the data
  // server at <address> serving <devices> was closed after a failure in
  // this process on its thread.", never as a lost server.
  // Memory that runs out while a loss is noted leaves none unreported: a
  // lost server still fails one poll as a lost connection, in its words when
  // they could be made, otherwise "Connection lost. A data server of the
  // session disconnected."; a link closed by a failure of this process as a
  // stream that a failure of the client ended (see below).
  // The loss of any other kernel is left to the next call routed to it.
  // Once no kernel at all is left, every poll fails ("Connection lost.
  // Every data server of the session has disconnected.") as soon as nothing
  // is left to deliver and every lost kernel that streamed for the session
  // has had its own report; unless the last kernel to go was one whose link
  // a failure of this process closed: no server was lost then, and the polls
  // report only what the kernels' ends left to report.
  //
  // Values a kernel that serves a lost kernel's devices sends after the
  // loss (a kernel started again) come after that loss's report, never in
  // one event with the lost kernel's values. The answers to tagged requests
  // of Cap'n Proto kernels (sendTaggedSubscription) come before the values.
  kj_asio::Hopefully<void> poll(VQEvent& event, std::chrono::milliseconds timeout);
  // The kernel accepted a subscription (`subscribed`) or an unsubscription
  // of the path: while it holds one of the session's subscriptions, the
  // poll reports its loss. Called with the kernel's answer; a connection no
  // longer registered is ignored (compared by address only).
  void noteSubscription(const AsyncClientConnection* kernel, const NodePath& path, bool subscribed);
  // A tagged request (command as its answer names it: subscribe,
  // unsubscribe, get as poll data) that the kernel answers through its own
  // poll: awaited until that answer (value type 50 with the tag) passes the
  // poll; a subscription is noted as above once the answer says the kernel
  // accepted it, a refusal changes nothing. When the kernel goes first (or
  // went already), the poll hands out the answer the kernel could not give:
  // kConnectionInvalid, once what the kernel received before its end has
  // been delivered.
  void noteTaggedRequest(const AsyncClientConnection* kernel, const NodePath& path, std::uint16_t command,
                         std::uint32_t tag);

  // A tagged subscribe or unsubscribe on a kernel that delivers into the
  // fair queue (Cap'n Proto): sent, and true at once. The kernel's answer
  // reaches the poll as a value-type-50 entry of the path with the tag and
  // the result: 0 when the kernel accepted it (the subscription is then
  // noted as by noteSubscription), otherwise the failure's result code (a
  // refusal; kConnectionInvalid when the kernel went before it answered).
  // A request that cannot be sent fails the call.
  kj_asio::Hopefully<bool> sendTaggedSubscription(AsyncClientConnection& kernel, const NodePath& path, bool subscribe,
                                                  std::uint32_t tag);

  // The answer of a call made on the kernel, but a failure of the binmsg
  // transport that means the kernel is gone (reset, end of stream, broken
  // pipe and other lost transfers) in the broker's words, as the poll
  // reports the loss ("Connection lost. The data server at <address>
  // serving <devices> disconnected.", VQIOConnectionResetException); a link
  // that a failure of this process closed as the poll reports it (a local
  // failure, code kAllocationFailed), not as a lost server. A failed call of
  // a Cap'n Proto link keeps its kind and text (ApiConnectionException with
  // the link's description); when the link itself ends within a short
  // grace, the answer waits until the kernel has been dropped, so that the
  // next call connects it again, and carries the loss report for modules
  // (LinkEndedConnectionException). Any other failure, our own ones
  // (std::bad_alloc, local failures) included, passes unchanged. The kernel
  // may go meanwhile. (Body in BrokerImpl.hpp.)
  template <class T>
  kj_asio::Hopefully<T> inBrokersWords(AsyncClientConnection& kernel, kj_asio::Hopefully<T>&& answer);

  void dropPollDataBefore(const DeviceSerial& serial, std::uint64_t timestamp);
  FairQueue& fairQueue() noexcept { return *fairQueue_; }

 private:
  // The first kernel connection that delivers through its own poll, but
  // for one whose poll found it gone.
  AsyncClientConnection* anyConnectionFlagged() const;
  kj_asio::Hopefully<void> pollConnections(VQEvent& event, std::chrono::milliseconds timeout);
  // The own poll of the kernel failed: when that is the kernel's loss, the
  // loss due as the poll reports it (its own report waits among the losses
  // due until a poll has handed it over; none for a kernel the session does
  // not stream from), and the kernel is not polled again; otherwise the
  // failure itself.
  std::optional<utils::ts::ExceptionOr<void>> ownPollFailed(const AsyncClientConnection* kernel,
                                                            utils::ts::ExceptionOr<void>&& failure);
  void noteKernelLost(const KernelLoss& loss);
  bool holdsSubscriptions(const AsyncClientConnection* kernel) const;
  // The failure of a call made on the kernel as inBrokersWords gives it.
  kj::Promise<std::exception_ptr> lossInBrokersWords(AsyncClientConnection* kernel, std::exception_ptr failure);
  // A failed call of a link that ended: the same failure, carrying the
  // kernel's loss report for the modules that stop on it
  // (LinkEndedConnectionException).
  std::exception_ptr withLossWords(const AsyncClientConnection* kernel, const std::exception_ptr& failure);
  // The words of a kernel's end: its loss, or its link closed after a
  // failure of this process (ownFailure).
  struct LossWords {
    std::string text;
    bool ownFailure = false;
  };
  // The loss report of a kernel that is registered now, or that went
  // lately; none for another.
  std::optional<LossWords> lossText(const AsyncClientConnection* kernel);
  // The failure that reports it: a lost server, or a local failure.
  static std::exception_ptr lossReport(const LossWords& words);
  // The tagged answers in an event of the kernel's own poll.
  void noteTaggedAnswers(const AsyncClientConnection* kernel, const VQEvent& event);
  // The tagged requests the kernel still owes an answer: answered as lost
  // (kConnectionInvalid) by the poll, no longer awaited.
  void answerAwaitedAsLost(const AsyncClientConnection* kernel) noexcept;
  // The poll of a lost kernel that still holds what it received before
  // its loss: its values, then (when it has nothing more) its one report.
  kj_asio::Hopefully<void> drainLost(VQEvent& event);
  // The report of the first draining kernel, drained, handed out
  // (handOutReport): the kernel goes once a poll has ended with it.
  utils::ts::ExceptionOr<void> handOutDrained();
  // The failure the poll reports now, if any (a drained kernel's, a loss
  // whose values have all been delivered, or no kernel left). What it
  // reports stays where it waits, handed out (handOutReport), until the
  // poll settles.
  std::optional<utils::ts::ExceptionOr<void>> dueLoss();
  // The report is the poll's outcome; `take` removes what it reports, once
  // the poll has settled on it (settleReport). Allocates before anything is
  // taken: a failure here, or a report that memory kept from being made,
  // leaves it for the next poll.
  utils::ts::ExceptionOr<void> handOutReport(utils::ts::ExceptionOr<void>&& report, std::function<void()> take);
  // The poll ends with `outcome`, in its last step on this thread: the
  // report handed out goes when it is the outcome (a tagged answer, when
  // the poll succeeded); otherwise (the poll failed after it was made) it
  // stays for the next poll. `take` must allocate nothing.
  void settleReport(const utils::ts::ExceptionOr<void>& outcome) noexcept;
  // The values a kernel's own poll put into the event: delivered (it lets
  // them go) or not (its next poll hands them out again). Nothing when the
  // kernel has gone meanwhile.
  void settleKernelHandOut(bool delivered) noexcept;
  kj_asio::Hopefully<void> pollUnsettled(VQEvent& event, std::chrono::milliseconds timeout);
  // A tagged answer of a Cap'n Proto kernel into the event, if one waits;
  // it waits until the poll has succeeded with it (settleReport).
  bool deliverTaggedAnswer(VQEvent& event);
  void queueTaggedAnswer(std::string path, std::uint16_t command, std::uint16_t result, std::uint32_t tag);

  // A lost kernel that streamed for the session, to be reported once the
  // values queued from it at the loss have left the queue.
  struct PendingLoss {
    std::string text;
    bool ownFailure = false;  // a failure of this process ended the link
    std::vector<FairQueue::DeliveryMark> queued;
    // What came later under its routes is held back until the report.
    std::optional<std::uint64_t> fence;
  };

  // What the session streams from a kernel: the paths it subscribed there
  // (as given, wildcards included) and has not unsubscribed since, and
  // whether the kernel's own poll found it gone (its loss then reported,
  // or not to be reported, there).
  struct KernelStreams {
    std::vector<std::string> subscriptions;
    bool lost = false;
  };

  // A lost kernel that delivers through its own poll and streamed for the
  // session: kept (no longer registered or routed) until its poll has
  // handed out what it received before the loss.
  struct DrainingKernel {
    std::unique_ptr<AsyncClientConnection> connection;
    std::string text;         // its loss report
    int failedPolls = 0;      // in a row, each for a cause other than the loss
    bool ownFailure = false;  // a failure of this process closed its link
    // Its poll has handed out all it held: its report is due, and it goes
    // once a poll has ended with that.
    bool drained = false;
  };
  // A kernel that went lately, as a call that was made on it before names it.
  struct RecentLoss {
    const AsyncClientConnection* kernel;  // compared by address only
    std::string text;
    bool ownFailure = false;   // a failure of this process closed its link
    std::uint64_t number = 0;  // lossesNoted_ once it was noted
  };
  // The failure a call made on the kernel ends with when the kernel went
  // after `since` (a value of lossesNoted_ taken when the call was made):
  // its link took what the call set up there. None while it serves.
  std::optional<std::exception_ptr> endedSince(const AsyncClientConnection* kernel, std::uint64_t since,
                                               const std::string& path);
  static constexpr std::size_t kRecentLosses = 16;
  static constexpr std::size_t kTaggedSubscriptionsHeld = 1024;
  struct TaggedSubscription {
    const AsyncClientConnection* kernel;
    std::string path;
    std::uint16_t command;
    std::uint32_t tag;
  };
  // A tagged answer of a Cap'n Proto kernel, waiting for the poll.
  struct TaggedAnswer {
    std::string path;
    std::uint16_t command;
    std::uint16_t result;
    std::uint32_t tag;
  };
  static constexpr std::size_t kTaggedAnswersHeld = 65536;
  // The tagged requests in flight on one Cap'n Proto kernel; dropped (and
  // answered as lost) with the kernel, before its connection goes.
  struct TaggedRequests {
    struct InFlight {
      std::uint64_t id;
      TaggedAnswer answer;
    };
    std::vector<InFlight> inFlight;
    std::unique_ptr<kj_asio::LoggingTaskSet> tasks;
  };

  std::unique_ptr<FairQueue> fairQueue_;
  // By kernel connection; an entry goes with the kernel's connection.
  std::map<const AsyncClientConnection*, KernelStreams> kernelStreams_;
  // The kernel whose own poll filled the event of the poll under way: it
  // keeps those values until the poll has settled them.
  AsyncClientConnection* handedOutBy_ = nullptr;
  std::deque<PendingLoss> pendingLosses_;  // in the order of the losses
  std::deque<RecentLoss> recentLosses_;    // the latest last
  std::uint64_t lossesNoted_ = 0;          // kernels gone so far
  // Tagged requests (gets among them) awaited from kernels that answer
  // through their own poll (noteTaggedRequest), the oldest first.
  std::vector<TaggedSubscription> taggedSubscriptions_;
  std::deque<TaggedAnswer> taggedAnswers_;  // in the order answered
  std::uint64_t taggedAnswersGone_ = 0;     // taken from its front so far
  std::map<const AsyncClientConnection*, TaggedRequests> taggedRequests_;
  std::uint64_t lastTaggedRequest_ = 0;
  std::deque<DrainingKernel> draining_;  // in the order of the losses
  // A kernel that streamed for the session went, and memory ran out while
  // its loss was noted: the poll reports it all the same, as what it was. A
  // link that a failure of this process closed: that streams ended, as a
  // local failure.
  bool lossUnnoted_ = false;
  std::uint64_t lossesUnnoted_ = 0;  // times lossUnnoted_ was set
  // A lost server: as a lost connection, in the words of its loss when they
  // were made (empty: none, then without its address).
  bool serverLossUnnoted_ = false;
  std::string serverLossText_;
  std::uint64_t serverLossesUnnoted_ = 0;  // times serverLossUnnoted_ was set
  // The report the running poll hands out, and how it is taken; a tagged
  // answer in the event when there is no report.
  struct HandedReport {
    std::exception_ptr report;
    std::function<void()> take;
  };
  HandedReport handedReport_;
  // A failure of this process closed the link of the last kernel to go.
  bool lastLossOwnFailure_ = false;
  // A drained kernel, destroyed at the next poll (not inside its own poll's
  // continuation).
  std::unique_ptr<AsyncClientConnection> drained_;
  std::unique_ptr<BrokerConnectionManager> connectionManager_;
};

}  // namespace vantrel
