// Device log capture, defmt decoding and the firmware ELF download, each beside its peer:
//   - capture of text frames at 20,000 frames/s from a simulated device (none may be dropped):
//     process CPU per frame above a drain-only subscriber of the same stream, beside a bare
//     send_device_log_frame loop at the same pace (counter "cpu_ns_per_frame", "dropped");
//   - one 64-byte defmt record decoded against the fixture firmware's table;
//   - a 32 MiB ELF fetched by the ELF manager (temporary file, size cap, table check, rename)
//     beside bare libcurl GETs of the same URL into a file (peer 1) and discarding the body
//     (peer 2); the service is a separate tovi-sim process, so "rss_growth_mib" is the
//     manager's own.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tovi_client/connections/connect.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_sdk/background_task/background_task.hpp"
#include "tovi_sdk/firmware/defmt.hpp"
#include "tovi_sdk/firmware/elf_manager.hpp"
#include "tovi_sdk/log/file_writer.hpp"
#include "tovi_sim/defmt_frames.hpp"
#include "tovi_sim/sim_device.hpp"

#ifndef TOVI_SIM_EXE
#error "TOVI_SIM_EXE: the tovi-sim executable"
#endif

namespace bt = tovi_sdk::background_task;
namespace fw = tovi_sdk::firmware;
namespace df = tovi_sim::defmt;
using namespace std::chrono_literals;

namespace {

// User plus system time of the whole process, all threads together. The simulated device runs in
// this process too, so its share is in each reading and has to be subtracted by comparing passes.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The peak resident size, not the current one: it never falls when memory is freed, so a
// difference of two readings shows only growth beyond the earlier peak. Linux gives it in KiB.
long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

constexpr int kFrames = 20000;

// Calls f kFrames times at 20,000 per second: 20 calls, then a sleep to the next millisecond.
template <class F>
void paced(F&& f) {
  // Each deadline is counted from this one start, so a late wake-up does not add up: the following
  // bursts run without sleeping until the schedule is met again. 20,000 calls make 1,000 bursts,
  // hence about one second.
  const auto t0 = std::chrono::steady_clock::now();
  for (int ms = 0; ms < kFrames / 20; ++ms) {
    for (int k = 0; k < 20; ++k) f();
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms + 1));
  }
}

tovi_client::connections::ClientManager& registry() {
  // Allocated once and never deleted, so no destructor runs for it at process exit, when other
  // static objects may already be gone.
  static auto* r = new tovi_client::connections::ClientManager();
  return *r;
}

void BM_CaptureTextFrames20kPerSecond(benchmark::State& state) {
  auto dir = tovi_core::platform::PrivateTempDir::create("tovi-bench-").value();
  tovi_sim::SimConfig cfg;
  // The process id keeps the serials of two simultaneous runs apart. The serial is also the key
  // under which the capture state is looked up and the capture is stopped.
  cfg.serial = "BNCH" + std::to_string(::getpid());
  cfg.stream_rate_hz = 0;
  tovi_sim::add_device_log_resources(cfg, std::vector<std::uint8_t>{1});
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  tovi_client::device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto client = tovi_client::connections::connect_address("bench", sim.udp_address(), o, registry()).value();
  const auto frame = tovi_sim::text_log_sample(1, 2, "bench", std::string(60, 'x'));
  // Bytes that one frame takes in the capture file: 10, plus the frame without its first 11 bytes.
  // A frame of 91 bytes would take 90, so 20,000 of them would make a file of 1,800,000 bytes. The
  // drop count below divides by this value, so it must follow any change of the file layout.
  const auto filed_bytes = std::uint64_t{10} + frame.size() - 11;
  double capture_cpu = 0, drain_cpu = 0, bare_cpu = 0;
  std::uint64_t dropped = 0;
  int pass = 0;
  for (auto _ : state) {
    // Drain-only subscriber: the transport's own cost.
    {
      auto s = client.subscribe_raw("log").value();
      std::atomic<int> got{0};
      std::thread drain([&] {
        // Ends after kFrames frames or after 500 ms without one, so the join below returns even
        // when frames were lost.
        while (got < kFrames) {
          if (s.recv_for(500ms)) ++got;
          else break;
        }
      });
      while (sim.active_streams().empty()) std::this_thread::sleep_for(1ms);
      // Read only after the stream is active, so that the cost of subscribing stays out of the
      // figure.
      const double c0 = cpu_seconds();
      const auto id = sim.active_streams().front();
      paced([&] { sim.emit_stream(id, frame, 0); });
      // The join comes before the second clock reading so that the work of receiving the last
      // frames is counted as well.
      drain.join();
      drain_cpu += cpu_seconds() - c0;
    }
    while (!sim.active_streams().empty()) std::this_thread::sleep_for(1ms);
    // The capture, filing into a fresh directory.
    ++pass;
    auto st = bt::device_log_state_for(cfg.serial);
    // A directory of its own for each pass, so the file measured below holds the frames of this
    // pass alone.
    st->set_settings({dir.path() / std::to_string(pass), 1});
    bt::start_device_log(client, "bench", st);
    while (sim.active_streams().empty()) std::this_thread::sleep_for(1ms);
    const double c1 = cpu_seconds();
    const auto id = sim.active_streams().front();
    paced([&] { sim.emit_stream(id, frame, 0); });
    while (st->replay().empty() || st->replay().back().timestamp != 1) std::this_thread::sleep_for(1ms);
    (void)tovi_sdk::log::file_writer::flush_device_log_writer(10s);
    // Read after the flush, so that writing the queued frames counts towards the capture. The file
    // size below needs the same order, or frames still on their way to the disk would count as
    // dropped.
    capture_cpu += cpu_seconds() - c1;
    const auto path = tovi_sdk::log::file_writer::device_log_file_path(dir.path() / std::to_string(pass),
                                                                      tovi_sdk::log::now_local().date, true);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // Whole records in the file are subtracted from the frames sent: a size worth 19,990 records
    // adds 10, and a record cut short counts as dropped. If the size cannot be read, all 20,000
    // count as dropped.
    dropped += kFrames - (ec ? 0 : size / filed_bytes);
    bt::stop_device_log(cfg.serial);
    while (!sim.active_streams().empty()) std::this_thread::sleep_for(1ms);
    // Bare writer loop at the same pace.
    const auto bare_path = dir.path() / "bare.bin";
    // Leaves out the same 11 leading bytes as filed_bytes, so the bare loop hands the writer a
    // payload of the size that the capture files.
    const std::span<const std::uint8_t> payload(frame.data() + 11, frame.size() - 11);
    const double c2 = cpu_seconds();
    std::uint64_t bare_dropped = 0;
    paced([&] {
      if (!tovi_sdk::log::file_writer::send_device_log_frame(bare_path, 1, payload)) ++bare_dropped;
    });
    (void)tovi_sdk::log::file_writer::flush_device_log_writer(10s);
    bare_cpu += cpu_seconds() - c2;
    benchmark::DoNotOptimize(bare_dropped);
  }
  const double n = static_cast<double>(state.iterations()) * kFrames;
  // Both passes emit the same frames at the same pace, so subtracting the drain pass removes the
  // cost of simulator and transport. Over three iterations (60,000 frames), 0.9 s of capture and
  // 0.3 s of drain give 10,000 ns per frame.
  state.counters["capture_cpu_ns_per_frame"] = (capture_cpu - drain_cpu) / n * 1e9;
  state.counters["transport_cpu_ns_per_frame"] = drain_cpu / n * 1e9;
  state.counters["bare_send_cpu_ns_per_frame"] = bare_cpu / n * 1e9;
  state.counters["dropped"] = static_cast<double>(dropped);
  (void)registry().disconnect("bench", tovi_client::DisconnectReason::UserInitiated);
  sim.stop();
}
BENCHMARK(BM_CaptureTextFrames20kPerSecond)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DefmtDecode64ByteRecord(benchmark::State& state) {
  // Static, because the library may call this function several times while it looks for an
  // iteration count; the table is loaded on the first call only.
  static const auto table = fw::load_device_log_table(tovi_sim::defmt_fixture_elf(false)).value();
  const auto rec = df::record(df::kName, 123456, df::cat({df::str(std::string(48, 'n')), df::index(df::kGloveStr)}));
  // The benchmark's name promises this size. After SkipWithError the loop below does not run, so
  // no time is reported for a record of another length.
  if (rec.size() != 64) state.SkipWithError("record is not 64 bytes");
  for (auto _ : state) {
    auto r = fw::decode_device_log_frame(table, rec);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DefmtDecode64ByteRecord);

void BM_DefmtDecode58ByteHexRecord(benchmark::State& state) {
  static const auto table = fw::load_device_log_table(tovi_sim::defmt_fixture_elf(false)).value();
  const auto rec = df::record(df::kPayload48, 1, std::vector<std::uint8_t>(48, 0xA5));
  for (auto _ : state) {
    auto r = fw::decode_device_log_frame(table, rec);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DefmtDecode58ByteHexRecord);

// tovi-sim --firmware-service in a child process, serving a 32 MiB ELF.
struct ServiceProcess {
  // Starts the child with its standard output on a pipe and blocks until the first line arrives,
  // from which it takes the service's URL.
  ServiceProcess() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      execl(TOVI_SIM_EXE, TOVI_SIM_EXE, "--firmware-service", "BIG1:1.0.0:big", "--elf-size", "33554432", nullptr);
      // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied from
      // the parent, which must not run or be flushed twice.
      _exit(127);
    }
    // The parent must give up its copy of the write end: otherwise a child that dies before
    // printing would never cause an end of file, and fgets would wait forever.
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    char line[256] = {0};
    if (!fgets(line, sizeof line, f)) throw std::runtime_error("tovi-sim did not start");
    fclose(f);
    std::string l(line);
    url = l.substr(l.find("http://"));
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  }
  ~ServiceProcess() {
    // The wait after the signal reaps the child, so no zombie is left and the service has ended
    // when the destructor returns.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  std::string url;
};

std::size_t discard(char*, std::size_t s, std::size_t n, void*) { return s * n; }
// libcurl expects the number of bytes taken and fails the transfer on any other value. fwrite
// returns items, hence the factor s; a short write, as on a full disk, thus ends in a failed
// download.
std::size_t to_file(char* d, std::size_t s, std::size_t n, void* f) { return std::fwrite(d, s, n, static_cast<FILE*>(f)) * s; }

void BM_ElfDownload32MiB(benchmark::State& state) {
  // Declared first and so destroyed last: the service outlives the manager that downloads from it.
  ServiceProcess svc;
  auto dir = tovi_core::platform::PrivateTempDir::create("tovi-bench-elf-").value();
  fw::ElfManagerSettings s;
  s.base_url = svc.url;
  s.cache_dir = dir.path();
  auto m = fw::ElfManager::create(s);
  tovi_core::rt::CancellationToken token;
  const auto mode = state.range(0);  // 0 the manager, 1 bare libcurl into a file, 2 bare libcurl discarding
  const auto bare_file = dir.path() / "bare.elf";
  const long rss0 = max_rss_kib();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    if (mode != 0) {
      CURL* c = curl_easy_init();
      FILE* f = mode == 1 ? std::fopen(bare_file.c_str(), "wb") : nullptr;
      // libcurl copies string options, so the temporary string may end with this statement.
      curl_easy_setopt(c, CURLOPT_URL, (svc.url + "/v1/firmwares/big/elf").c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, f ? &to_file : &discard);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
      if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("bare download failed");
      curl_easy_cleanup(c);
      // Closed inside the timed part, since the last buffered bytes are written here and belong to
      // the cost of a download into a file.
      if (f) std::fclose(f);
      state.PauseTiming();
      std::filesystem::remove(bare_file);
      state.ResumeTiming();
    } else {
      // The result has two layers: an empty outer one means the fetch was cancelled, and an inner
      // one without a value carries the error.
      auto r = m.fetch_firmware_elf("BIG1", "1.0.0", token);
      if (!r || !*r) {
        state.SkipWithError(r ? r->error().to_string().c_str() : "cancelled");
        break;
      }
      state.PauseTiming();
      // The fetched file is deleted outside the timing. Left in the cache directory, it could
      // answer the next fetch without a download.
      std::filesystem::remove(**r);
      state.ResumeTiming();
    }
    // 32 shifted left by 20 is 33,554,432, the --elf-size given to the service; the two must
    // change together, or the reported throughput is wrong.
    bytes += 32ull << 20;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["rss_growth_mib"] = static_cast<double>(max_rss_kib() - rss0) / 1024.0;
}
// The manager runs first. The peak resident size never falls, so a bare download run before it
// could raise the peak and hide part of the manager's growth.
BENCHMARK(BM_ElfDownload32MiB)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"peer"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
