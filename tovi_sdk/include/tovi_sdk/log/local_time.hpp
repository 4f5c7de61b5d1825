#pragma once
// Local wall-clock stamps for log lines and dated log file names.
//
// A stamp carries the local time as "%Y-%m-%dT%H:%M:%S" and its calendar date.
// now_local() converts the clock once per second per thread, so logging from
// many threads never serialises on the C library's time-zone lock.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tovi_sdk::log {

struct LocalDate {
  std::int32_t year = 0;
  std::uint8_t month = 0;  // 1..12
  std::uint8_t day = 0;    // 1..31

  // year * 10000 + month * 100 + day: ordered like the dates.
  std::int64_t key() const { return std::int64_t{year} * 10000 + month * 100 + day; }
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
  friend auto operator<=>(const LocalDate& a, const LocalDate& b) { return a.key() <=> b.key(); }
};

// "%Y-%m-%d".
std::string format_date(const LocalDate& d);
// Exactly "YYYY-MM-DD" naming a real calendar day; none otherwise.
std::optional<LocalDate> parse_date(std::string_view text);

struct LocalStamp {
  char text[20] = {};  // "YYYY-MM-DDTHH:MM:SS", NUL-terminated
  LocalDate date;
  std::string_view view() const { return {text, 19}; }
};

// The local time of `t` (seconds since the epoch).
LocalStamp local_stamp(std::time_t t);
// The local time now (cached per thread for the current second).
LocalStamp now_local();

}  // namespace tovi_sdk::log
