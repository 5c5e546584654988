// Second-order Butterworth low-pass filter over a trigger signal, stepped one
// sample at a time. It smooths the signal of the edge and pulse triggers,
// gives the tracking triggers their moving baseline, and gates evaluation:
// while it warms up or settles after a restart its output is not valid.
//
// The bandwidth is read through a reference at every step, so a change takes
// effect at the next sample (and restarts the filter). A bandwidth of 0 or
// less passes the signal through. The coefficients follow the sample spacing,
// measured from the timestamps: a spacing change beyond the tolerance
// restarts the filter. Samples that share the previous sample's timestamp
// (the values of one double or integer event) are steps at the same time, not
// a change of spacing. No lock: used on its module's thread only.
#pragma once

#include <cstdint>

namespace vantrel {

class TriggerLowPass {
 public:
  // bandwidth: the settings' bandwidth in Hz, must outlive the filter.
  TriggerLowPass(double timebase, const double& bandwidth) noexcept : timebase_(timebase), bandwidth_(&bandwidth) {}

  // Filters one sample; true when the output (output()) is valid.
  bool step(std::uint64_t ts, double x);
  // Whether step passes samples through unchanged (a bandwidth of 0 or less,
  // or NaN): then every output is valid and equals its input.
  bool passesThrough() const noexcept { return !(*bandwidth_ > 0.0); }
  // The state after n steps in pass-through (n > 0) whose last inputs were
  // last and, for n > 1, beforeLast: what n calls of step leave while
  // passesThrough holds, without a call per sample.
  void passThrough(std::uint64_t n, double beforeLast, double last) noexcept;
  // Computes the coefficients for the current bandwidth and sample spacing;
  // logs a warning and clamps a cutoff beyond 0.8 of the Nyquist frequency.
  void updateCoefficients();

  double output() const noexcept { return y1_; }
  // 0 once every `decimation` steps: the steps whose output is kept.
  std::uint64_t decimationPhase() const noexcept { return decimationPhase_; }
  std::uint64_t decimation() const noexcept { return decimation_; }
  std::uint64_t settleCount() const noexcept { return settleCount_; }
  std::uint64_t sampleCount() const noexcept { return sampleCount_; }
  std::uint64_t spacing() const noexcept { return spacing_; }
  std::uint64_t inverseCutoff() const noexcept { return inverseCutoff_; }
  double b0() const noexcept { return b0_; }
  double b1() const noexcept { return b1_; }
  double b2() const noexcept { return b2_; }
  double a1() const noexcept { return a1_; }
  double a2() const noexcept { return a2_; }

 private:
  void shift(double x, double y) noexcept {
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
  }

  double timebase_;
  std::uint64_t warmupCount_ = 3;
  std::uint64_t settleCount_ = 3;
  std::uint64_t sampleCount_ = 0;
  std::uint64_t lastStepTime_ = 0;
  std::uint64_t spacing_ = 1;
  std::int64_t spacingTolerance_ = 16;  // deviations up to 15 ticks are accepted
  double activeBandwidth_ = 0.0;
  std::uint64_t decimation_ = 1;
  std::uint64_t decimationPhase_ = 0;
  std::uint64_t inverseCutoff_ = 0;
  double b0_ = 0.0, b1_ = 0.0, b2_ = 0.0, a0_ = 0.0, a1_ = 0.0, a2_ = 0.0;
  double x1_ = 0.0, x2_ = 0.0, y1_ = 0.0, y2_ = 0.0;
  const double* bandwidth_;
};

}  // namespace vantrel
