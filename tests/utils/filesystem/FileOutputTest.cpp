// The library's one way of writing files: every failed open, write and
// close is reported with the file and the system's reason, and what a failed
// opening wrote is undone (a new file removed, an appended one cut back); a
// replacement keeps the old file until the new one is complete.
#include "utils/filesystem/FileOutput.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "logging/LogTestSupport.hpp"
#include "support/FailingFileWrites.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::FailingFileWrites;
using testing::FileFault;

std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Point {
  const char* name;
  FileFault fault;
  const char* message;  // after "Failed to ", then " file '<path>': <reason>."
};

const Point kPoints[] = {
    {"before the first byte", {FileFault::atOpen, "f.dat", 0, ENOSPC}, "open"},
    {"at the first byte", {FileFault::afterBytes, "f.dat", 0, ENOSPC}, "write"},
    {"in the data", {FileFault::afterBytes, "f.dat", 70000, EIO}, "write"},
    {"at close", {FileFault::atClose, "f.dat", 0, EIO}, "write"},
};

std::string expected(const Point& point, const fs::path& path) {
  return std::string("Failed to ") + point.message + " file '" + path.string() +
         "': " + std::strerror(point.fault.error) + ".";
}

TEST(FileOutput, EachFailureNamesTheFileAndTheReasonAndUndoesTheOpening) {
  const std::string block(100000, 'x');
  for (const bool appended : {false, true}) {
    for (const Point& point : kPoints) {
      SCOPED_TRACE(std::string(point.name) + (appended ? ", appending" : ", new file"));
      testing::TempDir dir;
      const fs::path path = dir.path() / "f.dat";
      if (appended) std::ofstream(path) << "before";
      std::string message;
      {
        FailingFileWrites faults(point.fault);
        FileOutput out;
        message = testing::thrownMessage([&] {
          out.open(path.string(), false);
          out.write(block.data(), block.size());
          out.write(block.data(), block.size());
          out.close();
        });
        EXPECT_GT(faults.failures(), 0u);
      }
      EXPECT_EQ(message, expected(point, path));
      if (appended) {
        EXPECT_EQ(content(path), "before");
      } else {
        EXPECT_FALSE(fs::exists(path));
      }
      // Room again: the same file is written whole.
      FileOutput out;
      out.open(path.string(), true);
      out.write(block.data(), block.size());
      EXPECT_EQ(out.position(), block.size());
      out.close();
      EXPECT_TRUE(content(path) == block);
    }
  }
}

TEST(FileOutput, AReplacementKeepsTheOldFileUntilTheNewOneIsWhole) {
  const std::string text(150000, 'n');
  for (const Point& point : kPoints) {
    SCOPED_TRACE(point.name);
    testing::TempDir dir;
    const fs::path path = dir.path() / "f.dat";
    std::ofstream(path) << "old";
    std::string message;
    {
      FailingFileWrites faults(point.fault);
      message = testing::thrownMessage([&] { replaceFile(path.string(), text); });
      EXPECT_GT(faults.failures(), 0u);
    }
    EXPECT_EQ(message, expected(point, path));
    EXPECT_EQ(content(path), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    replaceFile(path.string(), text);
    EXPECT_TRUE(content(path) == text);
  }
}

}  // namespace
}  // namespace vantrel
