// Link protocol benchmarks, each beside its peer in the same run. The simulated device of the
// round trips serves its requests with the echo's server loop (one blocking receive, the reply,
// the next receive: SimConfig::blocking_receive) and keeps no log, so that the device side of a
// GET does what the echo does plus building its reply:
//   BM_LinkGetVsUdpEcho: a GET round trip against the simulated device alternating with a raw UDP
//   echo of the same request bytes (both peers in processes of their own), and
//   BM_LinkGetVsRawGet: the same GET beside that request sent from a plain blocking socket to the
//   same simulated device (what the client adds to the device's own share); both in rounds, with
//   CPU and thread runs per call; BM_UdpEchoWithSocketWaiterVsWithout: what a second thread
//   waiting on the same socket (the session's runtime thread) costs a raw round trip;
//   GET round trip against the simulated device  vs  a raw UDP echo on loopback (each peer runs
//   in a process of its own so that the client's CPU time is its own);
//   stream throughput from the simulator to one subscriber (256-byte payloads);
//   a device's death (its process killed) to a plain thread's blocked stream receive returning
//   the stream's end;
//   write + parse of a 1500-byte frame, with an allocation count.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <new>
#include <vector>

#include "alloc_count.hpp"
#include "proc_cpu.hpp"
#include "round_trip.hpp"
#include "tovi_client/device/session.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_sim/sim_device.hpp"


namespace {

using namespace std::chrono_literals;
namespace rt = tovi_core::rt;
namespace tlink = tovi_core::link;

using tovi_bench::ChildPeer;
using tovi_bench::echo_child;

using tovi_bench::sim_child;

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_RawUdpEcho(benchmark::State& state) {
  auto peer = echo_child();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(peer.port());
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<std::uint8_t> msg(24, 0x57), back(2048);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ::send(fd, msg.data(), msg.size(), 0);
    if (::recv(fd, back.data(), back.size(), 0) <= 0) state.SkipWithError("echo lost");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report_percentiles(state, us);
  ::close(fd);
}
BENCHMARK(BM_RawUdpEcho)->UseRealTime()->MinTime(1.0);

// The device of the GET round trips: one 16-byte resource, no heartbeat within a run, the echo's
// server loop, no log.
tovi_sim::SimConfig get_sim_config() {
  tovi_sim::SimConfig cfg;
  cfg.resources[{0, 0x10}] = std::vector<std::uint8_t>(16, 0xAB);
  cfg.heartbeat_interval_ms = 60000;
  cfg.blocking_receive = true;
  cfg.keep_log = false;
  return cfg;
}

}  // namespace

// The simulated devices of these benchmarks, each in a process of its own: "get" (the GET round
// trips' device), "default" (the connect defaults), "stream" (a 256-byte stream at the argument's
// rate, no heartbeat within a run), "death" (a 100 Hz stream, the argument's heartbeat period).
TOVI_BENCH_ROLE(sim) {
  const std::string name = tovi_bench::sim_config_name();
  const double arg = tovi_bench::sim_arg();
  tovi_sim::SimConfig cfg;
  if (name == "get") {
    cfg = get_sim_config();
  } else if (name == "stream") {
    cfg.stream_rate_hz = arg;
    cfg.stream_payload_len = 256;
    cfg.heartbeat_interval_ms = 60000;
  } else if (name == "death") {
    cfg.stream_rate_hz = 100;
    cfg.heartbeat_interval_ms = static_cast<std::uint16_t>(arg);
  } else if (name != "default") {
    std::fprintf(stderr, "sim: no configuration named '%s'\n", name.c_str());
    return 2;
  }
  return tovi_bench::serve_sim<tovi_sim::SimDevice>(cfg);
}

namespace {

void BM_LinkGetRoundTrip(benchmark::State& state) {
  auto peer = sim_child("get");
  tovi_client::device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto s = tovi_client::device::DeviceSession::create_protocol_connection(
      tovi_client::DiscoveredDevice::udp("127.0.0.1:" + std::to_string(peer.port()), std::nullopt), o);
  if (!s.ok()) {
    state.SkipWithError(s.error().to_string().c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto v = s.value()->get(0x10, 0);
    if (!v.ok()) state.SkipWithError("GET failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report_percentiles(state, us);
}
BENCHMARK(BM_LinkGetRoundTrip)->UseRealTime()->MinTime(1.0);

// The GET request's frame as the device receives it (session id 1, node 0, resource 0x10).
std::vector<std::uint8_t> get_frame_bytes() {
  auto f = tovi_client::message::build_get_request(1, 0, 0x10).value();
  std::vector<std::uint8_t> msg(tlink::kMaxFrameLen);
  msg.resize(tlink::write_link_frame(f, msg).value());
  return msg;
}

std::unique_ptr<tovi_client::device::DeviceSession> get_session(benchmark::State& state, std::uint16_t port) {
  tovi_client::device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto s = tovi_client::device::DeviceSession::create_protocol_connection(
      tovi_client::DiscoveredDevice::udp("127.0.0.1:" + std::to_string(port), std::nullopt), o);
  if (!s.ok()) {
    state.SkipWithError(s.error().to_string().c_str());
    return nullptr;
  }
  return std::move(s.value());
}

constexpr std::size_t kRoundTripsPerPass = 2000;

// Eleven rounds of 2000 round trips per side; the session's GET from this plain thread against a
// plain socket's round trip through a UDP echo of the same request bytes.
void BM_LinkGetVsUdpEcho(benchmark::State& state) {
  auto sim = sim_child("get");
  auto echo = echo_child();
  auto s = get_session(state, sim.port());
  if (!s) return;
  tovi_bench::RawUdpClient raw(echo.port());
  const auto msg = get_frame_bytes();
  tovi_bench::alternate_passes(
      state, kRoundTripsPerPass, [&] { return s->get(0x10, 0).ok(); }, [&] { return raw.round_trip(msg); });
}
BENCHMARK(BM_LinkGetVsUdpEcho)->Iterations(11)->Unit(benchmark::kMillisecond);

// The same GET beside the request bytes sent to a second simulated device from a plain socket:
// the ratio is what the client adds to the device's own share of the round trip.
void BM_LinkGetVsRawGet(benchmark::State& state) {
  auto sim = sim_child("get");
  auto sim2 = sim_child("get");
  auto s = get_session(state, sim.port());
  if (!s) return;
  tovi_bench::RawUdpClient raw(sim2.port());
  const auto msg = get_frame_bytes();
  tovi_bench::alternate_passes(
      state, kRoundTripsPerPass, [&] { return s->get(0x10, 0).ok(); }, [&] { return raw.round_trip(msg); });
}
BENCHMARK(BM_LinkGetVsRawGet)->Iterations(11)->Unit(benchmark::kMillisecond);

// Where the rest of the GET's time goes: a plain socket's echo round trip while a second thread
// waits (edge-triggered) in an epoll set that holds the same socket, as the session's runtime
// thread does for the socket it reads from, against the same echo without that waiter. Each
// datagram then wakes both threads; the ratio is what that second wake-up costs a round trip.
void BM_UdpEchoWithSocketWaiterVsWithout(benchmark::State& state) {
  auto echo = echo_child();
  tovi_bench::RawUdpClient watched(echo.port()), plain(echo.port());
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, watched.fd(), &ev);
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    epoll_event got[4];
    while (!stop.load()) (void)::epoll_wait(ep, got, 4, 100);
  });
  const auto msg = get_frame_bytes();
  tovi_bench::alternate_passes(
      state, kRoundTripsPerPass, [&] { return watched.round_trip(msg); }, [&] { return plain.round_trip(msg); });
  stop = true;
  waiter.join();
  ::close(ep);
}
BENCHMARK(BM_UdpEchoWithSocketWaiterVsWithout)->Iterations(11)->Unit(benchmark::kMillisecond);

// A connected device left idle with its heartbeat and automatic time sync (the
// connect defaults): the share of one core this process uses over 10 s. The
// simulator runs in its own process and is not counted.
void BM_IdleConnectedDevice(benchmark::State& state) {
  auto peer = sim_child("default");
  auto s = tovi_client::device::DeviceSession::create_protocol_connection(
      tovi_client::DiscoveredDevice::udp("127.0.0.1:" + std::to_string(peer.port()), std::nullopt), {});
  if (!s.ok()) {
    state.SkipWithError(s.error().to_string().c_str());
    return;
  }
  std::this_thread::sleep_for(500ms);
  for (auto _ : state) {
    const std::uint64_t c0 = tovi_bench::process_cpu_ns(::getpid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const double cpu_ns = static_cast<double>(tovi_bench::process_cpu_ns(::getpid()) - c0);
    state.counters["core_pct"] = cpu_ns / wall_ns * 100.0;
  }
}
BENCHMARK(BM_IdleConnectedDevice)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The simulator's own share of the round trip: the same GET frame from a plain blocking socket.
void BM_RawGetToSim(benchmark::State& state) {
  auto peer = sim_child("get");
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(peer.port());
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  auto f = tovi_client::message::build_get_request(1, 0, 0x10).value();
  std::vector<std::uint8_t> msg(tlink::kMaxFrameLen), back(2048);
  msg.resize(tlink::write_link_frame(f, msg).value());
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ::send(fd, msg.data(), msg.size(), 0);
    if (::recv(fd, back.data(), back.size(), 0) <= 0) state.SkipWithError("reply lost");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report_percentiles(state, us);
  ::close(fd);
}
BENCHMARK(BM_RawGetToSim)->UseRealTime()->MinTime(1.0);

// A session with the simulator at `port` and one stream subscribed on it; none (the benchmark
// skipped with the error) when either fails.
struct Subscribed {
  std::unique_ptr<tovi_client::device::DeviceSession> session;
  std::optional<tovi_client::stream::StreamHandle> stream;
};
std::optional<Subscribed> subscribe_to(benchmark::State& state, std::uint16_t port) {
  tovi_client::device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto s = tovi_client::device::DeviceSession::create_protocol_connection(
      tovi_client::DiscoveredDevice::udp("127.0.0.1:" + std::to_string(port), std::nullopt), o);
  if (!s.ok()) {
    state.SkipWithError(s.error().to_string().c_str());
    return std::nullopt;
  }
  auto h = s.value()->subscribe(0x10, 0, "bench/stream");
  if (!h.ok()) {
    state.SkipWithError(h.error().to_string().c_str());
    return std::nullopt;
  }
  Subscribed out{std::move(s.value()), std::nullopt};
  out.stream.emplace(std::move(h.value()));
  return out;
}

double process_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_StreamThroughput256(benchmark::State& state) {
  auto peer = sim_child("stream", static_cast<double>(state.range(0)));
  auto sub = subscribe_to(state, peer.port());
  if (!sub) return;
  auto& h = sub->stream;
  auto& rx = h->receiver();
  std::uint64_t frames = 0, lagged = 0;
  const double cpu0 = process_cpu_s();
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // One iteration: 1000 samples (or what arrives within 2 s). One timer per iteration, not per
    // sample: the harness should not add a timer's cost to every frame.
    auto batch = [&]() -> rt::Task<void> {
      for (int i = 0; i < 1000; ++i) {
        auto r = co_await rx.recv();
        if (!r.ok()) {
          if (r.error().kind == tovi_core::rt::broadcast::RecvError::Kind::Lagged) {
            lagged += r.error().lagged;
            continue;
          }
          co_return;
        }
        ++frames;
      }
    };
    rt::block_on([&]() -> rt::Task<void> { (void)co_await rt::timeout(2s, batch()); }());
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = process_cpu_s() - cpu0;
  state.counters["frames_per_s"] = static_cast<double>(frames) / wall;
  state.counters["cpu_us_per_frame"] = frames ? cpu * 1e6 / static_cast<double>(frames) : 0;
  state.counters["lagged"] = static_cast<double>(lagged);
}
BENCHMARK(BM_StreamThroughput256)->Arg(50000)->Arg(100000)->UseRealTime()->Iterations(200);

// The simulator's process is killed while a plain thread is blocked in the receive of one of its
// streams; the time until that receive returns the stream's end. The device's heartbeat period is
// the argument (1000 ms is the default): the next beat draws the refusal of the closed port.
// Receives still blocked after 5 s count as "never". The devices are started before any session
// of this benchmark exists.
void BM_DeathToDisconnected(benchmark::State& state) {
  std::vector<std::unique_ptr<ChildPeer>> peers;
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) {
    peers.emplace_back(new ChildPeer(sim_child("death", static_cast<double>(state.range(0)))));
  }
  std::vector<double> ms;
  int never = 0;
  std::size_t next_peer = 0;
  for (auto _ : state) {
    const ChildPeer& peer = *peers.at(next_peer++);
    auto sub = subscribe_to(state, peer.port());
    if (!sub) return;
    auto& h = sub->stream;
    rt::CancellationToken stop;
    std::atomic<bool> flowing{false}, ended{false};
    std::chrono::steady_clock::time_point ended_at;
    std::thread reader([&] {
      for (;;) {
        auto r = h->receiver().blocking_recv(stop);
        if (r.ok()) {
          flowing = true;
          continue;
        }
        if (r.error().is_lagged()) continue;
        if (r.error().is_closed()) {
          ended_at = std::chrono::steady_clock::now();
          ended = true;
        }
        return;
      }
    });
    while (!flowing) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0) / 3));  // anywhere in a period
    const auto killed = std::chrono::steady_clock::now();
    peer.kill();
    while (!ended && std::chrono::steady_clock::now() - killed < 5s) std::this_thread::sleep_for(1ms);
    stop.cancel();
    reader.join();
    const double took = std::chrono::duration<double>((ended ? ended_at : std::chrono::steady_clock::now()) - killed).count();
    state.SetIterationTime(took);
    if (ended) ms.push_back(took * 1e3);
    else ++never;
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
  }
  state.counters["never"] = never;
}
BENCHMARK(BM_DeathToDisconnected)->Arg(1000)->Arg(100)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FrameWriteParse1500(benchmark::State& state) {
  tlink::LinkFrame<> f;
  f.header.msg_type = tlink::msg::STREAM_DATA;
  std::vector<std::uint8_t> payload(1480, 0x33);
  (void)f.set_payload(payload);
  std::array<std::uint8_t, tlink::kMaxFrameLen> out{};
  const auto allocs0 = g_allocs.load();
  for (auto _ : state) {
    auto n = tlink::write_link_frame(f, out);
    auto p = tlink::parse_link_frame(std::span<const std::uint8_t>(out.data(), *n));
    benchmark::DoNotOptimize(p);
  }
  state.counters["allocs_per_iter"] =
      static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetBytesProcessed(state.iterations() * 1500);
}
BENCHMARK(BM_FrameWriteParse1500);

// Peer of the frame benchmark: a plain copy of the same bytes.
void BM_Memcpy1500(benchmark::State& state) {
  std::array<std::uint8_t, 1500> a{}, b{};
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(state.iterations() * 1500);
}
BENCHMARK(BM_Memcpy1500);

}  // namespace
