// A standard header first: Asio reads libstdc++ configuration macros when it is first included.
#include <cstdlib>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/serial_port.hpp>
#include <asio/write.hpp>

#include <cstring>

#include "link_io.hpp"
#include "tovi_client/transport/usb.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/serial.hpp"
#include "tovi_core/rt/oneshot.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/text.hpp"

namespace tovi_client::transport {

namespace rt = tovi_core::rt;
namespace link = tovi_core::link;

namespace {
constexpr const char* kTarget = "tovi_client::transport::usb";
}

// ---- frame parser ------------------------------------------------------------

void UsbFrameParser::drop_front(std::size_t n) noexcept {
  // Consuming only moves the read offset, so skipping a byte doesn't shift the rest of the buffer.
  // Storage is reset once nothing unread remains.
  head_ += n;
  if (head_ >= buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
}

// Appends raw serial bytes for extract_usb_frame to scan, keeping the newest data when limit_
// would be exceeded. With a limit of 100, 80 unread bytes and 30 new ones, keep is 70, so the
// oldest 10 go and the buffer ends at exactly 100.
void UsbFrameParser::push(std::span<const std::uint8_t> bytes) {
  // Compact the consumed front first so the buffer never grows beyond the limit.
  if (head_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  const std::size_t len = buf_.size(), n = bytes.size();
  if (len + n <= limit_) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return;
  }
  TOVI_LOG_WARN(kTarget, "Frame parser buffer overflow, discarding old data. buffer={}, new={}", len, n);
  const std::size_t keep = n <= limit_ ? limit_ - n : 0;
  if (len > keep) buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len - keep));
  // A chunk larger than the whole limit replaces everything, and only its last limit_ bytes are
  // stored.
  if (n > limit_) {
    buf_.clear();
    buf_.insert(buf_.end(), bytes.end() - static_cast<std::ptrdiff_t>(limit_), bytes.end());
  } else {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
}

// Returns the next whole, checked frame, or nullopt when more bytes are needed. The span points
// into out_, so it holds only until the next successful extraction overwrites it.
std::optional<std::span<const std::uint8_t>> UsbFrameParser::extract_usb_frame() {
  for (;;) {
    const std::uint8_t* data = buf_.data() + head_;
    const std::size_t size = buf_.size() - head_;
    const void* m = size ? std::memchr(data, link::kLinkMagic, size) : nullptr;
    // Bytes without a magic stay buffered here; the limit in push bounds them.
    if (!m) return std::nullopt;
    const std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(m) - data);
    if (i > 0) {
      TOVI_LOG_TRACE(kTarget, "Discarding {} bytes before magic", i);
      drop_front(i);
      continue;
    }
    // The magic is now at the front, but the header may still be arriving, so nothing is dropped.
    if (size < link::kHeaderLen) return std::nullopt;
    auto h = link::decode_link_header({data, size});
    if (!h.ok()) {
      TOVI_LOG_TRACE(kTarget, "Invalid header at position 0: {}, skipping", link::to_string(h.error()));
      // Only one byte goes, because the real magic may lie inside what looked like a header.
      drop_front(1);
      continue;
    }
    const std::size_t plen = h->payload_len;
    // Checked before waiting for the payload, otherwise a bogus length would stall the parser
    // until that many bytes had come in.
    if (plen > link::kMaxPayloadLen) {
      TOVI_LOG_WARN(kTarget, "Frame too large: {} bytes (max={}), skipping", plen + 20, link::kMaxFrameLen);
      drop_front(1);
      continue;
    }
    const std::size_t total = plen + link::kHeaderLen + link::kCrcLen;
    if (size < total) {
      TOVI_LOG_TRACE(kTarget, "Waiting for more data: have={}, need={}", size, total);
      return std::nullopt;
    }
    // A frame is taken only whole and intact: a false magic in noise announces a length that
    // would swallow the frames behind it, so on a bad CRC the scan resumes at the next byte.
    if (auto checked = link::parse_link_frame({data, total}); !checked.ok()) {
      TOVI_LOG_TRACE(kTarget, "Frame at position 0 failed: {}, skipping", link::to_string(checked.error()));
      drop_front(1);
      continue;
    }
    // Copied before drop_front, since the source bytes may be cleared there or moved by the next
    // push.
    out_.assign(data, data + total);
    drop_front(total);
    TOVI_LOG_TRACE(kTarget, "Extracted frame: msg_type=0x{:02X}, payload_len={}, total={}", out_[2], plen, total);
    return std::span<const std::uint8_t>(out_);
  }
}

// ---- serial port ---------------------------------------------------------------

class SerialShared {
 public:
  explicit SerialShared(asio::io_context& io) : port(io) {}
  asio::serial_port port;
  // Passes each read result from the I/O handler to recv; recv touches its state under slot.mu.
  detail::ReadSlot slot;
};

namespace {

// Opens, locks and configures the port; the handle is handed to Asio.
TResult<tovi_core::platform::NativeSerial> open_exclusive(const std::string& name) {
  auto h = tovi_core::platform::open_serial_port(name, kUsbBaud, true);
  if (!h) {
    const auto& e = h.error();
    // A would-block failure is reported as a port in use, while other failures keep their own
    // text.
    return tovi_core::make_err(TransportError::io(
        e.would_block() ? std::string("port is already in use (locked by another process)") : e.to_string()));
  }
  return *h;
}

}  // namespace

std::optional<std::string> usb_serial_number(const std::string& port_name) {
  return tovi_core::platform::serial_port_usb_serial(port_name);
}

// Opens the port, gives its handle to Asio and wraps both in a transport. A missing USB serial
// number doesn't make opening fail.
TResult<std::unique_ptr<UsbTransport>> open_usb_transport(const std::string& port_name) {
  TOVI_LOG_DEBUG(kTarget, "Opening USB port: {} (baud: {})", port_name, kUsbBaud);
  auto fd = open_exclusive(port_name);
  if (!fd.ok()) {
    TOVI_LOG_ERROR(kTarget, "Failed to open serial port {}: {}", port_name, fd.error().text);
    return tovi_core::make_err(fd.error());
  }
  auto shared = std::make_shared<SerialShared>(detail::link_io());
  std::error_code ec;
  shared->port.assign(*fd, ec);
  if (ec) {
    // Asio did not take the handle when assign failed, so it must be closed here. After a
    // successful assign the port object owns it.
    tovi_core::platform::close_serial_port(*fd);
    TOVI_LOG_ERROR(kTarget, "Failed to open serial port {}: {}", port_name, detail::error_text(ec));
    return tovi_core::make_err(TransportError::io(detail::error_text(ec)));
  }
  auto sn = usb_serial_number(port_name);
  TOVI_LOG_INFO(kTarget, "USB port opened: {} (SN: {})", port_name, tovi_core::text::debug_option(sn));
  std::unique_ptr<UsbTransport> t(new UsbTransport());
  t->peer_ = DiscoveredDevice::usb(port_name, sn);
  t->port_ = std::move(shared);
  return t;
}

UsbTransport::~UsbTransport() {
  if (!port_) return;
  // The close goes through the same context as reads and writes. The captured pointer keeps the
  // port alive after the transport is gone, and closing cancels a read still in progress.
  asio::post(detail::link_io(), [s = port_] {
    std::error_code ec;
    s->port.close(ec);
  });
}

// Queues the write on the I/O context and waits on a oneshot channel for its outcome. Success is
// reported only after serial_drain has also succeeded.
rt::Task<TResult<void>> UsbTransport::send(std::span<const std::uint8_t> bytes) {
  TOVI_LOG_TRACE(kTarget, "USB send: {} bytes", bytes.size());
  auto s = port_;
  auto ch_ = rt::oneshot::channel<std::error_code>();
  auto tx = std::move(ch_.first);
  auto rx = std::move(ch_.second);
  auto txp = std::make_shared<rt::oneshot::Sender<std::error_code>>(std::move(tx));
  // The handlers own a copy, so the write never depends on the caller's span staying valid.
  auto data = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  asio::post(detail::link_io(), [s, txp, data] {
    asio::async_write(s->port, asio::buffer(*data), [s, txp, data](const std::error_code& ec, std::size_t n) {
      std::error_code e = ec;
      if (!e && n != data->size()) e = std::make_error_code(std::errc::io_error);
      if (!e) {
        if (auto d = tovi_core::platform::serial_drain(s->port.native_handle()); !d) {
          // An error code of 0 would read as success, so a drain failure without a code becomes
          // io_error.
          e = d.error().code != 0 ? std::error_code(d.error().code, std::system_category())
                                  : std::make_error_code(std::errc::io_error);
        }
      }
      (void)txp->send(e);
    });
  });
  auto r = co_await rx.recv();
  // The channel closed without a value, meaning the handler was destroyed before it could report.
  if (!r.ok()) co_return tovi_core::make_err(TransportError::io("serial write was abandoned"));
  if (*r) co_return tovi_core::make_err(TransportError::io(detail::error_text(*r)));
  co_return TResult<void>{};
}

// Looks only at bytes that recv has already pushed and starts no read itself. An empty optional
// means no complete frame is buffered.
TResult<std::optional<std::size_t>> UsbTransport::try_recv(std::span<std::uint8_t> buf) {
  auto f = parser_.extract_usb_frame();
  if (!f) return std::optional<std::size_t>{};
  const std::size_t n = std::min(f->size(), buf.size());
  if (n) std::memcpy(buf.data(), f->data(), n);
  return std::optional<std::size_t>{n};
}

// Returns one frame per call, or 0 once timeout_ has passed. The frame leaves the parser even if
// buf is shorter, so buf should hold a whole frame.
rt::Task<TResult<std::size_t>> UsbTransport::recv(std::span<std::uint8_t> buf) {
  auto s = port_;
  auto& slot = s->slot;
  const auto deliver = [&](std::span<const std::uint8_t> f) {
    const std::size_t n = std::min(f.size(), buf.size());
    if (n) std::memcpy(buf.data(), f.data(), n);
    return n;
  };
  // One read can carry several frames; those left over are served from here before the port is
  // touched.
  if (auto f = parser_.extract_usb_frame()) co_return deliver(*f);
  // Fixed once, so a trickle of partial data doesn't extend the wait.
  const auto deadline = rt::Clock::now() + timeout_;
  for (;;) {
    {
      std::unique_lock lk(slot.mu);
      if (slot.ready) {
        slot.ready = false;
        if (slot.ec == asio::error::eof) {
          // A read of 0 bytes: nothing arrived; wait again.
          slot.ec.clear();
          slot.n = 0;
        }
        if (slot.ec) {
          // The text is taken while the lock still guards slot.ec.
          const std::string text = detail::error_text(slot.ec);
          lk.unlock();
          TOVI_LOG_WARN(kTarget, "USB recv error: {}", text);
          co_return tovi_core::make_err(TransportError::io(text));
        }
        if (slot.n > 0) {
          TOVI_LOG_TRACE(kTarget, "USB raw recv: {} bytes", slot.n);
          // push copies the bytes under the lock, before a later read can reuse slot.buf.
          parser_.push({slot.buf.data(), slot.n});
          lk.unlock();
          if (auto f = parser_.extract_usb_frame()) co_return deliver(*f);
          continue;
        }
        lk.unlock();
        // The pause keeps a port that repeatedly returns 0 bytes from spinning this loop.
        co_await rt::sleep(std::chrono::milliseconds(2));
        continue;
      }
      // At most one read is outstanding. A read left over from a timed-out call stays pending, and
      // its bytes reach the next recv through the slot.
      if (!slot.pending) {
        slot.pending = true;
        asio::post(detail::link_io(), [s] {
          s->port.async_read_some(asio::buffer(s->slot.buf),
                                  [s](const std::error_code& ec, std::size_t n) { s->slot.complete(ec, n); });
        });
      }
    }
    // Tested after the read is started, so even a zero timeout leaves a read running for a later
    // call.
    if (rt::Clock::now() >= deadline) co_return std::size_t{0};
    auto w = co_await rt::select(slot.notify.notified(), rt::sleep_until(deadline));
    // Index 1 is the sleep, so the deadline came first; otherwise the loop checks the slot again.
    if (w.index() == 1) co_return std::size_t{0};
  }
}

}  // namespace tovi_client::transport
