// SdkError: every kind's display text, the debug form, and the conversion of link-client
// errors: device refusals by their ProtocolError, and read out of protocol texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovi_client/error.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sdk/error.hpp"

namespace tovi_sdk {
namespace {

using tovi_client::ClientError;
using K = SdkErrorKind;

// Builds one error of each kind through its factory and compares the text of to_string and of fmt
// with the literal in the table, so both routes must give the same words. Users see these texts,
// and a change in wording has to be made here too.
TEST(SdkError, MessageTexts) {
  struct Case {
    // The error as its factory returns it; kind and text are written out by hand beside it, so
    // that nothing expected is computed by the code under test.
    SdkError e;
    K kind;
    std::string text;
  };
  // Some rows pin down formatting rules. Schema ids print as four lower-case hex digits, so 1
  // becomes 0x0001 and 0xFFFF becomes 0xffff. Execute codes use upper case and at least four
  // digits: 7 gives 0x0007, while 0x1ABCDE keeps all six. An empty device list still prints its
  // brackets, an empty message leaves the colon and space in place, and a single found device
  // still gets the plural wording.
  const std::vector<Case> cases = {
      {SdkError::device_not_found(), K::DeviceNotFound, "Device not found"},
      {SdkError::multiple_devices_found(2, "A1, B2"), K::MultipleDevicesFound,
       "Found 2 devices, please specify SN to connect. Available: A1, B2"},
      {SdkError::device_mismatch("glove", "tactile"), K::DeviceMismatch,
       "Device mismatch: expected glove device, missing resource 'tactile'"},
      {SdkError::ambiguous_path("imu", {}), K::AmbiguousPath,
       "Ambiguous path 'imu': multiple devices connected []. Use '/device_name/...' format or operate via ToviDevice "
       "handle."},
      {SdkError::ambiguous_path("imu", {"a", "b"}), K::AmbiguousPath,
       "Ambiguous path 'imu': multiple devices connected [a, b]. Use '/device_name/...' format or operate via "
       "ToviDevice handle."},
      {SdkError::invalid_path_format("/x", "must not start with '/'"), K::InvalidPathFormat,
       "Invalid path format '/x': must not start with '/'"},
      {SdkError::path_not_found("a/b"), K::PathNotFound, "Path not found: a/b"},
      {SdkError::param_not_set("k"), K::ParamNotSet, "Parameter not set: k"},
      {SdkError::schema_mismatch(0x0104, 0x8001, "imu"), K::SchemaMismatch,
       "Schema mismatch at 'imu': expected 0x0104, got 0x8001"},
      {SdkError::schema_mismatch(1, 0xFFFF, "x"), K::SchemaMismatch, "Schema mismatch at 'x': expected 0x0001, got 0xffff"},
      {SdkError::profile_required("ik", "load a hand model"), K::ProfileRequired,
       "Profile required for 'ik': load a hand model"},
      {SdkError::dependency_not_met("v/pose", "imu"), K::DependencyNotMet,
       "Dependency not met for virtual resource 'v/pose': missing 'imu'"},
      {SdkError::algorithm_error("diverged"), K::AlgorithmError, "Algorithm error: diverged"},
      {SdkError::disconnected(), K::Disconnected, "Device disconnected"},
      {SdkError::connection_timeout(), K::ConnectionTimeout,
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP configuration "
       "3) Firewall settings"},
      {SdkError::operation_timeout(), K::OperationTimeout, "Operation timeout - device not responding"},
      {SdkError::serialize_error(), K::SerializeError, "Serialization error"},
      {SdkError::deserialize_error("short"), K::DeserializeError, "Deserialization error: short"},
      {SdkError::no_data(), K::NoData, "No data available"},
      {SdkError::stream_closed(), K::StreamClosed, "Stream closed"},
      {SdkError::unsupported("x"), K::UnsupportedOperation, "Unsupported operation: x"},
      {SdkError::invalid_device_name("a b", "space"), K::InvalidDeviceName, "Invalid device name 'a b': space"},
      {SdkError::access_denied("p", AccessOp::Set), K::AccessDenied,
       "Access denied for 'p': resource does not support SET operation"},
      {SdkError::access_denied("Server error: 4", AccessOp::Requested), K::AccessDenied,
       "Access denied for 'Server error: 4': resource does not support requested operation"},
      {SdkError::clock_jump(-1500, -7), K::ClockJump,
       "Client wall clock jumped during sync: utc_delta=-1500us, mono_delta=-7us"},
      {SdkError::invalid_config("x"), K::InvalidConfig, "Invalid configuration: x"},
      {SdkError::invalid_data("x"), K::InvalidData, "Invalid data: x"},
      {SdkError::internal("x"), K::Internal, "Internal error: x"},
      {SdkError::upgrade_already_in_progress("h1"), K::UpgradeAlreadyInProgress,
       "Upgrade already in progress for device 'h1'. Please wait for the current upgrade to complete."},
      {SdkError::tactile_calibration_already_in_progress("g1"), K::TactileCalibrationAlreadyInProgress,
       "Tactile calibration already in progress for device 'g1'. Please wait for the current calibration to "
       "complete."},
      {SdkError::execute_error("calibrate", 0x4103, "cancelled"), K::ExecuteError,
       "Execute error [calibrate] (0x4103): cancelled"},
      {SdkError::execute_error("op", 0x1ABCDE, "m"), K::ExecuteError, "Execute error [op] (0x1ABCDE): m"},
      {SdkError::execute_error("op", 7, ""), K::ExecuteError, "Execute error [op] (0x0007): "},
      {SdkError::ambiguous_handedness(kHandLeft, {"L1", "L2"}), K::AmbiguousHandedness,
       "Multiple left devices found via scan: [L1, L2]. Connect by SN explicitly to disambiguate."},
      {SdkError::ambiguous_handedness(kHandRight, {"R1"}), K::AmbiguousHandedness,
       "Multiple right devices found via scan: [R1]. Connect by SN explicitly to disambiguate."},
      {SdkError::session_already_exists(), K::SessionAlreadyExists,
       "Session already exists on device (another session is active; disconnect and retry after the heartbeat "
       "timeout)"},
      {SdkError::node_offline("n"), K::NodeOffline,
       "Node offline: the target node is not on the bus, so the request was never sent (check that the node is "
       "connected and powered; retrying will not help): n"},
      {SdkError::resource_busy("r"), K::ResourceBusy, "Resource busy: r"},
      {SdkError::storage("s"), K::Storage, "Storage error: s"},
      {SdkError::operation_timeout_with_context("c"), K::OperationTimeoutWithContext, "Operation timeout: c"},
  };
  // One flag per kind, indexed by the enum value, so the kinds must run without gaps from 0 to
  // kSdkErrorKindCount - 1. A kind added without a row in the table leaves its flag false and is
  // reported by number.
  std::vector<bool> seen(kSdkErrorKindCount, false);
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.kind, c.kind) << c.text;
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
    seen[static_cast<std::size_t>(c.kind)] = true;
  }
  for (std::size_t i = 0; i < kSdkErrorKindCount; ++i) EXPECT_TRUE(seen[i]) << "no case for kind " << i;
  EXPECT_EQ(kind_name(K::DeviceNotFound), "DeviceNotFound");
  EXPECT_EQ(kind_name(K::OperationTimeoutWithContext), "OperationTimeoutWithContext");
  // Fixes the numeric value of the last kind. The table covers 34 kinds counted from 0, so the
  // last is 33; inserting a kind before it would shift the values and fail here.
  EXPECT_EQ(static_cast<int>(K::OperationTimeoutWithContext), 33);
}

// The debug form depends on the fields: a kind without any prints its bare name, a single text
// goes in parentheses, and several fields are listed by name in braces.
TEST(SdkError, Debug) {
  EXPECT_EQ(SdkError::no_data().debug(), "NoData");
  // The input holds one quote character, which must come out escaped inside the quoted text.
  EXPECT_EQ(SdkError::path_not_found("a\"b").debug(), "PathNotFound(\"a\\\"b\")");
  // The operation is printed as a quoted lower-case word, not as the enumerator's name.
  EXPECT_EQ(SdkError::access_denied("p", AccessOp::Requested).debug(),
            "AccessDenied { path: \"p\", required: \"requested\" }");
  // Unlike the display text, the debug form shows numbers in decimal: 0x0104 is 260 and 0x8001 is
  // 32769.
  EXPECT_EQ(SdkError::schema_mismatch(0x0104, 0x8001, "imu").debug(),
            "SchemaMismatch { expected: 260, actual: 32769, path: \"imu\" }");
  EXPECT_EQ(SdkError::ambiguous_path("x", {"a", "b"}).debug(),
            "AmbiguousPath { path: \"x\", connected_devices: [\"a\", \"b\"] }");
  // The side prints as an unquoted word, whereas the display text writes it in lower case as
  // "right devices". The empty list shows as a pair of brackets.
  EXPECT_EQ(SdkError::ambiguous_handedness(kHandRight, {}).debug(),
            "AmbiguousHandedness { handedness: Right, found_sns: [] }");
  EXPECT_EQ(SdkError::execute_error("c", 3, "m").debug(), "ExecuteError { operation: \"c\", code: 3, message: \"m\" }");
  EXPECT_EQ(SdkError::clock_jump(-1, 2).debug(), "ClockJump { utc_delta_us: -1, mono_delta_us: 2 }");
  EXPECT_EQ(SdkError::invalid_device_name("n", "r").debug(), "InvalidDeviceName { name: \"n\", reason: \"r\" }");
}

// Expected result of a conversion: kind and display text.
struct Expect {
  K kind;
  std::string shown;
};

// Converts once and checks kind and display text separately. Both are non-fatal expectations, so
// one wrong row does not hide the rows after it, and the debug form in the message shows what the
// conversion really produced.
void expect_conv(const ClientError& in, const Expect& want, const std::string& what) {
  const SdkError got = sdk_error_from_client_error(in);
  EXPECT_EQ(got.kind, want.kind) << what << " -> " << got.debug();
  EXPECT_EQ(got.to_string(), want.shown) << what;
}

// Feeds plain protocol texts to the conversion, which has to recover the device's refusal from the
// wording. Only exact forms count. Any deviation ends as Internal with the full text kept, so that
// an unfamiliar message is neither lost nor given a wrong kind.
TEST(SdkErrorFromClient, ProtocolTexts) {
  // The start of every fallback text: the Internal kind's prefix, then the client error's own
  // prefix, and after them the protocol text unchanged.
  const std::string fb = "Internal error: Protocol error: ";
  struct Case {
    // A single leading "Protocol error: " is accepted in front of the "Server error" and "Zenoh
    // query error" forms and stays in the resulting text. With two of them the text is no longer
    // recognized.
    std::string t;
    Expect want;
  };
  // In the device form the name and the code must agree, so "Device busy" with 0x0003 is refused.
  // The code needs exactly four hex digits in either case, and the closing parenthesis must end
  // the text. The decimal form takes no sign, leading zero or extra space. 65539 is 65536 + 3 and
  // must not wrap round to status 3. A Zenoh text needs "get failed: " or "set failed: " directly
  // before a known word, spelled exactly. Well-formed statuses such as 0, 1 and 6 have no kind of
  // their own and stay Internal.
  const std::vector<Case> cases = {
      // The link protocol's rendering of a device refusal.
      {"Device returned error: Resource not found (0x0003)",
       {K::PathNotFound, "Path not found: Device returned error: Resource not found (0x0003)"}},
      {"Device returned error: Device busy (0x000c)", {K::ResourceBusy, "Resource busy: Device returned error: Device busy (0x000c)"}},
      {"Device returned error: Device busy (0x000C)", {K::ResourceBusy, "Resource busy: Device returned error: Device busy (0x000C)"}},
      {"Device returned error: Device busy (0x0003)", {K::Internal, fb + "Device returned error: Device busy (0x0003)"}},
      {"Device returned error: Timeout (0x0005)", {K::OperationTimeout, "Operation timeout - device not responding"}},
      {"Device returned error: Timeout (0x5)", {K::Internal, fb + "Device returned error: Timeout (0x5)"}},
      {"Device returned error: Timeout (0x00005)", {K::Internal, fb + "Device returned error: Timeout (0x00005)"}},
      {"Device returned error: Timeout (0x0005", {K::Internal, fb + "Device returned error: Timeout (0x0005"}},
      {"Device returned error: Timeout (0x0005) ", {K::Internal, fb + "Device returned error: Timeout (0x0005) "}},
      {"Device returned error: Timeout (0x00g5)", {K::Internal, fb + "Device returned error: Timeout (0x00g5)"}},
      {"Device returned error: Timeout", {K::Internal, fb + "Device returned error: Timeout"}},
      {"Device returned error: timeout (0x0005)", {K::Internal, fb + "Device returned error: timeout (0x0005)"}},
      {"Device returned error: Invalid argument (0x0002)",
       {K::InvalidData, "Invalid data: Device returned error: Invalid argument (0x0002)"}},
      {"Device returned error: Access denied (0x0004)",
       {K::AccessDenied,
        "Access denied for 'Device returned error: Access denied (0x0004)': resource does not support requested "
        "operation"}},
      {"Device returned error: Session already exists (0x0013)",
       {K::SessionAlreadyExists, SdkError::session_already_exists().to_string()}},
      {"Device returned error: Node offline (0x0015)",
       {K::NodeOffline, SdkError::node_offline("Device returned error: Node offline (0x0015)").to_string()}},
      {"Device returned error: Storage error (0x0016)",
       {K::Storage, "Storage error: Device returned error: Storage error (0x0016)"}},
      {"Device returned error: Unsupported version (0x0006)",
       {K::Internal, fb + "Device returned error: Unsupported version (0x0006)"}},
      {"Device returned error: Success (0x0000)", {K::Internal, fb + "Device returned error: Success (0x0000)"}},
      {"Device returned error: Internal error (0x0001)", {K::Internal, fb + "Device returned error: Internal error (0x0001)"}},
      {"Device returned error: Foo (0x0017)", {K::Internal, fb + "Device returned error: Foo (0x0017)"}},
      // The last " (0x" splits; an earlier one belongs to the name.
      {"Device returned error: Device busy (0x1) (0x000C)",
       {K::Internal, fb + "Device returned error: Device busy (0x1) (0x000C)"}},
      // The SDK's own raw-request form, in plain decimal only.
      {"Server error: 4",
       {K::AccessDenied, "Access denied for 'Server error: 4': resource does not support requested operation"}},
      {"Server error: 04", {K::Internal, fb + "Server error: 04"}},
      {"Server error: +4", {K::Internal, fb + "Server error: +4"}},
      {"Server error: -4", {K::Internal, fb + "Server error: -4"}},
      {"Server error:  4", {K::Internal, fb + "Server error:  4"}},
      {"Server error: 4 ", {K::Internal, fb + "Server error: 4 "}},
      {"Server error: 23", {K::Internal, fb + "Server error: 23"}},
      {"Server error: 65539", {K::Internal, fb + "Server error: 65539"}},
      {"Server error: ", {K::Internal, fb + "Server error: "}},
      {"Server error: 0", {K::Internal, fb + "Server error: 0"}},
      {"Server error: 1", {K::Internal, fb + "Server error: 1"}},
      {"Server error: 12", {K::ResourceBusy, "Resource busy: Server error: 12"}},
      {"Server error: 3", {K::PathNotFound, "Path not found: Server error: 3"}},
      {"Protocol error: Server error: 19", {K::SessionAlreadyExists, SdkError::session_already_exists().to_string()}},
      {"Protocol error: Server error: 22",
       {K::Storage, "Storage error: Protocol error: Server error: 22"}},
      {"Protocol error: Protocol error: Server error: 19",
       {K::Internal, fb + "Protocol error: Protocol error: Server error: 19"}},
      // Failed Zenoh queries carry the remote side's word.
      {"Zenoh query error: GET error: get failed: Busy",
       {K::ResourceBusy, "Resource busy: Zenoh query error: GET error: get failed: Busy"}},
      {"Zenoh query error: Busy", {K::Internal, fb + "Zenoh query error: Busy"}},
      {"Zenoh query error: get failed: busy", {K::Internal, fb + "Zenoh query error: get failed: busy"}},
      {"Zenoh query error: get failed: Busy ", {K::Internal, fb + "Zenoh query error: get failed: Busy "}},
      {"Zenoh query error: set failed: ResourceNotFound",
       {K::PathNotFound, "Path not found: Zenoh query error: set failed: ResourceNotFound"}},
      {"Zenoh query error: SET error: set failed: AccessDenied",
       {K::AccessDenied,
        "Access denied for 'Zenoh query error: SET error: set failed: AccessDenied': resource does not support "
        "requested operation"}},
      {"Zenoh query error: get failed: InvalidData",
       {K::InvalidData, "Invalid data: Zenoh query error: get failed: InvalidData"}},
      {"Zenoh query error: get failed: NodeOffline",
       {K::NodeOffline, SdkError::node_offline("Zenoh query error: get failed: NodeOffline").to_string()}},
      {"Zenoh query error: get failed: Timeout", {K::OperationTimeout, "Operation timeout - device not responding"}},
      {"Protocol error: Zenoh query error: set failed: StorageError",
       {K::Storage, "Storage error: Protocol error: Zenoh query error: set failed: StorageError"}},
      {"Zenoh query error: GET error: get failed: Other", {K::Internal, fb + "Zenoh query error: GET error: get failed: Other"}},
      // Unknown forms.
      {"", {K::Internal, fb}},
      {"Frame decode error: bad", {K::Internal, fb + "Frame decode error: bad"}},
      {"device returned error: Timeout (0x0005)", {K::Internal, fb + "device returned error: Timeout (0x0005)"}},
      {std::string("Server error: 4\0", 16), {K::Internal, fb + std::string("Server error: 4\0", 16)}},
      {"Device returned error: \xff\xfe (0x0003)", {K::Internal, fb + "Device returned error: \xff\xfe (0x0003)"}},
  };
  // The text also serves as the failure message. One row carries a NUL as its 16th character and
  // another bytes that are not UTF-8; both must reach the fallback text whole, which is why the
  // NUL row is built with an explicit length.
  for (const auto& c : cases) expect_conv(ClientError::protocol(c.t), c.want, c.t);

  // The protocol layer's own rendering of every status reaches the kind its code names.
  for (std::uint16_t code = 0; code < 23; ++code) {
    const auto text = tovi_client::ProtocolError::server_error(code).to_string();
    // Here the refusal goes in as a ProtocolError value and not as a string, so this checks the
    // mapping by status, while the text is used for the messages and the path check.
    const SdkError got = sdk_error_from_client_error(tovi_client::protocol_error(tovi_client::ProtocolError::server_error(code)));
    // Eight of the 23 statuses have their own kind: 2 invalid data, 3 path not found, 4 access
    // denied, 5 timeout, 12 busy, 19 session exists, 21 node offline and 22 storage. A newly
    // mapped status must be added to this list.
    const bool mapped = code == 2 || code == 3 || code == 4 || code == 5 || code == 12 || code == 19 || code == 21 ||
                        code == 22;
    // Comparing two truth values catches both mistakes: a listed status that falls back to
    // Internal, and an unlisted one that gains a kind.
    EXPECT_EQ(got.kind != K::Internal, mapped) << text;
    // The refusal does not say which resource was meant, so the rendered text takes the place of
    // the path and the operation is just "requested".
    if (got.kind == K::AccessDenied) {
      EXPECT_EQ(got.path(), text);
      EXPECT_EQ(got.required(), "requested");
    }
  }
}

// Covers errors that arrive as ProtocolError values: device refusals take the kind of their
// status, and the other protocol failures become Internal with their own rendering after the
// fallback prefix.
TEST(SdkErrorFromClient, ProtocolErrorsMapByTheirValue) {
  using tovi_client::ProtocolError;
  using tovi_client::protocol_error;
  const std::string fb = "Internal error: Protocol error: ";
  struct Case {
    ProtocolError in;
    Expect want;
  };
  // Status 40 is outside the known range and is rendered as the general internal error 0x0001, so
  // the number 40 does not survive. The unexpected response prints its types in decimal, 0x11 as
  // 17 and 0x22 as 34, while the versions print as two hex digits.
  const std::vector<Case> cases = {
      {ProtocolError::server_error(3),
       {K::PathNotFound, "Path not found: Device returned error: Resource not found (0x0003)"}},
      {ProtocolError::server_error(12), {K::ResourceBusy, "Resource busy: Device returned error: Device busy (0x000C)"}},
      {ProtocolError::server_error(19), {K::SessionAlreadyExists, SdkError::session_already_exists().to_string()}},
      {ProtocolError::server_error(40), {K::Internal, fb + "Device returned error: Internal error (0x0001)"}},
      {ProtocolError::unexpected_response(0x11, 0x22), {K::Internal, fb + "Unexpected response type: expected 17, got 34"}},
      {ProtocolError::incompatible_version(2, 1),
       {K::Internal, fb + "Incompatible protocol version: device=0x02, sdk=0x01"}},
      {ProtocolError::deserialize(), {K::Internal, fb + "Payload deserialize error"}},
  };
  for (const auto& c : cases) expect_conv(protocol_error(c.in), c.want, c.in.debug());
  // The table compares only kind and display text, so the stored path and operation of a denied
  // request are checked here through their accessors.
  const SdkError denied = sdk_error_from_client_error(protocol_error(ProtocolError::server_error(4)));
  EXPECT_EQ(denied.path(), "Device returned error: Access denied (0x0004)");
  EXPECT_EQ(denied.required_op(), AccessOp::Requested);
}

// Passes every kind of client error through the conversion, with three rows for the session kind
// because its result depends on the inner error.
TEST(SdkErrorFromClient, EveryClientKind) {
  using tovi_client::SessionError;
  using tovi_client::TransportError;
  using CK = ClientError::Kind;
  // A session that was never established counts as disconnected and an existing one has its own
  // kind, but a heartbeat timeout has no counterpart and becomes Internal with its text.
  SessionError not_established{SessionError::Kind::NotEstablished};
  SessionError exists{SessionError::Kind::AlreadyExists};
  SessionError heartbeat{SessionError::Kind::HeartbeatTimeout};
  struct Case {
    ClientError in;
    Expect want;
  };
  // Not every detail survives. The serial number in sn_not_found is dropped, since the result is
  // the plain "Device not found". The client's deserialize error brings no text, so the conversion
  // supplies "from client". An invalid path becomes Internal and not InvalidPathFormat. A protocol
  // text is parsed as in the tests above, so "Server error: 3" still turns into PathNotFound.
  const std::vector<Case> cases = {
      {ClientError::transport(TransportError::io("boom")), {K::Internal, "Internal error: Transport error: IO error: boom"}},
      {ClientError::protocol("Server error: 3"), {K::PathNotFound, "Path not found: Server error: 3"}},
      {ClientError(CK::StreamNotFound), {K::Internal, "Internal error: Stream not found"}},
      {ClientError::session(not_established), {K::Disconnected, "Device disconnected"}},
      {ClientError::session(exists), {K::SessionAlreadyExists, SdkError::session_already_exists().to_string()}},
      {ClientError::session(heartbeat), {K::Internal, "Internal error: Session error: Heartbeat timeout"}},
      {ClientError(CK::DeviceNotFound), {K::DeviceNotFound, "Device not found"}},
      {ClientError::multiple_devices_found(3, "A, B, C"),
       {K::MultipleDevicesFound, "Found 3 devices, please specify SN to connect. Available: A, B, C"}},
      {ClientError::sn_not_found("SN9"), {K::DeviceNotFound, "Device not found"}},
      {ClientError(CK::ConnectionTimeout), {K::ConnectionTimeout, SdkError::connection_timeout().to_string()}},
      {ClientError(CK::OperationTimeout), {K::OperationTimeout, "Operation timeout - device not responding"}},
      {ClientError(CK::Disconnected), {K::Disconnected, "Device disconnected"}},
      {ClientError::schema_mismatch(0x0104, 0x8001, "imu"),
       {K::SchemaMismatch, "Schema mismatch at 'imu': expected 0x0104, got 0x8001"}},
      {ClientError::path_not_found("a/b"), {K::PathNotFound, "Path not found: a/b"}},
      {ClientError::invalid_path("/x"), {K::Internal, "Internal error: Invalid path format: /x"}},
      {ClientError(CK::DeserializeError), {K::DeserializeError, "Deserialization error: from client"}},
      {ClientError(CK::SerializeError), {K::SerializeError, "Serialization error"}},
      {ClientError(CK::NoData), {K::NoData, "No data available"}},
      {ClientError(CK::CurrentThreadRuntimeNotSupported),
       {K::Internal,
        "Internal error: Sync API not supported in current-thread runtime. Please use async API instead."}},
      {ClientError::clock_jump(-1500, 250),
       {K::ClockJump, "Client wall clock jumped during sync: utc_delta=-1500us, mono_delta=250us"}},
      {ClientError::invalid_config("zero"), {K::InvalidConfig, "Invalid configuration: zero"}},
      {ClientError::unsupported("publish"), {K::UnsupportedOperation, "Unsupported operation: publish"}},
      {ClientError::lagged(17), {K::Internal, "Internal error: Subscription lagged by 17 messages"}},
  };
  // One flag for each of the 21 client kinds: the 23 rows include three for the session kind. The
  // size is written by hand and the access below is unchecked, so a new client kind needs a larger
  // value here as well as a row in the table.
  std::vector<bool> seen(21, false);
  for (const auto& c : cases) {
    expect_conv(c.in, c.want, c.in.debug());
    seen[c.in.index()] = true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no case for client kind " << i;

  // Fields travel unchanged.
  const SdkError m = sdk_error_from_client_error(ClientError::multiple_devices_found(3, "A, B, C"));
  // Compares whole errors, so a converted error must equal one built directly by the SDK's factory
  // and not merely print the same.
  EXPECT_EQ(m, SdkError::multiple_devices_found(3, "A, B, C"));
  EXPECT_EQ(m.count(), 3u);
  // The two schema ids must not change places on the way: 0x0104 is the expected one and 0x8001
  // the actual one.
  const SdkError s = sdk_error_from_client_error(ClientError::schema_mismatch(0x0104, 0x8001, "imu"));
  EXPECT_EQ(s.expected_schema(), 0x0104);
  EXPECT_EQ(s.actual_schema(), 0x8001);
  EXPECT_EQ(s.path(), "imu");
  // The deltas are signed, so the backward jump of 1500 microseconds must keep its minus sign.
  const SdkError j = sdk_error_from_client_error(ClientError::clock_jump(-1500, 250));
  EXPECT_EQ(j.utc_delta_us(), -1500);
  EXPECT_EQ(j.mono_delta_us(), 250);
}

}  // namespace
}  // namespace tovi_sdk
