#include <gtest/gtest.h>

#include "tovi_client/zenoh/keyexpr.hpp"

using namespace tovi_client::zenoh;

TEST(ZenohKeyExpr, Canonize) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: invalid
  } cases[] = {
      {"a/b/c", "a/b/c"},
      {"a/**/**/b", "a/**/b"},
      {"a/**/*/b", "a/*/**/b"},
      {"**/*/**/*", "*/*/**"},
      {"a/$*/b", "a/*/b"},
      {"tovi/S1/@alive", "tovi/S1/@alive"},
      {"", nullptr},
      {"/a", nullptr},
      {"a/", nullptr},
      {"a//b", nullptr},
      {"a/b*", nullptr},
      {"a/#", nullptr},
      {"a?b", nullptr},
      {"a/$x", nullptr},
  };
  for (const auto& c : cases) {
    auto r = canonize_keyexpr(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
      EXPECT_TRUE(is_canonical_keyexpr(*r));
    }
  }
  EXPECT_FALSE(is_canonical_keyexpr("a/**/**"));
}

TEST(ZenohKeyExpr, IntersectionTable) {
  struct Case {
    const char* a;
    const char* b;
    bool intersects;
  } cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"**", "x/y/z", true},
      {"a/*/c", "a/**", true},
      {"*/b", "a/*", true},
      {"a/**/c", "a/b/d/c", true},
      {"a/**/c", "a/b/d", false},
      {"**/c", "a/**", true},
      {"tovi/*/@alive", "tovi/S1/@alive", true},
      {"tovi/*/@alive", "tovi/S1/x/@alive", false},
      {"tovi/S1/**", "tovi/S1/@capability", false},
      {"tovi/S1/*", "tovi/S1/@status", false},
      {"tovi/S1/**", "tovi/S1/@node/3", false},
      {"tovi/S1/@node/*", "tovi/S1/@node/3", true},
      {"**", "@a", false},
      {"@a/**", "@a", true},
      {"tovi/**", "tovi/S1/imu/data", true},
      {"*", "**", true},
      {"**", "**", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyexpr_intersects(c.a, c.b), c.intersects) << c.a << " vs " << c.b;
    EXPECT_EQ(keyexpr_intersects(c.b, c.a), c.intersects) << c.b << " vs " << c.a;
  }
}

TEST(ZenohKeyExpr, Inclusion) {
  EXPECT_TRUE(keyexpr_includes("a/**", "a/b/*"));
  EXPECT_TRUE(keyexpr_includes("a/*", "a/b"));
  EXPECT_FALSE(keyexpr_includes("a/*", "a/**"));
  EXPECT_FALSE(keyexpr_includes("a/b", "a/*"));
  EXPECT_FALSE(keyexpr_includes("a/**", "a/@b"));
  EXPECT_TRUE(keyexpr_includes("**", "a/b/c"));
}
