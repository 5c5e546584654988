// The PLL advisor ("pllAdvisor"): advises the loop filter of a
// demodulator's phase-locked loop. "calculate" = 1 searches demodulator
// bandwidth, loop rate and coefficients for the target bandwidth; an edit
// of the coefficients, the rate, the demodulator bandwidth or the order
// recomputes the response. Results (bandwidth, phase margin, stability,
// closed-loop Bode wave) are read-only parameters.
//
// Threads: everything runs on the module thread; caller sets arrive through
// the framework's set queue at the start of a step.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/core/BasicCoreModule.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel {

namespace pll {
// User units to model units and back.
inline constexpr double kUnitP = -180.0;
inline constexpr double kUnitI = -1.28e-5;
inline constexpr double kUnitD = -2.53125e9;
// The loop rate index (0 .. 7) that a rate in Hz is quantised to; not
// positive or NaN gives 0.
std::uint64_t quantizeRateIndex(double rate) noexcept;
}  // namespace pll

class PllAdvisor : public BasicCoreModule, public SharedMaker<PllAdvisor> {
 public:
  static constexpr const char* kModuleName = "pllAdvisor";

  enum PllAdvisorState : std::int64_t { kIdle = 0, kSearch = 1, kResponse = 2, kPublish = 3 };

  PllAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
             const std::string& extraText);
  ~PllAdvisor() override;

 protected:
  void setup() override;
  void run() override;
  double doProgress() override { return 0.0; }

 private:
  void searchCoefficients();
  void calculateResponse();
  void idleStep();
  void publish();

  std::int64_t state_ = kIdle;
  // The pass now under way began with a search (a "calculate" request); an
  // edit's pass only recomputes the response. Module thread only.
  bool searched_ = false;
  double targetBandwidth_ = 10000.0;
  std::int64_t order_ = 1;
  std::int64_t mode_ = 0;
  double q_ = 1000.0;
  double center_ = 1e7;
  double demodBandwidth_ = 20000.0;
  double rate_ = 0.0;
  std::uint64_t rateIndex_ = 0;
  double kp_ = 1.0, ki_ = 0.0, kd_ = 0.0;
  double loopBandwidth_ = 0.0, phaseMargin_ = 0.0, phaseMarginFrequency_ = 0.0;
  bool stable_ = false;
  std::vector<double> frequencyGrid_, responseReal_, responseImaginary_;

  std::shared_ptr<ModuleParamDouble> p_, i_, d_, targetbw_, demodbw_, center_param_, rateParam_, pllbw_, pm_, pmfreq_,
      qParam_;
  std::shared_ptr<ModuleParamInt> orderParam_, calculate_, targetfail_, modeParam_, stableParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bode_;
};

}  // namespace vantrel
