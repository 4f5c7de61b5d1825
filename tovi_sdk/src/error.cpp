/*
 * Builds SDK errors, renders them as text and translates link client errors into them. Factories
 * pack their arguments into a few general fields (text, detail, n1, n2, items) whose meaning
 * depends on the kind, and to_string and debug read them back by the same mapping.
 * sdk_error_from_client_error picks the SDK kind from the client's kind; a protocol error is
 * classified by its typed detail when there is one, otherwise by parsing its text. What cannot be
 * classified becomes an Internal error that keeps the text.
 */
#include "tovi_sdk/error.hpp"

#include <charconv>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "tovi_client/error.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk {

namespace {

using tovi_core::text::debug_str;

// kind_name indexes this table with the numeric value of the kind, so the order must follow the
// enum. A name left out would still compile and leave an empty entry at the end, while one
// inserted in the wrong place shifts the names after it.
constexpr std::string_view kKindNames[kSdkErrorKindCount] = {
    "DeviceNotFound",
    "MultipleDevicesFound",
    "DeviceMismatch",
    "AmbiguousPath",
    "InvalidPathFormat",
    "PathNotFound",
    "ParamNotSet",
    "SchemaMismatch",
    "ProfileRequired",
    "DependencyNotMet",
    "AlgorithmError",
    "Disconnected",
    "ConnectionTimeout",
    "OperationTimeout",
    "SerializeError",
    "DeserializeError",
    "NoData",
    "StreamClosed",
    "UnsupportedOperation",
    "InvalidDeviceName",
    "AccessDenied",
    "ClockJump",
    "InvalidConfig",
    "InvalidData",
    "Internal",
    "UpgradeAlreadyInProgress",
    "TactileCalibrationAlreadyInProgress",
    "ExecuteError",
    "AmbiguousHandedness",
    "SessionAlreadyExists",
    "NodeOffline",
    "ResourceBusy",
    "Storage",
    "OperationTimeoutWithContext",
};

// Lower case for use inside the sentences of to_string; hand_debug gives the capitalised form for
// debug. Any value other than the two constants reads as unknown.
std::string_view hand_text(std::uint8_t h) noexcept {
  return h == kHandLeft ? "left" : h == kHandRight ? "right" : "unknown";
}

std::string_view hand_debug(std::uint8_t h) noexcept {
  return h == kHandLeft ? "Left" : h == kHandRight ? "Right" : "Unknown";
}

// Two items come out as a bracketed, comma-separated list, each passed through append_debug_str;
// an empty vector gives [].
std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    tovi_core::text::append_debug_str(out, v[i]);
  }
  out += ']';
  return out;
}

// substr clamps its length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Exclusive upper bound: both text parsers accept 0 to 22 and refuse the rest before the number is
// used as a StatusCode.
constexpr std::uint16_t kStatusCount = 23;

// "Server error: N": N in plain decimal (no sign, no leading zeros, no blanks).
std::optional<std::uint16_t> server_error_status(std::string_view r) {
  // Five digits are enough for the largest 16-bit value, 65535.
  if (r.empty() || r.size() > 5) return std::nullopt;
  // "0" passes while "07" is refused.
  if (r.size() > 1 && r[0] == '0') return std::nullopt;
  std::uint16_t n = 0;
  // from_chars reports 70000 as out of range, and for "12x" it stops at the x, which the
  // end-pointer comparison below catches.
  auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), n, 10);
  if (ec != std::errc() || p != r.data() + r.size()) return std::nullopt;  // also refuses a sign or blanks
  if (n >= kStatusCount) return std::nullopt;
  return n;
}

// "Device returned error: <status text> (0xHHHH)": the text must be the code's own.
std::optional<std::uint16_t> device_returned_status(std::string_view r) {
  // The last " (0x" is taken, so a status text that itself contains this sequence still splits at
  // the final code.
  const auto at = r.rfind(" (0x");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view name = r.substr(0, at);
  const std::string_view tail = r.substr(at + 4);
  // The tail starts after the 0x: for "(0x0011)" it is "0011)", four digits and the closing
  // bracket, hence length 5.
  if (tail.size() != 5 || tail[4] != ')') return std::nullopt;
  std::uint16_t n = 0;
  for (char c : tail.substr(0, 4)) {
    if (!is_hex(c)) return std::nullopt;
    // Setting bit 0x20 folds upper case to lower, so 'B' and 'b' both give 11. Four digits cannot
    // overflow 16 bits; "0011" adds up to 17.
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    n = static_cast<std::uint16_t>(n * 16 + d);
  }
  if (n >= kStatusCount) return std::nullopt;
  // The text must match the status named by the number. A message whose words and code disagree is
  // not classified and ends as an internal error.
  if (tovi_core::link::to_string(static_cast<tovi_core::link::StatusCode>(n)) != name) return std::nullopt;
  return n;
}

SdkError protocol_fallback(std::string t) { return SdkError::internal("Protocol error: " + t); }

// The text t becomes the payload for the kinds that carry one; Timeout and SessionAlreadyExists
// drop it. A status does not tell which operation was refused, so access denial uses
// AccessOp::Requested. Statuses without a case fall back to an internal error.
SdkError from_status(std::uint16_t code, std::string t) {
  using tovi_core::link::StatusCode;
  switch (static_cast<StatusCode>(code)) {
    case StatusCode::InvalidArgument: return SdkError::invalid_data(std::move(t));
    case StatusCode::ResourceNotFound: return SdkError::path_not_found(std::move(t));
    case StatusCode::AccessDenied: return SdkError::access_denied(std::move(t), AccessOp::Requested);
    case StatusCode::Timeout: return SdkError::operation_timeout();
    case StatusCode::DeviceBusy: return SdkError::resource_busy(std::move(t));
    case StatusCode::SessionAlreadyExists: return SdkError::session_already_exists();
    case StatusCode::NodeOffline: return SdkError::node_offline(std::move(t));
    case StatusCode::StorageError: return SdkError::storage(std::move(t));
    default: break;
  }
  return protocol_fallback(std::move(t));
}

// The remote side's reply word of a failed Zenoh query.
SdkError from_zenoh_reply(std::string_view r, std::string t) {
  // At most one prefix is removed. None of these is the beginning of another, so their order does
  // not affect the result.
  constexpr std::string_view kPrefixes[] = {"GET error: get failed: ", "SET error: set failed: ", "get failed: ",
                                            "set failed: "};
  bool matched = false;
  for (std::string_view p : kPrefixes) {
    if (starts_with(r, p)) {
      r.remove_prefix(p.size());
      matched = true;
      break;
    }
  }
  // A bare word without one of the prefixes is not trusted as a reply: "Timeout" alone becomes an
  // internal error, while "get failed: Timeout" becomes an operation timeout.
  if (!matched) return protocol_fallback(std::move(t));
  // The words must match exactly, so a reply with further detail after the word goes to the
  // fallback.
  if (r == "ResourceNotFound") return SdkError::path_not_found(std::move(t));
  if (r == "AccessDenied") return SdkError::access_denied(std::move(t), AccessOp::Requested);
  if (r == "InvalidData") return SdkError::invalid_data(std::move(t));
  if (r == "NodeOffline") return SdkError::node_offline(std::move(t));
  if (r == "Busy") return SdkError::resource_busy(std::move(t));
  if (r == "Timeout") return SdkError::operation_timeout();
  if (r == "StorageError") return SdkError::storage(std::move(t));
  return protocol_fallback(std::move(t));
}

// A protocol error of the link client, by its value: only a device refusal names a status.
SdkError from_protocol_error(const tovi_client::ProtocolError& p, std::string t) {
  if (p.kind == tovi_client::ProtocolError::Kind::ServerError) {
    return from_status(static_cast<std::uint16_t>(p.status_code()), std::move(t));
  }
  return protocol_fallback(std::move(t));
}

// A protocol error known only by its text: a peer's reply word, or a status in one of the
// texts that raw request paths write.
SdkError from_protocol_text(std::string t) {
  // Just the view is trimmed. The resulting error, where its kind carries text, gets the whole of
  // t including the prefixes.
  std::string_view s = t;
  if (starts_with(s, "Protocol error: ")) s.remove_prefix(16);
  std::optional<std::uint16_t> status;
  // The substr offsets here and below are the lengths of the literals tested beside them (14, 23
  // and 19, and 16 above), so a changed literal needs its offset changed too.
  if (starts_with(s, "Server error: ")) {
    status = server_error_status(s.substr(14));
  } else if (starts_with(s, "Device returned error: ")) {
    status = device_returned_status(s.substr(23));
  } else if (starts_with(s, "Zenoh query error: ")) {
    const std::string_view rest = s.substr(19);
    return from_zenoh_reply(rest, std::move(t));
  }
  // Reached both for an unrecognised opening and for a number or status text that a parser
  // refused.
  if (!status) return protocol_fallback(std::move(t));
  return from_status(*status, std::move(t));
}

}  // namespace

// The bounds check keeps a kind value outside the enum from reading past the name table.
std::string_view kind_name(SdkErrorKind k) noexcept {
  const auto i = static_cast<std::size_t>(k);
  return i < kSdkErrorKindCount ? kKindNames[i] : std::string_view("Unknown");
}

// Requested stands for an operation that is not known, and shares its text with values outside the
// listed ones.
std::string_view access_op_text(AccessOp op) noexcept {
  switch (op) {
    case AccessOp::Get: return "GET";
    case AccessOp::Set: return "SET";
    case AccessOp::Sub: return "SUB";
    case AccessOp::Action: return "ACTION";
    case AccessOp::Pub: return "PUB";
    case AccessOp::Requested: break;
  }
  return "requested";
}

// The serials arrive as one ready-made string in text, and the count goes separately into n1;
// nothing checks that the two agree.
SdkError SdkError::multiple_devices_found(std::uint64_t count, std::string sns) {
  SdkError e(SdkErrorKind::MultipleDevicesFound, std::move(sns));
  e.n1 = static_cast<std::int64_t>(count);
  return e;
}

// Here text is the expected device and detail the missing resource; swapping them would garble
// both renderings.
SdkError SdkError::device_mismatch(std::string expected, std::string missing_resource) {
  SdkError e(SdkErrorKind::DeviceMismatch, std::move(expected));
  e.detail = std::move(missing_resource);
  return e;
}

// The devices stay separate items, because to_string joins them plainly and debug formats them one
// by one.
SdkError SdkError::ambiguous_path(std::string path, std::vector<std::string> connected_devices) {
  SdkError e(SdkErrorKind::AmbiguousPath, std::move(path));
  e.items = std::move(connected_devices);
  return e;
}

SdkError SdkError::invalid_path_format(std::string path, std::string reason) {
  SdkError e(SdkErrorKind::InvalidPathFormat, std::move(path));
  e.detail = std::move(reason);
  return e;
}

// The path goes into text although it is the last argument; n1 is the expected and n2 the actual
// schema, and both 16-bit values widen without loss.
SdkError SdkError::schema_mismatch(std::uint16_t expected, std::uint16_t actual, std::string path) {
  SdkError e(SdkErrorKind::SchemaMismatch, std::move(path));
  e.n1 = expected;
  e.n2 = actual;
  return e;
}

SdkError SdkError::profile_required(std::string path, std::string hint) {
  SdkError e(SdkErrorKind::ProfileRequired, std::move(path));
  e.detail = std::move(hint);
  return e;
}

SdkError SdkError::dependency_not_met(std::string path, std::string missing) {
  SdkError e(SdkErrorKind::DependencyNotMet, std::move(path));
  e.detail = std::move(missing);
  return e;
}

SdkError SdkError::invalid_device_name(std::string name, std::string reason) {
  SdkError e(SdkErrorKind::InvalidDeviceName, std::move(name));
  e.detail = std::move(reason);
  return e;
}

// The operation is kept as its enum number in n1, so renumbering AccessOp is harmless only while
// writer and reader are built together.
SdkError SdkError::access_denied(std::string path, AccessOp required) {
  SdkError e(SdkErrorKind::AccessDenied, std::move(path));
  e.n1 = static_cast<std::int64_t>(required);
  return e;
}

// Both deltas are signed microseconds: a clock set back by two seconds prints
// utc_delta=-2000000us. There is no text for this kind.
SdkError SdkError::clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us) {
  SdkError e(SdkErrorKind::ClockJump);
  e.n1 = utc_delta_us;
  e.n2 = mono_delta_us;
  return e;
}

// Widening the unsigned 32-bit code to the signed 64-bit field keeps every value positive.
SdkError SdkError::execute_error(std::string operation, std::uint32_t code, std::string message) {
  SdkError e(SdkErrorKind::ExecuteError, std::move(operation));
  e.n1 = code;
  e.detail = std::move(message);
  return e;
}

// The handedness number sits in n1 and the serials in items; text stays empty.
SdkError SdkError::ambiguous_handedness(std::uint8_t handedness, std::vector<std::string> found_sns) {
  SdkError e(SdkErrorKind::AmbiguousHandedness);
  e.n1 = handedness;
  e.items = std::move(found_sns);
  return e;
}

// Gives the sentence meant for people. A kind value without a case drops out of the switch and is
// worded as an internal error by the last line.
std::string SdkError::to_string() const {
  using K = SdkErrorKind;
  switch (kind) {
    case K::DeviceNotFound: return "Device not found";
    case K::MultipleDevicesFound:
      return fmt::format("Found {} devices, please specify SN to connect. Available: {}", count(), text);
    case K::DeviceMismatch:
      return fmt::format("Device mismatch: expected {} device, missing resource '{}'", text, detail);
    case K::AmbiguousPath:
      return fmt::format(
          "Ambiguous path '{}': multiple devices connected [{}]. Use '/device_name/...' format or operate via "
          "ToviDevice handle.",
          text, fmt::join(items, ", "));
    case K::InvalidPathFormat: return fmt::format("Invalid path format '{}': {}", text, detail);
    case K::PathNotFound: return "Path not found: " + text;
    case K::ParamNotSet: return "Parameter not set: " + text;
    case K::SchemaMismatch:
      // The width of 6 counts the 0x, so schema 0x12 prints as 0x0012.
      return fmt::format("Schema mismatch at '{}': expected {:#06x}, got {:#06x}", text, expected_schema(),
                         actual_schema());
    case K::ProfileRequired: return fmt::format("Profile required for '{}': {}", text, detail);
    case K::DependencyNotMet:
      return fmt::format("Dependency not met for virtual resource '{}': missing '{}'", text, detail);
    case K::AlgorithmError: return "Algorithm error: " + text;
    case K::Disconnected: return "Device disconnected";
    case K::ConnectionTimeout:
      return "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
             "configuration 3) Firewall settings";
    case K::OperationTimeout: return "Operation timeout - device not responding";
    case K::SerializeError: return "Serialization error";
    case K::DeserializeError: return "Deserialization error: " + text;
    case K::NoData: return "No data available";
    case K::StreamClosed: return "Stream closed";
    case K::UnsupportedOperation: return "Unsupported operation: " + text;
    case K::InvalidDeviceName: return fmt::format("Invalid device name '{}': {}", text, detail);
    case K::AccessDenied:
      return fmt::format("Access denied for '{}': resource does not support {} operation", text, required());
    case K::ClockJump:
      return fmt::format("Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us", n1, n2);
    case K::InvalidConfig: return "Invalid configuration: " + text;
    case K::InvalidData: return "Invalid data: " + text;
    case K::Internal: return "Internal error: " + text;
    case K::UpgradeAlreadyInProgress:
      return fmt::format(
          "Upgrade already in progress for device '{}'. Please wait for the current upgrade to complete.", text);
    case K::TactileCalibrationAlreadyInProgress:
      return fmt::format(
          "Tactile calibration already in progress for device '{}'. Please wait for the current calibration to "
          "complete.",
          text);
    // Four hex digits are a minimum: code 5 prints as 0x0005, and a wider code prints in full.
    case K::ExecuteError: return fmt::format("Execute error [{}] (0x{:04X}): {}", text, code(), detail);
    case K::AmbiguousHandedness:
      return fmt::format("Multiple {} devices found via scan: [{}]. Connect by SN explicitly to disambiguate.",
                         hand_text(handedness()), fmt::join(items, ", "));
    case K::SessionAlreadyExists:
      return "Session already exists on device (another session is active; disconnect and retry after the "
             "heartbeat timeout)";
    case K::NodeOffline:
      return "Node offline: the target node is not on the bus, so the request was never sent (check that the node "
             "is connected and powered; retrying will not help): " +
             text;
    case K::ResourceBusy: return "Resource busy: " + text;
    case K::Storage: return "Storage error: " + text;
    case K::OperationTimeoutWithContext: return "Operation timeout: " + text;
  }
  return "Internal error: " + text;
}

// Gives the structured form with kind and field names. Kinds without payload print just their
// name, kinds with several fields print them in braces, and the remaining kinds print their text
// in round brackets.
std::string SdkError::debug() const {
  using K = SdkErrorKind;
  const std::string_view n = kind_name(kind);
  // Covers the kinds that use exactly text and detail; the caller supplies the field names.
  // Doubled braces are how fmt writes a literal brace.
  const auto two = [&](std::string_view a, std::string_view b) {
    return fmt::format("{} {{ {}: {}, {}: {} }}", n, a, debug_str(text), b, debug_str(detail));
  };
  switch (kind) {
    case K::DeviceNotFound:
    case K::Disconnected:
    case K::ConnectionTimeout:
    case K::OperationTimeout:
    case K::SerializeError:
    case K::NoData:
    case K::StreamClosed:
    case K::SessionAlreadyExists: return std::string(n);
    case K::MultipleDevicesFound: return fmt::format("{} {{ count: {}, sns: {} }}", n, count(), debug_str(text));
    case K::DeviceMismatch: return two("expected", "missing_resource");
    case K::AmbiguousPath:
      return fmt::format("{} {{ path: {}, connected_devices: {} }}", n, debug_str(text), debug_list(items));
    case K::InvalidPathFormat: return two("path", "reason");
    case K::SchemaMismatch:
      // Schema numbers are decimal here but hexadecimal in to_string: 0x0012 shows as 18.
      return fmt::format("{} {{ expected: {}, actual: {}, path: {} }}", n, expected_schema(), actual_schema(),
                         debug_str(text));
    case K::ProfileRequired: return two("path", "hint");
    case K::DependencyNotMet: return two("path", "missing");
    case K::InvalidDeviceName: return two("name", "reason");
    case K::AccessDenied:
      return fmt::format("{} {{ path: {}, required: {} }}", n, debug_str(text), debug_str(required()));
    case K::ClockJump: return fmt::format("{} {{ utc_delta_us: {}, mono_delta_us: {} }}", n, n1, n2);
    case K::UpgradeAlreadyInProgress:
    case K::TactileCalibrationAlreadyInProgress:
      return fmt::format("{} {{ device_name: {} }}", n, debug_str(text));
    case K::ExecuteError:
      return fmt::format("{} {{ operation: {}, code: {}, message: {} }}", n, debug_str(text), code(),
                         debug_str(detail));
    case K::AmbiguousHandedness:
      return fmt::format("{} {{ handedness: {}, found_sns: {} }}", n, hand_debug(handedness()), debug_list(items));
    // Kinds whose sole payload is text end here, for example PathNotFound with the path in
    // brackets.
    default: break;
  }
  return fmt::format("{}({})", n, debug_str(text));
}

std::ostream& operator<<(std::ostream& os, const SdkError& e) { return os << e.to_string(); }

// Translates by the client's kind. Kinds that have a close SDK counterpart map to it, often losing
// detail, and the rest keep the client's full wording inside an internal error.
SdkError sdk_error_from_client_error(tovi_client::ClientError e) {
  using CK = tovi_client::ClientError::Kind;
  using SK = tovi_client::SessionError::Kind;
  switch (e.kind()) {
    case CK::Protocol:
      // The typed detail is preferred because it needs no guess from wording; text is parsed just
      // when there is none.
      if (const auto& p = e.protocol_detail()) return from_protocol_error(*p, e.text());
      return from_protocol_text(e.text());
    case CK::Session:
      if (e.session_error().kind == SK::NotEstablished) return SdkError::disconnected();
      if (e.session_error().kind == SK::AlreadyExists) return SdkError::session_already_exists();
      return SdkError::internal(e.to_string());
    case CK::DeviceNotFound:
    // An unknown serial and no device at all give the same result, so a caller cannot tell the two
    // apart.
    case CK::SnNotFound: return SdkError::device_not_found();
    case CK::MultipleDevicesFound: return SdkError::multiple_devices_found(e.count(), e.text());
    case CK::ConnectionTimeout: return SdkError::connection_timeout();
    case CK::OperationTimeout: return SdkError::operation_timeout();
    case CK::Disconnected: return SdkError::disconnected();
    case CK::SchemaMismatch:
      // The client's general number fields are narrowed to 16 bits here, whereas ClockJump below
      // passes them on in full.
      return SdkError::schema_mismatch(static_cast<std::uint16_t>(e.first()), static_cast<std::uint16_t>(e.second()),
                                       e.text());
    case CK::PathNotFound: return SdkError::path_not_found(e.text());
    // The client's own text is not carried over; the payload is this fixed phrase.
    case CK::DeserializeError: return SdkError::deserialize_error("from client");
    case CK::SerializeError: return SdkError::serialize_error();
    case CK::NoData: return SdkError::no_data();
    case CK::ClockJump: return SdkError::clock_jump(e.first(), e.second());
    case CK::InvalidConfig: return SdkError::invalid_config(e.text());
    case CK::Unsupported: return SdkError::unsupported(e.text());
    // Spelled out rather than left to a default, so compiler warnings about unhandled enum values
    // can still point at a new kind.
    case CK::Transport:
    case CK::StreamNotFound:
    case CK::InvalidPath:
    case CK::CurrentThreadRuntimeNotSupported:
    case CK::Lagged: break;
  }
  return SdkError::internal(e.to_string());
}

}  // namespace tovi_sdk
