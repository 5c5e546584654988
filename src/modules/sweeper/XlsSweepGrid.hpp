// The grid of the XLS sweeper: grid values in visiting order and, per grid
// point, the device settings that realise it. Differs on purpose from the
// general sweeper's scan order: at least two points, logarithmic grids refuse
// negative bounds, the bidirectional order does not repeat the turning point,
// and the binary order is a breadth-first bisection that starts with both
// end points. Pure functions; the band table is built once (thread-safe).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "modules/sweeper/XlsDevicePaths.hpp"

namespace vantrel::detail {

// One frequency band of the multiband front end, in Hz.
struct BandRow {
  double lower;
  double upper;
  double centre;
};
using BandTable = std::vector<BandRow>;

// The 75 bands, ascending upper edges; built on first use.
const BandTable& multibandBandTable();

// Throws "At least two samples must be recorded in a sweep." below 2 points.
void checkValidNumPoints(std::uint64_t count);
std::vector<double> makeLinearGrid(std::uint64_t count, double start, double stop);
// Also throws "For negative grid values only linear sweeps are supported.".
std::vector<double> makeLogarithmicGrid(std::uint64_t count, double start, double stop);
// xmapping 0 linear, 1 logarithmic; another value throws "Unknown xmapping.".
std::vector<double> makeRawGrid(std::uint64_t count, double start, double stop, std::int64_t xmapping);
// scan 0 sequential, 1 binary, 2 bidirectional, 3 reverse; another value
// throws "Unknown scan.".
std::vector<double> orderGrid(std::vector<double> raw, std::int64_t scan);

std::vector<double> reverseOrder(std::vector<double> grid);
std::vector<double> bidirectionalOrder(std::vector<double> grid);
std::vector<double> binaryOrder(std::vector<double> grid);

// (centre, offset from the centre) per grid value. A value above the last
// band's upper edge throws: the front end has no band for it.
std::vector<std::pair<double, double>> splitIntoBands(const std::vector<double>& grid, const BandTable& bands);

// One settings list per grid value: the multiband lists for a grid node of
// the form multiband/sigins/N/oscs/M, else {grid node, value}.
GridNodeSettings makeGridNodeSettings(const std::vector<double>& grid, const std::string& gridNode,
                                      const BandTable& bands);

}  // namespace vantrel::detail
