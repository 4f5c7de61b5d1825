/*
 * Checks the encoding and decoding of message heads, status codes, fragment counts and reply types
 * against literal bytes and tables. Replies start with a two-byte status, low byte first, followed
 * by the head fields. On short input the plain decoders return an empty optional, while the
 * checked one returns DeserializeError.
 */
#include "tovi_core/link/messages.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tovi_core::link;

TEST(LinkReplyHeads, ShortPayloads) {
  const std::vector<std::uint8_t> two = {0, 0};
  EXPECT_FALSE(decode_reply_header(two).has_value());
  auto checked = decode_reply_header_checked(two);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), CodecError::DeserializeError);

  const std::vector<std::uint8_t> three = {0x00, 0x00, 0x07};
  auto h = decode_reply_header(three);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(is_status_success(*h));
  EXPECT_EQ(h->head_u8, 7);

  const std::vector<std::uint8_t> four = {0, 0, 0, 0};
  EXPECT_FALSE(decode_get_reply_header(four).has_value());
  // Five bytes is the smallest reply to a get: status 0, one byte, then 0x34 0x12 read as 0x1234.
  // Nothing is left over, so the value is empty.
  const std::vector<std::uint8_t> five = {0, 0, 1, 0x34, 0x12};
  auto g = decode_get_reply_header(five);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(is_status_success(*g));
  EXPECT_EQ(g->head_u16, 0x1234);
  EXPECT_TRUE(g->value.empty());
  // A nonzero status still decodes, so callers have to test it separately. The two bytes after the
  // head become the value.
  const std::vector<std::uint8_t> seven = {3, 0, 1, 0, 0, 0xAA, 0xBB};
  g = decode_get_reply_header(seven);
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(is_status_success(*g));
  ASSERT_EQ(g->value.size(), 2u);
  EXPECT_EQ(g->value[1], 0xBB);
}

TEST(LinkStatusCode, ConversionAndTexts) {
  struct Case {
    std::uint16_t raw;
    StatusCode code;
    const char* text;
  };
  // A number without a code of its own, such as 0xFFFF, falls back to InternalError.
  const Case cases[] = {
      {0, StatusCode::Success, "Success"},
      {5, StatusCode::Timeout, "Timeout"},
      {13, StatusCode::SerializeFailed, "Serialization failed"},
      {16, StatusCode::InvalidMagic, "Invalid magic number"},
      {22, StatusCode::StorageError, "Storage error"},
      {23, StatusCode::InternalError, "Internal error"},
      {0xFFFF, StatusCode::InternalError, "Internal error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_code_from_u16(c.raw), c.code) << c.raw;
    EXPECT_EQ(to_string(status_code_from_u16(c.raw)), c.text) << c.raw;
  }
  EXPECT_EQ(debug_name(StatusCode::StorageError), "StorageError");
}

TEST(LinkRequestHeads, FixedLayouts) {
  std::uint8_t set[5];
  ASSERT_EQ(*encode_set_request_header({0x1234}, set), 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(set, set + 5), (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x34, 0x12}));
  std::uint8_t sd[10];
  ASSERT_EQ(*encode_stream_data_header({5, 1}, sd), 10u);
  // The 5 fills bytes 0 and 1 and the 1 starts at byte 2, both low byte first; the remaining bytes
  // are zero.
  EXPECT_EQ(std::vector<std::uint8_t>(sd, sd + 10), (std::vector<std::uint8_t>{5, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  std::uint8_t small[4];
  EXPECT_FALSE(encode_set_request_header({1}, small).ok());
  EXPECT_FALSE(encode_stream_data_header({1, 1}, small).ok());
}

TEST(LinkFragments, Count) {
  // The count rounds up, so 1025 bytes need 2 fragments, and it is never below 1, so an empty
  // message still has one. The 2^40 case would go wrong if the length were cut to 32 bits.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 1}, {1, 1}, {1024, 1}, {1025, 2}, {65536, 64}, {65537, 65}, {std::size_t{1} << 40, (std::size_t{1} << 30)},
  };
  for (auto [len, n] : cases) EXPECT_EQ(fragment_count(len, kStreamFragmentSize), n) << len;
  EXPECT_EQ(fragment_count(10, 0), 10u);  // a zero size never divides by zero
}

TEST(LinkMessageTypes, RepliesMatchedToRequests) {
  for (int t = 0; t < 256; ++t) {
    // Up to 0x0F each odd number is a reply. Above that only the five listed values are, so 0x25
    // is not.
    const bool expected = (t <= 0x0F && (t & 1)) || t == 0x21 || t == 0x23 || t == 0x31 || t == 0x33 || t == 0x35;
    EXPECT_EQ(is_reply_msg_type(static_cast<std::uint8_t>(t)), expected) << t;
  }
}
