// A device that vanishes (power loss) while a host uses it through the C interface: calls from
// a host thread, several subscriptions, a recording and the device's side tasks are all running.
// For every device family, round after round: no crash, each subscription ends with exactly one
// Closed, the recording's file is a complete MCAP file, the handle answers until it is released,
// and once the host has disconnected, released the device and closed its subscriptions, no
// thread of that device is left after 2 s.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../tovi_client/src/zenoh_backend/internal.hpp"
#include "c_sim_fixture.hpp"
#include "zenoh_endpoint.hpp"
#include "mcap_parse.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/manager/takeover.hpp"
#include "tovi_sim/hand2_sim.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace {

using namespace std::chrono_literals;
using c_sim::last_error;
using c_sim::unique;

// Rounds per family in CI (about 1.6 s each); TOVI_DEVICE_LOSS_ROUNDS raises it for a soak.
constexpr int kRounds = 5;
int rounds() {
  const char* v = std::getenv("TOVI_DEVICE_LOSS_ROUNDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : kRounds;
}
// Subscriptions a round opens on the family's topic.
constexpr int kSubscriptions = 4;

// ---- the process's threads, by the 15 bytes of their name Linux keeps ----

int threads_named(const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// Every thread's name, for a failure's message.
std::string thread_names() {
  std::string out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

// The threads that belong to one device: its link session's runtime (and that runtime's
// blocking pool), a Zenoh device's own runtime, a Zenoh scan's, the take-over or grace check of a
// watched device, and the unnamed ones, which carry the name of the thread that started them:
// the program's (C subscriptions, the simulators) or a take-over's (its connect). Not the Zenoh
// sessions' own threads ("tovi-zenoh"): every Zenoh device here is reached by serial number,
// through the shared session, so no device has a session of its own; the shared session and the
// test's router live as long as the process, and their pools' threads (the one that reads an
// established link, one that sends what a link's socket did not take at once) come when their
// work does and leave 10 s after it. Nor the bridge runtime's ("tovi-bridge"), which is the
// process's too.
int device_threads() {
  std::ifstream comm("/proc/self/comm");
  std::string program;
  std::getline(comm, program);
  return threads_named("tovi-link-sessi") + threads_named("tovi-zenoh-devi") + threads_named("tovi-zenoh-scan") +
         threads_named(tovi_sdk::manager::kTakeoverThreadName) + threads_named(program);
}

// ---- what a subscription saw ----

struct Events {
  std::mutex mu;
  std::size_t data = 0;
  std::size_t closed = 0;
  std::size_t after_closed = 0;  // any event once Closed came
  static void on_event(uint8_t event, const uint8_t*, size_t, uint64_t, uint64_t, void* user) {
    auto* e = static_cast<Events*>(user);
    std::lock_guard lk(e->mu);
    if (e->closed > 0) ++e->after_closed;
    if (event == TOVI_SUB_EVENT_DATA) ++e->data;
    if (event == TOVI_SUB_EVENT_CLOSED) ++e->closed;
  }
  std::size_t closed_count() {
    std::lock_guard lk(mu);
    return closed;
  }
  std::size_t data_count() {
    std::lock_guard lk(mu);
    return data;
  }
};

// ---- the test's Zenoh router, which every Zenoh session of the process links to ----

struct Router {
  std::unique_ptr<tovi_client::zenoh::Session> session;
  std::string endpoint;
  Router() {
    tovi_client::zenoh::Config c;
    c.mode = tovi_client::zenoh::Mode::Router;
    c.listen = {"tcp/127.0.0.1:0"};
    c.lease = std::chrono::milliseconds(3000);
    session = std::make_unique<tovi_client::zenoh::Session>(tovi_client::zenoh::Session::open(c).value());
    endpoint = session->listen_endpoints().at(0);
  }
  static Router& global() {
    static Router* r = new Router();  // lives as long as the process
    return *r;
  }
};

struct ZenohLink : ::testing::Environment {
  void SetUp() override {
    const std::string endpoint = Router::global().endpoint;
    tovi_c_test::use_only_zenoh_endpoint(endpoint);
    ASSERT_TRUE(tovi_client::zenoh_backend::shared_session());
  }
  // The sessions stop before the program's static objects go.
  void TearDown() override {
    if (auto s = tovi_client::zenoh_backend::shared_session_if_open()) s->close();
    Router::global().session->close();
  }
};
[[maybe_unused]] auto* const kZenohLink = ::testing::AddGlobalTestEnvironment(new ZenohLink);

// ---- the device families ----

// One device of a family, running; kill() is its power loss.
struct Device {
  virtual ~Device() = default;
  virtual ToviStatus connect(ToviDevice** out) = 0;
  virtual void kill() = 0;
  std::string alias = unique("loss");
};

ToviConnectOptions options(bool sharing) {
  ToviConnectOptions o = c_sim::quick_options();
  o.zenoh_fallback = sharing ? 1 : 0;  // on a link device: its bridge runs in this process
  o.auto_time_sync = 1;
  o.auto_time_sync_interval_ms = 200;  // the time sync runs during the round too
  return o;
}

void imu_stream(tovi_sim::SimConfig& c) { tovi_sim::stream_imu_data(c); }

// A glove streaming IMU records at 100 Hz, over UDP.
struct Glove : Device {
  explicit Glove(bool sharing) : sharing(sharing), sim({}, unique("LOSSG"), imu_stream) {}
  ToviStatus connect(ToviDevice** out) override {
    const auto o = options(sharing);
    return c_sim::connect_addr(sim.address(), alias, &o, out);
  }
  void kill() override { sim.sim->stop(); }
  bool sharing;
  c_sim::GloveSim sim;
};

// A second-generation hand whose realtime stream a feeder thread keeps going at 200 Hz.
struct Hand2 : Device {
  Hand2() : sim(fresh()) {
    feeder = std::thread([this] {
      std::uint32_t seq = 0;
      while (!stop.load()) {
        sim.emit_realtime({}, seq++);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Hand2() override { kill(); }
  static tovi_sim::Hand2SimOptions fresh() {
    tovi_sim::Hand2SimOptions o;
    o.serial = unique("LOSSH");
    return o;
  }
  ToviStatus connect(ToviDevice** out) override {
    const auto o = options(false);
    return c_sim::connect_addr(sim.address(), alias, &o, out);
  }
  void kill() override {
    stop = true;
    if (feeder.joinable()) feeder.join();
    sim.device().stop();
  }
  tovi_sim::Hand2Sim sim;
  std::atomic<bool> stop{false};
  std::thread feeder;
};

// A device that speaks Zenoh itself (a tovi-sim process), streaming "imu" at 100 Hz; its
// process is killed.
struct ZenohDevice : Device {
  ZenohDevice() : serial(unique("LOSSZ")) {
    process = std::make_unique<tovi_testing::ChildProcess>(std::vector<std::string>{
        TOVI_SIM_EXE, "--zenoh", "--connect", Router::global().endpoint, "--serial", serial, "--stream", "imu:100:64"});
    if (!process->line_starting("endpoint ")) throw std::runtime_error("tovi-sim gave no endpoint");
  }
  ToviStatus connect(ToviDevice** out) override {
    const auto o = options(true);
    ToviConnectTarget t{};
    t.kind = TOVI_TARGET_KIND_SN;
    t.value = serial.c_str();
    // The device's liveliness token reaches the router shortly after the process is up.
    ToviStatus s = TOVI_ERR_NOT_FOUND;
    tovi_testing::eventually([&] { return (s = tovi_connect(&t, alias.c_str(), &o, out)) == TOVI_OK; }, 10s);
    return s;
  }
  void kill() override { process->stop(SIGKILL); }
  std::string serial;
  std::unique_ptr<tovi_testing::ChildProcess> process;
};

// A glove that another process (tovi_sdk_c_bridge_host) connects and shares over Zenoh: this
// process reaches it through that process's bridge. Its loss is the glove's power loss inside
// the other process, whose bridge then sees the device go.
struct RemoteBridgedGlove : Device {
  RemoteBridgedGlove() : serial(unique("LOSSR")) {
    process = std::make_unique<tovi_testing::ChildProcess>(
        std::vector<std::string>{TOVI_BRIDGE_HOST_EXE, Router::global().endpoint, serial, loss_file().string()});
    if (!process->line_starting("ready")) throw std::runtime_error("the bridge host did not start");
  }
  ~RemoteBridgedGlove() override { process.reset(); }
  ToviStatus connect(ToviDevice** out) override {
    const auto o = options(true);
    ToviConnectTarget t{};
    t.kind = TOVI_TARGET_KIND_SN;
    t.value = serial.c_str();
    // The bridge's liveliness token reaches the router shortly after the other process is up.
    ToviStatus s = TOVI_ERR_NOT_FOUND;
    tovi_testing::eventually([&] { return (s = tovi_connect(&t, alias.c_str(), &o, out)) == TOVI_OK; }, 10s);
    return s;
  }
  void kill() override {
    std::ofstream(loss_file()) << "lost\n";
    if (!process->line_starting("lost")) ADD_FAILURE() << "the bridge host did not lose its glove";
  }
  // Its existence is the other process's signal.
  std::filesystem::path loss_file() const { return dir.path() / "lost"; }
  tovi_core::platform::PrivateTempDir dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-loss-").value());
  std::string serial;
  std::unique_ptr<tovi_testing::ChildProcess> process;
};

struct Family {
  const char* name;
  std::function<std::unique_ptr<Device>()> make;
  const char* topic;          // subscribed kSubscriptions times
  const char* derived_topic;  // one more subscription on a topic the SDK derives, or none
  const char* param;          // read by the host thread
  bool recorded;              // the topic is also recorded (its schema is one a recording takes)
  bool bridged;               // this process shares the device through its bridge
  // The loss ends the connection on its own (the link sees it, or the bridge's end does; a
  // take-over may then be under way when the host disconnects); else (a Zenoh device, whose loss
  // starts a take-over that waits seconds) the host disconnects once the data stopped.
  bool loss_ends_connection;
};

// ---- one round ----

void host_calls(ToviDevice* dev, const char* param, const std::atomic<bool>& stop, std::atomic<int>& calls) {
  while (!stop.load()) {
    (void)tovi_dev_is_connected(dev);
    uint8_t* buf = nullptr;
    size_t len = 0;
    if (tovi_dev_get(dev, param, &buf, &len) == TOVI_OK) tovi_buffer_free(buf, len);
    ToviTopicInfo* topics = nullptr;
    size_t n = 0;
    if (tovi_dev_list_topics(dev, &topics, &n) == TOVI_OK) tovi_topic_array_free(topics, n);
    char sn[64];
    (void)tovi_dev_serial_number(dev, sn, sizeof sn);
    calls.fetch_add(1);
    std::this_thread::sleep_for(2ms);
  }
}

void lose_device_once(const Family& f, const std::filesystem::path& dir, int round) {
  SCOPED_TRACE(std::string(f.name) + " round " + std::to_string(round));
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  const int threads_before = device_threads();
  auto device = f.make();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(device->connect(&dev), TOVI_OK) << last_error();

  std::vector<std::unique_ptr<Events>> events;
  std::vector<ToviSubscription*> subs;
  auto open = [&](const char* topic) {
    events.push_back(std::make_unique<Events>());
    ToviSubscription* s = nullptr;
    ASSERT_EQ(tovi_sub_open(dev, topic, &Events::on_event, events.back().get(), &s), TOVI_OK)
        << topic << ": " << last_error();
    subs.push_back(s);
  };
  for (int i = 0; i < kSubscriptions; ++i) open(f.topic);
  if (f.derived_topic != nullptr) open(f.derived_topic);
  if (::testing::Test::HasFatalFailure()) return;

  ToviTopicRecorderOptions ro{TOVI_RECORDING_COMPRESSION_NONE, 0};
  ToviTopicRecorder* recorder = nullptr;
  ToviRecordingHandle* recording = nullptr;
  const auto file = dir / (std::string(f.name) + "-" + std::to_string(round) + ".mcap");
  if (f.recorded) {
    EXPECT_EQ(tovi_topic_recorder_create(&ro, &recorder), TOVI_OK) << last_error();
    EXPECT_EQ(tovi_topic_recorder_record(recorder, dev, f.topic), TOVI_OK) << last_error();
    EXPECT_EQ(tovi_topic_recorder_start(recorder, file.string().c_str(), &recording), TOVI_OK) << last_error();
  }

  std::atomic<bool> stop_calls{false};
  std::atomic<int> calls{0};
  std::thread host([&] { host_calls(dev, f.param, stop_calls, calls); });

  // Mid-stream: every subscription has data, the host has made calls.
  EXPECT_TRUE(tovi_testing::eventually(
      [&] {
        for (auto& e : events) {
          if (e->data_count() == 0) return false;
        }
        return calls.load() > 10;
      },
      10s));
  device->kill();

  // The loss ends every subscription once; the handle still answers.
  auto all_closed = [&] {
    for (auto& e : events) {
      if (e->closed_count() == 0) return false;
    }
    return true;
  };
  if (f.loss_ends_connection) {
    EXPECT_TRUE(tovi_testing::eventually(all_closed, 20s));
    EXPECT_TRUE(tovi_testing::eventually([&] { return !tovi_dev_is_connected(dev); }, 10s));
    std::this_thread::sleep_for(1500ms);  // the side tasks' next ticks meet the lost device
  } else {
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK) << last_error();
    EXPECT_TRUE(tovi_testing::eventually(all_closed, 10s));
  }
  stop_calls = true;
  host.join();
  EXPECT_FALSE(tovi_dev_is_connected(dev));
  char sn[64];
  EXPECT_GT(tovi_dev_serial_number(dev, sn, sizeof sn), 0);

  if (recording != nullptr) {
    ToviRecordingSummary summary{};
    (void)tovi_recording_handle_stop(recording, &summary);
    tovi_recording_summary_free(&summary);
    tovi_recording_handle_free(recording);
    const auto parsed = tovi_recording::test_support::parse_mcap(file);
    EXPECT_TRUE(parsed.complete) << file;
    EXPECT_FALSE(parsed.messages.empty()) << file;
  }
  tovi_topic_recorder_free(recorder);

  (void)tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
  for (auto* s : subs) tovi_sub_close(s);
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::lock_guard lk(events[i]->mu);
    EXPECT_EQ(events[i]->closed, 1u) << "subscription " << i;
    EXPECT_EQ(events[i]->after_closed, 0u) << "subscription " << i;
  }
  if (f.bridged) {
    // The bridge's stop ran to its end on a runtime that the lost session could not take down.
    const std::string name = "'" + device->alias + "'";
    EXPECT_TRUE(logs.contains("Auto-started DeviceBridge for " + name));
    EXPECT_TRUE(tovi_testing::eventually([&] { return logs.contains("DeviceBridge for " + name + " stopped gracefully"); }, 3s));
    EXPECT_FALSE(logs.contains("Bridge task for " + name + " exited before cleanup completed"));
  }
  // Nothing of the device is left running.
  EXPECT_TRUE(tovi_testing::eventually([&] { return device_threads() <= threads_before; }, 2s))
      << device_threads() << " device threads, " << threads_before << " before the round; threads: " << thread_names();
  device.reset();
}

const Family kFamilies[] = {
    {"glove", [] { return std::make_unique<Glove>(false); }, "imu", nullptr, "device_mode", true, false, true},
    {"bridged_glove", [] { return std::make_unique<Glove>(true); }, "imu", nullptr, "device_mode", true, true, true},
    {"hand_2", [] { return std::make_unique<Hand2>(); }, "realtime_stream", "joint_states", "control_mode", true, false, true},
    {"zenoh", [] { return std::make_unique<ZenohDevice>(); }, "imu", nullptr, "imu", false, false, false},
    {"remote_bridged_glove", [] { return std::make_unique<RemoteBridgedGlove>(); }, "imu", nullptr, "device_mode", true,
     false, true},
};

struct DeviceLoss : ::testing::TestWithParam<Family> {
  tovi_testing::TempHome home;
};

TEST_P(DeviceLoss, EveryRoundEndsCleanly) {
  for (int round = 0; round < rounds() && !HasFailure(); ++round) lose_device_once(GetParam(), home.path(), round);
}

INSTANTIATE_TEST_SUITE_P(Families, DeviceLoss, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// The bridge's loss starts this process's take-over: it waits its rank's time, finds no new
// bridge, ends the connection and reconnects by serial number. The glove is gone, so that
// reconnect keeps asking for the capabilities of a device that does not answer. The host's
// disconnect then ends the take-over there: the reconnect's waits end, what it opened is closed,
// nothing is registered again, and no thread of the device is left after 2 s.
TEST(Takeover, HostDisconnectEndsTheReconnectUnderWay) {
  tovi_testing::TempHome home;
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  const int threads_before = device_threads();
  RemoteBridgedGlove device;
  ToviDevice* dev = nullptr;
  ASSERT_EQ(device.connect(&dev), TOVI_OK) << last_error();
  const std::string asking = "Zenoh session ready, negotiating capabilities...";
  const std::size_t connects = logs.count_containing(asking);
  device.kill();
  ASSERT_TRUE(tovi_testing::eventually([&] { return logs.count_containing(asking) > connects; }, 20s))
      << "the take-over did not reconnect";
  std::this_thread::sleep_for(300ms);  // inside its capability queries
  // The take-over's thread, which the count of the device's threads below must see end (asked
  // of the test support, which lists the threads' names on Windows too).
  EXPECT_GE(tovi_testing::threads_named(tovi_sdk::manager::kTakeoverThreadName), 1) << "threads: " << thread_names();

  const auto disconnected = std::chrono::steady_clock::now();
  EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK) << last_error();
  tovi_dev_release(dev);
  EXPECT_TRUE(tovi_testing::eventually([&] { return device_threads() <= threads_before; }, 2s))
      << device_threads() << " device threads, " << threads_before << " before; threads: " << thread_names();
  EXPECT_LT(std::chrono::steady_clock::now() - disconnected, 2500ms);
  // The take-over looks at its cancel between steps and every 20 ms inside them: it ends soon
  // after the disconnect returns, on a thread of its own.
  EXPECT_TRUE(tovi_testing::eventually(
      [&] { return logs.contains("Takeover ended: the host disconnected the device"); }, 2s));
  EXPECT_FALSE(logs.contains("Takeover succeeded"));
  EXPECT_FALSE(logs.contains("Takeover failed"));
  EXPECT_FALSE(tovi_sdk::manager::SdkManager::global().find_device(device.alias).has_value());
  for (const auto& [alias, client] : tovi_sdk::manager::SdkManager::global().client_manager().list_connections()) {
    EXPECT_NE(alias, device.alias) << "the take-over's connection stayed";
  }
}

}  // namespace
