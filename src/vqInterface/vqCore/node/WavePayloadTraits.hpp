// The payload policy shared by the wave nodes (sweeper, spectrum and advisor
// waves). See vqData.hpp for what a payload policy provides.
#pragma once

#include <cstdint>
#include <limits>

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

// Wave records are whole curves: they are neither averaged nor interpolated
// on grids, and never come from event bytes.
template <class T>
struct WavePayloadTraits {
  static constexpr std::uint32_t kBareCode = 0;
  static constexpr bool kFormsMeans = false;
  // With averaging a grid cell keeps what it holds; only its count advances.
  static constexpr bool kHoldWhileAveraging = true;
  static T makeDefault() { return T{}; }
  static std::uint64_t timestamp(const T& s) noexcept { return s.timestamp(); }
  static void setTimestamp(T& s, std::uint64_t t) noexcept { s.setTimestamp(t); }
  static double asDouble(const T&) noexcept { return std::numeric_limits<double>::quiet_NaN(); }
  // An empty record stamped with the grid time.
  static T placeholder(std::uint64_t t) {
    T s = makeDefault();
    s.setTimestamp(t);
    return s;
  }
  // A copy of the latest record at or before the grid time, its own timestamp kept.
  static T between(const T& p, const T&, std::uint64_t, int) { return p; }
  static void meanAdd(T&, const T&, std::uint64_t) {}
  static void averageInto(T&, const T&, std::uint32_t) {}
  template <class Node>
  static void accept(CoreNodeVisitor& visitor, Node& node) {
    visitor.visit(node);
  }
};

}  // namespace vantrel
