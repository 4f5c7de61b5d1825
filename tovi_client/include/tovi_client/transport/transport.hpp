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
// A UDP socket runs on the I/O context of the runtime it was opened for (its completions run on that
// runtime's workers). The serial port runs on one process-wide thread ("tovi-link-io"): its writes
// wait for the line to drain, which must not hold up a runtime worker.
// start_receiving (UDP): instead of recv(), every datagram is handed to a sink on the I/O thread
// the moment it arrives, with no task switch in between.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovi_client/error.hpp"
#include "tovi_client/records/device.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/task.hpp"

namespace tovi_client::transport {

template <class T>
using TResult = tovi_core::Result<T, TransportError>;

// Receives the datagrams of a transport on its I/O thread; one call at a time, in arrival order.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // false: stop receiving.
  virtual bool on_datagram(std::span<const std::uint8_t> bytes) = 0;
  // The socket failed; no datagram follows.
  virtual void on_error(TransportError e) = 0;
  // Streams run (datagrams keep coming without being asked for): the transport then lets the
  // runtime wait on the socket the way that suits a steady flow best.
  virtual bool streams_active() { return false; }
  // Requests wait for their replies: a caller that read its own reply in place leaves the socket
  // to the runtime at once, which then reads theirs.
  virtual bool replies_awaited() { return false; }
};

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
  // Hands every later frame to `sink` as it arrives (recv and try_recv are then not used); false
  // when the transport cannot (the caller keeps using recv).
  virtual bool start_receiving(std::shared_ptr<DatagramSink> sink) {
    (void)sink;
    return false;
  }
};

// The shared state of a connected UDP socket. The message client keeps a weak reference to it for
// the direct publish path; send_direct is safe from any thread.
class UdpSocketShared;

struct DirectSendResult {
  enum class Kind { Sent, WouldBlock, Closed, Error } kind = Kind::Sent;
  std::string error;
};
DirectSendResult udp_send_direct(UdpSocketShared& s, std::span<const std::uint8_t> bytes) noexcept;

// A plain thread that waits for a reply reads the socket itself, so the kernel wakes it directly
// rather than a runtime worker that would then have to wake it. Every datagram goes to the
// receiving sink in arrival order, exactly as on the I/O thread; only one thread reads at a time.
// One call waits for the next datagram and takes it. Stops once done() is true (checked before
// each wait and after each datagram) or at the deadline. A runtime drain that holds the socket is
// waited for (it lets go after a few reads). Busy: another caller is reading, or nothing receives
// yet; the caller waits the usual way. Where the system receives through a queued receive
// (platform::udp_receive_queued, Windows) the I/O thread takes every datagram while streams run;
// the caller then sleeps until the I/O thread has handed one on, and looks at done() again, with
// the same results. Otherwise there the caller takes the socket as above, once the I/O thread's
// queued receive has been cancelled (what that receive took meanwhile is handed on first).
// `claimed`: the caller took the socket with udp_claim_reader already.
enum class ReadInPlace { Busy, Done, Deadline, Stopped };
ReadInPlace udp_read_in_place(UdpSocketShared& s, std::chrono::steady_clock::time_point deadline,
                              const std::function<bool()>& done, bool claimed = false);
// Takes the socket for a caller that is about to send a request and then read its reply in place
// (udp_read_in_place with claimed = true), so that no other thread is woken by the reply; false
// when it is busy as above, or where the I/O thread takes every datagram (Windows, while streams
// run). A claim that is not read with must be given back: udp_release_reader.
bool udp_claim_reader(UdpSocketShared& s);
void udp_release_reader(UdpSocketShared& s);

class UdpTransport final : public LinkTransport {
 public:
  ~UdpTransport() override;
  tovi_core::rt::Task<TResult<void>> send(std::span<const std::uint8_t> bytes) override;
  tovi_core::rt::Task<TResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  TResult<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buf) override;
  bool start_receiving(std::shared_ptr<DatagramSink> sink) override;
  const DiscoveredDevice& peer() const noexcept override { return peer_; }
  std::weak_ptr<UdpSocketShared> socket() const noexcept { return sock_; }
  std::uint16_t local_port() const noexcept { return local_port_; }

 private:
  friend TResult<std::unique_ptr<UdpTransport>> open_udp_transport(const std::string&, const std::optional<std::string>&,
                                                                     std::optional<tovi_core::rt::Handle>);
  UdpTransport() = default;
  DiscoveredDevice peer_;
  std::shared_ptr<UdpSocketShared> sock_;
  std::uint16_t local_port_ = 0;
};

// The port of a device address ("host:port", "[v6]:port"): the text after the last ':' when it is
// decimal digits only and names a port from 1 to 65535; none for anything else (no ':', an empty
// port, 0, a larger number, a sign, spaces, letters). The system's resolver would take "99999"
// modulo 65536 and "" as 0, so a typo would reach another port.
std::optional<std::uint16_t> device_port(std::string_view address) noexcept;

// Whether two device addresses name the same host and port without asking a resolver: the same
// text, or the same port (device_port) and the same numeric IP ("[::1]:7000" and
// "[0:0::1]:7000"), or host names equal but for case.
bool same_device_address(std::string_view a, std::string_view b);

// The socket runs on `rt`'s I/O context (default: the current runtime, else the fallback runtime).
// A remote whose port device_port refuses is TransportError::InvalidAddress, naming the port.
TResult<std::unique_ptr<UdpTransport>> open_udp_transport(const std::string& remote,
                                                          const std::optional<std::string>& local_ip,
                                                          std::optional<tovi_core::rt::Handle> rt = std::nullopt);

}  // namespace tovi_client::transport
