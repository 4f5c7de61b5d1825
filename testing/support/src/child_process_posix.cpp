#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tovi_testing/child_process.hpp"

namespace tovi_testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
                           bool with_stderr) {
  // Everything the child needs is made here, before it exists.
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
  // The pipe's ends are closed on exec, so that no other program this process starts (from
  // another thread, at the same time) holds its write end and keeps its reader from seeing the
  // end; the child's copy on its standard output is made by the spawn and stays open.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // posix_spawn makes the child without copying this process (glibc: clone with CLONE_VFORK) and
  // runs nothing but the descriptor actions and the exec in it: nothing there can meet a lock
  // another thread of ours held.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  pid_ = pid;
  ::close(fds[1]);
  out_ = ::fdopen(fds[0], "r");
}

void ChildProcess::signal(int sig) { ::kill(static_cast<pid_t>(pid_), sig); }

int ChildProcess::reap() {
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

}  // namespace tovi_testing
