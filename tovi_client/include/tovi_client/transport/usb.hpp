#pragma once
// The USB serial transport: frames back to back in a byte stream, cut by UsbFrameParser (magic
// byte 0x57 and the header's length; the CRC is checked by the reader of each reply).
//
//   UsbFrameParser p;  p.push(bytes);  while (auto f = p.extract_usb_frame()) use(*f);

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovi_client/transport/transport.hpp"

namespace tovi_client::transport {

inline constexpr std::size_t kUsbParserReserve = 32768;
inline constexpr std::size_t kUsbParserLimit = 65536;
inline constexpr auto kUsbReadTimeout = std::chrono::milliseconds(100);
inline constexpr unsigned kUsbBaud = 115200;

class UsbFrameParser {
 public:
  explicit UsbFrameParser(std::size_t limit = kUsbParserLimit) : limit_(limit) { buf_.reserve(kUsbParserReserve); }
  // Appends; past the limit the oldest bytes go (and of oversized input only the last `limit`).
  void push(std::span<const std::uint8_t> bytes);
  // The next complete frame (header + payload + CRC), removed from the buffer; none when the
  // buffer holds no complete frame yet.
  std::optional<std::span<const std::uint8_t>> extract_usb_frame();
  std::size_t buffered() const noexcept { return buf_.size() - head_; }

 private:
  void drop_front(std::size_t n) noexcept;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;  // bytes before head_ are consumed
  std::size_t limit_;
  std::vector<std::uint8_t> out_;  // the last extracted frame
};

class SerialShared;

class UsbTransport final : public LinkTransport {
 public:
  ~UsbTransport() override;
  tovi_core::rt::Task<TResult<void>> send(std::span<const std::uint8_t> bytes) override;
  tovi_core::rt::Task<TResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  TResult<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buf) override;
  const DiscoveredDevice& peer() const noexcept override { return peer_; }
  // Test hook: a shorter read timeout.
  void set_read_timeout(std::chrono::milliseconds t) noexcept { timeout_ = t; }

 private:
  friend TResult<std::unique_ptr<UsbTransport>> open_usb_transport(const std::string&);
  UsbTransport() = default;
  DiscoveredDevice peer_;
  std::shared_ptr<SerialShared> port_;
  UsbFrameParser parser_;
  std::chrono::milliseconds timeout_ = kUsbReadTimeout;
};

// Opens the port exclusively (TIOCEXCL and flock) at 115200 8N1, no flow control.
TResult<std::unique_ptr<UsbTransport>> open_usb_transport(const std::string& port_name);

// The USB serial number of a port, read from sysfs; none for ports that are not USB.
std::optional<std::string> usb_serial_number(const std::string& port_name);

}  // namespace tovi_client::transport
