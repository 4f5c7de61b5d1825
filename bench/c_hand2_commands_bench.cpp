// Second-generation hand joint commands through the C interface beside the generic raw publisher
// sending a frame of the same size on the same topic, against two simulated hands on 127.0.0.1:
// one over the link (where the raw publisher is refused: it needs a Zenoh device, so only the
// hand_2 figures are given) and one that speaks Zenoh, which counts the frames it receives.
//   BM_CommandsUnpaced/zenoh:0|1: both as fast as they go, alternating rounds of 2000 sends;
//     counters "hand2_sends/s", "raw_sends/s" (best round each) and "ratio" (hand_2 / raw).
//   BM_CommandsAt1kHz/zenoh:0|1: both paced at 1 kHz for 1 s each, alternating; counters
//     "hand2_p99_us", "raw_p99_us" (the smallest p99 of the send calls over the rounds).
// The library is linked in statically so that its shared Zenoh session is pointed at the
// simulated device (and scouts on the loopback interface only).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tovi_client/src/zenoh_backend/internal.hpp"
#include "tovi/tovi.h"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/joint_command_frame.hpp"
#include "tovi_sim/hand2_sim.hpp"
#include "tovi_sim/zenoh_sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 9;
constexpr const char* kZenohSerial = "H2BENCHZCMD00001";

// Multicast scouting stays on the loopback interface.
[[maybe_unused]] const bool kScoutOnLoopback = [] {
  ::setenv("TOVI_ZENOH_SCOUTING_INTERFACE", "lo", 0);
  return true;
}();

// The simulated Zenoh hand: a PUB "joint_command" resource, and the puts it receives counted.
// The library's shared session connects to it directly; the scan that finds it looks at no
// serial port and sends no UDP broadcast.
tovi_sim::ZenohSim& zenoh_hand() {
  static tovi_sim::ZenohSim* sim = [] {
    tovi_sim::ZenohSimConfig c;
    c.serial = kZenohSerial;
    c.resources = {{"joint_command", {}, 0x013b, 0x08, "postcard"}};
    c.count_puts = true;
    auto* s = new tovi_sim::ZenohSim(c);  // lives as long as the shared session that links to it
    tovi_client::zenoh_backend::detail::set_base_config_hook([ep = s->endpoint()](tovi_client::zenoh::Config& z) {
      z.connect = {ep};
      z.multicast_interface = "lo";
    });
    tovi_client::discovery::DiscoverySettings d;
    d.usb = false;
    d.udp = false;
    tovi_sdk::manager::SdkManager::global().set_discovery_settings(d);
    return s;
  }();
  return *sim;
}

struct Hand {
  explicit Hand(bool over_zenoh) {
    ToviConnectOptions opts;
    tovi_connect_options_default(&opts);
    opts.auto_time_sync = 0;
    ToviConnectTarget t{};
    std::string value;
    if (over_zenoh) {
      (void)zenoh_hand();
      t.kind = TOVI_TARGET_KIND_SN;
      value = kZenohSerial;
    } else {
      tovi_sim::Hand2SimOptions o;
      o.serial = "H2BENCHCMD000001";
      sim = std::make_unique<tovi_sim::Hand2Sim>(o);
      opts.zenoh_fallback = 0;
      t.kind = TOVI_TARGET_KIND_ADDR;
      value = sim->address();
    }
    t.value = value.c_str();
    if (tovi_connect(&t, over_zenoh ? "benchh2cmdz" : "benchh2cmd", &opts, &dev) != TOVI_OK) return;
    if (tovi_hand_2_joint_command_publish(dev, &cmd) != TOVI_OK) return;
    // The generic raw publisher needs a Zenoh device; over the link only the hand_2 side runs.
    if (tovi_pub_open(dev, "joint_command", &raw) != TOVI_OK) raw = nullptr;
    tovi_core::schemas::generated::joint_command_frame::JointCommandFrame f{};
    for (std::size_t i = 0; i < 20; ++i) f.joints[i].position = 0.01F * static_cast<float>(i);
    bytes = tovi_core::codec::to_postcard(f);
    for (std::size_t i = 0; i < 20; ++i) cmds[i] = ToviJointCommand{0.01F * static_cast<float>(i), 0.0F, 0.0F};
  }
  ~Hand() {
    tovi_joint_command_publisher_close(cmd);
    tovi_pub_close(raw);
    if (dev != nullptr) {
      tovi_dev_disconnect(dev);
      tovi_dev_release(dev);
    }
  }
  bool ready() const { return cmd != nullptr; }
  bool send_hand2() const { return tovi_joint_command_publisher_send(cmd, cmds.data()) == TOVI_OK; }
  bool send_raw() const { return tovi_pub_send(raw, bytes.data(), bytes.size()) == TOVI_OK; }

  std::unique_ptr<tovi_sim::Hand2Sim> sim;
  ToviDevice* dev = nullptr;
  ToviJointCommandPublisher* cmd = nullptr;
  ToviPublisher* raw = nullptr;
  std::vector<std::uint8_t> bytes;
  std::array<ToviJointCommand, 20> cmds{};
};

template <class F>
double sends_per_s(F send, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!send()) return 0;
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class F>
double p99_us_at_1khz(F send, std::chrono::seconds for_) {
  std::vector<double> us;
  auto next = Clock::now();
  const auto end = next + for_;
  while (next < end) {
    std::this_thread::sleep_until(next);
    const auto t0 = Clock::now();
    if (!send()) return -1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    next += std::chrono::milliseconds(1);
  }
  std::sort(us.begin(), us.end());
  return us[us.size() * 99 / 100];
}

// Over Zenoh: counters "sent" and "received" (the frames that reached the simulated hand, waited
// for up to 2 s).
void count_received(benchmark::State& state, std::uint64_t before, std::uint64_t sent) {
  auto got = [&] { return zenoh_hand().puts_on("joint_command") - before; };
  for (int i = 0; i < 200 && got() < sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["received"] = static_cast<double>(got());
}

void BM_CommandsUnpaced(benchmark::State& state) {
  const bool over_zenoh = state.range(0) != 0;
  const std::uint64_t before = over_zenoh ? zenoh_hand().puts_on("joint_command") : 0;
  Hand h(over_zenoh);
  if (!h.ready()) {
    state.SkipWithError(tovi_last_error());
    return;
  }
  for (auto _ : state) {
    double best_h = 0, best_r = 0;
    // Which goes first alternates, so that neither always follows the other's backlog.
    for (int r = 0; r < kRounds; ++r) {
      auto hand2 = [&] { best_h = std::max(best_h, sends_per_s([&] { return h.send_hand2(); }, 2000)); };
      auto raw = [&] {
        if (h.raw != nullptr) best_r = std::max(best_r, sends_per_s([&] { return h.send_raw(); }, 2000));
      };
      if (r % 2 == 0) {
        hand2();
        raw();
      } else {
        raw();
        hand2();
      }
    }
    state.counters["hand2_sends/s"] = best_h;
    if (h.raw != nullptr) {
      state.counters["raw_sends/s"] = best_r;
      state.counters["ratio"] = best_h / best_r;
    }
  }
  if (over_zenoh) count_received(state, before, std::uint64_t{2000} * kRounds * (h.raw != nullptr ? 2 : 1));
}

void BM_CommandsAt1kHz(benchmark::State& state) {
  const bool over_zenoh = state.range(0) != 0;
  Hand h(over_zenoh);
  if (!h.ready()) {
    state.SkipWithError(tovi_last_error());
    return;
  }
  for (auto _ : state) {
    double best_h = 1e18, best_r = 1e18;
    for (int r = 0; r < kRounds; ++r) {
      best_h = std::min(best_h, p99_us_at_1khz([&] { return h.send_hand2(); }, std::chrono::seconds(1)));
      if (h.raw != nullptr) best_r = std::min(best_r, p99_us_at_1khz([&] { return h.send_raw(); }, std::chrono::seconds(1)));
    }
    state.counters["hand2_p99_us"] = best_h;
    if (h.raw != nullptr) state.counters["raw_p99_us"] = best_r;
  }
}

}  // namespace

BENCHMARK(BM_CommandsUnpaced)->ArgName("zenoh")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandsAt1kHz)->ArgName("zenoh")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
