// Construction, parameters and their correction rules, progress, update
// polling and the hand-over of results of the general sweeper.
#include "modules/sweeper/GeneralSweeper.hpp"

#include <cmath>
#include <thread>
#include <variant>

#include <boost/regex.hpp>

#include "api/common/ErrorCodes.hpp"
#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "logging/Logging.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "modules/sweeper/SweeperParams.hpp"
#include "modules/sweeper/SweeperTexts.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "threading/BoundedWait.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"

namespace vantrel::detail {

namespace {

constexpr std::chrono::seconds kSweeperReadTimeout{8};
constexpr std::uint64_t kEstimateRefreshPolls = 10;
constexpr double kNanosPerSecond = 1e9;
// Where a start or stop below the devices' minimum goes when the devices
// sweep no negative frequencies, unless the devices cannot reach it.
constexpr double kLowFrequencyFallback = 10.0;

const boost::regex& allowedGridNodeExpression() {
  static const boost::regex expression("^[a-z0-9\\/]+$", boost::regex::icase);
  return expression;
}
const boost::regex& oscillatorGridExpression() {
  static const boost::regex expression("oscs/[0-9]/freq", boost::regex::icase);
  return expression;
}
const boost::regex& awgTriggerGridExpression() {
  static const boost::regex expression("^awgs/[0-9]/sweep/awgtrigs/([0-3])$", boost::regex::icase);
  return expression;
}

template <class Row>
const Row& rowOf(const char* name) {
  return std::get<Row>(sweeper::parameterRow(name).kind);
}

}  // namespace

GeneralSweeper::GeneralSweeper(threading::ExceptionCarrier& carrier, ClientSession& session,
                               const std::string& directory, const std::string& extraText)
    : BasicCoreModule(sweeper::texts::kModuleName, carrier, session, directory, extraText),
      eventBuffer_(std::make_shared<VQEvent>()),
      results_(chunkNames()),
      save_(carrier, extraText, *this, directoryMember(), module_save_names::kSweeper) {
  clearEvent(*eventBuffer_);
  registerParameters();
}

GeneralSweeper::~GeneralSweeper() = default;

void GeneralSweeper::registerParameters() {
  ModuleParamFactory factory = paramFactory();
  using Self = GeneralSweeper;
  const auto callback = [this](void (Self::*function)()) { return ModuleParamFactory::memberCallback(this, function); };
  const auto restartCallback = callback(&Self::restart);
  // Every row of the table, in its order, with its member and callback.
  for (const sweeper::ParameterRow& row : sweeper::parameterTable()) {
    const std::string& name = row.name;
    const std::int32_t flags = row.flags;
    if (const auto* text = std::get_if<sweeper::StringRow>(&row.kind)) {
      if (name == "device") {
        deviceParam_ = factory.makeParam<ModuleParamString>(name, text->defaultValue, bindTo(device_),
                                                            callback(&Self::onChangeDevice), flags);
      } else {
        gridNodeParam_ = factory.makeParam<ModuleParamString>(name, text->defaultValue, bindTo(gridNodeText_),
                                                              callback(&Self::onChangeGridNode), flags);
      }
      continue;
    }
    if (const auto* real = std::get_if<sweeper::DoubleRow>(&row.kind)) {
      const auto make = [&](double* member, ModuleParam::Callback onChange) {
        return factory.makeParam<ModuleParamDouble>(name, real->defaultValue,
                                                    member != nullptr ? bindTo(*member) : nullptr, std::move(onChange),
                                                    sweeper::limitsOf(*real, flags), flags);
      };
      if (name == "start")
        startParam_ = make(&start_, callback(&Self::onChangeStart));
      else if (name == "stop")
        stopParam_ = make(&stop_, callback(&Self::onChangeStop));
      else if (name == "settling/time")
        make(&settlingTime_, restartCallback);
      else if (name == "settling/tc")
        settlingTcParam_ = make(&settlingTc_, callback(&Self::onChangeSettlingTc));
      else if (name == "settling/inaccuracy")
        settlingInaccuracyParam_ = make(&settlingInaccuracy_, callback(&Self::onChangeSettlingInaccuracy));
      else if (name == "bandwidth")
        bandwidthParam_ = make(nullptr, callback(&Self::onChangeBandwidth));
      else if (name == "maxbandwidth")
        make(&maxBandwidth_, restartCallback);
      else if (name == "omegasuppression")
        make(&omegaSuppression_, restartCallback);
      else if (name == "averaging/tc")
        make(&averagingTc_, restartCallback);
      else if (name == "averaging/time")
        make(&averagingTime_, restartCallback);
      else if (name == "remainingtime")
        remainingTimeParam_ = make(nullptr, {});
      continue;
    }
    const auto& integer = std::get<sweeper::IntegerRow>(row.kind);
    const auto make = [&](auto* member, ModuleParam::Callback onChange) {
      std::unique_ptr<ModuleParamInt::Binding> binding;
      if (member != nullptr) binding = bindTo(*member);
      return factory.makeParam<ModuleParamInt>(name, integer.defaultValue, std::move(binding), std::move(onChange),
                                               sweeper::limitsOf(integer), flags);
    };
    if (name == "loopcount")
      make(&loopCount_, restartCallback);
    else if (name == "endless")
      make(&endless_, {});
    else if (name == "samplecount")
      make(&sampleCount_, restartCallback);
    else if (name == "xmapping")
      xMappingParam_ = make(static_cast<std::int64_t*>(nullptr), callback(&Self::onChangeXMapping));
    else if (name == "phaseunwrap")
      make(&phaseUnwrap_, restartCallback);
    else if (name == "scan")
      make(&scanMode_, restartCallback);
    else if (name == "order")
      orderParam_ = make(static_cast<std::int64_t*>(nullptr), callback(&Self::onChangeOrder));
    else if (name == "bandwidthoverlap")
      make(&bandwidthOverlap_, restartCallback);
    else if (name == "averaging/sample")
      make(&averagingSamples_, restartCallback);
    else if (name == "bandwidthcontrol")
      bandwidthControlParam_ = make(static_cast<std::int64_t*>(nullptr), callback(&Self::onChangeBandwidth));
    else if (name == "sincfilter")
      make(&sincFilter_, restartCallback);
    else if (name == "clearhistory")
      clearHistoryParam_ = make(&clearHistoryRequested_, restartCallback);
    else if (name == "historylength")
      make(&historyLength_, {});
    else if (name == "awgcontrol")
      awgControlParam_ = make(&awgControl_, restartCallback);
    else if (name == "filtermode")
      make(&filterMode_, {});
  }
}

void GeneralSweeper::setup() {
  BasicCoreModule::setup();
  setModuleThreadPriority(2);
  save_.startBackground(*this);
}

// --- parameter callbacks (module thread) ---------------------------------------

void GeneralSweeper::onChangeDevice() {
  if (!device_.empty()) {
    deviceEntries_.clear();
    onDeviceListChange();
  }
  restart();
}

void GeneralSweeper::onChangeGridNode() {
  const std::string text = gridNodeText_;
  const std::string id = extractDeviceId(text);
  if (!id.empty()) deviceParam_->set(id);
  gridNode_ = stripDevicePrefix(text);
  if (!boost::regex_match(gridNode_, allowedGridNodeExpression())) VQ_THROW(ApiNotFoundException(text));
  gridIsOscillator_ = boost::regex_match(gridNode_, oscillatorGridExpression());
  boost::smatch match;
  awgAutonomous_ = boost::regex_match(gridNode_, match, awgTriggerGridExpression());
  if (awgAutonomous_) {
    if (!awgControl_) {
      awgControl_ = true;
      awgControlParam_->set(std::int64_t{1});
    }
    const int n = match.str(1).front() - '0';
    awgTriggerMask_ = 1u << (n + 10);
    fastMode_ = false;
  } else {
    awgTriggerMask_ = 1024;
  }
  restart();
}

void GeneralSweeper::setStart(double value) {
  start_ = value;
  startParam_->set(value);
}

void GeneralSweeper::setStop(double value) {
  stop_ = value;
  stopParam_->set(value);
}

void GeneralSweeper::forceLinearIfNonPositive() {
  if ((start_ <= 0 || stop_ <= 0) && xMapping_ == 1) {
    LogRecord(logging::warning) << sweeper::texts::kLinearOnly;
    xMapping_ = 0;
    xMappingParam_->set(std::int64_t{0});
  }
}

double GeneralSweeper::lowFrequencyFallback() const {
  // 10 Hz keeps a sweep positive, so auto bandwidth and a logarithmic grid
  // stay; the devices' minimum only where 10 Hz lies outside their range.
  const bool reachable = kLowFrequencyFallback >= minFrequency_ && kLowFrequencyFallback <= maxFrequency_;
  return reachable ? kLowFrequencyFallback : minFrequency_;
}

void GeneralSweeper::onChangeStart() {
  if (gridIsOscillator_) {
    if (negativeFrequencyAllowed_) {
      if (minFrequency_ > std::abs(start_)) {
        LogRecord(logging::warning) << sweeper::texts::kStartBelowMin;
        setStart(std::copysign(minFrequency_, start_));
      } else if (maxFrequency_ < std::abs(start_)) {
        LogRecord(logging::warning) << sweeper::texts::kStartAboveMax;
        setStart(std::copysign(maxFrequency_, start_));
      }
    } else if (start_ < minFrequency_) {
      LogRecord(logging::warning) << sweeper::texts::kStartBelowMin;
      setStart(lowFrequencyFallback());
    } else if (start_ > maxFrequency_) {
      LogRecord(logging::warning) << sweeper::texts::kStartAboveMax;
      setStart(maxFrequency_);
    }
  }
  validateStartStop(true);
  forceLinearIfNonPositive();
  if (gridIsOscillator_ && (start_ <= 0 || stop_ <= 0)) disableAutoBandwidth();
  if (start_ <= 0 || stop_ <= 0) forceMinimalBandwidth();
  restart();
}

void GeneralSweeper::onChangeStop() {
  if (gridIsOscillator_) {
    if (negativeFrequencyAllowed_) {
      if (minFrequency_ > std::abs(stop_)) {
        LogRecord(logging::warning) << sweeper::texts::kStopBelowMin;
        setStop(std::copysign(minFrequency_, stop_));
      } else if (std::abs(stop_) > maxFrequency_) {
        LogRecord(logging::warning) << sweeper::texts::kStopAboveMax;
        setStop(std::copysign(maxFrequency_, stop_));
      }
    } else if (minFrequency_ > std::abs(stop_)) {
      LogRecord(logging::warning) << sweeper::texts::kStopBelowMin;
      setStop(lowFrequencyFallback());
    } else if (stop_ > maxFrequency_) {
      LogRecord(logging::warning) << sweeper::texts::kStopAboveMax;
      setStop(maxFrequency_);
    }
  }
  validateStartStop(false);
  forceLinearIfNonPositive();
  if (gridIsOscillator_ && (start_ <= 0 || stop_ <= 0)) disableAutoBandwidth();
  if (start_ <= 0 || stop_ <= 0) forceMinimalBandwidth();
  restart();
}

void GeneralSweeper::validateStartStop(bool startChanged) {
  if (start_ < stop_) return;
  if (startChanged) {
    stop_ = start_ + 0.01;
    if (gridIsOscillator_ && stop_ > maxFrequency_) {
      stop_ = maxFrequency_;
      setStart(maxFrequency_ - 0.01);
    }
    stopParam_->set(stop_);
    LogRecord(logging::warning) << sweeper::texts::kStartNotBelowStopAdjust;
  } else {
    start_ = stop_ - 0.01;
    if (gridIsOscillator_ && start_ < minFrequency_) {
      start_ = minFrequency_;
      setStop(minFrequency_ + 0.01);
    }
    startParam_->set(start_);
    LogRecord(logging::warning) << sweeper::texts::kStopNotAboveStartAdjust;
  }
}

void GeneralSweeper::disableAutoBandwidth() {
  if (bandwidthControl_ != 2) return;
  LogRecord(logging::warning) << sweeper::texts::kNoAutoBandwidth;
  bandwidthControl_ = 1;
  bandwidthControlParam_->set(std::int64_t{1});
}

void GeneralSweeper::forceMinimalBandwidth() {
  if (!(bandwidth_ <= 0)) return;
  LogRecord(logging::warning) << sweeper::texts::kMinimalBandwidth;
  bandwidth_ = 10.0;
  bandwidthParam_->set(10.0);
}

void GeneralSweeper::onChangeSettlingTc() {
  settlingInaccuracy_ = sweeper::deprecatedTcToInaccuracy(settlingTc_);
  settlingInaccuracyParam_->set(settlingInaccuracy_);
  // The parameter stores the value clamped; the member follows it.
  settlingInaccuracy_ = settlingInaccuracyParam_->get();
  restart();
}

void GeneralSweeper::onChangeSettlingInaccuracy() {
  if (orderSetting_ == 0) return;
  settlingTc_ = DemodulatorFilter(static_cast<std::uint64_t>(orderSetting_)).settlingTimeFactor(settlingInaccuracy_);
  // Shown only: the inaccuracy stays what the caller set.
  settlingTcParam_->setSilent(settlingTc_);
}

void GeneralSweeper::onChangeXMapping() {
  const std::int64_t old = xMapping_;
  const std::int64_t requested = xMappingParam_->get();
  xMapping_ = requested;
  if ((start_ <= 0 || stop_ <= 0) && requested == 1) {
    LogRecord(logging::warning) << sweeper::texts::kLinearOnly;
    xMapping_ = 0;
    xMappingParam_->set(std::int64_t{0});
  }
  if (old != requested) restart();
}

void GeneralSweeper::onChangeOrder() {
  const std::int64_t old = orderSetting_;
  const std::int64_t now = orderParam_->get();
  orderSetting_ = now;
  if (bandwidthControl_ == 1 && old != 0 && now != 0 && old != now) {
    const double tc = DemodulatorFilter(static_cast<std::uint64_t>(old)).bandwidthNepToTc(bandwidth_);
    bandwidth_ = DemodulatorFilter(static_cast<std::uint64_t>(now)).tcToBandwidthNep(tc);
    bandwidthParam_->set(bandwidth_);
  }
  if (old == now) return;
  if (now != 0) {
    settlingTc_ = DemodulatorFilter(static_cast<std::uint64_t>(now)).settlingTimeFactor(settlingInaccuracy_);
    settlingTcParam_->setSilent(settlingTc_);
  }
  restart();
}

void GeneralSweeper::onChangeBandwidth() {
  const std::int64_t oldMode = bandwidthControl_;
  const std::int64_t newMode = bandwidthControlParam_->get();
  bandwidthControl_ = newMode;
  const double oldBandwidth = bandwidth_;
  bandwidth_ = bandwidthParam_->get();
  const bool bandwidthChanged = doubleValueChanged(bandwidth_, oldBandwidth);
  if (start_ <= 0 || stop_ <= 0) {
    if (gridIsOscillator_) disableAutoBandwidth();
    forceMinimalBandwidth();
    forceLinearIfNonPositive();
  } else {
    if (oldMode == 2 && newMode != 2 && bandwidth_ <= 0) {
      bandwidth_ = 10.0;
      bandwidthParam_->setSilent(10.0);
    }
    if (bandwidth_ <= 0 && bandwidthControl_ != 2) {
      LogRecord(logging::warning) << sweeper::texts::kBandwidthToAuto;
      bandwidthControl_ = 2;
      bandwidthControlParam_->set(std::int64_t{2});
    }
  }
  if (oldMode != newMode || (newMode == 1 && bandwidthChanged)) restart();
}

// --- caller's thread ------------------------------------------------------------

std::uint64_t GeneralSweeper::steadyNowNs() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool GeneralSweeper::doHasUpdates(std::uint64_t& lastSeen) {
  if (!awgControlled_.load() && !finished_.load() && updatesSinceEstimate_.load() > kEstimateRefreshPolls) {
    const double elapsed =
        static_cast<double>(steadyNowNs() - std::min(steadyNowNs(), lastEstimateTime_.load())) / kNanosPerSecond;
    const double remaining = remainingTime_.load();
    if (remaining > elapsed) {
      remainingTimeParam_->set(remaining * speedFactor_.load() - elapsed);
      updateCounter_.fetch_add(1);
    }
    updatesSinceEstimate_.store(0);
  }
  updatesSinceEstimate_.fetch_add(1);
  return checkUpdates(lastSeen, updateCounter_.load());
}

void GeneralSweeper::readSpecifics(CoreNodeTree& nodes) {
  if (finished_.load()) {
    std::lock_guard<std::mutex> lock(resultsMutex_);
    // The module thread does not touch the results while finished, apart
    // from clearing them under this mutex.
    results_.moveTo(nodes, false);
    return;
  }
  if (stopRequested()) return;
  const bool served = requestTransfer(nodes, kSweeperReadTimeout);
  if (stopRequested()) {
    LogRecord(logging::warning) << sweeper::texts::kReadThreadExited;
  } else if (!served) {
    VQ_THROW(VQAPIException(sweeper::texts::kReadTimeout));
  }
}

void GeneralSweeper::saveSpecifics(const std::string& fileName) { save_.saveWithName(fileName); }

void GeneralSweeper::saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name,
                                        const ModuleSaveSettings& settings, const DeviceType& deviceType) {
  save_.saveNodes(nodes, name, settings, deviceType);
}

}  // namespace vantrel::detail
