// The sampled-time model of a demodulator's phase-locked loop: the
// demodulator's low-pass filter of order n, a P/PI/PD/PID controller, a
// numerically controlled oscillator and a fixed processing delay, all at one
// of the eight loop rates 14062500 / 2^k Hz. On it: frequency responses,
// bandwidth and phase-margin searches, and the coefficient search that
// advises demodulator bandwidth, loop rate and coefficients for a target
// bandwidth.
//
// Pure functions on plain coefficient vectors; any thread may call them.
#pragma once

#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantrel::pll {

inline constexpr double kBaseRate = 14062500.0;  // 1.8e9 / 128
inline constexpr std::uint64_t kMaxRateIndex = 7;
inline constexpr double kMinus3dB = 0.7079457843841379;
inline constexpr double kStableMargin = 60.0;  // degrees

// H(z) = sum num[k] z^-k / sum den[k] z^-k at sampling time ts (s).
struct DiscreteTransferFn {
  std::vector<double> num;
  std::vector<double> den;
  double ts = 1.0;

  // Pads the shorter vector with leading zeros, then drops positions where
  // both are exactly 0, from the end and then from the front.
  void normalize();
};

DiscreteTransferFn makeDiscreteTransferFn(std::vector<double> num, std::vector<double> den, double ts);

// H_k^(n_k)
struct LoopFactor {
  const DiscreteTransferFn* tf;  // not owned
  std::uint64_t exponent;
};

struct PllLoopModel {
  std::uint64_t rateIndex = 0;
  double sampleRate = kBaseRate;
  DiscreteTransferFn delay, demodStage, demodFilter, controller, nco, openLoop, closedLoop;

  // (nco, 1), (delay, 1), (demodStage, order): the loop without its controller.
  std::vector<LoopFactor> plant(std::uint64_t order) const;
  // The plant and (controller, 1).
  std::vector<LoopFactor> loop(std::uint64_t order) const;
};

// Orders outside 0 .. 8 raise VQAPIException "Illegal order for demodulator.".
// Kp, Ki, Kd in model units; demodBandwidth in Hz.
PllLoopModel buildPllLoopModel(std::int64_t order, std::uint64_t rateIndex, double kp, double ki, double kd,
                               double demodBandwidth);

std::vector<double> polyMultiply(const std::vector<double>& a, const std::vector<double>& b);
std::complex<double> evaluateRational(const std::vector<double>& num, const std::vector<double>& den,
                                      std::complex<double> z);
std::complex<double> evaluateAt(const DiscreteTransferFn& tf, double f);
std::vector<std::complex<double>> frequencyResponse(const DiscreteTransferFn& tf, const std::vector<double>& f);
std::vector<double> magnitudeDb(const std::vector<std::complex<double>>& values);
std::vector<double> phaseDegrees(const std::vector<std::complex<double>>& values);
// Per frequency: product of |H_k|^(n_k) and sum of n_k arg H_k (radians, not wrapped).
std::pair<std::vector<double>, std::vector<double>> openLoopMagnitudePhase(const std::vector<LoopFactor>& factors,
                                                                           const std::vector<double>& f);
// The first frequency (Hz, resolution about 1e-4 Hz) from 1e-4 Hz up where
// |H| < x, respectively |L / (1 + L)| < x for the product L of the factors.
double findMagnitudeCrossing(const DiscreteTransferFn& tf, double x);
double findClosedLoopCrossing(const std::vector<LoopFactor>& factors, double x);
// (phase margin in degrees, frequency in Hz) at the closed loop's 0 dB crossing.
std::pair<double, double> computePhaseMargin(const std::vector<LoopFactor>& factors);

// What the response calculation yields.
struct PllResponse {
  std::vector<double> grid, real, imag;  // closed loop, 0.1 Hz to 200 kHz
  double loopBandwidth = 0.0;
  double phaseMargin = 0.0;
  double phaseMarginFrequency = 0.0;
  bool stable = false;
};

PllResponse calculatePllResponse(std::int64_t order, std::uint64_t rateIndex, double kp, double ki, double kd,
                                 double demodBandwidth);

// The inputs and outputs of the coefficient search.
struct PllSearch {
  double targetBandwidth = 10000.0;
  std::int64_t order = 1;  // replaced by 1 when outside 1 .. 8
  double demodBandwidth = 20000.0;
  std::uint64_t rateIndex = 0;
  double kp = 1.0, ki = 0.0, kd = 0.0;
  double rate = 0.0;
};

// The demodulator bandwidth the table advises for a target (before the
// final factor 1.02) and order.
double tableDemodBandwidth(double target, std::int64_t order);
void searchPllCoefficients(PllSearch& search);

}  // namespace vantrel::pll
