/*
 * Checks that the version text is fixed and keeps the same address.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tovi/tovi.h"

TEST(Version, IsTheStaticReleaseText) {
  const char* v = tovi_version();
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "2026.11.23");
  EXPECT_EQ(tovi_version(), v);
}
