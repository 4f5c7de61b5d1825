// Malformed postcard input: each failure has its fixed text, and hostile
// counts fail before anything is allocated for them.

#include <gtest/gtest.h>

#include <map>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/all.hpp"

namespace codec = tovi_core::codec;
namespace gen = tovi_core::schemas::generated;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Case {
  const char* name;
  const codec::TypeDesc* type;
  Bytes input;
  codec::PostcardError error;
};

// 2^60 as a varint.
Bytes huge_count() {
  Bytes b;
  // Seven bits leave per turn, so 2^60 takes eight 0x80 bytes and a last 0x10 (60 = 8 * 7 + 4).
  // That is a well-formed u64 varint, so the size of the count is what must be refused, not its
  // encoding.
  std::uint64_t v = std::uint64_t{1} << 60;
  while (v >= 0x80) {
    b.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<std::uint8_t>(v));
  // Eight payload bytes follow, so the input does not simply end after the count: the decoder has
  // to compare the count with what is left.
  b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  return b;
}

}  // namespace

TEST(PostcardBadInput, FailuresAndTexts) {
  using E = codec::PostcardError;
  // Varint rows step past the type's width. A u16 has 7 + 7 + 2 bits, so its third byte may be at
  // most 0x03 and may not announce a fourth; a u32 stops at 0x0F in byte five, a u64 at 0x01 in
  // byte ten. Three f32 need 12 bytes where 8 follow. In the text rows C0 80 is a two-byte form of
  // U+0000, ED A0 80 is U+D800, F4 90 80 80 is U+110000, and E4 announces three bytes where the
  // text has two.
  const Case cases[] = {
      {"u16 FF FF 04", &codec::kU16Desc, {0xFF, 0xFF, 0x04}, E::DeserializeBadVarint},
      {"u16 four bytes", &codec::kU16Desc, {0xFF, 0xFF, 0x83, 0x00}, E::DeserializeBadVarint},
      {"u32 fifth byte 0x10", &codec::kU32Desc, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, E::DeserializeBadVarint},
      {"u32 six bytes", &codec::kU32Desc, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, E::DeserializeBadVarint},
      {"u64 tenth byte 0x02", &codec::kU64Desc, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, E::DeserializeBadVarint},
      {"i16 FF FF 04", &codec::kI16Desc, {0xFF, 0xFF, 0x04}, E::DeserializeBadVarint},
      {"u16 cut", &codec::kU16Desc, {0xFF}, E::DeserializeUnexpectedEnd},
      {"empty u8", &codec::kU8Desc, {}, E::DeserializeUnexpectedEnd},
      {"f64 cut", &codec::kF64Desc, {0, 0, 0, 0, 0, 0, 0}, E::DeserializeUnexpectedEnd},
      {"bool 2", &codec::kBoolDesc, {0x02}, E::DeserializeBadBool},
      {"string 2^60", &codec::kStringDesc, huge_count(), E::DeserializeUnexpectedEnd},
      {"Vec<u8> 2^60", &codec::kVecU8Desc, huge_count(), E::DeserializeUnexpectedEnd},
      {"Vec<f32> 2^60", &codec::kVecF32Desc, huge_count(), E::DeserializeUnexpectedEnd},
      {"Vec<u16> 2^60", &codec::kVecU16Desc, huge_count(), E::DeserializeUnexpectedEnd},
      {"MitParams 2^60", &codec::type_desc<gen::MitParams>(), huge_count(), E::DeserializeUnexpectedEnd},
      {"Vec<f32> 3 of 8 bytes", &codec::kVecF32Desc, {0x03, 1, 2, 3, 4, 5, 6, 7, 8}, E::DeserializeUnexpectedEnd},
      {"string count past end", &codec::kStringDesc, {0x05, 'a', 'b'}, E::DeserializeUnexpectedEnd},
      {"string FF", &codec::kStringDesc, {0x01, 0xFF}, E::DeserializeBadUtf8},
      {"string overlong", &codec::kStringDesc, {0x02, 0xC0, 0x80}, E::DeserializeBadUtf8},
      {"string surrogate", &codec::kStringDesc, {0x03, 0xED, 0xA0, 0x80}, E::DeserializeBadUtf8},
      {"string above U+10FFFF", &codec::kStringDesc, {0x04, 0xF4, 0x90, 0x80, 0x80}, E::DeserializeBadUtf8},
      {"string cut sequence", &codec::kStringDesc, {0x02, 0xE4, 0xB8}, E::DeserializeBadUtf8},
      {"DeviceLog list 3 of 2", &codec::type_desc<gen::DeviceLog>(), {0xAC, 0x02, 0x03, 0x01, 0x02}, E::DeserializeUnexpectedEnd},
      {"FrameHeader empty", &codec::type_desc<gen::FrameHeader>(), {}, E::DeserializeUnexpectedEnd},
      {"DiagCode bool 2", &codec::type_desc<gen::DiagCode>(), {0x01, 0x02, 0x02}, E::DeserializeBadBool},
      {"FaultEdge tag 2", &codec::type_desc<tovi_core::schemas::handwrite::telemetry_event::FaultEdge>(), {0x05, 0x02},
       E::DeserializeBadOption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(std::max_align_t) std::uint8_t storage[512];
    ASSERT_LE(c.type->size, sizeof(storage));
    void* obj = storage;
    // The decoder assigns into a live object, so an empty string, list or record is built in the
    // raw bytes first; destroy below is its counterpart.
    c.type->value->construct(obj);
    auto r = codec::postcard::decode(*c.type, c.input, obj);
    // A count the input cannot hold is refused before the list or text grows.
    if (c.type->kind == codec::Kind::List) {
      EXPECT_EQ(c.type->list->size(obj), 0u);
    }
    if (c.type->kind == codec::Kind::String) {
      // 15 is what a libstdc++ string holds without heap memory, so a larger capacity would mean
      // that room was reserved for the refused text.
      EXPECT_LE(static_cast<std::string*>(obj)->capacity(), 15u);
    }
    // MitParams is a record, so the List check above does not reach its joints. The address
    // comparison relies on type_desc returning the same descriptor object at each call.
    if (c.type == &codec::type_desc<gen::MitParams>()) {
      EXPECT_EQ(static_cast<gen::MitParams*>(obj)->joints.capacity(), 0u);
    }
    // Runs before the ASSERT below, because a failing ASSERT returns from the test at once and raw
    // storage has no destructor to free what the object owns.
    c.type->value->destroy(obj);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(codec::to_string(r.error()), codec::to_string(c.error));
  }
}

// Five texts are pinned word for word, so rewording one of them breaks this test. For the bad
// varint and bad encoding errors a non-empty text is enough.
TEST(PostcardBadInput, Texts) {
  using E = codec::PostcardError;
  EXPECT_EQ(codec::to_string(E::DeserializeUnexpectedEnd), "Hit the end of buffer, expected more data");
  EXPECT_EQ(codec::to_string(E::DeserializeBadBool), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(codec::to_string(E::DeserializeBadUtf8), "Tried to parse invalid utf-8");
  EXPECT_EQ(codec::to_string(E::DeserializeBadOption), "Found an Option discriminant that wasn't 0 or 1");
  EXPECT_EQ(codec::to_string(E::SerializeBufferFull), "The serialize buffer is full");
  EXPECT_FALSE(codec::to_string(E::DeserializeBadVarint).empty());
  EXPECT_FALSE(codec::to_string(E::DeserializeBadEncoding).empty());
}

TEST(PostcardBadInput, AcceptedEdges) {
  // The last permitted varint byte at its limit still reads.
  auto u16 = codec::from_postcard<std::uint16_t>(Bytes{0xFF, 0xFF, 0x03});
  ASSERT_TRUE(u16.ok());
  EXPECT_EQ(*u16, 65535);
  auto u32 = codec::from_postcard<std::uint32_t>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  ASSERT_TRUE(u32.ok());
  EXPECT_EQ(*u32, 0xFFFFFFFFu);
  // A non-minimal varint inside the width is accepted, as postcard does.
  auto padded = codec::from_postcard<std::uint16_t>(Bytes{0x81, 0x00});
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(*padded, 1);
  // Valid multi-byte UTF-8.
  auto s = codec::from_postcard<std::string>(Bytes{0x04, 0xF0, 0x9F, 0x98, 0x80});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "\xF0\x9F\x98\x80");
}

TEST(PostcardBadInput, EnumsAndMaps) {
  // A hand-written table with a unit enum and a map, as the SDK's own records use.
  enum class Level : std::uint8_t { Trace, Debug, Info };
  struct Rec {
    Level level{};
    std::map<std::string, std::uint16_t> counts;
  };
  // The position in this array is the index on the wire: Trace 0, Debug 1, Info 2.
  static constexpr std::string_view kVariants[] = {"Trace", "Debug", "Info"};
  static constexpr codec::EnumDesc kLevelEnum{"Level", kVariants};
  static constexpr codec::TypeDesc kLevel{.kind = codec::Kind::Enum, .size = 1, .name = "Level", .enumeration = &kLevelEnum};
  static constexpr codec::TypeDesc kMap{.kind = codec::Kind::Map, .size = sizeof(std::map<std::string, std::uint16_t>),
                                        .name = "Map", .elem = &codec::kU16Desc, .map = &codec::map_ops_for<std::uint16_t>};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  // Array order is wire order, and offset tells the codec where each member lies in Rec. Despite
  // kEnumAsText, postcard writes the level as its index, as the bytes expected below show.
  static const codec::FieldDesc kFields[] = {
      {.name = "level", .type = &kLevel, .offset = 0, .flags = codec::kEnumAsText},
      {.name = "counts", .type = &kMap, .offset = offsetof(Rec, counts), .flags = codec::kSortedMap},
  };
#pragma GCC diagnostic pop
  static const codec::RecordDesc kRec{.name = "Rec", .fields = kFields, .size = sizeof(Rec)};
  static const codec::TypeDesc kRecDesc{.kind = codec::Kind::Record, .size = sizeof(Rec), .name = "Rec", .record = &kRec};

  Rec r{Level::Info, {{"b", 300}, {"a", 1}}};
  Bytes out;
  codec::postcard::encode(kRecDesc, &r, out);
  // Info is 02, then two entries, each a counted key and a varint value. The keys come out as a, b
  // although b was listed first, since std::map iterates in key order; 300 is AC 02.
  EXPECT_EQ(out, (Bytes{0x02, 0x02, 0x01, 'a', 0x01, 0x01, 'b', 0xAC, 0x02}));
  Rec back;
  ASSERT_TRUE(codec::postcard::decode(kRecDesc, out, &back).ok());
  EXPECT_EQ(back.level, Level::Info);
  EXPECT_EQ(back.counts, r.counts);
  Bytes bad = out;
  bad[0] = 3;  // variant index out of range
  auto e = codec::postcard::decode(kRecDesc, bad, &back);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), codec::PostcardError::DeserializeBadEncoding);
}
