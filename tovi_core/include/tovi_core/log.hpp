#pragma once
// The logging facade every module writes through; the SDK logger plugs in as the sink.
//
//   TOVI_LOG_INFO("tovi_sdk::manager", "connected to {} in {}", serial, text::debug_duration(d));
//   TOVI_LOG_WARN("tovi_client::transport", "retry {} of {}", n, max);
//   if (log::enabled(LogLevel::Debug, "tovi_sdk::hub")) { ...expensive... }
//
// - Levels: LogLevel 0 Off, 1 Error, 2 Warn, 3 Info, 4 Debug, 5 Trace. A record's target is the
//   writing module's path ("tovi_sdk::manager"); targets ending in "::file_only" or
//   "::terminal_only" are routed by the SDK logger.
// - A call is dropped at once (a relaxed atomic load and one compare, inline, arguments not
//   evaluated) when its level is above the global maximum (set_max_level; Off until a logger
//   is installed). Otherwise the sink's enabled(meta) is asked before anything is formatted;
//   only then is the message formatted (fmt syntax, checked at compile time) and handed to
//   the sink's log(record). The record's views are valid only during that call.
// - Records carry level, target, message, file/line (from the macros) and the full thread
//   name (platform::current_thread_name(), empty when the thread was never named).
// - set_sink() installs the process's sink (nullptr: the silent default). It does not change
//   the maximum level: the installer calls set_max_level with its filter's highest level.
//   Replaced sinks are kept alive until the process ends, so a record that raced with the
//   replacement still reaches a live object.
// - Logging never throws: formatting and sink errors are swallowed.
// - TOVI_LOG_* macros pass file and line; log::log(level, target, fmt, args...) does the same
//   without them; log::write(level, target, text) logs a ready message.
// - At global scope do not alias this namespace as `log` (it collides with ::log from
//   <cmath>); use e.g. `namespace tlog = tovi_core::log;`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace tovi_core::log {

enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "off", "error", "warn", "info", "debug", "trace".
std::string_view level_name(LogLevel l);
// "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_label(LogLevel l);
// The names above, any case; none for anything else.
std::optional<LogLevel> parse_level(std::string_view s);

struct Metadata {
  LogLevel level;
  std::string_view target;
};

struct Record {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  const char* file = nullptr;  // NULL when unknown
  std::uint32_t line = 0;
  std::string_view thread_name;  // empty when the thread has no name of ours

  Metadata metadata() const { return {level, target}; }
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Asked before the message is formatted; may be called from any thread.
  virtual bool enabled(const Metadata& meta) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() {}
};

namespace detail {
inline std::atomic<std::uint8_t> g_max_level{0};
void vlog(LogLevel level, std::string_view target, const char* file, std::uint32_t line, fmt::string_view format,
          fmt::format_args args) noexcept;

template <class... A>
void log_at(LogLevel level, std::string_view target, const char* file, std::uint32_t line,
            fmt::format_string<A...> format, A&&... args) noexcept {
  vlog(level, target, file, line, format, fmt::make_format_args(args...));
}
}  // namespace detail

inline LogLevel max_level() noexcept {
  return static_cast<LogLevel>(detail::g_max_level.load(std::memory_order_relaxed));
}
void set_max_level(LogLevel level) noexcept;

// The inline first check: false for Off and for levels above the maximum.
inline bool level_enabled(LogLevel level) noexcept {
  return static_cast<std::uint8_t>(static_cast<unsigned>(level) - 1u) <
         detail::g_max_level.load(std::memory_order_relaxed);
}

// level_enabled and the sink's answer.
bool enabled(LogLevel level, std::string_view target) noexcept;

void set_sink(std::shared_ptr<Sink> sink);
// The installed sink, or the silent default.
Sink& sink() noexcept;
void flush() noexcept;

// A ready message (no formatting).
void write(LogLevel level, std::string_view target, std::string_view message, const char* file = nullptr,
           std::uint32_t line = 0) noexcept;

template <class... A>
void log(LogLevel level, std::string_view target, fmt::format_string<A...> format, A&&... args) noexcept {
  if (level_enabled(level)) detail::vlog(level, target, nullptr, 0, format, fmt::make_format_args(args...));
}

// For tests and tools: installs a sink and a maximum level, and puts the previous ones back.
class ScopedSink {
 public:
  ScopedSink(std::shared_ptr<Sink> sink, LogLevel max);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
  LogLevel previous_max_;
};

}  // namespace tovi_core::log

#define TOVI_LOG(level, target, ...)                                                       \
  do {                                                                                     \
    if (::tovi_core::log::level_enabled(level))                                            \
      ::tovi_core::log::detail::log_at(level, target, __FILE__, __LINE__, __VA_ARGS__);    \
  } while (0)

#define TOVI_LOG_ERROR(target, ...) TOVI_LOG(::tovi_core::log::LogLevel::Error, target, __VA_ARGS__)
#define TOVI_LOG_WARN(target, ...) TOVI_LOG(::tovi_core::log::LogLevel::Warn, target, __VA_ARGS__)
#define TOVI_LOG_INFO(target, ...) TOVI_LOG(::tovi_core::log::LogLevel::Info, target, __VA_ARGS__)
#define TOVI_LOG_DEBUG(target, ...) TOVI_LOG(::tovi_core::log::LogLevel::Debug, target, __VA_ARGS__)
#define TOVI_LOG_TRACE(target, ...) TOVI_LOG(::tovi_core::log::LogLevel::Trace, target, __VA_ARGS__)
