// Text-format device log capture against a simulated device: framing checks, the file, the
// SDK log line and the replay buffer.
#include <functional>

#include "background_task_fixture.hpp"
#include "tovi_sim/log_capture.hpp"

using namespace bt_test;

namespace {

// A version-1 frame whose payload is exactly `payload_len` bytes: "[a] b..." at Info.
Bytes text_frame_of(std::size_t payload_len, std::uint64_t ts = 9) {
  // level, len("a"), "a", then b's length (two varint bytes from 128 on) and b
  const std::size_t b_len = payload_len - 3 - (payload_len - 4 >= 128 ? 2 : 1);
  // For 246 the length of b takes two bytes, so b has 246 - 3 - 2 = 241 characters: one 'b' and
  // 240 'x'. The payload length must be at least 5, because b_len - 1 would wrap around for an
  // empty b.
  return tovi_sim::text_log_sample(ts, 2, "a", "b" + std::string(b_len - 1, 'x'));
}

}  // namespace

TEST(TextLogFrame, LengthRulesAndRecordChecks) {
  const Bytes ok = text_frame_of(246);
  // Eleven header bytes come before the 246 payload bytes.
  ASSERT_EQ(ok.size(), 257u);
  auto f = bt::parse_text_log_frame(ok);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level, "Info");
  EXPECT_EQ(f->timestamp, 9u);
  EXPECT_EQ(f->line, "[a] b" + std::string(240, 'x'));

  // One byte too many and one too few: the frame size has to match the announced length exactly.
  Bytes longer = ok;
  longer.push_back(0);
  Bytes shorter = ok;
  shorter.pop_back();
  const Bytes frame247 = text_frame_of(247);
  const Bytes entry247(frame247.begin() + 11, frame247.end());
  // The entry is well formed and its announced length is true, so only its size, one byte above
  // the accepted 246, sets it apart.
  const Bytes n247 = tovi_sim::text_log_sample_raw(9, 247, entry247);
  Bytes version2 = tovi_sim::text_log_sample(1, 2, "a", "b");
  version2[0] = 2;
  const Bytes level5 = tovi_sim::text_log_sample(1, 5, "a", "b");
  // The announced six bytes are all there, but the record ends after five of them.
  const Bytes trailing = tovi_sim::text_log_sample_raw(1, 6, Bytes{2, 1, 'a', 1, 'b', 0});
  // 0xC3 opens a two-byte UTF-8 sequence, and the text's length of 1 leaves no room for the second
  // byte.
  const Bytes bad_utf8 = tovi_sim::text_log_sample_raw(1, 5, Bytes{2, 1, 0xC3, 1, 'b'});
  // Ten bytes are one short of the header.
  const Bytes header_only(10, 1);
  for (const Bytes* b : std::initializer_list<const Bytes*>{&longer, &shorter, &n247, &version2, &level5, &trailing, &bad_utf8, &header_only}) {
    EXPECT_FALSE(bt::parse_text_log_frame(*b)) << testing::PrintToString(b->size());
  }
  // Two empty texts are valid, so the smallest entry is three bytes: the level and two zero
  // lengths.
  EXPECT_TRUE(bt::parse_text_log_frame(tovi_sim::text_log_sample(1, 0, "", "")));
}

TEST(TextCapture, FramesAreLoggedFiledAndPublished) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  LogDevice d(Bytes{1});
  // Subscribing before the capture starts means that the first entry cannot be missed.
  auto rx = d.state->subscribe();
  d.start();
  const auto stream = d.log_stream();
  const Bytes small = tovi_sim::text_log_sample(5, 2, "a", "b");
  const Bytes big = text_frame_of(246, 6);
  d.emit(stream, small);
  d.emit(stream, big);
  const std::string line = "INFO device_log: [" + d.name + "] [Info] [a] b";
  // The big frame's text also begins with "[a] b", so this search matches both lines. The two
  // checks below tell them apart, one by comparing whole lines and one by the "x" that follows.
  ASSERT_TRUE(eventually([&] { return logs.count_containing("INFO device_log: [" + d.name + "] [Info] [a] b") == 2; }));
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);  // exactly "[<name>] [Info] [a] b"
  EXPECT_EQ(logs.count_containing(line + "x"), 1u);  // the 257-byte frame's line
  // A log line does not show that the record has reached the disk, so the writer is flushed before
  // the file is read.
  ASSERT_TRUE(tovi_sdk::log::file_writer::flush_device_log_writer(2s));
  const auto path = d.file(true);
  EXPECT_EQ(path.filename().string(), "device_text_" + tovi_sdk::log::format_date(tovi_sdk::log::now_local().date) + ".bin");
  // The file does not hold the sample as it was sent: the 11 header bytes are cut off, and the
  // entry is stored behind the timestamp and length that filed() writes.
  Bytes want = filed(5, std::span<const std::uint8_t>(small).subspan(11));
  const Bytes second = filed(6, std::span<const std::uint8_t>(big).subspan(11));
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(read_file(path), want);
  // Text and defmt captures use different files, and a text capture must not create the other one.
  EXPECT_FALSE(std::filesystem::exists(d.file(false)));
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  // The level travels in its own field and is not repeated in the line, unlike in the log output.
  EXPECT_EQ(*e, (bt::DeviceLogEntry{"Info", "[a] b", 5}));
  ASSERT_EQ(d.state->replay().size(), 2u);
}

TEST(TextCapture, AFileMovedAwayOnceWrittenIsStartedAgainAtItsPath) {
  // The writer lets go of a day's file once it is idle: after a flush with nothing behind it, or
  // when nothing came for a moment. A host may move or delete its logs between bursts (Windows
  // refuses to remove a file that is held open, and its directory).
  struct Case {
    const char* what;
    // Brings the writer to the point where it has written the record and closed the file.
    std::function<void()> settle;
  };
  // The pause has to be longer than the writer's own idle time, or the file would still be open
  // when it is moved.
  const Case cases[] = {
      {"a flush", [] { ASSERT_TRUE(tovi_sdk::log::file_writer::flush_device_log_writer(2s)); }},
      {"a pause", [] { std::this_thread::sleep_for(700ms); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
    // Each case gets a new device with its own directory, so the second starts without the first
    // one's files.
    LogDevice d(Bytes{1});
    d.start();
    const auto stream = d.log_stream();
    const Bytes first = tovi_sim::text_log_sample(5, 2, "a", "one");
    const Bytes second = tovi_sim::text_log_sample(6, 2, "a", "two");
    d.emit(stream, first);
    ASSERT_TRUE(eventually([&] { return logs.contains("[" + d.name + "] [Info] [a] one"); }));
    c.settle();
    const auto path = d.file(true);
    const auto moved = path.parent_path() / "moved.bin";
    // This overload throws if the file is missing, so it also depends on the first record having
    // been written.
    std::filesystem::rename(path, moved);
    d.emit(stream, second);
    ASSERT_TRUE(eventually([&] { return logs.contains("[" + d.name + "] [Info] [a] two"); }));
    c.settle();
    // If the writer had kept its old handle, the second record would have ended up in the moved
    // file. One record in each file shows that it opened the path again.
    EXPECT_EQ(read_file(moved), filed(5, std::span<const std::uint8_t>(first).subspan(11)));
    EXPECT_EQ(read_file(path), filed(6, std::span<const std::uint8_t>(second).subspan(11)));
    // Nothing holds the files now: the directory can go.
    std::error_code ec;
    std::filesystem::remove(moved, ec);
    EXPECT_FALSE(ec) << ec.message();
    std::filesystem::remove(path, ec);
    EXPECT_FALSE(ec) << ec.message();
    // Removing a directory fails while anything is left in it, so the two files go first and
    // success here shows that the capture left nothing else behind.
    std::filesystem::remove(path.parent_path(), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

TEST(TextCapture, MalformedFramesAreRefusedAndNothingIsFiled) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  LogDevice d(Bytes{1});
  d.start();
  const auto stream = d.log_stream();
  Bytes longer = text_frame_of(246);
  longer.push_back('x');
  Bytes shorter = text_frame_of(246);
  shorter.pop_back();
  const Bytes frame247 = text_frame_of(247);
  const Bytes entry247(frame247.begin() + 11, frame247.end());
  for (const Bytes& b : {longer, shorter, tovi_sim::text_log_sample_raw(9, 247, entry247)}) d.emit(stream, b);
  const auto warn = "WARN tovi_sdk::background_task: [" + d.name + "] Rejected malformed version-1 UTF-8 log frame";
  // All three refusals are awaited first; a check for a missing file would prove nothing while
  // frames were still on their way.
  ASSERT_TRUE(eventually([&] { return logs.count_containing(warn) == 3; }));
  ASSERT_TRUE(tovi_sdk::log::file_writer::flush_device_log_writer(2s));
  EXPECT_FALSE(std::filesystem::exists(d.file(true)));
  EXPECT_EQ(logs.count_containing("device_log:"), 0u);
}

TEST(TextCapture, DeviceTextIsLoggedWithControlCharactersEscaped) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  LogDevice d(Bytes{1});
  d.start();
  // The input mixes an escape sequence, a line break followed by text that imitates a log line,
  // and U+0085, a control character that takes two bytes in UTF-8 and is escaped as one code
  // point.
  d.emit(d.log_stream(), tovi_sim::text_log_sample(1, 4, "mod\x1b[31m", "line1\nFAKE: injected\r\t\x7f\xc2\x85"));
  const std::string want = "[" + d.name + "] [Error] [mod\\u{1b}[31m] line1\\nFAKE: injected\\r\\t\\u{7f}\\u{85}";
  ASSERT_TRUE(eventually([&] { return logs.contains(want); }));
  // A raw line break in any captured line would let device text pass for a log line of its own.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find_first_of("\n\r\x1b"), std::string::npos) << l;
  // The published entry keeps the device's text as it came.
  EXPECT_EQ(d.state->replay().at(0).line, "[mod\x1b[31m] line1\nFAKE: injected\r\t\x7f\xc2\x85");
}

TEST(TextCapture, AnyLogFormatOtherThanOneEndsTheTask) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  LogDevice d(Bytes{0});
  d.start();
  ASSERT_TRUE(eventually([&] {
    return logs.contains("[" + d.name + "] Unsupported device log format: unsupported log_format resource");
  }));
  // The end of the task is awaited before the streams are checked, since an empty list could
  // otherwise just mean that the subscription had not happened yet.
  ASSERT_TRUE(eventually([&] { return logs.contains("[" + d.name + "] Log subscription task ended"); }));
  EXPECT_TRUE(d.sim->active_streams().empty());
}

TEST(TextCapture, SameConnectionKeepsItsTaskAndAReconnectReplacesIt) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  LogDevice d(Bytes{1});
  d.start();
  (void)d.log_stream();
  // A second start on a live connection must leave the running task in place.
  d.start();
  EXPECT_TRUE(logs.contains("[" + d.name + "] Log subscription task is still running, not restarting it"));
  {
    // The lock is confined to this block, so it is not held while the device is started again
    // below.
    std::lock_guard lk(d.state->task_mu);
    ASSERT_TRUE(d.state->task);
    EXPECT_TRUE(d.state->task->is_running_for(*d.client));
  }
  // A new connection of the same serial: the old task is stopped, a new one runs for it.
  (void)registry().disconnect(d.name, tovi_client::DisconnectReason::UserInitiated);
  d.connect();
  d.start();
  // The disconnect and the stop race each other, so the old task may leave by itself, be cancelled
  // or fail on the closed connection. Any of the three endings shows that it was joined.
  EXPECT_TRUE(logs.contains("[" + d.name + "] background task exited") ||
              logs.contains("[" + d.name + "] background task cancelled") ||
              logs.contains("[" + d.name + "] background task ended abnormally"));
  // Declared after d, this lock is released before the fixture's destructor stops the capture.
  std::lock_guard lk(d.state->task_mu);
  ASSERT_TRUE(d.state->task);
  EXPECT_TRUE(d.state->task->is_running_for(*d.client));
}

TEST(DeviceLogState, ReplayKeepsTheLast128AndResetEmptiesIt) {
  bt::DeviceLogState s;
  // Timestamps 0 to 128 make 129 entries, one more than the buffer holds, so entry 0 drops out and
  // 1 becomes the oldest.
  for (std::uint64_t i = 0; i < 129; ++i) s.publish({"Info", "line", i});
  auto r = s.replay();
  ASSERT_EQ(r.size(), 128u);
  EXPECT_EQ(r.front().timestamp, 1u);
  EXPECT_EQ(r.back().timestamp, 128u);
  s.set_ready(true);
  s.reset();
  EXPECT_FALSE(s.ready());
  EXPECT_TRUE(s.replay().empty());
  // The test sets no settings, so 1 is the default, and it still reads 1 after the reset.
  EXPECT_EQ(s.settings().write_files, 1);
}

TEST(DeviceLogRegistry, OneRecordPerSerialAndResetOfAnUnknownSerial) {
  // The registry is shared by the whole process, so the lookups below need a serial that no other
  // test has used.
  const auto serial = unique_serial("REG0");
  EXPECT_FALSE(bt::find_device_log_state(serial));
  // This comes after the lookup, so it also shows that looking up an unknown serial does not
  // create a record.
  EXPECT_FALSE(bt::reset_device_log_state(serial));
  auto a = bt::device_log_state_for(serial);
  EXPECT_EQ(a, bt::device_log_state_for(serial));
  EXPECT_EQ(a, bt::find_device_log_state(serial));
  EXPECT_TRUE(bt::reset_device_log_state(serial));
  bt::stop_device_log(serial);  // no task: harmless
}

TEST(EscapeControl, Table) {
  // The NUL case passes its length because a plain C string would end at the first byte. A
  // backslash is doubled so that a device's literal backslash and n cannot be mistaken for an
  // escaped line break. Printable multi-byte letters pass unchanged, while U+009B, also two bytes
  // long, is escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"}, {"a\nb", "a\\nb"}, {"\r\t", "\\r\\t"}, {std::string("\0x", 2), "\\0x"},
      {"\x1b[0m", "\\u{1b}[0m"},    {"\x7f", "\\u{7f}"}, {"\xc2\x9b", "\\u{9b}"}, {"é ü", "é ü"}, {"a\\b", "a\\\\b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(bt::escape_control(in), want);
}
