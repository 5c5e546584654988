// The common implementation behind every measurement module: its parameters,
// its own session to the data server, the device signals it has subscribed,
// and the hand-over of work from caller threads to the module thread.
//
// Division of labour: caller threads (holding the operation lock of
// CoreModule) never run measurement logic. Parameter writes are queued as
// set tasks; execute, finish and device subscriptions are posted to command
// channels; callers then wait, bounded (5 s for a command, 5000 ms for the
// set queue), until the module thread has done them. The module thread runs
// the concrete module's run() step, which begins with processCommands().
//
// Bounds a caller meets, whatever the module thread does meanwhile (a write
// or a command that waits on a stalled server): execute, finish, and the
// subscribe and unsubscribe of device nodes return within 5 s, past which
// they fail with "Timeout during <channel> in <module> module." (0x8000; the
// command stays posted and its late failure is logged); every get, read,
// subscribe and execute first waits for the queued writes at most 5000 ms,
// past which it fails with "Timeout during set in <module> module."; a set
// only queues its write and never waits.
//
// Lock order on a caller's thread: operation lock, then briefly the state
// mutex (collection of set results), then one channel mutex while waiting.
// On the module thread: a channel mutex, then the state mutex (execute only).
#pragma once

#include <atomic>
#include <chrono>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "modules/common/params/ModuleParam.hpp"
#include "modules/core/CoreModule.hpp"
#include "modules/core/ModuleSignal.hpp"
#include "threading/BoundedWait.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/TaskQueue.hpp"
#include "vqInterface/vqCore/common/PointerRepository.hpp"

namespace vantrel {

class ClientSession;
class StreamEndNote;
class ModuleNodeDocs;
class ChunkNameGenerator;

namespace detail {

// One command channel between caller threads and the module thread.
struct ExecLockedChannel {
  ExecLockedChannel(std::string commandName, std::function<void()> afterWait)
      : name(std::move(commandName)), hook(std::move(afterWait)) {}

  const std::string name;        // "finish", "subscribe", "unsubscribe", "execute"
  std::function<void()> hook;    // run on the caller's thread after every wait; may be empty
  std::string argument;          // the path of the subscription channels
  std::exception_ptr exception;  // failure of the command on the module thread
  // Posted and not yet run to its end (a newer command posted while one ran
  // keeps it raised).
  std::atomic<bool> pending{false};
  // Commands posted and commands whose work has ended, counted under mutex:
  // a caller waits until its own command is done, not just any.
  std::uint64_t posted = 0;
  std::uint64_t done = 0;
  std::condition_variable condition;  // signalled when a command's work has ended
  // Held only to post a command, to take it over and to hand back its
  // outcome; never while the module thread works on it.
  std::mutex mutex;
  // (A command posted while the module stops, or that the module thread
  // never took over before it ended, is refused with an error, on every
  // channel: none is dropped silently.)
  // The last caller stopped waiting before the module thread took the command
  // over: a failure that arrives later is logged, not left unseen.
  bool abandoned = false;
};

}  // namespace detail

class BasicCoreModule : public CoreModule {
 public:
  static constexpr std::chrono::nanoseconds kCommandTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::nanoseconds kSetQueueTimeout = std::chrono::milliseconds(5000);
  // Listing flags of the session calls that expand a subscription path.
  static constexpr std::uint32_t kSubscribeListFlags = 34;
  static constexpr std::uint32_t kUnsubscribeListFlags = 2;

  // name: the module's name; handler: the owner's carrier (outlives the
  // module); session: the module's own session, held by reference (outlives
  // the module); directory: where saved files go (empty: the default folder
  // below the user's data folder); extraText: handed on to module saving.
  BasicCoreModule(std::string name, threading::ExceptionCarrier& handler, ClientSession& session,
                  const std::string& directory, std::string extraText);
  ~BasicCoreModule() override;

  // Flushes the set queue (flushQueuedWrites), raises commandPending
  // and asks the thread to stop without waiting. A module that cannot take
  // its queued writes is asked all the same, and the set time-out raised
  // afterwards. A module asked by its parent's request does not wait for its
  // queue: its parent's thread (or whoever asks the parent) is the one that
  // fills it.
  void requestStop() override;
  // Never waits: a write that the module thread is applying counts as queued.
  bool hasQueuedWrites() override;
  // Waits for the queued writes as flushSetQueue does; writes that a
  // thread which has ended left queued stay for the next one.
  void flushQueuedWrites() override;
  // Marks the module as stopping first, so that module code polling
  // stopRequested() ends its step, then stops and joins the thread.
  void stop() override;

  // The wait used by command channels and the set queue; the steady clock
  // unless a test injects virtual time. Call before the thread starts; the
  // wait must outlive the module.
  void useBoundedWait(threading::BoundedWait& wait) noexcept { wait_.store(&wait); }
  // The wait of a caller's read handed to the module thread (requestTransfer);
  // the steady clock unless a test injects virtual time. Same rules.
  void useReadWait(threading::BoundedWait& wait) noexcept { readWait_.store(&wait); }

  ClientSession& session() noexcept { return session_; }
  const std::string& directory() const noexcept { return directory_; }
  const std::string& extraText() const noexcept { return extraText_; }
  const std::shared_ptr<ChunkNameGenerator>& chunkNames() const noexcept { return chunkNames_; }
  // The module's parameters (filled by the constructor, unchanged afterwards).
  const ModuleParamMap& params() const noexcept { return params_; }

 protected:
  // --- hooks of concrete modules ---------------------------------------
  // Adds the module's results to a read (caller's thread, operation lock held).
  virtual void readSpecifics(CoreNodeTree& nodes) {}
  // A finish command, on the module thread after finished was set.
  virtual void onFinish() {}
  // Before a device subscription is applied, on the module thread.
  virtual void flush() {}
  // Whether the module takes a signal: no value rejects it; a value (possibly
  // an empty pointer) accepts it with that per-signal data. Both hooks may
  // call applySubscribe and applyUnsubscribe; info is the caller's copy, not
  // the table's.
  virtual std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const ModuleSignal& signal, int kind);
  virtual void onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>& info, int kind) {}
  // Clears the measurement state (module thread; state mutex held for an execute).
  virtual void resetState() {}
  virtual void saveSpecifics(const std::string& fileName) {}
  virtual void saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                                  const DeviceType& deviceType) {}

  // --- CoreModule operations ---------------------------------------------
  // Withdraws the module's own stop marks before a new thread starts (a
  // restart), so that commands posted right after the start are taken.
  void prepareStart() override;
  // Subscribes again, on the reopened session, every node the module holds
  // a signal of.
  void reopenSession() override;
  void setup() override;
  void teardown() override;
  // A failure ended the module thread: marks the module as stopping and
  // releases every caller waiting on it (see releaseWaiters).
  void threadFailed() override;
  void doExecute() override;
  void doTrigger() override {}
  void doFinish() override;
  bool doFinished() override { return finished_.load(); }
  bool doHasUpdates(std::uint64_t& lastSeen) override { return true; }
  void doSubscribe(const std::string& path) override;
  void doUnsubscribe(const std::string& path) override;
  std::vector<std::string> doListNodes(const std::string& path, std::uint32_t flags) override;
  std::string doListNodesJson(const std::string& path, std::uint32_t flags) override;
  void doSet(const std::string& path, const std::string& value) override;
  void doSet(const std::string& path, std::int64_t value) override;
  void doSet(const std::string& path, double value) override;
  void doSet(const std::string& path, std::complex<double> value) override;
  void doSet(const std::string& path, const CoreVectorData& value) override;
  CoreNodeTree doGetNodes(const std::string& path) override;
  std::int64_t doGetInt(const std::string& path) override;
  double doGetDouble(const std::string& path) override;
  std::complex<double> doGetComplex(const std::string& path) override;
  std::string doGetString(const std::string& path) override;
  CoreVectorData doGetVector(const std::string& path) override;
  void doSave(const std::string& fileName) override { saveSpecifics(fileName); }
  void doSaveNodes(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                   const DeviceType& deviceType) override {
    saveNodesSpecifics(nodes, name, settings, deviceType);
  }
  void doReadNodes(CoreNodeTree& nodes) override;
  void doRead(const std::string& path) override;
  void doSelectNextNode(std::string& path, std::uint32_t& valueType, std::uint64_t& chunkCount) override;
  ReadEntry& doCurrentNode() override;
  PointerRepository& doGetEventRepository() override { return eventRepository_; }
  // Once a lost session ended the module thread (or a call of the module met
  // the loss, ClientSession::connectionLoss, whatever the module's own
  // handling of that call did), every use is refused with
  // the failure's code and a text naming the module and the lost connection;
  // after any other end of the thread (until the next execute starts it
  // again) a save is refused, naming the module. A refused save also sets
  // save/error and save/save (-1) through the module's save support, and a
  // refused read leaves no earlier records to walk.
  void doRequireService(ModuleUse use) override;
  // A lost session that ends the module thread is kept for doRequireService
  // and handed on naming the module; a failure after which the session is
  // closed by a failure of this process is handed on as a local failure
  // (code kAllocationFailed) naming the module, and so is any other local
  // failure that ended a step; other failures pass on as they are. When
  // memory for those words is lacking, the local failure naming the module
  // that was made with the module is handed on instead.
  void translateRethrow(std::exception_ptr exception) override;

  // --- services for concrete modules -------------------------------------
  // The housekeeping pass every run() step begins with (module thread):
  // finish command, queued parameter writes, subscribe, unsubscribe, execute.
  void processCommands();
  // Device subscription work on the module thread; kind 1 for the module's own
  // needs. Re-entrant: onSubscribe and onUnsubscribe may call both again, for
  // any node (the one being changed included), and a node released inside
  // them is unsubscribed at the server and dropped once.
  void applySubscribe(const std::string& path, int kind);
  void applyUnsubscribe(const std::string& path, int kind);
  // Waits until every queued parameter write has been applied (caller's
  // thread; at once on the module thread): a get or read after a set sees
  // the set value (commands wait the same way, through waitForSetQueue).
  // Bounded by the set-queue limit (5000 ms), and by the open
  // StopDeadlineScope, even while a write runs that waits on a stalled
  // server: past it VQAPIException "Timeout during set in <module> module."
  // (code 0x8000), never a value that a queued write may still change.
  // Writes left queued by a module thread that has ended (or ends during the
  // wait) fail it at once with a VQAPIException (0x8000) saying that the
  // next execute applies them: they stay queued for that thread.
  void flushSetQueue();
  void resetStateUnlessFinished();
  DeviceType getDeviceType(const std::string& serial);
  // For doHasUpdates overrides: new results since lastSeen, or a subscribed
  // parameter changed since the last read.
  bool checkUpdates(std::uint64_t& lastSeen, std::uint64_t counter);
  // Module thread, from setup(): gives this thread the runner priority
  // `priority`; a refusal is logged as a warning, not raised. It is set on
  // the thread directly: Runnable::setPriority takes the runner lock, which a
  // concurrent stop holds while it waits for this very thread.
  void setModuleThreadPriority(int priority);
  // Module thread, from setup(): adds and starts a thread of the module's
  // own (its save thread, a worker, an inner module). A start the system
  // refuses is raised as the system error (a VQException with code kError)
  // with a text naming the module and the child, so that it ends the module
  // thread and reaches the caller in its own words.
  void startChild(std::shared_ptr<threading::Runnable> child);
  // The read hand-over (transfer fields, under transferMutex_). Only the
  // module thread touches the results, so a caller's read posts its tree and
  // waits, bounded by `limit` (on the module's bounded wait), until the module
  // thread has filled it: true. False when the wait ran out or the module
  // stopped; the read is then withdrawn, so the module thread never fills a
  // tree that may be gone. A failure of the fill is rethrown here.
  bool requestTransfer(CoreNodeTree& target, std::chrono::nanoseconds limit);
  // Module thread: when a read waits, runs beforeFill (if given) without the
  // transfer mutex, for work that may take long, such as a save on read;
  // then, if the read still waits, fills its tree with fill(tree) under the
  // mutex and wakes its caller. A failure of either reaches the caller.
  void serveTransfer(const std::function<void(CoreNodeTree&)>& fill, const std::function<void()>& beforeFill = nullptr);
  // The directory member that save/directory edits (module saving binds it).
  std::string* directoryMember() noexcept { return &directory_; }
  // What the constructor makes its parameters with.
  ModuleParamFactory paramFactory() noexcept { return ModuleParamFactory(params_, paramValueMutex_); }
  // True while a command (execute, finish, subscribe, unsubscribe) or a
  // queued write is posted and not yet carried out: a step that waits long
  // (for data, say) polls it to end early, so that the caller, who waits at
  // most 5 s for a command or for its writes to be applied, is served. Any
  // thread; takes no lock.
  bool commandWaiting() const noexcept {
    return commandPending_.load() || finishChannel_.pending.load() || subscribeChannel_.pending.load() ||
           unsubscribeChannel_.pending.load() || executeChannel_.pending.load();
  }
  // True once the module was asked to stop or its loop ended. Unlike
  // isStopping() it takes no lock, so module code may poll it anywhere.
  bool stopRequested() const noexcept { return stopRequested_.load() || loopEnded_.load(); }
  const std::unordered_map<std::string, SignalEntry>& signalTable() const noexcept { return signalTable_; }
  // For entries a module makes itself, without a subscription at the server
  // (module thread only).
  std::unordered_map<std::string, SignalEntry>& mutableSignalTable() noexcept { return signalTable_; }

  std::atomic<bool> finished_{true};
  bool transferRequested_ = false;
  bool transferDone_ = false;
  // Raised by every queued write (by the set queue, under its lock) and by
  // requestStop, lowered by processCommands; long operations poll it to abort.
  std::atomic<bool> commandPending_{false};
  std::uint64_t historyLength_ = 100000;
  std::mutex stateMutex_;
  std::mutex transferMutex_;
  std::condition_variable transferCondition_;
  // The tree of the read waiting for the module thread, and the failure of
  // filling it (both under transferMutex_).
  CoreNodeTree* transferTarget_ = nullptr;
  std::exception_ptr transferFailure_;
  std::mutex paramValueMutex_;

 private:
  // Module saving registers its parameters through the factory and queues
  // the sets of a save with a name.
  friend class ModuleSave;
  using Channel = detail::ExecLockedChannel;

  void execLocked(Channel& channel, const std::string* argument);
  // Runs one posted command on the module thread: work(argument) without
  // the channel's mutex, then hands its outcome back (a failure no caller
  // waits for any more is logged).
  template <class Work>
  void takeOver(Channel& channel, Work&& work);
  void collectSetResults();
  // The wait of flushSetQueue: true once every queued write is applied;
  // false when writes are still queued and the module thread has ended (a
  // warning is logged when it ended during the wait). Raises the set
  // time-out.
  bool waitForSetQueue();
  std::shared_ptr<ModuleParam> findParam(const std::string& path);
  void setIfPathIsNotReadOnly(const std::shared_ptr<ModuleParam>& param, const std::string& path,
                              std::unique_ptr<threading::Task> task);
  template <class Value>
  void queueSet(const std::string& path, const Value& value);
  void subscribeParams(const std::string& key, bool subscribe);
  static bool namesDeviceNodes(const std::string& key);
  ModuleNodeDocs& nodeDocs();
  threading::BoundedWait& boundedWait() const noexcept { return *wait_.load(); }
  bool onModuleThread() const noexcept;
  // The loop ended (or the thread failed): wakes every caller waiting on the
  // module thread (command channels, the read hand-over, the set queue).
  // Takes no memory.
  void releaseWaiters() noexcept;
  // Caller-side test before and after a wait.
  bool stoppingForCaller();
  // Module thread, as its loop ends on `failure`: keeps the refusal text when
  // the failure is a lost session (other failures are reported once only).
  void recordThreadFailure(std::exception_ptr failure);
  // translateRethrow but for the report made beforehand.
  void translateFailure(std::exception_ptr exception);
  // Drops the result of the last read and the walk through it.
  void forgetRead();
  // Subscribes on the session every node the module holds a signal of
  // (nodes the session still streams are left as they are).
  void subscribeActiveSignals();
  // Module thread, at the start of a step: a stream that a failure of this
  // process ended is reported (logged, and handed to the module's carrier
  // as a local failure, so that the next call on the module returns it
  // once) and the module's nodes are subscribed again, through a fresh link
  // when the old one was closed, so that the module streams again by
  // itself. A subscribe that fails on another failure of this process is
  // tried again at the next step; any other failure fails the step, and the
  // restart of the next execute subscribes again.
  void restoreEndedStream();

  std::string directory_;
  std::string extraText_;
  std::shared_ptr<ChunkNameGenerator> chunkNames_;
  std::unordered_map<std::string, SignalEntry> signalTable_;
  ModuleParamMap params_;
  ClientSession& session_;
  PointerRepository eventRepository_;
  std::unique_ptr<ModuleNodeDocs> nodeDocs_;
  CoreNodeTree readTree_;
  int readState_ = 0;
  CoreNodeTree::iterator readCursor_;
  Channel finishChannel_;
  Channel subscribeChannel_;
  Channel unsubscribeChannel_;
  Channel executeChannel_;
  std::unique_ptr<threading::TaskQueue> setQueue_;
  std::atomic<threading::BoundedWait*> wait_;
  std::atomic<threading::BoundedWait*> readWait_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> loopEnded_{false};
  std::atomic<std::thread::id> moduleThread_{};
  // Set while the module thread fills a read under the transfer mutex.
  std::atomic<bool> inTransferFill_{false};
  // The lost session that ended the module thread (set once, then never
  // cleared: the module's session does not come back).
  std::atomic<bool> threadFailed_{false};
  // The session was opened again, or a subscribe that restored an ended
  // stream failed, and the signal table's nodes are not all subscribed on
  // it yet (caller's thread, no module thread running).
  bool resubscribePending_ = false;
  // A reported stream end whose nodes are not all subscribed again yet, and
  // the failed tries since (module thread; read by a restart once the
  // thread has ended).
  bool restorePending_ = false;
  std::uint64_t restoreRetries_ = 0;
  // Where failures of the module go (the owner's carrier).
  threading::ExceptionCarrier& failures_;
  // What the session's poll tells of a stream that a failure of this
  // process ended, taken by the next step.
  std::shared_ptr<StreamEndNote> streamEnds_;
  // The end of the module thread on memory that ran out, in the module's
  // words, made with the module: building the words then needs memory.
  std::exception_ptr outOfMemoryReport_;
  std::mutex failureMutex_;
  std::string failureText_;       // under failureMutex_
  std::int32_t failureCode_ = 0;  // under failureMutex_
  // Set by the module's save support: reports a save refused with this text
  // in save/error. Called under the operation lock.
  std::function<void(const std::string&)> saveRefused_;
};

}  // namespace vantrel
