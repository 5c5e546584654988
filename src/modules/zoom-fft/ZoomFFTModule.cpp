/*
 * Runs zoom FFTs on subscribed demodulators and hands the spectra to readers and to the save
 * machinery. The module thread loops through run(): commands first, then one poll, whose samples
 * go to the transform stored under the event's path and whose filter settings restart that
 * transform. Finished transforms are published into resultTree_, with two path sets recording what
 * changed since the last read and which full spectra are still unread. While running, a reader
 * obtains the tree through a transfer that the loop serves; after the finish it copies the tree
 * directly, which is why resultsMutex_ guards it.
 */
#include "modules/zoom-fft/ZoomFFTModule.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include <boost/regex.hpp>

#include "api/common/ErrorCodes.hpp"
#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/zoom-fft/BinaryFFT.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/AsciiText.hpp"
#include "utils/ClassicRegex.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {

namespace {

constexpr auto kZoomIdleSleep = std::chrono::milliseconds(10);
constexpr auto kZoomEmptyPollSleep = std::chrono::milliseconds(1);
// An overlap of 1 would make a spectrum due after zero new samples. At 0.99 a length of 32768
// still waits for about 328.
constexpr double kMaxOverlap = 0.99;

// Node path templates of one demodulator.
constexpr const char* kDemodBranch = "/$device$/demods";
// Filled in with the lower-case device, this is also the key of ffts_ and resultTree_; it must
// match the lower-cased path of an incoming event exactly.
constexpr const char* kDemodSample = "/$device$/demods/$demod$/sample";
constexpr const char* kDemodOrder = "/$device$/demods/$demod$/order";
constexpr const char* kDemodTimeConstant = "/$device$/demods/$demod$/timeconstant";
constexpr const char* kDeviceRoot = "/$device$/";

constexpr const char* kNoDevice = "No device available. Will use default value.";
constexpr const char* kFlushFailed = "Flush command failed.";
constexpr const char* kReadThreadExited = "Thread exited during transfer lock of zoom FFT.";
constexpr const char* kReadTimeoutText = "Timeout during read.";

const boost::regex& zoomSamplePathExpression() {
  // Compiled once on first use and never destroyed, so it stays usable during program exit. For
  // "/dev100/demods/3/sample" group 1 is "/dev100/demods/3/" and group 2 is "3".
  static const auto& expression = *new const boost::regex(
      classicRegex<boost::regex>("(\\/dev[0-9]+\\/demods\\/([0-9]+)\\/)sample$", boost::regex::icase));
  return expression;
}

ModuleParamLimits<std::int64_t> zoomBitLimits() {
  ModuleParamLimits<std::int64_t> limits;
  limits.min = 0;
  // The same bound the BinaryFFT constructor enforces by throwing. At 2^24 points the ring alone
  // takes 256 MiB, at 16 bytes per complex value.
  limits.max = static_cast<std::int64_t>(zoom_fft::kMaxBit);
  return limits;
}

}  // namespace

ZoomFFTModule::ZoomFFTModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                             const std::string& extraText)
    : BasicCoreModule(kModuleName, carrier, session, directory, extraText),
      pollEvent_(std::make_shared<VQEvent>()),
      demods_(8),
      save_(carrier, extraText, *this, directoryMember(), module_save_names::kZoomFFT) {
  clearEvent(*pollEvent_);
  ModuleParamFactory factory = paramFactory();
  const auto restartCallback = ModuleParamFactory::memberCallback(this, &ZoomFFTModule::restart);
  // The handle is kept because onSubscribe() sets the device from the subscribed path;
  // overlapParam_ below is kept for writing back a clamped value.
  deviceParam_ =
      factory.makeParam<ModuleParamString>("device", std::string(), bindTo(device_),
                                           ModuleParamFactory::memberCallback(this, &ZoomFFTModule::onDeviceChanged));
  factory.makeParam<ModuleParamInt>("bit", std::int64_t{15}, bindTo(bit_), restartCallback, zoomBitLimits());
  overlapParam_ = factory.makeParam<ModuleParamDouble>(
      "overlap", 0.0, bindTo(overlap_), ModuleParamFactory::memberCallback(this, &ZoomFFTModule::onOverlapChanged));
  factory.makeParam<ModuleParamInt>("mode", std::int64_t{0}, bindTo(mode_), restartCallback);
  // This parameter and "endless" have no restart callback: publish() consults them at each full
  // spectrum, so a change acts on the current run without discarding its data.
  factory.makeParam<ModuleParamInt>("loopcount", std::int64_t{1}, bindTo(loopCount_), ModuleParam::Callback{});
  factory.makeParam<ModuleParamInt>("endless", std::int64_t{0}, bindTo(endless_), ModuleParam::Callback{});
  factory.makeParam<ModuleParamInt>("absolute", std::int64_t{0}, bindTo(absolute_), restartCallback);
  factory.makeParam<ModuleParamDouble>("settling/time", 0.0, bindTo(settlingTime_), restartCallback);
  factory.makeParam<ModuleParamDouble>("settling/tc", 0.0, bindTo(settlingTc_), restartCallback);
  factory.makeParam<ModuleParamInt>("window", std::int64_t{1}, bindTo(window_), restartCallback);
}

ZoomFFTModule::~ZoomFFTModule() = default;

std::string ZoomFFTModule::lowerDevice() const { return toAsciiLower(device_); }

void ZoomFFTModule::setup() {
  BasicCoreModule::setup();
  setModuleThreadPriority(2);
  save_.startBackground(*this);
}

// --- parameter callbacks (module thread) -------------------------------------

void ZoomFFTModule::onDeviceChanged() {
  // Without a device the previous timebase and device type stay in place; run() does not poll in
  // that state.
  if (device_.empty()) {
    LogRecord(logging::warning) << kNoDevice;
  } else {
    const PlaceholderMap map("device", device_);
    // Must precede the restart, because resetState() passes timebase_ on to the new transforms,
    // where it turns ticks into seconds.
    timebase_ = session().getTimeBase(map.apply(kDeviceRoot));
    deviceType_ = getDeviceType(device_);
  }
  restart();
}

void ZoomFFTModule::onOverlapChanged() {
  // 1.5 becomes 0.99 and -1 becomes 0. The corrected value is written back so that the parameter
  // agrees with what the transforms use.
  const double clamped = std::clamp(overlap_, 0.0, kMaxOverlap);
  if (clamped != overlap_ || std::isnan(overlap_)) {
    // NaN is no overlap at all.
    overlap_ = std::isnan(overlap_) ? 0.0 : clamped;
    overlapParam_->setSilent(overlap_);
  }
  restart();
}

void ZoomFFTModule::resetState() {
  // An execute of the finished module, which polled nothing while finished:
  // what the device streamed until now (the pause, the end of the last run)
  // is no sample of the new run. The sync drops it, before the results lock.
  if (finished_.load()) flush();
  // Held over the whole rebuild, so that a read of the finished results cannot copy a tree that is
  // being cleared.
  std::lock_guard<std::mutex> lock(resultsMutex_);
  progress_.store(0.0);
  ffts_.clear();
  if (!device_.empty()) {
    const std::string device = lowerDevice();
    PlaceholderMap map("device", device);
    for (std::size_t i = 0; i < demods_.size(); ++i) {
      DemodInfo& info = demods_[i];
      // Transforms exist just for demodulators marked as subscribed; events of others find no
      // entry in ffts_ and are dropped.
      if (!info.subscribed) continue;
      map.set("demod", std::to_string(i));
      // Starting values of the filter; later changes arrive as events and are applied by
      // processSetting().
      info.timeConstant = session().getDouble(NodePath(map.apply(kDemodTimeConstant)));
      info.order = session().getInt(NodePath(map.apply(kDemodOrder)));
      detail::BinaryFFTSettings settings;
      settings.bit = bit_;
      settings.mode = mode_;
      settings.absolute = absolute_;
      settings.overlap = overlap_;
      settings.demod = i;
      settings.timeConstant = info.timeConstant;
      settings.order = static_cast<std::uint64_t>(info.order);
      settings.timebase = timebase_;
      settings.window = window_;
      ffts_.emplace(map.apply(kDemodSample), std::make_shared<detail::BinaryFFT>(settings));
      LogRecord(logging::debug) << "Will execute zoomFFT on following demodulator " << i;
    }
    // For device dev100 this is "/dev100/demods", the prefix processSetting() uses to recognise
    // events of this device's demodulators.
    demodPrefix_ = map.apply(kDemodBranch);
  }
  // The tree and the two path sets describe the same spectra and have to be cleared together: a
  // path left in unreadFull_ would make the first preview open an additional chunk.
  resultTree_.clear();
  updatedSinceRead_.clear();
  unreadFull_.clear();
  completed_ = 0;
}

// --- subscriptions (module thread) -------------------------------------------

void ZoomFFTModule::flush() {
  try {
    session().sync();
  } catch (const VQAPIException& e) {
    // A server that did not answer in time would not answer the subscribe
    // either: the command ends here instead of waiting for it as well.
    if (e.getCode() == static_cast<std::int32_t>(result_code::kTimeout)) throw;
    // Other API errors cost only the cleanup of old data, so the command carries on after the
    // warning.
    LogRecord(logging::warning) << kFlushFailed;
  }
}

std::optional<std::uint32_t> ZoomFFTModule::demodOfSamplePath(const std::string& path, std::string& device) const {
  // Set before the match, so the caller gets the device even when the path names no demodulator
  // sample; onSubscribe() relies on that.
  device = extractDeviceId(path);
  boost::smatch match;
  if (!boost::regex_match(path, match, zoomSamplePathExpression())) return std::nullopt;
  LogRecord(logging::status) << "what1: " << match.str(1) << ", what2: " << match.str(2);
  if (!match[1].matched || !match[2].matched) return std::nullopt;
  const std::string digits = match.str(2);
  std::uint32_t d = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  // Three rejections: a number too large for 32 bits, leftover characters, and an index above the
  // limit. The limit also bounds the resize in onSubscribe().
  if (error != std::errc() || end != digits.data() + digits.size() || d > kMaxDemodIndex) {
    LogRecord(logging::warning) << "Demodulator index " << digits << " of " << path << " is out of range; ignored.";
    return std::nullopt;
  }
  return d;
}

std::optional<std::shared_ptr<ModuleSigInfo>> ZoomFFTModule::onSubscribe(const ModuleSignal& signal, int kind) {
  // The order and time constant subscriptions made below carry this kind; they must not be taken
  // for a demodulator chosen by the user. The result is an engaged optional holding a null
  // pointer, which differs from nullopt.
  if (kind == kInternalSubscription) return std::shared_ptr<ModuleSigInfo>();
  std::string device;
  const std::optional<std::uint32_t> demod = demodOfSamplePath(signal.nodePath(), device);
  // Runs the device callback (and a restart) when the device is a new one.
  if (!device.empty()) deviceParam_->set(device);
  if (!demod) return std::shared_ptr<ModuleSigInfo>();
  // The list grows on demand and keeps its size: index 9 extends the initial 8 entries to 10.
  if (demods_.size() <= *demod) demods_.resize(*demod + 1);
  // Marking builds no transform; resetState() does that when it next walks the list.
  demods_[*demod].subscribed = true;
  PlaceholderMap map("device", lowerDevice());
  map.set("demod", std::to_string(*demod));
  applySubscribe(map.apply(kDemodOrder), kInternalSubscription);
  applySubscribe(map.apply(kDemodTimeConstant), kInternalSubscription);
  return std::shared_ptr<ModuleSigInfo>();
}

void ZoomFFTModule::onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>&, int kind) {
  if (kind == kInternalSubscription || isRootWildcard(signal.toString())) return;
  std::string device;
  const std::optional<std::uint32_t> demod = demodOfSamplePath(signal.nodePath(), device);
  if (!demod || *demod >= demods_.size()) return;
  // The framework reports a released node once per released signal and once
  // more for the node: the filter nodes are given up on the first report.
  if (!demods_[*demod].subscribed) return;
  // Clears the mark alone. A transform already in ffts_ stays until the next resetState().
  demods_[*demod].subscribed = false;
  PlaceholderMap map("device", device);
  map.set("demod", std::to_string(*demod));
  applyUnsubscribe(map.apply(kDemodOrder), kInternalSubscription);
  applyUnsubscribe(map.apply(kDemodTimeConstant), kInternalSubscription);
}

// --- module thread step -------------------------------------------------------

void ZoomFFTModule::run() {
  // Commands come first, so that a changed parameter or a restart takes effect before the next
  // event is handled.
  processCommands();
  // A finished module stops polling but not looping: saves and reads below are still served in
  // idle passes.
  if (finished_.load() || device_.empty()) {
    std::this_thread::sleep_for(kZoomIdleSleep);
  } else {
    VQEvent& event = *pollEvent_;
    session().poll(event, kPollTimeout);
    if (isEventFilled(event)) {
      const std::string path = lowerCaseEventPath(event);
      if (event.valueType == VqValueType::DemodSample) {
        processSamples(event, path);
      } else {
        processSetting(event, path);
      }
    }
    // Keeps the loop from spinning if a poll comes back empty early.
    if (event.valueType == 0 || event.count == 0) std::this_thread::sleep_for(kZoomEmptyPollSleep);
  }
  const auto deviceType = [this] { return deviceType_; };
  save_.saveIfRequested(resultTree_, deviceType);
  serveRead();
}

void ZoomFFTModule::processSamples(const VQEvent& event, const std::string& path) {
  auto it = ffts_.find(path);
  // Samples of a path without a transform, such as one subscribed after the last rebuild, are
  // ignored.
  if (it == ffts_.end()) return;
  const std::uint8_t* values = checkedEventValues(event, sizeof(CoreDemodSample));
  const std::size_t n = event.count;
  if (values == nullptr || n == 0) return;
  std::vector<CoreDemodSample>& samples = scratch_;
  samples.resize(n);
  // Copied byte by byte into a reused buffer, so the event's bytes need no particular alignment
  // and a steady stream causes no new allocation.
  std::memcpy(static_cast<void*>(samples.data()), values, n * sizeof(CoreDemodSample));
  detail::BinaryFFT& fft = *it->second;
  // Spans both the transform and publish(), because fill() writes straight into the tree that a
  // finished read copies.
  std::lock_guard<std::mutex> lock(resultsMutex_);
  if (fft.process(samples.data(), n)) publish(path, fft, samples[n - 1].timestamp);
}

void ZoomFFTModule::publish(const std::string& path, detail::BinaryFFT& fft, std::uint64_t lastTimestamp) {
  using SpectrumNode = vqData<CoreSpectrumWave>;
  auto found = resultTree_.find(path);
  if (found == resultTree_.end()) {
    auto made = std::make_shared<SpectrumNode>(true);
    made->setMarked(true);
    made->setEquisampled(true);
    found = resultTree_.emplace(path, made).first;
  }
  updatedSinceRead_.insert(path);
  auto& node = static_cast<SpectrumNode&>(*found->second);
  // A full spectrum no read has taken is kept: the next spectrum of the
  // demodulator, a full one or the preview of a restart, opens a chunk.
  if (node.empty() || unreadFull_.contains(path)) node.growBy(1);
  auto& chunk = node.lastChunk();
  // A chunk holds one wave, which later previews overwrite: the 32-point preview replaces the
  // 16-point one in place, and fill() adjusts the size.
  if (chunk.samples.empty()) chunk.samples.emplace_back(1, fft.fftLength());
  CoreSpectrumWave& wave = chunk.samples.back();
  fft.fill(wave);
  lastDataTimestamp_.store(lastTimestamp);
  node.setLastTimestamp(lastTimestamp);
  // A 16384-point preview of a 32768-point run reports 0.5; a full spectrum reports 1.
  progress_.store(static_cast<double>(fft.fftLength()) / static_cast<double>(fft.capacity()));
  if (!fft.complete()) {
    // The chunk opened above now holds a preview, so the following ones may overwrite it. Without
    // the erase each preview would add another chunk.
    unreadFull_.erase(path);
  } else {
    unreadFull_.insert(path);
    // Counts full spectra of all demodulators together: with a loop count of 4 and two
    // demodulators the run ends after four spectra in total, not four each.
    ++completed_;
    if (!endless_ && completed_ >= loopCount_) {
      // Last: a caller who sees the module finished reads its final progress.
      finished_.exchange(true);
      if (finishObserver_) finishObserver_();
      LogRecord(logging::status) << "Finished loop " << completed_ << " out of " << loopCount_;
    }
  }
  // Called with resultsMutex_ held, like finishObserver_ above. An observer must not take that
  // mutex itself, which a read of a finished module does.
  if (observer_) observer_(path, wave);
}

void ZoomFFTModule::processSetting(const VQEvent& event, const std::string& path) {
  if (demodPrefix_.empty() || path.compare(0, demodPrefix_.size(), demodPrefix_) != 0) return;
  const std::vector<std::string> parts = splitNodePath(path);
  // The leading slash yields an empty first part: "/dev100/demods/3/order" splits into "",
  // "dev100", "demods", "3" and "order", which puts the index at 3 and the leaf at 4. Deeper or
  // shorter paths are no filter settings.
  if (parts.size() != 5) return;
  PlaceholderMap map("demodpath", demodPrefix_);
  map.set("demod", parts[3]);
  auto it = ffts_.find(map.apply("$demodpath$/$demod$/sample"));
  if (it == ffts_.end()) return;
  detail::BinaryFFT& fft = *it->second;
  const std::string& leaf = parts[4];
  try {
    if (leaf == "timeconstant") {
      vqData<CoreDouble> node(false);
      node.resize(1);
      node.appendData(event);
      fft.setTimeConstant(node.lastValue().value);
    } else if (leaf == "order") {
      vqData<CoreInteger> node(false);
      node.resize(1);
      node.appendData(event);
      fft.setOrder(static_cast<std::uint64_t>(node.lastValue().value));
    } else if (leaf != "rate") {
      return;
    }
  } catch (const VQException& e) {
    // A value of another type than the node's: the filter settings stay.
    LogRecord(logging::warning) << formatExceptionMessage(e);
  }
  // Samples taken before and after a change must not share one block, so the previews start over
  // with an empty ring.
  fft.reset();
}

// --- reading ------------------------------------------------------------------

void ZoomFFTModule::serveRead() {
  serveTransfer([this](CoreNodeTree& target) {
    const auto deviceType = [this] { return deviceType_; };
    // Saving comes before the swap below, which takes the results out of the module's tree.
    save_.saveOnRead(resultTree_, deviceType);
    std::lock_guard<std::mutex> results(resultsMutex_);
    // A finished run is copied, not moved, so repeated reads return the same spectra.
    if (finished_.load()) {
      copyFinishedResults(target);
      return;
    }
    target.clear();
    target.swap(resultTree_);
    // A spectrum still growing stays with the module, which goes on
    // updating it; the reader has its own copy.
    for (auto it = target.begin(); it != target.end();) {
      // Full unread spectra leave with the reader, while a preview's last chunk is cloned back for
      // further updates. The clone has to be made before the erase that may follow, since that
      // drops the entry from the reader's tree.
      if (it->second && !unreadFull_.contains(it->first)) resultTree_[it->first] = it->second->cloneLastChunk();
      // Kept back by the last read and not updated since: the reader has it.
      it = updatedSinceRead_.contains(it->first) ? std::next(it) : target.erase(it);
    }
    updatedSinceRead_.clear();
    unreadFull_.clear();
  });
}

void ZoomFFTModule::copyFinishedResults(CoreNodeTree& target) const {
  // Copying a tree onto itself is pointless, and the loop below would then be erasing from the
  // source. The callers hold resultsMutex_.
  if (&resultTree_ == &target) return;
  resultTree_.copyAllOver(target);
  // The spectra of a demodulator this run did not transform (an earlier
  // run's, left by an earlier read) go; the other entries stay.
  for (auto it = target.begin(); it != target.end();) {
    // The cast limits removal to spectrum nodes; entries of another type in the reader's tree are
    // left alone even if this run has no such path.
    const bool earlierRun = dynamic_cast<const vqData<CoreSpectrumWave>*>(it->second.get()) != nullptr &&
                            resultTree_.find(it->first) == resultTree_.end();
    it = earlierRun ? target.erase(it) : std::next(it);
  }
}

void ZoomFFTModule::readSpecifics(CoreNodeTree& nodes) {
  // No help from the module thread is needed here, so the read returns at once instead of waiting
  // for a transfer.
  if (finished_.load()) {
    std::lock_guard<std::mutex> lock(resultsMutex_);
    copyFinishedResults(nodes);
    return;
  }
  if (stopRequested()) return;
  // Blocks the calling thread until serveRead() has filled the nodes or the timeout passes.
  const bool served = requestTransfer(nodes, kReadTimeout);
  // Tested before the outcome of the transfer, so that a module being stopped ends the read with a
  // warning and not with a timeout exception.
  if (stopRequested()) {
    LogRecord(logging::warning) << kReadThreadExited;
  } else if (!served) {
    VQ_THROW(VQAPIException(kReadTimeoutText));
  }
}

void ZoomFFTModule::saveSpecifics(const std::string& fileName) { save_.saveWithName(fileName); }

}  // namespace vantrel
