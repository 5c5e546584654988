/*
 * Checks that canWriteFile answers without side effects: it leaves no probe file, creates no
 * missing directory and keeps existing content. Each test works in its own TempDir.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logging/FileWritability.hpp"
#include "logging/LogTestSupport.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::readFile;
using vantrel::testing::TempDir;

TEST(CanWriteFile, WritableDirectoryLeavesNothingBehind) {
  TempDir dir;
  EXPECT_TRUE(canWriteFile(dir.path() / "probe.log"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CanWriteFile, MissingOrUnwritableDirectoryCreatesNothing) {
  TempDir dir;
  EXPECT_FALSE(canWriteFile(dir.path() / "missing" / "probe.log"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  // procfs takes no new files even from root, so this holds for whichever user runs the test.
  EXPECT_FALSE(canWriteFile("/proc/probe.log"));
  EXPECT_FALSE(canWriteFile(dir.path()));  // a directory is no file
}

TEST(CanWriteFile, ExistingFileIsNeitherTruncatedNorRemoved) {
  TempDir dir;
  const fs::path file = dir.path() / "Info.txt";
  // The temporary stream closes at the end of this statement, so the text is written before the
  // check.
  std::ofstream(file) << "user data";
  EXPECT_TRUE(canWriteFile(file));
  EXPECT_EQ(readFile(file), "user data");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace vantrel
