// The numerical model of an AWG output's precompensation chain: how each
// stage (8 exponential stages, a high-pass compensation, a bounce
// compensation and a 40-coefficient FIR) transforms a sampled signal as the
// device computes it, the inverse of each stage, the coefficient
// quantisation of the device and the snapping of stage settings to the
// values the quantised coefficients realise.
//
// Everything here is a pure function of its arguments: any thread may call
// it. Signals are worked on in place; no function keeps state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantrel {

// One stage's forward transfer function H(z) = (b0 + b1 z^-1 + ...) /
// (a0 + a1 z^-1 + ...). Applied with (b, a) exchanged it is the inverse stage.
struct FilterCoefficients {
  std::vector<double> a;
  std::vector<double> b;
};

// The device's coefficient format: an 18-bit signed mantissa with one of the
// scales 2^-17, 2^-21, 2^-25, 2^-29; the mantissa saturates.
double quantizeCoefficient(double v) noexcept;

// Rational filter in place: y[i] = sum b[j] w[i-j] - sum_{k>=1} a[k] y[i-k].
// a and b are normalised by a[0] unless a[0] is 0 or 1 (a[0] = 0 is treated
// as 1: never a division by zero). An empty signal is left alone. The
// output overwrites the input with no storage of the signal's length beside
// it (a block of about a thousand inputs and outputs is staged at a time).
void filterSignal(std::vector<double> a, std::vector<double> b, std::vector<double>& signal);

namespace precomp {

inline constexpr std::size_t kNumExponentials = 8;    // stages, and the device's block length
inline constexpr std::size_t kExponentialStates = 2;  // interleaved state registers per stage
inline constexpr std::size_t kFirLength = 40;
inline constexpr double kFirMaxMagnitude = 4.0;
inline constexpr double kFirStep = 32768.0;  // coefficients in steps of 2^-15
inline constexpr double kMaxBounceSamples = 248.0;
inline constexpr double kHighpassMinTimeConstant = 2.083e-10;
inline constexpr double kHighpassMaxTimeConstantSamples = 268440000.0;

// Processing latency of the chain, in samples.
inline constexpr std::int32_t kLatencyBase = 72;
inline constexpr std::int32_t kLatencyExponential = 88;
inline constexpr std::int32_t kLatencyHighpass = 96;
inline constexpr std::int32_t kLatencyBounce = 32;
inline constexpr std::int32_t kLatencyFir = 136;

struct ExponentialStage {
  bool enable = false;
  double timeConstant = 1e-6;  // s
  double amplitude = 0.0;
};

// Everything the chain reads, at the sample rate fs (Hz).
struct PrecompSettings {
  double fs = 2.4e9;
  std::array<ExponentialStage, kNumExponentials> exponentials{};
  bool highpassEnable = false;
  double highpassTimeConstant = 1e-6;
  bool bounceEnable = false;
  double bounceDelay = 5e-9;
  double bounceAmplitude = 0.0;
  bool firEnable = false;
  std::vector<double> firCoefficients;  // as stored (normally kFirLength values)
};

// (c1, c2): the quantised smoothing and mixing coefficients of one
// exponential stage of time constant tau (s) and amplitude A.
std::pair<double, double> exponentialCoefficients(double tau, double amplitude, double fs) noexcept;

// The (time constant, amplitude) that the quantised coefficients of a stage
// realise.
std::pair<double, double> snapExponential(double tau, double amplitude, double fs) noexcept;
// The high-pass time constant after clamping and quantisation.
double snapHighpassTimeConstant(double tau, double fs) noexcept;
// The bounce delay in whole samples, at most 248 samples.
double snapBounceDelay(double delay, double fs) noexcept;
// kFirLength values: NaN 0, limited to +-4, in steps of 2^-15; extra values dropped, missing ones 0.
std::vector<double> snapFirCoefficients(const std::vector<double>& coefficients);

// Forward stage models as the device computes them (block-parallel where the device is).
void applyHighpass(std::vector<double>& w, double tau, double fs);
void applyBounce(std::vector<double>& w, double delay, double amplitude, double fs);
void applyExponential(std::vector<double>& w, double tau, double amplitude, double fs);

// Stage records (forward transfer functions).
FilterCoefficients exponentialFilter(double tau, double amplitude, double fs);
FilterCoefficients highpassFilter(double tau, double fs);
FilterCoefficients bounceFilter(double delay, double amplitude, double fs);
// c[i] once for i < 8 and twice in a row for the others (40 coefficients give 72 taps).
FilterCoefficients firFilter(const std::vector<double>& coefficients);

// The records of the enabled exponential stages, in stage order.
std::vector<FilterCoefficients> exponentialFilters(const PrecompSettings& settings);

// Latency of the enabled stages in samples: 0 with none enabled, else the
// stages' latencies plus the base latency.
std::int64_t latencySamples(const PrecompSettings& settings) noexcept;

// Both chains take the input block by block through all of their enabled
// stages: the input is read once and the result written once, with a few
// blocks of storage beside it; every sample is computed by the same
// operations, in the same order, as by the stages one after the other.

// The input through the enabled stages: high-pass, bounce, exponentials 0
// to 7, FIR.
std::vector<double> forwardChain(const PrecompSettings& settings, const std::vector<double>& x);
// The input through the inverse of every enabled stage: exponentials 0 to 7,
// high-pass, bounce, FIR.
std::vector<double> backwardChain(const PrecompSettings& settings, const std::vector<double>& x);
// The same results into out, which keeps its storage (a vector that already
// holds the memory fills it without new pages); out must not be x.
void forwardChain(const PrecompSettings& settings, const std::vector<double>& x, std::vector<double>& out);
void backwardChain(const PrecompSettings& settings, const std::vector<double>& x, std::vector<double>& out);

}  // namespace precomp
}  // namespace vantrel
