// The broker poll's worst latency while a backlog drains, beside a host
// thread that holds a large, half-freed heap. A simulated kernel streams
// one double path at 1,000,000 values per second; the caller pauses
// 200 ms, then drains the session with polls of time-out 0 until one comes
// back empty, again and again. The baseline is the same run without the
// library: in place of each drain the host itself allocates and frees what
// the stream brought meanwhile (the bytes the broker's queue counts for
// 200 ms of values, in blocks of the queue's size), so that its worst time
// is what such a heap costs any code of the host. Both report the worst and
// the 99th percentile of a drain (and the broker those of a single poll),
// and how much the process's resident memory changed over the run (the
// broker's from before its session): memory the host freed stays the
// host's to reuse, so it changes by what the library holds.
// VQ_BENCH_HOST_HEAP_MB sets the host's heap (1024 MB by default; 3072 is
// the host of 3 GB that made the poll stall while the queue trimmed it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/c/ClientSessionLink.hpp"
#include "sim/kernel/SimKernel.hpp"
#include "sim/orchestrator/SimOrchestrator.hpp"
#include "vqAPI.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kValuesPerSecond = 1000000;
constexpr auto kDrainPeriod = std::chrono::milliseconds(200);
constexpr int kDrains = 50;  // 10 s a run
// What the broker's queue counts for one streamed double value.
constexpr std::size_t kQueuedBytesPerValue = 144;
// The queue's storage blocks (8192 words).
constexpr std::size_t kQueueBlockBytes = 64 * 1024;
const char* const kPath = "/dev1234/auxins/0/values/0";

std::uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The host's heap: blocks of a few kB, written, every other one freed (half
// of the bytes), the rest held until the program ends. Made on a thread of
// the host's own, once for every benchmark of the run.
class HostHeap {
 public:
  static HostHeap& get() {
    static auto& heap = *new HostHeap();
    return heap;
  }
  std::uint64_t heldBytes() const noexcept { return held_; }

 private:
  HostHeap() {
    const char* text = std::getenv("VQ_BENCH_HOST_HEAP_MB");
    const std::uint64_t total = (text != nullptr ? std::strtoull(text, nullptr, 10) : 1024) << 20;
    std::thread host([this, total] {
      static constexpr std::size_t kSizes[] = {4000, 6000, 8000, 12000};
      std::vector<void*> freed;
      std::uint64_t made = 0;
      for (std::size_t i = 0; made < total; ++i) {
        const std::size_t size = kSizes[(i / 2) % 4];  // a kept and a freed block alike
        void* block = std::malloc(size);
        if (block == nullptr) break;
        std::memset(block, static_cast<int>(i), size);
        made += size;
        if (i % 2 == 0) {
          blocks_.push_back(block);
          held_ += size;
        } else {
          freed.push_back(block);
        }
      }
      for (void* block : freed) std::free(block);
    });
    host.join();
  }
  std::vector<void*> blocks_;
  std::uint64_t held_ = 0;
};

struct Latencies {
  std::vector<double> ms;
  void add(Clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
  // The worst and the 99th percentile, as <what>_worst_ms and <what>_p99_ms.
  void report(benchmark::State& state, const std::string& what) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[what + "_worst_ms"] = ms.back();
    state.counters[what + "_p99_ms"] = ms[static_cast<std::size_t>(0.99 * static_cast<double>(ms.size() - 1))];
  }
};

void reportMemory(benchmark::State& state, std::uint64_t residentBefore) {
  state.counters["host_heap_MB"] = static_cast<double>(HostHeap::get().heldBytes()) / 1e6;
  state.counters["resident_change_MB"] =
      (static_cast<double>(residentBytes()) - static_cast<double>(residentBefore)) / 1e6;
}

void BM_BrokerWorstPollBesideAHalfFreedHeap(benchmark::State& state) {
  HostHeap::get();
  // From before the session: what the library holds counts, and what it
  // took of the host's heap.
  const std::uint64_t residentBefore = residentBytes();
  vantrel::sim::SimKernel self{{}};
  vantrel::sim::SimKernel kernel{{"dev1234"}};
  vantrel::sim::SimOrchestrator orchestrator;
  orchestrator.setSelf(vantrel::sim::OrchestratorAnswer::kernel(self.port(), 1));
  orchestrator.setDevice("DEV1234", vantrel::sim::OrchestratorAnswer::kernel(kernel.port(), 0x0A));
  vantrel::installClientSessionLink();
  VQConnectionProxy* conn = nullptr;
  VQEvent* event = vqAPIAllocateEventEx();
  if (event == nullptr || vqAPIInit(&conn) != 0 ||
      vqAPIConnectEx(conn, "127.0.0.1", orchestrator.port(), VQ_API_LEVEL_6, nullptr) != 0 ||
      vqAPISubscribe(conn, kPath) != 0) {
    state.SkipWithError("connect failed");
    if (conn != nullptr) vqAPIDestroy(conn);
    vqAPIDeallocateEventEx(event);
    return;
  }
  // The kernel's device clock: kValuesPerSecond, sent every 10 ms.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> streamed{0};
  std::thread producer([&] {
    const auto perTurn = static_cast<std::size_t>(kValuesPerSecond / 100);
    const auto spacing = static_cast<std::uint64_t>(vantrel::sim::SimKernel::kClockHz / kValuesPerSecond);
    auto next = Clock::now();
    while (!stop.load()) {
      streamed += kernel.stream(kPath, perTurn, vantrel::sim::SimKernel::kValuesPerCall, spacing);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  Latencies polls;
  Latencies drains;
  std::uint64_t delivered = 0;
  bool failed = false;
  const auto drain = [&](bool timed) {
    const auto began = Clock::now();
    for (;;) {
      const auto start = Clock::now();
      const VQResult_enum rc = vqAPIPollDataEx(conn, event, 0);
      if (timed) polls.add(Clock::now() - start);
      if (rc != 0) {
        failed = true;
        return;
      }
      if (event->count == 0) break;
      delivered += event->count;
    }
    if (timed) drains.add(Clock::now() - began);
  };
  // A second of drains first: the session and its queue settle.
  auto next = Clock::now();
  for (int i = 0; i < 5 && !failed; ++i) {
    next += kDrainPeriod;
    std::this_thread::sleep_until(next);
    drain(false);
  }
  delivered = 0;
  const auto began = Clock::now();
  for (auto _ : state) {
    next += kDrainPeriod;
    std::this_thread::sleep_until(next);
    drain(true);
    if (failed) {
      state.SkipWithError("poll failed");
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  stop = true;
  producer.join();
  polls.report(state, "poll");
  drains.report(state, "drain");
  reportMemory(state, residentBefore);
  state.counters["values_per_s"] = static_cast<double>(delivered) / seconds;
  vqAPIDestroy(conn);
  vqAPIDeallocateEventEx(event);
}
BENCHMARK(BM_BrokerWorstPollBesideAHalfFreedHeap)->Iterations(kDrains)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same pauses and the same heap, without the library: each
// drain is the host's own allocation and release of what 200 ms of the
// stream hold in the queue.
void BM_HostMallocFreeBesideAHalfFreedHeap(benchmark::State& state) {
  HostHeap::get();
  const auto bytes = static_cast<std::size_t>(kValuesPerSecond * 0.2) * kQueuedBytesPerValue;
  std::vector<void*> blocks;
  blocks.reserve(bytes / kQueueBlockBytes + 1);
  Latencies drains;
  const auto cycle = [&](bool timed) {
    const auto start = Clock::now();
    for (std::size_t made = 0; made < bytes; made += kQueueBlockBytes) {
      void* block = std::malloc(kQueueBlockBytes);
      if (block == nullptr) break;
      std::memset(block, 1, kQueueBlockBytes);
      blocks.push_back(block);
    }
    for (void* block : blocks) std::free(block);
    blocks.clear();
    if (timed) drains.add(Clock::now() - start);
  };
  auto next = Clock::now();
  for (int i = 0; i < 5; ++i) {
    next += kDrainPeriod;
    std::this_thread::sleep_until(next);
    cycle(false);
  }
  const std::uint64_t residentBefore = residentBytes();
  for (auto _ : state) {
    next += kDrainPeriod;
    std::this_thread::sleep_until(next);
    cycle(true);
  }
  drains.report(state, "drain");
  reportMemory(state, residentBefore);
}
BENCHMARK(BM_HostMallocFreeBesideAHalfFreedHeap)->Iterations(kDrains)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
