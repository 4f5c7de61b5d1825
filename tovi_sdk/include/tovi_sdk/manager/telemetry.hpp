#pragma once
// Connection telemetry of the device manager: one context per serial number from registration
// to the first close, and the events the manager reports ("behavior.connect_open",
// "behavior.connect_close", "error.handshake_fail"). Events go to the one sink the telemetry
// uploader installs; without a sink they are dropped.
//
//   set_telemetry_event_sink([](const TelemetryEvent& e) { queue(e); });
//   connection_telemetry_close(sn, DisconnectKind::Timeout);   // at most once per connection

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tovi_client/error.hpp"
#include "tovi_sdk/records/telemetry.hpp"

namespace tovi_sdk::device {
class ToviDevice;
}

namespace tovi_sdk::manager {

using records::telemetry::DisconnectKind;

/// user initiated -> active, heartbeat timeout -> timeout, transport failure and session
/// invalid -> error.
DisconnectKind disconnect_kind_of(tovi_client::DisconnectReason reason) noexcept;

/// True when the variable is "1" or "true" in any ASCII letter case.
bool env_flag_set(const char* name);

struct TelemetryEvent {
  std::string event;   // "behavior.connect_open", "behavior.connect_close", "error.handshake_fail"
  std::string serial;  // empty for a handshake failure
  std::variant<std::monostate, records::telemetry::ConnectClose, records::telemetry::HandshakeFail> payload;
};
using TelemetryEventSink = std::function<void(const TelemetryEvent&)>;
/// Replaces the sink; returns the previous one.
TelemetryEventSink set_telemetry_event_sink(TelemetryEventSink sink);
void track_telemetry_event(TelemetryEvent event);

struct ConnectionContext {
  std::string device_name;
  std::string device_id;  // SHA-256 of the serial number, 64 lower-case hex digits
  std::uint8_t device_type = 0;
  std::string device_side;
  std::string firmware_version;
  std::optional<std::uint8_t> device_mode;
  std::uint64_t sequence = 0;
  bool closed = false;
};
/// The serial's context, if one was registered.
std::optional<ConnectionContext> connection_context(const std::string& serial);

/// Reads "device_mode" (u8): (true, mode), or (false, 0) when it cannot be read.
std::pair<bool, std::uint8_t> read_device_mode(const device::ToviDevice& dev);
void register_connection_context(const std::string& name, const std::string& serial, std::uint8_t device_type,
                                 std::string_view side, std::string_view firmware, bool mode_present, std::uint8_t mode);
void connection_telemetry_open(const std::string& name, const device::ToviDevice& dev);
/// Closes the serial's connection once: later closes do nothing. With a device name, only a
/// connection opened under that name is closed (the link of a connect refused because another
/// name has the serial is no connection of it).
void connection_telemetry_close(const std::string& serial, DisconnectKind kind, std::string_view name = {});
/// While telemetry runs: the device's entries in the error-code telemetry registries (a glove
/// or hand with "hms_codes") and its relays of device-side telemetry.
void enroll_device_telemetry(const device::ToviDevice& dev);
/// Attaches the device's error-code topics to the SDK error-code log.
void attach_error_code_streams(const std::string& name, const device::ToviDevice& dev);
/// Per-serial releases of the manager's cleanup.
void release_serial_diagnostics(const std::string& serial);
void drop_error_code_log(const std::string& serial);
void drop_device_telemetry_source(const std::string& serial);

}  // namespace tovi_sdk::manager
