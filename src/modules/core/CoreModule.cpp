#include "modules/core/CoreModule.hpp"

#include <string_view>
#include <utility>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "modules/core/ModuleTexts.hpp"
#include "threading/ThreadStarter.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {

CoreModule::CoreModule(std::string name, threading::ExceptionHandler& handler)
    : threading::Runnable(std::move(name), handler, kJoinTimeoutMs, threading::AfterJoinTimeout::kWaitUntilEnded,
                          kStopLimitMs) {}

CoreModule::~CoreModule() = default;

bool CoreModule::isRunning() { return isThreadActive() && !isStopping(); }

void CoreModule::restartThread() {
  stop();  // also withdraws the request to stop that the failure made
  // A thread that the stop left running still uses the session.
  if (!hasLiveThreads()) reopenSession();
  try {
    start();
  } catch (const threading::ThreadStartRefused& refusal) {
    raiseRefusedStart(refusal.runner(), refusal);
  }
}

void CoreModule::raiseRefusedStart(const std::string& thread, const std::system_error& refusal) const {
  VQ_THROW(VQException(
      module_texts::childStartRefused(moduleName(), thread, module_texts::threadStartRefusal(refusal.what())),
      result_code::kError));
}

// Every public operation: the operation lock around one virtual operation.
#define VQ_MODULE_LOCKED(call)                                 \
  std::lock_guard<std::recursive_mutex> lock(operationMutex_); \
  return call

// The same, for operations that need the module thread (`use`) first.
#define VQ_MODULE_SERVING(use, call)                           \
  std::lock_guard<std::recursive_mutex> lock(operationMutex_); \
  doRequireService(use);                                       \
  return call

namespace {

// A set of save/save asks for a save (whatever the prefix of the path).
ModuleUse useOfSet(const std::string& path) {
  static constexpr std::string_view kSaveParam = "save/save";
  const std::string_view text(path);
  const bool save = text.size() >= kSaveParam.size() &&
                    equalsIgnoreAsciiCase(text.substr(text.size() - kSaveParam.size()), kSaveParam);
  return save ? ModuleUse::kSave : ModuleUse::kCommand;
}

}  // namespace

void CoreModule::execute() { VQ_MODULE_SERVING(ModuleUse::kCommand, doExecute()); }
void CoreModule::trigger() { VQ_MODULE_SERVING(ModuleUse::kCommand, doTrigger()); }
void CoreModule::finish() { VQ_MODULE_SERVING(ModuleUse::kCommand, doFinish()); }
bool CoreModule::finished() { VQ_MODULE_SERVING(ModuleUse::kCommand, doFinished()); }
double CoreModule::progress() { VQ_MODULE_SERVING(ModuleUse::kCommand, doProgress()); }
bool CoreModule::hasUpdates(std::uint64_t& lastSeen) { VQ_MODULE_SERVING(ModuleUse::kCommand, doHasUpdates(lastSeen)); }
void CoreModule::subscribe(const std::string& path) { VQ_MODULE_SERVING(ModuleUse::kCommand, doSubscribe(path)); }
void CoreModule::unsubscribe(const std::string& path) { VQ_MODULE_SERVING(ModuleUse::kCommand, doUnsubscribe(path)); }
std::vector<std::string> CoreModule::listNodes(const std::string& path, std::uint32_t flags) {
  VQ_MODULE_LOCKED(doListNodes(path, flags));
}
std::string CoreModule::listNodesJson(const std::string& path, std::uint32_t flags) {
  VQ_MODULE_LOCKED(doListNodesJson(path, flags));
}
void CoreModule::setString(const std::string& path, const std::string& value) {
  VQ_MODULE_SERVING(useOfSet(path), doSet(path, value));
}
void CoreModule::setInt(const std::string& path, std::int64_t value) {
  VQ_MODULE_SERVING(useOfSet(path), doSet(path, value));
}
void CoreModule::setDouble(const std::string& path, double value) {
  VQ_MODULE_SERVING(useOfSet(path), doSet(path, value));
}
void CoreModule::setComplex(const std::string& path, std::complex<double> value) {
  VQ_MODULE_SERVING(useOfSet(path), doSet(path, value));
}
void CoreModule::setVector(const std::string& path, const CoreVectorData& value) {
  VQ_MODULE_SERVING(useOfSet(path), doSet(path, value));
}
CoreNodeTree CoreModule::getNodes(const std::string& path) { VQ_MODULE_LOCKED(doGetNodes(path)); }
std::int64_t CoreModule::getInt(const std::string& path) { VQ_MODULE_LOCKED(doGetInt(path)); }
double CoreModule::getDouble(const std::string& path) { VQ_MODULE_LOCKED(doGetDouble(path)); }
std::complex<double> CoreModule::getComplex(const std::string& path) { VQ_MODULE_LOCKED(doGetComplex(path)); }
std::string CoreModule::getString(const std::string& path) { VQ_MODULE_LOCKED(doGetString(path)); }
CoreVectorData CoreModule::getVector(const std::string& path) { VQ_MODULE_LOCKED(doGetVector(path)); }
void CoreModule::save(const std::string& fileName) { VQ_MODULE_SERVING(ModuleUse::kSave, doSave(fileName)); }
void CoreModule::saveNodes(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                           const DeviceType& deviceType) {
  VQ_MODULE_SERVING(ModuleUse::kSave, doSaveNodes(nodes, name, settings, deviceType));
}
void CoreModule::readNodes(CoreNodeTree& nodes) { VQ_MODULE_SERVING(ModuleUse::kRead, doReadNodes(nodes)); }
void CoreModule::read(const std::string& path) {
  // A read of parameters (a path) is answered by the module's own values.
  if (!path.empty()) {
    VQ_MODULE_LOCKED(doRead(path));
  }
  VQ_MODULE_SERVING(ModuleUse::kRead, doRead(path));
}
void CoreModule::selectNextNode(std::string& path, std::uint32_t& valueType, std::uint64_t& chunkCount) {
  VQ_MODULE_LOCKED(doSelectNextNode(path, valueType, chunkCount));
}
CoreModule::ReadEntry& CoreModule::currentNode() { VQ_MODULE_LOCKED(doCurrentNode()); }
PointerRepository& CoreModule::eventRepository() { VQ_MODULE_LOCKED(doGetEventRepository()); }
void CoreModule::requireService(ModuleUse use) { VQ_MODULE_LOCKED(doRequireService(use)); }

#undef VQ_MODULE_LOCKED
#undef VQ_MODULE_SERVING

}  // namespace vantrel
