// Shared helpers of the trigger tests: settings without holdoff or delayed
// arming, and events built from samples.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"
#include "support/EventBuilder.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/triggers/TriggerEvaluators.hpp"

namespace vantrel::test {

// Armed at the first sample, no holdoff.
inline TriggerSettings plainTriggerSettings() {
  TriggerSettings settings;
  settings.delay = 0.0;
  settings.holdoffTime = 0.0;
  settings.holdoffCount = 0;
  return settings;
}

inline CoreDemodSample demodSample(std::uint64_t ts, double x, std::uint32_t bits = 0, std::uint32_t trigger = 0) {
  CoreDemodSample s;
  s.timestamp = ts;
  s.x = x;
  s.y = 0.0;
  s.bits = bits;
  s.trigger = trigger;
  return s;
}

inline CoreCounterSample counterSample(std::uint64_t ts, std::int32_t counter, std::uint32_t trigger = 0) {
  CoreCounterSample s;
  s.timestamp = ts;
  s.counter = counter;
  s.trigger = trigger;
  return s;
}

// One event holding all the records.
template <class Record>
EventBuffer eventOf(VqValueType type, const std::vector<Record>& records) {
  EventBuilder builder(static_cast<std::uint32_t>(type), "/dev1/demods/0/sample");
  for (const auto& r : records) builder.add(r);
  return builder.build();
}

// Demodulator samples x[i] at ts[i], one event each or all in one.
inline std::vector<CoreDemodSample> demodSamples(const std::vector<double>& xs, const std::vector<std::uint64_t>& ts) {
  std::vector<CoreDemodSample> out;
  for (std::size_t i = 0; i < xs.size(); ++i) out.push_back(demodSample(ts[i], xs[i]));
  return out;
}

// Refills one event record for every event, for tests that feed many.
class EventFeeder {
 public:
  template <class Record>
  const VQEvent& make(VqValueType type, const std::vector<Record>& records) {
    VQEvent& event = *buffer_;
    event.valueType = static_cast<std::uint32_t>(type);
    event.count = static_cast<std::uint32_t>(records.size());
    std::strcpy(event.path, "/dev1/demods/0/sample");
    event.value = event.data;
    if (!records.empty()) std::memcpy(event.data, records.data(), records.size() * sizeof(Record));
    return event;
  }

 private:
  EventBuffer buffer_;
};

inline std::vector<std::uint64_t> timestamps(const TriggerQueue& queue) {
  std::vector<std::uint64_t> out;
  for (const auto& r : queue) out.push_back(r.timestamp);
  return out;
}

constexpr std::uint64_t kNoLimit = 1000000;

}  // namespace vantrel::test
