// The module operations of an ApiSession: lookup, create, parameters,
// commands, results and their records.
#include <exception>
#include <utility>

#include "api/c/ApiSession.hpp"
#include "api/c/ModuleEvents.hpp"
#include "api/common/VQException.hpp"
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

CoreModule& ApiSession::getModuleByHandle(std::uint64_t handle) {
  ModuleManager& registry = modules();
  // Before anything else: a call that reports an earlier failure has done
  // nothing, so that the caller may simply make it again.
  carrier_->rethrowIfAny();
  CoreModule* module = registry.find(handle);
  if (module == nullptr) VQ_THROW(VQException(kNoModuleForHandleText));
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
  moduleForSetter(modules(), handle, path).setDouble(path, value);
  carrier_->rethrowIfAny();
}

void ApiSession::setModuleParameter(std::uint64_t handle, const std::string& path, std::int64_t value) {
  moduleForSetter(modules(), handle, path).setInt(path, value);
  carrier_->rethrowIfAny();
}

void ApiSession::setModuleParameter(std::uint64_t handle, const std::string& path, const std::string& value) {
  moduleForSetter(modules(), handle, path).setString(path, value);
  carrier_->rethrowIfAny();
}

void ApiSession::setModuleParameter(std::uint64_t handle, const std::string& path, const CoreVectorData& value) {
  moduleForSetter(modules(), handle, path).setVector(path, value);
  carrier_->rethrowIfAny();
}

void ApiSession::moduleExecute(std::uint64_t handle) {
  CoreModule& module = getModuleByHandle(handle);
  // A module whose thread ended on a lost session is not started again; one
  // whose step failed otherwise is.
  module.requireService(ModuleUse::kCommand);
  if (module.isStopping()) module.restartThread();
  try {
    module.execute();
  } catch (...) {
    // The module thread ended while the execute waited for it: the caller
    // gets the failure that ended it (once), rather than the refusal.
    carrier_->rethrowIfAny();
    throw;
  }
}

void ApiSession::moduleTrigger(std::uint64_t handle) { getModuleByHandle(handle).trigger(); }
void ApiSession::moduleFinish(std::uint64_t handle) { getModuleByHandle(handle).finish(); }
bool ApiSession::moduleFinished(std::uint64_t handle) { return getModuleByHandle(handle).finished(); }
double ApiSession::moduleProgress(std::uint64_t handle) { return getModuleByHandle(handle).progress(); }

void ApiSession::moduleSubscribe(std::uint64_t handle, const std::string& path) {
  CoreModule& module = getModuleByHandle(handle);
  startIfItsStartWasRefused(module);
  module.subscribe(path);
}

void ApiSession::moduleUnsubscribe(std::uint64_t handle, const std::string& path) {
  CoreModule& module = getModuleByHandle(handle);
  startIfItsStartWasRefused(module);
  module.unsubscribe(path);
}

void ApiSession::moduleSave(std::uint64_t handle, const std::string& fileName) {
  getModuleByHandle(handle).save(fileName);
}

void ApiSession::moduleRead(std::uint64_t handle, const std::string& path) {
  CoreModule& module = getModuleByHandle(handle);
  module.read(path);
  // A read whose module thread ended meanwhile returns without results; the
  // failure that ended it is reported by this call, not left for the next.
  if (module.isStopping()) carrier_->rethrowIfAny();
}

void ApiSession::moduleNextNode(std::uint64_t handle, std::string& path, std::uint32_t& valueType,
                                std::uint64_t& chunks) {
  getModuleByHandle(handle).selectNextNode(path, valueType, chunks);
}

std::int64_t ApiSession::moduleGetInteger(std::uint64_t handle, const std::string& path) {
  return getModuleByHandle(handle).getInt(path);
}

double ApiSession::moduleGetDouble(std::uint64_t handle, const std::string& path) {
  return getModuleByHandle(handle).getDouble(path);
}

std::string ApiSession::moduleGetString(std::uint64_t handle, const std::string& path) {
  return getModuleByHandle(handle).getString(path);
}

CoreVectorData ApiSession::getVector(std::uint64_t handle, const std::string& path) {
  return getModuleByHandle(handle).getVector(path);
}

std::vector<std::string> ApiSession::listModuleNodes(std::uint64_t handle, const std::string& path,
                                                     std::uint32_t flags) {
  return getModuleByHandle(handle).listNodes(path, flags);
}

std::string ApiSession::listModuleNodesJson(std::uint64_t handle, const std::string& path, std::uint32_t flags) {
  return getModuleByHandle(handle).listNodesJson(path, flags);
}

void ApiSession::moduleClear(std::uint64_t handle) {
  // A failure queued before the clear is reported by it, as by every module
  // call, and the module stays: the clear made again removes it.
  getModuleByHandle(handle);
  modules().remove(handle);
}

CoreNodeTree::value_type& ApiSession::moduleResultNode(std::uint64_t handle) {
  return getModuleByHandle(handle).currentNode();
}

PointerRepository& ApiSession::moduleEventRepository(std::uint64_t handle) {
  return getModuleByHandle(handle).eventRepository();
}

void ApiSession::getChunk(std::uint64_t handle, std::uint64_t index, VQModuleEvent** event) {
  // One lookup, so that the call reports at most one queued failure.
  CoreModule& module = getModuleByHandle(handle);
  CoreNodeTree::value_type& entry = module.currentNode();
  PointerRepository& repository = module.eventRepository();
  if (!entry.second) VQ_THROW(ApiCommandException());
  // An index beyond the signed range can name no chunk; it is refused as out of range.
  const auto signedIndex =
      index > static_cast<std::uint64_t>(INT64_MAX) ? std::int64_t{-1} : static_cast<std::int64_t>(index);
  CoreNodeToVQModuleEventVisitor visitor(entry, signedIndex, event, repository);
  entry.second->accept(visitor);
}

void ApiSession::deallocateModuleEvent(std::uint64_t handle, VQModuleEvent* event) {
  moduleEventRepository(handle).deallocate(event);
}

}  // namespace vantrel
