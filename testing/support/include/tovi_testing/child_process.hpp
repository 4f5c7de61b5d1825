#pragma once
// A program the test starts: its standard output read line by line, ended by a signal.
//
//   ChildProcess p({"/path/to/tovi-sim", "--zenoh"}, {{"VAR", "value"}});
//   auto first = p.line();   // none once the program closed its output
//   p.stop(SIGKILL);         // the rest of its output
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovi_testing {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
    // Everything the child needs is made before the fork: between fork and exec the child may
    // only make async-signal-safe calls (another thread of this process may hold the allocator's
    // lock at the fork, which the child would then wait for forever).
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var(*e);
      const std::string key = var.substr(0, var.find('='));
      bool replaced = false;
      for (auto& [k, v] : env) replaced = replaced || k == key;
      if (!replaced) vars.push_back(var);
    }
    for (auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~ChildProcess() {
    stop(SIGKILL);
    if (out_) std::fclose(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::optional<std::string> line() {
    char buf[4096];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return std::nullopt;
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The first line that starts with `prefix`, without it; none when the output ends first.
  std::optional<std::string> line_starting(const std::string& prefix) {
    while (auto l = line()) {
      if (l->rfind(prefix, 0) == 0) return l->substr(prefix.size());
    }
    return std::nullopt;
  }
  // Sends `sig`, reads the rest of the output and reaps the process.
  std::vector<std::string> stop(int sig = SIGTERM) {
    std::vector<std::string> rest;
    if (pid_ <= 0) return rest;
    ::kill(pid_, sig);
    while (auto l = line()) rest.push_back(*l);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return rest;
  }
  pid_t pid() const noexcept { return pid_; }
  // Waits for the process to end by itself; its exit status, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

}  // namespace tovi_testing
