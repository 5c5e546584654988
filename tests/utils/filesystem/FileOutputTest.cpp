// The library's one way of writing files: every failed open, write and
// close is reported with the file and the system's reason, and what a failed
// opening wrote is undone (a new file removed, an appended one cut back); a
// replacement keeps the old file until the new one is complete.
#include "utils/filesystem/FileOutput.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "logging/LogTestSupport.hpp"
#include "support/FailingFileWrites.hpp"
#include "support/NonRegularFiles.hpp"
#include "support/PathOfLength.hpp"
#include "support/PermissionOverride.hpp"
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

fs::perms permsOf(const fs::path& p) { return fs::symlink_status(p).permissions(); }

struct stat statusOf(const fs::path& p) {
  struct stat status {};
  EXPECT_EQ(::lstat(p.c_str(), &status), 0) << p;
  return status;
}

// Whether the folder holds exactly these names (no temporary left).
bool holdsOnly(const fs::path& folder, std::vector<std::string> names) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  std::sort(names.begin(), names.end());
  return found == names;
}

// A replacement writes what the name finally names: through symbolic links
// (relative, absolute, a chain) the target is replaced and the links stay,
// in the target's folder.
TEST(FileOutput, AReplacementThroughLinksReplacesTheirTarget) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "real");
  const fs::path target = dir.path() / "real" / "target.dat";
  std::ofstream(target) << "old";
  fs::create_symlink("real/target.dat", dir.path() / "relative.dat");
  fs::create_symlink(dir.path() / "relative.dat", dir.path() / "chain.dat");
  fs::create_symlink(target, dir.path() / "real" / "absolute.dat");
  int round = 0;
  for (const fs::path& name :
       {dir.path() / "relative.dat", dir.path() / "chain.dat", dir.path() / "real" / "absolute.dat"}) {
    SCOPED_TRACE(name.string());
    const std::string text = "new " + std::to_string(++round);
    replaceFile(name.string(), text);
    EXPECT_EQ(content(target), text);
    EXPECT_TRUE(fs::is_symlink(name));
    EXPECT_TRUE(holdsOnly(dir.path(), {"real", "relative.dat", "chain.dat"}));
    EXPECT_TRUE(holdsOnly(dir.path() / "real", {"target.dat", "absolute.dat"}));
  }
  // A link to nothing yet makes its target.
  fs::create_symlink("real/made.dat", dir.path() / "dangling.dat");
  replaceFile((dir.path() / "dangling.dat").string(), "made");
  EXPECT_EQ(content(dir.path() / "real" / "made.dat"), "made");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling.dat"));
  // A loop of links is refused as the system refuses it.
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  const fs::path loop = dir.path() / "loop-a";
  EXPECT_EQ(testing::thrownMessage([&] { replaceFile(loop.string(), "x"); }),
            "Failed to open file '" + loop.string() + "': " + std::strerror(ELOOP) + ".");
}

// Only a regular file is replaced: a FIFO, device, folder or socket that a
// name gives, also through links, stays what it was and the replacement
// fails naming it (as root, a rename would otherwise put a plain file in a
// device's place, wherever the link points).
TEST(FileOutput, AReplacementOfSomethingThatIsNoRegularFileFailsAndLeavesItAsItIs) {
  for (const testing::NonRegularKind& kind : testing::nonRegularKinds()) {
    SCOPED_TRACE(kind.name);
    testing::TempDir dir;
    const fs::path path = dir.path() / "settings.xml";
    kind.make(path);
    const fs::path thing = fs::canonical(path);
    const fs::file_type before = fs::status(thing).type();
    const fs::file_type nameBefore = fs::symlink_status(path).type();
    const std::string reason = before == fs::file_type::directory ? std::strerror(EISDIR) : "Not a regular file";
    EXPECT_EQ(testing::thrownMessage([&] { replaceFile(path.string(), "new"); }),
              "Failed to open file '" + path.string() + "': " + reason + ".");
    EXPECT_EQ(fs::status(thing).type(), before);
    EXPECT_EQ(fs::symlink_status(path).type(), nameBefore);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().rfind(".settings", 0), std::string::npos) << entry.path();
    }
  }
}

// The new file is what the old one was: its mode (never wider, also when
// it was private) and its owner; a file its user may not write stays as it
// is, with the text of a file that cannot be opened.
TEST(FileOutput, AReplacementKeepsTheModeAndOwnerAndRefusesAFileItMayNotWrite) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "f.dat";
  for (const auto mode : {fs::perms(0600), fs::perms(0640), fs::perms(0604), fs::perms(0755)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::remove(path);
    std::ofstream(path) << "old";
    fs::permissions(path, mode);
    replaceFile(path.string(), "new");
    EXPECT_EQ(content(path), "new");
    EXPECT_EQ(permsOf(path), mode);
    EXPECT_TRUE(holdsOnly(dir.path(), {"f.dat"}));
  }
  if (::geteuid() == 0) {
    // Root may give the new file the old one's owner and group.
    fs::permissions(path, fs::perms(0644));
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    replaceFile(path.string(), "owned");
    EXPECT_EQ(content(path), "owned");
    EXPECT_EQ(statusOf(path).st_uid, 65534u);
    EXPECT_EQ(statusOf(path).st_gid, 65534u);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  } else {
    replaceFile(path.string(), "owned");
    EXPECT_EQ(statusOf(path).st_uid, ::geteuid());
  }
  fs::permissions(path, fs::perms(0444));
  {
    const testing::WithoutPermissionOverride asItsMode;
    EXPECT_EQ(testing::thrownMessage([&] { replaceFile(path.string(), "refused"); }),
              "Failed to open file '" + path.string() + "': " + std::strerror(EACCES) + ".");
  }
  EXPECT_EQ(content(path), "owned");
  EXPECT_EQ(permsOf(path), fs::perms(0444));
  EXPECT_TRUE(holdsOnly(dir.path(), {"f.dat"}));
}

// A path as long as open takes (PATH_MAX - 1 bytes and a little less) is
// made and replaced: the temporary's longer path is never used.
TEST(FileOutput, APathAsLongAsOpenTakesIsReplaced) {
  testing::TempDir dir;
  for (const std::size_t length : {4090u, static_cast<unsigned>(PATH_MAX - 1)}) {
    SCOPED_TRACE(length);
    const fs::path path = testing::pathOfLength(dir.path() / std::to_string(length), length, "settings.xml");
    ASSERT_EQ(path.string().size(), length);
    replaceFile(path.string(), "first");
    EXPECT_EQ(content(path), "first");
    replaceFile(path.string(), "second");
    EXPECT_EQ(content(path), "second");
    EXPECT_TRUE(holdsOnly(path.parent_path(), {"settings.xml"}));
  }
}

}  // namespace
}  // namespace vantrel
