// The library's threads in a host process with four connected link devices and a Zenoh
// session: a fixed set by name (docs/threads.md), the same after 100 connect/disconnect cycles.
// The simulated devices run in processes of their own (tovi-sim), so that every thread of this
// process is the library's or the test's main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tovi_client/device/session.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/thread_stats.hpp"

using namespace std::chrono_literals;
using tovi_client::DiscoveredDevice;
using tovi_client::device::DeviceSession;

namespace {

using ThreadSet = std::map<std::string, int>;  // OS thread name -> how many

ThreadSet threads_of_this_process() {
  ThreadSet out;
  for (const auto& name : tovi_testing::thread_names()) ++out[name];
  return out;
}

std::string describe(const ThreadSet& s) {
  std::string out;
  for (auto& [name, n] : s) out += "\"" + name + "\" x" + std::to_string(n) + "; ";
  return out;
}

// The threads a set is checked by. On Windows the unnamed ones are left out and counted apart
// (unnamed()): there each Asio context runs its timers through a waitable-timer thread that Asio
// starts itself, without a name (one per runtime), the test framework keeps an unnamed watcher
// thread, and the main thread has no name either.
ThreadSet named(ThreadSet s) {
#ifdef _WIN32
  s.erase("");
#endif
  return s;
}
int unnamed(const ThreadSet& s) {
  auto it = s.find("");
  return it == s.end() ? 0 : it->second;
}

// Waits for threads that are leaving (a dropped runtime's workers leave in the background).
ThreadSet settled_threads(const ThreadSet& expected) {
  ThreadSet now;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    now = threads_of_this_process();
    if (named(now) == named(expected)) break;
    std::this_thread::sleep_for(10ms);
  }
  return now;
}

// One tovi-sim process on 127.0.0.1; its UDP address is the first line it prints.
class SimProcess {
 public:
  explicit SimProcess(const std::string& serial)
      : p_({TOVI_SIM_EXE, "--bind", "127.0.0.1", "--serial", serial, "--resource", "0:16:0a0b"}) {
    if (auto l = p_.line(); l && l->rfind("udp ", 0) == 0) address_ = l->substr(4);
  }
  const std::string& address() const { return address_; }

 private:
  tovi_testing::ChildProcess p_;
  std::string address_;
};

std::unique_ptr<DeviceSession> connect(const SimProcess& sim) {
  auto s = DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim.address(), std::nullopt));
  if (!s) throw std::runtime_error("connect " + sim.address() + ": " + s.error().to_string());
  return std::move(s).value();
}

}  // namespace

TEST(ThreadSet, FourLinkDevicesAndAZenohSessionKeepOneFixedSetOfThreads) {
  // Before the library starts anything: only the test's own thread.
  const std::string main_name = tovi_testing::main_thread_name();
  ASSERT_EQ(threads_of_this_process(), (ThreadSet{{main_name, 1}}));

  std::vector<std::unique_ptr<SimProcess>> sims;
  for (int i = 0; i < 4; ++i) {
    sims.push_back(std::make_unique<SimProcess>("SIMTHREADS000000" + std::to_string(i)));
    ASSERT_FALSE(sims.back()->address().empty()) << "tovi-sim did not start";
  }

  tovi_client::zenoh::Config zc;
  zc.listen = {"tcp/127.0.0.1:0"};
  zc.multicast_scouting = false;
  auto zenoh = tovi_client::zenoh::Session::open(zc);
  ASSERT_TRUE(zenoh) << zenoh.error().message;

  std::vector<std::unique_ptr<DeviceSession>> devices;
  for (auto& sim : sims) devices.push_back(connect(*sim));
  for (auto& d : devices) {
    auto v = d->get(16, 0);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, (std::vector<std::uint8_t>{0x0a, 0x0b}));
  }

  // The documented set: the host's thread, one worker per link session ("tovi-link-session",
  // which the OS cuts to 15 bytes) and the Zenoh session's two workers.
  const ThreadSet expected{{main_name, 1}, {"tovi-link-sessi", 4}, {"tovi-zenoh", 2}};
  const ThreadSet first = settled_threads(expected);
  EXPECT_EQ(named(first), named(expected)) << describe(first);

  for (int cycle = 0; cycle < 100; ++cycle) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      ASSERT_TRUE(devices[i]->disconnect()) << "cycle " << cycle;
      devices[i].reset();
      devices[i] = connect(*sims[i]);
    }
  }
  for (auto& d : devices) EXPECT_TRUE(d->get(16, 0)) << "after the cycles";
  const ThreadSet after = settled_threads(expected);
  EXPECT_EQ(named(after), named(expected)) << describe(after);
  EXPECT_EQ(unnamed(after), unnamed(first)) << "unnamed threads after the cycles; " << describe(after);

  // Everything closed: back to the host's thread alone.
  for (auto& d : devices) {
    (void)d->disconnect();
    d.reset();
  }
  zenoh->close();
  const ThreadSet alone{{main_name, 1}};
  const ThreadSet end = settled_threads(alone);
  EXPECT_EQ(named(end), named(alone)) << describe(end);
#ifdef _WIN32
  // The link sessions' runtimes, and so their timer threads, left with them.
  EXPECT_LE(unnamed(end), unnamed(first) - static_cast<int>(devices.size())) << describe(end);
#endif
}

