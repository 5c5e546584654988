// Thread, command channels and device subscriptions of BasicCoreModule.
#include "modules/core/BasicCoreModule.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/regex.hpp>

#include "api/common/ErrorCodes.hpp"
#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "logging/Logging.hpp"
#include "modules/core/ModuleNodeDocs.hpp"
#include "modules/core/ModuleResults.hpp"
#include "modules/core/ModuleTexts.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "threading/Runnable.hpp"
#include "utils/AsciiText.hpp"
#include "utils/filesystem/Folders.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"

namespace vantrel {

namespace {

// Only these say that the module's connection is gone: the transport raises
// plain VQIOException (and VQIOInternalException) also for a request it
// refuses on a connection that still works, such as a data package too large
// or a full transfer buffer.
bool meansConnectionGone(const VQException& e) {
  return dynamic_cast<const VQIOConnectionResetException*>(&e) != nullptr ||
         dynamic_cast<const VQIOConnectionLostException*>(&e) != nullptr ||
         dynamic_cast<const ApiConnectionException*>(&e) != nullptr;
}

std::string defaultModuleDirectory() {
  return composeFolderPath(vqFolder(FolderType::data), module_texts::kDefaultSaveFolder, std::string());
}

}  // namespace

BasicCoreModule::BasicCoreModule(std::string name, threading::ExceptionCarrier& handler, ClientSession& session,
                                 const std::string& directory, std::string extraText)
    : CoreModule(std::move(name), handler),
      directory_(directory.empty() ? defaultModuleDirectory() : directory),
      extraText_(std::move(extraText)),
      chunkNames_(std::make_shared<ChunkNameGenerator>()),
      session_(session),
      finishChannel_("finish", nullptr),
      subscribeChannel_("subscribe", [this] { setQueue_->collectFinishedTasks(); }),
      unsubscribeChannel_("unsubscribe", [this] { setQueue_->collectFinishedTasks(); }),
      executeChannel_("execute", [this] { setQueue_->collectFinishedTasks(); }),
      setQueue_(std::make_unique<threading::TaskQueue>(&commandPending_)),
      wait_(&threading::steadyBoundedWait()),
      readWait_(&threading::steadyBoundedWait()),
      failures_(handler),
      streamEnds_(std::make_shared<StreamEndNote>()) {
  signalTable_.max_load_factor(1.0f);
  session_.watchStreamEnds(streamEnds_);
  outOfMemoryReport_ = std::make_exception_ptr(VQException(
      module_texts::threadEndedOnLocalFailure(moduleName(), std::bad_alloc().what()), result_code::kAllocationFailed));
}

// The Runnable base stops and joins the thread after this body; nothing the
// thread uses is destroyed before that, since the thread holds an owner of
// the module while it runs.
BasicCoreModule::~BasicCoreModule() = default;

bool BasicCoreModule::onModuleThread() const noexcept { return moduleThread_.load() == std::this_thread::get_id(); }

bool BasicCoreModule::stoppingForCaller() { return stopRequested() || isStopping(); }

void BasicCoreModule::releaseWaiters() noexcept {
  loopEnded_.store(true);
  for (Channel* channel : {&finishChannel_, &subscribeChannel_, &unsubscribeChannel_, &executeChannel_}) {
    // Taking the mutex orders the flag before a waiter's next check. The
    // module thread never holds a channel mutex while a command's work runs
    // (a hook that stops the module from inside one), so it may take it too.
    { std::lock_guard<std::mutex> lock(channel->mutex); }
    channel->condition.notify_all();
  }
  // A reader waiting for the hand-over of results, which no step serves any
  // more (the same care for a fill that stops its own module).
  if (!(onModuleThread() && inTransferFill_.load())) {
    std::lock_guard<std::mutex> lock(transferMutex_);
  }
  transferCondition_.notify_all();
  // Callers waiting for their queued parameter writes.
  setQueue_->releaseWaiters();
}

void BasicCoreModule::threadFailed() {
  // Everything here is free of allocation: the failure may be that memory
  // ran out on this thread, and its stop request may not have got this far.
  stopRequested_.store(true);
  releaseWaiters();
}

void BasicCoreModule::recordThreadFailure(std::exception_ptr failure) {
  if (!failure || threadFailed_.load()) return;
  // Whatever ended the step: a connection that the session lost is what
  // keeps the module from serving (its own handling of the failed command
  // may have gone on, or raised a failure of its own).
  if (std::exception_ptr lost = session_.connectionLoss()) failure = std::move(lost);
  std::string text;
  std::int32_t code = result_code::kError;
  // Only a lost session keeps the module from serving: any other failure of
  // a step (a settings file that cannot be read, a refused write) is reported
  // once, and the next execute starts the module again, as before. Nothing
  // is copied of those: memory may have run out on this thread.
  try {
    std::rethrow_exception(failure);
  } catch (const LinkEndedConnectionException& e) {
    // A call that met the loss of its link: told in the session's words,
    // as its poll reports the loss.
    text = e.lossReport();
    code = e.getCode();
  } catch (const VQException& e) {
    if (!meansConnectionGone(e)) return;
    text = e.what();
    code = e.getCode();
  } catch (...) {
    return;
  }
  const std::string refusal = module_texts::connectionLost(moduleName(), text);
  {
    std::lock_guard<std::mutex> lock(failureMutex_);
    failureText_ = refusal;
    failureCode_ = code;
  }
  threadFailed_.store(true);
  LogRecord(logging::error) << refusal;
}

void BasicCoreModule::translateRethrow(std::exception_ptr exception) {
  try {
    translateFailure(std::move(exception));
  } catch (const std::bad_alloc&) {
    // The words of the report took memory that is not there (every
    // allocation of this thread may fail): the report made beforehand says
    // which module ended, and why, all the same.
    std::rethrow_exception(outOfMemoryReport_);
  }
}

void BasicCoreModule::translateFailure(std::exception_ptr exception) {
  recordThreadFailure(exception);
  if (!threadFailed_.load() && session_.closedByLocalFailure()) {
    // A failure of this process closed the session under the step: a local
    // failure in the module's words, which say that the next execute opens
    // it again, whatever call of the step met the closing.
    try {
      std::rethrow_exception(exception);
    } catch (...) {
      VQ_THROW(VQException(module_texts::sessionClosedAfterFailure(moduleName()), result_code::kAllocationFailed)
               << boost::errinfo_nested_exception(boost::current_exception()));
    }
  }
  if (!threadFailed_.load()) {
    // Any other failure of this process that ended a step: the caller
    // learns which module stopped, that it was a local failure, and that
    // the next execute starts it again. The module's own texts stay.
    try {
      std::rethrow_exception(exception);
    } catch (const VQException& e) {
      const std::string own = "The " + moduleName() + " module";
      if (e.getCode() == result_code::kAllocationFailed && std::string_view(e.what()).substr(0, own.size()) != own) {
        VQ_THROW(
            VQException(module_texts::threadEndedOnLocalFailure(moduleName(), e.what()), result_code::kAllocationFailed)
            << boost::errinfo_nested_exception(boost::current_exception()));
      }
    } catch (const std::bad_alloc& e) {
      VQ_THROW(
          VQException(module_texts::threadEndedOnLocalFailure(moduleName(), e.what()), result_code::kAllocationFailed));
    } catch (...) {}
    return Runnable::translateRethrow(exception);
  }
  std::string text;
  std::int32_t code = result_code::kError;
  {
    std::lock_guard<std::mutex> lock(failureMutex_);
    text = failureText_;
    code = failureCode_;
  }
  try {
    std::rethrow_exception(exception);
  } catch (...) {
    // Whoever picks the failure up learns which module stopped, and why.
    VQ_THROW(VQException(text, code) << boost::errinfo_nested_exception(boost::current_exception()));
  }
}

void BasicCoreModule::doRequireService(ModuleUse use) {
  // The session lost its connection in a call whose failure the module's own
  // command handling took in stride, and the module thread has not ended on
  // it yet: the loss is kept from now on all the same.
  if (!threadFailed_.load()) {
    if (std::exception_ptr lost = session_.connectionLoss()) recordThreadFailure(std::move(lost));
  }
  if (!threadFailed_.load()) {
    // A save asked of a module whose thread has ended (a failure ended it,
    // or its restart could not start a thread) would wait for a thread that
    // is not there: it fails at once, and says why.
    if (use == ModuleUse::kSave && saveRefused_ && stoppingForCaller()) {
      const std::string text = module_texts::saveRefused(module_texts::threadEnded(moduleName()));
      saveRefused_(text);
      VQ_THROW(VQAPIException(text));
    }
    return;
  }
  std::string text;
  std::int32_t code = result_code::kError;
  {
    std::lock_guard<std::mutex> lock(failureMutex_);
    text = failureText_;
    code = failureCode_;
  }
  // Nothing of an earlier read may be walked again as if it were new.
  if (use == ModuleUse::kRead) forgetRead();
  if (use == ModuleUse::kSave && saveRefused_) saveRefused_(module_texts::saveRefused(text));
  VQ_THROW(VQAPIException(text, code));
}

void BasicCoreModule::requestStop() {
  const bool moduleThread = onModuleThread();
  // On the module thread inside a failure's handler: the failure ends the loop.
  if (moduleThread) recordThreadFailure(std::current_exception());
  // The module thread empties the queue itself: it must not wait for it.
  std::exception_ptr unapplied;
  if (!moduleThread && !parentAskedToStop()) {
    try {
      flushQueuedWrites();
    } catch (...) {
      unapplied = std::current_exception();
    }
  }
  stopRequested_.store(true);
  commandPending_.store(true);
  std::exception_ptr childFailure;
  try {
    CoreModule::requestStop();
  } catch (...) {
    childFailure = std::current_exception();
  }
  // On the module thread this is the end of the loop (a failure escaped a step).
  if (moduleThread) releaseWaiters();
  // A module that cannot take its queued writes is the one that most needs
  // the request: it has been asked, and the time-out is reported now.
  if (unapplied) std::rethrow_exception(unapplied);
  if (childFailure) std::rethrow_exception(childFailure);
}

// A write that is running counts as not applied; asking the queue's lock
// instead would wait for that write, which may wait on the server.
bool BasicCoreModule::hasQueuedWrites() { return !setQueue_->allRun() && !stoppingForCaller(); }

void BasicCoreModule::stop() {
  stopRequested_.store(true);
  commandPending_.store(true);
  CoreModule::stop();
}

void BasicCoreModule::prepareStart() {
  // No thread runs now: the marks are withdrawn before the next one starts,
  // so a command posted right after a restart is not refused.
  stopRequested_.store(false);
  loopEnded_.store(false);
  setQueue_->reopen();
}

void BasicCoreModule::reopenSession() {
  // A subscription the server refused after the reopen is asked again by
  // the next restart, not forgotten with the old session.
  if (session_.reopenIfDropped()) resubscribePending_ = true;
  // The thread ended before it could restore a stream that a failure
  // ended: the restart does it. A stream end noted for the thread that has
  // ended is the restart's to mend too, and not reported again by the new
  // thread: the failure that ended the old one was reported already.
  const std::exception_ptr ended = streamEnds_->take();
  if (ended) restorePending_ = true;
  if (restorePending_) resubscribePending_ = true;
  restorePending_ = false;
  restoreRetries_ = 0;
  if (!resubscribePending_) return;
  // No module thread runs: the table is this caller's to read.
  subscribeActiveSignals();
  resubscribePending_ = false;
  if (ended)
    LogRecord(logging::warning) << module_texts::streamSubscribedAgain(moduleName(), formatExceptionMessage(ended));
}

void BasicCoreModule::subscribeActiveSignals() {
  for (const auto& [nodePath, entry] : signalTable_) {
    if (entry.hasActiveSignal()) session_.subscribe(NodePath(nodePath));
  }
}

void BasicCoreModule::restoreEndedStream() {
  if (std::exception_ptr ended = streamEnds_->take()) {
    std::string failure;
    try {
      std::rethrow_exception(ended);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const std::string report = module_texts::streamSubscribedAgain(moduleName(), failure);
    LogRecord(logging::error) << report;
    try {
      VQ_THROW(VQException(report, result_code::kAllocationFailed));
    } catch (...) {
      failures_.handle(std::current_exception());
    }
    restorePending_ = true;
    restoreRetries_ = 0;
  }
  if (!restorePending_) return;
  try {
    subscribeActiveSignals();
    restorePending_ = false;
    return;
  } catch (const VQException& e) {
    // Another failure of this process, on a session that stays open: the
    // next step tries again.
    if (e.getCode() != result_code::kAllocationFailed || session_.closedByLocalFailure()) throw;
    if (restoreRetries_++ == 0) {
      LogRecord(logging::warning) << module_texts::resubscribeDeferred(moduleName(), e.what());
    }
  } catch (const std::bad_alloc& e) {
    if (restoreRetries_++ == 0) {
      LogRecord(logging::warning) << module_texts::resubscribeDeferred(moduleName(), e.what());
    }
  }
}

void BasicCoreModule::setup() { moduleThread_.store(std::this_thread::get_id()); }

void BasicCoreModule::teardown() {
  // The end of the loop is marked first: a reader woken below finds the
  // module stopped, not a hand-over.
  releaseWaiters();
  {
    std::lock_guard<std::mutex> lock(transferMutex_);
    transferCondition_.notify_all();
    transferDone_ = true;
  }
}

void BasicCoreModule::setModuleThreadPriority(int priority) {
  try {
    threading::setPriorityOfCurrentThread(priority);
  } catch (const VQException& e) {
    LogRecord(logging::warning) << formatExceptionMessage(e);
  }
}

void BasicCoreModule::startChild(std::shared_ptr<threading::Runnable> child) {
  if (!child) return;
  try {
    addChild(child);
  } catch (const std::system_error& e) {
    raiseRefusedStart(child->name(), e);
  }
}

// --- read hand-over ---------------------------------------------------------

bool BasicCoreModule::requestTransfer(CoreNodeTree& target, std::chrono::nanoseconds limit) {
  std::unique_lock<std::mutex> lock(transferMutex_);
  transferTarget_ = &target;
  transferFailure_ = nullptr;
  transferDone_ = false;
  transferRequested_ = true;
  readWait_.load()->waitFor(transferCondition_, lock, limit, [this] { return transferDone_ || stopRequested(); });
  // Served means the module thread took the target; the end of the loop
  // also raises transferDone_, without serving.
  const bool served = transferTarget_ == nullptr;
  transferTarget_ = nullptr;
  transferRequested_ = false;
  transferDone_ = false;
  if (transferFailure_) std::rethrow_exception(std::exchange(transferFailure_, nullptr));
  return served;
}

void BasicCoreModule::serveTransfer(const std::function<void(CoreNodeTree&)>& fill,
                                    const std::function<void()>& beforeFill) {
  std::unique_lock<std::mutex> lock(transferMutex_);
  if (!transferRequested_ || transferTarget_ == nullptr) return;
  std::exception_ptr failure;
  if (beforeFill) {
    lock.unlock();
    try {
      beforeFill();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // A reader withdraws its request only under this mutex: none left, none to fill.
    if (!transferRequested_ || transferTarget_ == nullptr) return;
  }
  if (!failure) {
    inTransferFill_.store(true);
    try {
      fill(*transferTarget_);
    } catch (...) {
      failure = std::current_exception();
    }
    inTransferFill_.store(false);
  }
  transferFailure_ = failure;
  transferTarget_ = nullptr;
  transferRequested_ = false;
  transferDone_ = true;
  lock.unlock();
  transferCondition_.notify_all();
}

// --- command channels ------------------------------------------------------

void BasicCoreModule::execLocked(Channel& channel, const std::string* argument) {
  // A command that no thread will run fails its call (a subscription that
  // returned success would be neither applied nor kept).
  if (stoppingForCaller()) {
    VQ_THROW(VQAPIException(module_texts::commandRefusedWhileStopping(channel.name, moduleName())));
  }
  bool takenOver = false;
  {
    std::unique_lock<std::mutex> lock(channel.mutex);
    channel.exception = nullptr;
    if (argument != nullptr) channel.argument = *argument;
    channel.abandoned = false;
    const std::uint64_t command = ++channel.posted;
    channel.pending.store(true);
    // The module thread holds the mutex only to take the command and to hand
    // its outcome back, never while it works: the wait keeps its bound
    // however long the work waits on the server.
    boundedWait().waitFor(channel.condition, lock, kCommandTimeout,
                          [&] { return channel.done >= command || loopEnded_.load(); });
    takenOver = channel.done >= command;
    // Marked before the hook, which may throw.
    if (!takenOver) channel.abandoned = true;
    if (channel.hook) channel.hook();
    if (channel.exception) std::rethrow_exception(channel.exception);
  }
  if (stoppingForCaller()) {
    LogRecord(logging::warning) << module_texts::threadExitedDuringCommand(channel.name, moduleName());
    if (!takenOver) {
      VQ_THROW(VQAPIException(module_texts::commandRefusedWhileStopping(channel.name, moduleName())));
    }
    return;
  }
  if (!takenOver) VQ_THROW(VQAPIException(module_texts::commandTimeout(channel.name, moduleName())));
}

template <class Work>
void BasicCoreModule::takeOver(Channel& channel, Work&& work) {
  std::uint64_t command = 0;
  std::string argument;
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    command = channel.posted;
    argument = channel.argument;
  }
  // The work runs without the channel's mutex, so that its caller's bounded
  // wait can end while the work still waits on the server.
  std::exception_ptr failure;
  std::string failureText;
  try {
    work(argument);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    failureText = e.what();
  }
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    // A caller that stopped waiting, or a newer command posted while this
    // one ran, would never see the failure: it is logged instead.
    const bool unseen = channel.abandoned || channel.posted != command;
    if (failure && unseen) {
      LogRecord(logging::error) << module_texts::lateCommandFailure(channel.name, moduleName(), failureText);
    } else if (failure) {
      channel.exception = failure;
    }
    if (channel.posted == command) {
      channel.abandoned = false;
      channel.pending.store(false);
    }
    channel.done = command;
  }
  channel.condition.notify_all();
}

void BasicCoreModule::processCommands() {
  moduleThread_.store(std::this_thread::get_id());
  // A failure that a command or step took in stride closed the session
  // (its stream out of step): the thread ends, and the next execute opens
  // the session again, instead of every later step failing on it.
  if (session_.closedByLocalFailure())
    VQ_THROW(VQIOInternalException(module_texts::sessionClosedAfterFailure(moduleName())));
  // A call of an earlier step met the loss of the connection, and the
  // module's own handling of that command went on: the loss ends the thread
  // all the same, and is kept, as when it ends a step itself.
  if (const std::exception_ptr lost = session_.connectionLoss()) std::rethrow_exception(lost);
  restoreEndedStream();
  if (finishChannel_.pending.load()) {
    takeOver(finishChannel_, [this](const std::string&) {
      finished_.store(true);
      onFinish();
    });
  }
  // A set queued from now on raises the flag again under the queue's lock,
  // after its task is in the queue.
  commandPending_.store(false);
  setQueue_->runPendingTasks();
  if (subscribeChannel_.pending.load()) {
    takeOver(subscribeChannel_, [this](const std::string& path) { applySubscribe(path, kUserSubscription); });
  }
  if (unsubscribeChannel_.pending.load()) {
    takeOver(unsubscribeChannel_, [this](const std::string& path) { applyUnsubscribe(path, kUserSubscription); });
  }
  if (executeChannel_.pending.load()) {
    takeOver(executeChannel_, [this](const std::string&) {
      std::lock_guard<std::mutex> state(stateMutex_);
      resetState();
      finished_.store(false);
    });
  }
}

void BasicCoreModule::flushSetQueue() {
  if (waitForSetQueue()) return;
  // No thread takes the writes until the next execute starts one: what the
  // caller would read now is a value that they may still change.
  VQ_THROW(VQAPIException(module_texts::writesWaitForRestart(moduleName())));
}

void BasicCoreModule::flushQueuedWrites() { (void)waitForSetQueue(); }

bool BasicCoreModule::waitForSetQueue() {
  // The module thread is the one that empties the queue.
  if (onModuleThread()) return true;
  // Never the queue's lock: a write that is running counts as not applied,
  // and the wait for it keeps its limit (the write may wait on a stalled
  // server).
  if (setQueue_->allRun()) return true;
  if (stoppingForCaller()) return false;
  // A call that stops several modules has one bound for all of them.
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kSetQueueTimeout);
  const auto deadline = threading::StopDeadlineScope::current();
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    limit = std::clamp<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                 std::chrono::nanoseconds::zero(), limit);
  }
  if (setQueue_->waitUntilAllRun(limit, boundedWait())) return true;
  if (stoppingForCaller()) {
    LogRecord(logging::warning) << module_texts::threadExitedDuringSet(moduleName());
    return setQueue_->allRun();
  }
  VQ_THROW(VQAPIException(module_texts::setTimeout(moduleName())));
}

// A command waits for the queued writes as a read does; when the thread has
// ended, the command is refused in its own words (execLocked), and the
// writes stay queued for the next thread.
void BasicCoreModule::doExecute() {
  (void)waitForSetQueue();
  execLocked(executeChannel_, nullptr);
}

void BasicCoreModule::doFinish() {
  if (finished_.load()) return;
  (void)waitForSetQueue();
  execLocked(finishChannel_, nullptr);
}

void BasicCoreModule::resetStateUnlessFinished() {
  if (!finished_.load()) resetState();
}

DeviceType BasicCoreModule::getDeviceType(const std::string& serial) { return queryDeviceType(session_, serial); }

// --- subscriptions ---------------------------------------------------------

bool BasicCoreModule::namesDeviceNodes(const std::string& key) {
  if (isWildcardPath(key)) return true;
  // "/dev", one or more digits, "/" (any letter case).
  if (!startsWithIgnoreAsciiCase(key, "/dev")) return false;
  std::size_t at = 4;
  while (at < key.size() && isAsciiDigit(key[at])) ++at;
  return at > 4 && at < key.size() && key[at] == '/';
}

void BasicCoreModule::doSubscribe(const std::string& path) {
  collectSetResults();
  (void)waitForSetQueue();
  const std::string key = normalizeModulePath(moduleName(), path);
  if (namesDeviceNodes(key)) {
    execLocked(subscribeChannel_, &key);
    return;
  }
  subscribeParams(key, true);
}

void BasicCoreModule::doUnsubscribe(const std::string& path) {
  collectSetResults();
  (void)waitForSetQueue();
  const std::string key = normalizeModulePath(moduleName(), path);
  if (namesDeviceNodes(key)) {
    execLocked(unsubscribeChannel_, &key);
    return;
  }
  subscribeParams(key, false);
}

void BasicCoreModule::subscribeParams(const std::string& key, bool subscribe) {
  const char* message = subscribe ? module_texts::kSubscribedTo : module_texts::kUnsubscribedTo;
  auto apply = [&](ModuleParam& param, const std::string& paramKey) {
    LogRecord(logging::debug) << message << paramKey;
    if (subscribe) {
      param.subscribe();
    } else {
      param.unsubscribe();
    }
  };
  std::lock_guard<std::mutex> lock(paramValueMutex_);
  if (containsWildcard(key)) {
    // Only pattern characters reach the expression, so a caller's text can
    // never inject expression syntax.
    if (!isValidPathPattern(key)) return;
    const boost::regex expression = wildcardToRegex(key, true);
    for (auto& [paramKey, param] : params_) {
      if (regexSearch(paramKey, expression)) apply(*param, paramKey);
    }
    return;
  }
  if (auto it = params_.find(key); it != params_.end()) apply(*it->second, key);
}

std::optional<std::shared_ptr<ModuleSigInfo>> BasicCoreModule::onSubscribe(const ModuleSignal&, int) {
  return std::shared_ptr<ModuleSigInfo>();
}

void BasicCoreModule::applySubscribe(const std::string& path, int kind) {
  flush();
  LogRecord(logging::debug) << module_texts::kSubscribedTo << path;
  const ModuleSignal signal(toAsciiLower(path));
  session_.subscribe(NodePath(signal.nodePath()));
  const std::vector<std::string> paths = session_.listNodes(NodePaths(signal.nodePath()), kSubscribeListFlags);
  bool changed = false;
  for (const std::string& listed : paths) {
    const std::string nodePath = toAsciiLower(listed);
    if (signalTable_.try_emplace(nodePath, nodePath).second) changed = true;
    // The hook may subscribe and release nodes of its own, this one included:
    // nothing of the table is held across it, the entry is looked up again.
    std::optional<std::shared_ptr<ModuleSigInfo>> accepted =
        onSubscribe(ModuleSignal(nodePath, signal.signalText()), kind);
    auto it = signalTable_.find(nodePath);
    if (accepted) {
      if (it == signalTable_.end()) {
        // The hook released the node's last signal, and with it the node at
        // the server: the signal taken now needs both again.
        it = signalTable_.try_emplace(nodePath, nodePath).first;
        session_.subscribe(NodePath(nodePath));
        changed = true;
      }
      SignalEntry& entry = it->second;
      auto [modeChanged, record] = insertSignal(entry, signal.signalText(), kind);
      if (modeChanged) {
        record->info = std::move(*accepted);
        changed = true;
      }
      entry.rebuildConsumers();
      continue;
    }
    LogRecord(logging::warning) << module_texts::subscriptionRejected(signal.fullText());
    // A node the module holds no signal of would go on streaming into the
    // module's session, and every event of it is one the module's step cannot
    // place (the data acquisition warns of each): stop it at the server (a
    // hook that dropped the entry has done so already).
    if (it != signalTable_.end() && !it->second.hasActiveSignal()) session_.unsubscribe(NodePath(nodePath));
  }
  if (changed && !finished_.load()) resetState();
}

void BasicCoreModule::applyUnsubscribe(const std::string& path, int kind) {
  LogRecord(logging::debug) << module_texts::kUnsubscribedTo << path;
  const ModuleSignal signal(toAsciiLower(path));
  bool changed = false;
  if (isRootWildcard(signal.toString())) {
    session_.unsubscribe(NodePath(signal.nodePath()));
    signalTable_.clear();
    onUnsubscribe(signal, nullptr, kind);
    changed = true;
  } else {
    const std::vector<std::string> paths = session_.listNodes(NodePaths(signal.nodePath()), kUnsubscribeListFlags);
    for (const std::string& listed : paths) {
      const std::string nodePath = toAsciiLower(listed);
      auto it = signalTable_.find(nodePath);
      if (it == signalTable_.end()) continue;
      changed = true;
      // The hooks may subscribe and release nodes of their own, this one
      // included (a sweeper releases its grid node): what they are told is
      // copied out first, and the entry is looked up again after each call.
      std::shared_ptr<ModuleSigInfo> releasedInfo;
      bool released = false;
      if (auto found = it->second.signals.find(signal.signalText()); found != it->second.signals.end()) {
        SignalSubscription& subscription = found->second;
        releasedInfo = subscription.info;
        const int mode = releasedSignalMode(subscription.mode, kind);
        released = mode != subscription.mode;
        subscription.mode = mode;
      }
      if (released) onUnsubscribe(ModuleSignal(nodePath, signal.signalText()), releasedInfo, kind);
      it = signalTable_.find(nodePath);
      if (it != signalTable_.end() && it->second.hasActiveSignal()) {
        it->second.rebuildConsumers();
        continue;
      }
      // No signal of the node is held any more. A hook that released the
      // node itself has already unsubscribed it at the server and dropped
      // its entry; the module is still told that the caller's node is gone.
      if (kind == kUserSubscription) onUnsubscribe(ModuleSignal(nodePath, std::string()), releasedInfo, kind);
      it = signalTable_.find(nodePath);
      if (it == signalTable_.end() || it->second.hasActiveSignal()) continue;
      session_.unsubscribe(NodePath(nodePath));
      signalTable_.erase(it);
    }
  }
  if (changed && !finished_.load()) resetState();
}

}  // namespace vantrel
