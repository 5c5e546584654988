// Responsiveness of a module's thread while its background saver writes
// 10^7 demodulator samples (MAT format, into a private temporary folder),
// beside the same reads with no save running, as the baseline of the same run.
//
// One read is a parameter set followed by a get of the same parameter: the
// get waits until the module thread has applied the set, so the time of the
// pair is one round trip through the module's step loop. A reader blocked by
// a stalled module thread contributes a single long read, so one stall shows
// in max_us (and timeouts, past the module's set time-out) rather than in
// p99; step_gap_max_us, the longest gap between two steps of the module,
// gives the stall itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/save/ModuleSave.hpp"
#include "modules/save/SaveBackground.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/SharedMaker.hpp"

#include "modules/save/BenchModuleSession.hpp"
#include "support/DemodSaveData.hpp"

namespace vantrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSamples = 10'000'000;
constexpr std::size_t kBaselineReads = 5000;
constexpr char kTickPath[] = "/tick";
constexpr char kSavePath[] = "/save/save";
constexpr char kSaveName[] = "latency";

// A module whose results are one demodulator node of kSamples samples and
// which saves them through its own ModuleSave. Its loop steps without pause
// and records the longest gap between the starts of two steps.
class LatencyModule : public BasicCoreModule, public SharedMaker<LatencyModule> {
 public:
  LatencyModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                CoreNodeTree results)
      : BasicCoreModule("dataAcquisitionModule", carrier, session, directory, ""),
        results_(std::move(results)),
        save_(carrier, extraText(), *this, directoryMember(), module_save_names::kDataAcquisition) {
    paramFactory().makeParam<ModuleParamInt>("tick", 0);
  }

  ModuleSave& saver() { return save_; }
  double doProgress() override { return 0.0; }

  // Longest gap between step starts since the last call; resets it (any thread).
  std::chrono::nanoseconds takeLongestStepGap() { return std::chrono::nanoseconds(longestGapNs_.exchange(0)); }
  std::uint64_t steps() const { return steps_.load(); }

 protected:
  void setup() override {
    BasicCoreModule::setup();
    save_.startBackground(*this);
  }
  void run() override {
    const Clock::time_point now = Clock::now();
    if (steps_.load(std::memory_order_relaxed) > 0) {
      const std::int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastStep_).count();
      if (gap > longestGapNs_.load(std::memory_order_relaxed)) longestGapNs_.store(gap);
    }
    lastStep_ = now;
    steps_.fetch_add(1);
    processCommands();
    save_.saveIfRequested(results_, [] { return DeviceType(); });
    std::this_thread::yield();
  }

 private:
  CoreNodeTree results_;
  ModuleSave save_;
  Clock::time_point lastStep_;
  std::atomic<std::uint64_t> steps_{0};
  std::atomic<std::int64_t> longestGapNs_{0};
};

// The running module shared by the benchmarks, with its data and folder.
struct SaveLatencyRig {
  SaveLatencyRig()
      : directory(makeBenchDirectory("vq-save-latency-bench")),
        session(makeUnconnectedModuleSession()),
        module(LatencyModule::create(carrier, *session, directory, makeDemodNodeTree(kSamples))) {
    module->start();
    module->setString("/save/filename", kSaveName);
  }
  ~SaveLatencyRig() {
    module->stop();
    std::filesystem::remove_all(directory);
  }

  // Empties the save folder, keeping the folder itself.
  void clearSaves() const {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) std::filesystem::remove_all(entry);
  }

  std::string directory;
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<LatencyModule> module;
};

SaveLatencyRig& rig() {
  static SaveLatencyRig instance;
  return instance;
}

// One read through the module thread; returns its duration in microseconds.
// A module thread that does not take the set within the module's set
// time-out makes the get throw: that read counts with the time it took and
// is counted in timeouts.
double timedRead(LatencyModule& module, std::int64_t tick, std::uint64_t& timeouts) {
  const Clock::time_point start = Clock::now();
  try {
    module.setInt(kTickPath, tick);
    const std::int64_t seen = module.getInt(kTickPath);
    benchmark::DoNotOptimize(seen);
  } catch (const VQAPIException&) {
    ++timeouts;
  }
  const Clock::time_point end = Clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count();
}

// p50, p99 and max of the read times, and the module's longest step gap.
void reportLatencies(benchmark::State& state, std::vector<double>& micros, std::chrono::nanoseconds longestGap,
                     std::uint64_t timeouts) {
  if (micros.empty()) return;
  state.counters["timeouts"] = static_cast<double>(timeouts);
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["reads"] = static_cast<double>(micros.size());
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
  state.counters["step_gap_max_us"] = std::chrono::duration<double, std::micro>(longestGap).count();
}

void BM_ModuleReadWithoutSave(benchmark::State& state) {
  LatencyModule& module = *rig().module;
  std::vector<double> micros;
  micros.reserve(kBaselineReads * static_cast<std::size_t>(state.max_iterations));
  std::int64_t tick = 0;
  std::uint64_t timeouts = 0;
  module.takeLongestStepGap();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBaselineReads; ++i) micros.push_back(timedRead(module, ++tick, timeouts));
  }
  reportLatencies(state, micros, module.takeLongestStepGap(), timeouts);
}
BENCHMARK(BM_ModuleReadWithoutSave)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Reads from the moment save/save is set to 1 until the module reports the
// save finished; every save of the run must succeed.
void BM_ModuleReadDuringBackgroundSave(benchmark::State& state) {
  SaveLatencyRig& r = rig();
  LatencyModule& module = *r.module;
  std::vector<double> micros;
  std::int64_t tick = 0;
  std::uint64_t timeouts = 0;
  double saveSeconds = 0.0;
  std::chrono::nanoseconds longestGap{0};
  for (auto _ : state) {
    module.takeLongestStepGap();
    const Clock::time_point start = Clock::now();
    module.setInt(kSavePath, 1);
    // The set is applied before the next get returns: from then on the
    // module is not idle until every request was written.
    micros.push_back(timedRead(module, ++tick, timeouts));
    while (!module.saver().idle()) micros.push_back(timedRead(module, ++tick, timeouts));
    saveSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    longestGap = std::max(longestGap, module.takeLongestStepGap());
    state.PauseTiming();
    const std::int64_t outcome = module.getInt(kSavePath);
    const bool written = !std::filesystem::is_empty(r.directory);
    r.clearSaves();
    state.ResumeTiming();
    if (outcome != 0 || !written) {
      state.SkipWithError(("save failed: " + module.getString("/save/error")).c_str());
      return;
    }
  }
  reportLatencies(state, micros, longestGap, timeouts);
  state.counters["save_s"] = saveSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ModuleReadDuringBackgroundSave)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace vantrel::bench
