#pragma once
// Procedures run on a device by name ("calibrate", "calibrate_tactile", "calibrate_imu_mount"),
// the typed values and feedback they share, and the ACTION fallback for other names.
//
//   ExecuteRequest req(dev, "calibrate_imu_mount");
//   req.params["rho"] = TypedValue::from_f64(0.5);
//   auto out = sdk_runtime.block_on(execute(std::move(req)));   // ExecuteOutput or SdkError
//
// Every check (parameter names, device kind, the ACTION resource and its bit) is made before any
// device traffic. The procedures themselves are bound into the table by the executors
// (bind_executor_factory); an operation whose factory is not bound fails without traffic.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/error.hpp"

namespace tovi_sdk::device {

/// One value with its scalar schema id: 3 u32, 7 i32, 8 i64, 9 f32, 10 f64, 11 bool, 12 text.
struct TypedValue {
  Bytes bytes;  // postcard
  std::uint16_t schema_id = 0;

  static TypedValue from_string(std::string_view v);
  static TypedValue from_bool(bool v);
  static TypedValue from_f64(double v);
  static TypedValue from_f32(float v);
  static TypedValue from_u32(std::uint32_t v);
  friend bool operator==(const TypedValue&, const TypedValue&) = default;
};
/// A value only when the id is exactly the reader's and the bytes decode as that type.
std::optional<std::string> typed_value_as_string(const TypedValue& v);
std::optional<bool> typed_value_as_bool(const TypedValue& v);
std::optional<double> typed_value_as_f64(const TypedValue& v);
std::optional<float> typed_value_as_f32(const TypedValue& v);
std::optional<std::int32_t> typed_value_as_i32(const TypedValue& v);
std::optional<std::uint32_t> typed_value_as_u32(const TypedValue& v);
std::optional<std::int64_t> typed_value_as_i64(const TypedValue& v);

/// A progress message of a running procedure.
struct ExecuteFeedback {
  std::string name;
  std::unordered_map<std::string, TypedValue> fields;

  explicit ExecuteFeedback(std::string n) : name(std::move(n)) {}
  ExecuteFeedback with_str(std::string key, std::string_view v) &&;
  ExecuteFeedback with_bool(std::string key, bool v) &&;
  ExecuteFeedback with_f64(std::string key, double v) &&;
  ExecuteFeedback with_f32(std::string key, float v) &&;
  ExecuteFeedback with_f32(std::string_view key, float v) &&;
  ExecuteFeedback with_f32(const char* key, float v) && { return std::move(*this).with_f32(std::string(key), v); }
  ExecuteFeedback with_u32(std::string key, std::uint32_t v) &&;
  std::optional<std::string> get_str(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  std::optional<float> get_f32(std::string_view key) const;
  std::optional<std::uint32_t> get_u32(std::string_view key) const;
};

/// Form 0 empty, 1 operation only, 2 operation with payload.
struct ExecuteOutputEmpty {
  friend bool operator==(const ExecuteOutputEmpty&, const ExecuteOutputEmpty&) = default;
};
struct ExecuteOutputOperation {
  std::string operation;
  friend bool operator==(const ExecuteOutputOperation&, const ExecuteOutputOperation&) = default;
};
struct ExecuteOutputPayload {
  std::string operation;
  Bytes payload;
  friend bool operator==(const ExecuteOutputPayload&, const ExecuteOutputPayload&) = default;
};
using ExecuteOutput = std::variant<ExecuteOutputEmpty, ExecuteOutputOperation, ExecuteOutputPayload>;
/// The payload of form 2 (possibly empty); none for forms 0 and 1.
std::optional<std::span<const std::uint8_t>> execute_output_payload(const ExecuteOutput& out);

using FeedbackFn = std::function<void(ExecuteFeedback)>;
/// The host's answer to a pose prompt of a procedure.
enum class PoseReviewDecision : std::uint8_t { Continue = 0, Retry = 1, Abort = 2 };
/// A pose prompt: its kind ("pose_ready", "pose_review") and a JSON object text; may block.
using PoseReviewFn = std::function<PoseReviewDecision(std::string_view kind, std::string_view payload)>;

struct ExecuteRequest {
  std::string operation;
  ToviDevice device;
  std::unordered_map<std::string, TypedValue> params;
  tovi_core::rt::CancellationToken cancel;
  FeedbackFn on_feedback;
  std::shared_ptr<PoseReviewFn> pose_review;

  ExecuteRequest(ToviDevice dev, std::string op) : operation(std::move(op)), device(std::move(dev)) {}
  const tovi_core::rt::CancellationToken& cancel_token() const noexcept { return cancel; }
};

using ExecutorFactory = std::function<tovi_core::rt::Task<SdkResult<ExecuteOutput>>(ExecuteRequest)>;

struct ExecutorEntry {
  std::string_view operation;
  std::vector<std::string_view> allowed;
  std::vector<std::string_view> required;
  std::vector<std::uint8_t> device_kinds;
};

/// The fixed procedure table; none for other names.
const ExecutorEntry* executor_registry(std::string_view operation);
/// Binds (or, with an empty function, unbinds) a procedure's factory; returns the previous one.
/// Refused (returns the factory unchanged and binds nothing) for a name without a table entry.
ExecutorFactory bind_executor_factory(std::string_view operation, ExecutorFactory factory);

SdkResult<void> validate_execute_params(const ExecuteRequest& req);
SdkResult<void> check_executor_device_type(std::string_view operation, bool has_info, std::uint8_t device_type);

/// Runs the request's procedure, or for a name without a table entry the device ACTION of that
/// path; run it on the SDK runtime.
tovi_core::rt::Task<SdkResult<ExecuteOutput>> execute(ExecuteRequest req);

// ---- calibration recording channels ----

/// The calibration recording's error: kinds Io, Mcap, Json, Protocol, each with its text.
struct CalibrationRecordingError {
  enum class Kind : std::uint8_t { Io = 0, Mcap = 1, Json = 2, Protocol = 3 };
  Kind kind = Kind::Protocol;
  std::string text;
  std::string to_string() const;
  friend bool operator==(const CalibrationRecordingError&, const CalibrationRecordingError&) = default;
};

/// What register_json_channel needs of an MCAP writer: add a schema and a channel; an error is
/// the writer's message text.
class JsonChannelWriter {
 public:
  virtual ~JsonChannelWriter() = default;
  virtual tovi_core::Result<std::uint16_t, std::string> add_schema(std::string_view name, std::string_view encoding,
                                                                   std::span<const std::uint8_t> data) = 0;
  virtual tovi_core::Result<std::uint16_t, std::string> add_channel(std::uint16_t schema_id, std::string_view topic,
                                                                    std::string_view message_encoding) = 0;
};

inline constexpr std::uint16_t kSchemaEmfPoseArray = 0x8001;
inline constexpr std::uint16_t kSchemaFrameTransforms = 0x8004;

/// A JSON channel for the type (EmfPoseArray or FrameTransforms) on the topic (a leading '/'
/// added when missing): the type's JSON Schema as a "jsonschema" schema, "json" messages.
tovi_core::Result<std::uint16_t, CalibrationRecordingError> register_json_channel(JsonChannelWriter& writer,
                                                                                  std::uint16_t schema_id,
                                                                                  std::string_view topic);

}  // namespace tovi_sdk::device
