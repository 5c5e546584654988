#include "modules/common/math/DemodulatorFilter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "api/common/VQException.hpp"

namespace vantrel {

namespace {

constexpr char kIllegalOrder[] = "Illegal order for demodulator.";
constexpr double kFloor = 1e-15;  // smallest time constant, bandwidth and inaccuracy taken

// Columns: L = -ln(inaccuracy). Rows: settling time in time constants per
// order; order 0 and order 1 both settle as the columns themselves.
constexpr std::size_t kSettlingColumns = 8;
constexpr std::array<double, kSettlingColumns> kSettlingLn = {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 20.0, 30.0};
constexpr std::array<std::array<double, kSettlingColumns>, 9> kSettlingRows = {{
    {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 20.0, 30.0},
    {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 20.0, 30.0},
    {1.358, 2.147, 3.505, 5.937, 10.44, 19.0, 23.19, 33.5},
    {2.261, 3.259, 4.878, 7.631, 12.52, 21.54, 25.89, 36.58},
    {3.182, 4.352, 6.187, 9.208, 14.43, 23.85, 28.35, 39.31},
    {4.114, 5.434, 7.457, 10.71, 16.23, 26.02, 30.65, 41.7},
    {5.054, 6.509, 8.698, 12.17, 17.95, 28.08, 32.83, 44.34},
    {5.999, 7.576, 9.919, 13.58, 19.62, 30.05, 34.92, 46.77},
    {6.948, 8.639, 11.12, 14.97, 21.24, 31.97, 36.95, 48.85},
}};

[[noreturn]] void throwIllegalOrder() { VQ_THROW(VQAPIException(kIllegalOrder)); }

double perTwoPi(double factor, double x) { return factor / (2.0 * std::numbers::pi * std::max(x, kFloor)); }

}  // namespace

const DemodulatorFilter::FactorTable& DemodulatorFilter::bandwidth3dBFactors() noexcept {
  static constexpr FactorTable kTable = {1.0,
                                         0.643594252905583,
                                         0.509824528533959,
                                         0.434979442046082,
                                         0.385614256734674,
                                         0.349945779099238,
                                         0.322629065141088,
                                         0.300845030979835};
  return kTable;
}

const DemodulatorFilter::FactorTable& DemodulatorFilter::bandwidthNepFactors() noexcept {
  // Stored as measured, not from the closed formula (orders 5 to 8 differ from it).
  static constexpr FactorTable kTable = {1.570796326794897, 0.785398163397448, 0.589048622548086, 0.490873852123405,
                                         0.429512264413489, 0.386562922927733, 0.354349660176354, 0.329039104803442};
  return kTable;
}

double DemodulatorFilter::getFactor(std::uint64_t order, const FactorTable& table) {
  if (order == 0) return 1.0;
  if (order > table.size()) throwIllegalOrder();
  return table[order - 1];
}

double DemodulatorFilter::tcToBandwidth3dB(double tc) const { return perTwoPi(bandwidth3dBFactor(), tc); }

double DemodulatorFilter::bandwidth3dBToTc(double bandwidth) const { return perTwoPi(bandwidth3dBFactor(), bandwidth); }

double DemodulatorFilter::tcToBandwidthNep(double tc) const {
  return perTwoPi(getFactor(order_, bandwidthNepFactors()), tc);
}

double DemodulatorFilter::bandwidthNepToTc(double bandwidth) const {
  return perTwoPi(getFactor(order_, bandwidthNepFactors()), bandwidth);
}

double DemodulatorFilter::bandwidth3dBToNep(double bandwidth) const {
  return bandwidth * getFactor(order_, bandwidthNepFactors()) / bandwidth3dBFactor();
}

double DemodulatorFilter::settlingTimeFactor(double inaccuracy) const {
  if (order_ >= kSettlingRows.size()) throwIllegalOrder();
  const auto& row = kSettlingRows[order_];
  const double ln = -std::log(std::max(inaccuracy, kFloor));  // std::max keeps a NaN inaccuracy: ln is NaN
  // A NaN compares false everywhere and lands on the first column.
  const auto upper = std::upper_bound(kSettlingLn.begin(), kSettlingLn.end(), ln);
  if (std::isnan(ln) || upper == kSettlingLn.begin()) return row.front();
  if (upper == kSettlingLn.end()) return row.back();
  const auto j = static_cast<std::size_t>(upper - kSettlingLn.begin());
  const double t = (ln - kSettlingLn[j]) / (kSettlingLn[j - 1] - kSettlingLn[j]);
  return row[j] + (row[j - 1] - row[j]) * t;
}

}  // namespace vantrel
