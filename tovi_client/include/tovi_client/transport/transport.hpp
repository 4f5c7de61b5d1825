#pragma once
// The byte layer under the message actor: one LinkTransport per device connection.
//
//   auto t = open_udp_transport("127.0.0.1:7400", std::nullopt);     // UdpTransport
//   auto u = open_usb_transport("/dev/ttyACM0");                      // UsbTransport
//   co_await t.value()->send(frame_bytes);
//   auto n = co_await t.value()->recv(buf);   // bytes of one frame; 0: nothing this time (USB)
//
// recv loses nothing when abandoned (a select branch that lost): bytes already read stay in the
// transport (UDP: the received datagram; USB: the frame parser) for the next call.
// Sockets and serial ports are driven by the link I/O context, one process-wide thread
// ("tovi-link-io"); completions wake the waiting task on its own runtime.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tovi_client/device/records.hpp"
#include "tovi_client/error.hpp"
#include "tovi_core/rt/task.hpp"

namespace tovi_client::transport {

template <class T>
using TResult = tovi_core::Result<T, TransportError>;

class LinkTransport {
 public:
  virtual ~LinkTransport() = default;
  // Transmits one complete encoded frame.
  virtual tovi_core::rt::Task<TResult<void>> send(std::span<const std::uint8_t> bytes) = 0;
  // Waits for the next frame and copies it into buf; returns its length (cut to buf).
  virtual tovi_core::rt::Task<TResult<std::size_t>> recv(std::span<std::uint8_t> buf) = 0;
  // The next frame if one is there at once (none otherwise); never waits.
  virtual TResult<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buf) = 0;
  virtual const DiscoveredDevice& peer() const noexcept = 0;
  // Completes at once; the socket or port is released when the transport is destroyed.
  virtual TResult<void> close() { return {}; }
};

// The shared state of a connected UDP socket. The message client keeps a weak reference to it for
// the direct publish path; send_direct is safe from any thread.
class UdpSocketShared;

struct DirectSendResult {
  enum class Kind { Sent, WouldBlock, Closed, Error } kind = Kind::Sent;
  std::string error;
};
DirectSendResult udp_send_direct(UdpSocketShared& s, std::span<const std::uint8_t> bytes) noexcept;

class UdpTransport final : public LinkTransport {
 public:
  ~UdpTransport() override;
  tovi_core::rt::Task<TResult<void>> send(std::span<const std::uint8_t> bytes) override;
  tovi_core::rt::Task<TResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  TResult<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buf) override;
  const DiscoveredDevice& peer() const noexcept override { return peer_; }
  std::weak_ptr<UdpSocketShared> socket() const noexcept { return sock_; }
  std::uint16_t local_port() const noexcept { return local_port_; }

 private:
  friend TResult<std::unique_ptr<UdpTransport>> open_udp_transport(const std::string&, const std::optional<std::string>&);
  UdpTransport() = default;
  DiscoveredDevice peer_;
  std::shared_ptr<UdpSocketShared> sock_;
  std::uint16_t local_port_ = 0;
};

TResult<std::unique_ptr<UdpTransport>> open_udp_transport(const std::string& remote,
                                                          const std::optional<std::string>& local_ip);

}  // namespace tovi_client::transport
