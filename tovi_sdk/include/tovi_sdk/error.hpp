#pragma once
// The SDK layer's error: one value of 34 kinds, each with its fields and its display text.
// Operations of the manager, the device object and the user store fail with it; link-client
// errors become one through sdk_error_from_client_error, which maps the device's own refusals
// (missing path, access denied, busy, ...) by their status code, and reads them back out of the
// protocol error texts that arrive as text (a Zenoh peer's reply, the raw request paths).
//
//   return make_err(SdkError::internal(fmt::format("failed to read {}: {}", p, e)));
//   err.to_string()   // "Internal error: failed to read ..."
//   fmt::format("{}", err) == err.to_string();  err.debug()  // "Internal(\"failed to read ...\")"
//
// Storage: every kind keeps its fields in the same few slots (see the table at SdkError), and
// each field has a named accessor; build values through the factories.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tovi_core/result.hpp"

namespace tovi_client {
class ClientError;
}

namespace tovi_sdk {

// Declaration order is fixed: the C interface maps kinds to status codes by it.
enum class SdkErrorKind : std::uint8_t {
  DeviceNotFound = 0,
  MultipleDevicesFound = 1,
  DeviceMismatch = 2,
  AmbiguousPath = 3,
  InvalidPathFormat = 4,
  PathNotFound = 5,
  ParamNotSet = 6,
  SchemaMismatch = 7,
  ProfileRequired = 8,
  DependencyNotMet = 9,
  AlgorithmError = 10,
  Disconnected = 11,
  ConnectionTimeout = 12,
  OperationTimeout = 13,
  SerializeError = 14,
  DeserializeError = 15,
  NoData = 16,
  StreamClosed = 17,
  UnsupportedOperation = 18,
  InvalidDeviceName = 19,
  AccessDenied = 20,
  ClockJump = 21,
  InvalidConfig = 22,
  InvalidData = 23,
  Internal = 24,
  UpgradeAlreadyInProgress = 25,
  TactileCalibrationAlreadyInProgress = 26,
  ExecuteError = 27,
  AmbiguousHandedness = 28,
  SessionAlreadyExists = 29,
  NodeOffline = 30,
  ResourceBusy = 31,
  Storage = 32,
  OperationTimeoutWithContext = 33,
};
inline constexpr std::size_t kSdkErrorKindCount = 34;
static_assert(static_cast<std::size_t>(SdkErrorKind::OperationTimeoutWithContext) + 1 == kSdkErrorKindCount,
              "kSdkErrorKindCount counts every kind");

/// The kind's name ("PathNotFound").
std::string_view kind_name(SdkErrorKind k) noexcept;

/// The operation an `AccessDenied` resource lacks; `Requested` when the device refused
/// without naming one.
enum class AccessOp : std::uint8_t { Get = 0, Set = 1, Sub = 2, Action = 3, Requested = 4, Pub = 5 };
/// "GET", "SET", "SUB", "ACTION", "requested", "PUB".
std::string_view access_op_text(AccessOp op) noexcept;

/// Handedness as the link client codes it: 0 left, 1 right.
inline constexpr std::uint8_t kHandLeft = 0;
inline constexpr std::uint8_t kHandRight = 1;

/// Slots by kind (kinds not listed carry nothing):
///
///   kind                         text             detail             items              n1 / n2
///   MultipleDevicesFound         sns                                                    count
///   DeviceMismatch               expected         missing_resource
///   AmbiguousPath                path                                connected_devices
///   InvalidPathFormat            path             reason
///   SchemaMismatch               path                                                   expected / actual
///   ProfileRequired              path             hint
///   DependencyNotMet             path             missing
///   InvalidDeviceName            name             reason
///   AccessDenied                 path                                                   required (AccessOp)
///   ClockJump                                                                           utc / mono delta us
///   Upgrade/TactileCalibration.. device_name
///   ExecuteError                 operation        message                               code
///   AmbiguousHandedness                                              found_sns          handedness
///   one-text kinds               the text
struct SdkError {
  SdkErrorKind kind = SdkErrorKind::Internal;
  std::string text;
  std::string detail;
  std::vector<std::string> items;
  std::int64_t n1 = 0;
  std::int64_t n2 = 0;

  // --- factories, one per kind, fields in declaration order ---
  static SdkError device_not_found() { return SdkError(SdkErrorKind::DeviceNotFound); }
  static SdkError multiple_devices_found(std::uint64_t count, std::string sns);
  static SdkError device_mismatch(std::string expected, std::string missing_resource);
  static SdkError ambiguous_path(std::string path, std::vector<std::string> connected_devices);
  static SdkError invalid_path_format(std::string path, std::string reason);
  static SdkError path_not_found(std::string path) { return {SdkErrorKind::PathNotFound, std::move(path)}; }
  static SdkError param_not_set(std::string name) { return {SdkErrorKind::ParamNotSet, std::move(name)}; }
  static SdkError schema_mismatch(std::uint16_t expected, std::uint16_t actual, std::string path);
  static SdkError profile_required(std::string path, std::string hint);
  static SdkError dependency_not_met(std::string path, std::string missing);
  static SdkError algorithm_error(std::string t) { return {SdkErrorKind::AlgorithmError, std::move(t)}; }
  static SdkError disconnected() { return SdkError(SdkErrorKind::Disconnected); }
  static SdkError connection_timeout() { return SdkError(SdkErrorKind::ConnectionTimeout); }
  static SdkError operation_timeout() { return SdkError(SdkErrorKind::OperationTimeout); }
  static SdkError serialize_error() { return SdkError(SdkErrorKind::SerializeError); }
  static SdkError deserialize_error(std::string t) { return {SdkErrorKind::DeserializeError, std::move(t)}; }
  static SdkError no_data() { return SdkError(SdkErrorKind::NoData); }
  static SdkError stream_closed() { return SdkError(SdkErrorKind::StreamClosed); }
  static SdkError unsupported(std::string t) { return {SdkErrorKind::UnsupportedOperation, std::move(t)}; }
  static SdkError invalid_device_name(std::string name, std::string reason);
  static SdkError access_denied(std::string path, AccessOp required);
  static SdkError clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us);
  static SdkError invalid_config(std::string t) { return {SdkErrorKind::InvalidConfig, std::move(t)}; }
  static SdkError invalid_data(std::string t) { return {SdkErrorKind::InvalidData, std::move(t)}; }
  static SdkError internal(std::string t) { return {SdkErrorKind::Internal, std::move(t)}; }
  static SdkError upgrade_already_in_progress(std::string device_name) {
    return {SdkErrorKind::UpgradeAlreadyInProgress, std::move(device_name)};
  }
  static SdkError tactile_calibration_already_in_progress(std::string device_name) {
    return {SdkErrorKind::TactileCalibrationAlreadyInProgress, std::move(device_name)};
  }
  static SdkError execute_error(std::string operation, std::uint32_t code, std::string message);
  static SdkError ambiguous_handedness(std::uint8_t handedness, std::vector<std::string> found_sns);
  static SdkError session_already_exists() { return SdkError(SdkErrorKind::SessionAlreadyExists); }
  static SdkError node_offline(std::string t) { return {SdkErrorKind::NodeOffline, std::move(t)}; }
  static SdkError resource_busy(std::string t) { return {SdkErrorKind::ResourceBusy, std::move(t)}; }
  static SdkError storage(std::string t) { return {SdkErrorKind::Storage, std::move(t)}; }
  static SdkError operation_timeout_with_context(std::string t) {
    return {SdkErrorKind::OperationTimeoutWithContext, std::move(t)};
  }

  // --- named fields (valid for the kinds in the table above) ---
  std::uint64_t count() const noexcept { return static_cast<std::uint64_t>(n1); }
  const std::string& sns() const noexcept { return text; }
  const std::string& expected_device() const noexcept { return text; }
  const std::string& missing_resource() const noexcept { return detail; }
  const std::string& path() const noexcept { return text; }
  const std::vector<std::string>& connected_devices() const noexcept { return items; }
  const std::string& reason() const noexcept { return detail; }
  std::uint16_t expected_schema() const noexcept { return static_cast<std::uint16_t>(n1); }
  std::uint16_t actual_schema() const noexcept { return static_cast<std::uint16_t>(n2); }
  const std::string& hint() const noexcept { return detail; }
  const std::string& missing() const noexcept { return detail; }
  const std::string& name() const noexcept { return text; }
  AccessOp required_op() const noexcept { return static_cast<AccessOp>(n1); }
  std::string_view required() const noexcept { return access_op_text(required_op()); }
  std::int64_t utc_delta_us() const noexcept { return n1; }
  std::int64_t mono_delta_us() const noexcept { return n2; }
  const std::string& device_name() const noexcept { return text; }
  const std::string& operation() const noexcept { return text; }
  std::uint32_t code() const noexcept { return static_cast<std::uint32_t>(n1); }
  const std::string& message() const noexcept { return detail; }
  std::uint8_t handedness() const noexcept { return static_cast<std::uint8_t>(n1); }
  const std::vector<std::string>& found_sns() const noexcept { return items; }

  /// The display text ("Internal error: {}", "Path not found: {}", ...); never fails.
  std::string to_string() const;
  /// The kind's name, then its fields: `AccessDenied { path: "x", required: "requested" }`,
  /// `PathNotFound("x")`, `NoData`.
  std::string debug() const;
  friend bool operator==(const SdkError&, const SdkError&) = default;

  SdkError() = default;
  explicit SdkError(SdkErrorKind k) : kind(k) {}
  SdkError(SdkErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
};

std::ostream& operator<<(std::ostream& os, const SdkError& e);

/// The one road from a link-client error into the SDK layer; never fails.
SdkError sdk_error_from_client_error(tovi_client::ClientError e);

template <class T>
using SdkResult = tovi_core::Result<T, SdkError>;

}  // namespace tovi_sdk

template <>
struct fmt::formatter<tovi_sdk::SdkError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovi_sdk::SdkError& e, Ctx& ctx) const {
    const std::string s = e.to_string();
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
