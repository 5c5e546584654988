/*
 * Checks the path of an error from its number to the text a user sees. Codes are looked up in a
 * table and folded into classes, and exceptions build their messages from that table. VQ_THROW
 * attaches function, file and line, which formatExceptionMessage and the log records later read
 * back. The Barrier tests share a running log, because exceptionBarrier both returns a code and,
 * for some failures, writes an error record that the tests count. Expected locations depend on
 * this source's own path and on __LINE__, so the lines around a throw must stay together.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/exception_ptr.hpp>

#include "api/common/ErrorCodes.hpp"
#include "api/common/VQException.hpp"
#include "logging/LogTestSupport.hpp"

namespace vantrel {
namespace {

using vantrel::testing::LoggingGuard;
using vantrel::testing::readLogLines;
using vantrel::testing::TempDir;

TEST(ErrorCodeTable, HoldsExactly63EntriesWithTheirTexts) {
  // The exact size catches an entry added by mistake, which the spot checks below would miss.
  // Adding a code on purpose means changing this number as well.
  EXPECT_EQ(errorCodeTable().size(), 63u);
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x0000, "Success (no error)"},
      {0x4000, "Warning (general)"},
      {0x4003, "Value or node not found"},
      {0x4005, "Keyword could not be resolved"},
      {0x8000, "Error (general)"},
      {0x8002, "Memory allocation failed"},
      {0x800D, "Command timed out"},
      {0x8013, "Attempt to set a read-only node"},
      {0x8014, "Device is not visible to the server"},
      {0x8020, "Attempt to get a write-only node"},
      {0x801D, "The maximum number of allowed simultaneous sessions (32) exceeded. Ensure unused sessions are closed"},
      {0x801F, "Invalid argument received"},
      {0x9000, "No NACK error - this may indicate a problem in FW or SW, please report"},
      {0x900B,
       "Received out-of-sequence frame (may never be reported if we keep the agreement, that the entire vector "
       "transfer has to be ACKed in case its first frame was ACKed)"},
      {0x9013,
       "The requested action could not be executed for an unknown reason (e.g. filesystem access error on ELF "
       "upload, or device update, broken link to update server...)"},
      {0x9015, "The device is busy processing the current request"},
      {0x9101, "NACK without payload"},
      {0x9102, "Too many pending downstream blocks - should not result in error, please report"},
      // Codes without an entry.
      {0x4004, "Unknown error code"},
      {0x8021, "Unknown error code"},
      {0x9016, "Unknown error code"},
      {0x9100, "Unknown error code"},
      {0xFFFFFFFF, "Unknown error code"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(errorCodeMessage(code), text) << std::hex << code;
  // The references stay the same objects for the life of the process.
  EXPECT_EQ(&errorCodeMessage(0x8000), &errorCodeMessage(0x8000));
  // Codes without an entry share one text object, so a lookup of an unknown code must not build a
  // new string or add to the table.
  EXPECT_EQ(&errorCodeMessage(0x4004), &errorCodeMessage(0x8021));
}

TEST(ErrorCodeTable, EveryCodeOfTheRangesIsPresent) {
  // Both ends are included: 33 codes here and 22 in the next loop, which makes 55 of the 63
  // entries.
  for (std::uint32_t code = 0x8000; code <= 0x8020; ++code) EXPECT_EQ(errorCodeTable().count(code), 1u) << code;
  for (std::uint32_t code = 0x9000; code <= 0x9015; ++code) EXPECT_EQ(errorCodeTable().count(code), 1u) << code;
}

TEST(ErrorCodeBase, FoldsIntoThreeClasses) {
  // The class goes by range and not by table entry: 0x4004 has no text but still folds to 0x4000.
  // Success is 0 alone, 0x4005 is the upper end of the warnings, and numbers outside, even small
  // ones such as 1, count as errors.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0},           {0x4000, 0x4000}, {0x4004, 0x4000}, {0x4005, 0x4000}, {0x4006, 0x8000},
      {0x8000, 0x8000}, {0x8021, 0x8000}, {0x9000, 0x8000}, {1, 0x8000},      {0x3FFF, 0x8000},
  };
  for (const auto& [code, base] : cases) EXPECT_EQ(errorCodeBase(code), base) << std::hex << code;
}

TEST(ClientExceptionMessages, ComposedFromNameCodeAndTableText) {
  const ApiSampleLossException sampleLoss("x");
  // The message prints the code in decimal: 0x8021 is 32768 + 33 = 32801. The table has no entry
  // for it, so the fallback text appears in the middle.
  EXPECT_STREQ(sampleLoss.what(),
               "VQAPISampleLossException with status code: 32801 - Unknown error code. Extended information: x");
  EXPECT_EQ(sampleLoss.getCode(), 0x8021);

  // Without extended information the form differs: a full stop, not " - ", separates the code from
  // the table text, and the text ends with a full stop.
  EXPECT_STREQ(ApiTimeoutException().what(), "VQAPITimeoutException with status code: 32781. Command timed out.");

  const ApiNotFoundException notFound("/dev1/x");
  EXPECT_EQ(notFound.getCode(), 0x4003);
  EXPECT_STREQ(notFound.what(),
               "VQAPINotFoundException with status code: 16387 - Value or node not found. Extended information: "
               "Path '/dev1/x'.");

  // This exception takes its code from the caller, and the code need not be in the table: 0x9200
  // is printed as 37376 with the fallback text.
  const ApiServerException server(0x9200, "boom");
  EXPECT_EQ(server.getCode(), 0x9200);
  EXPECT_STREQ(server.what(),
               "VQAPIServerException with status code: 37376 - Unknown error code. Extended information: boom");

  EXPECT_EQ(ApiInvalidKeywordException("k").getCode(), 0x4005);
  EXPECT_EQ(ApiTypeMismatchException("/p").getCode(), 0x801C);
  EXPECT_EQ(ApiInternalException().getCode(), 0x800F);
  EXPECT_EQ(ApiLengthException("l").getCode(), 0x8010);
  EXPECT_EQ(ApiConnectionException().getCode(), 0x800C);
  // Shares 0x800C with the connection exception above, so the code alone cannot tell the two
  // apart.
  EXPECT_EQ(ApiLevelException().getCode(), 0x800C);
  EXPECT_STREQ(ApiCommandException().what(),
               "VQAPICommandException with status code: 32782. Command failed internally.");
  EXPECT_EQ(VQInternalException("i").getCode(), 0x800F);
  EXPECT_EQ(VQException().getCode(), 0x8000);
  // The default text is the bare class name, without a code or table text.
  EXPECT_STREQ(VQSocketException().what(), "VQSocketException");
}

// A separate function gives the test a known name to look for. Inside a TEST body the recorded
// function would be the one gtest generates.
void raiseFromHere() { VQ_THROW(VQTimeoutException("too slow")); }

TEST(Raising, RecordsPlainFunctionNameFileAndLineAndClones) {
  boost::exception_ptr captured;
  try {
    raiseFromHere();
  } catch (...) {
    captured = boost::current_exception();
  }
  // An empty pointer must not be rethrown, so the test has to stop here when the capture failed.
  ASSERT_TRUE(captured);
  try {
    boost::rethrow_exception(captured);  // the clone keeps the full type
  } catch (const VQTimeoutException& e) {
    // get_error_info gives null when the detail is absent, and the next line dereferences it, so
    // this must be an ASSERT.
    ASSERT_NE(boost::get_error_info<boost::throw_function>(e), nullptr);
    EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(e), "raiseFromHere");
    // Only the file name is searched for, because the folders in front of it depend on how the
    // compiler was called.
    EXPECT_NE(std::string(*boost::get_error_info<boost::throw_file>(e)).find("ErrorCodesTest.cpp"), std::string::npos);
    EXPECT_GT(*boost::get_error_info<boost::throw_line>(e), 0);
  }
}

// Starts logging into a temporary folder before each test, with the startup output on stdout
// captured and dropped. The tests count error records from 0.
class Barrier : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(logging::startLogging("vqT", dir_.path().string(), true));
    ::testing::internal::GetCapturedStdout();
    logging::setSeverityThreshold(logging::fatal);  // keep the console quiet; the file sink filters too
  }
  std::uint64_t errorRecords() const { return logging::recordCounts()[logging::error]; }
  LoggingGuard guard_;
  TempDir dir_;
};

TEST_F(Barrier, SuccessLeavesTheTextUntouched) {
  std::string text = "previous";
  // On success the barrier must return 0 and must not clear the text, so a caller cannot take an
  // unchanged text for an error message.
  EXPECT_EQ(exceptionBarrier([] {}, &text), 0);
  EXPECT_EQ(text, "previous");
  EXPECT_EQ(errorRecords(), 0u);
}

TEST_F(Barrier, ClientExceptionGivesItsCodeWithoutALogRecord) {
  std::string text;
  // Client exceptions are an expected outcome for the caller: the barrier hands over code and text
  // but adds no error record.
  EXPECT_EQ(exceptionBarrier([] { VQ_THROW(ApiNotFoundException("/a")); }, &text), 0x4003);
  EXPECT_EQ(text, ApiNotFoundException("/a").what());
  EXPECT_EQ(errorRecords(), 0u);
}

TEST_F(Barrier, OtherFailuresAreLoggedAndMapped) {
  struct Case {
    // std::function lets one array hold callables of different types. The last case is an empty
    // one: calling it throws std::bad_function_call, which must take the ordinary std::exception
    // route.
    std::function<void()> work;
    std::int32_t code;
    std::string text;
    std::string head;
  };
  // std::bad_alloc is itself a std::exception, so its own code 0x8002 and head appear only if it
  // is handled before the general case. The library's what() supplies the expected texts, since
  // their wording differs between implementations.
  const Case cases[] = {
      {[] { VQ_THROW(VQInternalException("inner trouble")); }, 0x800F, "inner trouble", "Caught VQException:\n"},
      {[] { throw std::bad_alloc(); }, 0x8002, std::bad_alloc().what(), "Caught std::bad_alloc exception:\n"},
      {[] { throw std::runtime_error("std failure"); }, 0x8000, "std failure", "Caught std exception:\n"},
      {[] { throw 42; }, 0x8000, "Unknown error", "Caught unknown exception:\n"},
      {std::function<void()>(), 0x8000, std::bad_function_call().what(), "Caught std exception:\n"},
  };
  // SetUp left the threshold at fatal, which would hold back the error records that are read below
  // from stderr and from the file.
  logging::setSeverityThreshold(logging::trace);
  std::uint64_t expectedRecords = 0;
  for (const auto& c : cases) {
    std::string text;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exceptionBarrier(c.work, &text), c.code) << c.head;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, c.text);
    // The counter rises before the comparison, so each failure must add exactly one record: 1
    // after the first case, 5 after the last.
    EXPECT_EQ(errorRecords(), ++expectedRecords);
    EXPECT_NE(err.find("[error] " + c.head), std::string::npos) << err;
  }
  // The VQException record carries Boost's diagnostic text with the location.
  const auto file = readLogLines(dir_.path(), "vqT");
  std::string all;
  for (const auto& line : file) all += line + "\n";
  EXPECT_NE(all.find("inner trouble"), std::string::npos);
  EXPECT_NE(all.find("ErrorCodesTest.cpp"), std::string::npos);
  // A null text pointer is allowed.
  EXPECT_EQ(exceptionBarrier([] { throw 1; }, nullptr), 0x8000);
}

// The path that a displayed location must show for this source. It has to change if the file is
// moved or renamed.
std::string thisFileBelowRoot() { return "tests/api/common/ErrorCodesTest.cpp"; }

TEST(FormatExceptionMessage, MessageAndLocation) {
  EXPECT_EQ(formatExceptionMessage(VQException("plain")), "Exception: plain");

  VQException lineless("no line");
  // A line of -1 means that no usable location is known, so the "Source:" part is left out
  // although a file is present.
  lineless << boost::throw_file("x.cpp") << boost::throw_line(-1);
  EXPECT_EQ(formatExceptionMessage(lineless), "Exception: no line");

  int line = 0;
  try {
    // The expected line is the one right after this, so nothing may be put between it and
    // VQ_THROW.
    line = __LINE__ + 1;
    VQ_THROW(VQAPIException("located"));
  } catch (const VQException& e) {
    EXPECT_EQ(formatExceptionMessage(e),
              "Exception: located\nSource: " + thisFileBelowRoot() + ":" + std::to_string(line));
  }
}

TEST(FormatExceptionMessage, RendersTheInnermostNestedException) {
  int line = 0;
  boost::exception_ptr inner;
  try {
    // As above, this names the line of the throw directly below.
    line = __LINE__ + 1;
    VQ_THROW(VQIOException("inner"));
  } catch (...) {
    inner = boost::current_exception();
  }
  // The middle and outer exceptions are built and not thrown, so they carry no location. The one
  // in the result can therefore come only from the inner exception.
  VQAPIException middle("middle");
  middle << boost::errinfo_nested_exception(inner);
  VQException outer("outer");
  // copy_exception stores a copy, so middle must already hold its nested exception at this point.
  // The chain is then outer, middle, inner, and just the last one's text is shown.
  outer << boost::errinfo_nested_exception(boost::copy_exception(middle));
  EXPECT_EQ(formatExceptionMessage(outer),
            "Exception: inner\nSource: " + thisFileBelowRoot() + ":" + std::to_string(line));

  VQException withStd("outer");
  // A plain std exception carries no Boost details, so its text appears without a source line.
  withStd << boost::errinfo_nested_exception(boost::copy_exception(std::runtime_error("std inner")));
  EXPECT_EQ(formatExceptionMessage(withStd), "Exception: std inner");

  boost::exception_ptr intPtr;
  try {
    // An int has neither a what() nor Boost details, so the fixed placeholder stands for it.
    throw 7;
  } catch (...) {
    intPtr = boost::current_exception();
  }
  VQException withInt("outer");
  withInt << boost::errinfo_nested_exception(intPtr);
  EXPECT_EQ(formatExceptionMessage(withInt), "Exception: <unknown exception type>");
}

TEST(FormatExceptionMessage, DescentStopsAfter512Levels) {
  // The chain is built from the inside out, since each exception must hold the finished one below
  // it. Level 600 is the innermost.
  boost::exception_ptr current = boost::copy_exception(VQException("level 600"));
  for (int level = 599; level >= 1; --level) {
    VQException e("level " + std::to_string(level));
    e << boost::errinfo_nested_exception(current);
    current = boost::copy_exception(e);
  }
  VQException top("level 0");
  top << boost::errinfo_nested_exception(current);
  // The top is level 0 and each step down adds one, so 512 steps end at level 512. That level's
  // text is shown although 88 more lie below it. The limit keeps the work bounded for very long
  // chains.
  EXPECT_EQ(formatExceptionMessage(top), "Exception: level 512");
}

TEST(SourcePathForDisplay, ResolvesDotsAndDropsTheClimbOutOfTheBuildFolder) {
  struct Case {
    const char* file;
    const char* expected;
  };
  // Each ".." removes the folder before it. In "./src/api/../../../src/a.cpp" the first two remove
  // api and src, and the third finds nothing left and is dropped, which gives "src/a.cpp". An
  // absolute path keeps its root or drive, so a climb above it stops there: "C:/../x.cpp" becomes
  // "C:/x.cpp".
  const Case cases[] = {
      // A source compiled by its mapped name.
      {"./src/api/x.cpp", "src/api/x.cpp"},
      // As a unity file in <build>/src/api names its source, mapped.
      {"./src/api/../../../src/a.cpp", "src/a.cpp"},
      // The same unity file as a compiler cache names it (relative to the
      // build folder).
      {"src/api/../../../../src/a.cpp", "src/a.cpp"},
      {"../../src/a.cpp", "src/a.cpp"},
      {"gen/./b.cpp", "gen/b.cpp"},
      // Outside both folders: the absolute name stays.
      {"/usr/include/boost/x.hpp", "/usr/include/boost/x.hpp"},
      {"/usr/include/../lib/x.hpp", "/usr/lib/x.hpp"},
      {"/../x.cpp", "/x.cpp"},
      {"/a/..", "/"},
      {"C:/root/x.cpp", "C:/root/x.cpp"},
      {"C:/root/gen/../x.cpp", "C:/root/x.cpp"},
      {"C:/../x.cpp", "C:/x.cpp"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::sourcePathForDisplay(c.file), c.expected) << c.file;
  }
}

}  // namespace
}  // namespace vantrel
