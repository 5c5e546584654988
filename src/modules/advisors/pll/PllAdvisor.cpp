/*
 * Runs the advisor as a state machine on the module thread, one state per run() call, through
 * idle, search, response and publish. An idle step starts a full search when "calculate" is 1, or
 * a response alone when it is 0 and an edited parameter disagrees with the members. Parameters
 * hold user units while kp_, ki_ and kd_ hold model units, so the idle step converts one way and
 * publish() the other. The loop mathematics is left to the pll functions; the members carry their
 * inputs and results from state to state.
 */
#include "modules/advisors/pll/PllAdvisor.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "api/common/ErrorCodes.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/advisors/pll/PllLoopModel.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/common/params/ModuleValueRef.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"

namespace vantrel {

namespace {

constexpr auto kPllFinishedSleep1 = std::chrono::milliseconds(10);
constexpr auto kPllFinishedSleep2 = std::chrono::milliseconds(5);
constexpr auto kPllIdleSleep = std::chrono::milliseconds(100);
constexpr auto kPllStepSleep = std::chrono::milliseconds(5);
constexpr double kPllChangeTolerance = 1e-15;
constexpr double kPllMaxDemodBandwidth = 1e6;
constexpr double kPllIntegralFactor = 7.111111111111111e-8;  // 1 / 14062500
constexpr const char* kPllDemodTooWide = "Demodulator bandwidth larger than 1MHz is not supported for PLL.";
constexpr const char* kPllChangeDetected = "Detected PLL coefficient change. Will calculate frequency response.";

}  // namespace

namespace pll {

// The index is log2(14062500 / rate) rounded to the nearest integer. For 1 MHz the ratio is 14.06,
// its log2 is 3.81, and the index is 4. The negated comparisons also send NaN to 0, and the clamp
// comes before the cast so that a tiny rate cannot overflow the integer.
std::uint64_t quantizeRateIndex(double rate) noexcept {
  if (!(rate > 0.0)) return 0;
  const double e = std::floor(std::log(1.8e9 / rate * 0.0078125) / 0.6931471805599453 + 0.5);
  if (!(e > 0.0)) return 0;
  return e >= static_cast<double>(kMaxRateIndex) ? kMaxRateIndex : static_cast<std::uint64_t>(e);
}

}  // namespace pll

PllAdvisor::PllAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                       const std::string& extraText)
    : BasicCoreModule(kModuleName, carrier, session, directory, extraText) {
  ModuleParamFactory factory = paramFactory();
  const ModuleParam::Callback none;
  constexpr std::int32_t rw = module_param_flags::kSettable;
  constexpr std::int32_t ro = module_param_flags::kReadOnly;
  const ModuleParamLimits<double> anyDouble;
  // The loop model's settings: a NaN keeps the held value.
  const ModuleParamLimits<double> finiteDouble =
      boundedLimits(std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
  const ModuleParamLimits<std::int64_t> anyInt;
  // p, i, d and rate are not bound, because their members hold other units or a quantised rate;
  // idleStep() fetches them. A set of a bound parameter writes its member directly, and the bound
  // defaults repeat the members' initial values.
  p_ = factory.makeParam<ModuleParamDouble>("p", 1.0, nullptr, none, finiteDouble, rw);
  i_ = factory.makeParam<ModuleParamDouble>("i", 0.0, nullptr, none, finiteDouble, rw);
  d_ = factory.makeParam<ModuleParamDouble>("d", 0.0, nullptr, none, finiteDouble, rw);
  targetbw_ =
      factory.makeParam<ModuleParamDouble>("targetbw", 10000.0, bindTo(targetBandwidth_), none, finiteDouble, rw);
  demodbw_ = factory.makeParam<ModuleParamDouble>("demodbw", 20000.0, bindTo(demodBandwidth_), none, finiteDouble, rw);
  center_param_ = factory.makeParam<ModuleParamDouble>("center", 1e7, bindTo(center_), none, finiteDouble, rw);
  orderParam_ = factory.makeParam<ModuleParamInt>("order", std::int64_t{1}, bindTo(order_), none, anyInt, rw);
  rateParam_ = factory.makeParam<ModuleParamDouble>("rate", 0.0, nullptr, none, finiteDouble, rw);
  pllbw_ = factory.makeParam<ModuleParamDouble>("pllbw", 0.0, nullptr, none, anyDouble, ro);
  pm_ = factory.makeParam<ModuleParamDouble>("pm", 0.0, nullptr, none, anyDouble, ro);
  pmfreq_ = factory.makeParam<ModuleParamDouble>("pmfreq", 0.0, nullptr, none, anyDouble, ro);
  calculate_ = factory.makeParam<ModuleParamInt>("calculate", std::int64_t{0}, nullptr, none, anyInt, rw);
  targetfail_ = factory.makeParam<ModuleParamInt>("targetfail", std::int64_t{0}, nullptr, none, anyInt, ro);
  bode_ = factory.makeParam<ModuleParamCoreAdvisorWave>("bode", ro);
  modeParam_ = factory.makeParam<ModuleParamInt>("mode", std::int64_t{0}, bindTo(mode_), none, anyInt, rw);
  qParam_ = factory.makeParam<ModuleParamDouble>("q", 1000.0, bindTo(q_), none, finiteDouble, rw);
  stableParam_ = factory.makeParam<ModuleParamInt>("stable", std::int64_t{0}, nullptr, none, anyInt, ro);
}

PllAdvisor::~PllAdvisor() = default;

void PllAdvisor::setup() {
  BasicCoreModule::setup();
  setModuleThreadPriority(1);
}

void PllAdvisor::run() {
  processCommands();
  // Commands are still taken once finished, but no state advances; the sleeps keep the thread from
  // spinning.
  if (finished_.load()) {
    std::this_thread::sleep_for(kPllFinishedSleep1);
    std::this_thread::sleep_for(kPllFinishedSleep2);
    return;
  }
  switch (state_) {
    case kIdle: std::this_thread::sleep_for(kPllIdleSleep); break;
    case kSearch:
      searchCoefficients();
      searched_ = true;
      state_ = kResponse;
      break;
    case kResponse:
      calculateResponse();
      state_ = kPublish;
      break;
    default: break;
  }
  // The publish test follows the switch, so a response is published in the call that computed it.
  // The idle test stands before it, so after publishing the next call takes queued sets before it
  // looks for new work.
  if (state_ == kIdle) idleStep();
  if (state_ == kPublish) publish();
  std::this_thread::sleep_for(kPllStepSleep);
}

void PllAdvisor::idleStep() {
  const std::int64_t calculate = calculate_->get();
  if (calculate == 1) {
    state_ = kSearch;
    return;
  }
  // A value other than 0 and 1 starts nothing and also holds back the change test below.
  if (calculate != 0) return;
  const double p = p_->get();
  const double i = i_->get();
  const double d = d_->get();
  const double r = rateParam_->get();
  const double b = demodbw_->get();
  // Sums, not differences, since the model coefficients are the negated user values: p = 1 matches
  // kp_ = -180. At start kp_ is 1.0 and p is 1.0, which gives 181, so the first idle step computes
  // a response without any edit.
  const bool changed = std::fabs(p * 180.0 + kp_) > kPllChangeTolerance ||
                       std::fabs(i * 180.0 * kPllIntegralFactor + ki_) > kPllChangeTolerance ||
                       std::fabs(d * 180.0 * pll::kBaseRate + kd_) > kPllChangeTolerance ||
                       std::fabs(rate_ - r) > kPllChangeTolerance ||
                       std::fabs(demodBandwidth_ - b) > kPllChangeTolerance || orderParam_->get() != order_;
  if (!changed) return;
  kp_ = -180.0 * p;
  ki_ = -180.0 * i / pll::kBaseRate;
  kd_ = -180.0 * pll::kBaseRate * d;
  rateIndex_ = pll::quantizeRateIndex(r);
  rate_ = pll::kBaseRate / std::ldexp(1.0, static_cast<int>(rateIndex_));
  // Shows the caller the rate in use: 1 MHz becomes index 4, or 878906.25 Hz. If 1 MHz stayed in
  // the parameter, the change test would keep finding it different from rate_.
  rateParam_->set(rate_);
  demodBandwidth_ = demodbw_->get();
  if (demodBandwidth_ > kPllMaxDemodBandwidth) {
    LogRecord(logging::warning) << kPllDemodTooWide;
    // The limited value reaches the "demodbw" parameter in publish().
    demodBandwidth_ = kPllMaxDemodBandwidth;
  }
  order_ = orderParam_->get();
  mode_ = modeParam_->get();
  q_ = qParam_->get();
  LogRecord(logging::debug) << kPllChangeDetected;
  state_ = kResponse;
}

// The coefficients go in as well as out, because the search returns kp and ki as they came when it
// finds no usable phase crossing. The order can change too: an illegal one comes back as 1.
void PllAdvisor::searchCoefficients() {
  pll::PllSearch search;
  search.targetBandwidth = targetBandwidth_;
  search.order = order_;
  search.demodBandwidth = demodBandwidth_;
  search.rateIndex = rateIndex_;
  search.kp = kp_;
  search.ki = ki_;
  search.kd = kd_;
  search.rate = rate_;
  pll::searchPllCoefficients(search);
  order_ = search.order;
  demodBandwidth_ = search.demodBandwidth;
  rateIndex_ = search.rateIndex;
  kp_ = search.kp;
  ki_ = search.ki;
  kd_ = search.kd;
  rate_ = search.rate;
}

void PllAdvisor::calculateResponse() {
  // Works from the members alone, so a searched and an edited set of coefficients take the same
  // path.
  pll::PllResponse r = pll::calculatePllResponse(order_, rateIndex_, kp_, ki_, kd_, demodBandwidth_);
  frequencyGrid_ = std::move(r.grid);
  responseReal_ = std::move(r.real);
  responseImaginary_ = std::move(r.imag);
  loopBandwidth_ = r.loopBandwidth;
  phaseMargin_ = r.phaseMargin;
  phaseMarginFrequency_ = r.phaseMarginFrequency;
  stable_ = r.stable;
}

void PllAdvisor::publish() {
  // Copies: the bound members are written by these very sets.
  const double target = targetBandwidth_;
  const double demod = demodBandwidth_;
  const std::int64_t order = order_;
  targetbw_->set(target);
  demodbw_->set(demod);
  orderParam_->set(order);
  // Model units go back to user units here: kp_ = -180 is shown as p = 1.
  p_->set(kp_ / pll::kUnitP);
  i_->set(ki_ / pll::kUnitI);
  d_->set(kd_ / pll::kUnitD);
  rateParam_->set(rate_);
  pllbw_->set(loopBandwidth_);
  pm_->set(phaseMargin_);
  pmfreq_->set(phaseMarginFrequency_);
  stableParam_->set(std::int64_t{stable_ ? 1 : 0});
  // A target of 10000 with a loop bandwidth of 9500 gives 1; reaching the target exactly gives 0.
  targetfail_->set(std::int64_t{target > loopBandwidth_ ? 1 : 0});
  bode_->assign(CoreAdvisorWave(0, 0, frequencyGrid_, responseReal_, responseImaginary_));
  // Last: a caller who sees "calculate" back at 0 reads the whole result;
  // a get does not wait for the rest of this step. A request that came
  // while an edit's response was under way has had no search yet: it stays
  // 1, and the next idle step runs it.
  if (searched_ || calculate_->get() != 1) calculate_->set(std::int64_t{0});
  searched_ = false;
  state_ = kIdle;
}

}  // namespace vantrel
