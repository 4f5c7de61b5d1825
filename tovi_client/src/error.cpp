/*
 * Turns the client's error types into text in two forms: to_string() gives a sentence for people,
 * and debug() gives the variant's name with its raw fields. Each function switches on the error's
 * kind and reads only the fields that belong to that kind. ClientError wraps transport and session
 * errors and hands the inner part to their own functions, so a closed connection reads "Transport
 * error: Connection closed" in one form and "Transport(ConnectionClosed)" in the other. The stream
 * operators print the readable form.
 */
#include "tovi_client/error.hpp"

#include <fmt/format.h>

#include "tovi_core/text.hpp"

namespace tovi_client {

using tovi_core::text::debug_str;

// Only Io and InvalidAddress use the text field; the other kinds have a fixed message. The switch
// has no default label, so a compiler with switch warnings on can point out a newly added kind,
// and the empty return is reached only by a value without a case.
std::string TransportError::to_string() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + text;
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::SendFailed: return "Send failed";
    case Kind::RecvFailed: return "Receive failed";
    case Kind::InvalidAddress: return "Invalid address: " + text;
  }
  return {};
}

// The free text goes through debug_str before it is placed between the parentheses, which keeps it
// distinct from the variant's name around it.
std::string TransportError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + debug_str(text) + ")";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::SendFailed: return "SendFailed";
    case Kind::RecvFailed: return "RecvFailed";
    case Kind::InvalidAddress: return "InvalidAddress(" + debug_str(text) + ")";
  }
  return {};
}

std::string ProtocolError::to_string() const {
  using tovi_core::link::StatusCode;
  switch (kind) {
    case Kind::FrameDecode: return fmt::format("Frame decode error: {}", tovi_core::link::to_string(codec));
    case Kind::InvalidMagic: return "Invalid magic byte";
    case Kind::InvalidMsgType: return fmt::format("Invalid message type: {}", a);
    case Kind::UnexpectedResponse: return fmt::format("Unexpected response type: expected {}, got {}", a, b);
    case Kind::CrcFailed: return "CRC check failed";
    case Kind::SerializeError: return "Payload serialize error";
    case Kind::DeserializeError: return "Payload deserialize error";
    // Gives both the status name and its number in four hex digits, so a status of 5 ends in
    // (0x0005). The number helps when the name alone does not identify the code.
    case Kind::ServerError:
      return fmt::format("Device returned error: {} (0x{:04X})",
                         tovi_core::link::to_string(tovi_core::link::status_code_from_u16(status)), status);
    case Kind::IncompatibleVersion:
      // Versions appear here as two hex digits but in debug() as decimals: a device version of 16
      // reads 0x10 here and 16 there.
      return fmt::format("Incompatible protocol version: device=0x{:02X}, sdk=0x{:02X}", a, b);
  }
  return {};
}

std::string ProtocolError::debug() const {
  switch (kind) {
    case Kind::FrameDecode: return fmt::format("FrameDecode({})", tovi_core::link::debug_name(codec));
    case Kind::InvalidMagic: return "InvalidMagic";
    case Kind::InvalidMsgType: return fmt::format("InvalidMsgType({})", a);
    // Doubled braces are fmt's escape for one literal brace, so the output reads
    // UnexpectedResponse { expected: 3, got: 4 } for the values 3 and 4.
    case Kind::UnexpectedResponse: return fmt::format("UnexpectedResponse {{ expected: {}, got: {} }}", a, b);
    case Kind::CrcFailed: return "CrcFailed";
    case Kind::SerializeError: return "SerializeError";
    case Kind::DeserializeError: return "DeserializeError";
    // Prints only the name of the status; unlike to_string(), it leaves out the raw number.
    case Kind::ServerError:
      return fmt::format("ServerError {{ status: {} }}",
                         tovi_core::link::debug_name(tovi_core::link::status_code_from_u16(status)));
    case Kind::IncompatibleVersion:
      return fmt::format("IncompatibleVersion {{ device_version: {}, sdk_version: {} }}", a, b);
  }
  return {};
}

// InvalidState takes its pair from the text fields and SessionIdMismatch from the id fields, so
// whoever builds the error must fill the pair that matches the kind.
std::string SessionError::to_string() const {
  switch (kind) {
    case Kind::NotEstablished: return "Session not established";
    case Kind::AlreadyExists: return "Session already exists";
    case Kind::InvalidState: return fmt::format("Invalid session state: expected {}, got {}", expected_text, got_text);
    case Kind::SessionIdMismatch: return fmt::format("Session ID mismatch: expected {}, got {}", expected_id, got_id);
    case Kind::HeartbeatTimeout: return "Heartbeat timeout";
  }
  return {};
}

std::string SessionError::debug() const {
  switch (kind) {
    case Kind::NotEstablished: return "NotEstablished";
    case Kind::AlreadyExists: return "AlreadyExists";
    case Kind::InvalidState:
      return fmt::format("InvalidState {{ expected: {}, got: {} }}", debug_str(expected_text), debug_str(got_text));
    case Kind::SessionIdMismatch:
      return fmt::format("SessionIdMismatch {{ expected: {}, got: {} }}", expected_id, got_id);
    case Kind::HeartbeatTimeout: return "HeartbeatTimeout";
  }
  return {};
}

// The generic members serve several kinds: u64_ is a device count or a number of lagged messages,
// text_ a path, a serial number or a message, and i64_a_ with i64_b_ a pair of schema values or
// clock deltas. They have a meaning only together with kind_, so a new kind must fill the same
// members that its case reads.
std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::Transport: return "Transport error: " + transport_.to_string();
    // Unlike transport and session errors, a protocol error is held here as ready-made text, so
    // its kind and numbers cannot be recovered from this object.
    case Kind::Protocol: return "Protocol error: " + text_;
    case Kind::StreamNotFound: return "Stream not found";
    case Kind::Session: return "Session error: " + session_.to_string();
    case Kind::DeviceNotFound: return "No device found";
    case Kind::MultipleDevicesFound:
      return fmt::format("Found {} devices, please specify SN to connect. Available: {}", u64_, text_);
    case Kind::SnNotFound: return fmt::format("Device with SN '{}' not found", text_);
    case Kind::ConnectionTimeout:
      return "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
             "configuration 3) Firewall settings";
    case Kind::OperationTimeout: return "Operation timeout - device not responding";
    case Kind::Disconnected: return "Disconnected";
    case Kind::SchemaMismatch:
      // The schema values are stored as signed 64-bit numbers. The cast keeps the low 16 bits, so
      // a stored -1 shows as 0xFFFF and not as a negative number.
      return fmt::format("Schema mismatch for '{}': expected 0x{:04X}, got 0x{:04X}", text_,
                         static_cast<std::uint16_t>(i64_a_), static_cast<std::uint16_t>(i64_b_));
    case Kind::PathNotFound: return "Resource path not found: " + text_;
    case Kind::InvalidPath: return "Invalid path format: " + text_;
    case Kind::DeserializeError: return "Deserialize error";
    case Kind::SerializeError: return "Serialize error";
    case Kind::NoData: return "No data available";
    case Kind::CurrentThreadRuntimeNotSupported:
      return "Sync API not supported in current-thread runtime. Please use async API instead.";
    case Kind::ClockJump:
      return fmt::format("Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us", i64_a_, i64_b_);
    case Kind::InvalidConfig: return "Invalid configuration: " + text_;
    case Kind::Unsupported: return "Operation not supported by backend: " + text_;
    case Kind::Lagged: return fmt::format("Subscription lagged by {} messages", u64_);
  }
  return {};
}

std::string ClientError::debug() const {
  switch (kind_) {
    case Kind::Transport: return "Transport(" + transport_.debug() + ")";
    case Kind::Protocol: return "Protocol(" + debug_str(text_) + ")";
    case Kind::StreamNotFound: return "StreamNotFound";
    case Kind::Session: return "Session(" + session_.debug() + ")";
    case Kind::DeviceNotFound: return "DeviceNotFound";
    case Kind::MultipleDevicesFound:
      return fmt::format("MultipleDevicesFound {{ count: {}, sns: {} }}", u64_, debug_str(text_));
    case Kind::SnNotFound: return fmt::format("SnNotFound {{ sn: {} }}", debug_str(text_));
    case Kind::ConnectionTimeout: return "ConnectionTimeout";
    case Kind::OperationTimeout: return "OperationTimeout";
    case Kind::Disconnected: return "Disconnected";
    case Kind::SchemaMismatch:
      // Prints the stored values uncut and in decimal, so a schema shown as 0x1234 by to_string()
      // appears here as 4660.
      return fmt::format("SchemaMismatch {{ expected: {}, actual: {}, path: {} }}", i64_a_, i64_b_, debug_str(text_));
    case Kind::PathNotFound: return "PathNotFound(" + debug_str(text_) + ")";
    case Kind::InvalidPath: return "InvalidPath(" + debug_str(text_) + ")";
    case Kind::DeserializeError: return "DeserializeError";
    case Kind::SerializeError: return "SerializeError";
    case Kind::NoData: return "NoData";
    case Kind::CurrentThreadRuntimeNotSupported: return "CurrentThreadRuntimeNotSupported";
    case Kind::ClockJump:
      return fmt::format("ClockJump {{ utc_delta_us: {}, mono_delta_us: {} }}", i64_a_, i64_b_);
    case Kind::InvalidConfig: return "InvalidConfig(" + debug_str(text_) + ")";
    case Kind::Unsupported: return "Unsupported(" + debug_str(text_) + ")";
    case Kind::Lagged: return fmt::format("Lagged({})", u64_);
  }
  return {};
}

// The returned views point at string literals, which live as long as the program, so callers may
// keep them. A value without a case gives an empty view and never throws.
std::string_view to_string(DisconnectReason r) noexcept {
  switch (r) {
    case DisconnectReason::UserInitiated: return "user initiated";
    case DisconnectReason::HeartbeatTimeout: return "heartbeat timeout";
    case DisconnectReason::TransportFailure: return "transport error";
    case DisconnectReason::SessionInvalid: return "session invalid";
  }
  return "";
}

// NoReply ignores the text field, as there is no answer to quote; the other kinds append it to
// their prefix.
std::string ZenohQueryError::to_string() const {
  switch (kind) {
    case Kind::Query: return "Zenoh query error: " + text;
    case Kind::NoReply: return "No reply from Zenoh queryable";
    case Kind::Put: return "Zenoh put error: " + text;
    case Kind::Subscribe: return "Zenoh subscribe error: " + text;
  }
  return {};
}

std::string BridgeError::to_string() const {
  // Only two outcomes exist: every kind other than Zenoh is reported as a device error, and that
  // would include a kind added later.
  return (kind == Kind::Zenoh ? "Zenoh error: " : "Device error: ") + text;
}

// Returning the stream lets these operators be chained. They print to_string(), so code that needs
// the variant's name must call debug() itself.
std::ostream& operator<<(std::ostream& os, const ClientError& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const TransportError& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const ProtocolError& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const SessionError& e) { return os << e.to_string(); }

}  // namespace tovi_client
