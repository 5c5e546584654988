/*
 * Checks that paths split at slashes alone, with empty pieces dropped, and that the tokens point
 * into the caller's text instead of owning a copy.
 */
#include "io/protocol/session/broker/pathindex/PathTokens.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

std::vector<std::string> tokens(std::string_view path) {
  std::vector<std::string> result;
  for (const PathTokenView& token : tokenizePath(path)) result.emplace_back(token.get());
  return result;
}

TEST(TokenizePathTest, SplitsAtSlashesOnly) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},           {"/", {}},
      {"///", {}},        {"/a//b/", {"a", "b"}},
      {"a\\b", {"a\\b"}}, {"/dev8/Demods/0/rate", {"dev8", "Demods", "0", "rate"}},
      {"x", {"x"}},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(tokens(path), expected) << path;
}

TEST(TokenizePathTest, TokensAreViewsIntoTheText) {
  const std::string path = "/dev1/demods";
  auto seq = tokenizePath(path);
  auto it = seq.begin();
  // One past the start, behind the leading slash. The text must therefore outlive its tokens,
  // which is why it is a named variable here.
  EXPECT_EQ(it->get().data(), path.data() + 1);
  EXPECT_EQ((*it).get().size(), 4u);
  // Post-increment must leave the copy on "dev1" while the iterator itself moves to "demods".
  auto copy = it++;
  EXPECT_EQ(copy->get(), "dev1");
  EXPECT_EQ(it->get(), "demods");
  EXPECT_EQ(++it, seq.end());
  EXPECT_TRUE(tokenizePath("//").empty());
  EXPECT_FALSE(seq.empty());
}

}  // namespace
}  // namespace vantrel
