// Memory that a demodulator node's history takes while 10 M samples are
// appended to it from events of a typical poll size: the peak of the heap
// (counted by this program's operator new and delete, plus the bytes the
// history's record storage holds from malloc or its own mapping, which
// operator new does not see: reserved bytes, touched or not) and the peak of
// the resident memory (pages actually in use) against the bytes of the
// records themselves, and the appending time beside a memcpy of the same
// records into one array of fresh memory (the baseline). Like the history,
// which gets a new mapping every pass and lets the copies fault its pages
// in, the baseline maps fresh memory every pass, copies into it without
// zeroing it first, and unmaps it again; it only skips the history's
// growth, as it is made at its final size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "event/VQEvent.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"

namespace {

std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void noteAllocated(void* p) {
  if (p == nullptr) return;
  const auto now = liveBytes.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p))) +
                   static_cast<std::int64_t>(::malloc_usable_size(p));
  auto peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {}
}

}  // namespace

// Counting replacements of the plain forms; the aligned forms keep their
// defaults (they allocate and free on their own, never through these).
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAllocated(p);
  return p;
}
// Out of line: inlined into the standard containers, its free() would sit
// where the compiler knows the block came from operator new, and g++ warns
// of a mismatched pair (-Wmismatched-new-delete) that is none.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace vantrel {
namespace {

constexpr std::size_t kSamples = 10'000'000;
constexpr std::size_t kPerEvent = 16384;  // one poll's worth at a high rate
constexpr std::uint64_t kStep = 8;

struct EventBuffer {
  EventBuffer() : event(static_cast<VQEvent*>(::operator new (sizeof(VQEvent), std::align_val_t{16}))) {
    std::memset(static_cast<void*>(event), 0, offsetof(VQEvent, data));
    std::strcpy(event->path, "/DEV1/DEMODS/0/SAMPLE");
    event->value = event->data;
    event->valueType = 3;
  }
  ~EventBuffer() { ::operator delete (static_cast<void*>(event), std::align_val_t{16}); }
  EventBuffer(const EventBuffer&) = delete;
  EventBuffer& operator=(const EventBuffer&) = delete;
  VQEvent* event;
};

// Not inlined: both cases run the very same code to make their events.
[[gnu::noinline]] void fill(VQEvent& event, std::size_t n, std::uint64_t first) {
  for (std::size_t i = 0; i < n; ++i) {
    CoreDemodSample s;
    s.timestamp = first + i * kStep;
    s.x = 1.0;
    s.y = 0.5;
    std::memcpy(event.data + i * sizeof s, &s, sizeof s);
  }
  event.count = static_cast<std::uint32_t>(n);
}

void BM_HistoryAppendMemcpyBaseline(benchmark::State& state) {
  EventBuffer ev;
  constexpr std::size_t kBytes = kSamples * sizeof(CoreDemodSample);
  for (auto _ : state) {
    void* mapping = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    auto* all = static_cast<unsigned char*>(mapping);
    std::uint64_t t = 0;
    for (std::size_t done = 0; done < kSamples; done += kPerEvent) {
      const std::size_t n = std::min(kPerEvent, kSamples - done);
      fill(*ev.event, n, t);
      t += n * kStep;
      std::memcpy(all + done * sizeof(CoreDemodSample), ev.event->data, n * sizeof(CoreDemodSample));
    }
    benchmark::DoNotOptimize(all);
    benchmark::ClobberMemory();
    ::munmap(mapping, kBytes);
  }
}
BENCHMARK(BM_HistoryAppendMemcpyBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

// A line of /proc/self/status in bytes (its value is in kB); 0 when absent.
double statusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) * 1024.0;
  }
  return 0.0;
}

// Starts a new resident peak (VmHWM) at the current resident size.
void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_HistoryAppendPeakMemory(benchmark::State& state) {
  EventBuffer ev;
  double peakRatio = 0.0;
  double peak = 0.0;
  double residentRatio = 0.0;
  std::size_t storageBytes = 0;
  for (auto _ : state) {
    const std::int64_t before = liveBytes.load();
    peakBytes = before;
    resetResidentPeak();
    const double residentBefore = statusBytes("VmRSS");
    {
      vqData<CoreDemodSample> node(true);
      node.resize(1);
      std::uint64_t t = 0;
      std::size_t storagePeak = 0;
      for (std::size_t done = 0; done < kSamples; done += kPerEvent) {
        const std::size_t n = std::min(kPerEvent, kSamples - done);
        fill(*ev.event, n, t);
        t += n * kStep;
        node.appendData(*ev.event);
        storagePeak = std::max(storagePeak, node.lastChunk().samples.view().storageBytes());
      }
      storageBytes = storagePeak;
      if (node.lastChunk().samples.size() != kSamples) state.SkipWithError("samples lost");
      residentRatio = (statusBytes("VmHWM") - residentBefore) / static_cast<double>(kSamples * sizeof(CoreDemodSample));
    }
    // An upper bound: the heap's own peak as if it fell at the storage's.
    peak = static_cast<double>(peakBytes.load() - before) + static_cast<double>(storageBytes);
    peakRatio = peak / static_cast<double>(kSamples * sizeof(CoreDemodSample));
  }
  state.counters["records_bytes"] = static_cast<double>(kSamples * sizeof(CoreDemodSample));
  state.counters["peak_heap_bytes"] = peak;
  state.counters["peak_over_records"] = peakRatio;
  state.counters["resident_peak_over_records"] = residentRatio;
}
BENCHMARK(BM_HistoryAppendPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vantrel
