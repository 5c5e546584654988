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
#include "modules/sweeper/SweeperConstants.hpp"
#include "modules/sweeper/SweeperParams.hpp"
#include "modules/sweeper/SweeperTexts.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "threading/BoundedWait.hpp"
#include "utils/ClassicRegex.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"

namespace vantrel::detail {

namespace {

// Upper limit on how long readSpecifics blocks the caller while it waits for the module thread to
// serve the transfer. When it runs out without a stop request, the read throws.
constexpr std::chrono::seconds kSweeperReadTimeout{8};
// Compared with a strict greater-than in doHasUpdates, so eleven polls must have been counted
// before the remaining time is refreshed.
constexpr std::uint64_t kEstimateRefreshPolls = 10;
constexpr double kNanosPerSecond = 1e9;
// Where a start or stop below the devices' minimum goes when the devices
// sweep no negative frequencies, unless the devices cannot reach it.
constexpr double kLowFrequencyFallback = 10.0;

// Built on first use and deliberately left allocated, so no destructor runs at exit while another
// thread may still match against it; the two expressions below follow the same pattern. An empty
// path fails, since at least one character is needed.
const boost::regex& allowedGridNodeExpression() {
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>("^[a-z0-9\\/]+$", boost::regex::icase));
  return expression;
}
// There are no anchors here, but regex_match needs the whole text to fit. The oscillator index is
// a single digit: oscs/3/freq matches, oscs/10/freq does not.
const boost::regex& oscillatorGridExpression() {
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>("oscs/[0-9]/freq", boost::regex::icase));
  return expression;
}
// The only capture group is the trigger digit 0 to 3, from which onChangeGridNode derives the
// trigger mask.
const boost::regex& awgTriggerGridExpression() {
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>("^awgs/[0-9]/sweep/awgtrigs/([0-3])$", boost::regex::icase));
  return expression;
}

template <class Row>
const Row& rowOf(const char* name) {
  return std::get<Row>(sweeper::parameterRow(name).kind);
}

}  // namespace

// The parameters are registered in the body, when the settings members that their bindings refer
// to have been constructed.
GeneralSweeper::GeneralSweeper(threading::ExceptionCarrier& carrier, ClientSession& session,
                               const std::string& directory, const std::string& extraText)
    : BasicCoreModule(sweeper::texts::kModuleName, carrier, session, directory, extraText),
      results_(chunkNames()),
      save_(carrier, extraText, *this, directoryMember(), module_save_names::kSweeper) {
  signals_.event = std::make_shared<VQEvent>();
  clearEvent(*signals_.event);
  registerParameters();
}

GeneralSweeper::~GeneralSweeper() = default;

void GeneralSweeper::registerParameters() {
  ModuleParamFactory factory = paramFactory();
  // Every row of the table, in its order, with its member and callback.
  for (const sweeper::ParameterRow& row : sweeper::parameterTable()) {
    if (const auto* text = std::get_if<sweeper::StringRow>(&row.kind)) {
      registerStringParameter(factory, row, *text);
    } else if (const auto* real = std::get_if<sweeper::DoubleRow>(&row.kind)) {
      registerDoubleParameter(factory, row, *real);
    } else {
      // The last kind is taken without a test: std::get throws if a row holds anything but an
      // integer row, so a new kind of row needs its own branch above.
      registerIntegerParameter(factory, row, std::get<sweeper::IntegerRow>(row.kind));
    }
  }
}

ModuleParam::Callback GeneralSweeper::callbackTo(void (GeneralSweeper::*function)()) {
  return ModuleParamFactory::memberCallback(this, function);
}

// Only "device" is told apart by name. Every other string row is bound to the grid node text and
// takes over the gridNode handle, so a further string parameter needs its own branch.
void GeneralSweeper::registerStringParameter(ModuleParamFactory& factory, const sweeper::ParameterRow& row,
                                             const sweeper::StringRow& text) {
  using Self = GeneralSweeper;
  const std::string& name = row.name;
  const std::int32_t flags = row.flags;
  if (name == "device") {
    paramNodes_.device = factory.makeParam<ModuleParamString>(name, text.defaultValue, bindTo(settings_.device),
                                                              callbackTo(&Self::onChangeDevice), flags);
  } else {
    paramNodes_.gridNode = factory.makeParam<ModuleParamString>(name, text.defaultValue, bindTo(settings_.gridNodeText),
                                                                callbackTo(&Self::onChangeGridNode), flags);
  }
}

// Picks member and callback by the row's name. A name without a branch creates no parameter, so a
// new row in the table needs one here too. Handles are kept just for the parameters that other
// methods read or write back.
void GeneralSweeper::registerDoubleParameter(ModuleParamFactory& factory, const sweeper::ParameterRow& row,
                                             const sweeper::DoubleRow& real) {
  using Self = GeneralSweeper;
  const std::string& name = row.name;
  const std::int32_t flags = row.flags;
  const auto restartCallback = callbackTo(&Self::restart);
  // A null member leaves the parameter unbound. The bandwidth is unbound so that settings_ still
  // holds the old value when onChangeBandwidth compares it with the new one. The remaining time
  // has neither member nor callback; doHasUpdates writes it through its handle.
  const auto make = [&](double* member, ModuleParam::Callback onChange) {
    return factory.makeParam<ModuleParamDouble>(name, real.defaultValue, member != nullptr ? bindTo(*member) : nullptr,
                                                std::move(onChange), sweeper::limitsOf(real, flags), flags);
  };
  if (name == "start")
    paramNodes_.start = make(&settings_.start, callbackTo(&Self::onChangeStart));
  else if (name == "stop")
    paramNodes_.stop = make(&settings_.stop, callbackTo(&Self::onChangeStop));
  else if (name == "settling/time")
    make(&settings_.settlingTime, restartCallback);
  else if (name == "settling/tc")
    paramNodes_.settlingTc = make(&settings_.settlingTc, callbackTo(&Self::onChangeSettlingTc));
  else if (name == "settling/inaccuracy")
    paramNodes_.settlingInaccuracy = make(&settings_.settlingInaccuracy, callbackTo(&Self::onChangeSettlingInaccuracy));
  else if (name == "bandwidth")
    paramNodes_.bandwidth = make(nullptr, callbackTo(&Self::onChangeBandwidth));
  else if (name == "maxbandwidth")
    make(&settings_.maxBandwidth, restartCallback);
  else if (name == "omegasuppression")
    make(&settings_.omegaSuppression, restartCallback);
  else if (name == "averaging/tc")
    make(&settings_.averagingTc, restartCallback);
  else if (name == "averaging/time")
    make(&settings_.averagingTime, restartCallback);
  else if (name == "remainingtime")
    paramNodes_.remainingTime = make(nullptr, {});
}

// Works like the double version, with one branch per name. Parameters given an empty callback
// (endless, historylength, filtermode) take effect through their member alone and do not restart
// the sweep.
void GeneralSweeper::registerIntegerParameter(ModuleParamFactory& factory, const sweeper::ParameterRow& row,
                                              const sweeper::IntegerRow& integer) {
  using Self = GeneralSweeper;
  const std::string& name = row.name;
  const std::int32_t flags = row.flags;
  const auto restartCallback = callbackTo(&Self::restart);
  // Generic in the member's type because the bound members differ in type. That is why the unbound
  // parameters pass a typed null pointer: the pointee type cannot be deduced from a bare nullptr.
  // They are unbound because their callbacks need the old value still in settings_.
  const auto make = [&](auto* member, ModuleParam::Callback onChange) {
    std::unique_ptr<ModuleParamInt::Binding> binding;
    if (member != nullptr) binding = bindTo(*member);
    return factory.makeParam<ModuleParamInt>(name, integer.defaultValue, std::move(binding), std::move(onChange),
                                             sweeper::limitsOf(integer), flags);
  };
  if (name == "loopcount")
    make(&settings_.loopCount, restartCallback);
  else if (name == "endless")
    make(&settings_.endless, {});
  else if (name == "samplecount")
    make(&settings_.sampleCount, restartCallback);
  else if (name == "xmapping")
    paramNodes_.xMapping = make(static_cast<std::int64_t*>(nullptr), callbackTo(&Self::onChangeXMapping));
  else if (name == "phaseunwrap")
    make(&settings_.phaseUnwrap, restartCallback);
  else if (name == "scan")
    make(&settings_.scanMode, restartCallback);
  else if (name == "order")
    paramNodes_.order = make(static_cast<std::int64_t*>(nullptr), callbackTo(&Self::onChangeOrder));
  else if (name == "bandwidthoverlap")
    make(&settings_.bandwidthOverlap, restartCallback);
  else if (name == "averaging/sample")
    make(&settings_.averagingSamples, restartCallback);
  else if (name == "bandwidthcontrol")
    paramNodes_.bandwidthControl = make(static_cast<std::int64_t*>(nullptr), callbackTo(&Self::onChangeBandwidth));
  else if (name == "sincfilter")
    make(&settings_.sincFilter, restartCallback);
  else if (name == "clearhistory")
    paramNodes_.clearHistory = make(&settings_.clearHistoryRequested, restartCallback);
  else if (name == "historylength")
    make(&historyLength_, {});
  else if (name == "awgcontrol")
    paramNodes_.awgControl = make(&settings_.awgControl, restartCallback);
  else if (name == "filtermode")
    make(&settings_.filterMode, {});
}

void GeneralSweeper::setup() {
  BasicCoreModule::setup();
  setModuleThreadPriority(2);
  save_.startBackground(*this);
}

// --- parameter callbacks (module thread) ---------------------------------------

void GeneralSweeper::onChangeDevice() {
  // An empty device text keeps the entries already held and only restarts. Otherwise the old
  // entries are dropped first, so that none of the previous devices remain when the list change is
  // handled.
  if (!settings_.device.empty()) {
    devices_.entries.clear();
    onDeviceListChange();
  }
  restart();
}

void GeneralSweeper::onChangeGridNode() {
  const std::string text = settings_.gridNodeText;
  const std::string id = extractDeviceId(text);
  // The caller may give the grid node with a device in front. That id goes to the device
  // parameter, and only the path without it is kept as the grid node and matched below.
  if (!id.empty()) paramNodes_.device->set(id);
  settings_.gridNode = stripDevicePrefix(text);
  // Reports the text as the caller gave it, device prefix included, not the stripped path.
  if (!boost::regex_match(settings_.gridNode, allowedGridNodeExpression())) VQ_THROW(ApiNotFoundException(text));
  settings_.gridIsOscillator = boost::regex_match(settings_.gridNode, oscillatorGridExpression());
  boost::smatch match;
  settings_.awgAutonomous = boost::regex_match(settings_.gridNode, match, awgTriggerGridExpression());
  if (settings_.awgAutonomous) {
    // Stepping through AWG triggers depends on AWG control, so it is switched on if the caller
    // left it off, and the parameter shows the change.
    if (!settings_.awgControl) {
      settings_.awgControl = true;
      paramNodes_.awgControl->set(std::int64_t{1});
    }
    // The expression guarantees one digit from 0 to 3, so the subtraction gives the trigger
    // number. Triggers 0 to 3 map to bits 10 to 13: awgtrigs/2 gives 1 << 12 = 4096.
    const int n = match.str(1).front() - '0';
    settings_.awgTriggerMask = 1u << (n + 10);
    plan_.fastMode = false;
  } else {
    // The same bit as trigger 0 (1 << 10), used when the grid node names no trigger.
    settings_.awgTriggerMask = 1024;
  }
  restart();
}

// Member and parameter are written together, so the caller reads back the corrected value that the
// planning uses. Corrections of the start should go through here; setStop does the same for the
// stop.
void GeneralSweeper::setStart(double value) {
  settings_.start = value;
  paramNodes_.start->set(value);
}

void GeneralSweeper::setStop(double value) {
  settings_.stop = value;
  paramNodes_.stop->set(value);
}

// A logarithmic grid (mapping 1) has no points at or below zero, so one non-positive end is enough
// to fall back to linear. Call it after start and stop have their final values.
void GeneralSweeper::forceLinearIfNonPositive() {
  if ((settings_.start <= 0 || settings_.stop <= 0) && settings_.xMapping == 1) {
    LogRecord(logging::warning) << sweeper::texts::kLinearOnly;
    settings_.xMapping = 0;
    paramNodes_.xMapping->set(std::int64_t{0});
  }
}

double GeneralSweeper::lowFrequencyFallback() const {
  // 10 Hz keeps a sweep positive, so auto bandwidth and a logarithmic grid
  // stay; the devices' minimum only where 10 Hz lies outside their range.
  const bool reachable =
      kLowFrequencyFallback >= devices_.minFrequency && kLowFrequencyFallback <= devices_.maxFrequency;
  // With a device range of 1 to 1000 the result is 10; with a minimum of 20 it is 20, since 10
  // would be out of range again.
  return reachable ? kLowFrequencyFallback : devices_.minFrequency;
}

// The order matters: first the device limits, then the order of start and stop, which may move
// either value, and only then the checks on the sign, which must see the final pair. Grids other
// than an oscillator frequency have no device limits and skip the first step.
void GeneralSweeper::onChangeStart() {
  if (settings_.gridIsOscillator) {
    if (devices_.negativeFrequencyAllowed) {
      // With negative frequencies allowed the limits apply to the magnitude and the sign is kept:
      // for a minimum of 1, a start of -0.5 becomes -1.
      if (devices_.minFrequency > std::abs(settings_.start)) {
        LogRecord(logging::warning) << sweeper::texts::kStartBelowMin;
        setStart(std::copysign(devices_.minFrequency, settings_.start));
      } else if (devices_.maxFrequency < std::abs(settings_.start)) {
        LogRecord(logging::warning) << sweeper::texts::kStartAboveMax;
        setStart(std::copysign(devices_.maxFrequency, settings_.start));
      }
    } else if (settings_.start < devices_.minFrequency) {
      LogRecord(logging::warning) << sweeper::texts::kStartBelowMin;
      setStart(lowFrequencyFallback());
    } else if (settings_.start > devices_.maxFrequency) {
      LogRecord(logging::warning) << sweeper::texts::kStartAboveMax;
      setStart(devices_.maxFrequency);
    }
  }
  validateStartStop(true);
  forceLinearIfNonPositive();
  // Leaving automatic bandwidth may leave a fixed mode with a bandwidth of 0, so the minimal
  // bandwidth is enforced after it, not before.
  if (settings_.gridIsOscillator && (settings_.start <= 0 || settings_.stop <= 0)) disableAutoBandwidth();
  if (settings_.start <= 0 || settings_.stop <= 0) forceMinimalBandwidth();
  restart();
}

void GeneralSweeper::onChangeStop() {
  if (settings_.gridIsOscillator) {
    if (devices_.negativeFrequencyAllowed) {
      if (devices_.minFrequency > std::abs(settings_.stop)) {
        LogRecord(logging::warning) << sweeper::texts::kStopBelowMin;
        setStop(std::copysign(devices_.minFrequency, settings_.stop));
      } else if (std::abs(settings_.stop) > devices_.maxFrequency) {
        LogRecord(logging::warning) << sweeper::texts::kStopAboveMax;
        setStop(std::copysign(devices_.maxFrequency, settings_.stop));
      }
    } else if (devices_.minFrequency > std::abs(settings_.stop)) {
      LogRecord(logging::warning) << sweeper::texts::kStopBelowMin;
      setStop(lowFrequencyFallback());
    } else if (settings_.stop > devices_.maxFrequency) {
      LogRecord(logging::warning) << sweeper::texts::kStopAboveMax;
      setStop(devices_.maxFrequency);
    }
  }
  // False marks the stop as the value just changed, so it is kept where possible and the start
  // gives way. The sign checks follow for the same reason as in onChangeStart.
  validateStartStop(false);
  forceLinearIfNonPositive();
  if (settings_.gridIsOscillator && (settings_.start <= 0 || settings_.stop <= 0)) disableAutoBandwidth();
  if (settings_.start <= 0 || settings_.stop <= 0) forceMinimalBandwidth();
  restart();
}

// Keeps start strictly below stop; equal values are corrected too. The value just changed stays
// and the other moves to 0.01 beside it: a new start of 100 with a stop of 50 gives a stop of
// 100.01.
void GeneralSweeper::validateStartStop(bool startChanged) {
  if (settings_.start < settings_.stop) return;
  if (startChanged) {
    settings_.stop = settings_.start + 0.01;
    // At the upper limit there is no room above the start, so both move: with a maximum of 1000
    // and a start of 1000, the stop becomes 1000 and the start 999.99.
    if (settings_.gridIsOscillator && settings_.stop > devices_.maxFrequency) {
      settings_.stop = devices_.maxFrequency;
      setStart(devices_.maxFrequency - 0.01);
    }
    paramNodes_.stop->set(settings_.stop);
    LogRecord(logging::warning) << sweeper::texts::kStartNotBelowStopAdjust;
  } else {
    settings_.start = settings_.stop - 0.01;
    // The mirrored case at the lower limit: with a minimum of 1, a stop of 1 and a start of 3, the
    // start would be 0.99, so the start becomes 1 and the stop 1.01.
    if (settings_.gridIsOscillator && settings_.start < devices_.minFrequency) {
      settings_.start = devices_.minFrequency;
      setStop(devices_.minFrequency + 0.01);
    }
    paramNodes_.start->set(settings_.start);
    LogRecord(logging::warning) << sweeper::texts::kStopNotAboveStartAdjust;
  }
}

void GeneralSweeper::disableAutoBandwidth() {
  if (settings_.bandwidthControl != sweeper::kAutoBandwidth) return;
  LogRecord(logging::warning) << sweeper::texts::kNoAutoBandwidth;
  settings_.bandwidthControl = sweeper::kFixedBandwidth;
  paramNodes_.bandwidthControl->set(sweeper::kFixedBandwidth);
}

// A positive bandwidth is left alone; only zero or less is replaced by 10, in the member and the
// parameter.
void GeneralSweeper::forceMinimalBandwidth() {
  if (!(settings_.bandwidth <= 0)) return;
  LogRecord(logging::warning) << sweeper::texts::kMinimalBandwidth;
  settings_.bandwidth = 10.0;
  paramNodes_.bandwidth->set(10.0);
}

void GeneralSweeper::onChangeSettlingTc() {
  // The settling factor and the inaccuracy describe the same setting. Whichever the caller
  // changes, the other is derived from it, here the inaccuracy from the factor.
  settings_.settlingInaccuracy = sweeper::deprecatedTcToInaccuracy(settings_.settlingTc);
  paramNodes_.settlingInaccuracy->set(settings_.settlingInaccuracy);
  // The parameter stores the value clamped; the member follows it.
  settings_.settlingInaccuracy = paramNodes_.settlingInaccuracy->get();
  restart();
}

void GeneralSweeper::onChangeSettlingInaccuracy() {
  // Without a filter order there is nothing to convert with. The factor is worked out later, when
  // onChangeOrder sees a non-zero order.
  if (settings_.orderSetting == 0) return;
  settings_.settlingTc = DemodulatorFilter(static_cast<std::uint64_t>(settings_.orderSetting))
                             .settlingTimeFactor(settings_.settlingInaccuracy);
  // Shown only: the inaccuracy stays what the caller set.
  paramNodes_.settlingTc->setSilent(settings_.settlingTc);
}

void GeneralSweeper::onChangeXMapping() {
  // The parameter is not bound to the member, so settings_ still holds the previous mapping here.
  const std::int64_t old = settings_.xMapping;
  const std::int64_t requested = paramNodes_.xMapping->get();
  settings_.xMapping = requested;
  if ((settings_.start <= 0 || settings_.stop <= 0) && requested == 1) {
    LogRecord(logging::warning) << sweeper::texts::kLinearOnly;
    settings_.xMapping = 0;
    paramNodes_.xMapping->set(std::int64_t{0});
  }
  // Compares with the requested mapping, not the corrected one, so a logarithmic request that was
  // turned back to linear still restarts the sweep.
  if (old != requested) restart();
}

void GeneralSweeper::onChangeOrder() {
  const std::int64_t old = settings_.orderSetting;
  const std::int64_t now = paramNodes_.order->get();
  settings_.orderSetting = now;
  // With a fixed bandwidth, a change of order keeps the time constant and moves the bandwidth: the
  // old order turns the bandwidth into a time constant, the new order turns it back. An order of 0
  // on either side gives no filter to convert with, so the bandwidth stays.
  if (settings_.bandwidthControl == sweeper::kFixedBandwidth && old != 0 && now != 0 && old != now) {
    const double tc = DemodulatorFilter(static_cast<std::uint64_t>(old)).bandwidthNepToTc(settings_.bandwidth);
    settings_.bandwidth = DemodulatorFilter(static_cast<std::uint64_t>(now)).tcToBandwidthNep(tc);
    paramNodes_.bandwidth->set(settings_.bandwidth);
  }
  if (old == now) return;
  // The inaccuracy is what stays fixed across orders; the factor to reach it depends on the order
  // and is recomputed. It is set silently, as it is only a display of the derived value.
  if (now != 0) {
    settings_.settlingTc =
        DemodulatorFilter(static_cast<std::uint64_t>(now)).settlingTimeFactor(settings_.settlingInaccuracy);
    paramNodes_.settlingTc->setSilent(settings_.settlingTc);
  }
  restart();
}

// Serves both the bandwidth and the bandwidth control parameter. Neither is bound to its member,
// so both old values are still in settings_ and are read before being overwritten.
void GeneralSweeper::onChangeBandwidth() {
  const std::int64_t oldMode = settings_.bandwidthControl;
  const std::int64_t newMode = paramNodes_.bandwidthControl->get();
  settings_.bandwidthControl = newMode;
  const double oldBandwidth = settings_.bandwidth;
  settings_.bandwidth = paramNodes_.bandwidth->get();
  const bool bandwidthChanged = doubleValueChanged(settings_.bandwidth, oldBandwidth);
  // A range that touches zero or negative values allows neither a logarithmic grid nor, on an
  // oscillator, automatic bandwidth. Automatic mode is left first, so that the bandwidth check
  // then covers the fixed mode it falls back to.
  if (settings_.start <= 0 || settings_.stop <= 0) {
    if (settings_.gridIsOscillator) disableAutoBandwidth();
    forceMinimalBandwidth();
    forceLinearIfNonPositive();
  } else {
    // Must come before the next check. A caller who switches from automatic to fixed with a
    // bandwidth of 0 gets 10 and stays in fixed mode; without this step the check below would
    // switch straight back to automatic.
    if (oldMode == sweeper::kAutoBandwidth && newMode != sweeper::kAutoBandwidth && settings_.bandwidth <= 0) {
      settings_.bandwidth = 10.0;
      paramNodes_.bandwidth->setSilent(10.0);
    }
    // Reached when the mode was already not automatic: setting the bandwidth to 0 in fixed mode is
    // taken as a request for automatic bandwidth.
    if (settings_.bandwidth <= 0 && settings_.bandwidthControl != sweeper::kAutoBandwidth) {
      LogRecord(logging::warning) << sweeper::texts::kBandwidthToAuto;
      settings_.bandwidthControl = sweeper::kAutoBandwidth;
      paramNodes_.bandwidthControl->set(sweeper::kAutoBandwidth);
    }
  }
  // Uses the mode as requested, before any correction. Outside fixed mode, a changed bandwidth
  // alone does not restart the sweep.
  if (oldMode != newMode || (newMode == sweeper::kFixedBandwidth && bandwidthChanged)) restart();
}

// --- caller's thread ------------------------------------------------------------

std::uint64_t GeneralSweeper::steadyNowNs() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Runs on the caller's thread and reads progress through atomics only. Besides answering whether
// there is news, every so many polls it counts the remaining time down, so the display moves even
// while a long point yields no results.
bool GeneralSweeper::doHasUpdates(std::uint64_t& lastSeen) {
  if (!progress_.awgControlled.load() && !finished_.load() &&
      progress_.updatesSinceEstimate.load() > kEstimateRefreshPolls) {
    const double elapsed =
        static_cast<double>(steadyNowNs() - std::min(steadyNowNs(), progress_.lastEstimateTime.load())) /
        kNanosPerSecond;
    const double remaining = progress_.remainingTime.load();
    // The stored estimate is not changed here, so each refresh subtracts the whole time since it
    // was made and nothing is subtracted twice. With 60 s remaining, a speed factor of 1 and 15 s
    // elapsed, 45 is shown. Once the elapsed time reaches the estimate, the last shown value
    // stays.
    if (remaining > elapsed) {
      paramNodes_.remainingTime->set(remaining * progress_.speedFactor.load() - elapsed);
      // Raised before the check at the end, so this same poll already takes the new remaining time
      // into account.
      progress_.updateCounter.fetch_add(1);
    }
    // Restarted even when nothing was shown, so an expired estimate is not looked at again on
    // every poll.
    progress_.updatesSinceEstimate.store(0);
  }
  progress_.updatesSinceEstimate.fetch_add(1);
  return checkUpdates(lastSeen, progress_.updateCounter.load());
}

// Two ways to the results: after the sweep has finished they are taken directly under the mutex;
// while it runs, the module thread has to hand them over, and the caller waits for it.
void GeneralSweeper::readSpecifics(CoreNodeTree& nodes) {
  if (finished_.load()) {
    std::lock_guard<std::mutex> lock(results_.mutex);
    // The module thread does not touch the results while finished, apart
    // from clearing them under this mutex.
    results_.tree.moveTo(nodes, false);
    return;
  }
  // With a stop requested, the module thread may no longer serve a transfer, so waiting for the
  // timeout would be pointless.
  if (stopRequested()) return;
  const bool served = requestTransfer(nodes, kSweeperReadTimeout);
  // Asked again after the wait and before looking at the outcome: a stop that came in meanwhile
  // explains an unserved request, so it gives a warning instead of a timeout exception.
  if (stopRequested()) {
    LogRecord(logging::warning) << sweeper::texts::kReadThreadExited;
  } else if (!served) {
    VQ_THROW(VQAPIException(sweeper::texts::kReadTimeout));
  }
}

// Only passes the name on to save_, which guards its own state; the run loop serves the requested
// saves under the results mutex.
void GeneralSweeper::saveSpecifics(const std::string& fileName) { save_.saveWithName(fileName); }

void GeneralSweeper::saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name,
                                        const ModuleSaveSettings& settings, const DeviceType& deviceType) {
  save_.saveNodes(nodes, name, settings, deviceType);
}

}  // namespace vantrel::detail
