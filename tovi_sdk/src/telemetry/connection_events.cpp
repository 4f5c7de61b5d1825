/*
 * Keeps one connection record per device serial and passes connection events to a replaceable
 * sink. Registering stores the device's details and then sends the open event, so the sink can
 * already look the record up by serial. Closing marks the record and sends the close event at most
 * once per registration. The sink and the records have separate mutexes, and neither is held while
 * the sink runs.
 */
#include "tovi_sdk/telemetry/connection_events.hpp"

#include <map>
#include <mutex>
#include <span>

#include "tovi_core/log.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"

namespace tovi_sdk::telemetry {

namespace {
// The device manager's log target: these lines are about its connections.
constexpr const char* kManagerTarget = "tovi_sdk::manager";
using device::log_text;

struct Sink {
  std::mutex mu;
  TelemetryEventSink fn;
};
Sink& sink() {
  static Sink* s = new Sink();  // used by tasks that may outlive static destruction
  return *s;
}

struct Contexts {
  std::mutex mu;
  std::map<std::string, ConnectionContext> by_serial;
  std::uint64_t next_sequence = 1;
};
Contexts& contexts() {
  static Contexts* c = new Contexts();
  return *c;
}
}  // namespace

TelemetryEventSink set_telemetry_event_sink(TelemetryEventSink fn) {
  auto& s = sink();
  std::lock_guard lk(s.mu);
  // After the swap fn holds the former sink, which goes back to the caller.
  std::swap(s.fn, fn);
  return fn;
}

void track_telemetry_event(TelemetryEvent event) {
  TelemetryEventSink fn;
  {
    auto& s = sink();
    std::lock_guard lk(s.mu);
    // The copy lets the sink run unlocked, so it may itself call set_telemetry_event_sink or
    // track_telemetry_event without a deadlock.
    fn = s.fn;
  }
  if (fn) fn(event);
}

std::optional<ConnectionContext> connection_context(const std::string& serial) {
  auto& c = contexts();
  std::lock_guard lk(c.mu);
  auto it = c.by_serial.find(serial);
  if (it == c.by_serial.end()) return std::nullopt;
  return it->second;
}

void register_connection_context(const std::string& name, const std::string& serial, std::uint8_t device_type,
                                 std::string_view side, std::string_view firmware, bool mode_present, std::uint8_t mode) {
  if (device_type == 0 || side.empty() || firmware.empty()) {
    TOVI_LOG_WARN(kManagerTarget,
                  "Telemetry: 设备 '{}' 的连接上下文不完整 (device_type={}, device_side='{}', firmware_version='{}')，"
                  "connect_open 将缺少这些公共字段",
                  log_text(name), device_type, log_text(side), log_text(firmware));
  }
  ConnectionContext ctx;
  ctx.device_name = name;
  // The id is a digest of the serial; the serial itself is not put into the context.
  ctx.device_id = tovi_tactile_calibrator::sha256_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size()));
  ctx.device_type = device_type;
  ctx.device_side = std::string(side);
  ctx.firmware_version = std::string(firmware);
  if (mode_present) ctx.device_mode = mode;
  {
    auto& c = contexts();
    std::lock_guard lk(c.mu);
    ctx.sequence = c.next_sequence++;
    // A reconnect replaces the old record together with its closed mark.
    c.by_serial.insert_or_assign(serial, std::move(ctx));
  }
  track_telemetry_event({"behavior.connect_open", serial, std::monostate{}});
}

void connection_telemetry_close(const std::string& serial, DisconnectKind kind, std::string_view name) {
  {
    auto& c = contexts();
    std::lock_guard lk(c.mu);
    auto it = c.by_serial.find(serial);
    if (it == c.by_serial.end() || it->second.closed) return;
    // A caller that passes a name closes the record just when it still belongs to that name; an
    // empty name matches whatever is registered.
    if (!name.empty() && it->second.device_name != name) return;
    it->second.closed = true;
  }
  // The device-side collectors' reports are sent here once they are part of this build.
  track_telemetry_event({"behavior.connect_close", serial, records::telemetry::ConnectClose{kind}});
}

}  // namespace tovi_sdk::telemetry
