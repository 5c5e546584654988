// Rounding of PID coefficients to the register resolution of an
// instrument's PLL unit: what the unit would actually hold for a value.
// Pure functions; round() halves away from zero.
#pragma once

namespace vantrel {

double roundPllP(double x);
double roundPllI(double x);
double roundPllD(double x);

// Clamp of a non-zero derivative-limit time constant to what a PID sampled at
// maxPidRate can hold; exactly 0 (no limit) passes unchanged.
double clampDerivativeLimit(double x, double maxPidRate);

}  // namespace vantrel
