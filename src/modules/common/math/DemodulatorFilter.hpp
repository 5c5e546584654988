// Conversions of a demodulator's low-pass filter: time constant and 3 dB or
// noise-equivalent bandwidth, and how long the filter needs to settle to a
// given inaccuracy. Orders 1 (6 dB/octave) to 8 (48 dB/octave) are the real
// orders; order 0 is accepted and behaves like one stage with factor 1.
// Stateless apart from the order: any thread may call any operation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantrel {

class DemodulatorFilter {
 public:
  using FactorTable = std::array<double, 8>;  // entry n - 1 belongs to order n

  explicit DemodulatorFilter(std::uint64_t order) noexcept : order_(order) {}

  // The 3 dB factor sqrt(2^(1/n) - 1) and the noise-equivalent power factor by order.
  static const FactorTable& bandwidth3dBFactors() noexcept;
  static const FactorTable& bandwidthNepFactors() noexcept;

  // 1.0 for order 0, the table's entry for orders 1 to 8; any other order
  // raises VQAPIException "Illegal order for demodulator.".
  static double getFactor(std::uint64_t order, const FactorTable& table);

  std::uint64_t order() const noexcept { return order_; }
  double bandwidth3dBFactor() const { return getFactor(order_, bandwidth3dBFactors()); }

  // Each pair shares one formula: factor / (2 pi max(x, 1e-15)). The floor
  // turns zero and negative arguments into very large results, not failures.
  double tcToBandwidth3dB(double tc) const;
  double bandwidth3dBToTc(double bandwidth) const;
  double tcToBandwidthNep(double tc) const;
  double bandwidthNepToTc(double bandwidth) const;
  // bandwidth * FNEP / F3dB (no floor).
  double bandwidth3dBToNep(double bandwidth) const;

  // Time after an input step until the remaining proportion of the step is
  // `inaccuracy`, in time constants: linear interpolation in -ln(inaccuracy)
  // over the settling table, held at the first and last columns. Orders above
  // 8 raise "Illegal order for demodulator."; NaN gives the first column.
  double settlingTimeFactor(double inaccuracy) const;

 private:
  std::uint64_t order_;
};

}  // namespace vantrel
