// Producer cost of an enabled log call into the SDK logger (format the line on
// the caller's thread and hand it to the writer queue without waiting), with
// 1, 4 and 16 producer threads, beside spdlog's async logger writing the same
// lines (same line layout, a file plus a second output, non-blocking overflow
// policy, one worker thread). Also: the writer thread's CPU use when idle.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tovi_core/log.hpp"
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

// The directory both loggers write into (tens of MB in a run): each benchmark empties it on its way
// out, and it is removed when the program ends.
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
// Removes what the loggers wrote. A file a writer still holds open goes from the directory at
// once; its space returns when the program ends.
void empty_bench_dir() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(bench_dir(), ec)) fs::remove_all(e.path(), ec);
}

struct ToviSetup {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::shared_ptr<tovi_sdk::log::LogWriter> writer;
  ToviSetup() {
    writer = std::make_shared<tovi_sdk::log::LogWriter>(
        tovi_sdk::log::LogWriter::Options{bench_dir() / "tovi", null_fd, null_fd, true});
    auto logger = std::make_shared<tovi_sdk::log::SdkLogger>(
        tovi_sdk::log::LogFilter::parse(tovi_sdk::log::default_log_filter(LogLevel::Info)), true, writer);
    tlog::set_sink(logger);
    tlog::set_max_level(LogLevel::Info);
  }
};
ToviSetup& tovi() {
  static ToviSetup* s = new ToviSetup;  // lives to the end: its writer runs to the end
  return *s;
}

void BM_ToviSdkLogger_EnabledCall(benchmark::State& state) {
  (void)tovi();
  int i = 0;
  for (auto _ : state) {
    TOVI_LOG_INFO("tovi_sdk::manager", "device {} sent {} bytes in {} ms", "HX-0001", i, 2.5);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
// After each run (every thread has left its loop): the writer has written what was queued, then
// its files go.
void tovi_teardown(const benchmark::State&) {
  (void)tovi().writer->flush();
  empty_bench_dir();
}
BENCHMARK(BM_ToviSdkLogger_EnabledCall)->Threads(1)->Threads(4)->Threads(16)->Teardown(tovi_teardown);

#ifdef TOVI_BENCH_HAVE_SPDLOG
std::shared_ptr<spdlog::logger> spd() {
  static std::shared_ptr<spdlog::logger>* l = [] {
    spdlog::init_thread_pool(tovi_sdk::log::kLogQueueCapacity, 1);
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>((bench_dir() / "spdlog.log").string());
    auto second = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
    auto logger = std::make_shared<spdlog::async_logger>(
        "bench", spdlog::sinks_init_list{file, second}, spdlog::thread_pool(),
        spdlog::async_overflow_policy::overrun_oldest);
    logger->set_pattern("[%Y-%m-%dT%H:%M:%S %-5l tovi_sdk] %v");
    logger->set_level(spdlog::level::info);
    return new std::shared_ptr<spdlog::logger>(logger);
  }();
  return *l;
}

void BM_Peer_SpdlogAsync_EnabledCall(benchmark::State& state) {
  auto logger = spd();
  int i = 0;
  for (auto _ : state) {
    logger->info("device {} sent {} bytes in {} ms", "HX-0001", i, 2.5);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
void spdlog_teardown(const benchmark::State&) {
  spd()->flush();
  empty_bench_dir();
}
BENCHMARK(BM_Peer_SpdlogAsync_EnabledCall)->Threads(1)->Threads(4)->Threads(16)->Teardown(spdlog_teardown);
#endif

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
  auto& t = tovi();
  for (auto _ : state) {
    TOVI_LOG_INFO("tovi_sdk::manager", "one line before idling");
    (void)t.writer->flush();
    while (!t.writer->parked()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long before = thread_cpu_ticks("tovi-log-writer");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["writer_ticks_per_s"] = static_cast<double>(thread_cpu_ticks("tovi-log-writer") - before);
  }
}
BENCHMARK(BM_ToviSdkLogger_IdleWriterCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->Teardown(tovi_teardown);

}  // namespace
