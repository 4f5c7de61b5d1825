// Our defmt decoder against the fixture firmware ELF and the simulator's own record encoder.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <random>

#include "tovi_core/platform/files.hpp"
#include "tovi_sdk/firmware/defmt.hpp"
#include "tovi_sim/defmt_frames.hpp"

namespace fw = tovi_sdk::firmware;
namespace df = tovi_sim::defmt;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Both fixture tables load on the first call, whichever one is asked for, and stay for the rest of
// the run, so the returned reference remains valid. If the requested table did not load, the load
// error is thrown and gtest reports it as a failure of the calling test.
const fw::DefmtTable& table(bool rzcobs) {
  static const auto raw = fw::load_device_log_table(tovi_sim::defmt_fixture_elf(false));
  static const auto rz = fw::load_device_log_table(tovi_sim::defmt_fixture_elf(true));
  const auto& t = rzcobs ? rz : raw;
  if (!t) throw std::runtime_error(t.error().to_string());
  return *t;
}

// The only caller sits in the POSIX-only block below, so without the attribute a Windows build
// could warn about an unused function. A file that cannot be opened gives an empty vector, not an
// error.
[[maybe_unused]] Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(DefmtTable, FixtureGivesItsStringsTimestampAndFraming) {
  const auto& raw = table(false);
  EXPECT_EQ(raw.encoding, fw::DefmtEncoding::Raw);
  EXPECT_EQ(table(true).encoding, fw::DefmtEncoding::Rzcobs);
  EXPECT_EQ(raw.version, "4");
  ASSERT_TRUE(raw.timestamp);
  EXPECT_EQ(*raw.timestamp, "{=u64:us}");
  ASSERT_TRUE(raw.entries.count(df::kBatteryLow));
  EXPECT_EQ(raw.entries.at(df::kBatteryLow).format, "battery low: {=u8}%");
  EXPECT_EQ(raw.entries.at(df::kBatteryLow).tag, fw::DefmtTag::Warn);
}

// Each record is an index, a timestamp and the parameter bytes in order. The expected message
// shows how the decoder walks those bytes, including the nested formats that a record names by
// index.
TEST(DefmtRecords, EachParameterKindRendersAsWritten) {
  struct Case {
    Bytes record;
    const char* level;
    const char* message;
  };
  // For kState the parameter is the index of the enum's format, then a variant byte, then that
  // variant's data: 1 and 5 give Running(5), while 0 gives Idle with nothing after it. A kList
  // slice names its element format once, after the count, so both u16 values share it, and the
  // bits of -2 come back signed. For kBits the single byte 0xA5 is split into its low half, 5, and
  // its high half, 10.
  const Case cases[] = {
      {df::record(df::kBootComplete, 1500000), "Info", "boot complete"},
      {df::record(df::kBatteryLow, 0, df::u8(17)), "Warn", "battery low: 17%"},
      {df::record(df::kMotorFault, 0, df::cat({df::u8(3), df::u16(0xBEEF)})), "Error", "motor 3 fault 0xbeef"},
      {df::record(df::kImu, 0, df::cat({df::f32(1.5f), df::i32(-7), df::boolean(true)})), "Debug", "imu 1.5 -7 true"},
      {df::record(df::kName, 0, df::cat({df::str("left"), df::index(df::kGloveStr)})), "Info", "name=left id=glove"},
      {df::record(df::kState, 0, df::cat({df::index(df::kStateEnum), df::u8(1), df::u32(5)})), "Info", "state Running(5)"},
      {df::record(df::kState, 0, df::cat({df::index(df::kStateEnum), df::u8(0)})), "Info", "state Idle"},
      {df::record(df::kSamples, 0, df::cat({df::u32(3), Bytes{1, 0xAB, 0xFF}})), "Info", "samples [1, ab, ff]"},
      {df::record(df::kList, 0,
                  df::cat({df::u32(2), df::index(df::kPoint), df::u16(static_cast<std::uint16_t>(-2)), df::u16(300)})),
       "Trace", "list [P(-2), P(300)]"},
      {df::record(df::kHello, 0), "", "hello"},
      {df::record(df::kBits, 0, df::u8(0xA5)), "Info", "bits 5 10"},
  };
  for (const auto& c : cases) {
    auto r = fw::decode_device_log_frame(table(false), c.record);
    ASSERT_TRUE(r) << c.message << ": " << r.error().to_string();
    EXPECT_EQ(r->first.level, c.level);
    EXPECT_EQ(r->first.message, c.message);
    // The second value is the number of bytes consumed. It must cover the record exactly, because
    // raw framing has no separator and the next record starts where this one ends.
    EXPECT_EQ(r->second, c.record.size()) << c.message;
  }
  // The timestamp parameter counts microseconds and is shown as seconds with six decimals, so
  // 1500000 becomes 1.500000.
  auto ts = fw::decode_device_log_frame(table(false), df::record(df::kBootComplete, 1500000));
  EXPECT_EQ(ts->first.timestamp, "1.500000");
}

TEST(DefmtRecords, BadRecordsAreErrorsNeverCrashes) {
  using K = fw::DefmtDecodeErrorKind;
  // The parameter of kState is itself a format index, so naming kState again opens one more level
  // each time. Forty levels go well past the limit of 16, so the depth error comes before the
  // bytes run out.
  Bytes deep = df::record(df::kState, 0);
  for (int i = 0; i < 40; ++i) {
    auto ix = df::index(df::kState);  // "state {}" inside itself
    deep.insert(deep.end(), ix.begin(), ix.end());
  }
  struct Case {
    Bytes record;
    K kind;
    const char* detail;
  };
  // The last three cases separate two ways a huge count can end. A byte slice of 0xFFFFFFFF with
  // no data is simply out of bytes, and so is a list of 3000 elements, but a list count of
  // 0x7FFFFFFF is refused for its size. Index 6 exists in the table but holds a plain string, so
  // its error differs from that of the unknown index 999.
  const Case cases[] = {
      {df::record(df::kBatteryLow, 0), K::UnexpectedEof, ""},
      {Bytes{0x05}, K::UnexpectedEof, ""},
      {df::record(999, 0), K::Malformed, "unknown string index 999"},
      {df::record(df::kGloveStr, 0), K::Malformed, "string index 6 is not a log message"},
      {df::record(df::kImu, 0, df::cat({df::f32(1), df::i32(1), df::u8(2)})), K::Malformed, "bool that is not 0 or 1"},
      {df::record(df::kState, 0, df::cat({df::index(df::kStateEnum), df::u8(2)})), K::Malformed, "enum discriminant 2 out of range"},
      {deep, K::Malformed, "nesting deeper than 16 levels"},
      {df::record(df::kSamples, 0, df::u32(0xFFFFFFFF)), K::UnexpectedEof, ""},
      {df::record(df::kList, 0, df::u32(0x7FFFFFFF)), K::Malformed, "slice of 2147483647 elements"},
      {df::record(df::kList, 0, df::cat({df::u32(3000), df::index(df::kPoint)})), K::UnexpectedEof, ""},
  };
  for (const auto& c : cases) {
    auto r = fw::decode_device_log_frame(table(false), c.record);
    // This must be an ASSERT, since the lines below read the error, which a successful result does
    // not have.
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().kind, c.kind) << c.detail;
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

// A code byte follows the data it describes. With the top bit clear, its low seven bits are a map
// read from bit 0 up, where 1 stands for a zero and 0 takes the next data byte. With the top bit
// set, it closes a run of non-zero bytes.
TEST(Rzcobs, HandEncodedVectorsDecode) {
  // 11 00 22: two data bytes, then the bitmap 0b1111010 (bit 1 and the padding bits are zeros).
  EXPECT_EQ(fw::rzcobs_decode(Bytes{0x11, 0x22, 0x7A}), (Bytes{0x11, 0, 0x22, 0, 0, 0, 0}));
  // Ten non-zero bytes followed by a zero: 0x80 | (10 - 7).
  Bytes ten(10, 0x5A);
  Bytes enc = ten;
  enc.push_back(0x83);
  Bytes want = ten;
  want.push_back(0);
  EXPECT_EQ(fw::rzcobs_decode(enc), want);
  // 134 non-zero bytes: 0xFF, no zero after them.
  Bytes long_run(134, 0x33);
  // The run code holds the length minus 7 in its low seven bits, so 0xFF means 127 + 7 = 134, the
  // longest run one code can describe.
  enc = long_run;
  enc.push_back(0xFF);
  EXPECT_EQ(fw::rzcobs_decode(enc), long_run);
  // Broken: a zero inside, a run code with too few bytes before it, a bitmap short of data.
  EXPECT_FALSE(fw::rzcobs_decode(Bytes{0x11, 0x00, 0x7A}));
  // Code 0x80 asks for seven bytes and only one precedes it.
  EXPECT_FALSE(fw::rzcobs_decode(Bytes{0x11, 0x80}));
  EXPECT_FALSE(fw::rzcobs_decode(Bytes{0x00}));
  // Bit 0 stands for a zero, but the six clear bits above it each need a data byte and there are
  // none.
  EXPECT_FALSE(fw::rzcobs_decode(Bytes{0x01}));
}

TEST(Rzcobs, SimulatorEncodingRoundTripsWithAtMostSixZerosAdded) {
  // The fixed seed gives the same inputs on every run. Lengths go from 0 to 299, so the empty
  // record can occur too.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    Bytes in(rng() % 300);
    // About a third of the bytes are zero, which mixes bitmaps with short runs. A run of 134
    // non-zero bytes will practically never appear, so the 0xFF code is left to the hand-encoded
    // test.
    for (auto& b : in) b = (rng() % 3 == 0) ? 0 : static_cast<std::uint8_t>(rng());
    Bytes framed = df::rzcobs_frame(in);
    ASSERT_EQ(framed.back(), 0);
    // The closing zero is the frame delimiter and not part of the encoding. The decoder refuses a
    // zero inside its input, so it has to come off first.
    framed.pop_back();
    ASSERT_EQ(std::count(framed.begin(), framed.end(), 0), 0);
    auto out = fw::rzcobs_decode(framed);
    ASSERT_TRUE(out);
    // The size check comes before std::equal, which would otherwise read past the end of a shorter
    // output. A bitmap covers seven positions, so the output may carry extra zeros and only its
    // front is compared with the input.
    ASSERT_GE(out->size(), in.size());
    ASSERT_LE(out->size(), in.size() + 7);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out->begin()));
    EXPECT_TRUE(std::all_of(out->begin() + static_cast<std::ptrdiff_t>(in.size()), out->end(), [](auto b) { return b == 0; }));
  }
}

TEST(DefmtPayload, RawAndRzcobsFramingCarrySeveralRecords) {
  const Bytes a = df::record(df::kBatteryLow, 0, df::u8(9));
  const Bytes b = df::record(df::kMotorFault, 0, df::cat({df::u8(1), df::u16(0x10)}));
  // Nothing separates the two records here. The second is found only through the byte count that
  // decoding the first one reports.
  Bytes raw = df::cat({a, b});
  auto r = fw::decode_device_log_payload(table(false), raw);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]->message, "battery low: 9%");
  EXPECT_EQ(r[1]->message, "motor 1 fault 0x10");

  // rzCOBS: a broken record in the middle is one error; the records around it still decode.
  Bytes rz = df::cat({df::rzcobs_frame(a), Bytes{0x11, 0x80, 0x00}, df::rzcobs_frame(b)});
  auto z = fw::decode_device_log_payload(table(true), rz);
  ASSERT_EQ(z.size(), 3u);
  EXPECT_EQ(z[0]->message, "battery low: 9%");
  ASSERT_FALSE(z[1]);
  EXPECT_EQ(z[1].error().to_string(), "rzcobs decode error");
  EXPECT_EQ(z[2]->message, "motor 1 fault 0x10");

  // Raw framing stops at the first bad record.
  Bytes cut = df::cat({a, Bytes{0x02}});
  auto c = fw::decode_device_log_payload(table(false), cut);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].error().to_string(), "defmt decode error: unexpected end of data");
}

#ifndef _WIN32  // POSIX only
TEST(DefmtTableLoader, FilesThatAreNotUsableGiveTheirKind) {
  auto dir = tovi_core::platform::PrivateTempDir::create("tovi-defmt-").value();
  using K = fw::DeviceLogDecodeErrorKind;
  const auto missing = dir.path() / "missing.elf";
  auto m = fw::load_device_log_table(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "failed to read ELF file " + missing.string() + ": No such file or directory (os error 2)");
  // A FIFO is refused at once (never blocks waiting for a writer), a directory too.
  const auto fifo = dir.path() / "fifo.elf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(fw::load_device_log_table(fifo).error().kind, K::ReadElf);
  EXPECT_EQ(fw::load_device_log_table(dir.path()).error().kind, K::ReadElf);
  // Not an ELF, an ELF without a defmt table, a cut ELF.
  const Bytes text = {'h', 'e', 'l', 'l', 'o'};
  auto t = fw::parse_device_log_table(text);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, K::ParseElf);
  EXPECT_TRUE(t.error().to_string().starts_with("failed to parse ELF: "));
  auto no_defmt = fw::load_device_log_table("/bin/true");
  ASSERT_FALSE(no_defmt);
  EXPECT_EQ(no_defmt.error().to_string(), "ELF file does not contain defmt data");
  const Bytes elf = file_bytes(tovi_sim::defmt_fixture_elf(false));
  // Sixteen bytes hold only the ELF identification, 64 reach past the file header in either ELF
  // class or just to its end, and the last cut drops a single byte. Taking the first n bytes
  // requires n to be within the span, so the fixture must have at least 64 bytes.
  for (std::size_t n : {std::size_t{16}, std::size_t{64}, elf.size() / 2, elf.size() - 1}) {
    auto cut = fw::parse_device_log_table(std::span<const std::uint8_t>(elf).first(n));
    EXPECT_FALSE(cut) << n;
  }
}
#endif

TEST(DefmtRecords, BitRangesSendOnlyTheirBytesAndSlicesTagTheirFirstElement) {
  // This table is filled by hand and has no timestamp format, so the parameters follow directly
  // after the two-byte index.
  fw::DefmtTable t;
  t.entries[0] = {fw::DefmtTag::Info, "m: {0=8..12}"};
  t.entries[1] = {fw::DefmtTag::Info, "l: {0=0..8}, m: {0=8..12}, h: {0=12..16}"};
  t.entries[2] = {fw::DefmtTag::Info, "{=[?]}"};
  t.entries[3] = {fw::DefmtTag::Derived, "Off|On({=u8})"};
  // 0b0110_0011_0000_1111 as a u32, bits 8..12: only its second byte is sent.
  auto m = fw::decode_device_log_frame(t, Bytes{0, 0, 0b0110'0011});
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->first.message, "m: 3");
  EXPECT_EQ(m->second, 3u);
  // All three placeholders read parameter 0, whose ranges together span bits 0 to 16, so two bytes
  // are sent. They form 0x4321: the low byte 0x21 is 33, and the next two half bytes are 3 and 4.
  auto lmh = fw::decode_device_log_frame(t, Bytes{1, 0, 0x21, 0x43});
  ASSERT_TRUE(lmh);
  EXPECT_EQ(lmh->first.message, "l: 33, m: 3, h: 4");
  // Three enum values: one tag, then each element's variant and data.
  auto s = fw::decode_device_log_frame(t, Bytes{2, 0, 3, 0, 0, 0, 3, 0, 1, 7, 0, 1, 9});
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->first.message, "[On(7), Off, On(9)]");
  EXPECT_EQ(s->second, 13u);
}
