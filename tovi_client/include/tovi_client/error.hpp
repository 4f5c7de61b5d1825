#pragma once
// The client's error types: ClientError (every fallible client operation) and the narrower
// TransportError, ProtocolError and SessionError that feed it, plus DisconnectReason,
// ZenohQueryError and BridgeError. Variant order and display texts are fixed: upper layers map
// a ClientError by its variant index. A Protocol error made from a ProtocolError keeps that
// value (kind, status code, message types), so a device refusal is mapped by its code; only
// Protocol texts that arrive as text (a Zenoh peer's reply) are read back by their words.
//
//   ClientError e = ClientError::transport(TransportError::io("boom"));
//   e.to_string();   // "Transport error: IO error: boom"
//   e.debug();       // "Transport(Io(\"boom\"))"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tovi_core/link/frame.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/result.hpp"

namespace tovi_client {

struct TransportError {
  enum class Kind : std::uint8_t { Io = 0, ConnectionClosed = 1, SendFailed = 2, RecvFailed = 3, InvalidAddress = 4 };
  Kind kind = Kind::Io;
  std::string text;  // Io, InvalidAddress

  static TransportError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static TransportError invalid_address(std::string t) { return {Kind::InvalidAddress, std::move(t)}; }
  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

struct ProtocolError {
  enum class Kind : std::uint8_t {
    FrameDecode = 0,
    InvalidMagic = 1,
    InvalidMsgType = 2,
    UnexpectedResponse = 3,
    CrcFailed = 4,
    SerializeError = 5,
    DeserializeError = 6,
    ServerError = 7,
    IncompatibleVersion = 8,
  };
  Kind kind = Kind::DeserializeError;
  tovi_core::link::CodecError codec = tovi_core::link::CodecError::DeserializeError;  // FrameDecode
  std::uint8_t a = 0;    // InvalidMsgType: type; UnexpectedResponse: expected; IncompatibleVersion: device
  std::uint8_t b = 0;    // UnexpectedResponse: got; IncompatibleVersion: sdk
  std::uint16_t status = 0;  // ServerError (raw code 0..22)

  // The device's status of a ServerError.
  tovi_core::link::StatusCode status_code() const noexcept { return tovi_core::link::status_code_from_u16(status); }

  static ProtocolError frame_decode(tovi_core::link::CodecError c) { return {Kind::FrameDecode, c}; }
  static ProtocolError unexpected_response(std::uint8_t expected, std::uint8_t got) {
    ProtocolError e{Kind::UnexpectedResponse};
    e.a = expected;
    e.b = got;
    return e;
  }
  static ProtocolError serialize() { return {Kind::SerializeError}; }
  static ProtocolError deserialize() { return {Kind::DeserializeError}; }
  // Codes of 23 and above are read as InternalError (1).
  static ProtocolError server_error(std::uint16_t code) {
    ProtocolError e{Kind::ServerError};
    e.status = static_cast<std::uint16_t>(tovi_core::link::status_code_from_u16(code));
    return e;
  }
  static ProtocolError incompatible_version(std::uint8_t device, std::uint8_t sdk) {
    ProtocolError e{Kind::IncompatibleVersion};
    e.a = device;
    e.b = sdk;
    return e;
  }
  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

struct SessionError {
  enum class Kind : std::uint8_t { NotEstablished = 0, AlreadyExists = 1, InvalidState = 2, SessionIdMismatch = 3, HeartbeatTimeout = 4 };
  Kind kind = Kind::NotEstablished;
  std::string expected_text, got_text;  // InvalidState
  std::uint32_t expected_id = 0, got_id = 0;  // SessionIdMismatch
  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

class ClientError {
 public:
  enum class Kind : std::uint8_t {
    Transport = 0,
    Protocol = 1,
    StreamNotFound = 2,
    Session = 3,
    DeviceNotFound = 4,
    MultipleDevicesFound = 5,
    SnNotFound = 6,
    ConnectionTimeout = 7,
    OperationTimeout = 8,
    Disconnected = 9,
    SchemaMismatch = 10,
    PathNotFound = 11,
    InvalidPath = 12,
    DeserializeError = 13,
    SerializeError = 14,
    NoData = 15,
    CurrentThreadRuntimeNotSupported = 16,
    ClockJump = 17,
    InvalidConfig = 18,
    Unsupported = 19,
    Lagged = 20,
  };

  ClientError() = default;
  explicit ClientError(Kind k) : kind_(k) {}
  ClientError(TransportError t) : kind_(Kind::Transport), transport_(std::move(t)) {}  // NOLINT
  ClientError(SessionError s) : kind_(Kind::Session), session_(std::move(s)) {}       // NOLINT

  static ClientError transport(TransportError t) { return ClientError(std::move(t)); }
  // A Protocol error known only by its text (a peer's reply, a message of this layer).
  static ClientError protocol(std::string text) { return with_text(Kind::Protocol, std::move(text)); }
  // A Protocol error that keeps its ProtocolError; its text is that error's display text.
  static ClientError protocol(const ProtocolError& e) {
    ClientError c = with_text(Kind::Protocol, e.to_string());
    c.protocol_ = e;
    return c;
  }
  static ClientError session(SessionError s) { return ClientError(std::move(s)); }
  static ClientError multiple_devices_found(std::uint64_t count, std::string sns) {
    ClientError e = with_text(Kind::MultipleDevicesFound, std::move(sns));
    e.u64_ = count;
    return e;
  }
  static ClientError sn_not_found(std::string sn) { return with_text(Kind::SnNotFound, std::move(sn)); }
  static ClientError schema_mismatch(std::uint16_t expected, std::uint16_t actual, std::string path) {
    ClientError e = with_text(Kind::SchemaMismatch, std::move(path));
    e.i64_a_ = expected;
    e.i64_b_ = actual;
    return e;
  }
  static ClientError path_not_found(std::string p) { return with_text(Kind::PathNotFound, std::move(p)); }
  static ClientError invalid_path(std::string p) { return with_text(Kind::InvalidPath, std::move(p)); }
  static ClientError clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us) {
    ClientError e(Kind::ClockJump);
    e.i64_a_ = utc_delta_us;
    e.i64_b_ = mono_delta_us;
    return e;
  }
  static ClientError invalid_config(std::string t) { return with_text(Kind::InvalidConfig, std::move(t)); }
  static ClientError unsupported(std::string t) { return with_text(Kind::Unsupported, std::move(t)); }
  static ClientError lagged(std::uint64_t n) {
    ClientError e(Kind::Lagged);
    e.u64_ = n;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  std::uint8_t index() const noexcept { return static_cast<std::uint8_t>(kind_); }
  const TransportError& transport_error() const noexcept { return transport_; }
  const SessionError& session_error() const noexcept { return session_; }
  const std::string& text() const noexcept { return text_; }  // Protocol, PathNotFound, ... payload
  // Protocol: the ProtocolError it was made from, absent for one known only by its text.
  const std::optional<ProtocolError>& protocol_detail() const noexcept { return protocol_; }
  std::uint64_t count() const noexcept { return u64_; }       // MultipleDevicesFound, Lagged
  std::int64_t first() const noexcept { return i64_a_; }      // SchemaMismatch expected, ClockJump utc
  std::int64_t second() const noexcept { return i64_b_; }     // SchemaMismatch actual, ClockJump mono

  std::string to_string() const;
  std::string debug() const;
  // A ProtocolError renders to exactly one text, so two Protocol errors with the same text are
  // equal whether or not they still carry their ProtocolError.
  friend bool operator==(const ClientError& a, const ClientError& b) {
    return a.kind_ == b.kind_ && a.transport_ == b.transport_ && a.session_ == b.session_ && a.text_ == b.text_ &&
           a.u64_ == b.u64_ && a.i64_a_ == b.i64_a_ && a.i64_b_ == b.i64_b_;
  }

 private:
  static ClientError with_text(Kind k, std::string t) {
    ClientError e(k);
    e.text_ = std::move(t);
    return e;
  }
  Kind kind_ = Kind::Disconnected;
  TransportError transport_;
  SessionError session_;
  std::string text_;
  std::optional<ProtocolError> protocol_;
  std::uint64_t u64_ = 0;
  std::int64_t i64_a_ = 0, i64_b_ = 0;
};

// The only road from a ProtocolError into a ClientError: Protocol with the value and its display text.
inline ClientError protocol_error(const ProtocolError& e) { return ClientError::protocol(e); }

enum class DisconnectReason : std::uint8_t { UserInitiated = 0, HeartbeatTimeout = 1, TransportFailure = 2, SessionInvalid = 3 };
std::string_view to_string(DisconnectReason r) noexcept;

struct ZenohQueryError {
  enum class Kind : std::uint8_t { Query = 0, NoReply = 1, Put = 2, Subscribe = 3 };
  Kind kind = Kind::Query;
  std::string text;
  std::string to_string() const;
};
inline ClientError to_client_error(const ZenohQueryError& e) { return ClientError::protocol(e.to_string()); }

struct BridgeError {
  enum class Kind : std::uint8_t { Zenoh = 0, Device = 1 };
  Kind kind = Kind::Zenoh;
  std::string text;
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& os, const ClientError& e);
std::ostream& operator<<(std::ostream& os, const TransportError& e);
std::ostream& operator<<(std::ostream& os, const ProtocolError& e);
std::ostream& operator<<(std::ostream& os, const SessionError& e);

template <class T>
using ClientResult = tovi_core::Result<T, ClientError>;

}  // namespace tovi_client
