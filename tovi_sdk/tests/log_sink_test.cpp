// SDK log files: daily switch, pruning, the failure run and its resumption.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#endif
#include <csignal>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <numeric>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "tovi_sdk/log/log_sink.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/caps.hpp"

namespace tovi_sdk::log {
namespace {

using tovi_testing::read_all;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LogFiles, DirectoryAndNames) {
  tovi_testing::TempHome home;
  EXPECT_EQ(sdk_log_dir(), home.path() / ".tovi" / "logs");
  EXPECT_EQ(sdk_log_file_path("/d", LocalDate{2026, 1, 5}), fs::path("/d/sdk_2026-01-05.log"));
}

TEST(Prune, NineFilesKeepTheNewestSeven) {
  tovi_testing::TempDir dir;
  for (int d = 1; d <= 9; ++d) touch(dir.path() / fmt::format("sdk_2026-01-0{}.log", d));
  for (const char* odd : {"sdk_2026-1-05.log", "sdk_latest.log", "sdk_2026-01-05.txt", "device_2020-01-01.bin"}) {
    touch(dir.path() / odd);
  }
  fs::create_directory(dir.path() / "sdk_2000-01-01.log");                            // a directory
  // A link, where this process can make one (not on Windows without the right, nor wine).
  const bool link = tovi_testing::make_symlink(dir.path() / "sdk_2026-01-09.log", dir.path() / "sdk_2001-01-01.log");
#ifndef _WIN32
  EXPECT_TRUE(link);
#endif
  const std::string_view prefixes[] = {"sdk_"};
  EXPECT_EQ(prune_old_log_files(dir.path(), prefixes, 7, dir.path() / "sdk_2026-01-09.log"), 2u);
  const auto left = names_in(dir.path());
  EXPECT_EQ(left.count("sdk_2026-01-01.log"), 0u);
  EXPECT_EQ(left.count("sdk_2026-01-02.log"), 0u);
  for (int d = 3; d <= 9; ++d) EXPECT_EQ(left.count(fmt::format("sdk_2026-01-0{}.log", d)), 1u) << d;
  for (const char* kept : {"sdk_2026-1-05.log", "sdk_latest.log", "sdk_2026-01-05.txt", "device_2020-01-01.bin",
                           "sdk_2000-01-01.log", "sdk_2001-01-01.log"}) {
    if (!link && std::string_view(kept) == "sdk_2001-01-01.log") continue;
    EXPECT_EQ(left.count(kept), 1u) << kept;
  }
}

TEST(Prune, CurrentFileAlwaysStays) {
  tovi_testing::TempDir dir;
  for (int d = 1; d <= 9; ++d) touch(dir.path() / fmt::format("sdk_2026-01-0{}.log", d));
  const std::string_view prefixes[] = {"sdk_"};
  // The oldest file is current (a clock set back): it stays with the 6 newest.
  EXPECT_EQ(prune_old_log_files(dir.path(), prefixes, 7, dir.path() / "sdk_2026-01-01.log"), 2u);
  const auto left = names_in(dir.path());
  EXPECT_EQ(left.count("sdk_2026-01-01.log"), 1u);
  EXPECT_EQ(left.count("sdk_2026-01-02.log"), 0u);
  EXPECT_EQ(left.count("sdk_2026-01-03.log"), 0u);
  EXPECT_EQ(left.size(), 7u);
  EXPECT_EQ(prune_old_log_files(dir.path() / "missing", prefixes, 7, {}), 0u);
}

TEST(LogSinkFiles, DateChangeOpensFlushesAndPrunes) {
  tovi_testing::TempDir dir;
  for (int d = 1; d <= 8; ++d) touch(dir.path() / fmt::format("sdk_2025-12-2{}.log", d));
  LogSink sink(dir.path(), -1);
  ASSERT_TRUE(sink.write_bytes(LocalDate{2026, 1, 5}, "[2026-01-05T23:59:59 INFO  tovi_sdk] a\n"));
  ASSERT_TRUE(sink.write_bytes(LocalDate{2026, 1, 6}, "[2026-01-06T00:00:00 INFO  tovi_sdk] b\n"));
  // Flushed at once on the new file (no explicit flush here).
  EXPECT_EQ(read_all(dir.path() / "sdk_2026-01-05.log"), "[2026-01-05T23:59:59 INFO  tovi_sdk] a\n");
  EXPECT_EQ(read_all(dir.path() / "sdk_2026-01-06.log"), "[2026-01-06T00:00:00 INFO  tovi_sdk] b\n");
  EXPECT_EQ(names_in(dir.path()).size(), 7u);
  ASSERT_TRUE(sink.write_bytes(LocalDate{2026, 1, 6}, "c\n"));
  ASSERT_TRUE(sink.flush_file());
  EXPECT_EQ(read_all(dir.path() / "sdk_2026-01-06.log"), "[2026-01-06T00:00:00 INFO  tovi_sdk] b\nc\n");
}

// How a file is made unusable, and undone.
struct Blocker {
  const char* name;
  void (*block)(const fs::path&);
  void (*unblock)(const fs::path&);
  const char* error;  // text in the notice
};

const Blocker kBlockers[] = {
#ifndef _WIN32  // permission bits
    {"read-only file", [](const fs::path& p) { std::ofstream{p}; ::chmod(p.c_str(), 0444); },
     [](const fs::path& p) { ::chmod(p.c_str(), 0644); }, "Permission denied (os error 13)"},
#endif
    {"directory", [](const fs::path& p) { fs::create_directory(p); }, [](const fs::path& p) { fs::remove(p); },
     "SDK log destination must be a regular file"},
    {"symbolic link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "elsewhere", p); },
     [](const fs::path& p) { fs::remove(p); }, "SDK log destination must be a regular file"},
};

#ifndef _WIN32  // POSIX only
TEST(LogSinkFailure, OneNoticeThenResumption) {
  for (const Blocker& b : kBlockers) {
    SCOPED_TRACE(b.name);
    tovi_testing::AsOrdinaryUser user;  // root would write through the mode bits
    ASSERT_TRUE(user.active());
    tovi_testing::TempDir tmp;
    const fs::path dir = tmp.path() / "logs";
    fs::create_directories(dir);
    const fs::path notices = tmp.path() / "notices";
    const int nfd = ::open(notices.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const LocalDate date{2026, 1, 5};
    const fs::path file = sdk_log_file_path(dir, date);
    b.block(file);

    auto now = LogSink::Clock::now();
    LogSink sink(dir, nfd);
    sink.set_clock([&] { return now; });
    EXPECT_FALSE(sink.write_bytes(date, "lost 1\n"));
    EXPECT_FALSE(sink.write_bytes(date, "lost 2\n"));  // before the retry time: not even tried
    now += 1100ms;
    EXPECT_FALSE(sink.write_bytes(date, "lost 3\n"));  // tried again, fails quietly
    EXPECT_EQ(read_all(notices), fmt::format("Failed to open SDK log file {}: {}. Retrying after 1 second.\n",
                                             file.string(), b.error));
    b.unblock(file);
    EXPECT_FALSE(sink.write_bytes(date, "lost 4\n"));  // the retry time moved on with the last failure
    now += 1100ms;
    ASSERT_TRUE(sink.write_bytes(date, "back\n"));
    EXPECT_FALSE(sink.failure_run());
    const std::string content = read_all(file);
    const std::string resumed =
        " WARN  tovi_sdk] SDK file logging resumed after an interruption. Some messages may have been lost.\n";
    ASSERT_GT(content.size(), 20u);
    EXPECT_EQ(content.substr(0, 1), "[");
    EXPECT_EQ(content.substr(20, resumed.size()), resumed) << content;
    EXPECT_EQ(content.substr(20 + resumed.size()), "back\n");
    EXPECT_EQ(content.find("lost "), std::string::npos);
    // One notice for the whole run.
    const std::string all_notices = read_all(notices);
    EXPECT_EQ(std::count(all_notices.begin(), all_notices.end(), '\n'), 1);
    ::close(nfd);
  }
}
#endif

// A write cut off part-way (here by the file size limit) leaves a torn line in the file; the
// resumption notice after it starts on a line of its own.
#ifndef _WIN32  // POSIX only
TEST(LogSinkFailure, ResumptionAfterATornLineStartsANewLine) {
  tovi_testing::TempDir tmp;
  const fs::path dir = tmp.path() / "logs";
  const LocalDate date{2026, 1, 5};
  const fs::path file = sdk_log_file_path(dir, date);
  auto now = LogSink::Clock::now();
  LogSink sink(dir, -1);
  sink.set_clock([&] { return now; });
  ASSERT_TRUE(sink.write_bytes(date, "first\n"));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = fs::file_size(file) + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ASSERT_TRUE(sink.write_bytes(date, "a torn line\n"));  // buffered
  const bool flushed = sink.flush_file();                  // 5 bytes go out, then EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(sink.failure_run());
  now += 1100ms;
  ASSERT_TRUE(sink.write_bytes(date, "back\n"));
  const std::string content = read_all(file);
  ASSERT_EQ(content.rfind("first\na tor\n[", 0), 0u) << content;
  EXPECT_NE(content.find(" WARN  tovi_sdk] SDK file logging resumed after an interruption."), std::string::npos) << content;
  EXPECT_EQ(content.substr(content.size() - 5), "back\n");
}
#endif

TEST(LogSinkFailure, NoticeNamesTheDirectoryBeforeAnyDate) {
  tovi_testing::TempDir tmp;
  touch(tmp.path() / "file");
  LogSink sink(tmp.path() / "file" / "logs", -1);
  EXPECT_EQ(sink.current_path(), tmp.path() / "file" / "logs");
  EXPECT_FALSE(sink.open_destination(LocalDate{2026, 1, 5}));
  EXPECT_TRUE(sink.failure_run());
}

// ---- the day's bound --------------------------------------------------------------------------

// Line i of a day: 64 bytes, the time 10:00:00 plus i seconds.
std::string line_at(int i) {
  return fmt::format("[2026-01-05T{:02}:{:02}:{:02} INFO  tovi_sdk] {:>26}\n", 10 + i / 3600, i / 60 % 60, i % 60,
                     fmt::format("line {}", i));
}
std::string time_at(int i) { return line_at(i).substr(1, 19); }

// The file's notes on lines left out, each without the time it was written at (its first 21
// characters), and the other lines.
struct Split {
  std::vector<std::string> notes, lines;
};
Split split(const std::string& content) {
  Split out;
  std::istringstream in(content);
  for (std::string l; std::getline(in, l);) {
    if (l.size() > 21 && l.compare(21, 34, "WARN  tovi_sdk] SDK log file daily") == 0) {
      out.notes.push_back(l.substr(21));
    } else {
      out.lines.push_back(l + "\n");
    }
  }
  return out;
}
std::string reached_at(int i) {
  return "[" + time_at(i) +
         " WARN  tovi_sdk] SDK log file reached its daily bound of 4096 bytes: lines of this day are left out from here on\n";
}
std::string count_note(std::uint64_t n, int first, int last) {
  return fmt::format("WARN  tovi_sdk] SDK log file daily bound of 4096 bytes: {} line(s) left out from {} to {}", n,
                     time_at(first), time_at(last));
}

// With a bound of 4096 bytes (512 kept for the notes), lines fill the file to 3584 bytes, counting
// what another program wrote before; the first line past it is marked where it would have stood,
// every later line of the day is left out too, and the count note says how many and from when
// to when. A file already past the bound gets nothing more, notes included.
TEST(LogSinkBound, LinesPastTheDayBoundAreLeftOutMarkedAndCounted) {
  struct Case {
    const char* what;
    std::size_t before;  // bytes another program wrote first
    int lines, kept;
  };
  const Case cases[] = {
      {"an empty file", 0, 100, 56},
      {"exactly to the line limit", 0, 56, 56},
      {"another program's 3500 bytes", 3500, 10, 1},
      {"a file already past the bound", 5000, 3, 0},
  };
  const LocalDate date{2026, 1, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tovi_testing::TempDir dir;
    const fs::path file = sdk_log_file_path(dir.path(), date);
    const std::string before = c.before == 0 ? std::string() : std::string(c.before - 1, 'x') + "\n";
    std::ofstream(file, std::ios::binary) << before;
    LogSink sink(dir.path(), -1, 4096);
    std::string expected = before;
    for (int i = 0; i < c.lines; ++i) {
      ASSERT_TRUE(sink.write_bytes(date, line_at(i)));
      if (i < c.kept) expected += line_at(i);
    }
    const int left = c.lines - c.kept;
    EXPECT_EQ(sink.left_out(), static_cast<std::uint64_t>(left));
    if (left > 0 && c.before <= 4096 - 256) expected += reached_at(c.kept);
    sink.note_left_out(true);
    ASSERT_TRUE(sink.flush_file());
    const std::string content = read_all(file);
    EXPECT_LE(content.size(), std::max<std::size_t>(4096, c.before));
    const Split got = split(content);
    EXPECT_EQ(std::accumulate(got.lines.begin(), got.lines.end(), std::string()), expected);
    std::vector<std::string> notes;
    if (left > 0 && c.before <= 4096 - 256) notes.push_back(count_note(left, c.kept, c.lines - 1));
    EXPECT_EQ(got.notes, notes);
  }
}

// Between notes at least the interval passes unless a flush asks for one; a note tells the count
// so far and only when it grew; however many notes a day has, the file keeps the bound.
TEST(LogSinkBound, NotesComeAtMostEveryIntervalAndNeverPassTheBound) {
  tovi_testing::TempDir dir;
  const LocalDate date{2026, 1, 5};
  const fs::path file = sdk_log_file_path(dir.path(), date);
  auto now = LogSink::Clock::now();
  LogSink sink(dir.path(), -1, 4096);
  sink.set_clock([&] { return now; });
  int i = 0;
  for (; i < 57; ++i) ASSERT_TRUE(sink.write_bytes(date, line_at(i)));  // the 57th is left out
  const auto notes = [&] {
    EXPECT_TRUE(sink.flush_file());
    return split(read_all(file)).notes;
  };
  sink.note_left_out(false);
  EXPECT_TRUE(notes().empty()) << "no interval has passed since the first line was left out";
  now += kSdkLogNoteInterval - 1s;
  sink.note_left_out(false);
  EXPECT_TRUE(notes().empty());
  now += 1s;
  sink.note_left_out(false);
  EXPECT_EQ(notes(), std::vector<std::string>{count_note(1, 56, 56)});
  now += kSdkLogNoteInterval;
  sink.note_left_out(false);
  sink.note_left_out(true);
  EXPECT_EQ(notes().size(), 1u) << "nothing more was left out";
  ASSERT_TRUE(sink.write_bytes(date, line_at(i++), 952));  // a report that stands for 952 lines
  sink.note_left_out(true);
  EXPECT_EQ(notes().back(), count_note(953, 56, 57)) << "a flush asks at once";
  // A day of notes, one per interval: the file never passes the bound, and the last note that
  // fitted is the last line.
  for (int k = 0; k < 300; ++k, ++i) {
    ASSERT_TRUE(sink.write_bytes(date, line_at(i)));
    now += kSdkLogNoteInterval;
    sink.note_left_out(false);
    ASSERT_TRUE(sink.flush_file());
    ASSERT_LE(fs::file_size(file), 4096u) << k;
  }
  const std::string content = read_all(file);
  EXPECT_GT(content.size(), 4096u - 160u);
  EXPECT_NE(content.rfind("line(s) left out from " + time_at(56) + " to "), std::string::npos);
  EXPECT_EQ(content.back(), '\n');
}

// The old day's count goes into the old day's file before it is closed; the new day starts with
// the whole bound and nothing left out.
TEST(LogSinkBound, TheNextDayStartsAfreshAndTheLastDayKeepsItsCount) {
  tovi_testing::TempDir dir;
  const LocalDate day1{2026, 1, 5}, day2{2026, 1, 6};
  LogSink sink(dir.path(), -1, 4096);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(sink.write_bytes(day1, line_at(i)));
  EXPECT_EQ(sink.left_out(), 4u);
  const std::string next = "[2026-01-06T00:00:00 INFO  tovi_sdk] next\n";
  ASSERT_TRUE(sink.write_bytes(day2, next));
  EXPECT_EQ(sink.left_out(), 0u);
  EXPECT_EQ(split(read_all(sdk_log_file_path(dir.path(), day1))).notes, std::vector<std::string>{count_note(4, 56, 59)});
  for (int i = 0; i < 56; ++i) ASSERT_TRUE(sink.write_bytes(day2, line_at(i)));
  ASSERT_TRUE(sink.flush_file());
  EXPECT_EQ(sink.left_out(), 1u) << "the next line filled the new day's file up to its limit";
  EXPECT_EQ(read_all(sdk_log_file_path(dir.path(), day2)).substr(0, next.size() + 64), next + line_at(0));
}

// Two writers of one day's file, each with an opening of its own as two processes have: each
// write goes out against the file's size at that moment, so the lines stop at the line limit for
// both together, the file keeps the bound, and each writer's mark and count note (of its own
// lines left out) fit in the room kept for them.
TEST(LogSinkBound, SeveralWritersOfOneFileKeepTheBoundTogether) {
  tovi_testing::TempDir dir;
  const LocalDate date{2026, 1, 5};
  const fs::path file = sdk_log_file_path(dir.path(), date);
  constexpr std::uint64_t kBound = 8192, kLineLimit = 8192 - 1024;
  LogSink a(dir.path(), -1, kBound), b(dir.path(), -1, kBound);
  // Both take their lines into their buffers, each unaware of the other's, then write them out.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(a.write_bytes(date, line_at(i)));
    ASSERT_TRUE(b.write_bytes(date, line_at(1000 + i)));
  }
  ASSERT_TRUE(a.flush_file());
  ASSERT_TRUE(b.flush_file());
  for (int i = 100; i < 110; ++i) ASSERT_TRUE(a.write_bytes(date, line_at(i)));
  for (LogSink* s : {&a, &b}) {
    s->note_left_out(true);
    ASSERT_TRUE(s->flush_file());
  }
  EXPECT_GT(a.left_out(), 0u);
  EXPECT_GT(b.left_out(), 0u);

  const std::string content = read_all(file);
  EXPECT_LE(content.size(), kBound);
  const Split got = split(content);
  std::uint64_t line_bytes = 0, lines = 0, marks = 0;
  for (const auto& l : got.lines) {
    if (l.find("] SDK log file reached its daily bound of 8192 bytes") != std::string::npos) {
      ++marks;
    } else {
      line_bytes += l.size();
      ++lines;
    }
  }
  EXPECT_LE(line_bytes, kLineLimit);
  EXPECT_GT(line_bytes, kLineLimit - 64) << "the lines fill the file up to the line limit";
  EXPECT_EQ(marks, 2u);
  EXPECT_EQ(lines + a.left_out() + b.left_out(), 210u);
  std::multiset<std::uint64_t> told;
  for (const auto& n : got.notes) {
    const std::string key = "8192 bytes: ";
    told.insert(std::stoull(n.substr(n.find(key) + key.size())));
  }
  EXPECT_EQ(told, (std::multiset<std::uint64_t>{a.left_out(), b.left_out()}));
}

}  // namespace
}  // namespace tovi_sdk::log
