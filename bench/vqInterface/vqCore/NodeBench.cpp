// Appending streamed records to a node, with and without sample-loss
// detection, beside a plain memcpy of the same bytes; and grid resampling on
// both of its paths beside a memcpy of the source samples.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

// A record of demodulator size (64 bytes) that starts with its timestamp.
struct BenchSample64 {
  std::uint64_t timestamp = 0;
  double fields[7] = {};
};
static_assert(sizeof(BenchSample64) == 64);

template <>
struct PayloadTraits<BenchSample64> : TimestampedPayloadTraits<BenchSample64> {
  template <class Node>
  static void accept(CoreNodeVisitor&, Node&) {}  // no visitor position: benchmark only
};

template class vqData<BenchSample64>;

namespace {

constexpr std::size_t kTotalRecords = 10'000'000;
constexpr std::uint64_t kStep = 8;

struct AlignedEvent {
  AlignedEvent() : event(static_cast<VQEvent*>(::operator new (sizeof(VQEvent), std::align_val_t{16}))) {
    std::memset(static_cast<void*>(event), 0, offsetof(VQEvent, data));
    std::strcpy(event->path, "/DEV1/DEMODS/0/SAMPLE");
    event->value = event->data;
  }
  ~AlignedEvent() { ::operator delete (static_cast<void*>(event), std::align_val_t{16}); }
  AlignedEvent(const AlignedEvent&) = delete;
  AlignedEvent& operator=(const AlignedEvent&) = delete;
  VQEvent* event;
};

// Fills the event with n records whose timestamps continue at `first`.
void stampEvent(VQEvent& event, std::size_t n, std::uint64_t first) {
  auto* bytes = event.data;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t t = first + i * kStep;
    std::memcpy(bytes + i * sizeof(BenchSample64), &t, sizeof(t));
  }
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kTotalRecords * sizeof(BenchSample64)));
}

void BM_AppendMemcpyBaseline(benchmark::State& state) {
  const std::size_t perEvent = static_cast<std::size_t>(state.range(0));
  AlignedEvent ev;
  ev.event->valueType = 3;
  std::vector<BenchSample64> target(kTotalRecords);
  for (auto _ : state) {
    std::uint64_t t = 0;
    for (std::size_t done = 0; done < kTotalRecords; done += perEvent) {
      const std::size_t n = std::min(perEvent, kTotalRecords - done);
      stampEvent(*ev.event, n, t);
      t += n * kStep;
      std::memcpy(static_cast<void*>(target.data() + done), ev.event->data, n * sizeof(BenchSample64));
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}

// Steady state: the chunk's buffer is reused between passes (as the ring of
// chunks reuses capacity), so both runs write into memory already touched.
void appendRun(benchmark::State& state, bool detect) {
  const std::size_t perEvent = static_cast<std::size_t>(state.range(0));
  AlignedEvent ev;
  ev.event->valueType = 3;
  auto node = std::make_unique<vqData<BenchSample64>>(true);
  node->resize(1);
  node->setEquisampled(detect);
  node->setDetectSampleLoss(detect);
  std::uint64_t t = 0;  // timestamps keep running across passes
  auto pass = [&] {
    for (std::size_t done = 0; done < kTotalRecords; done += perEvent) {
      const std::size_t n = std::min(perEvent, kTotalRecords - done);
      stampEvent(*ev.event, n, t);
      t += n * kStep;
      ev.event->count = static_cast<std::uint32_t>(n);
      node->appendData(*ev.event);
    }
  };
  pass();  // warm-up: sizes and touches the buffer
  for (auto _ : state) {
    state.PauseTiming();
    node->clearLastBuffer();  // keeps capacity and mode
    state.ResumeTiming();
    pass();
    benchmark::DoNotOptimize(node->lastChunk().samples.data());
  }
  if (node->lastChunk().samples.size() != kTotalRecords || node->lastChunk().time.dataloss) {
    state.SkipWithError("append lost or flagged records");
  }
  setBytes(state);
}

void BM_AppendDetectionOff(benchmark::State& state) { appendRun(state, false); }
void BM_AppendDetectionOn(benchmark::State& state) { appendRun(state, true); }

#define VQ_EVENT_SIZES Arg(1000)->Arg(5000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_AppendMemcpyBaseline)->VQ_EVENT_SIZES;
BENCHMARK(BM_AppendDetectionOff)->VQ_EVENT_SIZES;
BENCHMARK(BM_AppendDetectionOn)->VQ_EVENT_SIZES;

constexpr std::size_t kSourceSamples = 1'000'000;
constexpr std::size_t kColumns = 1000;
constexpr std::size_t kRows = 100;

std::shared_ptr<vqData<CoreDouble>> resampleSource() {
  auto node = std::make_shared<vqData<CoreDouble>>(true);
  node->resize(1);
  auto& s = node->lastChunk().samples;
  s.reserve(kSourceSamples);
  for (std::size_t i = 0; i < kSourceSamples; ++i) s.emplace_back(i, static_cast<double>(i % 977));
  node->lastChunk().time.mindelta = 1;
  node->lastChunk().time.lastTimestamp = kSourceSamples - 1;
  return node;
}

void BM_ResampleMemcpyBaseline(benchmark::State& state) {
  auto source = resampleSource();
  std::vector<CoreDouble> target(kSourceSamples);
  for (auto _ : state) {
    std::memcpy(static_cast<void*>(target.data()), source->lastChunk().samples.data(),
                kSourceSamples * sizeof(CoreDouble));
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSourceSamples));
}

// dt 1 equals the source step (exact-grid path, one sample per cell);
// dt 10 takes the window path over all 10^6 samples (ten per cell).
void BM_Resample(benchmark::State& state) {
  const std::uint64_t dt = static_cast<std::uint64_t>(state.range(0));
  auto source = resampleSource();
  for (auto _ : state) {
    vqData<CoreDouble> grid(true);
    GridBuffers g;
    for (std::size_t row = 0; row < kRows; ++row) {
      grid.makeDataChunkResampled(source.get(), g, row * kColumns * dt + dt / 2 * (dt > 1), dt, 0, kColumns, 2, false,
                                  false, row, kRows, 2);
    }
    benchmark::DoNotOptimize(grid.lastChunk().samples.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSourceSamples));
}

BENCHMARK(BM_ResampleMemcpyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel
