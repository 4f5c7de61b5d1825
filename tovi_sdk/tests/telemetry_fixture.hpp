#pragma once
// Shared pieces of the telemetry tests: queued events, reading a queue directory back, a child
// process with its own environment (telemetry starts once per process), and a loopback HTTP
// stand-in for the analytics service that records bodies and answers as scripted.

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tovi_sdk/telemetry/queue.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/system.hpp"

namespace telemetry_test {

namespace fs = std::filesystem;
using tovi_sdk::telemetry::QueuedTelemetryEvent;

inline QueuedTelemetryEvent ev(std::string name, std::string props = "{\"seq\":0}",
                               std::string ts = "2026-01-02T03:04:05+00:00") {
  return {std::move(name), "id-1", std::move(props), std::move(ts)};
}

inline void put(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(tovi_core::platform::path_text(p).c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(s.data(), 1, s.size(), f);
  std::fclose(f);
}

/// Every event of every queue file, in file order.
inline std::vector<QueuedTelemetryEvent> all_events(const fs::path& dir) {
  std::vector<QueuedTelemetryEvent> out;
  auto files = tovi_sdk::telemetry::list_queue_files(dir);
  if (!files) return out;
  for (const auto& p : *files) {
    auto r = tovi_sdk::telemetry::read_queue_file(p);
    if (r) out.insert(out.end(), r->begin(), r->end());
  }
  return out;
}

#ifndef _WIN32  // POSIX only
// A case's start-up runs in a new copy of this test program (telemetry starts once per process,
// and a fork of this threaded process could hang in its child): the copy runs the current test's
// filter, and before any test starts the runner below runs the named child body instead and ends
// the copy with the body's exit code. A body is a function of the test program's own:
//   TELEMETRY_CHILD(start_up) { return start(child_home()); }
//   auto r = run_child(home.path(), {{"TOVI_TELEMETRY_NO_UPLOAD", "1"}}, start_up);
using ChildBody = int (*)();
inline std::map<std::string, ChildBody>& child_bodies() {
  static std::map<std::string, ChildBody> bodies;
  return bodies;
}
struct ChildBodyName {
  ChildBodyName(const char* name, ChildBody body) { child_bodies()[name] = body; }
};
#define TELEMETRY_CHILD(name)                                            \
  int name();                                                            \
  const ::telemetry_test::ChildBodyName name##_child_body(#name, name); \
  int name()

inline constexpr const char* kChildBodyEnv = "TOVI_TELEMETRY_TEST_CHILD";
inline constexpr const char* kChildStderrEnv = "TOVI_TELEMETRY_TEST_CHILD_STDERR";
inline constexpr const char* kChildGivenEnv = "TOVI_TELEMETRY_TEST_CHILD_GIVEN";  // "NAME,NAME,"
// What the child starts without unless the case gives it.
inline constexpr const char* kChildClearedVars[] = {"HOME",
                                                    "USERPROFILE",
                                                    "TOVI_TELEMETRY_DISABLE",
                                                    "TOVI_TELEMETRY_NO_UPLOAD",
                                                    "TOVI_TELEMETRY_API_KEY",
                                                    "TOVI_TELEMETRY_ENDPOINT",
                                                    "TOVI_DEVICE_TELEMETRY_DISABLE"};

// The child's HOME.
inline fs::path child_home() { return tovi_core::platform::env_var("HOME").value_or(""); }

class ChildBodyRunner : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto name = tovi_core::platform::env_var(kChildBodyEnv);
    if (!name) return;
    const auto stderr_path = tovi_core::platform::env_var(kChildStderrEnv).value_or("/dev/null");
    const std::string given = tovi_core::platform::env_var(kChildGivenEnv).value_or("");
    for (const char* v : {kChildBodyEnv, kChildStderrEnv, kChildGivenEnv}) tovi_core::platform::unset_env_var(v);
    for (const char* v : kChildClearedVars) {
      if (given.find(std::string(v) + ",") == std::string::npos) tovi_core::platform::unset_env_var(v);
    }
    std::fflush(nullptr);
    const int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    const auto body = child_bodies().find(*name);
    int rc = 98;  // no such body
    if (body != child_bodies().end()) {
      rc = 99;
      try {
        rc = body->second();
      } catch (...) {
      }
    }
    std::fflush(nullptr);
    std::_Exit(rc);  // the body's threads may still run: no static destructors
  }
};
[[maybe_unused]] inline auto* const kChildBodyRunner = ::testing::AddGlobalTestEnvironment(new ChildBodyRunner);

struct ChildResult {
  int status = -1;  // exit code, or -1 when the child did not exit normally
  std::string err;  // its standard error
  std::string out;  // its standard output (the test program's own lines)
};

/// Runs `body` in a new copy of this test program with HOME set (unless empty) and the given
/// variables, the others of kChildClearedVars unset; the child's standard error is captured.
/// `body` returns the child's exit code.
inline ChildResult run_child(const fs::path& home, const std::map<std::string, std::string>& env, ChildBody body) {
  std::string name;
  for (const auto& [n, b] : child_bodies()) {
    if (b == body) name = n;
  }
  if (name.empty()) throw std::logic_error("run_child: not a TELEMETRY_CHILD body");
  tovi_testing::TempDir scratch;
  const fs::path err_path = scratch.path() / "stderr";
  std::vector<std::pair<std::string, std::string>> vars{{kChildBodyEnv, name}, {kChildStderrEnv, err_path.string()}};
  std::string given;
  if (!home.empty()) {
    vars.emplace_back("HOME", tovi_core::platform::path_text(home));
    given += "HOME,";
  }
  for (const auto& [k, v] : env) {
    vars.emplace_back(k, v);
    given += k + ",";
  }
  vars.emplace_back(kChildGivenEnv, given);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  tovi_testing::ChildProcess child(
      {tovi_testing::self_exe(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, vars);
  ChildResult r;
  r.out = child.read_all();
  r.status = child.wait();
  r.err = tovi_testing::read_all(err_path);
  return r;
}
#endif

/// The loopback stand-in: POSTs to /batch/ are recorded and answered with the next scripted
/// status (200 once the script is used up); 0 closes the connection without an answer.
class StandIn {
 public:
  StandIn() {
    server_.Post("/batch/", [this](const httplib::Request& req, httplib::Response& res) {
      int status = 200;
      {
        std::lock_guard lk(mu_);
        bodies_.push_back(req.body);
        if (!script_.empty()) {
          status = script_.front();
          script_.pop_front();
        }
      }
      res.status = status;
      res.set_content(status == 200 ? "{\"status\":1}" : "{\"error\":\"refused\"}", "application/json");
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("stand-in: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StandIn() {
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(std::initializer_list<int> statuses) {
    std::lock_guard lk(mu_);
    script_.assign(statuses.begin(), statuses.end());
  }
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<int> script_;
  std::vector<std::string> bodies_;
};

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A test whose check runs the build machine's Python, which a Windows program does not reach.
#ifdef _WIN32
#define SKIP_WITHOUT_HOST_TOOLS() GTEST_SKIP() << "checked by the build machine's Python, which a Windows program does not reach"
#else
#define SKIP_WITHOUT_HOST_TOOLS() (void)0
#endif
inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace telemetry_test
