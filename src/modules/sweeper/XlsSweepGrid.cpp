/*
 * Produces the values of a sweep, puts them into scan order and turns them into device settings,
 * one list per value. The raw grid is linear or logarithmic and is then reordered. A multiband
 * grid node sends each value through the band table, which splits it into a centre frequency and
 * an oscillator offset; other nodes receive the value itself. Ordering has to come before the
 * settings, because multiband lists depend on the point before them.
 */
#include "modules/sweeper/XlsSweepGrid.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include <boost/regex.hpp>

#include "api/common/ClassicNumbers.hpp"
#include "api/common/VQException.hpp"
#include "modules/sweeper/SweepGrid.hpp"
#include "modules/sweeper/SweeperTexts.hpp"
#include "utils/ClassicRegex.hpp"

namespace vantrel::detail {

namespace {

constexpr double kFirstBandEdge = 8e8;
constexpr double kLowBandsEnd = 2.2e9;
constexpr double kHighBandsEnd = 8e9;
// Slightly above 8.5e9, so a grid end that rounding lifts just past 8.5e9 still finds a band.
constexpr double kTopEdge = 8500000000.001;
constexpr double kBandStep = 1e8;
// Serves both loops of buildBandTable: below 2.2e9 it is added to the band start to find a centre
// above the band, from there on it is added to the centre to find the upper edge.
constexpr double kLowBandLead = 2e8;
constexpr double kBandGuard = 1e7;
constexpr const char* kNegativeLogGrid = "For negative grid values only linear sweeps are supported.";

std::string unknownParameter(const char* name) { return std::string("Unknown ") + name + "."; }

BandTable buildBandTable() {
  BandTable rows{{0.0, kFirstBandEdge, 0.0}};
  double a = kFirstBandEdge;
  while (a < kLowBandsEnd) {
    // From 8e8 the centre is 1e9 and the upper edge 9.9e8; the next band runs to 1.09e9 around
    // 1.1e9. The centre stays at least 1e7 above the band, so the offsets are negative and never
    // zero.
    const double centre = std::floor((a + kLowBandLead) / kBandStep) * kBandStep;
    const double upper = std::min(centre - kBandGuard, kLowBandsEnd);
    rows.push_back({a, upper, centre});
    a = upper;
  }
  while (a <= kHighBandsEnd) {
    // Here the centre lies below the band: from 2.2e9 it is 2.1e9 and the upper edge 2.3e9, giving
    // offsets from 1e8 to 2e8.
    const double centre = std::floor((a - kBandGuard) / kBandStep) * kBandStep;
    const double upper = std::min(centre + kLowBandLead, kTopEdge);
    rows.push_back({a, upper, centre});
    a = upper;
  }
  // The loop ends with a at 8.1e9, so this row covers the rest up to the top edge around a centre
  // of 8e9.
  if (a < kTopEdge) rows.push_back({a, kTopEdge, kHighBandsEnd});
  return rows;
}

const boost::regex& multibandGridNodeExpression() {
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>("multiband/sigins/[0-9]/oscs/[0-9]"));
  return expression;
}

}  // namespace

const BandTable& multibandBandTable() {
  static const auto& table = *new const BandTable(buildBandTable());
  return table;
}

void checkValidNumPoints(std::uint64_t count) {
  if (count < 2) VQ_THROW(VQAPIException(sweeper::texts::kTooFewSamples));
}

std::vector<double> makeLinearGrid(std::uint64_t count, double start, double stop) {
  checkValidNumPoints(count);
  // makeGrid takes the count last, unlike the functions here. The arguments convert into each
  // other silently, so a wrong order would still compile.
  return sweeper::makeGrid(start, stop, count, false);
}

std::vector<double> makeLogarithmicGrid(std::uint64_t count, double start, double stop) {
  checkValidNumPoints(count);
  if (start < 0 || stop < 0) VQ_THROW(VQAPIException(kNegativeLogGrid));
  return sweeper::makeGrid(start, stop, count, true);
}

std::vector<double> makeRawGrid(std::uint64_t count, double start, double stop, std::int64_t xmapping) {
  if (xmapping == 1) return makeLogarithmicGrid(count, start, stop);
  if (xmapping == 0) return makeLinearGrid(count, start, stop);
  VQ_THROW(VQAPIException(unknownParameter("xmapping")));
}

std::vector<double> orderGrid(std::vector<double> raw, std::int64_t scan) {
  switch (scan) {
    case sweeper::kScanSequential: return raw;
    case sweeper::kScanBinary: return binaryOrder(std::move(raw));
    case sweeper::kScanBidirectional: return bidirectionalOrder(std::move(raw));
    case sweeper::kScanReverse: return reverseOrder(std::move(raw));
    default: VQ_THROW(VQAPIException(unknownParameter("scan")));
  }
}

std::vector<double> reverseOrder(std::vector<double> grid) {
  std::reverse(grid.begin(), grid.end());
  return grid;
}

std::vector<double> bidirectionalOrder(std::vector<double> grid) {
  // Without this return, n - 1 and 2 * n - 1 would wrap around for an empty grid.
  if (grid.empty()) return grid;
  const std::size_t n = grid.size();
  grid.reserve(2 * n - 1);
  // Starts at the last but one value, so the turning point is not repeated: 1, 2, 3 becomes 1, 2,
  // 3, 2, 1.
  for (std::size_t k = n - 1; k-- > 0;) grid.push_back(grid[k]);
  return grid;
}

std::vector<double> binaryOrder(std::vector<double> grid) {
  const std::size_t n = grid.size();
  // Two values are already in order, and the inner range below must hold at least one value or
  // count - 1 would wrap.
  if (n <= 2) return grid;
  std::vector<double> ordered;
  ordered.reserve(n);
  ordered.push_back(grid.front());
  ordered.push_back(grid.back());
  std::deque<std::pair<std::size_t, std::size_t>> ranges{{1, n - 2}};  // (first, count)
  while (!ranges.empty()) {
    // Taking ranges from the front and adding halves at the back refines the whole span evenly,
    // level by level. 1, 2, 3, 4, 5 becomes 1, 5, 3, 2, 4. With an even count the lower middle is
    // taken, and the two halves leave it out, so no index comes twice.
    const auto [first, count] = ranges.front();
    ranges.pop_front();
    const std::size_t m = (count - 1) / 2;
    ordered.push_back(grid[first + m]);
    if (m >= 1) ranges.emplace_back(first, m);
    if (count - m - 1 >= 1) ranges.emplace_back(first + m + 1, count - m - 1);
  }
  return ordered;
}

std::vector<std::pair<double, double>> splitIntoBands(const std::vector<double>& grid, const BandTable& bands) {
  std::vector<std::pair<double, double>> plan;
  plan.reserve(grid.size());
  for (const double f : grid) {
    // Finds the first row whose upper edge is not below f, so the rows must ascend and an edge
    // belongs to the lower band: 8e8 gives centre 0, while 1e9 gives centre 1.1e9 and offset -1e8.
    // Negative values fall into the first row.
    const auto row =
        std::lower_bound(bands.begin(), bands.end(), f, [](const BandRow& r, double value) { return r.upper < value; });
    // NaN compares false with every edge, so the search would return the first row; the explicit
    // test makes it throw instead.
    if (row == bands.end() || std::isnan(f)) {
      VQ_THROW(VQAPIException("The grid value " + formatDoubleClassic("%f", f) +
                              " Hz lies above the highest frequency band of the device."));
    }
    plan.emplace_back(row->centre, f - row->centre);
  }
  return plan;
}

GridNodeSettings makeGridNodeSettings(const std::vector<double>& grid, const std::string& gridNode,
                                      const BandTable& bands) {
  const std::string relative = toDeviceRelativePath(gridNode);
  // The match is made on the relative path, so a device prefix does not matter. Indices of more
  // than one digit do not match and take the plain branch below.
  if (boost::regex_match(relative, multibandGridNodeExpression())) {
    return buildMultibandSettings(splitIntoBands(grid, bands), relative);
  }
  GridNodeSettings settings;
  settings.reserve(grid.size());
  // The value is stored as a double even when it is a whole number, which selects the second
  // alternative of the setting.
  for (const double x : grid) settings.push_back({NodeSetting{relative, x}});
  return settings;
}

}  // namespace vantrel::detail
