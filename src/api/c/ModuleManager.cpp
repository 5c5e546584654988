#include "api/c/ModuleManager.hpp"

#include <malloc.h>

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
#include "modules/core/CoreModule.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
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

// Modules free large result and buffer blocks when they go; the allocator
// keeps such memory in its arenas for reuse, and the record arrays keep the
// mapping of the last large one, so a process that cleared its modules would
// stay large. Giving the free pages back costs one walk of the heap, which is
// cheap next to stopping a module.
void returnFreedMemory() noexcept {
  detail::releaseRecordMappingSpare();
  ::malloc_trim(0);
}

// The carrier a given-up module reports into from now on: its own one when
// it has one, else the connection's (kept alive with the module).
std::shared_ptr<threading::ExceptionCarrier> giveUpCarrier(
    std::shared_ptr<ModuleFailureCarrier> own, const std::shared_ptr<threading::ExceptionCarrier>& connection,
    std::uint64_t handle) noexcept {
  if (!own) return connection;
  own->giveUp(handle);
  return own;
}

}  // namespace

ModuleFailureCarrier::ModuleFailureCarrier(std::shared_ptr<threading::ExceptionCarrier> connection)
    : threading::ExceptionCarrier(kGivenUpCapacity), connection_(std::move(connection)) {}

void ModuleFailureCarrier::handle(std::exception_ptr exception) {
  std::shared_ptr<threading::ExceptionCarrier> connection;
  std::uint64_t handle = 0;
  {
    std::lock_guard guard(lock_);
    connection = connection_;
    handle = handle_;
  }
  if (connection) return connection->handle(std::move(exception));
  LogRecord(logging::error) << "Module " << handle
                            << ", given up after its stop, failed: " << formatExceptionMessage(exception);
  threading::ExceptionCarrier::handle(std::move(exception));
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
  if (carrier) carriers_.emplace(handle, std::move(carrier));
}

std::uint64_t ModuleManager::create(std::uint32_t type) {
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
  } catch (...) {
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
  std::shared_ptr<threading::Runnable> module = std::move(found->second);
  modules_.erase(found);
  std::unique_ptr<ApiServerLink> session;
  if (const auto s = sessions_.find(handle); s != sessions_.end()) {
    session = std::move(s->second);
    sessions_.erase(s);
  }
  std::shared_ptr<ModuleFailureCarrier> carrier;
  if (const auto c = carriers_.find(handle); c != carriers_.end()) {
    carrier = std::move(c->second);
    carriers_.erase(c);
  }
  // The stop request (which applies queued parameter writes first) and the
  // stop share the module's one stop limit.
  std::optional<threading::StopDeadlineScope> scope;
  if (const std::uint64_t limitMs = module->stopLimitMs(); limitMs != 0) {
    scope.emplace(threading::StopDeadlineScope::afterMs(limitMs));
  }
  try {
    module->requestStop();
  } catch (const std::exception& e) {
    LogRecord(logging::warning) << "Module " << handle << " did not take the stop request: " << e.what();
  }
  try {
    module->stop();
  } catch (...) {
    abandonModule(std::move(module), std::move(session), giveUpCarrier(std::move(carrier), exceptionCarrier_, handle),
                  handle);
    throw;
  }
  // The module goes before its session: it refers to the session to the end.
  module.reset();
  session.reset();
  releaseEndedModules();
  returnFreedMemory();
}

CoreModule* ModuleManager::find(std::uint64_t handle) const {
  const auto found = modules_.find(handle);
  return found == modules_.end() ? nullptr : dynamic_cast<CoreModule*>(found->second.get());
}

void ModuleManager::requestStopAll() {
  for (auto& [handle, module] : modules_) {
    try {
      module->requestStop();
    } catch (const std::exception& e) {
      LogRecord(logging::error) << "Failed to ask module " << handle << " to stop: " << e.what();
    }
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
  // Every module is stopped before any session goes: a module keeps a
  // reference to its session until its thread has ended.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<threading::Runnable>>> stillRunning;
  std::exception_ptr firstFailure;
  const bool hadModules = !modules_.empty();
  for (auto& [handle, module] : modules_) {
    try {
      module->stop();
    } catch (const std::exception& e) {
      LogRecord(logging::error) << "Failed to stop module " << handle << ": " << e.what();
      stillRunning.emplace_back(handle, module);
      if (!firstFailure) firstFailure = std::current_exception();
    } catch (...) {
      LogRecord(logging::error) << "Failed to stop module " << handle << ".";
      stillRunning.emplace_back(handle, module);
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  modules_.clear();
  // A module whose thread did not end may still use its session: the module
  // is given up with that session rather than freed under the thread.
  for (auto& [handle, module] : stillRunning) {
    std::unique_ptr<ApiServerLink> session;
    if (const auto found = sessions_.find(handle); found != sessions_.end()) session = std::move(found->second);
    std::shared_ptr<ModuleFailureCarrier> carrier;
    if (const auto found = carriers_.find(handle); found != carriers_.end()) carrier = std::move(found->second);
    abandonModule(std::move(module), std::move(session), giveUpCarrier(std::move(carrier), exceptionCarrier_, handle),
                  handle);
  }
  sessions_.clear();
  carriers_.clear();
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
