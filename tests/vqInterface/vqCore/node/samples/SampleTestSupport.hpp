/*
 * Supplies the record and node tests with ready-made samples, fresh nodes and small helpers that
 * turn results into comparable values. Sample builders fill the floating-point fields with finite
 * numbers, so a test sets NaN just where it wants one. Exceptions become strings and sample lists
 * become timestamp lists, which lets a single equality check cover them.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vqInterface/vqCore/node/CoreAsyncReply.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreTreeChange.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"

namespace vantrel::test {

// Returns a marker text when nothing is thrown, so a comparison with an expected message fails
// readably. An exception not derived from std::exception passes through.
inline std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// A node with one fresh chunk and the given loss mode.
template <class T>
std::shared_ptr<vqData<T>> freshNode(bool detect = false, bool fill = false, bool throwOnLoss = false) {
  auto node = std::make_shared<vqData<T>>(true);
  node->resize(1);
  node->setDetectSampleLoss(detect);
  node->setFillSampleLoss(fill);
  node->setThrowOnSampleLoss(throwOnLoss);
  return node;
}

template <class Samples>
std::vector<std::uint64_t> stamps(const Samples& samples) {
  std::vector<std::uint64_t> out;
  for (const auto& s : samples) out.push_back(s.timestamp);
  return out;
}

// y is -x, so a NaN given for x reaches both components.
inline CoreDemodSample demod(std::uint64_t t, double x, std::uint32_t bits = 0, std::uint32_t trigger = 0) {
  CoreDemodSample s;
  s.timestamp = t;
  s.x = x;
  s.y = -x;
  s.frequency = 1e3;
  s.phase = 0.5;
  s.bits = bits;
  s.trigger = trigger;
  s.auxin0 = 1.0;
  s.auxin1 = 2.0;
  return s;
}

// A NaN realz also spreads to imagz, both params, drive and bias.
inline CoreImpedanceSample impedance(std::uint64_t t, double realz, std::uint32_t flags = 0, double phase = 0.0) {
  CoreImpedanceSample s;
  s.timestamp = t;
  s.realz = realz;
  s.imagz = 2 * realz;
  s.frequency = 100.0;
  s.phase = phase;
  s.flags = flags;
  s.param0 = s.param1 = s.drive = s.bias = realz;
  return s;
}

}  // namespace vantrel::test
