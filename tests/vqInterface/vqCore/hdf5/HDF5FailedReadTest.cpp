// HDF5 saves whose reads of their file fail: a save in three passes, where
// every pass after the first opens the file again and reads what the
// earlier ones wrote, and a save that extends the datasets of an earlier
// save's file (as the save engine does). From each of the save's reads on,
// every read fails with EIO (a disk gone bad): the save fails, naming the
// file and the reason (never "File exists"), a file it made is removed, the
// same context writes the next save whole once the disk reads again, and
// the process ends normally afterwards, also right after the failed save
// with the disk still failing (a file HDF5 failed to close stayed registered
// with it and crashed HDF5's teardown at exit; a read that failed inside
// HDF5's opening of a file left what it had made). Each point runs in a
// child process of its own. Short reads at every read change nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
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

// Two nodes of three chunks created at three times. Marked (a module's
// results): three passes into one file; unmarked (streamed values): one
// pass that extends the datasets of group "000".
CoreNodeTree demodNodes(bool marked) {
  CoreNodeTree nodes;
  for (const auto& [path, samples] :
       {std::pair{"/dev1/demods/0/sample", 200}, std::pair{"/dev1/demods/1/sample", 50}}) {
    auto node = testing::demodNode(kPasses, samples);
    node->setMarked(marked);
    nodes[path] = node;
  }
  return nodes;
}

struct Scenario {
  const char* name;
  bool marked;
  bool appends;           // the save extends a file an earlier save wrote
  std::uint64_t result;   // what a whole save returns
  const char* groups[3];  // the groups a whole save leaves in the file
};
const Scenario kScenarios[] = {
    {"three passes into a new file", true, false, kPasses, {"/000", "/001", "/002"}},
    {"an append to an earlier save's file", false, true, 1, {"/000", nullptr, nullptr}},
};

// Every group of the scenario is in the file, with both nodes.
bool isWhole(const Scenario& s, const std::string& path) {
  auto file = Hdf5File::openOrCreate(path);
  bool whole = true;
  for (const char* group : s.groups) {
    if (group == nullptr) continue;
    whole = whole && file->exists(std::string(group) + "/dev1/demods/0/sample/x") &&
            file->exists(std::string(group) + "/dev1/demods/1/sample/x");
  }
  file->close();
  return whole;
}

// A context of its own for the scenario's saves; an appending one holds the
// earlier save already.
std::unique_ptr<HDF5Interface> contextFor(const Scenario& s, const std::string& dir, const std::string& base) {
  auto context = std::make_unique<HDF5Interface>(dir, base, 0, "DAQ", "", 0, false, 0);
  if (s.appends) {
    CoreNodeTree earlier = demodNodes(s.marked);
    context->save(earlier);
  }
  return context;
}

// The save's text of its failure ("(no exception)" when it did not fail).
std::string failureOf(HDF5Interface& context, CoreNodeTree& nodes) {
  try {
    context.save(nodes);
  } catch (const std::exception& e) {
    return e.what();  // HDF5's failures are no VQException
  }
  return "(no exception)";
}

// One point in this process: "" when the save failed naming the file and
// the reason and the next save was whole, else what went wrong. The reads
// fail again from then on until the process ends.
std::string failedSaveThenWholeOne(const Scenario& s, const std::string& dir, std::uint64_t from) {
  auto context = contextFor(s, dir, "failed" + std::to_string(from));
  const std::string path = context->fileCreator().filePath();
  std::string message;
  {
    FailingFileReads faults({ReadFault::failing, ".h5", from, EIO});
    CoreNodeTree nodes = demodNodes(s.marked);
    message = failureOf(*context, nodes);
    if (faults.failures() == 0) return "the save never met the fault";
  }
  if (message.find("Failed to read file '" + path + "': Input/output error.") == std::string::npos) {
    return "the file and the reason are not named: " + message;
  }
  if (message.find("File exists") != std::string::npos) return "not the reason: " + message;
  if (context->fileCreator().hasFile()) return "the file is left open";
  if (!s.appends && fs::exists(path)) return "the file the save made and could not finish is left";
  // With the disk reading again, the same context writes the next save whole.
  CoreNodeTree again = demodNodes(s.marked);
  if (context->save(again) != s.result) return "the next save was not whole";
  if (!isWhole(s, path)) return "the file is not whole after the next save";
  static const FailingFileReads* const stillFailing = new FailingFileReads({ReadFault::failing, ".h5", 1, EIO});
  (void)stillFailing;
  return "";
}

class HDF5FailedRead : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    const Scenario& s = GetParam();
    auto context = contextFor(s, dir(), "whole");
    CoreNodeTree nodes = demodNodes(s.marked);
    FailingFileReads counting({ReadFault::failing, ".h5", UINT64_MAX, EIO});
    ASSERT_EQ(context->save(nodes), s.result);
    reads_ = counting.reads();
    ASSERT_GT(reads_, 0u) << "the save read nothing of its file";
  }
  std::string dir() const { return dir_.path().string(); }

  testing::TempDir dir_;
  std::uint64_t reads_ = 0;
};

TEST_P(HDF5FailedRead, FromEveryReadOnTheSaveFailsNamingTheFileTheNextIsWholeAndTheProcessEndsNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::uint64_t from = 1; from <= reads_; ++from) {
    SCOPED_TRACE("reads fail from read " + std::to_string(from) + " of " + std::to_string(reads_));
    EXPECT_EXIT(
        {
          const std::string wrong = failedSaveThenWholeOne(GetParam(), dir(), from);
          std::fprintf(stderr, "%s\n", wrong.empty() ? "point held" : wrong.c_str());
          std::exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "point held");
  }
}

// The host ends right after the failed save, its disk still failing.
TEST_P(HDF5FailedRead, TheProcessEndsNormallyRightAfterTheFailedSave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::uint64_t from = 1; from <= reads_; ++from) {
    SCOPED_TRACE("reads fail from read " + std::to_string(from) + " of " + std::to_string(reads_));
    EXPECT_EXIT(
        {
          auto context = contextFor(GetParam(), dir(), "ending" + std::to_string(from));
          static const FailingFileReads* const faults = new FailingFileReads({ReadFault::failing, ".h5", from, EIO});
          (void)faults;
          CoreNodeTree nodes = demodNodes(GetParam().marked);
          const bool failed = failureOf(*context, nodes) != "(no exception)";
          std::fprintf(stderr, "%s\n", failed ? "the save failed" : "the save did not fail");
          std::exit(failed ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "the save failed");
  }
}

TEST_P(HDF5FailedRead, ShortReadsFromEveryReadOnChangeNothing) {
  for (std::uint64_t from = 1; from <= reads_; ++from) {
    SCOPED_TRACE("short reads from read " + std::to_string(from));
    auto context = contextFor(GetParam(), dir(), "short" + std::to_string(from));
    CoreNodeTree nodes = demodNodes(GetParam().marked);
    {
      FailingFileReads faults({ReadFault::shortReads, ".h5", from, 0});
      EXPECT_EQ(context->save(nodes), GetParam().result);
      EXPECT_GT(faults.failures(), 0u);
    }
    EXPECT_TRUE(isWhole(GetParam(), context->fileCreator().filePath()));
  }
}

INSTANTIATE_TEST_SUITE_P(Saves, HDF5FailedRead, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.appends ? "AppendToAnEarlierFile" : "ThreePassesNewFile");
                         });

}  // namespace
}  // namespace vantrel
