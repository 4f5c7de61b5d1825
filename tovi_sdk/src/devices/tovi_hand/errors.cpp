/*
 * Turns failures of the USB, SDO, frame and glove layers into text and narrows them step by step
 * for the client. An SDO error becomes a driver error through to_driver_error, a composite error
 * can carry a driver error inside it, and to_client_error reduces the composite to a ClientError.
 * In the to_string switches one kind leaves by break and uses the return after the switch, so
 * control never runs off the end of the function.
 */
#include "tovi_sdk/devices/tovi_hand/errors.hpp"

#include <fmt/format.h>

#include "tovi_core/text.hpp"

namespace tovi_sdk::devices::tovi_hand {

using tovi_client::ClientError;

// Pads both numbers to at least four upper-case hex digits: index 0x5 with sub-index 0x13 gives
// "(0005, 0013)".
std::string address_pair_text(ObjectAddress a) { return fmt::format("({:04X}, {:04X})", a.index, a.sub_index); }

std::string HandUsbError::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "device not found";
    case Kind::Busy: return "device busy (claimed by another process)";
    case Kind::Disconnected: return "device disconnected";
    case Kind::Timeout: return "read timed out";
    case Kind::Io: break;
  }
  return "transport I/O error: " + text;
}

// NoReply copes with an empty address and prints None, but InFlight dereferences address directly,
// so an error of that kind must be built with one.
std::string SdoError::to_string() const {
  switch (kind) {
    case Kind::NoReply:
      return fmt::format("no reply from {} object(s), first: {}", missing,
                         address ? "Some(" + address_pair_text(*address) + ")" : std::string("None"));
    case Kind::InFlight:
      // The sub-index is decimal here, unlike in address_pair_text: index 0x5 with sub-index 0x13
      // reads 0x0005.19.
      return fmt::format("SDO object 0x{:04X}.{} already has an operation in flight", address->index,
                         address->sub_index);
    case Kind::TransportFailed: break;
  }
  return "transport failed: " + transport.to_string();
}

std::string HandFrameError::to_string() const {
  switch (kind) {
    case Kind::TooLong: return fmt::format("hand frame payload too long: {} bytes (at most 502)", length);
    case Kind::Truncated: return fmt::format("hand frame truncated ({} bytes)", length);
    case Kind::BadMagic: break;
  }
  return fmt::format("bad hand frame header byte 0x{:02X}", byte);
}

// Bytes 0 to 4 are cast and anything higher, such as 5, gives nullopt. A status added with a
// higher value needs this bound raised as well as a name in tactile_wire_status_name, which
// otherwise answers "?".
std::optional<TactileWireStatus> tactile_wire_status_from_byte(std::uint8_t b) noexcept {
  if (b > 4) return std::nullopt;
  return static_cast<TactileWireStatus>(b);
}

const char* tactile_wire_status_name(TactileWireStatus s) noexcept {
  switch (s) {
    case TactileWireStatus::Ok: return "Ok";
    case TactileWireStatus::BadLength: return "BadLength";
    case TactileWireStatus::BadCrc: return "BadCrc";
    case TactileWireStatus::UnknownCmd: return "UnknownCmd";
    case TactileWireStatus::BadPayload: return "BadPayload";
  }
  return "?";
}

// The meaning of value depends on kind: the number of bytes for Truncated, the length field itself
// for BadLength, and unused in the text for BadCrc.
std::string TactileFrameError::to_string() const {
  switch (kind) {
    case Kind::Truncated: return fmt::format("frame truncated ({} bytes)", value);
    case Kind::BadLength: return fmt::format("bad frame length field: {}", value);
    case Kind::BadCrc: break;
  }
  return "bad CRC";
}

HandDriverError HandDriverError::usb_device_not_found(std::uint16_t vid, std::uint16_t pid,
                                                      std::optional<std::string> sn) {
  HandDriverError e(Kind::UsbDeviceNotFound);
  e.vid = vid;
  e.pid = pid;
  e.serial = std::move(sn);
  return e;
}

HandDriverError HandDriverError::with_text(Kind k, std::string t) {
  HandDriverError e(k);
  e.text = std::move(t);
  return e;
}

HandDriverError HandDriverError::timed_out(std::uint32_t ms) {
  HandDriverError e(Kind::TimedOut);
  e.ms = ms;
  return e;
}

// The version found travels in the general text field and only the needed one has its own. With
// 1.1.0 and 1.2.0, to_string prints "firmware too old: 1.1.0 < required 1.2.0", so swapping the
// arguments would reverse the message.
HandDriverError HandDriverError::firmware_too_old(std::string found, std::string required) {
  HandDriverError e = with_text(Kind::FirmwareTooOld, std::move(found));
  e.required = std::move(required);
  return e;
}

HandDriverError HandDriverError::bad_wire_status(TactileWireStatus s) {
  HandDriverError e(Kind::TactileBadWireStatus);
  e.wire = s;
  return e;
}

HandDriverError HandDriverError::multiple_tactile_devices(std::vector<std::string> sns) {
  HandDriverError e(Kind::MultipleTactileDevices);
  e.serials = std::move(sns);
  return e;
}

std::string HandDriverError::to_string() const {
  switch (kind) {
    case Kind::UsbDeviceNotFound:
      return fmt::format("USB device not found (vid={:04x}, pid={:04x}, sn={})", vid, pid,
                         tovi_core::text::debug_option(serial));
    case Kind::UsbBusy: return "USB device busy (already claimed by another process)";
    case Kind::SessionClosed: return "hand session is closed (device was disconnected)";
    case Kind::ControllerStillAlive: return "cannot close hand session while a realtime controller is still alive";
    case Kind::UsbIo: return "USB I/O error: " + text;
    case Kind::TimedOut: return fmt::format("operation timed out after {}ms", ms);
    case Kind::InitFailed: return "hand init failed: " + text;
    case Kind::FirmwareTooOld: return fmt::format("firmware too old: {} < required {}", text, required);
    case Kind::FeatureUnsupported: return "feature unsupported by current firmware or platform: " + text;
    case Kind::InvalidArgument: return "invalid argument: " + text;
    case Kind::TactileConnectionLost: return "tactile USB connection lost";
    case Kind::TactileFrameTimeout: return "tactile frame timeout";
    case Kind::TactileBadWireStatus: return std::string("tactile bad wire status: ") + tactile_wire_status_name(wire);
    case Kind::MultipleTactileDevices:
      return "multiple tactile devices on bus, specify sn: " + tovi_core::text::debug_list(serials);
    case Kind::InvalidBootloaderMagic: return "invalid bootloader magic";
    case Kind::InternalDriverError: break;
  }
  return "internal driver error: " + text;
}

// The timeout is used only for NoReply, where it becomes the figure in the timed-out message, so
// callers should pass the wait that really applied. That case drops the object address and count,
// while InFlight keeps its full text.
HandDriverError to_driver_error(const SdoError& e, std::chrono::milliseconds timeout) {
  switch (e.kind) {
    case SdoError::Kind::NoReply: {
      // Clamps to the range of uint32_t before the cast. A timeout of -5 ms becomes 0, and
      // 5,000,000,000 ms becomes 4,294,967,295 instead of wrapping round to 705,032,704.
      const auto ms = timeout.count() < 0 ? 0 : timeout.count();
      return HandDriverError::timed_out(ms > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms));
    }
    case SdoError::Kind::InFlight: return HandDriverError::internal(e.to_string());
    case SdoError::Kind::TransportFailed: break;
  }
  return HandDriverError::usb_io(e.transport.to_string());
}

// A Native error that carries a driver error reports that error's tag; everything else, including
// Native with none attached, reports the numeric value of its own kind. Changing an enumerator's
// value therefore changes the tag.
std::uint8_t HandCompositeError::tag() const noexcept {
  if (kind == Kind::Native && native_error) return native_error->tag();
  return static_cast<std::uint8_t>(kind);
}

std::string HandCompositeError::to_string() const {
  switch (kind) {
    case Kind::Native: return "native: " + (native_error ? native_error->to_string() : std::string());
    case Kind::Sdk: return "sdk: " + text;
    case Kind::NotConnected: return "not connected";
    case Kind::InvalidGridShape: return "invalid grid shape";
    case Kind::TactileNotPaired: break;
  }
  return "tactile glove not paired on this ToviHand";
}

// Kinds with a case get a short fixed message, apart from FeatureUnsupported, which adds its
// detail. The rest, and a Native error with no driver error attached, fall through to the full
// composite text, for example "native: invalid bootloader magic".
ClientError to_client_error(const HandCompositeError& e) {
  using K = HandDriverError::Kind;
  if (e.kind == HandCompositeError::Kind::TactileNotPaired) return ClientError::protocol("tactile not present");
  if (e.kind == HandCompositeError::Kind::Native && e.native_error) {
    switch (e.native_error->kind) {
      // A device that was not found, one that failed during I/O and a lost glove link all read the
      // same to the client.
      case K::UsbDeviceNotFound:
      case K::UsbIo:
      case K::TactileConnectionLost: return ClientError::protocol("device disconnected");
      case K::UsbBusy: return ClientError::protocol("device busy");
      // The one case that yields the Disconnected kind; the other results are protocol errors,
      // even the one whose text says "device disconnected".
      case K::SessionClosed: return ClientError(ClientError::Kind::Disconnected);
      case K::TimedOut:
      case K::TactileFrameTimeout: return ClientError::protocol("timeout");
      // Uses the bare text, because to_string would put its own longer "feature unsupported"
      // prefix after this one.
      case K::FeatureUnsupported: return ClientError::protocol("unsupported: " + e.native_error->text);
      default: break;
    }
  }
  return ClientError::protocol(e.to_string());
}

}  // namespace tovi_sdk::devices::tovi_hand
