/*
 * Checks the string helpers for node paths: normalising, classifying wildcards, finding device
 * ids, turning wildcards into expressions, and splitting and joining. The helpers are independent
 * of one another and differ in how they treat blanks, letter case and empty pieces, so the tables
 * concentrate on those edges.
 */
#include "nodes/common/NodePathHelpers.hpp"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

namespace vantrel {
namespace {

TEST(NodePathHelpers, NormalisePathUpper) {
  // Blanks at the ends go, letters become upper case and a missing leading slash is added.
  // "//dev1//" loses one trailing slash, yet a path of slashes alone becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {" /dev1/demods/ ", "/DEV1/DEMODS"},
      {"dev1", "/DEV1"},
      {"///", ""},
      {"  ", ""},
      {"//dev1//", "//DEV1/"},
      {"/a", "/A"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalisedPathUpper(in), out) << '"' << in << '"';
}

TEST(NodePathHelpers, WildcardAndPatternTests) {
  const std::pair<std::string, bool> wildcard[] = {
      {"*", true},           {"/*", true},
      {"/dev1/*", false},    {"/dev*/x", true},
      {"/dev1/**/x", false}, {"/dev1/*/rate", true},
      {"/*/demods", true},   {"/dev1/demods/*", false},
      {"dev1/*/x", false},   {"/dev1/demods", false},
  };
  for (const auto& [path, expected] : wildcard) EXPECT_EQ(isWildcardPath(path), expected) << path;
  EXPECT_TRUE(isRootWildcard("*"));
  EXPECT_TRUE(isRootWildcard("/*"));
  EXPECT_FALSE(isRootWildcard("/dev1/*"));
  EXPECT_TRUE(isValidPathPattern(" /dev1/demods/*/RATE_x "));
  EXPECT_TRUE(isValidPathPattern(""));
  EXPECT_FALSE(isValidPathPattern("/save/dir.ectory"));
  EXPECT_FALSE(isValidPathPattern("/a b"));
  EXPECT_TRUE(containsComma("a,b"));
  EXPECT_FALSE(containsWildcard("/dev1"));
}

TEST(NodePathHelpers, DeviceIds) {
  EXPECT_TRUE(containsDeviceId("dev0"));
  EXPECT_TRUE(containsDeviceId("DEV8"));
  EXPECT_FALSE(containsDeviceId("dev"));
  EXPECT_FALSE(containsDeviceId(" dev12"));
  EXPECT_FALSE(containsDeviceId("dev12x"));
  EXPECT_FALSE(containsDeviceId("/dev1234/demods"));
  // Blanks around " dev2 " are accepted here, while containsDeviceId refuses " dev12". An empty
  // list passes, as no element fails.
  EXPECT_TRUE(allPathsContainDeviceId({"dev1", " dev2 "}));
  EXPECT_TRUE(allPathsContainDeviceId({}));
  EXPECT_FALSE(allPathsContainDeviceId({"dev1", "x"}));
  // An empty piece between two ids is tolerated, but one at either end fails the list.
  const std::pair<std::string, bool> lists[] = {
      {"dev1,dev2", true}, {"dev1,,dev2", true}, {"dev1,", false}, {"", false}, {",dev1", false}, {"dev1", true},
  };
  for (const auto& [text, expected] : lists) EXPECT_EQ(pathListContainsDeviceIds(text), expected) << text;
}

TEST(NodePathHelpers, WildcardToRegexCoversWholePaths) {
  // An inner star stands for exactly one level. With the flag set, ".*" is appended to admit
  // deeper paths, and a star at the end becomes ".*" itself.
  const auto levelOnly = wildcardToRegex("/dev1/demods/*/rate", false);
  EXPECT_EQ(levelOnly.str(), R"(/dev1/demods/[^\/]+/rate)");
  EXPECT_TRUE(regexSearch("/DEV1/demods/12/rate", levelOnly));
  EXPECT_FALSE(regexSearch("/dev1/demods/1/2/rate", levelOnly));
  EXPECT_FALSE(regexSearch("/dev1/demods/1/rate/x", levelOnly));
  EXPECT_EQ(wildcardToRegex("/dev1/demods/*/rate", true).str(), R"(/dev1/demods/[^\/]+/rate.*)");
  const auto below = wildcardToRegex("/dev1/*", true);
  EXPECT_EQ(below.str(), "/dev1/.*");
  EXPECT_TRUE(regexSearch("/dev1/a/b/c", below));
  EXPECT_FALSE(regexSearch("/dev2/a", below));
}

TEST(NodePathHelpers, PrefixesJoinsAndSplits) {
  EXPECT_EQ(stripDevicePrefix("/DEV12/demods/0"), "demods/0");
  EXPECT_EQ(stripDevicePrefix("/vq/about"), "about");
  EXPECT_EQ(stripDevicePrefix("dev12/x"), "dev12/x");
  EXPECT_TRUE(hasDevicePrefix("/Dev3/x"));
  EXPECT_FALSE(hasDevicePrefix("/dev/x"));
  EXPECT_EQ(joinPath("dev1", ""), "/dev1/");
  EXPECT_EQ(joinPath("dev1", "/x"), "/dev1/x");
  EXPECT_EQ(joinPath("dev1", "x"), "/dev1/x");
  EXPECT_EQ(splitNodeList("a, b\n,c,,\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitNodeList("").empty());
  // The leading slash yields an empty first piece, whereas empty pieces in the middle and at the
  // end are dropped.
  EXPECT_EQ(splitNodePath("/dev1//demods/0/"), (std::vector<std::string>{"", "dev1", "demods", "0"}));
  EXPECT_EQ(splitNodePath("dev1/x"), (std::vector<std::string>{"dev1", "x"}));
  EXPECT_EQ(firstPathSegment("/dev123/demods/0"), "dev123");
  // The first character is skipped without a look at it, so callers must pass a leading slash to
  // get the whole segment.
  EXPECT_EQ(firstPathSegment("dev1/x"), "ev1");
  EXPECT_EQ(firstPathSegment("/"), "");
  EXPECT_TRUE(containsDemodsBranch("/dev1/DEMODS/0/sample"));
  EXPECT_FALSE(containsDemodsBranch("/dev1/demods"));
}

TEST(NodePathHelpers, PathLevelChild) {
  const PathLevel root;
  const std::string dev = "dev1";
  // The name is passed as pointer and length, and the level is the parent's plus one: 0 for root,
  // then 1 and 2.
  const PathLevel one = PathLevel::child(root, dev.data(), dev.size());
  const PathLevel two = PathLevel::child(one, "demods", 6);
  EXPECT_EQ(one.level(), 1u);
  EXPECT_EQ(one.path(), "/dev1");
  EXPECT_EQ(two.level(), 2u);
  EXPECT_EQ(two.name(), "demods");
  EXPECT_EQ(two.path(), "/dev1/demods");
}

}  // namespace
}  // namespace vantrel
