// The streamed sample records of demodulators, auxiliary inputs and DIO
// lines, their signal selection and their node policies. The nodes
// vqData<CoreDemodSample>, vqData<CoreAuxInSample> and vqData<CoreDioSample>
// are instantiated once each, in their own source files.
#pragma once

#include <cstdint>
#include <limits>

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

struct VQEvent;

// Signal of a trigger word: index 100 + k (k = 0..17) is bit k, 118 the bits
// from 18 upward; any other index raises "Illegal signal index <i>.".
std::uint32_t triggerBitSignal(std::uint32_t word, std::uint64_t index);

// Demodulator sample; the layout equals the 64-byte event element of code 3.
struct CoreDemodSample {
  static CoreDemodSample fromEvent(const VQEvent& event, std::size_t index);

  double r() const noexcept;
  double theta() const noexcept;
  // 0 x, 1 y, 2 r, 3 theta, 4 frequency, 5 phase, 6 auxin0, 7 auxin1, 8 bits,
  // 9 trigger, 100..118 trigger bits.
  double selectSignal(std::uint64_t index) const;

  std::uint64_t timestamp = 0;
  double x = std::numeric_limits<double>::quiet_NaN();
  double y = std::numeric_limits<double>::quiet_NaN();
  double frequency = std::numeric_limits<double>::quiet_NaN();
  double phase = std::numeric_limits<double>::quiet_NaN();
  std::uint32_t bits = 0;
  std::uint32_t trigger = 0;
  double auxin0 = std::numeric_limits<double>::quiet_NaN();
  double auxin1 = std::numeric_limits<double>::quiet_NaN();
};

// Auxiliary-input sample; the layout equals the 24-byte event element of code 5.
struct CoreAuxInSample {
  static CoreAuxInSample fromEvent(const VQEvent& event, std::size_t index);
  // 0 ch0, 1 ch1.
  double selectSignal(std::uint64_t index) const;

  std::uint64_t timestamp = 0;
  double ch0 = std::numeric_limits<double>::quiet_NaN();
  double ch1 = std::numeric_limits<double>::quiet_NaN();
};

// State of the DIO lines; the layout equals the 16-byte event element of
// code 6 (the last four bytes are alignment).
struct CoreDioSample {
  static CoreDioSample fromEvent(const VQEvent& event, std::size_t index);
  // The bits word, for every index.
  double selectSignal(std::uint64_t) const noexcept { return static_cast<double>(bits); }

  std::uint64_t timestamp = 0;
  std::uint32_t bits = 0;
};

static_assert(sizeof(CoreDemodSample) == 64 && sizeof(CoreAuxInSample) == 24 && sizeof(CoreDioSample) == 16);

template <>
struct PayloadTraits<CoreDemodSample> : TimestampedPayloadTraits<CoreDemodSample> {
  static constexpr bool kFormsMeans = true;
  static constexpr bool kGrowsInPlace = true;  // streamed for hours at MHz rates
  // The chunk's loss mode alone chooses plain or gap-detecting append.
  static void appendEvent(vqData<CoreDemodSample>& node, const VQEvent& event) { node.appendDataEquisampled(event); }
  static void meanAdd(CoreDemodSample& mean, const CoreDemodSample& s, std::uint64_t m);
  static void averageInto(CoreDemodSample& cell, const CoreDemodSample& v, std::uint32_t n);
  static CoreDemodSample between(const CoreDemodSample& p, const CoreDemodSample& n, std::uint64_t g, int mode);
  // Aligns the newest chunk to t (see CoreDemodSample.cpp).
  static bool trimLastChunkBefore(vqData<CoreDemodSample>& node, std::uint64_t& t);
};

template <>
struct PayloadTraits<CoreAuxInSample> : TimestampedPayloadTraits<CoreAuxInSample> {
  static constexpr bool kFormsMeans = true;
  static constexpr bool kGrowsInPlace = true;
  static void appendEvent(vqData<CoreAuxInSample>& node, const VQEvent& event) { node.appendDataEquisampled(event); }
  static void meanAdd(CoreAuxInSample& mean, const CoreAuxInSample& s, std::uint64_t m);
  static void averageInto(CoreAuxInSample& cell, const CoreAuxInSample& v, std::uint32_t n);
  static CoreAuxInSample between(const CoreAuxInSample& p, const CoreAuxInSample& n, std::uint64_t g, int mode);
};

template <>
struct PayloadTraits<CoreDioSample> : TimestampedPayloadTraits<CoreDioSample> {
  static constexpr bool kHoldWhileAveraging = true;
  static constexpr bool kGrowsInPlace = true;
  // Gap-detecting append that also carries the loss status across chunks;
  // grid cells follow the hold rule (bits are never averaged).
  static void appendEvent(vqData<CoreDioSample>& node, const VQEvent& event);
};

extern template class vqData<CoreDemodSample>;
extern template class vqData<CoreAuxInSample>;
extern template class vqData<CoreDioSample>;

}  // namespace vantrel
