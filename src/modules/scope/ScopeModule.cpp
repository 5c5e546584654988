/*
 * Polls data from the session, turns it into records in the result tree and hands these to readers
 * and to the saver. The module thread repeats run, which takes commands, polls, processes, saves
 * and serves a waiting read, in that order. A data path has a node that holds its chunks and a
 * processor that fills it; resetState drops the processors but keeps the nodes. Parameter
 * callbacks and the steps of run share params_ on the module thread. A read from another thread is
 * therefore served inside run, or works on the results directly once the thread has stopped.
 */
#include "modules/scope/ScopeModule.hpp"

#include <limits>
#include <thread>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/core/ModuleTexts.hpp"
#include "modules/scope/NodeDataProcessor.hpp"
#include "modules/scope/ScopeTexts.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/CommandProcessor.hpp"

namespace vantrel {

namespace {

constexpr const char* kScopeTimePath = "/$device$/status/time";
constexpr const char* kScopeReadChannel = "read";
// These limits are exclusive: takeCode accepts the modes 0 to 3.
constexpr std::uint32_t kScopeModeLimit = 4;
constexpr std::uint32_t kScopeResamplingLimit = 2;
constexpr std::uint32_t kScopeWindowLimit = 19;
constexpr std::uint32_t kScopeRecordComplete = 1;

}  // namespace

ScopeModule::ScopeModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                         const std::string& extraText)
    : BasicCoreModule(kModuleName, carrier, session, directory, extraText),
      clock_(TimeTracker::create()),
      save_(carrier, extraText, *this, directoryMember(), module_save_names::kScope) {
  processors_.max_load_factor(1.0f);
  ModuleParamFactory factory = paramFactory();
  const auto restart = ModuleParamFactory::memberCallback(this, &ScopeModule::restart);
  const ModuleParamLimits<std::int64_t> anyInteger;
  using module_param_flags::kReadOnly;
  // XlsDataProcessor::appendRecord reads the length anew for each record, so a change needs no
  // restart.
  historyParam_ = factory.makeParam<ModuleParamInt>("historylength", std::int64_t{100}, bindTo(params_.historyLength),
                                                    ModuleParam::Callback{});
  clearHistoryParam_ =
      factory.makeParam<ModuleParamInt>("clearhistory", std::int64_t{0}, bindTo(params_.clearHistory),
                                        ModuleParamFactory::memberCallback(this, &ScopeModule::onClearHistory));
  recordsParam_ = factory.makeParam<ModuleParamInt>("records", std::int64_t{0}, nullptr, ModuleParam::Callback{},
                                                    anyInteger, kReadOnly);
  errorParam_ = factory.makeParam<ModuleParamInt>("error", std::int64_t{0}, nullptr, ModuleParam::Callback{},
                                                  anyInteger, kReadOnly);
  externalScalingParam_ = factory.makeParam<ModuleParamDouble>(
      "externalscaling", 1.0, bindTo(params_.externalScaling), restart,
      boundedLimits(std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max()));
  // Bound to no member: takeCode compares the new code with the member's old value, which a direct
  // binding would already have overwritten. The same holds for the resampling mode and the window.
  modeParam_ = factory.makeParam<ModuleParamInt>("mode", std::int64_t{kScopeModeMovingAverage}, nullptr,
                                                 ModuleParamFactory::memberCallback(this, &ScopeModule::onModeChanged));
  lastReplaceParam_ =
      factory.makeParam<ModuleParamInt>("lastreplace", std::int64_t{0}, bindTo(params_.lastReplace), restart);
  weightParam_ =
      factory.makeParam<ModuleParamInt>("averager/weight", std::int64_t{10}, bindTo(params_.averagerWeight), restart);
  // Needs no callback: Averager::prepare reads the member, and processData sets the parameter back
  // to 0 once a record is complete.
  averagerRestartParam_ = factory.makeParam<ModuleParamInt>("averager/restart", std::int64_t{0},
                                                            bindTo(params_.averagerRestart), ModuleParam::Callback{});
  resamplingParam_ =
      factory.makeParam<ModuleParamInt>("averager/resamplingmode", std::int64_t{kScopeResamplingLinear}, nullptr,
                                        ModuleParamFactory::memberCallback(this, &ScopeModule::onResamplingChanged));
  windowParam_ = factory.makeParam<ModuleParamInt>(
      "fft/window", std::int64_t{0}, nullptr, ModuleParamFactory::memberCallback(this, &ScopeModule::onWindowChanged));
  powerParam_ = factory.makeParam<ModuleParamInt>("fft/power", std::int64_t{0}, bindTo(params_.power), restart);
  densityParam_ = factory.makeParam<ModuleParamInt>("fft/spectraldensity", std::int64_t{0},
                                                    bindTo(params_.spectralDensity), restart);
}

ScopeModule::~ScopeModule() = default;

void ScopeModule::setup() {
  BasicCoreModule::setup();
  save_.startBackground(*this);
}

// --- parameter callbacks (module thread) ----------------------------------------

void ScopeModule::onClearHistory() {
  // Ends the nested run that setting the parameter to 0 below brings about.
  if (!params_.clearHistory) return;
  // Has to come before the member is cleared, because resetState empties the nodes only while
  // clearHistory is set.
  resetStateUnlessFinished();
  // Runs this callback again with the member false.
  clearHistoryParam_->set(std::int64_t{0});
  params_.clearHistory = false;
}

void ScopeModule::takeCode(ModuleParamInt& param, std::int32_t& member, std::uint32_t limit) {
  const std::int32_t old = member;
  const auto value = static_cast<std::int32_t>(param.get());
  // The unsigned comparison also catches negative codes: -1 becomes 4294967295 and fails like any
  // code at or above the limit.
  if (static_cast<std::uint32_t>(value) >= limit) {
    // Shows the code in force again. The callback that this runs finds the member unchanged and so
    // causes no restart.
    param.set(std::int64_t{old});
    return;
  }
  // Stored before the restart, so that whatever is built afterwards sees the new code.
  member = value;
  if (member != old) restart();
}

void ScopeModule::onModeChanged() {
  // The reserved mode is refused with an exception before params_.mode changes, unlike an
  // out-of-range code, which is quietly put back.
  if (static_cast<std::int32_t>(modeParam_->get()) == kScopeModeReserved) {
    VQ_THROW(VQAPIException(scope_texts::kUnsupportedMode));
  }
  takeCode(*modeParam_, params_.mode, kScopeModeLimit);
}

void ScopeModule::onResamplingChanged() { takeCode(*resamplingParam_, params_.resamplingMode, kScopeResamplingLimit); }

void ScopeModule::onWindowChanged() { takeCode(*windowParam_, params_.window, kScopeWindowLimit); }

// --- state (module thread) ----------------------------------------------------------

void ScopeModule::resetState() {
  // Partly gathered records, averages and record counts go with the processors; processData makes
  // new ones when data next arrives.
  processors_.clear();
  processors_.rehash(0);
  if (params_.clearHistory) {
    // The nodes are emptied but stay in the tree, so a path keeps its node and time base.
    for (auto& [path, node] : resultTree_) {
      if (node) node->resize(0);
    }
    params_.clearHistory = false;
  }
  progress_.store(0.0);
}

// Only the processors go; the result tree stays for a later read.
void ScopeModule::onFinish() { processors_.clear(); }

std::optional<std::shared_ptr<ModuleSigInfo>> ScopeModule::onSubscribe(const ModuleSignal& signal, int kind) {
  // The time path below is subscribed with the internal kind, and returning here for that kind
  // keeps it from asking for a time path of its own.
  if (kind == kInternalSubscription || session().apiLevel() > 1) return std::shared_ptr<ModuleSigInfo>();
  const std::string device = extractDeviceId(signal.nodePath());
  if (device.empty()) return std::shared_ptr<ModuleSigInfo>();
  deviceType_ = getDeviceType(device);
  const std::string timePath = PlaceholderMap("device", device).apply(kScopeTimePath);
  // Registered before subscribing, so that processData knows the path and makes no result node for
  // it.
  timePaths_.insert(timePath);
  applySubscribe(timePath, kInternalSubscription);
  // Gives the device a time before the first polled time event arrives.
  deviceTimes_[device] = session().getInt(NodePath(timePath));
  return std::shared_ptr<ModuleSigInfo>();
}

// --- module thread step -----------------------------------------------------------------

void ScopeModule::run() {
  clock_->update();
  processCommands();
  // updateProgress raises this flag at the end of a step, so the parameter follows the count one
  // step later.
  if (params_.recordsChanged) {
    params_.recordsChanged = false;
    recordsParam_->set(params_.records);
  }
  if (params_.errorChanged) {
    params_.errorChanged = false;
    errorParam_->assign(params_.error);
  }
  PollNodeData poll(kPollTimeoutMs);
  session().pollTarget(poll);
  std::unique_ptr<NodeData> data = poll.takeResult();
  if (!data) {
    // Sleeps only when nothing is waiting, so a stop or a command is not held up. Data polled
    // after the finish is taken from the session but not processed.
    if (!stopRequested() && !commandPending_.load()) std::this_thread::sleep_for(kIdleSleep);
  } else if (!finished_.load()) {
    processData(*data);
  }
  updateProgress();
  const auto deviceType = [this] { return deviceType_; };
  // Saving comes before the read, which moves chunks out of the result tree.
  save_.saveIfRequested(resultTree_, deviceType);
  serveRead();
}

void ScopeModule::processData(NodeData& data) {
  const std::string& path = data.path;
  const double timebase = session().getTimeBase(path);
  if (timePaths_.count(path) != 0) {
    // No result node: the device's time only feeds the device-time map.
    auto& processor = timeProcessors_[path];
    if (!processor) {
      processor =
          std::make_unique<detail::NodeDataProcessor>(std::make_shared<ScopeNode>(true), &params_, &deviceTimes_,
                                                      session().apiLevel(), clock_, timebase, chunkNames());
    }
    processor->process(data);
    return;
  }
  auto found = resultTree_.find(path);
  if (found == resultTree_.end()) {
    auto made = std::make_shared<ScopeNode>(true);
    made->setTimeBase(timebase);
    made->setMarked(true);
    made->setPath(path);
    found = resultTree_.emplace(path, made).first;
  }
  auto node = std::static_pointer_cast<ScopeNode>(found->second);
  // Noted before processing, to tell afterwards whether the node's last chunk is a new one.
  const bool hadChunk = !node->empty();
  const std::uint64_t t0 = hadChunk ? node->lastChunkTimestamp() : 0;
  auto& processor = processors_[path];
  if (!processor) {
    processor = std::make_unique<detail::NodeDataProcessor>(node, &params_, &deviceTimes_, session().apiLevel(), clock_,
                                                            node->timeBase(), chunkNames());
  }
  if (!processor->process(data)) return;
  // Makes the averager restart a one-time request: it holds until a record is complete.
  averagerRestartParam_->set(std::int64_t{0});
  if (!node->empty() && (!hadChunk || node->lastChunkTimestamp() != t0)) lastUpdate_.store(node->lastChunkTimestamp());
  if (observer_) observer_(path);
}

void ScopeModule::updateProgress() {
  double sum = 0.0;
  std::uint64_t records = 0;
  for (const auto& [path, processor] : processors_) {
    sum += processor->progress();
    // The progress is the mean over the paths, the record count the highest of them: 0.5 and 1.0
    // with 3 and 5 records give 0.75 and 5. Time paths have their own map and do not count.
    records = std::max(records, processor->records());
  }
  progress_.store(processors_.empty() ? 0.0 : sum / static_cast<double>(processors_.size()));
  const auto value = static_cast<std::int64_t>(records);
  if (value != params_.records) {
    params_.records = value;
    params_.recordsChanged = true;
  }
}

// --- reading ------------------------------------------------------------------------------

void ScopeModule::serveReadInto(CoreNodeTree& target) {
  const auto deviceType = [this] { return deviceType_; };
  // Must precede the transfer below, while the tree still holds the chunks to be saved.
  save_.saveOnRead(resultTree_, deviceType);
  target.clear();
  if (finished_.load()) {
    // A finished module adds no more data, so the reader gets the whole tree and the module keeps
    // an empty one.
    resultTree_.swap(target);
    return;
  }
  for (auto& [path, node] : resultTree_) {
    if (!node || node->empty()) continue;
    const bool complete = (node->lastChunkHeader()->flags & kScopeRecordComplete) != 0;
    // An unfinished last chunk stays so that it can be completed, and lastReplace keeps a finished
    // one too. Of 5 chunks with the last unfinished, 4 are moved and 1 is copied; with all
    // complete and lastReplace 0, all 5 are moved.
    const std::size_t keep = !complete ? 1 : (params_.lastReplace ? 1 : 0);
    auto clone = node->cloneEmpty();
    target.emplace(path, clone);
    const std::size_t count = node->chunkCount();
    if (count > keep) node->transfer(clone, count - keep);
    if (keep > 0) node->copyTo(clone, keep);
  }
}

void ScopeModule::serveRead() {
  serveTransfer([this](CoreNodeTree& target) { serveReadInto(target); });
}

void ScopeModule::readSpecifics(CoreNodeTree& nodes) {
  if (stopRequested()) {
    // The module thread has ended: nothing else touches the results.
    std::lock_guard<std::mutex> lock(transferMutex_);
    serveReadInto(nodes);
    return;
  }
  // The module thread fills nodes in serveRead while the caller waits here, for at most
  // kCommandTimeout.
  if (requestTransfer(nodes, kCommandTimeout)) return;
  // A thread that stopped during the wait explains the missing answer, so this ends with a
  // warning; with the thread still running it is a timeout and throws.
  if (stopRequested()) {
    LogRecord(logging::warning) << module_texts::threadExitedDuringCommand(kScopeReadChannel, moduleName());
    return;
  }
  VQ_THROW(VQAPIException(module_texts::commandTimeout(kScopeReadChannel, moduleName())));
}

// --- saving --------------------------------------------------------------------------------

void ScopeModule::saveSpecifics(const std::string& fileName) {
  // The file name is set before the trigger, so that the save does not start under the previous
  // name.
  setString(moduleName() + "/save/filename", fileName);
  setInt(moduleName() + "/save/save", 1);
}

void ScopeModule::saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                                     const DeviceType& deviceType) {
  // Writes the nodes passed in, not the module's own result tree.
  save_.saveNodes(nodes, name, settings, deviceType);
}

}  // namespace vantrel
