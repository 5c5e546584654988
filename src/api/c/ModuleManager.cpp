#include "api/c/ModuleManager.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/common/ErrorCodes.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/core/CoreModule.hpp"
#include "modules/core/ModuleTexts.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "threading/ThreadActivity.hpp"
#include "threading/ThreadStarter.hpp"
#include "vqInterface/vqCore/node/RecordArray.hpp"

namespace vantrel {

namespace {

// Handles are never reused within a process, across registries included.
std::uint64_t nextModuleHandle() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// A module given up because its thread did not end within its stop limit,
// with what that thread may still use. Members go in reverse order: the
// module before its session, the carrier last.
struct AbandonedModule {
  std::shared_ptr<threading::ExceptionCarrier> carrier;
  std::unique_ptr<ApiServerLink> session;
  std::shared_ptr<threading::Runnable> module;
  std::uint64_t handle = 0;
};

struct AbandonedModules {
  std::mutex lock;
  std::vector<AbandonedModule> kept;
};

// Never destroyed: a given-up thread may run until the process ends, and the
// objects it keeps stay reachable (no leak report).
AbandonedModules& abandonedModules() {
  static AbandonedModules* const modules = new AbandonedModules;
  return *modules;
}

// Keeps a module whose thread may still run alive, with its session (left
// open) and the carrier its thread reports into, instead of freeing them
// under the thread.
void abandonModule(std::shared_ptr<threading::Runnable> module, std::unique_ptr<ApiServerLink> session,
                   std::shared_ptr<threading::ExceptionCarrier> carrier, std::uint64_t handle) noexcept {
  ModuleManager::releaseEndedModules();
  try {
    AbandonedModules& abandoned = abandonedModules();
    std::lock_guard guard(abandoned.lock);
    // Room first, so that nothing is moved out of the arguments unless it is kept.
    abandoned.kept.reserve(abandoned.kept.size() + 1);
    abandoned.kept.push_back(AbandonedModule{std::move(carrier), std::move(session), std::move(module), handle});
  } catch (...) {
    // Out of memory: leave the session without an owner rather than free it.
    (void)session.release();
  }
  try {
    LogRecord(logging::error) << "The session of module " << handle
                              << " is left open because the module's thread did not end.";
  } catch (...) {}
}

// The record arrays keep the mapping of the last large one for reuse; it
// goes back to the system once the modules that used it are gone. The heap
// itself is the host's: what modules freed stays with the allocator.
void returnFreedMemory() noexcept { detail::releaseRecordMappingSpare(); }

// The carrier a given-up module reports into from now on: its own one when
// it has one, else the connection's (kept alive with the module).
std::shared_ptr<threading::ExceptionCarrier> giveUpCarrier(
    std::shared_ptr<ModuleFailureCarrier> own, const std::shared_ptr<threading::ExceptionCarrier>& connection,
    std::uint64_t handle) noexcept {
  if (!own) return connection;
  own->giveUp(handle);
  return own;
}

// How long a stop waits before it looks again at a module whose threads it
// could not look at for lack of memory.
constexpr std::chrono::milliseconds kLookAgainAfterFailure{10};

// Whether all of a module's threads have ended; not yet, and `unknown` set,
// when that cannot be told for lack of memory (the look takes a copy of the
// module's children): the stop looks again soon, within its bounds, instead
// of failing with the module already out of the registry.
bool threadsSeenEnded(threading::Runnable& module, bool& unknown) noexcept {
  try {
    return module.threadsEnded();
  } catch (...) {
    unknown = true;
    return false;
  }
}

}  // namespace

ModuleFailureCarrier::ModuleFailureCarrier(std::shared_ptr<threading::ExceptionCarrier> connection)
    : threading::ExceptionCarrier(kGivenUpCapacity), connection_(std::move(connection)) {}

void ModuleFailureCarrier::handle(std::exception_ptr exception) {
  std::shared_ptr<threading::ExceptionCarrier> connection;
  std::uint64_t handle = 0;
  {
    std::lock_guard guard(lock_);
    if (stage_ == Stage::kMaking) {
      // Held under the lock: made() passes the held ones on before any
      // later one.
      threading::ExceptionCarrier::handle(std::move(exception));
      return;
    }
    if (stage_ == Stage::kNotMade) {
      // Runs on the failed thread, whose memory may have run out.
      try {
        LogRecord(logging::debug) << "A module whose create failed also failed: " << formatExceptionMessage(exception);
      } catch (...) {}
      return;
    }
    connection = connection_;
    handle = handle_;
  }
  if (connection) return connection->handle(std::move(exception));
  // Runs on the failed thread, whose memory may have run out: a line that
  // cannot be made is dropped, the failure is kept all the same.
  try {
    LogRecord(logging::error) << "Module " << handle
                              << ", given up after its stop, failed: " << formatExceptionMessage(exception);
  } catch (...) {}
  threading::ExceptionCarrier::handle(std::move(exception));
}

void ModuleFailureCarrier::made() noexcept {
  std::lock_guard guard(lock_);
  stage_ = Stage::kMade;
  // Taking one out allocates nothing; the connection's carrier counts what
  // it cannot keep.
  while (std::exception_ptr held = pop()) {
    if (connection_) connection_->handle(std::move(held));
  }
}

void ModuleFailureCarrier::notMade() noexcept {
  std::lock_guard guard(lock_);
  stage_ = Stage::kNotMade;
  while (pop()) {}
}

void ModuleFailureCarrier::giveUp(std::uint64_t handle) noexcept {
  std::shared_ptr<threading::ExceptionCarrier> released;
  std::lock_guard guard(lock_);
  handle_ = handle;
  released.swap(connection_);
}

ModuleManager::ModuleManager(std::string host, std::uint16_t port, std::int32_t apiLevel, std::string connectText,
                             std::shared_ptr<threading::ExceptionCarrier> carrier,
                             ApiServerLinkFactory connectionFactory)
    : host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      connectText_(std::move(connectText)),
      exceptionCarrier_(std::move(carrier)),
      connectionFactory_(std::move(connectionFactory)) {
  modules_.max_load_factor(1.0f);
  sessions_.max_load_factor(1.0f);
  carriers_.max_load_factor(1.0f);
}

ModuleManager::~ModuleManager() {
  try {
    clear();
  } catch (...) {
    // clear() reports its own failures; a destructor must not throw.
  }
}

std::shared_ptr<ModuleFailureCarrier> ModuleManager::makeModuleCarrier() const {
  return std::make_shared<ModuleFailureCarrier>(exceptionCarrier_);
}

void ModuleManager::registerModule(std::uint64_t handle, std::shared_ptr<threading::Runnable> module,
                                   std::unique_ptr<ApiServerLink> session,
                                   std::shared_ptr<ModuleFailureCarrier> carrier) {
  if (!module) VQ_THROW(VQException("Cannot register an empty module."));
  if (modules_.count(handle) != 0 || sessions_.count(handle) != 0 || carriers_.count(handle) != 0) {
    VQ_THROW(VQException("A module with handle " + std::to_string(handle) + " is already registered."));
  }
  modules_.emplace(handle, std::move(module));
  if (session) sessions_.emplace(handle, std::move(session));
  if (carrier) {
    carriers_.emplace(handle, carrier);
    carrier->made();
  }
}

std::uint64_t ModuleManager::create(std::uint32_t type) {
  try {
    return makeAndRegister(type);
  } catch (const threading::ThreadStartRefused& refusal) {
    // The system error (the system at its thread limit), told in the words
    // of every refused start of a module's thread: which module, which
    // thread. Nothing of the module is left.
    VQ_THROW(VQException(module_texts::createStartRefused(moduleTypeName(type), refusal.runner(),
                                                          module_texts::threadStartRefusal(refusal.what())),
                         result_code::kError));
  }
}

std::uint64_t ModuleManager::makeAndRegister(std::uint32_t type) {
  if (!connectionFactory_) {
    VQ_THROW(ApiConnectionException("This connection cannot open sessions for modules."));
  }
  const ApiLinkParameters parameters{host_, port(), apiLevel_ == 0 ? 1 : apiLevel_};
  std::unique_ptr<ApiServerLink> session = connectionFactory_(parameters);
  if (!session) {
    VQ_THROW(VQAPIException("Cannot create a session for a module to the data server on host '" + host_ +
                            "' and port " + std::to_string(port_) + "."));
  }
  session->connect();
  ClientSession* clientSession = session->clientSession();
  if (clientSession == nullptr) VQ_THROW(ApiConnectionException("The module session carries no client session."));
  const std::uint64_t handle = nextModuleHandle();
  std::shared_ptr<ModuleFailureCarrier> carrier = makeModuleCarrier();
  sessions_.emplace(handle, std::move(session));
  std::shared_ptr<CoreModule> module;
  try {
    module = makeModule(type, *carrier, *clientSession, std::string(), connectText_);
    carriers_.emplace(handle, carrier);
    modules_.emplace(handle, module);
    carrier->made();
  } catch (...) {
    // The create reports its failure; what the module's threads met meanwhile
    // belongs to a module that is not made.
    carrier->notMade();
    modules_.erase(handle);
    carriers_.erase(handle);
    const auto own = sessions_.find(handle);
    try {
      if (module) module->stop();
    } catch (...) {
      // The module's thread did not end: its session cannot be freed under it.
      std::unique_ptr<ApiServerLink> session;
      if (own != sessions_.end()) session = std::move(own->second);
      abandonModule(module, std::move(session), giveUpCarrier(carrier, exceptionCarrier_, handle), handle);
    }
    module.reset();
    if (own != sessions_.end()) sessions_.erase(own);
    throw;
  }
  return handle;
}

void ModuleManager::remove(std::uint64_t handle) {
  const auto found = modules_.find(handle);
  if (found == modules_.end()) VQ_THROW(VQException(kNoModuleForHandleText));
  // Room first: a module taken out of the maps is never dropped by memory
  // running out (its session would be closed under its running thread, and
  // the clear could not be repeated).
  std::vector<std::pair<std::uint64_t, Entry>> one;
  one.reserve(1);
  one.emplace_back(handle, take(handle));
  // The stop request (which applies queued parameter writes first) and the
  // stop share the module's one stop limit.
  std::optional<threading::StopDeadlineScope> scope;
  if (const std::uint64_t limitMs = one.front().second.module->stopLimitMs(); limitMs != 0) {
    scope.emplace(threading::StopDeadlineScope::afterMs(limitMs));
  }
  if (std::exception_ptr failure = retireAll(one)) std::rethrow_exception(failure);
  releaseEndedModules();
  returnFreedMemory();
}

std::exception_ptr ModuleManager::retireAll(std::vector<std::pair<std::uint64_t, Entry>>& modules) {
  // Every wait ends by the call's deadline; the waits for queued writes
  // also by the set-queue limit.
  const auto deadline = threading::StopDeadlineScope::current();
  const auto asksEnd =
      std::min(deadline, std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::nanoseconds>(BasicCoreModule::kSetQueueTimeout));
  std::exception_ptr firstFailure;
  const auto stopNow = [&](std::pair<std::uint64_t, Entry>& m) {
    std::exception_ptr failure = retire(m.first, std::move(m.second));
    if (failure && !firstFailure) firstFailure = failure;
  };
  // One pass serves every module that is ready, whatever the others do: a
  // module is asked once the writes queued for it are applied (its stop
  // request would wait for them), and stopped, freed and its session
  // closed once all of its threads have ended. Between passes the call
  // waits for the next thread that ends or queue that empties, bounded by
  // the set-queue limit while a module is still to be asked (past it every
  // module is asked) and by the call's deadline afterwards (past it no pass
  // follows).
  while (!modules.empty()) {
    const std::uint64_t seen = threading::activityCount();
    const bool asksOver = std::chrono::steady_clock::now() >= asksEnd;
    bool unasked = false;
    for (auto& [handle, entry] : modules) {
      if (entry.asked) continue;
      if (asksOver || writesApplied(*entry.module)) {
        // Past the limit the module is asked all the same, without waiting
        // for its writes again; it reports their time-out.
        std::optional<threading::StopDeadlineScope> noMoreWaiting;
        if (asksOver) noMoreWaiting.emplace(std::chrono::steady_clock::now());
        askToStop(handle, *entry.module);
        entry.asked = true;
      } else {
        unasked = true;
      }
    }
    bool unknown = false;
    const auto ended = std::stable_partition(modules.begin(), modules.end(), [&unknown](const auto& m) {
      return !(m.second.asked && threadsSeenEnded(*m.second.module, unknown));
    });
    std::for_each(ended, modules.end(), stopNow);
    modules.erase(ended, modules.end());
    if (modules.empty()) break;
    // Without a deadline (no module has a stop limit) every stop has bounds
    // of its own, and the rest are stopped in turn once all are asked.
    if (!unasked &&
        (deadline == std::chrono::steady_clock::time_point::max() || std::chrono::steady_clock::now() >= deadline)) {
      break;
    }
    const auto waitEnd = unasked ? asksEnd : deadline;
    threading::waitForActivity(
        seen, unknown ? std::min(waitEnd, std::chrono::steady_clock::now() + kLookAgainAfterFailure) : waitEnd);
  }
  // What is left has not ended by the deadline: its stop joins nothing more,
  // and it is given up.
  std::for_each(modules.begin(), modules.end(), stopNow);
  modules.clear();
  return firstFailure;
}

void ModuleManager::askToStop(std::uint64_t handle, threading::Runnable& module) noexcept {
  try {
    module.requestStop();
  } catch (const std::exception& e) {
    try {
      LogRecord(logging::error) << "Module " << handle << " was asked to stop, but reported: " << e.what();
    } catch (...) {}
  } catch (...) {
    try {
      LogRecord(logging::error) << "Module " << handle << " was asked to stop, but reported an unknown failure.";
    } catch (...) {}
  }
}

bool ModuleManager::writesApplied(threading::Runnable& module) {
  auto* core = dynamic_cast<CoreModule*>(&module);
  return core == nullptr || !core->hasQueuedWrites();
}

ModuleManager::Entry ModuleManager::take(std::uint64_t handle) {
  Entry entry;
  if (const auto found = modules_.find(handle); found != modules_.end()) {
    entry.module = std::move(found->second);
    modules_.erase(found);
  }
  if (const auto found = sessions_.find(handle); found != sessions_.end()) {
    entry.session = std::move(found->second);
    sessions_.erase(found);
  }
  if (const auto found = carriers_.find(handle); found != carriers_.end()) {
    entry.carrier = std::move(found->second);
    carriers_.erase(found);
  }
  entry.asked = asked_.erase(handle) > 0;
  return entry;
}

std::exception_ptr ModuleManager::retire(std::uint64_t handle, Entry entry) noexcept {
  std::exception_ptr failure;
  try {
    entry.module->stop();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      LogRecord(logging::error) << "Failed to stop module " << handle << ": " << e.what();
    } catch (...) {
      LogRecord(logging::error) << "Failed to stop module " << handle << ".";
    }
    // A module whose thread did not end may still use its session: the
    // module is given up with that session rather than freed under the thread.
    abandonModule(std::move(entry.module), std::move(entry.session),
                  giveUpCarrier(std::move(entry.carrier), exceptionCarrier_, handle), handle);
    return failure;
  }
  // The module goes before its session: it refers to the session to the end.
  entry.module.reset();
  entry.session.reset();
  return nullptr;
}

CoreModule* ModuleManager::find(std::uint64_t handle) const {
  const auto found = modules_.find(handle);
  return found == modules_.end() ? nullptr : dynamic_cast<CoreModule*>(found->second.get());
}

void ModuleManager::requestStopAll() {
  for (auto& [handle, module] : modules_) {
    if (asked_.count(handle) != 0 || !writesApplied(*module)) continue;
    asked_.insert(handle);
    askToStop(handle, *module);
  }
}

std::chrono::steady_clock::time_point ModuleManager::stopDeadline() const {
  std::uint64_t limitMs = 0;
  for (const auto& [handle, module] : modules_) limitMs = std::max(limitMs, module->stopLimitMs());
  if (limitMs == 0) return std::chrono::steady_clock::time_point::max();
  return threading::StopDeadlineScope::afterMs(limitMs);
}

void ModuleManager::clear() {
  // One bound for the whole call however many modules do not stop: a module
  // stopped after one that used the time up joins nothing more.
  const threading::StopDeadlineScope scope(stopDeadline());
  const bool hadModules = !modules_.empty();
  // Every module that can take the request is asked before any is waited
  // for (a reconnect and the registry's destruction come here unasked).
  requestStopAll();
  std::vector<std::pair<std::uint64_t, Entry>> modules;
  modules.reserve(modules_.size());
  while (!modules_.empty()) {
    const std::uint64_t handle = modules_.begin()->first;
    modules.emplace_back(handle, take(handle));
  }
  std::exception_ptr firstFailure = retireAll(modules);
  sessions_.clear();
  carriers_.clear();
  asked_.clear();
  releaseEndedModules();
  if (hadModules) returnFreedMemory();
  if (firstFailure) std::rethrow_exception(firstFailure);
}

std::size_t ModuleManager::releaseEndedModules() noexcept {
  std::vector<AbandonedModule> ended;
  try {
    AbandonedModules& abandoned = abandonedModules();
    std::lock_guard guard(abandoned.lock);
    auto& kept = abandoned.kept;
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->module->hasLiveThreads()) {
        ++it;
        continue;
      }
      ended.push_back(std::move(*it));
      it = kept.erase(it);
    }
  } catch (...) {
    // Out of memory: what was not moved stays kept, to be freed next time.
  }
  // Freed outside the lock: a module's destruction joins its (ended) threads
  // and closes its session.
  for (AbandonedModule& entry : ended) {
    try {
      LogRecord(logging::info) << "The threads of module " << entry.handle
                               << ", given up after its stop, have ended; its session is closed.";
    } catch (...) {}
    entry.module.reset();
    entry.session.reset();
  }
  return ended.size();
}

std::size_t ModuleManager::abandonedModuleCount() noexcept {
  try {
    AbandonedModules& abandoned = abandonedModules();
    std::lock_guard guard(abandoned.lock);
    return abandoned.kept.size();
  } catch (...) {
    return 0;
  }
}

}  // namespace vantrel
