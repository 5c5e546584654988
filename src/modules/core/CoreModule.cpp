#include "modules/core/CoreModule.hpp"

#include <utility>

namespace vantrel {

CoreModule::CoreModule(std::string name, threading::ExceptionHandler& handler)
    : threading::Runnable(std::move(name), handler, kJoinTimeoutMs) {}

CoreModule::~CoreModule() = default;

bool CoreModule::isRunning() { return isThreadActive() && !isStopping(); }

// Every public operation: the operation lock around one virtual operation.
#define VQ_MODULE_LOCKED(call)                                   \
  std::lock_guard<std::recursive_mutex> lock(operationMutex_); \
  return call

void CoreModule::execute() { VQ_MODULE_LOCKED(doExecute()); }
void CoreModule::trigger() { VQ_MODULE_LOCKED(doTrigger()); }
void CoreModule::finish() { VQ_MODULE_LOCKED(doFinish()); }
bool CoreModule::finished() { VQ_MODULE_LOCKED(doFinished()); }
double CoreModule::progress() { VQ_MODULE_LOCKED(doProgress()); }
bool CoreModule::hasUpdates(std::uint64_t& lastSeen) { VQ_MODULE_LOCKED(doHasUpdates(lastSeen)); }
void CoreModule::subscribe(const std::string& path) { VQ_MODULE_LOCKED(doSubscribe(path)); }
void CoreModule::unsubscribe(const std::string& path) { VQ_MODULE_LOCKED(doUnsubscribe(path)); }
std::vector<std::string> CoreModule::listNodes(const std::string& path, std::uint32_t flags) {
  VQ_MODULE_LOCKED(doListNodes(path, flags));
}
std::string CoreModule::listNodesJson(const std::string& path, std::uint32_t flags) {
  VQ_MODULE_LOCKED(doListNodesJson(path, flags));
}
void CoreModule::setString(const std::string& path, const std::string& value) { VQ_MODULE_LOCKED(doSet(path, value)); }
void CoreModule::setInt(const std::string& path, std::int64_t value) { VQ_MODULE_LOCKED(doSet(path, value)); }
void CoreModule::setDouble(const std::string& path, double value) { VQ_MODULE_LOCKED(doSet(path, value)); }
void CoreModule::setComplex(const std::string& path, std::complex<double> value) {
  VQ_MODULE_LOCKED(doSet(path, value));
}
void CoreModule::setVector(const std::string& path, const CoreVectorData& value) {
  VQ_MODULE_LOCKED(doSet(path, value));
}
CoreNodeTree CoreModule::getNodes(const std::string& path) { VQ_MODULE_LOCKED(doGetNodes(path)); }
std::int64_t CoreModule::getInt(const std::string& path) { VQ_MODULE_LOCKED(doGetInt(path)); }
double CoreModule::getDouble(const std::string& path) { VQ_MODULE_LOCKED(doGetDouble(path)); }
std::complex<double> CoreModule::getComplex(const std::string& path) { VQ_MODULE_LOCKED(doGetComplex(path)); }
std::string CoreModule::getString(const std::string& path) { VQ_MODULE_LOCKED(doGetString(path)); }
CoreVectorData CoreModule::getVector(const std::string& path) { VQ_MODULE_LOCKED(doGetVector(path)); }
void CoreModule::save(const std::string& fileName) { VQ_MODULE_LOCKED(doSave(fileName)); }
void CoreModule::saveNodes(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                           const DeviceType& deviceType) {
  VQ_MODULE_LOCKED(doSaveNodes(nodes, name, settings, deviceType));
}
void CoreModule::readNodes(CoreNodeTree& nodes) { VQ_MODULE_LOCKED(doReadNodes(nodes)); }
void CoreModule::read(const std::string& path) { VQ_MODULE_LOCKED(doRead(path)); }
void CoreModule::selectNextNode(std::string& path, std::uint32_t& valueType, std::uint64_t& chunkCount) {
  VQ_MODULE_LOCKED(doSelectNextNode(path, valueType, chunkCount));
}
CoreModule::ReadEntry& CoreModule::currentNode() { VQ_MODULE_LOCKED(doCurrentNode()); }
PointerRepository& CoreModule::eventRepository() { VQ_MODULE_LOCKED(doGetEventRepository()); }

#undef VQ_MODULE_LOCKED

}  // namespace vantrel
