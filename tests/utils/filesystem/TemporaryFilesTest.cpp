// The temporaries of replacements: their names, their writers' locks, and
// the next replacement into a folder, which removes those of writers that
// were killed inside their write, never one whose writer lives (whatever
// its pid, this process included), nor a file some other program named
// alike.
#include "utils/filesystem/TemporaryFiles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "logging/LogTestSupport.hpp"
#include "support/NonRegularFiles.hpp"
#include "support/StoppedWriter.hpp"
#include "utils/filesystem/FileOutput.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the file holds exactly `expected`; told briefly, since the
// contents are large.
::testing::AssertionResult holds(const fs::path& p, const std::string& expected) {
  const std::string bytes = bytesOf(p);
  if (bytes == expected) return ::testing::AssertionSuccess();
  std::size_t same = 0;
  while (same < bytes.size() && same < expected.size() && bytes[same] == expected[same]) ++same;
  return ::testing::AssertionFailure() << p << " holds " << bytes.size() << " bytes, not the " << expected.size()
                                       << " expected; they differ from byte " << same << " on";
}

std::vector<std::string> namesInFolder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The process's file mode mask, read without changing it.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// The name form: what temporaryFileName gives is a temporary's name, and
// nothing else is, down to the last byte.
TEST(TemporaryFiles, TheNameFormIsExact) {
  constexpr long kLimit = 32768;
  EXPECT_EQ(temporaryFileName("image.elf", 4711, 3), ".image.elf.tmp-4711-3");
  // A long name is cut to 32 bytes at a character boundary.
  const std::string wide = "\xc3\xa4" + std::string(40, 'n');
  const std::string cut = temporaryFileName(std::string(31, 'a') + wide, 12, 0);
  EXPECT_EQ(cut, "." + std::string(31, 'a') + ".tmp-12-0");
  const std::string made[] = {
      temporaryFileName("image.elf", 4711, 3),         cut,
      temporaryFileName(std::string(200, 'b'), 99, 7), temporaryFileName("a.tmp-1-2", 5, 6),  // the last mark counts
      temporaryFileName("x", kLimit - 1, UINT_MAX),    temporaryFileName("x", 1, 0),
  };
  for (const std::string& name : made) EXPECT_TRUE(isTemporaryFileName(name, kLimit)) << name;

  const std::string others[] = {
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
      ".a.tmp-12-+1",
      ".a.tmp--12-1",
      ".a.tmp- 12-1",
      ".a.tmp-12- 1",
      ".a.tmp-12-1 ",
      ".a.tmp-12-1-2",
      ".a.tmp-" + std::to_string(kLimit) + "-0",  // not below the pid limit
      ".a.tmp-2147483648-0",                      // above INT_MAX
      ".a.tmp-99999999999-1",
      ".a.tmp-12-4294967296",  // a count beyond an unsigned
      ".a.tmp-12-99999999999999999999",
      "." + std::string(33, 'c') + ".tmp-12-0",  // more than 32 bytes of a name before the mark
  };
  for (const std::string& name : others) EXPECT_FALSE(isTemporaryFileName(name, kLimit)) << name;
  // The system's own bound: a pid of its range, and nothing beyond it.
  const long limit = systemPidLimit();
  EXPECT_GT(limit, 300);
  EXPECT_LE(limit, 4 * 1024 * 1024);
  EXPECT_TRUE(isTemporaryFileName(".a.tmp-" + std::to_string(limit - 1) + "-0", limit));
  EXPECT_FALSE(isTemporaryFileName(".a.tmp-" + std::to_string(limit) + "-0", limit));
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
    EXPECT_TRUE(isTemporaryFileName(temporary.filename().string(), systemPidLimit())) << temporary;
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

// A file as a killed writer's temporary is: marked, with content, last
// changed long ago, locked by nobody; `mode` and the owner as given.
void makeEndedTemporary(const fs::path& p, mode_t mode = 0600 | kTemporaryMark, std::string_view content = "half") {
  std::ofstream(p) << content;
  ::chmod(p.c_str(), mode);
  const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

long freePid() { return testing::StoppedWriter::freePid(); }

// What the sweep removes and keeps. It removes a killed writer's temporary
// (here made as one is left) only; every entry that differs from one in a
// single point stays: a name not exactly of the library's form, a file
// without the temporary's mark or its owner's read and write bits, another
// user's, one with a second link, an empty one changed just now (a writer
// that makes its temporary by name may not have locked it yet), and what is
// no regular file. Through a link into the folder as well.
TEST(TemporaryFiles, TheSweepRemovesOnlyWhatItCanTellIsAKilledWritersTemporary) {
  testing::TempDir dir;
  const long limit = systemPidLimit();
  const std::string pid = std::to_string(freePid());
  struct Entry {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const auto regular = [](const fs::path& p) { makeEndedTemporary(p); };
  const auto unmarked = [](const fs::path& p) { makeEndedTemporary(p, 0600); };
  const std::vector<Entry> entries = {
      {".ended.dat.tmp-" + pid + "-0", regular, true},
      {".empty.dat.tmp-" + pid + "-1", [](const fs::path& p) { makeEndedTemporary(p, 0600 | kTemporaryMark, ""); },
       true},
      {".readable.tmp-" + pid + "-2", [](const fs::path& p) { makeEndedTemporary(p, 0644 | kTemporaryMark); }, true},
      // Names that only look like temporaries.
      {".data.csv.tmp-" + std::to_string(limit) + "-0", regular, false},
      {".notes.txt.tmp-20241231-1", regular, false},
      {".a.tmp-+" + pid + "-1", regular, false},
      {".a.tmp--" + pid + "-1", regular, false},
      {".a.tmp- " + pid + "-1", regular, false},
      {".a.tmp-" + pid + " -1", regular, false},
      {".a.tmp-0" + pid + "-1", regular, false},
      {".a.tmp-" + pid + "-01", regular, false},
      {".a.tmp-" + pid + "-+1", regular, false},
      {".a.tmp-2147483648-0", regular, false},
      {".a.tmp-18446744073709551617-0", regular, false},
      {".a.tmp-" + pid + "-4294967296", regular, false},
      {".a.tmp-" + pid + "-1-2", regular, false},
      {".a.tmp-" + pid, regular, false},
      {"a.tmp-" + pid + "-1", regular, false},
      // Named as temporaries, but no temporary of a writer.
      {".backup.tmp-2024-12", unmarked, false},
      {".mode000.tmp-" + pid + "-0", [](const fs::path& p) { makeEndedTemporary(p, 0000); }, false},
      {".marked000.tmp-" + pid + "-0", [](const fs::path& p) { makeEndedTemporary(p, kTemporaryMark); }, false},
      {".other.tmp-" + pid + "-0",
       [](const fs::path& p) {
         makeEndedTemporary(p);
         if (::geteuid() == 0) (void)!::chown(p.c_str(), 12345, 12345);
       },
       ::geteuid() != 0},
      {".twice.tmp-" + pid + "-0",
       [](const fs::path& p) {
         makeEndedTemporary(p);
         fs::create_hard_link(p, p.parent_path() / "second-name");
       },
       false},
      {".young.tmp-" + pid + "-0",
       [](const fs::path& p) {
         std::ofstream(p).close();
         ::chmod(p.c_str(), 0600 | kTemporaryMark);
       },
       false},
      {".fifo.tmp-" + pid + "-0", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600 | kTemporaryMark); }, false},
      {".socket.tmp-" + pid + "-0", testing::detail::makeSocket, false},
      {".link.tmp-" + pid + "-0",
       [](const fs::path& p) {
         makeEndedTemporary(p.parent_path() / "link-target");
         fs::create_symlink(p.parent_path() / "link-target", p);
       },
       false},
      {".folder.tmp-" + pid + "-0", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  std::vector<std::string> expected{"target.dat", "second-name", "link-target"};
  for (const Entry& e : entries) {
    e.make(dir.path() / e.name);
    ASSERT_TRUE(fs::exists(fs::symlink_status(dir.path() / e.name))) << e.name;
    if (!e.removed) expected.push_back(e.name);
  }
  std::sort(expected.begin(), expected.end());
  testing::TempDir elsewhere;
  fs::create_symlink(dir.path() / "target.dat", elsewhere.path() / "link.dat");

  replaceFile((elsewhere.path() / "link.dat").string(), "through the link");
  EXPECT_EQ(bytesOf(dir.path() / "target.dat"), "through the link");
  EXPECT_EQ(namesInFolder(dir.path()), expected);
  // The file the replacement made is no temporary any more: it lost the mark.
  EXPECT_EQ(fs::status(dir.path() / "target.dat").permissions() & fs::perms::sticky_bit, fs::perms::none);
}

// A writer whose temporary is locked is alive, whatever its pid says: one in
// a pid namespace of its own (whose pid is nobody's here), and one whose
// main thread has ended (a process that looks like a zombie from outside).
// A save into the folder meanwhile, from here or from another namespace,
// keeps its temporary, and once it goes on its save is whole.
TEST(TemporaryFiles, ALiveWritersTemporaryStaysWhateverItsPidSays) {
  using Host = testing::StoppedWriter::Host;
  const std::string image(1 << 20, 'i');
  const long pid = freePid();
  ASSERT_GT(pid, 0);
  struct Case {
    const char* what;
    Host writer;
    bool sweepFromNamespace;
  };
  const Case cases[] = {
      {"a writer in a pid namespace of its own, a save here", Host::ownPidNamespace, false},
      {"a writer here, a save in a pid namespace of its own", Host::process, true},
      {"a writer whose main thread ended, a save here", Host::threadOfEndedMain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path target = dir.path() / "victim.xml";
    const fs::path other = dir.path() / "other.xml";
    std::ofstream(target) << "old";
    testing::StoppedWriter writer(
        ".tmp-", [&] { replaceFile(target.string(), image); }, c.writer, pid);
    if (!writer.cannot().empty()) GTEST_SKIP() << "this process may not run a writer so: " << writer.cannot();
    const fs::path temporary = writer.stoppedIn();
    ASSERT_FALSE(temporary.empty()) << "the writer did not stop inside its write";
    if (c.sweepFromNamespace) {
      testing::StoppedWriter save(
          "no such name", [&] { replaceFile(other.string(), "other"); }, Host::ownPidNamespace, pid);
      if (!save.cannot().empty()) GTEST_SKIP() << "this process may not run a writer so: " << save.cannot();
      EXPECT_EQ(save.outcome(), "saved");
    } else {
      replaceFile(other.string(), "other");
    }
    EXPECT_EQ(bytesOf(other), "other");
    EXPECT_TRUE(fs::exists(temporary)) << "a live writer's temporary was removed";
    EXPECT_EQ(bytesOf(target), "old");
    EXPECT_EQ(writer.resume(), "saved");
    EXPECT_TRUE(holds(target, image));
    EXPECT_EQ(namesInFolder(dir.path()), (std::vector<std::string>{"other.xml", "victim.xml"}));
  }
}

// Two writers of one file, each with the same pid in a pid namespace of its
// own (so their temporaries take the same name), stopped inside their
// writes, and between them a save of another file into the folder from a
// third process. The first one's save, once it goes on, is whole: a save
// never renames another writer's half-written file into place.
TEST(TemporaryFiles, TwoWritersOfOneNameAndASaveBetweenLeaveNoCutFile) {
  using Host = testing::StoppedWriter::Host;
  const long pid = freePid();
  ASSERT_GT(pid, 0);
  testing::TempDir dir;
  const fs::path target = dir.path() / "t.xml";
  std::ofstream(target) << "old";
  const std::string first(1 << 20, 'a');
  const std::string second(1 << 20, 'b');
  testing::StoppedWriter a(
      ".tmp-", [&] { replaceFile(target.string(), first); }, Host::ownPidNamespace, pid);
  if (!a.cannot().empty()) GTEST_SKIP() << "this process may not run a writer so: " << a.cannot();
  ASSERT_FALSE(a.stoppedIn().empty()) << "the first writer did not stop inside its write";
  {
    testing::StoppedWriter c("no such name", [&] { replaceFile((dir.path() / "c.xml").string(), "c"); });
    EXPECT_EQ(c.outcome(), "saved");
  }
  testing::StoppedWriter b(
      ".tmp-", [&] { replaceFile(target.string(), second); }, Host::ownPidNamespace, pid);
  ASSERT_FALSE(b.stoppedIn().empty()) << "the second writer did not stop inside its write";
  EXPECT_NE(b.stoppedIn(), a.stoppedIn());
  EXPECT_EQ(a.resume(), "saved");
  EXPECT_TRUE(holds(target, first));
  b.kill();
  EXPECT_TRUE(holds(target, first));
}

// Right before its rename a writer checks that its temporary's name still
// names its own file: when another process removed it, or put a file of
// its own under the name, the save fails with its reason, the old file
// stays and the other file is left alone.
TEST(TemporaryFiles, AWriterWhoseTemporaryWasTakenFailsAndKeepsTheOldFile) {
  for (const bool putAnother : {false, true}) {
    SCOPED_TRACE(putAnother ? "another file under the name" : "the name removed");
    testing::TempDir dir;
    const fs::path target = dir.path() / "settings.xml";
    std::ofstream(target) << "old";
    testing::StoppedWriter writer(".tmp-", [&] { replaceFile(target.string(), std::string(4096, 'n')); });
    const fs::path temporary = writer.stoppedIn();
    ASSERT_FALSE(temporary.empty()) << "the writer did not stop inside its write";
    fs::remove(temporary);
    if (putAnother) std::ofstream(temporary) << "another's";
    EXPECT_EQ(writer.resume(), "failed Failed to replace file '" + target.string() +
                                   "': Its temporary file was removed or replaced by another process.");
    EXPECT_EQ(bytesOf(target), "old");
    if (putAnother) {
      EXPECT_EQ(bytesOf(temporary), "another's");
    } else {
      EXPECT_FALSE(fs::exists(temporary));
    }
  }
}

// Where the file system makes no unnamed file, the temporary is made by its
// name and locked at once: the save is whole, leaves nothing behind, and the
// new file has the mode a new file gets, without the temporary's mark.
TEST(TemporaryFiles, WithoutUnnamedFilesATemporaryIsMadeByItsName) {
  static const FileWriteCalls calls{
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      [](int fd, const void* data, std::size_t n, off_t offset) { return ::pwrite(fd, data, n, offset); },
      [](int fd) { return ::fsync(fd); },
      [](int fd) { return ::close(fd); },
      [](int folder, const char* name, int flags, mode_t mode) { return ::openat(folder, name, flags, mode); },
      [](int, const char*, int, mode_t) {
        errno = EOPNOTSUPP;
        return -1;
      },
  };
  const FileWriteCalls* previous = installFileWriteCalls(&calls);
  testing::TempDir dir;
  const fs::path made = dir.path() / "new.dat";
  const fs::path replaced = dir.path() / "old.dat";
  std::ofstream(replaced) << "old";
  ::chmod(replaced.c_str(), 0640);
  replaceFile(made.string(), "new");
  replaceFile(replaced.string(), "replaced");
  installFileWriteCalls(previous);
  EXPECT_EQ(bytesOf(made), "new");
  EXPECT_EQ(bytesOf(replaced), "replaced");
  struct stat s {};
  ASSERT_EQ(::stat(made.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0644u & ~currentUmask());
  ASSERT_EQ(::stat(replaced.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0640u);
  EXPECT_EQ(namesInFolder(dir.path()), (std::vector<std::string>{"new.dat", "old.dat"}));
}

// In a forked child: runs vq-compile on the example program into `output`
// (its own output to /dev/null); the descriptor `ended` stays open in it
// until it ends. Exits 127 when it cannot be run.
[[noreturn]] void execCompile(const std::string& output, int ended) {
  const std::string kwargs = std::string("{\"wavepath\": \"") + VQ_EXAMPLES_FOLDER + "\"}";
  const std::string source = std::string(VQ_EXAMPLES_FOLDER) + "/blink.zarmo";
  ::dup2(ended, 100);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::dup2(null, 2);
  ::execl(VQ_COMPILE_PROGRAM, VQ_COMPILE_PROGRAM, source.c_str(), "VRXGEN", output.c_str(), kwargs.c_str(),
          static_cast<char*>(nullptr));
  ::_exit(127);
}

// Runs vq-compile on the example program into `output`: whether it wrote
// the image, waiting at most 30 seconds.
bool compileInto(const fs::path& output) {
  int ended[2];
  if (::pipe2(ended, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) execCompile(output.string(), ended[1]);
  ::close(ended[1]);
  pollfd p{ended[0], POLLIN, 0};
  const bool done = child > 0 && ::poll(&p, 1, 30000) == 1;
  ::close(ended[0]);
  if (child <= 0) return false;
  if (!done) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  return done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// vq-compile has its own copy of the rule (it uses only the public
// header): over one table of entries, named after its output and after a
// file of the library, both remove the same ones, which are exactly the
// killed writers' temporaries with names of the library's form.
TEST(TemporaryFiles, TheLibraryAndVqCompileRemoveTheSameEntries) {
  const long limit = systemPidLimit();
  const std::string pid = std::to_string(freePid());
  const auto marked = [](const fs::path& p) { makeEndedTemporary(p); };
  struct Row {
    std::string suffix;
    std::function<void(const fs::path&)> make;
    bool ended;  // made as a killed writer's temporary is
  };
  std::vector<Row> rows;
  for (const std::string& suffix : {pid + "-0",
                                    pid + "-4294967295",
                                    std::to_string(limit - 1) + "-99",
                                    std::string("1-0"),
                                    "+" + pid + "-0",
                                    "-" + pid + "-0",
                                    " " + pid + "-0",
                                    pid + " -0",
                                    "0" + pid + "-0",
                                    pid + "-00",
                                    pid + "-+0",
                                    pid + "-0 ",
                                    std::string("2147483648-0"),
                                    std::string("18446744073709551617-0"),
                                    std::to_string(limit) + "-0",
                                    pid + "-4294967296",
                                    pid + "-0-1",
                                    pid,
                                    pid + "-",
                                    std::string("0-0"),
                                    std::string("20241231-1")}) {
    rows.push_back({suffix, marked, true});
  }
  const std::string named = pid + "-";
  rows.push_back({named + "1", [](const fs::path& p) { makeEndedTemporary(p, 0600); }, false});
  rows.push_back({named + "2", [](const fs::path& p) { makeEndedTemporary(p, 0000); }, false});
  rows.push_back({named + "3",
                  [](const fs::path& p) {
                    makeEndedTemporary(p);
                    fs::create_hard_link(p, p.string() + ".second");
                  },
                  false});
  rows.push_back({named + "4",
                  [](const fs::path& p) {
                    std::ofstream(p).close();
                    ::chmod(p.c_str(), 0600 | kTemporaryMark);
                  },
                  false});
  rows.push_back({named + "5", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, false});
  rows.push_back({named + "6",
                  [](const fs::path& p) {
                    makeEndedTemporary(p.string() + ".target");
                    fs::create_symlink(p.string() + ".target", p);
                  },
                  false});
  rows.push_back({named + "7", [](const fs::path& p) { fs::create_directory(p); }, false});

  testing::TempDir library;
  testing::TempDir program;
  for (const Row& row : rows) {
    row.make(library.path() / (".index.tmp-" + row.suffix));
    row.make(program.path() / (".out.elf.tmp-" + row.suffix));
  }
  replaceFile((library.path() / "index").string(), "index");
  ASSERT_TRUE(compileInto(program.path() / "out.elf")) << "vq-compile did not write its image";
  for (const Row& row : rows) {
    const bool byLibrary = !fs::exists(fs::symlink_status(library.path() / (".index.tmp-" + row.suffix)));
    const bool byProgram = !fs::exists(fs::symlink_status(program.path() / (".out.elf.tmp-" + row.suffix)));
    EXPECT_EQ(byLibrary, byProgram) << "'" << row.suffix << "': the library " << (byLibrary ? "removed" : "kept")
                                    << " it, vq-compile " << (byProgram ? "removed" : "kept") << " it";
    EXPECT_EQ(byLibrary, row.ended && isTemporaryFileName(".x.tmp-" + row.suffix, limit)) << "'" << row.suffix << "'";
  }
}

// In a user namespace that maps no user, the process runs as the overflow
// uid, and every file of an owner the namespace does not map reads as owned
// by that uid too: its own and another user's dead temporaries in a shared
// folder look alike. The library and vq-compile, run there, keep both; run
// as the owner outside, the library removes its own only.
TEST(TemporaryFiles, AProcessThatRunsAsTheOverflowUidRemovesNoTemporary) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const std::string pid = std::to_string(freePid());
  const bool root = ::geteuid() == 0;
  const std::vector<std::string> own{".index.tmp-" + pid + "-0", ".out.elf.tmp-" + pid + "-0"};
  const std::vector<std::string> others{".index.tmp-" + pid + "-1", ".out.elf.tmp-" + pid + "-1"};
  for (const std::string& name : own) makeEndedTemporary(dir.path() / name, 0644 | kTemporaryMark);
  if (root) {
    for (const std::string& name : others) {
      makeEndedTemporary(dir.path() / name, 0644 | kTemporaryMark);
      ASSERT_EQ(::chown((dir.path() / name).c_str(), 12345, 12345), 0) << std::strerror(errno);
    }
  }

  int ended[2];
  ASSERT_EQ(::pipe2(ended, O_CLOEXEC), 0);
  const std::string output = (dir.path() / "out.elf").string();
  const pid_t child = ::fork();
  if (child == 0) {
    // Tells the test how far it came: 'n' no namespace could be made, 'm'
    // the user is mapped after all, 's' the library swept (and vq-compile
    // runs next); the write end stays open in vq-compile until it ends.
    if (::unshare(CLONE_NEWUSER) != 0) {
      (void)!::write(ended[1], "n", 1);
      ::_exit(0);
    }
    if (::geteuid() != systemOverflowUid()) {
      (void)!::write(ended[1], "m", 1);
      ::_exit(0);
    }
    try {
      replaceFile((dir.path() / "index").string(), "index");
    } catch (...) {
      // Files of an unmapped user cannot be made; the sweep came first.
    }
    (void)!::write(ended[1], "s", 1);
    execCompile(output, ended[1]);
  }
  ASSERT_GT(child, 0);
  ::close(ended[1]);
  std::string said;
  for (;;) {
    pollfd p{ended[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) break;
    char c = 0;
    if (::read(ended[0], &c, 1) != 1) break;
    said += c;
  }
  ::close(ended[0]);
  int status = 0;
  if (said.find('s') == std::string::npos) ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  if (said == "n") GTEST_SKIP() << "this process may not make a user namespace";
  if (said == "m") GTEST_SKIP() << "a new user namespace maps this user here";
  ASSERT_EQ(said, "s") << "the process in the user namespace did not finish";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127) << "vq-compile did not run";

  for (const std::string& name : own) EXPECT_TRUE(fs::exists(dir.path() / name)) << name << " was removed";
  if (root) {
    for (const std::string& name : others) EXPECT_TRUE(fs::exists(dir.path() / name)) << name << " was removed";
  }
  // The same sweep as the owner: its own dead temporary goes, another's stays.
  replaceFile((dir.path() / "index").string(), "index");
  EXPECT_FALSE(fs::exists(dir.path() / own[0]));
  if (root) {
    EXPECT_TRUE(fs::exists(dir.path() / others[0]));
  }
}

}  // namespace
}  // namespace vantrel
