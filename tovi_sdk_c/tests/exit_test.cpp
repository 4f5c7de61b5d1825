// A host process returns from main while the library's threads are busy (link sessions, the
// bridge, subscriptions, a recording, the log writers): its exit is clean whatever it released,
// and after tovi_shutdown its subscription still delivers. Each round runs the C host
// (exit_host.c) against a simulated glove of its own; TOVI_EXIT_ROUNDS sets the rounds per
// way of leaving (default 12), several processes at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "c_sim_fixture.hpp"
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
      for (int i = 0; i < batch; ++i) {
        std::vector<std::string> argv = {TOVI_EXIT_HOST};
        if (with_device) {
          argv.push_back(sims[i]->address());
          for (const auto& a : args_after_address) argv.push_back(a);
          argv.push_back((home.path() / ("exit-" + std::to_string(done + i) + ".mcap")).string());
        }
        hosts.push_back(std::make_unique<tovi_testing::ChildProcess>(argv, env));
      }
      for (auto& h : hosts) ++statuses[h->wait()];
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
};

TEST_F(Exit, WithNothingStarted) { EXPECT_EQ(run({}, false), (std::map<int, int>{{0, rounds()}})); }

TEST_F(Exit, WithEveryHandleReleased) { EXPECT_EQ(run({"release"}, true), (std::map<int, int>{{0, rounds()}})); }

TEST_F(Exit, WithNothingReleased) { EXPECT_EQ(run({"keep"}, true, false), (std::map<int, int>{{0, rounds()}})); }

TEST_F(Exit, AfterShutdownWithTheSubscriptionStillDelivering) {
  EXPECT_EQ(run({"shutdown"}, true, false), (std::map<int, int>{{0, rounds()}}));
}

}  // namespace
