/*
 * Simulates how a chain of correction filters shapes a waveform and publishes the input wave, the
 * filtered wave and the backward wave as module outputs. Parameter callbacks snap settings to
 * values that suit the sampling rate, rebuild the input wave when its source changes, then run
 * updateLatency() before calculate(), because calculate() may shift the forward grid by the
 * latency held at that moment. The input is a synthetic step or impulse, a resampled user vector,
 * or a wave read from the device. Device data takes a longer path: a callback requests or
 * subscribes, and a later run() polls the answer, checks the descriptors and loads the samples.
 */
#include "modules/advisors/precomp/PrecompAdvisor.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <locale>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "api/common/ErrorCodes.hpp"
#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {

namespace {

namespace pt = boost::property_tree;

constexpr auto kPrecompStepSleep = std::chrono::milliseconds(5);
constexpr std::uint64_t kPrecompPollRoundMs = 50;
constexpr double kPrecompPollSeconds = 0.1;
constexpr std::uint32_t kPrecompGetFlags = 1;
// Positive full scale of a signed 16-bit sample: 32767 becomes 1.0, while -32768 lands just below
// -1.0.
constexpr double kAwgFullScale = 32767.0;
constexpr std::uint8_t kTimeWave = 1;  // advisor waves over time

// Device node templates.
constexpr const char* kSampleClock = "/$device$/system/clocks/sampleclock/freq";
// Holds a wildcard in place of the device placeholder, so it is used without fill().
constexpr const char* kAnySampleClock = "/*/system/clocks/sampleclock/freq";
constexpr const char* kAnyDescriptors = "/$device$/awgs/*/waveform/descriptors";
constexpr const char* kDescriptors = "/$device$/awgs/$index$/waveform/descriptors";
constexpr const char* kWave = "/$device$/awgs/$AWGindex$/waveform/waves/$waveIndex$";

// Parameter templates of the exponential stages.
constexpr const char* kExpEnable = "exponentials/$expindex$/enable";
constexpr const char* kExpTimeConstant = "exponentials/$expindex$/timeconstant";
constexpr const char* kExpAmplitude = "exponentials/$expindex$/amplitude";

// Texts.
constexpr const char* kStatusOk = "OK";
constexpr const char* kTooFewSamples = "Source wave contains less than 2 samples, resampling impossible - ignoring";
constexpr const char* kTooManyPoints =
    "Resampling of the source wave to the target sample frequency will result in more than 10M samples - ignoring";
// First half of a message; the minimum sample count and kSamplesIgnoring are appended where it is
// used.
constexpr const char* kTooFewPoints =
    "Resampling of the source wave to the target sample frequency will result in less than ";
constexpr const char* kSamplesIgnoring = " samples - ignoring";
constexpr const char* kWarningPrefix = "precompensationAdvisor: ";
constexpr const char* kJsonErrorHead = "Error parsing JSON: (";
constexpr const char* kJsonErrorTail = ") in precompensationAdvisor. Message: ";
constexpr const char* kNoAwgWaves = "No AWG waves on the device.";
constexpr const char* kAwgWaveTooLong = "AWG wave is too long to be loaded into Precompensation Advisor. Length: ";
constexpr const char* kMaximumAllowed = ". Maximum allowed: ";
// Two spellings of "no markers" in a descriptor's marker_bits; other text counts as markers being
// present.
constexpr const char* kNoMarkers1 = "0;0";
constexpr const char* kNoMarkers2 = "0";

template <class T>
ModuleParamLimits<T> precompLimits(T min, T max) {
  // A NaN setting keeps the held value: the filter models have no meaning with it.
  return boundedLimits(min, max);
}

// Strict decimal parse: the whole text must be digits and fit 64 bits. "12" gives 12, while "-1",
// "12 " and "0x10" raise ptree_bad_data. A missing key raises ptree's own path error from get().
std::uint64_t precompUnsigned(const pt::ptree& entry, const char* key) {
  const std::string text = entry.get<std::string>(key);
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw pt::ptree_bad_data(std::string("conversion of data to type \"unsigned\" failed: ") + key, text);
  }
  return value;
}

std::vector<double> precompZeros(std::size_t n) { return std::vector<double>(n, 0.0); }

}  // namespace

namespace precomp {

// Entries keep their order in the "waveforms" list, because processAwgDescriptors() uses the wave
// index as a position in the result. Malformed JSON leaves as json_parser_error, and a missing
// "waveforms" child as a ptree path error.
std::vector<AwgWaveDescriptor> parseAwgDescriptors(const std::string& text) {
  pt::ptree tree;
  std::istringstream in(text);
  // The classic locale keeps the parse independent of the process-wide locale.
  in.imbue(std::locale::classic());
  pt::read_json(in, tree);
  std::vector<AwgWaveDescriptor> out;
  for (const auto& [key, entry] : tree.get_child("waveforms")) {
    AwgWaveDescriptor d;
    d.channels = precompUnsigned(entry, "channels");
    d.length = precompUnsigned(entry, "length");
    const std::string marker = entry.get<std::string>("marker_bits");
    d.markers = marker != kNoMarkers1 && marker != kNoMarkers2;
    out.push_back(d);
  }
  return out;
}

// Picks one channel out of interleaved little-endian 16-bit words. Each sample period holds one
// word per channel, plus one marker word when markers are present. An incomplete period at the end
// is dropped, and data shorter than one period yields an empty wave.
std::vector<double> extractAwgChannel(const std::vector<std::uint8_t>& bytes, std::uint64_t channels, bool markers,
                                      std::int64_t awgIndex) {
  const std::uint64_t words = bytes.size() / 2;
  const std::uint64_t stride = channels + (markers ? 1 : 0);
  // A zero stride must leave here, as it is the divisor below.
  if (stride == 0 || words < stride) return {};
  // Two consecutive AWG indices share a core, and the odd one takes the second channel. If the
  // wave has a single channel, both fall back to channel 0.
  const std::uint64_t half = static_cast<std::uint64_t>(awgIndex) % 2;
  const std::uint64_t channel = half < channels ? half : 0;
  const std::uint64_t samples = words / stride;
  std::vector<double> out(samples);
  for (std::uint64_t j = 0; j < samples; ++j) {
    // With two channels and markers the stride is 3 words. For AWG index 3 the channel is 1, so
    // sample j = 2 starts at byte 2 * (1 + 2 * 3) = 14.
    const std::uint64_t at = 2 * (channel + j * stride);
    // The narrowing to 16 bits unsigned and then signed restores the sign: bytes 0x01, 0x80 form
    // 0x8001, which is -32767 and scales to -1.0.
    const auto word = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)));
    out[j] = word / kAwgFullScale;
  }
  return out;
}

}  // namespace precomp

PrecompAdvisor::PrecompAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session,
                               const std::string& directory, const std::string& extraText)
    : BasicCoreModule(kModuleName, carrier, session, directory, extraText) {
  using F = ModuleParamFactory;
  ModuleParamFactory factory = paramFactory();
  const auto enableLimits = precompLimits<std::int64_t>(0, 1);
  const auto anyDouble = precompLimits<double>(-DBL_MAX, DBL_MAX);
  const auto positiveDouble = precompLimits<double>(0.0, DBL_MAX);
  // The enable switches of all stages share one callback, and so do all exponential values. The
  // handlers are not told which parameter changed and therefore work on the full set.
  const auto onEnable = F::memberCallback(this, &PrecompAdvisor::onFilterEnableChanged);
  const auto onExponential = F::memberCallback(this, &PrecompAdvisor::onExponentialChanged);
  const auto onInput = F::memberCallback(this, &PrecompAdvisor::onInputChanged);
  constexpr std::int32_t rw = module_param_flags::kSettable;
  constexpr std::int32_t ro = module_param_flags::kReadOnly;

  for (std::size_t n = 0; n < precomp::kNumExponentials; ++n) {
    const PlaceholderMap map("expindex", std::to_string(n));
    expEnable_[n] =
        factory.makeParam<ModuleParamInt>(map.apply(kExpEnable), std::int64_t{0}, nullptr, onEnable, enableLimits, rw);
    expTimeConstant_[n] =
        factory.makeParam<ModuleParamDouble>(map.apply(kExpTimeConstant), 1e-6, nullptr, onExponential, anyDouble, rw);
    expAmplitude_[n] =
        factory.makeParam<ModuleParamDouble>(map.apply(kExpAmplitude), 0.0, nullptr, onExponential, anyDouble, rw);
  }
  highpassEnable_ =
      factory.makeParam<ModuleParamInt>("highpass/0/enable", std::int64_t{0}, nullptr, onEnable, enableLimits, rw);
  highpassTimeConstant_ =
      factory.makeParam<ModuleParamDouble>("highpass/0/timeconstant", 1e-6, nullptr,
                                           F::memberCallback(this, &PrecompAdvisor::onHighpassChanged), anyDouble, rw);
  bounceEnable_ =
      factory.makeParam<ModuleParamInt>("bounces/0/enable", std::int64_t{0}, nullptr, onEnable, enableLimits, rw);
  const auto onBounce = F::memberCallback(this, &PrecompAdvisor::onBounceChanged);
  bounceDelay_ = factory.makeParam<ModuleParamDouble>("bounces/0/delay", 5e-9, nullptr, onBounce, positiveDouble, rw);
  bounceAmplitude_ = factory.makeParam<ModuleParamDouble>("bounces/0/amplitude", 0.0, nullptr, onBounce,
                                                          precompLimits<double>(-1.0, 1.0), rw);
  firEnable_ = factory.makeParam<ModuleParamInt>("fir/enable", std::int64_t{0}, nullptr, onEnable, enableLimits, rw);
  std::vector<double> firDefault(precomp::kFirLength, 0.0);
  // A leading 1 followed by zeros is the identity for a FIR filter, so enabling it with the
  // default coefficients leaves the wave's shape alone.
  firDefault[0] = 1.0;
  firCoefficients_ = factory.makeParam<ModuleParamVector<double>>(
      "fir/coefficients", std::move(firDefault), nullptr,
      F::memberCallback(this, &PrecompAdvisor::onFirCoefficientsChanged), rw);
  inputVector_ = factory.makeParam<ModuleParamVector<double>>("wave/input/inputvector", std::vector<double>{}, nullptr,
                                                              onInput, rw);
  inputSamplingFreq_ =
      factory.makeParam<ModuleParamDouble>("wave/input/samplingfreq", 2.4e9, nullptr, onInput, positiveDouble, rw);
  inputDelay_ = factory.makeParam<ModuleParamDouble>("wave/input/delay", 0.0, nullptr, onInput, anyDouble, rw);
  inputGain_ = factory.makeParam<ModuleParamDouble>("wave/input/gain", 1.0, nullptr, onInput, anyDouble, rw);
  inputOffset_ = factory.makeParam<ModuleParamDouble>("wave/input/offset", 0.0, nullptr, onInput, anyDouble, rw);
  statusString_ = factory.makeParam<ModuleParamString>("wave/input/statusstring", std::string(), nullptr,
                                                       ModuleParam::Callback{}, ro);
  // Length and source carry no limits here; onInputChanged() clamps the length for the synthetic
  // waves and replaces an unknown source with the step.
  length_ = factory.makeParam<ModuleParamInt>("wave/input/length", std::int64_t{1500}, nullptr, onInput,
                                              ModuleParamLimits<std::int64_t>{}, rw);
  source_ = factory.makeParam<ModuleParamInt>("wave/input/source", precomp::kSourceStep, nullptr, onInput,
                                              ModuleParamLimits<std::int64_t>{}, rw);
  awgIndex_ = factory.makeParam<ModuleParamInt>("wave/input/awgindex", std::int64_t{0}, nullptr,
                                                F::memberCallback(this, &PrecompAdvisor::onAwgIndexChanged),
                                                precompLimits<std::int64_t>(0, 8), rw);
  waveIndex_ = factory.makeParam<ModuleParamInt>("wave/input/waveindex", std::int64_t{0}, nullptr,
                                                 F::memberCallback(this, &PrecompAdvisor::onWaveIndexChanged),
                                                 precompLimits<std::int64_t>(0, 16000), rw);
  initialWave_ = factory.makeParam<ModuleParamCoreAdvisorWave>("wave/output/initialwave", ro);
  forwardWave_ = factory.makeParam<ModuleParamCoreAdvisorWave>("wave/output/forwardwave", ro);
  backwardWave_ = factory.makeParam<ModuleParamCoreAdvisorWave>("wave/output/backwardwave", ro);
  latencyEnable_ = factory.makeParam<ModuleParamInt>("latency/enable", std::int64_t{0}, nullptr,
                                                     F::memberCallback(this, &PrecompAdvisor::onLatencyEnableChanged),
                                                     enableLimits, rw);
  // Derived by updateLatency() from the filter settings, hence read-only and without a callback.
  latencyValue_ =
      factory.makeParam<ModuleParamDouble>("latency/value", 0.0, nullptr, ModuleParam::Callback{}, positiveDouble, ro);
  // Read-only to clients yet equipped with a callback: run() sets it from the device's sample
  // clock, and everything that depends on the rate is then recomputed.
  samplingFreq_ = factory.makeParam<ModuleParamDouble>("samplingfreq", 2.4e9, nullptr,
                                                       F::memberCallback(this, &PrecompAdvisor::onSamplingFreqChanged),
                                                       positiveDouble, ro);
  device_ = factory.makeParam<ModuleParamString>("device", std::string(), nullptr,
                                                 F::memberCallback(this, &PrecompAdvisor::onDeviceChanged), rw);
  // Must stay last. It builds the first step wave and runs the filter chain, which reads the
  // parameters created above.
  onInputChanged();
}

PrecompAdvisor::~PrecompAdvisor() = default;

void PrecompAdvisor::setup() {
  BasicCoreModule::setup();
  setModuleThreadPriority(1);
}

// One pass of the module: commands first, so that parameter changes take effect before polling,
// then a short sleep, then device events. Without a device the pass ends after the sleep.
void PrecompAdvisor::run() {
  processCommands();
  std::this_thread::sleep_for(kPrecompStepSleep);
  if (device_->get().empty()) return;
  CoreNodeTree nodes;
  session().pollAndAppend(kPrecompPollRoundMs, nodes, 0, kPrecompPollSeconds);
  // Polled values arrive under the validated (lower-case) path.
  const NodePath clock(fill(kSampleClock));
  // The clock is handled before the descriptors so that a wave loaded in the same pass gets its
  // time grid from the new rate.
  if (nodes.find(clock.str()) != nodes.end()) samplingFreq_->set(session().getDouble(clock));
  // Descriptors that arrive while another source is selected are ignored, so they cannot replace a
  // step, impulse or manual wave.
  if (source_->get() == precomp::kSourceNodes) processAwgDescriptors(nodes);
}

// --- helpers -------------------------------------------------------------------

std::string PrecompAdvisor::fill(const char* pathTemplate) const {
  PlaceholderMap map("device", device_->get());
  // Two AWG indices map to one core: index 5 addresses core 2, and extractAwgChannel() later takes
  // channel 5 % 2 = 1 from that core's wave.
  const std::string core = std::to_string(awgIndex_->get() / 2);
  map.set("index", core);
  map.set("AWGindex", core);
  map.set("waveIndex", std::to_string(waveIndex_->get()));
  return map.apply(pathTemplate);
}

// The y signal is filled with zeros to the grid's length. It has to be created before the grid is
// moved away, since the size is read from the grid.
void PrecompAdvisor::publish(ModuleParamCoreAdvisorWave& param, std::vector<double> grid, std::vector<double> x) {
  // Each vector of a 10M-point wave is 80 MB of fresh pages: the wave takes
  // the vectors made here instead of copying them once more.
  std::vector<double> y = precompZeros(grid.size());
  param.assign(CoreAdvisorWave(kTimeWave, 0, std::move(grid), std::move(x), std::move(y)));
}

// Copies the current parameter values into one plain struct, so the filter functions work on a
// fixed set and need no access to the parameters.
precomp::PrecompSettings PrecompAdvisor::settings() const {
  precomp::PrecompSettings s;
  s.fs = fs();
  for (std::size_t n = 0; n < precomp::kNumExponentials; ++n) {
    s.exponentials[n] = {expEnable_[n]->get() != 0, expTimeConstant_[n]->get(), expAmplitude_[n]->get()};
  }
  s.highpassEnable = highpassEnable_->get() != 0;
  s.highpassTimeConstant = highpassTimeConstant_->get();
  s.bounceEnable = bounceEnable_->get() != 0;
  s.bounceDelay = bounceDelay_->get();
  s.bounceAmplitude = bounceAmplitude_->get();
  s.firEnable = firEnable_->get() != 0;
  s.firCoefficients = firCoefficients_->get();
  return s;
}

// Runs inside onInputChanged(), which is also the callback of length_. The silent setter is used
// so that the correction does not enter that callback again.
void PrecompAdvisor::clampLengthSilently() {
  length_->setSilent(std::clamp(length_->get(), precomp::kMinWaveLength, precomp::kMaxWaveLength));
}

// --- the filter chain ------------------------------------------------------------

void PrecompAdvisor::calculate() {
  // Both chains start from the same initial wave and the same settings; the backward wave is not
  // computed from the forward result. The references into initialWave_ stay usable because only
  // the two other outputs are assigned below.
  const precomp::PrecompSettings s = settings();
  const CoreAdvisorWave& initial = initialWave_->value();
  const std::vector<double>& grid = initial.getSignal("grid");
  const std::vector<double>& x = initial.getSignal("x");
  CoreAdvisorWave wave(kTimeWave, 0, grid, precomp::forwardChain(s, x), precompZeros(grid.size()));
  forwardWave_->assign(std::move(wave));
  // The forward wave was just stored on the unshifted grid, so an enabled latency has to be
  // applied again after each calculation.
  if (latencyEnable_->get() != 0) applyLatency();
  // The forward wave just replaced (handed back in `wave`) lends its vectors
  // to the backward wave: their pages are in memory already, where fresh
  // vectors of a long wave would fault in every page again.
  CoreAdvisorWave::SignalMap& spare = wave.signals();
  // Indexing the map creates an empty vector if the signal is missing, so a first pass without an
  // earlier forward wave works too.
  std::vector<double> backward = std::move(spare["x"]);
  precomp::backwardChain(s, x, backward);
  std::vector<double> backwardGrid = std::move(spare["grid"]);
  // The recycled grid may still carry the latency shift and an older length, so it is overwritten
  // completely from the initial grid. The zeros below are refilled for the same reason.
  backwardGrid.assign(grid.begin(), grid.end());
  std::vector<double> zeros = std::move(spare["y"]);
  zeros.assign(grid.size(), 0.0);
  backwardWave_->assign(CoreAdvisorWave(kTimeWave, 0, std::move(backwardGrid), std::move(backward), std::move(zeros)));
}

// Converts the chain's delay from samples to seconds: 24 samples at 2.4 GHz give 10 ns. Callers
// run it before calculate(), which would otherwise shift the forward grid by the previous latency.
void PrecompAdvisor::updateLatency() {
  latencyValue_->set(static_cast<double>(precomp::latencySamples(settings())) / fs());
}

void PrecompAdvisor::applyLatency() {
  // Starts from the initial wave's grid rather than the forward wave's current one. Repeated calls
  // therefore do not add up the shift, and a call with latency switched off restores the plain
  // grid.
  std::vector<double> grid = initialWave_->value().getSignal("grid");
  if (latencyEnable_->get() != 0) {
    const double latency = latencyValue_->get();
    for (double& t : grid) t += latency;
  }
  const CoreAdvisorWave& forward = forwardWave_->value();
  // The x and y arguments are read from the old forward wave to build the new one before assign()
  // replaces it. Only the time axis changes; nothing is filtered again.
  forwardWave_->assign(CoreAdvisorWave(kTimeWave, 0, std::move(grid), forward.getSignal("x"), forward.getSignal("y")));
}

// --- change callbacks --------------------------------------------------------------

void PrecompAdvisor::onFilterEnableChanged() {
  updateLatency();
  calculate();
}

void PrecompAdvisor::onExponentialChanged() {
  // All stages are snapped, not just the edited one, since the callback is shared and a new
  // sampling rate affects every stage. The values are written back silently because a normal set
  // would re-enter this function for each of them.
  for (std::size_t n = 0; n < precomp::kNumExponentials; ++n) {
    const auto [tau, amplitude] = precomp::snapExponential(expTimeConstant_[n]->get(), expAmplitude_[n]->get(), fs());
    expTimeConstant_[n]->setSilent(tau);
    expAmplitude_[n]->setSilent(amplitude);
  }
  updateLatency();
  calculate();
}

// Counts its own entries to tell whether set() called back. Entered with the counter going to 1, a
// snap that triggers the callback raises it to 2, and the outer call returns because the nested
// one did the work. If the counter is still 1, this call continues itself. The nesting ends only
// if snapping an already snapped value returns it unchanged.
void PrecompAdvisor::onHighpassChanged() {
  ++highpassPasses_;
  const double tau = highpassTimeConstant_->get();
  const double snapped = precomp::snapHighpassTimeConstant(tau, fs());
  if (snapped != tau) {
    const std::uint64_t before = highpassPasses_;
    highpassTimeConstant_->set(snapped);
    // The snapped value's own callback recalculated, unless the set counted
    // as no change.
    if (highpassPasses_ != before) return;
  }
  // A disabled stage needs no recalculation here; onFilterEnableChanged() recalculates when it is
  // switched on.
  if (highpassEnable_->get() != 0) {
    updateLatency();
    calculate();
  }
}

// Serves both delay and amplitude, and uses the same entry counter as onHighpassChanged(). An
// amplitude change normally finds the delay already snapped and goes straight to the
// recalculation.
void PrecompAdvisor::onBounceChanged() {
  ++bouncePasses_;
  const double delay = bounceDelay_->get();
  const double snapped = precomp::snapBounceDelay(delay, fs());
  if (snapped != delay) {
    const std::uint64_t before = bouncePasses_;
    bounceDelay_->set(snapped);
    if (bouncePasses_ != before) return;
  }
  if (bounceEnable_->get() != 0) {
    updateLatency();
    calculate();
  }
}

void PrecompAdvisor::onFirCoefficientsChanged() {
  firCoefficients_->set(precomp::snapFirCoefficients(firCoefficients_->get()), false);
  updateLatency();
  calculate();
}

// Rebuilds the initial wave for the selected source, then refreshes latency and outputs. It is the
// shared callback of the source, length, input vector and scaling parameters, so anything it sets
// among them may lead back here.
void PrecompAdvisor::onInputChanged() {
  switch (source_->get()) {
    case precomp::kSourceStep:
      clampLengthSilently();
      makeStepWave();
      break;
    case precomp::kSourceImpulse:
      clampLengthSilently();
      makeImpulseWave();
      break;
    // Only asks for the descriptors. The wave itself arrives through a later run(), and until then
    // the calculation below uses the initial wave already in place.
    case precomp::kSourceNodes: requestAwgDescriptors(); break;
    case precomp::kSourceManual:
      if (resampleInputVector()) {
        statusString_->set(std::string(kStatusOk));
      } else {
        // A refused vector leaves the previous initial wave in place; the reason set by
        // resampleInputVector() goes to both the status parameter and the log.
        LogRecord(logging::warning) << kWarningPrefix << statusString_->get();
      }
      break;
    default:
      // Its own callback builds the step.
      source_->set(precomp::kSourceStep);
      break;
  }
  updateLatency();
  calculate();
}

// The previous index is no longer known here, so the wildcard path drops the descriptor
// subscriptions of this device's cores before the selected core is subscribed.
void PrecompAdvisor::onAwgIndexChanged() {
  if (device_->get().empty()) return;
  awgLoadMarker_ = 0;
  session().unsubscribe(NodePath(fill(kAnyDescriptors)));
  session().subscribe(NodePath(fill(kDescriptors)));
}

void PrecompAdvisor::onWaveIndexChanged() {
  awgLoadMarker_ = 0;
  requestAwgDescriptors();
}

void PrecompAdvisor::onLatencyEnableChanged() { applyLatency(); }

// Snapped values depend on the sampling rate, so each stage is snapped again. The input comes last
// because it rebuilds the time grid and runs the final calculation with all settings already
// adjusted.
void PrecompAdvisor::onSamplingFreqChanged() {
  onExponentialChanged();
  onHighpassChanged();
  onBounceChanged();
  onInputChanged();
}

void PrecompAdvisor::onDeviceChanged() {
  awgLoadMarker_ = 0;
  // device_ already holds the new name, so the old device's clock can only be reached through the
  // wildcard.
  session().unsubscribe(NodePath(kAnySampleClock));
  const NodePath clock(fill(kSampleClock));
  session().subscribe(clock);
  // Besides the subscription, the current value is requested explicitly; run() receives it by
  // polling and sets the sampling rate.
  session().getAsEvent(clock);
  // Moves the descriptor subscription to the new device, for the AWG index already selected.
  onAwgIndexChanged();
}

// --- input waves ---------------------------------------------------------------------

void PrecompAdvisor::makeStepWave() {
  const auto n = static_cast<std::size_t>(length_->get());
  std::vector<double> grid(n);
  std::vector<double> x(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    // The index is made signed before the subtraction; in unsigned arithmetic the points before
    // time zero would wrap to huge values.
    grid[k] = static_cast<double>(static_cast<std::int64_t>(k) - precomp::kPointsBeforeZero) / fs();
    // The sample at time zero is still 0, and the first 1.0 follows one sampling period later.
    if (static_cast<std::int64_t>(k) > precomp::kPointsBeforeZero) x[k] = 1.0;
  }
  publish(*initialWave_, std::move(grid), std::move(x));
}

void PrecompAdvisor::makeImpulseWave() {
  const auto n = static_cast<std::size_t>(length_->get());
  std::vector<double> grid(n);
  std::vector<double> x(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    grid[k] = static_cast<double>(static_cast<std::int64_t>(k) - precomp::kPointsBeforeZero) / fs();
  }
  // The single 1.0 sits at time zero. The write relies on the caller having clamped the length,
  // and on kMinWaveLength being larger than kPointsBeforeZero.
  x[static_cast<std::size_t>(precomp::kPointsBeforeZero)] = 1.0;
  publish(*initialWave_, std::move(grid), std::move(x));
}

void PrecompAdvisor::requestAwgDescriptors() { session().getAsEvent(NodePath(fill(kDescriptors))); }

// Resamples the user's vector to the current rate by linear interpolation. On refusal it returns
// false with the reason in the status string and publishes nothing.
bool PrecompAdvisor::resampleInputVector() {
  const std::vector<double>& v = inputVector_->get();
  const std::size_t count = v.size();
  if (count < 2) {
    statusString_->set(std::string(kTooFewSamples));
    return false;
  }
  const double fsIn = inputSamplingFreq_->get();
  const double gain = inputGain_->get();
  const double offset = inputOffset_->get();
  const double delay = inputDelay_->get();
  const double dt = 1.0 / fsIn;
  const double span = static_cast<double>(count - 1) * dt;
  // Sampling intervals that fit into the input's time span. 1002 values at 1.6 GHz span 1001
  // intervals; at 2.4 GHz that is 1501.5 points, giving 1502 samples after truncation and the
  // added first one.
  const double points = fs() * span;
  // Checked as a floating-point number before the cast, since an oversized value could not be
  // converted. An input rate of 0 makes the span infinite and is refused here too.
  if (points > static_cast<double>(precomp::kMaxWaveLength)) {
    statusString_->set(std::string(kTooManyPoints));
    clampLengthSilently();
    return false;
  }
  // points + 1 samples after truncation; NaN counts as too few (no cast of
  // NaN to an integer).
  if (!(points >= static_cast<double>(precomp::kMinWaveLength - 1))) {
    statusString_->set(kTooFewPoints + std::to_string(precomp::kMinWaveLength) + kSamplesIgnoring);
    clampLengthSilently();
    return false;
  }
  const std::uint64_t total = static_cast<std::uint64_t>(points) + 1;
  // Gain and offset are applied to the input values before interpolation. The delay enters both
  // time axes, so it moves the output grid and leaves the interpolated shape alone.
  const auto value = [&](std::size_t k) { return v[k] * gain + offset; };
  const auto time = [&](std::size_t k) { return static_cast<double>(k) / fsIn + delay; };
  std::vector<double> t(total);
  std::vector<double> x(total);
  // Output times ascend, so the segment index moves only forward and the whole loop passes over
  // the input once. It stops at count - 2, which keeps i + 1 a valid index even when rounding puts
  // the last output time slightly past the input's end.
  std::size_t i = 0;
  for (std::uint64_t j = 0; j < total; ++j) {
    t[j] = static_cast<double>(j) / fs() + delay;
    while (time(i + 1) < t[j] && i < count - 2) ++i;
    x[j] = value(i) + (t[j] - time(i)) * (value(i + 1) - value(i)) / dt;
  }
  publish(*initialWave_, std::move(t), std::move(x));
  // For this source the length is a result, not a setting. Its callback may run the resampling
  // again, but the total does not depend on length_, so that pass arrives at the same value.
  length_->set(static_cast<std::int64_t>(total));
  return true;
}

// --- AWG waves ------------------------------------------------------------------------

void PrecompAdvisor::processAwgDescriptors(CoreNodeTree& nodes) {
  auto found = nodes.find(NodePath(fill(kDescriptors)).str());
  if (found == nodes.end()) return;
  auto& node = dynamic_cast<vqData<CoreVectorData>&>(*found->second);
  auto& chunk = node.lastChunk();
  // With several updates in one poll, only the last sample of the last chunk counts; the earlier
  // ones are outdated.
  if (chunk.samples.empty()) return;
  const CoreVectorData::SharedBuffer& bytes = chunk.samples.back().data();
  // A null buffer becomes empty text, which the JSON parser rejects, so it ends in the logged
  // error below.
  const std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  std::vector<precomp::AwgWaveDescriptor> waves;
  try {
    waves = precomp::parseAwgDescriptors(text);
  } catch (const pt::json_parser_error& e) {
    LogRecord(logging::error) << kJsonErrorHead << text << kJsonErrorTail << e.message();
    return;
  }
  // Must come before the index correction, where size() - 1 would wrap around for an empty list.
  if (waves.empty()) {
    LogRecord(logging::warning) << kNoAwgWaves;
    return;
  }
  if (static_cast<std::uint64_t>(waveIndex_->get()) >= waves.size()) {
    // Index 7 with 3 waves becomes 2. The set also runs onWaveIndexChanged(), which requests the
    // descriptors again; this pass goes on with the index read back below.
    waveIndex_->set(static_cast<std::int64_t>(waves.size() - 1));
  }
  const precomp::AwgWaveDescriptor& wave = waves[static_cast<std::size_t>(waveIndex_->get())];
  // Checked from the descriptor alone, so an oversized wave is turned down before its samples are
  // fetched.
  if (wave.length > static_cast<std::uint64_t>(precomp::kMaxWaveLength)) {
    LogRecord(logging::warning) << kAwgWaveTooLong << wave.length << kMaximumAllowed << precomp::kMaxWaveLength;
    return;
  }
  if (wave.channels != awgLoadMarker_) loadAwgWave(wave.channels, wave.markers);
}

// Fetches the samples directly instead of waiting for a poll. If the node delivers no data,
// awgWave_ keeps its earlier content and that wave is published again.
void PrecompAdvisor::loadAwgWave(std::uint64_t channels, bool markers) {
  const std::vector<std::unique_ptr<VqNode>> nodes = session().get(NodePaths(NodePath(fill(kWave))), kPrecompGetFlags);
  if (!nodes.empty() && nodes.front()) {
    auto& node = dynamic_cast<vqData<CoreVectorData>&>(*nodes.front());
    if (node.chunkCount() > 0 && !node.lastChunk().samples.empty()) {
      const CoreVectorData::SharedBuffer& bytes = node.lastChunk().samples.back().data();
      awgWave_ =
          bytes ? precomp::extractAwgChannel(*bytes, channels, markers, awgIndex_->get()) : std::vector<double>{};
      // The length parameter is raised to the minimum for short waves, but the published wave
      // keeps its true number of samples.
      length_->set(std::max(static_cast<std::int64_t>(awgWave_.size()), precomp::kMinWaveLength));
    }
  }
  setInitialWaveFromAwg();
  updateLatency();
  calculate();
}

void PrecompAdvisor::setInitialWaveFromAwg() {
  const std::size_t n = awgWave_.size();
  // An empty wave leaves the current initial wave in place.
  if (n == 0) return;
  std::vector<double> grid(n);
  // Device waves start at time 0, unlike the step and impulse, which have points before zero.
  for (std::size_t i = 0; i < n; ++i) grid[i] = static_cast<double>(i) / fs();
  publish(*initialWave_, std::move(grid), awgWave_);
}

}  // namespace vantrel
