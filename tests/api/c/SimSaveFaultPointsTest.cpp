// A recorder, used through the exports against the simulated data server,
// that meets memory running out at one chosen point: one allocation of its
// save thread while a save is written, or every allocation of its own thread
// right after its execute. The process lives through either; a save is a
// success only with its file, and nobody is kept waiting for a thread that
// has ended. The faults come from this program's own allocator
// (FailingAllocations), on one thread by its name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>

#include "api/c/ModuleSaveCalls.hpp"
#include "api/c/SimFixture.hpp"
#include "api/c/ThreadCount.hpp"
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRecorder = "record";
constexpr const char* kRecordedSample = "/dev1234/demods/0/sample.x";
// Thread names are the first 15 characters of the runnable's.
constexpr const char* kRecorderThread = "trigger";
constexpr const char* kRecorderSaveThread = "SaveBackgroundT";

// Folders below `dir` that hold a file.
std::size_t foldersWithAFile(const fs::path& dir) {
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(entry.path())) {
      if (file.is_regular_file()) {
        ++folders;
        break;
      }
    }
  }
  return folders;
}

class RecorderFaults : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
    ASSERT_EQ(vqAPIModCreate(handle_, &recorder_, kRecorder), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetString(handle_, recorder_, "/save/directory", dir_.path().c_str()), 0u) << lastError();
    ASSERT_EQ(vqAPIModSubscribe(handle_, recorder_, kRecordedSample), 0u) << lastError();
    // Continuous triggering, endless: results keep coming after the execute.
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, recorder_, "/0/type", 0), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, recorder_, "/endless", 1), 0u) << lastError();
  }
  void TearDown() override {
    testing::stopFailingAllocations();
    SimHandle::TearDown();
  }

  std::int64_t saveState() { return testing::moduleSaveState(handle_, recorder_); }
  std::string saveError() { return testing::moduleSaveError(handle_, recorder_); }

  // Asks for a save under `name`; save/save once it has left 1.
  std::int64_t saveAndWait(const char* name) {
    EXPECT_EQ(vqAPIModSetString(handle_, recorder_, "/save/filename", name), 0u) << lastError();
    return testing::saveAndWaitForItsEnd(handle_, recorder_);
  }

  // Saves until one writes a file: a save before the first results (a
  // buffer period) finds nothing to write and is asked for again. False
  // when a save failed or none wrote.
  bool saveWritesAFile(const char* name) {
    const std::size_t before = foldersWithAFile(dir_.path());
    return testing::eventually([&] { return saveAndWait(name) != 0 || foldersWithAFile(dir_.path()) > before; }) &&
           saveState() == 0 && foldersWithAFile(dir_.path()) > before;
  }

  testing::TempDir dir_;
  std::uint64_t recorder_ = 0;
};

// A recorder's save in a file format with one allocation of the save thread
// failing, for each of the save's first allocations in turn: where it makes
// sure of its directory and walks the folders that are there already (the
// 10th and the 12th among them). The process lives, the save wrote its file
// or reads as failed (save/save -1 with a text), and the next save is
// written. The save-thread tests fail every allocation of a whole save in
// turn; here, through the exports, a save costs tens of milliseconds, and
// the whole of a recorder's save (400 to 1,700 allocations) would take
// minutes.
constexpr std::uint64_t kFirstSavePoints = 24;

struct SaveFormat {
  const char* name;
  std::int64_t format;
};
void PrintTo(const SaveFormat& f, std::ostream* os) { *os << f.name; }

class RecorderSavePoints : public RecorderFaults, public ::testing::WithParamInterface<SaveFormat> {};

TEST_P(RecorderSavePoints, EachSaveIsWrittenOrReportedAndTheNextIsWritten) {
  ASSERT_EQ(vqAPIModSetIntegerData(handle_, recorder_, "/save/fileformat", GetParam().format), 0u) << lastError();
  ASSERT_EQ(vqAPIModExecute(handle_, recorder_), 0u) << lastError();
  // Results to save, and a folder for the next save to walk past.
  ASSERT_TRUE(saveWritesAFile("before")) << saveError();

  for (std::uint64_t point = 0; point < kFirstSavePoints; ++point) {
    SCOPED_TRACE("failed allocation " + std::to_string(point));
    const std::size_t before = foldersWithAFile(dir_.path());
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThreadsNamed(kRecorderSaveThread, point);
    const std::int64_t state = saveAndWait("during");
    testing::stopFailingAllocations();
    EXPECT_EQ(testing::failedAllocations(), failedBefore + 1) << "the save never reached the failing point";
    if (state == 0) {
      EXPECT_GT(foldersWithAFile(dir_.path()), before) << "save/save 0 without a file";
    } else {
      EXPECT_EQ(state, -1);
      EXPECT_NE(saveError(), "");
    }
    ASSERT_TRUE(saveWritesAFile("after")) << saveError();
    EXPECT_EQ(saveError(), "");
  }
}

const SaveFormat kRecorderFormats[] = {{"Mat", 0}, {"Csv", 1}, {"Hdf5", 4}};
INSTANTIATE_TEST_SUITE_P(RecorderFaults, RecorderSavePoints, ::testing::ValuesIn(kRecorderFormats),
                         [](const ::testing::TestParamInfo<SaveFormat>& info) { return info.param.name; });

// A recorder's results (demodulator samples, no grid) are nothing the ZView
// or the SXM format holds: such a save writes no file and fails, saying why,
// instead of reading as saved.
TEST_F(RecorderFaults, ASaveInAFormatThatHoldsNoneOfItsResultsFailsSayingWhy) {
  ASSERT_EQ(vqAPIModExecute(handle_, recorder_), 0u) << lastError();
  ASSERT_TRUE(saveWritesAFile("results")) << saveError();
  const std::pair<std::int64_t, const char*> formats[] = {{2, "Nothing was saved in the ZView format"},
                                                          {3, "Nothing was saved in the SXM format"}};
  for (const auto& [format, text] : formats) {
    SCOPED_TRACE(format);
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, recorder_, "/save/fileformat", format), 0u) << lastError();
    const std::size_t before = foldersWithAFile(dir_.path());
    EXPECT_EQ(saveAndWait("none"), -1);
    EXPECT_EQ(saveError().rfind(text, 0), 0u) << saveError();
    EXPECT_EQ(foldersWithAFile(dir_.path()), before);
  }
}

class FirstThreadEnd : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
  }
  void TearDown() override {
    testing::stopFailingAllocations();
    SimHandle::TearDown();
  }
};

// The recorder's thread fails for lack of memory right after its execute,
// and it is the first thread of the process to end: in a process of its own
// (nothing else has ended a thread there), the process lives and nothing
// waits for the ended thread: a read returns at once, a save and a finish
// are refused at once saying why. Memory that ran out inside the module's
// session poll may leave that session's stream broken: what the restarted
// module does then is no part of this test. The child reports what it saw
// by its exit code; the parent checks it.
TEST_F(FirstThreadEnd, ARecorderThreadThatEndsForLackOfMemoryEndsAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // No parameter is set: the first module step that signals anything
        // to waiting callers is the failed thread's end.
        std::uint64_t recorder = 0;
        const bool created = vqAPIModCreate(handle_, &recorder, kRecorder) == VQ_RESULT_SUCCESS;
        const bool subscribed = vqAPIModSubscribe(handle_, recorder, kRecordedSample) == VQ_RESULT_SUCCESS;
        const bool executed = created && subscribed && vqAPIModExecute(handle_, recorder) == VQ_RESULT_SUCCESS;
        testing::failAllocationsOfThreadsNamed(kRecorderThread, testing::kEveryAllocation);
        const bool ended = testing::eventually([] { return !testing::threadNamedRuns(kRecorderThread); });
        testing::stopFailingAllocations();
        double progress = 0.0;
        (void)vqAPIModProgress(handle_, recorder, &progress);  // may report the failure, once
        const bool read = vqAPIModRead(handle_, recorder, "") == VQ_RESULT_SUCCESS;
        const bool saveRefused = vqAPIModSave(handle_, recorder, "nothread") != VQ_RESULT_SUCCESS &&
                                 lastError().find("has ended") != std::string::npos;
        // Refused at once as not run, rather than waited for.
        const bool finished = vqAPIModFinish(handle_, recorder) == VQ_RESULT_SUCCESS ||
                              lastError().find("was not run") != std::string::npos;
        std::fprintf(stderr, "executed %d ended %d read %d refused %d finished %d\n", executed, ended, read,
                     saveRefused, finished);
        std::_Exit(executed && ended && read && saveRefused && finished ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "executed 1 ended 1 read 1 refused 1 finished 1");
}

}  // namespace
}  // namespace vantrel
