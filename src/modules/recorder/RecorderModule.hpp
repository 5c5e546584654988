// The recorder module ("trigger", also created as "record"): the software
// trigger of the library. It records every stream subscribed on the module in
// two-chunk working buffers (the previous and the current buffer period),
// looks for trigger events on one trigger signal, and once per buffer period
// cuts a frame (delay to delay + duration around each trigger) out of every
// recorded stream into the module's history, or resamples it into a row of a
// grid. With trigger type 0 it records continuously: one history chunk per
// buffer period. A read hands the history over to the caller.
//
// Threads: the module thread owns the working buffers, the evaluators, the
// trigger queue and the history; the parameter callbacks run on it too. A
// caller's read swaps trees with the module thread under the framework's
// transfer mutex and waits, bounded, for the hand-over. Progress and the
// update counter are published through atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "device/types/DeviceType.hpp"
#include "modules/common/params/ModuleParamBounds.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/save/ModuleSave.hpp"
#include "threading/SharedMaker.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/VqNode.hpp"
#include "vqInterface/vqCore/triggers/TriggerSettings.hpp"

namespace vantrel {

struct VQEvent;
class vqTrigger;

// The evaluator the recorder makes for an event of the trigger path: null
// where the recorder keeps the no-op base evaluator (a trigger type the value
// type has no evaluator for, and the byte array, tree change, string, reply
// and vector types). Any other value type raises VQException "Unknown event
// type.". settings must outlive the evaluator.
std::shared_ptr<vqTrigger> makeRecorderTrigger(std::uint32_t valueType, std::uint64_t triggerType,
                                               TriggerSettings& settings, double timebase);

// Progress of the recorder: the completed records over count, plus the part
// of the current grid (recorderRow / rows for grids of two rows or more);
// with endless only the grid part. A count of 0 gives 1.
double recorderProgress(std::uint32_t rows, std::uint64_t recorderRow, std::uint64_t completedCount,
                        std::uint64_t count, bool endless) noexcept;

class RecorderModule : public BasicCoreModule, public SharedMaker<RecorderModule> {
 public:
  static constexpr const char* kModuleName = "trigger";
  // Constant reserve of the buffer period: its minimum, the margin of the
  // delay clamp, and twice the lateness tolerance of due triggers.
  static constexpr double kBufferReserve = 0.1;
  static constexpr std::chrono::seconds kReadTimeout{8};
  static constexpr std::chrono::milliseconds kRecordPoll{500};
  static constexpr std::chrono::milliseconds kIdlePoll{5};
  // Most records pending while continuous-grid frames are synthesised.
  static constexpr std::size_t kMaxPendingGridFrames = 10000;
  // Bound of a window length or offset in device ticks (delay, duration, a
  // grid column or frame): frame bounds are a trigger's timestamp plus such
  // ticks and are compared by signed differences, which this keeps from
  // wrapping. 2^61 ticks are decades even at a clock of several GHz.
  static constexpr std::int64_t kMaxWindowTicks = std::int64_t{1} << 61;
  // The grid row an AWG-controlled trigger word names starts at this bit.
  static constexpr unsigned kAwgRowShift = 18;
  // Steady-clock reading in nanoseconds.
  using Clock = std::function<std::int64_t()>;
  // Called on the module thread after every frame cycle; must not call the module.
  using CycleObserver = std::function<void()>;

  // flags: the initial "trigger/flags"; bufferSeed: the initial buffer size
  // in seconds (1 s at least). The factory passes 1 and 0.0.
  RecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::uint32_t flags,
                 const std::string& directory, const std::string& extraText, double bufferSeed);
  ~RecorderModule() override;

  // Seams for tests; set before the thread starts. The clock must be
  // callable from the module thread.
  void useClock(Clock clock);
  void setCycleObserver(CycleObserver observer) { cycleObserver_ = std::move(observer); }
  // Test seam: grids of more than `bytes` per signal are refused as if memory
  // ran out. Any thread.
  void limitGridMemory(std::uint64_t bytes) noexcept { gridMemory_.limitTo(bytes); }

 protected:
  void setup() override;
  void run() override;
  void doTrigger() override { forceTriggerRequested_.store(true); }
  double doProgress() override { return progress_.load(); }
  bool doHasUpdates(std::uint64_t& lastSeen) override { return checkUpdates(lastSeen, resultTimestamp_.load()); }
  void readSpecifics(CoreNodeTree& nodes) override;
  void resetState() override;
  void saveSpecifics(const std::string& fileName) override;
  void saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                          const DeviceType& deviceType) override;

  // --- the parts of a step (module thread; tests drive them directly) ---
  // Serves a pending history clear.
  void serveClearHistory();
  // One recording step after the poll: intake of event (null when none
  // arrived), forced and synthesised triggers, and the frame cycle when
  // nowNs is past its due time.
  void recordingStep(const VQEvent* event, std::int64_t nowNs);
  // The frame cycle (normally run by recordingStep when due).
  void frameCycle(std::int64_t nowNs);
  // Saving on request and the module side of a pending read.
  void saveAndHandOver();
  void publishProgress();

  const CoreNodeTree& workingNodes() const noexcept { return workingNodes_; }
  const CoreNodeTree& historyNodes() const noexcept { return historyNodes_; }
  // The pending trigger records (the step adds and consumes them).
  TriggerQueue& pendingTriggers() noexcept { return triggerQueue_; }
  const TriggerSettings& triggerSettings() const noexcept { return settings_; }
  std::uint64_t lastTimestamp() const noexcept { return lastTimestamp_; }
  std::uint64_t frameCount() const noexcept { return frameCount_; }
  std::uint64_t completedCount() const noexcept { return completedCount_; }
  std::uint64_t historyChunkCount() const noexcept { return historyChunkCount_; }
  double bufferSize() const noexcept { return bufferSize_; }
  double timebase() const noexcept { return timebase_; }
  std::int64_t nextCycleTime() const noexcept { return nextCycleTime_; }
  const std::map<std::string, std::shared_ptr<vqTrigger>>& triggers() const noexcept { return triggers_; }

 private:
  // --- parameter callbacks -------------------------------------------------
  void onSettingChanged();
  void onBufferOrDurationChanged();
  void onDeviceChanged();
  void onEndlessChanged();
  void onForceTrigger();
  void onTriggerNodeChanged();
  void onTypeChanged();
  void onHysteresisChanged();
  void onGridModeChanged();
  void onGridOperationChanged();
  void onGridColsChanged();
  void onGridRowsChanged();
  void onGridRepetitionsChanged();
  void onGridDirectionChanged();
  // Copies the changed grid size into its settings field when one signal's
  // grid of rows x cols can be had; otherwise sets the parameter back to the
  // field (the size held) and raises the memory error.
  void acceptGridSize(ModuleParamInt& changed, std::uint32_t& field, std::uint64_t rows, std::uint64_t cols);
  // Copies a string parameter's text into field; true when the text changed.
  static bool updateFromParameter(std::string& field, const ModuleParamString& param);
  // Resolves the trigger node (or the deprecated path) into the trigger path,
  // source and hardware mask. Raises VQAPIException for a relative trigger
  // node, and for a relative path without device.
  void transferTriggerNodeSettings();
  // nextCycleTime := cycleStart + the buffer period.
  void rescheduleCycle();
  // The buffer period as the timers count it: trunc(bufferSize x 1e6) x 1000 ns.
  std::int64_t cyclePeriodNs() const noexcept;

  // --- recording loop ------------------------------------------------------
  void intake(const VQEvent& event);
  void evaluateTrigger(const VQEvent& event, const std::string& path);
  void addRecorderNodes(const std::string& path, std::uint32_t valueType, const VQEvent* append);
  // Two chunks, with the sample-loss handling that "flags" asks for.
  void prepareWorkingNode(VqNode& node) const;
  // The start of a run after a finish: no trigger record waits, every
  // working buffer starts empty, and the paths no longer subscribed lose
  // their working buffer, and their history unless it holds samples not yet
  // read.
  void startRunAfresh();
  void applyTimestampRule(VqNode& node);
  bool alignNodes();
  // Stores the resolved trigger path and the path of its low-pass node.
  void setTriggerPath(std::string path);
  void synthesiseGridFrames();

  // --- frame cycle -----------------------------------------------------------
  void takeLowpassOutput();
  void cutFrames();
  // Files one record into every history node; returns (made, complete).
  std::pair<bool, bool> fileRecord(const TriggerRecord& record, std::int64_t delayTicks, bool first);
  VqNode& historyFor(const std::string& path, const VqNode& working);
  std::shared_ptr<ChunkHeader> frameHeader(std::uint64_t timestamp);
  void transferContinuousPeriod();
  // Seconds as ticks of the configured device (truncated, within
  // +-kMaxWindowTicks).
  std::int64_t ticksOf(double seconds) const noexcept;
  // Ticks of one grid column: duration / (cols x timebase), truncated, at
  // most kMaxWindowTicks; 0 without device.
  std::int64_t gridColumnTicks() const noexcept;

  std::shared_ptr<VQEvent> event_;
  double bufferSize_;
  // The buffer size the cycle timing was last set up for.
  double appliedBufferSize_;
  std::uint32_t flags_;
  // Until a device is set, the family whose timestamped setting nodes do not
  // move the recorder's time (DEVICE_FAMILY_TQ2).
  std::uint32_t deviceFamily_ = 1;
  DeviceType deviceType_;
  double timebase_ = 0.0;
  CoreNodeTree workingNodes_;
  CoreNodeTree historyNodes_;
  std::map<std::string, std::shared_ptr<vqTrigger>> triggers_;
  std::map<std::string, GridBuffers> gridBuffers_;
  module_bounds::GridMemoryCheck gridMemory_;
  std::uint64_t lastTimestamp_ = 1;
  std::uint64_t processedTimestamp_ = 1;
  Clock clock_;
  std::int64_t cycleStart_ = 0;
  std::int64_t nextCycleTime_ = 0;
  std::atomic<bool> forceTriggerRequested_{false};
  bool aligned_ = false;
  std::atomic<std::uint64_t> resultTimestamp_{0};
  std::atomic<double> progress_{0.0};
  std::uint64_t frameCount_ = 0;
  std::uint64_t completedCount_ = 0;
  std::uint64_t recorderRow_ = 0;
  bool triggeredSeen_ = false;
  bool awgControl_ = false;
  bool endless_ = false;
  bool gridTimingStarted_ = false;
  // lastTimestamp_ at the restart: continuous-grid timing starts only from
  // a timestamp that came in after it.
  std::uint64_t gridTimingBase_ = 1;
  std::uint64_t nextGridFrameStart_ = 0;
  std::uint64_t gridFrameTicks_ = 0;
  std::string device_;
  TriggerSettings settings_;
  // The trigger's low-pass node, "/<device>/trigger/<index>/lowpass"; empty
  // while the trigger path names no device.
  std::string lowpassPath_;
  std::uint64_t historyChunkCount_ = 0;
  // Raised by "clearhistory" and by a reset; the next step clears the
  // history and lowers it (module thread).
  bool clearHistoryRequested_ = false;
  TriggerQueue triggerQueue_;
  CycleObserver cycleObserver_;

  std::shared_ptr<ModuleParamDouble> bufferSizeParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamInt> triggeredParam_;
  std::shared_ptr<ModuleParamInt> forceTriggerParam_;
  std::shared_ptr<ModuleParamString> triggerNodeParam_;
  std::shared_ptr<ModuleParamString> pathParam_;
  std::shared_ptr<ModuleParamInt> sourceParam_;
  std::shared_ptr<ModuleParamInt> findLevelParam_;
  std::shared_ptr<ModuleParamDouble> levelParam_;
  std::shared_ptr<ModuleParamDouble> hysteresisParam_;
  std::shared_ptr<ModuleParamDouble> delayParam_;
  std::shared_ptr<ModuleParamDouble> durationParam_;
  std::shared_ptr<ModuleParamInt> hwTrigSourceParam_;
  std::shared_ptr<ModuleParamInt> gridModeParam_;
  std::shared_ptr<ModuleParamInt> gridOperationParam_;
  std::shared_ptr<ModuleParamInt> gridColsParam_;
  std::shared_ptr<ModuleParamInt> gridRowsParam_;
  std::shared_ptr<ModuleParamInt> gridRepetitionsParam_;
  std::shared_ptr<ModuleParamInt> gridDirectionParam_;
  // Last: stopped (its background thread joined) before anything else goes.
  ModuleSave save_;
};

}  // namespace vantrel
