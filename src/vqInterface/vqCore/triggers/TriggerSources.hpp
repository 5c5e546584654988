// The detector input of the analog triggers by the settings' source, as a
// reader chosen once: withSource(source, f) calls f with a callable that
// takes a sample and returns its input, so that a loop over many samples
// picks the field once instead of at every sample. False (f not called) for
// a source the payload does not have.
#pragma once

#include <cmath>
#include <cstdint>

#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"

namespace vantrel::trigger_detail {

template <class T>
struct TriggerSource;

template <>
struct TriggerSource<CoreDemodSample> {
  template <class F>
  static bool withSource(std::uint64_t source, F&& f) {
    using S = CoreDemodSample;
    switch (source) {
      case 0: f([](const S& s) { return s.x; }); return true;
      case 1: f([](const S& s) { return s.y; }); return true;
      case 2: f([](const S& s) { return std::sqrt(s.x * s.x + s.y * s.y); }); return true;
      case 3: f([](const S& s) { return std::atan2(s.y, s.x); }); return true;
      case 4: f([](const S& s) { return s.frequency; }); return true;
      case 5: f([](const S& s) { return s.phase; }); return true;
      case 6: f([](const S& s) { return s.auxin0; }); return true;
      case 7: f([](const S& s) { return s.auxin1; }); return true;
      case 8: f([](const S& s) { return static_cast<double>(s.bits); }); return true;
      default: return false;
    }
  }
};

template <>
struct TriggerSource<CoreImpedanceSample> {
  template <class F>
  static bool withSource(std::uint64_t source, F&& f) {
    using S = CoreImpedanceSample;
    switch (source) {
      case 0: f([](const S& s) { return s.realz; }); return true;
      case 1: f([](const S& s) { return s.imagz; }); return true;
      case 2: f([](const S& s) { return std::sqrt(s.realz * s.realz + s.imagz * s.imagz); }); return true;
      case 3: f([](const S& s) { return std::atan2(s.imagz, s.realz); }); return true;
      case 4: f([](const S& s) { return s.frequency; }); return true;
      case 5: f([](const S& s) { return s.phase; }); return true;
      case 6: f([](const S& s) { return s.param0; }); return true;
      case 7: f([](const S& s) { return s.param1; }); return true;
      default: return false;
    }
  }
};

template <>
struct TriggerSource<CoreAuxInSample> {
  template <class F>
  static bool withSource(std::uint64_t source, F&& f) {
    using S = CoreAuxInSample;
    switch (source) {
      case 6: f([](const S& s) { return s.ch0; }); return true;
      case 7: f([](const S& s) { return s.ch1; }); return true;
      default: return false;
    }
  }
};

// The input of one sample by the source; false for a source the payload
// does not have.
template <class T>
bool sourceValue(std::uint64_t source, const T& sample, double& value) {
  return TriggerSource<T>::withSource(source, [&](auto read) { value = read(sample); });
}

}  // namespace vantrel::trigger_detail
