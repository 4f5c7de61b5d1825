// The writer queue and thread: routing, overload accounting, flush, idling,
// and the facade sink (disabled calls format nothing).
#ifndef _WIN32  // the writer is driven through POSIX file descriptors (terminal and notice fds, ftruncate)
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tovi_sdk/log/log_sink.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/sdk_log_lines.hpp"

namespace tovi_sdk::log {
namespace {

using tovi_testing::read_all;
using tovi_testing::is_sdk_line;
using tovi_testing::has_sdk_line;

namespace fs = std::filesystem;
namespace tlog = tovi_core::log;
using namespace std::chrono_literals;

// Counts matches that don't overlap: the search goes on after the end of each match, so "aa" is
// found once in "aaa". The needle must not be empty, as the search would then stay at one place
// and never end.
std::size_t count_of(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// A writer on a temporary logs directory whose terminal and notices go to files.
struct WriterFixture {
  // Must stay the first member: the paths below are built from it in declaration order. It is also
  // destroyed last, after the destructor body has closed both descriptors.
  tovi_testing::TempDir tmp;
  // Not created here. The tests still expect a day's file under it, so they also rely on the
  // logging code to make the directory.
  fs::path dir = tmp.path() / "logs";
  fs::path term_path = tmp.path() / "terminal.txt";
  fs::path notice_path = tmp.path() / "notices.txt";
  // O_APPEND puts each write at the file's current end. A test that cuts the file to zero between
  // passes depends on it: without it the next write would land at the old offset and leave a hole
  // of zero bytes before it.
  int term_fd = ::open(term_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int notice_fd = ::open(notice_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The descriptors are only lent to the writer. Each test declares its writer after the fixture,
  // so the writer is gone before they are closed.
  ~WriterFixture() {
    ::close(term_fd);
    ::close(notice_fd);
  }
  // With start false no thread takes lines off the queue until start() is called, which lets a
  // test look at a full queue. Options not named here, such as day_bytes, keep their defaults.
  LogWriter::Options options(bool start) const { return {dir, term_fd, notice_fd, start}; }
  fs::path today_file() const { return sdk_log_file_path(dir, now_local().date); }
};

TEST(LogWriter, RoutesBySuffix) {
  WriterFixture fx;
  {
    LogWriter w(fx.options(true));
    const LocalDate d = now_local().date;
    w.offer(LogRoute::Both, d, "both\n");
    w.offer(LogRoute::FileOnly, d, "file\n");
    w.offer(LogRoute::TerminalOnly, d, "term\n");
    // An empty text must leave no trace in either output; the exact comparisons below would show a
    // stray byte.
    w.offer(LogRoute::Both, d, "");  // ignored
    ASSERT_TRUE(w.flush());
  }
  EXPECT_EQ(read_all(fx.term_path), "both\nterm\n");
  EXPECT_EQ(read_all(fx.today_file()), "both\nfile\n");
  EXPECT_EQ(read_all(fx.notice_path), "");
}

TEST(LogWriter, StalledWriterQueues2048AndReportsTheRestOnce) {
  WriterFixture fx;
  // Nothing drains the queue during the loop, so the two counts below are exact: 3000 offered,
  // 2048 queued, 952 dropped.
  LogWriter w(fx.options(false));
  const LocalDate d = now_local().date;
  for (int i = 0; i < 3000; ++i) w.offer(LogRoute::Both, d, "[t INFO  tovi_sdk] line " + std::to_string(i) + "\n");
  EXPECT_EQ(w.queued(), kLogQueueCapacity);
  EXPECT_EQ(w.dropped_pending(), 952u);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.flush());
  // Reporting the drops takes them off the pending count, so they can't be told a second time.
  EXPECT_EQ(w.dropped_pending(), 0u);
  // A later batch reports nothing more.
  w.offer(LogRoute::Both, d, "after\n");
  ASSERT_TRUE(w.flush());
  w.close();

  const std::string term = read_all(fx.term_path);
  EXPECT_EQ(count_of(term, "logging sink overloaded: 952 message(s) dropped\n"), 1u);
  EXPECT_EQ(count_of(term, "logging sink overloaded"), 1u);
  EXPECT_EQ(count_of(term, " line "), 2048u);
  EXPECT_NE(term.find("line 2047\n"), std::string::npos);
  EXPECT_EQ(term.find("line 2048\n"), std::string::npos);
  const std::string file = read_all(fx.today_file());
  EXPECT_EQ(count_of(file, "logging sink overloaded: 952 message(s) dropped\n"), 1u);
  EXPECT_EQ(count_of(file, " line "), 2048u);
  // The report follows the lines of its batch.
  EXPECT_LT(term.find("line 1023\n"), term.find("overloaded"));
}

TEST(LogWriter, LongLinesAndManyProducersKeepEveryByte) {
  WriterFixture fx;
  std::atomic<std::uint64_t> sent{0};
  {
    LogWriter w(fx.options(true));
    const LocalDate d = now_local().date;
    const std::string long_line = std::string(5000, 'x') + "\n";
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          // Ten long lines from each thread, 40 in all, are mixed with short ones, so that lines
          // of very different sizes meet in the queue and the file.
          w.offer(LogRoute::FileOnly, d, i % 50 == 0 ? long_line : fmt::format("p{} {}\n", t, i));
          sent.fetch_add(1);
          if (i % 100 == 0) std::this_thread::sleep_for(2ms);
        }
      });
    }
    for (auto& p : producers) p.join();
    ASSERT_TRUE(w.flush());
    const std::string file = read_all(fx.today_file());
    std::uint64_t lines = 0;
    std::uint64_t dropped = 0;
    std::istringstream in(file);
    for (std::string l; std::getline(in, l);) {
      if (l.find("logging sink overloaded: ") != std::string::npos) {
        // 12 is the length of "overloaded: ", and stoull stops at the first character after the
        // number.
        dropped += std::stoull(l.substr(l.find("overloaded: ") + 12));
      } else {
        ++lines;
        // Catches lines mixed into each other: a piece of another line inside a long one breaks
        // the equality with 5000 x's.
        EXPECT_TRUE(l == std::string(5000, 'x') || l.rfind('p', 0) == 0) << l.substr(0, 40);
      }
    }
    // The 2000 lines offered would fit in the queue of 2048 even if none were taken, but the sum
    // allows for drops, both reported and still pending.
    EXPECT_EQ(lines + dropped + w.dropped_pending(), sent.load());
  }
}

// A storm from 8 threads against a day's bound of 256 KiB: the file keeps the bound, marks once
// where lines began to be left out, and every line sent is accounted for: written, dropped and
// reported, or told in the count note that the flush asks for. The terminal still shows them.
TEST(LogWriter, AStormKeepsTheDayBoundAndAccountsForEveryLine) {
  WriterFixture fx;
  constexpr std::uint64_t kBound = 256 * 1024;
  constexpr int kThreads = 8, kLines = 20000;
  std::atomic<std::uint64_t> sent{0};
  LogWriter::Options o = fx.options(true);
  o.day_bytes = kBound;
  LogWriter w(o);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // One stamp gives both the date that picks the file and the time in the text, so a line
        // made around midnight can't carry one day and go to the other's file.
        const LocalStamp now = now_local();
        w.offer(LogRoute::Both, now.date, fmt::format("[{} INFO  tovi_sdk] storm {} {}\n", now.view(), t, i));
        sent.fetch_add(1);
      }
    });
  }
  // Joined before the flush, so every offer comes before it and the total in sent is final.
  for (auto& p : producers) p.join();
  ASSERT_TRUE(w.flush());
  w.close();
  std::uint64_t lines = 0, dropped = 0, left = 0, marks = 0;
  std::uint64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(fx.dir)) {  // two files when the storm saw midnight
    const std::string file = read_all(e.path());
    // The bound holds for each day's file, so the largest size is kept, not the sum.
    bytes = std::max<std::uint64_t>(bytes, file.size());
    // Notes carry a running count, so a later one replaces an earlier one: after 100 and then 250
    // the file has 250 left out, not 350. Each file counts from zero and is added to the total
    // once.
    std::uint64_t file_left = 0;
    std::istringstream in(file);
    for (std::string l; std::getline(in, l);) {
      if (l.find("logging sink overloaded: ") != std::string::npos) {
        dropped += std::stoull(l.substr(l.find("overloaded: ") + 12));
      } else if (l.find("SDK log file reached its daily bound of 262144 bytes") != std::string::npos) {
        // The mark stands where the first line left out would have been. That line is already in
        // the count note, so the mark is not added to any sum.
        ++marks;
      } else if (const auto at = l.find("SDK log file daily bound of 262144 bytes: "); at != std::string::npos) {
        file_left = std::stoull(l.substr(at + 42));  // the last note tells the day's count
      } else {
        ++lines;
        EXPECT_NE(l.find(" storm "), std::string::npos) << l.substr(0, 60);
      }
    }
    left += file_left;
  }
  EXPECT_LE(bytes, kBound);
  // Not exactly one, because a storm that crosses midnight can mark both days' files.
  EXPECT_GE(marks, 1u);
  EXPECT_GT(left, 0u);
  // This holds even when an overload report itself falls past the bound: the left-out count then
  // grows by the number of lines the report stands for, not by one.
  EXPECT_EQ(lines + dropped + left, sent.load());
  // The terminal has no bound: every line is there, or dropped at the queue and reported.
  std::uint64_t shown = 0, shown_dropped = 0;
  std::istringstream term(read_all(fx.term_path));
  for (std::string l; std::getline(term, l);) {
    if (l.find("logging sink overloaded: ") != std::string::npos) {
      shown_dropped += std::stoull(l.substr(l.find("overloaded: ") + 12));
    } else {
      shown += l.find(" storm ") != std::string::npos;
    }
  }
  EXPECT_EQ(shown + shown_dropped, sent.load());
}

TEST(LogWriter, FlushOfAStuckWriterGivesUpAfterItsDeadline) {
  WriterFixture fx;
  LogWriter w(fx.options(false));  // never started: nothing takes the request
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.flush(1s));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The limits leave 10 ms below the deadline and a second above it for timer and scheduling
  // slack.
  EXPECT_GE(took, 990ms);
  EXPECT_LT(took, 2s);
}

// utime + stime of one thread of this process, in clock ticks.
long thread_cpu_ticks(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread name stands in parentheses and may itself hold spaces or parentheses, so fields are
  // counted only from the last one. Two characters further on is field 3, where the loop starts.
  const auto close = s.rfind(')');
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Matches the whole name as the kernel keeps it, at most 15 characters; "tovi-log-writer" has
// exactly 15. Gives -1 when no thread matches.
pid_t find_thread(std::string_view comm) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name == comm) return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return -1;
}

TEST(LogWriter, IdleWriterParksAndUsesNoCpu) {
  WriterFixture fx;
  LogWriter w(fx.options(true));
  w.offer(LogRoute::Both, now_local().date, "one\n");
  ASSERT_TRUE(w.flush());
  // 50 polls of about 1 ms each, then it blocks.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!w.parked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(w.parked());
  const pid_t tid = find_thread("tovi-log-writer");
  ASSERT_GT(tid, 0);
  // Read only once the writer is parked, so the work for the first line and the polling before the
  // block are not charged to the idle half second.
  const long before = thread_cpu_ticks(tid);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(thread_cpu_ticks(tid), before);
  EXPECT_TRUE(w.parked());
  // A line wakes it at once.
  w.offer(LogRoute::Both, now_local().date, "two\n");
  ASSERT_TRUE(w.flush(200ms));
  EXPECT_EQ(read_all(fx.term_path), "one\ntwo\n");
}

// Counts how often it is formatted.
struct Probe {
  // One counter for all probes in the process, never reset, so the exact counts hold only while a
  // single test formats a Probe.
  static inline std::atomic<int> formatted{0};
};
}  // namespace
}  // namespace tovi_sdk::log

// A specialization of an fmt template can't be declared inside tovi_sdk::log, so both namespaces
// are closed here and reopened after it. It has to come before the first log call that formats a
// Probe.
template <>
struct fmt::formatter<tovi_sdk::log::Probe> : fmt::formatter<std::string_view> {
  auto format(const tovi_sdk::log::Probe&, fmt::format_context& ctx) const {
    tovi_sdk::log::Probe::formatted.fetch_add(1);
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace tovi_sdk::log {
namespace {

TEST(SdkLoggerSink, DisabledCallsFormatNothing) {
  WriterFixture fx;
  auto writer = std::make_shared<LogWriter>(fx.options(true));
  auto logger = std::make_shared<SdkLogger>(LogFilter::parse("warn,tovi_sdk::hub=debug"), true, writer);
  tlog::ScopedSink scoped(logger, logger->filter().max_level());
  Probe p;
  TOVI_LOG_TRACE("tovi_sdk::hub", "{}", p);        // above the maximum level
  TOVI_LOG_DEBUG("tovi_sdk::manager", "{}", p);    // below the maximum, refused by the filter
  TOVI_LOG_INFO("tovi_sdk::manager", "{}", p);
  EXPECT_EQ(Probe::formatted.load(), 0);
  EXPECT_EQ(writer->queued() + writer->dropped_pending(), 0u);
  // The rule for tovi_sdk::hub also covers targets beneath it, so this debug call passes while the
  // one for tovi_sdk::manager did not.
  TOVI_LOG_DEBUG("tovi_sdk::hub::x", "{} {}", p, 7);
  TOVI_LOG_WARN("tovi_sdk::error_codes::file_only", "to the file");
  TOVI_LOG_ERROR("tovi_sdk::error_codes::terminal_only", "to the terminal");
  // Four calls were given the probe and only the last of them was accepted.
  EXPECT_EQ(Probe::formatted.load(), 1);
  ASSERT_TRUE(writer->flush());

  const std::string term = read_all(fx.term_path);
  const std::string file = read_all(fx.today_file());
  EXPECT_TRUE(has_sdk_line(file, "DEBUG", "probe 7")) << file;
  EXPECT_TRUE(has_sdk_line(file, "WARN ", "to the file")) << file;
  EXPECT_EQ(file.find("to the terminal"), std::string::npos);
  EXPECT_TRUE(has_sdk_line(term, "ERROR", "to the terminal")) << term;
  EXPECT_EQ(term.find("to the file"), std::string::npos);
}

#ifndef _WIN32  // POSIX only
TEST(SdkLoggerSink, NoiseFilterDropsOnlyWhenOn) {
  WriterFixture fx;
  const std::string noisy =
      "Received a close message (reason GENERIC) in response to an OpenSyn on: TransportLinkUnicast { dst: "
      "tcp/10.0.0.5:7448, mtu: 1 }";
  // Both passes share one terminal file, which is emptied at the end of each, so a count covers
  // its own pass only.
  for (bool on : {true, false}) {
    auto writer = std::make_shared<LogWriter>(fx.options(true));
    auto logger = std::make_shared<SdkLogger>(LogFilter::parse("trace"), on, writer);
    tlog::ScopedSink scoped(logger, LogLevel::Trace);
    tlog::write(LogLevel::Debug, "zenoh_transport::unicast::establishment::open", noisy);
    tlog::write(LogLevel::Debug, "tovi_sdk::x", "marker");
    ASSERT_TRUE(writer->flush());
    const std::string term = read_all(fx.term_path);
    // The filter lets everything through at trace, so the switch alone decides whether the message
    // appears.
    EXPECT_EQ(count_of(term, "Received a close message"), on ? 0u : 1u);
    ::ftruncate(fx.term_fd, 0);
  }
}
#endif

}  // namespace
}  // namespace tovi_sdk::log
#endif
