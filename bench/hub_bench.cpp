// The subscription hub beside a bare tovi_core::rt::broadcast, in the same run.
//
// Latency (counters p50_us / p99_us over every receiver, one message in flight at a time):
//   BM_BareBroadcast/N  a sample sent in-process on a bare broadcast channel to N receivers
//   BM_BareForward/N    a simulated device stream (127.0.0.1) read by a minimal forwarder task that
//                       sends each sample on a bare broadcast channel to N receivers
//   BM_HubReal/N        the same device stream as one hub real topic with N subscribers
//   BM_HubVirtualHop    the example device's stream through an echo handler (one virtual hop)
// Counters `same_buffer` (1: every receiver got the very buffer, no payload copy) and
// `allocs_per_msg` (process-wide, device and client included) come with each.
// Costs: BM_HubReuseLive (subscribe + release on a live entry), BM_NoteSequence (allocs_per_op),
// BM_HubIdleEntryMemory (bytes and RSS per idle entry, against bare device streams).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tovi_sdk/tests/subscription_hub_sim.hpp"
#include "tovi_core/rt.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"
#include "tovi_sim/profiles.hpp"
#include "tovi_sim/scripted_driver.hpp"
#include "tovi_sim/sim_device.hpp"

// ---- process-wide allocation counter ----
namespace {
std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::int64_t> g_live_bytes{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void counted_free(void* p) noexcept {
  if (!p) return;
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

namespace rt = tovi_core::rt;
namespace bc = tovi_core::rt::broadcast;
namespace sh = tovi_sdk::subscription_hub;
using namespace std::chrono_literals;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The hub tests' simulated device on 127.0.0.1 and echo handler.
using hub_test::SimDevice;

// A FrameHeader payload whose last 8 bytes are the send time.
std::vector<std::uint8_t> timed_payload(std::uint32_t seq) {
  auto p = tovi_sim::frame_header_payload(seq, 0, "", 48);
  const std::int64_t t = now_ns();
  const auto* b = reinterpret_cast<const std::uint8_t*>(&t);
  p.insert(p.end(), b, b + sizeof t);
  return p;
}
std::int64_t sent_at(const sh::RawSample& s) {
  std::int64_t t = 0;
  if (s && s->size() >= sizeof t) std::memcpy(&t, s->data() + s->size() - sizeof t, sizeof t);
  return t;
}

// ---- N blocking receivers recording send-to-receive latency ----
class Receivers {
 public:
  explicit Receivers(std::vector<sh::SampleReceiver> rxs) : slots_(rxs.size()) {
    for (std::size_t i = 0; i < rxs.size(); ++i) {
      slots_[i].lat.reserve(1 << 16);
      threads_.emplace_back([this, i, rx = std::move(rxs[i])]() mutable {
        auto& s = slots_[i];
        for (;;) {
          auto r = rx.blocking_recv(stop_);
          if (!r) {
            if (r.error().is_lagged()) continue;
            return;
          }
          const auto t = now_ns();
          const auto& sample = *r;
          s.lat.push_back(t - sent_at(sample));
          s.buffer.store(sample ? sample->data() : nullptr, std::memory_order_relaxed);
          s.count.fetch_add(1, std::memory_order_release);
        }
      });
    }
  }
  ~Receivers() {
    stop_.cancel();
    for (auto& t : threads_) t.join();
  }
  // Waits until every receiver has `n` messages; false on timeout.
  bool wait_all(std::uint64_t n, std::chrono::milliseconds limit = 500ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool all = true;
      for (auto& s : slots_) all = all && s.count.load(std::memory_order_acquire) >= n;
      if (all) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
  }
  bool same_buffer() const {
    const void* b = slots_.front().buffer.load(std::memory_order_relaxed);
    for (auto& s : slots_) {
      if (s.buffer.load(std::memory_order_relaxed) != b) return false;
    }
    return true;
  }
  // Called once the threads are joined (after the destructor's peers stopped sending).
  std::vector<std::int64_t> all_latencies() {
    stop_.cancel();
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::vector<std::int64_t> v;
    for (auto& s : slots_) v.insert(v.end(), s.lat.begin(), s.lat.end());
    return v;
  }

 private:
  struct Slot {
    std::vector<std::int64_t> lat;
    std::atomic<const void*> buffer{nullptr};
    std::atomic<std::uint64_t> count{0};
  };
  rt::CancellationToken stop_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
};

// Sends one message per iteration with `emit(seq)` and waits until every receiver has it.
template <class Emit>
void run_latency(benchmark::State& state, Receivers& rx, Emit&& emit) {
  std::uint64_t seq = 0, lost = 0, copies = 0;
  const auto allocs0 = g_allocs.load();
  for (auto _ : state) {
    ++seq;
    emit(static_cast<std::uint32_t>(seq));
    if (!rx.wait_all(seq - lost)) {
      ++lost;  // dropped on the way (loopback under load): not counted
      continue;
    }
    if (!rx.same_buffer()) ++copies;
  }
  const double msgs = static_cast<double>(seq);
  const auto allocs = g_allocs.load() - allocs0;
  auto lat = rx.all_latencies();
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) {
    if (lat.empty()) return 0.0;
    return static_cast<double>(lat[std::min(lat.size() - 1, static_cast<std::size_t>(q * lat.size()))]) / 1000.0;
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["same_buffer"] = copies == 0 ? 1.0 : 0.0;
  state.counters["allocs_per_msg"] = msgs > 0 ? static_cast<double>(allocs) / msgs : 0.0;
  state.counters["lost"] = static_cast<double>(lost);
}

int g_dev = 0;
std::string dev_name(const char* base) { return std::string(base) + std::to_string(g_dev++); }

// ---- bare: a broadcast channel fed in-process ----
void BM_BareBroadcast(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto [tx, first] = bc::channel<sh::RawSample>(1024);
  std::vector<sh::SampleReceiver> rxs;
  rxs.push_back(std::move(first));
  while (rxs.size() < n) rxs.push_back(tx.subscribe());
  Receivers rx(std::move(rxs));
  run_latency(state, rx, [&](std::uint32_t seq) {
    (void)tx.send(std::make_shared<const std::vector<std::uint8_t>>(timed_payload(seq)));
  });
}
BENCHMARK(BM_BareBroadcast)->Arg(1)->Arg(8)->Iterations(3000)->UseRealTime();

// ---- bare: a device stream through a minimal forwarder onto a broadcast channel ----
rt::Task<void> bare_forward(tovi_client::backend::RawStream stream, sh::SampleSender tx) {
  for (;;) {
    auto item = co_await stream.recv_async();
    if (!item) {
      if (item.error().kind() == tovi_client::ClientError::Kind::Lagged) continue;
      co_return;
    }
    (void)tx.send(*item);
  }
}

void BM_BareForward(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  SimDevice dev(tovi_sim::HubProfile::Glove, dev_name("bare"));
  auto stream = dev.client->subscribe_raw("imu_raw/palm");
  if (!stream) {
    state.SkipWithError(stream.error().to_string().c_str());
    return;
  }
  auto [tx, first] = bc::channel<sh::RawSample>(1024);
  std::vector<sh::SampleReceiver> rxs;
  rxs.push_back(std::move(first));
  while (rxs.size() < n) rxs.push_back(tx.subscribe());
  auto fwd = sh::hub_runtime().spawn(bare_forward(std::move(stream).value(), tx));
  const auto id = dev.only_stream();
  {
    Receivers rx(std::move(rxs));
    run_latency(state, rx, [&](std::uint32_t seq) { dev.sim->emit_stream(id, timed_payload(seq), 0); });
  }
  fwd.abort();
}
BENCHMARK(BM_BareForward)->Arg(1)->Arg(8)->Iterations(3000)->UseRealTime();

// ---- the hub: one real topic, N subscribers ----
void BM_HubReal(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Glove, dev_name("real"));
  dev.register_on(*hub);
  std::vector<sh::HubSubscription> subs;
  std::vector<sh::SampleReceiver> rxs;
  for (std::size_t i = 0; i < n; ++i) {
    auto s = hub->subscribe_real(dev.name, "imu_raw/palm", *dev.client);
    if (!s) {
      state.SkipWithError(s.error().to_string().c_str());
      return;
    }
    rxs.push_back(std::move(s->receiver));
    subs.push_back(std::move(s).value());
  }
  const auto id = dev.only_stream();
  {
    Receivers rx(std::move(rxs));
    run_latency(state, rx, [&](std::uint32_t seq) { dev.sim->emit_stream(id, timed_payload(seq), 0); });
  }
  for (auto& s : subs) hub->release_subscription(dev.name, "imu_raw/palm", s.closed);
}
BENCHMARK(BM_HubReal)->Arg(1)->Arg(8)->Iterations(3000)->UseRealTime();

// ---- one virtual hop: the example device's topic on the echo handler ----
struct EchoBinding {
  hub_test::Echo echo;
  hub_test::Bind bind{sh::kKindExample, "example", echo.fn()};
};

void BM_HubRealExample(benchmark::State& state) {  // the virtual hop's baseline: same device, no hop
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Example, dev_name("exreal"));
  dev.register_on(*hub);
  auto s = hub->subscribe_real(dev.name, "test_sub", *dev.client).value();
  std::vector<sh::SampleReceiver> rxs;
  rxs.push_back(std::move(s.receiver));
  const auto id = dev.only_stream();
  {
    Receivers rx(std::move(rxs));
    run_latency(state, rx, [&](std::uint32_t seq) { dev.sim->emit_stream(id, timed_payload(seq), 0); });
  }
  hub->release_subscription(dev.name, "test_sub", s.closed);
}
BENCHMARK(BM_HubRealExample)->Iterations(3000)->UseRealTime();

void BM_HubVirtualHop(benchmark::State& state) {
  EchoBinding bind;
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Example, dev_name("virt"));
  dev.register_on(*hub);
  auto s = hub->subscribe_virtual_untyped(dev.name, "example", *dev.client);
  if (!s) {
    state.SkipWithError(s.error().to_string().c_str());
    return;
  }
  std::vector<sh::SampleReceiver> rxs;
  rxs.push_back(std::move(s->receiver));
  const auto id = dev.only_stream();
  {
    Receivers rx(std::move(rxs));
    run_latency(state, rx, [&](std::uint32_t seq) { dev.sim->emit_stream(id, timed_payload(seq), 0); });
  }
  hub->release_subscription(dev.name, "example", s->closed);
}
BENCHMARK(BM_HubVirtualHop)->Iterations(3000)->UseRealTime();

// ---- reuse of a live entry: subscribe + release while one holder keeps it ----
void BM_HubReuseLive(benchmark::State& state) {
  const bool virt = state.range(0) != 0;
  std::optional<EchoBinding> bind;
  if (virt) bind.emplace();
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(virt ? tovi_sim::HubProfile::Example : tovi_sim::HubProfile::Glove, dev_name("reuse"));
  dev.register_on(*hub);
  const std::string topic = virt ? "example" : "imu_raw/palm";
  auto subscribe = [&] { return hub_test::subscribe_either(*hub, dev.name, topic, virt, *dev.client); };
  auto holder = subscribe().value();
  const auto allocs0 = g_allocs.load();
  for (auto _ : state) {
    auto s = subscribe();
    benchmark::DoNotOptimize(s);
    hub->release_subscription(dev.name, topic, s->closed);
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(state.iterations());
  hub->release_subscription(dev.name, topic, holder.closed);
}
BENCHMARK(BM_HubReuseLive)->ArgName("virtual")->Arg(0)->Arg(1)->UseRealTime();

// ---- note_sequence: one short lock, no allocation ----
void BM_NoteSequence(benchmark::State& state) {
  auto stats = sh::stream_stats_for("bench-seq", dev_name("t"));
  const auto payload = tovi_sim::frame_header_payload(1);
  std::uint16_t seq = 0;
  const auto allocs0 = g_allocs.load();
  for (auto _ : state) {
    ++seq;
    if (state.range(0) != 0) {
      auto v = sh::read_leading_varint(payload);
      benchmark::DoNotOptimize(v);
    }
    sh::note_sequence(*stats, seq);
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NoteSequence)->ArgName("with_varint")->Arg(0)->Arg(1);

// ---- an idle entry's memory ----
std::int64_t rss_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::int64_t>(resident) * 4096;
}

void BM_HubIdleEntryMemory(benchmark::State& state) {
  constexpr int kEntries = 256;
  std::vector<std::string> paths;
  for (int i = 0; i < kEntries; ++i) paths.push_back("idle/" + std::to_string(i));
  double hub_bytes = 0, bare_bytes = 0, hub_rss = 0;
  // Memory freed late (cancels run on the client's tasks) must not fall into a measurement.
  auto settle = [] {
    for (int i = 0; i < 50; ++i) {
      const auto b = g_live_bytes.load();
      std::this_thread::sleep_for(10ms);
      if (g_live_bytes.load() == b) return;
    }
  };
  for (auto _ : state) {
    // Bare device streams, for the part of an entry that is the stream itself.
    {
      auto drv = std::make_shared<tovi_sim::ScriptedDriver>(paths);
      auto client = tovi_sim::ScriptedDriver::client(drv, "bare");
      settle();
      const auto b0 = g_live_bytes.load();
      std::vector<tovi_client::backend::RawStream> bare;
      for (auto& p : paths) bare.push_back(client.subscribe_raw(p).value());
      settle();
      bare_bytes = static_cast<double>(g_live_bytes.load() - b0) / kEntries;
    }
    auto drv = std::make_shared<tovi_sim::ScriptedDriver>(paths);
    auto client = tovi_sim::ScriptedDriver::client(drv, "idle");
    auto hub = sh::SubscriptionHub::create();
    const auto name = dev_name("idle");
    hub->register_device(name, sh::kKindExample, tovi_sdk::params::SdkParamStore::new_empty(name, 0xFE, std::nullopt));
    hub->set_device(name, client);
    settle();
    malloc_trim(0);
    const auto r0 = rss_bytes();
    const auto b0 = g_live_bytes.load();
    std::vector<sh::HubSubscription> subs;
    for (auto& p : paths) subs.push_back(hub->subscribe_real(name, p, client).value());
    settle();  // forwarders parked on their streams
    hub_bytes = static_cast<double>(g_live_bytes.load() - b0) / kEntries;
    hub_rss = static_cast<double>(rss_bytes() - r0) / kEntries;
    for (std::size_t i = 0; i < subs.size(); ++i) hub->release_subscription(name, paths[i], subs[i].closed);
    subs.clear();
    settle();
  }
  state.counters["entry_bytes"] = hub_bytes;  // everything an idle entry holds, its stream included
  state.counters["entry_rss"] = hub_rss;
  state.counters["bare_stream_bytes"] = bare_bytes;
  state.counters["hub_only_bytes"] = hub_bytes - bare_bytes;
}
BENCHMARK(BM_HubIdleEntryMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
