// A host process returns from main while the library's threads are busy (link sessions, the
// bridge, subscriptions, a recording, the log writers): its exit is clean whatever it released,
// and after tovi_shutdown its subscription still delivers. A recording left running at the exit
// (a return from main, or exit) leaves a finished file that holds every message written before
// it; a killed one leaves what had reached the file, readable from the start. The host's own
// clean-up in an atexit handler calls the library at the exit, a forked child's exit ends at once,
// and an exit whose recordings outlast its bound (a slow output) still ends cleanly. Each round
// runs the C host (exit_host.c) against a simulated glove of its own; TOVI_EXIT_ROUNDS sets the
// rounds per way of leaving (default 12), several processes at a time.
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
#include <optional>
#include <set>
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
  // sanitizer report). `args` follow the glove's address (and the recording's file after them)
  // when `with_device`, else they are the host's only arguments.
  // `leaks_nothing`: whether the host gives back all it got (else its handles are left, as it meant).
  std::map<int, int> run(const std::vector<std::string>& args, bool with_device, bool leaks_nothing = true) {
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
        files.push_back((home.path() / ("exit-" + std::to_string(done + i) + ".mcap")).string());
        std::vector<std::string> argv;
        for (const auto& a : wrapper) argv.push_back(a == kFile ? files.back() : a);
        argv.push_back(TOVI_EXIT_HOST);
        if (with_device) argv.push_back(sims[i]->address());
        for (const auto& a : args) argv.push_back(a);
        if (with_device) argv.push_back(files.back());
        // Its standard error too: the SDK log's lines (kept for the test's checks and shown for
        // a host that failed).
        hosts.push_back(std::make_unique<tovi_testing::ChildProcess>(argv, env, true));
      }
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        auto& h = *hosts[i];
        std::vector<std::string> lines;
        std::optional<std::chrono::steady_clock::time_point> reported;
        bool killed = false, crashed = false;
        while (auto l = h.line()) {
          lines.push_back(*l);
          // A host that reports the messages its recording had written leaves soon after.
          if (l->rfind("written ", 0) == 0) {
            reported = std::chrono::steady_clock::now();
            written[files[i]] = std::strtoull(l->c_str() + 8, nullptr, 10);
            if (kill_after_report) {
              h.stop(SIGKILL);
              killed = true;
              break;
            }
          } else if (l->rfind("child ", 0) == 0) {
            int code = 0;
            long ms = 0;
            if (std::sscanf(l->c_str(), "child %d %ld", &code, &ms) == 2) children.emplace_back(code, ms);
          } else if (*l == "cleanup ok") {
            ++cleanups;
          } else if (l->rfind("wine: Unhandled", 0) == 0) {
            crashed = true;  // under wine a crash may still end with status 0
          }
        }
        if (killed) {
          ++statuses[0];
          continue;
        }
        int status = h.wait();
        if (crashed && status == 0) status = -1;
        if (reported) longest_exit = std::max(longest_exit, std::chrono::steady_clock::now() - *reported);
        ++statuses[status];
        if (status != 0) {
          std::string tail;
          for (std::size_t k = lines.size() > 40 ? lines.size() - 40 : 0; k < lines.size(); ++k) tail += lines[k] + "\n";
          ADD_FAILURE() << "a host ended with status " << status << "; its last lines:\n" << tail;
        }
        outputs.push_back(std::move(lines));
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
  // A program that starts the host (with the host's command line after its own arguments);
  // kFile among its arguments stands for the host's recording file.
  std::vector<std::string> wrapper;
  static constexpr const char* kFile = "<file>";
  // The messages each host's recording had written when it left (its file: that many at least).
  std::map<std::string, std::uint64_t> written;
  // The longest a host took from its report to its end.
  std::chrono::steady_clock::duration longest_exit{};
  bool kill_after_report = false;
  // The forked children's exit statuses and the milliseconds from their fork to their end.
  std::vector<std::pair<int, long>> children;
  // The hosts whose clean-up at exit went as planned.
  int cleanups = 0;
  // Every line of each host that ended by itself, its standard error's among them.
  std::vector<std::vector<std::string>> outputs;
};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a recording's file holds after its host left: a whole MCAP file (Finished: ending with
// the summary, the footer and the magic) holding at least what the host's recording had written
// then, or (Killed) the opening records and the chunks that reached it; Either, for a finish that
// the exit may leave unfinished at its bound.
enum class Ends { Finished, Killed, Either };
void expect_recorded(const std::map<std::string, std::uint64_t>& written, int hosts, Ends ends) {
  ASSERT_EQ(written.size(), static_cast<std::size_t>(hosts));
  static const char magic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  for (const auto& [path, n] : written) {
    const std::string bytes = file_bytes(path);
    ASSERT_GE(bytes.size(), 8u) << path;
    EXPECT_EQ(std::memcmp(bytes.data(), magic, 8), 0) << path;
    const auto f = tovi_recording::test_support::parse_mcap(path);
    ASSERT_EQ(f.channels.size(), 1u) << path;
    EXPECT_EQ(f.metadata.size(), 1u) << path;
    const bool finished = ends == Ends::Either ? f.complete : ends == Ends::Finished;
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
  expect_recorded(written, rounds(), Ends::Finished);
}

TEST_F(Exit, ByExitWithTheRecordingRunning) {
  EXPECT_EQ(run({"exit"}, true, false), (std::map<int, int>{{0, rounds()}}));
  expect_recorded(written, rounds(), Ends::Finished);
  std::printf("the longest exit after the report: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest_exit).count()));
}

// A kill loses the open chunk and the summary: the file holds its opening records (written at the
// start) and the whole chunks before the kill, read front to back.
TEST_F(Exit, KilledWhileRecording) {
  kill_after_report = true;
  EXPECT_EQ(run({"hold"}, true, false), (std::map<int, int>{{0, rounds()}}));
  expect_recorded(written, rounds(), Ends::Killed);
}

// The process ends while a subscription's callback is busy in the host: exit on POSIX (the
// callback's thread goes on in it), ExitProcess on Windows (which ends that thread where it is,
// and runs only the DLL's detach).
TEST_F(Exit, WhileASubscriptionsCallbackIsBusy) {
#ifdef _WIN32
  // Under wine about one host in 500 never ends: its last thread waits in wine's own process
  // termination on a lock of wine's that the thread it ended held, with none of the library's
  // code on its stack (and it ends once a debugger attaches).
  GTEST_SKIP() << "ExitProcess beside a busy thread hangs now and then inside wine itself";
#endif
  EXPECT_EQ(run({"exit-busy"}, true, false), (std::map<int, int>{{0, rounds()}}));
}

TEST_F(Exit, AfterShutdownWithTheSubscriptionStillDelivering) {
  EXPECT_EQ(run({"shutdown"}, true, false), (std::map<int, int>{{0, rounds()}}));
}

// A host's own clean-up in an atexit handler, registered before tovi_init (it runs after the
// library's exit handlers: the runtimes stopped, the recordings finished) or after the
// recording's start (before them): the library's calls there work, or fail with their status
// and text, on the exiting thread whose thread-local objects the C library has destroyed by then,
// and the process ends with status 0.
struct ExitCleanup : Exit, ::testing::WithParamInterface<const char*> {};

TEST_P(ExitCleanup, InTheHostsAtexitHandler) {
  EXPECT_EQ(run({GetParam()}, true, false), (std::map<int, int>{{0, rounds()}}));
  EXPECT_EQ(cleanups, rounds());
  expect_recorded(written, rounds(), Ends::Finished);
  // What the calls there answered, when one failed as the host allowed.
  std::set<std::string> said;
  for (const auto& lines : outputs) {
    for (const auto& l : lines) {
      if (l.rfind("cleanup: ", 0) == 0) said.insert(l);
    }
  }
  for (const auto& l : said) std::printf("%s\n", l.c_str());
}

std::string param_name(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Exit, ExitCleanup,
                         ::testing::Values("atexit-first-shutdown", "atexit-last-shutdown", "atexit-first-release",
                                           "atexit-last-release", "atexit-first-fail", "atexit-last-fail"),
                         param_name);

// A child forked without exec that calls exit() has none of the library's threads: it stops and
// finishes nothing of its parent's (runtimes, devices, recordings) and ends at once, after
// tovi_init alone, with a subscription running, after everything was closed and released, and
// with a recording running; the parent's recording is finished at its own exit, whole.
struct ExitFork : Exit, ::testing::WithParamInterface<const char*> {};

TEST_P(ExitFork, TheChildEndsAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "no fork on Windows";
#else
  const std::string mode = GetParam();
  EXPECT_EQ(run({mode}, mode != "fork", false), (std::map<int, int>{{0, rounds()}}));
  ASSERT_EQ(children.size(), static_cast<std::size_t>(rounds()));
  long longest = 0;
  for (const auto& [code, ms] : children) {
    EXPECT_EQ(code, 0);
    EXPECT_LT(ms, 1000);
    longest = std::max(longest, ms);
  }
  std::printf("the longest child's fork to end: %ld ms\n", longest);
  if (mode == "fork-record") expect_recorded(written, rounds(), Ends::Finished);
#endif
}

INSTANTIATE_TEST_SUITE_P(Exit, ExitFork, ::testing::Values("fork", "fork-sub", "fork-closed", "fork-record"),
                         param_name);

#ifndef _WIN32
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::filesystem::path p = std::filesystem::path(dirs.substr(at, end - at)) / name;
    std::error_code ec;
    if (end > at && std::filesystem::exists(p, ec)) return p.string();
    at = end + 1;
  }
  return {};
}
#endif

// Recordings whose output is slow (each write to the file waits 1.5 s, strace's fault injection
// standing in for a slow disk) are not finished within the 1 s the exit waits: the exit's warning
// says so on the exiting thread, and the process still ends with status 0. A file is whole or as
// a kill leaves it.
TEST_F(Exit, PastTheFinishBoundWithASlowOutput) {
#ifdef _WIN32
  GTEST_SKIP() << "the slow output is strace's (Linux)";
#else
  const std::string strace = find_program("strace");
  ASSERT_FALSE(strace.empty()) << "strace is not installed (scripts/setup --test installs it)";
  wrapper = {strace, "-f", "-qq", "-o", "/dev/null", "--seccomp-bpf", "-e", "trace=write,pwrite64,writev,pwritev",
             "-P", kFile, "-e", "inject=write,pwrite64,writev,pwritev:delay_enter=1500ms"};
  // LeakSanitizer cannot trace the threads of a process that strace traces.
  EXPECT_EQ(run({"keep"}, true, false), (std::map<int, int>{{0, rounds()}}));
  for (const auto& lines : outputs) {
    const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("recordings did not finish their files within 1000 ms of the process's exit") != std::string::npos;
    });
    std::string tail;
    for (std::size_t k = lines.size() > 20 ? lines.size() - 20 : 0; k < lines.size(); ++k) tail += lines[k] + "\n";
    EXPECT_TRUE(warned) << "a host's exit finished its recording within the bound; its last lines:\n" << tail;
  }
  expect_recorded(written, rounds(), Ends::Either);
#endif
}

}  // namespace
