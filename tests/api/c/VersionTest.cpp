/*
 * Checks the C API's version texts and revision, its list of implementations, its reader of memory
 * files and its debug log. Returned result codes are compared with 0 or with one exact error code,
 * so a changed code fails here even when the call still refuses its input. The memory-file tests
 * share a fixture that writes small input files and removes them after each test. The log tests
 * work on logging state of the whole process, and each stops the log before reading its files back
 * from a folder named after the process id.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "logging/LogFiles.hpp"
#include "logging/LogTestSupport.hpp"
#include "logging/Logging.hpp"

#include "vqAPI.h"

TEST(ApiVersion, ReportsVersionRevisionAndBuildIdentifier) {
  const char* version = nullptr;
  ASSERT_EQ(vqAPIGetVersion(&version), 0u);
  EXPECT_STREQ(version, "23.02");

  uint32_t revision = 0;
  ASSERT_EQ(vqAPIGetRevision(&revision), 0u);
  EXPECT_EQ(revision, 230241338u);

  const char* hash = nullptr;
  ASSERT_EQ(vqAPIGetCommitHash(&hash), 0u);
  ASSERT_NE(hash, nullptr);
  ASSERT_EQ(std::strlen(hash), 40u);
  // Upper-case digits fail too. The null and length asserts come first because strlen and this
  // loop read through the pointer.
  for (const char* p = hash; *p; ++p) {
    EXPECT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) << hash;
  }
}

// Both texts are the library's own, the same for every call and every
// handle: a handle's end lets neither go.
TEST(ApiVersion, TheTextsStayWhileTheLibraryIsLoaded) {
  const char* version = nullptr;
  const char* hash = nullptr;
  ASSERT_EQ(vqAPIGetVersion(&version), 0u);
  ASSERT_EQ(vqAPIGetCommitHash(&hash), 0u);
  // Copies of the characters, taken before a handle exists, so that the contents can still be
  // compared after it is destroyed.
  const std::string versionCopy = version;
  const std::string hashCopy = hash;
  VQConnectionProxy* handle = nullptr;
  ASSERT_EQ(vqAPIInit(&handle), 0u);
  ASSERT_EQ(vqAPIDestroy(handle), 0u);
  const char* again = nullptr;
  ASSERT_EQ(vqAPIGetVersion(&again), 0u);
  // Compares addresses, as both sides are plain pointers: the call must hand out the same storage
  // again. The std::string comparisons at the end check the characters instead.
  EXPECT_EQ(again, version);
  ASSERT_EQ(vqAPIGetCommitHash(&again), 0u);
  EXPECT_EQ(again, hash);
  EXPECT_EQ(versionCopy, version);
  EXPECT_EQ(hashCopy, hash);
}

TEST(ApiVersion, NullOutputIsInvalidArgument) {
  EXPECT_EQ(vqAPIGetVersion(nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIGetRevision(nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIGetCommitHash(nullptr), 0x801Fu);
}

TEST(ApiImplementations, ListFitsExactlyIntoNamePlusZero) {
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  // The name has 10 characters, so a size of 10 lacks room for the closing zero and 11 is the
  // smallest that passes.
  EXPECT_EQ(vqAPIListImplementations(buffer, 10), 0x8010u);
  EXPECT_EQ(buffer[0], 'x') << "a refused list leaves the buffer as it was";
  ASSERT_EQ(vqAPIListImplementations(buffer, 11), 0u);
  EXPECT_STREQ(buffer, "vqAPI_Core");
  // Filled with 'x' again so that the zeros expected in bytes 10 to 15 can only come from the
  // call, which clears the rest of the size it was given.
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(vqAPIListImplementations(buffer, 16), 0u);
  EXPECT_STREQ(buffer, "vqAPI_Core");
  for (int i = 10; i < 16; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  EXPECT_EQ(vqAPIListImplementations(nullptr, 16), 0x801Fu);
  // A size of 0 with a valid buffer counts as too short, not as a null argument.
  EXPECT_EQ(vqAPIListImplementations(buffer, 0), 0x8010u);
}

// Named, not anonymous: the tests derive from the fixture, and a unity build
// includes this file.
namespace version_test {

// Gives each test input files of its own: the process id keeps parallel test processes apart, and
// the number of files written so far keeps the files of one test apart.
class MemFile : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& path : files_) std::filesystem::remove(path);
  }
  std::string write(const std::string& content) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("vqapi_mem_" + std::to_string(::getpid()) + "_" + std::to_string(files_.size()) + ".mem");
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path.string();
  }
  std::vector<std::filesystem::path> files_;
};

}  // namespace version_test
using version_test::MemFile;

TEST_F(MemFile, ReadsAddressedBytesAndCountsTheExtent) {
  std::uint8_t buffer[32];
  // A non-zero fill shows which bytes the call clears.
  std::memset(buffer, 0x55, sizeof buffer);
  std::int32_t count = -1;
  // The address is hexadecimal: @10 is offset 16, so ab and cd land at 16 and 17, and the text
  // after // is ignored. The count is the extent from offset 0, 16 + 2 = 18, not the two bytes
  // read. All other bytes of the buffer become 0, before and after the data.
  ASSERT_EQ(ReadMEMFile(write("@10 ab cd // x\n").c_str(), buffer, sizeof buffer, &count), 0u);
  EXPECT_EQ(count, 18);
  for (int i = 0; i < 32; ++i) {
    const std::uint8_t expected = i == 16 ? 0xAB : i == 17 ? 0xCD : 0;
    EXPECT_EQ(buffer[i], expected) << i;
  }
  EXPECT_EQ(ReadMEMFile(write("@10 ab").c_str(), buffer, sizeof buffer, nullptr), 0u) << "count may be null";
}

TEST_F(MemFile, Failures) {
  std::uint8_t buffer[32];
  std::int32_t count = 0;
  // Address 20 is offset 32, the first one past a buffer of 32 bytes.
  EXPECT_EQ(ReadMEMFile(write("@20 ff").c_str(), buffer, sizeof buffer, &count), 0x8010u);
  // 'g' is no hexadecimal digit, which gives a code different from that of data that does not fit.
  EXPECT_EQ(ReadMEMFile(write("ag").c_str(), buffer, sizeof buffer, &count), 0x800Eu);
  EXPECT_EQ(ReadMEMFile("/nonexistent/dir/file.mem", buffer, sizeof buffer, &count), 0x8011u);
  // A null file name gives the same code as a file that cannot be opened, while a null buffer has
  // its own.
  EXPECT_EQ(ReadMEMFile(nullptr, buffer, sizeof buffer, &count), 0x8011u);
  EXPECT_EQ(ReadMEMFile(write("00").c_str(), nullptr, 32, &count), 0x801Fu);
}

// Joins the contents of all regular files below the directory. The order of the files is
// unspecified, so search the result for single texts only. A missing directory throws, which fails
// the test.
std::string readDirectory(const std::filesystem::path& directory) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The first vqAPISetDebugLevel of a process starts the log in the folder
// "/tmp/vqAPILog_" followed by the user name (the variable USER), in files
// "vqAPI_<date>_<number>.log", and names the folder on the standard output.
// It must be the process's first start of the log (ctest runs each test in
// a process of its own; in file order it runs before the test below).
TEST(ApiDebugLog, TheFirstStartLogsIntoTheUsersFolderBelowTmp) {
  namespace logging = vantrel::logging;
  const std::string user = "vqapi_place" + std::to_string(::getpid());
  // Must be set before the first vqAPISetDebugLevel, which takes the folder's name from it.
  const vantrel::testing::ScopedEnv variable("USER", user.c_str());
  const std::filesystem::path directory = "/tmp/vqAPILog_" + user;
  ::testing::internal::CaptureStdout();
  vqAPISetDebugLevel(4);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Will log to directory '" + directory.string() + "'\n");
  // A record at the threshold itself, 4 at level 4, is written.
  vqAPIWriteDebugLog(4, "where the log goes");
  const std::filesystem::path file = logging::currentLogFile();
  EXPECT_EQ(file.parent_path(), directory);
  EXPECT_EQ(file.filename().string().rfind("vqAPI_", 0), 0u) << file;
  logging::stopLogging();
  logging::setSeverityThreshold(logging::status);
  EXPECT_NE(readDirectory(directory).find("where the log goes"), std::string::npos);
  std::error_code ignored;
  // With an error code, a failed clean-up does not throw and so does not fail the test.
  std::filesystem::remove_all(directory, ignored);
}

TEST(ApiDebugLog, ThresholdDecidesWhatIsWritten) {
  namespace logging = vantrel::logging;
  const auto directory = std::filesystem::temp_directory_path() / ("vqapi_log_" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  // The default start of vqAPISetDebugLevel reuses the directory of the last
  // start, which keeps this test's files out of the shared log directory.
  ASSERT_TRUE(logging::startLogging("vqAPI", directory.string(), true));

  vqAPISetDebugLevel(4);
  EXPECT_EQ(logging::fileThreshold(), logging::warning);
  EXPECT_EQ(logging::consoleThreshold(), logging::warning);
  vqAPIWriteDebugLog(1, "below the threshold");
  // Level 5 lies above the threshold of 4 and must reach the file, while 1 lies below it and must
  // not.
  vqAPIWriteDebugLog(5, "an error record");
  // A null text must be survived; nothing is expected of the file for it.
  vqAPIWriteDebugLog(5, nullptr);
  logging::stopLogging();

  const std::string written = readDirectory(directory);
  EXPECT_NE(written.find("an error record"), std::string::npos) << written;
  EXPECT_EQ(written.find("below the threshold"), std::string::npos) << written;
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}
