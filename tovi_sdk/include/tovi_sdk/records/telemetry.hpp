#pragma once
// Telemetry records: event payloads (turned into JSON value trees with sorted keys), the
// queued event of the on-disk queue (fixed-width encoding) and the upload body.
//
//   json::Value p = tovi_core::codec::to_json_value(ConnectClose{DisconnectKind::Timeout});
//   std::vector<uint8_t> q = encode_queue(events);  auto back = decode_queue(q);
//   std::string body = write_batch_request(req);   // compact, keys in declaration order

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/result.hpp"

namespace tovi_sdk::records::telemetry {

enum class DisconnectKind : std::uint8_t { Active = 0, Timeout = 1, Error = 2 };  // "active" "timeout" "error"

struct ConnectClose {
  DisconnectKind reason = DisconnectKind::Active;
  bool operator==(const ConnectClose&) const = default;
};

struct ParamsUpdate {
  std::string param_key;
  bool operator==(const ParamsUpdate&) const = default;
};

struct IkCalibration {
  std::string profile_ref;
  std::string calibration_ref;
  std::map<std::string, std::string> action_data;  // pose name -> encoded text, sorted
  bool operator==(const IkCalibration&) const = default;
};

struct CodeCountReport {
  std::string error_code;  // "AA-BB-CCCC"
  std::uint32_t count = 0;
  std::uint32_t active_min = 0;
  std::uint32_t count_start_min = 0;
  bool operator==(const CodeCountReport&) const = default;
};

struct CodeReport {
  std::vector<std::string> error_codes;
  std::uint32_t active_min = 0;
  bool operator==(const CodeReport&) const = default;
};

struct HandshakeFail {
  std::string reason;
  bool operator==(const HandshakeFail&) const = default;
};

struct MtbdReport {
  std::vector<std::string> error_codes;
  std::uint32_t healthy_sec = 0;
  std::uint32_t active_min = 0;
  bool operator==(const MtbdReport&) const = default;
};

struct MtbfReport {
  std::vector<std::string> error_codes;
  std::uint32_t healthy_sec = 0;
  std::uint32_t active_min = 0;
  bool operator==(const MtbfReport&) const = default;
};

struct JointSoftLimit {
  std::string trigger;
  std::vector<std::string> error_codes;
  std::uint32_t count = 0;
  std::vector<float> iq_a;
  std::vector<float> speed_rad_s;
  std::uint32_t active_min = 0;
  bool operator==(const JointSoftLimit&) const = default;
};

struct DeviceSelftest {
  std::uint32_t event_id = 0;
  std::uint32_t node_id = 0;
  std::uint32_t active_min = 0;
  std::optional<std::uint64_t> occurred_at_ms;  // null when the device gave no time
  std::uint32_t data_len = 0;
  bool important = false;
  bool operator==(const DeviceSelftest&) const = default;
};

/// One finished event as the queue files hold it.
struct QueuedTelemetryEvent {
  std::string event;
  std::string distinct_id;
  std::string properties;  // compact JSON text of one object
  std::string timestamp;   // RFC 3339, UTC, "+00:00"
  bool operator==(const QueuedTelemetryEvent&) const = default;
};

/// One event of an upload batch.
struct BatchEvent {
  std::string api_key;
  std::string uuid;
  std::string event;
  std::string distinct_id;               // written as "$distinct_id"
  std::string properties;                // compact JSON text of one object, embedded as is
  std::optional<std::string> timestamp;  // null when absent
  bool operator==(const BatchEvent&) const = default;
};

struct BatchRequest {
  std::string api_key;
  bool historical_migration = false;
  std::vector<BatchEvent> batch;
  bool operator==(const BatchRequest&) const = default;
};

const tovi_core::codec::TypeDesc& tovi_type_desc(const DisconnectKind*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const ConnectClose*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const ParamsUpdate*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const IkCalibration*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const CodeCountReport*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const CodeReport*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const HandshakeFail*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const MtbdReport*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const MtbfReport*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const JointSoftLimit*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const DeviceSelftest*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const QueuedTelemetryEvent*) noexcept;

/// The fixed-width queue file content: a u64 count, then each event's four texts, each as a
/// u64 byte length and its bytes.
std::vector<std::uint8_t> encode_queue(std::span<const QueuedTelemetryEvent> events);
/// Fails on a truncated file or invalid UTF-8; trailing bytes after the list are ignored.
tovi_core::Result<std::vector<QueuedTelemetryEvent>, tovi_core::codec::PostcardError> decode_queue(
    std::span<const std::uint8_t> bytes);

/// The upload body: compact JSON, keys in declaration order. Each `properties` text is
/// written as the compact form of its JSON object (members sorted), or {} when it is not one.
std::string write_batch_request(const BatchRequest& req);

}  // namespace tovi_sdk::records::telemetry
