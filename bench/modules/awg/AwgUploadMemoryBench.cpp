// The memory an AWG module's upload takes, through the exports against the
// simulated data server (in this process, so the server's copy of the image
// counts too), as ratios to the image file's size: the peak of the resident
// size (VmHWM, started anew at the present size before each upload, with
// the allocator's free pages handed back and its blocks of 128 kB and more
// mapped afresh each time, so that an upload's large buffers show whatever
// came before) over the resident size before it, and the peak of the heap
// that operator new hands out (counted by this program) over the heap in use
// before it. The baseline is the same upload
// of a plain image of the same waveform in the same run; the other series
// upload that image with 1003 and with 65003 more section headers, each of
// which covers the whole file (a damaged or hostile image: a reader that
// copied each section would hold the file once per header).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimServer.hpp"
#include "support/ElfImages.hpp"
#include "support/ResidentMemory.hpp"
#include "vqAPI.h"
#include "vqAWG/CountedHeap.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDevice = "dev2000";
constexpr std::size_t kWave = 1000000;  // the waveform's bytes: an image of about 1 MB
constexpr auto kUploadBound = std::chrono::seconds(60);

// One server, one handle and one AWG module for a series.
class UploadRig {
 public:
  UploadRig() : server_(config()) {
    server_.start();
    char folder[] = "/tmp/vq-upload-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    fs::create_directories(folder_ / "awg" / "elf");
    ready_ = vqAPIInit(&conn_) == 0 && vqAPIConnect(conn_, "127.0.0.1", server_.port()) == 0 &&
             vqAPIModCreate(conn_, &module_, "awgModule") == 0 &&
             vqAPIModSetString(conn_, module_, "/directory", folder_.c_str()) == 0 &&
             vqAPIModSetString(conn_, module_, "/device", kDevice) == 0 && vqAPIModExecute(conn_, module_) == 0;
  }
  ~UploadRig() {
    if (conn_ != nullptr) {
      vqAPIModClear(conn_, module_);
      vqAPIDestroy(conn_);
    }
    server_.stop();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  UploadRig(const UploadRig&) = delete;
  UploadRig& operator=(const UploadRig&) = delete;

  bool ready() const { return ready_; }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(folder_ / "awg" / "elf" / (std::string(kDevice) + "_0_" + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Uploads the image; true when the module reports it uploaded.
  bool upload(const std::string& name) {
    if (vqAPIModSetString(conn_, module_, "/elf/file", name.c_str()) != 0 ||
        vqAPIModSetIntegerData(conn_, module_, "/elf/upload", 1) != 0) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kUploadBound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::int64_t upload = -1;
      std::int64_t status = -1;
      if (vqAPIModGetInteger(conn_, module_, "/elf/upload", &upload) != 0 ||
          vqAPIModGetInteger(conn_, module_, "/elf/status", &status) != 0) {
        return false;
      }
      if (upload == 0 && status != 2 && status != -1) return status == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  static vantrel::sim::SimConfig config() {
    vantrel::sim::SimConfig c;
    c.devices = {{kDevice, "VRXGEN", {}}};
    return c;
  }

  vantrel::sim::SimServer server_;
  fs::path folder_;
  VQConnectionProxy* conn_ = nullptr;
  std::uint64_t module_ = 0;
  bool ready_ = false;
};

// state.range(0): the extra whole-file section headers (0: the plain image,
// the baseline).
void BM_UploadResidentPeak(benchmark::State& state) {
  // A fixed threshold: the allocator would otherwise raise it after each
  // large block it frees, and serve the next upload's from reused pages.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  UploadRig r;
  if (!r.ready()) {
    state.SkipWithError("no module against the simulated server");
    return;
  }
  const auto extra = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::uint8_t> plain = vantrel::testing::plainElfImage(kWave);
  const std::vector<std::uint8_t> image = extra == 0 ? plain : vantrel::testing::withOverlappingHeaders(plain, extra);
  const std::string name = "image_" + std::to_string(extra) + ".elf";
  r.write(name, image);
  // What the first upload makes once is not this upload's.
  if (!r.upload(name)) {
    state.SkipWithError("the upload failed");
    return;
  }
  double peak = 0.0;
  double heapPeak = 0.0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const double before = static_cast<double>(vantrel::testing::statusBytes("VmRSS"));
    const std::int64_t heapBefore = gLive.load();
    gPeak = heapBefore;
    if (!vantrel::testing::resetResidentPeak()) {
      state.SkipWithError("the resident peak cannot be started anew");
      break;
    }
    if (!r.upload(name)) {
      state.SkipWithError("the upload failed");
      break;
    }
    peak = std::max(peak, static_cast<double>(vantrel::testing::statusBytes("VmHWM")) - before);
    heapPeak = std::max(heapPeak, static_cast<double>(gPeak.load() - heapBefore));
  }
  const auto file = static_cast<double>(image.size());
  state.counters["file_bytes"] = file;
  state.counters["resident_peak_bytes"] = peak;
  state.counters["resident_peak_over_file"] = peak / file;
  state.counters["heap_peak_bytes"] = heapPeak;
  state.counters["heap_peak_over_file"] = heapPeak / file;
}
BENCHMARK(BM_UploadResidentPeak)
    ->Arg(0)
    ->Arg(1003)
    ->Arg(65003)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
