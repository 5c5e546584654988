// The sweeper of the lock-in, impedance and AWG families other than XLS. An
// execute plans the sweep (resetState: device survey, grid, scan order, per-
// point bandwidth, time constant and settling); the module thread then walks
// the scan order: it writes each point's settings and sweep value, waits for
// the device to confirm the value, lets the point settle, averages the
// samples of every subscribed signal and records the point into a sweeper
// wave per signal, loop after loop.
//
// Threads: parameter callbacks, the planning and the run loop run on the
// module thread. The caller's thread reads progress, the remaining-time
// estimate and the update marker through atomics (SweepProgress), and
// receives results through the transfer hand-over of the base (read while
// running) or under the results mutex (finished).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/types/DeviceType.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/save/ModuleSave.hpp"
#include "modules/sweeper/EventStatistics.hpp"
#include "modules/sweeper/GeneralSweeperRecords.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel {

struct VQEvent;

namespace sweeper {
struct ParameterRow;
struct StringRow;
struct DoubleRow;
struct IntegerRow;
}  // namespace sweeper

namespace detail {

class GeneralSweeper : public BasicCoreModule, public SharedMaker<GeneralSweeper> {
 public:
  ~GeneralSweeper() override;

  // Module-thread observers for tests and benchmarks (read while stopped or
  // from the module thread only).
  const std::vector<double>& grid() const noexcept { return points_.grid; }
  const std::vector<std::uint64_t>& scanOrder() const noexcept { return points_.scanOrder; }
  const std::vector<double>& pointTimeConstants() const noexcept { return points_.timeConstant; }
  const std::vector<double>& pointSettlingTimes() const noexcept { return points_.settlingTime; }
  const std::vector<DeviceEntry>& deviceEntries() const noexcept { return devices_.entries; }
  bool fastMode() const noexcept { return plan_.fastMode; }

 protected:
  GeneralSweeper(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                 const std::string& extraText);
  friend class SharedMaker<GeneralSweeper>;

  void setup() override;
  void run() override;
  double doProgress() override { return progress_.fraction.load(); }
  bool doHasUpdates(std::uint64_t& lastSeen) override;
  void readSpecifics(CoreNodeTree& nodes) override;
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const ModuleSignal& signal, int kind) override;
  void onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>& info, int kind) override;
  void resetState() override;
  void saveSpecifics(const std::string& fileName) override;
  void saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                          const DeviceType& deviceType) override;

 private:
  // --- parameters and their callbacks (GeneralSweeper.cpp) ---------------
  // Makes the parameters of the table in its order, each bound to its
  // member of settings_ and with its callback, one kind of row at a time.
  void registerParameters();
  void registerStringParameter(ModuleParamFactory& factory, const sweeper::ParameterRow& row,
                               const sweeper::StringRow& text);
  void registerDoubleParameter(ModuleParamFactory& factory, const sweeper::ParameterRow& row,
                               const sweeper::DoubleRow& real);
  void registerIntegerParameter(ModuleParamFactory& factory, const sweeper::ParameterRow& row,
                                const sweeper::IntegerRow& integer);
  ModuleParam::Callback callbackTo(void (GeneralSweeper::*function)());
  void restart() { resetStateUnlessFinished(); }
  void onChangeDevice();
  void onChangeGridNode();
  void onChangeStart();
  void onChangeStop();
  void onChangeSettlingTc();
  void onChangeSettlingInaccuracy();
  void onChangeXMapping();
  void onChangeOrder();
  void onChangeBandwidth();
  void forceLinearIfNonPositive();
  // Target of a start or stop below the minimum without negative frequencies.
  double lowFrequencyFallback() const;
  void validateStartStop(bool startChanged);
  void disableAutoBandwidth();
  void forceMinimalBandwidth();
  void setStart(double value);
  void setStop(double value);

  // --- devices and subscriptions (GeneralSweeperDevices.cpp) -------------
  void onDeviceListChange();
  DeviceEntry* findEntry(const std::string& id);
  double probeMinTimeConstant(std::uint64_t demodIndex);

  // --- planning (GeneralSweeperPrepare.cpp) -------------------------------
  void validateParameters();
  void countUnits();
  void subscribeGridNodes();
  void surveyOscillators();
  void impedancePass(DeviceEntry& entry);
  void prepareActiveDemods(bool& anyActive, std::int64_t& order);
  // The filter and bandwidth of the active demodulators. A fast sweep with
  // automatic or fixed bandwidth sets only their order and rates (its
  // bandwidth is planned per point); a manual one adopts the devices'
  // settings; otherwise one bandwidth is chosen and written. Then the
  // survey of what the demodulators run with, and the limit per order.
  void planBandwidth(bool anyActive);
  void setFastDemodRates(bool anyActive);
  void adoptManualBandwidth();
  void chooseAutoBandwidth();
  void chooseSincForFixedBandwidth();
  void writeBandwidthToDemods();
  void surveyDemodFilters();
  void limitBandwidthByOrder();
  void boxcarPass(bool& boxcarOnGrid, std::int64_t& gridBoxcarPeriods, double& boxcarTime);
  void planPoints(bool anyActive, bool boxcarOnGrid, std::int64_t gridBoxcarPeriods, double boxcarTime);
  void impedanceAutoRangePass();
  void readFrequencyLimits();
  void applyOnePeriod(double minRate);
  void replanOnePeriodPoint(std::size_t u);
  void applyScanTransform();
  void resetRunState();
  void nudgeStartValue();
  // Slow mode: polls a few times for the paths that stream. Made by the
  // first step after a new plan (plan_.learnPending), not by resetState.
  void learnPaths();
  // Steps of resetState beyond the above: fast or slow mode (with the
  // oscillator survey), the impedance units' offset suppression of a fast
  // sweep, the grid with its per-point plan, the results and signal
  // records of a new sweep; and, made by the first step after it with the
  // learning polls, the first remaining-time estimate.
  void chooseSweepMode();
  void startImpedanceSuppression();
  void planGrid(bool anyActive);
  void startResults();
  void startEstimate();
  std::uint32_t timeConstantFamily() const;

  // --- run loop (GeneralSweeperRun.cpp) -----------------------------------
  void stepStateMachine(const std::string& path, EventStatistics& entry);
  void advance(EventStatistics& entry);
  void collect(const std::string& path, EventStatistics& entry);
  void finishScanPositions(std::uint64_t newPosition, const std::string& path, EventStatistics& entry);
  void sweepDone();
  bool updateStatsList(const std::string& path, std::shared_ptr<EventStatistics>& created);
  bool detectFrequencyChange(const VQEvent& event, std::uint64_t index, DeviceEntry& entry, double target);
  void recordPoint(const std::string& path, std::uint64_t n, EventStatistics& entry);
  // Applies grid point run_.currentPoint in four steps: the devices'
  // confirmation cleared and the samples each demodulator averages, the
  // impedance input ranges, the demodulators' sinc and time constant, and
  // the grid value written; returns the state that awaits the point.
  void applyPoint(EventStatistics& entry);
  void preparePointDevices(std::uint64_t i);
  void stepImpedanceRanges(double value);
  void applyPointFilters(std::uint64_t i, double value);
  SweepState writeGridValue(double value);
  void startInputAutorange();
  void applyImpedanceSuppression(DeviceEntry& entry, std::uint64_t timestamp);
  void restartAwg();
  bool stepByAwgTriggers(double timebase);
  void serveRead();
  std::uint64_t requiredSamplesFor(const EventStatistics& entry, std::uint32_t valueType) const;
  DeviceEntry& entryOf(const EventStatistics& entry);

  // Device writes.
  void setDoubleOnAll(const std::string& relative, double value);
  void setDoubleOnAllNoWait(const std::string& relative, double value);
  void setIntOnAll(const std::string& relative, std::int64_t value);
  void setIntOnAllNoWait(const std::string& relative, std::int64_t value);
  void setGridValueConfirmed(const std::string& relative, double value);
  void echoAllDevices();

  std::uint64_t steadyNowNs() const;

  // The members, one record per phase (GeneralSweeperRecords.hpp says who
  // writes and reads each). In the order of a sweep: what the caller set,
  // the devices, the plan of an execute, the run loop's position, the
  // signals it averages, the results and the progress the caller sees.
  SweepSettings settings_;
  SweeperParamHandles paramNodes_;
  SweepDevices devices_;
  SweepPlan plan_;
  PointPlan points_;
  RunState run_;
  SignalStatistics signals_;
  SweepResults results_;
  SweepProgress progress_;
  // The saves of the results (guards its own state). The run loop serves
  // the requested saves and a read's save inside its transfer, each under
  // the results' mutex.
  ModuleSave save_;
};

}  // namespace detail
}  // namespace vantrel
