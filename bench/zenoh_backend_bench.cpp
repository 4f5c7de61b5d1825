// The Zenoh device backend against the simulated Zenoh device in a second process, beside the
// engine's own get and subscriber (the raw TCP ping-pong is tovi_bench_zenoh's): get_raw round trip,
// directly and through the router of a third process (the engine's get beside both), a 256-byte
// stream into a RawStream, what a receiver that stops reading holds, and a connect that fetches
// 300 resources in node pages.
// The device (and router) processes are new copies of this program (bench/child_role.hpp), started
// per benchmark.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "../tovi_client/src/zenoh_backend/internal.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_sim/zenoh_sim.hpp"
#include "child_role.hpp"

namespace zb = tovi_client::zenoh_backend;
using Clock = std::chrono::steady_clock;

namespace {

// The device sessions' scouting stays on the loopback interface.
[[maybe_unused]] const bool kScoutOnLoopback = [] {
  zb::detail::set_base_config_hook([](tovi_client::zenoh::Config& c) { c.multicast_interface = "lo"; });
  return true;
}();

// A device or router process, and the endpoint it listens on.
struct Device {
  std::unique_ptr<tovi_testing::ChildProcess> process;
  std::string endpoint;
  void stop() {
    if (process) process->stop(SIGKILL);
    process.reset();
  }
};

// Starts `role` and waits for the endpoint line it writes once it serves.
Device start(const char* role, std::vector<std::pair<std::string, std::string>> env) {
  Device d;
  d.process = tovi_bench::start_role(role, std::move(env));
  if (auto ep = d.process->line_starting("endpoint ")) d.endpoint = *ep;
  return d;
}

void say_endpoint(const std::string& endpoint) {
  std::printf("endpoint %s\n", endpoint.c_str());
  std::fflush(stdout);
}

tovi_sim::ZenohSimConfig small_device() {
  tovi_sim::ZenohSimConfig c;
  c.serial = "BENCH.1";
  c.resources = {{"imu", std::vector<std::uint8_t>(64, 1)}};
  return c;
}

// 300 resources, listed in node pages (flag 2).
tovi_sim::ZenohSimConfig device_of_300_resources() {
  auto cfg = small_device();
  cfg.resources.clear();
  for (int i = 0; i < 300; ++i) cfg.resources.push_back({"r" + std::to_string(i), {1}});
  cfg.flag = 2;
  cfg.node_type_pages = 3;
  return cfg;
}

constexpr const char* kDeviceVar = "TOVI_BENCH_DEVICE";        // "small" or "300"
constexpr const char* kStreamVar = "TOVI_BENCH_STREAM_BYTES";  // > 0: it publishes "imu" flat out
constexpr const char* kRouterToVar = "TOVI_BENCH_ROUTER_TO";

// The simulated device.
TOVI_BENCH_ROLE(device) {
  const std::string which = std::getenv(kDeviceVar);
  const std::size_t stream_bytes = std::strtoul(std::getenv(kStreamVar), nullptr, 10);
  tovi_sim::ZenohSim sim(which == "300" ? device_of_300_resources() : small_device());
  say_endpoint(sim.endpoint());
  const std::vector<std::uint8_t> payload(stream_bytes, 0x5a);
  for (;;) {
    if (stream_bytes) {
      (void)sim.publish("imu", payload);
    } else {
      pause();
    }
  }
}

// The router another process of this library opens for a device it owns, connected to the
// device and listening on 127.0.0.1 for processes that attach.
TOVI_BENCH_ROLE(router) {
  auto cfg = zb::router_config(std::string("tcp/127.0.0.1:0"), {std::string(std::getenv(kRouterToVar))}, false);
  if (!cfg) return 1;
  auto s = zb::open_with_init_timeout(*cfg);
  if (!s || (*s)->listen_endpoints().empty()) return 1;
  // Linked to the device before anyone attaches.
  while ((*s)->connected_peers().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  say_endpoint((*s)->listen_endpoints().front());
  for (;;) pause();
}

// A simulated device in a process of its own ("small" or "300"); `stream_bytes` > 0 makes it
// publish "imu" flat out.
Device spawn_device(const char* which, std::size_t stream_bytes = 0) {
  return start("device", {{kDeviceVar, which}, {kStreamVar, std::to_string(stream_bytes)}});
}

// A router in a process of its own, connected to `device`.
Device spawn_router(const Device& device) { return start("router", {{kRouterToVar, device.endpoint}}); }

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// A client-attach connect to `d`: the device itself, or a router in front of it.
tovi_client::ClientResult<tovi_client::backend::DeviceClient> connect(const Device& d,
                                                                     tovi_client::connections::ClientManager& reg) {
  return zb::zenoh_connect_thread(reg, "bench", "BENCH.1", std::string("zenoh://BENCH_1"), zb::AttachMode::ClientOnly,
                                  d.endpoint, false, std::nullopt);
}

void get_raw_round_trips(benchmark::State& state, const Device& to) {
  tovi_client::connections::ClientManager reg;
  auto c = connect(to, reg);
  if (!c) {
    state.SkipWithError(c.error().to_string().c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = c->get_raw("imu");
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  percentiles(state, us);
  (void)tovi_client::backend::DeviceClient::disconnect(*c, nullptr);
}

tovi_client::zenoh::Session client_session(const std::string& ep) {
  tovi_client::zenoh::Config c;
  c.mode = tovi_client::zenoh::Mode::Client;
  c.connect = {ep};
  return std::move(tovi_client::zenoh::Session::open(c)).value();
}

// ---- round trips ------------------------------------------------------------------------------

void engine_get_round_trips(benchmark::State& state, const Device& to) {
  auto s = client_session(to.endpoint);
  tovi_client::zenoh::GetOptions o;
  o.timeout = std::chrono::milliseconds(1000);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = s.get_collect("tovi/BENCH_1/imu", o);
    if (!r || r->empty() || !(*r)[0].ok()) {
      state.SkipWithError("no reply");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  percentiles(state, us);
}

void BM_EngineGet(benchmark::State& state) {
  Device d = spawn_device("small");
  engine_get_round_trips(state, d);
}
BENCHMARK(BM_EngineGet)->UseRealTime();

void BM_BackendGetRaw(benchmark::State& state) {
  Device d = spawn_device("small");
  get_raw_round_trips(state, d);
}
BENCHMARK(BM_BackendGetRaw)->UseRealTime();

// Attached to the router of another process that owns the device: one hop more each way.
void BM_BackendGetRawThroughRouter(benchmark::State& state) {
  Device d = spawn_device("small");
  Device router = spawn_router(d);
  get_raw_round_trips(state, router);
}
BENCHMARK(BM_BackendGetRawThroughRouter)->UseRealTime();

void BM_EngineGetThroughRouter(benchmark::State& state) {
  Device d = spawn_device("small");
  Device router = spawn_router(d);
  engine_get_round_trips(state, router);
}
BENCHMARK(BM_EngineGetThroughRouter)->UseRealTime();

// ---- streams ----------------------------------------------------------------------------------

void BM_EngineSubscriber256(benchmark::State& state) {
  Device d = spawn_device("small", 256);
  auto s = client_session(d.endpoint);
  std::atomic<std::uint64_t> n{0};
  auto sub = s.declare_subscriber("tovi/BENCH_1/imu", [&](const tovi_client::zenoh::Sample&) { n.fetch_add(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto _ : state) {
    const auto before = n.load();
    while (n.load() == before) {
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EngineSubscriber256)->UseRealTime()->MinTime(1.0);

// A device streaming 256-byte samples flat out, connected, with a RawStream on "imu".
struct StreamingDevice {
  Device device = spawn_device("small", 256);
  tovi_client::connections::ClientManager reg;
  std::optional<tovi_client::backend::DeviceClient> client;
  std::optional<tovi_client::backend::RawStream> stream;
  // False, with the benchmark skipped, when the connect or the subscribe fails.
  bool open(benchmark::State& state) {
    auto c = connect(device, reg);
    if (!c) {
      state.SkipWithError(c.error().to_string().c_str());
      return false;
    }
    client.emplace(*c);
    auto s = client->subscribe_raw("imu");
    if (!s) {
      state.SkipWithError(s.error().to_string().c_str());
      return false;
    }
    stream.emplace(std::move(s).value());
    return true;
  }
};

void BM_RawStream256(benchmark::State& state) {
  StreamingDevice d;
  if (!d.open(state)) return;
  auto& stream = d.stream;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::uint64_t lagged = 0;
  for (auto _ : state) {
    auto r = stream->recv();
    if (!r && r.error().kind() == tovi_client::ClientError::Kind::Lagged) ++lagged;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["lagged"] = static_cast<double>(lagged);
}
BENCHMARK(BM_RawStream256)->UseRealTime()->MinTime(1.0);

// A receiver that stops reading while the device streams flat out holds at most 4096 samples:
// once the device is gone, what is left to read is a lag and then at most that many.
void BM_SubscriptionHoldsAtMost4096(benchmark::State& state) {
  std::uint64_t held = 0, lagged = 0;
  for (auto _ : state) {
    StreamingDevice d;
    if (!d.open(state)) return;
    auto& stream = d.stream;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    d.device.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = lagged = 0;
    for (;;) {
      auto r = stream->try_recv();
      if (r) {
        ++held;
      } else if (r.error().kind() == tovi_client::ClientError::Kind::Lagged) {
        lagged += r.error().count();
      } else {
        break;
      }
    }
    if (held > 4096 || lagged == 0) state.SkipWithError("the receiver held more than 4096 samples, or never lagged");
  }
  state.counters["held"] = static_cast<double>(held);
  state.counters["lagged"] = static_cast<double>(lagged);
}
BENCHMARK(BM_SubscriptionHoldsAtMost4096)->UseRealTime()->Iterations(1);

// ---- connect ----------------------------------------------------------------------------------

void BM_ConnectFlag2With300Resources(benchmark::State& state) {
  Device d = spawn_device("300");
  std::vector<double> ms;
  for (auto _ : state) {
    tovi_client::connections::ClientManager reg;
    const auto t0 = Clock::now();
    auto c = connect(d, reg);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!c || c->resource_list().size() != 300) {
      state.SkipWithError("connect failed");
      break;
    }
    state.PauseTiming();
    (void)tovi_client::backend::DeviceClient::disconnect(*c, nullptr);
    state.ResumeTiming();
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
  }
}
BENCHMARK(BM_ConnectFlag2With300Resources)->UseRealTime()->Iterations(10);

}  // namespace
