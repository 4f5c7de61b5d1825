// The benchmarks scripts/bench --windows runs on Linux and, cross-built, under wine, against the
// same peers (platform_peer, a Linux process on 127.0.0.1) named by the environment:
//   TOVI_BENCH_LINK=127.0.0.1:PORT, TOVI_BENCH_ZENOH=tcp/127.0.0.1:PORT,
//   TOVI_BENCH_UDP_ECHO=127.0.0.1:PORT, TOVI_BENCH_TCP_ECHO=127.0.0.1:PORT,
//   TOVI_BENCH_UDP_STREAM=127.0.0.1:PORT.
// Rows (counter):
//   BM_LinkGetRoundTrip    a link GET of 16 bytes, request to reply (p50_us)
//   BM_StreamCpuPerFrame   a subscribed 256-byte device stream read by a plain thread: the
//                          process's CPU time per frame the library took in (cpu_us_per_frame)
//   BM_ZenohPutSub         a 64-byte put on bench/ping until the peer's republished sample on
//                          bench/pong reaches our subscriber (p50_us)
// and the systems' own socket calls beside them, through Asio's blocking calls (no library code):
// BM_RawUdpEcho (24 bytes) and BM_RawTcpPingPong (64 bytes), both p50_us, and
// BM_RawStreamCpuPerFrame, the device's stream frames (the same sizes and pacing, from the peer's
// udp_stream) taken by a plain loop of blocking receives: the process's CPU time per frame.
// Under wine part of a system call's work is done by the wine server, a process of its own: with
// TOVI_BENCH_SERVER_STAT naming its /proc/PID/stat file (as a path of this program's system) and
// TOVI_BENCH_SERVER_HZ the tick rate of that file, the stream rows also report the server's CPU
// time per frame (server_cpu_us_per_frame).
#include <benchmark/benchmark.h>

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tovi_client/device/session.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "tovi_core/platform/net.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"

namespace {

using namespace std::chrono_literals;
namespace rt = tovi_core::rt;
using Clock = std::chrono::steady_clock;

// Each iteration's wall time, reported as the median (counter p50_us); a failed call ends the
// benchmark with an error. (The other benchmarks' round_trip.hpp forks its peers: POSIX only.)
template <class F>
void timed_round_trips(benchmark::State& state, F&& call) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!call()) {
      state.SkipWithError("request failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (us.empty()) return;
  std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}

// The peer named by `var`, or none (the benchmark skipped).
std::optional<std::string> peer(benchmark::State& state, const char* var) {
  const char* v = std::getenv(var);
  if (!v || !*v) {
    state.SkipWithError((std::string(var) + " is not set (scripts/bench --windows sets it)").c_str());
    return std::nullopt;
  }
  return std::string(v);
}

asio::ip::udp::endpoint udp_endpoint(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  return {asio::ip::make_address(host_port.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(host_port.substr(colon + 1)))};
}

// The CPU time (user and system) of the process whose stat file TOVI_BENCH_SERVER_STAT names, in
// seconds; none without it.
std::optional<double> server_cpu_s() {
  const char* path = std::getenv("TOVI_BENCH_SERVER_STAT");
  const char* hz = std::getenv("TOVI_BENCH_SERVER_HZ");
  if (!path || !*path) return std::nullopt;
  std::ifstream f(path);
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  const auto close = line.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15: user and system ticks
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  const double ticks = hz && *hz ? std::atof(hz) : 100.0;
  return (utime + stime) / ticks;
}

// Per-frame figures of a stream row: frames_per_iter (the script divides the CPU time by it) and,
// when the server's time is known, server_cpu_us_per_frame.
void stream_counters(benchmark::State& state, double frames, std::optional<double> server_before) {
  state.counters["frames_per_iter"] = benchmark::Counter(frames, benchmark::Counter::kAvgIterations);
  const auto server_after = server_cpu_s();
  if (server_before && server_after && frames > 0) {
    state.counters["server_cpu_us_per_frame"] = (*server_after - *server_before) * 1e6 / frames;
  }
}

std::unique_ptr<tovi_client::device::DeviceSession> link_session(benchmark::State& state) {
  auto addr = peer(state, "TOVI_BENCH_LINK");
  if (!addr) return nullptr;
  tovi_client::device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto s = tovi_client::device::DeviceSession::create_protocol_connection(
      tovi_client::DiscoveredDevice::udp(*addr, std::nullopt), o);
  if (!s.ok()) {
    state.SkipWithError(s.error().to_string().c_str());
    return nullptr;
  }
  return std::move(s.value());
}

void BM_LinkGetRoundTrip(benchmark::State& state) {
  auto s = link_session(state);
  if (!s) return;
  timed_round_trips(state, [&] { return s->get(0x10, 0).ok(); });
}
BENCHMARK(BM_LinkGetRoundTrip)->UseRealTime()->MinTime(1.0);

// One iteration: 2000 frames, or what arrives within 2 s. Frames the receiver skipped as lagged
// were taken in by the library too: they count.
void BM_StreamCpuPerFrame(benchmark::State& state) {
  auto s = link_session(state);
  if (!s) return;
  auto h = s->subscribe(0x10, 0, "bench/stream");
  if (!h.ok()) {
    state.SkipWithError(h.error().to_string().c_str());
    return;
  }
  auto& rx = h.value().receiver();
  std::uint64_t frames = 0, lagged = 0;
  // The stream runs before the first figure.
  (void)rt::block_on([&]() -> rt::Task<void> { (void)co_await rt::timeout(2s, rx.recv()); }());
  const auto server_before = server_cpu_s();
  for (auto _ : state) {
    auto batch = [&]() -> rt::Task<void> {
      for (std::uint64_t got = 0; got < 2000;) {
        auto r = co_await rx.recv();
        if (!r.ok()) {
          if (r.error().kind == rt::broadcast::RecvError::Kind::Lagged) {
            lagged += r.error().lagged;
            got += r.error().lagged;
            continue;
          }
          co_return;
        }
        ++frames;
        ++got;
      }
    };
    rt::block_on([&]() -> rt::Task<void> { (void)co_await rt::timeout(2s, batch()); }());
  }
  stream_counters(state, static_cast<double>(frames + lagged), server_before);
  state.counters["lagged"] = static_cast<double>(lagged);
}
BENCHMARK(BM_StreamCpuPerFrame)->MeasureProcessCPUTime()->UseRealTime()->Iterations(20);

// The floor of the row above: the same frames, each taken by one blocking receive (on Windows a
// plain WSARecv on a blocking socket), nothing else done with them. One iteration: 2000 frames.
void BM_RawStreamCpuPerFrame(benchmark::State& state) {
  auto addr = peer(state, "TOVI_BENCH_UDP_STREAM");
  if (!addr) return;
  namespace platform = tovi_core::platform;
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  (void)platform::set_receive_buffer(s.native_handle(), 4 << 20);  // as the link transport's
  const auto source = udp_endpoint(*addr);
  asio::error_code ec;
  s.send_to(asio::buffer(std::string_view("start")), source, 0, ec);
  std::vector<std::uint8_t> buf(2048);
  if (ec || !platform::socket_wait_readable(s.native_handle(), 2000)) {
    state.SkipWithError("the peer's stream did not start");
    return;
  }
  // The stream runs before the first figure.
  for (int i = 0; i < 2000 && !ec; ++i) (void)s.receive(asio::buffer(buf), 0, ec);
  std::uint64_t frames = 0;
  const auto server_before = server_cpu_s();
  for (auto _ : state) {
    for (int i = 0; i < 2000 && !ec; ++i) {
      (void)s.receive(asio::buffer(buf), 0, ec);
      ++frames;
    }
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  stream_counters(state, static_cast<double>(frames), server_before);
  s.send_to(asio::buffer(std::string_view("stop")), source, 0, ec);
}
BENCHMARK(BM_RawStreamCpuPerFrame)->MeasureProcessCPUTime()->UseRealTime()->Iterations(20);

struct Signal {
  std::atomic<std::uint64_t> n{0};
  std::uint64_t count() const { return n.load(std::memory_order_acquire); }
  bool wait_above(std::uint64_t v, std::chrono::milliseconds t) {
    const auto deadline = Clock::now() + t;
    for (unsigned i = 0;; ++i) {
      if (count() > v) return true;
      if ((i & 1023) == 1023) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
      }
    }
  }
};

void BM_ZenohPutSub(benchmark::State& state) {
  auto ep = peer(state, "TOVI_BENCH_ZENOH");
  if (!ep) return;
  using namespace tovi_client::zenoh;
  Config c;
  c.mode = Mode::Client;
  c.connect = {*ep};
  c.threads = 1;
  auto s = Session::open(c);
  if (!s) {
    state.SkipWithError("the Zenoh session did not open");
    return;
  }
  Signal pong;
  auto sub = s->declare_subscriber("bench/pong", [&](const Sample&) { pong.n.fetch_add(1, std::memory_order_acq_rel); });
  if (!sub) {
    state.SkipWithError("no subscriber");
    return;
  }
  auto pub = s->declare_publisher("bench/ping").value();
  const Bytes payload(64, 0x5a);
  // Until the peer's subscriber and ours are known on both sides.
  for (int i = 0; i < 200; ++i) {
    (void)pub.put(payload);
    if (pong.wait_above(0, 20ms)) break;
  }
  std::this_thread::sleep_for(50ms);
  timed_round_trips(state, [&] {
    const auto before = pong.count();
    (void)pub.put(payload);
    return pong.wait_above(before, 2s);
  });
}
BENCHMARK(BM_ZenohPutSub)->UseRealTime()->MinTime(1.0);

void BM_RawUdpEcho(benchmark::State& state) {
  auto addr = peer(state, "TOVI_BENCH_UDP_ECHO");
  if (!addr) return;
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.connect(udp_endpoint(*addr));
  std::vector<std::uint8_t> msg(24, 0x57), back(2048);
  timed_round_trips(state, [&] {
    asio::error_code ec;
    s.send(asio::buffer(msg), 0, ec);
    return !ec && s.receive(asio::buffer(back), 0, ec) == msg.size() && !ec;
  });
}
BENCHMARK(BM_RawUdpEcho)->UseRealTime()->MinTime(1.0);

void BM_RawTcpPingPong(benchmark::State& state) {
  auto addr = peer(state, "TOVI_BENCH_TCP_ECHO");
  if (!addr) return;
  const auto u = udp_endpoint(*addr);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({u.address(), u.port()}, ec);
  if (ec) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  s.set_option(asio::ip::tcp::no_delay(true));
  std::vector<std::uint8_t> buf(64, 'x');
  timed_round_trips(state, [&] {
    asio::error_code e;
    asio::write(s, asio::buffer(buf), e);
    if (e) return false;
    asio::read(s, asio::buffer(buf), e);
    return !e;
  });
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime()->MinTime(1.0);

}  // namespace
