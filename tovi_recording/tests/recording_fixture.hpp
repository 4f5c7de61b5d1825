#pragma once
// Test helpers of the recording engine's tests: a log capture, a scripted source (a queue of
// outcomes standing where a subscription would be), and a child process that runs a check
// inside a 2 MiB tmpfs of its own mount namespace.

#ifndef _WIN32
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovi_core/log.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_recording/source.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace tovi_recording::test_support {

// Lines "LEVEL message", or "LEVEL target message" with_target.
class CaptureSink final : public tovi_core::log::Sink {
 public:
  explicit CaptureSink(bool with_target = false) : with_target_(with_target) {}
  bool enabled(const tovi_core::log::Metadata&) const override { return true; }
  void log(const tovi_core::log::Record& r) override {
    std::string line = std::string(tovi_core::log::level_label(r.level)) + " ";
    if (with_target_) line += std::string(r.target) + " ";
    line += std::string(r.message);
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool has(const std::string& line) { return count(line) > 0; }

 private:
  bool with_target_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Outcomes queued by the test; End once the queue's sender is gone. `taken` counts the items
// handed out, `drained` (when given) those a drain threw away. With `at_hand`, what is queued is also taken without a wait, as a subscription
// source takes what its hub queued.
class ScriptedSource final : public RecordingSource {
 public:
  ScriptedSource(tovi_core::rt::mpsc::Receiver<RecvOutcome> rx, std::shared_ptr<std::atomic<int>> taken,
                 bool at_hand = false, std::shared_ptr<std::atomic<int>> drained = nullptr)
      : rx_(std::move(rx)), taken_(std::move(taken)), drained_(std::move(drained)), at_hand_(at_hand) {}
  tovi_core::rt::Task<RecvOutcome> recv() override {
    auto v = co_await rx_.recv();
    if (!v) co_return RecvOutcome::end();
    taken_->fetch_add(1);
    co_return std::move(*v);
  }
  std::optional<RecvOutcome> try_recv() override {
    if (!at_hand_) return std::nullopt;
    auto v = rx_.try_recv();
    if (!v.ok()) return std::nullopt;
    taken_->fetch_add(1);
    return std::move(v).value();
  }
  void drain() override {
    for (int i = 0; i < 4096 && rx_.try_recv().ok(); ++i) {
      if (drained_) drained_->fetch_add(1);
    }
  }

 private:
  tovi_core::rt::mpsc::Receiver<RecvOutcome> rx_;
  std::shared_ptr<std::atomic<int>> taken_;
  std::shared_ptr<std::atomic<int>> drained_;
  bool at_hand_;
};

inline RecvOutcome message(const std::string& json, std::optional<std::uint64_t> source_time = std::nullopt) {
  return RecvOutcome::of(RecordedMessage{std::vector<std::uint8_t>(json.begin(), json.end()), source_time});
}

// Runs `check` in a forked child that first mounts a tmpfs of `size` (2 MiB by default) at `mnt`
// in a mount namespace of its own. `check` returns "OK" or what went wrong. The result: "OK", the
// failure, or "SKIP <reason>" when no namespace or tmpfs can be had here. The child runs library
// code, which is sound only when this process has no other thread at the fork (another thread
// might hold a lock, the allocator's, that the child would wait for forever): from a process with
// threads the result is that failure, and no child is made.
inline std::string run_in_full_tmpfs(const std::filesystem::path& mnt, const std::function<std::string()>& check,
                                     const std::string& size = "2m") {
#ifdef _WIN32
  (void)mnt;
  (void)check;
  (void)size;
  return "SKIP mount namespaces and tmpfs are Linux's";
#else
  if (geteuid() != 0) return "SKIP needs root for a mount namespace with a tmpfs";
  if (const int threads = tovi_testing::threads_named(""); threads != 1)
    return "a tmpfs child forked from a process of " + std::to_string(threads) + " threads";
  std::filesystem::create_directories(mnt);
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tovi-test", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0)
      out = std::string("SKIP no mount namespace with a tmpfs here: ") + std::strerror(errno);
    else
      out = check();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ec;
  std::filesystem::remove(mnt, ec);
  if (got.empty()) return "the child ended without a word (status " + std::to_string(status) + ")";
  return got;
#endif
}

// Runs `check` while no file of this process may grow past `limit` bytes (the soft file-size
// limit, which needs no privilege; SIGXFSZ is ignored, so a write past it fails with EFBIG, "File
// too large"), then puts both back. `check` returns "OK" or what went wrong; "SKIP <reason>" where
// the system has no such limit.
inline std::string run_with_file_size_limit(std::uint64_t limit, const std::function<std::string()>& check) {
#ifdef _WIN32
  (void)limit;
  (void)check;
  return "SKIP Windows has no per-process file-size limit";
#else
  struct rlimit before {};
  if (getrlimit(RLIMIT_FSIZE, &before) != 0) return std::string("SKIP getrlimit: ") + std::strerror(errno);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < limit) return "SKIP the hard file-size limit is lower";
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGXFSZ, &ignore, &old) != 0) return "sigaction failed";
  struct rlimit lowered = before;
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
    sigaction(SIGXFSZ, &old, nullptr);
    return std::string("SKIP setrlimit: ") + std::strerror(errno);
  }
  std::string got;
  try {
    got = check();
  } catch (const std::exception& e) {
    got = std::string("threw: ") + e.what();
  }
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &old, nullptr);
  return got;
#endif
}

}  // namespace tovi_recording::test_support
