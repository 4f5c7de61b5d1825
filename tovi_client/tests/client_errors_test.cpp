// The full ClientError table: every variant's index, display text and debug text, and the side
// types' texts (upper layers map errors by index, and device refusals by their ProtocolError).
#include <gtest/gtest.h>

#include "tovi_client/error.hpp"

using namespace tovi_client;
using K = ClientError::Kind;

// Pins the numeric index and both texts of each row. The two texts can show the same value
// differently: the schema codes 0x0104 and 0x8007 appear as hex in the display text and as 260 and
// 32775 in the debug text. Changing an index or a wording breaks this test and whatever maps
// errors by them.
TEST(ClientErrorTable, EveryVariant) {
  struct Row {
    ClientError e;
    int index;
    const char* display;
    const char* debug;
  };
  // Rows stand in index order from 0 to 20. Variants with data come from factories or from a
  // wrapped side error, those without from the bare kind. A new variant needs its own row here, as
  // the loop below checks just what is listed.
  const Row rows[] = {
      {ClientError(TransportError{TransportError::Kind::SendFailed, {}}), 0, "Transport error: Send failed", "Transport(SendFailed)"},
      {ClientError::protocol("x"), 1, "Protocol error: x", "Protocol(\"x\")"},
      {ClientError(K::StreamNotFound), 2, "Stream not found", "StreamNotFound"},
      {ClientError(SessionError{SessionError::Kind::NotEstablished}), 3, "Session error: Session not established", "Session(NotEstablished)"},
      {ClientError(K::DeviceNotFound), 4, "No device found", "DeviceNotFound"},
      {ClientError::multiple_devices_found(3, "A, B, C"), 5, "Found 3 devices, please specify SN to connect. Available: A, B, C",
       "MultipleDevicesFound { count: 3, sns: \"A, B, C\" }"},
      {ClientError::sn_not_found("S"), 6, "Device with SN 'S' not found", "SnNotFound { sn: \"S\" }"},
      {ClientError(K::ConnectionTimeout), 7,
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP configuration 3) Firewall settings",
       "ConnectionTimeout"},
      {ClientError(K::OperationTimeout), 8, "Operation timeout - device not responding", "OperationTimeout"},
      {ClientError(K::Disconnected), 9, "Disconnected", "Disconnected"},
      {ClientError::schema_mismatch(0x0104, 0x8007, "imu_data/palm"), 10,
       "Schema mismatch for 'imu_data/palm': expected 0x0104, got 0x8007",
       "SchemaMismatch { expected: 260, actual: 32775, path: \"imu_data/palm\" }"},
      {ClientError::path_not_found("a/b"), 11, "Resource path not found: a/b", "PathNotFound(\"a/b\")"},
      {ClientError::invalid_path("/x"), 12, "Invalid path format: /x", "InvalidPath(\"/x\")"},
      {ClientError(K::DeserializeError), 13, "Deserialize error", "DeserializeError"},
      {ClientError(K::SerializeError), 14, "Serialize error", "SerializeError"},
      {ClientError(K::NoData), 15, "No data available", "NoData"},
      {ClientError(K::CurrentThreadRuntimeNotSupported), 16,
       "Sync API not supported in current-thread runtime. Please use async API instead.", "CurrentThreadRuntimeNotSupported"},
      {ClientError::clock_jump(-1500000, 12), 17, "Client wall clock jumped during sync: utc_delta=-1500000us, mono_delta=12us",
       "ClockJump { utc_delta_us: -1500000, mono_delta_us: 12 }"},
      {ClientError::invalid_config("interval"), 18, "Invalid configuration: interval", "InvalidConfig(\"interval\")"},
      {ClientError::unsupported("rates"), 19, "Operation not supported by backend: rates", "Unsupported(\"rates\")"},
      {ClientError::lagged(5), 20, "Subscription lagged by 5 messages", "Lagged(5)"},
  };
  for (const auto& r : rows) {
    // The display text is streamed so that a failure names the row, since the loop gives no other
    // hint.
    EXPECT_EQ(r.e.index(), r.index) << r.display;
    EXPECT_EQ(r.e.to_string(), r.display);
    EXPECT_EQ(r.e.debug(), r.debug);
    // Errors are handed around by value, so a copy has to carry the strings and numbers its texts
    // are built from, such as the count 3 and the names in the multiple-devices row.
    const ClientError copy = r.e;
    EXPECT_EQ(copy.to_string(), r.display);
    EXPECT_EQ(copy.debug(), r.debug);
  }
}

// Covers the smaller error types that feed ClientError, whose own texts end up inside a client
// error's text. Kinds with data are filled through factories, through aggregate fields or by
// setting members afterwards.
TEST(ClientErrorTable, SideTypes) {
  const std::pair<TransportError, const char*> transport[] = {
      {TransportError::io("X"), "IO error: X"},
      {{TransportError::Kind::ConnectionClosed, {}}, "Connection closed"},
      {{TransportError::Kind::SendFailed, {}}, "Send failed"},
      {{TransportError::Kind::RecvFailed, {}}, "Receive failed"},
      {TransportError::invalid_address("nope"), "Invalid address: nope"},
  };
  for (const auto& [e, t] : transport) EXPECT_EQ(e.to_string(), t);

  ProtocolError magic{ProtocolError::Kind::InvalidMagic};
  ProtocolError type{ProtocolError::Kind::InvalidMsgType};
  // The offending byte is printed in decimal: 0x99 is 16 * 9 + 9 = 153.
  type.a = 0x99;
  ProtocolError crc{ProtocolError::Kind::CrcFailed};
  EXPECT_EQ(magic.to_string(), "Invalid magic byte");
  EXPECT_EQ(type.to_string(), "Invalid message type: 153");
  EXPECT_EQ(crc.to_string(), "CRC check failed");
  EXPECT_EQ(ProtocolError::serialize().to_string(), "Payload serialize error");
  EXPECT_EQ(ProtocolError::deserialize().to_string(), "Payload deserialize error");
  // A device status is shown by name and as four hex digits, so 22 appears as 0x0016.
  EXPECT_EQ(ProtocolError::server_error(22).to_string(), "Device returned error: Storage error (0x0016)");

  // The two strings are the expected state and then the actual one; swapping them would still
  // compile but reverse the message.
  SessionError st{SessionError::Kind::InvalidState, "Established", "Closing"};
  EXPECT_EQ(st.to_string(), "Invalid session state: expected Established, got Closing");
  SessionError id{SessionError::Kind::SessionIdMismatch};
  id.expected_id = 7;
  id.got_id = 9;
  EXPECT_EQ(id.to_string(), "Session ID mismatch: expected 7, got 9");
  EXPECT_EQ(SessionError{SessionError::Kind::AlreadyExists}.to_string(), "Session already exists");

  EXPECT_EQ(to_string(DisconnectReason::UserInitiated), "user initiated");
  EXPECT_EQ(to_string(DisconnectReason::HeartbeatTimeout), "heartbeat timeout");
  EXPECT_EQ(to_string(DisconnectReason::TransportFailure), "transport error");
  EXPECT_EQ(to_string(DisconnectReason::SessionInvalid), "session invalid");
  EXPECT_EQ((ZenohQueryError{ZenohQueryError::Kind::NoReply, {}}).to_string(), "No reply from Zenoh queryable");
  EXPECT_EQ((ZenohQueryError{ZenohQueryError::Kind::Put, "p"}).to_string(), "Zenoh put error: p");
  EXPECT_EQ((ZenohQueryError{ZenohQueryError::Kind::Subscribe, "s"}).to_string(), "Zenoh subscribe error: s");
  // Conversion wraps the query error's whole text as a protocol error, which is why two prefixes
  // stand in front of "q".
  EXPECT_EQ(to_client_error(ZenohQueryError{ZenohQueryError::Kind::Query, "q"}).to_string(),
            "Protocol error: Zenoh query error: q");
  EXPECT_EQ((BridgeError{BridgeError::Kind::Zenoh, "z"}).to_string(), "Zenoh error: z");
}

// A protocol error made from a ProtocolError keeps that value beside its text, so callers can read
// the status code without parsing the message. Equality looks at the text and not at whether the
// value is present.
TEST(ClientErrorTable, ProtocolKeepsItsProtocolError) {
  // The two device codes differ on purpose: 5 is a known status, 40 lies past the status table.
  const ProtocolError values[] = {
      ProtocolError::frame_decode(tovi_core::link::CodecError::DeserializeError),
      ProtocolError::unexpected_response(0x11, 0x22),
      ProtocolError::serialize(),
      ProtocolError::deserialize(),
      ProtocolError::server_error(5),
      ProtocolError::server_error(40),
      ProtocolError::incompatible_version(2, 1),
  };
  for (const auto& v : values) {
    const ClientError e = protocol_error(v);
    EXPECT_EQ(e.kind(), K::Protocol) << v.debug();
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(e.protocol_detail().has_value()) << v.debug();
    EXPECT_EQ(*e.protocol_detail(), v);
    // text() is the bare message; to_string() puts "Protocol error: " in front of it, and debug()
    // puts it in quotes.
    EXPECT_EQ(e.text(), v.to_string());
    EXPECT_EQ(e.to_string(), "Protocol error: " + v.to_string());
    EXPECT_EQ(e.debug(), "Protocol(\"" + v.to_string() + "\")");
    // The same text without the value is the same error.
    EXPECT_EQ(e, ClientError::protocol(v.to_string()));
    // One trailing space is enough to make the errors differ, so the comparison is exact and does
    // no trimming.
    EXPECT_NE(e, ClientError::protocol(v.to_string() + " "));
  }
  // A text that reads just like a device error does not gain a value: the message is not parsed
  // back, so code that needs the status has to build the error from a ProtocolError.
  EXPECT_FALSE(ClientError::protocol("Device returned error: Timeout (0x0005)").protocol_detail().has_value());
  EXPECT_EQ(ProtocolError::server_error(5).status_code(), tovi_core::link::StatusCode::Timeout);
  // Codes past the table read as InternalError.
  EXPECT_EQ(ProtocolError::server_error(40).status_code(), tovi_core::link::StatusCode::InternalError);
}
