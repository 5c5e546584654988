/*
 * Pins the order of naturalCompare, where runs of digits compare by value and other characters one
 * by one, and checks that NaturalLess sorts by it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "utils/NaturalOrder.hpp"

namespace vantrel {
namespace {

// Reduces a result to -1, 0 or 1, so the tests rely on its sign and not its size.
int sign(int v) { return (v > 0) - (v < 0); }

// Leading zeros do not count, so 0 does not mean the same text: "a01" equals "a1". The 30-digit
// rows do not fit 64 bits.
TEST(NaturalCompare, Table) {
  struct Case {
    std::string a, b;
    int expected;
  };
  const std::vector<Case> cases = {
      {"dev2", "dev10", -1},
      {"dev10", "dev9", 1},
      {"dev10", "dev10", 0},
      {"a1b", "a1c", -1},
      {"a01", "a1", 0},
      {"abc", "abcd", -1},
      {"", "a", -1},
      {"", "", 0},
      {"1x", "x", -1},
      {"x", "1", 1},
      {"\xC3", "a", -1},
      {"1.5", "1.10", -1},
      {"a007b", "a7c", -1},
      {"9223372036854775807", "9223372036854775806", 1},
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},
      {"n9999999999999999999", "n10000000000000000000", -1},
      {"dev", "dev0", -1},
      {"a0", "a00", 0},
      {"a0b", "a00c", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(naturalCompare(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
    // Swapped arguments must give the opposite sign, which sorting depends on.
    EXPECT_EQ(sign(naturalCompare(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(NaturalCompare, SortsDeviceIds) {
  std::vector<std::string> ids = {"dev10", "dev2", "dev100", "dev1"};
  std::sort(ids.begin(), ids.end(), NaturalLess{});
  EXPECT_EQ(ids, (std::vector<std::string>{"dev1", "dev2", "dev10", "dev100"}));
}

}  // namespace
}  // namespace vantrel
