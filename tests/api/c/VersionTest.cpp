#include <gtest/gtest.h>

#include <cstring>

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
  for (const char* p = hash; *p; ++p) {
    EXPECT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) << hash;
  }
}

TEST(ApiVersion, NullOutputIsInvalidArgument) {
  EXPECT_EQ(vqAPIGetVersion(nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIGetRevision(nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIGetCommitHash(nullptr), 0x801Fu);
}
