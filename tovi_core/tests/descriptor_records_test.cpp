/*
 * Checks descriptor records at three points: building them with `make`, reading their access bits,
 * and moving them through the postcard codec. A path that is too long is treated differently by
 * route: `make` still returns a record, with the path empty and `path_overflow` set, while
 * decoding the same length from the wire fails the whole value. The byte sequences written out
 * here therefore pin the wire format as well as the limits.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/descriptor.hpp"

namespace d = tovi_core::descriptor;
namespace codec = tovi_core::codec;
using Bytes = std::vector<std::uint8_t>;

// The limit of 32 is counted in bytes, not characters: 17 two-byte characters make 34 bytes and
// are refused, though 17 is well below 32. An empty path counts as stored, so only `path_overflow`
// tells it apart from a path that was dropped.
TEST(ResourceInfo, PathBound) {
  struct Case {
    std::string path;
    bool stored;
  } cases[] = {
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {[] { std::string s; for (int i = 0; i < 11; ++i) s += "\xC3\xA9"; return s; }(), true},   // 22 bytes
      {[] { std::string s; for (int i = 0; i < 17; ++i) s += "\xC3\xA9"; return s; }(), false},  // 34 bytes, 17 chars
      {"imu_data/palm", true},
      {"", true},
  };
  for (const auto& c : cases) {
    // googletest allows one stderr capture at a time, so each pass ends its own before the next
    // begins. Capturing per case also ties the warning to a single path.
    testing::internal::CaptureStderr();
    auto r = d::ResourceInfo::make(7, c.path, 0x05, 0x0105, 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.internal);
    EXPECT_EQ(r.resource_id, 7);
    EXPECT_EQ(r.schema_id, 0x0105);
    if (c.stored) {
      EXPECT_EQ(r.path.view(), c.path);
      EXPECT_FALSE(r.path_overflow);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(r.path.empty());
      EXPECT_TRUE(r.path_overflow);
      EXPECT_EQ(err, "[tovi_core] ResourceInfo::new: path '" + c.path + "' (len=" + std::to_string(c.path.size()) +
                         ") exceeds 32 chars, storing empty\n");
    }
  }
}

TEST(NodeInfo, PathBound) {
  // One capture spans both calls because neither may print: a node path over its 24 bytes is
  // dropped silently, unlike a resource path.
  testing::internal::CaptureStderr();
  auto ok = d::NodeInfo::make(1, 2, std::string(24, 'n'));
  auto bad = d::NodeInfo::make(1, 2, std::string(25, 'n'));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ok.path.size(), 24u);
  EXPECT_FALSE(ok.path_overflow);
  EXPECT_TRUE(bad.path.empty());
  EXPECT_TRUE(bad.path_overflow);
  // Appending reports failure and leaves the buffer unchanged.
  d::NodePath p;
  EXPECT_TRUE(p.try_append("left/"));
  // "left/" takes 5 of the 24 bytes, so 20 more would make 25. The append is refused whole rather
  // than cut to fit.
  EXPECT_FALSE(p.try_append(std::string(20, 'x')));
  EXPECT_EQ(p.view(), "left/");
}

TEST(ResourceInfo, AccessBits) {
  // 0x05 is binary 00101, which sets the get and sub bits and leaves set, pub and exec clear.
  auto r = d::ResourceInfo::make(0, "x", 0x05, 0, 0);
  EXPECT_TRUE(r.can_get());
  EXPECT_FALSE(r.can_set());
  EXPECT_TRUE(r.can_sub());
  EXPECT_FALSE(r.can_pub());
  EXPECT_FALSE(r.can_exec());
  auto all = d::ResourceInfo::make(0, "x", 0xFF, 0, 0);
  EXPECT_TRUE(all.can_get() && all.can_set() && all.can_sub() && all.can_pub() && all.can_exec());
  EXPECT_EQ(d::access_bits(true, true, true, true, true), 0x1F);
  EXPECT_EQ(d::access_bits(true, false, true, false, false), 0x05);
}

TEST(Descriptors, Postcard) {
  d::NodeTypeInfo t{.type_id = 4, .resources = {d::ResourceInfo::make(300, "imu", 0x05, 0x0105, 1)}};
  Bytes b = codec::to_postcard(t);
  // Integers are varints with the low seven bits first: 0xAC 0x02 is 44 + 2 * 128 = 300, and 0x85
  // 0x02 is 5 + 2 * 128 = 0x0105. The list and the path each carry a length in front.
  EXPECT_EQ(b, (Bytes{0x04, 0x01, 0xAC, 0x02, 0x03, 'i', 'm', 'u', 0x05, 0x85, 0x02, 0x01, 0x00}));
  auto back = codec::from_postcard<d::NodeTypeInfo>(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);

  d::NodeInfo n = d::NodeInfo::make(6, 4, "thumb");
  auto nb = codec::from_postcard<d::NodeInfo>(codec::to_postcard(n));
  ASSERT_TRUE(nb.ok());
  EXPECT_EQ(*nb, n);

  // A 33-byte path on the wire fails the whole reply.
  Bytes wire = {0x04, 0x01, 0x01, 33};
  wire.insert(wire.end(), 33, 'p');
  wire.insert(wire.end(), {0x05, 0x01, 0x01, 0x00});
  auto bad = codec::from_postcard<d::NodeTypeInfo>(wire);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), codec::PostcardError::DeserializeBadEncoding);
  // 32 bytes decode.
  Bytes fits = {0x04, 0x01, 0x01, 32};
  fits.insert(fits.end(), 32, 'p');
  fits.insert(fits.end(), {0x05, 0x01, 0x01, 0x00});
  EXPECT_TRUE(codec::from_postcard<d::NodeTypeInfo>(fits).ok());
  // Bad UTF-8 and a bad bool fail too.
  Bytes utf = {0x04, 0x01, 0x01, 0x01, 0xFF, 0x05, 0x01, 0x01, 0x00};
  EXPECT_EQ(codec::from_postcard<d::NodeTypeInfo>(utf).error(), codec::PostcardError::DeserializeBadUtf8);
  Bytes flag = {0x04, 0x01, 0x01, 0x01, 'a', 0x05, 0x01, 0x01, 0x02};
  // The last byte of a resource is a bool, for which 2 is neither false nor true.
  EXPECT_EQ(codec::from_postcard<d::NodeTypeInfo>(flag).error(), codec::PostcardError::DeserializeBadBool);
  // A node path of 25 bytes fails.
  Bytes node = {0x06, 0x04, 25};
  node.insert(node.end(), 25, 'n');
  EXPECT_FALSE(codec::from_postcard<d::NodeInfo>(node).ok());
}

TEST(Descriptors, ExactLengthReplyDecodes) {
  // Three resources of the smallest form (6 bytes each), with nothing after them.
  d::NodeTypeInfo t{.type_id = 1, .resources = std::vector<d::ResourceInfo>(3)};
  Bytes b = codec::to_postcard(t);
  // The type id and the count take one byte each, and each default resource six, 20 in all. A
  // decoder that asked for more input than the fields need would fail on this reply.
  ASSERT_EQ(b.size(), 2u + 3 * 6);
  auto back = codec::from_postcard<d::NodeTypeInfo>(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->resources.size(), 3u);
}
