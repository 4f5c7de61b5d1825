#pragma once
// The error-code streams of a glove and of a second-generation hand: at registration
// attach_error_code_streams starts, on the device's runtime, the glove's error-code log (on
// "hms_codes" and "hms_history", with the SDK's own codes merged in, or every second from the
// SDK's codes alone when the firmware has no "hms_codes"), or the hand's error-code log and its
// period task (the device manager starts the hand's diagnostics after it).
//
//   attach_error_code_streams(serial, dev);         // once per registration
//
// GloveCodeLog and HandCodeLog are the per-frame work of the two tasks (state lines, terminal
// summary, still-active summary, telemetry feeds); a task owns its object.
//
// The device telemetry lies above this area: it hands its feeds over with set_code_telemetry as
// soon as it keeps anything (it starts, or a device's context or feeds are registered). Until
// then the streams feed nothing, as telemetry would take nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovi_core/schemas/generated/hms_codes_frame.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_core/schemas/generated/hms_error_history.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/error_codes/code_log.hpp"

namespace tovi_sdk::error_codes {

using HmsCodesFrame = tovi_core::schemas::generated::hms_codes_frame::HmsCodesFrame;
using HmsErrorHistory = tovi_core::schemas::generated::hms_error_history::HmsErrorHistory;

void attach_error_code_streams(const std::string& serial, const device::ToviDevice& dev);

/// What the device telemetry takes from the error-code streams.
struct CodeTelemetry {
  /// Every "hms_codes" frame as the log used it (the glove's with the SDK's codes merged); `hand`
  /// for the hand's, whose truncated components may hide codes.
  void (*on_frame)(const std::string& serial, std::optional<std::uint64_t> generation, const HmsCodesFrame& f,
                   bool hand) = nullptr;
  /// The generation of the device's telemetry context, none without one.
  std::optional<std::uint64_t> (*generation)(const std::string& serial) = nullptr;
  /// Whether telemetry runs (the hand's period task starts only then).
  bool (*running)() = nullptr;
  /// The hand's period task on "mtbd_periods".
  tovi_core::rt::Task<void> (*period_log)(device::ToviDevice dev, std::string serial,
                                          std::optional<std::uint64_t> generation) = nullptr;
};
/// `feeds` must outlive every stream; set once, a later call replaces it.
void set_code_telemetry(const CodeTelemetry* feeds);

// Top four bits 0x2, and a low byte other than 1 unless the glove's SDK may raise the code.
bool is_error_level_code(std::uint16_t code);

// The glove's fault statistics with the SDK's own faults taken into account.
class GloveFaultStats {
 public:
  // Adjusts fault_rising, last_fall_s and fault_free_sec of `f` (its codes are the device's own).
  void apply(HmsCodesFrame& f, const std::vector<ComponentCode>& sdk_codes);

 private:
  bool seen_ = false, sdk_seen_ = false, sdk_active_prev_ = false, present_prev_ = false;
  std::uint32_t prev_power_on_s_ = 0, sdk_fall_s_ = 0, fall_s_ = 0, held_free_s_ = 0;
};

class GloveCodeLog {
 public:
  GloveCodeLog(std::string serial, std::optional<std::uint64_t> generation, std::shared_ptr<SdkCodeRegistry> reg)
      : serial_(std::move(serial)), label_(device::log_text(serial_)), generation_(generation), reg_(std::move(reg)) {}
  // The decoded history, emitted with the first frame.
  void set_history(const HmsErrorHistory& h);
  // One "hms_codes" frame: returns the merged frame that the lines and telemetry used.
  HmsCodesFrame on_frame(HmsCodesFrame f);
  // One tick without "hms_codes": the SDK's codes are the current codes.
  void on_tick();
  const CodeTracker& tracker() const { return tracker_; }

 private:
  std::string serial_;
  std::string label_;  // the serial number as the lines show it (control characters escaped)
  std::optional<std::uint64_t> generation_;
  std::shared_ptr<SdkCodeRegistry> reg_;
  std::vector<LogEvent> pending_history_;
  bool first_ = true;
  CodeTracker tracker_;
  GloveFaultStats stats_;
};

class HandCodeLog {
 public:
  HandCodeLog(std::string serial, std::optional<std::uint64_t> generation)
      : serial_(std::move(serial)), label_(device::log_text(serial_)), generation_(generation) {}
  void on_frame(const HmsCodesFrame& f);
  const CodeTracker& tracker() const { return tracker_; }

 private:
  std::string serial_;
  std::string label_;  // the serial number as the lines show it (control characters escaped)
  std::optional<std::uint64_t> generation_;
  bool first_ = true;
  CodeTracker tracker_;
};

}  // namespace tovi_sdk::error_codes
