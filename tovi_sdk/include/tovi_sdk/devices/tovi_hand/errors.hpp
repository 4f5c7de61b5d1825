#pragma once
// The error types of the first-generation hand: the USB transport's HandUsbError, the object
// batches' SdoError, the envelope's HandFrameError, the glove link's TactileWireStatus and
// TactileFrameError, the sessions' HandDriverError and the composite device's HandCompositeError
// with its conversion into the link client's ClientError. Texts are fixed; structure travels as
// values until to_string().
//
//   HandDriverError e = HandDriverError::timed_out(1000);
//   e.to_string();                                        // "operation timed out after 1000ms"
//   to_client_error(HandCompositeError::native(e));       // Protocol "timeout"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovi_client/error.hpp"
#include "tovi_core/result.hpp"

namespace tovi_sdk::devices::tovi_hand {

using tovi_core::make_err;
using tovi_core::Result;

/// One object of the hand's dictionary.
struct ObjectAddress {
  std::uint16_t index = 0;
  std::uint8_t sub_index = 0;
  friend auto operator<=>(const ObjectAddress&, const ObjectAddress&) = default;
};

/// "(IIII, SSSS)": both numbers in upper-case hexadecimal, four digits.
std::string address_pair_text(ObjectAddress a);

struct HandUsbError {
  enum class Kind : std::uint8_t { NotFound = 0, Busy = 1, Disconnected = 2, Timeout = 3, Io = 4 };
  Kind kind = Kind::Io;
  std::string text;  // Io

  static HandUsbError io(std::string t) { return {Kind::Io, std::move(t)}; }
  std::string to_string() const;
  friend bool operator==(const HandUsbError&, const HandUsbError&) = default;
};

struct SdoError {
  enum class Kind : std::uint8_t { NoReply = 0, InFlight = 1, TransportFailed = 2 };
  Kind kind = Kind::NoReply;
  std::uint64_t missing = 0;                // NoReply
  std::optional<ObjectAddress> address;     // NoReply: the first missing one; InFlight
  HandUsbError transport;                   // TransportFailed

  static SdoError no_reply(std::uint64_t count, std::optional<ObjectAddress> first) {
    return {Kind::NoReply, count, first, {}};
  }
  static SdoError in_flight(ObjectAddress a) { return {Kind::InFlight, 0, a, {}}; }
  static SdoError transport_failed(HandUsbError e) { return {Kind::TransportFailed, 0, std::nullopt, std::move(e)}; }
  std::string to_string() const;
  friend bool operator==(const SdoError&, const SdoError&) = default;
};

struct HandFrameError {
  enum class Kind : std::uint8_t { TooLong = 0, Truncated = 1, BadMagic = 2 };
  Kind kind = Kind::Truncated;
  std::size_t length = 0;   // TooLong: the payload length; Truncated: the bytes there were
  std::uint8_t byte = 0;    // BadMagic: the offending byte
  std::string to_string() const;
  friend bool operator==(const HandFrameError&, const HandFrameError&) = default;
};

/// The status byte of a glove reply.
enum class TactileWireStatus : std::uint8_t { Ok = 0, BadLength = 1, BadCrc = 2, UnknownCmd = 3, BadPayload = 4 };
/// "Ok", "BadLength", "BadCrc", "UnknownCmd", "BadPayload"; none for another byte.
std::optional<TactileWireStatus> tactile_wire_status_from_byte(std::uint8_t b) noexcept;
const char* tactile_wire_status_name(TactileWireStatus s) noexcept;

struct TactileFrameError {
  enum class Kind : std::uint8_t { Truncated = 0, BadLength = 1, BadCrc = 2 };
  Kind kind = Kind::Truncated;
  std::size_t value = 0;  // Truncated: the byte count; BadLength: the length field
  std::string to_string() const;
  friend bool operator==(const TactileFrameError&, const TactileFrameError&) = default;
};

/// The error of the hand and glove sessions; the kind is the tag byte.
struct HandDriverError {
  enum class Kind : std::uint8_t {
    UsbDeviceNotFound = 0,
    UsbBusy = 1,
    SessionClosed = 2,
    ControllerStillAlive = 3,
    UsbIo = 4,
    TimedOut = 5,
    InitFailed = 6,
    FirmwareTooOld = 7,
    FeatureUnsupported = 8,
    InvalidArgument = 9,
    TactileConnectionLost = 10,
    TactileFrameTimeout = 11,
    TactileBadWireStatus = 12,
    MultipleTactileDevices = 13,
    InvalidBootloaderMagic = 14,
    InternalDriverError = 15,
  };
  Kind kind = Kind::InternalDriverError;
  std::string text;                    // UsbIo, InitFailed, FeatureUnsupported, InvalidArgument, Internal; FirmwareTooOld found
  std::string required;                // FirmwareTooOld
  std::uint16_t vid = 0, pid = 0;      // UsbDeviceNotFound
  std::optional<std::string> serial;   // UsbDeviceNotFound
  std::uint32_t ms = 0;                // TimedOut
  TactileWireStatus wire = TactileWireStatus::Ok;  // TactileBadWireStatus
  std::vector<std::string> serials;    // MultipleTactileDevices

  explicit HandDriverError(Kind k) : kind(k) {}
  static HandDriverError usb_device_not_found(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> sn);
  static HandDriverError with_text(Kind k, std::string t);
  static HandDriverError usb_io(std::string t) { return with_text(Kind::UsbIo, std::move(t)); }
  static HandDriverError timed_out(std::uint32_t ms);
  static HandDriverError init_failed(std::string t) { return with_text(Kind::InitFailed, std::move(t)); }
  static HandDriverError firmware_too_old(std::string found, std::string required);
  static HandDriverError feature_unsupported(std::string t) { return with_text(Kind::FeatureUnsupported, std::move(t)); }
  static HandDriverError invalid_argument(std::string t) { return with_text(Kind::InvalidArgument, std::move(t)); }
  static HandDriverError bad_wire_status(TactileWireStatus s);
  static HandDriverError multiple_tactile_devices(std::vector<std::string> sns);
  static HandDriverError internal(std::string t) { return with_text(Kind::InternalDriverError, std::move(t)); }

  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(kind); }
  std::string to_string() const;
  friend bool operator==(const HandDriverError&, const HandDriverError&) = default;
};

/// A batch's failure as the sessions report it; `timeout` is the batch's own timeout.
HandDriverError to_driver_error(const SdoError& e, std::chrono::milliseconds timeout);

/// The composite device's error; tags 0 to 15 are the wrapped driver error's own.
struct HandCompositeError {
  enum class Kind : std::uint8_t { Native = 0, Sdk = 16, NotConnected = 17, InvalidGridShape = 18, TactileNotPaired = 19 };
  Kind kind = Kind::NotConnected;
  std::optional<HandDriverError> native_error;  // Native
  std::string text;                             // Sdk

  static HandCompositeError native(HandDriverError e) { return {Kind::Native, std::move(e), {}}; }
  static HandCompositeError sdk(std::string t) { return {Kind::Sdk, std::nullopt, std::move(t)}; }
  static HandCompositeError of(Kind k) { return {k, std::nullopt, {}}; }
  std::uint8_t tag() const noexcept;
  std::string to_string() const;
  friend bool operator==(const HandCompositeError&, const HandCompositeError&) = default;
};

/// How a hand or glove failure reaches a caller of the device backend.
tovi_client::ClientError to_client_error(const HandCompositeError& e);
inline tovi_client::ClientError to_client_error(const HandDriverError& e) {
  return to_client_error(HandCompositeError::native(e));
}

template <class T>
using DriverResult = Result<T, HandDriverError>;

}  // namespace tovi_sdk::devices::tovi_hand
