// Latency of the compile call on a realistic program: 300 lines with 50
// generated waveforms played in a device loop, with waits for the end of
// each play. Baselines in the same run: parsing the same text alone, and
// compiling a program of the same length without waveforms. (Registers are
// not yet reused between statements, so the body keeps to statements that
// need none.)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "modules/awg/kinds/AWGCompilerConfig.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/compilerfacade/CompileZarmo.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/Compiler.hpp"

namespace {

using namespace vantrel;

// An empty wave directory, so that no waveform file is read.
const std::string& kwargs() {
  static const std::string text = [] {
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / "vq-bench-empty-waves";
    std::filesystem::create_directories(directory);
    return "{\"wavepath\": \"" + directory.string() + "\"}";
  }();
  return text;
}

// 50 waveform declarations, then play, wait and register code up to 300
// lines.
std::string realisticProgram(bool withWaveforms) {
  std::string text = "const len = 1024;\nvar count = getUserReg(0);\n";
  int lines = 2;
  if (withWaveforms) {
    for (int i = 0; i < 50; ++i) {
      switch (i % 5) {
        case 0: text += "wave w" + std::to_string(i) + " = sine(len, 1.0, 0, " + std::to_string(i + 1) + ");\n"; break;
        case 1:
          text += "wave w" + std::to_string(i) + " = gauss(len, 0.8, len / 2, " + std::to_string(50 + i) + ");\n";
          break;
        case 2: text += "wave w" + std::to_string(i) + " = cosine(len, 0.5, " + std::to_string(i) + ", 3);\n"; break;
        case 3: text += "wave w" + std::to_string(i) + " = ramp(len, -0.5, 0." + std::to_string(i) + ");\n"; break;
        default: text += "wave w" + std::to_string(i) + " = rect(len, 0." + std::to_string(i) + ");\n"; break;
      }
      ++lines;
    }
  }
  text += "while (count > 0) {\n";
  ++lines;
  int k = 0;
  while (lines < 297) {
    if (withWaveforms) {
      text += "  playWave(w" + std::to_string(k % 50) + ", w" + std::to_string((k + 7) % 50) + ");\n";
    } else {
      text += "  wait(" + std::to_string(k % 6) + ");\n";
    }
    text += "  waitWave();\n";
    lines += 2;
    ++k;
  }
  text += "  count -= 1;\n}\nsetInt(\"sigouts/0/on\", 1);\n";
  while (lines < 300) {
    text += "// end\n";
    ++lines;
  }
  return text;
}

void compileCall(benchmark::State& state, bool withWaveforms) {
  const std::string program = realisticProgram(withWaveforms);
  for (auto _ : state) {
    const CompileZarmoResult result = compileZarmo(program, "VRXGEN", "", 0, kwargs());
    benchmark::DoNotOptimize(result.elf.data());
  }
  state.counters["elf_bytes"] = static_cast<double>(compileZarmo(program, "VRXGEN", "", 0, kwargs()).elf.size());
}

void BM_CompileCall50Waveforms(benchmark::State& state) { compileCall(state, true); }
void BM_CompileCallNoWaveforms(benchmark::State& state) { compileCall(state, false); }

void BM_ParseOnlyBaseline(benchmark::State& state) {
  const std::string program = realisticProgram(true);
  AWGCompilerConfig config;
  const DeviceConstants constants = getDeviceConstants(awgkind::velmar);
  for (auto _ : state) {
    Compiler compiler(config, constants, nullptr);
    benchmark::DoNotOptimize(compiler.parse(program));
  }
}

BENCHMARK(BM_ParseOnlyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileCallNoWaveforms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileCall50Waveforms)->Unit(benchmark::kMillisecond);

}  // namespace
