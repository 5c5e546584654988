// Saving 10^7 demodulator samples (an unmarked node: nine extendible
// datasets), beside the baseline of raw H5Dwrite calls of the same columns
// into the same layout.
#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vqInterface/vqCore/hdf5/HDF5Interface.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"

#include "support/DemodSaveData.hpp"

namespace {

// Both cases use this count, so each pass handles nine columns of 10^7 eight-byte values,
// 720,000,000 bytes.
constexpr std::size_t kSamples = 10'000'000;

std::string benchDirectory() {
  // Made on the first call only; later calls return the same path without creating the directory
  // again.
  static const std::string dir = vantrel::bench::makeBenchDirectory("vq-h5-bench");
  return dir;
}

const vantrel::CoreNodeTree& demodNodes() {
  // Built on first use. The save case calls this ahead of its timing loop, so building the samples
  // is not timed.
  static const vantrel::CoreNodeTree nodes = vantrel::bench::makeDemodNodeTree(kSamples, false);
  return nodes;
}

void BM_HDF5SaveDemod(benchmark::State& state) {
  const auto& nodes = demodNodes();
  std::uint64_t folder = 0;
  for (auto _ : state) {
    // The previous file goes first, untimed, as in the baseline: dirty pages
    // of earlier files would otherwise slow the writes of this one.
    state.PauseTiming();
    // Adding 1000 and dropping the first digit pads the index to three digits: folder 1 gives
    // "1001", then "001". On the first pass bench_000 need not exist, as remove_all accepts a
    // missing path.
    std::filesystem::remove_all(benchDirectory() + "/bench_" + std::to_string(1000 + folder).substr(1));
    state.ResumeTiming();
    vantrel::HDF5Interface h5(benchDirectory(), "bench", ++folder, "", "", 0, false, 0);
    h5.save(nodes);
  }
  // 72 is nine columns times 8 bytes; both cases use it, so their rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * 72));
  std::filesystem::remove_all(benchDirectory() + "/");
  // The cached path is not created again by benchDirectory(), so the directory must be put back
  // for the case that runs next.
  std::filesystem::create_directories(benchDirectory());
}
BENCHMARK(BM_HDF5SaveDemod)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RawH5DwriteSameLayout(benchmark::State& state) {
  std::vector<double> doubles(kSamples, 0.5);
  std::vector<std::uint64_t> words(kSamples, 7);
  const std::string path = benchDirectory() + "/raw.h5";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    // Without this flag the group creation below would fail, since its parent groups do not exist
    // in a new file.
    H5Pset_create_intermediate_group(lcpl, 1);
    H5Gclose(H5Gcreate2(file, "/000/dev1/demods/0/sample", lcpl, H5P_DEFAULT, H5P_DEFAULT));
    const hsize_t n = kSamples;
    const hsize_t unlimited = H5S_UNLIMITED;
    const hsize_t chunk = 100000;
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // HDF5 allows an unlimited dimension only with chunked layout. Here each dataset takes 10^7 /
    // 100000 = 100 chunks.
    H5Pset_chunk(dcpl, 1, &chunk);
    const hid_t space = H5Screate_simple(1, &n, &unlimited);
    const std::array<const char*, 9> names{"auxin0", "auxin1", "frequency", "phase",  "x",
                                           "y",      "dio",    "timestamp", "trigger"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The type depends on position: the first six names are doubles, the last three integers.
      // Keep that order when editing the list.
      const bool isDouble = i < 6;
      const hid_t type = isDouble ? H5T_NATIVE_DOUBLE : H5T_NATIVE_ULONG;
      const std::string name = std::string("/000/dev1/demods/0/sample/") + names[i];
      const hid_t d = H5Dcreate2(file, name.c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
      H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT,
               isDouble ? static_cast<const void*>(doubles.data()) : static_cast<const void*>(words.data()));
      H5Dclose(d);
    }
    H5Sclose(space);
    H5Pclose(dcpl);
    H5Pclose(lcpl);
    // The group and dataset handles are closed by now, so this really closes the file, inside the
    // timed part.
    H5Fclose(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * 72));
  std::filesystem::remove(path);
}
BENCHMARK(BM_RawH5DwriteSameLayout)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
