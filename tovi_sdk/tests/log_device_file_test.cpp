// Device log files: framing, whole-or-nothing frames, the writer thread, and
// the flash-log reply parsers.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <vector>

#include "tovi_core/log.hpp"
#include "tovi_sdk/log/file_writer.hpp"
#include "tovi_sdk/log/flash_log.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace tovi_sdk::log {
namespace {

namespace fs = std::filesystem;
namespace tlog = tovi_core::log;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits a device log file into (timestamp, data) records; fails on a torn frame.
std::vector<std::pair<std::uint64_t, Bytes>> frames_of(const Bytes& b) {
  std::vector<std::pair<std::uint64_t, Bytes>> out;
  std::size_t at = 0;
  while (at < b.size()) {
    EXPECT_GE(b.size() - at, 10u) << "torn header at " << at;
    if (b.size() - at < 10) break;
    std::uint64_t ts = 0;
    for (int i = 0; i < 8; ++i) ts |= std::uint64_t{b[at + i]} << (8 * i);
    const std::size_t n = b[at + 8] | (b[at + 9] << 8);
    EXPECT_GE(b.size() - at - 10, n) << "torn data at " << at;
    if (b.size() - at - 10 < n) break;
    out.emplace_back(ts, Bytes(b.begin() + at + 10, b.begin() + at + 10 + n));
    at += 10 + n;
  }
  return out;
}

TEST(DeviceLogFrame, GoldenBytes) {
  tovi_testing::TempDir dir;
  const fs::path p = dir.path() / "device_2026-01-05.bin";
  auto fd = file_writer::open_device_log_file(p);
  ASSERT_TRUE(fd);
  const Bytes rec = {0xAA, 0xBB, 0xCC};
  ASSERT_TRUE(file_writer::write_device_log_frame(fd->get(), 258, rec));
  EXPECT_EQ(read_bytes(p), (Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x03, 0x00, 0xAA, 0xBB, 0xCC}));
  ASSERT_TRUE(file_writer::write_device_log_frame(fd->get(), 0xFFFFFFFFFFFFFFFFull, {}));
  const Bytes max(65535, 0x5A);
  ASSERT_TRUE(file_writer::write_device_log_frame(fd->get(), 7, max));
  const auto frames = frames_of(read_bytes(p));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].first, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(frames[2].second, max);
}

TEST(DeviceLogFrame, OverlongRecordIsRefusedAndWritesNothing) {
  tovi_testing::TempDir dir;
  const fs::path p = dir.path() / "d.bin";
  auto fd = file_writer::open_device_log_file(p);
  ASSERT_TRUE(fd);
  const Bytes big(65536, 1);
  auto r = file_writer::write_device_log_frame(fd->get(), 1, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "data length 65536 exceeds u16::MAX (65535)");
  EXPECT_EQ(fs::file_size(p), 0u);
}

#ifndef _WIN32  // POSIX only
TEST(DeviceLogFrame, AFrameThatFailsPartWayIsCutBack) {
  tovi_testing::TempDir dir;
  const fs::path p = dir.path() / "d.bin";
  auto fd = file_writer::open_device_log_file(p);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(file_writer::write_device_log_frame(fd->get(), 1, Bytes{1, 2, 3}));  // 13 bytes
  // A file size limit of 30 bytes: the next 10 + 20 byte frame gets only 17 bytes out.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 30;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = file_writer::write_device_log_frame(fd->get(), 2, Bytes(20, 9));
  const auto size_after_failure = fs::file_size(p);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(size_after_failure, 13u);
  ASSERT_TRUE(file_writer::write_device_log_frame(fd->get(), 3, Bytes{4}));
  const auto frames = frames_of(read_bytes(p));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (std::pair<std::uint64_t, Bytes>{1, {1, 2, 3}}));
  EXPECT_EQ(frames[1], (std::pair<std::uint64_t, Bytes>{3, {4}}));
}
#endif

// Whether a thread of this process has the OS name `comm` (15 bytes at most).
[[maybe_unused]] bool thread_named(std::string_view comm) {
  for (const auto& name : tovi_testing::thread_names()) {
    if (name == comm) return true;
  }
  return false;
}

// Collects warn and debug records of the device log writer.
class Collect final : public tlog::Sink {
 public:
  bool enabled(const tlog::Metadata&) const override { return true; }
  void log(const tlog::Record& r) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(tlog::level_label(r.level)) + " " + std::string(r.target) + " " +
                    std::string(r.message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(DeviceLogWriter, AlternatingPathsAndAFailedPath) {
  tovi_testing::TempDir dir;
  auto sink = std::make_shared<Collect>();
  tlog::ScopedSink scoped(sink, tlog::LogLevel::Debug);
  const fs::path a = dir.path() / "sub" / "device_2026-01-05.bin";
  const fs::path b = dir.path() / "device_text_2026-01-05.bin";
  fs::create_directory(dir.path() / "blocked");
  const fs::path bad = dir.path() / "blocked";  // a directory: cannot be opened for writing
  EXPECT_EQ(file_writer::device_log_file_path(dir.path(), LocalDate{2026, 1, 5}, false),
            dir.path() / "device_2026-01-05.bin");
  EXPECT_EQ(file_writer::device_log_file_path(dir.path(), LocalDate{2026, 1, 5}, true), b);

  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(file_writer::send_device_log_frame(a, i, Bytes{i}));
    ASSERT_TRUE(file_writer::send_device_log_frame(b, 100 + i, Bytes{i, i}));
  }
  ASSERT_TRUE(file_writer::send_device_log_frame(bad, 1, Bytes{1}));
  ASSERT_TRUE(file_writer::send_device_log_frame(bad, 2, Bytes{2}));  // dropped silently
  ASSERT_TRUE(file_writer::send_device_log_frame(a, 9, Bytes{9}));
  ASSERT_TRUE(file_writer::send_device_log_frame(bad, 3, Bytes{3}));  // still the last failed path
  ASSERT_TRUE(file_writer::send_device_log_frame(a, 10, Bytes(65536, 0)));  // refused: too long
  ASSERT_TRUE(file_writer::flush_device_log_writer(2s));
#ifndef _WIN32  // the threads' names are read from /proc
  EXPECT_TRUE(thread_named("tovi-devlog-wri"));  // "tovi-devlog-writer" cut to the OS's 15 bytes
#endif

  const auto fa = frames_of(read_bytes(a));
  ASSERT_EQ(fa.size(), 4u);
  EXPECT_EQ(fa[3].first, 9u);
  const auto fb = frames_of(read_bytes(b));
  ASSERT_EQ(fb.size(), 3u);
  EXPECT_EQ(fb[2], (std::pair<std::uint64_t, Bytes>{102, {2, 2}}));

  std::size_t opened = 0, open_failed = 0, write_failed = 0;
  for (const auto& l : sink->take()) {
    if (l.find("tovi_sdk::log::file_writer") == std::string::npos) continue;
    if (l.rfind("DEBUG tovi_sdk::log::file_writer Device log file opened: ", 0) == 0) ++opened;
    if (l.rfind("WARN tovi_sdk::log::file_writer Failed to open log file " + bad.string() + ": ", 0) == 0) ++open_failed;
    if (l == "WARN tovi_sdk::log::file_writer Failed to write log frame to " + a.string() +
                 ": data length 65536 exceeds u16::MAX (65535)") {
      ++write_failed;
    }
  }
  EXPECT_EQ(opened, 7u);  // a, b, a, b, a, b, then a again after the failure
  EXPECT_EQ(open_failed, 1u);
  EXPECT_EQ(write_failed, 1u);
}

#ifndef _WIN32  // POSIX only
TEST(DeviceLogWriter, FullQueueRefusesWithoutWaiting) {
  tovi_testing::TempDir dir;
  // A FIFO nobody reads: the writer blocks opening it, so the queue fills.
  const fs::path fifo = dir.path() / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(file_writer::send_device_log_frame(fifo, 0, Bytes{0}));
  std::this_thread::sleep_for(50ms);
  std::size_t accepted = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1100; ++i) accepted += file_writer::send_device_log_frame(fifo, 1, Bytes{1}) ? 1 : 0;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(accepted, file_writer::kDeviceLogQueueCapacity);
  // Let the writer go: open the FIFO's read end and drain it.
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  ASSERT_TRUE(file_writer::flush_device_log_writer(5s));
  // The writer keeps the FIFO open; remove it by opening another file, then
  // close our read end by ending the reader once the writer moved on.
  ASSERT_TRUE(file_writer::send_device_log_frame(dir.path() / "other.bin", 0, Bytes{0}));
  ASSERT_TRUE(file_writer::flush_device_log_writer(5s));
  reader.join();
}
#endif

// ---- flash-log replies ----

using flash_log::ReplyError;

TEST(FlashLogChunkReply, Forms) {
  struct Case {
    Bytes reply;
    std::optional<std::uint8_t> status;  // none: malformed
    bool echo;
    Bytes payload;
  };
  Bytes with_echo = {0x01, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x41};
  const Case cases[] = {
      {{}, std::nullopt, false, {}},
      {{0x00, 0x41, 0x42}, 1, false, {0x41, 0x42}},
      {{0x00}, 1, false, {}},
      {{0xFD}, 253, false, {}},
      {{0xFF}, 255, false, {}},
      {{0x01}, std::nullopt, false, {}},
      {{0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, false, {}},  // 10 bytes
      {{0x02, 0x01}, std::nullopt, false, {}},
      {with_echo, 1, true, {0x41}},
      {Bytes(with_echo.begin(), with_echo.begin() + 11), 1, true, {}},
  };
  for (const auto& c : cases) {
    auto r = flash_log::parse_flash_log_chunk_reply(c.reply);
    if (!c.status) {
      ASSERT_FALSE(r) << c.reply.size();
      EXPECT_EQ(r.error(), ReplyError::Malformed);
      continue;
    }
    ASSERT_TRUE(r) << c.reply.size();
    EXPECT_EQ(r->status, *c.status);
    EXPECT_EQ(r->echo.has_value(), c.echo);
    EXPECT_EQ(Bytes(r->payload.begin(), r->payload.end()), c.payload);
  }
  auto r = flash_log::parse_flash_log_chunk_reply(with_echo);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->echo, (flash_log::ChunkEcho{0x10, 0x0201}));
}

Bytes head(std::uint8_t kind, std::uint32_t a, std::uint32_t b, std::uint16_t m, std::uint8_t flag, Bytes payload) {
  Bytes out = {2, kind};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(a >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(b >> (8 * i)));
  out.push_back(static_cast<std::uint8_t>(m));
  out.push_back(static_cast<std::uint8_t>(m >> 8));
  out.push_back(flag);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(FlashLogHeadReply, Forms) {
  const flash_log::HeadRequest req{0x01020304, 7, 4};
  enum Want { Data, Last, Kind, Malformed, Mismatch };
  struct Case {
    const char* what;
    Bytes reply;
    flash_log::HeadRequest request;
    Want want;
  };
  Bytes wrong_first = head(0, 0x01020304, 7, 4, 0, {1});
  wrong_first[0] = 3;
  Bytes short_reply = head(0, 0x01020304, 7, 4, 1, {});
  short_reply.pop_back();  // 12 bytes
  const Case cases[] = {
      {"data", head(0, 0x01020304, 7, 4, 0, {1, 2, 3, 4}), req, Data},
      {"last with data", head(0, 0x01020304, 7, 4, 1, {1}), req, Last},
      {"last, empty", head(0, 0x01020304, 7, 4, 1, {}), req, Last},
      {"empty, not last", head(0, 0x01020304, 7, 4, 0, {}), req, Malformed},
      {"payload above m", head(0, 0x01020304, 7, 4, 0, {1, 2, 3, 4, 5}), req, Malformed},
      {"flag 2", head(0, 0x01020304, 7, 4, 2, {1}), req, Malformed},
      {"kind 3", head(3, 0x01020304, 7, 4, 0, {}), req, Kind},
      {"kind 3 with payload", head(3, 0x01020304, 7, 4, 0, {1}), req, Malformed},
      {"kind 1 with flag", head(1, 0x01020304, 7, 4, 1, {}), req, Malformed},
      {"kind 5", head(5, 0x01020304, 7, 4, 0, {}), req, Malformed},
      {"a differs", head(0, 0x01020305, 7, 4, 0, {1}), req, Mismatch},
      {"b differs", head(0, 0x01020304, 8, 4, 0, {1}), req, Mismatch},
      {"m differs", head(0, 0x01020304, 7, 5, 0, {1}), req, Mismatch},
      {"short", short_reply, req, Malformed},
      {"first byte", wrong_first, req, Malformed},
      {"m 0", head(0, 1, 2, 0, 1, {}), {1, 2, 0}, Malformed},
      {"m 1025", head(0, 1, 2, 1025, 1, {}), {1, 2, 1025}, Malformed},
      {"m 1024", head(0, 1, 2, 1024, 0, Bytes(1024, 7)), {1, 2, 1024}, Data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = flash_log::parse_flash_log_head_reply(c.reply, c.request);
    switch (c.want) {
      case Malformed:
      case Mismatch:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want == Mismatch ? ReplyError::EchoMismatch : ReplyError::Malformed);
        break;
      case Data:
      case Last:
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, 0);
        EXPECT_EQ(r->last, c.want == Last);
        EXPECT_EQ(r->payload.size(), c.reply.size() - 13);
        break;
      case Kind:
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, 3);
        EXPECT_TRUE(r->payload.empty());
        break;
    }
  }
}

}  // namespace
}  // namespace tovi_sdk::log
