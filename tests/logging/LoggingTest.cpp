/*
 * Runs the logging library from start to stop and checks what comes out on the console, in the log
 * files and in the counters. Logging state belongs to the process, so what one test leaves behind
 * (threshold, chosen directory, a running session) would reach the next. The fixtures therefore
 * stop logging in TearDown, and LoggingInDir also resets the threshold. Tests follow one path:
 * start into a directory, write records as temporaries that end with their statement, then read
 * back captured stderr or the files. The tests on LogDirectoryChoice run in a temporary working
 * directory, because the library may fall back to creating its log directory there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogFiles.hpp"
#include "logging/LogTestSupport.hpp"
#include "logging/Logging.hpp"

namespace vantrel::logging {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::LoggingGuard;
using vantrel::testing::readLines;
using vantrel::testing::readLogLines;
using vantrel::testing::ScopedEnv;
using vantrel::testing::TempDir;

// A prefix no other test run uses, so default directories under /tmp do not
// collide.
std::string uniquePrefix(const char* stem) { return std::string(stem) + std::to_string(::getpid()); }

// An empty file gives an empty string, so a format check on it fails with a readable message
// instead of calling back() on an empty vector.
std::string lastLineOf(const fs::path& file) {
  const auto lines = readLines(file);
  return lines.empty() ? std::string() : lines.back();
}

// Must stay the first test of the file so that it sees the state at load.
TEST(LoggingOffAtLoad, RecordsStayClosedAndNothingIsCreated) {
  // Streaming into a closed record has to be harmless, since callers write to records without
  // asking first whether logging is on. The fatal record here must not raise a counter either: all
  // seven stay at zero.
  EXPECT_FALSE(isLoggingOn());
  LogRecord record(fatal);
  EXPECT_FALSE(record.isOpen());
  record << "ignored " << 42;
  EXPECT_EQ(currentLogFile(), fs::path());
  EXPECT_EQ(recordCounts(), (std::array<std::uint64_t, 7>{}));
}

TEST(LoggingSeverity, NamesAndOutOfRangeValues) {
  // The names cover 0 to 6. Values on either side, such as -1 and 7, print as empty text, which is
  // why a line of unnamed severity carries "[]".
  const std::pair<int, const char*> cases[] = {{0, "trace"}, {1, "debug"}, {2, "info"}, {3, "status"}, {4, "warning"},
                                               {5, "error"}, {6, "fatal"}, {7, ""},     {-1, ""},      {1000, ""}};
  for (const auto& [value, name] : cases) {
    std::ostringstream os;
    os << static_cast<Severity>(value);
    EXPECT_EQ(os.str(), name) << value;
  }
}

TEST(LoggingStart, DefaultDirectoryForUserAndRecordFormat) {
  LoggingGuard guard;
  // A user name of this process's own: another run of the suite beside this
  // one gets a directory of its own.
  const std::string name = uniquePrefix("alice");
  // The default directory is built from the prefix and USER: in process 4711 USER becomes
  // alice4711 and the directory /tmp/vqAPILog_alice4711.
  ScopedEnv user("USER", name.c_str());
  const fs::path dir = "/tmp/vqAPILog_" + name;
  // Has to be read before the start, which creates the directory. A directory that was there
  // already keeps its own mode and content, so the mode check and the final removal are both
  // skipped for it.
  const bool existed = fs::exists(dir);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(startDefaultLogging("vqAPI"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Compared as a whole, so a second announcement or any other text on stdout fails the test.
  EXPECT_EQ(out, "Will log to directory '" + dir.string() + "'\n");
  EXPECT_TRUE(isLoggingOn());

  if (!existed) {
    struct stat st {};
    // lstat does not follow links, so the mode checked belongs to the entry in /tmp itself.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    // The mask cuts off the file type bits; what remains must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // The temporary ends at the semicolon, and the line must be in the file by then, because the
  // file is read back below with logging still on.
  LogRecord(warning) << "hello " << 7;
  const fs::path file = currentLogFile();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.parent_path(), dir);
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(vqAPI_\d{8}_\d{5}\.log)"))) << file;
  // The time has a colon after the hour but a dot before the seconds, as in 12:34.56.000123. The
  // thread name fills 15 characters: "main" is followed by 11 blanks. It appears without a call of
  // setThreadName because the thread that starts logging gets this name.
  const std::regex format(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}\.\d{2}\.\d{6} \[0x[0-9a-f]{16}/main           \] \[\d+\] \[warning\] hello 7)");
  EXPECT_TRUE(std::regex_match(lastLineOf(file), format)) << lastLineOf(file);

  // Logging ends before the directory is removed, so no file is in use there any more.
  stopLogging();
  if (!existed) fs::remove_all(dir);
}

// Gives a test its own directory. TearDown runs before temp_ is destroyed, so logging has stopped
// by the time the directory object goes away.
class LoggingInDir : public ::testing::Test {
 protected:
  void TearDown() override {
    stopLogging();
    // Stopping does not stand in for this reset: several tests write status records without
    // setting a threshold, and a leftover warning threshold would swallow their lines.
    setSeverityThreshold(status);
  }
  TempDir temp_;
  const fs::path& dir() const { return temp_.path(); }
};

// A console line has the same fields as a file line except the date. The expression must match all
// of stderr including the newline, so one record gives exactly one line.
TEST_F(LoggingInDir, ConsoleLineFormatAndThreadIdentifier) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(startLogging("vqT", dir().string(), false));
  LogRecord(status) << "to the console";
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::ostringstream tid;
  tid << "0x" << std::hex;
  // A stream width holds for the next output only, so it is set after "0x" and directly before the
  // number. An id of 0x7f12 becomes 0x0000000000007f12.
  tid.width(16);
  tid.fill('0');
  tid << static_cast<std::uint64_t>(::pthread_self());
  const std::regex format(R"(\d{2}:\d{2}\.\d{2}\.\d{6} \[)" + tid.str() +
                          R"(/main           \] \[\d+\] \[status\] to the console\n)");
  EXPECT_TRUE(std::regex_match(err, format)) << err;
  EXPECT_TRUE(currentLogFile().empty());  // no file sink without fileLog
}

TEST_F(LoggingInDir, ThresholdsFilterSinksButStatisticsCountEverything) {
  ASSERT_TRUE(startLogging("vqT", dir().string(), true));
  // One call moves both sinks, as the two getters confirm.
  setSeverityThreshold(warning);
  EXPECT_EQ(consoleThreshold(), warning);
  EXPECT_EQ(fileThreshold(), warning);
  ::testing::internal::CaptureStderr();
  LogRecord(info) << "below";
  LogRecord(warning) << "at";
  LogRecord(fatal) << "above";
  // Below every threshold used here, so it reaches no sink. It has no counter of its own, yet it
  // still takes a line id.
  LogRecord(static_cast<Severity>(-1)) << "negative";
  // One above fatal (6), so it filters all named severities; the unnamed 9 further down still
  // passes.
  setSeverityThreshold(static_cast<Severity>(7));
  LogRecord(fatal) << "named severities filtered";
  LogRecord(static_cast<Severity>(9)) << "unnamed";
  const std::string err = ::testing::internal::GetCapturedStderr();

  const auto lines = readLines(currentLogFile());
  // Six records are written and three get through: "at", "above" and "unnamed".
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[warning] at"), std::string::npos);
  EXPECT_NE(lines[1].find("[fatal] above"), std::string::npos);
  EXPECT_NE(lines[2].find("[] unnamed"), std::string::npos);
  EXPECT_EQ(err.find("below"), std::string::npos);
  EXPECT_EQ(err.find("negative"), std::string::npos);
  EXPECT_NE(err.find("[] unnamed"), std::string::npos);

  // The exact values need counters that carry nothing over from earlier tests. Filtered records
  // count too: "below" gives info its 1, and fatal reaches 2 although its second record was
  // filtered. The severities -1 and 9 add to no counter.
  const auto counts = recordCounts();
  EXPECT_EQ(counts[info], 1u);
  EXPECT_EQ(counts[warning], 1u);
  EXPECT_EQ(counts[fatal], 2u);
  EXPECT_EQ(counts[trace] + counts[debug] + counts[status] + counts[error], 0u);

  // LineID counts every opened record, so the file shows gaps.
  std::smatch m1, m2;
  const std::regex lineId(R"(\] \[(\d+)\] \[)");
  // The matches point into the strings in lines, so lines has to stay unchanged while m1, m2 and
  // m3 are in use.
  ASSERT_TRUE(std::regex_search(lines[0], m1, lineId));
  ASSERT_TRUE(std::regex_search(lines[1], m2, lineId));
  EXPECT_EQ(std::stoul(m2[1]) - std::stoul(m1[1]), 1u);
  std::smatch m3;
  ASSERT_TRUE(std::regex_search(lines[2], m3, lineId));
  // If "above" has id n, "negative" takes n+1, the filtered fatal n+2 and "unnamed" n+3.
  EXPECT_EQ(std::stoul(m3[1]) - std::stoul(m2[1]), 3u);
}

TEST_F(LoggingInDir, RepeatedStartsNeverDuplicateLines) {
  ::testing::internal::CaptureStdout();
  // A start while logging is on must replace or keep the sinks, not add a second set; otherwise
  // the record below would appear two or three times.
  ASSERT_TRUE(startLogging("vqT", dir().string(), true));
  ASSERT_TRUE(startLogging("vqT", dir().string(), true));
  ASSERT_TRUE(startDefaultLogging("vqT"));  // the last chosen directory is dir()
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStderr();
  LogRecord(error) << "exactly once";
  const std::string err = ::testing::internal::GetCapturedStderr();

  const auto lines = readLogLines(dir(), "vqT");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("exactly once"), std::string::npos);
  // Equal first and last positions mean that the text occurs at most once. Both are also equal
  // when it is missing, so the next check is needed as well.
  EXPECT_EQ(err.find("exactly once"), err.rfind("exactly once"));
  EXPECT_NE(err.find("exactly once"), std::string::npos);
  EXPECT_EQ(recordCounts()[error], 1u);

  // A start into another directory moves the file log there.
  TempDir other;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(startLogging("vqT", other.path().string(), true));
  // The directory is announced because it changed, and again exactly once.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Will log to directory '" + other.path().string() + "'\n");
  LogRecord(error) << "moved";
  // The move leaves the old directory as it was: its one line stays and nothing is added.
  EXPECT_EQ(readLogLines(dir(), "vqT").size(), 1u);
  const auto moved = readLogLines(other.path(), "vqT");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0].find("moved"), std::string::npos);
}

TEST_F(LoggingInDir, StopSwitchesOffAndStartsAgain) {
  ASSERT_TRUE(startLogging("vqT", dir().string(), true));
  LogRecord(status) << "first";
  stopLogging();
  EXPECT_FALSE(isLoggingOn());
  // Even the highest named severity gives a closed record after a stop.
  EXPECT_FALSE(LogRecord(fatal).isOpen());
  stopLogging();  // a second stop changes nothing
  ASSERT_TRUE(startLogging("vqT", dir().string(), true));
  LogRecord(status) << "second";
  stopLogging();
  const auto lines = readLogLines(dir(), "vqT");
  // The second session must not overwrite what the first one wrote.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("first"), std::string::npos);
  EXPECT_NE(lines[1].find("second"), std::string::npos);
}

TEST_F(LoggingInDir, PrunesToTheNewest512Files) {
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 600; ++i) {
    const fs::path file = dir() / ("vqAPI_old_" + std::to_string(i) + ".log");
    std::ofstream(file) << "x";
    // File i is 1000 - i hours old, from 1000 hours for 0 down to 401 for 599. Steps of an hour
    // keep the order clear however coarse the file system's time stamps are.
    fs::last_write_time(file, now - std::chrono::hours(1000 - i));  // higher i is newer
  }
  // Does not begin with the prefix, so pruning must neither count nor remove it.
  std::ofstream(dir() / "other.log") << "kept";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(startLogging("vqAPI", dir().string(), true));
  ::testing::internal::GetCapturedStdout();

  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    // Leaves out other.log and any file of the session itself, whose name begins with "vqAPI_" but
    // not with "vqAPI_old_".
    if (name.rfind("vqAPI_old_", 0) != 0) continue;
    ++count;
    // The stem "vqAPI_old_" is 10 characters long, and stoi stops at the dot: "vqAPI_old_88.log"
    // gives 88. With 600 files and a limit of 512, numbers 0 to 87 go.
    EXPECT_GE(std::stoi(name.substr(10)), 88) << name;  // the 88 oldest are gone
  }
  EXPECT_EQ(count, 512u);
  EXPECT_TRUE(fs::exists(dir() / "other.log"));
}

TEST_F(LoggingInDir, RotatesAtSizeAndContinuesTheCounter) {
  // The counter goes on from the highest one found, even under another day's name: after 00041
  // comes 00042.
  std::ofstream(dir() / "vqT_20000101_00041.log") << "from an earlier run\n";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(startLogging("vqT", dir().string(), true));
  ::testing::internal::GetCapturedStdout();
  setSeverityThreshold(warning);  // keep the console quiet
  // With the header a line takes roughly 280 bytes, so some 360 records fill a file of 102400
  // bytes.
  const std::string payload(200, 'p');
  LogRecord(warning) << payload;
  const fs::path first = currentLogFile();
  EXPECT_NE(first.filename().string().find("_00042.log"), std::string::npos) << first;
  while (currentLogFile() == first) LogRecord(warning) << payload;
  // The loop ends with the very record that opened this file, so that record is its only line.
  const fs::path second = currentLogFile();
  EXPECT_NE(second.filename().string().find("_00043.log"), std::string::npos) << second;
  const auto firstSize = fs::file_size(first);
  // The extra 1 is the newline, which readLines does not return.
  const auto lineSize = readLines(second).front().size() + 1;
  EXPECT_LT(firstSize, 102400u);
  // Rotation comes before the write that would reach the limit. A file of 102300 bytes is closed
  // when a line of 280 arrives, since 102580 is not below 102400; the file itself stays under the
  // limit.
  EXPECT_GE(firstSize + lineSize, 102400u);
  EXPECT_EQ(readLines(second).size(), 1u);
  EXPECT_TRUE(fs::exists(dir() / "vqT_20000101_00041.log"));
}

TEST_F(LoggingInDir, ThreadNames) {
  ASSERT_TRUE(startLogging("vqT", dir().string(), true));
  setThreadName("ignored");  // the starting thread is already "main"
  LogRecord(status) << "from main";
  std::thread([] {
    // Twenty letters, cut to the first 15, so the line shows "abcdefghijklmno".
    setThreadName("abcdefghijklmnopqrst");
    // The first name of a thread stays; later calls are ignored.
    setThreadName("second");
    LogRecord(status) << "long";
  }).join();
  std::thread([] {
    // An empty name counts as a name: the field holds 15 blanks, not the "unnamed_thread" of a
    // thread that never set one.
    setThreadName("");
    LogRecord(status) << "empty";
  }).join();
  std::thread([] { LogRecord(status) << "unnamed"; }).join();

  // Each thread is joined before the next one starts, which fixes the order of the lines.
  const auto lines = readLines(currentLogFile());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("/main           ] "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("/abcdefghijklmno] "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("/               ] "), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("/unnamed_thread ] "), std::string::npos) << lines[3];
}

TEST_F(LoggingInDir, ConcurrentRecordsStayWholeWithUniqueLineIds) {
  ASSERT_TRUE(startLogging("vqT", dir().string(), true));
  setSeverityThreshold(warning);
  constexpr int kPerThread = 300;
  // Each record repeats one letter 50 times, so text of two threads mixed into one line breaks the
  // pattern below.
  auto writer = [](char tag) {
    for (int i = 0; i < kPerThread; ++i) LogRecord(warning) << std::string(50, tag) << i;
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  const auto lines = readLogLines(dir(), "vqT");
  // Neither a lost nor a split record is allowed: two threads of 300 records give exactly 600
  // lines.
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  const std::regex whole(R"(.*\] \[(\d+)\] \[warning\] (a{50}|b{50})\d+)");
  std::set<unsigned long> ids;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    ids.insert(std::stoul(m[1]));
  }
  // The set drops repeated ids, so equal sizes mean that no id was given out twice.
  EXPECT_EQ(ids.size(), lines.size());
}

class LogDirectoryChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = uniquePrefix("vqDirTest");
    oldCwd_ = fs::current_path();
    fs::current_path(cwd_.path());
  }
  // The working directory is left before cwd_ is destroyed. The error code keeps a failed removal
  // from throwing out of the teardown.
  void TearDown() override {
    stopLogging();
    fs::current_path(oldCwd_);
    std::error_code ec;
    for (const auto& p : cleanup_) fs::remove_all(p, ec);
  }
  std::string prefix_;
  fs::path oldCwd_;
  TempDir cwd_;
  // Paths under /tmp that the test may create. They are added before they are created, so they are
  // removed even when an assertion ends the test early. For a symbolic link, remove_all deletes
  // the link and not its target.
  std::vector<fs::path> cleanup_;
};

TEST_F(LogDirectoryChoice, UserVariableShapesTheDefault) {
  {
    // Without USER the name ends in "Log"; an empty USER, tested below, still adds the underscore.
    ScopedEnv user("USER", nullptr);
    const fs::path expected = "/tmp/" + prefix_ + "Log";
    cleanup_.push_back(expected);
    EXPECT_EQ(logDirectory(prefix_, ""), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_TRUE(fs::is_empty(expected));  // the write probe left nothing behind
  }
  {
    ScopedEnv user("USER", "");
    const fs::path expected = "/tmp/" + prefix_ + "Log_";
    cleanup_.push_back(expected);
    EXPECT_EQ(logDirectory(prefix_, ""), expected);
  }
}

TEST_F(LogDirectoryChoice, RegularFileInTheWayFallsBackToTheLocalDirectory) {
  ScopedEnv user("USER", "bob");
  const fs::path blocked = "/tmp/" + prefix_ + "Log_bob";
  cleanup_.push_back(blocked);
  std::ofstream(blocked) << "not a directory";
  ::testing::internal::CaptureStderr();
  // Logging is off here, so the warning has to reach stderr without a running session.
  const fs::path dir = logDirectory(prefix_, "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The fallback carries the prefix but not the user name.
  EXPECT_EQ(dir, cwd_.path() / (prefix_ + "Log"));
  EXPECT_NE(err.find("Warning: Could not create directory '\"" + blocked.string() +
                     "\"'. Will try to log into the local directory.\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::is_regular_file(blocked));
}

TEST_F(LogDirectoryChoice, RefusesASymbolicLinkOrAForeignDirectory) {
  ASSERT_TRUE(startLogging("vqConsoleOnly", "", false));  // error records reach the console
  TempDir target;
  {
    ScopedEnv user("USER", "mallory");
    const fs::path link = "/tmp/" + prefix_ + "Log_mallory";
    cleanup_.push_back(link);
    // The target is a directory this process can write to, so a plain write probe would succeed;
    // only a check of the link itself leads to the refusal.
    fs::create_directory_symlink(target.path(), link);
    ::testing::internal::CaptureStderr();
    const fs::path dir = logDirectory(prefix_, "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dir, cwd_.path() / (prefix_ + "Log"));
    EXPECT_NE(err.find("[error] Refusing to log into directory \"" + link.string() + "\": it is a symbolic link."),
              std::string::npos)
        << err;
    // Not even the probe file may pass through the link.
    EXPECT_TRUE(fs::is_empty(target.path()));
  }
  // Giving a directory to another user takes root rights, so this part is skipped for ordinary
  // users. Root could write there anyway, which leaves the owner as the only ground for refusal.
  if (::geteuid() == 0) {
    ScopedEnv user("USER", "eve");
    const fs::path foreign = "/tmp/" + prefix_ + "Log_eve";
    cleanup_.push_back(foreign);
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
    ::testing::internal::CaptureStderr();
    const fs::path dir = logDirectory(prefix_, "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dir, cwd_.path() / (prefix_ + "Log"));
    EXPECT_NE(err.find("it is owned by another user."), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(foreign));
  }
}

// A refused default directory must not come back as a trusted one: after the
// default was refused and the local fallback failed too, the next start
// (which passes back the directory the library chose) checks it again.
TEST_F(LogDirectoryChoice, RefusedDefaultIsCheckedAgainOnTheNextStart) {
  TempDir target;
  ScopedEnv user("USER", "trudy");
  const fs::path link = "/tmp/" + prefix_ + "Log_trudy";
  cleanup_.push_back(link);
  fs::create_directory_symlink(target.path(), link);
  // A working directory that no longer exists: the local fallback fails.
  const fs::path gone = cwd_.path() / "gone";
  fs::create_directory(gone);
  // Entered first and removed afterwards, since a directory that is gone cannot be entered.
  fs::current_path(gone);
  fs::remove(gone);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The start succeeds without a usable directory, because the console part works on its own.
  ASSERT_TRUE(startLogging(prefix_, "", true));
  EXPECT_TRUE(currentLogFile().empty());
  ASSERT_TRUE(startDefaultLogging(prefix_));
  LogRecord(error) << "must not reach the link's target";
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(currentLogFile().empty()) << currentLogFile();
  EXPECT_TRUE(fs::is_empty(target.path()));
  // No file log means no announcement, in either of the two starts.
  EXPECT_EQ(out.find("Will log to directory"), std::string::npos) << out;
  fs::current_path(cwd_.path());
}

TEST_F(LogDirectoryChoice, UnwritableGivenDirectoryHasNoFallback) {
  ::testing::internal::CaptureStderr();
  // /proc exists but takes no new files, even from root. A directory named by the caller is not
  // replaced by another one: the result is an empty path.
  const fs::path dir = logDirectory(prefix_, "/proc");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(dir.empty());
  EXPECT_NE(err.find("Warning: Could not access directory '\"/proc\"'. Will not be able to create the log file.\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(cwd_.path() / (prefix_ + "Log")));
}

TEST_F(LogDirectoryChoice, GivenDirectoryIsCreatedWithParentsAndRemembered) {
  TempDir base;
  const fs::path wanted = base.path() / "a" / "b";
  // The call alone makes the directory the remembered one, without a start; the default start
  // below then uses it instead of one under /tmp.
  EXPECT_EQ(logDirectory(prefix_, wanted.string()), wanted);
  EXPECT_TRUE(fs::is_directory(wanted));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(startDefaultLogging(prefix_));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Will log to directory '" + wanted.string() + "'\n");
}

TEST_F(LogDirectoryChoice, FailedFilePartKeepsConsoleLogging) {
  ::testing::internal::CaptureStderr();
  // True although the file part failed, so callers cannot take the result as proof that a log file
  // exists.
  EXPECT_TRUE(startLogging(prefix_, "/proc", true));
  LogRecord(error) << "still on the console";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(currentLogFile().empty());
  EXPECT_NE(err.find("[error] still on the console"), std::string::npos) << err;
}

}  // namespace
}  // namespace vantrel::logging
