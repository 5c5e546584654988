// Saving 10^7 demodulator samples as a MAT file, beside two baselines in the
// same folder: fwrite of the same number of bytes, and the same necessary
// work done plainly (each of the eight columns that the file holds gathered
// from the samples into one array and written with one fwrite).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vqInterface/vqCore/mat/MATInterface.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/save/FileNames.hpp"

#include "support/DemodSaveData.hpp"

namespace {

constexpr std::size_t kSamples = 10'000'000;

std::string benchDirectory() {
  static const std::string dir = vantrel::bench::makeBenchDirectory("vq-mat-bench");
  return dir;
}

const vantrel::CoreNodeTree& demodNodes() {
  static const vantrel::CoreNodeTree nodes = vantrel::bench::makeDemodNodeTree(kSamples, false);
  return nodes;
}

// Size of the saved file, known before any benchmark runs, so that the
// fwrite baseline writes the same bytes whichever case runs first.
std::uint64_t savedFileBytes() {
  static const std::uint64_t bytes = [] {
    vantrel::MATInterface mat(benchDirectory(), "size", 0, 0);
    mat.save(demodNodes());
    std::filesystem::remove_all(benchDirectory() + "/size_000");
    return mat.savedBytes();
  }();
  return bytes;
}

void BM_MATSaveDemod(benchmark::State& state) {
  const auto& nodes = demodNodes();
  const std::uint64_t fileBytes = savedFileBytes();
  vantrel::MATInterface mat(benchDirectory(), "bench", 0, 0);
  for (auto _ : state) {
    // The previous file goes first, untimed, as in the baseline: dirty pages
    // of earlier files would otherwise slow the writes of this one.
    state.PauseTiming();
    std::string name = "bench";
    std::filesystem::remove_all(benchDirectory() + "/" + vantrel::appendIndexSuffix(name, mat.fileIndex()));
    state.ResumeTiming();
    mat.setFileIndex(mat.fileIndex() + 1);
    mat.save(nodes);
  }
  if (mat.savedBytes() != fileBytes) state.SkipWithError("the saved file changed size");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
  std::filesystem::remove_all(benchDirectory() + "/");
  std::filesystem::create_directories(benchDirectory());
}
BENCHMARK(BM_MATSaveDemod)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FwriteSameBytes(benchmark::State& state) {
  const std::uint64_t bytes = savedFileBytes();
  std::vector<char> data(1 << 20, 1);
  const std::string path = benchDirectory() + "/fwrite.bin";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    for (std::uint64_t left = bytes; left > 0;) {
      const std::size_t n = left < data.size() ? static_cast<std::size_t>(left) : data.size();
      std::fwrite(data.data(), 1, n, f);
      left -= n;
    }
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FwriteSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

template <class V, class Samples, class Get>
void gatherAndWrite(std::FILE* f, const Samples& samples, std::vector<char>& column, Get get) {
  V* out = reinterpret_cast<V*>(column.data());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<V>(get(samples[i]));
  std::fwrite(column.data(), 1, samples.size() * sizeof(V), f);
}

void BM_GatherColumnsFwriteBaseline(benchmark::State& state) {
  const auto& nodes = demodNodes();
  const auto& node = dynamic_cast<const vantrel::vqData<vantrel::CoreDemodSample>&>(*nodes.begin()->second);
  const auto& samples = node.chunks().front()->samples.view();
  const std::string path = benchDirectory() + "/columns.bin";
  // One column's room, paged in before timing and kept across runs, as the
  // writer keeps its own memory from save to save.
  static std::vector<char> column(samples.size() * sizeof(double), 1);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    using S = vantrel::CoreDemodSample;
    gatherAndWrite<std::uint64_t>(f, samples, column, [](const S& s) { return s.timestamp; });
    gatherAndWrite<double>(f, samples, column, [](const S& s) { return s.x; });
    gatherAndWrite<double>(f, samples, column, [](const S& s) { return s.y; });
    gatherAndWrite<double>(f, samples, column, [](const S& s) { return s.frequency; });
    gatherAndWrite<double>(f, samples, column, [](const S& s) { return s.phase; });
    gatherAndWrite<std::uint32_t>(f, samples, column, [](const S& s) { return s.bits; });
    gatherAndWrite<double>(f, samples, column, [](const S& s) { return s.auxin0; });
    gatherAndWrite<double>(f, samples, column, [](const S& s) { return s.auxin1; });
    bytes = static_cast<std::uint64_t>(std::ftell(f));
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_GatherColumnsFwriteBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
