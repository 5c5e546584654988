// The module operations of an ApiSession: lookup, create, parameters,
// commands, results and their records.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ModuleEvents.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/core/CoreModule.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "vqInterface/vqCore/common/PointerRepository.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/node/VqNode.hpp"

namespace vantrel {

namespace {

// The setters' own lookup: no failure check before the value is set.
CoreModule& moduleForSetter(ModuleManager& modules, std::uint64_t handle, const std::string& path) {
  CoreModule* module = modules.find(handle);
  if (module == nullptr) {
    VQ_THROW(VQException("Illegal module handle encountered in attempt to set parameter '" + path + "'."));
  }
  return *module;
}

// A module whose thread start was refused (it reads as stopping, and no
// failure ended a thread of it) is started again before a subscription: one
// posted to a stopping module would be dropped, and the next execute would
// sweep without it. A module whose step failed is started again by the next
// execute only, as ever.
void startIfItsStartWasRefused(CoreModule& module) {
  module.requireService(ModuleUse::kCommand);
  if (module.isStopping() && !module.hasThrown()) module.restartThread();
}

}  // namespace

std::exception_ptr ApiSession::popModuleFailure(std::uint64_t handle) {
  // A module registered without a carrier of its own reports into the
  // session's; every other one into its own, so that a call on a module
  // reports that module's failures and no other module's.
  if (std::exception_ptr failure = carrier_->pop()) return failure;
  return modules().popFailureOf(handle);
}

void ApiSession::rethrowModuleFailure(std::uint64_t handle) {
  if (std::exception_ptr failure = popModuleFailure(handle)) std::rethrow_exception(failure);
}

void ApiSession::reportQueuedOver(std::uint64_t handle, std::exception_ptr own) {
  std::exception_ptr queued = popModuleFailure(handle);
  if (!queued) std::rethrow_exception(own);
  // The caller learns of the queued failure now; its call's own failure,
  // most often what that failure left behind (a module whose thread ended
  // refuses what needs the thread), is kept in the log. A call made again
  // meets it again if it still holds.
  logModuleCallFailedToo(handle, own);
  std::rethrow_exception(queued);
}

void ApiSession::runThenReport(std::uint64_t handle, CoreModule& module, const ModuleWork& work) {
  try {
    work(module);
  } catch (...) {
    reportQueuedOver(handle, std::current_exception());
  }
  rethrowModuleFailure(handle);
}

void ApiSession::moduleCommand(std::uint64_t handle, const ModuleWork& work) {
  runThenReport(handle, getModuleByHandle(handle), work);
}

CoreModule& ApiSession::getModuleByHandle(std::uint64_t handle) {
  ModuleManager& registry = modules();
  CoreModule* module = registry.find(handle);
  if (module == nullptr) {
    carrier_->rethrowIfAny();
    VQ_THROW(VQException(kNoModuleForHandleText));
  }
  return *module;
}

std::uint32_t ApiSession::getModuleType(const std::string& name) {
  try {
    return moduleTypeFromName(name);
  } catch (const VQException&) {
    VQ_THROW(ApiNotFoundException(name));
  }
}

std::uint64_t ApiSession::createModule(const std::string& name) {
  ModuleManager& registry = modules();
  return registry.create(getModuleType(name));
}

void ApiSession::setModuleParameter(std::uint64_t handle, const std::string& path, double value) {
  auto work = [&](CoreModule& module) { module.setDouble(path, value); };
  runThenReport(handle, moduleForSetter(modules(), handle, path), ModuleWork(std::ref(work)));
}

void ApiSession::setModuleParameter(std::uint64_t handle, const std::string& path, std::int64_t value) {
  auto work = [&](CoreModule& module) { module.setInt(path, value); };
  runThenReport(handle, moduleForSetter(modules(), handle, path), ModuleWork(std::ref(work)));
}

void ApiSession::setModuleParameter(std::uint64_t handle, const std::string& path, const std::string& value) {
  auto work = [&](CoreModule& module) { module.setString(path, value); };
  runThenReport(handle, moduleForSetter(modules(), handle, path), ModuleWork(std::ref(work)));
}

void ApiSession::setModuleParameter(std::uint64_t handle, const std::string& path, const CoreVectorData& value) {
  auto work = [&](CoreModule& module) { module.setVector(path, value); };
  runThenReport(handle, moduleForSetter(modules(), handle, path), ModuleWork(std::ref(work)));
}

void ApiSession::moduleExecute(std::uint64_t handle) {
  moduleCommand(handle, [](CoreModule& module) {
    // A module whose thread ended on a lost session is not started again; one
    // whose step failed otherwise is, and executed. The failure that ended
    // the old thread (queued before the restart joined it, so the oldest)
    // is reported after that. A thread that ends while the execute waits for
    // it fails the wait; the caller then gets the oldest queued failure
    // rather than the refusal (moduleCommand).
    module.requireService(ModuleUse::kCommand);
    if (module.isStopping()) module.restartThread();
    module.execute();
  });
}

void ApiSession::moduleTrigger(std::uint64_t handle) {
  moduleCommand(handle, [](CoreModule& module) { module.trigger(); });
}

void ApiSession::moduleFinish(std::uint64_t handle) {
  moduleCommand(handle, [](CoreModule& module) { module.finish(); });
}

void ApiSession::moduleFinished(std::uint64_t handle, std::optional<bool>& finished) {
  moduleCommand(handle, [&](CoreModule& module) { finished = module.finished(); });
}

void ApiSession::moduleProgress(std::uint64_t handle, std::optional<double>& progress) {
  moduleCommand(handle, [&](CoreModule& module) { progress = module.progress(); });
}

void ApiSession::moduleSubscribe(std::uint64_t handle, const std::string& path) {
  moduleCommand(handle, [&](CoreModule& module) {
    startIfItsStartWasRefused(module);
    module.subscribe(path);
  });
}

void ApiSession::moduleUnsubscribe(std::uint64_t handle, const std::string& path) {
  moduleCommand(handle, [&](CoreModule& module) {
    startIfItsStartWasRefused(module);
    module.unsubscribe(path);
  });
}

void ApiSession::moduleSave(std::uint64_t handle, const std::string& fileName) {
  moduleCommand(handle, [&](CoreModule& module) { module.save(fileName); });
}

void ApiSession::moduleRead(std::uint64_t handle, const std::string& path) {
  // A read whose module thread ended meanwhile returns without results; the
  // failure that ended it is reported by this call, after the read, not left
  // for the next.
  moduleCommand(handle, [&](CoreModule& module) { module.read(path); });
}

void ApiSession::moduleNextNode(std::uint64_t handle, std::optional<SelectedModuleNode>& selected) {
  moduleCommand(handle, [&](CoreModule& module) {
    SelectedModuleNode next;
    module.selectNextNode(next.path, next.valueType, next.chunks);
    selected = std::move(next);
  });
}

void ApiSession::moduleGetInteger(std::uint64_t handle, const std::string& path, std::optional<std::int64_t>& value) {
  moduleCommand(handle, [&](CoreModule& module) { value = module.getInt(path); });
}

void ApiSession::moduleGetDouble(std::uint64_t handle, const std::string& path, std::optional<double>& value) {
  moduleCommand(handle, [&](CoreModule& module) { value = module.getDouble(path); });
}

void ApiSession::moduleGetString(std::uint64_t handle, const std::string& path, std::optional<std::string>& value) {
  moduleCommand(handle, [&](CoreModule& module) { value = module.getString(path); });
}

void ApiSession::getVector(std::uint64_t handle, const std::string& path, std::optional<CoreVectorData>& value) {
  moduleCommand(handle, [&](CoreModule& module) { value = module.getVector(path); });
}

void ApiSession::listModuleNodes(std::uint64_t handle, const std::string& path, std::uint32_t flags,
                                 std::optional<std::vector<std::string>>& paths) {
  moduleCommand(handle, [&](CoreModule& module) { paths = module.listNodes(path, flags); });
}

void ApiSession::listModuleNodesJson(std::uint64_t handle, const std::string& path, std::uint32_t flags,
                                     std::optional<std::string>& json) {
  moduleCommand(handle, [&](CoreModule& module) { json = module.listNodesJson(path, flags); });
}

void ApiSession::moduleClear(std::uint64_t handle) {
  ModuleManager& registry = modules();
  // A failure a module thread queued is reported once, as by every module
  // call, and the module named is removed all the same: a caller that trusts the
  // clear must not be left with its thread and session.
  std::exception_ptr pending = popModuleFailure(handle);
  if (!registry.contains(handle)) {
    if (pending) std::rethrow_exception(pending);
    VQ_THROW(VQException(kNoModuleForHandleText));
  }
  if (!pending) return registry.remove(handle);
  try {
    registry.remove(handle);
  } catch (const std::exception& e) {
    LogRecord(logging::error) << "Failed to clear module " << handle << ": " << e.what();
  }
  std::rethrow_exception(pending);
}

void ApiSession::getChunk(std::uint64_t handle, std::uint64_t index, VQModuleEvent** event) {
  moduleCommand(handle, [&](CoreModule& module) {
    CoreNodeTree::value_type& entry = module.currentNode();
    PointerRepository& repository = module.eventRepository();
    if (!entry.second) VQ_THROW(ApiCommandException());
    // An index beyond the signed range can name no chunk; it is refused as out of range.
    const auto signedIndex =
        index > static_cast<std::uint64_t>(INT64_MAX) ? std::int64_t{-1} : static_cast<std::int64_t>(index);
    CoreNodeToVQModuleEventVisitor visitor(entry, signedIndex, event, repository);
    entry.second->accept(visitor);
  });
}

void ApiSession::deallocateModuleEvent(std::uint64_t handle, VQModuleEvent* event) {
  moduleCommand(handle, [&](CoreModule& module) { module.eventRepository().deallocate(event); });
}

}  // namespace vantrel
