// The data acquisition module ("dataAcquisitionModule"): records streamed
// device signals, cuts frames out of them at trigger events (or at regular
// times in continuous mode), resamples every frame onto a grid of columns,
// computes spectra of frequency-domain signals on a worker thread, and
// collects the frames as rows of result grids that the caller reads.
//
// Threads: the module thread runs every step (intake, grid step, frame
// assembly), every parameter callback and every restart; the spectrum worker
// ("FFTCalc") exchanges frames with it only through the two frame queues;
// a reader on the caller's thread receives the result grids by a swap under
// the base's transfer mutex. Everything else is module-thread state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/types/DeviceType.hpp"
#include "modules/common/math/DemodInfo.hpp"
#include "modules/common/params/ModuleParamBounds.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/daq/DaqGrid.hpp"
#include "modules/daq/DemodVectorSplitter.hpp"
#include "modules/daq/TriggerMetaData.hpp"
#include "modules/save/ModuleSave.hpp"
#include "threading/BoundedWait.hpp"
#include "threading/SharedMaker.hpp"
#include "threading/TimeTracker.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/triggers/TriggerSettings.hpp"

namespace vantrel {

class vqTrigger;
class DataAcquisitionModuleSigInfo;
struct ChunkHeader;
struct VQEvent;

namespace detail {
class FFTCalc;
}

class DataAcquisitionModule : public BasicCoreModule, public SharedMaker<DataAcquisitionModule> {
 public:
  static constexpr const char* kModuleName = "dataAcquisitionModule";
  // One intake poll waits at most this long; an idle poll while finished 5 ms.
  static constexpr std::chrono::milliseconds kPollTimeout{500};
  static constexpr std::chrono::milliseconds kIdlePollTimeout{5};
  // A reader waits for the module thread's hand-over in slices of this length.
  static constexpr std::chrono::seconds kReadTimeout{8};
  static constexpr double kBufferMargin = 0.1;  // s
  // Record buffers kept per recorded signal at most: what the longest delay
  // and the longest duration (a day each) need at the shortest buffer
  // (kBufferMargin), so that every window the two parameters allow keeps its
  // whole history. Only a duration derived from an exact grid (columns x
  // sample spacing) can ask for more; that window is shortened, with the
  // clamp warning of the duration.
  static constexpr std::int64_t kMaxBufferCount =
      static_cast<std::int64_t>((2 * module_bounds::kMaxRecordingSeconds + kBufferMargin) / kBufferMargin) + 2;

  DataAcquisitionModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                        const std::string& extraText);
  // Stops and joins the spectrum worker before anything else is freed.
  ~DataAcquisitionModule() override;

  // Inspection for tests and tools; module thread, or while it is stopped.
  const TriggerSettings& triggerSettings() const noexcept { return triggerSettings_; }
  const std::map<std::string, std::vector<DemodInfo>>& demodInfos() const noexcept { return demodInfos_; }
  double bufferSize() const noexcept { return buffersize_; }
  std::int64_t bufferCount() const noexcept { return buffercount_; }
  std::uint64_t lastTimestamp() const noexcept { return lastTimestamp_; }
  // Test seam: grids of more than `bytes` per signal are refused as if memory
  // ran out. Any thread.
  void limitGridMemory(std::uint64_t bytes) noexcept { gridMemory_.limitTo(bytes); }

 protected:
  void setup() override;
  void run() override;
  void doTrigger() override { forceTriggerPending_.store(true); }
  double doProgress() override;
  bool doHasUpdates(std::uint64_t& lastSeen) override { return checkUpdates(lastSeen, transferredTimestamp_.load()); }
  void readSpecifics(CoreNodeTree& nodes) override;
  void onFinish() override;
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const ModuleSignal& signal, int kind) override;
  void onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>& info, int kind) override;
  void resetState() override;
  void saveSpecifics(const std::string& fileName) override;
  void saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                          const DeviceType& deviceType) override;

 private:
  // The parameters in their listed order: recording, spectrum, trigger, grid.
  void registerParams();
  void registerRecordingParams(ModuleParamFactory& f);
  void registerSpectrumParams(ModuleParamFactory& f);
  void registerTriggerParams(ModuleParamFactory& f);
  void registerGridParams(ModuleParamFactory& f);

  // Parameter callbacks (module thread).
  void onEnableChanged();
  void updateBufferSize();
  void readjustDelayAndDuration();
  void onFlagsChanged();
  void onChangeDevice();
  void onEndlessChanged() { triggerSettings_.endless = endless_; }
  void onForceTrigger();
  void onFftAbsoluteChanged();
  void onFftWindowChanged();
  void onSpectrumEnableChanged();
  void onFrequencySpanChanged();
  void onAutoBandwidthChanged();
  void onOverlappedChanged() { continuousStarted_ = false; }
  void onHysteresisChanged();
  void onGridModeChanged();
  void onGridColsChanged();
  void onGridRowsChanged();
  void onRowRepetitionChanged();
  void onGridDirectionChanged();
  void restartUnlessFinished() { resetStateUnlessFinished(); }
  void enforceMinimumDuration();
  // The grid size now in the trigger settings, when one signal's grid of it
  // can be had; otherwise the size accepted before is restored (parameters
  // and members) and the set fails with the memory error.
  void acceptGridSize();

  // Restart pieces.
  void transferTriggerSettings();
  void adjustColumnsForSpectrum();
  void forceSpectrumRate();
  void forceSpectrumTimeConstants();

  // One step.
  int pollIdle(std::chrono::milliseconds timeout);
  void recordData();
  void handleSettingsNode(const std::string& path);
  void makeSignalNode(const std::string& path, std::uint32_t valueType, bool append);
  void advanceLastTimestamp(VqNode& node);
  // The grid step: triggers due (their frames' data all recorded) become
  // resampled frames for the spectrum worker.
  void resampleTriggerFrames();
  // Continuous mode: the first step fixes the spacing, later ones queue a
  // trigger per spacing up to the newest data (the queue bounded).
  void queueContinuousTriggers(double timebase);
  // The triggers' low-pass samples into the device's baseline node.
  void takeTriggerLowpass();
  // The smallest sample spacing of the recorded nodes; in the exact grid
  // mode a new spacing sets the duration and restarts the grids.
  void noteSampleSpacing(double timebase);
  // Queued triggers whose frames end before the oldest buffer's end.
  std::size_t dueTriggerCount(std::int64_t delayTicks) const;
  // Most frames one step hands on, by the frame budget.
  std::size_t frameLimit() const;
  // The frame of one trigger: every recorded node resampled onto its grid,
  // with the spectra its signals ask for.
  detail::TriggerMetaDataPtr resampleFrame(const TriggerRecord& record, double timebase, bool previewFrame);
  void requestSpectra(detail::NodeTrigMetaData& nodeRecord, const std::string& path, const SignalEntry& entry,
                      const std::vector<std::int64_t>& indices, double nodeTimebase, std::uint64_t step,
                      double frequency);
  // Ends the step: buffers shifted, next step due, frame budget adapted.
  void finishGridStep();
  void resizeRecordBuffers();
  // Frame assembly: each ready frame becomes a row of every user signal's
  // result grid. assembleFrame is false when assembly stops (a frame of an
  // unknown node is dropped with the rest of the step, or the grids are done).
  struct FrameAssembly;
  void assembleFrames();
  bool assembleFrame(const detail::TriggerMetaData& frame);
  // The row the frame goes to, and whether a new grid starts with it.
  FrameAssembly startFrameRow(const detail::TriggerMetaData& frame);
  // The result grid of a signal, made (and a new grid started) when missing.
  VqNode& gridResultNode(FrameAssembly& assembly, const std::string& resultPath);
  // One signal of the frame into its grid: row, cells, chunk header.
  void fileGridSignal(FrameAssembly& assembly, const std::string& path, const detail::NodeTrigMetaData& nodeRecord,
                      const std::vector<std::int64_t>& indices, const std::string& key,
                      const SignalSubscription& subscription);
  // The frame's values (or spectrum bins) into the cells of the current row;
  // notes complete repetitions.
  SpectrumFiling fileGridRow(GridAccumulator& accumulator, std::vector<CoreDouble>& cells,
                             const detail::NodeTrigMetaData& nodeRecord, const std::vector<std::int64_t>& indices,
                             const DataAcquisitionModuleSigInfo& info, const FftMetaData* fft, bool writeThrough);
  // The header fields that follow the rows: active row, completion, preview.
  void updateGridProgress(ChunkHeader& header, FrameAssembly& assembly, const detail::NodeTrigMetaData& nodeRecord,
                          bool writeThrough);
  // Moves to the next row after a frame; true when the grid is complete.
  bool advanceGridRow(bool previewSeen);
  bool markGridsFinished(std::uint64_t frameStart, bool finished);
  void serveRead();
  void clearGridState();
  // The tracking triggers' baseline node of the device, lower-cased like
  // every signal key, so that the signal table and the recorded nodes agree.
  std::string triggerLowpassPath() const;

  std::int64_t ticksOf(double seconds) const;

  std::shared_ptr<VQEvent> eventBuffer_;
  DemodVectorSplitter demodVectorSplitter_;
  std::shared_ptr<TimeTracker> pollClock_;
  TimeoutTracker pollTimeout_;
  double buffersize_ = 1.0;
  double refreshrate_ = 5.0;
  std::int64_t buffercount_ = 2;
  bool spacingKnown_ = false;
  std::uint64_t knownSpacing_ = 0;
  CoreNodeTree recordedNodes_;
  CoreNodeTree gridResults_;
  std::map<std::string, std::shared_ptr<vqTrigger>> triggers_;
  TriggerQueue triggerQueue_;
  std::int32_t flags_ = 8;
  std::uint32_t deviceFamily_ = 1;
  DeviceType deviceType_;
  double timebase_ = 0.0;
  detail::MetaDataQueues queues_;
  detail::TriggerFramePool framePool_;
  std::map<std::string, GridAccumulator> gridAccumulators_;
  module_bounds::GridMemoryCheck gridMemory_{kGridCellBytes};
  // The grid size that passed the memory check last (the parameters' own
  // defaults until then): restored when a new size is refused.
  std::uint32_t acceptedGridRows_ = 0;
  std::uint32_t acceptedGridCols_ = 0;
  std::int64_t stepStart_ = 0;
  std::int64_t previousStepDue_ = 0;
  std::int64_t nextStepDue_ = 0;
  std::atomic<bool> forceTriggerPending_{false};
  bool forcetrigger_ = false;
  std::uint64_t lastTimestamp_ = 1;
  std::uint64_t bufferRingIndex_ = 0;
  std::vector<std::uint64_t> bufferEndTimestamps_;
  std::atomic<std::uint64_t> transferredTimestamp_{0};
  std::atomic<std::uint64_t> gridCount_{0};
  std::atomic<std::uint64_t> gridTriggerCount_{0};
  std::atomic<double> previewFraction_{0.0};
  std::atomic<std::uint64_t> finishedGridCount_{0};
  std::uint64_t currentRow_ = 0;
  bool repetitionsComplete_ = true;
  bool triggeredSeen_ = false;
  bool awgcontrol_ = false;
  bool preview_ = false;
  bool fftAbsolute_ = false;
  std::int32_t fftWindow_ = 1;
  bool spectrumEnable_ = false;
  double frequencySpan_ = 13000.0;
  bool autoBandwidth_ = false;
  bool overlapped_ = true;
  bool waterfall_ = false;
  bool overwrite_ = false;
  bool enable_ = false;
  bool endless_ = false;
  bool continuousStarted_ = false;
  std::uint64_t nextContinuousTrigger_ = 0;
  std::uint64_t continuousSpacing_ = 0;
  std::string device_;
  TriggerSettings triggerSettings_;
  bool transferInProgress_ = false;
  std::map<std::string, std::vector<DemodInfo>> demodInfos_;
  std::shared_ptr<detail::FFTCalc> fftCalc_;
  detail::TransferFunctionRepo filterResponses_;
  double frameBudgetFactor_ = 1.0;
  bool clearHistory_ = false;

  std::shared_ptr<ModuleParamInt> enableParam_, buffercountParam_, flagsParam_, clearhistoryParam_, triggeredParam_,
      forcetriggerParam_, fftWindowParam_, autoBandwidthParam_, findlevelParam_, gridColsParam_, rowRepetitionParam_,
      typeParam_, countParam_, gridRowsParam_, gridRepetitionsParam_, gridModeParam_, gridDirectionParam_,
      historyLengthParam_;
  std::shared_ptr<ModuleParamDouble> buffersizeParam_, refreshrateParam_, frequencySpanParam_, levelParam_,
      hysteresisParam_, delayParam_, durationParam_;
  std::shared_ptr<ModuleParamString> deviceParam_, triggerNodeParam_;
  ModuleSave moduleSave_;
};

}  // namespace vantrel
