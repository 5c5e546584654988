// Replacements into a folder that already holds thousands of files, as the
// waveform cache's folder does (one file per waveform file, and the index
// rewritten after each): the time per replacement should not grow with the
// number of files beside it, although each replacement first removes the
// temporaries that killed writers left there. Baseline in the same run: the
// same replacements into an empty folder. The counter "folder_files" is
// the number of other files in the folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "utils/filesystem/FileOutput.hpp"

namespace {

namespace fs = std::filesystem;

fs::path madeFolder(std::int64_t files) {
  std::string name = (fs::temp_directory_path() / "vq-bench-replace-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return {};
  const fs::path folder(name);
  for (std::int64_t i = 0; i < files; ++i) {
    std::ofstream(folder / ("csv" + std::to_string(100000 + i) + ".wave")) << "cached";
  }
  return folder;
}

void replaceInFolder(benchmark::State& state) {
  const std::int64_t files = state.range(0);
  const fs::path folder = madeFolder(files);
  if (folder.empty()) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string bytes(4096, 'w');
  std::int64_t i = 0;
  for (auto _ : state) vantrel::replaceFile((folder / ("index" + std::to_string(i++ % 8))).string(), bytes);
  state.counters["folder_files"] = static_cast<double>(files);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

void BM_ReplaceIntoAnEmptyFolderBaseline(benchmark::State& state) { replaceInFolder(state); }
void BM_ReplaceIntoAFolderOfFiles(benchmark::State& state) { replaceInFolder(state); }

BENCHMARK(BM_ReplaceIntoAnEmptyFolderBaseline)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplaceIntoAFolderOfFiles)->Arg(2000)->Arg(16000)->Arg(64000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
