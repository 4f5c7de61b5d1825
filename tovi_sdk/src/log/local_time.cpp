/*
 * Formats and parses calendar dates and produces local time stamps as text together with their
 * date. Stamps are written digit by digit into a fixed buffer, and now_local keeps the latest one
 * per thread, so repeated calls within a second skip the conversion.
 */
#include "tovi_sdk/log/local_time.hpp"

#include <chrono>
#include <cstdio>
#include <type_traits>

#include <fmt/format.h>

#include "tovi_core/platform/system.hpp"

namespace tovi_sdk::log {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Does no checking of its own; parse_date has already made sure these positions hold digits.
int digits(std::string_view s, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}
// Writes exactly two digits, so 7 becomes "07". Expects 0 to 99.
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + (v / 10) % 10);
  p[1] = static_cast<char>('0' + v % 10);
}
}  // namespace

std::string format_date(const LocalDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::optional<LocalDate> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) continue;
    if (!is_digit(s[i])) return std::nullopt;
  }
  const int y = digits(s, 0, 4);
  const int m = digits(s, 5, 2);
  const int d = digits(s, 8, 2);
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // The digits alone can still name a day that does not exist, such as day 30 of month 2; the
  // calendar check refuses it.
  if (!ymd.ok()) return std::nullopt;
  return LocalDate{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

LocalStamp local_stamp(std::time_t t) {
  LocalStamp s;
  std::tm tm{};
  if (!tovi_core::platform::local_time(t, tm)) tm = std::tm{};
  const int year = tm.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    s.text[0] = static_cast<char>('0' + year / 1000);
    s.text[1] = static_cast<char>('0' + (year / 100) % 10);
    s.text[2] = static_cast<char>('0' + (year / 10) % 10);
    s.text[3] = static_cast<char>('0' + year % 10);
  } else {
    // A year that does not fit four digits is clamped in the text only; `date` below keeps the
    // real one. The terminator this puts at index 4 is overwritten by the dash.
    std::snprintf(s.text, 5, "%04d", year < 0 ? 0 : 9999);
  }
  s.text[4] = '-';
  put2(s.text + 5, tm.tm_mon + 1);
  s.text[7] = '-';
  put2(s.text + 8, tm.tm_mday);
  s.text[10] = 'T';
  put2(s.text + 11, tm.tm_hour);
  s.text[13] = ':';
  put2(s.text + 14, tm.tm_min);
  s.text[16] = ':';
  put2(s.text + 17, tm.tm_sec);
  s.text[19] = '\0';
  s.date = LocalDate{year, static_cast<std::uint8_t>(tm.tm_mon + 1), static_cast<std::uint8_t>(tm.tm_mday)};
  return s;
}

// The cache belongs to the thread, so no lock is needed. The initial -1 makes the first call
// convert. A time zone change shows up once the second changes.
LocalStamp now_local() {
  struct Cache {
    std::time_t second = -1;
    LocalStamp stamp;
  };
  // Nothing to destroy: the exit handlers log on the exiting thread after the C library destroyed
  // its thread-local objects (thread_exit.hpp).
  static_assert(std::is_trivially_destructible_v<Cache>);
  thread_local Cache cache;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cache.second) {
    cache.stamp = local_stamp(now);
    cache.second = now;
  }
  return cache.stamp;
}

}  // namespace tovi_sdk::log
