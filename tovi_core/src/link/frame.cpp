/*
 * Builds and parses link frames: a little-endian header, the payload and a 16-bit CRC. Writing
 * goes header, payload, then CRC over the result; parsing checks header, length and CRC in that
 * order before it hands out a view of the payload. Both directions compute the CRC through
 * link_crc16, which treats the CRC field as two zero bytes, so they agree whatever that field
 * holds. The lookup tables behind it are computed at compile time.
 */
#include "tovi_core/link/frame.hpp"

namespace tovi_core::link {
namespace {

// Slicing-by-8 tables: kCrcTables[0] is the standard table of the polynomial;
// kCrcTables[k][i] is the CRC contribution of byte i followed by k zero bytes.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;
constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
    t[0][i] = c;
  }
  // Each further table pushes the previous entry through one more zero byte, the same step as
  // crc_step with b = 0. Table k therefore needs table k - 1 finished first.
  for (std::size_t k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<std::uint16_t>((prev << 8) ^ t[0][(prev >> 8) & 0xFF]);
    }
  }
  return t;
}
constexpr CrcTables kCrcTables = make_crc_tables();
constexpr const std::array<std::uint16_t, 256>& kCrcTable = kCrcTables[0];
// Checks the table by hand: byte 1 starts as 0x0100, seven shifts bring it to 0x8000, and the
// eighth drops the top bit and applies 0x1021.
static_assert(kCrcTable[1] == 0x1021);

inline std::uint16_t crc_step(std::uint16_t crc, std::uint8_t b) noexcept {
  return static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ b) & 0xFF]);
}

inline void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// The switch has no default, so compilers that check enum switches can point out a missing
// enumerator. The return after it serves values outside the enum.
std::string_view to_string(CodecError e) noexcept {
  switch (e) {
    case CodecError::BufferTooSmall: return "Buffer too small";
    case CodecError::InsufficientData: return "Insufficient data";
    case CodecError::InvalidMagic: return "Invalid magic number";
    case CodecError::UnsupportedVersion: return "Unsupported protocol version";
    case CodecError::ChecksumError: return "Checksum error";
    case CodecError::PayloadTooLarge: return "Payload too large";
    case CodecError::SerializeError: return "Serialization error";
    case CodecError::DeserializeError: return "Deserialization error";
  }
  return "Unknown codec error";
}

std::string_view debug_name(CodecError e) noexcept {
  switch (e) {
    case CodecError::BufferTooSmall: return "BufferTooSmall";
    case CodecError::InsufficientData: return "InsufficientData";
    case CodecError::InvalidMagic: return "InvalidMagic";
    case CodecError::UnsupportedVersion: return "UnsupportedVersion";
    case CodecError::ChecksumError: return "ChecksumError";
    case CodecError::PayloadTooLarge: return "PayloadTooLarge";
    case CodecError::SerializeError: return "SerializeError";
    case CodecError::DeserializeError: return "DeserializeError";
  }
  return "Unknown";
}

std::ostream& operator<<(std::ostream& os, CodecError e) { return os << to_string(e); }

// Writes payload_len as the caller set it; write_link_frame is what makes it match the real
// payload.
Result<std::size_t, CodecError> encode_link_header(const LinkFrameHeader& h, std::span<std::uint8_t> out) noexcept {
  if (out.size() < kHeaderLen) return Err<CodecError>{CodecError::BufferTooSmall};
  std::uint8_t* p = out.data();
  p[0] = h.magic;
  p[1] = h.version;
  p[2] = h.msg_type;
  p[3] = h.flags;
  put_u32(p + 4, h.session_id);
  put_u32(p + 8, h.seq);
  p[12] = h.reserved0;
  p[13] = h.reserved1;
  put_u16(p + 14, h.node_id);
  put_u16(p + 16, h.payload_len);
  return kHeaderLen;
}

Result<LinkFrameHeader, CodecError> decode_link_header(std::span<const std::uint8_t> in) noexcept {
  if (in.size() < kHeaderLen) return Err<CodecError>{CodecError::InsufficientData};
  const std::uint8_t* p = in.data();
  if (p[0] != kLinkMagic) return Err<CodecError>{CodecError::InvalidMagic};
  // The high four bits must be 1 and the low four are free, so 0x10 to 0x1F pass. The full byte is
  // kept in h.version.
  if ((p[1] & 0xF0) != 0x10) return Err<CodecError>{CodecError::UnsupportedVersion};
  LinkFrameHeader h;
  h.magic = p[0];
  h.version = p[1];
  h.msg_type = p[2];
  h.flags = p[3];
  h.session_id = get_u32(p + 4);
  h.seq = get_u32(p + 8);
  h.reserved0 = p[12];
  h.reserved1 = p[13];
  h.node_id = get_u16(p + 14);
  h.payload_len = get_u16(p + 16);
  return h;
}

// crc is the running register, so a long input can be fed in pieces by passing the previous result
// back in.
std::uint16_t crc16_ibm3740(std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Eight bytes per step: the register's high and low bytes fold into the first two.
  while (n >= 8) {
    // The first byte still has seven bytes after it in the step, hence table 7, down to table 0
    // for the last. The result equals eight calls of crc_step, which handles the remaining 0 to 7
    // bytes below.
    crc = static_cast<std::uint16_t>(
        kCrcTables[7][p[0] ^ (crc >> 8)] ^ kCrcTables[6][p[1] ^ (crc & 0xFF)] ^ kCrcTables[5][p[2]] ^
        kCrcTables[4][p[3]] ^ kCrcTables[3][p[4]] ^ kCrcTables[2][p[5]] ^ kCrcTables[1][p[6]] ^ kCrcTables[0][p[7]]);
    p += 8;
    n -= 8;
  }
  for (; n != 0; --n) crc = crc_step(crc, *p++);
  return crc;
}

// Covers the whole frame with its last two bytes taken as zero; they are not read. A frame too
// short to hold a CRC gives 0.
std::uint16_t link_crc16(std::span<const std::uint8_t> frame) noexcept {
  if (frame.size() < kCrcLen) return 0;
  std::uint16_t crc = crc16_ibm3740(frame.first(frame.size() - kCrcLen));
  crc = crc_step(crc, 0);
  return crc_step(crc, 0);
}

bool verify_link_crc(std::span<const std::uint8_t> frame, std::uint16_t expected) noexcept {
  return link_crc16(frame) == expected;
}

Result<std::size_t, CodecError> write_link_frame(const LinkFrameHeader& header, std::span<const std::uint8_t> payload,
                                                 std::span<std::uint8_t> out) noexcept {
  const std::size_t p = payload.size();
  // The length field has 16 bits, so a payload above 65535 bytes is refused here too, before
  // anything is written to out.
  if (p > 0xFFFF || out.size() < p + kHeaderLen + kCrcLen) return Err<CodecError>{CodecError::BufferTooSmall};
  LinkFrameHeader h = header;
  // Overrides whatever length the caller's header held.
  h.payload_len = static_cast<std::uint16_t>(p);
  (void)encode_link_header(h, out);
  // memmove lets the payload already lie in out. The header has been written by now, so the
  // payload must not overlap the first kHeaderLen bytes. An empty span may hold a null pointer,
  // hence the test.
  if (p != 0) std::memmove(out.data() + kHeaderLen, payload.data(), p);
  const std::size_t n = p + kHeaderLen + kCrcLen;
  out[kHeaderLen + p] = 0;
  out[kHeaderLen + p + 1] = 0;
  put_u16(out.data() + kHeaderLen + p, link_crc16(out.first(n)));
  return n;
}

Result<ParsedFrame, CodecError> parse_link_frame(std::span<const std::uint8_t> in) noexcept {
  auto h = decode_link_header(in);
  if (!h) return Err<CodecError>{h.error()};
  const std::size_t len = h->payload_len;
  const std::size_t n = len + kHeaderLen + kCrcLen;
  // The full length is checked first, so the CRC read and the subspan below stay inside in. Bytes
  // after the n of this frame are ignored, which lets in hold more than one frame.
  if (in.size() < n) return Err<CodecError>{CodecError::InsufficientData};
  if (len > kMaxPayloadLen) return Err<CodecError>{CodecError::PayloadTooLarge};
  const std::uint16_t stored = get_u16(in.data() + kHeaderLen + len);
  if (!verify_link_crc(in.first(n), stored)) return Err<CodecError>{CodecError::ChecksumError};
  // The payload is a view into in, so in has to outlive the returned frame.
  return ParsedFrame{*h, in.subspan(kHeaderLen, len)};
}

// Passes on the errors of parse_link_frame unchanged. The payload length has been held against
// kMaxPayloadLen by the time set_payload runs.
Result<LinkFrame<>, CodecError> parse_link_frame_owned(std::span<const std::uint8_t> in) noexcept {
  auto parsed = parse_link_frame(in);
  if (!parsed) return Err<CodecError>{parsed.error()};
  LinkFrame<> f;
  f.header = parsed->header;
  (void)f.set_payload(parsed->payload);
  return f;
}

}  // namespace tovi_core::link
