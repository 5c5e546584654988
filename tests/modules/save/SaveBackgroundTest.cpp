// The background save thread: queueing, chunk selection, the drop rule,
// failures that must stay visible, and requests left at a stop.
#include <gtest/gtest.h>

#include <filesystem>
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
