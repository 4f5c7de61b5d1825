#pragma once
// Connection telemetry of the device manager: the events it reports ("behavior.connect_open",
// "behavior.connect_close", "error.handshake_fail") and the contexts of its connections
// (telemetry/connection_events.hpp), opened from a connected device.
//
//   connection_telemetry_open(name, dev);                     // at registration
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
#include "tovi_sdk/telemetry/connection_events.hpp"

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

using telemetry::connection_context;
using telemetry::connection_telemetry_close;
using telemetry::ConnectionContext;
using telemetry::register_connection_context;
using telemetry::set_telemetry_event_sink;
using telemetry::track_telemetry_event;
using telemetry::TelemetryEvent;
using telemetry::TelemetryEventSink;

/// Reads "device_mode" (u8): (true, mode), or (false, 0) when it cannot be read.
std::pair<bool, std::uint8_t> read_device_mode(const device::ToviDevice& dev);
void connection_telemetry_open(const std::string& name, const device::ToviDevice& dev);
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
