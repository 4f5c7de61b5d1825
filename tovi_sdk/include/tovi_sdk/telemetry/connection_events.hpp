#pragma once
// Connection telemetry: one context per serial number from registration to the first close, and
// the connection events ("behavior.connect_open", "behavior.connect_close",
// "error.handshake_fail"). Events go to the one sink the telemetry uploader installs when it
// starts; without a sink they are dropped.
//
//   set_telemetry_event_sink([](const TelemetryEvent& e) { queue(e); });
//   connection_telemetry_close(sn, DisconnectKind::Timeout);   // at most once per connection

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tovi_sdk/records/telemetry.hpp"

namespace tovi_sdk::telemetry {

using records::telemetry::DisconnectKind;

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

void register_connection_context(const std::string& name, const std::string& serial, std::uint8_t device_type,
                                 std::string_view side, std::string_view firmware, bool mode_present, std::uint8_t mode);
/// Closes the serial's connection once: later closes do nothing. With a device name, only a
/// connection opened under that name is closed (the link of a connect refused because another
/// name has the serial is no connection of it).
void connection_telemetry_close(const std::string& serial, DisconnectKind kind, std::string_view name = {});

}  // namespace tovi_sdk::telemetry
