/*
 * Maps the error kinds of the SDK, the two hand layers and the recording engine to ToviStatus
 * codes, and keeps the text of each thread's last error. Each family has a constexpr table indexed
 * by the kind's numeric value, with the row order proved at compile time. The status_from
 * functions only choose a code; the report functions also store the text through report_error and
 * hand the code back for an export to return. Hand and recording errors that wrap an SdkError take
 * their code from that inner error.
 */
#include "status.hpp"

#include <array>
#include <optional>

#include "tovi_core/platform/thread_exit.hpp"

namespace tovi_sdk_c {
namespace {

// The thread's last error, made by its first error (a thread that never fails holds none).
thread_local std::string* t_last_error = nullptr;

using tovi_sdk::SdkErrorKind;

// A status table over an error kind: row i is kind i, so the table is read by index.
template <class Kind>
struct KindOf {
  // Read only by in_kind_order at compile time; the lookups use the index and status alone.
  Kind kind;
  ToviStatus status;
};
// Proves that indexing by kind is valid. It also catches a missing row, because std::array
// value-initializes the rest: with 17 of 18 rows given, row 17 would hold kind 0 and the check
// would fail.
template <class Row, std::size_t N>
constexpr bool in_kind_order(const std::array<Row, N>& rows) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].kind) != i) return false;
  }
  return true;
}

// One row per SdkError kind, in declaration order.
constexpr std::array<KindOf<SdkErrorKind>, tovi_sdk::kSdkErrorKindCount> kSdkErrorStatus = {{
    {SdkErrorKind::DeviceNotFound, TOVI_ERR_NOT_FOUND},
    {SdkErrorKind::MultipleDevicesFound, TOVI_ERR_AMBIGUOUS_TARGET},
    {SdkErrorKind::DeviceMismatch, TOVI_ERR_INTERNAL},
    {SdkErrorKind::AmbiguousPath, TOVI_ERR_INTERNAL},
    {SdkErrorKind::InvalidPathFormat, TOVI_ERR_INTERNAL},
    {SdkErrorKind::PathNotFound, TOVI_ERR_NOT_FOUND},
    {SdkErrorKind::ParamNotSet, TOVI_ERR_NOT_FOUND},
    {SdkErrorKind::SchemaMismatch, TOVI_ERR_INTERNAL},
    {SdkErrorKind::ProfileRequired, TOVI_ERR_INTERNAL},
    {SdkErrorKind::DependencyNotMet, TOVI_ERR_INTERNAL},
    {SdkErrorKind::AlgorithmError, TOVI_ERR_ALGORITHM},
    {SdkErrorKind::Disconnected, TOVI_ERR_DISCONNECTED},
    {SdkErrorKind::ConnectionTimeout, TOVI_ERR_TIMEOUT},
    {SdkErrorKind::OperationTimeout, TOVI_ERR_TIMEOUT},
    {SdkErrorKind::SerializeError, TOVI_ERR_PROTOCOL},
    {SdkErrorKind::DeserializeError, TOVI_ERR_PROTOCOL},
    {SdkErrorKind::NoData, TOVI_ERR_INTERNAL},
    {SdkErrorKind::StreamClosed, TOVI_ERR_DISCONNECTED},
    {SdkErrorKind::UnsupportedOperation, TOVI_ERR_UNSUPPORTED},
    {SdkErrorKind::InvalidDeviceName, TOVI_ERR_INTERNAL},
    {SdkErrorKind::AccessDenied, TOVI_ERR_UNSUPPORTED},
    {SdkErrorKind::ClockJump, TOVI_ERR_INTERNAL},
    {SdkErrorKind::InvalidConfig, TOVI_ERR_INTERNAL},
    {SdkErrorKind::InvalidData, TOVI_ERR_INVALID_DATA},
    {SdkErrorKind::Internal, TOVI_ERR_INTERNAL},
    {SdkErrorKind::UpgradeAlreadyInProgress, TOVI_ERR_INTERNAL},
    {SdkErrorKind::TactileCalibrationAlreadyInProgress, TOVI_ERR_INTERNAL},
    {SdkErrorKind::ExecuteError, TOVI_ERR_INTERNAL},  // a cancelled procedure: see status_from_sdk_error
    {SdkErrorKind::AmbiguousHandedness, TOVI_ERR_AMBIGUOUS_TARGET},
    {SdkErrorKind::SessionAlreadyExists, TOVI_ERR_SESSION_EXISTS},
    {SdkErrorKind::NodeOffline, TOVI_ERR_NODE_OFFLINE},
    {SdkErrorKind::ResourceBusy, TOVI_ERR_BUSY},
    {SdkErrorKind::Storage, TOVI_ERR_STORAGE},
    {SdkErrorKind::OperationTimeoutWithContext, TOVI_ERR_TIMEOUT},
}};

// A kind inserted in the middle of the enum without its row shifts the later kinds by one. The
// build then stops here instead of returning a neighbour's status.
static_assert(in_kind_order(kSdkErrorStatus), "one row per SdkError kind, in declaration order");

using Hand2Kind = tovi_sdk::devices::tovi_hand_2::Hand2Error::Kind;
// The hand's own kinds; the wrapped SdkError (the last kind) goes by the SdkError table.
constexpr std::array<KindOf<Hand2Kind>, 18> kHand2ErrorStatus = {{
    {Hand2Kind::JointTimeout, TOVI_ERR_TIMEOUT},
    {Hand2Kind::JointOffline, TOVI_ERR_PROTOCOL},
    {Hand2Kind::CalibrationFailed, TOVI_ERR_PROTOCOL},
    {Hand2Kind::InvalidJointIndex, TOVI_ERR_INVALID_ARG},
    {Hand2Kind::DeviceModeVerifyFailed, TOVI_ERR_PROTOCOL},
    {Hand2Kind::ControlModeSetFailed, TOVI_ERR_PROTOCOL},
    {Hand2Kind::ControlModeVerificationFailed, TOVI_ERR_PROTOCOL},
    {Hand2Kind::LowPassCutoffSetFailed, TOVI_ERR_PROTOCOL},
    {Hand2Kind::NotUniform, TOVI_ERR_PROTOCOL},
    {Hand2Kind::InvalidControlMode, TOVI_ERR_INVALID_ARG},
    {Hand2Kind::NoHandSide, TOVI_ERR_INVALID_ARG},
    {Hand2Kind::InvalidParameter, TOVI_ERR_INVALID_ARG},
    {Hand2Kind::TactileStatusTimeout, TOVI_ERR_TIMEOUT},
    {Hand2Kind::TactileStatusInvalid, TOVI_ERR_INVALID_DATA},
    {Hand2Kind::TactileNodeOffline, TOVI_ERR_NODE_OFFLINE},
    {Hand2Kind::TactileSerialLength, TOVI_ERR_INVALID_DATA},
    {Hand2Kind::TactileSerialNotPrintable, TOVI_ERR_INVALID_DATA},
    {Hand2Kind::PartialFailure, TOVI_ERR_PROTOCOL},
}};
static_assert(in_kind_order(kHand2ErrorStatus), "one row per hand error kind, in declaration order");
// Sdk must have the value 18, one past the last row's index 17. A new kind declared before it
// therefore needs a row, or this fails.
static_assert(static_cast<std::size_t>(Hand2Kind::Sdk) == kHand2ErrorStatus.size(), "the wrapped SdkError is last");

using DriverKind = tovi_sdk::devices::tovi_hand::HandDriverError::Kind;
// These errors have no wrapped SdkError case, so the table alone decides. UsbBusy gives
// TOVI_ERR_PROTOCOL; in these tables TOVI_ERR_BUSY comes only from ResourceBusy.
constexpr std::array<KindOf<DriverKind>, 16> kHandDriverErrorStatus = {{
    {DriverKind::UsbDeviceNotFound, TOVI_ERR_NOT_FOUND},
    {DriverKind::UsbBusy, TOVI_ERR_PROTOCOL},
    {DriverKind::SessionClosed, TOVI_ERR_DISCONNECTED},
    {DriverKind::ControllerStillAlive, TOVI_ERR_INTERNAL},
    {DriverKind::UsbIo, TOVI_ERR_PROTOCOL},
    {DriverKind::TimedOut, TOVI_ERR_TIMEOUT},
    {DriverKind::InitFailed, TOVI_ERR_PROTOCOL},
    {DriverKind::FirmwareTooOld, TOVI_ERR_PROTOCOL},
    {DriverKind::FeatureUnsupported, TOVI_ERR_UNSUPPORTED},
    {DriverKind::InvalidArgument, TOVI_ERR_INVALID_ARG},
    {DriverKind::TactileConnectionLost, TOVI_ERR_DISCONNECTED},
    {DriverKind::TactileFrameTimeout, TOVI_ERR_TIMEOUT},
    {DriverKind::TactileBadWireStatus, TOVI_ERR_PROTOCOL},
    {DriverKind::MultipleTactileDevices, TOVI_ERR_PROTOCOL},
    {DriverKind::InvalidBootloaderMagic, TOVI_ERR_PROTOCOL},
    {DriverKind::InternalDriverError, TOVI_ERR_INTERNAL},
}};
static_assert(in_kind_order(kHandDriverErrorStatus), "one row per driver error kind, in declaration order");

using RecordingKind = tovi_recording::RecordingErrorKind;
// The engine's own kinds; a failed subscription (kind Sdk) goes by the SdkError table.
constexpr std::array<KindOf<RecordingKind>, 14> kRecordingErrorStatus = {{
    {RecordingKind::InvalidConfig, TOVI_ERR_INVALID_ARG},
    {RecordingKind::ChannelNotFound, TOVI_ERR_NOT_FOUND},
    {RecordingKind::DuplicateChannel, TOVI_ERR_INVALID_ARG},
    {RecordingKind::UnsupportedSchema, TOVI_ERR_UNSUPPORTED},
    {RecordingKind::AlreadyRecording, TOVI_ERR_INVALID_ARG},
    {RecordingKind::NotRecording, TOVI_ERR_INVALID_ARG},
    {RecordingKind::DiskFull, TOVI_ERR_IO},
    {RecordingKind::Io, TOVI_ERR_IO},
    {RecordingKind::McapWrite, TOVI_ERR_IO},
    {RecordingKind::McapFinish, TOVI_ERR_IO},
    {RecordingKind::Sdk, TOVI_ERR_INTERNAL},  // by the wrapped SdkError: see status_from_recording_error
    {RecordingKind::Encode, TOVI_ERR_PROTOCOL},
    {RecordingKind::ChannelRecorder, TOVI_ERR_INTERNAL},
    {RecordingKind::EncoderTaskPanicked, TOVI_ERR_INTERNAL},
}};
// Unlike the hand's enum, Sdk sits in the middle here, at index 10. Its row has to stay although
// the lookup bypasses it: without it Encode, kind 11, would land at index 10 and fail this check.
static_assert(in_kind_order(kRecordingErrorStatus), "one row per recording error kind, in declaration order");

// The procedure's code for "cancelled by the caller".
constexpr std::uint32_t kExecuteCancelledCode = 0x4103;

}  // namespace

void set_last_error_owned(std::string text) {
  // Readers get a C string, which would end at an embedded NUL, so such a text is replaced whole
  // rather than shown cut off.
  if (text.find('\0') != std::string::npos) text = "<error contained NUL>";
  // The thread's string is made on its first error and reused after that, each new text replacing
  // the previous one.
  tovi_core::platform::thread_owned(t_last_error) = std::move(text);
}

void set_last_error(std::string_view text) { set_last_error_owned(std::string(text)); }

// NULL until this thread has reported an error. The pointer belongs to the thread's string, so it
// holds only until the next error on the same thread or the thread's end; a caller that needs the
// text longer must copy it. Nothing here clears it on success, so it means something only after a
// failing status.
const char* last_error() { return t_last_error != nullptr ? t_last_error->c_str() : nullptr; }

// Accepts any int, since C callers may pass values outside the enum. The views refer to string
// literals, so they stay valid for the whole program.
std::string_view status_name(int status) {
  switch (status) {
    case TOVI_OK: return "Ok";
    case TOVI_ERR_INVALID_ARG: return "ErrInvalidArg";
    case TOVI_ERR_NOT_INITIALIZED: return "ErrNotInitialized";
    case TOVI_ERR_NOT_FOUND: return "ErrNotFound";
    case TOVI_ERR_TIMEOUT: return "ErrTimeout";
    case TOVI_ERR_PROTOCOL: return "ErrProtocol";
    case TOVI_ERR_DISCONNECTED: return "ErrDisconnected";
    case TOVI_ERR_BUFFER_TOO_SMALL: return "ErrBufferTooSmall";
    case TOVI_ERR_UNSUPPORTED: return "ErrUnsupported";
    case TOVI_ERR_CANCELLED: return "ErrCancelled";
    case TOVI_ERR_INVALID_DATA: return "ErrInvalidData";
    case TOVI_ERR_ALGORITHM: return "ErrAlgorithm";
    case TOVI_ERR_NODE_OFFLINE: return "ErrNodeOffline";
    case TOVI_ERR_IO: return "ErrIo";
    case TOVI_ERR_SESSION_EXISTS: return "ErrSessionExists";
    case TOVI_ERR_AMBIGUOUS_TARGET: return "ErrAmbiguousTarget";
    case TOVI_ERR_BUSY: return "ErrBusy";
    case TOVI_ERR_STORAGE: return "ErrStorage";
    // Covers TOVI_ERR_INTERNAL itself as well as unknown values.
    default: return "ErrInternal";
  }
}

ToviStatus status_from_sdk_error(const tovi_sdk::SdkError& e) noexcept {
  // Must run before the table, whose ExecuteError row says TOVI_ERR_INTERNAL. The code counts as a
  // cancellation only for the two calibration procedures: 0x4103 from "calibrate" gives
  // TOVI_ERR_CANCELLED, the same code from another operation gives TOVI_ERR_INTERNAL. Testing the
  // kind first means code() and operation() are read only for an ExecuteError.
  if (e.kind == SdkErrorKind::ExecuteError && e.code() == kExecuteCancelledCode &&
      (e.operation() == "calibrate" || e.operation() == "calibrate_tactile")) {
    return TOVI_ERR_CANCELLED;
  }
  const auto i = static_cast<std::size_t>(e.kind);
  // The bound keeps a kind value beyond the table from reading past its end.
  return i < kSdkErrorStatus.size() ? kSdkErrorStatus[i].status : TOVI_ERR_INTERNAL;
}

// Returns the status unchanged, so a caller can store the text and return the code in one
// statement, as get_value and read_text do.
ToviStatus report_error(ToviStatus status, std::string display_text) {
  set_last_error_owned(std::move(display_text));
  return status;
}

ToviStatus report_sdk_error(const tovi_sdk::SdkError& e) { return report_error(status_from_sdk_error(e), e.to_string()); }

ToviStatus status_from_hand_2_error(const tovi_sdk::devices::tovi_hand_2::Hand2Error& e) noexcept {
  // Sdk has no row in the hand table, so it is settled first. An error marked Sdk but holding no
  // inner error falls back to TOVI_ERR_INTERNAL.
  if (e.kind == Hand2Kind::Sdk) return e.sdk ? status_from_sdk_error(*e.sdk) : TOVI_ERR_INTERNAL;
  const auto i = static_cast<std::size_t>(e.kind);
  return i < kHand2ErrorStatus.size() ? kHand2ErrorStatus[i].status : TOVI_ERR_INTERNAL;
}

ToviStatus report_hand_2_error(const tovi_sdk::devices::tovi_hand_2::Hand2Error& e) {
  // Stores the inner error's own text, so the caller sees the same message as for a plain
  // SdkError. Without an inner error, the next line reports the hand error's text.
  if (e.kind == Hand2Kind::Sdk && e.sdk) return report_sdk_error(*e.sdk);
  return report_error(status_from_hand_2_error(e), e.to_string());
}

ToviStatus status_from_hand_driver_error(const tovi_sdk::devices::tovi_hand::HandDriverError& e) noexcept {
  const auto i = static_cast<std::size_t>(e.kind);
  return i < kHandDriverErrorStatus.size() ? kHandDriverErrorStatus[i].status : TOVI_ERR_INTERNAL;
}

ToviStatus report_hand_driver_error(const tovi_sdk::devices::tovi_hand::HandDriverError& e) {
  return report_error(status_from_hand_driver_error(e), e.to_string());
}

ToviStatus status_from_recording_error(const tovi_recording::RecordingError& e) noexcept {
  // Has to precede the lookup, because Sdk does have a row in this table. A wrapped Disconnected
  // gives TOVI_ERR_DISCONNECTED this way, where the row would give TOVI_ERR_INTERNAL.
  if (e.kind == RecordingKind::Sdk) return e.sdk ? status_from_sdk_error(*e.sdk) : TOVI_ERR_INTERNAL;
  const auto i = static_cast<std::size_t>(e.kind);
  return i < kRecordingErrorStatus.size() ? kRecordingErrorStatus[i].status : TOVI_ERR_INTERNAL;
}

ToviStatus report_recording_error(tovi_recording::RecordingError e) {
  const ToviStatus status = status_from_recording_error(e);
  // The text comes from the recording error even when it wraps an SdkError, unlike
  // report_hand_2_error, which switches to the inner text.
  return report_error(status, e.to_string());
}

}  // namespace tovi_sdk_c
