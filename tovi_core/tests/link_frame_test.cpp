/*
 * Checks the checksum, the header codec and the parsing and assembly of link frames against
 * literal bytes and separately computed CRCs. A frame is 18 header bytes, the payload and a
 * two-byte CRC, with multi-byte values stored low byte first, so a payload of 1480 bytes fills
 * 1500. Good frames come from the writer through make_frame(), while header_bytes() places single
 * fields by hand to reach states that must be refused. Failures are returned as CodecError values,
 * and the tables also fix which error wins when several apply.
 */
#include "tovi_core/link/frame.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace tovi_core::link;

namespace {

// The buffer is exactly the payload plus 18 header and 2 CRC bytes. The payload length is left
// unset in h because the writer takes it from the payload. ParseTable uses this only up to 1480
// bytes.
std::vector<std::uint8_t> make_frame(std::size_t payload_len, std::uint8_t fill = 0xA5) {
  LinkFrameHeader h;
  h.msg_type = 0x20;
  h.session_id = 0x01020304;
  h.seq = 77;
  h.node_id = 9;
  std::vector<std::uint8_t> payload(payload_len, fill);
  std::vector<std::uint8_t> out(payload_len + 20);
  auto n = write_link_frame(h, payload, out);
  EXPECT_TRUE(n.ok());
  return out;
}

// Sets magic, version and length and leaves the rest zero, with no CRC, so it suits checks made
// before the checksum. The length goes low byte first: 1481 is 0x05C9, giving 0xC9 at byte 16 and
// 0x05 at byte 17.
std::vector<std::uint8_t> header_bytes(std::uint8_t magic, std::uint8_t version, std::uint16_t payload_len) {
  std::vector<std::uint8_t> b(18, 0);
  b[0] = magic;
  b[1] = version;
  b[16] = static_cast<std::uint8_t>(payload_len);
  b[17] = static_cast<std::uint8_t>(payload_len >> 8);
  return b;
}

}  // namespace

TEST(LinkCrc, CheckValueAndZeroedTrailer) {
  const std::string digits = "123456789";
  // 0x29B1 is the published check value of this CRC for the text "123456789".
  EXPECT_EQ(crc16_ibm3740({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}), 0x29B1);
  // Inputs too short to hold the two-byte trailer, here of zero and one byte, yield 0.
  EXPECT_EQ(link_crc16({}), 0);
  const std::uint8_t one[1] = {0x57};
  EXPECT_EQ(link_crc16(one), 0);
  // A 20-byte frame's CRC is the plain CRC of its 18 header bytes and two zeros,
  // whatever the stored trailer holds.
  auto f = make_frame(0);
  std::vector<std::uint8_t> zeroed(f.begin(), f.begin() + 18);
  zeroed.push_back(0);
  zeroed.push_back(0);
  EXPECT_EQ(link_crc16(f), crc16_ibm3740(zeroed));
  // Damaging both trailer bytes must not change the result, which lets a receiver compute the CRC
  // over the frame just as it arrived.
  f[18] ^= 0xFF;
  f[19] ^= 0x0F;
  EXPECT_EQ(link_crc16(f), crc16_ibm3740(zeroed));
}

TEST(LinkCrc, WideStepsAgreeWithBitwiseDefinition) {
  // Straight from the definition: polynomial 0x1021, MSB first, one bit at a time.
  auto bitwise = [](const std::vector<std::uint8_t>& v, std::uint16_t crc) {
    for (std::uint8_t b : v) {
      crc = static_cast<std::uint16_t>(crc ^ (b << 8));
      // The shift is done in int, so the cast is what drops the bit pushed out of the 16. For
      // example, 0x8000 shifts to 0x10000, becomes 0x11021 after the XOR and ends as 0x1021.
      for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : (crc << 1));
    }
    return crc;
  };
  std::mt19937 rng(11);
  // The lengths lie on and around multiples of 8, where code that takes several bytes per step
  // changes to its tail handling, and go up to a full 1500-byte frame. The fixed seed keeps the
  // data repeatable.
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1500u}) {
    std::vector<std::uint8_t> v(len);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    // The second start value shows that the start argument is really used and not replaced by
    // 0xFFFF.
    for (std::uint16_t start : {std::uint16_t{0xFFFF}, std::uint16_t{0x1234}}) {
      EXPECT_EQ(crc16_ibm3740(v, start), bitwise(v, start)) << len;
    }
  }
}

TEST(LinkCrc, MatchesAnIndependentImplementation) {
  // Python's binascii.crc_hqx is CRC-16/XMODEM with a chosen start value; with
  // 0xFFFF it is CRC-16/IBM-3740.
  auto f = make_frame(37, 0x3C);
  std::string hex;
  char buf[4];
  for (std::size_t i = 0; i < f.size(); ++i) {
    // The last two bytes are printed as 00 because the stored CRC was computed with its own place
    // zeroed.
    std::snprintf(buf, sizeof buf, "%02x", (i + 2 >= f.size()) ? 0 : f[i]);
    hex += buf;
  }
  const std::string cmd = "/usr/bin/python3 -c \"import binascii;print(binascii.crc_hqx(bytes.fromhex('" + hex +
                          "'),0xFFFF))\" 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) GTEST_SKIP() << "python3 not available";
  char line[32] = {0};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  // popen() starts a shell, so it succeeds even without Python. The absence shows only as a
  // missing output line or a nonzero status.
  const int rc = ::pclose(p);
  if (!got || rc != 0) GTEST_SKIP() << "python3 not available";
  const unsigned stored = f[f.size() - 2] | (f[f.size() - 1] << 8);
  EXPECT_EQ(std::stoul(line), stored);
}

TEST(LinkHeader, DecodeChecksInOrder) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool ok;
    CodecError err;
  };
  // Length is checked first, then magic, then version: 17 bytes with the right magic are still too
  // short, and a header with both magic and version wrong reports the magic. Versions 0x10 and
  // 0x1F pass while 0x0F and 0x20 fail, so the low four bits may vary.
  const std::vector<Case> cases = {
      {{}, false, CodecError::InsufficientData},
      {std::vector<std::uint8_t>(17, 0x57), false, CodecError::InsufficientData},
      {std::vector<std::uint8_t>(18, 0x00), false, CodecError::InvalidMagic},
      {header_bytes(0x57, 0x20, 0), false, CodecError::UnsupportedVersion},
      {header_bytes(0x57, 0x0F, 0), false, CodecError::UnsupportedVersion},
      {header_bytes(0x57, 0x10, 0), true, {}},
      {header_bytes(0x57, 0x1F, 0), true, {}},
      {header_bytes(0x00, 0x20, 0), false, CodecError::InvalidMagic},
  };
  for (const auto& c : cases) {
    auto r = decode_link_header(c.bytes);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.err);
    }
  }
  // The version byte is kept as received.
  EXPECT_EQ(decode_link_header(header_bytes(0x57, 0x1F, 0))->version, 0x1F);
}

TEST(LinkHeader, EncodeRoundTripAndShortBuffer) {
  LinkFrameHeader h{0x57, 0x10, 0x33, 0x80, 0xDEADBEEF, 0x01020304, 7, 8, 0x1234, 99};
  std::array<std::uint8_t, 18> out{};
  std::array<std::uint8_t, 17> small{};
  small.fill(0xEE);
  auto bad = encode_link_header(h, small);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), CodecError::BufferTooSmall);
  for (auto b : small) EXPECT_EQ(b, 0xEE);  // nothing written
  ASSERT_EQ(*encode_link_header(h, out), 18u);
  // Bytes 4 to 7 hold 0xDEADBEEF low byte first, so 0xEF comes at 4 and 0xDE at 7.
  EXPECT_EQ(out[4], 0xEF);
  EXPECT_EQ(out[7], 0xDE);
  EXPECT_EQ(out[14], 0x34);
  EXPECT_EQ(*decode_link_header(out), h);
}

TEST(LinkFrame, ParseTable) {
  // payload_len, bytes present, expected outcome
  struct Case {
    std::size_t payload_len;
    std::size_t present;
    bool ok;
    CodecError err;
  };
  // A length of 1481 needs 1501 bytes in all. With 1500 present the shortage is reported, and only
  // once enough bytes are there does the size limit answer.
  const Case cases[] = {
      {0, 20, true, {}},
      {0, 18, false, CodecError::InsufficientData},
      {1480, 1500, true, {}},
      {1481, 1500, false, CodecError::InsufficientData},
      {1481, 1501, false, CodecError::PayloadTooLarge},
      {1481, 1600, false, CodecError::PayloadTooLarge},
      {5, 40, true, {}},  // extra bytes after the frame are ignored
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes;
    if (c.payload_len <= 1480) {
      bytes = make_frame(c.payload_len);
    } else {
      // The trailer of this frame is mere padding, so getting PayloadTooLarge also shows that the
      // size check comes before the checksum.
      bytes = header_bytes(0x57, 0x10, static_cast<std::uint16_t>(c.payload_len));
    }
    // This both cuts and pads: the 20-byte frame loses its CRC at 18, and the 25-byte one gains 15
    // stray bytes at 40.
    bytes.resize(c.present, 0x11);
    auto r = parse_link_frame(bytes);
    ASSERT_EQ(r.ok(), c.ok) << c.payload_len << "/" << c.present;
    if (c.ok) {
      EXPECT_EQ(r->payload.size(), c.payload_len);
      EXPECT_EQ(r->header.seq, 77u);
      EXPECT_EQ(r->header.node_id, 9);
    } else {
      EXPECT_EQ(r.error(), c.err) << c.payload_len << "/" << c.present;
    }
  }
}

TEST(LinkFrame, AnyFlippedBitFailsTheChecksum) {
  auto f = make_frame(24, 0x5A);
  std::mt19937 rng(7);
  // Stops before the trailer, so each flip hits the header or the payload while the stored CRC
  // stays as written.
  for (std::size_t i = 0; i < f.size() - 2; ++i) {
    auto g = f;
    g[i] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto r = parse_link_frame(g);
    ASSERT_FALSE(r.ok()) << i;
    // Flipping magic/version/length bytes may fail earlier checks; the rest are checksum errors.
    if (i >= 2 && i != 16 && i != 17) {
      EXPECT_EQ(r.error(), CodecError::ChecksumError) << i;
    }
  }
}

TEST(LinkFrame, AssemblyLimits) {
  LinkFrameHeader h;
  std::vector<std::uint8_t> payload(1481, 1);
  std::array<std::uint8_t, kMaxFrameLen> out{};
  // The frame would need 1501 bytes, more than kMaxFrameLen, so the writer reports the buffer and
  // not the payload.
  auto r = write_link_frame(h, payload, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CodecError::BufferTooSmall);

  ControlFrame cf;
  std::vector<std::uint8_t> sixty_five(65, 2);
  auto big = cf.set_payload(sixty_five);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), CodecError::PayloadTooLarge);
  ASSERT_TRUE(cf.set_payload(std::span(sixty_five).first(60)).ok());
  // The limit is 64 bytes: 60 + 5 is refused and 60 + 4 fits. The second call succeeding shows
  // that the refused one left the stored 60 bytes alone.
  EXPECT_FALSE(cf.append_payload(std::span(sixty_five).first(5)).ok());
  EXPECT_TRUE(cf.append_payload(std::span(sixty_five).first(4)).ok());
  EXPECT_EQ(cf.header.payload_len, 64);

  LinkFrame<> f;
  f.header.msg_type = 0x22;
  ASSERT_TRUE(f.set_payload(std::span(payload).first(100)).ok());
  auto n = write_link_frame(f, out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 120u);
  // Only the 120 bytes written are passed on, not the whole array. Index 99 below is the last
  // payload byte, since the owned buffer starts with the payload and not the header.
  auto owned = parse_link_frame_owned(std::span(out).first(*n));
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(owned->header.msg_type, 0x22);
  EXPECT_EQ(owned->header.payload_len, 100);
  EXPECT_EQ(owned->buffer[99], 1);
}

TEST(LinkCodecError, Texts) {
  const std::pair<CodecError, const char*> texts[] = {
      {CodecError::BufferTooSmall, "Buffer too small"},
      {CodecError::InsufficientData, "Insufficient data"},
      {CodecError::InvalidMagic, "Invalid magic number"},
      {CodecError::UnsupportedVersion, "Unsupported protocol version"},
      {CodecError::ChecksumError, "Checksum error"},
      {CodecError::PayloadTooLarge, "Payload too large"},
      {CodecError::SerializeError, "Serialization error"},
      {CodecError::DeserializeError, "Deserialization error"},
  };
  for (auto [e, t] : texts) EXPECT_EQ(to_string(e), t);
  EXPECT_EQ(debug_name(CodecError::ChecksumError), "ChecksumError");
}
