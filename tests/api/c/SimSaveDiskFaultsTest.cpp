// A module's save, through the exports against the simulated data server,
// on a disk that fails at one chosen point: for every module kind that saves
// and every file format, a full disk at the open, in the data, at the last
// bytes (what a file's flush writes when it is closed), at the close, and EIO
// in the data. The save fails (save/save -1) with the system's reason, the
// next save is written, and the host process ends normally afterwards: each
// point runs in a child process of its own that must exit 0 (a file that the
// HDF5 library kept registered after its failed close crashed its teardown
// at exit). The faults come through the library's file write calls
// (FailingFileWrites) for the files of the save folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/c/ModuleSaveCalls.hpp"
#include "api/c/SimFixture.hpp"
#include "logging/LogTestSupport.hpp"
#include "sim/ScopeGenerator.hpp"
#include "support/Eventually.hpp"
#include "support/FailingFileReads.hpp"
#include "support/FailingFileWrites.hpp"
#include "support/NonRegularFiles.hpp"
#include "support/ScopeShots.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "vqInterface/vqCore/zview/ZViewInterface.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::FailingFileReads;
using testing::FailingFileWrites;
using testing::FileFault;
using testing::ReadFault;

constexpr const char* kScopeWave = "/dev1234/scopes/0/wave";
// Scope shots are pushed a few times a second while the test waits.
constexpr auto kFeedPeriod = std::chrono::milliseconds(50);
// A save that found no results yet is asked for again after this pause.
constexpr auto kSaveRetryPause = std::chrono::milliseconds(200);

enum Format : std::int64_t { kMat = 0, kCsv = 1, kZView = 2, kSxm = 3, kHdf5 = 4 };
constexpr const char* kFormatNames[] = {"MAT", "CSV", "ZView", "SXM", "HDF5"};
constexpr std::uint32_t bit(Format f) { return 1u << f; }

struct Setting {
  const char* path;
  double value;
  bool integer;
};

struct ModuleKind {
  const char* name;
  const char* type;
  std::vector<const char*> subscriptions;
  std::vector<Setting> settings;
  bool scopeShots;        // the server pushes scope shots while the test waits
  std::uint32_t formats;  // the formats that hold its results (bit per Format)
  // The results are taken once the module has finished on its own (all of
  // its triggers), not at the first save that writes a file.
  bool untilFinished = false;
};
void PrintTo(const ModuleKind& k, std::ostream* os) { *os << k.name; }

constexpr std::uint32_t kEveryFormat = bit(kMat) | bit(kCsv) | bit(kZView) | bit(kSxm) | bit(kHdf5);
constexpr std::uint32_t kNotZViewNorSxm = bit(kMat) | bit(kCsv) | bit(kHdf5);

const ModuleKind kKinds[] = {
    {"Daq",
     "dataAcquisitionModule",
     {"/dev1234/demods/0/sample.x"},
     {{"/type", 0, true}, {"/duration", 0.05, false}, {"/count", 1, true}},
     false,
     kNotZViewNorSxm | bit(kSxm)},
    {"Recorder",
     "record",
     {"/dev1234/demods/0/sample.x"},
     {{"/0/type", 0, true}, {"/endless", 1, true}},
     false,
     kNotZViewNorSxm},
    {"Sweeper",
     "sweep",
     {"/dev1234/demods/0/sample"},
     {{"/start", 1000.0, false}, {"/stop", 10000.0, false}, {"/samplecount", 5, true}, {"/endless", 0, true}},
     false,
     kEveryFormat & ~bit(kSxm)},
    {"Scope", "scopeModule", {kScopeWave}, {{"/mode", 0, true}}, true, kNotZViewNorSxm},
    {"ZoomFft",
     "zoomFFT",
     {"/dev1234/demods/0/sample"},
     {{"/bit", 8, true}, {"/loopcount", 1, true}, {"/endless", 0, true}},
     false,
     kNotZViewNorSxm},
};

// Where the disk fails; the byte budgets are parts of what a whole save of
// the same results writes.
struct Point {
  const char* name;
  FileFault::Point point;
  enum Budget { kNone, kHalf, kThird, kAllButOne } budget;
  int error;
  const char* reason;
};
const Point kPoints[] = {
    {"full disk at the open", FileFault::atOpen, Point::kNone, ENOSPC, "No space left on device"},
    {"full disk in the data", FileFault::afterBytes, Point::kHalf, ENOSPC, "No space left on device"},
    {"full disk at the last bytes", FileFault::afterBytes, Point::kAllButOne, ENOSPC, "No space left on device"},
    {"full disk at the close", FileFault::atClose, Point::kNone, ENOSPC, "No space left on device"},
    {"EIO in the data", FileFault::afterBytes, Point::kThird, EIO, "Input/output error"},
};

std::uint64_t budgetOf(Point::Budget budget, std::uint64_t whole) {
  switch (budget) {
    case Point::kNone: return 0;
    case Point::kHalf: return whole / 2;
    case Point::kThird: return whole / 3;
    case Point::kAllButOne: return whole - 1;
  }
  return 0;
}

// A module of one kind, used through the exports, whose saves go to a folder
// of its own; the user's home (with the ZView template) is a folder of its
// own too.
class ModuleSaves : public testing::SimHandle {
 protected:
  // Server side only.
  void feed() {
    if (!kind_->scopeShots) return;
    const auto now = std::chrono::steady_clock::now();
    if (lastFeed_ && now - *lastFeed_ < kFeedPeriod) return;
    lastFeed_ = now;
    sim::ScopeShotParams shot = test::twoChannelShot();
    shot.sequence = ++fed_;
    shot.seed = fed_;
    server_->pushScopeShot(kScopeWave, sim::generateScopeShot(shot));
  }

  std::string saveError() { return testing::moduleSaveError(handle_, module_); }

  // Sets save/save := 1 and waits until it has left 1 (feeding the module
  // meanwhile); its final value.
  std::int64_t saveAndWait() {
    if (vqAPIModSetIntegerData(handle_, module_, "/save/save", 1) != 0) return 99;
    std::int64_t state = 1;
    testing::eventually([&] {
      feed();
      return vqAPIModGetInteger(handle_, module_, "/save/save", &state) == 0 && state != 1;
    });
    return state;
  }

  std::size_t filesBelow(const fs::path& dir) const {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
    return files;
  }

  // Saves until a save writes a file: a save before the first results finds
  // nothing to write and is asked for again.
  bool saveWritesAFile() {
    return testing::eventually([&] {
      const std::size_t before = filesBelow(dir_.path());
      if (saveAndWait() != 0) return false;
      if (filesBelow(dir_.path()) > before) return true;
      const auto until = std::chrono::steady_clock::now() + kSaveRetryPause;
      testing::eventually([&] {
        feed();
        return std::chrono::steady_clock::now() >= until;
      });
      return false;
    });
  }

  // The module runs, saves its results once, and stops producing, so that
  // every later save writes the same results. "" or what went wrong.
  std::string prepare(Format format) {
    startServer([] {
      sim::SimConfig config;
      config.deviceModel.enabled = true;
      return config;
    }());
    if (vqAPIConnect(handle_, "127.0.0.1", server_->port()) != 0) return "connect: " + lastError();
    if (vqAPIModCreate(handle_, &module_, kind_->type) != 0) return "create: " + lastError();
    for (const char* path : kind_->subscriptions) {
      if (vqAPIModSubscribe(handle_, module_, path) != 0) return std::string("subscribe ") + path + ": " + lastError();
    }
    for (const Setting& s : kind_->settings) {
      const auto result = s.integer
                              ? vqAPIModSetIntegerData(handle_, module_, s.path, static_cast<std::int64_t>(s.value))
                              : vqAPIModSetDoubleData(handle_, module_, s.path, s.value);
      if (result != 0) return std::string(s.path) + ": " + lastError();
    }
    if (vqAPIModSetString(handle_, module_, "/save/directory", dir_.path().c_str()) != 0) return lastError();
    if (vqAPIModSetIntegerData(handle_, module_, "/save/fileformat", kHdf5) != 0) return lastError();
    if (vqAPIModExecute(handle_, module_) != 0) return "execute: " + lastError();
    if (!saveWritesAFile()) return "no results were saved: " + saveError();
    if (kind_->untilFinished && !testing::eventually([&] {
          std::int64_t finished = 0;
          return vqAPIModFinished(handle_, module_, &finished) == 0 && finished == 1;
        })) {
      return "the module never finished: " + lastError();
    }
    if (vqAPIModFinish(handle_, module_) != 0) return "finish: " + lastError();
    if (vqAPIModSetIntegerData(handle_, module_, "/save/fileformat", format) != 0) return lastError();
    return "";
  }

  // One point in this process: "" when the save failed as it should and the
  // next one was written, else what went wrong.
  std::string failedSaveThenWholeOne(Format format, const Point& point) {
    if (std::string wrong = prepare(format); !wrong.empty()) return wrong;
    const bool holds = (kind_->formats & bit(format)) != 0;
    const std::string folder = dir_.path().string();
    std::uint64_t whole = 0;
    {
      FailingFileWrites counting({FileFault::afterBytes, folder, UINT64_MAX, ENOSPC});
      const std::int64_t state = saveAndWait();
      if (holds && state != 0) return "a save without faults failed: " + saveError();
      if (!holds && state != -1) return "a save of nothing read as saved";
      whole = counting.bytesWritten();
    }
    if (holds && whole == 0) return "a whole save wrote nothing";
    std::uint64_t failures = 0;
    std::int64_t state = 0;
    {
      FailingFileWrites faults({point.point, folder, budgetOf(point.budget, whole), point.error});
      state = saveAndWait();
      failures = faults.failures();
    }
    const std::string error = saveError();
    if (state != -1) return "the save read as " + std::to_string(state) + " (" + error + ")";
    if (holds && failures == 0) return "the save never met the fault";
    if (holds && error.find(point.reason) == std::string::npos) return "the reason is not named: " + error;
    if (holds && error.find(folder) == std::string::npos) return "the file is not named: " + error;
    if (!holds && error.rfind("Nothing was saved in the ", 0) != 0) return "not said why: " + error;
    if (holds && saveAndWait() != 0) return "the next save failed: " + saveError();
    if (vqAPIModClear(handle_, module_) != 0) return "clear: " + lastError();
    return "";
  }

  const ModuleKind* kind_ = nullptr;
  testing::TempDir home_dir_;
  testing::ScopedEnv home_{"HOME", home_dir_.path().c_str()};
  testing::TempDir dir_;
  std::uint64_t module_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastFeed_;
  std::uint32_t fed_ = 0;
};

class ModuleSaveOnAFailingDisk : public ModuleSaves, public ::testing::WithParamInterface<ModuleKind> {
 protected:
  ModuleSaveOnAFailingDisk() { kind_ = &GetParam(); }
};

TEST_P(ModuleSaveOnAFailingDisk, EachPointFailsTheSaveTheNextIsWrittenAndTheProcessEndsNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Format format : {kHdf5, kMat, kCsv, kSxm, kZView}) {
    for (const Point& point : kPoints) {
      // A format that holds none of the kind's results writes no file: its
      // save fails the same way at every point, so one point stands for all.
      if ((GetParam().formats & bit(format)) == 0 && &point != &kPoints[0]) continue;
      SCOPED_TRACE(std::string(kFormatNames[format]) + ", " + point.name);
      // The host's exit after the save: exit handlers and the libraries'
      // teardowns run, as they do when a host ends.
      EXPECT_EXIT(
          {
            const std::string wrong = failedSaveThenWholeOne(format, point);
            std::fprintf(stderr, "%s\n", wrong.empty() ? "point held" : wrong.c_str());
            std::exit(wrong.empty() ? 0 : 1);
          },
          ::testing::ExitedWithCode(0), "point held");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ModuleKinds, ModuleSaveOnAFailingDisk, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<ModuleKind>& info) { return info.param.name; });

// A data acquisition of three triggers: its HDF5 save writes three passes
// into one file, each pass after the first opening the file again and
// reading what the earlier ones wrote.
const ModuleKind kDaqThreeTriggers{"DaqThreeTriggers",
                                   "dataAcquisitionModule",
                                   {"/dev1234/demods/0/sample.x"},
                                   {{"/type", 0, true}, {"/duration", 0.05, false}, {"/count", 3, true}},
                                   false,
                                   kNotZViewNorSxm,
                                   true};

class HDF5SaveOnADiskThatFailsReads : public ModuleSaves {
 protected:
  HDF5SaveOnADiskThatFailsReads() { kind_ = &kDaqThreeTriggers; }

  // The reads of the save folder's files that a whole HDF5 save makes.
  std::string countReads(std::uint64_t& reads) {
    if (std::string wrong = prepare(kHdf5); !wrong.empty()) return wrong;
    FailingFileReads counting({ReadFault::failing, dir_.path().string(), UINT64_MAX, EIO});
    if (saveAndWait() != 0) return "a save without faults failed: " + saveError();
    reads = counting.reads();
    return reads == 0 ? "a save in passes read nothing of its file" : "";
  }

  // One point in this process, after countReads: "" when the save failed
  // naming the reason and the file, and the next one was written; the reads
  // fail again from then on until the process ends.
  std::string failedSaveThenWholeOne(std::uint64_t from) {
    const std::string folder = dir_.path().string();
    std::int64_t state = 0;
    {
      FailingFileReads faults({ReadFault::failing, folder, from, EIO});
      state = saveAndWait();
      if (faults.failures() == 0) return "the save never met the fault";
    }
    const std::string error = saveError();
    if (state != -1) return "the save read as " + std::to_string(state) + " (" + error + ")";
    if (error.find("Failed to read file '" + folder) == std::string::npos ||
        error.find("Input/output error") == std::string::npos) {
      return "the file and the reason are not named: " + error;
    }
    if (saveAndWait() != 0) return "the next save failed: " + saveError();
    if (vqAPIModClear(handle_, module_) != 0) return "clear: " + lastError();
    static const FailingFileReads* const stillFailing = new FailingFileReads({ReadFault::failing, folder, 1, EIO});
    (void)stillFailing;
    return "";
  }
};

// Through the exports: from each read of the save on, every read of its
// file fails with EIO; the save reports -1 with the file and the reason,
// the next save is written, and the host process ends normally afterwards
// (a file that HDF5 could not close after a failed read crashed its
// teardown at exit).
TEST_F(HDF5SaveOnADiskThatFailsReads, FromEachReadOnTheSaveFailsTheNextIsWrittenAndTheProcessEndsNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::uint64_t reads = 0;
  // Run again in each point's child process, where only stderr is seen.
  const std::string counted = countReads(reads);
  if (!counted.empty()) std::fprintf(stderr, "%s\n", counted.c_str());
  ASSERT_EQ(counted, "");
  RecordProperty("reads", static_cast<int>(reads));
  for (std::uint64_t from = 1; from <= reads; ++from) {
    SCOPED_TRACE("reads fail from read " + std::to_string(from) + " of " + std::to_string(reads));
    EXPECT_EXIT(
        {
          const std::string wrong = failedSaveThenWholeOne(from);
          std::fprintf(stderr, "%s\n", wrong.empty() ? "point held" : wrong.c_str());
          std::exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "point held");
  }
}

class SweeperZViewSaves : public ModuleSaves {
 protected:
  // The sweeper: its results are what the ZView format holds.
  SweeperZViewSaves() {
    kind_ = &*std::find_if(std::begin(kKinds), std::end(kKinds),
                           [](const ModuleKind& k) { return std::string(k.name) == "Sweeper"; });
  }

  std::string zviewFiles() const {
    std::string names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file() && entry.path().extension() == ".txt") names += entry.path().string() + " ";
    }
    return names;
  }
};

// The ZView template in the user's folder, as a user may leave it: a save
// that cannot take a data row from it fails, naming the template and what
// is wrong with it, and writes no data file; the template made anew writes
// the data whole.
TEST_F(SweeperZViewSaves, ATemplateWithoutARowFailsTheSaveNamingIt) {
  ASSERT_EQ(prepare(kZView), "");
  ASSERT_EQ(saveAndWait(), 0) << saveError();
  const std::string path = zviewTemplatePath();
  ASSERT_TRUE(fs::exists(path)) << "the first save made no template";
  const std::string builtIn = zviewTemplateText();
  const std::string withoutItsRow = builtIn.substr(0, builtIn.rfind("${frequency}"));
  struct Damage {
    const char* name;
    std::function<void()> leave;
    const char* problem;
  };
  const auto write = [&](const std::string& text) {
    return [&path, text] { std::ofstream(path, std::ios::binary) << text; };
  };
  const Damage damages[] = {
      {"empty", write(""), zview_texts::kTemplateIsEmpty},
      {"a folder in its place", [&] { fs::create_directory(path); }, zview_texts::kTemplateIsAFolder},
      {"without its row line", write(withoutItsRow), zview_texts::kTemplateHasNoRow},
      {"cut to 500 bytes", write(builtIn.substr(0, 500)), zview_texts::kTemplateHasNoRow},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    fs::remove_all(path);
    damage.leave();
    const std::string before = zviewFiles();
    EXPECT_EQ(saveAndWait(), -1);
    EXPECT_EQ(saveError(), zview_texts::unusableTemplate(path, damage.problem));
    EXPECT_EQ(zviewFiles(), before) << "a data file was written";
  }
  fs::remove_all(path);
  const std::string before = zviewFiles();
  EXPECT_EQ(saveAndWait(), 0) << saveError();
  EXPECT_NE(zviewFiles(), before);
}

// The template's place holds no regular file (a FIFO, /dev/zero, a folder,
// a socket, a link to one): the save fails at once, naming the template and
// why, instead of waiting for a FIFO's writer or reading a device for ever;
// module and session stay usable, and the template made anew saves whole.
TEST_F(SweeperZViewSaves, ATemplateThatIsNoRegularFileFailsTheSaveAtOnce) {
  ASSERT_EQ(prepare(kZView), "");
  ASSERT_EQ(saveAndWait(), 0) << saveError();
  const std::string path = zviewTemplatePath();
  const std::string notRegular =
      std::string(zview_texts::kTemplateCannotBeRead) + " (" + file_texts::failureReason(kNotARegularFile) + ")";
  for (const auto& kind : testing::nonRegularKinds()) {
    SCOPED_TRACE(kind.name);
    fs::remove_all(path);
    fs::remove_all(path + ".target");
    kind.make(path);
    const std::string before = zviewFiles();
    EXPECT_EQ(saveAndWait(), -1);
    const bool folder = fs::is_directory(path);
    EXPECT_EQ(saveError(), zview_texts::unusableTemplate(path, folder ? zview_texts::kTemplateIsAFolder : notRegular));
    EXPECT_EQ(zviewFiles(), before) << "a data file was written";
  }
  fs::remove_all(path);
  fs::remove_all(path + ".target");
  EXPECT_EQ(saveAndWait(), 0) << saveError();
  EXPECT_EQ(vqAPIModClear(handle_, module_), 0) << lastError();
}

// A template whose reads fail is one that cannot be read (empty), never a
// template cut where the disk failed: the save fails naming it; short reads
// at every read save as a whole template does.
TEST_F(SweeperZViewSaves, ATemplateWhoseReadsFailCannotBeReadShortReadsLoseNothing) {
  ASSERT_EQ(prepare(kZView), "");
  ASSERT_EQ(saveAndWait(), 0) << saveError();
  const std::string path = zviewTemplatePath();
  for (const std::uint64_t from : {1u, 2u}) {
    SCOPED_TRACE("from read " + std::to_string(from));
    {
      FailingFileReads faults({ReadFault::failing, "savefile_template.txt", from, EIO});
      const std::string before = zviewFiles();
      const std::int64_t state = saveAndWait();
      if (faults.failures() == 0) continue;  // the template takes fewer reads
      EXPECT_EQ(state, -1);
      EXPECT_EQ(saveError(), zview_texts::unusableTemplate(path, zview_texts::kTemplateCannotBeRead));
      EXPECT_EQ(zviewFiles(), before) << "a data file was written";
    }
    FailingFileReads shortReads({ReadFault::shortReads, "savefile_template.txt", from, 0});
    EXPECT_EQ(saveAndWait(), 0) << saveError();
    EXPECT_GT(shortReads.failures(), 0u);
  }
}

// The template is made through the checked writer: a disk that fails while
// it is written fails the save saying so and leaves no template, cut or
// whole, nor its temporary; with room again, the next save makes it whole.
TEST_F(SweeperZViewSaves, ATemplateCutShortByTheDiskIsNotLeftBehind) {
  ASSERT_EQ(prepare(kZView), "");
  const std::string path = zviewTemplatePath();
  const fs::path folder = fs::path(path).parent_path();
  fs::remove(path);
  const std::string before = zviewFiles();
  {
    FailingFileWrites faults({FileFault::afterBytes, folder.string(), 500, ENOSPC});
    EXPECT_EQ(saveAndWait(), -1);
    EXPECT_GT(faults.failures(), 0u) << "the template was not written through the checked writer";
  }
  EXPECT_EQ(saveError(), "Could not create default save template " + path);
  EXPECT_TRUE(fs::is_empty(folder)) << "a template or its temporary was left";
  EXPECT_EQ(zviewFiles(), before);
  EXPECT_EQ(saveAndWait(), 0) << saveError();
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), zviewTemplateText());
}

}  // namespace
}  // namespace vantrel
