// The records of the general sweeper, one per phase of a sweep, so that a
// reader sees what each phase may touch. Every member of GeneralSweeper
// beyond the module base lives in one of them, apart from the save engine
// (ModuleSave, its own record); each record names who writes it, who reads
// it and on which thread.
//
// Phases: the parameter callbacks (settings), the device list and the
// subscription hooks (devices), the planning of an execute (plan, points),
// the run loop (run state, signals), the caller's thread (progress), and the
// results shared between the run loop and the caller's reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/types/DeviceType.hpp"
#include "modules/common/math/DemodInfo.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/sweeper/EventStatistics.hpp"
#include "modules/sweeper/SweepResultTree.hpp"

namespace vantrel {
struct VQEvent;
}  // namespace vantrel

namespace vantrel::detail {

struct ImpedanceInfo {
  bool enabled = false;
  bool onGridOscillator = false;
  bool subscribed = false;
  double demodRate = std::numeric_limits<double>::quiet_NaN();
  std::int64_t currentDemod = 0;
};

struct BoxcarInfo {
  bool enabled = false;
  bool subscribed = false;
};

// What the sweeper knows of one device of its list.
struct DeviceEntry {
  std::string device;
  std::int32_t deviceType = 1;  // family bit
  bool isTq2 = false;
  double timebase = 1.0 / 210e6;
  double frequencyResolution = 1.4921397450962104e-6;
  std::vector<DemodInfo> demods;
  std::vector<ImpedanceInfo> imps;
  std::vector<BoxcarInfo> boxcars;
  std::uint64_t suppressDue = 0;
  bool frequencyConfirmed = false;
  bool hasControlledDemod = false;
  std::uint64_t frequencyChangeTimestamp = 0;
  std::string gridPath;
};

// Run states of the sweep.
enum class SweepState : int {
  Advance = 0,
  ApplyPoint = 1,
  AwaitFrequency = 2,
  AwaitFirstSample = 3,
  AwaitAwgTrigger = 4,
  Collect = 5,
  SweepDone = 6,
};

// What the caller set through the module's parameters, and what the grid
// node implies. Written on the module thread by the parameter bindings and
// callbacks (GeneralSweeper.cpp); beyond them, the device list clamps stop
// to the devices' maximum, the grid node switches awgControl on, and the
// planning shows the settling factor it used in settlingTc and, for the
// manual and automatic bandwidth, replaces bandwidth by the one it chose.
// Read by the planning and the run loop (module thread only).
struct SweepSettings {
  std::string device;
  std::string gridNode = "oscs/0/freq";
  std::string gridNodeText = "oscs/0/freq";  // as the caller set it
  double start = 1000.0;
  double stop = 1000000.0;
  std::uint64_t loopCount = 1;
  bool endless = false;
  std::uint64_t sampleCount = 100;
  double settlingTime = 0.0;
  double settlingTc = 5.0;
  double settlingInaccuracy = 0.01;
  bool phaseUnwrap = false;
  std::int64_t scanMode = 0;
  double maxBandwidth = 1250000.0;
  bool bandwidthOverlap = false;
  double omegaSuppression = 60.0;
  double averagingTc = 5.0;
  std::uint64_t averagingSamples = 1;
  double averagingTime = 0.001;
  bool sincFilter = false;
  bool awgControl = false;
  std::int32_t filterMode = 0;
  bool clearHistoryRequested = false;  // set by the parameter, cleared by the run loop
  std::int64_t xMapping = 0;
  std::int64_t orderSetting = 0;
  double bandwidth = 100.0;
  std::int64_t bandwidthControl = 2;

  // Derived from the grid node when it is set.
  bool gridIsOscillator = true;
  bool awgAutonomous = false;  // the grid is an AWG trigger: the AWG steps on its own
  std::uint32_t awgTriggerMask = 1024;
};

// The parameters whose value the sweeper writes back (corrections, shown
// values, the remaining time). Set once by registerParameters in the
// constructor; the pointers do not change afterwards. The remaining-time
// parameter is also written from the caller's thread (doHasUpdates); the
// parameter guards its value itself.
struct SweeperParamHandles {
  std::shared_ptr<ModuleParamString> device, gridNode;
  std::shared_ptr<ModuleParamDouble> start, stop, settlingTc, settlingInaccuracy;
  std::shared_ptr<ModuleParamDouble> bandwidth, remainingTime;
  std::shared_ptr<ModuleParamInt> xMapping, order, bandwidthControl, clearHistory;
  std::shared_ptr<ModuleParamInt> awgControl;
};

// What the sweeper knows of its devices. The list, the device types, the
// frequency and time-constant limits and each entry's timebase and
// resolution are rebuilt by onDeviceListChange (the "device" parameter, or
// the subscription of a device not yet listed); the subscription hooks set
// and clear the units' subscribed flags. The planning surveys the units
// again on each execute (unit counts, oscillators, impedance units,
// boxcars, demodulator filters) and probes minTimeConstant when the devices
// reported none. The run loop keeps each entry's per-point confirmation
// (frequencyConfirmed, frequencyChangeTimestamp, suppressDue) and the
// demodulators' requiredSamples. Module thread only.
struct SweepDevices {
  std::vector<DeviceEntry> entries;
  std::vector<DeviceType> types;  // of the accepted list, in its order
  double minFrequency = 0.0;
  double maxFrequency = 100000000.0;
  bool negativeFrequencyAllowed = false;
  double minTimeConstant = 0.0;
};

// How the sweep runs, decided by the planning of an execute (resetState and
// its steps, GeneralSweeperPrepare.cpp) from the settings and the devices:
// fast or slow mode, the demodulator filter, the survey of what the
// demodulators run with, and the impedance units' range and one-period
// settings. Read by the run loop, which writes none of it. Setting an AWG
// trigger as the grid node also clears fastMode. Module thread only.
struct SweepPlan {
  bool ready = false;  // a plan exists for the run loop
  // The learning polls of a new plan, and then its first estimate, are still
  // to be made, by the next step: they wait for data (up to 5 s when none
  // comes), which an execute, whose caller waits at most 5 s for the module
  // thread, must not wait for.
  bool learnPending = false;
  bool fastMode = false;  // the grid is an oscillator frequency that a controlled demodulator confirms
  std::int64_t gridOscillator = 0;
  std::int64_t filterOrder = 1;
  double settlingFactor = 0.0;  // settling time per time constant
  bool logSweepAutoBandwidth = false;
  double omegaFactor = 1e9;

  // What the active demodulators run with after the bandwidth is set.
  double minRate = 1e6;
  std::uint64_t minHarmonic = 1;
  bool harmonicSeen = false;
  bool anySinc = false;
  double maxBandwidthByOrder[8] = {};  // by filter order - 1

  // The subscribed impedance units.
  bool twoTerminalImpedance = false;
  bool impedanceAutoRange = false;
  bool impedanceRangeControl = false;
  bool currentInputsLow = true;
  bool voltageInputsLow = true;
  bool onePeriodImpedance = false;
  std::vector<std::pair<double, double>> frequencyLimits;  // (range, frequency) rows
};

// The points of the sweep in grid order, and the order the run loop visits
// them in. Written by the planning of an execute (planPoints, the
// one-period pass, the scan transform); read by the run loop, which writes
// none of it. Module thread only.
struct PointPlan {
  std::vector<double> grid;
  std::vector<double> bandwidth, timeConstant, settlingTime, averagingTc;  // per point
  std::vector<std::uint8_t> sinc, onePeriod;                               // per point, 0 or 1
  std::vector<std::uint64_t> scanOrder;                                    // grid indices in visiting order
  double sampleTime = 0.0;                                                 // the time a point's samples take
  double sincTime = 0.0;           // the longest sinc period of a subscribed demodulator (slow mode)
  double estimatedDuration = 0.0;  // of one sweep, in seconds
};

// Where the run loop is: the point being applied or collected, how far the
// scan and the loops have come, and what the devices were last told.
// Written by the run loop (GeneralSweeperRun.cpp); the planning of an
// execute starts it afresh (resetRunState), seeds sincActive from the
// demodulator survey and lastAppliedValue from the grid node's value.
// Module thread only.
struct RunState {
  SweepState state = SweepState::Advance;
  std::vector<std::uint64_t> appliedTimestamps, settledTimestamps;  // per grid point, 0 until started
  std::vector<std::uint8_t> pointDone;                              // per grid point: passed over by an autonomous AWG
  std::uint64_t scanPosition = 0;   // points of the scan order completed by every signal
  std::uint64_t currentPoint = 0;   // grid index of the point being applied
  std::uint64_t pointsStarted = 0;  // of the scan order, applied and confirmed
  std::uint64_t sweepsDone = 0;
  double lastAppliedValue = 0.0;
  double lastTimeConstant = std::numeric_limits<double>::quiet_NaN();
  double targetFrequency = 0.0;  // the frequency a fast sweep waits for the devices to confirm
  std::uint64_t lastDemodTimestamp = 0;
  std::uint32_t lastTriggerBits = 0;
  std::uint64_t lastTriggerTimestamp = 0;
  bool sincActive = false;  // the sinc filter the active demodulators run with now
};

// Progress and the remaining-time estimate, shared with the caller's
// thread. The module thread writes them (the planning starts the estimate,
// the run loop moves it with every completed point); the caller's thread
// reads the fraction and, in doHasUpdates, counts its polls in
// updatesSinceEstimate, refreshes the shown remaining time from the elapsed
// time and raises updateCounter. Each atomic stands alone: no reader
// relies on two of them agreeing. sweepStartTime is module thread only.
struct SweepProgress {
  std::atomic<double> fraction{0.0};                                            // of the points of this sweep completed
  std::atomic<double> remainingTime{std::numeric_limits<double>::quiet_NaN()};  // seconds, unscaled
  std::atomic<double> speedFactor{1.0};            // measured over estimated time, once enough has passed
  std::atomic<std::uint64_t> lastEstimateTime{0};  // steady clock, ns
  std::atomic<std::uint64_t> updatesSinceEstimate{0};
  std::atomic<std::uint64_t> lastCompletedTimestamp{0};  // device time of the last completed point
  std::atomic<std::uint64_t> updateCounter{0};           // raised with every update a caller should see
  std::atomic<bool> awgControlled{false};                // settings' awgControl as the last plan saw it
  std::uint64_t sweepStartTime = 0;                      // steady clock, ns
};

// The averaging of the subscribed signals. The module thread polls into
// event; the planning clears byPath and learns the paths of a slow sweep,
// the run loop adds a record per new path, updates it with every event and
// rewinds them all for the next loop. refused holds the paths that cannot
// be averaged, so their warning is given once. Module thread only.
struct SignalStatistics {
  std::shared_ptr<VQEvent> event;  // the poll buffer, made with the module
  std::map<std::string, std::shared_ptr<EventStatistics>> byPath;
  std::set<std::string> refused;
};

// The recorded sweeper waves, one per signal and loop, under their mutex:
// every access holds it. The run loop adds the points, starts and finishes
// the records, trims the history and saves; the transfer of a read (module
// thread while running) and readSpecifics (caller's thread once finished)
// move the waves out.
struct SweepResults {
  explicit SweepResults(std::shared_ptr<ChunkNameGenerator> names) : tree(std::move(names)) {}
  std::mutex mutex;
  SweepResultTree tree;
};

}  // namespace vantrel::detail
