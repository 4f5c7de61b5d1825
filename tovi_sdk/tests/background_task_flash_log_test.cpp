/*
 * Runs the flash-log export's decoding steps on bytes built in memory, with no device involved. A
 * frame splitter cuts a growing buffer into timestamped payloads, an entry decoder turns one
 * payload into level, target and message, and the renderer goes through both layers to produce one
 * JSON line per record. The splitter treats missing bytes as a reason to wait, while the decoders
 * and the renderer get complete input and answer anything short or left over with
 * MalformedPayload. The remaining tests fix the error texts, the file name cleaning and the quiet
 * file removal that surround the export.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <vector>

#include "tovi_sdk/background_task/flash_log.hpp"
#include "tovi_sdk/devices/tovi_hand_2/flash_log_export.hpp"
#include "tovi_sdk/firmware/elf_error.hpp"

namespace bt = tovi_sdk::background_task;
namespace hand2 = tovi_sdk::devices::tovi_hand_2;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Header fields are little-endian: eight timestamp bytes, then two length bytes. The announced
// length is separate from payload.size() so that a test can promise more than it delivers:
// frame(7, 50 bytes, 100) is 60 bytes long and announces 100.
Bytes frame(std::uint64_t ts, const Bytes& payload, std::size_t announce) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  b.push_back(static_cast<std::uint8_t>(announce));
  b.push_back(static_cast<std::uint8_t>(announce >> 8));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace

TEST(FlashLogFrames, ShortOrIncompleteBufferYieldsNothingAndConsumesNothing) {
  // Zero is the empty buffer, and nine is one byte short of the ten-byte header.
  for (std::size_t n : {0u, 9u}) {
    Bytes b(n, 0);
    std::span<const std::uint8_t> v(b);
    EXPECT_FALSE(bt::next_flash_log_frame(v));
    EXPECT_EQ(v.size(), n);
  }
  // N = 100 with 50 payload bytes: nothing until the other 50 arrive.
  Bytes buf = frame(7, Bytes(50, 0xAA), 100);
  std::span<const std::uint8_t> v(buf);
  EXPECT_FALSE(bt::next_flash_log_frame(v));
  // The 10 header bytes and 50 payload bytes are all still in the view, so a caller can append
  // what arrives next and retry from the same start.
  EXPECT_EQ(v.size(), 60u);
  buf.insert(buf.end(), 50, 0xBB);
  // The insert may have moved the vector's storage, which invalidates the old span, so the view is
  // taken again before it is used.
  v = buf;
  auto f = bt::next_flash_log_frame(v);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ts, 7u);
  ASSERT_EQ(f->payload.size(), 100u);
  // Indexes 49 and 50 lie on either side of the join between the two arrivals.
  EXPECT_EQ(f->payload[49], 0xAA);
  EXPECT_EQ(f->payload[50], 0xBB);
  EXPECT_TRUE(v.empty());
}

TEST(FlashLogFrames, EmptyPayloadThenBackToBackFramesInOrder) {
  // Eight different timestamp bytes make a wrong byte order show up in the value.
  Bytes buf = frame(0x0102030405060708ull, {}, 0);
  const Bytes second = frame(99, {1, 2, 3}, 3);
  buf.insert(buf.end(), second.begin(), second.end());
  std::span<const std::uint8_t> v(buf);
  auto a = bt::next_flash_log_frame(v);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ts, 0x0102030405060708ull);
  EXPECT_TRUE(a->payload.empty());
  // A frame that announces zero bytes is complete, and taking it moves the view past its ten
  // header bytes only.
  EXPECT_EQ(v.size(), buf.size() - 10);
  auto b = bt::next_flash_log_frame(v);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ts, 99u);
  EXPECT_EQ(Bytes(b->payload.begin(), b->payload.end()), (Bytes{1, 2, 3}));
  EXPECT_FALSE(bt::next_flash_log_frame(v));
}

TEST(FlashLogHead, OnlyTwentyBytesDecode) {
  EXPECT_EQ(bt::decode_flash_log_head(Bytes(19, 0)).error().kind(), bt::FlashLogExportErrorKind::MalformedPayload);
  EXPECT_EQ(bt::decode_flash_log_head(Bytes(21, 0)).error().kind(), bt::FlashLogExportErrorKind::MalformedPayload);
  // Three little-endian 32-bit fields and one 64-bit field fill the 20 bytes: 2A gives 42, 10 20
  // gives 0x2010, then 1, and the last eight bytes, FF first and 80 last, give 0x80000000000000FF.
  Bytes b = {0x2A, 0, 0, 0, 0x10, 0x20, 0, 0, 1, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0x80};
  auto h = bt::decode_flash_log_head(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (bt::FlashLogHead{42, 0x2010, 1, 0x80000000000000FFull}));
}

TEST(LogRecordState, AcceptsTheFourStatesAndRefusesTheRest) {
  struct Case {
    Bytes in;
    std::optional<bt::LogRecordState> want;
  };
  // An accepted input has six bytes: a leading 2, the state, and a little-endian 32-bit value.
  // State 0 returns the value even when it is zero; states 1 and 3 return none, and state 1 with a
  // nonzero value is refused.
  const Case cases[] = {
      {{2, 0, 0x2A, 0, 0, 0}, bt::LogRecordState{0, 42}},
      {{2, 0, 0, 0, 0, 0}, bt::LogRecordState{0, 0}},
      {{2, 1, 0, 0, 0, 0}, bt::LogRecordState{1, std::nullopt}},
      {{2, 3, 0, 0, 0, 0}, bt::LogRecordState{3, std::nullopt}},
      {{2, 1, 1, 0, 0, 0}, std::nullopt},
      {{2, 4, 0, 0, 0, 0}, std::nullopt},
      {{1, 0, 0, 0, 0, 0}, std::nullopt},
      {{2, 0, 0, 0, 0}, std::nullopt},
      {{2, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = bt::decode_log_record_state(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << testing::PrintToString(c.in);
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << testing::PrintToString(c.in);
      EXPECT_EQ(r.error().to_string(), "malformed head/chunk payload");
    }
  }
}

TEST(LogEntryDecoder, ExactlyOneRecordWithValidTexts) {
  // The bytes read as level 3, a one-byte text "a", then a two-byte text "hi".
  auto ok = bt::decode_log_entry(Bytes{3, 1, 'a', 2, 'h', 'i'});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (bt::LogEntry{bt::LogLevelTag::Warn, "a", "hi"}));
  // In the hostile case the length is a ten-byte varint: nine bytes carry 63 bits and the tenth
  // adds seven more, which no 64-bit length can hold.
  const Bytes bad[] = {
      {5, 1, 'a', 1, 'b'},          // level 5
      {2, 1, 'a', 1, 'b', 0},       // a byte after the record
      {2, 1, 'a', 5, 'b'},          // text longer than what remains
      {2, 1, 0xFF, 1, 'b'},         // invalid UTF-8
      {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // hostile length
      {},
  };
  for (const auto& b : bad) {
    auto r = bt::decode_log_entry(b);
    ASSERT_FALSE(r) << testing::PrintToString(b);
    EXPECT_EQ(r.error().kind(), bt::FlashLogExportErrorKind::MalformedPayload);
  }
}

TEST(FlashLogExportError, DisplayTexts) {
  using K = bt::FlashLogExportErrorKind;
  // The sdk and io kinds wrap another error and append its text to their prefix, whereas the kinds
  // in the table below are built from the kind alone and have a fixed text.
  EXPECT_EQ(bt::FlashLogExportError::sdk(tovi_sdk::SdkError::internal("x")).to_string(), "sdk: Internal error: x");
  EXPECT_EQ(bt::FlashLogExportError::io(tovi_core::platform::IoError::from_errno(2)).to_string(),
            "io: No such file or directory (os error 2)");
  const std::pair<K, const char*> texts[] = {
      {K::RetryBudgetExceeded, "snapshot invalidated, exceeded retry budget"},
      {K::OffsetOutOfRange, "device returned offset out of range"},
      {K::GenericDeviceError, "device returned generic device error"},
      {K::MalformedPayload, "malformed head/chunk payload"},
      {K::ExportBusy, "another flash-log export is running on this device; retry once it finishes"},
      {K::Unsupported, "device does not support flash log export"},
  };
  for (const auto& [k, t] : texts) EXPECT_EQ(bt::FlashLogExportError::of(k).to_string(), t);
}

TEST(FirmwareElfError, DisplayTexts) {
  using E = tovi_sdk::firmware::FirmwareElfError;
  // The detail passed in does not appear in the display text.
  EXPECT_EQ(E::network_error("timeout").to_string(), "network error");
  EXPECT_EQ(E::elf_not_available("T1", "1.2.3", 404).to_string(), "ELF not available for T1 v1.2.3 (HTTP 404)");
  EXPECT_EQ(E::elf_download_failed("hand", 404).to_string(), "ELF download failed for firmware hand (HTTP 404)");
  EXPECT_EQ(E::io_error("/x/y.elf", tovi_core::platform::IoError::from_errno(13)).to_string(),
            "IO error at /x/y.elf: Permission denied (os error 13)");
  EXPECT_EQ(E::no_published_firmware("T1", "1.2.3").to_string(), "no published firmware found for T1 v1.2.3");
  EXPECT_EQ(E::no_elf_file("T1", "1.2.3").to_string(), "firmware T1 v1.2.3 does not have an ELF file");
}

TEST(RemoveFileQuietly, MissingFileAndRealFile) {
  // The process id keeps test processes that run at the same time from removing each other's file.
  const auto p = std::filesystem::temp_directory_path() / ("tovi-rfq-" + std::to_string(::getpid()));
  bt::remove_file_quietly(p);  // missing: quiet
  { std::ofstream f(p); ASSERT_TRUE(f); }
  bt::remove_file_quietly(p);
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(FlashLogExportNames, SerialNumbersBecomeSafeFileNameParts) {
  // Replacement goes byte by byte, so the two UTF-8 bytes of one accented letter become two
  // underscores. Dots stay but slashes do not, which leaves "../.." as a single path component,
  // and an empty serial still gives a usable name.
  const std::pair<std::string, std::string> cases[] = {
      {"AB/12 3", "AB_12_3"}, {"", "unknown"}, {"a.b-c_D9", "a.b-c_D9"}, {"../..", ".._.."}, {"\xC3\xA9", "__"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(hand2::sanitize_file_name_component(in), want) << in;
}

TEST(FlashLogExportRender, EveryRecordMustBeWholeAndDecodable) {
  const Bytes entry = {2, 1, 't', 1, 'm'};  // Info, "t", "m"
  std::string out;
  auto two = hand2::render_flash_log_records([&] {
    Bytes b = frame(1, entry, entry.size());
    const Bytes c = frame(2, entry, entry.size());
    b.insert(b.end(), c.begin(), c.end());
    return b;
  }(), out);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2u);
  EXPECT_EQ(out,
            "{\"level\":\"Info\",\"message\":\"m\",\"target\":\"t\",\"timestamp_ms\":1}\n"
            "{\"level\":\"Info\",\"message\":\"m\",\"target\":\"t\",\"timestamp_ms\":2}\n");
  out.clear();
  // No bytes at all is a valid export of zero records, unlike an empty payload inside a frame,
  // which is refused below.
  EXPECT_EQ(*hand2::render_flash_log_records({}, out), 0u);
  // The second and third inputs are what the splitter would wait on. The renderer has all the data
  // there will be, so an incomplete tail is an error here. The first and last are whole frames
  // whose payloads do not decode.
  const Bytes bad[] = {frame(1, {}, 0), frame(1, entry, entry.size() + 1), Bytes(9, 0), frame(1, {5, 0, 0}, 3)};
  for (const auto& b : bad) {
    auto r = hand2::render_flash_log_records(b, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), bt::FlashLogExportErrorKind::MalformedPayload);
  }
}
