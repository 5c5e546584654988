// The waveform registry's reuse search at the scale of generated programs:
// 2000 to 32000 distinct waveform declarations registered with the search
// before each (as the waveform functions do it), beside registering them
// without any search (the baseline: what the registry costs anyway). The
// time per waveform should not grow with the number of waveforms. Then the
// same at the level of a compile: a generated program declaring N
// different waveforms, beside a program of N constant declarations of the
// same shape (parse and evaluation of as many lines), both through the
// compiler alone and through the whole compile call for a device of each
// kind.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "modules/awg/kinds/AWGCompilerConfig.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/compilerfacade/CompileZarmo.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

namespace {

using namespace vantrel;

// The arguments of gauss(1024, 0.5, 512, width) with a width of its own.
std::vector<Value> declarationArguments(std::int64_t i) {
  return {Value(std::uint32_t{1024}), Value(0.5), Value(std::uint32_t{512}),
          Value(10.0 + 0.001 * static_cast<double>(i))};
}

void registerDeclarations(benchmark::State& state, bool search) {
  const std::int64_t n = state.range(0);
  const DeviceConstants constants = getDeviceConstants(awgkind::velmar);
  const Signal signal({0.0, 0.5, 1.0, 0.5}, 1);
  std::vector<std::vector<Value>> arguments;
  for (std::int64_t i = 0; i < n; ++i) arguments.push_back(declarationArguments(i));
  for (auto _ : state) {
    Wavetable table(&constants);
    for (const auto& a : arguments) {
      if (search && table.findGeneratedWaveform("gauss", a)) {
        state.SkipWithError("a distinct declaration was found as reusable");
        return;
      }
      benchmark::DoNotOptimize(table.newWaveform(signal, "gauss", a));
    }
  }
  state.counters["time_per_waveform"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RegisterWithoutSearchBaseline(benchmark::State& state) { registerDeclarations(state, false); }
void BM_RegisterWithReuseSearch(benchmark::State& state) { registerDeclarations(state, true); }

std::string declarationsProgram(std::int64_t n, bool waveforms) {
  std::string text;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    text +=
        waveforms ? "wave w" + k + " = gauss(64, 1.0, 32, " + k + " + 1);\n" : "const c" + k + " = " + k + " + 1;\n";
  }
  return text;
}

void compileDeclarations(benchmark::State& state, bool waveforms) {
  const std::string source = declarationsProgram(state.range(0), waveforms);
  AWGCompilerConfig config;
  config.deviceType = static_cast<std::int32_t>(awgkind::velmar);
  const DeviceConstants constants = getDeviceConstants(awgkind::velmar);
  for (auto _ : state) {
    auto wavetable = std::make_shared<Wavetable>(&constants, static_cast<std::int32_t>(config.waveMemoryBase));
    auto generator = std::make_shared<WaveformGenerator>(wavetable, [](const std::string&) {});
    auto builtins = std::make_shared<CustomFunctions>(config, constants, wavetable, generator);
    Compiler compiler(config, constants, wavetable, builtins, generator);
    try {
      benchmark::DoNotOptimize(compiler.compile(source));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    if (waveforms && wavetable->allWaveforms().size() < static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("fewer waveforms than declarations");
      return;
    }
  }
  state.counters["time_per_line"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CompileConstantDeclarationsBaseline(benchmark::State& state) { compileDeclarations(state, false); }
void BM_CompileWaveformDeclarations(benchmark::State& state) { compileDeclarations(state, true); }

// The whole compile call (image included) of a program for a device, with
// no wave folder; the time per line (or play) of the program's `lines`.
void compileCall(benchmark::State& state, const std::string& source, const char* device, const char* perLine) {
  const std::string kwargs = std::string("{\"wavepath\": \"/nonexistent-vq-bench-waves\"") +
                             (std::string(device) == "KPGEN8" ? ", \"samplerate\": 2.4e9}" : "}");
  for (auto _ : state) {
    try {
      const CompileZarmoResult result = compileZarmo(source, device, "", 0, kwargs);
      benchmark::DoNotOptimize(result.elf.data());
    } catch (const std::exception& e) {
      state.SkipWithError(std::string(e.what()).substr(0, 500).c_str());
      return;
    }
  }
  state.counters[perLine] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same programs for a device of each kind.
void compileCallDeclarations(benchmark::State& state, const char* device, bool waveforms) {
  compileCall(state, declarationsProgram(state.range(0), waveforms), device, "time_per_line");
}

void BM_CompileCallConstantsBaselineVRXDT(benchmark::State& state) { compileCallDeclarations(state, "VRXDT", false); }
void BM_CompileCallWaveformsVRXDT(benchmark::State& state) { compileCallDeclarations(state, "VRXDT", true); }
void BM_CompileCallConstantsBaselineKPGEN8(benchmark::State& state) { compileCallDeclarations(state, "KPGEN8", false); }
void BM_CompileCallWaveformsKPGEN8(benchmark::State& state) { compileCallDeclarations(state, "KPGEN8", true); }

// Declared and each played once (the planner loads every waveform up front,
// taking over the loads of its plays), against as many plays of one
// waveform, on the device kind whose instruction memory holds the most.
std::string playsProgram(std::int64_t n, bool distinct) {
  std::string text;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(distinct ? i : 0);
    if (distinct || i == 0) text += "wave w" + k + " = gauss(64, 1.0, 32, " + std::to_string(i) + " + 1);\n";
    text += "playWave(w" + k + ");\n";
  }
  return text;
}

void compileCallPlays(benchmark::State& state, bool distinct) {
  compileCall(state, playsProgram(state.range(0), distinct), "KPGEN8", "time_per_play");
}

void BM_CompileCallPlaysOfOneWaveformBaselineKPGEN8(benchmark::State& state) { compileCallPlays(state, false); }
void BM_CompileCallPlaysOfDistinctWaveformsKPGEN8(benchmark::State& state) { compileCallPlays(state, true); }

void playCounts(benchmark::internal::Benchmark* b) {
  for (const std::int64_t n : {1000, 2000, 4000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

void declarationCounts(benchmark::internal::Benchmark* b) {
  for (const std::int64_t n : {2000, 4000, 8000, 16000, 32000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RegisterWithoutSearchBaseline)->Apply(declarationCounts);
BENCHMARK(BM_RegisterWithReuseSearch)->Apply(declarationCounts);
BENCHMARK(BM_CompileConstantDeclarationsBaseline)->Apply(declarationCounts);
BENCHMARK(BM_CompileWaveformDeclarations)->Apply(declarationCounts);
BENCHMARK(BM_CompileCallConstantsBaselineVRXDT)->Apply(declarationCounts);
BENCHMARK(BM_CompileCallWaveformsVRXDT)->Apply(declarationCounts);
BENCHMARK(BM_CompileCallConstantsBaselineKPGEN8)->Apply(declarationCounts);
BENCHMARK(BM_CompileCallWaveformsKPGEN8)->Apply(declarationCounts);
BENCHMARK(BM_CompileCallPlaysOfOneWaveformBaselineKPGEN8)->Apply(playCounts);
BENCHMARK(BM_CompileCallPlaysOfDistinctWaveformsKPGEN8)->Apply(playCounts);

}  // namespace

BENCHMARK_MAIN();
