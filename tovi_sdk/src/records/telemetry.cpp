/*
 * Describes the telemetry event records to the codec, packs the queue of pending events into bytes
 * and back, and builds the JSON body of a batch upload. The queue goes through the table-driven
 * fixed_width codec with one shared list descriptor, whereas the batch body is written key by key.
 * Event properties travel as JSON text inside a string and are parsed only when the batch body is
 * built.
 */
#include "tovi_sdk/records/telemetry.hpp"

#include <cstddef>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/record_table.hpp"

namespace tovi_sdk::records::telemetry {

namespace {
using namespace tovi_core::codec;

// The order of these texts must follow DisconnectKind, since nothing else here links a text to its
// enumerator.
constexpr std::string_view kDisconnectTexts[] = {"active", "timeout", "error"};
const EnumDesc kDisconnectEnum{"DisconnectKind", kDisconnectTexts};
constexpr TypeDesc kVecText = list_of<std::string>(kStringDesc);
constexpr TypeDesc kTextMap = map_of<std::string>(kStringDesc);
constexpr TypeDesc kOptU64 = optional_of<std::uint64_t>(kU64Desc);
}  // namespace

const TypeDesc kDisconnectKindDesc = enum_of<DisconnectKind>(kDisconnectEnum);
const TypeDesc& tovi_type_desc(const DisconnectKind*) noexcept { return kDisconnectKindDesc; }

namespace {
const FieldDesc kConnectCloseFields[] = {
    {.name = "reason", .type = &kDisconnectKindDesc, .offset = offsetof(ConnectClose, reason), .flags = kEnumAsText},
};
const FieldDesc kParamsUpdateFields[] = {
    {.name = "param_key", .type = &kStringDesc, .offset = offsetof(ParamsUpdate, param_key)},
};
// action_data maps text to text, and kSortedMap asks for its keys in sorted order, so that equal
// maps give equal output whatever order they were filled in.
const FieldDesc kIkCalibrationFields[] = {
    {.name = "profile_ref", .type = &kStringDesc, .offset = offsetof(IkCalibration, profile_ref)},
    {.name = "calibration_ref", .type = &kStringDesc, .offset = offsetof(IkCalibration, calibration_ref)},
    {.name = "action_data", .type = &kTextMap, .offset = offsetof(IkCalibration, action_data), .flags = kSortedMap},
};
const FieldDesc kCodeCountReportFields[] = {
    {.name = "error_code", .type = &kStringDesc, .offset = offsetof(CodeCountReport, error_code)},
    {.name = "count", .type = &kU32Desc, .offset = offsetof(CodeCountReport, count)},
    {.name = "active_min", .type = &kU32Desc, .offset = offsetof(CodeCountReport, active_min)},
    {.name = "count_start_min", .type = &kU32Desc, .offset = offsetof(CodeCountReport, count_start_min)},
};
const FieldDesc kCodeReportFields[] = {
    {.name = "error_codes", .type = &kVecText, .offset = offsetof(CodeReport, error_codes)},
    {.name = "active_min", .type = &kU32Desc, .offset = offsetof(CodeReport, active_min)},
};
const FieldDesc kHandshakeFailFields[] = {
    {.name = "reason", .type = &kStringDesc, .offset = offsetof(HandshakeFail, reason)},
};
// The rows match those of MtbfReport in name and type, but each struct needs its own table because
// the offsets are taken from that struct.
const FieldDesc kMtbdReportFields[] = {
    {.name = "error_codes", .type = &kVecText, .offset = offsetof(MtbdReport, error_codes)},
    {.name = "healthy_sec", .type = &kU32Desc, .offset = offsetof(MtbdReport, healthy_sec)},
    {.name = "active_min", .type = &kU32Desc, .offset = offsetof(MtbdReport, active_min)},
};
const FieldDesc kMtbfReportFields[] = {
    {.name = "error_codes", .type = &kVecText, .offset = offsetof(MtbfReport, error_codes)},
    {.name = "healthy_sec", .type = &kU32Desc, .offset = offsetof(MtbfReport, healthy_sec)},
    {.name = "active_min", .type = &kU32Desc, .offset = offsetof(MtbfReport, active_min)},
};
// iq_a and speed_rad_s are independent lists of 32-bit floats; the table neither fixes their
// lengths nor ties one length to the other.
const FieldDesc kJointSoftLimitFields[] = {
    {.name = "trigger", .type = &kStringDesc, .offset = offsetof(JointSoftLimit, trigger)},
    {.name = "error_codes", .type = &kVecText, .offset = offsetof(JointSoftLimit, error_codes)},
    {.name = "count", .type = &kU32Desc, .offset = offsetof(JointSoftLimit, count)},
    {.name = "iq_a", .type = &kVecF32Desc, .offset = offsetof(JointSoftLimit, iq_a)},
    {.name = "speed_rad_s", .type = &kVecF32Desc, .offset = offsetof(JointSoftLimit, speed_rad_s)},
    {.name = "active_min", .type = &kU32Desc, .offset = offsetof(JointSoftLimit, active_min)},
};
// occurred_at_ms is optional, so an event without a known time differs from one at 0. Of the data
// only its length is a field; the content is not part of this record.
const FieldDesc kDeviceSelftestFields[] = {
    {.name = "event_id", .type = &kU32Desc, .offset = offsetof(DeviceSelftest, event_id)},
    {.name = "node_id", .type = &kU32Desc, .offset = offsetof(DeviceSelftest, node_id)},
    {.name = "active_min", .type = &kU32Desc, .offset = offsetof(DeviceSelftest, active_min)},
    {.name = "occurred_at_ms", .type = &kOptU64, .offset = offsetof(DeviceSelftest, occurred_at_ms)},
    {.name = "data_len", .type = &kU32Desc, .offset = offsetof(DeviceSelftest, data_len)},
    {.name = "important", .type = &kBoolDesc, .offset = offsetof(DeviceSelftest, important)},
};
// These rows define the layout of the queue bytes. Encoding and decoding both follow them, so a
// change takes effect on both sides at once, but bytes kept from before were laid out by the old
// rows.
const FieldDesc kQueuedFields[] = {
    {.name = "event", .type = &kStringDesc, .offset = offsetof(QueuedTelemetryEvent, event)},
    {.name = "distinct_id", .type = &kStringDesc, .offset = offsetof(QueuedTelemetryEvent, distinct_id)},
    {.name = "properties", .type = &kStringDesc, .offset = offsetof(QueuedTelemetryEvent, properties)},
    {.name = "timestamp", .type = &kStringDesc, .offset = offsetof(QueuedTelemetryEvent, timestamp)},
};
}  // namespace

TOVI_RECORD(ConnectClose, kConnectCloseFields)
TOVI_RECORD(ParamsUpdate, kParamsUpdateFields)
TOVI_RECORD(IkCalibration, kIkCalibrationFields)
TOVI_RECORD(CodeCountReport, kCodeCountReportFields)
TOVI_RECORD(CodeReport, kCodeReportFields)
TOVI_RECORD(HandshakeFail, kHandshakeFailFields)
TOVI_RECORD(MtbdReport, kMtbdReportFields)
TOVI_RECORD(MtbfReport, kMtbfReportFields)
TOVI_RECORD(JointSoftLimit, kJointSoftLimitFields)
TOVI_RECORD(DeviceSelftest, kDeviceSelftestFields)
TOVI_RECORD(QueuedTelemetryEvent, kQueuedFields)

namespace {
constexpr TypeDesc kQueueList = list_of<QueuedTelemetryEvent>(t_QueuedTelemetryEvent);
}  // namespace

// kQueueList describes a std::vector, not a span, so the events are copied into one on each call,
// strings included. An empty span is encoded as an empty list.
std::vector<std::uint8_t> encode_queue(std::span<const QueuedTelemetryEvent> events) {
  // The list walker works on a vector; a span of the caller's events is copied only when
  // it does not already come from one.
  const std::vector<QueuedTelemetryEvent> list(events.begin(), events.end());
  std::vector<std::uint8_t> out;
  fixed_width::encode(kQueueList, &list, out);
  return out;
}

// The bytes are decoded into a local list, so on failure anything already filled in is dropped and
// the caller receives only the error.
tovi_core::Result<std::vector<QueuedTelemetryEvent>, PostcardError> decode_queue(std::span<const std::uint8_t> bytes) {
  std::vector<QueuedTelemetryEvent> list;
  auto r = fixed_width::decode(kQueueList, bytes, &list);
  if (!r) return tovi_core::make_err(r.error());
  return list;
}

// Keys are fixed literals and string values pass through json::write_string, which adds the quotes
// and escapes. An empty batch still gives a complete body, with "batch":[].
std::string write_batch_request(const BatchRequest& req) {
  std::string out;
  // The size is only an estimate to cut down on reallocation, for example 128 + 10 * 256 = 2688
  // bytes for ten events. A longer body simply makes the string grow.
  out.reserve(128 + req.batch.size() * 256);
  out += "{\"api_key\":";
  json::write_string(req.api_key, out);
  out += ",\"historical_migration\":";
  out += req.historical_migration ? "true" : "false";
  out += ",\"batch\":[";
  for (std::size_t i = 0; i < req.batch.size(); ++i) {
    const BatchEvent& e = req.batch[i];
    // The comma goes before each event but the first, so no trailing comma is left to make the
    // JSON invalid.
    if (i) out += ',';
    out += "{\"api_key\":";
    json::write_string(e.api_key, out);
    out += ",\"uuid\":";
    json::write_string(e.uuid, out);
    out += ",\"event\":";
    json::write_string(e.event, out);
    out += ",\"$distinct_id\":";
    json::write_string(e.distinct_id, out);
    out += ",\"properties\":";
    // Re-emitted compact when it is one well-formed JSON object; the body stays valid JSON.
    auto parsed = json::parse(e.properties);
    // Text that does not parse, or parses to something other than an object such as [1,2], becomes
    // {}. The event is still sent, and one bad properties string cannot spoil the rest of the
    // batch.
    if (parsed && parsed->type == json::Value::Type::Object) {
      json::write_compact(*parsed, out);
    } else {
      out += "{}";
    }
    out += ",\"timestamp\":";
    // The key is kept with null when there is no timestamp, so each event has the same set of
    // keys.
    if (e.timestamp) json::write_string(*e.timestamp, out);
    else out += "null";
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace tovi_sdk::records::telemetry
