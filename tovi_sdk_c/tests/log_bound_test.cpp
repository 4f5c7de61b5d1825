// The SDK log's daily bound under a storm of failing C calls: 8 threads of calls on a simulated
// glove on 127.0.0.1 that each fail and log a line. (A storm like it once wrote more than 1 GB to
// the day's file in a minute.) The test runs in its own process (tovi_init installs the logger
// once) in a temporary HOME whose day's file another run has already filled close to the bound.
// And the bound with several processes writing one day's file at once, each a new process of
// this program.
#ifndef _WIN32  // standard error is sent to /dev/null through POSIX descriptors
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "c_sim_fixture.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_testing/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using c_sim::last_error;

constexpr std::uint64_t kDayBytes = 32ull * 1024 * 1024;  // the bound tovi.h states

std::string today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint64_t number_after(const std::string& line, const std::string& key) {
  return std::stoull(line.substr(line.find(key) + key.size()));
}

TEST(SdkLogBound, AStormOfFailingCallsKeepsTheDayBoundAndSaysWhatWasLeftOut) {
  tovi_testing::TempHome home;
  tovi_core::platform::set_env_var("TOVI_TELEMETRY_DISABLE", "1");
  tovi_core::platform::unset_env_var("TOVI_LOG");
  const fs::path logs = home.path() / ".tovi" / "logs";
  fs::create_directories(logs);
  // An earlier run of the day left the file 256 KiB short of the bound.
  const std::string filler = "[2000-01-01T00:00:00 INFO  tovi_sdk] " + std::string(90, 'f') + "\n";
  {
    std::ofstream out(logs / ("sdk_" + today() + ".log"), std::ios::binary);
    for (std::uint64_t n = 0; n + filler.size() <= kDayBytes - 256 * 1024; n += filler.size()) out << filler;
  }

  constexpr int kThreads = 8, kCalls = 5000;
  std::atomic<int> failed{0};
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);  // the terminal echo has no bound; keep it out of the test's output
  ::close(null);
  {
    ASSERT_EQ(tovi_init(nullptr), TOVI_OK);
    c_sim::GloveSim glove;
    ToviDevice* dev = nullptr;
    const ToviConnectOptions o = c_sim::quick_options();
    ASSERT_EQ(c_sim::connect_addr(glove.address(), c_sim::unique("storm"), &o, &dev), TOVI_OK) << last_error();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) failed += tovi_dev_execute(dev, "no/such/action") != TOVI_OK;
      });
    }
    for (auto& t : threads) t.join();
    tovi_shutdown();  // writes out what is queued, the note on the lines left out with it
    (void)tovi_dev_disconnect(dev);
    tovi_dev_release(dev);
  }
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_EQ(failed.load(), kThreads * kCalls);

  // Every line of the storm is in a file, dropped at the queue and reported, or counted as
  // left out; no file passes the bound (two files when the storm saw midnight).
  std::uint64_t written = 0, dropped = 0, left = 0, marks = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    if (e.path().filename().string().rfind("sdk_", 0) != 0) continue;
    EXPECT_LE(fs::file_size(e.path()), kDayBytes) << e.path();
    std::uint64_t file_left = 0;
    std::istringstream in(read_text(e.path()));
    for (std::string l; std::getline(in, l);) {
      if (l.find("EXECUTE no/such/action") != std::string::npos) {
        ++written;
      } else if (l.find("logging sink overloaded: ") != std::string::npos) {
        dropped += number_after(l, "overloaded: ");
      } else if (l.find("SDK log file reached its daily bound of 33554432 bytes") != std::string::npos) {
        ++marks;
      } else if (l.find("SDK log file daily bound of 33554432 bytes: ") != std::string::npos) {
        file_left = number_after(l, "33554432 bytes: ");  // the last note tells the day's count
      }
    }
    left += file_left;
  }
  const std::uint64_t calls = kThreads * kCalls;
  EXPECT_GE(marks, 1u);
  EXPECT_GT(left, 0u);
  EXPECT_LE(written, calls);
  // The left-out count also holds the few other lines of the run (the disconnect, the shutdown).
  EXPECT_GE(written + dropped + left, calls);
  EXPECT_LE(written + dropped + left, calls + 200);
  std::printf("storm: %llu calls, %llu lines written, %llu dropped at the queue, %llu left out at the bound\n",
              static_cast<unsigned long long>(calls), static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(left));
}

// One of the writers of the next test, in a process of its own: 40 failing calls that each log a
// line of 1 MiB (the call names a path of 1 MiB).
constexpr int kBigLines = 40;
constexpr std::size_t kBigPath = 1 << 20;

TEST(SdkLogBound, DISABLED_OneOfSeveralWriters) {
  const char* writer = std::getenv("TOVI_TEST_LOG_WRITER");
  ASSERT_NE(writer, nullptr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);  // 40 MiB of terminal echo
  ::close(null);
  {
    ASSERT_EQ(tovi_init(nullptr), TOVI_OK);
    c_sim::GloveSim glove(tovi_sim::ManagerGloveOptions{}, std::string("WRITER") + writer);
    ToviDevice* dev = nullptr;
    const ToviConnectOptions o = c_sim::quick_options();
    ASSERT_EQ(c_sim::connect_addr(glove.address(), c_sim::unique("writer"), &o, &dev), TOVI_OK) << last_error();
    const std::string path = std::string("big/") + writer + "/" + std::string(kBigPath, 'p');
    for (int i = 0; i < kBigLines; ++i) EXPECT_NE(tovi_dev_execute(dev, path.c_str()), TOVI_OK);
    tovi_shutdown();  // writes out what is queued, the note on the lines left out with it
    (void)tovi_dev_disconnect(dev);
    tovi_dev_release(dev);
  }
  ::dup2(saved, 2);
  ::close(saved);
}

// Four processes write one day's file at once, each 40 lines of 1 MiB (five times the bound in
// all): the file keeps the bound, the lines stop short of the room kept for the notes, and each
// process marks where its lines were left out and tells how many.
TEST(SdkLogBound, SeveralProcessesWritingOneDaysFileKeepItsBoundTogether) {
  tovi_testing::TempHome home;
  tovi_core::platform::set_env_var("TOVI_TELEMETRY_DISABLE", "1");
  tovi_core::platform::unset_env_var("TOVI_LOG");
  constexpr int kWriters = 4;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int k = 0; k < kWriters; ++k) {
    writers.emplace_back([&, k] {
      failed += tovi_testing::run_test_in_new_process("SdkLogBound.DISABLED_OneOfSeveralWriters",
                                                      {{"TOVI_TEST_LOG_WRITER", std::to_string(k)}}) != 0;
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(failed.load(), 0);

  // A midnight during the run splits the lines over two files.
  const fs::path logs = home.path() / ".tovi" / "logs";
  std::uint64_t files = 0, largest = 0, marks = 0, notes = 0, told = 0;
  std::vector<std::uint64_t> written(kWriters, 0);
  for (const auto& e : fs::directory_iterator(logs)) {
    if (e.path().filename().string().rfind("sdk_", 0) != 0) continue;
    ++files;
    const std::uint64_t size = fs::file_size(e.path());
    EXPECT_LE(size, kDayBytes) << e.path();
    largest = std::max(largest, size);
    std::istringstream in(read_text(e.path()));
    for (std::string l; std::getline(in, l);) {
      if (const auto at = l.find("EXECUTE big/"); at != std::string::npos) {
        ++written.at(std::stoul(l.substr(at + 12)));
      } else if (l.find("SDK log file reached its daily bound of 33554432 bytes") != std::string::npos) {
        ++marks;
      } else if (l.find("SDK log file daily bound of 33554432 bytes: ") != std::string::npos) {
        ++notes;
        told += number_after(l, "33554432 bytes: ");
      }
    }
  }
  std::uint64_t lines = 0, left = 0;
  for (std::uint64_t w : written) {
    lines += w;
    left += kBigLines - w;
  }
  EXPECT_LT(lines, std::uint64_t{kWriters} * kBigLines);
  EXPECT_GE(marks, 1u);
  EXPECT_GE(notes, marks);
  // Every process's last note tells all it left out (its other lines after the bound too).
  EXPECT_GE(told, left);
  if (files == 1) {
    EXPECT_EQ(marks, std::uint64_t{kWriters}) << "each process left lines out";
    // Lines went in until the next did not fit below the room for the notes.
    EXPECT_GT(largest, kDayBytes - 64 * 1024 - (kBigPath + 4096));
  }
  std::printf("%d writers: %llu lines of 1 MiB written, %llu left out, file of %llu bytes, %llu notes telling %llu\n",
              kWriters, static_cast<unsigned long long>(lines), static_cast<unsigned long long>(left),
              static_cast<unsigned long long>(largest), static_cast<unsigned long long>(notes),
              static_cast<unsigned long long>(told));
}

}  // namespace
#endif
