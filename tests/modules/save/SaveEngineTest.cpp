// The streaming save module: idle reporting, whole-chunk pieces, folder
// rotation on changed paths, and the values it reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logging/LogCapture.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "modules/save/SaveEngine.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "support/FailingAllocations.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/hdf5/HDF5Interface.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::entriesOf;
using testing::waitFor;

class Engine : public ::testing::Test {
 protected:
  Engine() : session(testing::makeModuleSession(0)) {
    module = makeModule(kModuleSaveEngine, carrier, *session, dir_.path().string(), "");
    engine = std::dynamic_pointer_cast<SaveEngine>(module);
  }
  ~Engine() override { module->stop(); }

  // Queues one chunk of a double node with a whole-chunk command.
  void queueWholeChunk(const std::string& path, std::uint32_t format, std::vector<std::string> paths = {}) {
    auto node = std::make_shared<vqData<CoreDouble>>(true);
    node->resize(1);
    node->chunks()[0]->samples = {{1000, 0.5}, {1100, 0.25}};
    StreamCommand command;
    command.point.opensSegment = true;
    command.point.skipUntimed = true;
    command.settings.fileFormat = format;
    command.settings.directory = dir_.path().string();
    std::lock_guard<std::mutex> lock(engine->lock());
    // Every queued node holds the same number of chunks: drained nodes go.
    if (engine->queue().firstNodeChunkCount() == 0) engine->queue().clear();
    engine->queue()[path] = node;
    engine->commands().push_back({command});
    engine->pendingPaths() = paths.empty() ? std::vector<std::string>{path} : paths;
  }

  // Queues one chunk of a timestamped double node (samples at 1000, 1100,
  // 1200, 1300) with a command per point: (timestamp, opens a segment).
  void queueSplitChunk(const std::string& path, const std::vector<std::pair<std::uint64_t, bool>>& points) {
    auto node = std::make_shared<vqData<CoreDouble>>(true);
    node->resize(1);
    node->chunks()[0]->samples = {{1000, 0.5}, {1100, 0.25}, {1200, 0.125}, {1300, 0.0625}};
    std::vector<StreamCommand> commands;
    for (const auto& [timestamp, opens] : points) {
      StreamCommand command;
      command.point.times = {SplitTime{"", timestamp}};
      command.point.opensSegment = opens;
      command.settings.fileFormat = 1;
      command.settings.directory = dir_.path().string();
      commands.push_back(command);
    }
    std::lock_guard<std::mutex> lock(engine->lock());
    engine->queue()[path] = node;
    engine->commands().push_back(std::move(commands));
    engine->pendingPaths() = {path};
  }

  testing::TempDir dir_;
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<CoreModule> module;
  std::shared_ptr<SaveEngine> engine;
};

TEST_F(Engine, StartsIdleWithItsReportedValues) {
  ASSERT_TRUE(engine);
  EXPECT_EQ(module->getInt("/savedbytes"), 0);
  EXPECT_EQ(module->getInt("/queuedchunks"), 0);
  EXPECT_EQ(module->getInt("/fileformat"), 0);
  EXPECT_EQ(module->getString("/directory"), dir_.path().string());
  EXPECT_EQ(module->progress(), 0.0);
}

TEST_F(Engine, WholeChunksAreSavedAndNewPathListsRotateTheFolder) {
  queueWholeChunk("/dev1/demods/0/sample.x", 1);
  ASSERT_TRUE(waitFor([&] { return module->getInt("/savedbytes") > 0; }));
  const fs::path first = dir_.path() / "stream_000";
  EXPECT_EQ(fs::file_size(first / "dev1_demods_0_sample_x_00000.csv"),
            static_cast<std::uintmax_t>(module->getInt("/savedbytes")));
  EXPECT_EQ(module->getString("/directory"), first.string());

  queueWholeChunk("/dev1/demods/0/sample.y", 1);
  ASSERT_TRUE(waitFor([&] { return module->getString("/directory") == (dir_.path() / "stream_001").string(); }));
  EXPECT_TRUE(fs::exists(dir_.path() / "stream_001" / "dev1_demods_0_sample_y_00000.csv"));
  EXPECT_TRUE(fs::exists(first / "structure.xml"));  // the CSV series of the old paths was finished
  ASSERT_TRUE(waitFor([&] { return module->getInt("/queuedchunks") == 0; }));
}

TEST_F(Engine, SplitChunksSaveEachSegmentInAFolderOfItsOwn) {
  // Two segments: [1000, 1150) and [1200, 1300); the sample at 1300 is outside both.
  queueSplitChunk("/dev1/demods/0/sample.x", {{1000, true}, {1150, false}, {1200, true}, {1300, false}});
  ASSERT_TRUE(waitFor([&] { return module->getInt("/queuedchunks") == 0 && module->getInt("/savedbytes") > 0; }));
  const fs::path first = dir_.path() / "stream_000" / "dev1_demods_0_sample_x_00000.csv";
  const fs::path second = dir_.path() / "stream_001" / "dev1_demods_0_sample_x_00000.csv";
  ASSERT_TRUE(waitFor([&] { return fs::exists(second); }));
  EXPECT_EQ(testing::readFile(first), "chunk;timestamp;value\n0;1000;0.5\n0;1100;0.25\n");
  EXPECT_EQ(testing::readFile(second), "chunk;timestamp;value\n1;1200;0.125\n");
}

TEST_F(Engine, MatWriterMemoryIsGivenBackOnceTheEngineIsIdle) {
  // The MAT writer lives as long as the engine; the memory it keeps for the
  // next save goes back after a quiet spell without saves.
  queueWholeChunk("/dev1/demods/0/sample.x", 0);
  ASSERT_TRUE(waitFor([&] { return module->getInt("/savedbytes") > 0; }));
  EXPECT_TRUE(fs::exists(dir_.path() / "stream_000" / "stream_00000.mat"));
  EXPECT_TRUE(waitFor([&] { return engine->matWorkingBytes() == 0; })) << engine->matWorkingBytes() << " bytes kept";
}

TEST_F(Engine, UnwritableFormatsWriteNothing) {
  queueWholeChunk("/dev1/x", 3);
  ASSERT_TRUE(waitFor([&] { return module->getString("/directory") == (dir_.path() / "stream_000").string(); }));
  EXPECT_EQ(module->getInt("/savedbytes"), 0);
  EXPECT_EQ(entriesOf(dir_.path()), std::set<std::string>{});
  EXPECT_EQ(module->getInt("/fileformat"), 0);
}

// The size of an HDF5 stream's folder, which the engine reports after each
// piece, with each of its allocations failed in turn: the whole size, or 0
// (with a warning) for a walk that ran out of memory, never the end of the
// process.
TEST(StreamFolderSize, EachFailedAllocationGivesTheSizeOrNothing) {
  testing::TempDir dir;
  HDF5Interface stream(dir.path().string(), "stream", 0, "", "", 0, true, 0);
  const fs::path folder = dir.path() / "stream_000";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "stream_00000.h5") << "0123456789";
  std::ofstream(folder / "inner" / "stream_00001.h5") << "01234";
  fs::create_directory_symlink(folder / "inner", folder / "link");
  testing::countAllocationsOfThisThread();
  ASSERT_EQ(stream.streamingFolderSize(), 15u);
  const std::uint64_t points = testing::allocationsOfThisThread();
  ASSERT_GT(points, 0u);
  for (std::uint64_t point = 0; point < points; ++point) {
    SCOPED_TRACE("failed allocation " + std::to_string(point));
    testing::failOneAllocationOfThisThread(point);
    const std::uint64_t size = stream.streamingFolderSize();
    testing::stopFailingAllocations();
    EXPECT_TRUE(size == 15u || size == 0u) << size;
  }
}

}  // namespace
}  // namespace vantrel
