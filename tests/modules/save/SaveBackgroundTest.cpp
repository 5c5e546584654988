// The background save thread: queueing, chunk selection, the drop rule,
// failures that must stay visible, and requests left at a stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "device/types/DeviceType.hpp"
#include "logging/LogCapture.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/save/SaveBackground.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "modules/save/SaveTexts.hpp"
#include "support/FailingAllocations.hpp"
#include "threading/ExceptionCarrier.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using detail::SaveBackground;
using testing::demodNode;
using testing::entriesOf;
using testing::waitFor;

class Background : public ::testing::Test {
 protected:
  Background() : background(std::make_shared<SaveBackground>("SaveBackgroundTest", carrier, "")) {}
  ~Background() override { background->stop(); }

  SaveSettings settings(std::uint32_t mode, std::string directory = {}) const {
    SaveSettings s;
    s.mode = mode;
    s.directory = directory.empty() ? dir_.path().string() : directory;
    return s;
  }

  testing::TempDir dir_;
  threading::ExceptionCarrier carrier{1024};
  std::shared_ptr<SaveBackground> background;
};

TEST_F(Background, PushMovesChunksAndWritesOnlyDeviceNodes) {
  CoreNodeTree nodes;
  nodes["/dev12/demods/0/sample"] = demodNode(2, 3);
  nodes["/sweep/result"] = demodNode(1, 3);
  background->push(nodes, "sweep", settings(0), "sweeper", DeviceType());
  EXPECT_EQ(nodes["/dev12/demods/0/sample"]->chunkCount(), 0u);
  EXPECT_EQ(background->pendingCount(), 1);

  CoreNodeTree others;
  others["/sweep/result"] = demodNode(1, 3);
  background->push(others, "other", settings(0), "sweeper", DeviceType());
  background->start();
  ASSERT_TRUE(waitFor([&] { return background->pendingCount() == 0; }));
  EXPECT_EQ(entriesOf(dir_.path()), std::set<std::string>{"sweep_000"});
  EXPECT_EQ(background->failureCount(), 0u);
}

TEST_F(Background, AutosaveRequestsCarryOnlyChunksNotQueuedBefore) {
  auto node = demodNode(2, 2);
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = node;
  background->pushWithDrop(nodes, "rec", settings(3), "DAQ", DeviceType());
  background->pushWithDrop(nodes, "rec", settings(2), "DAQ", DeviceType());  // nothing new
  node->resize(3);
  node->chunks()[2]->header->createdtimestamp = 50;
  node->chunks()[2]->samples.resize(1);
  background->pushWithDrop(nodes, "rec", settings(2), "DAQ", DeviceType());
  EXPECT_EQ(node->chunkCount(), 3u);  // the caller's nodes are copied, not changed
  background->start();
  ASSERT_TRUE(waitFor([&] { return background->pendingCount() == 0; }));
  // Two chunks of the first request, nothing of the second, one of the third.
  EXPECT_EQ(entriesOf(dir_.path() / "rec_autosave_000"),
            (std::set<std::string>{"rec_autosave_00000.mat", "rec_autosave_00001.mat", "rec_autosave_00002.mat"}));
}

TEST_F(Background, OnlyAutosaveStreamsDropTheOldestRequest) {
  testing::LogCapture log;
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = demodNode(1, 1);
  for (int i = 0; i < 300; ++i) background->pushWithDrop(nodes, "plain", settings(0), "", DeviceType());
  EXPECT_EQ(background->pendingCount(), 300);
  EXPECT_EQ(log.count("Dropping oldest save request"), 0u);

  SaveBackground stream("SaveBackgroundStream", carrier, "");
  for (int i = 0; i < 201; ++i) stream.pushWithDrop(nodes, "rec", settings(2), "", DeviceType());
  EXPECT_EQ(stream.waitingCount(), 201u);
  stream.pushWithDrop(nodes, "rec", settings(2), "", DeviceType());
  EXPECT_EQ(stream.waitingCount(), 201u);
  EXPECT_EQ(stream.pendingCount(), 201);
  EXPECT_EQ(log.count("Saving cannot keep up with the volume of data. Dropping oldest save request"), 1u);
}

TEST_F(Background, NodeWithoutChunksRefusesAnOrdinaryRequestBeforeQueuing) {
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = std::make_shared<vqData<CoreDemodSample>>(true);
  EXPECT_ANY_THROW(background->pushWithDrop(nodes, "x", settings(0), "", DeviceType()));
  EXPECT_EQ(background->pendingCount(), 0);
  EXPECT_EQ(background->waitingCount(), 0u);
}

TEST_F(Background, FailedSaveIsCountedBeforeThePendingCountDrops) {
  testing::LogCapture log;
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = demodNode(1, 1);
  background->start();
  const std::string bad = testing::unwritableDirectory(dir_.path());
  for (int i = 0; i < 20; ++i) {
    background->push(nodes, "x", settings(0, bad), "", DeviceType());
    nodes["/dev1/demods/0/sample"] = demodNode(1, 1);
    // Whoever sees nothing pending must see the failure too.
    ASSERT_TRUE(waitFor([&] { return background->pendingCount() == 0; }));
    EXPECT_EQ(background->failureCount(), static_cast<std::uint64_t>(i + 1));
  }
  EXPECT_NE(background->lastError().find("Could not create directory"), std::string::npos);
  EXPECT_GE(log.count("Could not create directory"), 1u);
}

std::size_t filesBelow(const fs::path& folder) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
  return files;
}

// A save that memory runs out for, however many allocations of the save
// thread fail after it began (those that describe, log and record its
// failure included), is never taken for a written one: it counts as failed
// with a text, a fixed one when no other could be made, unless its file was
// written. The thread goes on, and the next save is written.
TEST_F(Background, ASaveThatMemoryRunsOutForIsNeverTakenForAWrittenOne) {
  testing::LogCapture log;
  background->start();
  // The thread's name: the first 15 characters of the runnable's.
  const std::string thread = std::string("SaveBackgroundTest").substr(0, 15);
  const std::uint64_t cases[] = {1, 2, 3, 4, 5, 6, 8, 12, 20, 40, testing::kEveryAllocation};
  for (const std::uint64_t failures : cases) {
    SCOPED_TRACE("failed allocations: " + std::to_string(failures));
    CoreNodeTree nodes;
    nodes["/dev1/demods/0/sample"] = demodNode(2, 3);
    const std::uint64_t failedBefore = background->failureCount();
    const std::size_t filesBefore = filesBelow(dir_.path());
    const std::uint64_t allocationsFailedBefore = testing::failedAllocations();
    testing::failAllocationsOfThreadsNamed(thread, failures);
    background->push(nodes, "lean", settings(0), "DAQ", DeviceType());
    ASSERT_TRUE(waitFor([&] { return background->pendingCount() == 0; })) << "the save was never finished";
    testing::stopFailingAllocations();
    EXPECT_GT(testing::failedAllocations(), allocationsFailedBefore) << "no allocation of the save failed";
    const bool failed = background->failureCount() == failedBefore + 1;
    const bool written = filesBelow(dir_.path()) > filesBefore;
    EXPECT_TRUE(failed || written) << "neither written nor reported as failed";
    if (failed) {
      EXPECT_FALSE(background->lastError().empty());
    }
    if (failures == testing::kEveryAllocation) {
      EXPECT_TRUE(failed);
      EXPECT_EQ(background->lastError(), save_texts::kUndescribedSaveFailure);
    }
    ASSERT_TRUE(background->isThreadActive()) << "the save thread ended";

    nodes["/dev1/demods/0/sample"] = demodNode(1, 3);
    const std::size_t filesAfterFailure = filesBelow(dir_.path());
    background->push(nodes, "again", settings(0), "DAQ", DeviceType());
    ASSERT_TRUE(waitFor([&] { return background->pendingCount() == 0; }));
    EXPECT_EQ(background->failureCount(), failed ? failedBefore + 1 : failedBefore);
    EXPECT_GT(filesBelow(dir_.path()), filesAfterFailure) << "the next save was not written";
  }
  EXPECT_TRUE(carrier.pop() == nullptr);
}

// One file format and the nodes its writer writes.
struct SaveFormat {
  const char* name;
  std::uint32_t format;
  CoreNodeTree (*nodes)();
};
void PrintTo(const SaveFormat& f, std::ostream* os) { *os << f.name; }

CoreNodeTree treeOf(const std::string& path, std::shared_ptr<VqNode> node) {
  CoreNodeTree nodes;
  nodes[path] = std::move(node);
  return nodes;
}
CoreNodeTree demodNodes() { return treeOf("/dev1/demods/0/sample", demodNode(2, 3)); }
CoreNodeTree demodGridNodes() { return treeOf("/dev1/demods/0/sample", testing::demodGridNode(2, 3)); }
CoreNodeTree impedanceNodes() { return treeOf("/dev1/imps/0/sample", testing::impedanceNode(2, 3)); }

class EveryAllocationOfASave : public Background, public ::testing::WithParamInterface<SaveFormat> {
 protected:
  EveryAllocationOfASave() : home_("HOME", (dir_.path() / "home").string().c_str()) {}

  // A fresh save directory that already holds folders of the save's name and
  // of another, so that the folder scan has entries to walk.
  fs::path preparedDirectory(const std::string& name) const {
    const fs::path directory = dir_.path() / name;
    fs::create_directories(directory / "fault_000");
    fs::create_directories(directory / "other_003");
    return directory;
  }

  // Queues a save of the format's nodes and waits until it is finished.
  void saveAndWait(const fs::path& directory, const std::string& fileName) {
    CoreNodeTree nodes = GetParam().nodes();
    SaveSettings s = settings(0, directory.string());
    s.fileFormat = GetParam().format;
    background->push(nodes, fileName, s, "DAQ", DeviceType());
    ASSERT_TRUE(waitFor([&] { return background->pendingCount() == 0; })) << "the save was never finished";
  }

  testing::ScopedEnv home_;
};

// Every single allocation of the save thread during a save, failed one at a
// time: the process lives, the save has written its whole file or is
// reported failed with a text, the thread goes on, and the next save is
// written. The C allocations fail too (the C library's own, as a file's
// buffer), except in an HDF5 save: the HDF5 library takes its own memory
// from malloc and may answer its failure by ending the process, so an HDF5
// save is covered up to the library's own allocations.
TEST_P(EveryAllocationOfASave, FailsAsTheSaveOrNotAtAll) {
  // The thread's name: the first 15 characters of the runnable's.
  const std::string thread = std::string("SaveBackgroundTest").substr(0, 15);
  testing::failOnlyOperatorNew(GetParam().format == save_format::kHdf5);
  struct AllFunctionsAgain {
    ~AllFunctionsAgain() { testing::failOnlyOperatorNew(false); }
  } allFunctionsAgain;
  background->start();
  // Made once (the template file, the writer's tables), then counted.
  saveAndWait(preparedDirectory("point"), "fault");
  fs::remove_all(dir_.path() / "point");
  // Files may name their folder: the whole saves are measured in a
  // directory of the same name as the loop's.
  const fs::path counted = preparedDirectory("point");
  testing::countAllocationsOfThreadsNamed(thread);
  saveAndWait(counted, "fault");
  const std::uint64_t points = testing::allocationsOfNamedThreads();
  testing::stopFailingAllocations();
  saveAndWait(counted, "again");
  ASSERT_EQ(background->failureCount(), 0u) << background->lastError();
  const std::uintmax_t wholeSave = testing::bytesBelow(counted / "fault_001");
  const std::uintmax_t wholeNextSave = testing::bytesBelow(counted / "again_000");
  ASSERT_GT(wholeSave, 0u) << "the unarmed save wrote nothing";
  ASSERT_GT(points, 0u);
  fs::remove_all(counted);

  std::uint64_t failedPoints = 0;
  for (std::uint64_t point = 0; point < points; ++point) {
    SCOPED_TRACE("failed allocation " + std::to_string(point) + " of " + std::to_string(points));
    const fs::path directory = preparedDirectory("point");
    const std::uint64_t failuresBefore = background->failureCount();
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThreadsNamed(thread, point);
    saveAndWait(directory, "fault");
    testing::stopFailingAllocations();
    failedPoints += testing::failedAllocations() > failedBefore ? 1 : 0;
    if (background->failureCount() == failuresBefore) {
      EXPECT_EQ(testing::bytesBelow(directory / "fault_001"), wholeSave) << "read as written without its whole file";
    } else {
      EXPECT_EQ(background->failureCount(), failuresBefore + 1);
      EXPECT_FALSE(background->lastError().empty());
    }
    ASSERT_TRUE(background->isThreadActive()) << "the save thread ended";

    const std::uint64_t failuresAfter = background->failureCount();
    saveAndWait(directory, "again");
    EXPECT_EQ(background->failureCount(), failuresAfter) << background->lastError();
    EXPECT_EQ(testing::bytesBelow(directory / "again_000"), wholeNextSave) << "the next save was not written";
    fs::remove_all(directory);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The points are those of the save itself: nearly all of them were met.
  EXPECT_GE(failedPoints + points / 20, points);
  EXPECT_TRUE(carrier.pop() == nullptr);
}

const SaveFormat kSaveFormats[] = {
    {"Mat", save_format::kMat, demodNodes},         {"Csv", save_format::kCsv, demodNodes},
    {"ZView", save_format::kZView, impedanceNodes}, {"Sxm", save_format::kSxm, demodGridNodes},
    {"Hdf5", save_format::kHdf5, demodNodes},
};
INSTANTIATE_TEST_SUITE_P(Background, EveryAllocationOfASave, ::testing::ValuesIn(kSaveFormats),
                         [](const ::testing::TestParamInfo<SaveFormat>& info) { return info.param.name; });

TEST_F(Background, RequestsLeftAtAStopAreLoggedNotLostSilently) {
  testing::LogCapture log;
  {
    auto stopped = std::make_shared<SaveBackground>("SaveBackgroundStop", carrier, "");
    CoreNodeTree nodes;
    nodes["/dev1/demods/0/sample"] = demodNode(1, 1);
    stopped->pushWithDrop(nodes, "first", settings(0), "", DeviceType());
    stopped->pushWithDrop(nodes, "second", settings(0), "", DeviceType());
    stopped->stop();  // never started: both still wait
  }
  EXPECT_EQ(log.count("Save request 'first' was not written"), 1u);
  EXPECT_EQ(log.count("Save request 'second' was not written"), 1u);
}

}  // namespace
}  // namespace vantrel
