/*
 * Pins down how results are copied into a caller's buffer as text, wide text or a list. An
 * incoming error code is passed through; otherwise too little room gives 0x8010 and a null buffer
 * 0x801F. The list form reports no length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/c/OutputCopy.hpp"

namespace vantrel {
namespace {

TEST(CopyStringResult, SizeRules) {
  char buffer[8];
  std::uint32_t length = 0;

  std::memset(buffer, 'x', sizeof buffer);
  // The needed size counts the closing zero: five letters give 6, so size 5 is refused and 6 is
  // just enough.
  EXPECT_EQ(copyStringResult(0, "hello", buffer, 0, &length), 0x8010u);
  EXPECT_EQ(length, 6u) << "the needed size is reported even when it does not fit";
  EXPECT_EQ(copyStringResult(0, "hello", buffer, 5, &length), 0x8010u);
  EXPECT_EQ(buffer[0], 'x');

  ASSERT_EQ(copyStringResult(0, "hello", buffer, 6, &length), 0u);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(buffer[6], 'x') << "nothing is written past the text's zero";
}

TEST(CopyStringResult, StopsAtAnEmbeddedZeroAndZeroFillsTheRest) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  std::uint32_t length = 0;
  // The explicit 5 keeps "cd" in the source string. The length is still 5 + 1 = 6, but bytes 2 to
  // 5 must all be zero.
  ASSERT_EQ(copyStringResult(0, std::string("ab\0cd", 5), buffer, 8, &length), 0u);
  EXPECT_EQ(length, 6u);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  EXPECT_EQ(buffer[6], 'x');
}

TEST(CopyStringResult, FailedCallOrNullBufferWritesNothing) {
  char buffer[8] = "abc";
  std::uint32_t length = 77;
  EXPECT_EQ(copyStringResult(0x800C, "hello", buffer, 8, &length), 0x800Cu);
  EXPECT_EQ(length, 77u);
  EXPECT_STREQ(buffer, "abc");
  // Unlike a short buffer, a null one leaves the length untouched.
  EXPECT_EQ(copyStringResult(0, "hello", nullptr, 8, &length), 0x801Fu);
  EXPECT_EQ(length, 77u);
}

TEST(CopyWideStringResult, CountsWideCharacters) {
  wchar_t buffer[4];
  std::uint32_t length = 0;
  // Sizes here are in wide characters, not bytes: three plus the zero make 4.
  EXPECT_EQ(copyWideStringResult(0, L"\u00e9t\u00e9", buffer, 3, &length), 0x8010u);
  EXPECT_EQ(length, 4u);
  ASSERT_EQ(copyWideStringResult(0, L"\u00e9t\u00e9", buffer, 4, &length), 0u);
  EXPECT_EQ(std::wstring(buffer), L"\u00e9t\u00e9");
}

TEST(CopyListResult, NeedsRoomForTheZeroAndFillsTheRest) {
  std::vector<char> buffer(8, 'x');
  EXPECT_EQ(copyListResult(0, "a,b,c", buffer.data(), 5), 0x8010u);
  EXPECT_EQ(copyListResult(0, "", buffer.data(), 0), 0x8010u);
  EXPECT_EQ(buffer[0], 'x');
  ASSERT_EQ(copyListResult(0, "a,b,c", buffer.data(), 6), 0u);
  EXPECT_STREQ(buffer.data(), "a,b,c");
  EXPECT_EQ(buffer[6], 'x');
  // Zeros run to the end of the given size, whereas the string copy stops at its needed size.
  ASSERT_EQ(copyListResult(0, "ab", buffer.data(), 8), 0u);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  EXPECT_EQ(copyListResult(0x4003, "ab", buffer.data(), 8), 0x4003u);
  EXPECT_EQ(copyListResult(0, "ab", nullptr, 8), 0x801Fu);
}

}  // namespace
}  // namespace vantrel
