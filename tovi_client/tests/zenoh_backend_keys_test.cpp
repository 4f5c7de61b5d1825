// Device keys, their parsers and the literal-key check.
#include <gtest/gtest.h>

#include "tovi_client/zenoh_backend/keys.hpp"

namespace zb = tovi_client::zenoh_backend;

TEST(ZenohKeys, BuildersSpellEveryServiceKey) {
  // Dots become underscores, and text without dots comes back unchanged.
  EXPECT_EQ(zb::sanitize_key_segment("A1.2.3"), "A1_2_3");
  EXPECT_EQ(zb::sanitize_key_segment("plain"), "plain");
  EXPECT_EQ(zb::alive_key("S1"), "tovi/S1/@alive");
  EXPECT_EQ(zb::status_key("S1"), "tovi/S1/@status");
  EXPECT_EQ(zb::capability_key("S1"), "tovi/S1/@capability");
  EXPECT_EQ(zb::time_sync_key("S1"), "tovi/S1/@time_sync");
  EXPECT_EQ(zb::node_wildcard_key("S1"), "tovi/S1/@node/*");
  EXPECT_EQ(zb::node_key("S1", 0), "tovi/S1/@node/0");
  // The largest 32-bit id must print as unsigned decimal; a signed conversion would spell it -1.
  EXPECT_EQ(zb::node_key("S1", 4294967295u), "tovi/S1/@node/4294967295");
  // Both leading slashes are dropped, since keeping one would leave an empty segment, which
  // literal_key_error refuses.
  EXPECT_EQ(zb::resource_key("S1", "//imu/data"), "tovi/S1/imu/data");
  EXPECT_EQ(zb::resource_key("S1", "joint/state"), zb::resource_key("S1", "/joint/state"));
}

TEST(ZenohKeys, AliveKeyParserTakesExactlyThreeSegments) {
  // An empty serial still parses, giving "" rather than nullopt, so a result alone does not prove
  // the serial usable: is_literal_segment refuses "". A trailing slash counts as a further segment
  // and fails.
  const struct {
    const char* key;
    std::optional<std::string> serial;
  } cases[] = {
      {"tovi/S1/@alive", "S1"},       {"tovi//@alive", ""},          {"tovi/S1/x/@alive", std::nullopt},
      {"other/S1/@alive", std::nullopt}, {"tovi/S1/@alive/", std::nullopt}, {"tovi/S1/@alivex", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zb::parse_alive_key(c.key), c.serial) << c.key;
}

TEST(ZenohKeys, NodeKeyParserReadsADecimalU32) {
  // One leading plus is accepted if digits follow. 4294967296, one past the 32-bit maximum, gives
  // nullopt instead of wrapping to 0, and trailing text as in "1a" fails the whole key.
  const struct {
    const char* key;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {"tovi/S1/@node/+17", 17},          {"tovi/S1/@node/0", 0},
      {"tovi/x/@node/4294967295", 4294967295u}, {"tovi/S1/@node/4294967296", std::nullopt},
      {"tovi/S1/@node/-1", std::nullopt}, {"tovi/S1/@node/", std::nullopt},
      {"tovi/S1/@node/+", std::nullopt},  {"tovi/S1/@node/7/x", std::nullopt},
      {"tovi/S1/@nodes/7", std::nullopt}, {"tovi/S1/@node/1a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zb::parse_node_key(c.key), c.id) << c.key;
}

TEST(ZenohKeys, SelectorParameterFindsTheFirstExactName) {
  EXPECT_EQ(zb::selector_parameter("kind=nodes&index=3", "index"), "3");
  // A name without an equals sign reads as absent, unlike "kind=" below, which yields an empty
  // value.
  EXPECT_EQ(zb::selector_parameter("kind&index=3", "kind"), std::nullopt);
  EXPECT_EQ(zb::selector_parameter("a=b=c", "a"), "b=c");
  EXPECT_EQ(zb::selector_parameter("kinds=x&kind=y&kind=z", "kind"), "y");
  EXPECT_EQ(zb::selector_parameter("", "kind"), std::nullopt);
  EXPECT_EQ(zb::selector_parameter("kind=", "kind"), "");
  // Values come back raw, with no percent-decoding.
  EXPECT_EQ(zb::selector_parameter("x=%41", "x"), "%41");
}

// A serial number or path holding a wildcard would otherwise address other devices' keys.
TEST(ZenohKeys, OnlyLiteralKeysPass) {
  // The result is an error, so nullopt means the key passed.
  EXPECT_EQ(zb::literal_key_error(zb::resource_key("S1", "imu/data")), std::nullopt);
  EXPECT_EQ(zb::literal_key_error(zb::alive_key("A_B")), std::nullopt);
  for (const char* bad : {"tovi/*/@alive", "tovi/S1/a/**", "tovi/S1/$*x", "tovi/S1/a?b", "tovi/S1/a#b", "tovi//x",
                          "tovi/S1/", "tovi/S1/a//b"}) {
    EXPECT_NE(zb::literal_key_error(bad), std::nullopt) << bad;
  }
  // The builder lets a wildcard serial through, so the check has to run on the finished key.
  EXPECT_NE(zb::literal_key_error(zb::resource_key("*", "imu")), std::nullopt);
  EXPECT_TRUE(zb::is_literal_segment("A_B"));
  // A slash is refused here, though whole keys may contain it, because it would split one segment
  // into two.
  for (const char* bad : {"", "*", "a/b", "a$", "?", "#"}) EXPECT_FALSE(zb::is_literal_segment(bad)) << bad;
}
