// Edge trigger evaluation in ns per sample, with the low-pass filter off and
// on, beside a baseline loop that reads the same samples and finds level
// crossings without hysteresis, holdoff or interpolation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "event/VQEvent.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/triggers/TriggerEvaluators.hpp"

namespace vantrel {
namespace {

constexpr std::size_t kSamples = 65536;   // a full event of demodulator samples
constexpr std::uint64_t kSpacing = 1000;  // ticks of 1 us: 1 kHz

struct DemodEvent {
  DemodEvent() : event(static_cast<VQEvent*>(::operator new (sizeof(VQEvent), std::align_val_t{16}))) {
    std::memset(static_cast<void*>(event), 0, offsetof(VQEvent, data));
    std::strcpy(event->path, "/dev1/demods/0/sample");
    event->valueType = 3;
    event->count = kSamples;
    event->value = event->data;
    for (std::size_t i = 0; i < kSamples; ++i) {
      CoreDemodSample s;
      s.timestamp = i * kSpacing;
      s.x = std::sin(static_cast<double>(i) * 0.01);  // a crossing every ~314 samples
      s.y = 0.0;
      std::memcpy(event->data + i * sizeof s, &s, sizeof s);
    }
  }
  ~DemodEvent() { ::operator delete (static_cast<void*>(event), std::align_val_t{16}); }
  DemodEvent(const DemodEvent&) = delete;
  DemodEvent& operator=(const DemodEvent&) = delete;

  // Moves every timestamp on by one event length, as the next event would be.
  void advance() {
    for (std::size_t i = 0; i < kSamples; ++i) {
      std::uint64_t ts;
      std::memcpy(&ts, event->data + i * sizeof(CoreDemodSample), sizeof ts);
      ts += kSamples * kSpacing;
      std::memcpy(event->data + i * sizeof(CoreDemodSample), &ts, sizeof ts);
    }
  }

  VQEvent* event;
};

// Seconds per sample, printed with an SI prefix ("12.3n" is 12.3 ns).
void reportPerSample(benchmark::State& state) {
  state.counters["per_sample"] = benchmark::Counter(
      static_cast<double>(kSamples), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CrossingBaseline(benchmark::State& state) {
  DemodEvent data;
  std::size_t crossings = 0;
  for (auto _ : state) {
    data.advance();
    double previous = 0.0;
    for (std::size_t i = 0; i < kSamples; ++i) {
      CoreDemodSample s;
      std::memcpy(&s, data.event->data + i * sizeof s, sizeof s);
      if (previous <= 0.0 && s.x > 0.0) ++crossings;
      previous = s.x;
    }
    benchmark::DoNotOptimize(crossings);
  }
  reportPerSample(state);
}
BENCHMARK(BM_CrossingBaseline);

void BM_EdgeTrigger(benchmark::State& state) {
  DemodEvent data;
  TriggerSettings settings;
  settings.source = 0;
  settings.delay = 0.0;
  settings.holdoffTime = 0.0;
  settings.bandwidth = static_cast<double>(state.range(0));
  settings.endless = true;
  vqAnalogTrigger<CoreDemodSample> trigger(settings, 1e-6);
  TriggerQueue queue;
  for (auto _ : state) {
    data.advance();
    trigger.evaluate(*data.event, queue, 0, 0);
    benchmark::DoNotOptimize(queue.size());
    queue.clear();
  }
  reportPerSample(state);
}
BENCHMARK(BM_EdgeTrigger)->Arg(0)->Arg(10)->ArgName("bandwidth_hz");

}  // namespace
}  // namespace vantrel
