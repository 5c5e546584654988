// The temporaries of replacements: their names tell their writer, and the
// next replacement into a folder removes those of writers that were killed
// inside their write, never one that a live process (this one included)
// still writes.
#include "utils/filesystem/TemporaryFiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "logging/LogTestSupport.hpp"
#include "support/StoppedWriter.hpp"
#include "utils/filesystem/FileOutput.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> namesInFolder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The pid of a process that has ended and been reaped.
long endedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<long>(pid);
}

TEST(TemporaryFiles, NamesTellTheirWriter) {
  EXPECT_EQ(temporaryFileName("image.elf", 4711, 3), ".image.elf.tmp-4711-3");
  EXPECT_EQ(temporaryFileWriter(".image.elf.tmp-4711-3"), 4711);
  // A long name is cut to 32 bytes at a character boundary, and still tells.
  const std::string wide = "\xc3\xa4" + std::string(40, 'n');
  const std::string cut = temporaryFileName(std::string(31, 'a') + wide, 12, 0);
  EXPECT_EQ(cut, "." + std::string(31, 'a') + ".tmp-12-0");
  EXPECT_EQ(temporaryFileWriter(cut), 12);
  EXPECT_EQ(temporaryFileWriter(temporaryFileName(std::string(200, 'b'), 99, 7)), 99);
  EXPECT_EQ(temporaryFileWriter(temporaryFileName("a.tmp-1-2", 5, 6)), 5);  // the last mark counts

  const char* const others[] = {
      "image.elf",
      ".image.elf",
      "image.elf.tmp-12-0",  // no leading dot
      ".tmp-12-0",
      "..tmp-12-0",
      ".a.tmp-12",
      ".a.tmp-12-",
      ".a.tmp--0",
      ".a.tmp-0-1",
      ".a.tmp-012-1",
      ".a.tmp-12-01",
      ".a.tmp-12-1x",
      ".a.tmp-+12-1",
      ".a.tmp-99999999999-1",
  };
  for (const char* name : others) EXPECT_EQ(temporaryFileWriter(name), 0) << name;
  // More than 32 bytes of a name before the mark: not made by a replacement.
  EXPECT_EQ(temporaryFileWriter("." + std::string(33, 'c') + ".tmp-12-0"), 0);
}

// A writer killed inside its write leaves its temporary; the next
// replacement into the folder removes it, whether or not this process wrote
// into the folder before. While the writer lives, its temporary stays, and
// the file it was replacing keeps its old content throughout.
TEST(TemporaryFiles, AKilledWritersTemporaryGoesAtTheNextWriteIntoItsFolder) {
  const std::string image(1 << 20, 'i');
  for (const bool wroteBefore : {false, true}) {
    SCOPED_TRACE(wroteBefore ? "after a write of this process into the folder" : "first write into the folder");
    testing::TempDir dir;
    const fs::path target = dir.path() / "dev8001_0_awg_default.elf";
    const fs::path other = dir.path() / "other.dat";
    std::ofstream(target) << "old";
    if (wroteBefore) replaceFile(other.string(), "0");

    testing::StoppedWriter writer(".tmp-", [&] { replaceFile(target.string(), image); });
    const fs::path temporary = writer.stoppedIn();
    ASSERT_FALSE(temporary.empty()) << "the writer did not stop inside its write";
    EXPECT_EQ(temporary.parent_path(), dir.path());
    EXPECT_EQ(temporaryFileWriter(temporary.filename().string()), writer.pid());
    EXPECT_EQ(fs::file_size(temporary), image.size() / 2);

    replaceFile(other.string(), "1");
    EXPECT_TRUE(fs::exists(temporary)) << "a live writer's temporary was removed";
    writer.kill();
    EXPECT_EQ(bytesOf(target), "old");
    replaceFile(other.string(), "2");
    EXPECT_EQ(namesInFolder(dir.path()), (std::vector<std::string>{"dev8001_0_awg_default.elf", "other.dat"}));
    EXPECT_EQ(bytesOf(target), "old");
    EXPECT_EQ(bytesOf(other), "2");
  }
}

// What the sweep leaves: this process's own temporaries (another thread may
// be writing them), names that only look like temporaries, and anything of
// an ended writer that is no regular file. An ended writer's temporary
// itself goes, also when the replacement's name is reached through a link
// into the folder.
TEST(TemporaryFiles, TheSweepRemovesOnlyEndedWritersRegularTemporaries) {
  testing::TempDir dir;
  const long ended = endedProcess();
  const std::string own = temporaryFileName("mine.dat", static_cast<long>(::getpid()), 999999);
  const std::string dead = temporaryFileName("dead.dat", ended, 1);
  const std::string deadFolder = temporaryFileName("folder", ended, 2);
  const std::string deadLink = temporaryFileName("link", ended, 3);
  const std::string lookalike = ".notes.tmp-" + std::to_string(ended);
  for (const std::string& name : {own, dead, lookalike}) std::ofstream(dir.path() / name) << "x";
  fs::create_directory(dir.path() / deadFolder);
  fs::create_symlink(dir.path() / own, dir.path() / deadLink);
  testing::TempDir elsewhere;
  fs::create_symlink(dir.path() / "target.dat", elsewhere.path() / "link.dat");

  replaceFile((elsewhere.path() / "link.dat").string(), "through the link");
  EXPECT_EQ(bytesOf(dir.path() / "target.dat"), "through the link");
  std::vector<std::string> expected{own, deadFolder, deadLink, lookalike, "target.dat"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesInFolder(dir.path()), expected);
}

}  // namespace
}  // namespace vantrel
