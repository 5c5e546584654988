/*
 * Appends to one message list in turn and checks by return value and final content which messages
 * are kept: line and text decide, after one trailing line feed is cut. Each refused message here
 * equals the entry kept just before it.
 */
#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/zarmo/CompilerMessage.hpp"

namespace vantrel {
namespace {

using T = CompilerMessageType;

TEST(ZarmoCompilerMessage, TrailingLineFeedAndDuplicates) {
  std::vector<CompilerMessage> m;
  EXPECT_TRUE(appendCompilerMessage(m, T::error, 3, "bad\n"));
  EXPECT_FALSE(appendCompilerMessage(m, T::error, 3, "bad"));
  EXPECT_FALSE(appendCompilerMessage(m, T::warning, 3, "bad"));  // type is not compared
  EXPECT_TRUE(appendCompilerMessage(m, T::warning, 4, "bad"));
  EXPECT_TRUE(appendCompilerMessage(m, T::info, 5, "two\n\n"));  // only one line feed goes
  EXPECT_TRUE(appendCompilerMessage(m, T::info, 0, ""));
  EXPECT_FALSE(appendCompilerMessage(m, T::info, 0, "\n"));
  EXPECT_EQ(m, (std::vector<CompilerMessage>{
                   {T::error, 3, "bad"}, {T::warning, 4, "bad"}, {T::info, 5, "two\n"}, {T::info, 0, ""}}));
  // The numbers are pinned as well as the names, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(T::error), 0);
  EXPECT_EQ(static_cast<int>(T::warning), 1);
  EXPECT_EQ(static_cast<int>(T::info), 2);
}

}  // namespace
}  // namespace vantrel
