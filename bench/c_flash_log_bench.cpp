// The flash-log export of a 16 MiB log through the C interface beside a raw loop of the same
// chunk requests (SET "flash_log/chunk_req", GET "flash_log/chunk", 1024 bytes each, appended to
// a file) through the generic C calls, against a simulated hand on 127.0.0.1, in alternating
// rounds. Counters: "export_MiB/s", "raw_MiB/s" (best round each), "ratio" (export / raw) and
// "export_rss_growth_MiB", "raw_rss_growth_MiB" (the largest resident-set growth seen while each
// ran after the first round, sampled every 2 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tovi/tovi.h"
#include "tovi_core/platform/files.hpp"
#include "tovi_sim/flash_log.hpp"
#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 9;

// TOVI_BENCH_FLASH_ENTRIES, TOVI_BENCH_FLASH_ROUNDS: a smaller log or fewer rounds for a quick look.
std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs f while sampling the resident set; the seconds it took and the largest growth.
template <class F>
std::pair<double, double> timed_with_rss(F f) {
  const std::size_t base = rss_bytes();
  std::atomic<bool> done{false};
  std::size_t peak = base;
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, rss_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto t0 = Clock::now();
  const bool ok = f();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  return {ok ? secs : -1.0, static_cast<double>(peak - base) / (1024.0 * 1024.0)};
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The bytes of a raw byte record (a varint length, then the bytes): where they start.
std::size_t record_start(const std::uint8_t* p, std::size_t len) {
  std::size_t i = 0;
  while (i < len && (p[i] & 0x80) != 0) ++i;
  return i + 1;
}

bool raw_loop(ToviDevice* dev, const std::string& path) {
  std::uint8_t* head = nullptr;
  std::size_t head_len = 0;
  if (tovi_dev_get(dev, "flash_log/head", &head, &head_len) != TOVI_OK) return false;
  const std::size_t at = record_start(head, head_len);
  if (head_len < at + 8) {
    tovi_buffer_free(head, head_len);
    return false;
  }
  std::uint32_t sid = 0, count = 0;
  for (int i = 0; i < 4; ++i) {
    sid |= std::uint32_t{head[at + i]} << (8 * i);
    count |= std::uint32_t{head[at + 4 + i]} << (8 * i);
  }
  tovi_buffer_free(head, head_len);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = true;
  for (std::uint32_t off = 0; ok && off < count; off += 1024) {
    std::vector<std::uint8_t> req;
    put_le(req, sid, 4);
    put_le(req, off, 4);
    put_le(req, std::min<std::uint32_t>(1024, count - off), 2);
    std::uint8_t* chunk = nullptr;
    std::size_t len = 0;
    ok = tovi_dev_set(dev, "flash_log/chunk_req", req.data(), req.size()) == TOVI_OK &&
         tovi_dev_get(dev, "flash_log/chunk", &chunk, &len) == TOVI_OK;
    // Status, sid, offset, length, then the data.
    const std::size_t data = record_start(chunk, len) + 11;
    ok = ok && len > data && chunk[data - 11] == 1;
    if (ok) ok = std::fwrite(chunk + data, 1, len - data, out) == len - data;
    tovi_buffer_free(chunk, len);
  }
  std::fclose(out);
  return ok;
}

void BM_FlashLogExport16MiBBesideRawLoop(benchmark::State& state) {
  auto dir = tovi_core::platform::PrivateTempDir::create("tovi-bench-flash-");
  if (!dir) {
    state.SkipWithError("no temporary directory");
    return;
  }
  setenv("HOME", dir->path().c_str(), 1);
  tovi_sim::ManagerGloveOptions mo;
  mo.device_type = 2;
  tovi_sim::SimConfig cfg;
  cfg.serial = "FLBENCH000000001";
  cfg.keep_log = false;  // the simulator's own request log would grow with every chunk
  tovi_sim::apply_manager_glove_profile(cfg, mo);
  tovi_sim::FlashLogOptions fo;
  fo.protocol = tovi_sim::FlashLogProtocol::Chunk;
  fo.entries = env_or("TOVI_BENCH_FLASH_ENTRIES", 345000);  // about 15.8 MiB, under the 16 MiB cap
  auto log = tovi_sim::add_flash_log(cfg, fo);
  const double mib = static_cast<double>(log->snapshot().size()) / (1024.0 * 1024.0);
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  ToviConnectOptions o;
  tovi_connect_options_default(&o);
  o.auto_time_sync = 0;
  o.zenoh_fallback = 0;
  ToviConnectTarget t{};
  t.kind = TOVI_TARGET_KIND_ADDR;
  const std::string address = sim.udp_address();
  t.value = address.c_str();
  ToviDevice* dev = nullptr;
  if (tovi_connect(&t, "benchflash", &o, &dev) != TOVI_OK) {
    state.SkipWithError(tovi_last_error());
    return;
  }
  const std::string out_dir = (dir->path() / "out").string();
  for (auto _ : state) {
    double best_e = 1e18, best_r = 1e18, rss_e = 0, rss_r = 0;
    const int rounds = static_cast<int>(env_or("TOVI_BENCH_FLASH_ROUNDS", kRounds));
    for (int i = 0; i < rounds; ++i) {
      auto e = timed_with_rss([&] {
        ToviFlashLogExport rec{};
        const bool ok = tovi_hand_2_export_flash_logs(dev, out_dir.c_str(), &rec) == TOVI_OK;
        if (ok) std::filesystem::remove(rec.path);
        tovi_hand_2_flash_log_export_free(&rec);
        return ok;
      });
      auto r = timed_with_rss([&] { return raw_loop(dev, (dir->path() / "raw.bin").string()); });
      if (e.first < 0 || r.first < 0) {
        state.SkipWithError(tovi_last_error());
        break;
      }
      best_e = std::min(best_e, e.first);
      best_r = std::min(best_r, r.first);
      if (i > 0 || rounds == 1) {  // the first round also pays the process's one-time growth
        rss_e = std::max(rss_e, e.second);
        rss_r = std::max(rss_r, r.second);
      }
    }
    state.counters["log_MiB"] = mib;
    state.counters["export_MiB/s"] = mib / best_e;
    state.counters["raw_MiB/s"] = mib / best_r;
    state.counters["ratio"] = best_r / best_e;
    state.counters["export_rss_growth_MiB"] = rss_e;
    state.counters["raw_rss_growth_MiB"] = rss_r;
  }
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

}  // namespace

BENCHMARK(BM_FlashLogExport16MiBBesideRawLoop)->Iterations(1)->Unit(benchmark::kMillisecond);
