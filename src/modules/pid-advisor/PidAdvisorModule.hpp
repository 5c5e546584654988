// The PID advisor module ("pidAdvisor"): models an instrument's PID (or PLL
// unit) with the device under test, advises coefficients for a target
// bandwidth, publishes Bode and step responses and writes the coefficients
// to the instrument. Everything runs on the module thread; callers reach it
// through the framework's queued sets.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/core/BasicCoreModule.hpp"
#include "modules/pid-advisor/PidAdvise.hpp"
#include "modules/pid-advisor/PidTune.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel {

class ModuleParamInt;
class ModuleParamDouble;
class ModuleParamString;
class ModuleParamCoreAdvisorWave;

enum class PidAdvisorState : std::int64_t {
  Idle = 0,
  Tune = 1,
  Advise = 2,
  ResponseAfterAdvise = 3,
  ResponseOnChange = 4,
  Publish = 5,
  ToDevice = 6,
  ResetCommands = 7,
};

class PidAdvisorModule : public BasicCoreModule, public SharedMaker<PidAdvisorModule> {
 public:
  static constexpr const char* kModuleName = "pidAdvisor";

  PidAdvisorModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                   const std::string& extraText);
  ~PidAdvisorModule() override;

  // Module thread (or while the thread is stopped).
  const PidAdvisorSettings& settings() const noexcept { return settings_; }
  PidAdvisorState state() const noexcept { return runState_; }
  // How a tune measurement waits for error samples (a seam for tests); set
  // before the module thread starts.
  void setTuneWait(TuneWaitOptions wait) { tuneWait_ = std::move(wait); }

 protected:
  void setup() override;
  void run() override;
  double doProgress() override;
  void resetState() override { recalculationPending_ = true; }

 private:
  // Change callbacks.
  void onModelChanged();
  void onTypeChanged();
  void onPChanged();
  void onIChanged();
  void onDChanged();
  void onDLimitChanged();
  void onBindingChanged() { updateDeviceBinding(); }

  void updateDeviceBinding();
  // Reads the device type once and fills the family record.
  const PidDeviceRecord& deviceRecord();
  // Procedures of the run loop: true on success, false after a logged failure.
  bool advise();
  bool calculateResponse();
  bool tune();
  bool toDevice();
  void publish();
  void resetCommands();
  // The failure report shared by advise and the response calculation.
  static void reportCalculationFailure();

  PidAdvisorState runState_ = PidAdvisorState::Idle;
  std::string deviceType_;
  bool isTq2_ = false;
  PidDeviceRecord familyRecord_;
  PidAdvisorSettings settings_;
  PidLoopResponse response_;
  TuneWaitOptions tuneWait_;
  bool advancedModeMember_ = false;
  bool recalculationPending_ = false;
  bool calculateRequested_ = false;
  bool responseRequested_ = false;

  std::shared_ptr<ModuleParamString> typeParam_;
  std::shared_ptr<ModuleParamDouble> pParam_, iParam_, dParam_, dLimitParam_, rateParam_, targetBwParam_;
  std::shared_ptr<ModuleParamDouble> demodTcParam_;
  std::shared_ptr<ModuleParamInt> modeParam_, autoBwParam_, demodOrderParam_, dutSourceParam_;
  std::shared_ptr<ModuleParamDouble> freqStartParam_, freqStopParam_, timeStartParam_, timeStopParam_;
  std::shared_ptr<ModuleParamDouble> bwParam_, pmParam_, pmFreqParam_, progressParam_;
  std::shared_ptr<ModuleParamInt> targetFailParam_, stableParam_, autoParam_, calculateParam_, tuneParam_;
  std::shared_ptr<ModuleParamInt> indexParam_, responseParam_, toDeviceParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bodeParam_, impulseParam_, stepParam_;
};

}  // namespace vantrel
