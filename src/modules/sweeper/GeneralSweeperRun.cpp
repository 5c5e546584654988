// The general sweeper's module thread: one event per step moves the sweep's
// state machine (apply a point, await the device's confirmation, collect the
// settled samples, record, advance), the writes of a point to the devices,
// the AWG-stepped variant, and the service of reads and saves.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include <boost/regex.hpp>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "logging/Logging.hpp"
#include "modules/sweeper/GeneralSweeper.hpp"
#include "modules/sweeper/SweepTicks.hpp"
#include "modules/sweeper/SweeperConstants.hpp"
#include "modules/sweeper/SweeperTexts.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/AsciiText.hpp"
#include "utils/ClassicRegex.hpp"
#include "utils/NumericConversion.hpp"
#include "utils/PlaceholderMap.hpp"
#include "utils/RawBytes.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel::detail {

namespace {

// Drives a running sweep from polled events: a step of run() serves posted commands, polls one
// event, matches it to its signal's statistics and hands it to the state machine, then serves
// saves and reads. Applying a point writes ranges, filters and the grid value, then waits for a
// confirmed frequency, a first sample or an AWG trigger, which dates the point in device time.
// Samples past the settled time are averaged per signal, and the scan moves on once the slowest
// counted signal has completed the point. run_ carries the position between steps: scanPosition
// trails each counted signal's pointIndex, which trails pointsStarted. Results are touched under
// their mutex, the rest on the module thread.
constexpr auto kSweepPollTimeout = std::chrono::milliseconds(500);
constexpr auto kFinishedSleep = std::chrono::milliseconds(10);
constexpr auto kEmptyPollSleep = std::chrono::milliseconds(1);
constexpr double kSuppressionGridLimit = 10.0;
constexpr double kSuppressionPeriod = 10.0;  // seconds of device time
// Stands in for a range of 0 in the frequency limit rows, so that stepImpedanceRanges does not
// write 0 as the minimum range.
constexpr double kMinRange = 1e-7;
constexpr double kNudge = 1.01;
constexpr double kElapsedForSpeed = 10.0;
constexpr double kAwgDuration = 100.0;
// The step counter sits above this bit of the 32-bit trigger word, which leaves it 14 bits, so it
// can count to 16383.
constexpr unsigned kAwgCounterShift = 18;
// Sizes and offsets in bytes of the raw sample records, which are read in place without a struct.
// They must match the layout the events arrive in, since a wrong size would shift each record
// after the first.
constexpr std::size_t kDemodBytes = 64;
constexpr std::size_t kImpedanceBytes = 80;
constexpr std::size_t kCounterBytes = 16;
constexpr std::size_t kFrequencyOffset = 24;
constexpr std::size_t kDemodTriggerOffset = 44;
constexpr std::size_t kCounterTriggerOffset = 12;

const boost::regex& oscillatorFrequencyExpression() {
  // Allocated once and not destroyed, so the expression stays usable while other static objects
  // are torn down. For "/dev1234/oscs/2/freq" group 2 is "dev1234" and group 3 is "2"; group 1 is
  // the prefix up to the last slash.
  static const auto& e = *new const boost::regex(
      classicRegex<boost::regex>("(\\/(dev[0-9]+)\\/oscs\\/([0-9]+)\\/)freq$", boost::regex::icase));
  return e;
}

// The event's last value through a one-chunk node of the payload.
template <class Payload>
auto lastEventValue(const VQEvent& event) {
  vqData<Payload> node(false);
  node.resize(1);
  node.appendData(event);
  return node.lastValue().value;
}

std::string absolutePath(const std::string& device, const std::string& relative) {
  // A relative path is put under the device, so "oscs/0/freq" on dev1234 becomes
  // "/dev1234/oscs/0/freq". A path with a leading slash is kept as it is apart from its
  // placeholders.
  PlaceholderMap map("device", device);
  if (!relative.empty() && relative.front() == '/') return map.apply(relative);
  return map.apply("/$device$/" + relative);
}

// Calls write(map) for every demodulator a device's sample or an impedance
// unit uses, the map naming the device and the demodulator's index.
template <class Write>
void forEachUsedDemod(const std::vector<DeviceEntry>& entries, Write&& write) {
  for (const DeviceEntry& device : entries) {
    PlaceholderMap map("device", device.device);
    // k counts the skipped demodulators too, because it is also the index in the node path.
    for (std::size_t k = 0; k < device.demods.size(); ++k) {
      const DemodInfo& d = device.demods[k];
      if (!d.subscribed && !d.usedByImpedance) continue;
      map.set("demod", std::to_string(k));
      write(map);
    }
  }
}

}  // namespace

using sweeper::saturatingAdd;
using sweeper::ticksOf;

// --- device writes ------------------------------------------------------------------

void GeneralSweeper::setDoubleOnAll(const std::string& relative, double value) {
  for (const DeviceEntry& e : devices_.entries) session().setDouble(NodePath(absolutePath(e.device, relative)), value);
}
// For writes whose completion the step does not rely on. A fast sweep's grid value, for example,
// is confirmed later by detectFrequencyChange from the devices' own data.
void GeneralSweeper::setDoubleOnAllNoWait(const std::string& relative, double value) {
  for (const DeviceEntry& e : devices_.entries) {
    session().asyncSetDouble(NodePath(absolutePath(e.device, relative)), value);
  }
}
void GeneralSweeper::setIntOnAll(const std::string& relative, std::int64_t value) {
  for (const DeviceEntry& e : devices_.entries) session().setInt(NodePath(absolutePath(e.device, relative)), value);
}
void GeneralSweeper::setIntOnAllNoWait(const std::string& relative, std::int64_t value) {
  for (const DeviceEntry& e : devices_.entries)
    session().asyncSetInt(NodePath(absolutePath(e.device, relative)), value);
}
void GeneralSweeper::setGridValueConfirmed(const std::string& relative, double value) {
  for (const DeviceEntry& e : devices_.entries) {
    const NodePath path(absolutePath(e.device, relative));
    if (e.isTq2) {
      session().setDouble(path, value);
      session().echoDevice(e.device);
      session().getAsEvent(path);
    } else {
      session().syncSetDouble(path, value);
    }
  }
}
void GeneralSweeper::echoAllDevices() {
  for (const DeviceEntry& e : devices_.entries) session().echoDevice(e.device);
}

// --- the step ------------------------------------------------------------------------

void GeneralSweeper::run() {
  // Commands go first, so a parameter change or a new execute posted since the last step takes
  // effect before another event is interpreted under the old plan.
  processCommands();
  if (plan_.learnPending && !finished_.load()) {
    // Cleared before the call because learnPaths may raise it again when a command interrupts it.
    // The estimate then waits for the step that completes the learning.
    plan_.learnPending = false;
    learnPaths();
    // Learned to its end (not left for a posted command): the sweep starts.
    if (!plan_.learnPending) startEstimate();
  }
  if (settings_.clearHistoryRequested) {
    {
      std::lock_guard<std::mutex> lock(results_.mutex);
      if (!results_.tree.empty()) results_.tree.trimHistory(0);
    }
    settings_.clearHistoryRequested = false;
    // Back to 0 without planning the sweep anew a second time.
    paramNodes_.clearHistory->setSilent(0);
  }
  // A finished sweep no longer polls, but the steps go on so that commands, saves and reads are
  // still served. The sleep keeps this idle loop from spinning.
  if (finished_.load()) {
    std::this_thread::sleep_for(kFinishedSleep);
  } else {
    // One buffer serves the whole step: the state machine and its helpers read signals_.event
    // again instead of taking a copy, so its content must last until the step is through with it.
    VQEvent& event = *signals_.event;
    session().poll(event, kSweepPollTimeout);
    if (!isEventFilled(event)) {
      std::this_thread::sleep_for(kEmptyPollSleep);
    } else if (plan_.ready) {
      const std::string path = lowerCaseEventPath(event);
      std::shared_ptr<EventStatistics> entry;
      auto it = signals_.byPath.find(path);
      if (it != signals_.byPath.end()) {
        // updateStatsList runs for each unknown path in any state, and a signal it creates is
        // processed with this same event. Only when it creates none, and a frequency is awaited,
        // is the event tried as the grid node's confirmation.
        entry = it->second;
      } else if (!updateStatsList(path, entry) && run_.state == SweepState::AwaitFrequency &&
                 endsWithIgnoreAsciiCase(path, settings_.gridNode)) {
        boost::smatch match;
        if (boost::regex_search(path, match, oscillatorFrequencyExpression())) {
          const std::string id = match.str(2);
          std::uint64_t oscillator = 0;
          const std::string digits = match.str(3);
          std::from_chars(digits.data(), digits.data() + digits.size(), oscillator);
          DeviceEntry* device = findEntry(id);
          if (device == nullptr && !devices_.entries.empty()) device = &devices_.entries.front();
          if (device != nullptr) {
            const bool confirmed = detectFrequencyChange(event, oscillator, *device, run_.targetFrequency);
            LogRecord(logging::debug) << "Oscillator " << oscillator << " on device " << id << " result " << confirmed;
          }
        }
      }
      if (entry) {
        // A signal without timestamps borrows the time of the latest demodulator samples, so that
        // its values can be held against a point's settled time. Until such samples have been seen
        // that time is 0.
        if (!entry->isTimestamped()) {
          entry->setLastTimestamp(run_.lastDemodTimestamp);
        } else if (event.valueType == VqValueType::DemodSample) {
          run_.lastDemodTimestamp = entry->lastTimestamp();
        }
        DeviceEntry& device = entryOf(*entry);
        stepStateMachine(path, *entry);
        // A low-frequency point can outlast the suppression period, so the suppression is renewed
        // while the point is still being collected and not just when it is applied. The size test
        // guards the access to the grid.
        if (plan_.fastMode && !device.imps.empty() && run_.currentPoint < points_.grid.size() &&
            points_.grid[run_.currentPoint] < kSuppressionGridLimit && entry->lastTimestamp() >= device.suppressDue) {
          applyImpedanceSuppression(device, entry->lastTimestamp());
        }
      }
    }
  }
  // Saving needs a device type, so nothing is saved while no device has been accepted.
  if (!devices_.types.empty()) {
    const DeviceType type = devices_.types.front();
    std::lock_guard<std::mutex> lock(results_.mutex);
    save_.saveIfRequested(results_.tree.nodes(), [type] { return type; });
  }
  serveRead();
}

// The reference points into devices_.entries and is valid only until the device list is rebuilt.
// An index beyond the list throws.
DeviceEntry& GeneralSweeper::entryOf(const EventStatistics& entry) { return devices_.entries.at(entry.deviceIndex()); }

void GeneralSweeper::serveRead() {
  serveTransfer([this](CoreNodeTree& target) {
    const DeviceType type = devices_.types.empty() ? DeviceType() : devices_.types.front();
    std::lock_guard<std::mutex> results(results_.mutex);
    // The save comes before moveTo, which takes the waves out of the tree and would leave nothing
    // to write.
    save_.saveOnRead(results_.tree.nodes(), [type] { return type; });
    target.clear();
    results_.tree.moveTo(target, !finished_.load());
  });
}

void GeneralSweeper::stepStateMachine(const std::string& path, EventStatistics& entry) {
  const VQEvent& event = *signals_.event;
  switch (run_.state) {
    case SweepState::Advance:
      advance(entry);
      // An autonomous AWG steps on its own from its restart on, so the event
      // that applies the first point may already hold the first edge; left
      // unread, the next edge's step counter would pass the first point over.
      // Written values step the AWG only after this event, so there it waits.
      if (settings_.awgAutonomous && run_.state == SweepState::AwaitAwgTrigger) {
        stepByAwgTriggers(entryOf(entry).timebase);
        collect(path, entry);
      }
      return;
    case SweepState::ApplyPoint: applyPoint(entry); return;
    case SweepState::AwaitFrequency:
      // A sample stream confirms the frequency through its own demodulator. The confirming event
      // is collected at once, since it may already hold settled samples; an event that does not
      // confirm is dropped.
      if (detectFrequencyChange(event, entry.channelIndex(), entryOf(entry), run_.targetFrequency))
        collect(path, entry);
      return;
    case SweepState::AwaitFirstSample: {
      // These value types are not read for a start time, so the point waits on for an event whose
      // records begin with a timestamp.
      const std::uint32_t t = event.valueType;
      if (t == VqValueType::Double || t == VqValueType::Integer || t == VqValueType::ScopeWaveV1 ||
          t == VqValueType::ByteArray || t == VqValueType::TreeChange) {
        return;
      }
      const std::uint8_t* values = checkedEventValues(event, sizeof(std::uint64_t));
      if (values == nullptr) return;
      const std::uint64_t first = loadRaw<std::uint64_t>(values);
      run_.appliedTimestamps.at(run_.currentPoint) = first;
      // Settling time becomes ticks of the device clock: 0.01 s at a timebase of 1/210e6 s is
      // about 2.1 million ticks. The upper bound lies below 2^64, which keeps the cast defined for
      // huge times; a negative or NaN time counts as 0.
      run_.settledTimestamps.at(run_.currentPoint) = saturatingAdd(
          first, static_cast<std::uint64_t>(std::max(
                     0.0, std::min(points_.settlingTime.at(run_.currentPoint) / entryOf(entry).timebase, 1.8e19))));
      ++run_.pointsStarted;
      // Set before collect, which may complete the point and move on to the next one. Set
      // afterwards, it would overwrite the state that the next point has chosen.
      run_.state = SweepState::Collect;
      collect(path, entry);
      return;
    }
    case SweepState::AwaitAwgTrigger:
      // An AWG sweep stays in this state from point to point, so each event is searched for
      // triggers and then collected. The search comes first because an event can hold both the
      // edge that starts a point and samples that belong to it.
      stepByAwgTriggers(entryOf(entry).timebase);
      collect(path, entry);
      return;
    case SweepState::Collect: collect(path, entry); return;
    case SweepState::SweepDone: sweepDone(); return;
  }
}

void GeneralSweeper::advance(EventStatistics& entry) {
  // scanOrder must hold an entry for each grid point, or the lookup throws. An empty grid goes
  // straight to SweepDone.
  if (run_.scanPosition < points_.grid.size()) {
    run_.currentPoint = points_.scanOrder.at(run_.scanPosition);
    run_.state = SweepState::ApplyPoint;
    applyPoint(entry);
    return;
  }
  std::fill(run_.appliedTimestamps.begin(), run_.appliedTimestamps.end(), 0);
  std::fill(run_.settledTimestamps.begin(), run_.settledTimestamps.end(), 0);
  std::fill(run_.pointDone.begin(), run_.pointDone.end(), 0);
  // Only the state is set here; the loop is closed when the next event of a signal reaches the
  // state machine.
  run_.state = SweepState::SweepDone;
}

std::uint64_t GeneralSweeper::requiredSamplesFor(const EventStatistics& entry, std::uint32_t valueType) const {
  // An impedance unit has no sample count of its own and uses that of the demodulator it currently
  // runs on. Values from neither source need just the configured averaging samples.
  const DeviceEntry& device = devices_.entries.at(entry.deviceIndex());
  if (valueType == VqValueType::ImpedanceSample) {
    const ImpedanceInfo& unit = device.imps.at(entry.channelIndex());
    return device.demods.at(static_cast<std::size_t>(unit.currentDemod)).requiredSamples;
  }
  if (valueType == VqValueType::DemodSample) return device.demods.at(entry.channelIndex()).requiredSamples;
  return settings_.averagingSamples;
}

// Carries one signal as far through the started points as this event allows. It then lets the scan
// advance if that signal was the last one the others were waiting for.
void GeneralSweeper::collect(const std::string& path, EventStatistics& entry) {
  const VQEvent& event = *signals_.event;
  bool completed = false;
  // Several points can be started before a signal catches up, above all in AWG sweeps, so one
  // event may complete more than one. The loop ends when the statistics need more data or the
  // signal has reached pointsStarted.
  for (std::uint64_t j = entry.pointIndex(); j < run_.pointsStarted; j = entry.pointIndex()) {
    const std::uint64_t n = points_.scanOrder.at(j);
    // A point the AWG has passed over has no data to wait for. Its position is consumed without a
    // record and does not count as completed.
    if (run_.pointDone.at(n) == 0) {
      if (!entry.update(event, run_.settledTimestamps.at(n), requiredSamplesFor(entry, event.valueType))) break;
      recordPoint(path, n, entry);
      completed = true;
    }
    entry.reset();
    entry.setPointIndex(j + 1);
    // The next started point must look at this event from its beginning again, as its samples may
    // be in the same event.
    entry.setEventOffset(0);
  }
  if (!completed) return;
  std::uint64_t s = run_.pointsStarted;
  // The slowest signal decides. With 5 points started and signals at 5, 4 and 5, s is 4, so a
  // scanPosition of 3 moves by one point only. Demodulators that are no longer subscribed are left
  // out, since their index would stand still and stall the sweep.
  for (const auto& [otherPath, other] : signals_.byPath) {
    if (other->kind() == StatisticsKind::Demod) {
      const DeviceEntry& device = devices_.entries.at(other->deviceIndex());
      if (other->channelIndex() < device.demods.size() && !device.demods[other->channelIndex()].subscribed) continue;
    }
    s = std::min(s, other->pointIndex());
  }
  if (s > run_.scanPosition) finishScanPositions(s, path, entry);
}

void GeneralSweeper::finishScanPositions(std::uint64_t s, const std::string& path, EventStatistics& entry) {
  // Takes the planned cost of each completed position off the estimate. With 0.01 s settling, 0.02
  // s of samples and a time constant of 0.001 s averaged over 5, a point takes off 0.035 s.
  double remaining = progress_.remainingTime.load();
  for (std::uint64_t p = run_.scanPosition; p < s; ++p) {
    const std::uint64_t n = points_.scanOrder.at(p);
    // A one-period point also costs a full period, 2 s at 0.5 Hz. Grid values at or below the
    // floor are left out, which keeps the division away from zero.
    if (points_.onePeriod.at(n) != 0 && points_.grid.at(n) > sweeper::kOnePeriodFloor)
      remaining -= 1.0 / points_.grid[n];
    remaining -= points_.settlingTime.at(n) + points_.sampleTime + points_.averagingTc.at(n) * settings_.averagingTc;
  }
  remaining = std::max(remaining, 0.0);
  progress_.remainingTime.store(remaining);
  if (!settings_.awgControl) {
    progress_.lastEstimateTime.store(steadyNowNs());
    const double elapsed = static_cast<double>(progress_.lastEstimateTime.load() - progress_.sweepStartTime) / 1e9;
    // The speed is trusted only once more than 10 s have passed both on the clock and in the
    // estimate. With 30 s elapsed, an estimate of 100 s and 80 s remaining, 20 s of work took 30
    // s: the factor is 1.5 and 120 s are shown, while remainingTime keeps the unscaled 80.
    if (elapsed > kElapsedForSpeed && points_.estimatedDuration - remaining > kElapsedForSpeed) {
      progress_.speedFactor.store(elapsed / (points_.estimatedDuration - remaining));
    }
    progress_.updatesSinceEstimate.store(0);
    paramNodes_.remainingTime->set(remaining * progress_.speedFactor.load());
  } else {
    paramNodes_.remainingTime->set(remaining);
  }
  // Callers pass an s above scanPosition, so s - 1 is a valid position. The time has to be read
  // before advance, which clears the timestamps after the last point.
  const std::uint64_t settled = run_.settledTimestamps.at(points_.scanOrder.at(s - 1));
  progress_.lastCompletedTimestamp.store(settled);
  progress_.updateCounter.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(results_.mutex);
    results_.tree.setLastTimestamp(path, settled);
  }
  run_.scanPosition = s;
  progress_.fraction.store(
      points_.grid.empty() ? 0.0 : static_cast<double>(run_.scanPosition) / static_cast<double>(points_.grid.size()));
  // scanPosition must already be updated here, because advance picks the next point from it.
  run_.state = SweepState::Advance;
  advance(entry);
}

void GeneralSweeper::sweepDone() {
  ++run_.sweepsDone;
  {
    std::lock_guard<std::mutex> lock(results_.mutex);
    results_.tree.finishRecords();
  }
  // sweepsDone is counted before the test, so a loopCount of 0 runs one sweep, just as 1 does.
  if (!settings_.endless && run_.sweepsDone >= settings_.loopCount) {
    progress_.updateCounter.fetch_add(1);
    // Raised after the records are finished and the counter is moved, because the caller's thread
    // may take the results itself once it sees the sweep finished.
    finished_.store(true);
    return;
  }
  run_.scanPosition = 0;
  run_.currentPoint = points_.scanOrder.empty() ? 0 : points_.scanOrder[0];
  run_.pointsStarted = 0;
  // The next loop accepts trigger events afresh. lastTriggerBits is kept, so a trigger level still
  // high from the last loop is not mistaken for a new edge.
  run_.lastTriggerTimestamp = 0;
  std::fill(run_.appliedTimestamps.begin(), run_.appliedTimestamps.end(), 0);
  std::fill(run_.settledTimestamps.begin(), run_.settledTimestamps.end(), 0);
  std::fill(run_.pointDone.begin(), run_.pointDone.end(), 0);
  for (auto& [path, statistics] : signals_.byPath) {
    statistics->setPointIndex(0);
    statistics->setEventOffset(0);
  }
  // applyPointFilters writes one common time constant to the demodulators in use. With a manual
  // bandwidth each subscribed one therefore gets its own order and time constant again before the
  // next loop.
  if (settings_.bandwidthControl == sweeper::kManualBandwidth) {
    for (const DeviceEntry& e : devices_.entries) {
      PlaceholderMap map("device", e.device);
      for (std::size_t i = 0; i < e.demods.size(); ++i) {
        const DemodInfo& d = e.demods[i];
        if (!d.subscribed) continue;
        map.set("demod", std::to_string(i));
        session().asyncSetInt(NodePath(map.apply("/$device$/demods/$demod$/order")), d.order);
        session().asyncSetDouble(NodePath(map.apply("/$device$/demods/$demod$/timeconstant")), d.timeConstant);
      }
    }
  }
  if (settings_.awgControl) restartAwg();
  run_.state = SweepState::Advance;
  progress_.remainingTime.store(points_.estimatedDuration);
  if (!settings_.awgControl) {
    progress_.speedFactor.store(1.0);
    progress_.sweepStartTime = steadyNowNs();
    progress_.lastEstimateTime.store(progress_.sweepStartTime);
  }
  progress_.fraction.store(0.0);
  std::lock_guard<std::mutex> lock(results_.mutex);
  // The new records are started last, once positions, devices and progress are back at the
  // beginning.
  results_.tree.startNewRecords();
}

// --- signals --------------------------------------------------------------------------

bool GeneralSweeper::updateStatsList(const std::string& path, std::shared_ptr<EventStatistics>& created) {
  const VQEvent& event = *signals_.event;
  // Returns true only when a signal was added. Any path containing "raw" is left out without a
  // warning, and order and grid node events are used for their value but not averaged.
  if (path.find("raw") != std::string::npos) return false;
  if (endsWithIgnoreAsciiCase(path, "order")) {
    const std::int64_t value = lastEventValue<CoreInteger>(event);
    // The point settings of a fast sweep were planned for one filter order. If a device reports
    // another while the sweeper controls the bandwidth, the sweep is planned anew.
    if (plan_.fastMode && settings_.bandwidthControl != sweeper::kManualBandwidth && value != plan_.filterOrder) {
      LogRecord(logging::status) << sweeper::texts::kOrderChange;
      resetStateUnlessFinished();
    }
    return false;
  }
  if (!settings_.gridNode.empty() && endsWithIgnoreAsciiCase(path, settings_.gridNode)) {
    // With the sinc filter on, the value the node reports replaces the requested one. If 1000 was
    // written and 999.9999 is reported, the wait is for 999.9999. This happens before run() tests
    // the same event for confirmation.
    if (plan_.fastMode && run_.sincActive) run_.targetFrequency = lastEventValue<CoreDouble>(event);
    return false;
  }
  // A refused path ends here on each later event, so its message is logged once and not per event.
  if (signals_.refused.count(path) != 0) return false;
  StatisticsKind kind = StatisticsKind::None;
  bool timestamped = false;
  if (!statisticsKindOf(event.valueType, session().apiLevel(), kind, timestamped)) {
    // One unexpected stream must not end the sweep of all the others.
    LogRecord(logging::error) << sweeper::texts::kUnknownEventType << " (" << event.valueType << ", " << path << ")";
    signals_.refused.insert(path);
    return false;
  }
  if (kind == StatisticsKind::None) {
    // Its points would never complete and would hold every other signal back.
    LogRecord(logging::warning) << sweeper::texts::signalNotSweepable(path);
    signals_.refused.insert(path);
    return false;
  }
  std::uint64_t deviceIndex = 0;
  std::uint64_t channelIndex = 0;
  bool unwrap = false;
  if (kind == StatisticsKind::Demod || kind == StatisticsKind::Impedance) {
    const std::string id = extractDeviceId(path);
    for (std::size_t i = 0; i < devices_.entries.size(); ++i) {
      if (equalsIgnoreAsciiCase(devices_.entries[i].device, id)) {
        deviceIndex = i;
        break;
      }
    }
    const std::vector<std::string> parts = splitNodePath(path);
    if (parts.size() >= 4) {
      // The fourth part of the path is the unit's index and must be a number throughout, so "3x"
      // is refused. An index beyond the device's units is refused as well, because later lookups
      // by channel index would throw.
      const std::string& digits = parts[3];
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), channelIndex);
      const DeviceEntry* device = deviceIndex < devices_.entries.size() ? &devices_.entries[deviceIndex] : nullptr;
      const std::size_t units =
          device == nullptr ? 0 : (kind == StatisticsKind::Demod ? device->demods.size() : device->imps.size());
      if (error != std::errc() || end != digits.data() + digits.size() || channelIndex >= units) {
        LogRecord(logging::warning) << sweeper::texts::signalNotSweepable(path);
        signals_.refused.insert(path);
        return false;
      }
    }
    unwrap = settings_.phaseUnwrap;
  }
  // Without a device entryOf would have nothing to return. The path is not refused, so it can
  // still be added once the list is filled.
  if (devices_.entries.empty()) return false;
  created = std::make_shared<EventStatistics>(kind, timestamped, deviceIndex, channelIndex, unwrap);
  signals_.byPath[path] = created;
  return true;
}

// Confirms the target frequency from a demodulator's or impedance unit's samples, or from the grid
// node's own timestamped value. Success starts the current point and raises pointsStarted, so it
// may be called only while AwaitFrequency is the state; a second call for the same point would
// count it twice.
bool GeneralSweeper::detectFrequencyChange(const VQEvent& event, std::uint64_t index, DeviceEntry& entry,
                                           double target) {
  if (event.count == 0) return false;
  const std::uint32_t type = event.valueType;
  const auto firstOnTarget = [&](std::size_t recordBytes, std::size_t valueOffset, double wanted,
                                 double tolerance) -> bool {
    const std::uint8_t* values = checkedEventValues(event, recordBytes);
    if (values == nullptr) return false;
    const std::size_t n = event.count;
    const double last = loadRaw<double>(values + (n - 1) * recordBytes + valueOffset);
    // The last record must be on target, so a value that was merely passed through does not count.
    // Written as a negation, the test also turns away NaN.
    if (!(std::abs(last - wanted) < tolerance)) return false;
    // The point is dated by the first record on target. For 900, 1000, 1000 with a target of 1000
    // it is the second record's timestamp.
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint8_t* record = values + r * recordBytes;
      if (std::abs(loadRaw<double>(record + valueOffset) - wanted) < tolerance) {
        entry.frequencyChangeTimestamp = loadRaw<std::uint64_t>(record);
        break;
      }
    }
    return true;
  };
  if (type == VqValueType::ImpedanceSample || type == VqValueType::DemodSample) {
    const DemodInfo* d = nullptr;
    if (type == VqValueType::ImpedanceSample) {
      const ImpedanceInfo& unit = entry.imps.at(index);
      d = &entry.demods.at(static_cast<std::size_t>(unit.currentDemod));
    } else {
      d = &entry.demods.at(index);
    }
    if (!d->onGridOscillator) return false;
    // Samples carry the demodulation frequency, a multiple of the oscillator's. At 1000 Hz and
    // harmonic 3 the sample must show 3000 Hz, within three times the device's resolution.
    const double h = static_cast<double>(d->harmonic);
    if (!firstOnTarget(type == VqValueType::ImpedanceSample ? kImpedanceBytes : kDemodBytes, kFrequencyOffset,
                       target * h, h * entry.frequencyResolution)) {
      return false;
    }
  } else if (type == VqValueType::DoubleTs) {
    // The index plays no part for a node value; the full path must be this device's grid node.
    if (!equalsIgnoreAsciiCase(eventPathView(event), entry.gridPath)) return false;
    if (!firstOnTarget(16, 8, target, entry.frequencyResolution)) return false;
    LogRecord(logging::debug) << "Found frequency change on oscillator " << stringFromEventPath(event) << " " << target;
  } else {
    return false;
  }
  if (devices_.entries.size() > 1) {
    entry.frequencyConfirmed = true;
    // With several devices the point starts only when each one that has a controlled demodulator
    // or belongs to the KPGEN family has confirmed. Others have nothing to confirm with and are
    // not waited for.
    for (const DeviceEntry& other : devices_.entries) {
      if (!other.frequencyConfirmed && (other.hasControlledDemod || other.deviceType == DEVICE_FAMILY_KPGEN)) {
        return false;
      }
    }
  }
  std::uint64_t applied = 0;
  // Settling counts from the device that changed last, so that no device is averaged while another
  // is still on the old frequency.
  for (const DeviceEntry& other : devices_.entries) applied = std::max(applied, other.frequencyChangeTimestamp);
  run_.appliedTimestamps.at(run_.currentPoint) = applied;
  ++run_.pointsStarted;
  run_.settledTimestamps.at(run_.currentPoint) =
      saturatingAdd(applied, ticksOf(points_.settlingTime.at(run_.currentPoint), entry.timebase));
  run_.state = SweepState::Collect;
  return true;
}

void GeneralSweeper::recordPoint(const std::string& path, std::uint64_t n, EventStatistics& entry) {
  const DeviceEntry& device = devices_.entries.at(entry.deviceIndex());
  const bool phase = entry.kind() == StatisticsKind::Demod || entry.kind() == StatisticsKind::Impedance;
  SweepPointInfo point;
  point.timebase = devices_.entries.front().timebase;
  // n is the grid index, not the scan position, so a point lands in its place in the grid whatever
  // the scan order.
  point.gridValue = points_.grid.at(n);
  point.bandwidth = points_.bandwidth.at(n);
  if (phase) {
    point.timeConstant = points_.timeConstant.at(n);
    point.measuredTimeConstant = points_.timeConstant.at(n);
    point.settlingTime = points_.settlingTime.at(n);
    point.dataStart = run_.appliedTimestamps.at(n);
    // With a manual bandwidth the demodulator's own values are recorded in place of the planned
    // ones. For an impedance unit they come from its current demodulator.
    if (settings_.bandwidthControl == sweeper::kManualBandwidth) {
      const DemodInfo& d =
          entry.kind() == StatisticsKind::Demod
              ? device.demods.at(entry.channelIndex())
              : device.demods.at(static_cast<std::size_t>(device.imps.at(entry.channelIndex()).currentDemod));
      point.bandwidth = d.bandwidth;
      point.timeConstant = d.timeConstant;
    }
  }
  point.dataEnd = entry.lastTimestamp();
  point.settledTimestamp = run_.settledTimestamps.at(n);
  point.pointCount = points_.grid.size();
  point.position = n;
  point.scan = settings_.scanMode;
  point.bandwidthMode = settings_.bandwidthControl;
  point.hasPhase = phase;
  point.sincFilter = settings_.sincFilter;
  point.phaseUnwrap = settings_.phaseUnwrap;
  std::lock_guard<std::mutex> lock(results_.mutex);
  results_.tree.addPoint(path, entry.statistics(), point);
}

// --- a point's settings -------------------------------------------------------------------

void GeneralSweeper::applyPoint(EventStatistics& entry) {
  const std::uint64_t i = run_.currentPoint;
  const double value = points_.grid.at(i);
  // The order matters: ranges and filters are set before the grid value, and both compare the new
  // value with lastAppliedValue, which may change only after them.
  preparePointDevices(i);
  stepImpedanceRanges(value);
  applyPointFilters(i, value);
  run_.state = writeGridValue(value);
  run_.lastAppliedValue = value;
  DeviceEntry& device = entryOf(entry);
  if (plan_.fastMode && !device.imps.empty() && entry.lastTimestamp() >= device.suppressDue) {
    applyImpedanceSuppression(device, entry.lastTimestamp());
  }
}

void GeneralSweeper::preparePointDevices(std::uint64_t i) {
  for (DeviceEntry& device : devices_.entries) {
    // A confirmation left from the previous point would otherwise let this one start before the
    // device has changed.
    device.frequencyConfirmed = false;
    for (DemodInfo& d : device.demods) {
      if (!d.subscribed && !d.usedByImpedance) continue;
      const auto truncated = [](double x) { return utils::truncateSaturating<std::uint64_t>(x); };
      // The strictest of three demands wins. With 1 averaging sample, 0.001 s, a rate of 1000 and
      // a time constant of 0.0124 s averaged over 5, they are 1, 1 and 62, so 62 samples are
      // needed. Adding 0.5 rounds the last one to the nearest count.
      std::uint64_t required = std::max({settings_.averagingSamples, truncated(d.rate * settings_.averagingTime),
                                         truncated(points_.averagingTc.at(i) * settings_.averagingTc * d.rate + 0.5)});
      required = std::max<std::uint64_t>(required, 1);
      // Here one sample is enough whatever the averaging settings ask for, so this comes after the
      // maximum.
      if (d.usedByImpedance && points_.onePeriod.at(i) != 0 && settings_.filterMode == 0) required = 1;
      d.requiredSamples = required;
    }
  }
}

void GeneralSweeper::stepImpedanceRanges(double value) {
  try {
    if (plan_.impedanceRangeControl && plan_.currentInputsLow && !plan_.frequencyLimits.empty()) {
      // The search relies on rows sorted by falling frequency and takes the first one below the
      // value. With rows at 10000 and 1000, a value of 5000 takes the second; a value at or below
      // each row changes nothing.
      std::size_t j = 0;
      while (j < plan_.frequencyLimits.size() && !(plan_.frequencyLimits[j].second < value)) ++j;
      if (j < plan_.frequencyLimits.size()) {
        const double range = plan_.frequencyLimits[j].first == 0 ? kMinRange : plan_.frequencyLimits[j].first;
        // A row's band runs from just above its own frequency up to and including that of the row
        // before. Going from 2000 to 5000 stays between 1000 and 10000, so the range is not
        // written again.
        const bool sameBand = j == 0 ? plan_.frequencyLimits[0].second < run_.lastAppliedValue
                                     : plan_.frequencyLimits[j].second < run_.lastAppliedValue &&
                                           run_.lastAppliedValue <= plan_.frequencyLimits[j - 1].second;
        // At the first position lastAppliedValue belongs to an earlier loop or to the grid node's
        // old value, so the range is written without relying on it.
        if (!(run_.scanPosition > 0 && sameBand)) setDoubleOnAllNoWait("raw/currins/0/rangestep/minrange", range);
      }
    }
    // The first point is left out because writeGridValue starts the full autorange there.
    if (plan_.impedanceAutoRange && run_.scanPosition > 0) {
      if (plan_.currentInputsLow && plan_.voltageInputsLow) {
        setIntOnAllNoWait("raw/impedance/rangesteptrigger", 1);
      } else if (plan_.currentInputsLow) {
        setIntOnAllNoWait("currins/0/rangestep/trigger", 1);
      } else if (plan_.voltageInputsLow) {
        setIntOnAllNoWait("sigins/0/rangestep/trigger", 1);
      }
    }
  } catch (const VQException&) {
    // The range steps are an optimisation; the point goes on without them.
  }
}

void GeneralSweeper::applyPointFilters(std::uint64_t i, double value) {
  if (plan_.fastMode && settings_.bandwidthControl != sweeper::kManualBandwidth) {
    const bool wanted = points_.sinc.at(i) != 0;
    // The filter is switched only when the need changes, since the synchronous writes and echoes
    // would slow down each point.
    if (wanted != run_.sincActive) {
      forEachUsedDemod(devices_.entries, [&](const PlaceholderMap& map) {
        session().setInt(NodePath(map.apply("/$device$/demods/$demod$/sinc")), wanted ? 1 : 0);
      });
      echoAllDevices();
      run_.sincActive = wanted;
    }
  }
  const double tc = points_.timeConstant.at(i);
  // lastTimeConstant starts as NaN, which equals nothing, so the first point writes its time
  // constant in any case.
  if (!(tc == run_.lastTimeConstant)) {
    // The nudge is temporary. On the way up to 1000 the node gets 1010, then the new time constant
    // follows, and writeGridValue finally sets 1000.
    if (plan_.logSweepAutoBandwidth && value > run_.lastAppliedValue)
      setDoubleOnAllNoWait(settings_.gridNode, value * kNudge);
    forEachUsedDemod(devices_.entries, [&](const PlaceholderMap& map) {
      session().asyncSetDouble(NodePath(map.apply("/$device$/demods/$demod$/timeconstant")), tc);
    });
    run_.lastTimeConstant = tc;
  }
}

SweepState GeneralSweeper::writeGridValue(double value) {
  // The returned state names the kind of evidence that will date the point. An autonomous AWG
  // steps the grid itself, so no value is written for it.
  if (settings_.awgControl) {
    if (!settings_.awgAutonomous) setDoubleOnAllNoWait("raw/awgs/0/sweeps/0/value", value);
    return SweepState::AwaitAwgTrigger;
  }
  if (plan_.fastMode) {
    // At the first point of each loop the frequency goes to 1.01 times the value while the
    // autorange is started, and the real value follows below.
    if (plan_.impedanceAutoRange && run_.scanPosition == 0) {
      setGridValueConfirmed(settings_.gridNode, value * kNudge);
      startInputAutorange();
    }
    if (run_.sincActive) {
      setGridValueConfirmed(settings_.gridNode, value);
    } else {
      setDoubleOnAllNoWait(settings_.gridNode, value);
    }
    // detectFrequencyChange compares against this, so it must be set before the next event is
    // examined.
    run_.targetFrequency = value;
    return SweepState::AwaitFrequency;
  }
  if (!devices_.entries.empty()) {
    // A slow sweep writes the grid node on the first device only. The next timestamped event dates
    // the point, so the write is synchronous and the echoes precede AwaitFirstSample.
    session().setDouble(NodePath(absolutePath(devices_.entries.front().device, settings_.gridNode)), value);
  }
  if (plan_.impedanceAutoRange && run_.scanPosition == 0) startInputAutorange();
  echoAllDevices();
  return SweepState::AwaitFirstSample;
}

void GeneralSweeper::startInputAutorange() {
  for (const DeviceEntry& device : devices_.entries) {
    if (device.deviceType == DEVICE_FAMILY_TQ2) continue;
    const PlaceholderMap map("device", device.device);
    // scanPosition returns to 0 with each loop, so range and minimum/maximum are reset once per
    // loop. The reset comes before the autorange is switched on.
    if (run_.scanPosition == 0) {
      if (device.deviceType == DEVICE_FAMILY_NK)
        session().setDouble(NodePath(map.apply("/$device$/currins/0/range")), 1e-6);
      session().setInt(NodePath(map.apply("/$device$/raw/impedance/minmaxreset")), 1);
    }
    if (plan_.currentInputsLow) session().setInt(NodePath(map.apply("/$device$/currins/0/autorange")), 1);
    if (plan_.voltageInputsLow) session().setInt(NodePath(map.apply("/$device$/sigins/0/autorange")), 1);
  }
}

void GeneralSweeper::applyImpedanceSuppression(DeviceEntry& entry, std::uint64_t timestamp) {
  PlaceholderMap map("device", entry.device);
  for (std::size_t k = 0; k < entry.imps.size(); ++k) {
    if (!entry.imps[k].enabled) continue;
    map.set("imp", std::to_string(k));
    session().asyncSetInt(NodePath(map.apply("/$device$/imps/$imp$/auto/suppress")), 1);
  }
  // The period is counted in device ticks, about 2.1 billion for 10 s at 1/210e6 s. A wrapped sum
  // would make the suppression due with each event, hence the saturating add.
  entry.suppressDue = saturatingAdd(timestamp, static_cast<std::uint64_t>(kSuppressionPeriod / entry.timebase));
}

// --- AWG-stepped sweeps ----------------------------------------------------------------------

void GeneralSweeper::restartAwg() {
  try {
    // The sweep unit is disabled while it is configured and enabled last. A device error is only
    // logged and leaves the run loop going.
    setIntOnAll("raw/awgs/0/sweeps/0/enable", 0);
    setDoubleOnAll("raw/awgs/0/sweeps/0/duration", kAwgDuration);
    setIntOnAll("raw/awgs/0/sweeps/0/mode", settings_.awgAutonomous ? 0 : 1);
    if (settings_.awgAutonomous) {
      setIntOnAll("raw/awgs/0/sweeps/0/count", static_cast<std::int64_t>(settings_.sampleCount));
    } else {
      setIntOnAll("raw/awgs/0/sweeps/0/count", 1);
      for (const DeviceEntry& device : devices_.entries) {
        PlaceholderMap map("device", device.device);
        map.set("grid", settings_.gridNode);
        session().setString(NodePath(map.apply("/$device$/raw/awgs/0/sweeps/0/node")), map.apply("/$device$/$grid$"));
      }
    }
    setIntOnAll("raw/awgs/0/sweeps/0/enable", 1);
  } catch (const VQException&) {
    LogRecord(logging::warning) << sweeper::texts::kAwgRestartFailed;
  }
}

// Looks for rising edges of the masked trigger bits in the event's records, each of which starts
// the next point of the scan order. The last trigger word is kept across events, so a level that
// stays high over an event boundary is one edge.
bool GeneralSweeper::stepByAwgTriggers(double timebase) {
  const VQEvent& event = *signals_.event;
  std::size_t recordBytes = 0;
  std::size_t triggerOffset = 0;
  switch (static_cast<VqValueType>(event.valueType)) {
    case VqValueType::DemodSample:
      recordBytes = kDemodBytes;
      triggerOffset = kDemodTriggerOffset;
      break;
    case VqValueType::ImpedanceSample:
      recordBytes = kImpedanceBytes;
      triggerOffset = kDemodTriggerOffset;
      break;
    case VqValueType::CounterSample:
      recordBytes = kCounterBytes;
      triggerOffset = kCounterTriggerOffset;
      break;
    default: return false;
  }
  const std::uint8_t* values = checkedEventValues(event, recordBytes);
  if (values == nullptr) return false;
  const std::size_t n = event.count;
  const std::uint64_t lastTimestamp = loadRaw<std::uint64_t>(values + (n - 1) * recordBytes);
  // Several subscribed signals can carry the same triggers. An event that ends no later than the
  // last one examined is skipped, so that its edges do not start points a second time.
  if (lastTimestamp <= run_.lastTriggerTimestamp) return false;
  const std::uint64_t points = points_.grid.size();
  if (run_.pointsStarted >= points) LogRecord(logging::status) << "Large trigger index " << run_.pointsStarted;
  bool started = false;
  auto base = static_cast<std::uint32_t>(settings_.awgAutonomous ? run_.pointsStarted : 0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint8_t* record = values + r * recordBytes;
    const auto t = loadRaw<std::uint32_t>(record + triggerOffset);
    if ((t & settings_.awgTriggerMask) != 0) {
      // For a word of 787456 bit 1024 is set and the counter is 3. With one point started,
      // positions 1 and 2 are marked as passed over, and an edge then starts position 3, keeping
      // the points in step with the AWG.
      const std::uint32_t c = t >> kAwgCounterShift;
      if (settings_.awgAutonomous && c > base) {
        const std::uint64_t ahead = c - base;
        // A counter that leads past the last point would index beyond scanOrder, so the rest of
        // the event is not read.
        if (run_.pointsStarted + ahead >= points) break;
        for (std::uint64_t p = run_.pointsStarted; p < run_.pointsStarted + ahead; ++p)
          run_.pointDone.at(points_.scanOrder.at(p)) = 1;
        run_.pointsStarted += ahead;
      }
      // Only the change from low to high starts a point. Levels of 0, 1, 1, 0, 1 start two points,
      // not three.
      if ((run_.lastTriggerBits & settings_.awgTriggerMask) == 0 && run_.pointsStarted < points) {
        const std::uint64_t point = points_.scanOrder.at(run_.pointsStarted);
        // The edge's own record dates the point, so samples earlier in the same event are not
        // taken as settled.
        const std::uint64_t timestamp = loadRaw<std::uint64_t>(record);
        run_.appliedTimestamps.at(point) = timestamp;
        run_.settledTimestamps.at(point) = saturatingAdd(timestamp, ticksOf(points_.settlingTime.at(point), timebase));
        ++run_.pointsStarted;
        if (settings_.awgAutonomous) base = static_cast<std::uint32_t>(run_.pointsStarted);
        started = true;
      }
    }
    run_.lastTriggerBits = t;
  }
  run_.lastTriggerTimestamp = lastTimestamp;
  return started;
}

}  // namespace vantrel::detail
