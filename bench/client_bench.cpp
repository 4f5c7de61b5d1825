// Device client: discovery scan time against 0, 1 and 8 simulated devices, and connect time
// against the simulator (the client manager's full connect beside the bare link session open).
//
// 0 and 1 devices run on loopback. 8 devices run in network namespaces the benchmark creates
// (a bridge in a host namespace, one namespace per device); without root that case is skipped.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "tovi_client/connections/connect.hpp"
#include "tovi_client/discovery/discovery.hpp"
#include "tovi_sim/capability_pages.hpp"
#include "tovi_sim/glove.hpp"
#include "tovi_sim/sim_device.hpp"

using namespace tovi_client;

namespace {

// The connect benchmarks below all pass these options, so their times are taken with the same
// settings and with no interval set for automatic time sync.
device::ConnectOptions quiet() {
  device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  return o;
}

// Replaces the interface lookup with a fixed list holding lo alone and leaves USB out, so the
// result does not depend on the machine's network cards.
discovery::DiscoverySettings loopback(std::uint16_t port) {
  discovery::DiscoverySettings s;
  s.usb = false;
  s.broadcast_address = "127.0.0.1";
  s.port = port;
  s.list_interfaces = [] {
    return std::optional(std::vector<discovery::LocalInterface>{discovery::LocalInterface{"lo", "127.0.0.1"}});
  };
  return s;
}

void BM_ScanLoopback(benchmark::State& state) {
  std::unique_ptr<tovi_sim::SimDevice> sim;
  std::uint16_t port = 9;  // discard: nothing answers
  if (state.range(0) == 1) {
    tovi_sim::SimConfig cfg;
    // Configured as 0, so the port to scan is read back from the simulator after start().
    cfg.discover_port = 0;
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    port = sim->discover_port();
  }
  const auto s = loopback(port);
  std::size_t found = 0;
  for (auto _ : state) found = discovery::scan(s).size();
  state.counters["devices"] = static_cast<double>(found);
}
BENCHMARK(BM_ScanLoopback)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// True only when the command exits with status 0. The redirection is appended to the text, so pass
// one simple command: in a sequence it would silence just the last one.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs f inside namespace ns and returns its result. setns moves only the calling thread, so the
// work goes to a thread of its own and the benchmark thread keeps its namespace. get() waits for f
// and rethrows what it threw.
template <class F>
auto in_netns(const std::string& ns, F f) {
  return std::async(std::launch::async, [ns, f = std::move(f)]() mutable {
           const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
           ::close(fd);
           return f();
         })
      .get();
}

void BM_ScanEightInNetns(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  // The process id in the names keeps two simultaneous runs from colliding.
  const std::string p = "tovi-bscan-" + std::to_string(::getpid());
  const std::string host = p + "-h";
  std::vector<std::string> all{host};
  bool ok = run("ip netns add " + host) && run("ip -n " + host + " link add br0 type bridge") &&
            run("ip -n " + host + " addr add 10.78.0.1/24 dev br0") && run("ip -n " + host + " link set br0 up");
  for (int i = 0; ok && i < 8; ++i) {
    const std::string ns = p + "-d" + std::to_string(i), n = std::to_string(i);
    // Listed before it is created, so the cleanup loop also covers a namespace whose setup stopped
    // halfway. Once a command fails, && and the loop condition skip the remaining ones.
    all.push_back(ns);
    ok = run("ip netns add " + ns) &&
         run("ip -n " + host + " link add h" + n + " type veth peer name d" + n + " netns " + ns) &&
         run("ip -n " + host + " link set h" + n + " master br0") && run("ip -n " + host + " link set h" + n + " up") &&
         run("ip -n " + ns + " addr add 10.78.0." + std::to_string(i + 2) + "/24 dev d" + n) &&
         run("ip -n " + ns + " link set d" + n + " up");
  }
  std::vector<std::unique_ptr<tovi_sim::SimDevice>> sims;
  if (ok) {
    for (int i = 0; i < 8; ++i) {
      // Entry 0 of all is the host, hence i + 1. Sockets opened and threads started by start()
      // belong to the device's namespace even after the helper thread has ended.
      sims.push_back(in_netns(all[static_cast<std::size_t>(i) + 1], [i] {
        tovi_sim::SimConfig cfg;
        cfg.bind_ip = "0.0.0.0";
        cfg.udp_port = discovery::kDiscoveryPort;
        cfg.serial = "BENCH0000000000" + std::to_string(i);
        auto s = std::make_unique<tovi_sim::SimDevice>(cfg);
        s->start();
        return s;
      }));
    }
  }
  std::size_t found = 0;
  if (!ok) {
    state.SkipWithError("ip netns / bridge unavailable");
  } else {
    for (auto _ : state) {
      // Each timed pass also includes starting the helper thread and switching its namespace.
      found = in_netns(host, [] {
        discovery::DiscoverySettings s;
        s.usb = false;
        return discovery::scan(s).size();
      });
    }
  }
  state.counters["devices"] = static_cast<double>(found);
  // The simulators go first: deleting a namespace's name does not free it while threads or sockets
  // still use it.
  sims.clear();
  for (const auto& n : all) run("ip netns del " + n);
}
// Wall time is needed here, because the scan runs on another thread and the benchmark thread's CPU
// time would miss it.
BENCHMARK(BM_ScanEightInNetns)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ConnectAddress(benchmark::State& state) {
  tovi_sim::SimConfig cfg;
  tovi_sim::apply_glove_profile(cfg);
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  // One manager serves every pass under the same name, so each connection is dropped, off the
  // clock, before the next is made.
  connections::ClientManager reg;
  for (auto _ : state) {
    auto c = connections::connect_address("bench", sim.udp_address(), quiet(), reg);
    if (!c) {
      state.SkipWithError(c.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    (void)reg.disconnect("bench", DisconnectReason::UserInitiated);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectAddress)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Peer: the bare link session open (DISCOVER, HELLO, time sync) without negotiation.
void BM_SessionOpen(benchmark::State& state) {
  tovi_sim::SimConfig cfg;
  tovi_sim::apply_glove_profile(cfg);
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  for (auto _ : state) {
    auto s = device::DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim.udp_address(), std::nullopt),
                                                               quiet());
    if (!s) {
      state.SkipWithError(s.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    (void)(*s)->disconnect();
    // The clock is running again when s goes out of scope, so its destruction is counted in the
    // measured time.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SessionOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// A device declaring exactly the capability the client accepts (1024 resources on 64 nodes, 65,536
// records) beside a small one (16 on 4): connect time, and the process's peak RSS after the runs.
void BM_ConnectAtTheCapabilityCap(benchmark::State& state) {
  tovi_sim::SimDevice sim(tovi_sim::declaring(static_cast<std::size_t>(state.range(0)),
                                              static_cast<std::size_t>(state.range(1))));
  sim.start();
  for (auto _ : state) {
    // A fresh manager for each pass; building and destroying it falls inside the timed part.
    connections::ClientManager reg;
    auto dc = connections::connect_address("cap", sim.udp_address(), quiet(), reg);
    if (!dc) {
      state.SkipWithError(dc.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    (void)reg.disconnect("cap", DisconnectReason::UserInitiated);
    state.ResumeTiming();
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, so 204800 becomes 200 MiB. It is the peak of the whole process
  // so far, including the simulator and earlier benchmarks, and never goes down.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
// The small device is registered first: after the large one, its peak reading could not fall below
// the large one's.
BENCHMARK(BM_ConnectAtTheCapabilityCap)
    ->Args({16, 4})
    ->Args({1024, 64})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
