// Opening a file to read it: memory that runs out anywhere in the opening
// (the C library's stream among it) is a memory failure, never a file that
// reads as missing; a file that is missing gives a stream that is not open.
#include "utils/filesystem/FileInput.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "logging/LogTestSupport.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

TEST(FileInput, AnOpeningThatRunsOutOfMemoryIsAMemoryFailureNeverAMissingFile) {
  const testing::TempDir dir;
  const fs::path path = dir.path() / "image.elf";
  std::ofstream(path, std::ios::binary) << "contents";
  std::uint64_t failedOpenings = 0;
  for (std::uint64_t n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    bool failed = false;
    bool open = false;
    testing::failOneAllocationOfThisThread(n);
    try {
      std::ifstream in = openFileForReading(path.string());
      open = in.is_open();
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    const std::uint64_t made = testing::allocationsOfThisThread();
    testing::stopFailingAllocations();
    if (failed) {
      ++failedOpenings;
      continue;
    }
    EXPECT_TRUE(open) << "an existing file read as missing";
    if (made <= n) break;  // past the last allocation of the opening
  }
  EXPECT_GT(failedOpenings, 0u) << "no allocation of the opening failed";

  std::ifstream in = openFileForReading(path.string());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "contents");
  EXPECT_FALSE(openFileForReading((dir.path() / "missing.elf").string()).is_open());
}

}  // namespace
}  // namespace vantrel
