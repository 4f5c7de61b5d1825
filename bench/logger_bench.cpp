// Producer cost of an enabled log call into the SDK logger (format the line on
// the caller's thread and hand it to the writer queue without waiting), with
// 1, 4 and 16 producer threads, beside spdlog's async logger writing the same
// lines (same line layout, a file plus a second output, non-blocking overflow
// policy, one worker thread). Each run has a logger and a day's file of its
// own and writes 300,000 lines in all, within the SDK log's daily bound.
// Also: the writer thread's CPU use when idle.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tovi_core/log.hpp"
#include "tovi_sdk/log/log_sink.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"

#ifdef TOVI_BENCH_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace fs = std::filesystem;
namespace tlog = tovi_core::log;
using tovi_sdk::log::LogLevel;

namespace {

// Every run of a benchmark (each thread count, each repetition) writes into a directory of its
// own, through a writer of its own, so its lines go into a day's file of their own; and it writes
// kRunLines lines in all (spread over its threads), at most about 18 MB of lines of some 60 bytes,
// within the 32 MiB a day's file of the SDK log holds. Past that bound the SDK writer leaves each
// further line of the day out of its file, while spdlog beside it writes every one: the rows would
// no longer compare like for like.
constexpr std::int64_t kRunLines = 300'000;
constexpr int kRepetitions = 5;

// The directory the runs write into, removed when the program ends.
struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("tovi-logger-bench-" + std::to_string(::getpid()));
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
const fs::path& bench_dir() {
  static const BenchDir dir;
  return dir.path;
}
// A new directory for the next run.
fs::path fresh_run_dir() {
  static int runs = 0;
  fs::path dir = bench_dir() / ("run-" + std::to_string(++runs));
  fs::create_directories(dir);
  return dir;
}
// What a run wrote: said on standard error when a file of it reached the SDK log's daily bound
// (its lines would have been left out from there), then removed.
void end_run_dir(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    if (e.file_size(ec) + tovi_sdk::log::kSdkLogNoteBytes >= tovi_sdk::log::kSdkLogDayBytes)
      std::fprintf(stderr, "logger bench: %s reached the SDK log's daily bound; the rows do not compare\n",
                   e.path().string().c_str());
  }
  fs::remove_all(dir, ec);
}

const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

// The SDK logger of the current run.
struct ToviRun {
  fs::path dir;
  std::shared_ptr<tovi_sdk::log::LogWriter> writer;
};
ToviRun& tovi() {
  static ToviRun run;
  return run;
}
void tovi_setup(const benchmark::State&) {
  auto& run = tovi();
  run.dir = fresh_run_dir();
  run.writer = std::make_shared<tovi_sdk::log::LogWriter>(
      tovi_sdk::log::LogWriter::Options{run.dir / "tovi", null_fd, null_fd, true});
  auto logger = std::make_shared<tovi_sdk::log::SdkLogger>(
      tovi_sdk::log::LogFilter::parse(tovi_sdk::log::default_log_filter(LogLevel::Info)), true, run.writer);
  tlog::set_sink(logger);
  tlog::set_max_level(LogLevel::Info);
}
// After each run (every thread has left its loop): the writer writes what was queued and ends,
// then its files go.
void tovi_teardown(const benchmark::State&) {
  auto& run = tovi();
  (void)run.writer->flush();
  tlog::set_sink(nullptr);
  run.writer->close();
  run.writer.reset();
  end_run_dir(run.dir);
}

void BM_ToviSdkLogger_EnabledCall(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    TOVI_LOG_INFO("tovi_sdk::manager", "device {} sent {} bytes in {} ms", "HX-0001", i, 2.5);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

#ifdef TOVI_BENCH_HAVE_SPDLOG
// spdlog's async logger of the current run, with a worker thread of its own.
struct SpdlogRun {
  fs::path dir;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::logger> logger;
};
SpdlogRun& spd() {
  static SpdlogRun run;
  return run;
}
void spdlog_setup(const benchmark::State&) {
  auto& run = spd();
  run.dir = fresh_run_dir();
  run.pool = std::make_shared<spdlog::details::thread_pool>(tovi_sdk::log::kLogQueueCapacity, 1);
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>((run.dir / "spdlog.log").string());
  auto second = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
  run.logger = std::make_shared<spdlog::async_logger>("bench", spdlog::sinks_init_list{file, second}, run.pool,
                                                      spdlog::async_overflow_policy::overrun_oldest);
  run.logger->set_pattern("[%Y-%m-%dT%H:%M:%S %-5l tovi_sdk] %v");
  run.logger->set_level(spdlog::level::info);
}
// The worker writes what was queued before it ends with its pool.
void spdlog_teardown(const benchmark::State&) {
  auto& run = spd();
  run.logger->flush();
  run.logger.reset();
  run.pool.reset();
  end_run_dir(run.dir);
}

void BM_Peer_SpdlogAsync_EnabledCall(benchmark::State& state) {
  auto& logger = *spd().logger;
  int i = 0;
  for (auto _ : state) {
    logger.info("device {} sent {} bytes in {} ms", "HX-0001", i, 2.5);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
#endif

// Each thread count's runs write kRunLines lines in all.
[[maybe_unused]] const bool registered = [] {
  for (int threads : {1, 4, 16}) {
    benchmark::RegisterBenchmark("BM_ToviSdkLogger_EnabledCall", BM_ToviSdkLogger_EnabledCall)
        ->Threads(threads)
        ->Iterations(kRunLines / threads)
        ->Repetitions(kRepetitions)
        ->Setup(tovi_setup)
        ->Teardown(tovi_teardown);
#ifdef TOVI_BENCH_HAVE_SPDLOG
    benchmark::RegisterBenchmark("BM_Peer_SpdlogAsync_EnabledCall", BM_Peer_SpdlogAsync_EnabledCall)
        ->Threads(threads)
        ->Iterations(kRunLines / threads)
        ->Repetitions(kRepetitions)
        ->Setup(spdlog_setup)
        ->Teardown(spdlog_teardown);
#endif
  }
  return true;
}();

long thread_cpu_ticks(const std::string& comm) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream c(e.path() / "comm");
    std::string name;
    std::getline(c, name);
    if (name != comm) continue;
    std::ifstream in(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(f);
    }
    return ticks;
  }
  return -1;
}

// CPU ticks (1/100 s) the idle writer thread uses over one second.
void BM_ToviSdkLogger_IdleWriterCpu(benchmark::State& state) {
  auto& writer = *tovi().writer;
  for (auto _ : state) {
    TOVI_LOG_INFO("tovi_sdk::manager", "one line before idling");
    (void)writer.flush();
    while (!writer.parked()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long before = thread_cpu_ticks("tovi-log-writer");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["writer_ticks_per_s"] = static_cast<double>(thread_cpu_ticks("tovi-log-writer") - before);
  }
}
BENCHMARK(BM_ToviSdkLogger_IdleWriterCpu)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->Setup(tovi_setup)
    ->Teardown(tovi_teardown);

}  // namespace
