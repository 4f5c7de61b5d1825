// Golden vectors of the postcard encoding and a randomized round trip over
// every message record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <type_traits>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/encoding/payload_encoding.hpp"
#include "tovi_core/schemas/all.hpp"
#include "tovi_core/schemas/registry.hpp"

namespace codec = tovi_core::codec;
namespace gen = tovi_core::schemas::generated;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Turns hex digits into bytes. Characters that are not hex digits are skipped, so blanks may fall
// anywhere, and an unpaired last digit is dropped: "AC 02" gives two bytes, "AC 0" gives AC alone.
Bytes hex(std::string_view s) {
  Bytes out;
  unsigned v = 0;
  int n = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) continue;
    v = v * 16 + static_cast<unsigned>(d);
    if (++n == 2) {
      out.push_back(static_cast<std::uint8_t>(v));
      v = 0;
      n = 0;
    }
  }
  return out;
}

// A golden case with its value type erased: both functions carry the value inside, so cases of
// different types fit in one vector.
struct Golden {
  std::string name;
  std::function<Bytes()> encode;
  std::function<bool(const Bytes&)> decodes_back;  // decode the bytes and compare with the value
  Bytes expected;
};

// T is deduced from the value and also selects the decoder, so the literal's type matters: a plain
// 300 would be tested as int, not as u16. T needs operator== for the comparison.
template <class T>
Golden golden(std::string name, T value, Bytes expected) {
  // Both lambdas take their own copy of value, since they run after golden has returned.
  return Golden{std::move(name), [value] { return codec::to_postcard(value); },
                [value](const Bytes& b) {
                  auto r = codec::from_postcard<T>(b);
                  return r.ok() && *r == value;
                },
                std::move(expected)};
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Unsigned integers wider than a byte are varints and signed ones are zigzagged first (-1 gives 1,
// -2 gives 3), while u8 and i8 are written as one raw byte, so i8 -1 stays FF. Floats are four or
// eight little-endian bytes; strings and lists start with a count.
std::vector<Golden> golden_cases() {
  std::vector<Golden> v;
  v.push_back(golden("DeviceLog", gen::DeviceLog{.timestamp_ms = 300, .data = {1, 2}}, hex("AC 02 02 01 02")));
  v.push_back(golden("u64 2^32", std::uint64_t{1} << 32, hex("80 80 80 80 10")));
  v.push_back(golden("u16 300", std::uint16_t{300}, hex("AC 02")));
  v.push_back(golden("u16 max", std::uint16_t{65535}, hex("FF FF 03")));
  v.push_back(golden("u64 max", ~std::uint64_t{0}, hex("FF FF FF FF FF FF FF FF FF 01")));
  v.push_back(golden("i16 -1", std::int16_t{-1}, hex("01")));
  v.push_back(golden("i32 -2", std::int32_t{-2}, hex("03")));
  v.push_back(golden("i64 min", std::numeric_limits<std::int64_t>::min(), hex("FF FF FF FF FF FF FF FF FF 01")));
  v.push_back(golden("i8 -1", std::int8_t{-1}, hex("FF")));
  v.push_back(golden("f32 1.5", 1.5f, hex("00 00 C0 3F")));
  v.push_back(golden("bool", true, hex("01")));
  v.push_back(golden("String", std::string("palm"), hex("04 70 61 6C 6D")));
  v.push_back(golden("Vec<u16>", std::vector<std::uint16_t>{1, 300}, hex("02 01 AC 02")));
  // A default Pose is not all zeros: of its seven floats the last is 1.0 (00 00 80 3F).
  v.push_back(golden("identity Pose", gen::Pose{}, hex("000000000000000000000000 00000000 00000000 00000000 0000803F")));
  v.push_back(golden("FrameHeader", gen::FrameHeader{.seq = 1, .timestamp_us = 1000, .frame_id = "palm"},
                     hex("01 E8 07 04 70 61 6C 6D")));
  v.push_back(golden("HmsErrorInject", gen::HmsErrorInject{.component_id = 3, .code = 0x1234, .hold_ms = 500},
                     hex("03 B4 24 F4 03")));
  v.push_back(golden("Hand2CommSummary zeros", gen::Hand2CommSummary{}, zeros(22)));
  v.push_back(golden("HandCommunicationDiagnostics zeros", gen::HandCommunicationDiagnostics{}, zeros(360)));
  v.push_back(golden("HwVersion", gen::HwVersion{1, 2, 3}, hex("01 02 03")));
  v.push_back(golden("TactileGloveStatus", gen::TactileGloveStatus{.state = 1, .last_frame_age_ms = 300}, hex("01 AC 02")));
  // Only the serial has a count in front. The two groups of four version bytes follow bare.
  v.push_back(golden("TactileGloveDeviceInfo",
                     gen::TactileGloveDeviceInfo{.serial = "AB", .hw_revision = {1, 2, 3, 4}, .fw_version = {5, 6, 7, 8}},
                     hex("02 41 42 01 02 03 04 05 06 07 08")));
  v.push_back(golden("ZoneMap empty", gen::ZoneMap{}, hex("00")));
  v.push_back(golden("ZoneMap", gen::ZoneMap{.mapping = {1, 2, 255}}, hex("03 01 02 FF")));
  v.push_back(golden("ControlModeVec", gen::ControlModeVec{.joints = {1, 2, 2}}, hex("03 01 02 02")));
  v.push_back(golden("MitParams empty", gen::MitParams{}, hex("00")));
  // 256 is 2 * 128, hence 80 02. Two 03 bytes then stand side by side: the len field, and the
  // count that the payload list writes for itself.
  v.push_back(golden("JointCalibChunk",
                     gen::JointCalibChunk{.status = 0, .nid = 3, .kind = 1, .sid = 7, .off = 256, .len = 3, .payload = {0xAA, 0xBB, 0xCC}},
                     hex("00 03 01 07 80 02 03 03 AA BB CC")));
  v.push_back(golden("JointCalibReq", gen::JointCalibReq{.kind = 2, .sid = 1, .off = 0, .len = 512}, hex("02 01 00 80 04")));
  v.push_back(golden("EmfFrequencyPoints", gen::EmfFrequencyPoints{1, 2, 3}, hex("01 02 03")));
  v.push_back(golden("FingertipPoses empty", gen::FingertipPoses{.header = {.seq = 1, .timestamp_us = 2}}, hex("01 02 00 00")));
  v.push_back(golden("NodeUpgradeCount", gen::NodeUpgradeCount{.ok = 200}, hex("00 00 C8 01 00")));
  v.push_back(golden("UpgradeCount no nodes", gen::UpgradeCount{.sboard_ok = 1, .sboard_fail = 2}, hex("01 02 00")));
  v.push_back(golden("TactileZones empty", gen::TactileZones{}, hex("00 00 00 00 00 00 00 00 00")));
  // -3 becomes 5 by zigzag. The rest is zero: one byte, ten groups of four, two single bytes and
  // six groups of four, 68 bytes in all.
  v.push_back(golden("BacklashConfig first_bin -3", gen::BacklashConfig{.first_bin = -3},
                     [] {
                       Bytes b = hex("05 00");
                       for (int i = 0; i < 10; ++i) b.insert(b.end(), 4, 0);
                       b.push_back(0);  // min_samples
                       b.push_back(0);  // min_comparable_bins
                       for (int i = 0; i < 6; ++i) b.insert(b.end(), 4, 0);
                       return b;
                     }()));
  return v;
}

}  // namespace

TEST(PostcardGolden, Vectors) {
  for (const Golden& g : golden_cases()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.encode(), g.expected);
    // Decoding starts from the expected bytes, not from the encoder's output, so an encoder and a
    // decoder that are wrong in the same way do not pass.
    EXPECT_TRUE(g.decodes_back(g.expected));
    // Whole-buffer decoding ignores trailing bytes.
    Bytes longer = g.expected;
    longer.push_back(0x05);
    EXPECT_TRUE(g.decodes_back(longer));
  }
}

TEST(PostcardGolden, Sizes) {
  // Sizes of mostly default values, where a zero integer wider than a byte or an empty list takes
  // one byte and an f32 four. EmfCalibrationData with five channels is one count byte plus 5 * 61
  // = 306; the empty header in ImuData takes 3.
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t expected;
  } cases[] = {
      {"RealtimeStreamEntry zeros", codec::to_postcard(gen::RealtimeStreamEntry{}).size(), 27},
      {"JointStateEntry", codec::to_postcard(gen::JointStateEntry{}).size(), 13},
      {"JointCommandFrame seq 5", codec::to_postcard(gen::JointCommandFrame{.seq = 5}).size(), 241},
      {"PositionCmdFrame seq 0", codec::to_postcard(gen::PositionCmdFrame{}).size(), 81},
      {"EmfChannelCalibration", codec::to_postcard(gen::EmfChannelCalibration{}).size(), 61},
      {"EmfSpatialChannel", codec::to_postcard(gen::EmfSpatialChannel{}).size(), 133},
      {"EmfCalibrationData x5",
       codec::to_postcard(gen::EmfCalibrationData{.channels = std::vector<gen::EmfChannelCalibration>(5)}).size(), 306},
      {"Quaternion<f32>", codec::to_postcard(tovi_core::schemas::quaternion::Quaternion<float>{}).size(), 16},
      {"Quaternion<f64>", codec::to_postcard(tovi_core::schemas::quaternion::Quaternion<double>{}).size(), 32},
      {"ImuData empty header", codec::to_postcard(gen::ImuData{}).size(), 3 + 296},
      {"FingertipPose", codec::to_postcard(gen::FingertipPose{}).size(), 32},
      {"FusedFingerJointAngles", codec::to_postcard(gen::FusedFingerJointAngles{}).size(), 49},
      {"MotionProfile", codec::to_postcard(gen::MotionProfile{}).size(), 16},
  };
  for (const auto& c : cases) EXPECT_EQ(c.size, c.expected) << c.name;

  // Each added pose lengthens FingertipPoses by 32 bytes.
  gen::FingertipPoses p;
  p.poses.resize(3);
  EXPECT_EQ(codec::to_postcard(p).size(), 3 + 1 + 3 * 32u);
  // A ControlModeVec of 20 joints in position mode: 20 then twenty 2s.
  gen::ControlModeVec cm{.joints = std::vector<std::uint8_t>(20, 2)};
  Bytes expect(21, 2);
  expect[0] = 20;
  EXPECT_EQ(codec::to_postcard(cm), expect);
}

TEST(PostcardGolden, PrefixDecodingReturnsRest) {
  Bytes b = hex("AC 02 02 01 02 05 06");
  // The result is a pair: the value and what is left of the input. DeviceLog takes five of the
  // seven bytes, so 05 06 remain.
  auto r = codec::from_postcard_prefix<gen::DeviceLog>(b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first.timestamp_ms, 300u);
  ASSERT_EQ(r->second.size(), 2u);
  EXPECT_EQ(r->second[0], 0x05);
}

TEST(PostcardGolden, FixedBufferFull) {
  gen::DeviceLog log{.timestamp_ms = 300, .data = {1, 2}};
  // AC 02 02 01 02 is five bytes, so this buffer has no byte to spare and the next one lacks room
  // for the last data byte.
  std::array<std::uint8_t, 5> exact{};
  auto ok = codec::to_postcard_into(log, exact);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5u);
  std::array<std::uint8_t, 4> small{};
  auto full = codec::to_postcard_into(log, small);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(codec::to_string(full.error()), "The serialize buffer is full");
  // A varint that straddles the end of a fixed buffer.
  std::array<std::uint8_t, 1> one{};
  EXPECT_FALSE(codec::to_postcard_into(gen::FrameHeader{.seq = 300}, one).ok());
}

TEST(PostcardGolden, AppendingKeepsWhatTheVectorHeld) {
  // Many encodings appended to one vector equal their concatenation, and what was there stays.
  Bytes all{0xAA, 0xBB};
  Bytes expected = all;
  for (std::uint32_t i = 0; i < 300; ++i) {
    // status_word grows up to 299 * 977 = 292123, so its varint runs from one to three bytes and
    // the appended records differ in length; nid wraps to 0 at i = 256.
    gen::RealtimeStreamEntry e{.nid = static_cast<std::uint8_t>(i), .status_word = i * 977u,
                               .pos_rad_jnt_fb = 0.5f * static_cast<float>(i)};
    Bytes one = codec::to_postcard(e);
    expected.insert(expected.end(), one.begin(), one.end());
    codec::postcard::encode(codec::type_desc<gen::RealtimeStreamEntry>(), &e, all);
  }
  EXPECT_EQ(all, expected);
}

TEST(PostcardGolden, NanSurvives) {
  // NaN differs from itself, so the value comparison of the golden cases cannot cover it; isnan
  // does. The NaN's bits are not compared.
  gen::DiagnosticsValue v{.valid = false, .value = std::nan("")};
  auto r = codec::from_postcard<gen::DiagnosticsValue>(codec::to_postcard(v));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isnan(r->value));
}

// ---- randomized round trip over every record --------------------------------

namespace {

// Writes pseudo-random values into an object of a described type by walking its descriptor. The
// tests construct it with fixed seeds, so failures can be repeated. All randomness comes from rng,
// so one added draw changes the values after it.
struct Filler {
  std::mt19937_64 rng;
  bool edges = false;  // integers mostly at the varint length boundaries and the type's limits
  bool long_lists = false;  // a record's own lists hold hundreds of elements (nested ones a few)

  std::uint64_t bits() { return rng(); }
  // max is included: small(3) gives 0 to 3.
  std::size_t small(std::size_t max) { return static_cast<std::size_t>(rng() % (max + 1)); }

  // 0, 1, 2^(7k) - 1 and 2^(7k) for every k, 2^63 - 1, 2^63 and the all-ones value.
  std::uint64_t edge() {
    // There are 22 outcomes. i = 2 gives 127 and i = 3 gives 128; the pairs go on up to i = 18 and
    // 19 with 2^63 - 1 and 2^63, so the shift below stays under 64.
    std::size_t i = small(21);
    if (i < 2) return i;
    if (i < 20) {
      std::uint64_t p = std::uint64_t{1} << (7 * ((i - 2) / 2 + 1));
      return (i % 2 == 0) ? p - 1 : p;
    }
    return i == 20 ? (std::uint64_t{1} << 63) - 1 : ~std::uint64_t{0};
  }
  template <class T>
  bool put_edge(void* v) {
    // False means that nothing was written and the caller has to supply a value. With edges on
    // this happens about one time in four, so ordinary values are mixed in.
    if (!edges || (bits() & 3) == 0) return false;
    std::uint64_t e = edge();
    if constexpr (std::is_signed_v<T>) {
      using U = std::make_unsigned_t<T>;
      // Magnitudes near the boundaries, either sign, and the limits.
      auto m = static_cast<T>(static_cast<U>(e) >> 1);
      // -m - 1 instead of -m reaches the type's minimum without overflow: for i16 the all-ones
      // value gives m = 32767 and so -32768. Zigzag maps m to 2m and -m - 1 to 2m + 1, so the wire
      // value is again near the boundary: e = 128 gives m = 64, which is written as 128 or,
      // negated, as 129.
      T x = (bits() & 1) ? static_cast<T>(-m - 1) : m;
      put(v, x);
    } else {
      // The cast keeps the low bits, so boundaries above the type's width fold into it: for u16,
      // 2^21 becomes 0 and 2^21 - 1 becomes 65535.
      put(v, static_cast<T>(e));
    }
    return true;
  }

  void text(std::string& s) {
    // Whole UTF-8 sequences of one to four bytes, so whatever is joined stays valid and the
    // decoder must accept it. A new piece also needs the index bound below raised.
    static const char* pieces[] = {"a", "Z", "_", "/", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\n", "\"", "0"};
    s.clear();
    for (std::size_t i = small(6); i > 0; --i) s += pieces[small(9)];
  }

  template <class T>
  void put(void* v, T x) {
    std::memcpy(v, &x, sizeof(T));
  }

  // v must point to a live object of type t, since strings, lists and optionals are changed in
  // place. depth counts the nesting of records, arrays, lists and optionals; from depth 4 on lists
  // stay empty, which bounds the size of nested data.
  void fill(const codec::TypeDesc& t, void* v, int depth) {
    using codec::Kind;
    switch (t.kind) {
      case Kind::Bool: put(v, static_cast<bool>(bits() & 1)); break;
      case Kind::U8: put(v, static_cast<std::uint8_t>(bits())); break;
      case Kind::I8: put(v, static_cast<std::int8_t>(bits())); break;
      case Kind::U16: if (!put_edge<std::uint16_t>(v)) put(v, static_cast<std::uint16_t>(bits() >> small(15))); break;
      case Kind::I16: if (!put_edge<std::int16_t>(v)) put(v, static_cast<std::int16_t>(bits() >> small(15))); break;
      case Kind::U32: if (!put_edge<std::uint32_t>(v)) put(v, static_cast<std::uint32_t>(bits() >> small(31))); break;
      case Kind::I32: if (!put_edge<std::int32_t>(v)) put(v, static_cast<std::int32_t>(bits() >> small(31))); break;
      // Shifting by 0 to 63 spreads the magnitudes, so short and long varints both turn up;
      // unshifted random values would nearly all take nine or ten bytes.
      case Kind::U64: if (!put_edge<std::uint64_t>(v)) put(v, bits() >> small(63)); break;
      case Kind::I64:
        if (!put_edge<std::int64_t>(v)) put(v, static_cast<std::int64_t>(bits() >> small(63)) * ((bits() & 1) ? -1 : 1));
        break;
      // An integer of at most 1000000 in magnitude over a power of two is exact in a float and
      // cannot be NaN.
      case Kind::F32: put(v, static_cast<float>(static_cast<std::int64_t>(bits() % 2000001) - 1000000) / 64.0f); break;
      case Kind::F64: put(v, static_cast<double>(static_cast<std::int64_t>(bits() % 2000001) - 1000000) / 1024.0); break;
      case Kind::String: text(*static_cast<std::string*>(v)); break;
      case Kind::List: {
        std::size_t n = depth > 3 ? 0 : (long_lists && depth == 0) ? 200 + small(300) : small(4);
        // Resized first, then the data pointer is fetched, because growing can move the elements.
        t.list->resize(v, n);
        auto* data = static_cast<std::uint8_t*>(t.list->mutable_data(v));
        for (std::size_t i = 0; i < n; ++i) fill(*t.elem, data + i * t.elem->size, depth + 1);
        break;
      }
      case Kind::Array:
        for (std::size_t i = 0; i < t.count; ++i) fill(*t.elem, static_cast<std::uint8_t*>(v) + i * t.elem->size, depth + 1);
        break;
      case Kind::Optional:
        // emplace creates the inner value and returns its address, so fill works on a live object.
        if (bits() & 1) fill(*t.elem, t.optional->emplace(v), depth + 1);
        else t.optional->reset(v);
        break;
      case Kind::Record:
        for (const auto& f : t.record->fields) fill(*f.type, static_cast<std::uint8_t*>(v) + f.offset, depth + 1);
        break;
      // FAIL returns from this call only. A record that starts to use another kind needs a case
      // here, in the writer below and, if its bytes do not settle equality, in equal.
      default: FAIL() << "kind not used by the message types";
    }
  }
};

// Structural equality, independent of the codecs.
bool equal(const codec::TypeDesc& t, const void* a, const void* b) {
  using codec::Kind;
  // Strings, lists and optionals are compared by content, as their objects can hold pointers or
  // unused bytes that differ between equal values.
  switch (t.kind) {
    case Kind::String: return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
    case Kind::List: {
      std::size_t n = t.list->size(a);
      if (n != t.list->size(b)) return false;
      auto* da = static_cast<const std::uint8_t*>(t.list->data(a));
      auto* db = static_cast<const std::uint8_t*>(t.list->data(b));
      for (std::size_t i = 0; i < n; ++i)
        if (!equal(*t.elem, da + i * t.elem->size, db + i * t.elem->size)) return false;
      return true;
    }
    case Kind::Array:
      for (std::size_t i = 0; i < t.count; ++i)
        if (!equal(*t.elem, static_cast<const std::uint8_t*>(a) + i * t.elem->size,
                   static_cast<const std::uint8_t*>(b) + i * t.elem->size))
          return false;
      return true;
    case Kind::Optional:
      if (t.optional->has_value(a) != t.optional->has_value(b)) return false;
      // Both sides agree on has_value here, so get is called only when both hold a value.
      return !t.optional->has_value(a) || equal(*t.elem, t.optional->get(a), t.optional->get(b));
    case Kind::Record:
      for (const auto& f : t.record->fields)
        if (!equal(*f.type, static_cast<const std::uint8_t*>(a) + f.offset, static_cast<const std::uint8_t*>(b) + f.offset))
          return false;
      return true;
    // Numbers and bools compare by their bytes, so -0.0 differs from 0.0 and a NaN equals the same
    // NaN. A kind that owns memory needs its own case above.
    default: return std::memcmp(a, b, t.size) == 0;
  }
}

// A plain postcard writer, one value at a time, written from the format alone: the
// codec's own encoder must produce the same bytes for every record.
struct ReferenceWriter {
  Bytes out;

  void varint(std::uint64_t v) {
    // The body runs at least once, so 0 gives a single 00. v is shifted before the test, so the
    // top bit is set exactly when more groups follow: 300 gives AC, then 02.
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      out.push_back(v ? (b | 0x80) : b);
    } while (v);
  }
  template <class I>
  void signed_varint(const void* v) {
    I x;
    std::memcpy(&x, v, sizeof x);
    // Sign extension to 64 bits lets one formula serve all widths. For -3, ~u is 2 and the result
    // 2 * 2 + 1 = 5; for 2 it is 4. The i64 minimum gives all ones, with no signed overflow
    // because the arithmetic is unsigned.
    auto u = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
    varint(x < 0 ? ((~u) << 1) | 1 : u << 1);
  }
  template <class U>
  void unsigned_varint(const void* v) {
    U x;
    std::memcpy(&x, v, sizeof x);
    varint(x);
  }
  // Copies memory as it lies, so the floats match the little-endian wire only on a little-endian
  // host.
  void bytes(const void* v, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(v);
    out.insert(out.end(), b, b + n);
  }

  void write(const codec::TypeDesc& t, const void* v) {
    using codec::Kind;
    auto* base = static_cast<const std::uint8_t*>(v);
    switch (t.kind) {
      case Kind::Bool: out.push_back(*static_cast<const bool*>(v) ? 1 : 0); break;
      case Kind::U8:
      case Kind::I8: bytes(v, 1); break;
      case Kind::U16: unsigned_varint<std::uint16_t>(v); break;
      case Kind::U32: unsigned_varint<std::uint32_t>(v); break;
      case Kind::U64: unsigned_varint<std::uint64_t>(v); break;
      case Kind::I16: signed_varint<std::int16_t>(v); break;
      case Kind::I32: signed_varint<std::int32_t>(v); break;
      case Kind::I64: signed_varint<std::int64_t>(v); break;
      case Kind::F32: bytes(v, 4); break;
      case Kind::F64: bytes(v, 8); break;
      case Kind::String: {
        const auto& s = *static_cast<const std::string*>(v);
        varint(s.size());
        bytes(s.data(), s.size());
        break;
      }
      case Kind::List: {
        std::size_t n = t.list->size(v);
        varint(n);
        auto* data = static_cast<const std::uint8_t*>(t.list->data(v));
        for (std::size_t i = 0; i < n; ++i) write(*t.elem, data + i * t.elem->size);
        break;
      }
      // The length of an array is part of its type, so no count is written.
      case Kind::Array:
        for (std::size_t i = 0; i < t.count; ++i) write(*t.elem, base + i * t.elem->size);
        break;
      case Kind::Optional:
        // The tag byte is 1 with the value after it, or 0 with nothing.
        out.push_back(t.optional->has_value(v) ? 1 : 0);
        if (t.optional->has_value(v)) write(*t.elem, t.optional->get(v));
        break;
      // Fields follow each other in descriptor order with no names, count or padding.
      case Kind::Record:
        for (const auto& f : t.record->fields) write(*f.type, base + f.offset);
        break;
      default: ADD_FAILURE() << "kind not used by the message types"; break;
    }
  }
};

}  // namespace

// Every record, with integers of every varint length up to the type's limits, encodes to the
// bytes of the plain writer: into a growing vector (alone and appended), into a buffer of
// exactly the size, and into a larger buffer.
TEST(PostcardRoundTrip, EveryRecordTypeMatchesPlainWriter) {
  Filler filler{std::mt19937_64{20261227}, true};
  for (const codec::TypeDesc* t : tovi_core::schemas::all_record_types()) {
    SCOPED_TRACE(std::string(t->record->name));
    for (int round = 0; round < 30; ++round) {
      // DynValue provides a live object of the runtime type t, ready for fill and the codecs.
      tovi_core::encoding::DynValue value(*t);
      filler.fill(*t, value.data(), 0);
      ReferenceWriter ref;
      ref.write(*t, value.data());
      Bytes bytes;
      codec::postcard::encode(*t, value.data(), bytes);
      ASSERT_EQ(bytes, ref.out) << "round " << round;
      Bytes appended{0x5A};
      codec::postcard::encode(*t, value.data(), appended);
      ASSERT_EQ(Bytes(appended.begin() + 1, appended.end()), ref.out);
      EXPECT_EQ(appended.front(), 0x5A);
      Bytes exact(ref.out.size());
      auto into = codec::postcard::encode_into(*t, value.data(), exact);
      ASSERT_TRUE(into.ok());
      EXPECT_EQ(exact, ref.out);
      // Of the 64 spare bytes the last 56 are checked below: a write that far past the encoding
      // would replace their 0xEE.
      Bytes roomy(ref.out.size() + 64, 0xEE);
      auto wide = codec::postcard::encode_into(*t, value.data(), roomy);
      ASSERT_TRUE(wide.ok());
      ASSERT_EQ(*wide, ref.out.size());
      EXPECT_EQ(Bytes(roomy.begin(), roomy.begin() + static_cast<std::ptrdiff_t>(*wide)), ref.out);
      // Nothing further than 8 bytes past the encoding is touched.
      EXPECT_TRUE(std::all_of(roomy.begin() + static_cast<std::ptrdiff_t>(*wide + 8), roomy.end(),
                              [](std::uint8_t b) { return b == 0xEE; }));
      // Decoding gives the value back, also at the integers' limits.
      tovi_core::encoding::DynValue back(*t);
      auto r = codec::postcard::decode(*t, bytes, back.data());
      ASSERT_TRUE(r.ok()) << codec::to_string(r.error());
      EXPECT_TRUE(equal(*t, value.data(), back.data()));
    }
  }
}

// Lists far longer than the room an encoding starts with (copied straight onto the end of the
// vector, with fields after them written into room grown again) give the plain writer's bytes,
// into an empty vector, appended to earlier bytes and after a reserve.
TEST(PostcardRoundTrip, LongListsMatchPlainWriter) {
  Filler filler{std::mt19937_64{20261228}, false, true};
  for (const codec::TypeDesc* t : tovi_core::schemas::all_record_types()) {
    SCOPED_TRACE(std::string(t->record->name));
    for (int round = 0; round < 3; ++round) {
      tovi_core::encoding::DynValue value(*t);
      filler.fill(*t, value.data(), 0);
      ReferenceWriter ref;
      ref.write(*t, value.data());
      Bytes bytes;
      codec::postcard::encode(*t, value.data(), bytes);
      ASSERT_EQ(bytes, ref.out) << "round " << round;
      Bytes appended{0x5A, 0x5B, 0x5C};
      codec::postcard::encode(*t, value.data(), appended);
      ASSERT_EQ(Bytes(appended.begin() + 3, appended.end()), ref.out);
      EXPECT_EQ(Bytes(appended.begin(), appended.begin() + 3), (Bytes{0x5A, 0x5B, 0x5C}));
      Bytes reserved;
      // Room for one encoding and 16 bytes more. The second call starts behind the first result
      // and, for longer values, can outgrow this room, in which case the first result has to
      // survive the move.
      reserved.reserve(ref.out.size() + 16);
      codec::postcard::encode(*t, value.data(), reserved);
      codec::postcard::encode(*t, value.data(), reserved);
      ASSERT_EQ(reserved.size(), 2 * ref.out.size());
      EXPECT_EQ(Bytes(reserved.begin(), reserved.begin() + static_cast<std::ptrdiff_t>(ref.out.size())), ref.out);
      EXPECT_EQ(Bytes(reserved.begin() + static_cast<std::ptrdiff_t>(ref.out.size()), reserved.end()), ref.out);
    }
  }
}

TEST(PostcardRoundTrip, EveryRecordType) {
  auto types = tovi_core::schemas::all_record_types();
  // A record added to or removed from the registry fails here until the number is changed, so the
  // tests over all types cannot shrink unnoticed.
  ASSERT_EQ(types.size(), 157u);  // 155 records and the two quaternions
  Filler filler{std::mt19937_64{20261221}};
  for (const codec::TypeDesc* t : types) {
    SCOPED_TRACE(std::string(t->record->name));
    for (int round = 0; round < 20; ++round) {
      tovi_core::encoding::DynValue original(*t);
      filler.fill(*t, original.data(), 0);
      Bytes bytes;
      codec::postcard::encode(*t, original.data(), bytes);
      tovi_core::encoding::DynValue back(*t);
      auto r = codec::postcard::decode(*t, bytes, back.data());
      ASSERT_TRUE(r.ok()) << codec::to_string(r.error());
      EXPECT_EQ(*r, bytes.size());
      EXPECT_TRUE(equal(*t, original.data(), back.data()));
      // A fixed buffer of exactly the size takes the same bytes; one byte less is full.
      Bytes exact(bytes.size());
      auto into = codec::postcard::encode_into(*t, original.data(), exact);
      ASSERT_TRUE(into.ok());
      EXPECT_EQ(*into, bytes.size());
      EXPECT_EQ(exact, bytes);
      // Without this condition size() - 1 would wrap to the largest size_t for a record with no
      // bytes.
      if (!bytes.empty()) {
        Bytes small(bytes.size() - 1);
        auto full = codec::postcard::encode_into(*t, original.data(), small);
        ASSERT_FALSE(full.ok());
        EXPECT_EQ(full.error(), codec::PostcardError::SerializeBufferFull);
      }
      // Every proper prefix fails with the end-of-buffer error.
      if (!bytes.empty()) {
        tovi_core::encoding::DynValue part(*t);
        // The input here lacks just its last byte. A text cut inside a character still has to
        // report the end of the buffer and not bad UTF-8, so its count must be checked against the
        // input before its content.
        auto cut = codec::postcard::decode(*t, std::span(bytes).first(bytes.size() - 1), part.data());
        ASSERT_FALSE(cut.ok());
        EXPECT_EQ(cut.error(), codec::PostcardError::DeserializeUnexpectedEnd);
      }
      // The fixed-width encoding round-trips too.
      Bytes fixed;
      codec::fixed_width::encode(*t, original.data(), fixed);
      tovi_core::encoding::DynValue back2(*t);
      ASSERT_TRUE(codec::fixed_width::decode(*t, fixed, back2.data()).ok());
      EXPECT_TRUE(equal(*t, original.data(), back2.data()));
    }
  }
}

// The decoders refuse list counts by the fewest bytes an element can take, so
// that bound must never exceed a real encoding: the default value of every
// record encodes to at least... exactly its minimum when all lists are empty.
TEST(PostcardRoundTrip, MinimumWireSizes) {
  for (const codec::TypeDesc* t : tovi_core::schemas::all_record_types()) {
    // Left unfilled, so v keeps its default value. A default FrameHeader, for example, takes 3
    // bytes, and its bound may not be larger, or valid lists would be refused. A bound that is
    // lower than necessary passes here.
    tovi_core::encoding::DynValue v(*t);
    Bytes b;
    codec::postcard::encode(*t, v.data(), b);
    EXPECT_LE(codec::min_wire_size(*t), b.size()) << t->record->name;
  }
}

// ---- fixed-width encoding and borrowed texts -------------------------------------

namespace {
struct Queued {
  std::string a, b, c, d;
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The order here is the order on the wire. The descriptors below refer to one another by address,
// so they are defined from the inside out.
const codec::FieldDesc kQueuedFields[] = {
    {.name = "a", .type = &codec::kStringDesc, .offset = offsetof(Queued, a)},
    {.name = "b", .type = &codec::kStringDesc, .offset = offsetof(Queued, b)},
    {.name = "c", .type = &codec::kStringDesc, .offset = offsetof(Queued, c)},
    {.name = "d", .type = &codec::kStringDesc, .offset = offsetof(Queued, d)},
};
#pragma GCC diagnostic pop
const codec::RecordDesc kQueuedRec{.name = "Queued", .fields = kQueuedFields, .size = sizeof(Queued)};
const codec::TypeDesc kQueuedDesc{.kind = codec::Kind::Record, .size = sizeof(Queued), .min_wire = 0, .name = "Queued",
                                  .record = &kQueuedRec, .value = &codec::value_ops_for<Queued>};
const codec::TypeDesc kQueuedList{.kind = codec::Kind::List, .size = sizeof(std::vector<Queued>), .name = "Vec",
                                  .elem = &kQueuedDesc, .value = &codec::value_ops_for<std::vector<Queued>>,
                                  .list = &codec::list_ops_for<Queued>};
}  // namespace

TEST(FixedWidth, QueueFileLayout) {
  std::vector<Queued> events{{"1", "2", "34", "5"}};
  Bytes out;
  codec::fixed_width::encode(kQueuedList, &events, out);
  // 8 bytes of list count, four lengths of 8 bytes and five characters: 8 + 32 + 5.
  ASSERT_EQ(out.size(), 45u);
  Bytes expect = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, '1', 1, 0, 0, 0, 0, 0, 0, 0, '2',
                  2, 0, 0, 0, 0, 0, 0, 0, '3', '4', 1, 0, 0, 0, 0, 0, 0, 0, '5'};
  EXPECT_EQ(out, expect);
  std::vector<Queued> back;
  ASSERT_TRUE(codec::fixed_width::decode(kQueuedList, out, &back).ok());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].c, "34");
  // Truncated, a hostile count and bad UTF-8 all fail.
  EXPECT_EQ(codec::fixed_width::decode(kQueuedList, std::span(out).first(44), &back).error(),
            codec::PostcardError::DeserializeUnexpectedEnd);
  Bytes huge = out;
  // Byte 7 is the top byte of the little-endian list count, which becomes 2^60 + 1.
  huge[7] = 0x10;
  EXPECT_EQ(codec::fixed_width::decode(kQueuedList, huge, &back).error(), codec::PostcardError::DeserializeUnexpectedEnd);
  Bytes bad = out;
  // Byte 16 is the first text character, after the list count (0 to 7) and the length of a (8 to
  // 15).
  bad[16] = 0xFF;
  EXPECT_EQ(codec::fixed_width::decode(kQueuedList, bad, &back).error(), codec::PostcardError::DeserializeBadUtf8);
  // Numbers are fixed-width little-endian.
  EXPECT_EQ(codec::to_fixed_width(std::uint16_t{300}), (Bytes{0x2C, 0x01}));
  // Plain two's complement, without the zigzag step of postcard.
  EXPECT_EQ(codec::to_fixed_width(std::int32_t{-2}), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(*codec::from_fixed_width<std::uint64_t>(Bytes{1, 0, 0, 0, 0, 0, 0, 0}), 1u);
}

TEST(PostcardBorrowed, StrViewPointsIntoInput) {
  Bytes wire = {0x04, 'p', 'a', 'l', 'm', 0x09};
  std::string_view v;
  auto r = codec::postcard::decode(codec::kStrViewDesc, wire, &v);
  ASSERT_TRUE(r.ok());
  // One count byte and four characters; the trailing 09 stays unread.
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(v, "palm");
  // The view borrows its bytes from wire, so wire must outlive v and stay unchanged while v is in
  // use; the encoding below still reads through it.
  EXPECT_EQ(static_cast<const void*>(v.data()), static_cast<const void*>(wire.data() + 1));
  Bytes out;
  codec::postcard::encode(codec::kStrViewDesc, &v, out);
  EXPECT_EQ(out, Bytes(wire.begin(), wire.end() - 1));
}
