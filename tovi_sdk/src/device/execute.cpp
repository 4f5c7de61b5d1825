#include "tovi_sdk/device/execute.hpp"

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/json_schema.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk::device {

using tovi_core::make_err;

namespace {
constexpr std::uint16_t kIdU32 = 3, kIdI32 = 7, kIdI64 = 8, kIdF32 = 9, kIdF64 = 10, kIdBool = 11, kIdText = 12;

template <class T>
TypedValue encode_typed(const T& v, std::uint16_t id) {
  return TypedValue{tovi_core::codec::to_postcard(v), id};
}

template <class T>
std::optional<T> decode_typed(const TypedValue& v, std::uint16_t id) {
  if (v.schema_id != id) return std::nullopt;
  auto r = tovi_core::codec::from_postcard<T>(v.bytes);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

template <class T>
std::optional<T> field(const ExecuteFeedback& f, std::string_view key, std::uint16_t id) {
  auto it = f.fields.find(std::string(key));
  if (it == f.fields.end()) return std::nullopt;
  return decode_typed<T>(it->second, id);
}
}  // namespace

TypedValue TypedValue::from_string(std::string_view v) { return encode_typed(std::string(v), kIdText); }
TypedValue TypedValue::from_bool(bool v) { return encode_typed(v, kIdBool); }
TypedValue TypedValue::from_f64(double v) { return encode_typed(v, kIdF64); }
TypedValue TypedValue::from_f32(float v) { return encode_typed(v, kIdF32); }
TypedValue TypedValue::from_u32(std::uint32_t v) { return encode_typed(v, kIdU32); }

std::optional<std::string> typed_value_as_string(const TypedValue& v) { return decode_typed<std::string>(v, kIdText); }
std::optional<bool> typed_value_as_bool(const TypedValue& v) { return decode_typed<bool>(v, kIdBool); }
std::optional<double> typed_value_as_f64(const TypedValue& v) { return decode_typed<double>(v, kIdF64); }
std::optional<float> typed_value_as_f32(const TypedValue& v) { return decode_typed<float>(v, kIdF32); }
std::optional<std::int32_t> typed_value_as_i32(const TypedValue& v) { return decode_typed<std::int32_t>(v, kIdI32); }
std::optional<std::uint32_t> typed_value_as_u32(const TypedValue& v) { return decode_typed<std::uint32_t>(v, kIdU32); }
std::optional<std::int64_t> typed_value_as_i64(const TypedValue& v) { return decode_typed<std::int64_t>(v, kIdI64); }

ExecuteFeedback ExecuteFeedback::with_str(std::string key, std::string_view v) && {
  fields.insert_or_assign(std::move(key), TypedValue::from_string(v));
  return std::move(*this);
}
ExecuteFeedback ExecuteFeedback::with_bool(std::string key, bool v) && {
  fields.insert_or_assign(std::move(key), TypedValue::from_bool(v));
  return std::move(*this);
}
ExecuteFeedback ExecuteFeedback::with_f64(std::string key, double v) && {
  fields.insert_or_assign(std::move(key), TypedValue::from_f64(v));
  return std::move(*this);
}
ExecuteFeedback ExecuteFeedback::with_f32(std::string key, float v) && {
  fields.insert_or_assign(std::move(key), TypedValue::from_f32(v));
  return std::move(*this);
}
ExecuteFeedback ExecuteFeedback::with_f32(std::string_view key, float v) && {
  return std::move(*this).with_f32(std::string(key), v);
}
ExecuteFeedback ExecuteFeedback::with_u32(std::string key, std::uint32_t v) && {
  fields.insert_or_assign(std::move(key), TypedValue::from_u32(v));
  return std::move(*this);
}
std::optional<std::string> ExecuteFeedback::get_str(std::string_view key) const { return field<std::string>(*this, key, kIdText); }
std::optional<bool> ExecuteFeedback::get_bool(std::string_view key) const { return field<bool>(*this, key, kIdBool); }
std::optional<float> ExecuteFeedback::get_f32(std::string_view key) const { return field<float>(*this, key, kIdF32); }
std::optional<std::uint32_t> ExecuteFeedback::get_u32(std::string_view key) const {
  return field<std::uint32_t>(*this, key, kIdU32);
}

std::optional<std::span<const std::uint8_t>> execute_output_payload(const ExecuteOutput& out) {
  if (const auto* p = std::get_if<ExecuteOutputPayload>(&out)) return std::span<const std::uint8_t>(p->payload);
  return std::nullopt;
}

// ---- the procedure table ----

namespace {

const std::vector<ExecutorEntry>& table() {
  static const std::vector<ExecutorEntry> t = {
      {"calibrate", {"skip_constraints", "hand_profile", "recording_source", "include_quality_metrics"}, {}, {1}},
      {"calibrate_tactile", {"seconds_per_pose", "epochs", "install", "sensitivity"}, {}, {1}},
      {"calibrate_imu_mount", {"fingers", "palm", "rho", "grav_up_sign", "step_timeout_s", "thumb_pinch"}, {}, {1}},
  };
  return t;
}

struct Factories {
  std::mutex mu;
  std::unordered_map<std::string, ExecutorFactory> map;
};
Factories& factories() {
  static Factories f;
  return f;
}

ExecutorFactory bound_factory(std::string_view operation) {
  auto& f = factories();
  std::lock_guard lk(f.mu);
  auto it = f.map.find(std::string(operation));
  return it == f.map.end() ? ExecutorFactory{} : it->second;
}

std::string quoted_list(const std::vector<std::string_view>& names) { return tovi_core::text::debug_list(names); }

}  // namespace

const ExecutorEntry* executor_registry(std::string_view operation) {
  for (const auto& e : table()) {
    if (e.operation == operation) return &e;
  }
  return nullptr;
}

ExecutorFactory bind_executor_factory(std::string_view operation, ExecutorFactory factory) {
  if (!executor_registry(operation)) return factory;
  auto& f = factories();
  std::lock_guard lk(f.mu);
  ExecutorFactory old = std::move(f.map[std::string(operation)]);
  if (factory) {
    f.map[std::string(operation)] = std::move(factory);
  } else {
    f.map.erase(std::string(operation));
  }
  return old;
}

SdkResult<void> validate_execute_params(const ExecuteRequest& req) {
  const auto* entry = executor_registry(req.operation);
  if (entry) {
    for (const auto& name : entry->required) {
      if (!req.params.count(std::string(name))) {
        return make_err(SdkError::internal(
            fmt::format("Missing required parameter '{}' for operation '{}'", name, req.operation)));
      }
    }
    for (const auto& [key, value] : req.params) {
      bool allowed = false;
      for (const auto& a : entry->allowed) allowed = allowed || a == key;
      if (!allowed) {
        return make_err(SdkError::internal(fmt::format("Unknown parameter '{}' for operation '{}', allowed: {}", key,
                                                       req.operation, quoted_list(entry->allowed))));
      }
    }
    return {};
  }
  if (!req.params.empty()) {
    std::vector<std::string_view> keys;
    for (const auto& [key, value] : req.params) keys.push_back(key);
    return make_err(SdkError::internal(
        fmt::format("Operation '{}' does not accept parameters, got: {}", req.operation, quoted_list(keys))));
  }
  return {};
}

SdkResult<void> check_executor_device_type(std::string_view operation, bool has_info, std::uint8_t device_type) {
  const auto* entry = executor_registry(operation);
  if (!entry || entry->device_kinds.empty()) return {};
  if (!has_info) {
    return make_err(SdkError::unsupported(
        fmt::format("Cannot determine device type for operation '{}'. Device info unavailable.", operation)));
  }
  for (const auto k : entry->device_kinds) {
    if (k == device_type) return {};
  }
  return make_err(SdkError::unsupported(fmt::format("Operation '{}' is not supported by device 0x{:02X}. Supported devices: [{}]",
                                                    operation, device_type, fmt::join(entry->device_kinds, ", "))));
}

namespace {

SdkResult<ExecuteOutput> run_action_fallback(ExecuteRequest& req) {
  const ToviDevice& dev = req.device;
  std::optional<DeviceResourceInfo> found;
  for (auto& r : dev.list_resources(false, true)) {
    const std::string_view p = (!r.path.empty() && r.path.front() == '/') ? std::string_view(r.path).substr(1) : r.path;
    if (p == req.operation) {
      found = std::move(r);
      break;
    }
  }
  if (!found) return make_err(SdkError::path_not_found(req.operation));
  if (!found->can_exec) return make_err(SdkError::access_denied(req.operation, AccessOp::Action));
  auto span = dev.path_activity()->record(req.operation);
  const std::vector<std::uint8_t> value = tovi_core::codec::to_postcard(true);
  auto r = dev.client().set_raw(found->path, value);
  if (span) subscription_hub::finish_activity(std::move(*span), r.ok());
  if (!r) {
    return make_err(attach_path_to_error(sdk_error_from_client_error(std::move(r).error()), req.operation, AccessOp::Set));
  }
  return ExecuteOutput{ExecuteOutputOperation{std::move(req.operation)}};
}

}  // namespace

tovi_core::rt::Task<SdkResult<ExecuteOutput>> execute(ExecuteRequest req) {
  if (auto v = validate_execute_params(req); !v) co_return make_err(std::move(v).error());
  const auto& info = req.device.device_info();
  const std::uint8_t type = info ? static_cast<std::uint8_t>(info->device_type & 0xFF) : 0;
  if (auto c = check_executor_device_type(req.operation, info.has_value(), type); !c) co_return make_err(std::move(c).error());
  if (executor_registry(req.operation)) {
    auto factory = bound_factory(req.operation);
    if (!factory) {
      co_return make_err(SdkError::unsupported(fmt::format("Operation '{}' has no executor in this build", req.operation)));
    }
    auto task = factory(std::move(req));
    co_return co_await std::move(task);
  }
  co_return run_action_fallback(req);
}

// ---- calibration recording channels ----

std::string CalibrationRecordingError::to_string() const {
  switch (kind) {
    case Kind::Io: return "calibration recording I/O error: " + text;
    case Kind::Mcap: return "calibration recording MCAP error: " + text;
    case Kind::Json: return "calibration recording JSON error: " + text;
    case Kind::Protocol: break;
  }
  return "calibration recording protocol error: " + text;
}

tovi_core::Result<std::uint16_t, CalibrationRecordingError> register_json_channel(JsonChannelWriter& writer,
                                                                                  std::uint16_t schema_id,
                                                                                  std::string_view topic) {
  using Kind = CalibrationRecordingError::Kind;
  std::string t;
  if (topic.empty() || topic.front() != '/') t.push_back('/');
  t.append(topic);
  auto schema = tovi_core::schemas::schema_json_for_id(schema_id);
  if (!schema) {
    return make_err(CalibrationRecordingError{
        Kind::Protocol, fmt::format("JSON schema is unavailable for schema id {:#06x}", schema_id)});
  }
  const std::string json = tovi_core::codec::json::to_string(*schema);
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  auto sid = writer.add_schema(t, "jsonschema", data);
  if (!sid) return make_err(CalibrationRecordingError{Kind::Mcap, std::move(sid).error()});
  auto cid = writer.add_channel(*sid, t, "json");
  if (!cid) return make_err(CalibrationRecordingError{Kind::Mcap, std::move(cid).error()});
  return *cid;
}

}  // namespace tovi_sdk::device
