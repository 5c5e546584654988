#include "modules/quantum-analyzer/QuantumAnalyzerModule.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/common/params/ModuleValueRef.hpp"
#include "modules/core/ModuleSignal.hpp"
#include "modules/core/ModuleTexts.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {

namespace {

constexpr auto kQaIdleSleep = std::chrono::milliseconds(20);
constexpr auto kQaPollTimeout = std::chrono::milliseconds(0);
constexpr const char* kQaReadChannel = "read";
// Value types of the vector records the module takes in.
constexpr std::uint32_t kQaVectorData = 67;
constexpr std::uint32_t kQaResultLoggerVector = 70;

ModuleParamLimits<double> qaFiniteRange() {
  return boundedLimits(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
}

}  // namespace

QuantumAnalyzerModule::QuantumAnalyzerModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                             const std::string& directory, const std::string& extraText)
    : BasicCoreModule(kModuleName, carrier, session, directory, extraText),
      pollEvent_(std::make_shared<VQEvent>()),
      records_([this](const std::string& path) { return this->session().getTimeBase(path); }, chunkNames()),
      save_(carrier, extraText, *this, directoryMember(), module_save_names::kQuantumAnalyzer) {
  clearEvent(*pollEvent_);
  LogRecord(logging::status) << "New " << kModuleName << ": " << session.host() << ":" << session.port() << " / "
                             << session.apiLevel();
  ModuleParamFactory factory = paramFactory();
  const auto call = [this](void (QuantumAnalyzerModule::*function)()) {
    return ModuleParamFactory::memberCallback(this, function);
  };
  const auto settable = module_param_flags::kSettable;
  QaTransform& t = records_.transform();
  factory.makeParam<ModuleParamInt>("historylength", std::int64_t{10}, bindTo(historyLength_),
                                    call(&QuantumAnalyzerModule::onChangeHistoryLength),
                                    ModuleParamLimits<std::int64_t>{}, settable);
  clearHistoryParam_ = factory.makeParam<ModuleParamInt>("clearhistory", std::int64_t{0}, bindTo(clearHistory_),
                                                         call(&QuantumAnalyzerModule::onChangeClearHistory),
                                                         ModuleParamLimits<std::int64_t>{}, settable);
  const auto transformCallback = call(&QuantumAnalyzerModule::onChangeTransform);
  factory.makeParam<ModuleParamDouble>("shifti", 0.0, bindTo(t.shiftI), transformCallback, qaFiniteRange(), settable);
  factory.makeParam<ModuleParamDouble>("shiftq", 0.0, bindTo(t.shiftQ), transformCallback, qaFiniteRange(), settable);
  factory.makeParam<ModuleParamDouble>("rotation", 0.0, bindTo(t.rotationDegrees), transformCallback, qaFiniteRange(),
                                       settable);
  factory.makeParam<ModuleParamDouble>("scalingi", 1.0, bindTo(t.scalingI), transformCallback, qaFiniteRange(),
                                       settable);
  factory.makeParam<ModuleParamDouble>("scalingq", 1.0, bindTo(t.scalingQ), transformCallback, qaFiniteRange(),
                                       settable);
}

QuantumAnalyzerModule::~QuantumAnalyzerModule() = default;

void QuantumAnalyzerModule::setup() {
  BasicCoreModule::setup();
  save_.startBackground(*this);
}

// --- parameter callbacks (module thread) -------------------------------------

void QuantumAnalyzerModule::onChangeClearHistory() {
  if (!clearHistory_) return;
  resetStateUnlessFinished();
  clearHistoryParam_->set(std::int64_t{0});
}

void QuantumAnalyzerModule::onChangeTransform() { records_.transformChanged(); }

void QuantumAnalyzerModule::onChangeHistoryLength() {
  records_.setHistoryLength(std::max<std::uint64_t>(historyLength_, 1));
}

void QuantumAnalyzerModule::resetState() {
  if (!clearHistory_) return;
  records_.clearResults();
  clearHistory_ = false;
}

std::optional<std::shared_ptr<ModuleSigInfo>> QuantumAnalyzerModule::onSubscribe(const ModuleSignal& signal, int) {
  deviceType_ = getDeviceType(extractDeviceId(signal.nodePath()));
  pendingSubscriptions_.push_back(signal.nodePath());
  released_.erase(signal.nodePath());
  return std::shared_ptr<ModuleSigInfo>();
}

void QuantumAnalyzerModule::onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>&, int) {
  const auto subscribed = [this](const std::string& path) {
    const auto entry = signalTable().find(path);
    return entry != signalTable().end() && entry->second.hasActiveSignal();
  };
  if (!subscribed(signal.nodePath())) released_.insert(signal.nodePath());
  for (std::string& path : records_.forgetRecords([&](const std::string& path) { return !subscribed(path); })) {
    released_.insert(std::move(path));
  }
  // A fetch of its current value not yet made would bring it back.
  std::erase_if(pendingSubscriptions_, [&](const std::string& path) { return !subscribed(path); });
}

bool QuantumAnalyzerModule::doHasUpdates(std::uint64_t& lastSeen) {
  const bool updated = checkUpdates(lastSeen, newestTime_.load());
  return resultsUpdated_.exchange(false) || updated;
}

// --- module thread step -------------------------------------------------------

void QuantumAnalyzerModule::takeInEvent(const VQEvent& event) {
  if (finished_.load()) return;
  const std::string path = lowerCaseEventPath(event);
  if (released_.count(path) != 0) return;
  records_.takeIn(event, path);
  newestTime_.store(records_.newestRecordTime());
}

void QuantumAnalyzerModule::run() {
  processCommands();
  VQEvent& event = *pollEvent_;
  session().poll(event, kQaPollTimeout);
  if (fetchOnce_ && !finished_.load()) {
    fetchOnce_ = false;
    for (const std::string& path : pendingSubscriptions_) session().getAsEvent(NodePath(path));
    pendingSubscriptions_.clear();
  }
  if ((event.valueType != kQaVectorData && event.valueType != kQaResultLoggerVector) || event.count == 0) {
    std::this_thread::sleep_for(kQaIdleSleep);
  } else {
    takeInEvent(event);
  }
  if (records_.rebuildIfChanged()) resultsUpdated_.store(true);
  const auto deviceType = [this] { return deviceType_; };
  save_.saveIfRequested(records_.results(), deviceType);
  serveRead();
}

// --- reading ------------------------------------------------------------------

void QuantumAnalyzerModule::serveRead() {
  serveTransfer([this](CoreNodeTree& target) {
    const auto deviceType = [this] { return deviceType_; };
    save_.saveOnRead(records_.results(), deviceType);
    records_.handOver(target, finished_.load());
  });
}

void QuantumAnalyzerModule::readSpecifics(CoreNodeTree& nodes) {
  if (stopRequested()) return;
  const bool served = requestTransfer(nodes, kReadTimeout);
  if (stopRequested()) {
    LogRecord(logging::warning) << module_texts::threadExitedDuringCommand(kQaReadChannel, moduleName());
    return;
  }
  if (!served) VQ_THROW(VQAPIException(module_texts::commandTimeout(kQaReadChannel, moduleName())));
}

// --- saving -------------------------------------------------------------------

void QuantumAnalyzerModule::saveSpecifics(const std::string& fileName) { save_.saveWithName(fileName); }

void QuantumAnalyzerModule::saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name,
                                               const ModuleSaveSettings& settings, const DeviceType& deviceType) {
  save_.saveNodes(nodes, name, settings, deviceType);
}

}  // namespace vantrel
