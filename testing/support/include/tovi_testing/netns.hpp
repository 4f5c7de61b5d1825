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
// The child is a new copy of the test program that runs the same test up to the same call and then
// the body (no fork of a process that may have threads), so the body takes nothing from what the
// test did before the call: what it needs, it makes.

// The test support's own sources are built without gtest (on Windows its headers are not on their
// path): they have no need of in_loopback_namespace below.
#if __has_include(<gtest/gtest.h>)
#include <gtest/gtest.h>
#define TOVI_TESTING_NETNS_GTEST 1
#endif

#include <cstdio>
#include <functional>
#include <future>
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
// the namespace could not be made, 98: the child did not exit, 97: called outside a test). Needs
// root. The child is this program started again with only the test `test` (its full name), which
// reaches the same call again: the test's earlier calls give there what they gave here.
// Windows has no network namespaces: 99.
int in_loopback_namespace_of(const std::string& test, const std::function<int()>& body);

#ifdef TOVI_TESTING_NETNS_GTEST
// The same for the test that is running.
inline int in_loopback_namespace(const std::function<int()>& body) {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return in_loopback_namespace_of(t ? std::string(t->test_suite_name()) + "." + t->name() : std::string(), body);
}
#endif

class TwoDeviceNetns {
 public:
  // Namespaces "<prefix>-<pid>-h", "-d1", "-d2"; device i on 10.<octet>.<i+1>.2, the host on .1.
  // Without root, or on Windows (no network namespaces), skip_reason() says why.
  TwoDeviceNetns(const std::string& prefix, int octet);
  ~TwoDeviceNetns();
  TwoDeviceNetns(const TwoDeviceNetns&) = delete;
  TwoDeviceNetns& operator=(const TwoDeviceNetns&) = delete;

  const std::string& skip_reason() const { return why_; }
  const std::string& host() const { return host_; }
  const std::string& dev(int i) const { return dev_[i]; }

  // Runs f on a thread that entered namespace `ns` (its sockets are made there).
  template <class F>
  static auto in(const std::string& ns, F f) {
    return std::async(std::launch::async, [ns, f = std::move(f)]() mutable {
      enter(ns);
      return f();
    });
  }

 private:
  // Moves the calling thread into namespace `ns`; throws when it cannot.
  static void enter(const std::string& ns);

  std::string why_, host_, dev_[2];
};

}  // namespace tovi_testing
