// CSV writing of 10^7 demodulator samples, beside baselines that do its
// necessary work in the plainest way in the same run: the same lines
// formatted by a bare fmt::format_to loop into a buffer written with fwrite
// every 64 KiB; the same bytes formatted by a std::to_chars loop into one
// buffer written with one fwrite; and the write alone (the same bytes,
// formatted once beforehand, one fwrite).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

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

// The samples of the one chunk, in the buffer type demodulator histories use.
const auto& demodSamples() {
  return std::static_pointer_cast<vantrel::vqData<vantrel::CoreDemodSample>>(demodNodes().begin()->second)
      ->chunks()
      .front()
      ->samples.view();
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
  const auto& samples = demodSamples();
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

// The writer's lines (chunk 0, separator ";", 6 significant digits, 14 for
// the frequency), formatted with std::to_chars into `out` from `at`; returns
// the end. `out` must hold kMaxLineBytes per sample.
constexpr std::size_t kMaxLineBytes = 256;

template <class Samples>
char* plainCsvLines(const Samples& samples, char* at) {
  char* const limit = at + samples.size() * kMaxLineBytes;
  auto integer = [&](std::uint64_t v) {
    at = std::to_chars(at, limit, v).ptr;
    *at++ = ';';
  };
  auto real = [&](double v, int precision) {
    at = std::to_chars(at, limit, v, std::chars_format::general, precision).ptr;
    *at++ = ';';
  };
  for (const auto& s : samples) {
    integer(0);
    integer(s.timestamp);
    real(s.x, 6);
    real(s.y, 6);
    real(s.frequency, 14);
    real(s.phase, 6);
    integer(s.bits);
    integer(s.trigger);
    real(s.auxin0, 6);
    real(s.auxin1, 6);
    at[-1] = '\n';
  }
  return at;
}

void BM_ToCharsOneFwrite(benchmark::State& state) {
  const auto& samples = demodSamples();
  const std::string path = benchDirectory() + "/tochars.csv";
  std::vector<char> buffer(samples.size() * kMaxLineBytes);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const char* end = plainCsvLines(samples, buffer.data());
    bytes = static_cast<std::uint64_t>(end - buffer.data());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(buffer.data(), 1, bytes, f);
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_ToCharsOneFwrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FwriteSameBytes(benchmark::State& state) {
  const auto& samples = demodSamples();
  const std::string path = benchDirectory() + "/bytes.csv";
  std::vector<char> buffer(samples.size() * kMaxLineBytes);
  const auto bytes = static_cast<std::size_t>(plainCsvLines(samples, buffer.data()) - buffer.data());
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(buffer.data(), 1, bytes, f);
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FwriteSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
