// The bridge: a GET from a second session through the bridge to the simulated glove on the link,
// beside the direct link GET and the engine's own query round trip; a 1 kHz stream of 256-byte
// samples republished to the second session (loss, added latency, rate beside the owner's own
// RawStream); and the capability pages of 1,000 resources.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "tovi_client/connections/connect.hpp"
#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_client/zenoh_bridge/bridge.hpp"
#include "tovi_client/zenoh_bridge/pages.hpp"
#include "../tovi_client/tests/zenoh_bridge_sessions.hpp"
#include "tovi_sim/glove.hpp"
#include "tovi_sim/sim_device.hpp"

using namespace tovi_client;
using namespace std::chrono_literals;
namespace rt = tovi_core::rt;
using Clock = std::chrono::steady_clock;

namespace {

// Holds one benchmark's whole setup: a simulated glove, a client connected to it, two linked
// sessions and a bridge started on the owner session. The constructor builds them in that order
// because each step uses the one before, and it returns only after the wait for the bridge's token
// has ended. The defaults of 100 Hz and 64 bytes serve the GET benchmarks.
struct Bridged {
  explicit Bridged(double rate_hz = 100, std::size_t payload = 64) {
    tovi_sim::SimConfig cfg;
    cfg.serial = "BENCH.1";
    tovi_sim::apply_glove_profile(cfg);
    cfg.stream_rate_hz = rate_hz;
    cfg.stream_payload_len = payload;
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    device::ConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    client.emplace(connections::connect_address("bench", sim->udp_address(), o, registry).value());
    auto sessions = zenoh_bridge_test::linked_sessions();
    owner = sessions.owner;
    far = sessions.far;
    auto snapshot = zenoh_backend::capability_summary_json(client->resource_list(), {"glove"}, "1", "BENCH.1", 0);
    auto [tx, rx] = rt::oneshot::channel<tovi_core::Unit>();
    cancel.emplace(std::move(tx));
    auto runtime = zenoh_backend::bridge_runtime().value();
    // Two results are unwrapped here: the outer one says whether the spawned task could be joined,
    // the inner one whether the bridge started.
    handle.emplace(runtime.spawn(zenoh_bridge::start_bridge(snapshot, *client, owner, std::move(rx))).join_blocking().value().value());
    // The far session knows the bridge's queryables once it knows its token (declared after
    // them); a GET sent before that reaches no queryable and gets no reply at all.
    for (int i = 0; i < 250; ++i) {
      // The serial BENCH.1 appears in keys as BENCH_1, with the dot replaced. Each try may wait up
      // to 1 s; when queries return at once, 250 pauses of 20 ms bound the wait at about 5 s.
      auto alive = far->liveliness_get_collect("tovi/BENCH_1/@alive", 1s);
      if (alive && !alive->empty() && alive->front().ok()) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The bridge works through the client, so it is stopped before the client is disconnected. Both
  // results are dropped, since a destructor has no caller to report to.
  ~Bridged() {
    (void)handle->stop_blocking();
    (void)backend::DeviceClient::disconnect(*client, client->detach());
  }
  // Members are destroyed in reverse order, so the registry that the client was connected through
  // goes last.
  connections::ClientManager registry;
  std::unique_ptr<tovi_sim::SimDevice> sim;
  std::optional<backend::DeviceClient> client;
  zenoh_backend::SessionPtr owner, far;
  std::optional<rt::oneshot::Sender<tovi_core::Unit>> cancel;
  std::optional<zenoh_bridge::BridgeHandle> handle;
};

void BM_BridgedGet(benchmark::State& state) {
  Bridged b;
  zenoh::GetOptions o;
  o.timeout = 3s;
  // Without consolidation, replies are handed over as they arrive, so the measured time is not
  // stretched by merging them.
  o.consolidation = zenoh::Consolidation::None;
  for (auto _ : state) {
    auto r = b.far->get_collect("tovi/BENCH_1/glove/settings/gain", o);
    if (!r || r->size() != 1 || !(*r)[0].ok()) state.SkipWithError("bridged GET failed");
  }
}
BENCHMARK(BM_BridgedGet)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_DirectLinkGet(benchmark::State& state) {
  Bridged b;
  for (auto _ : state)
    if (!b.client->get_raw("glove/settings/gain")) state.SkipWithError("link GET failed");
}
BENCHMARK(BM_DirectLinkGet)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_EngineGet(benchmark::State& state) {
  Bridged b;
  // Answers on the owner session without touching the bridge or the device, which leaves the cost
  // of the query engine alone.
  auto q = b.owner->declare_queryable("bench/echo", [](const zenoh::Query& q) { (void)q.reply(q.key(), "x"); });
  zenoh::GetOptions o;
  o.timeout = 3s;
  o.consolidation = zenoh::Consolidation::None;
  // The far session needs a moment to learn of the new queryable, as a GET sent earlier could find
  // nobody to answer it.
  std::this_thread::sleep_for(100ms);
  for (auto _ : state) {
    auto r = b.far->get_collect("bench/echo", o);
    if (!r || r->size() != 1) state.SkipWithError("engine get failed");
  }
}
BENCHMARK(BM_EngineGet)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

std::uint64_t counter_of(const std::vector<std::uint8_t>& p) {
  std::uint64_t n = 0;
  // A payload under 8 bytes leaves the remaining bytes of n zero. On a little-endian host the
  // bytes 05 01 give 261.
  std::memcpy(&n, p.data(), std::min<std::size_t>(8, p.size()));
  return n;
}

// One 10 s run: the owner's RawStream and the far subscriber side by side on the same device stream.
void BM_Republished1kHzStream(benchmark::State& state) {
  for (auto _ : state) {
    Bridged b(1000, 256);
    std::mutex mu;
    std::map<std::uint64_t, Clock::time_point> far_at;
    auto sub = b.far->declare_subscriber("tovi/BENCH_1/glove/imu", [&](const zenoh::Sample& s) {
      // The time is taken before the lock, so waiting for the mutex does not count as latency.
      const auto now = Clock::now();
      std::lock_guard lk(mu);
      far_at.emplace(counter_of(s.payload), now);
    });
    while (b.sim->active_streams().empty()) std::this_thread::sleep_for(1ms);
    // The owner subscribes only once the simulator reports an active stream, so it is the far
    // subscriber that has started it.
    auto own = b.client->subscribe_raw("glove/imu").value();
    std::map<std::uint64_t, Clock::time_point> own_at;
    std::this_thread::sleep_for(200ms);
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      auto s = own.recv_for(100ms);
      if (s) own_at.emplace(counter_of(**s), Clock::now());
    }
    // Lets samples still on their way reach the far side before they are counted as lost.
    std::this_thread::sleep_for(200ms);
    std::vector<double> added;
    std::size_t lost = 0;
    {
      // The subscriber is still alive here, so its callback may insert into the map during the
      // comparison.
      std::lock_guard lk(mu);
      for (auto& [n, t] : own_at) {
        auto it = far_at.find(n);
        if (it == far_at.end()) {
          ++lost;
          continue;
        }
        // This is far arrival minus owner arrival for the same counter, so it is negative when the
        // far side got the sample first.
        added.push_back(std::chrono::duration<double, std::micro>(it->second - t).count());
      }
    }
    std::sort(added.begin(), added.end());
    state.counters["samples"] = static_cast<double>(own_at.size());
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["added_p50_us"] = added.empty() ? 0 : added[added.size() / 2];
    // With 10,000 matched samples the median is entry 5000 and the 99th percentile entry 9900; the
    // index stays below the size for any non-empty vector.
    state.counters["added_p99_us"] = added.empty() ? 0 : added[added.size() * 99 / 100];
    state.counters["far_rate_vs_own"] = own_at.empty() ? 0 : double(own_at.size() - lost) / double(own_at.size());
  }
}
BENCHMARK(BM_Republished1kHzStream)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PagesFor1000Resources(benchmark::State& state) {
  zenoh_backend::ZenohCapabilityResponse r;
  r.serial_number = "BENCH.1";
  for (int n = 0; n < 10; ++n) r.nodes.push_back({"node" + std::to_string(n)});
  for (int i = 0; i < 1000; ++i) {
    zenoh_backend::ZenohCapabilityEntry e;
    // Spreads the resources evenly, 100 to a node: i = 123 becomes node3/res123.
    e.path = "node" + std::to_string(i % 10) + "/res" + std::to_string(i);
    e.schema_id = 2;
    e.can_get = true;
    r.resources.push_back(e);
  }
  const std::string text = zenoh_backend::write_summary_page(r);
  const std::vector<std::uint8_t> snapshot(text.begin(), text.end());
  for (auto _ : state) {
    auto p = zenoh_bridge::encode_capability_pages(snapshot);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PagesFor1000Resources)->Unit(benchmark::kMillisecond);

}  // namespace
