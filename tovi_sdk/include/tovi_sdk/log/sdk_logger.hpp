#pragma once
// The SDK logger: the process's one sink behind the tovi_core::log facade.
//
//   sdk_logger_init(LogLevel::Info);   // once, from tovi_init
//   TOVI_LOG_WARN("tovi_sdk::manager", "lost {}", serial);
//   shutdown_logger();                 // from tovi_shutdown: flush, at most 1 s per writer
//
// A record passes the level directives (the TOVI_LOG environment variable, or
// the default string of the init level), is formatted on the calling thread
// as "[2026-01-05T10:11:12 WARN  tovi_sdk] text\n" and offered, without ever
// blocking, to a 2048-slot queue; a full queue drops the line and counts it.
// The writer thread "tovi-log-writer" takes batches of up to 1024 lines, echoes
// them to standard error and appends them to the daily file (log_sink.hpp),
// reports dropped lines as "logging sink overloaded: N message(s) dropped",
// and after 50 idle polls of 1 ms blocks until the next line arrives. Past the
// day's bound of the file (log_sink.hpp) lines are left out of the file (not
// of the terminal) and counted; a report of dropped lines left out counts its
// N lines.
// A target ending in "::file_only" skips the terminal, one ending in
// "::terminal_only" skips the file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tovi_core/log.hpp"
#include "tovi_sdk/log/local_time.hpp"
#include "tovi_sdk/log/log_sink.hpp"

namespace tovi_sdk::log {

using tovi_core::log::LogLevel;

// The environment variable whose directives replace the default filter.
inline constexpr const char* kLogFilterEnv = "TOVI_LOG";
inline constexpr std::size_t kLogQueueCapacity = 2048;
inline constexpr std::size_t kLogBatchMax = 1024;
inline constexpr int kLogIdlePolls = 50;

enum class LogRoute : std::uint8_t { Both = 0, FileOnly = 1, TerminalOnly = 2 };
LogRoute route_of_target(std::string_view target) noexcept;

// "off", "error", ..., "trace".
std::string_view log_level_name(LogLevel level) noexcept;
// The default directive string of an init level, e.g. for Info:
// "info,zenoh=warn,zenoh_transport=warn,zenoh_link=warn,uhlc=off,
//  zenoh::net::routing::dispatcher::pubsub=off,zenoh::net::runtime::orchestrator=error"
std::string default_log_filter(LogLevel level);

// Level directives: comma-separated entries, each a bare level (the default
// for every target) or "target=level". A bare word that is not a level names
// a target at trace. The longest directive target that the record's target
// starts with decides; otherwise the bare level does. Without a bare level the
// default is error for an empty string and off otherwise. Entries with an
// unknown level are ignored, a later entry for a target replaces an earlier
// one, and blanks around names and levels are ignored.
class LogFilter {
 public:
  static LogFilter parse(std::string_view directives);
  LogLevel level_for(std::string_view target) const noexcept;
  bool enabled(LogLevel level, std::string_view target) const noexcept;
  // The highest level any directive admits.
  LogLevel max_level() const noexcept;

  struct Directive {
    std::string target;  // empty for the default
    LogLevel level;
  };
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
  LogLevel default_level_ = LogLevel::Error;
};

// True for the transport's close notices about peers other than port 7447
// (see the implementation for the exact shape).
bool filter_log_noise(std::string_view target, std::string_view message) noexcept;

// Appends "[{time} {LEVEL:5} tovi_sdk] {message}\n" to out.
void format_log_line(std::string& out, std::string_view time, LogLevel level, std::string_view message);
std::string format_log_line(std::string_view time, LogLevel level, std::string_view message);
// "[{time} WARN  tovi_sdk] logging sink overloaded: {n} message(s) dropped\n"
std::string overload_report_line(std::uint64_t n, std::string_view time);

// The writer queue, the dropped-line counter and the writer thread with its
// file sink and terminal. One instance lives for the whole process once the
// logger is installed; tests and benchmarks make their own.
class LogWriter {
 public:
  struct Options {
    std::filesystem::path dir;  // the logs directory
    int terminal_fd = 2;        // the terminal echo
    int notice_fd = 2;          // the sink's failure notices
    bool start = true;          // start the thread at once
    std::uint64_t day_bytes = kSdkLogDayBytes;  // the bound of a day's file
  };
  explicit LogWriter(Options options);
  // Closes the queue and waits for the thread (which drains and flushes).
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Starts "tovi-log-writer"; false (with the notice on the notice fd) when
  // the thread cannot be started, after which every line only counts as
  // dropped. Calling it again does nothing.
  bool start();
  // Offers a line without waiting; a full or closed queue counts it dropped.
  // Empty lines are ignored.
  void offer(LogRoute route, const LocalDate& date, std::string_view line) noexcept;
  // Queues a flush request and waits for its acknowledgement, all within
  // `timeout`. False when given up.
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(1)) noexcept;
  // Ends the thread after it has written what is queued (tests, benchmarks).
  void close() noexcept;

  std::uint64_t dropped_pending() const noexcept;
  std::size_t queued() const noexcept;
  // True while the writer thread is blocked waiting for lines (idle).
  bool parked() const noexcept;

 private:
  struct Impl;
  void run() noexcept;

  Options options_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> failed_{false};
};

// The facade sink: filter, noise filter and the writer.
class SdkLogger final : public tovi_core::log::Sink {
 public:
  SdkLogger(LogFilter filter, bool noise_filter, std::shared_ptr<LogWriter> writer);
  bool enabled(const tovi_core::log::Metadata& meta) const override;
  void log(const tovi_core::log::Record& record) override;
  const LogFilter& filter() const { return filter_; }

 private:
  LogFilter filter_;
  bool noise_filter_;
  std::shared_ptr<LogWriter> writer_;
};

// Installs the logger once per process (later calls change nothing): opens
// today's file, starts the writer, sets the facade's maximum level, prunes
// old SDK logs and logs the file path and the library version at info.
void sdk_logger_init(LogLevel level);
// Whether sdk_logger_init has completed in this process.
bool sdk_logger_installed() noexcept;
// The build-information text, "TOVI_SDK_GIT_COMMIT=" and the 40 lower-case hexadecimal digits
// of the revision the library was built from (all zeros when the build had no git checkout);
// it stands whole in the library's binary. The start-up line shows the first 8 of the digits.
std::string_view build_info_text() noexcept;
// The 40 digits of build_info_text() (its characters 20 to 59).
std::string_view build_commit() noexcept;
// Flushes the log writer, then what set_shutdown_flush registered (the error-history writer),
// each within 1 s.
void shutdown_logger() noexcept;
// The flush shutdown_logger runs after the log writer's: set by a writer that starts on top of
// the log (the error history, when its thread starts). nullptr clears it.
using ShutdownFlush = void (*)() noexcept;
void set_shutdown_flush(ShutdownFlush flush) noexcept;

}  // namespace tovi_sdk::log
