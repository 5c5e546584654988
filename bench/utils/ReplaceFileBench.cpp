// Replacements into a folder that already holds thousands of files, as the
// waveform cache's folder does (one file per waveform file, and the index
// rewritten after each): the time per replacement should not grow with the
// number of files beside it, although each replacement first removes the
// temporaries that killed writers left there. Baseline in the same run: the
// same replacements into an empty folder. The counter "folder_files" is
// the number of other files in the folder.
//
// The cost of removing what killed writers left: a replacement into a
// folder that holds 1000 temporaries of killed writers (made as one is left:
// marked, with content, old), which it removes, against the same
// replacement into a folder of 1000 other files of the same size, which it
// leaves. The counter "temporaries" is their number.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "utils/filesystem/FileOutput.hpp"
#include "utils/filesystem/TemporaryFiles.hpp"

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

constexpr int kLeftFiles = 1000;

// Puts kLeftFiles files into the folder: killed writers' temporaries, or
// other files.
// (With pids from the top of the system's range, which no process has.)
void leaveFiles(const fs::path& folder, bool temporaries) {
  const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  const long top = vantrel::systemPidLimit() - 1;
  for (int i = 0; i < kLeftFiles; ++i) {
    const std::string name =
        temporaries ? vantrel::temporaryFileName("index", top - i, 0) : "left" + std::to_string(i) + ".dat";
    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          temporaries ? 0600 | vantrel::kTemporaryMark : 0600);
    if (fd < 0 || ::write(fd, "half", 4) != 4) std::abort();
    ::fchmod(fd, temporaries ? 0600 | vantrel::kTemporaryMark : 0600);
    ::futimens(fd, old);
    ::close(fd);
  }
}

void replaceBeside(benchmark::State& state, bool temporaries) {
  const fs::path folder = madeFolder(0);
  if (folder.empty()) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string bytes(4096, 'w');
  for (auto _ : state) {
    state.PauseTiming();
    if (!temporaries) {
      std::error_code ignored;
      for (int i = 0; i < kLeftFiles; ++i) fs::remove(folder / ("left" + std::to_string(i) + ".dat"), ignored);
    }
    leaveFiles(folder, temporaries);
    state.ResumeTiming();
    vantrel::replaceFile((folder / "index").string(), bytes);
  }
  state.counters["temporaries"] = temporaries ? kLeftFiles : 0;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

void BM_ReplaceBesideOtherFilesBaseline(benchmark::State& state) { replaceBeside(state, false); }
void BM_ReplaceRemovingKilledWritersTemporaries(benchmark::State& state) { replaceBeside(state, true); }

BENCHMARK(BM_ReplaceBesideOtherFilesBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplaceRemovingKilledWritersTemporaries)->Unit(benchmark::kMicrosecond);

void BM_ReplaceIntoAnEmptyFolderBaseline(benchmark::State& state) { replaceInFolder(state); }
void BM_ReplaceIntoAFolderOfFiles(benchmark::State& state) { replaceInFolder(state); }

BENCHMARK(BM_ReplaceIntoAnEmptyFolderBaseline)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplaceIntoAFolderOfFiles)->Arg(2000)->Arg(16000)->Arg(64000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
