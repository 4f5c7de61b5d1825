// The SDK log's daily bound under a storm of failing C calls: 8 threads of calls on a simulated
// glove on 127.0.0.1 that each fail and log a line. (A storm like it once wrote more than 1 GB to
// the day's file in a minute.) The test runs in its own process (tovi_init installs the logger
// once) in a temporary HOME whose day's file another run has already filled close to the bound.
#ifndef _WIN32  // standard error is sent to /dev/null through POSIX descriptors
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "c_sim_fixture.hpp"
#include "tovi_core/platform/system.hpp"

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

}  // namespace
#endif
