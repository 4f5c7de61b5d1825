// The Zenoh device in a process of its own (tovi-sim --zenoh): what it saw of our attempts, and
// a connect that its caller abandons.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../src/zenoh_backend/connect_internal.hpp"
#include "zenoh_backend_loopback.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_sim/zenoh_sim.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace zb = tovi_client::zenoh_backend;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// tovi-sim --zenoh with `args`; its stdout is read line by line.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args) : p_(argv_of(args)) {}
  std::optional<std::string> line() { return p_.line(); }
  // Stops the process and returns the rest of its output.
  std::vector<std::string> stop() { return p_.stop(SIGTERM); }

 private:
  static std::vector<std::string> argv_of(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TOVI_SIM_EXE, "--zenoh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  tovi_testing::ChildProcess p_;
};

std::string endpoint_of(SimProcess& p) {
  auto l = p.line();
  if (!l || l->rfind("endpoint ", 0) != 0) throw std::runtime_error("tovi-sim gave no endpoint");
  return l->substr(9);
}

}  // namespace

TEST(ZenohProcess, DeviceSeesTheAttemptTimeoutsOfAGet) {
  SimProcess sim({"--serial", "P.1", "--silent-first", "2", "--resource", "imu:ok"});
  const std::string ep = endpoint_of(sim);
  tovi_client::connections::ClientManager reg;
  auto c = zb::zenoh_connect_thread(reg, "p", "P.1", std::string("zenoh://P_1"), zb::AttachMode::ClientOnly, ep, false,
                                    std::nullopt);
  ASSERT_TRUE(c) << c.error().to_string();
  const auto start = Clock::now();
  auto v = c->get_raw("imu");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, (std::vector<std::uint8_t>{'o', 'k'}));
  EXPECT_GE(Clock::now() - start, 2900ms);
  auto lines = sim.stop();
  std::vector<std::string> imu;
  for (const auto& l : lines)
    if (l.find("key=tovi/P_1/imu ") != std::string::npos) imu.push_back(l);
  ASSERT_EQ(imu.size(), 3u);
  EXPECT_NE(imu[0].find("timeout_ms=1000"), std::string::npos) << imu[0];
  EXPECT_NE(imu[1].find("timeout_ms=2000"), std::string::npos) << imu[1];
  EXPECT_NE(imu[2].find("timeout_ms=4000"), std::string::npos) << imu[2];
}

// A connect given up on stops its waits and closes the session it opened, well within the
// lease plus one second.
TEST(ZenohProcess, CancelledConnectClosesItsSession) {
  tovi_sim::ZenohSimConfig cfg;
  cfg.serial = "C.1";
  cfg.capability_silent = true;
  tovi_sim::ZenohSim sim(cfg);
  zb::detail::ConnectRequest req;
  req.serial = "C_1";
  req.router_endpoints = std::vector<std::string>{};
  req.client_endpoint = sim.endpoint();
  req.attach_mode = zb::AttachMode::ClientOnly;
  req.budget = 15000ms;
  req.deadline = Clock::now() + 15000ms;
  std::promise<tovi_client::ClientResult<zb::detail::ConnectOutput>> result;
  auto fut = result.get_future();
  std::chrono::nanoseconds connect_waited{};  // all of the connecting thread's own, which ends first
  std::thread t([&] {
    auto r = zb::detail::zenoh_connect_and_negotiate(req);
    connect_waited = tovi_testing::thread_processor_wait();
    result.set_value(std::move(r));
  });
  for (int i = 0; i < 200 && sim.session().connected_peers().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(sim.session().connected_peers().empty());
  std::this_thread::sleep_for(300ms);
  // Within a second and the time a busy machine kept the threads from a processor.
  const tovi_testing::ProcessorWait waited;
  const auto cancelled_at = Clock::now();
  req.cancelled->store(true);
  EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();  // a connect that missed the cancel ends at its budget
  EXPECT_LT(Clock::now() - cancelled_at, 1s + waited.so_far() + connect_waited);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), tovi_client::ClientError::Kind::ConnectionTimeout);
  t.join();
  while (!sim.session().connected_peers().empty() && Clock::now() - cancelled_at < 20s)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sim.session().connected_peers().empty());
  EXPECT_LT(Clock::now() - cancelled_at, std::chrono::milliseconds(zb::zenoh_lease_ms() + 1000) + waited.so_far());
}
