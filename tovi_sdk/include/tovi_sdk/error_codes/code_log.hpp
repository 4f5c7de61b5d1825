#pragma once
// The pieces the per-device error-code log tasks share: the SDK's own codes of a glove, the
// process-wide table that finds them by serial number, the tracker of active codes with its
// possibly-hidden rules, the texts of components and times, and the writer of one update's
// events (state lines, then the terminal summary).
//
//   auto reg = SdkCodeRegistry::for_glove();
//   register_error_code_log(serial, reg, dev);
//   if (auto r = find_error_code_log(serial, dev)) (void)r->raise(21, 0x0003);   // per finger
//   CodeTracker t;  auto changes = t.apply(listed, truncated, &frame_hidden);
//
// SdkCodeRegistry and the serial table are safe from any thread; a tracker belongs to one task.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/result.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/error_codes/history.hpp"

namespace tovi_sdk::error_codes {

// ---- the SDK's own codes of a glove ----

struct RaiseRefused {
  enum class Reason : std::uint8_t { UnknownCode, ComponentNotAllowed };
  Reason reason;
  std::uint8_t component;
  std::uint16_t code;
  // "0x0005 is not an SDK-raised code" / "0x0003 may not be raised on part 19"
  std::string message() const;
  friend bool operator==(const RaiseRefused&, const RaiseRefused&) = default;
};

class SdkCodeRegistry {
 public:
  // code -> the components it may be raised on; a code without a row may not be raised.
  using FanOut = std::map<std::uint16_t, std::vector<std::uint8_t>>;
  explicit SdkCodeRegistry(FanOut fan_out) : fan_out_(std::move(fan_out)) {}
  // Codes 0x0003 and 0x2001, each on the five finger components 20..24.
  static std::shared_ptr<SdkCodeRegistry> for_glove();

  tovi_core::Result<void, RaiseRefused> raise(std::uint8_t component, std::uint16_t code);
  void clear(std::uint8_t component, std::uint16_t code);
  // The active pairs, by component, then code.
  std::vector<ComponentCode> snapshot() const;

 private:
  const FanOut fan_out_;
  mutable std::mutex mu_;
  std::map<ComponentCode, bool> codes_;
};

// The serial's registry (replacing an earlier one) and the device it belongs to.
void register_error_code_log(const std::string& serial, std::shared_ptr<SdkCodeRegistry> reg,
                             const device::ToviDevice& dev);
// The registry of the serial when it belongs to this device object; null otherwise.
std::shared_ptr<SdkCodeRegistry> find_error_code_log(const std::string& serial, const device::ToviDevice& dev);
// The serial's registry as it is now, whatever device object it belongs to (a task captures it at
// its start, so that a later connection's registry never gets that task's codes); null without one.
std::shared_ptr<SdkCodeRegistry> current_error_code_log(const std::string& serial);
// Runs `change` on `reg` under the serial table's lock only while `reg` is still the serial's
// registry (a task holding a replaced or removed one changes nothing); false otherwise.
bool change_if_current(const std::string& serial, const std::shared_ptr<SdkCodeRegistry>& reg,
                       const std::function<void(SdkCodeRegistry&)>& change);
// Removes the serial's entry only while it is still `reg` (a task of an earlier connection
// leaves a newer one alone).
void unregister_error_code_log(const std::string& serial, const std::shared_ptr<SdkCodeRegistry>& reg);
// Removes the serial's entry whatever it is.
void unregister_error_code_log(const std::string& serial);

// ---- possibly hidden codes ----

// What a frame says about the completeness of its list.
struct ListedCodes {
  std::span<const ComponentCode> codes;
  std::span<const std::uint8_t> truncated_components;
};
// Rule 1: the list was cut at 64 or more entries and the pair sorts after its last entry.
bool hidden_past_end(const ListedCodes& f, bool truncation, ComponentCode c);
// Rule 2: the pair's component is listed as truncated, has codes in the frame, and the code is
// smaller than the smallest of them.
bool hidden_in_truncated_component(const ListedCodes& f, ComponentCode c);
// Either rule.
bool possibly_hidden(const ListedCodes& f, bool truncation, ComponentCode c);

// ---- the tracker ----

class CodeTracker {
 public:
  // One update: the Cleared changes (in set order), then the Active ones (in list order).
  // A code hidden by rule 1 (with `truncation`) stays without a change; with `keep_truncated`
  // rule 2 does the same for a code that would be cleared.
  std::vector<CodeEvent> apply(const ListedCodes& f, bool truncation, bool keep_truncated);
  const std::set<ComponentCode>& active() const { return active_; }
  std::uint32_t updates() const { return updates_; }
  // Whether this update is due a still-active summary (a non-zero multiple of 10).
  bool summary_due() const { return updates_ != 0 && updates_ % 10 == 0; }

 private:
  std::set<ComponentCode> active_;
  std::uint32_t updates_ = 0;
};

// ---- texts ----

// Glove: the component table's label, else "MODULE_{id}".
std::string glove_component_text(std::uint8_t id);
// Hand: 0 "SBOARD", 1..25 "F{finger}S{segment}", else the table's name, else "NODE_{id}".
std::string hand_component_text(std::uint8_t id);
// Below 10^15 µs "uptime+S.mmms"; else the UTC time "2025-03-01T08:15:30.250Z"; "{t}us" when
// the time cannot be a date.
std::string history_time_text(std::uint64_t us);

// ---- events of one update ----

struct LogEvent {
  enum class Kind : std::uint8_t {
    StreamAttached,
    ActiveBeforePowerOff,
    PowerOffOverflow,
    History,
    HistoryFull,
    Active,
    Cleared,
    TableFull,              // glove
    ActivationsNotListed,   // hand
  };
  Kind kind;
  std::uint8_t component = 0;
  std::uint16_t code = 0;
  std::uint32_t count = 0;  // PowerOffOverflow, HistoryFull, TableFull, ActivationsNotListed, History
  // StreamAttached
  bool fault_rising = false;
  std::uint32_t power_on_total_s = 0, power_on_s = 0, fault_free_sec = 0, last_fall_s = 0;
  // History
  std::uint64_t first_active_us = 0, last_active_us = 0, last_cleared_us = 0;
  bool active = false;
};

inline LogEvent code_event(LogEvent::Kind k, ComponentCode c) {
  LogEvent e{k};
  e.component = c.first;
  e.code = c.second;
  return e;
}

// The (file only, level, line) writes of the events, in order, followed by the terminal summary.
// Family 0x11 writes the glove forms, 0x01 the hand forms.
void write_code_log_events(std::uint8_t family, std::string_view serial, std::span<const LogEvent> events);

namespace hand {
// "{serial} still active: E-01-03/05-2101 Name, ..." (largest code first); error when a code's
// display level is error, else warn; test-only and zero codes skipped; none when nothing is left.
std::optional<LevelLine> still_active_summary(std::string_view serial, std::span<const ComponentCode> active);
}  // namespace hand

}  // namespace tovi_sdk::error_codes
