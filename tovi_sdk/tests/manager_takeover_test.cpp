// Three SDK processes share one device: the first connects it directly and shares it by its
// bridge, the other two reach it through that bridge. When the owner is killed, the earliest
// participant takes the device over directly and the last one follows the new bridge, so that
// exactly one process holds a direct connection. The processes are this test program run again
// (the Child test), linked to the test's Zenoh router on 127.0.0.1.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "manager_zenoh_fixture.hpp"
#include "tovi_core/platform/system.hpp"

namespace mgr_test {
namespace {

using tovi_sdk::manager::ByAddress;
using tovi_sdk::manager::BySerial;

constexpr const char* kRoleEnv = "TOVI_TAKEOVER_CHILD";
constexpr const char* kSerialEnv = "TOVI_TAKEOVER_SERIAL";
constexpr const char* kAddressEnv = "TOVI_TAKEOVER_ADDRESS";
// The file whose appearance tells a participant to print its log lines and end. (A console
// signal does not reach a child that has no console, as under a Windows service or wine.)
constexpr const char* kStopEnv = "TOVI_TAKEOVER_STOP";

// How this process reaches the device now: "direct", "zenoh" or "none", with the number of
// connections it has had so far ("zenoh 2": the second connection, through Zenoh).
std::string reach(const std::string& name) {
  static std::optional<tovi_client::backend::DeviceClient> last;
  static int count = 0;
  auto d = SdkManager::global().find_device(name);
  if (!d) return "none";
  if (!last || !last->same_client(d->client())) {
    last = d->client();
    ++count;
  }
  return std::string(d->client().is_zenoh() ? "zenoh " : "direct ") + std::to_string(count);
}

// A participant: "owner" connects by address (and bridges), "follower" by serial number through
// the owner's bridge, then scans so that the device's own address is known for a take-over.
// It prints "ready", then its state every 50 ms, and its log lines once its stop file exists.
void run_child(const std::string& role) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  const std::string serial = std::getenv(kSerialEnv);
  const std::string address = std::getenv(kAddressEnv);
  const std::string stop_text = tovi_core::platform::env_var(kStopEnv).value_or("");
  const std::filesystem::path stop_file(std::u8string(stop_text.begin(), stop_text.end()));
  const std::string port = address.substr(address.rfind(':') + 1);
  tovi_client::discovery::DiscoverySettings loopback;
  loopback.usb = false;
  loopback.broadcast_address = "127.0.0.1";
  loopback.port = static_cast<std::uint16_t>(std::stoi(port));
  loopback.list_interfaces = [] {
    std::vector<tovi_client::discovery::LocalInterface> lo{{"lo", "127.0.0.1"}};
    return std::optional<std::vector<tovi_client::discovery::LocalInterface>>(std::move(lo));
  };
  auto& m = SdkManager::global();
  m.set_discovery_settings(loopback);
  const std::string name = "shared";
  bool ok = false;
  if (role == "owner") {
    ok = static_cast<bool>(m.connect(ByAddress{address}, name, std::nullopt));
    ok = ok && alive_seen(serial, true, 10s);
  } else {
    tovi_client::discovery::DiscoverySettings zenoh_only = loopback;
    zenoh_only.udp = false;
    m.set_discovery_settings(zenoh_only);
    auto d = m.connect(BySerial{serial}, name, std::nullopt);
    ok = d && d->client().is_zenoh() && wait_until([&] { return m.has_watcher(name); }, 5s);
    m.set_discovery_settings(loopback);
    ok = ok && static_cast<bool>(m.scan(tovi_sdk::manager::kAllDeviceTypes));
  }
  std::cout << (ok ? "ready " : "failed ") << reach(name) << std::endl;
  std::error_code ec;
  while (!std::filesystem::exists(stop_file, ec)) {
    std::cout << "state " << reach(name) << std::endl;
    std::this_thread::sleep_for(50ms);
  }
  for (const auto& l : logs.lines()) std::cout << "log " << l << "\n";
  std::cout.flush();
  std::_Exit(0);
}

std::string utf8_of(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// A participant process and what it last said.
struct Participant {
  Participant(const std::string& role, const std::string& serial, const std::string& address)
      : stop_file(dir.path() / "stop") {
    std::vector<std::pair<std::string, std::string>> env{{kRoleEnv, role},
                                                         {kSerialEnv, serial},
                                                         {kAddressEnv, address},
                                                         {kStopEnv, utf8_of(stop_file)}};
    process = std::make_unique<tovi_testing::ChildProcess>(
        std::vector<std::string>{tovi_testing::self_exe(), "--gtest_filter=TakeoverProcesses.Child"}, env);
    while (auto l = process->line()) {
      if (l->rfind("ready ", 0) == 0) {
        ready = l->substr(6);
        break;
      }
      if (l->rfind("failed ", 0) == 0) {
        ready = "failed";
        break;
      }
    }
    reader = std::thread([this] {
      while (auto l = process->line()) {
        std::lock_guard lk(mu);
        if (l->rfind("state ", 0) == 0) {
          state = l->substr(6);
          if (history.empty() || history.back() != state) history.push_back(state);
        } else if (l->rfind("log ", 0) == 0) {
          log.push_back(l->substr(4));
        }
      }
    });
  }
  ~Participant() {
    if (process->pid() > 0) process->signal(SIGKILL);
    end();
  }
  std::string now() {
    std::lock_guard lk(mu);
    return state;
  }
  std::vector<std::string> changes() {
    std::lock_guard lk(mu);
    return history;
  }
  // Tells it to stop, waits for it to end and returns its log lines.
  std::vector<std::string> finish() {
    std::ofstream(stop_file).put('\n');
    end();
    std::lock_guard lk(mu);
    return log;
  }
  void kill() {
    if (process->pid() > 0) process->signal(SIGKILL);
    end();
  }

  tovi_core::platform::PrivateTempDir dir = tovi_core::platform::PrivateTempDir::create("tovi-takeover-").value();
  std::filesystem::path stop_file;
  std::unique_ptr<tovi_testing::ChildProcess> process;
  std::string ready;
  std::thread reader;
  std::mutex mu;
  std::string state;
  std::vector<std::string> history;  // its states, each change once
  std::vector<std::string> log;

 private:
  // The reader sees the output end once the process is gone; then it is reaped.
  void end() {
    if (reader.joinable()) reader.join();
    process->stop(SIGKILL);
  }
};

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// "<text>s" or "<text>.<fraction>s": the jitter is the clock's sub-second nanoseconds modulo 500,
// which a clock of 100 ns steps (Windows) leaves at 0 one time in five.
bool waits(const std::vector<std::string>& lines, const std::string& text) {
  return has_line(lines, text + "s") || has_line(lines, text + ".");
}

TEST(TakeoverProcesses, Child) {
  const char* role = std::getenv(kRoleEnv);
  if (!role) GTEST_SKIP() << "run by KillingTheBridgeOwnerLeavesExactlyOneDirectConnection";
  run_child(role);
}

TEST(TakeoverProcesses, KillingTheBridgeOwnerLeavesExactlyOneDirectConnection) {
  tovi_testing::TempHome home;
  GloveSim device;
  tovi_core::platform::set_env_var(kRouterEnv, ZenohRouter::global().endpoint);

  Participant owner("owner", device.serial, device.address());
  ASSERT_EQ(owner.ready, "direct 1");
  Participant first("follower", device.serial, device.address());
  ASSERT_EQ(first.ready, "zenoh 1");
  Participant last("follower", device.serial, device.address());
  ASSERT_EQ(last.ready, "zenoh 1");

  owner.kill();
  // Rank 0 waits 3000 + 1000..1499 ms and connects directly; rank 1 waits two seconds more,
  // finds the new bridge and reconnects through it.
  auto connections = [](Participant& p) {
    std::vector<std::string> out;
    for (auto& c : p.changes())
      if (c != "none") out.push_back(c);
    return out;
  };
  const std::vector<std::string> took_over{"zenoh 1", "direct 2"};
  const std::vector<std::string> followed{"zenoh 1", "zenoh 2"};
  ASSERT_TRUE(wait_until([&] { return connections(first) == took_over && connections(last) == followed; }, 15s))
      << "first: " << ::testing::PrintToString(first.changes()) << ", last: " << ::testing::PrintToString(last.changes());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(connections(first), took_over);
  EXPECT_EQ(connections(last), followed);  // it never took the device from the new owner
  const auto first_log = first.finish();
  const auto last_log = last.finish();
  std::string all;
  for (const auto& l : last_log) all += "last: " + l + "\n";
  SCOPED_TRACE(all);
  EXPECT_TRUE(has_line(first_log, "Declared @node token (priority=2)"));
  EXPECT_TRUE(waits(first_log, "[shared] Bridge down, priority=2, rank=0, waiting 4"));
  EXPECT_TRUE(has_line(first_log, "[shared] Takeover succeeded (priority=2)"));
  EXPECT_TRUE(has_line(first_log, "Auto-started DeviceBridge for 'shared'"));
  EXPECT_TRUE(has_line(last_log, "Declared @node token (priority=3)"));
  EXPECT_TRUE(waits(last_log, "[shared] Bridge down, priority=3, rank=1, waiting 6"));
  EXPECT_TRUE(has_line(last_log, "[shared] New bridge already exists, reconnecting via Zenoh"));
}

}  // namespace
}  // namespace mgr_test
