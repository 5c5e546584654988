/*
 * Checks a version record's text form, its decimal and bit packings, the reduction of oversized
 * fields and the ordering, all against fixed numbers.
 */
#include "utils/VersionRecord.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(VersionRecordTest, ClientVersionForms) {
  const VersionRecord& v = clientVersion();
  EXPECT_EQ(v.toString(), "23.2.41338");
  // Decimal packing is major * 10^7 + minor * 10^5 + build: 230000000 + 200000 + 41338.
  EXPECT_EQ(v.packed(), 230241338u);
  EXPECT_EQ(v.packedBits(), 0x1702A17Au);
  EXPECT_EQ(VersionRecord::fromPacked(230241338).toString(), "23.2.41338");
  EXPECT_EQ(VersionRecord::fromPackedBits(0x1702A17A), v);
  std::ostringstream os;
  os << v;
  EXPECT_EQ(os.str(), "23.2.41338");
}

TEST(VersionRecordTest, FieldsReducedToTheirWidth) {
  // Decimal fields keep their low two, two and five digits: 4294967295 splits into 429, 49 and
  // 67295, and 429 becomes 29.
  EXPECT_EQ(VersionRecord::fromPacked(4294967295u).toString(), "29.49.67295");
  EXPECT_EQ(VersionRecord(123, 456, 789012).packed(), 235689012u);
  EXPECT_EQ(VersionRecord(0x1FF, 0x1FF, 0x1FFFF).packedBits(), 0xFFFFFFFFu);
  const VersionRecord bits = VersionRecord::fromPackedBits(0xFFFFFFFFu);
  EXPECT_EQ(bits.major(), 255u);
  EXPECT_EQ(bits.minor(), 255u);
  EXPECT_EQ(bits.build(), 65535u);
}

TEST(VersionRecordTest, NumericOrder) {
  // Compared as text, "10" would sort before "2".
  EXPECT_TRUE(VersionRecord(23, 2, 41338) < VersionRecord(23, 10, 0));
  EXPECT_FALSE(VersionRecord(23, 10, 0) < VersionRecord(23, 2, 41338));
  EXPECT_FALSE(VersionRecord(1, 2, 3) < VersionRecord(1, 2, 3));
  EXPECT_TRUE(VersionRecord(1, 2, 3) < VersionRecord(1, 2, 4));
  EXPECT_TRUE(VersionRecord(1, 9, 9) < VersionRecord(2, 0, 0));
}

}  // namespace
}  // namespace vantrel
