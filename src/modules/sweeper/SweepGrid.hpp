// The sweep grid and the order in which its points are visited: pure
// functions over plain vectors, shared by the sweepers.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel::sweeper {

enum ScanMode : std::int64_t { kScanSequential = 0, kScanBinary = 1, kScanBidirectional = 2, kScanReverse = 3 };

// samplecount values from start to stop, linear or (logarithmic) equally
// spaced in log10 with the lower clamps 1e-15 (start) and 1e-12 (stop).
// Each value is computed from its index, not accumulated.
std::vector<double> makeGrid(double start, double stop, std::uint64_t sampleCount, bool logarithmic);

// Reverse: reversed in place; bidirectional: the vector followed by its
// mirror; others unchanged.
template <class T>
void applyScanTransform(std::vector<T>& values, std::int64_t scan) {
  if (scan == kScanReverse) {
    std::vector<T> reversed(values.rbegin(), values.rend());
    values.swap(reversed);
  } else if (scan == kScanBidirectional) {
    const std::size_t n = values.size();
    values.reserve(2 * n);
    for (std::size_t k = 0; k < n; ++k) values.push_back(values[n - 1 - k]);
  }
}

// The point index of every scan position for n points: 0 .. n-1, or for the
// binary scan a coarse-to-fine order (first the indices whose low bits are
// all ones under the largest mask 2^k - 1 whose half does not exceed n).
std::vector<std::uint64_t> makeScanOrder(std::uint64_t n, std::int64_t scan);

}  // namespace vantrel::sweeper
