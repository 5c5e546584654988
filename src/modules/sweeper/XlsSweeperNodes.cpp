/*
 * Turns parameter writes into the sweep description and keeps values that depend on each other in
 * step. registerParameters() connects the parameters to bound members and callbacks; a callback
 * updates the description or passes the value to demodulators_ or settling_, and a change that
 * matters to the sweep ends in notifyParametersChanged(), which voids the remaining time and calls
 * the module back. Grid points and per-point settings belong together: entry i of one describes
 * entry i of the other, so a new grid or grid node rebuilds the settings too.
 */
#include "modules/sweeper/XlsSweeperNodes.hpp"

#include <chrono>
#include <cmath>

#include <boost/regex.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "modules/common/params/ModuleValueRef.hpp"
#include "modules/sweeper/SweeperDevices.hpp"
#include "modules/sweeper/SweeperParams.hpp"
#include "modules/sweeper/XlsSweepGrid.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/ClassicRegex.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"

namespace vantrel::detail {

namespace {

constexpr double kXlsNanosPerSecond = 1e9;

std::int64_t xlsSteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const sweeper::ParameterRow& rowNamed(const char* name) { return sweeper::parameterRow(name); }

const boost::regex& oldMultibandExpression() {
  // Allocated once and never deleted, so no destructor runs at program exit while another thread
  // may still be matching.
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>("(/dev[0-9]+).multiband/sigins([0-9])/oscs([0-9])"));
  return expression;
}

}  // namespace

XlsSweeperNodes::XlsSweeperNodes(ModuleParamFactory factory, std::string moduleName, ClientSession& session,
                                 std::function<void()> onParametersChanged)
    : configuration_(session),
      onParametersChanged_(std::move(onParametersChanged)),
      moduleName_(std::move(moduleName)),
      sweepStart_(xlsSteadyNowNs()) {
  // The parameter callbacks reach through both controllers, so these have to exist before
  // registerParameters() makes the callbacks available.
  demodulators_ = std::make_unique<DemodulatorsMastermind>(session, configuration_, parameters_);
  settling_ = std::make_unique<SettlingTimeMastermind>(parameters_);
  remainingTimeConnection_ =
      parameters_.gridPointIndex.connect([this](std::uint64_t index) { estimateRemainingTime(index); });
  registerParameters(factory);
  // Registration does not write defaults through the bindings; the other
  // bound members are initialised with the same defaults.
  gridNode_ = gridNodeParam_->get();
  // This ends in notifyParametersChanged(), so onParametersChanged_ runs once before the
  // constructor returns. The owner's pointer to this object is not set at that moment, and the
  // callback must not use it.
  updateGrid();
}

XlsSweeperNodes::~XlsSweeperNodes() = default;

void XlsSweeperNodes::registerParameters(ModuleParamFactory& factory) {
  const auto text = [&](const char* name, std::string& member, void (XlsSweeperNodes::*callback)()) {
    const auto& row = rowNamed(name);
    return factory.makeParam<ModuleParamString>(
        name, std::get<sweeper::StringRow>(row.kind).defaultValue, bindTo(member),
        [this, callback] { (this->*callback)(); }, row.flags);
  };
  const auto real = [&](const char* name, double* member, ModuleParam::Callback callback) {
    const auto& row = rowNamed(name);
    const auto& kind = std::get<sweeper::DoubleRow>(row.kind);
    return factory.makeParam<ModuleParamDouble>(name, kind.defaultValue, member != nullptr ? bindTo(*member) : nullptr,
                                                std::move(callback), sweeper::limitsOf(kind, row.flags), row.flags);
  };
  const auto integer = [&](const char* name, auto* member, ModuleParam::Callback callback) {
    const auto& row = rowNamed(name);
    const auto& kind = std::get<sweeper::IntegerRow>(row.kind);
    std::unique_ptr<ModuleParamInt::Binding> binding;
    if (member != nullptr) binding = bindTo(*member);
    return factory.makeParam<ModuleParamInt>(name, kind.defaultValue, std::move(binding), std::move(callback),
                                             sweeper::limitsOf(kind), row.flags);
  };
  const auto call = [this](void (XlsSweeperNodes::*f)()) -> ModuleParam::Callback {
    return [this, f] { (this->*f)(); };
  };
  const ModuleParam::Callback notify = [this] { notifyParametersChanged(); };
  // These names stay settable, but a write only logs a warning and does not restart the sweep. The
  // callback keeps the bare name pointer, so the argument has to be a string literal or live as
  // long as the parameter.
  const auto unsupported = [&](const char* name) {
    return integer(name, static_cast<std::int64_t*>(nullptr), [this, name] { onUnsupported(name); });
  };
  std::int64_t* own = nullptr;

  device_ = text("device", configuration_.device, &XlsSweeperNodes::onDeviceChanged);
  gridNodeParam_ = text("gridnode", gridNode_, &XlsSweeperNodes::onGridNodeChanged);
  start_ = real("start", nullptr, call(&XlsSweeperNodes::updateGrid));
  stop_ = real("stop", nullptr, call(&XlsSweeperNodes::updateGrid));
  integer("loopcount", &loopCount_, notify);
  // No callback, so switching this during a sweep does not restart it; the module reads the flag
  // when the sweep reaches its end. The history length works the same way, whereas a new loopcount
  // does restart.
  integer("endless", &endless_, {});
  sampleCount_ = integer("samplecount", own, call(&XlsSweeperNodes::updateGrid));
  settlingTime_ = real("settling/time", nullptr, call(&XlsSweeperNodes::onSettlingTime));
  settlingTc_ = real("settling/tc", nullptr, call(&XlsSweeperNodes::onSettlingTc));
  settlingInaccuracy_ = real("settling/inaccuracy", nullptr, call(&XlsSweeperNodes::onSettlingInaccuracy));
  bandwidthControl_ =
      integer("bandwidthcontrol", &configuration_.bandwidthControl, call(&XlsSweeperNodes::onBandwidthControl));
  xmapping_ = integer("xmapping", own, call(&XlsSweeperNodes::updateGrid));
  phaseUnwrap_ = integer("phaseunwrap", own, call(&XlsSweeperNodes::onPhaseUnwrap));
  integer("scan", &configuration_.scan, call(&XlsSweeperNodes::updateGrid));
  order_ = integer("order", own, call(&XlsSweeperNodes::onOrder));
  bandwidth_ =
      real("bandwidth", nullptr, [this] { onBandwidthSetting(demodulators_->setBandwidth(bandwidth_->get())); });
  maxBandwidth_ = real("maxbandwidth", nullptr,
                       [this] { onBandwidthSetting(demodulators_->setMaxBandwidth(maxBandwidth_->get())); });
  bandwidthOverlap_ = integer("bandwidthoverlap", own, [this] {
    onBandwidthSetting(demodulators_->setBandwidthOverlap(bandwidthOverlap_->get() != 0));
  });
  omegaSuppression_ = real("omegasuppression", nullptr, [this] {
    onBandwidthSetting(demodulators_->setOmegaSuppression(omegaSuppression_->get()));
  });
  real("averaging/tc", &configuration_.averagingTc, notify);
  integer("averaging/sample", &configuration_.averagingSamples, notify);
  real("averaging/time", &configuration_.averagingTime, notify);
  unsupported("sincfilter");
  clearHistory_ = integer("clearhistory", own, notify);
  integer("historylength", &historyLength_, {});
  // Must stay without a notifying callback: notifyParametersChanged() sets this parameter itself
  // and would call itself again.
  remainingTime_ = real("remainingtime", nullptr, {});
  unsupported("awgcontrol");
  unsupported("filtermode");
}

void XlsSweeperNodes::notifyParametersChanged() {
  remainingTime_->set(std::numeric_limits<double>::quiet_NaN());
  onParametersChanged_();
}

void XlsSweeperNodes::onSettlingTime() {
  settling_->setSettlingTime(settlingTime_->get());
  notifyParametersChanged();
}

// The time-constant factor is just another way to enter the inaccuracy, which is what settling_
// receives. The inaccuracy is set silently because onSettlingInaccuracy() would write a recomputed
// factor over the value just entered.
void XlsSweeperNodes::onSettlingTc() {
  const double inaccuracy = sweeper::deprecatedTcToInaccuracy(settlingTc_->get());
  settlingInaccuracy_->setSilent(inaccuracy);
  // The parameter holds the value clamped to its limits.
  settling_->setInaccuracy(settlingInaccuracy_->get());
  notifyParametersChanged();
}

void XlsSweeperNodes::showSettlingFactor() {
  const std::int64_t order = order_->get();
  if (order != 0) {
    settlingTc_->setSilent(
        DemodulatorFilter(static_cast<std::uint64_t>(order)).settlingTimeFactor(settlingInaccuracy_->get()));
  }
}

void XlsSweeperNodes::onSettlingInaccuracy() {
  showSettlingFactor();
  settling_->setInaccuracy(settlingInaccuracy_->get());
  notifyParametersChanged();
}

// The displayed settling factor depends on the order, so it is refreshed even when the demodulator
// controller reports no change and the sweep carries on.
void XlsSweeperNodes::onOrder() {
  showSettlingFactor();
  const std::int64_t order = order_->get();
  onBandwidthSetting(demodulators_->setOrder(static_cast<std::uint64_t>(order)));
}

// The flag is the controller's answer to whether the new value alters any settings; on false the
// running sweep and its remaining-time estimate are left alone.
void XlsSweeperNodes::onBandwidthSetting(bool changesSettings) {
  if (changesSettings) notifyParametersChanged();
}

void XlsSweeperNodes::onBandwidthControl() {
  demodulators_->setMode(static_cast<std::uint64_t>(configuration_.bandwidthControl));
  notifyParametersChanged();
}

void XlsSweeperNodes::onPhaseUnwrap() {
  configuration_.phaseUnwrap = phaseUnwrap_->get() != 0;
  notifyParametersChanged();
}

void XlsSweeperNodes::updateGrid() {
  const double start = start_->get();
  const double stop = stop_->get();
  // A logarithmic grid needs positive bounds, so a zero or negative one switches the mapping to
  // linear; the negated comparison catches NaN as well. The switch is lasting: after a start of 0,
  // setting start to 10 still gives a linear grid until xmapping is set again. It is silent
  // because the callback of xmapping is this very method.
  if (!(start > 0) || !(stop > 0)) xmapping_->setSilent(0);
  auto grid = orderGrid(makeRawGrid(static_cast<std::uint64_t>(sampleCount_->get()), start, stop, xmapping_->get()),
                        configuration_.scan);
  // Both results are built in locals first. If a step throws, for example for fewer than two
  // points or a value above the last band, the previous grid and settings stay in place as a
  // matching pair.
  auto settings = makeGridNodeSettings(grid, gridNode_, multibandBandTable());
  configuration_.gridPoints = std::move(grid);
  configuration_.gridNodeSettings = std::move(settings);
  notifyParametersChanged();
}

// Brings the path into the form makeGridNodeSettings() expects. For example,
// "/dev12/multiband/sigins0/oscs1" is first rewritten to "/dev12/multiband/sigins/0/oscs/1"; then
// the device goes to the device parameter and its prefix is removed from the path. Without a
// device, just one leading slash is dropped, so "/oscs/0/freq" becomes "oscs/0/freq". The grid
// values do not depend on the node and are kept.
void XlsSweeperNodes::onGridNodeChanged() {
  boost::smatch match;
  if (boost::regex_match(gridNode_, match, oldMultibandExpression()) && match[1].matched && match[2].matched &&
      match[3].matched) {
    gridNode_ = match.str(1) + "/multiband/sigins/" + match.str(2) + "/oscs/" + match.str(3);
  }
  const std::string id = extractDeviceId(gridNode_);
  if (!id.empty()) {
    gridNode_ = stripDevicePrefix(gridNode_);
    device_->set(DeviceSerial(id).toLowerString());
  } else if (!gridNode_.empty() && gridNode_.front() == '/') {
    gridNode_.erase(0, 1);
  }
  configuration_.gridNodeSettings = makeGridNodeSettings(configuration_.gridPoints, gridNode_, multibandBandTable());
  notifyParametersChanged();
}

// The binding has already stored the new device text when this runs. On failure the device is
// emptied rather than put back, which makes XlsSweeper::run() skip the strategy, and the exception
// travels on to report the cause.
void XlsSweeperNodes::onDeviceChanged() {
  try {
    tryOnChangeDevice();
  } catch (...) {
    configuration_.device.clear();
    configuration_.timebase = std::numeric_limits<double>::quiet_NaN();
    configuration_.deviceType = DeviceType();
    throw;
  }
}

void XlsSweeperNodes::tryOnChangeDevice() {
  const auto devices = sweeper::splitDevices(configuration_.device);
  if (devices.size() > 1) VQ_THROW(VQAPIException("The " + moduleName_ + " only supports a single device."));
  std::vector<DeviceType> types;
  for (const std::string& device : devices) {
    DeviceType type = queryDeviceType(configuration_.session, device);
    if (type.typeCode() != DEVICE_TYPE_XLSDT && type.typeCode() != DEVICE_TYPE_ZRGDT) {
      VQ_THROW(
          VQAPIException("The " + moduleName_ + " does not support the device type: " + type.typeNameString() + "."));
    }
    types.push_back(std::move(type));
  }
  configuration_.timebase =
      configuration_.session.getTimeBase("/" + configuration_.device + "/system/properties/timebase");
  configuration_.deviceType = types.front();
  notifyParametersChanged();
}

void XlsSweeperNodes::onUnsupported(const std::string& name) {
  LogRecord(logging::warning) << "Ignored node setting in the " << moduleName_ << ": " << name
                              << ", the node is not supported for this device";
}

// From the second point on, the estimate uses measured time: with 100 points and index 25 reached
// after 50 s, a point takes 2 s and 150 s remain. At index 0 the clock restarts and the settings
// must do: a largest time constant of 0.01 s, averaging of 5 time constants or 0.001 s, and 0.1 s
// settling give 100 * (0.05 + 0.1) = 15 s.
void XlsSweeperNodes::estimateRemainingTime(std::uint64_t index) {
  const double n = static_cast<double>(configuration_.gridPoints.size());
  const std::int64_t now = xlsSteadyNowNs();
  if (index > 0) {
    const double perPoint = static_cast<double>(now - sweepStart_) / kXlsNanosPerSecond / static_cast<double>(index);
    remainingTime_->set((n - static_cast<double>(index)) * perPoint);
    return;
  }
  sweepStart_ = now;
  double maxTc = 0.0;
  if (parameters_.demodulatorProperties.hasValue()) {
    for (const auto& [key, properties] : parameters_.demodulatorProperties.get()) {
      // A time constant that is still NaN fails this comparison and is passed over.
      if (properties.timeconstant > maxTc) maxTc = properties.timeconstant;
    }
  }
  const double settling = parameters_.settlingTime.hasValue() ? parameters_.settlingTime.get() : 0.0;
  const double v = n * (std::max(maxTc * configuration_.averagingTc, configuration_.averagingTime) + settling);
  // Zero here means that nothing is known yet, not that the sweep is done, hence NaN.
  remainingTime_->set(v == 0 ? std::numeric_limits<double>::quiet_NaN() : v);
}

bool XlsSweeperNodes::consumeClearHistory() {
  if (clearHistory_->get() == 0) return false;
  clearHistory_->set(std::int64_t{0});
  return true;
}

// The device follows the subscription, so subscribing to a path of another device moves the
// sweeper to that device. Paths that are not demodulator samples are recorded without adding a
// demodulator.
void XlsSweeperNodes::onSubscribe(const std::string& path) {
  configuration_.subscribedPaths.insert(path);
  const DeviceSerial serial = DeviceSerial::fromPath(path);
  device_->set(serial.toLowerString());
  if (const auto index = parseDemodulatorSamplePath(path)) demodulators_->addDemodulator(serial, *index);
}

// The device parameter keeps its value, even when the last path goes. A demodulator is removed
// only if the path yields both an index and a device.
void XlsSweeperNodes::onUnsubscribe(const std::string& path) {
  configuration_.subscribedPaths.erase(path);
  const auto index = parseDemodulatorSamplePath(path);
  const std::string id = extractDeviceId(path);
  if (index && !id.empty()) demodulators_->removeDemodulator(DeviceSerial(id), *index);
}

void XlsSweeperNodes::unsubscribeAll() {
  configuration_.subscribedPaths.clear();
  demodulators_->clearDemodulators();
}

}  // namespace vantrel::detail
