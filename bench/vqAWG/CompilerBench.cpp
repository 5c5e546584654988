// Compile time and peak heap of an unrolled compile-time loop of 100000
// passes, beside the same loop run on the device (one body) and the parse of
// the same text as baselines; and the compile time of straight programs of
// 1000 to 40000 lines that declare a constant per line and use earlier ones,
// beside the parse of the same text (the time per line should not grow with
// the number of names in scope). Peak heap is the largest number of bytes
// allocated at once during one compilation, counted by the replaced global
// allocation functions of this program.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/ZarmoScanner.hpp"

#include "CountedHeap.hpp"

namespace {

using namespace vantrel;

// Minor page faults of this process so far: memory the allocator had handed
// back to the kernel and takes again is faulted in page by page, which on a
// virtual machine can cost more than the compile's own work.
std::int64_t minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// setTrigger(v): the value into a register, stored to the trigger address.
class TriggerBuiltin final : public BuiltinFunctions {
 public:
  explicit TriggerBuiltin(std::uint32_t deviceType) : commands_(deviceType, nullptr, &GlobalResources::newRegister) {}
  bool exists(const std::string& name) const override { return name == "setTrigger"; }
  EvalResultsPtr call(const std::string&, const std::vector<EvalResultValue>& args,
                      const std::shared_ptr<Resources>&) override {
    auto result = EvalResults::make();
    std::int32_t reg = args.at(0).reg;
    if (args.at(0).varType != eVAR) {
      reg = GlobalResources::newRegister();
      result->append(commands_.addiValue(reg, 0, args.at(0).value));
    }
    result->append(commands_.st(reg, 1));
    return result;
  }
  void setStaticResources(const std::shared_ptr<StaticResources>&) override {}
  std::vector<std::uint32_t> nodeAddresses() const override { return {}; }

 private:
  AsmCommands commands_;
};

const std::string kUnrolled = "cvar i; for (i = 0; i < 100000; i++) setTrigger(i & 1);";
const std::string kDevice = "var i; for (i = 0; i < 100000; i++) setTrigger(i & 1);";

void compileLoop(benchmark::State& state, const std::string& source) {
  const DeviceConstants constants = getDeviceConstants(awgkind::morzan);
  AWGCompilerConfig config;
  config.deviceType = awgkind::morzan;
  std::size_t instructions = 0;
  std::int64_t peak = 0;
  const std::int64_t faultsBefore = minorFaults();
  for (auto _ : state) {
    const std::int64_t before = gLive.load();
    gPeak.store(before);
    Compiler compiler(config, constants, std::make_shared<Wavetable>(&constants),
                      std::make_shared<TriggerBuiltin>(awgkind::morzan));
    try {
      instructions = compiler.compile(source).size();
    } catch (const std::exception& e) {
      std::string text = e.what();
      for (const auto& m : compiler.getMessages()) text += " / " + std::to_string(m.line) + ": " + m.text;
      state.SkipWithError(text.c_str());
      return;
    }
    peak = std::max(peak, gPeak.load() - before);
  }
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(minorFaults() - faultsBefore), benchmark::Counter::kAvgIterations);
}

void BM_ParseBaseline(benchmark::State& state) {
  for (auto _ : state) {
    ParserContext context;
    benchmark::DoNotOptimize(parseZarmoProgram(context, kUnrolled));
  }
}
BENCHMARK(BM_ParseBaseline)->Unit(benchmark::kMicrosecond);

void BM_CompileDeviceLoop(benchmark::State& state) { compileLoop(state, kDevice); }
BENCHMARK(BM_CompileDeviceLoop)->Unit(benchmark::kMicrosecond);

void BM_CompileUnrolledLoop100000(benchmark::State& state) { compileLoop(state, kUnrolled); }
BENCHMARK(BM_CompileUnrolledLoop100000)->Unit(benchmark::kMillisecond);

// n lines: each declares a constant from an earlier one, every tenth line
// sets the trigger from one of them.
std::string straightProgram(int n) {
  std::string text = "const c0 = 1;\n";
  int lines = 1;
  for (int i = 1; lines < n; ++i) {
    text += "const c" + std::to_string(i) + " = c" + std::to_string(i / 2) + " + 1;\n";
    ++lines;
    if (i % 10 == 0 && lines < n) {
      text += "setTrigger(c" + std::to_string(i / 3) + ");\n";
      ++lines;
    }
  }
  return text;
}

void BM_ParseLinesBaseline(benchmark::State& state) {
  const std::string source = straightProgram(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ParserContext context;
    benchmark::DoNotOptimize(parseZarmoProgram(context, source));
  }
}
BENCHMARK(BM_ParseLinesBaseline)->Arg(1000)->Arg(10000)->Arg(40000)->ArgName("lines")->Unit(benchmark::kMillisecond);

void BM_CompileLines(benchmark::State& state) { compileLoop(state, straightProgram(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_CompileLines)->Arg(1000)->Arg(10000)->Arg(40000)->ArgName("lines")->Unit(benchmark::kMillisecond);

}  // namespace
