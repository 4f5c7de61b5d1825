#pragma once
// Serial ports: the system's list with USB vendor and product ids, and ports opened raw.
//
//   for (auto& p : platform::list_serial_ports().value()) if (p.usb && p.vid == 0x0483) ...
//   auto h = platform::open_serial_port("/dev/ttyACM0", 115200, true);   // or "COM3"
//   asio_port.assign(*h);                  // Asio takes the handle over (and closes it)
//
// open_serial_port: raw 8 data bits, no parity, one stop bit, no flow control, at `baud`; the
// buffers are purged. Exclusive: no other open may share the port (POSIX: TIOCEXCL plus flock;
// Windows: a port is never shared); a port held elsewhere fails with would_block(). On Windows the
// handle is opened for overlapped I/O (as Asio needs), reads wait for at least one byte.
// The timed calls (serial_write_all, serial_read) serve short exchanges outside a runtime.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::platform {

#ifdef _WIN32
using NativeSerial = void*;  // what Asio's serial_port::native_handle() is
#else
using NativeSerial = int;
#endif

struct SerialPortInfo {
  std::string name;  // "/dev/ttyACM0", "COM3"
  bool usb = false;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;  // of the USB device, when it has one
};

// Every serial port the system knows (POSIX: /sys/class/tty entries backed by a device; Windows:
// the present COM port interfaces of SetupAPI, ids and serial from the Configuration Manager).
Result<std::vector<SerialPortInfo>, IoError> list_serial_ports();

// The USB serial number of the device behind the port; none when it is not USB or has none.
std::optional<std::string> serial_port_usb_serial(const std::string& name);

Result<NativeSerial, IoError> open_serial_port(const std::string& name, unsigned baud, bool exclusive);
void close_serial_port(NativeSerial h);

// Writes all bytes within timeout_ms.
Result<void, IoError> serial_write_all(NativeSerial h, std::span<const std::byte> data, int timeout_ms);
// Reads what arrives within timeout_ms (0: nothing came); an error when the port failed or hung up.
Result<std::size_t, IoError> serial_read(NativeSerial h, std::span<std::byte> out, int timeout_ms);
// Waits until everything written has gone out; ports that cannot tell are fine.
Result<void, IoError> serial_drain(NativeSerial h);

}  // namespace tovi_core::platform
