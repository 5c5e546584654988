#include "modules/sweeper/SweepGrid.hpp"

#include <algorithm>
#include <cmath>

namespace vantrel::sweeper {

namespace {

constexpr double kLogStartFloor = 1e-15;
constexpr double kLogStopFloor = 1e-12;

}  // namespace

std::vector<double> makeGrid(double start, double stop, std::uint64_t sampleCount, bool logarithmic) {
  std::vector<double> grid;
  if (sampleCount == 0) return grid;
  const double a = logarithmic ? std::log10(std::max(start, kLogStartFloor)) : start;
  const double b = logarithmic ? std::log10(std::max(stop, kLogStopFloor)) : stop;
  const double step = sampleCount > 1 ? (b - a) / static_cast<double>(sampleCount - 1) : 0.0;
  grid.reserve(sampleCount);
  for (std::uint64_t m = 0; m < sampleCount; ++m) {
    const double v = static_cast<double>(m) * step + a;
    grid.push_back(logarithmic ? std::pow(10.0, v) : v);
  }
  return grid;
}

std::vector<std::uint64_t> makeScanOrder(std::uint64_t n, std::int64_t scan) {
  std::vector<std::uint64_t> order;
  order.reserve(n);
  if (scan != kScanBinary) {
    for (std::uint64_t i = 0; i < n; ++i) order.push_back(i);
    return order;
  }
  std::uint64_t mask = ~std::uint64_t{0};
  while (n < (mask >> 1)) mask >>= 1;
  std::vector<std::uint8_t> visited(n, 0);
  while (order.size() < n) {
    for (std::uint64_t i = 0; i < n && order.size() < n; ++i) {
      if ((i & mask) == mask && visited[i] == 0) {
        visited[i] = 1;
        order.push_back(i);
      }
    }
    if (mask == 0) break;
    mask >>= 1;
  }
  return order;
}

}  // namespace vantrel::sweeper
