// Impedance samples (code 68) and their node, instantiated once in
// CoreImpedanceSample.cpp.
#pragma once

#include <cstdint>
#include <limits>

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

struct VQEvent;

// The layout equals the 80-byte event element of code 68.
struct CoreImpedanceSample {
  CoreImpedanceSample() = default;
  // Element `index` of a code-68 event, every field unchanged.
  CoreImpedanceSample(const VQEvent& event, std::size_t index);
  static CoreImpedanceSample fromEvent(const VQEvent& event, std::size_t index) {
    return CoreImpedanceSample(event, index);
  }

  double absz() const noexcept;    // |z|
  double phasez() const noexcept;  // arg z, radians
  // 0 realz, 1 imagz, 2 absz, 3 phasez, 4 frequency, 5 phase, 6 param0,
  // 7 param1, 8 flags, 9 second status word, 10 drive, 11 bias, 100..118
  // bits of the second status word.
  double selectSignal(std::uint64_t index) const;
  double signalValue(std::uint64_t index) const { return selectSignal(index); }

  std::uint64_t timestamp = 0;
  double realz = std::numeric_limits<double>::quiet_NaN();
  double imagz = std::numeric_limits<double>::quiet_NaN();
  double frequency = std::numeric_limits<double>::quiet_NaN();
  double phase = std::numeric_limits<double>::quiet_NaN();
  std::uint32_t flags = 0;
  std::uint32_t trigger = 0;  // second status word, carried along uninterpreted
  double param0 = std::numeric_limits<double>::quiet_NaN();
  double param1 = std::numeric_limits<double>::quiet_NaN();
  double drive = std::numeric_limits<double>::quiet_NaN();
  double bias = std::numeric_limits<double>::quiet_NaN();
};

static_assert(sizeof(CoreImpedanceSample) == 80);

template <>
struct PayloadTraits<CoreImpedanceSample> : TimestampedPayloadTraits<CoreImpedanceSample> {
  static constexpr bool kFormsMeans = true;
  // A window mean covers every sample in the cell's window.
  static constexpr bool kWholeWindowMean = true;
  static void appendEvent(vqData<CoreImpedanceSample>& node, const VQEvent& event) {
    node.appendDataEquisampled(event);
  }
  static void meanAdd(CoreImpedanceSample& mean, const CoreImpedanceSample& s, std::uint64_t m);
  static void averageInto(CoreImpedanceSample& cell, const CoreImpedanceSample& v, std::uint32_t n);
  static CoreImpedanceSample between(const CoreImpedanceSample& p, const CoreImpedanceSample& n, std::uint64_t g,
                                     int mode);
};

extern template class vqData<CoreImpedanceSample>;

}  // namespace vantrel
