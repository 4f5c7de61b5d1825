// Display and debug texts of the client error types.
#include <gtest/gtest.h>

#include "tovi_client/error.hpp"

using namespace tovi_client;

// Each row pairs an error with its exact display text, compared verbatim, so changing a word, a
// sign or the zero padding in a message means changing its row too.
TEST(ClientErrors, DisplayTexts) {
  // Number formats differ by message: schema ids are padded to four hex digits (0x11 reads
  // 0x0011), versions to two, while response types print in decimal (0x21 reads 33, 0x23 reads
  // 35). Status 99 comes out as the internal error, 0x0001.
  const std::pair<ClientError, std::string> cases[] = {
      {ClientError::schema_mismatch(0x0104, 0x8007, "imu_data/palm"), "Schema mismatch for 'imu_data/palm': expected 0x0104, got 0x8007"},
      {ClientError::schema_mismatch(0x11, 0x11, "p"), "Schema mismatch for 'p': expected 0x0011, got 0x0011"},
      {protocol_error(ProtocolError::server_error(3)), "Protocol error: Device returned error: Resource not found (0x0003)"},
      {protocol_error(ProtocolError::server_error(99)), "Protocol error: Device returned error: Internal error (0x0001)"},
      {protocol_error(ProtocolError::incompatible_version(2, 1)), "Protocol error: Incompatible protocol version: device=0x02, sdk=0x01"},
      {protocol_error(ProtocolError::unexpected_response(0x21, 0x23)), "Protocol error: Unexpected response type: expected 33, got 35"},
      {protocol_error(ProtocolError::frame_decode(tovi_core::link::CodecError::ChecksumError)), "Protocol error: Frame decode error: Checksum error"},
      {ClientError::clock_jump(-1500000, 12), "Client wall clock jumped during sync: utc_delta=-1500000us, mono_delta=12us"},
      {ClientError::multiple_devices_found(2, "A1, B2"), "Found 2 devices, please specify SN to connect. Available: A1, B2"},
      {ClientError(TransportError::io("X")), "Transport error: IO error: X"},
      {ClientError(SessionError{SessionError::Kind::HeartbeatTimeout}), "Session error: Heartbeat timeout"},
      {ClientError(ClientError::Kind::OperationTimeout), "Operation timeout - device not responding"},
      {ClientError(ClientError::Kind::CurrentThreadRuntimeNotSupported), "Sync API not supported in current-thread runtime. Please use async API instead."},
      {ClientError::lagged(7), "Subscription lagged by 7 messages"},
      {ClientError::sn_not_found("Z9"), "Device with SN 'Z9' not found"},
      {ClientError::unsupported("rates"), "Operation not supported by backend: rates"},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(e.to_string(), text);
    // A copy must carry the details as well as the kind: the lagged row still has to say 7 after
    // copying.
    const ClientError copy = e;
    EXPECT_EQ(copy.to_string(), text);
    EXPECT_EQ(copy.debug(), e.debug());
  }
  // Pins the numeric index of two kinds, each built from the bare kind without details;
  // renumbering either one fails here.
  EXPECT_EQ(ClientError(ClientError::Kind::Lagged).index(), 20);
  EXPECT_EQ(ClientError(ClientError::Kind::Transport).index(), 0);
}

// Unlike the display texts, debug forms name the variant and its fields, print these numbers in
// decimal and put strings in quotes.
TEST(ClientErrors, DebugForms) {
  EXPECT_EQ(ClientError::schema_mismatch(1, 2, "a").debug(), "SchemaMismatch { expected: 1, actual: 2, path: \"a\" }");
  EXPECT_EQ(ClientError(TransportError::io("x")).debug(), "Transport(Io(\"x\"))");
  EXPECT_EQ(ProtocolError::unexpected_response(1, 2).debug(), "UnexpectedResponse { expected: 1, got: 2 }");
  // The status shows by name only; the display text for the same 3 adds the code, 0x0003.
  EXPECT_EQ(ProtocolError::server_error(3).debug(), "ServerError { status: ResourceNotFound }");
  EXPECT_EQ(std::string(to_string(DisconnectReason::TransportFailure)), "transport error");
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ((ZenohQueryError{ZenohQueryError::Kind::Query, "t"}).to_string(), "Zenoh query error: t");
  EXPECT_EQ((BridgeError{BridgeError::Kind::Device, "d"}).to_string(), "Device error: d");
}
