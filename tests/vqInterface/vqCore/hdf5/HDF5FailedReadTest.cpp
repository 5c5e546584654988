// An HDF5 save whose reads of its file fail: a save in three passes, where
// every pass after the first opens the file again and reads what the
// earlier ones wrote. From each of its reads on, every read fails with EIO
// (a disk gone bad): the save fails, naming the file and the reason, the
// same context writes the next save whole once the disk reads again, and the
// process ends normally afterwards (a file HDF5 failed to close stayed
// registered with it and crashed HDF5's teardown at exit), checked in a
// child process of its own. Short reads at every read change nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include "logging/LogTestSupport.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "support/FailingFileReads.hpp"
#include "vqInterface/vqCore/hdf5/HDF5FileCreator.hpp"
#include "vqInterface/vqCore/hdf5/HDF5Interface.hpp"
#include "vqInterface/vqCore/hdf5/Hdf5File.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::FailingFileReads;
using testing::ReadFault;

constexpr std::uint64_t kPasses = 3;

// Three chunks created at three times: three passes into one file.
CoreNodeTree threePasses() {
  CoreNodeTree nodes;
  for (const auto& [path, samples] :
       {std::pair{"/dev1/demods/0/sample", 200}, std::pair{"/dev1/demods/1/sample", 50}}) {
    auto node = testing::demodNode(kPasses, samples);
    node->setMarked(true);  // a module's results: each chunk is a pass of its own
    nodes[path] = node;
  }
  return nodes;
}

// Every group of the three passes is in the file.
void expectWhole(const std::string& path) {
  auto file = Hdf5File::openOrCreate(path);
  for (const char* group : {"/000", "/001", "/002"}) {
    EXPECT_TRUE(file->exists(std::string(group) + "/dev1/demods/0/sample/x")) << group;
    EXPECT_TRUE(file->exists(std::string(group) + "/dev1/demods/1/sample/x")) << group;
  }
  file->close();
}

class HDF5FailedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    HDF5Interface context(dir(), "whole", 0, "DAQ", "", 0, false, 0);
    CoreNodeTree nodes = threePasses();
    FailingFileReads counting({ReadFault::failing, ".h5", UINT64_MAX, EIO});
    ASSERT_EQ(context.save(nodes), kPasses);
    reads_ = counting.reads();
    ASSERT_GT(reads_, 0u) << "a save in passes read nothing of its file";
  }
  std::string dir() const { return dir_.path().string(); }

  testing::TempDir dir_;
  std::uint64_t reads_ = 0;
};

// One point in this process: "" when the save failed naming the file and
// the reason and the next save was whole, else what went wrong. The reads
// stay failing until the process ends.
std::string failedSaveThenWholeOne(const std::string& dir, std::uint64_t from) {
  HDF5Interface context(dir, "failed" + std::to_string(from), 0, "DAQ", "", 0, false, 0);
  const std::string path = context.fileCreator().filePath();
  std::string message;
  {
    FailingFileReads faults({ReadFault::failing, ".h5", from, EIO});
    CoreNodeTree nodes = threePasses();
    try {
      context.save(nodes);
      message = "(no exception)";
    } catch (const std::exception& e) {
      message = e.what();  // HDF5's failures are no VQException
    }
    if (faults.failures() == 0) return "the save never met the fault";
  }
  if (message.find("Failed to read file '" + path + "': Input/output error.") == std::string::npos) {
    return "the file and the reason are not named: " + message;
  }
  if (message.find("File exists") != std::string::npos) return "not the reason: " + message;
  if (context.fileCreator().hasFile()) return "the file is left open";
  // With the disk reading again, the next save is whole.
  HDF5Interface next(dir, "next" + std::to_string(from), 0, "DAQ", "", 0, false, 0);
  CoreNodeTree again = threePasses();
  if (next.save(again) != kPasses) return "the next save was not whole";
  expectWhole(next.fileCreator().filePath());
  if (::testing::Test::HasFailure()) return "the next save was not whole";
  static const FailingFileReads* const stillFailing = new FailingFileReads({ReadFault::failing, ".h5", 1, EIO});
  (void)stillFailing;
  return "";
}

// A process that ended by itself, not by a signal (a crash in HDF5's
// teardown at exit). What HDF5 keeps of a file whose reading failed inside
// its own opening or closing stays HDF5's (see the README): a leak checker
// may report it, which is a code of its own, no signal.
bool endedByItself(int status) { return WIFEXITED(status); }

TEST_F(HDF5FailedRead, FromEveryReadOnTheSaveFailsNamingTheFileTheNextIsWholeAndTheProcessEndsNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::uint64_t from = 1; from <= reads_; ++from) {
    SCOPED_TRACE("reads fail from read " + std::to_string(from) + " of " + std::to_string(reads_));
    EXPECT_EXIT(
        {
          const std::string wrong = failedSaveThenWholeOne(dir(), from);
          std::fprintf(stderr, "%s\n", wrong.empty() ? "point held" : wrong.c_str());
          std::exit(wrong.empty() ? 0 : 1);
        },
        endedByItself, "point held");
  }
}

// The host ends right after the failed save, its disk still failing.
TEST_F(HDF5FailedRead, TheProcessEndsNormallyRightAfterTheFailedSave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::uint64_t from = 1; from <= reads_; ++from) {
    SCOPED_TRACE("reads fail from read " + std::to_string(from) + " of " + std::to_string(reads_));
    EXPECT_EXIT(
        {
          static const FailingFileReads* const faults = new FailingFileReads({ReadFault::failing, ".h5", from, EIO});
          (void)faults;
          HDF5Interface context(dir(), "ending" + std::to_string(from), 0, "DAQ", "", 0, false, 0);
          CoreNodeTree nodes = threePasses();
          bool failed = false;
          try {
            context.save(nodes);
          } catch (const std::exception&) {
            failed = true;
          }
          std::fprintf(stderr, "%s\n", failed ? "the save failed" : "the save did not fail");
          std::exit(failed ? 0 : 3);
        },
        endedByItself, "the save failed");
  }
}

TEST_F(HDF5FailedRead, ShortReadsFromEveryReadOnChangeNothing) {
  for (std::uint64_t from = 1; from <= reads_; ++from) {
    SCOPED_TRACE("short reads from read " + std::to_string(from));
    HDF5Interface context(dir(), "short" + std::to_string(from), 0, "DAQ", "", 0, false, 0);
    CoreNodeTree nodes = threePasses();
    {
      FailingFileReads faults({ReadFault::shortReads, ".h5", from, 0});
      EXPECT_EQ(context.save(nodes), kPasses);
      EXPECT_GT(faults.failures(), 0u);
    }
    expectWhole(context.fileCreator().filePath());
  }
}

}  // namespace
}  // namespace vantrel
