// The detector input of the analog triggers by the settings' source, as a
// reader chosen once: withSource(source, f) calls f with a callable that
// takes the bytes of one record and returns its input, so that a loop over
// many records picks the field once instead of at every record and loads
// only the fields the input needs (not the whole record). False (f not
// called) for a source the payload does not have.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "utils/RawBytes.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"

namespace vantrel::trigger_detail {

// The magnitude |a + ib| of two fields at byte offsets A and B, with its
// square for a scan's cheap pre-test (the square is what the root is taken of).
template <std::size_t A, std::size_t B>
struct MagnitudeReader {
  static double squared(const std::uint8_t* r) noexcept {
    const double a = loadRaw<double>(r + A);
    const double b = loadRaw<double>(r + B);
    return a * a + b * b;
  }
  double operator()(const std::uint8_t* r) const noexcept { return std::sqrt(squared(r)); }
};

template <class T>
struct TriggerSource;

template <>
struct TriggerSource<CoreDemodSample> {
  template <class F>
  static bool withSource(std::uint64_t source, F&& f) {
    using S = CoreDemodSample;
    using R = const std::uint8_t*;
    auto x = [](R r) { return loadRaw<double>(r + offsetof(S, x)); };
    auto y = [](R r) { return loadRaw<double>(r + offsetof(S, y)); };
    switch (source) {
      case 0: f(x); return true;
      case 1: f(y); return true;
      case 2: f(MagnitudeReader<offsetof(S, x), offsetof(S, y)>{}); return true;
      case 3: f([x, y](R r) { return std::atan2(y(r), x(r)); }); return true;
      case 4: f([](R r) { return loadRaw<double>(r + offsetof(S, frequency)); }); return true;
      case 5: f([](R r) { return loadRaw<double>(r + offsetof(S, phase)); }); return true;
      case 6: f([](R r) { return loadRaw<double>(r + offsetof(S, auxin0)); }); return true;
      case 7: f([](R r) { return loadRaw<double>(r + offsetof(S, auxin1)); }); return true;
      case 8: f([](R r) { return static_cast<double>(loadRaw<std::uint32_t>(r + offsetof(S, bits))); }); return true;
      default: return false;
    }
  }
};

template <>
struct TriggerSource<CoreImpedanceSample> {
  template <class F>
  static bool withSource(std::uint64_t source, F&& f) {
    using S = CoreImpedanceSample;
    using R = const std::uint8_t*;
    auto re = [](R r) { return loadRaw<double>(r + offsetof(S, realz)); };
    auto im = [](R r) { return loadRaw<double>(r + offsetof(S, imagz)); };
    switch (source) {
      case 0: f(re); return true;
      case 1: f(im); return true;
      case 2: f(MagnitudeReader<offsetof(S, realz), offsetof(S, imagz)>{}); return true;
      case 3: f([re, im](R r) { return std::atan2(im(r), re(r)); }); return true;
      case 4: f([](R r) { return loadRaw<double>(r + offsetof(S, frequency)); }); return true;
      case 5: f([](R r) { return loadRaw<double>(r + offsetof(S, phase)); }); return true;
      case 6: f([](R r) { return loadRaw<double>(r + offsetof(S, param0)); }); return true;
      case 7: f([](R r) { return loadRaw<double>(r + offsetof(S, param1)); }); return true;
      default: return false;
    }
  }
};

template <>
struct TriggerSource<CoreAuxInSample> {
  template <class F>
  static bool withSource(std::uint64_t source, F&& f) {
    using S = CoreAuxInSample;
    using R = const std::uint8_t*;
    switch (source) {
      case 6: f([](R r) { return loadRaw<double>(r + offsetof(S, ch0)); }); return true;
      case 7: f([](R r) { return loadRaw<double>(r + offsetof(S, ch1)); }); return true;
      default: return false;
    }
  }
};

// The input of one sample by the source; false for a source the payload
// does not have.
template <class T>
bool sourceValue(std::uint64_t source, const T& sample, double& value) {
  return TriggerSource<T>::withSource(source,
                                      [&](auto read) { value = read(reinterpret_cast<const std::uint8_t*>(&sample)); });
}

}  // namespace vantrel::trigger_detail
