#include "modules/impedance/calib/FrequencyLimits.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "logging/Logging.hpp"

namespace vantrel::impedance {
namespace {

std::uint64_t packIndex(std::int64_t index, bool unique) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(index))) << 32) |
         (unique ? 1u : 0u);
}

void logRangeChange(double range, double oldLimit, double newLimit) {
  LogRecord(logging::debug) << "Range = " << range << "A. Old LimitFreq = " << oldLimit
                            << "Hz, new LimitFreq = " << newLimit << "Hz.";
}

// The last current range of a trace, if it has one.
std::optional<double> traceRange(const CalibTrace& trace) {
  if (trace.CURRENTRANGES.empty()) return std::nullopt;
  return static_cast<double>(trace.CURRENTRANGES.back());
}

bool near(std::optional<double> value, double target) { return value && std::abs(*value - target) < 1e-9; }

// The trace of range h (or of its partner range), searched from start.
std::optional<std::size_t> matchTrace(const std::vector<CalibTrace>& traces, std::size_t start, double h,
                                      double partner) {
  for (std::size_t i = start; i < traces.size(); ++i) {
    const auto r = traceRange(traces[i]);
    if (near(r, h)) return i;
    const bool last = i + 1 == traces.size();
    if ((r && *r < 0.9 * h) || last) {
      if (i > 0 && near(traceRange(traces[i - 1]), partner)) return i - 1;
      if (near(r, partner)) return i;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

void MovingAverageFilter::filter(const std::vector<std::complex<double>>& x, std::vector<std::complex<double>>& y) {
  const std::size_t n = x.size();
  if (n < kOrder) {
    LogRecord(logging::error) << "Filter.hpp: Vector x is smaller than the order of Moving Average Filter.";
    y = x;
    return;
  }
  if (y.empty()) {
    y.resize(n);
  } else if (y.size() != n) {
    LogRecord(logging::warning) << "Filter.hpp: y.size != x.size. Will resize y to x.size.";
    y.resize(n);
  }
  std::complex<double> sum = x[0];
  y[0] = x[0];
  for (std::size_t i = 1; i < n; ++i) {
    if (i == n - 1) {
      y[i] = x[n - 1];
    } else if (i < 3) {
      sum += x[2 * i - 1] + x[2 * i];
      y[i] = sum / static_cast<double>(2 * i + 1);
    } else if (i + 2 < n) {
      sum += x[i + 2] - x[i - 3];
      y[i] = sum / 5.0;
    } else {
      sum -= x[2 * i - n - 1] + x[2 * i - n];
      y[i] = sum / static_cast<double>(2 * (n - i) - 1);
    }
  }
}

std::uint64_t ComputeBandwidth::computeIndex(const std::vector<double>& avgVals, const std::vector<double>& origVals,
                                             double v, bool reportMultiple) {
  if (avgVals.size() != origVals.size()) {
    LogRecord(logging::warning) << "ComputeBandwidth::computeIndex needs avgVals and origVals of same size.";
    return packIndex(-1, false);
  }
  const std::size_t n = avgVals.size();
  if (n == 0) return packIndex(-1, true);
  std::size_t k = 0;
  while (k < n && !(avgVals[k] < v)) ++k;
  if (k == n) return packIndex(-1, true);
  std::int64_t j = static_cast<std::int64_t>(n) - 1;
  while (j >= 0 && !(avgVals[static_cast<std::size_t>(j)] >= v)) --j;
  if (j < 0) return packIndex(-1, false);
  if (static_cast<std::size_t>(j) + 1 == k) return packIndex(j, true);
  if (!reportMultiple) return packIndex(j, false);
  LogRecord(logging::debug)
      << "During bandwidth computation: found multiple points at which signal drops below compare Value.";
  double w = origVals[0];
  for (std::int64_t i = 1; i < j; ++i) {
    if (origVals[static_cast<std::size_t>(i)] < w) w = origVals[static_cast<std::size_t>(i)];
  }
  std::int64_t q = static_cast<std::int64_t>(n) - 1;
  while (q >= 0 && !(avgVals[static_cast<std::size_t>(q)] >= w)) --q;
  return packIndex(q, false);
}

double computeFreqLimitsMinRange(const std::vector<std::complex<double>>& z, const std::vector<double>& f,
                                 double fStd) {
  if (z.empty() || z.size() != f.size()) {
    LogRecord(logging::error)
        << "ImpedanceModule::computeFreqLimitsMinRange: input not usable. Return std. frequency limit.";
    return fStd;
  }
  std::vector<std::complex<double>> averaged(z.size());
  MovingAverageFilter::filter(z, averaged);
  std::vector<double> origVals, avgVals;
  double maximum = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < z.size() && f[i] <= fStd; ++i) {
    origVals.push_back(std::hypot(z[i].real(), z[i].imag()));
    const double a = std::hypot(averaged[i].real(), averaged[i].imag());
    avgVals.push_back(a);
    if (a > maximum) maximum = a;
  }
  const std::size_t c = avgVals.size();
  if (c == 0 || f[c - 1] / f[0] < 10) {
    LogRecord(logging::warning) << "Less than 1 decade covered for actual range. Return std. Freq Limit.";
    return fStd;
  }
  const std::uint64_t r = ComputeBandwidth::computeIndex(avgVals, origVals, 0.9996 * maximum, true);
  const std::int32_t index = ComputeBandwidth::indexOf(r);
  return index >= 0 ? f[static_cast<std::size_t>(index)] : fStd;
}

bool findFreqLimitsMinRange(CalibData& data, bool twoTerminal, double freqStop) {
  if ((std::log10(data.STOP) - std::log10(data.START)) * 25 > static_cast<double>(data.POINTS)) {
    LogRecord(logging::warning) << "Not enough points (need 25pts/decade minimum) are measured to execute "
                                   "findFreqLimitsMinRange. "
                                << "Use standard limits in Cal Data.";
    return false;
  }
  std::vector<FreqLimit>& selected = twoTerminal ? data.FREQLIMIT2T : data.FREQLIMIT4T;
  std::vector<FreqLimit> limits = selected;
  const std::size_t m = limits.size();
  if (m < 2) return false;
  std::size_t start = 0;
  std::optional<std::size_t> cachedTrace;
  double u = 1e9;
  bool changed = false;
  for (std::size_t k = 1; k < m; ++k) {
    const double prev = limits[k - 1].imag();
    double h = limits[k].real();
    if (h == 0 && prev == 0) break;
    if (h == 0) h = prev > 0 ? 1e-7 : 0;
    if (limits[k].imag() >= freqStop) {
      LogRecord(logging::warning) << "Compensated range does not cover frequency range in which " << h
                                  << "A is minimum range. Keep std. Limit Freq.";
      continue;
    }
    if (!(h > 0) || !std::isfinite(h)) {
      // A zero, negative or non-finite range (after a non-positive limit
      // frequency) has no decade and no trace.
      LogRecord(logging::warning) << "No matching trace was found for current range " << h << "A. Keep original limit.";
      continue;
    }
    const auto e = static_cast<std::int64_t>(std::abs(std::log10(h)) + 0.5);
    const double partner = (e % 2 != 0) ? 10 * h : h / 10;
    LogRecord(logging::status) << "Search freq limit for setting minimum current range for range = " << h
                               << " A and partnerRange = " << partner << "A.";
    const auto match = matchTrace(data.TRACES, start, h, partner);
    if (!match) {
      LogRecord(logging::warning) << "No matching trace was found for current range " << h << "A. Keep original limit.";
      continue;
    }
    start = *match;
    if (cachedTrace != match) {
      const CalibTrace& trace = data.TRACES[*match];
      u = computeFreqLimitsMinRange(trace.LOAD, trace.FREQUENCY, prev);
      cachedTrace = match;
    }
    if (limits[k].imag() > u) {
      LogRecord(logging::warning) << "Frequency Limit for setting minimum current range for range " << h
                                  << "A lays below frequency limit of next smaller minimum current range.";
      if (k + 1 < m && u >= limits[k + 1].imag()) {
        limits[k].imag(u);
        limits[k - 1].imag(u);
        logRangeChange(h, prev, u);
        changed = true;
      } else {
        LogRecord(logging::warning) << "Seems like a strong low pass efffect was measured during compensation. "
                                    << "Will not change limit frequencies.";
        return false;
      }
    } else if (prev > u) {
      limits[k - 1].imag(u);
      logRangeChange(h, prev, u);
      changed = true;
    } else {
      LogRecord(logging::debug) << "Kept original limit (" << prev << "Hz) for range " << h << "A.";
    }
  }
  if (!changed) return false;
  selected = std::move(limits);
  LogRecord(logging::debug) << "Swaped Frequencylimits successfully";
  return true;
}

}  // namespace vantrel::impedance
