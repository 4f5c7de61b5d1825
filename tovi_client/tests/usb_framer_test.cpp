// The serial-stream framer: resync on the magic byte, bad versions and lengths, bounded buffer.
#include <gtest/gtest.h>

#include <vector>

#include "tovi_client/message/wire.hpp"
#include "tovi_client/transport/usb.hpp"

using tovi_client::transport::UsbFrameParser;
namespace tlink = tovi_core::link;

namespace {
// Serializes one valid frame. The buffer starts at the maximum frame length and is cut to the
// length the writer returns. EXPECT is used because ASSERT does not compile in a function that
// returns a value.
std::vector<std::uint8_t> frame(std::uint32_t seq, std::size_t payload_len = 4) {
  tlink::LinkFrame<> f;
  f.header = tovi_client::message::make_header(tlink::msg::GET_RESP, 1, seq);
  std::vector<std::uint8_t> p(payload_len, 0x57);  // payload full of false magic bytes
  EXPECT_TRUE(f.set_payload(p).ok());
  std::vector<std::uint8_t> out(tlink::kMaxFrameLen);
  out.resize(tlink::write_link_frame(f, out).value());
  return out;
}
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::uint32_t seq_of(std::span<const std::uint8_t> f) { return tlink::decode_link_header(f).value().seq; }
}  // namespace

// Two frames follow each prefix, so the parser must find the first one and also resume exactly at
// its end. In the huge length case the 18-byte prefix ends in 0xC9 0x05, little-endian 0x05C9 =
// 1481, one more than the 1480-byte payload used further down.
TEST(UsbFrameParser, ResyncsAfterGarbageAndFalseMagic) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> prefix;
  } cases[] = {
      {"zeros", {0x00, 0x00}},
      {"false magic, bad version", {0x57, 0x20, 0x01}},
      {"false magic, huge length", cat({{0x57, 0x10}, std::vector<std::uint8_t>(14, 0), {0xC9, 0x05}})},
      {"noise", {0xFF, 0x13, 0x57, 0x57, 0x31}},
  };
  for (const auto& c : cases) {
    UsbFrameParser p;
    p.push(cat({c.prefix, frame(11), frame(12)}));
    auto a = p.extract_usb_frame();
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_EQ(seq_of(*a), 11u) << c.name;
    EXPECT_TRUE(tlink::parse_link_frame(*a).ok()) << c.name;
    auto b = p.extract_usb_frame();
    ASSERT_TRUE(b.has_value()) << c.name;
    EXPECT_EQ(seq_of(*b), 12u) << c.name;
    // Both frames are consumed, and the 0x57 bytes in their payloads must not yield a third.
    EXPECT_FALSE(p.extract_usb_frame().has_value());
  }
}

// Noise costs at most the frames it overlaps: a false header announcing a plausible length is
// rejected by its CRC and the scan resumes right after its magic byte.
TEST(UsbFrameParser, NoiseLosesOnlyTheFramesItOverlaps) {
  // Builds a header with the right magic and version, so that its length field is believed. That
  // field is little-endian at offsets 16 and 17: 1400 = 0x0578 becomes 0x78, 0x05.
  auto false_header = [](std::uint16_t plen) {
    std::vector<std::uint8_t> h{0x57, 0x10, tlink::msg::GET_RESP, 0};
    h.resize(16, 0x33);
    h.push_back(static_cast<std::uint8_t>(plen & 0xFF));
    h.push_back(static_cast<std::uint8_t>(plen >> 8));
    return h;  // 18 bytes
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> noise;
    // The frame index runs from 0 to 39, so 40 never matches.
    std::size_t corrupt_frame;  // a frame whose bytes the noise overwrites; 40 for none
  } cases[] = {
      {"false header, short length", false_header(10), 40},
      {"false header, long length", false_header(1400), 40},
      {"false header, zero length", false_header(0), 40},
      {"noise inside frame 7", {}, 7},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> stream = c.noise;
    // A frame with 16 payload bytes is 36 bytes long, so the stream with a false header has 18 +
    // 40 * 36 = 1458 bytes. The false length 1400 claims 1420 of them; a claim past the end would
    // leave the parser waiting and no frame would come out.
    for (std::uint32_t i = 0; i < 40; ++i) {
      auto f = frame(100 + i, 16);
      // These offsets lie behind the length field, so the frame keeps its right length and the CRC
      // has to expose the damage.
      if (i == c.corrupt_frame) std::fill(f.begin() + 20, f.begin() + 30, 0xA5);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    UsbFrameParser p;
    std::vector<std::uint32_t> seqs;
    for (std::size_t at = 0; at < stream.size(); at += 64) {  // arriving in reads of 64 bytes
      // The last read is shorter than 64 bytes, and subspan must not reach past the end.
      p.push(std::span(stream).subspan(at, std::min<std::size_t>(64, stream.size() - at)));
      // One push can complete several frames: when a false long header is rejected, everything
      // held up behind it comes out at once.
      while (auto f = p.extract_usb_frame()) {
        EXPECT_TRUE(tlink::parse_link_frame(*f).ok()) << c.name;
        seqs.push_back(seq_of(*f));
      }
    }
    std::vector<std::uint32_t> want;
    for (std::uint32_t i = 0; i < 40; ++i) {
      if (i != c.corrupt_frame) want.push_back(100 + i);
    }
    // Comparing whole vectors also catches frames that are repeated or out of order.
    EXPECT_EQ(seqs, want) << c.name;
  }
}

TEST(UsbFrameParser, WaitsForPartialFramesAndMaxPayload) {
  UsbFrameParser p;
  auto f = frame(3, 1480);
  ASSERT_EQ(f.size(), 1500u);
  // The first 700 bytes include the full header, so the length is known and the parser has to wait
  // for the rest without dropping anything.
  p.push(std::span(f).first(700));
  EXPECT_FALSE(p.extract_usb_frame().has_value());
  p.push(std::span(f).subspan(700));
  auto got = p.extract_usb_frame();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1500u);
}

TEST(UsbFrameParser, BufferStaysBounded) {
  UsbFrameParser p;
  std::vector<std::uint8_t> no_magic(10000, 0x00);
  // 300,000 bytes pass through in total, so without discarding the buffer would exceed the limit.
  for (int i = 0; i < 30; ++i) {
    p.push(no_magic);
    EXPECT_FALSE(p.extract_usb_frame().has_value());
    EXPECT_LE(p.buffered(), tovi_client::transport::kUsbParserLimit);
  }
  // Magic bytes with a partial header at every position, never completing.
  UsbFrameParser q;
  std::vector<std::uint8_t> magic_run(70000, 0x57);
  q.push(magic_run);
  // The limit holds straight after push(), before any extraction: 4464 of the 70,000 bytes are
  // already gone.
  EXPECT_EQ(q.buffered(), 65536u);
  EXPECT_FALSE(q.extract_usb_frame().has_value());
  EXPECT_LE(q.buffered(), 65536u);
}

TEST(UsbFrameParser, OverflowKeepsTheNewest) {
  UsbFrameParser p;
  std::vector<std::uint8_t> a(65000, 0x01), b(1000, 0x02);
  p.push(a);
  p.push(b);
  EXPECT_EQ(p.buffered(), 65536u);  // 464 oldest bytes dropped
  UsbFrameParser q;
  std::vector<std::uint8_t> big(70000);
  // The filler values are 0 to 6, so the only magic bytes come from the real frame.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 7);
  auto f = frame(99);
  // Placed at the very end, the frame survives only if the overflow drops bytes from the front.
  std::copy(f.begin(), f.end(), big.end() - static_cast<std::ptrdiff_t>(f.size()));
  q.push(big);
  EXPECT_EQ(q.buffered(), 65536u);
  auto got = q.extract_usb_frame();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(seq_of(*got), 99u);
}
