// The scalar payloads (double, integer, complex) and their policies. The
// nodes vqData<CoreDouble>, vqData<CoreInteger> and vqData<CoreComplex> are
// instantiated once, in CoreScalars.cpp.
#pragma once

#include <cstdint>
#include <limits>

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

// Defines three timestamped records whose memory layout doubles as the wire layout, so an event
// element can be copied straight into them. The PayloadTraits specialisations tell the generic
// vqData node how to treat each record: how to build it from a bare value, view it as a double,
// average it or compute a value between two samples. What a specialisation leaves out comes from
// TimestampedPayloadTraits.
struct VQEvent;

// Record layouts equal the event element layouts of codes 32, 33 and 34.
struct CoreDouble {
  CoreDouble() = default;
  explicit CoreDouble(double v) : value(v) {}
  CoreDouble(std::uint64_t t, double v) : timestamp(t), value(v) {}
  static CoreDouble fromEvent(const VQEvent& event, std::size_t index);

  // Must stay the first field, since events are copied over the record byte by byte.
  std::uint64_t timestamp = 0;
  // NaN marks a record that was never given a value.
  double value = std::numeric_limits<double>::quiet_NaN();
};

struct CoreInteger {
  CoreInteger() = default;
  explicit CoreInteger(std::int64_t v) : value(v) {}
  CoreInteger(std::uint64_t t, std::int64_t v) : timestamp(t), value(v) {}
  static CoreInteger fromEvent(const VQEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  std::int64_t value = 0;
};

struct CoreComplex {
  CoreComplex() = default;
  CoreComplex(std::uint64_t t, double r, double i) : timestamp(t), real(r), imag(i) {}
  static CoreComplex fromEvent(const VQEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  double real = std::numeric_limits<double>::quiet_NaN();
  double imag = 0.0;
};

// The event reader steps by sizeof(Record), so a changed size would misplace each element after
// the first. Swapped fields of equal size would not be caught here.
static_assert(sizeof(CoreDouble) == 16 && sizeof(CoreInteger) == 16 && sizeof(CoreComplex) == 24);

template <>
struct PayloadTraits<CoreDouble> : TimestampedPayloadTraits<CoreDouble> {
  static constexpr std::uint32_t kBareCode = 1;
  using Bare = double;
  static CoreDouble fromBare(double v) { return CoreDouble(v); }
  static double asDouble(const CoreDouble& s) noexcept { return s.value; }
  static constexpr bool kFormsMeans = true;
  // Running mean, where m is the number of samples already in mean: mean 4, m = 3 and s = 8 give 4
  // * 3/4 + 8/4 = 5. A NaN in mean stays NaN even for m = 0. The timestamp is left alone.
  static void meanAdd(CoreDouble& mean, const CoreDouble& s, std::uint64_t m) {
    const double k = static_cast<double>(m);
    mean.value = mean.value * k / (k + 1.0) + s.value / (k + 1.0);
  }
  // Same weighting, with n values already in the cell: cell 2, n = 1 and v = 6 give 3 + 1 = 4.
  static void averageInto(CoreDouble& cell, const CoreDouble& v, std::uint32_t n) {
    const double k = static_cast<double>(n);
    cell.value = v.value / (k + 1.0) + cell.value * k / (k + 1.0);
  }
  // Linear interpolation (mode 2) or the nearest sample, at time g.
  static CoreDouble between(const CoreDouble& p, const CoreDouble& n, std::uint64_t g, int mode);
};

template <>
struct PayloadTraits<CoreInteger> : TimestampedPayloadTraits<CoreInteger> {
  static constexpr std::uint32_t kBareCode = 2;
  using Bare = std::int64_t;
  static CoreInteger fromBare(std::int64_t v) { return CoreInteger(v); }
  // Exact only up to 2^53 in magnitude; larger integers are rounded.
  static double asDouble(const CoreInteger& s) noexcept { return static_cast<double>(s.value); }
  static CoreInteger between(const CoreInteger& p, const CoreInteger& n, std::uint64_t g, int mode);
};

template <>
struct PayloadTraits<CoreComplex> : TimestampedPayloadTraits<CoreComplex> {
  // Default hold rule: a copy of the previous sample, its timestamp included.
};

extern template class vqData<CoreDouble>;
extern template class vqData<CoreInteger>;
extern template class vqData<CoreComplex>;

}  // namespace vantrel
