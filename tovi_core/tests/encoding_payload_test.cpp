/*
 * Checks how a payload encoding is chosen and then applied to stream values. A capability text or
 * an encoding byte selects Postcard, Json or LeBytes; the typed functions take that byte together
 * with a C++ type, and the schema id functions find the type from a number. Failures come back as
 * a kind, a detail and a log line, and the log line stays empty for the postcard failures tested
 * here.
 */
#include <gtest/gtest.h>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/encoding/payload_encoding.hpp"
#include "tovi_core/schemas/all.hpp"

namespace enc = tovi_core::encoding;
namespace gen = tovi_core::schemas::generated;
using Bytes = std::vector<std::uint8_t>;
using K = enc::StreamCodecError::Kind;

// Matching ignores case, and the warning quotes the name in lower case. An empty text falls back
// to Postcard without a warning, whereas an unknown name falls back with one.
TEST(PayloadEncoding, CapabilityTexts) {
  struct Case {
    const char* text;
    enc::PayloadEncoding expected;
    const char* warning;
  } cases[] = {
      {"JSON", enc::PayloadEncoding::Json, ""},       {"Json", enc::PayloadEncoding::Json, ""},
      {"json", enc::PayloadEncoding::Json, ""},       {"le_bytes", enc::PayloadEncoding::LeBytes, ""},
      {"LE_BYTES", enc::PayloadEncoding::LeBytes, ""}, {"", enc::PayloadEncoding::Postcard, ""},
      {"postcard", enc::PayloadEncoding::Postcard, ""},
      {"CBOR", enc::PayloadEncoding::Postcard, "Unknown data format 'cbor', defaulting to Postcard"},
  };
  for (const auto& c : cases) {
    std::string warning;
    EXPECT_EQ(enc::capability_data_format(c.text, &warning), c.expected) << c.text;
    EXPECT_EQ(warning, c.warning) << c.text;
  }
  EXPECT_EQ(enc::capability_text(enc::PayloadEncoding::LeBytes), "le_bytes");
  EXPECT_EQ(enc::encoding_from_byte(0), enc::PayloadEncoding::Postcard);
  EXPECT_EQ(enc::encoding_from_byte(1), enc::PayloadEncoding::Json);
  for (int b : {2, 3, 255}) EXPECT_EQ(enc::encoding_from_byte(static_cast<std::uint8_t>(b)), enc::PayloadEncoding::LeBytes);
}

TEST(PayloadEncoding, LeBytes) {
  // For a byte vector, LeBytes hands the payload over unchanged, with no count in front. That is
  // why an empty payload is a valid empty vector here.
  auto bytes = enc::stream_decode_typed<std::vector<std::uint8_t>>(Bytes{1, 2, 3}, 2);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (Bytes{1, 2, 3}));
  auto empty = enc::stream_decode_typed<std::vector<std::uint8_t>>(Bytes{}, 255);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto imu = enc::stream_decode_typed<gen::ImuData>(Bytes{1, 2}, 3);
  ASSERT_FALSE(imu.ok());
  EXPECT_EQ(imu.error().kind, K::DeserializeError);
  EXPECT_EQ(imu.error().detail,
            "tovi_core::schemas::generated::imu_data::ImuData does not support le_bytes deserialization");
  EXPECT_EQ(imu.error().log_line, "LE bytes deserialize error: " + imu.error().detail);
  // The refusal depends on the type and not on the length: two bytes would be just enough for a
  // u16, and the empty payload for a float vector is refused too.
  auto u16 = enc::stream_decode_typed<std::uint16_t>(Bytes{1, 2}, 2);
  EXPECT_EQ(u16.error().detail, "u16 does not support le_bytes deserialization");
  auto vf = enc::stream_decode_typed<std::vector<float>>(Bytes{}, 2);
  EXPECT_FALSE(vf.ok());

  auto out = enc::stream_encode_typed(gen::MitParams{}, 2);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, K::SerializeError);
  EXPECT_EQ(out.error().detail, "tovi_core::schemas::generated::mit_params::MitParams does not support le_bytes serialization");
  EXPECT_EQ(out.error().log_line, "LE bytes serialize error: " + out.error().detail);
}

TEST(PayloadEncoding, PostcardStream) {
  // 0xAC 0x02 is 300, then a count of 2 and the bytes 1 and 2. The final 0x05 is left over, and
  // the decode succeeds all the same.
  auto log = enc::stream_decode_typed<gen::DeviceLog>(Bytes{0xAC, 0x02, 0x02, 0x01, 0x02, 0x05}, 0);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->timestamp_ms, 300u);
  // The count promises three bytes but only two follow.
  auto bad = enc::stream_decode_typed<gen::DeviceLog>(Bytes{0xAC, 0x02, 0x03, 0x01, 0x02}, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, K::DeserializeError);
  EXPECT_EQ(bad.error().log_line, "");  // postcard failures are not logged
  EXPECT_EQ(bad.error().detail, "Hit the end of buffer, expected more data");

  gen::ControlModeVec modes{.joints = {1, 2, 2}};
  auto sent = enc::stream_encode_typed(modes, 0);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, (Bytes{3, 1, 2, 2}));
  auto text = enc::stream_encode_typed(std::string("hi"), 0);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, (Bytes{2, 'h', 'i'}));
}

TEST(PayloadEncoding, FourKibibyteBuffer) {
  // A ControlModeVec of n bytes takes n + the count's varint (2 bytes here).
  gen::ControlModeVec fits{.joints = std::vector<std::uint8_t>(4094, 1)};
  auto ok = enc::stream_encode_typed(fits, 0);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 4096u);
  // 4095 bytes plus the two-byte count make 4097, one more than the buffer holds; the value above
  // fills it to exactly 4096.
  gen::ControlModeVec over{.joints = std::vector<std::uint8_t>(4095, 1)};
  auto too_big = enc::stream_encode_typed(over, 0);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind, K::SerializeError);
  EXPECT_EQ(too_big.error().log_line, "");
  EXPECT_EQ(too_big.error().detail, "The serialize buffer is full");
}

TEST(PayloadEncoding, BySchemaId) {
  // The result holds whichever type the id stands for, and `get` returns a null pointer when asked
  // for another one. Callers have to test the pointer before using it.
  auto v = enc::decode_by_schema_id(0x010b, Bytes{0xAC, 0x02, 0x02, 0x01, 0x02}, 0);
  ASSERT_TRUE(v.ok());
  const auto* log = v->get<gen::DeviceLog>();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->data, (Bytes{1, 2}));
  EXPECT_EQ(v->get<gen::ImuData>(), nullptr);

  auto u = enc::decode_by_schema_id(0x0011, Bytes{9, 8}, 2);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u->get<std::vector<std::uint8_t>>(), (Bytes{9, 8}));

  EXPECT_FALSE(enc::decode_by_schema_id(0x0000, Bytes{0}, 0).ok());
  EXPECT_FALSE(enc::decode_by_schema_id(0x0107, Bytes{0}, 0).ok());
  EXPECT_FALSE(enc::decode_by_schema_id(0x0158, Bytes(32, 0), 0).ok());  // SubRecord: own layout
  EXPECT_FALSE(enc::decode_by_schema_id(0x9001, Bytes{0}, 0).ok());      // ExampleOutput: encoder only
  EXPECT_TRUE(enc::decode_by_schema_id(0x0159, Bytes{5, 0}, 0).ok());    // FaultEdge: from_postcard

  gen::MitParams p{.joints = {{.kp = 1.0f, .kd = 2.0f}}};
  // The value is passed by address and the id alone says what it points to, so the two must agree.
  // The bytes equal those of a direct postcard encode.
  auto bytes = enc::encode_by_schema_id(0x0118, &p, 0);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, tovi_core::codec::to_postcard(p));
  gen::ImuData imu;
  EXPECT_FALSE(enc::encode_by_schema_id(0x0105, &imu, 0).ok());  // the host does not send ImuData
  bool flag = true;
  EXPECT_EQ(*enc::encode_by_schema_id(0x000b, &flag, 0), Bytes{1});
}
