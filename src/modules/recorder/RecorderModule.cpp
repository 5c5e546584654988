// Parameters, parameter callbacks and lifecycle of the recorder module, and
// the caller's side of the read hand-over.
#include "modules/recorder/RecorderModule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include "api/common/ErrorCodes.hpp"
#include "api/common/NodePath.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/common/params/ModuleParamBounds.hpp"
#include "modules/common/params/ModuleValueRef.hpp"
#include "modules/recorder/RecorderTexts.hpp"
#include "threading/BoundedWait.hpp"
#include "utils/AsciiText.hpp"
#include "utils/NumericConversion.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/StringOrder.hpp"
#include "vqInterface/vqCore/triggers/TriggerNodeDecoding.hpp"
#include "vqInterface/vqCore/triggers/vqTrigger.hpp"

namespace vantrel {

namespace {

// Binds the recorder's parameters to settings_ and a few plain members, and keeps buffer size,
// delay, duration, grid size and trigger path consistent when one of them is written. Apart from
// the forced trigger, a callback that takes a changed value ends in onSettingChanged, which
// resolves the trigger path again and drops the pending trigger records. The callbacks take no
// lock, because they run on the thread that owns the buffers; progress and the forced trigger
// request cross threads as atomics. cycleStart_ and bufferSize_ together fix when the next frame
// cycle is due, so a change to either must be followed by rescheduleCycle.
constexpr double kMinimumDuration = 1e-6;
// A buffer period that follows the duration never drops below this.
constexpr double kDefaultBufferSize = 1.0;
// Share of the recording window added to the automatic buffer size.
constexpr double kBufferMargin = 1.05;
// What one cell of one signal's grid takes: its write count and a sample of
// the signal, here a demodulator's (the signal recorded most).
constexpr std::uint64_t kGridCellBytes = sizeof(std::uint32_t) + sizeof(CoreDemodSample);

// The default for clock_. A steady clock keeps the cycle due times unaffected by changes of the
// system time; a replacement given to useClock must count in nanoseconds too.
std::int64_t recorderSteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// trunc(seconds x 1e6) x 1000 ns, the cycle period as the timers count it;
// a period beyond the range of the clock saturates (the cycle time is then
// never reached), so a buffer of any size is taken.
std::int64_t recorderPeriodNs(double seconds) noexcept {
  // Truncation drops anything below a microsecond: 0.0000015 s is 1.5 microseconds, counts as 1
  // and gives 1000 ns.
  const double micros = std::trunc(seconds * 1e6);
  // The quotient 9223372036854775 has no exact double and rounds up to 9223372036854776. With the
  // strict comparison below, the largest value let through is 9223372036854774, and that times
  // 1000 still fits into 64 bits.
  constexpr double kMaxMicros = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1000);
  // Written as a negated "less than" so that NaN also takes this branch instead of reaching the
  // integer cast, where it would be undefined behaviour.
  if (!(micros < kMaxMicros)) return std::numeric_limits<std::int64_t>::max() / 1000 * 1000;
  return static_cast<std::int64_t>(std::max(micros, 0.0)) * 1000;
}

// A negative holdoff time would never be exceeded and stop triggering for good.
ModuleParamLimits<double> recorderHoldoffLimits() { return boundedLimits(0.0, std::numeric_limits<double>::max()); }

// Buffer size, duration and delay: any finite value (the callback raises a
// buffer or duration that is too small); an infinite one clamps to the
// largest finite value with the warning, NaN keeps the held value. Where
// they become device ticks, the ticks are bounded (kMaxWindowTicks).
ModuleParamLimits<double> recorderSecondsLimits() {
  // The lower bound is the lowest finite value rather than 0 because the delay shares these limits
  // and may be negative, for a frame that begins before its trigger.
  return boundedLimits(std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
}

// Grid sizes go into 32-bit fields (the trigger settings, the chunk header);
// a value <= 0 becomes 1 in the callback, without warning. Rows and columns
// are further bounded by the grid memory check.
ModuleParamLimits<std::int64_t> recorderGridLimits() {
  // The lower bound lets 0 and negative sizes through to the callbacks, which raise them to 1. The
  // upper bound of 4294967295 is what makes the later casts to std::uint32_t lossless.
  return boundedLimits(std::numeric_limits<std::int64_t>::lowest(),
                       std::int64_t{std::numeric_limits<std::uint32_t>::max()});
}

// Text for the log only. The classic locale keeps the decimal point whatever the global locale is,
// and the default stream precision gives six significant digits, so 1234567 s reads 1.23457e+06.
std::string recorderSeconds(double seconds) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << seconds;
  return text.str();
}

}  // namespace

// With 4 rows, row 2 reached, 1 completed record and a count of 5, the result is (2/4 + 1) / 5 =
// 0.3. A grid of one row adds no partial progress, so the value then moves in whole records.
double recorderProgress(std::uint32_t rows, std::uint64_t recorderRow, std::uint64_t completedCount,
                        std::uint64_t count, bool endless) noexcept {
  const double partial = rows >= 2 ? static_cast<double>(recorderRow) / static_cast<double>(rows) : 0.0;
  // Returns before the division, so count has no influence on an endless run, not even a count of
  // 0.
  if (endless) return partial;
  const double ratio = (partial + static_cast<double>(completedCount)) / static_cast<double>(count);
  // A count of 0 gives an infinite or undefined ratio: complete.
  return std::isnan(ratio) ? 1.0 : std::min(1.0, ratio);
}

// The buffer size starts at 1 s or more; a NaN seed also gives 1 s, because std::max keeps its
// first argument when the comparison fails. appliedBufferSize_ starts equal to bufferSize_, so the
// first duration change is not mistaken for a buffer change.
RecorderModule::RecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::uint32_t flags,
                               const std::string& directory, const std::string& extraText, double bufferSeed)
    : BasicCoreModule(kModuleName, carrier, session, directory, extraText),
      event_(std::make_shared<VQEvent>()),
      bufferSize_(std::max(1.0, bufferSeed)),
      appliedBufferSize_(bufferSize_),
      flags_(flags),
      gridMemory_(kGridCellBytes),
      clock_(recorderSteadyNow),
      settings_(0),
      save_(carrier, extraText, *this, directoryMember(), module_save_names::kRecorder) {
  clearEvent(*event_);
  // The first cycle is scheduled by hand from the same two values rescheduleCycle uses: start time
  // plus buffer period.
  cycleStart_ = clock_();
  nextCycleTime_ = utils::saturatingAdd(cycleStart_, recorderPeriodNs(bufferSize_));

  // Parameters made with bindTo have their member written before the callback runs. Those made
  // with nullptr leave the member alone, and the callback copies the value itself, which lets it
  // compare with the old value, check it or convert it first.
  ModuleParamFactory factory = paramFactory();
  const auto call = [this](void (RecorderModule::*function)()) {
    return ModuleParamFactory::memberCallback(this, function);
  };
  const auto settingChanged = call(&RecorderModule::onSettingChanged);
  const auto bufferOrDuration = call(&RecorderModule::onBufferOrDurationChanged);
  const auto triggerNodeChanged = call(&RecorderModule::onTriggerNodeChanged);
  constexpr auto deprecated = module_param_flags::kDeprecated;
  using IntLimits = ModuleParamLimits<std::int64_t>;
  using DoubleLimits = ModuleParamLimits<double>;
  TriggerSettings& s = settings_;

  // The pointer is kept because the callback writes corrected sizes back, so that a client reads
  // the size really in use.
  bufferSizeParam_ = factory.makeParam<ModuleParamDouble>("buffersize", bufferSize_, bindTo(bufferSize_),
                                                          bufferOrDuration, recorderSecondsLimits());
  factory.makeParam<ModuleParamInt>("flags", std::int64_t{flags_}, bindTo(flags_), settingChanged);
  factory.makeParam<ModuleParamString>("device", std::string(), bindTo(device_),
                                       call(&RecorderModule::onDeviceChanged));
  // The framework's history members: clearhistory and historylength.
  clearHistoryParam_ = factory.makeParam<ModuleParamInt>("clearhistory", std::int64_t{0},
                                                         bindTo(clearHistoryRequested_), settingChanged);
  factory.makeParam<ModuleParamInt>("historylength", static_cast<std::int64_t>(historyLength_), bindTo(historyLength_),
                                    settingChanged);
  factory.makeParam<ModuleParamInt>("endless", std::int64_t{0}, bindTo(endless_),
                                    call(&RecorderModule::onEndlessChanged));
  triggeredParam_ = factory.makeParam<ModuleParamInt>("triggered", std::int64_t{0}, nullptr, ModuleParam::Callback{},
                                                      IntLimits{}, module_param_flags::kReadOnly);
  // Works as a button: onForceTrigger turns a nonzero value into a request and sets the parameter
  // back to 0.
  forceTriggerParam_ = factory.makeParam<ModuleParamInt>("forcetrigger", std::int64_t{0}, nullptr,
                                                         call(&RecorderModule::onForceTrigger));
  factory.makeParam<ModuleParamInt>("awgcontrol", std::int64_t{0}, bindTo(awgControl_), settingChanged);
  triggerNodeParam_ = factory.makeParam<ModuleParamString>("0/triggernode", std::string(), nullptr, triggerNodeChanged);
  pathParam_ = factory.makeParam<ModuleParamString>("0/path", std::string(), nullptr, triggerNodeChanged, deprecated);
  sourceParam_ = factory.makeParam<ModuleParamInt>("0/source", std::int64_t{2}, nullptr, triggerNodeChanged,
                                                   IntLimits{}, deprecated);
  factory.makeParam<ModuleParamInt>("0/type", static_cast<std::int64_t>(s.type), bindTo(s.type),
                                    call(&RecorderModule::onTypeChanged));
  factory.makeParam<ModuleParamInt>("0/edge", static_cast<std::int64_t>(s.edge), bindTo(s.edge), settingChanged);
  factory.makeParam<ModuleParamInt>("0/count", static_cast<std::int64_t>(s.count), bindTo(s.count), settingChanged);
  levelParam_ = factory.makeParam<ModuleParamDouble>("0/level", s.level, bindTo(s.level), settingChanged);
  hysteresisParam_ =
      factory.makeParam<ModuleParamDouble>("0/hysteresis", 0.0, nullptr, call(&RecorderModule::onHysteresisChanged));
  findLevelParam_ =
      factory.makeParam<ModuleParamInt>("0/findlevel", std::int64_t{0}, bindTo(s.findLevel), settingChanged);
  factory.makeParam<ModuleParamInt>("0/holdoff/count", static_cast<std::int64_t>(s.holdoffCount),
                                    bindTo(s.holdoffCount), settingChanged);
  factory.makeParam<ModuleParamDouble>("0/holdoff/time", s.holdoffTime, bindTo(s.holdoffTime), settingChanged,
                                       recorderHoldoffLimits());
  delayParam_ = factory.makeParam<ModuleParamDouble>("0/delay", s.delay, bindTo(s.delay), settingChanged,
                                                     recorderSecondsLimits());
  // Deliberately unbound, unlike the delay: onBufferOrDurationChanged needs the previous duration
  // in settings_ to tell whether this value changed.
  durationParam_ = factory.makeParam<ModuleParamDouble>("0/duration", s.duration, nullptr, bufferOrDuration,
                                                        recorderSecondsLimits());
  factory.makeParam<ModuleParamDouble>("0/bandwidth", s.bandwidth, bindTo(s.bandwidth), settingChanged);
  factory.makeParam<ModuleParamInt>("0/bits", static_cast<std::int64_t>(s.bits), bindTo(s.bits), settingChanged);
  factory.makeParam<ModuleParamInt>("0/bitmask", std::int64_t{s.bitmask}, bindTo(s.bitmask), settingChanged);
  // Has no callback of its own; onTriggerNodeChanged picks the value up as the hardware mask while
  // no trigger node is set.
  hwTrigSourceParam_ = factory.makeParam<ModuleParamInt>("0/hwtrigsource", std::int64_t{4}, nullptr,
                                                         ModuleParam::Callback{}, IntLimits{}, deprecated);
  factory.makeParam<ModuleParamInt>("0/retrigger", std::int64_t{0}, bindTo(s.retrigger), settingChanged);
  factory.makeParam<ModuleParamDouble>("0/pulse/min", s.pulseMin, bindTo(s.pulseMin), settingChanged, DoubleLimits{});
  factory.makeParam<ModuleParamDouble>("0/pulse/max", s.pulseMax, bindTo(s.pulseMax), settingChanged, DoubleLimits{});
  factory.makeParam<ModuleParamInt>("0/eventcount/mode", static_cast<std::int64_t>(s.eventCountMode),
                                    bindTo(s.eventCountMode), settingChanged);
  // The grid parameters from here on are unbound except for the repetitions. Rows and columns must
  // pass the memory check before settings_ may hold them.
  gridModeParam_ = factory.makeParam<ModuleParamInt>("0/grid/mode", std::int64_t{0}, nullptr,
                                                     call(&RecorderModule::onGridModeChanged));
  gridOperationParam_ = factory.makeParam<ModuleParamInt>("0/grid/operation", std::int64_t{1}, nullptr,
                                                          call(&RecorderModule::onGridOperationChanged));
  gridColsParam_ = factory.makeParam<ModuleParamInt>("0/grid/cols", std::int64_t{512}, nullptr,
                                                     call(&RecorderModule::onGridColsChanged), recorderGridLimits());
  gridRowsParam_ = factory.makeParam<ModuleParamInt>("0/grid/rows", std::int64_t{1}, nullptr,
                                                     call(&RecorderModule::onGridRowsChanged), recorderGridLimits());
  gridRepetitionsParam_ = factory.makeParam<ModuleParamInt>(
      "0/grid/repetitions", std::int64_t{s.gridRepetitions}, bindTo(s.gridRepetitions),
      call(&RecorderModule::onGridRepetitionsChanged), recorderGridLimits());
  gridDirectionParam_ = factory.makeParam<ModuleParamInt>("0/grid/direction", std::int64_t{0}, nullptr,
                                                          call(&RecorderModule::onGridDirectionChanged));
  // endless is held twice, as the module's own flag and in the settings passed to the evaluators;
  // onEndlessChanged makes the same copy on later changes.
  settings_.endless = endless_;
}

RecorderModule::~RecorderModule() = default;

// The cycle start has to be read again from the new clock: the old reading may have another
// origin, and a due time built on it could lie far in the past or the future.
void RecorderModule::useClock(Clock clock) {
  clock_ = std::move(clock);
  cycleStart_ = clock_();
  rescheduleCycle();
}

void RecorderModule::setup() {
  BasicCoreModule::setup();
  setModuleThreadPriority(2);
  save_.startBackground(*this);
}

// Counts from the start of the running cycle, not from now. If a cycle began at 10 s and the
// buffer grows from 1 s to 2.2 s, it becomes due at 12.2 s instead of 11 s. The saturating
// addition is needed because the period itself may already be at the end of the range.
void RecorderModule::rescheduleCycle() { nextCycleTime_ = utils::saturatingAdd(cycleStart_, cyclePeriodNs()); }

std::int64_t RecorderModule::cyclePeriodNs() const noexcept { return recorderPeriodNs(bufferSize_); }

std::int64_t RecorderModule::ticksOf(double seconds) const noexcept {
  // No device yet (timebase 0): there is no tick to count in.
  if (!(timebase_ > 0.0)) return 0;
  // The sign is kept, since a delay can be negative: with a timebase of 1 ms, -2.5 ms gives -2
  // ticks. Clamping both ends keeps later sums with a timestamp within the signed difference
  // range.
  return std::clamp(doubleToInt64(seconds / timebase_), -kMaxWindowTicks, kMaxWindowTicks);
}

// With a duration of 1 s, 512 columns and a timebase of 1 ms, a column is 1.95 ticks and is
// returned as 1. A column shorter than one tick gives 0, for example with 2048 columns, so a
// caller must not divide by the result unchecked.
std::int64_t RecorderModule::gridColumnTicks() const noexcept {
  if (!(timebase_ > 0.0) || settings_.gridCols == 0) return 0;
  return std::min(doubleToInt64(settings_.duration / (settings_.gridCols * timebase_)), kMaxWindowTicks);
}

// --- parameter callbacks (module thread) -------------------------------------

void RecorderModule::onSettingChanged() {
  // The path is resolved on any setting change, so a relative path follows a new device. If it
  // cannot be resolved this throws, and the pending trigger records below stay in the queue.
  transferTriggerNodeSettings();
  triggerQueue_.clear();
}

// Serves both parameters and finds out by comparison which one changed. A new buffer size is kept
// and the window is fitted into it; a new duration on its own resizes the buffer instead. The
// steps depend on their order: buffer first, then duration, then the final fit of delay plus
// duration.
void RecorderModule::onBufferOrDurationChanged() {
  constexpr double reserve = kBufferReserve;
  // The binding has written the member already: the size the module ran
  // with until now tells whether it changed.
  bufferSize_ = bufferSizeParam_->get();
  // appliedBufferSize_ stands in for the old value, which the binding has already overwritten in
  // bufferSize_.
  const bool bufferChanged = doubleValueChanged(appliedBufferSize_, bufferSize_);
  if (bufferChanged) {
    if (bufferSize_ < reserve) {
      bufferSize_ = reserve;
      bufferSizeParam_->set(reserve);
    }
    appliedBufferSize_ = bufferSize_;
    rescheduleCycle();
  }
  // A frame may start at most the buffer size less the reserve before its trigger. With a buffer
  // of 1 s, a delay of -2 s becomes -0.9 s.
  if (settings_.delay < -(bufferSize_ - reserve)) {
    settings_.delay = reserve - bufferSize_;
    delayParam_->set(settings_.delay);
  }
  // Must be read before the next line overwrites it; it is the only record of the previous
  // duration.
  const double oldDuration = settings_.duration;
  settings_.duration = durationParam_->get();
  if (doubleValueChanged(oldDuration, settings_.duration)) {
    if (settings_.duration <= 0.0) {
      LogRecord(logging::warning) << recorder_texts::kDurationNotPositive;
      settings_.duration = kMinimumDuration;
      durationParam_->set(kMinimumDuration);
    }
    // Skipped when the buffer size itself was changed, so that an explicitly chosen size is not
    // replaced.
    if (!bufferChanged) {
      // With delay 0 and a new duration of 2 s this is 2 x 1.05 + 0.1 = 2.2 s. A negative delay
      // counts as 0 and does not make the buffer smaller.
      const double need =
          std::max(reserve, (std::max(0.0, settings_.delay) + settings_.duration) * kBufferMargin + reserve);
      // A buffer at the default of 1 s stays untouched while 1 s is enough. A larger one is
      // adjusted in both directions, and so shrinks again after a shorter duration, though not
      // below 1 s.
      if (need > kDefaultBufferSize || bufferSize_ > kDefaultBufferSize) {
        // The margin on the largest durations stops at the largest finite size.
        bufferSize_ = std::clamp(need, kDefaultBufferSize, std::numeric_limits<double>::max());
        appliedBufferSize_ = bufferSize_;
        bufferSizeParam_->set(bufferSize_);
        rescheduleCycle();
        LogRecord(logging::status) << recorder_texts::bufferSizeAdjusted(recorderSeconds(bufferSize_));
      }
    }
  }
  // The last step shortens the duration first and then moves the delay. With a buffer of 1 s the
  // window is 0.9 s: a delay of 0.5 s and a duration of 0.6 s exceed it, the duration fits by
  // itself, and the delay drops to 0.3 s.
  const double window = bufferSize_ - reserve;
  if (settings_.delay + settings_.duration > window) {
    settings_.duration = std::min(settings_.duration, window);
    settings_.delay = std::min(window - settings_.duration, settings_.delay);
    delayParam_->set(settings_.delay);
    durationParam_->set(settings_.duration);
  }
  onSettingChanged();
}

// An empty name leaves device type, family and timebase at their previous values. For a real name
// the timebase is fetched here, and until that has happened ticksOf and gridColumnTicks return 0.
void RecorderModule::onDeviceChanged() {
  if (!device_.empty()) {
    deviceType_ = getDeviceType(device_);
    deviceFamily_ = deviceType_.family();
    const PlaceholderMap map("device", device_);
    timebase_ = session().getDouble(NodePath(map.apply(recorder_texts::kTimebasePath)));
  }
  onSettingChanged();
}

void RecorderModule::onEndlessChanged() {
  settings_.endless = endless_;
  onSettingChanged();
}

void RecorderModule::onForceTrigger() {
  // Also ends the matter if writing the 0 back below calls this callback again.
  if (forceTriggerParam_->get() == 0) return;
  // The same flag doTrigger raises. Being a flag and not a counter, it merges several requests
  // made before the recording step takes it into one.
  forceTriggerRequested_.store(true);
  forceTriggerParam_->set(std::int64_t{0});
}

bool RecorderModule::updateFromParameter(std::string& field, const ModuleParamString& param) {
  std::string text = param.get();
  const bool changed = field != text;
  field = std::move(text);
  return changed;
}

// Runs for the trigger node and for the deprecated path and source. The deprecated values count
// only while the trigger node is empty. A changed text clears the history and resets the run,
// since what was recorded belongs to another trigger; a changed source alone updates settings_ and
// returns without a reset.
void RecorderModule::onTriggerNodeChanged() {
  bool changed = updateFromParameter(settings_.triggerNode, *triggerNodeParam_);
  if (settings_.triggerNode.empty()) {
    settings_.source = static_cast<std::uint64_t>(sourceParam_->get());
    settings_.hwTriggerMask = static_cast<std::uint64_t>(hwTrigSourceParam_->get());
    // The call stands to the left of || so that it is always made; the other way round, a changed
    // trigger node would skip it and leave pathText stale.
    changed = updateFromParameter(settings_.pathText, *pathParam_) || changed;
  }
  if (!changed) return;
  clearHistoryRequested_ = true;  // the next step clears the history
  resetStateUnlessFinished();
  onSettingChanged();
}

// The evaluators are made for one trigger type, so a new type needs the reset that discards them,
// and the history recorded under the old type is cleared with it.
void RecorderModule::onTypeChanged() {
  clearHistoryRequested_ = true;
  resetStateUnlessFinished();
  onSettingChanged();
}

void RecorderModule::onHysteresisChanged() {
  settings_.setHysteresis(hysteresisParam_->get());
  onSettingChanged();
}

void RecorderModule::onGridModeChanged() {
  settings_.gridMode = static_cast<std::int32_t>(gridModeParam_->get());
  onSettingChanged();
}

void RecorderModule::onGridOperationChanged() {
  settings_.gridOperation = static_cast<std::uint32_t>(gridOperationParam_->get());
  onSettingChanged();
}

// rows and cols are the size wanted: the new value of the changed dimension with the held value of
// the other. field is written only after the check, so settings_ never takes a size that was
// refused, and the throw also keeps the caller from reaching onSettingChanged.
void RecorderModule::acceptGridSize(ModuleParamInt& changed, std::uint32_t& field, std::uint64_t rows,
                                    std::uint64_t cols) {
  if (!gridMemory_.fits(rows, cols)) {
    // The grids held so far stay, and so does the size they were made for.
    changed.setSilent(std::int64_t{field});
    VQ_THROW(VQAPIException(module_bounds::gridNotAllocated(rows, cols), result_code::kAllocationFailed));
  }
  field = static_cast<std::uint32_t>(changed.get());
}

void RecorderModule::onGridColsChanged() {
  // Must come before the cast below, which would turn -1 into 18446744073709551615 columns.
  if (gridColsParam_->get() <= 0) gridColsParam_->set(std::int64_t{1});
  const auto cols = static_cast<std::uint64_t>(gridColsParam_->get());
  acceptGridSize(*gridColsParam_, settings_.gridCols, settings_.gridRows, cols);
  onSettingChanged();
}

void RecorderModule::onGridRowsChanged() {
  if (gridRowsParam_->get() <= 0) gridRowsParam_->set(std::int64_t{1});
  const auto rows = static_cast<std::uint64_t>(gridRowsParam_->get());
  acceptGridSize(*gridRowsParam_, settings_.gridRows, rows, settings_.gridCols);
  onSettingChanged();
}

// Needs no memory check, because the grid's memory depends on rows and columns alone.
void RecorderModule::onGridRepetitionsChanged() {
  if (gridRepetitionsParam_->get() <= 0) gridRepetitionsParam_->set(std::int64_t{1});
  onSettingChanged();
}

void RecorderModule::onGridDirectionChanged() {
  settings_.gridDirection = static_cast<std::int32_t>(gridDirectionParam_->get());
  onSettingChanged();
}

// A trigger node wins over the deprecated path and supplies path, source and hardware mask
// together. Without one only the path is set here; source and mask were already taken from their
// parameters in onTriggerNodeChanged.
void RecorderModule::transferTriggerNodeSettings() {
  if (!settings_.triggerNode.empty()) {
    const PathSignalPair pair(settings_.triggerNode);
    const std::string path = toAsciiLower(pair.path());
    if (path.empty() || path.front() != '/') VQ_THROW(VQAPIException(recorder_texts::kTriggerNodeNotAbsolute));
    setTriggerPath(path);
    settings_.source = signalIndexFromNode(pair);
    // Depends on the source assigned just above. For any source other than the trigger bits the
    // mask is reset to 0, so that none remains from an earlier node.
    settings_.hwTriggerMask = settings_.source == kTriggerSourceTriggerBits ? hwTriggerIndexFromNode(pair) : 0;
    return;
  }
  const std::string& text = settings_.pathText;
  // An empty path goes to the other branch: it clears the trigger path and needs no device. Only a
  // relative path has to be completed with the device name.
  if (!text.empty() && text.front() != '/') {
    if (device_.empty()) VQ_THROW(VQAPIException(recorder_texts::kDeviceNotSet));
    PlaceholderMap map("device", device_);
    map.set("relativepath", text);
    setTriggerPath(toAsciiLower(map.apply(recorder_texts::kRelativeTriggerPath)));
  } else {
    setTriggerPath(toAsciiLower(text));
  }
}

// --- lifecycle ------------------------------------------------------------------

void RecorderModule::resetState() {
  // An execute of a finished module starts a new run: nothing recorded
  // before its finish and not yet moved into the history belongs to it.
  if (finished_.load()) startRunAfresh();
  // Continuous-grid timing begins anew, with the newest timestamp so far as its base, so data from
  // before the reset cannot start it.
  gridTimingStarted_ = false;
  gridTimingBase_ = lastTimestamp_;
  nextGridFrameStart_ = 0;
  frameCount_ = 0;
  completedCount_ = 0;
  recorderRow_ = 0;
  gridBuffers_.clear();
  // An evaluator belongs to the trigger type and timebase it was made with, so none is carried
  // over a reset.
  triggers_.clear();
  // Has to follow the zeroing of the counters, or the old run's progress would remain visible. The
  // fresh value is 0, or 1 for a count of 0 that is not endless.
  publishProgress();
  if (!device_.empty()) session().echoDevice(device_);
}

// Reads plain members of the module thread and stores a single atomic, so doProgress can answer
// without a lock.
void RecorderModule::publishProgress() {
  progress_.store(recorderProgress(settings_.gridRows, recorderRow_, completedCount_, settings_.count, endless_));
}

void RecorderModule::readSpecifics(CoreNodeTree& nodes) {
  // A module that is stopping may no longer serve a transfer; returning now spares the caller the
  // full wait and leaves its tree as it was.
  if (stopRequested() || isStopping()) return;
  // A read given up keeps its tree, and the history stays with the module
  // for the next read instead of being handed to nobody.
  const bool served = requestTransfer(nodes, kReadTimeout);
  // Checked before the result, so that a stop during the wait is logged as such and not raised as
  // a read timeout.
  if (stopRequested()) {
    LogRecord(logging::warning) << recorder_texts::kThreadExitedDuringRead;
  } else if (!served) {
    VQ_THROW(VQAPIException(recorder_texts::kReadTimeout));
  }
}

// Saving under a name and saving given nodes both go through save_, the same object whose
// background work setup starts.
void RecorderModule::saveSpecifics(const std::string& fileName) { save_.saveWithName(fileName); }

void RecorderModule::saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name,
                                        const ModuleSaveSettings& settings, const DeviceType& deviceType) {
  save_.saveNodes(nodes, name, settings, deviceType);
}

}  // namespace vantrel
