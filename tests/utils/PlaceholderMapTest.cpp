/*
 * Checks how PlaceholderMap replaces names between dollar signs, and what it leaves as it was.
 */
#include "utils/PlaceholderMap.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(PlaceholderMapTest, FillsKnownPlaceholders) {
  PlaceholderMap map("device", "dev123");
  map.set("demod", "2");
  EXPECT_EQ(map.apply("/$device$/demods/$demod$/rate"), "/dev123/demods/2/rate");
  EXPECT_EQ(map.apply("no placeholders"), "no placeholders");
  EXPECT_EQ(map.apply("$device$$demod$"), "dev1232");
}

// An unknown name keeps its dollar signs. In "$$device$" the name read is "$device", which is not
// in the map.
TEST(PlaceholderMapTest, UnknownAndEmptyPlaceholdersStay) {
  PlaceholderMap map("device", "dev1");
  EXPECT_EQ(map.apply("/$other$/x"), "/$other$/x");
  EXPECT_EQ(map.apply("a$$b"), "a$$b");
  EXPECT_EQ(map.apply("$device"), "$device");
  // "$$device$" : the nearest "$" after at least one character closes.
  EXPECT_EQ(map.apply("$$device$"), "$$device$");
}

// A name holds one value, the last one set, and the order in which names were added does not
// change the result.
TEST(PlaceholderMapTest, SettingAgainReplacesTheValue) {
  PlaceholderMap map("index", "0");
  map.set("index", "3");
  EXPECT_EQ(map.pairs().size(), 1u);
  EXPECT_EQ(map.apply("/dev1/awgs/$index$/enable"), "/dev1/awgs/3/enable");

  PlaceholderMap a("x", "1");
  a.set("y", "2");
  PlaceholderMap b("y", "2");
  b.set("x", "1");
  EXPECT_EQ(a.apply("$x$$y$"), b.apply("$x$$y$"));
}

}  // namespace
}  // namespace vantrel
