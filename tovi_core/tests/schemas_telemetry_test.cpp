/*
 * Checks the decoding of fixed 32-byte telemetry records, of the event carried in a record's
 * 12-byte payload, and the Postcard encoding of ExampleOutput. Decoding has two stages: a block
 * becomes SubRecord values, then an event id and payload become one alternative of a variant. The
 * two stages are tested separately from shared constants, and input that cannot be decoded comes
 * back as an empty result.
 */
#include <gtest/gtest.h>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/handwrite/example_output.hpp"
#include "tovi_core/schemas/handwrite/telemetry_event.hpp"

namespace te = tovi_core::schemas::handwrite::telemetry_event;
using Bytes = std::vector<std::uint8_t>;

namespace {
const Bytes kBlock = {0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00,
                      0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x80, 0xBE, 0x00, 0x00, 0x00, 0x00};
// Equal to the last 12 bytes of kBlock, so the two tables have to change together.
const std::array<std::uint8_t, 12> kPayload = {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x80, 0xBE, 0x00, 0x00, 0x00, 0x00};
}  // namespace

TEST(SubRecord, GoldenBlock) {
  auto r = te::decode_sub_record(kBlock);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ts_ms, 1000u);
  EXPECT_EQ(r->node_id, 7);
  EXPECT_EQ(r->active_min, 60u);
  EXPECT_EQ(r->event_id, 2);
  EXPECT_EQ(r->seq, 0);
  EXPECT_EQ(r->flags, te::FLAG_IMPORTANT);
  EXPECT_EQ(r->payload, kPayload);
  // The writer gives back the same 32 bytes.
  auto out = te::encode_sub_record(*r);
  EXPECT_EQ(Bytes(out.begin(), out.end()), kBlock);
  // Padding bytes 9..12 are ignored.
  Bytes padded = kBlock;
  padded[9] = padded[10] = padded[11] = 0xFF;
  EXPECT_EQ(te::decode_sub_record(padded), r);
  // Bytes after the 32nd are ignored by the single-record reader.
  padded.push_back(0x55);
  EXPECT_EQ(te::decode_sub_record(padded), r);
}

TEST(SubRecord, Blocks) {
  // Empty input is a failure for the list reader, not an empty list.
  EXPECT_FALSE(te::decode_sub_records({}).has_value());
  EXPECT_FALSE(te::decode_sub_record(std::span(kBlock).first(31)).has_value());
  Bytes b31(kBlock.begin(), kBlock.end() - 1);
  EXPECT_FALSE(te::decode_sub_records(b31).has_value());
  Bytes b33 = kBlock;
  b33.push_back(0);
  // The list reader needs whole 32-byte records, so 33 bytes fail, although the single-record
  // reader ignores a tail.
  EXPECT_FALSE(te::decode_sub_records(b33).has_value());
  Bytes b64 = kBlock;
  b64.insert(b64.end(), kBlock.begin(), kBlock.end());
  // 32 skips the first record and 18 is the offset of seq inside a record.
  b64[32 + 18] = 1;  // second record: seq 1
  auto two = te::decode_sub_records(b64);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].seq, 0);
  EXPECT_EQ((*two)[1].seq, 1);
  Bytes unsynced = kBlock;
  // Eight 0xFF bytes at the front still decode; the result is the TS_UNSYNCED marker, which
  // callers have to tell apart from a real time.
  std::fill(unsynced.begin(), unsynced.begin() + 8, 0xFF);
  EXPECT_EQ(te::decode_sub_record(unsynced)->ts_ms, te::TS_UNSYNCED);
}

TEST(TelemetryEvent, Decode) {
  // Event id 2 selects SoftLimitHit and id 1 selects FaultEdge; std::get throws if the variant
  // holds another type.
  auto soft = te::decode_telemetry_event(2, kPayload);
  ASSERT_TRUE(soft.has_value());
  const auto& hit = std::get<te::SoftLimitHit>(*soft);
  // Both values are exact in binary, so plain equality is enough.
  EXPECT_EQ(hit.iq_a, 1.5f);
  EXPECT_EQ(hit.speed_rad_s, -0.25f);

  // In these rows the byte after the code says whether healthy_sec follows: 0 means absent, 1
  // means present (0x3C gives 60), and 2 is rejected. The last row shows that zero filler up to 12
  // bytes is ignored.
  struct Case {
    Bytes payload;
    bool ok;
    std::uint16_t code;
    std::optional<std::uint32_t> healthy;
  } cases[] = {
      {{0x05, 0x00}, true, 5, std::nullopt},
      {{0x05, 0x01, 0x3C}, true, 5, 60u},
      {{0x05, 0x02}, false, 0, std::nullopt},
      {{0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = te::decode_telemetry_event(1, c.payload);
    ASSERT_EQ(e.has_value(), c.ok);
    // A failing row's code and healthy values are fillers and must not be compared.
    if (!c.ok) continue;
    const auto& edge = std::get<te::FaultEdge>(*e);
    EXPECT_EQ(edge.error_code, c.code);
    EXPECT_EQ(edge.healthy_sec, c.healthy);
  }
  // Two 4-byte floats need 8 bytes, so 7 are too few.
  EXPECT_FALSE(te::decode_telemetry_event(2, std::span(kPayload).first(7)).has_value());
  EXPECT_FALSE(te::decode_telemetry_event(0, kPayload).has_value());
  EXPECT_FALSE(te::decode_telemetry_event(3, kPayload).has_value());
}

TEST(ExampleOutput, PostcardOnly) {
  tovi_core::schemas::handwrite::example_output::ExampleOutput out{.message = "EXAMPLE: received 3 bytes"};
  auto bytes = tovi_core::codec::to_postcard(out);
  // The message has 25 characters, and its length fits in one leading byte: 1 + 25 = 26.
  ASSERT_EQ(bytes.size(), 26u);
  EXPECT_EQ(bytes[0], 25);
  // Checked at compile time, so giving one of these types the named codec breaks the build until
  // the assertion is changed.
  static_assert(!tovi_core::codec::has_codec<tovi_core::schemas::handwrite::example_output::ExampleOutput>(
      tovi_core::codec::kPostcardDecode));
  static_assert(!tovi_core::codec::has_codec<te::SubRecord>(tovi_core::codec::kPostcardEncode));
  static_assert(!tovi_core::codec::has_codec<te::FaultEdge>(tovi_core::codec::kPostcardEncode));
}
