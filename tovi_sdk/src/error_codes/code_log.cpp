/*
 * Keeps error-code state per device and turns changes in it into log lines. A registry holds codes
 * raised by the SDK, limited to an allowed table of codes and parts, and a process-wide table ties
 * a serial to its current registry and device handle. CodeTracker compares a listed set with its
 * active set and returns Active and Cleared events, holding back a clear where the list may have
 * been cut short. write_code_log_events writes the state lines and then groups reportable codes
 * for the terminal. Table and registry have separate mutexes; change_if_current takes the table's
 * first.
 */
#include "tovi_sdk/error_codes/code_log.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "tovi_core/catalogue/component_catalogue.hpp"
#include "tovi_core/log.hpp"

namespace tovi_sdk::error_codes {

namespace tlog = tovi_core::log;

// ---- SdkCodeRegistry ----

std::string RaiseRefused::message() const {
  if (reason == Reason::UnknownCode) return fmt::format("{:#06x} is not an SDK-raised code", code);
  return fmt::format("{:#06x} may not be raised on part {}", code, component);
}

// The table maps a code to the parts it may be raised on: these two codes, each on parts 20 to 24.
std::shared_ptr<SdkCodeRegistry> SdkCodeRegistry::for_glove() {
  const std::vector<std::uint8_t> fingers{20, 21, 22, 23, 24};
  return std::make_shared<SdkCodeRegistry>(FanOut{{0x0003, fingers}, {0x2001, fingers}});
}

tovi_core::Result<void, RaiseRefused> SdkCodeRegistry::raise(std::uint8_t component, std::uint16_t code) {
  // The allowed table is read without mu_, which guards codes_, so it must not change once the
  // registry is shared between threads.
  const auto row = fan_out_.find(code);
  if (row == fan_out_.end()) return tovi_core::make_err(RaiseRefused{RaiseRefused::Reason::UnknownCode, component, code});
  // The code is checked before the part: 0x0003 on part 5 gives ComponentNotAllowed, while 0x0004
  // on part 20 gives UnknownCode.
  if (std::find(row->second.begin(), row->second.end(), component) == row->second.end()) {
    return tovi_core::make_err(RaiseRefused{RaiseRefused::Reason::ComponentNotAllowed, component, code});
  }
  std::lock_guard lk(mu_);
  codes_[{component, code}] = true;
  return {};
}

// The entry is switched off, not erased, and snapshot filters it out. Clearing a pair that was not
// raised does nothing and adds no entry.
void SdkCodeRegistry::clear(std::uint8_t component, std::uint16_t code) {
  std::lock_guard lk(mu_);
  if (auto it = codes_.find({component, code}); it != codes_.end()) it->second = false;
}

std::vector<ComponentCode> SdkCodeRegistry::snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<ComponentCode> out;
  for (const auto& [c, on] : codes_) {
    if (on) out.push_back(c);
  }
  return out;
}

// ---- the serial table ----

namespace {
struct LogEntry {
  std::shared_ptr<SdkCodeRegistry> reg;
  device::ToviDevice dev;
};
struct LogTable {
  std::mutex mu;
  std::map<std::string, LogEntry> by_serial;
};
LogTable& log_table() {
  static LogTable* t = new LogTable();  // reached from tasks that may outlive static destruction
  return *t;
}
}  // namespace

// A second registration for a serial replaces the first. From then on the old registry fails the
// identity checks in change_if_current and in the two-argument unregister.
void register_error_code_log(const std::string& serial, std::shared_ptr<SdkCodeRegistry> reg,
                             const device::ToviDevice& dev) {
  std::optional<LogEntry> replaced;  // released after the lock
  auto& t = log_table();
  std::lock_guard lk(t.mu);
  auto it = t.by_serial.find(serial);
  if (it != t.by_serial.end()) {
    replaced.emplace(std::move(it->second));
    t.by_serial.erase(it);
  }
  t.by_serial.emplace(serial, LogEntry{std::move(reg), dev});
}

// Null means either that the serial has no entry or that its entry belongs to another device
// handle; the caller cannot tell which.
std::shared_ptr<SdkCodeRegistry> find_error_code_log(const std::string& serial, const device::ToviDevice& dev) {
  auto& t = log_table();
  std::lock_guard lk(t.mu);
  auto it = t.by_serial.find(serial);
  if (it == t.by_serial.end() || !it->second.dev.same_device(dev)) return nullptr;
  return it->second.reg;
}

std::shared_ptr<SdkCodeRegistry> current_error_code_log(const std::string& serial) {
  auto& t = log_table();
  std::lock_guard lk(t.mu);
  auto it = t.by_serial.find(serial);
  return it == t.by_serial.end() ? nullptr : it->second.reg;
}

// The change runs with the table locked, so the registration cannot be swapped halfway through.
// The callback must therefore not call any function here that locks the table: the mutex is not
// recursive. Raising or clearing on the registry is fine, as that uses its own mutex.
bool change_if_current(const std::string& serial, const std::shared_ptr<SdkCodeRegistry>& reg,
                       const std::function<void(SdkCodeRegistry&)>& change) {
  if (!reg) return false;
  auto& t = log_table();
  std::lock_guard lk(t.mu);
  auto it = t.by_serial.find(serial);
  if (it == t.by_serial.end() || it->second.reg != reg) return false;
  change(*reg);
  return true;
}

// The registry comparison keeps a late owner from removing the entry of its successor.
void unregister_error_code_log(const std::string& serial, const std::shared_ptr<SdkCodeRegistry>& reg) {
  // Declared before the lock guard, so it is destroyed after the unlock and the registry and
  // device handle are not released under the table lock.
  std::optional<LogEntry> removed;
  auto& t = log_table();
  std::lock_guard lk(t.mu);
  auto it = t.by_serial.find(serial);
  if (it == t.by_serial.end() || it->second.reg != reg) return;
  removed.emplace(std::move(it->second));
  t.by_serial.erase(it);
}

// Removes whatever is registered for the serial, without asking whose it is.
void unregister_error_code_log(const std::string& serial) {
  std::optional<LogEntry> removed;
  auto& t = log_table();
  std::lock_guard lk(t.mu);
  auto it = t.by_serial.find(serial);
  if (it == t.by_serial.end()) return;
  removed.emplace(std::move(it->second));
  t.by_serial.erase(it);
}

// ---- possibly hidden ----

bool hidden_past_end(const ListedCodes& f, bool truncation, ComponentCode c) {
  // The comparison assumes a list in falling code order and, within one code, rising part order.
  // If the last of 64 or more entries is code 0x2001 on part 3, then 0x1000 on any part and 0x2001
  // on part 5 may be hidden, but 0x2001 on part 2 may not. It needs the order as received, not a
  // sorted copy.
  if (!truncation || f.codes.size() < 64) return false;
  const ComponentCode last = f.codes.back();
  return c.second < last.second || (c.second == last.second && c.first > last.first);
}

bool hidden_in_truncated_component(const ListedCodes& f, ComponentCode c) {
  if (std::find(f.truncated_components.begin(), f.truncated_components.end(), c.first) ==
      f.truncated_components.end()) {
    return false;
  }
  // Codes below the smallest one listed for the part may have been cut off. With 0x3000 and 0x2001
  // listed, 0x1000 may be hidden but 0x2500 is really absent. A part with no listed code gives
  // false.
  std::optional<std::uint16_t> smallest;
  for (const auto& [comp, code] : f.codes) {
    if (comp == c.first && (!smallest || code < *smallest)) smallest = code;
  }
  return smallest && c.second < *smallest;
}

bool possibly_hidden(const ListedCodes& f, bool truncation, ComponentCode c) {
  return hidden_past_end(f, truncation, c) || hidden_in_truncated_component(f, c);
}

// ---- tracker ----

std::vector<CodeEvent> CodeTracker::apply(const ListedCodes& f, bool truncation, bool keep_truncated) {
  // Counts calls, including those that turn out to change nothing.
  ++updates_;
  std::vector<CodeEvent> out;
  // Devices list their codes sorted: then the list is used as it is, and an unchanged list is
  // seen in one pass without touching the set.
  std::vector<ComponentCode> sorted_copy;
  std::span<const ComponentCode> listed = f.codes;
  if (!std::is_sorted(listed.begin(), listed.end())) {
    sorted_copy.assign(f.codes.begin(), f.codes.end());
    std::sort(sorted_copy.begin(), sorted_copy.end());
    listed = sorted_copy;
  }
  {
    // Walks both sequences side by side and stops at the first difference. Active (1,5), (2,7)
    // against listed (1,0), (1,5), (1,5), (2,7) counts as unchanged, because the zero code and the
    // repeat are stepped over.
    auto a = active_.begin();
    auto l = listed.begin();
    while (a != active_.end() && l != listed.end()) {
      if (l->second == 0 || (l != listed.begin() && *l == *(l - 1))) {
        ++l;  // no code, or a repeat
      } else if (*a == *l) {
        ++a;
        ++l;
      } else {
        break;
      }
    }
    while (l != listed.end() && (l->second == 0 || (l != listed.begin() && *l == *(l - 1)))) ++l;
    // Both must be used up: leftover active codes may need clearing, and leftover listed codes are
    // new.
    if (a == active_.end() && l == listed.end()) return out;
  }
  // An active code missing from the list is cleared unless the list may just have hidden it. The
  // per-part test counts only when the caller asks for it with keep_truncated.
  for (auto it = active_.begin(); it != active_.end();) {
    if (std::binary_search(listed.begin(), listed.end(), *it) || hidden_past_end(f, truncation, *it) ||
        (keep_truncated && hidden_in_truncated_component(f, *it))) {
      ++it;
      continue;
    }
    // The event is recorded first because erase invalidates the iterator.
    out.push_back({CodeEvent::Kind::Cleared, it->first, it->second});
    it = active_.erase(it);
  }
  // Goes through the list as received, so Active events follow the device's order and come after
  // the Cleared ones. A failed insert means the code was already active or is repeated.
  for (const auto& c : f.codes) {
    if (c.second == 0) continue;
    if (active_.insert(c).second) out.push_back({CodeEvent::Kind::Active, c.first, c.second});
  }
  return out;
}

// ---- texts ----

std::string glove_component_text(std::uint8_t id) {
  if (const auto* e = tovi_core::catalogue::lookup_glove_component(id)) return std::string(e->label);
  return fmt::format("MODULE_{}", id);
}

std::string hand_component_text(std::uint8_t id) {
  if (id == 0) return "SBOARD";
  // Ids 1 to 25 run five to a finger, fingers counted from 0 and segments from 1: id 8 gives 7 / 5
  // = 1 and 7 % 5 + 1 = 3, so F1S3.
  if (id <= 25) return fmt::format("F{}S{}", (id - 1) / 5, (id - 1) % 5 + 1);
  if (const auto* e = tovi_core::catalogue::lookup_hand_component(id)) return std::string(e->name);
  return fmt::format("NODE_{}", id);
}

std::string history_time_text(std::uint64_t us) {
  // Values below 10^15 microseconds are shown as time since start, larger ones as a UTC date:
  // 1234567 gives uptime+1.234s.
  if (us < 1'000'000'000'000'000ULL) {
    return fmt::format("uptime+{}.{:03}s", us / 1'000'000, (us / 1000) % 1000);
  }
  const std::uint64_t secs = us / 1'000'000;
  const unsigned ms = static_cast<unsigned>((us / 1000) % 1000);
  // Civil date from days since 1970-01-01 (proleptic Gregorian); years past 9999 are no RFC 3339.
  const std::int64_t days = static_cast<std::int64_t>(secs / 86400);
  const std::uint64_t sod = secs % 86400;
  // The shift moves day zero to 1 March of year 0, which puts the leap day at the end of the
  // counted year. Day 11016 gives z = 730484, era 4, doe 146096, yoe 399 and doy 365, then month
  // 2, day 29, and finally year 2000.
  std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still carry the year that began the March before, so they need one more.
  if (m <= 2) ++y;
  if (y > 9999) return fmt::format("{}us", us);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, sod / 3600, (sod / 60) % 60, sod % 60, ms);
}

// ---- writing one update ----

namespace {

// A code whose status is not known counts as a normal code and is therefore still written.
bool test_only(std::uint8_t family, std::uint16_t code) { return is_test_only_code(family, code).value_or(false); }

std::string component_text(std::uint8_t family, std::uint8_t id) {
  return family == kGloveFamily ? glove_component_text(id) : hand_component_text(id);
}

// Decides whether an event also reaches the terminal report. A history entry does so just when it
// is no longer active.
std::optional<ReportKind> report_kind(const LogEvent& e) {
  switch (e.kind) {
    case LogEvent::Kind::Active: return ReportKind::Active;
    case LogEvent::Kind::Cleared: return ReportKind::Cleared;
    case LogEvent::Kind::ActiveBeforePowerOff: return ReportKind::ActiveBeforePowerOff;
    case LogEvent::Kind::History:
      if (!e.active) return ReportKind::EarlierThisPowerCycle;
      return std::nullopt;
    default: return std::nullopt;
  }
}

void write_state_line(std::uint8_t family, std::string_view serial, const LogEvent& e) {
  const bool glove = family == kGloveFamily;
  switch (e.kind) {
    case LogEvent::Kind::StreamAttached:
      if (glove) {
        write_error_code_line(false, kLevelInfo,
                              fmt::format("{} error-code stream attached power_on_s={} fault_free_sec={} last_fall_s={}",
                                          serial, e.power_on_s, e.fault_free_sec, e.last_fall_s));
      } else {
        write_error_code_line(false, kLevelInfo,
                              fmt::format("{} error-code stream attached power_on_total_s={} power_on_s={} "
                                          "fault_free_sec={} fault_rising={} last_fall_s={}",
                                          serial, e.power_on_total_s, e.power_on_s, e.fault_free_sec, e.fault_rising,
                                          e.last_fall_s));
      }
      return;
    case LogEvent::Kind::ActiveBeforePowerOff:
    case LogEvent::Kind::Active: {
      const auto line = error_code_lookup_or_unknown(
          family, serial, component_text(family, e.component), e.component, e.code,
          e.kind == LogEvent::Kind::Active ? "active" : "active_before_power_off");
      // An empty lookup result writes nothing; otherwise the level comes from the lookup and is
      // not fixed as for the other lines.
      if (line) write_error_code_line(true, line->level, line->line);
      return;
    }
    case LogEvent::Kind::Cleared:
      if (test_only(family, e.code)) return;
      write_error_code_line(true, kLevelInfo,
                            fmt::format("{} {} state=cleared error={}({}) component_id={}", serial,
                                        component_text(family, e.component), format_error_code(family, e.component, e.code),
                                        error_code_name(family, e.code), e.component));
      return;
    case LogEvent::Kind::History:
      // Unlike the active case, the test-only check is made here because this line is formatted
      // without the lookup. A last_cleared of 0 is printed as "none" instead of as a time.
      if (test_only(family, e.code)) return;
      write_error_code_line(
          true, kLevelInfo,
          fmt::format("{} {} state=history error={}({}) component_id={} active={} count={} first_active={} "
                      "last_active={} last_cleared={}",
                      serial, component_text(family, e.component), format_error_code(family, e.component, e.code),
                      error_code_name(family, e.code), e.component, e.active, e.count,
                      history_time_text(e.first_active_us), history_time_text(e.last_active_us),
                      e.last_cleared_us == 0 ? std::string("none") : history_time_text(e.last_cleared_us)));
      return;
    case LogEvent::Kind::PowerOffOverflow:
      write_error_code_line(false, kLevelWarn,
                            fmt::format("{} {} more codes were active before power-off but could not be kept", serial,
                                        e.count));
      return;
    case LogEvent::Kind::HistoryFull:
      write_error_code_line(false, kLevelWarn,
                            fmt::format("{} error history full, {} activations of further codes were not summarized",
                                        serial, e.count));
      return;
    case LogEvent::Kind::TableFull:
      write_error_code_line(
          false, kLevelWarn,
          fmt::format("{} {} error activations in the last second were not recorded, device error table full", serial,
                      e.count));
      return;
    case LogEvent::Kind::ActivationsNotListed:
      write_error_code_line(
          false, kLevelWarn,
          fmt::format("{} {} more error activations in the last second were not listed", serial, e.count));
      return;
  }
}

}  // namespace

// State lines are written event by event, before the grouped report. Active events for one code on
// parts 20 and 21 give two state lines but one report item with both parts.
void write_code_log_events(std::uint8_t family, std::string_view serial, std::span<const LogEvent> events) {
  if (events.empty()) return;
  std::vector<ReportedCode> items;
  for (const auto& e : events) {
    write_state_line(family, serial, e);
    const auto kind = report_kind(e);
    if (!kind || test_only(family, e.code)) continue;
    // The linear search keeps items in order of first appearance; the same code under another kind
    // gets its own item.
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const ReportedCode& r) { return r.kind == *kind && r.code == e.code; });
    if (it == items.end()) {
      items.push_back({e.code, *kind, {e.component}});
    } else {
      it->components.push_back(e.component);
    }
  }
  if (items.empty()) return;
  const auto lines = family == kGloveFamily ? glove::error_code_report_lines(serial, items)
                                            : hand::error_code_report_lines(serial, items);
  emit_terminal_lines(lines);
}

namespace hand {
std::optional<LevelLine> still_active_summary(std::string_view serial, std::span<const ComponentCode> active) {
  if (!tlog::level_enabled(tlog::LogLevel::Error)) return std::nullopt;  // nothing would be logged
  // The descending order puts the highest code first in the summary.
  std::map<std::uint16_t, std::vector<std::uint8_t>, std::greater<>> groups;
  for (const auto& [component, code] : active) {
    if (code == 0 || is_test_only_code(code).value_or(false)) continue;
    groups[code].push_back(component);
  }
  if (groups.empty()) return std::nullopt;
  std::string text;
  bool any_error = false;
  for (auto& [code, ids] : groups) {
    // Sorting must come before unique, which removes just neighbouring repeats; a part listed
    // twice then appears once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (!text.empty()) text += ", ";
    text += fmt::format("{} {}", full_error_code(ids, code), error_code_name(code));
    // One error-level code is enough to raise the whole line from warning to error.
    if (display_level_of(catalogue_entry_for(kHandFamily, code)) == kLevelError) any_error = true;
  }
  LevelLine out{any_error ? kLevelError : kLevelWarn, fmt::format("{} still active: {}", serial, text)};
  tlog::write(any_error ? tlog::LogLevel::Error : tlog::LogLevel::Warn, kErrorCodesTarget, out.line);
  return out;
}
}  // namespace hand

}  // namespace tovi_sdk::error_codes
