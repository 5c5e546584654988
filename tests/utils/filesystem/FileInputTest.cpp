// Opening a file to read it: memory that runs out anywhere in the opening
// (the C library's stream among it) is a memory failure, never a file that
// reads as missing; a file that is missing gives a stream that is not open.
#include "utils/filesystem/FileInput.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>

#include "logging/LogTestSupport.hpp"
#include "support/FailingAllocations.hpp"
#include "support/FailingFileReads.hpp"
#include "support/NonRegularFiles.hpp"
#include "utils/filesystem/Folders.hpp"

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
      InputFile in = openFileForReading(path.string());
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

  InputFile in = openFileForReading(path.string());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "contents");
  EXPECT_FALSE(openFileForReading((dir.path() / "missing.elf").string()).is_open());
}

// Whatever stands in a file's place, only a regular file is read: the
// opening neither waits for a FIFO's writer nor reads a device for ever,
// and tells why it failed; the XML reader fails with its cannot-open text.
TEST(FileInput, OnlyARegularFileIsOpenedAnythingElseFailsAtOnce) {
  for (const auto& kind : testing::nonRegularKinds()) {
    SCOPED_TRACE(kind.name);
    const testing::TempDir dir;
    const fs::path path = dir.path() / "settings.xml";
    kind.make(path);
    InputFile in = openFileForReading(path.string());
    EXPECT_FALSE(in.is_open());
    EXPECT_FALSE(in);
    EXPECT_EQ(in.error(), kNotARegularFile);
    int error = 0;
    EXPECT_LT(openRegularFile(path.string(), error), 0);
    EXPECT_EQ(error, kNotARegularFile);
    try {
      readXml(path.string(), 0);
      ADD_FAILURE() << "read as XML";
    } catch (const VQException& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to open file '" + path.string() + "' for reading.");
    }
  }
  const testing::TempDir dir;
  EXPECT_EQ(openFileForReading((dir.path() / "missing").string()).error(), ENOENT);
}

// A read that fails is told as a failure (badbit, the file and the reason),
// never as the end of the file; reads that come back short lose nothing.
TEST(FileInput, AFailedReadIsNoEndOfTheFileAndShortReadsLoseNothing) {
  const testing::TempDir dir;
  const fs::path path = dir.path() / "document.txt";
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  std::ofstream(path, std::ios::binary) << text;
  for (const std::uint64_t from : {1u, 2u, 3u}) {
    SCOPED_TRACE("from read " + std::to_string(from));
    {
      testing::FailingFileReads faults({testing::ReadFault::failing, path.filename().string(), from, EIO});
      InputFile in = openFileForReading(path.string());
      std::string read;
      for (std::string line; std::getline(in, line);) read += line + "\n";
      EXPECT_TRUE(in.bad());
      EXPECT_EQ(in.error(), EIO);
      EXPECT_LT(read.size(), text.size());
      InputFile again = openFileForReading(path.string());
      try {
        const std::string all((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << "read whole: " << all.size() << " bytes";
      } catch (const FileReadError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read file '" + path.string() + "': Input/output error.");
        EXPECT_EQ(e.error(), EIO);
      }
    }
    testing::FailingFileReads shortReads({testing::ReadFault::shortReads, path.filename().string(), from, 0});
    InputFile in = openFileForReading(path.string());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    EXPECT_GT(shortReads.failures(), 0u);
  }
}

// The length of an open file comes from the system, not from reading it:
// a sparse file of 1 GiB tells it without a read; a stream that did not
// open, or was closed, tells nothing.
TEST(FileInput, AnOpenFileTellsItsLengthWithoutARead) {
  const testing::TempDir dir;
  const fs::path path = dir.path() / "sparse.elf";
  std::ofstream(path, std::ios::binary) << "ELF";
  fs::resize_file(path, std::uint64_t{1} << 30);
  const testing::FailingFileReads counted({testing::ReadFault::failing, "sparse.elf", ~std::uint64_t{0}});
  InputFile in = openFileForReading(path.string());
  EXPECT_EQ(in.length(), std::optional<std::uint64_t>(std::uint64_t{1} << 30));
  EXPECT_EQ(counted.reads(), 0u);
  in.close();
  EXPECT_EQ(in.length(), std::nullopt);
  EXPECT_EQ(openFileForReading((dir.path() / "missing").string()).length(), std::nullopt);
}

// Moved, seeked and told: the stream stays the same file.
TEST(FileInput, AMovedStreamSeeksAndTellsInTheSameFile) {
  const testing::TempDir dir;
  const fs::path path = dir.path() / "image.elf";
  std::ofstream(path, std::ios::binary) << "0123456789";
  InputFile first = openFileForReading(path.string());
  char c = 0;
  first.get(c);
  InputFile in = std::move(first);
  EXPECT_EQ(in.tellg(), 1);
  in.seekg(0, std::ios::end);
  EXPECT_EQ(in.tellg(), 10);
  in.seekg(4);
  in.get(c);
  EXPECT_EQ(c, '4');
  InputFile assigned;
  assigned = std::move(in);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(assigned), {}), "56789");
}

}  // namespace
}  // namespace vantrel
