#pragma once
// Usage telemetry: start-up once per process, the track operations, the device gate and the
// event envelope. Opt-out: TOVI_TELEMETRY_DISABLE turns everything off, TOVI_TELEMETRY_NO_UPLOAD
// keeps events on disk only. Uploading also needs a project key and an endpoint, both runtime
// settings (TOVI_TELEMETRY_API_KEY, TOVI_TELEMETRY_ENDPOINT); without them events stay local.
//
//   auto cfg = telemetry_config();  cfg.show_privacy_notice = true;
//   start_telemetry(cfg);                                   // once, from tovi_init
//   track_params_update({"hand_model_path"}, serial);       // never blocks, never fails
//
// The key is never logged, never written to disk and never part of an error text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/version.hpp"
#include "tovi_sdk/records/telemetry.hpp"
#include "tovi_sdk/telemetry/queue.hpp"

namespace tovi_sdk::telemetry {

namespace json = tovi_core::codec::json;
using namespace records::telemetry;  // the payload records

inline constexpr const char* SOFTWARE_VERSION = tovi_core::kVersionText;  // the project version
inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 4096;

/// "1", or "true" in any ASCII case; anything else (or invalid text, or unset) is false.
bool env_flag(const char* name);

struct TelemetryConfig {
  std::string api_key;   // empty: stay local (no notice, no upload)
  std::string endpoint;  // base address of the ingestion service
  std::string plat_source = "sdk";
  std::string environment = "production";
  std::string software_version = SOFTWARE_VERSION;
  std::optional<std::string> telemetry_id_override;
  bool show_privacy_notice = false;
};

/// Reads the switches and the two upload settings. A key that is not 4 fixed characters
/// ("tvk_") followed by 43 of [A-Za-z0-9_-] is ignored with a warning.
TelemetryConfig telemetry_config();
bool is_valid_api_key(std::string_view key);

struct AppContext {
  std::string plat_source;
  std::string software_version;
};
const AppContext* app_context();

class EventChannel;

struct TelemetryState {
  std::string telemetry_id;
  std::string environment;
  std::string session_id;
  std::shared_ptr<const TelemetryQueue> store;
  std::shared_ptr<EventChannel> event_sender;  // null: every event is written at once
  bool upload_enabled = false;
};

/// The one entry point (from tovi_init).
void start_telemetry(const TelemetryConfig& cfg);
/// The state, or null when telemetry was not started.
const TelemetryState* telemetry_state();
bool telemetry_upload_enabled();

std::string validate_plat_source(std::string_view source);
std::optional<std::filesystem::path> telemetry_queue_dir(std::string_view source);
/// The private per-user fallback queue directory under the system temporary directory
/// (tovi-telemetry-<uid>, 0700, owned by us, not a symlink); none when it cannot be made safe.
std::optional<std::filesystem::path> fallback_queue_dir(std::string_view source);
/// The host computer's model (DMI product name), read once and cached.
const std::optional<std::string>& query_host_model();

// ---- events ----

struct DeviceTelemetryContext {
  std::string device_side;
  std::string sn;  // SHA-256 of the serial number, lower-case hex
  std::string firmware_version;
  std::uint64_t generation = 0;
  std::optional<std::uint8_t> device_mode;
  bool disconnect_reported = false;
  std::uint8_t device_kind = 0;  // 1 glove, 2 hand2, 3 hand1
};

std::optional<DeviceTelemetryContext> telemetry_event_policy(const std::string& serial);
void register_device_telemetry_context(const std::string& serial, DeviceTelemetryContext ctx);
void remove_device_telemetry_context(const std::string& serial);

using Serial = std::optional<std::string>;
void track_code_report(const CodeReport& p, const Serial& sn = {});
void track_mtbd_report(const MtbdReport& p, const Serial& sn = {});
void track_mtbf_report(const MtbfReport& p, const Serial& sn = {});
void track_connect_open(const Serial& sn);
void track_connect_close(const ConnectClose& p, const Serial& sn);
void track_params_update(const ParamsUpdate& p, const Serial& sn = {});
void track_handshake_fail(const HandshakeFail& p);
void track_ik_calibration(const IkCalibration& p, const Serial& sn = {});
void track_device_selftest(const DeviceSelftest& p, const Serial& sn = {});
void track_joint_softlimit(const JointSoftLimit& p, const Serial& sn = {});
void track_code_count_report(const CodeCountReport& p, const Serial& sn = {});
void track_sdk_init();
void track_recording_stop(std::uint64_t duration_ms, const Serial& sn = {});

/// Events dropped because the collector's channel was full.
std::uint64_t telemetry_dropped_events();

/// The envelope object (members sorted); takes the next sequence number.
json::Value telemetry_build_envelope(std::string_view category, const json::Value* payload,
                                     const DeviceTelemetryContext* ctx);
QueuedTelemetryEvent telemetry_identity(const TelemetryState& state, std::string_view event, json::Value envelope);
/// The properties text of an event written directly: byte for byte what serializing
/// `telemetry_identity(state, …, telemetry_build_envelope(category, payload, ctx))` gives when that
/// envelope took `seq` and saw `app`, without building the value tree (the tracking path).
std::string telemetry_properties_json(std::string_view category, const json::Value* payload,
                                      const DeviceTelemetryContext* ctx, const TelemetryState& state,
                                      std::uint64_t seq, const AppContext* app);

/// RFC 3339 in UTC with "+00:00": no fraction at a whole second, else 3, 6 or 9 digits.
std::string rfc3339_utc(std::int64_t secs, std::uint32_t nanos);
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace tovi_sdk::telemetry
