// The library's one way of writing files: every failed open, write and
// close is reported with the file and the system's reason, and what a failed
// opening wrote is undone (a new file removed, an appended one cut back); a
// replacement keeps the old file until the new one is complete.
#include "utils/filesystem/FileOutput.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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

// Whether the bytes are whole UTF-8 characters (no sequence cut short).
bool wholeCharacters(const std::string& text) {
  std::size_t expected = 0;  // continuation bytes still to come
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) {
      if (expected == 0) return false;
      --expected;
      continue;
    }
    if (expected != 0) return false;
    expected = byte < 0x80 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
  }
  return expected == 0;
}

// A name of any length a folder takes (up to NAME_MAX bytes) is replaced as
// a short one is: its temporary, in the same folder, has a short name of its
// own (cut at a character boundary), and a failed replacement leaves only
// the old file.
TEST(FileOutput, AReplacementOfANameOfAnyLegalLengthHasATemporaryThatFitsBesideIt) {
  const std::string twoByte = "\xc3\xa4";  // one character of two bytes
  std::string wide = "x";
  while (wide.size() + twoByte.size() <= NAME_MAX) wide += twoByte;
  const std::pair<const char*, std::string> names[] = {
      {"short", "f.dat"},
      {"230 bytes", std::string(226, 's') + ".xml"},
      {"244 bytes", std::string(240, 's') + ".xml"},
      {"NAME_MAX bytes", std::string(NAME_MAX - 4, 's') + ".xml"},
      {"NAME_MAX bytes of two-byte characters", wide},
  };
  for (const auto& [what, name] : names) {
    SCOPED_TRACE(what);
    ASSERT_LE(name.size(), static_cast<std::size_t>(NAME_MAX));
    testing::TempDir dir;
    const fs::path path = dir.path() / name;
    const auto onlyTheFile = [&] {
      return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()) == 1 && fs::exists(path);
    };
    std::vector<std::string> opened;
    {
      FailingFileWrites counting({FileFault::afterBytes, dir.path().string(), UINT64_MAX, ENOSPC});
      EXPECT_EQ(testing::thrownMessage([&] { replaceFile(path.string(), "first"); }), "(no exception)");
      opened = counting.opened();
    }
    EXPECT_EQ(content(path), "first");
    EXPECT_TRUE(onlyTheFile());
    ASSERT_EQ(opened.size(), 1u);
    const fs::path temporary = opened.front();
    EXPECT_EQ(temporary.parent_path(), dir.path());
    const std::string temporaryName = temporary.filename().string();
    EXPECT_LE(temporaryName.size(), 64u) << temporaryName;
    EXPECT_TRUE(wholeCharacters(temporaryName)) << temporaryName;
    {
      FailingFileWrites faults({FileFault::afterBytes, dir.path().string(), 2, ENOSPC});
      EXPECT_NE(testing::thrownMessage([&] { replaceFile(path.string(), "second"); }).find(path.string()),
                std::string::npos);
      EXPECT_GT(faults.failures(), 0u);
    }
    EXPECT_EQ(content(path), "first");
    EXPECT_TRUE(onlyTheFile());
  }
}

}  // namespace
}  // namespace vantrel
