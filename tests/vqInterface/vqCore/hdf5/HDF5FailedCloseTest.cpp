// An HDF5 save that fails on its writes, at its last bytes (the metadata that
// closing the file writes), in a flush of mostly metadata (after which HDF5
// could neither flush nor close the file again) or at the close itself: the
// save reports the file and the reason, the file it made is removed, every
// later save is whole, and the process ends normally afterwards. A file that
// HDF5 failed to close stayed registered with it, freed, and HDF5's own
// teardown at exit crashed on it; the exit is checked in a child process of
// its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/LogTestSupport.hpp"
#include "modules/save/SaveTestNodes.hpp"
#include "support/FailingFileWrites.hpp"
#include "support/ThrownMessage.hpp"
#include "vqInterface/vqCore/hdf5/HDF5FileCreator.hpp"
#include "vqInterface/vqCore/hdf5/HDF5Interface.hpp"
#include "vqInterface/vqCore/hdf5/Hdf5File.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::FailingFileWrites;
using testing::FileFault;

// Columns written whole, each flushed as it is written.
CoreNodeTree demodNodes() {
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = testing::demodNode(2, 500);
  return nodes;
}

// Many chunks of few samples: mostly metadata (groups, headers, dataset
// descriptions), which reaches the file when it is flushed.
CoreNodeTree metadataNodes() {
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = testing::demodNode(40, 3);
  return nodes;
}

// The bytes a whole save writes (the file can be longer: HDF5 may leave
// room it never writes).
std::uint64_t bytesOfAWholeSave(const std::string& dir, CoreNodeTree (*makeNodes)()) {
  FailingFileWrites counting({FileFault::afterBytes, ".h5", UINT64_MAX, ENOSPC});
  HDF5Interface context(dir, "whole", 0, "DAQ", "", 0, false, 0);
  CoreNodeTree nodes = makeNodes();
  context.save(nodes);
  return counting.bytesWritten();
}

struct ClosePoint {
  const char* name;
  FileFault fault;
  const char* reason;
  CoreNodeTree (*nodes)() = demodNodes;
};

// The points, for a save of `size` bytes, each with its save name.
class HDF5FailedClose : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::uint64_t size = bytesOfAWholeSave(dir_.path().string(), demodNodes);
    const std::uint64_t metadataSize = bytesOfAWholeSave(dir_.path().string(), metadataNodes);
    points_ = {{"the close itself", {FileFault::atClose, ".h5", 0, EIO}, "Input/output error"},
               {"the last bytes", {FileFault::afterBytes, ".h5", size - 1, ENOSPC}, "No space left on device"},
               {"the data", {FileFault::afterBytes, ".h5", size / 2, ENOSPC}, "No space left on device"},
               {"a flush of metadata",
                {FileFault::afterBytes, ".h5", metadataSize / 2, ENOSPC},
                "No space left on device",
                metadataNodes}};
  }
  std::string dir() const { return dir_.path().string(); }

  testing::TempDir dir_;
  std::vector<ClosePoint> points_;
};

TEST_F(HDF5FailedClose, IsReportedWithTheFileAndTheReasonAndTheFileIsRemoved) {
  for (std::size_t i = 0; i < points_.size(); ++i) {
    const ClosePoint* points = points_.data();
    SCOPED_TRACE(points[i].name);
    HDF5Interface context(dir(), "failed" + std::to_string(i), 0, "DAQ", "", 0, false, 0);
    const std::string path = context.fileCreator().filePath();
    CoreNodeTree nodes = points[i].nodes();
    std::string message;
    {
      FailingFileWrites faults(points[i].fault);
      message = testing::thrownMessage([&] { context.save(nodes); });
      EXPECT_GT(faults.failures(), 0u);
    }
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(points[i].reason), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(path)) << "a file cut short is left: " << path;
    EXPECT_FALSE(context.fileCreator().hasFile());
    // The same context writes the next save whole.
    CoreNodeTree again = points[i].nodes();
    EXPECT_EQ(context.save(again), 1u);
    auto file = Hdf5File::openOrCreate(path);
    EXPECT_TRUE(file->exists("/000/dev1/demods/0/sample/x"));
    file->close();
  }
}

TEST_F(HDF5FailedClose, TheProcessEndsNormallyAfterAFailedSave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::size_t i = 0; i < points_.size(); ++i) {
    const ClosePoint* points = points_.data();
    SCOPED_TRACE(points[i].name);
    const std::string base = "child" + std::to_string(i);
    // Exit code 3: the save did not fail; a crash in HDF5's teardown at exit
    // is a signal.
    EXPECT_EXIT(
        {
          bool failed = false;
          {
            FailingFileWrites faults(points[i].fault);
            HDF5Interface context(dir(), base, 0, "DAQ", "", 0, false, 0);
            CoreNodeTree nodes = points[i].nodes();
            try {
              context.save(nodes);
            } catch (const std::exception&) {
              failed = true;
            }
          }
          std::exit(failed ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vantrel
