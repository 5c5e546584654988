// The device-free parts of the PID advisor's procedures: the advised PID
// rate and demodulator time constant, the model fit of the coefficients,
// the loop response with bandwidth, margins and plot data, and the plot
// grids. Pure functions of their arguments (the interrupt flag is only
// read); the module calls them on its thread.
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <vector>

#include "modules/pid-advisor/PidCoefficientSearch.hpp"

namespace vantrel {

inline constexpr std::uint64_t kPidFrequencyPoints = 500;
inline constexpr std::uint64_t kPidTimePoints = 250;

// maxPidRate / 2^k with k = floor(log2(maxPidRate / (1e4·targetBandwidth)))
// limited to 0..7; the PLL unit of a TQ2 instrument always runs at maxPidRate.
double advisedPidRate(const PidDeviceRecord& record, double targetBandwidth);
// Time constant of a demodulator of the given order with a 3 dB bandwidth of
// five times the target, at most the bandwidth of the smallest time
// constant. Orders above 8 throw "Illegal order for demodulator.".
double advisedDemodTimeConstant(std::int64_t order, double minTimeConstant, double targetBandwidth);

struct PidFitResult {
  SearchVector coefficients;  // in packing order of the mode bits
  std::uint64_t costEvaluations = 0;
};
// The advise search on the model: initial gains when estimate is set (or a
// selected coefficient is 0), then the simplex fit. Progress reports the
// search's progress (0..1) when set. Throws VQInterruptException when the
// flag is raised, and what the model throws.
PidFitResult fitCoefficients(const PidDeviceRecord& record, const PidAdvisorSettings& settings,
                             const std::atomic<bool>* interruptFlag, bool estimate, const SearchProgress& progress,
                             std::uint64_t maxIterations = kSimplexMaxIterations);
// Writes fitted coefficients into settings by its mode bits: PLL rounding for
// pid/type "pll", the derivative-limit clamp of the record's rate. A result
// shorter than the bits require throws std::out_of_range "vector".
void applyFittedCoefficients(PidAdvisorSettings& settings, const PidDeviceRecord& record, const SearchVector& x);

struct PidDisplayGrids {
  std::vector<double> frequencies;  // Hz, logarithmic
  std::vector<double> times;        // s, linear
};
// lastBandwidth: the closed-loop bandwidth just computed (Hz).
PidDisplayGrids displayGrids(const PidAdvisorSettings& settings, double lastBandwidth, double clockFrequency,
                             double loopDelay, double sumTimeConstants);

struct PidLoopResponse {
  double closedLoopBandwidth = 0.0;  // Hz
  bool targetFail = false;
  bool hasMargins = false;   // false: the open loop never crosses gain 1
  double phaseMargin = 0.0;  // degrees
  double phaseMarginThreshold = 60.0;
  double phaseMarginFrequency = 0.0;  // Hz
  bool stable = false;
  PidDisplayGrids grids;
  std::vector<std::complex<double>> frequencyResponse;  // one per grid frequency
  StepResponse stepResponse;                            // one per grid time
};
PidLoopResponse calculateLoopResponse(const PidDeviceRecord& record, const PidAdvisorSettings& settings,
                                      const std::atomic<bool>* interruptFlag);

bool isPllType(const std::string& pidType);

}  // namespace vantrel
