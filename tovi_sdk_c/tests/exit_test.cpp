// A host process returns from main while the library's threads are busy (link sessions, the
// bridge, subscriptions, a recording, the log writers): its exit is clean whatever it released,
// and after tovi_shutdown its subscription still delivers. A recording left running at the exit
// (a return from main, or exit) leaves a finished file that holds every message written before
// it; a killed one leaves what had reached the file, readable from the start. Each round runs the
// C host (exit_host.c) against a simulated glove of its own; TOVI_EXIT_ROUNDS sets the rounds per
// way of leaving (default 12), several processes at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "c_sim_fixture.hpp"
#include "mcap_parse.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

using c_sim::GloveSim;
using c_sim::unique;

constexpr int kParallel = 6;

int rounds() {
  const char* v = std::getenv("TOVI_EXIT_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 12;
}

struct Exit : ::testing::Test {
  // The hosts' status: 0 for a clean exit, else what ended them (-1 for a signal, -2 for each
  // sanitizer report).
  // `leaks_nothing`: whether the host gives back all it got (else its handles are left, as it meant).
  std::map<int, int> run(const std::vector<std::string>& args_after_address, bool with_device, bool leaks_nothing = true) {
    const int n = rounds();
    std::vector<std::unique_ptr<GloveSim>> sims;
    if (with_device) {
      for (int i = 0; i < kParallel; ++i) sims.push_back(std::make_unique<GloveSim>(tovi_sim::ManagerGloveOptions{}, unique("EXIT"),
                                                 [](tovi_sim::SimConfig& c) { tovi_sim::stream_imu_data(c); }));
    }
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home.path().string()}, {"TOVI_TELEMETRY_DISABLE", "1"}, {"TOVI_ZENOH_SCOUTING_INTERFACE", "lo"}};
    // A sanitizer's report goes to a file: one made at exit may be cut off by the end of the
    // process, with the exit status still 0.
    const std::string reports = (home.path() / "sanitizer").string();
    const char* asan = std::getenv("ASAN_OPTIONS");
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + (leaks_nothing ? "" : ":detect_leaks=0") +
                                         ":log_path=" + reports);
    env.emplace_back("UBSAN_OPTIONS", std::string(ubsan ? ubsan : "") + ":log_path=" + reports);
    std::map<int, int> statuses;
    for (int done = 0; done < n;) {
      const int batch = std::min(kParallel, n - done);
      std::vector<std::unique_ptr<tovi_testing::ChildProcess>> hosts;
      std::vector<std::string> files;
      for (int i = 0; i < batch; ++i) {
        std::vector<std::string> argv = {TOVI_EXIT_HOST};
        files.push_back((home.path() / ("exit-" + std::to_string(done + i) + ".mcap")).string());
        if (with_device) {
          argv.push_back(sims[i]->address());
          for (const auto& a : args_after_address) argv.push_back(a);
          argv.push_back(files.back());
        }
        hosts.push_back(std::make_unique<tovi_testing::ChildProcess>(argv, env));
      }
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        auto& h = *hosts[i];
        // A host that reports the messages its recording had written leaves right after.
        if (auto w = h.line_starting("written ")) {
          const auto reported = std::chrono::steady_clock::now();
          written[files[i]] = std::strtoull(w->c_str(), nullptr, 10);
          if (kill_after_report) {
            h.stop(SIGKILL);
            ++statuses[0];
            continue;
          }
          const int status = h.wait();
          longest_exit = std::max(longest_exit, std::chrono::steady_clock::now() - reported);
          ++statuses[status];
          continue;
        }
        ++statuses[h.wait()];
      }
      done += batch;
    }
    for (const auto& e : std::filesystem::directory_iterator(home.path())) {
      if (e.path().filename().string().rfind("sanitizer", 0) != 0) continue;
      std::ifstream in(e.path());
      ADD_FAILURE() << "a sanitizer report of a host (" << e.path().filename().string() << "):\n" << in.rdbuf();
      ++statuses[-2];
    }
    return statuses;
  }
  tovi_testing::TempHome home;
  // The messages each host's recording had written when it left (its file: that many at least).
  std::map<std::string, std::uint64_t> written;
  // The longest a host took from its report to its end.
  std::chrono::steady_clock::duration longest_exit{};
  bool kill_after_report = false;
};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a recording's file holds after its host left: a whole MCAP file (`finished`: ending with
// the summary, the footer and the magic) holding at least what the host's recording had written
// then, or (killed) the opening records and the chunks that reached it.
void expect_recorded(const std::map<std::string, std::uint64_t>& written, int hosts, bool finished) {
  ASSERT_EQ(written.size(), static_cast<std::size_t>(hosts));
  static const char magic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  for (const auto& [path, n] : written) {
    const std::string bytes = file_bytes(path);
    ASSERT_GE(bytes.size(), 8u) << path;
    EXPECT_EQ(std::memcmp(bytes.data(), magic, 8), 0) << path;
    const auto f = tovi_recording::test_support::parse_mcap(path);
    ASSERT_EQ(f.channels.size(), 1u) << path;
    EXPECT_EQ(f.metadata.size(), 1u) << path;
    EXPECT_EQ(f.complete, finished) << path;
    if (finished) {
      EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 8, magic, 8), 0) << path;
      EXPECT_GE(f.messages.size(), n) << path;
      // Data End, then the summary's records and the footer.
      EXPECT_NE(std::find(f.opcodes.begin(), f.opcodes.end(), 0x0F), f.opcodes.end()) << path;
    }
    for (std::size_t i = 0; i < f.messages.size(); ++i) EXPECT_EQ(f.messages[i].sequence, i) << path;
  }
}

TEST_F(Exit, WithNothingStarted) { EXPECT_EQ(run({}, false), (std::map<int, int>{{0, rounds()}})); }

TEST_F(Exit, WithEveryHandleReleased) { EXPECT_EQ(run({"release"}, true), (std::map<int, int>{{0, rounds()}})); }

// The recording of a host that returns from main, or calls exit, is finished within the bound
// of the exit (the wait for the recordings, then for the runtimes).
TEST_F(Exit, WithNothingReleased) {
  EXPECT_EQ(run({"keep"}, true, false), (std::map<int, int>{{0, rounds()}}));
  expect_recorded(written, rounds(), true);
}

TEST_F(Exit, ByExitWithTheRecordingRunning) {
  EXPECT_EQ(run({"exit"}, true, false), (std::map<int, int>{{0, rounds()}}));
  expect_recorded(written, rounds(), true);
  std::printf("the longest exit after the report: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest_exit).count()));
}

// A kill loses the open chunk and the summary: the file holds its opening records (written at the
// start) and the whole chunks before the kill, read front to back.
TEST_F(Exit, KilledWhileRecording) {
  kill_after_report = true;
  EXPECT_EQ(run({"hold"}, true, false), (std::map<int, int>{{0, rounds()}}));
  expect_recorded(written, rounds(), false);
}

TEST_F(Exit, AfterShutdownWithTheSubscriptionStillDelivering) {
  EXPECT_EQ(run({"shutdown"}, true, false), (std::map<int, int>{{0, rounds()}}));
}

}  // namespace
