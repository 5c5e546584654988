// CSV writing of 10^7 demodulator samples, beside the baseline of a bare
// fmt::format_to loop of the same numbers into a buffer written with fwrite.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "vqInterface/vqCore/csv/CSVInterface.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

#include "support/DemodSaveData.hpp"

namespace {

constexpr std::size_t kSamples = 10'000'000;

std::string benchDirectory() {
  static const std::string dir = vantrel::bench::makeBenchDirectory("vq-csv-bench");
  return dir;
}

const vantrel::CoreNodeTree& demodNodes() {
  static const vantrel::CoreNodeTree nodes = vantrel::bench::makeDemodNodeTree(kSamples, true);
  return nodes;
}

void BM_CSVSaveDemod(benchmark::State& state) {
  const auto& nodes = demodNodes();
  std::uint64_t bytes = 0;
  std::uint64_t index = 0;
  for (auto _ : state) {
    vantrel::CSVInterface csv(benchDirectory(), "bench", index++, 0, ";", 1);
    csv.save(nodes, "C");
    bytes = csv.totalBytes();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::filesystem::remove_all(benchDirectory() + "/");
  std::filesystem::create_directories(benchDirectory());
}
BENCHMARK(BM_CSVSaveDemod)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same lines formatted by a bare loop; no limits, no files per node.
void BM_FmtFormatToFwrite(benchmark::State& state) {
  const auto& samples =
      std::static_pointer_cast<vantrel::vqData<vantrel::CoreDemodSample>>(demodNodes().begin()->second)
          ->chunks()
          .front()
          ->samples;
  const std::string path = benchDirectory() + "/fmt.csv";
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string buffer;
    bytes = 0;
    for (const auto& s : samples) {
      fmt::format_to(std::back_inserter(buffer), "{};{};{:.6g};{:.6g};{:.14g};{:.6g};{};{};{:.6g};{:.6g}\n", 0,
                     s.timestamp, s.x, s.y, s.frequency, s.phase, s.bits, s.trigger, s.auxin0, s.auxin1);
      if (buffer.size() >= (1 << 16)) {
        std::fwrite(buffer.data(), 1, buffer.size(), f);
        bytes += buffer.size();
        buffer.clear();
      }
    }
    std::fwrite(buffer.data(), 1, buffer.size(), f);
    bytes += buffer.size();
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FmtFormatToFwrite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
