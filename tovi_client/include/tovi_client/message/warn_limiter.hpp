#pragma once
// Repeated warnings of one kind from one link: a few a second are logged, the rest are counted
// and the count is logged once a second, so a device flooding bad frames cannot flood the log.
// A kind is the warning's format string.
//
//   WarnLimiter limits;
//   limits.warn(kTarget, "Fragment offset mismatch: expected {}, got {}", expected, got);
//   limits.flush(kTarget);   // now and then: logs the counts held back for a second or more

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "tovi_core/log.hpp"

namespace tovi_client::message {

// The interval over which warnings of one kind are counted.
inline constexpr auto kWarningInterval = std::chrono::seconds(1);
// Lines of one kind logged per interval: enough to show the pattern; the rest are only counted.
inline constexpr unsigned kWarningsPerInterval = 5;

class WarnLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  template <class... A>
  void warn(std::string_view target, fmt::format_string<A...> format, A&&... args) {
    if (!tovi_core::log::enabled(tovi_core::log::LogLevel::Warn, target)) return;
    const fmt::string_view text = format;
    const std::string_view kind(text.data(), text.size());
    std::lock_guard lk(mu_);
    Kind& k = kinds_[kind];
    const auto now = Clock::now();
    if (k.logged == 0 || now - k.window_start >= kWarningInterval) {
      if (k.held > 0) log_held(target, k);
      k.window_start = now;
      k.logged = 0;
    }
    if (k.logged >= kWarningsPerInterval) {
      ++k.held;
      return;
    }
    ++k.logged;
    k.last = fmt::format(format, std::forward<A>(args)...);
    tovi_core::log::write(tovi_core::log::LogLevel::Warn, target, k.last);
  }

  // Logs the count of each kind whose warnings were held back for a whole interval.
  void flush(std::string_view target, Clock::time_point now = Clock::now()) {
    std::lock_guard lk(mu_);
    for (auto& [_, k] : kinds_) {
      if (k.held > 0 && now - k.window_start >= kWarningInterval) {
        log_held(target, k);
        k.logged = 0;
      }
    }
  }

 private:
  struct Kind {
    Clock::time_point window_start;
    unsigned logged = 0;
    std::uint64_t held = 0;
    std::string last;  // the last line logged of this kind
  };
  static void log_held(std::string_view target, Kind& k) {
    tovi_core::log::write(tovi_core::log::LogLevel::Warn, target,
                          fmt::format("{} more warnings like this suppressed: {}", k.held, k.last));
    k.held = 0;
  }

  std::mutex mu_;
  std::unordered_map<std::string_view, Kind> kinds_;
};

}  // namespace tovi_client::message
