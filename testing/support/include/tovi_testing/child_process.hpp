#pragma once
// A program the test starts: its standard output read line by line, ended on request.
//
//   ChildProcess p({"/path/to/tovi-sim", "--zenoh"}, {{"VAR", "value"}});
//   auto first = p.line();   // none once the program closed its output
//   p.stop(SIGKILL);         // the rest of its output
//
// stop(SIGKILL) ends the program at once (Windows: TerminateProcess); any other signal asks it to
// end (Windows: a Ctrl+Break event to its own process group, which the C runtime raises as
// SIGBREAK; a program that has not ended 10 s later is terminated).
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32) && !defined(SIGKILL)
// Windows' C runtime has no SIGKILL: the same number asks stop() to end the program at once.
#define SIGKILL 9
#endif

namespace tovi_testing {

class ChildProcess {
 public:
  // argv[0] is the program's path. `env` adds to (or replaces in) this process's environment.
  // with_stderr: the program's standard error joins its output (else it goes where ours goes).
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {},
                        bool with_stderr = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output (without its line break); none once the output ended.
  std::optional<std::string> line() {
    char buf[4096];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return std::nullopt;
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  }
  // The rest of the output, byte for byte, once the program closed it.
  std::string read_all() {
    std::string all;
    char buf[4096];
    std::size_t n;
    while (out_ && (n = std::fread(buf, 1, sizeof buf, out_)) > 0) all.append(buf, n);
    return all;
  }
  // The first line that starts with `prefix`, without it; none when the output ends first.
  std::optional<std::string> line_starting(const std::string& prefix) {
    while (auto l = line()) {
      if (l->rfind(prefix, 0) == 0) return l->substr(prefix.size());
    }
    return std::nullopt;
  }
  // Sends `sig`, reads the rest of the output and reaps the process.
  std::vector<std::string> stop(int sig = SIGTERM);
  // Only sends `sig` (as stop() does), for a test whose own thread reads the output to its end;
  // stop() then reaps the process. Windows: returns once the program has ended (it is ended
  // at once after 10 s).
  void signal(int sig);
  std::int64_t pid() const noexcept { return pid_; }
  // Waits for the process to end by itself; its exit status, or -1 (ended by a signal).
  int wait();

 private:
  int reap();  // waits for the end; the exit status or -1

  std::int64_t pid_ = -1;
  std::intptr_t handle_ = 0;  // Windows: the process handle
  std::FILE* out_ = nullptr;
};

// This test program's own path, for a test that starts another copy of itself.
std::string self_exe();

// Runs the test `name` of this program (its full name, "Suite.Test"; a DISABLED_ one too, as a
// test's child role usually is) in a new copy of the program, with `env` added to its environment,
// and waits for it to end; its output is passed on to this program's. The copy's exit status, -1
// when it ended otherwise (a signal). A child that runs library code is started this way, never
// forked from a test that may have threads.
int run_test_in_new_process(const std::string& name, std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace tovi_testing
