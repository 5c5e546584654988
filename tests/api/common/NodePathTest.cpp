/*
 * Checks how text becomes a node path: folded to lower case, scanned for illegal characters,
 * repaired at both ends and tested for misplaced dots. Rejections are compared by their full
 * message, which also shows how far the text had been changed when the check failed. Repairs are
 * not errors and leave only debug records. A list of paths applies the same rules to each part
 * between commas.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "logging/LogTestSupport.hpp"

namespace vantrel {
namespace {

using vantrel::testing::LoggingGuard;
using vantrel::testing::readLogLines;
using vantrel::testing::TempDir;

// The message of the exception a construction raises, or "" when it passes.
std::string failureOf(const std::string& text) {
  // An illegal path must raise exactly this exception type; others escape and fail the calling
  // test. The recorded function name shows that the constructor itself raised it.
  try {
    NodePath path(text);
    return "";
  } catch (const VQIllegalPathException& e) {
    EXPECT_EQ(e.getCode(), 0x8000);
    EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(e), "NodePath");
    return e.what();
  }
}

TEST(NodePath, NormalisesLegalPaths) {
  // An empty text and "/" both mean the root, while a lone "*" gets no leading "/". Otherwise a
  // missing "/" is added in front and one at the end is removed.
  const std::pair<const char*, const char*> cases[] = {
      {"/DEV1234/Demods/0/Rate", "/dev1234/demods/0/rate"},
      {"dev1234/sigouts/0/on/", "/dev1234/sigouts/0/on"},
      {"", "/"},
      {"*", "*"},
      {"/", "/"},
      {"/dev1234/demods/0/sample.x", "/dev1234/demods/0/sample.x"},
      {"/a/b.c.d", "/a/b.c.d"},
      {"/dev1/*/x_y", "/dev1/*/x_y"},
      {"x.y", "/x.y"},
      {"dev1.x/", "/dev1.x"},  // the trailing "/" goes before the dot check
  };
  for (const auto& [in, out] : cases) {
    // The two lines go through different constructors and accessors, which must agree.
    EXPECT_EQ(NodePath(in).str(), out) << in;
    EXPECT_EQ(NodePath(std::string(in)).asString(), out) << in;
  }
}

TEST(NodePath, RejectsIllegalPathsWithExactMessages) {
  // The messages show the order of the steps. Case is folded first, so "/DEV1/x " is reported in
  // lower case. "/dev1/x//" is refused for its "//" and not shortened. The dot check comes after
  // the repairs, so "dev1.x/y/" is reported as '/dev1.x/y'.
  const std::pair<const char*, const char*> cases[] = {
      {"/dev1234//demods", "Path: '/dev1234//demods' is an illegal node path. '//' is disallowed."},
      {"/dev1234/demods-0", "Path: '/dev1234/demods-0' is an illegal node path. '-' is disallowed."},
      {"/DEV1/x ", "Path: '/dev1/x ' is an illegal node path. ' ' is disallowed."},
      {"/dev1234/demods.0/sample",
       "Path: '/dev1234/demods.0/sample' is an illegal node path: Dots are only allowed in leaf nodes"},
      {"/dev1/x//", "Path: '/dev1/x//' is an illegal node path. '//' is disallowed."},
      {"//", "Path: '//' is an illegal node path. '//' is disallowed."},
      {"dev1.x/y/", "Path: '/dev1.x/y' is an illegal node path: Dots are only allowed in leaf nodes"},
  };
  for (const auto& [in, message] : cases) EXPECT_EQ(failureOf(in), message) << in;
  // A non-ASCII byte is illegal too.
  EXPECT_NE(failureOf("/dev1/\xc3\xa4").find("is disallowed."), std::string::npos);
}

TEST(NodePath, IllegalCharacterScanMatchesTheExpression) {
  // The scan must find the same leftmost match as the documented expression.
  const std::regex expression("[^a-z0-9\\/\\.\\*_]|//");
  // Some samples break both rules, so that the leftmost one must win: "//" in "/a//b-c", but "-"
  // in "/a-b//c".
  const char* samples[] = {"/a//b-c", "/a-b//c", "//", "/a/b", "/a /b", "a.b/", "/x/y//", "/-", "/a///b", "*"};
  for (const char* sample : samples) {
    std::smatch m;
    // The match refers into this string, so it must be a named object that lives as long as m is
    // used.
    const std::string text = sample;
    const bool matched = std::regex_search(text, m, expression);
    const std::string failure = failureOf(text);
    if (matched) {
      EXPECT_NE(failure.find("'" + m.str() + "' is disallowed."), std::string::npos) << sample << ": " << failure;
    } else {
      EXPECT_EQ(failure.find("is disallowed."), std::string::npos) << sample;
    }
  }
}

TEST(NodePath, RepairsAreLoggedAtDebug) {
  LoggingGuard guard;
  TempDir dir;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(logging::startLogging("vqT", dir.path().string(), true));
  ::testing::internal::GetCapturedStdout();
  logging::setSeverityThreshold(logging::trace);
  ::testing::internal::CaptureStderr();
  // Folding to lower case does not count as a repair: this path has capitals but must log nothing,
  // so both records below belong to the second path.
  NodePath clean("/DEV1234/Demods/0/Rate");
  NodePath repaired("dev1234/sigouts/0/on/");
  ::testing::internal::GetCapturedStderr();
  const auto lines = readLogLines(dir.path(), "vqT");
  // The checks below index the lines, so a wrong count has to end the test here.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[debug] Paths should start with leading '/': dev1234/sigouts/0/on/"), std::string::npos)
      << lines[0];
  // This record already shows the added leading "/", so the front is repaired before the end.
  EXPECT_NE(lines[1].find("[debug] Paths should not end with a trailing '/': /dev1234/sigouts/0/on/"),
            std::string::npos)
      << lines[1];
}

std::vector<std::string> strings(const NodePaths& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.str());
  return out;
}

TEST(NodePaths, SplitsAtEveryCommaAndJoins) {
  const NodePaths two("/a,/b");
  EXPECT_EQ(strings(two), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(two.joined(), "/a,/b");
  // Comparing addresses shows that both names give access to one stored string.
  EXPECT_EQ(&two.joined(), &two.toString());

  // The empty part between the two commas is kept and becomes the root, so the list has three
  // paths and the joined text differs from the input.
  const NodePaths withEmpty("/a,,/B/");
  EXPECT_EQ(strings(withEmpty), (std::vector<std::string>{"/a", "/", "/b"}));
  EXPECT_EQ(withEmpty.joined(), "/a,/,/b");

  const NodePaths empty("");
  // An empty text is one empty part and not an empty list. In the same way "," has an empty part
  // on each side and gives two roots.
  EXPECT_EQ(strings(empty), (std::vector<std::string>{"/"}));
  EXPECT_EQ(strings(NodePaths(",")), (std::vector<std::string>{"/", "/"}));
  EXPECT_EQ(strings(NodePaths(NodePath("/X"))), (std::vector<std::string>{"/x"}));

  try {
    NodePaths blank("/a, /b");
    FAIL() << "a blank after the comma must be rejected";
  } catch (const VQIllegalPathException& e) {
    // The blank is reported without a "/" in front, which shows that the character scan runs
    // before the leading "/" is added.
    EXPECT_STREQ(e.what(), "Path: ' /b' is an illegal node path. ' ' is disallowed.");
  }
}

TEST(NodePaths, ListWithoutPathsJoinsToRoot) {
  // A default-constructed list holds no path at all, unlike NodePaths(""), which holds the root.
  // Both join to "/", so the joined text cannot tell them apart.
  const NodePaths none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.joined(), "/");
}

}  // namespace
}  // namespace vantrel
