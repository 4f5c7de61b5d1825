#pragma once
// A host and two device network namespaces joined by veth pairs, for tests that scan across
// interfaces without touching the machine's own. Needs root; otherwise `skip_reason()` says why.
//
//   tovi_testing::TwoDeviceNetns net("tovi-disc", 77);   // 10.77.1.0/24 and 10.77.2.0/24
//   if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
//   auto r = tovi_testing::TwoDeviceNetns::in(net.dev(0), [] { ...; });   // a future
//
// Or one namespace with only lo, in a child process whose exit status is the result:
//   EXPECT_EQ(tovi_testing::in_loopback_namespace([] { NS_CHECK(...); return 0; }), 0);

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>

// In a child process: reports the failed condition and ends the body with status 1.
#define NS_CHECK(cond)                                                             \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

namespace tovi_testing {

// Runs `body` in a child process inside a new network namespace with only lo (up, carrying the
// multicast range, so that scouting stays inside); the child's exit status is the result (99:
// the namespace could not be made, 98: the child did not exit). Needs root.
inline int in_loopback_namespace(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto sh = [](const char* cmd) { return std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) == 0; };
    if (::unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up") || !sh("ip route add 224.0.0.0/4 dev lo")) ::_exit(99);
    const int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 98;
}

class TwoDeviceNetns {
 public:
  // Namespaces "<prefix>-<pid>-h", "-d1", "-d2"; device i on 10.<octet>.<i+1>.2, the host on .1.
  TwoDeviceNetns(const std::string& prefix, int octet) {
    if (::geteuid() != 0) {
      why_ = "needs root";
      return;
    }
    const std::string p = prefix + "-" + std::to_string(::getpid());
    host_ = p + "-h";
    dev_[0] = p + "-d1";
    dev_[1] = p + "-d2";
    const std::string net = "10." + std::to_string(octet) + ".";
    bool ok = run("ip netns add " + host_) && run("ip netns add " + dev_[0]) && run("ip netns add " + dev_[1]);
    for (int i = 0; ok && i < 2; ++i) {
      const std::string n = std::to_string(i + 1);
      ok = run("ip -n " + host_ + " link add h" + n + " type veth peer name d" + n + " netns " + dev_[i]) &&
           run("ip -n " + host_ + " addr add " + net + n + ".1/24 dev h" + n) &&
           run("ip -n " + host_ + " link set h" + n + " up") &&
           run("ip -n " + dev_[i] + " addr add " + net + n + ".2/24 dev d" + n) &&
           run("ip -n " + dev_[i] + " link set d" + n + " up") && run("ip -n " + dev_[i] + " link set lo up");
    }
    ok = ok && run("ip -n " + host_ + " link set lo up");
    if (!ok) why_ = "ip netns / veth unavailable";
  }
  ~TwoDeviceNetns() {
    for (const auto& n : {host_, dev_[0], dev_[1]}) {
      if (!n.empty()) run("ip netns del " + n);
    }
  }
  TwoDeviceNetns(const TwoDeviceNetns&) = delete;
  TwoDeviceNetns& operator=(const TwoDeviceNetns&) = delete;

  const std::string& skip_reason() const { return why_; }
  const std::string& host() const { return host_; }
  const std::string& dev(int i) const { return dev_[i]; }

  // Runs f on a thread that entered namespace `ns` (its sockets are made there).
  template <class F>
  static auto in(const std::string& ns, F f) {
    return std::async(std::launch::async, [ns, f = std::move(f)]() mutable {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
      ::close(fd);
      return f();
    });
  }

 private:
  static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  std::string why_, host_, dev_[2];
};

}  // namespace tovi_testing
