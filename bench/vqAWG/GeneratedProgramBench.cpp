// A generated Zarmo program of 10000 plays over 100 waveforms, each play
// behind a few register statements (about 100000 instructions), compiled
// end to end as the compiler facade does it: evaluation, prefetch planning,
// waveform placement, load and play emission, the optimizer (in the compile
// driver), the assembler and the ELF writer; time per stage and peak heap.
// (The facade itself would refuse the program: it is longer than any
// device's instruction memory.) Baseline in the same run: the same
// program without its plays and waveforms, so the difference is what the
// waveforms cost. Two device kinds: one whose plays go through planned cache
// regions (VRXDT, whose cache the waveforms overflow) and one that plays
// straight from waveform memory (KPGEN).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <string>

#include "modules/awg/kinds/AWGCompilerConfig.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AWGAssemblerImpl.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"
#include "vqAWG/vqAWGCompilerLib/image/ProgramImage.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

#include "CountedHeap.hpp"

namespace {

using namespace vantrel;

constexpr int kPlays = 10000;
constexpr int kWaveforms = 100;

std::string generatedProgram(bool withPlays) {
  std::string text;
  if (withPlays) {
    for (int i = 0; i < kWaveforms; ++i) {
      text += "wave w" + std::to_string(i) + " = sine(" + std::to_string(64 + 16 * i) + ", 1.0, 0, " +
              std::to_string(i % 7 + 1) + ");\n";
    }
  }
  text += "var r = getUserReg(0);\nvar s = getUserReg(1);\n";
  for (int p = 0; p < kPlays; ++p) {
    text += "r = r + " + std::to_string(p % 1000) + ";\ns = s * 3;\nsetUserReg(2, s);\n";
    if (withPlays) text += "playWave(w" + std::to_string(p % kWaveforms) + (p % 3 == 0 ? ", 1" : "") + ");\n";
  }
  return text;
}

AWGCompilerConfig configOf(AwgDeviceKind kind) {
  AWGCompilerConfig config;
  config.deviceType = static_cast<std::int32_t>(kind);
  config.fifoAllocation = kind == awgkind::morzan;  // the device's cache mode
  config.fifoMode = kind == awgkind::morzan;
  if (kind == awgkind::morzan) config.sampleRate = 2.4e9;
  return config;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void compileGenerated(benchmark::State& state, AwgDeviceKind kind, bool withPlays) {
  const std::string source = generatedProgram(withPlays);
  const AWGCompilerConfig config = configOf(kind);
  const DeviceConstants constants = getDeviceConstants(kind);
  std::int64_t peak = 0;
  std::size_t instructions = 0;
  std::size_t elfBytes = 0;
  double compileMs = 0;
  double assembleMs = 0;
  double writeMs = 0;
  for (auto _ : state) {
    const std::int64_t before = gLive.load();
    gPeak.store(before);
    auto wavetable = std::make_shared<Wavetable>(&constants, static_cast<std::int32_t>(config.waveMemoryBase));
    auto generator = std::make_shared<WaveformGenerator>(wavetable, [](const std::string&) {});
    auto builtins = std::make_shared<CustomFunctions>(config, constants, wavetable, generator);
    Compiler compiler(config, constants, wavetable, builtins, generator);
    auto start = std::chrono::steady_clock::now();
    std::vector<Assembler> records;
    try {
      records = compiler.compile(source);
    } catch (const std::exception& e) {
      std::string text = e.what();
      for (const auto& m : compiler.getMessages()) text += "\n" + std::to_string(m.line) + ": " + m.text;
      state.SkipWithError(text.substr(0, 2000).c_str());
      return;
    }
    compileMs += millisecondsSince(start);
    start = std::chrono::steady_clock::now();
    AWGAssemblerImpl assembler(constants);
    assembler.assemble(records);
    assembleMs += millisecondsSince(start);
    start = std::chrono::steady_clock::now();
    ProgramImage image;
    image.machineCode = assembler.machineCode();
    image.sourceText = source;
    image.lineNumbers = compiler.lineNumberTable(0);
    image.channels = compiler.channelsSectionData();
    image.sampleFormat = static_cast<std::int32_t>(config.sampleFormat);
    std::ostringstream elf;
    writeProgramImage(elf, "generated", image, constants, *wavetable);
    writeMs += millisecondsSince(start);
    peak = std::max(peak, gPeak.load() - before);
    instructions = image.machineCode.size();
    elfBytes = elf.str().size();
  }
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["compile_ms"] = compileMs / n;
  state.counters["assemble_ms"] = assembleMs / n;
  state.counters["write_ms"] = writeMs / n;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["elf_bytes"] = static_cast<double>(elfBytes);
}

void BM_VrxdtNoPlaysBaseline(benchmark::State& state) { compileGenerated(state, awgkind::velmar, false); }
void BM_VrxdtTenThousandPlays(benchmark::State& state) { compileGenerated(state, awgkind::velmar, true); }
void BM_KpgenNoPlaysBaseline(benchmark::State& state) { compileGenerated(state, awgkind::morzan, false); }
void BM_KpgenTenThousandPlays(benchmark::State& state) { compileGenerated(state, awgkind::morzan, true); }

BENCHMARK(BM_VrxdtNoPlaysBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VrxdtTenThousandPlays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KpgenNoPlaysBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KpgenTenThousandPlays)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
