// Construction, parameters and their callbacks, restart, subscriptions and
// the read hand-over of the data acquisition module. The per-step data work
// (intake, grid step, frame assembly) is in DataAcquisitionSteps.cpp.
#include "modules/daq/DataAcquisitionModule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <thread>

#include "api/common/NodePath.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "logging/Logging.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/common/params/ModuleParamBounds.hpp"
#include "modules/daq/DaqSignals.hpp"
#include "modules/daq/DaqTexts.hpp"
#include "modules/daq/SpectrumWorker.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "threading/BoundedWait.hpp"
#include "utils/AsciiText.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"
#include "vqInterface/vqCore/triggers/TriggerNodeDecoding.hpp"
#include "vqInterface/vqCore/triggers/vqTrigger.hpp"

namespace vantrel {

namespace {

constexpr std::int64_t kDaqIntMax = std::numeric_limits<std::int64_t>::max();
constexpr double kDaqDoubleMax = std::numeric_limits<double>::max();
// Demodulator numbers above this are not kept in the per-device table (the
// table is indexed by them, and listed paths come from the server).
constexpr std::uint64_t kDaqMaxDemodIndex = 1023;
// Window codes the window factory knows.
constexpr std::array<std::int64_t, 8> kDaqWindowCodes = {0, 1, 2, 3, 4, 16, 17, 18};

ModuleParamLimits<std::int64_t> daqIntLimits(std::int64_t min, std::int64_t max) {
  ModuleParamLimits<std::int64_t> limits;
  limits.min = min;
  limits.max = max;
  return limits;
}

// Settable doubles: a NaN keeps the held value (none of them has a meaning for it).
ModuleParamLimits<double> daqDoubleLimits(double min, double max) { return boundedLimits(min, max); }

ModuleParamLimits<std::int64_t> daqFlagLimits() { return daqIntLimits(0, 1); }

}  // namespace

// pollTimeout_ is built from pollClock_ and fftCalc_ from queues_, so the class has to declare the
// clock and the queues ahead of their users: C++ initialises members in declaration order,
// whatever the order of this list.
DataAcquisitionModule::DataAcquisitionModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                             const std::string& directory, const std::string& extraText)
    : BasicCoreModule(kModuleName, carrier, session, directory, extraText),
      eventBuffer_(std::make_shared<VQEvent>()),
      demodVectorSplitter_(session),
      pollClock_(TimeTracker::create()),
      pollTimeout_(*pollClock_, kPollTimeout, 0),
      queues_(detail::makeMetaDataQueues()),
      fftCalc_(detail::FFTCalc::create(carrier, queues_)),
      moduleSave_(carrier, extraText, *this, directoryMember(), module_save_names::kDataAcquisition) {
  clearEvent(*eventBuffer_);
  // Points value at the event's own data member. This follows clearEvent so that the clearing
  // cannot undo it.
  eventBuffer_->value = eventBuffer_->data;
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  stepStart_ = now;
  previousStepDue_ = now;
  // Seconds are cut to whole microseconds and then scaled to nanoseconds: a buffer of 0.2 s gives
  // 200000 us and a step due 200000000 ns from now.
  nextStepDue_ = now + static_cast<std::int64_t>(buffersize_ * 1e6) * 1000;
  // One entry fewer than there are buffers, each starting at 1, the value lastTimestamp_ also gets
  // on a restart. A buffercount_ below 1 would turn the size into a huge unsigned number.
  bufferEndTimestamps_.assign(static_cast<std::size_t>(buffercount_ - 1), 1);
  registerParams();
  // Copied after registerParams, which binds endless_ to its parameter; a later change of the
  // parameter goes through onEndlessChanged.
  triggerSettings_.endless = endless_;
}

// Stops the spectrum worker before the members are destroyed. An exception leaving a destructor
// would terminate the program, so a failing stop is logged.
DataAcquisitionModule::~DataAcquisitionModule() {
  try {
    fftCalc_->stop();
  } catch (const std::exception& e) {
    LogRecord(logging::error) << e.what();
  }
}

void DataAcquisitionModule::registerParams() {
  ModuleParamFactory f = paramFactory();
  registerRecordingParams(f);
  registerSpectrumParams(f);
  registerTriggerParams(f);
  registerGridParams(f);
}

// Parameters made with bindTo have a member that holds their value. Those made with nullptr have
// none bound: enable and flags are fetched by their callbacks with get(), while buffersize,
// buffercount and triggered are read-only and set by the module itself.
void DataAcquisitionModule::registerRecordingParams(ModuleParamFactory& f) {
  using Param = ModuleParam;
  const std::int32_t readOnly = module_param_flags::kReadOnly;
  enableParam_ = f.makeParam<ModuleParamInt>(
      "enable", std::int64_t{0}, nullptr,
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onEnableChanged), daqFlagLimits());
  buffersizeParam_ = f.makeParam<ModuleParamDouble>("buffersize", 1.0, nullptr, Param::Callback{},
                                                    ModuleParamLimits<double>{}, readOnly);
  buffercountParam_ = f.makeParam<ModuleParamInt>("buffercount", std::int64_t{2}, nullptr, Param::Callback{},
                                                  ModuleParamLimits<std::int64_t>{}, readOnly);
  // The range sets the buffer length in updateBufferSize: 0.1 Hz gives 10 s, while 200 Hz would
  // give 5 ms and yields to kBufferMargin if that is longer.
  ModuleParamLimits<double> refreshLimits = daqDoubleLimits(0.1, 200.0);
  refreshLimits.belowMessage = daq_texts::kRefreshTooSmall;
  refreshLimits.aboveMessage = daq_texts::kRefreshTooLarge;
  refreshrateParam_ = f.makeParam<ModuleParamDouble>(
      "refreshrate", 5.0, bindTo(refreshrate_),
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::updateBufferSize), refreshLimits);
  flagsParam_ =
      f.makeParam<ModuleParamInt>("flags", std::int64_t{8}, nullptr,
                                  ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onFlagsChanged));
  deviceParam_ =
      f.makeParam<ModuleParamString>("device", std::string(), bindTo(device_),
                                     ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onChangeDevice));
  clearhistoryParam_ = f.makeParam<ModuleParamInt>("clearhistory", std::int64_t{0}, bindTo(clearHistory_),
                                                   Param::Callback{}, daqFlagLimits());
  historyLengthParam_ = f.makeParam<ModuleParamInt>("historylength", std::int64_t{100000}, bindTo(historyLength_),
                                                    Param::Callback{}, daqIntLimits(0, 1000000));
  f.makeParam<ModuleParamInt>("endless", std::int64_t{0}, bindTo(endless_),
                              ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onEndlessChanged),
                              daqFlagLimits());
  triggeredParam_ =
      f.makeParam<ModuleParamInt>("triggered", std::int64_t{0}, nullptr, Param::Callback{}, daqFlagLimits(), readOnly);
  forcetriggerParam_ = f.makeParam<ModuleParamInt>(
      "forcetrigger", std::int64_t{0}, bindTo(forcetrigger_),
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onForceTrigger), daqFlagLimits());
  f.makeParam<ModuleParamInt>("awgcontrol", std::int64_t{0}, bindTo(awgcontrol_), Param::Callback{}, daqFlagLimits());
  f.makeParam<ModuleParamInt>("preview", std::int64_t{0}, bindTo(preview_), Param::Callback{}, daqFlagLimits());
}

void DataAcquisitionModule::registerSpectrumParams(ModuleParamFactory& f) {
  f.makeParam<ModuleParamInt>("fft/absolute", std::int64_t{0}, bindTo(fftAbsolute_),
                              ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onFftAbsoluteChanged),
                              daqFlagLimits());
  // The limits merely exclude negative codes; onFftWindowChanged checks the rest against the list
  // of known codes.
  fftWindowParam_ =
      f.makeParam<ModuleParamInt>("fft/window", std::int64_t{1}, nullptr,
                                  ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onFftWindowChanged),
                                  daqIntLimits(0, kDaqIntMax));
  f.makeParam<ModuleParamInt>("spectrum/enable", std::int64_t{0}, bindTo(spectrumEnable_),
                              ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onSpectrumEnableChanged),
                              daqFlagLimits());
  frequencySpanParam_ = f.makeParam<ModuleParamDouble>(
      "spectrum/frequencyspan", 13000.0, bindTo(frequencySpan_),
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onFrequencySpanChanged),
      daqDoubleLimits(0.1, 6e8));
  autoBandwidthParam_ = f.makeParam<ModuleParamInt>(
      "spectrum/autobandwidth", std::int64_t{0}, bindTo(autoBandwidth_),
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onAutoBandwidthChanged), daqFlagLimits());
  f.makeParam<ModuleParamInt>("spectrum/overlapped", std::int64_t{1}, bindTo(overlapped_),
                              ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onOverlappedChanged),
                              daqFlagLimits());
}

// Most values here land directly in triggerSettings_, the record the trigger evaluator keeps by
// reference, so they need no callback. The node and the type do have one, because the path,
// source, mask and lowpass subscription derived from them are worked out in
// transferTriggerSettings, which runs on a restart.
void DataAcquisitionModule::registerTriggerParams(ModuleParamFactory& f) {
  using Param = ModuleParam;
  TriggerSettings& ts = triggerSettings_;
  triggerNodeParam_ = f.makeParam<ModuleParamString>(
      "triggernode", std::string(), bindTo(ts.triggerNode),
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::restartUnlessFinished));
  typeParam_ = f.makeParam<ModuleParamInt>(
      "type", std::int64_t{1}, bindTo(ts.type),
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::restartUnlessFinished), daqIntLimits(0, 8));
  f.makeParam<ModuleParamInt>("edge", std::int64_t{1}, bindTo(ts.edge), Param::Callback{}, daqIntLimits(1, 3));
  countParam_ = f.makeParam<ModuleParamInt>("count", std::int64_t{1}, bindTo(ts.count), Param::Callback{},
                                            daqIntLimits(1, kDaqIntMax));
  levelParam_ = f.makeParam<ModuleParamDouble>("level", 0.0, bindTo(ts.level));
  hysteresisParam_ = f.makeParam<ModuleParamDouble>(
      "hysteresis", 0.0, nullptr,
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onHysteresisChanged));
  findlevelParam_ = f.makeParam<ModuleParamInt>("findlevel", std::int64_t{0}, bindTo(ts.findLevel), Param::Callback{},
                                                daqFlagLimits());
  f.makeParam<ModuleParamInt>("holdoff/count", std::int64_t{0}, bindTo(ts.holdoffCount), Param::Callback{},
                              daqIntLimits(0, kDaqIntMax));
  f.makeParam<ModuleParamDouble>("holdoff/time", 0.2, bindTo(ts.holdoffTime), Param::Callback{},
                                 daqDoubleLimits(0.0, kDaqDoubleMax));
  delayParam_ = f.makeParam<ModuleParamDouble>(
      "delay", -0.001, bindTo(ts.delay),
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::readjustDelayAndDuration),
      daqDoubleLimits(-module_bounds::kMaxRecordingSeconds, module_bounds::kMaxRecordingSeconds));
  durationParam_ =
      f.makeParam<ModuleParamDouble>("duration", 0.01, bindTo(ts.duration),
                                     ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::updateBufferSize),
                                     daqDoubleLimits(0.0, module_bounds::kMaxRecordingSeconds));
  f.makeParam<ModuleParamDouble>("bandwidth", 0.0, bindTo(ts.bandwidth), Param::Callback{},
                                 daqDoubleLimits(0.0, kDaqDoubleMax));
  f.makeParam<ModuleParamInt>("bits", std::int64_t{1}, bindTo(ts.bits));
  f.makeParam<ModuleParamInt>("bitmask", std::int64_t{1}, bindTo(ts.bitmask));
  f.makeParam<ModuleParamDouble>("pulse/min", 0.0, bindTo(ts.pulseMin), Param::Callback{},
                                 daqDoubleLimits(0.0, kDaqDoubleMax));
  f.makeParam<ModuleParamDouble>("pulse/max", 0.001, bindTo(ts.pulseMax), Param::Callback{},
                                 daqDoubleLimits(0.0, kDaqDoubleMax));
  f.makeParam<ModuleParamInt>("eventcount/mode", std::int64_t{1}, bindTo(ts.eventCountMode));
}

void DataAcquisitionModule::registerGridParams(ModuleParamFactory& f) {
  using Param = ModuleParam;
  TriggerSettings& ts = triggerSettings_;
  gridModeParam_ = f.makeParam<ModuleParamInt>(
      "grid/mode", std::int64_t{0}, nullptr,
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onGridModeChanged), daqIntLimits(1, 4));
  gridColsParam_ =
      f.makeParam<ModuleParamInt>("grid/cols", std::int64_t{512}, bindTo(ts.gridCols),
                                  ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onGridColsChanged),
                                  daqIntLimits(2, module_bounds::kMaxGridCols));
  gridRowsParam_ =
      f.makeParam<ModuleParamInt>("grid/rows", std::int64_t{1}, bindTo(ts.gridRows),
                                  ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onGridRowsChanged),
                                  daqIntLimits(1, module_bounds::kMaxGridRows));
  // The registered size is the first one that acceptGridSize can fall back to, so these copies are
  // taken as soon as both parameters exist.
  acceptedGridRows_ = ts.gridRows;
  acceptedGridCols_ = ts.gridCols;
  gridRepetitionsParam_ = f.makeParam<ModuleParamInt>("grid/repetitions", std::int64_t{1}, bindTo(ts.gridRepetitions),
                                                      Param::Callback{}, daqIntLimits(1, kDaqIntMax));
  rowRepetitionParam_ = f.makeParam<ModuleParamInt>(
      "grid/rowrepetition", std::int64_t{0}, bindTo(ts.gridRowRepetition),
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onRowRepetitionChanged), daqFlagLimits());
  gridDirectionParam_ = f.makeParam<ModuleParamInt>(
      "grid/direction", std::int64_t{0}, nullptr,
      ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onGridDirectionChanged), daqIntLimits(0, 2));
  // Shares the callback of grid/rowrepetition, since the waterfall display requires row repetition
  // and the rule must hold whichever of the two changes.
  f.makeParam<ModuleParamInt>("grid/waterfall", std::int64_t{0}, bindTo(waterfall_),
                              ModuleParamFactory::memberCallback(this, &DataAcquisitionModule::onRowRepetitionChanged),
                              daqFlagLimits());
  f.makeParam<ModuleParamInt>("grid/overwrite", std::int64_t{0}, bindTo(overwrite_), Param::Callback{},
                              daqFlagLimits());
}

// --- parameter callbacks (module thread) ---------------------------------------

void DataAcquisitionModule::onEnableChanged() {
  enable_ = enableParam_->get() != 0;
  // finished_ decides in run() between recording and idle polling, so enabling lowers it before
  // the restart is requested. Disabling just raises it: grids recorded so far stay in gridResults_
  // for the next read.
  if (enable_) {
    finished_.exchange(false);
    resetStateUnlessFinished();
  } else {
    finished_.exchange(true);
  }
}

void DataAcquisitionModule::enforceMinimumDuration() {
  // Each column needs at least one tick of the device: 512 columns at a timebase of 1 us require
  // 512 us. Member and parameter are both updated, so that the caller sees the duration in use.
  const double minimum = static_cast<double>(triggerSettings_.gridCols) * timebase_;
  if (!(minimum > triggerSettings_.duration)) return;
  LogRecord(logging::warning) << daq_texts::kDurationTooShort << minimum;
  triggerSettings_.duration = minimum;
  durationParam_->set(minimum);
}

void DataAcquisitionModule::updateBufferSize() {
  enforceMinimumDuration();
  // The guard keeps a zero rate from dividing; the previous buffer length stays in that case.
  // Otherwise one buffer lasts one refresh period, but no less than kBufferMargin.
  if (refreshrate_ > 0) {
    buffersize_ = std::max(kBufferMargin, 1.0 / refreshrate_);
    buffersizeParam_->set(buffersize_);
  }
  // The window is taken as the size of the delay, whatever its sign, plus duration and margin, in
  // whole buffers. With 0.2 s buffers, delay -0.001, duration 0.01 and a margin under 0.189 s the
  // result is 1.
  const double needed =
      std::ceil((std::fabs(triggerSettings_.delay) + triggerSettings_.duration + kBufferMargin) / buffersize_);
  // Every window the delay and duration bounds allow fits kMaxBufferCount; a
  // longer one (a duration derived from an exact grid) is shortened by
  // readjustDelayAndDuration, with the clamp warning.
  const double bounded = std::clamp(needed, 0.0, static_cast<double>(kMaxBufferCount - 1));
  if (needed > bounded) {
    const double window = static_cast<double>(kMaxBufferCount - 1) * buffersize_ - kBufferMargin;
    warnModuleParamClamped(durationParam_->path(), triggerSettings_.duration,
                           std::max(0.0, window - std::fabs(triggerSettings_.delay)));
  }
  const auto n = static_cast<std::int64_t>(bounded);
  // One buffer more than the window needs, and at least two: a need of 1 gives 2, a need of 2
  // gives 3. The clamp above leaves room for the extra one, so the count cannot pass
  // kMaxBufferCount.
  const std::int64_t count = n >= 2 ? n + 1 : 2;
  // The buffers are rebuilt just when their number changes. buffercount_ is assigned before
  // resizeRecordBuffers, which takes no argument, and is put back before the second call if memory
  // runs out.
  if (count != buffercount_) {
    const std::int64_t previous = buffercount_;
    buffercount_ = count;
    try {
      resizeRecordBuffers();
    } catch (const std::bad_alloc&) {
      // Back to the buffers held before (shrinking allocates little), and
      // the set ends with the allocation error instead of a stuck module.
      buffercount_ = previous;
      resizeRecordBuffers();
      // Leaves before the buffercount parameter is set, so the parameter still shows the count in
      // force.
      VQ_THROW(VQAPIException(daq_texts::buffersNotAllocated(count), result_code::kAllocationFailed));
    }
    buffercountParam_->set(count);
  }
  // Has to follow the resize, because the usable history is computed from the final buffer count
  // and length.
  readjustDelayAndDuration();
  continuousStarted_ = false;
  // Counted from the previous due time and not from now, so the new buffer length already applies
  // to the step in progress.
  nextStepDue_ = previousStepDue_ + static_cast<std::int64_t>(buffersize_ * 1e6) * 1000;
  LogRecord(logging::status) << daq_texts::kBufferSizeUpdated << buffersize_ << daq_texts::kBufferSizeUpdatedTail;
}

void DataAcquisitionModule::readjustDelayAndDuration() {
  TriggerSettings& ts = triggerSettings_;
  // The usable history is all buffers but one, less the margin. The window must lie inside it: it
  // may start at most this long before the trigger and end at most this long after it.
  const double history = static_cast<double>(buffercount_ - 1) * buffersize_ - kBufferMargin;
  if (ts.delay < -history) {
    ts.delay = -history;
    delayParam_->set(ts.delay);
  }
  if (ts.delay + ts.duration > history) {
    LogRecord(logging::status) << daq_texts::kReadjustDuration << history << " " << (ts.delay + ts.duration);
    // The duration is cut first, and just if it alone exceeds the history; then the delay moves
    // earlier until the end fits. For a history of 1 s, delay 0.8 and duration 0.5 become 0.5 and
    // 0.5, while delay -0.2 and duration 3 become -0.2 and 1.
    ts.duration = std::min(ts.duration, history);
    ts.delay = std::min(history - ts.duration, ts.delay);
    delayParam_->set(ts.delay);
    durationParam_->set(ts.duration);
  }
}

void DataAcquisitionModule::onFlagsChanged() {
  flags_ = static_cast<std::int32_t>(flagsParam_->get());
  if ((flags_ & 2) != 0) LogRecord(logging::warning) << daq_texts::flagNotSupported("align", 2, name());
  if ((flags_ & 1) != 0) LogRecord(logging::warning) << daq_texts::flagNotSupported("fill", 1, name());
  // Bit 8 is forced on and written back, whereas the unsupported bits are reported but stay set: a
  // request of 3 logs two warnings and ends as 11.
  if ((flags_ & 8) == 0) {
    flags_ |= 8;
    flagsParam_->set(std::int64_t{flags_});
  }
}

void DataAcquisitionModule::onChangeDevice() {
  // An empty device keeps the family, type and timebase of the one before. An ill-formed one is
  // refused before any of them changes.
  if (device_.empty()) return;
  if (!containsDeviceId(device_)) VQ_THROW(VQAPIException(daq_texts::illFormedSerial(device_)));
  // device_ keeps the caller's spelling, which is why other methods lower its case again before
  // they build a path or look up demodInfos_.
  const std::string device = toAsciiLower(device_);
  const DeviceType type = queryDeviceType(session(), device);
  deviceFamily_ = type.family();
  deviceType_ = type;
  // The timebase is the length of one tick in seconds. enforceMinimumDuration and the exact grid
  // mode turn ticks into seconds with it.
  timebase_ = session().getDouble(NodePath(PlaceholderMap("device", device).apply(daq_texts::kDeviceTimebase)));
}

// Works as a push button: the request is passed on through an atomic flag and the parameter
// returns to 0, so writing 1 again forces another trigger. The member is cleared before the
// parameter, so a callback caused by that set would return at the first line.
void DataAcquisitionModule::onForceTrigger() {
  if (!forcetrigger_) return;
  forceTriggerPending_.store(true);
  forcetrigger_ = false;
  forcetriggerParam_->set(0);
}

void DataAcquisitionModule::onFftAbsoluteChanged() {
  if (deviceFamily_ != 16 && deviceFamily_ != 256) return;
  fftAbsolute_ = false;
  LogRecord(logging::warning) << daq_texts::fftAbsoluteIgnored(kModuleName);
}

void DataAcquisitionModule::onFftWindowChanged() {
  // fftWindow_ changes just after the code has been found in the list, so on a refusal it still
  // holds the last accepted code and can restore the parameter. A request of 5, for instance, is
  // refused, as the list goes from 4 to 16.
  const std::int64_t requested = fftWindowParam_->get();
  if (std::find(kDaqWindowCodes.begin(), kDaqWindowCodes.end(), requested) == kDaqWindowCodes.end()) {
    // Refused here rather than by the spectrum worker, where it would end the
    // worker's thread and with it every further frame.
    fftWindowParam_->setSilent(std::int64_t{fftWindow_});
    VQ_THROW(VQAPIException("Unknown FFT window function."));
  }
  fftWindow_ = static_cast<std::int32_t>(requested);
}

void DataAcquisitionModule::onSpectrumEnableChanged() {
  // Enabling needs a restart because resetState is what writes the spectrum rate to the device.
  // Disabling leaves the recording and the device settings as they are.
  if (spectrumEnable_) resetStateUnlessFinished();
}

void DataAcquisitionModule::onFrequencySpanChanged() {
  // The refresh rate may not exceed the span; if it does, it drops to half of it. A span of 2 Hz
  // with a refresh rate of 5 Hz gives 1 Hz.
  if (refreshrate_ > frequencySpan_) {
    refreshrate_ = frequencySpan_ * 0.5;
    refreshrateParam_->set(refreshrate_);
  }
  if (spectrumEnable_) resetStateUnlessFinished();
}

void DataAcquisitionModule::onAutoBandwidthChanged() {
  // Must run while autoBandwidth_ is still set, since the method returns at once without it. The
  // parameter acts once and goes back to 0; requested remembers whether to restart, and the
  // restart reads the new time constants back from the device.
  forceSpectrumTimeConstants();
  const bool requested = autoBandwidth_;
  autoBandwidth_ = false;
  autoBandwidthParam_->set(0);
  if (requested) resetStateUnlessFinished();
}

void DataAcquisitionModule::onHysteresisChanged() { triggerSettings_.setHysteresis(hysteresisParam_->get()); }

void DataAcquisitionModule::onGridModeChanged() {
  const auto mode = static_cast<std::int32_t>(gridModeParam_->get());
  // The known sample spacing belongs to the mode it was found in. Dropping it keeps
  // onGridColsChanged from deriving a duration from a stale spacing.
  if (mode != triggerSettings_.gridMode) spacingKnown_ = false;
  triggerSettings_.gridMode = mode;
}

void DataAcquisitionModule::acceptGridSize() {
  const TriggerSettings& ts = triggerSettings_;
  // The size is tried before it counts as accepted. Callers run this ahead of their other changes,
  // so a refusal, which throws, leaves duration and recording state untouched.
  if (gridMemory_.fits(ts.gridRows, ts.gridCols)) {
    acceptedGridRows_ = ts.gridRows;
    acceptedGridCols_ = ts.gridCols;
    return;
  }
  // As for the record buffers: the grids held so far stay, and so does the
  // size they were made for.
  const std::string refusal = module_bounds::gridNotAllocated(ts.gridRows, ts.gridCols);
  // Both parameters are bound to ts.gridRows and ts.gridCols, so the text quoting the refused size
  // is built before they go back. The silent set is meant not to run the grid callbacks again.
  gridRowsParam_->setSilent(std::int64_t{acceptedGridRows_});
  gridColsParam_->setSilent(std::int64_t{acceptedGridCols_});
  VQ_THROW(VQAPIException(refusal, result_code::kAllocationFailed));
}

void DataAcquisitionModule::onGridColsChanged() {
  TriggerSettings& ts = triggerSettings_;
  acceptGridSize();
  // Outside the exact mode the duration is free and just has to cover the columns. In the exact
  // mode it follows from the columns, but not before a spacing is known; until then it stays as it
  // is.
  if (ts.gridMode != kTriggerGridModeExact) {
    enforceMinimumDuration();
  } else if (spacingKnown_) {
    // Columns times spacing in ticks times seconds per tick: 512 columns, 100 ticks apart at 1 us,
    // give 0.0512 s. The column count is widened first so that the product is formed in 64 bits.
    ts.duration = static_cast<double>(std::uint64_t{ts.gridCols} * knownSpacing_) * timebase_;
    LogRecord(logging::status) << daq_texts::kUpdatingDuration << ts.duration << "s (" << knownSpacing_ << ")"
                               << daq_texts::kColumnChangeTail;
    durationParam_->set(ts.duration);
  }
  resetStateUnlessFinished();
}

void DataAcquisitionModule::onGridRowsChanged() {
  acceptGridSize();
  resetStateUnlessFinished();
}

void DataAcquisitionModule::onRowRepetitionChanged() {
  // Waterfall forces row repetition on, even when the caller has just switched the repetition off.
  // Switching waterfall off later does not take the repetition back.
  if (waterfall_ && !triggerSettings_.gridRowRepetition) {
    triggerSettings_.gridRowRepetition = true;
    rowRepetitionParam_->set(1);
  }
  resetStateUnlessFinished();
}

void DataAcquisitionModule::onGridDirectionChanged() {
  triggerSettings_.gridDirection = static_cast<std::int32_t>(gridDirectionParam_->get());
}

// --- spectrum device settings ---------------------------------------------------

void DataAcquisitionModule::adjustColumnsForSpectrum() {
  bool any = false;
  for (const auto& [path, entry] : signalTable()) {
    for (const auto& [key, subscription] : entry.signals) {
      // The pointer is null for a record of another module, while a missing record raises; every
      // entry in the signal table therefore needs some record.
      const DataAcquisitionModuleSigInfo* info = getDaqSigInfo(subscription.info);
      if (info != nullptr && info->frequencyDomain) any = true;
    }
  }
  // Without a frequency-domain signal any column count may stay.
  if (!any) return;
  // Doubling from 4 stops at the last power of two that fits, so 1000 columns become 512 and 512
  // stay. The 64-bit d cannot overflow in the test, as the column count has 32 bits.
  std::uint64_t d = 4;
  while (d * 2 <= triggerSettings_.gridCols) d *= 2;
  if (d == triggerSettings_.gridCols) return;
  triggerSettings_.gridCols = static_cast<std::uint32_t>(d);
  acceptedGridCols_ = triggerSettings_.gridCols;  // fewer columns: the grid only shrinks
  gridColsParam_->set(static_cast<std::int64_t>(d));
  LogRecord(logging::status) << daq_texts::kColumnsForSpectrum << d << ".";
}

void DataAcquisitionModule::forceSpectrumRate() {
  if (!spectrumEnable_) return;
  try {
    for (const auto& [device, infos] : demodInfos_) {
      PlaceholderMap map("device", device);
      for (std::size_t i = 0; i < infos.size(); ++i) {
        // The list is indexed by demodulator number and may contain slots that merely fill gaps;
        // their nodes must not be written.
        if (!infos[i].subscribed) continue;
        map.set("demod", std::to_string(i));
        // A spectrum of complex samples is as wide as their sampling rate, so the requested span
        // is written as the rate.
        session().setDouble(NodePath(map.apply(daq_texts::kDemodRate)), frequencySpan_);
      }
    }
  } catch (const VQAPIException&) {
    // The try block encloses both loops, so the first refused node ends the writing for the
    // remaining demodulators too. The warning replaces the exception, and a restart carries on.
    LogRecord(logging::warning) << daq_texts::kForceFailed;
  }
}

void DataAcquisitionModule::forceSpectrumTimeConstants() {
  if (!spectrumEnable_ || !autoBandwidth_) return;
  try {
    for (const auto& [device, infos] : demodInfos_) {
      PlaceholderMap map("device", device);
      for (std::size_t i = 0; i < infos.size(); ++i) {
        // An order of 0 would divide by zero in the exponent below.
        if (!infos[i].subscribed || infos[i].order == 0) continue;
        const auto order = static_cast<std::uint64_t>(infos[i].order);
        // A filter of order n falls by about 6n dB per octave, so 40 dB take 40/(6n) octaves. The
        // bandwidth is placed that many octaves below a quarter of the span: for 13000 Hz and
        // order 4, 13000 / (4 * 2^1.667) is about 1024 Hz.
        const double bandwidth =
            frequencySpan_ / (4.0 * std::pow(2.0, 40.0 / (6.0 * static_cast<double>(infos[i].order))));
        // The device takes a time constant and not a bandwidth, and the conversion depends on the
        // filter order.
        const double tc = DemodulatorFilter(order).bandwidth3dBToTc(bandwidth);
        map.set("demod", std::to_string(i));
        session().setDouble(NodePath(map.apply(daq_texts::kDemodTimeConstant)), tc);
        LogRecord(logging::status) << "Forcing tc " << tc << "s, order " << order << ", rate " << frequencySpan_
                                   << "Hz.";
      }
    }
  } catch (const VQAPIException&) {
    LogRecord(logging::warning) << daq_texts::kForceFailed;
  }
}

// --- restart ---------------------------------------------------------------------

void DataAcquisitionModule::transferTriggerSettings() {
  TriggerSettings& ts = triggerSettings_;
  // While this flag is up resetState returns at once, so a restart requested by one of the steps
  // below cannot recurse. The guard object lowers it on exceptions as well; otherwise one bad
  // trigger node would block every later restart.
  transferInProgress_ = true;
  struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
  } clearOnExit{transferInProgress_};
  // Kept so that the old node can be released at the end, after the new one has been subscribed.
  const std::string oldPath = ts.triggerPath;
  if (ts.triggerNode.empty()) {
    ts.triggerPath.clear();
  } else {
    const PathSignalPair pair(ts.triggerNode);
    const std::string path = toAsciiLower(pair.path());
    // Checked before triggerPath is assigned: a relative path throws with the former trigger path
    // and its subscription still in place.
    if (path.empty() || path.front() != '/') VQ_THROW(VQAPIException(daq_texts::kTriggerNodeNotAbsolute));
    ts.triggerPath = path;
    ts.source = signalIndexFromNode(pair);
    // The mask has a meaning just for a source of trigger bits; it is zeroed for others so that no
    // mask from an earlier node remains.
    ts.hwTriggerMask = ts.source == kTriggerSourceTriggerBits ? hwTriggerIndexFromNode(pair) : 0;
    applySubscribe(path, kInternalSubscription);
  }
  // A restart with an unchanged node must not drop the subscription it has just requested, hence
  // the comparison.
  if (!oldPath.empty() && oldPath != ts.triggerPath) applyUnsubscribe(oldPath, kInternalSubscription);
  if (ts.type == static_cast<std::uint64_t>(TriggerType::TrackingEdge) ||
      ts.type == static_cast<std::uint64_t>(TriggerType::TrackingPulse)) {
    const std::string lowpass = triggerLowpassPath();
    auto& table = mutableSignalTable();
    // The lowpass node is put into the table once and stays there on later restarts. It is entered
    // as a user subscription with an empty signal text.
    if (table.find(lowpass) == table.end()) {
      SignalEntry entry(lowpass);
      auto [changed, record] = insertSignal(entry, std::string(), kUserSubscription);
      // An empty record, but a record: adjustColumnsForSpectrum asks getDaqSigInfo about each
      // signal in the table, and that raises if the pointer is missing.
      record->info = std::make_shared<DataAcquisitionModuleSigInfo>();
      entry.rebuildConsumers();
      table.emplace(lowpass, std::move(entry));
    }
  }
}

std::string DataAcquisitionModule::triggerLowpassPath() const {
  return PlaceholderMap("device", toAsciiLower(device_)).apply(daq_texts::kTriggerLowpass);
}

// Drops the half-built grid and the queued metadata but leaves gridResults_ alone. The callers
// deal with the finished data themselves: resetState removes the nodes, run() and serveRead()
// empty them.
void DataAcquisitionModule::clearGridState() {
  detail::clearMetaDataQueues(queues_);
  gridAccumulators_.clear();
  currentRow_ = 0;
  repetitionsComplete_ = true;
}

void DataAcquisitionModule::resetState() {
  // Reached again from within transferTriggerSettings, the restart is already under way and must
  // not start over.
  if (transferInProgress_) return;
  TriggerSettings& ts = triggerSettings_;
  if (!ts.triggerPath.empty()) {
    const std::string id = extractDeviceId(ts.triggerPath);
    if (!id.empty()) deviceParam_->set(id);
  }
  // Comes ahead of the cleanup because it can throw, in which case the counters and grids below
  // are untouched. The column count follows it and is thus settled before recording starts anew.
  transferTriggerSettings();
  adjustColumnsForSpectrum();
  gridCount_.store(0);
  gridTriggerCount_.store(0);
  previewFraction_.store(0.0);
  finishedGridCount_.store(0);
  clearGridState();
  gridResults_.clear();
  recordedNodes_.clear();
  spacingKnown_ = false;
  // A value of 1 means that no data has arrived yet: run() holds back resampling until the
  // timestamp exceeds it, except for device family 1.
  lastTimestamp_ = 1;
  continuousStarted_ = false;
  nextContinuousTrigger_ = 0;
  triggerQueue_.clear();
  triggers_.clear();
  frameBudgetFactor_ = 1.0;
  // A restart also switches the module on, in the member and in the parameter.
  enable_ = true;
  enableParam_->set(1);
  if (!device_.empty()) {
    const std::string device = toAsciiLower(device_);
    // The index operator creates an empty list for a device that has none, and the loop then does
    // nothing.
    std::vector<DemodInfo>& infos = demodInfos_[device];
    PlaceholderMap map("device", device);
    for (std::size_t i = 0; i < infos.size(); ++i) {
      if (!infos[i].subscribed) continue;
      map.set("demod", std::to_string(i));
      // Filter settings are read afresh on each restart, so the records of the subscribed
      // demodulators match the device even if they were changed in between.
      infos[i].timeConstant = session().getDouble(NodePath(map.apply(daq_texts::kDemodTimeConstant)));
      infos[i].order = session().getInt(NodePath(map.apply(daq_texts::kDemodOrder)));
    }
  }
  forceSpectrumRate();
  if (!device_.empty()) session().echoDevice(toAsciiLower(device_));
}

// --- subscriptions (module thread) ------------------------------------------------

std::optional<std::shared_ptr<ModuleSigInfo>> DataAcquisitionModule::onSubscribe(const ModuleSignal& signal, int kind) {
  // Internal subscriptions, such as the trigger node or the filter settings requested below, get a
  // record with a name and go no further. They are not parsed as signals and do not touch
  // demodInfos_.
  if (kind == kInternalSubscription) return std::make_shared<DataAcquisitionModuleSigInfo>(signal.signal());
  const PathSignalPair pair(signal.nodePath(), signal.signalText());
  std::optional<std::shared_ptr<DataAcquisitionModuleSigInfo>> parsed = parseSignalInfo(pair);
  // An empty result refuses the signal, and the parser has already logged the reason.
  if (!parsed) return std::nullopt;
  const std::optional<std::uint64_t> demod = demodIndexFromPath(pair.path());
  if (!demod) return std::shared_ptr<ModuleSigInfo>(*parsed);
  // The signal itself is still accepted; just its filter settings go unrecorded. This bound also
  // limits the resize below to 1024 slots.
  if (*demod > kDaqMaxDemodIndex) {
    LogRecord(logging::warning) << "Demodulator index " << *demod << " of " << pair.path()
                                << " is out of range; its filter settings are not followed.";
    return std::shared_ptr<ModuleSigInfo>(*parsed);
  }
  const std::string device = extractDeviceId(pair.path());
  std::vector<DemodInfo>& infos = demodInfos_[device];
  PlaceholderMap map("device", device);
  map.set("demod", std::to_string(*demod));
  // The list grows up to the requested number: subscribing demodulator 3 first creates slots 0 to
  // 3, of which 0 to 2 remain marked as not subscribed. The settings are read for the requested
  // slot alone.
  if (*demod >= infos.size()) {
    infos.resize(*demod + 1);
    infos[*demod].timeConstant = session().getDouble(NodePath(map.apply(daq_texts::kDemodTimeConstant)));
    infos[*demod].order = session().getInt(NodePath(map.apply(daq_texts::kDemodOrder)));
  }
  LogRecord(logging::debug) << "DemodInfos for " << device << ", size = " << infos.size();
  // Several signals may come from one demodulator; the flag makes sure that its three setting
  // nodes are subscribed once.
  if (!infos[*demod].subscribed) {
    infos[*demod].subscribed = true;
    applySubscribe(map.apply(daq_texts::kDemodOrder), kInternalSubscription);
    applySubscribe(map.apply(daq_texts::kDemodTimeConstant), kInternalSubscription);
    applySubscribe(map.apply(daq_texts::kDemodRate), kInternalSubscription);
  }
  return std::shared_ptr<ModuleSigInfo>(*parsed);
}

void DataAcquisitionModule::onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>&, int kind) {
  // Samples the splitter still holds for the node are dropped first, for internal and caller
  // subscriptions alike.
  if (isRootWildcard(signal.nodePath())) {
    demodVectorSplitter_.clear();
  } else {
    demodVectorSplitter_.removePath(PathSignalPair(signal.nodePath(), signal.signalText()));
  }
  // The release of a setting node or the trigger node stops here, so that it cannot clear the flag
  // of a demodulator the caller still uses.
  if (kind == kInternalSubscription) return;
  // Giving up everything clears the flags but keeps the slots, so the recorded filter values stay
  // in the table.
  if (isRootWildcard(signal.toString())) {
    for (auto& [device, infos] : demodInfos_) {
      for (DemodInfo& info : infos) info.subscribed = false;
    }
    return;
  }
  // With a signal text the caller drops a single signal, and others of the same node may still
  // need the filter settings.
  if (!signal.signalText().empty()) return;
  // The caller gave up the node: its demodulator's settings are no longer followed.
  const std::optional<std::uint64_t> demod = demodIndexFromPath(signal.nodePath());
  if (!demod) return;
  auto found = demodInfos_.find(extractDeviceId(signal.nodePath()));
  // Demodulators beyond the table bound were never entered, so they have nothing to release.
  if (found == demodInfos_.end() || *demod >= found->second.size()) return;
  DemodInfo& info = found->second[*demod];
  if (!info.subscribed) return;
  // The counterpart of onSubscribe: the flag goes down and the same three nodes are released, so a
  // later subscription requests them again.
  info.subscribed = false;
  PlaceholderMap map("device", found->first);
  map.set("demod", std::to_string(*demod));
  applyUnsubscribe(map.apply(daq_texts::kDemodOrder), kInternalSubscription);
  applyUnsubscribe(map.apply(daq_texts::kDemodTimeConstant), kInternalSubscription);
  applyUnsubscribe(map.apply(daq_texts::kDemodRate), kInternalSubscription);
}

void DataAcquisitionModule::onFinish() {
  // The path itself is kept. The next restart goes through transferTriggerSettings, which
  // subscribes the trigger node again.
  if (!triggerSettings_.triggerPath.empty()) applyUnsubscribe(triggerSettings_.triggerPath, kInternalSubscription);
}

// --- thread -------------------------------------------------------------------------

void DataAcquisitionModule::setup() {
  BasicCoreModule::setup();
  setModuleThreadPriority(2);
  // The spectrum worker is started after the base setup as a child of the module; the destructor
  // stops it.
  startChild(fftCalc_);
  moduleSave_.startBackground(*this);
}

// Returns 1 when the splitter has consumed a raw event, 0 when an event is ready and 2 when
// nothing came; run() sleeps longer on 2. Pieces left over from an earlier vector go out first,
// since a new poll would use the same event buffer.
int DataAcquisitionModule::pollIdle(std::chrono::milliseconds timeout) {
  VQEvent& event = *eventBuffer_;
  if (!demodVectorSplitter_.emitNext(event)) {
    session().poll(event, timeout);
    demodVectorSplitter_.feed(event);
    // A vector just fed in is split at once, so its first piece replaces the polled event in this
    // same pass.
    demodVectorSplitter_.emitNext(event);
  }
  if (DemodVectorSplitter::consumeRaw(event)) return 1;
  return isEventFilled(event) ? 0 : 2;
}

void DataAcquisitionModule::run() {
  processCommands();
  if (clearHistory_) {
    {
      // The nodes are emptied and not removed, so their paths stay in the tree. The grid state is
      // cleared with them, as a half-built grid would otherwise refer to data that is gone. The
      // parameter is set after the lock has been released.
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (!gridResults_.empty()) {
        for (auto& [path, node] : gridResults_) {
          if (node) node->resize(0);
        }
        clearGridState();
      }
      clearHistory_ = false;
    }
    clearhistoryParam_->set(0);
  }
  if (finished_.load()) {
    // The parameter is written just when it is not yet 0, so an idle module does not set it on
    // every pass.
    if (triggeredParam_->get() != 0) {
      triggeredSeen_ = false;
      triggeredParam_->set(0);
    }
    const int polled = pollIdle(kIdlePollTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(polled == 2 ? 20 : 1));
  } else {
    // The three steps feed each other and keep this order: intake fills the record buffers,
    // resampling turns triggered windows into frames, and assembly puts the frames into the grids.
    recordData();
    if (lastTimestamp_ > 1 || deviceFamily_ == 1) resampleTriggerFrames();
    assembleFrames();
    const VQEvent& event = *eventBuffer_;
    // Sleeps just when the last poll brought nothing, which avoids a busy loop while letting a
    // backlog drain without delay.
    if (event.valueType == 0 || event.count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto deviceType = [this] { return deviceType_; };
  // Runs before serveRead, which swaps the grids out to the reader and would leave nothing to
  // save.
  moduleSave_.saveIfRequested(gridResults_, deviceType);
  serveRead();
}

double DataAcquisitionModule::doProgress() {
  const TriggerSettings& ts = triggerSettings_;
  // Both factors are widened first, so the product is formed in 64 bits.
  const std::uint64_t product = std::uint64_t{ts.gridRows} * std::uint64_t{ts.gridRepetitions};
  // The product as a 32-bit count; one that wraps to 0 would make the
  // progress NaN, so the whole product is taken then.
  const auto perGrid = static_cast<std::uint32_t>(product);
  const double denominator = perGrid != 0 ? static_cast<double>(perGrid) : static_cast<double>(product);
  // Triggers recorded in the current grid plus the share of the running one, over the triggers a
  // grid needs. For 10 rows and 2 repetitions, 5 triggers and a share of 0.5 give 5.5 / 20 =
  // 0.275.
  const double inGrid = (static_cast<double>(gridTriggerCount_.load()) + previewFraction_.load()) / denominator;
  // An endless recording has no total, so it shows the current grid alone. Otherwise finished
  // grids count in full: one finished grid of two and 0.275 in the next give 0.6375.
  if (endless_) return std::min(inGrid, 1.0);
  return std::min((inGrid + static_cast<double>(finishedGridCount_.load())) / static_cast<double>(ts.count), 1.0);
}

// --- read hand-over -------------------------------------------------------------------

void DataAcquisitionModule::serveRead() {
  // The save on read runs without the transfer lock: a reader that gives up
  // meanwhile withdraws its request, and the grids stay for the next read.
  const auto save = [this] {
    const auto deviceType = [this] { return deviceType_; };
    moduleSave_.saveOnRead(gridResults_, deviceType);
  };
  serveTransfer(
      [this](CoreNodeTree& target) {
        target.clear();
        // The swap hands the grids over without copying their data. The target is cleared first,
        // so gridResults_ is empty afterwards.
        target.swap(gridResults_);
        for (const auto& [path, node] : target) {
          if (!node || node->chunkCount() == 0) continue;
          const std::shared_ptr<ChunkHeader> header = node->lastChunkHeader();
          // An unfinished last chunk is copied back so that recording goes on in it while the
          // reader has its own snapshot. With endless and overwrite, a finished chunk is copied
          // back too, as it will be written again.
          if (!header->isFinished() || (endless_ && overwrite_)) gridResults_.emplace(path, node->cloneLastChunk());
        }
        // After the recording has ended nothing will continue the copied chunks. They are emptied,
        // which keeps the next read from delivering the same data twice.
        if (finished_.load()) {
          for (auto& [path, node] : gridResults_) node->resize(0);
          clearGridState();
        }
      },
      save);
}

void DataAcquisitionModule::readSpecifics(CoreNodeTree& nodes) {
  if (isStopping() || stopRequested()) return;
  // Waits until the module thread hands the grids over in serveRead or the timeout expires. The
  // caller therefore depends on run() being cycled.
  const bool served = requestTransfer(nodes, kReadTimeout);
  // Asked again after the wait, because the module may have been stopped meanwhile; an unserved
  // read is then expected and gets a warning, not the timeout exception.
  if (isStopping() || stopRequested()) {
    if (!served) LogRecord(logging::warning) << daq_texts::kReadThreadExited;
    return;
  }
  if (!served) VQ_THROW(VQAPIException(daq_texts::kReadTimeout));
}

void DataAcquisitionModule::saveSpecifics(const std::string& fileName) { moduleSave_.saveWithName(fileName); }

void DataAcquisitionModule::saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name,
                                               const ModuleSaveSettings& settings, const DeviceType& deviceType) {
  moduleSave_.saveNodes(nodes, name, settings, deviceType);
}

}  // namespace vantrel
