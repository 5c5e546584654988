// Gain and phase margins of a loop transfer function, found as the real
// positive roots of crossing polynomials, and the -3 dB bandwidth.
// Numerical dead ends are values (infinity, NaN, fewer margins), never
// exceptions; no shared state.
#pragma once

#include <atomic>
#include <vector>

#include "vqControlSystems/TransferFn.hpp"

namespace vantrel::control {

struct StabilityMargins {
  bool stable = true;                             // false when some phase margin is negative
  std::vector<double> gainMargins;                // linear ratios
  std::vector<double> phaseMargins;               // degrees, (-180, 180]
  std::vector<double> phaseCrossoverFrequencies;  // rad/s, one per gain margin
  std::vector<double> gainCrossoverFrequencies;   // rad/s, one per phase margin
};

// The stop flag (may be null) of the three searches below ends their root
// searches early: the crossings found until then are the result. Every
// search ends by itself too, also for coefficients that are not finite
// (those have no crossings).

// Every crossing, in the root finder's order (not sorted by frequency).
StabilityMargins stabilityMargins(const TransferFn& g, const std::atomic<bool>* stop = nullptr);
// One entry per vector: the decisive gain margin (closest to 1 on a log
// scale) and the smallest phase margin; +infinity and NaN when missing.
StabilityMargins margin(const TransferFn& g, const std::atomic<bool>* stop = nullptr);
// Lowest frequency where the gain is 3 dB below the steady-state gain (rad/s,
// Hz when inHz is non-zero); NaN for an infinite steady-state gain,
// +infinity for a negligible one or when there is no such frequency.
double bandwidth(const TransferFn& g, int inHz, const std::atomic<bool>* stop = nullptr);

// Evaluate the delay-free w at the real positive candidates and append the
// margins found there.
void gainMarginsAt(const CPoly& candidates, const TransferFn& w, std::vector<double>& gainMargins,
                   std::vector<double>& phaseCrossoverFrequencies);
void phaseMarginsAt(const CPoly& candidates, const TransferFn& w, std::vector<double>& phaseMargins,
                    std::vector<double>& gainCrossoverFrequencies);

}  // namespace vantrel::control
