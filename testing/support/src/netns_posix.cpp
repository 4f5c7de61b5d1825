#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovi_testing/child_process.hpp"

#include "tovi_testing/netns.hpp"

namespace tovi_testing {
namespace {
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
}  // namespace

// In the child: which call of the test runs its body ("<n>"), after the results of the calls
// before it ("<n>:<r0>,<r1>,...").
constexpr const char* kCallVar = "TOVI_TESTING_LOOPBACK_NAMESPACE_CALL";

int in_loopback_namespace_of(const std::string& test, const std::function<int()>& body) {
  // This process's calls so far, in the test that made them.
  static std::string calls_of;
  static std::vector<int> results;
  if (test != calls_of) {
    calls_of = test;
    results.clear();
  }
  if (test.empty()) {
    std::fprintf(stderr, "in_loopback_namespace: called outside a test\n");
    return 97;
  }
  if (const char* call = std::getenv(kCallVar)) {
    // The child: the earlier calls give what they gave in the parent; the one asked for runs.
    char* end = nullptr;
    const std::size_t n = std::strtoul(call, &end, 10);
    std::vector<int> earlier;
    while (end && *end != '\0') earlier.push_back(static_cast<int>(std::strtol(end + 1, &end, 10)));
    if (results.size() < n && results.size() < earlier.size()) {
      results.push_back(earlier[results.size()]);
      return results.back();
    }
    ::unsetenv(kCallVar);
    if (results.size() != n) ::_exit(97);
    if (::unshare(CLONE_NEWNET) != 0 || !run("ip link set lo up") || !run("ip route add 224.0.0.0/4 dev lo")) ::_exit(99);
    const int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  std::string call = std::to_string(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    call += i == 0 ? ':' : ',';
    call += std::to_string(results[i]);
  }
  const int status = run_test_in_new_process(test, {{kCallVar, call}});
  results.push_back(status < 0 ? 98 : status);
  return results.back();
}

TwoDeviceNetns::TwoDeviceNetns(const std::string& prefix, int octet) {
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

TwoDeviceNetns::~TwoDeviceNetns() {
  for (const auto& n : {host_, dev_[0], dev_[1]}) {
    if (!n.empty()) run("ip netns del " + n);
  }
}

void TwoDeviceNetns::enter(const std::string& ns) {
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
  ::close(fd);
}

}  // namespace tovi_testing
