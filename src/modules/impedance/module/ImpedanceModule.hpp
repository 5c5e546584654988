// The impedance module ("impedanceModule"): compensates a device's impedance
// measurement for the user's fixture. The user connects known loads, and per
// load sets "calibrate"; the module measures one trace per input range
// setting with its compensation sweep, validates it, and on "todevice"
// completes the compensation and writes it to the device. "save" and "load"
// move the device's user compensation to and from a file. Everything runs on
// the module thread; callers reach it through the framework's queued sets.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/core/BasicCoreModule.hpp"
#include "modules/impedance/calib/CalibData.hpp"
#include "modules/impedance/calib/FamilyConfig.hpp"
#include "modules/impedance/module/CalibrationSweep.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel {

class ModuleParamInt;
class ModuleParamDouble;
class ModuleParamString;
class PlaceholderMap;

// States of the module's command machine.
enum class ImpedanceState : std::int32_t {
  Idle = 0,
  InternalStep = 1,
  InternalStepDone = 2,
  UserStep = 3,
  UserStepDone = 4,
  Transfer = 5,
  TransferDone = 6,
  Save = 7,
  SaveDone = 8,
  Load = 9,
  LoadDone = 10,
  Failed = 11,
};

// Kinds of the entries of the message log.
enum ImpedanceMessageKind : std::int32_t {
  IMPEDANCE_MESSAGE_INFO = 0,
  IMPEDANCE_MESSAGE_WARNING = 1,
  IMPEDANCE_MESSAGE_ERROR = 2,
};

// The messages shown in the "message" parameter, with the progress of the
// running step.
struct ImpedanceMessageLog {
  std::vector<std::pair<std::int32_t, std::string>> entries;
  double progress = -1.0;
};

// The message text: entries joined by "\n", with a "Progress: N%" line when
// withProgress is set.
std::string renderImpedanceMessages(const ImpedanceMessageLog& log, bool withProgress);

// The name of a step in the messages ("SHORT", "LOAD1", ...); raises
// VQException for a step that has none.
std::string impedanceStep2String(std::int32_t mode, std::uint32_t step);

// The effective mode ("mode" adjusted by "openstep") and the steps it needs.
std::int32_t effectiveImpedanceMode(std::int64_t mode, bool openStep);
std::int64_t expectedImpedanceStatus(std::int32_t effectiveMode, bool highImpedanceLoad);

// Device settings a compensation depends on, recorded at its first step.
struct CompensationConditions {
  std::int64_t impedanceMode = 0;
  std::int64_t autoInputRange = 0;
  std::int64_t cableLength = 0;
  std::int64_t internalCalibration = 0;
  std::int64_t userCompensation = 0;
  bool voltageInvert = false;
  bool currentInvert = false;
  std::int32_t voltageInput = 0;
  std::int32_t currentInput = 0;
};

// What the module's constructor takes besides the framework's arguments.
struct ImpedanceModuleSeams {
  // Makes the compensation sweep from the module's inner session; empty: a
  // sweep driven by the sweeper that makeSweeper makes.
  std::function<std::unique_ptr<CalibrationSweep>(threading::ExceptionCarrier&, ClientSession& innerSession,
                                                  const std::string& directory, const std::string& extraText)>
      makeSweep;
  // Makes an unstarted sweeper module on the inner session (the module
  // factory hands in its own); empty as well: a sweep that fails every trace
  // saying that the build has no sweeper.
  std::function<std::shared_ptr<CoreModule>(threading::ExceptionCarrier&, ClientSession& innerSession,
                                            const std::string& directory, const std::string& extraText)>
      makeSweeper;
  // Waits of the measurement (device settling, progress polls); empty: sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class ImpedanceModule : public BasicCoreModule, public SharedMaker<ImpedanceModule> {
 public:
  static constexpr const char* kModuleName = "impedanceModule";
  static constexpr std::int64_t kMaxSampleCount = 1500;

  // Connects a clone of session for the compensation sweep (a failure to
  // connect fails the construction).
  ImpedanceModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                  const std::string& extraText, ImpedanceModuleSeams seams = {});
  ~ImpedanceModule() override;

  // --- inspection (module thread, or while the thread does not run) ---
  ImpedanceState state() const noexcept { return state_; }
  std::uint64_t status() const noexcept { return status_; }
  std::int32_t mode() const noexcept { return mode_; }
  std::uint32_t family() const noexcept { return family_; }
  const impedance::RangeLists& rangeLists() const noexcept { return ranges_; }
  const impedance::CalibData& calibrationData() const noexcept { return calibrationData_; }
  const ImpedanceMessageLog& messages() const noexcept { return messages_; }
  double freqStart() const noexcept { return freqStart_; }
  double freqStop() const noexcept { return freqStop_; }
  std::int64_t sampleCount() const noexcept { return sampleCount_; }
  const std::vector<std::complex<double>>& boardCorrection() const noexcept { return boardCorrection_; }
  double internalOpenCapacitance() const noexcept { return openCapacitance_[0] + openCapacitance_[1]; }

  // --- procedures (module thread) ---
  // One compensation step; true when it completed and the conditions held.
  // Never throws.
  bool calibrationStep(std::uint32_t step, const std::atomic<bool>& interrupt);
  // Completes the compensation and writes it to the device; false when there
  // is nothing to write (reported in the message log).
  bool transferToDevice();
  // Writes a device image to the calibration node of the compensation's
  // mode; false (logged) for an empty image. Interruption through the
  // commands-pending flag throws "File download interrupted.".
  bool sendCalibrationImage(const std::vector<std::uint8_t>& image);
  bool saveUserCompensation();
  bool loadUserCompensation();
  // Checks before a step; true when the loads may be used.
  bool validateLoads();
  void captureCompensationConditions();
  // True when the compensation was invalidated (restore false) or a setting
  // was put back (never: restore true gives false).
  bool checkCompensationConditions(bool restore);

 protected:
  void setup() override;
  void run() override;
  double doProgress() override { return progress_; }

 private:
  // Change callbacks.
  void onDeviceChanged();
  void onModeChanged();
  void onLoad0Changed() { onLoadChanged(0); }
  void onLoad1Changed() { onLoadChanged(1); }
  void onLoad2Changed() { onLoadChanged(2); }
  void onLoad3Changed() { onLoadChanged(3); }
  void onLoadChanged(unsigned load);
  void onSweepSettingsChanged();
  void onPrecisionChanged();

  void setupDeviceFamily();
  void applyFrequencyDefaults();
  void updateAuxInputFlags();
  void clearMessages() { messages_.entries.clear(); }
  void addMessage(std::int32_t kind, const std::string& text);
  void publishMessagesWithProgress();
  std::int64_t nextPendingStep() const;

  // Run loop parts.
  void runPass();
  void readInputSettings();
  void runCompensationStep(bool internal);
  void takeCommand();
  void finishCommand();
  // Publishes /message and /status as they stand; precedes the lowering of
  // every command flag. The caller holds the state mutex.
  void publishOutcome();
  void reportPassFailure(const std::exception* error);

  // Step parts.
  bool runStep(std::uint32_t step, const std::atomic<bool>& interrupt);
  const std::vector<impedance::InputRangeSetting>& stepRangeList() const;
  const std::vector<impedance::InputRangeSetting>& transferRangeList() const;
  bool measureCalibrationTrace(std::uint32_t step, std::size_t rangeIndex, const impedance::InputRangeSetting& setting,
                               bool twoTerminal, std::size_t& tracesDone, std::size_t traceCount,
                               const std::atomic<bool>& interrupt, bool validate);
  double setInputRanges(const impedance::InputRangeSetting& setting, double referenceResistance);
  void validateTrace(const std::vector<double>& frequency, const std::vector<double>& realz,
                     const std::vector<double>& imagz, std::complex<double> reference,
                     const std::vector<std::uint64_t>& flags, bool twoTerminal, bool checkLimits);
  std::complex<double> referenceLoad(std::uint32_t step) const;
  bool writeCalibrationImage(const std::vector<std::uint8_t>& image, std::uint32_t mode);
  PlaceholderMap devicePlaceholders() const;
  void pause(std::chrono::milliseconds duration) const;

  ImpedanceModuleSeams seams_;
  ImpedanceState state_ = ImpedanceState::Idle;
  impedance::RangeLists ranges_;
  std::uint32_t family_ = 0;
  std::string boardRevision_;
  double maxFrequency_ = 1e12;
  ImpedanceMessageLog messages_;
  std::string device_;
  std::vector<std::complex<double>> boardCorrection_;
  std::uint64_t status_ = 0;
  std::int32_t mode_ = 0;
  std::int64_t step_ = 0;
  std::array<double, 4> loadR_{10, 1e5, 1e3, 1e6};
  std::array<double, 4> loadC_{0, 0, 0, 0};
  double freqStart_ = 1e3;
  double freqStop_ = 1e4;
  std::int64_t sampleCount_ = 21;
  std::array<double, 2> openCapacitance_{6.3e-14, 6.57e-15};
  double internalShortResistance_ = 0;
  double internalOpenResistance_ = 1e10;
  std::int32_t voltageInputSelect_ = 0;
  std::int32_t currentInputSelect_ = 0;
  bool currentOnAuxInput_ = false;
  bool voltageOnAuxInput_ = false;
  bool voltageInvert_ = false;
  bool currentInvert_ = false;
  std::int64_t savedVoltageDemod_ = 2;
  std::int64_t savedCurrentDemod_ = 0;
  std::int64_t savedOutputDemod_ = 0;
  std::int64_t savedOutputSelect_ = 0;
  bool validation_ = true;
  std::int64_t lastDeviceImpedanceMode_ = 0;
  std::int32_t precision_ = 0;
  bool highImpedanceLoad_ = false;
  CompensationConditions conditions_;
  impedance::CalibData calibrationData_;
  std::atomic<double> progress_{0.0};
  double savedAmplitude_ = 0;
  double savedOutputRange_ = 1.0;
  // Input ranges of the last trace, for the result line.
  float lastChannelRange_ = 0;
  float lastVoltageRange_ = 0;
  // The last failure of an idle pass, logged once.
  std::string lastPassFailure_;

  std::shared_ptr<ModuleParamInt> calibrateParam_, stepParam_, modeParam_, statusParam_;
  std::array<std::shared_ptr<ModuleParamDouble>, 4> loadRParams_, loadCParams_;
  std::shared_ptr<ModuleParamDouble> freqStartParam_, freqStopParam_, progressParam_;
  std::shared_ptr<ModuleParamInt> sampleCountParam_, highImpedanceParam_, openStepParam_, expectedStatusParam_;
  std::shared_ptr<ModuleParamInt> validationParam_, precisionParam_, toDeviceParam_, saveParam_, loadParam_;
  std::shared_ptr<ModuleParamString> directoryParam_, deviceParam_, messageParam_, commentParam_;
  std::shared_ptr<ModuleParamString> filenameParam_, pathParam_;

  std::unique_ptr<ClientSession> innerSession_;
  std::unique_ptr<CalibrationSweep> sweep_;
};

}  // namespace vantrel
