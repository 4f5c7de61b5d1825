// A standard header first: Asio reads libstdc++ configuration macros when it is first included.
#include <cstdlib>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "link_io.hpp"
#include "tovi_core/platform/asio_aborted.hpp"
#include "tovi_client/transport/transport.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/net.hpp"
#include "tovi_core/platform/read_gate.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_core/rt/time.hpp"

namespace tovi_client::transport {

namespace rt = tovi_core::rt;
using asio::ip::udp;

struct UdpPump;

// Handlers hold it weakly: a pending wait never keeps the socket (and through it the runtime) alive.
class UdpSocketShared {
 public:
  explicit UdpSocketShared(rt::Handle h) : rt(std::move(h)), sock(rt.io_context()), hold_watch(rt.io_context()) {}
  rt::Handle rt;  // keeps the I/O context alive for as long as the socket
  udp::socket sock;
  tovi_core::platform::SharedMutex close_mu;  // shared: use of the socket; unique: closing it
  bool closed = false;
  tovi_core::platform::NativeSocket fd{};
  // Linux: the socket's readiness reaches the runtime through a wait set of its own, which a
  // caller reading in place pauses (see attach_read_gate); none elsewhere: `sock` waits itself.
  // While streams run, `sock` holds the socket again and the runtime waits on it directly
  // (`direct`, see choose_wait); the gate keeps owning the descriptor. `direct` and the gate's
  // pause change only under the reader lock.
  std::unique_ptr<tovi_core::platform::SocketReadGate> gate;
  udp protocol = udp::v4();
  std::atomic<bool> direct{false};
  detail::ReadSlot slot;
  // Receiving (start_receiving): one thread reads at a time, the runtime's drain or a waiting
  // caller; the lock is only ever tried, never waited for. A drain that finds it taken parks, and
  // whoever releases the lock runs it. `armed`: a readiness wait is queued; the wait is
  // edge-triggered, so the socket is read until empty after each wake, and queuing a wait reports
  // what is already there (see rearm).
  std::atomic<bool> reading{false};
  std::atomic<bool> drain_reading{false};  // the holder is the runtime's drain, which lets go soon
  std::atomic<bool> parked{false};
  std::atomic<bool> armed{false};
  // Under the reader lock: the socket is blocking with a receive timeout of kReadInPlaceSliceMs,
  // so socket_recv_wait waits (set once Asio's first wait has made it non-blocking; see arm).
  bool recv_wait_prepared = false;
  bool timed_receive = false;
  // Under the reader lock: the runtime's receiving is paused for the callers that read in place
  // (Linux: the gate; Windows: the I/O thread's queued receive, see take_from_io). It stays
  // paused from one caller to the next while they come back to back (`released_at`: the last
  // caller's leaving, steady nanoseconds), so that such a run of requests changes the wait set
  // (or cancels and queues a receive) only at its start and end; `hold_watch` (its wait queued
  // while `holding`) resumes the gate once no caller has come for kHoldGate. A request that
  // another thread sends meanwhile (its reply is the runtime's to read) resumes it at once.
  bool caller_paused = false;
  // Windows, under the reader lock: the I/O thread's receive was cancelled for the callers, and
  // its completion is yet to be waited for before a caller reads (see take_from_io).
  bool take_pending = false;
  std::int64_t released_at = 0;
  std::atomic<bool> held{false};  // caller_paused, and no caller holds the reader lock
  std::atomic<bool> holding{false};  // whoever sets it owns hold_watch until it clears it
  asio::steady_timer hold_watch;
  std::mutex pump_mu;
  std::shared_ptr<UdpPump> pump;  // set once receiving starts
};

namespace {
constexpr const char* kTarget = "tovi_client::transport::udp";
// A waiting caller re-checks its reply and the socket's state at least this often: the socket's
// receive timeout, so that one call both waits for a datagram and takes it.
constexpr int kReadInPlaceSliceMs = 2;
// How long a caller that wants to read in place waits for the runtime's drain to let go.
constexpr auto kDrainWait = std::chrono::microseconds(200);
// A caller that reads in place within this long of the last one's leaving finds the gate still
// paused for it; what arrives for nobody meanwhile (a late duplicate, an unasked message) waits for
// the runtime until this long after the last caller has gone (the watch's turn).
constexpr auto kHoldGate = std::chrono::milliseconds(5);
constexpr std::int64_t kHoldGateNs = std::chrono::nanoseconds(kHoldGate).count();

std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TResult<udp::endpoint> resolve_first(const std::string& text, udp::resolver& res, std::vector<udp::endpoint>& all) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return tovi_core::make_err(TransportError::io("could not resolve to any address"));
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  auto results = res.resolve(host, text.substr(colon + 1), asio::ip::resolver_base::numeric_service, ec);
  if (ec || results.empty()) return tovi_core::make_err(TransportError::io("could not resolve to any address"));
  for (const auto& r : results) all.push_back(r.endpoint());
  return all.front();
}
}  // namespace

std::optional<std::uint16_t> device_port(std::string_view address) noexcept {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

namespace {
// A device address's host, as its bytes when it is a numeric IP, else in lower case, and its port.
std::optional<std::pair<std::string, std::uint16_t>> address_key(std::string_view address) {
  const auto port = device_port(address);
  if (!port) return std::nullopt;
  std::string host(address.substr(0, address.rfind(':')));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (const auto v4 = tovi_core::platform::parse_ipv4(host)) {
    return std::pair{"4:" + std::string(v4->octets.begin(), v4->octets.end()), *port};
  }
  if (const auto v6 = tovi_core::platform::parse_ipv6(host)) {
    return std::pair{"6:" + std::string(v6->begin(), v6->end()), *port};
  }
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::pair{"n:" + host, *port};
}
}  // namespace

bool same_device_address(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto ka = address_key(a);
  const auto kb = address_key(b);
  return ka && kb && *ka == *kb;
}

UdpTransport::~UdpTransport() {
  if (!sock_) return;
  std::unique_lock lk(sock_->close_mu);
  sock_->closed = true;
  if (sock_->gate) {
    std::error_code ec;
    if (sock_->sock.is_open()) (void)sock_->sock.release(ec);  // its pending wait is aborted
    sock_->gate->close();  // a pending wait completes with operation_aborted; the socket closes
    return;
  }
  std::error_code ec;
  sock_->sock.close(ec);  // a pending wait completes with operation_aborted
}

namespace {
// Linux: the socket leaves the runtime's own wait set for a gate of its own that the runtime waits
// on instead. A caller that reads its reply in place pauses the gate meanwhile, so that the reply
// wakes that caller alone and not the runtime's thread too. Where there is no gate (Windows), or
// setting one up fails, the socket stays with Asio and waits on its own.
void attach_read_gate(UdpSocketShared& s) {
  if (!tovi_core::platform::SocketReadGate::available()) return;
  std::error_code ec;
  const auto protocol = s.sock.local_endpoint(ec).protocol();
  if (ec) return;
  const auto fd = s.sock.release(ec);
  if (ec) return;
  auto g = tovi_core::platform::SocketReadGate::adopt(s.rt.io_context(), fd);
  if (g.ok()) {
    s.gate = std::move(g.value());
    s.protocol = protocol;
    return;
  }
  TOVI_LOG_DEBUG(kTarget, "No wait set of its own for the socket: {}", g.error().to_string());
  s.sock.assign(protocol, fd, ec);  // back to Asio, as it was
}

// One wait for the socket to become readable, on the gate or on the socket itself. Called with the
// socket open (close_mu held shared, `closed` false).
template <class Handler>
void async_wait_readable(UdpSocketShared& s, Handler&& h) {
  if (s.gate && !s.direct) s.gate->async_wait(std::forward<Handler>(h));
  else s.sock.async_wait(udp::socket::wait_read, std::forward<Handler>(h));
}
}  // namespace

TResult<std::unique_ptr<UdpTransport>> open_udp_transport(const std::string& remote,
                                                          const std::optional<std::string>& local_ip,
                                                          std::optional<rt::Handle> handle) {
  if (!handle) handle = rt::Handle::try_current();
  if (!handle) handle = rt::fallback_handle();
  auto shared = std::make_shared<UdpSocketShared>(*handle);
  udp::resolver res(shared->rt.io_context());
  if (const auto colon = remote.rfind(':'); colon != std::string::npos && !device_port(remote)) {
    return tovi_core::make_err(TransportError::invalid_address(fmt::format(
        "port \"{}\" of \"{}\" is not a number from 1 to 65535", remote.substr(colon + 1), remote)));
  }
  std::vector<udp::endpoint> binds, peers;
  if (local_ip) {
    auto b = resolve_first(*local_ip + ":0", res, binds);
    if (!b.ok()) return tovi_core::make_err(b.error());
  }
  auto p = resolve_first(remote, res, peers);
  if (!p.ok()) return tovi_core::make_err(p.error());
  // The socket is of the peer's family: IPv6 for "[v6]:port". A host name that names both families
  // is tried over IPv4 first, as it was before IPv6 links.
  std::stable_partition(peers.begin(), peers.end(), [](const udp::endpoint& e) { return e.address().is_v4(); });
  std::error_code ec;
  bool connected = false, family_matched = false;
  for (const auto& peer : peers) {
    std::optional<udp::endpoint> bind_ep;
    if (!local_ip) {
      bind_ep = udp::endpoint(peer.protocol(), 0);
    } else {
      for (const auto& b : binds) {
        if (b.protocol() == peer.protocol()) {
          bind_ep = b;
          break;
        }
      }
      if (!bind_ep) continue;  // a local address of the other family
    }
    family_matched = true;
    ec.clear();
    if (shared->sock.is_open()) shared->sock.close(ec);
    shared->sock.open(peer.protocol(), ec);
    if (!ec) shared->sock.bind(*bind_ep, ec);
    if (!ec) shared->sock.connect(peer, ec);
    if (!ec) {
      connected = true;
      break;
    }
  }
  if (!connected) {
    if (shared->sock.is_open()) {
      std::error_code ignored;
      shared->sock.close(ignored);
    }
    if (!family_matched) {
      return tovi_core::make_err(TransportError::invalid_address(fmt::format(
          "local address \"{}\" is of another IP family than the device address \"{}\"", *local_ip, remote)));
    }
    return tovi_core::make_err(TransportError::io(detail::error_text(ec)));
  }
  const auto local = shared->sock.local_endpoint(ec);
  if (ec) return tovi_core::make_err(TransportError::io(detail::error_text(ec)));
  const auto peer = shared->sock.remote_endpoint(ec);
  if (ec) return tovi_core::make_err(TransportError::io(detail::error_text(ec)));
  const auto text_of = [](const udp::endpoint& e) {
    const std::string ip = e.address().to_string();
    return (e.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(e.port());
  };
  TOVI_LOG_DEBUG(kTarget, "Async UDP transport: local={}, remote={}", text_of(local), text_of(peer));
  shared->fd = shared->sock.native_handle();
  attach_read_gate(*shared);
  // The sends and receives below never wait (set once, not per datagram).
  if (auto nb = tovi_core::platform::set_socket_nonblocking(shared->fd); !nb) {
    return tovi_core::make_err(TransportError::io(nb.error().to_string()));
  }
  // Room for bursts of stream data while the receiving thread is busy (the kernel caps it at
  // net.core.rmem_max); a failure only leaves the default.
  (void)tovi_core::platform::set_receive_buffer(shared->fd, 4 << 20);
  std::unique_ptr<UdpTransport> t(new UdpTransport());
  t->peer_ = DiscoveredDevice::udp(text_of(peer), std::nullopt);
  t->local_port_ = local.port();
  t->sock_ = std::move(shared);
  return t;
}

namespace {
void end_caller_hold(UdpSocketShared& s);
}  // namespace

DirectSendResult udp_send_direct(UdpSocketShared& s, std::span<const std::uint8_t> bytes) noexcept {
  std::shared_lock lk(s.close_mu);
  if (s.closed) return {DirectSendResult::Kind::Closed, {}};
  const auto r = tovi_core::platform::socket_send_nowait(s.fd, std::as_bytes(bytes));
  if (r) {
    if (s.held.load(std::memory_order_acquire)) {
      lk.unlock();
      end_caller_hold(s);
    }
    return {};
  }
  if (r.error().would_block()) return {DirectSendResult::Kind::WouldBlock, {}};
  return {DirectSendResult::Kind::Error, r.error().to_string()};
}

namespace {
// What a send that did not have to wait comes to.
TResult<void> send_outcome(DirectSendResult&& r) {
  switch (r.kind) {
    case DirectSendResult::Kind::Sent: return {};
    case DirectSendResult::Kind::Closed:
      return tovi_core::make_err(TransportError{TransportError::Kind::ConnectionClosed, {}});
    case DirectSendResult::Kind::WouldBlock: break;
    case DirectSendResult::Kind::Error: break;
  }
  return tovi_core::make_err(TransportError::io(std::move(r.error)));
}
}  // namespace

// One named result and one co_return after the loop, with no co_return inside a switch: built by
// clang 14, the earlier form (a switch in the loop whose cases co_returned temporary Results while
// another case suspended) destroyed a Result with a corrupt variant index on the error path, so a
// send the peer refused ended in UBSan's "unreachable program point" instead of the error.
rt::Task<TResult<void>> UdpTransport::send(std::span<const std::uint8_t> bytes) {
  auto s = sock_;
  DirectSendResult r = udp_send_direct(*s, bytes);
  while (r.kind == DirectSendResult::Kind::WouldBlock) {
    co_await rt::sleep(std::chrono::milliseconds(1));
    r = udp_send_direct(*s, bytes);
  }
  TResult<void> out = send_outcome(std::move(r));
  co_return out;
}

namespace {
// One datagram without waiting: its length, none when nothing is queued, or the socket's error.
TResult<std::optional<std::size_t>> recv_now(UdpSocketShared& s, std::span<std::uint8_t> buf) {
  std::shared_lock lk(s.close_mu);
  if (s.closed) return tovi_core::make_err(TransportError{TransportError::Kind::ConnectionClosed, {}});
  const auto r = tovi_core::platform::socket_recv_nowait(s.fd, std::as_writable_bytes(buf));
  if (r) return std::optional<std::size_t>{*r};
  if (r.error().would_block()) return std::optional<std::size_t>{};
  return tovi_core::make_err(TransportError::io(r.error().to_string()));
}
}  // namespace

TResult<std::optional<std::size_t>> UdpTransport::try_recv(std::span<std::uint8_t> buf) { return recv_now(*sock_, buf); }

// Datagrams stay in the socket until a receive takes them, so an abandoned recv loses nothing;
// the I/O context only reports readiness.
rt::Task<TResult<std::size_t>> UdpTransport::recv(std::span<std::uint8_t> buf) {
  auto s = sock_;
  auto& slot = s->slot;
  for (;;) {
    auto r = recv_now(*s, buf);
    if (!r.ok()) co_return tovi_core::make_err(std::move(r.error()));
    if (*r) co_return **r;
    {
      std::lock_guard lk(slot.mu);
      slot.ready = false;
      if (!slot.pending) {
        std::shared_lock cl(s->close_mu);
        if (s->closed) co_return tovi_core::make_err(TransportError{TransportError::Kind::ConnectionClosed, {}});
        slot.pending = true;
        async_wait_readable(*s, [w = std::weak_ptr<UdpSocketShared>(s)](const std::error_code& ec) {
          if (auto p = w.lock()) p->slot.complete(ec, 0);
        });
      }
    }
    co_await slot.notify.notified();
  }
}

// ---- receiving on the I/O thread, or on a waiting caller's ----------------------------

struct UdpPump {
  std::weak_ptr<UdpSocketShared> sock;
  std::shared_ptr<DatagramSink> sink;
  std::array<std::uint8_t, 1500> buf{};  // the drain's; used only under the reader lock
  std::atomic<bool> stopped{false};      // the sink gave up or the socket failed
  // Receiving through a queued receive (platform::udp_receive_queued): the I/O thread takes every
  // datagram into `buf`; `delivered` counts what it handed on, and a caller waiting for its reply
  // (waiting > 0) sleeps on it.
  bool queued = false;
  std::atomic<std::uint32_t> delivered{0};
  std::atomic<int> waiting{0};
  // Queued, while no streams run: a caller that reads its reply in place takes the socket from
  // the I/O thread (`callers`): the queued receive is cancelled, and none is queued again until
  // the callers give the socket back (see take_from_io). `io_busy`: a receive is queued, or about
  // to be, or its completion is being handled. Both under `qmu`; `io_idle` counts the times
  // io_busy went false (a caller taking the socket sleeps on it).
  std::mutex qmu;
  bool io_busy = false;
  bool callers = false;
  std::atomic<std::uint32_t> io_idle{0};
};

namespace {

// At most this many datagrams per turn; then the drain yields to other handlers.
constexpr int kPumpBatch = 64;

void drain(const std::shared_ptr<UdpPump>& p);
void rearm(const std::shared_ptr<UdpPump>& p);

// Linux: whether the runtime should now wait the other way (see choose_wait). Read with the reader
// lock held, or by the caller that just let go of it (`direct` changes on the I/O thread only).
bool wait_to_change(UdpPump& p, const UdpSocketShared& s) { return s.gate && p.sink->streams_active() != s.direct; }

bool try_lock_reader(UdpSocketShared& s) { return !s.reading.exchange(true); }

// Takes the reader lock, or leaves this drain to the thread that holds it.
bool lock_or_park(UdpSocketShared& s) {
  if (try_lock_reader(s)) return true;
  s.parked.store(true);
  if (!try_lock_reader(s)) return false;  // the holder runs the drain when it lets go
  // The holder let go in between; a drain it started on seeing the flag parks behind this one.
  s.parked.store(false);
  return true;
}

// A drain that parked meanwhile is taken care of now: by a caller leaving, which queues the
// readiness wait that the drain would have left (see rearm), or posted (the drain itself, which
// must not recurse).
void unlock_reader(UdpSocketShared& s, const std::shared_ptr<UdpPump>& p, bool here) {
  s.drain_reading.store(false);
  s.reading.store(false);
  if (!s.parked.exchange(false)) return;
  if (here) rearm(p);
  else asio::post(s.rt.io_context(), [p] { drain(p); });
}

// Called with the reader lock held.
void arm(const std::shared_ptr<UdpPump>& p, UdpSocketShared& s) {
  std::shared_lock lk(s.close_mu);
  if (s.closed) {
    s.armed.store(false);
    return;
  }
  async_wait_readable(s, [p](const std::error_code& ec) {
    auto s = p->sock.lock();
    if (!s) return;
    s->armed.store(false);
    if (tovi_core::platform::is_aborted(ec)) {
      // Closed, or the wait moved to the other way of waiting (choose_wait): a drain queues it
      // anew, there.
      bool closed = false;
      {
        std::shared_lock lk(s->close_mu);
        closed = s->closed;
      }
      if (!closed) drain(p);
      return;
    }
    if (ec) {
      {
        std::shared_lock lk(s->close_mu);
        if (s->closed) return;
      }
      p->stopped.store(true);
      p->sink->on_error(TransportError::io(detail::error_text(ec)));
      return;
    }
    drain(p);
  });
  // Asio makes the socket non-blocking at its first wait and leaves it so afterwards; the reads
  // here all say that they must not wait, so it is made blocking again for a waiting caller's
  // socket_recv_wait.
  if (!s.recv_wait_prepared) {
    s.recv_wait_prepared = true;
    s.timed_receive = tovi_core::platform::prepare_recv_wait(s.fd, kReadInPlaceSliceMs).ok();
  }
}

// A caller that read the socket in place leaves: the drain that parked meanwhile is done by one
// queued readiness wait, with no read here. Queuing the wait checks the socket's state afresh
// (the epoll reactor re-registers the descriptor, which reports data already there; the select
// reactor is level-triggered), so whatever is left in the socket is read by the runtime's drain.
void rearm(const std::shared_ptr<UdpPump>& p) {
  auto s = p->sock.lock();
  if (!s || p->stopped.load()) return;
  if (wait_to_change(*p, *s)) {
    // The way of waiting changes on the I/O thread only: its drain does it (choose_wait).
    asio::post(s->rt.io_context(), [p] { drain(p); });
    return;
  }
  if (!lock_or_park(*s)) return;  // the holder sees the parked drain when it lets go
  if (!s->armed.exchange(true)) arm(p, *s);
  unlock_reader(*s, p, true);
}

// Gives one received datagram (or the socket's failure) to the sink; false: receiving stops.
bool deliver(UdpPump& p, const TResult<std::optional<std::size_t>>& r, std::span<const std::uint8_t> buf) {
  if (!r.ok()) {
    p.stopped.store(true);
    if (r.error().kind != TransportError::Kind::ConnectionClosed) p.sink->on_error(r.error());
    return false;
  }
  if (!p.sink->on_datagram(buf.first(**r))) {
    p.stopped.store(true);
    return false;
  }
  return true;
}

// Linux, on the I/O thread with the reader lock held: how the runtime waits for the socket. The
// gate's wait set spares the runtime's thread the wake-up for each reply that a caller reads in
// place, but its wake-ups reach that thread second-hand (one wait set waking another), which the
// scheduler does not batch as it does a socket's own: a steady stream would then cost its
// receivers more wake-ups per frame. So while streams run, the socket is the runtime's to wait on
// directly, as without a gate; once none runs, it goes back behind the gate. A wait queued the old
// way is cancelled; its handler starts a drain, which queues the new one.
void choose_wait(UdpPump& p, UdpSocketShared& s) {
  if (!wait_to_change(p, s)) return;
  const bool direct = !s.direct;
  std::shared_lock lk(s.close_mu);
  if (s.closed) return;
  std::error_code ec;
  if (direct) {
    s.sock.assign(s.protocol, s.fd, ec);
    if (ec) return;  // stays behind the gate
    s.direct = true;
    s.gate->pause();  // its wait set no longer wakes the runtime as well
    s.caller_paused = false;  // paused for the direct wait now, which callers leave alone
    s.gate->cancel();
    // Asio makes the socket non-blocking again at its first wait; a caller's timed receive then
    // notices and polls (see read_locked).
  } else {
    (void)s.sock.release(ec);  // a wait queued on it is aborted
    s.direct = false;
    s.gate->resume();
    s.caller_paused = false;
    s.timed_receive = tovi_core::platform::prepare_recv_wait(s.fd, kReadInPlaceSliceMs).ok();
  }
}

// Reads until the socket is empty, then makes sure a wait is queued.
void drain(const std::shared_ptr<UdpPump>& p) {
  auto s = p->sock.lock();
  if (!s || p->stopped.load()) return;
  if (!lock_or_park(*s)) return;
  s->drain_reading.store(true);
  for (int i = 0; i < kPumpBatch; ++i) {
    auto r = recv_now(*s, p->buf);
    if (r.ok() && !*r) {
      // Empty: a wait is queued (one that came between the last read and the wait is reported by
      // the wait itself, see rearm), and every datagram from here on wakes it.
      choose_wait(*p, *s);
      if (!s->armed.exchange(true)) arm(p, *s);
      unlock_reader(*s, p, false);
      return;
    }
    if (!deliver(*p, r, p->buf)) {
      unlock_reader(*s, p, false);
      return;
    }
  }
  unlock_reader(*s, p, false);
  asio::post(s->rt.io_context(), [p] { drain(p); });
}

// ---- receiving through a queued receive (Windows) --------------------------------------
// One receive is queued on the socket; its completion, on the I/O thread, hands the datagram to
// the sink and queues the next receive (datagrams that come meanwhile wait in the socket). While
// streams run, a caller that waits for its reply sleeps until the I/O thread has handed it on.
// Otherwise a caller takes the socket from the I/O thread and reads its reply in place, as with
// the gate on Linux: the I/O thread's receive is cancelled, and queued again once the callers let
// go (after a run of requests, see leave_runtime_wait), so that a reply wakes its caller alone
// and not the I/O thread, which would then have to wake the caller.

void queue_receive(const std::shared_ptr<UdpPump>& p);

// Wakes the callers that wait for a datagram to be handed on (or for the end of receiving).
void handed_on(UdpPump& p) {
  p.delivered.fetch_add(1, std::memory_order_acq_rel);
  if (p.waiting.load(std::memory_order_acquire) > 0) tovi_core::platform::wake_all_on_word(p.delivered);
}

// Under qmu: the I/O thread has no receive queued now.
void io_went_idle(UdpPump& p) {
  p.io_busy = false;
  p.io_idle.fetch_add(1, std::memory_order_acq_rel);
  tovi_core::platform::wake_all_on_word(p.io_idle);
}

void on_queued_receive(const std::shared_ptr<UdpPump>& p, const std::error_code& ec, std::size_t n) {
  auto s = p->sock.lock();
  if (!s) return;
  if (tovi_core::platform::is_aborted(ec)) {
    // Closed, or cancelled for callers that read in place: queued again if they gave the socket
    // back meanwhile.
    queue_receive(p);
    return;
  }
  if (ec) {
    bool closed = false;
    {
      std::shared_lock lk(s->close_mu);
      closed = s->closed;
    }
    if (!closed) {
      p->stopped.store(true);
      p->sink->on_error(TransportError::io(detail::error_text(ec)));
      handed_on(*p);
    }
    std::lock_guard q(p->qmu);
    io_went_idle(*p);
    return;
  }
  // The next receive is queued at once, with no read that does not wait first: measured under
  // wine, reading on after a completion (to take a burst in one turn) cost more per frame than it
  // saved, and a refusal that comes while no receive is queued is lost there.
  const bool go_on = p->sink->on_datagram(std::span<const std::uint8_t>(p->buf).first(n));
  if (!go_on) p->stopped.store(true);
  handed_on(*p);
  queue_receive(p);
}

// On the I/O thread (wine serves a thread's overlapped receive on that thread): queues the
// receive that io_busy stands for, unless the socket closed, receiving stopped or callers hold
// the socket.
void queue_receive(const std::shared_ptr<UdpPump>& p) {
  auto s = p->sock.lock();
  if (!s) return;
  std::shared_lock lk(s->close_mu);
  std::lock_guard q(p->qmu);
  if (s->closed || p->stopped.load() || p->callers) {
    io_went_idle(*p);
    return;
  }
  s->sock.async_receive(asio::buffer(p->buf),
                        [p](const std::error_code& ec, std::size_t n) { on_queued_receive(p, ec, n); });
}

// Queued: how long a caller waits for the I/O thread to give the socket up (its cancelled receive
// to complete); past that it waits for its reply the usual way.
constexpr auto kTakeSocket = std::chrono::milliseconds(100);

// Queued: the socket goes back to the I/O thread, whose receive is queued again on that thread.
void give_to_io(const std::shared_ptr<UdpPump>& p, UdpSocketShared& s) {
  std::lock_guard q(p->qmu);
  p->callers = false;
  if (p->io_busy) return;  // a completion is still to be handled: it queues the next receive
  p->io_busy = true;
  asio::post(s.rt.io_context(), [p] { queue_receive(p); });
}

// Queued, with the reader lock held: the I/O thread's receive is cancelled, and none is queued
// again until the callers give the socket back. False when the socket closed.
bool take_from_io(UdpSocketShared& s, const std::shared_ptr<UdpPump>& p) {
  std::shared_lock lk(s.close_mu);
  if (s.closed) return false;
  std::lock_guard q(p->qmu);
  p->callers = true;
  if (p->io_busy) {
    std::error_code ec;
    s.sock.cancel(ec);
  }
  return true;
}

// Queued, with the reader lock held, after take_from_io (the caller's request may be out by
// then): waits until the cancelled receive's completion has been handled, so that a datagram it
// took meanwhile is handed on before the caller reads what comes after it. False when the socket
// closed, receiving stopped or the I/O thread did not let go within kTakeSocket: the socket is
// then the I/O thread's again.
bool wait_taken(UdpSocketShared& s, const std::shared_ptr<UdpPump>& p) {
  const auto until = std::chrono::steady_clock::now() + kTakeSocket;
  for (;;) {
    const std::uint32_t seen = p->io_idle.load(std::memory_order_acquire);
    {
      std::lock_guard q(p->qmu);
      if (!p->io_busy) {
        if (!p->stopped.load()) return true;
        break;
      }
    }
    bool closed = false;
    {
      std::shared_lock lk(s.close_mu);
      closed = s.closed;
    }
    const auto now = std::chrono::steady_clock::now();
    if (closed || now >= until) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    tovi_core::platform::wait_on_word_for(p->io_idle, seen, static_cast<int>(std::min<std::int64_t>(left, 10)));
  }
  give_to_io(p, s);
  return false;
}

// A waiting caller's turn where the I/O thread's queued receive takes every datagram: it sleeps
// until the I/O thread has handed one on, then looks at its reply again.
ReadInPlace wait_for_queued(UdpSocketShared& s, UdpPump& p, std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& done) {
  p.waiting.fetch_add(1, std::memory_order_acq_rel);
  ReadInPlace out = ReadInPlace::Deadline;
  for (;;) {
    const std::uint32_t seen = p.delivered.load(std::memory_order_acquire);
    if (done()) {
      out = ReadInPlace::Done;
      break;
    }
    if (p.stopped.load()) {
      out = ReadInPlace::Stopped;
      break;
    }
    {
      std::shared_lock lk(s.close_mu);
      if (s.closed) {
        out = ReadInPlace::Stopped;
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Closing the socket hands nothing on: the slice bounds how late this caller sees it.
    const int slice = static_cast<int>(std::min<std::int64_t>(left, 50));
    tovi_core::platform::wait_on_word_for(p.delivered, seen, slice);
  }
  p.waiting.fetch_sub(1, std::memory_order_acq_rel);
  return out;
}

}  // namespace

namespace {

std::shared_ptr<UdpPump> pump_of(UdpSocketShared& s) {
  std::lock_guard lk(s.pump_mu);
  return s.pump;
}

// While a caller holds the reader lock to read in place, the runtime does not take the socket's
// data, so that what the caller reads wakes it alone: on Linux the gate's wait set does not watch
// it (see attach_read_gate), where receives are queued (Windows) the I/O thread's receive is
// taken back (take_from_io). Called with the reader lock held; false: the socket could not be
// taken (queued only).
bool pause_runtime_wait(UdpSocketShared& s, const std::shared_ptr<UdpPump>& p) {
  if (!p->queued && (!s.gate || s.direct)) return true;
  if (s.caller_paused) {  // still paused from the caller before
    s.held.store(false, std::memory_order_release);
    return true;
  }
  if (p->queued) {
    if (!take_from_io(s, p)) return false;
    s.caller_paused = true;
    s.take_pending = true;  // waited for once the caller reads (udp_read_in_place)
    return true;
  }
  std::shared_lock lk(s.close_mu);
  if (s.closed) return true;
  s.gate->pause();
  s.caller_paused = true;
  return true;
}

void resume_now(UdpSocketShared& s, const std::shared_ptr<UdpPump>& p) {
  s.caller_paused = false;
  s.take_pending = false;
  s.held.store(false, std::memory_order_release);
  if (p->queued) {
    give_to_io(p, s);
    return;
  }
  std::shared_lock lk(s.close_mu);
  if (!s.closed) s.gate->resume();
}

void watch_hold(const std::shared_ptr<UdpSocketShared>& s, std::chrono::nanoseconds after);

// Called with the reader lock held, by a caller about to let go: the gate is resumed, or kept
// paused for the next caller when this one came soon after the last (a run of requests), with the
// watch that resumes it queued. Once streams run, the runtime is to wait on the socket itself
// (choose_wait): the gate is resumed so that their data reaches the runtime's drain at once.
void leave_runtime_wait(UdpSocketShared& s, const std::shared_ptr<UdpPump>& pp) {
  UdpPump& p = *pp;
  if (!s.caller_paused || (!p.queued && (!s.gate || s.direct))) return;
  const std::int64_t now = steady_ns();
  const bool back_to_back = s.released_at != 0 && now - s.released_at < kHoldGateNs;
  s.released_at = now;
  if (!back_to_back || wait_to_change(p, s) || p.sink->replies_awaited() || (p.queued && p.sink->streams_active())) {
    resume_now(s, pp);
    return;
  }
  s.held.store(true, std::memory_order_release);
  if (s.holding.exchange(true)) return;  // a watch is queued already
  std::shared_ptr<UdpSocketShared> self = p.sock.lock();
  if (!self) {
    s.holding.store(false);
    resume_now(s, pp);
    return;
  }
  watch_hold(self, kHoldGate);
}

// The reader lock for a waiting caller, with the runtime's wait paused; none: busy (see
// udp_read_in_place).
std::shared_ptr<UdpPump> lock_for_caller(UdpSocketShared& s) {
  auto p = pump_of(s);
  if (!p || p->stopped.load()) return nullptr;
  if (!try_lock_reader(s)) {
    // The runtime's drain reads what is queued and queues its wait, and lets go within a few
    // reads: this caller waits for it rather than have the runtime hand its reply over. Another
    // caller that reads in place keeps the socket until its own reply, and reads this one's too.
    const auto until = std::chrono::steady_clock::now() + kDrainWait;
    bool locked = false;
    while (!locked && s.drain_reading.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
      locked = try_lock_reader(s);
    }
    if (!locked && !try_lock_reader(s)) return nullptr;
  }
  if (!pause_runtime_wait(s, p)) {
    unlock_reader(s, p, true);
    return nullptr;
  }
  return p;
}

// What came after this caller's reply, and any drain the runtime skipped meanwhile, is left to the
// runtime's drain: resuming the wait reports what is queued, and so does a wait queued now (rearm).
void unlock_for_caller(UdpSocketShared& s, const std::shared_ptr<UdpPump>& p) {
  leave_runtime_wait(s, p);
  unlock_reader(s, p, true);
}

// Another thread sent a request while the gate is kept paused with no caller reading: the runtime
// is to read its reply, so the gate is resumed now. Should a caller hold the reader lock, it sees
// the request waiting as it lets go; otherwise (the drain or the watch holds it) the watch does.
void end_caller_hold(UdpSocketShared& s) {
  auto p = pump_of(s);
  if (!p || !try_lock_reader(s)) return;
  s.drain_reading.store(true);  // a caller coming now waits for this (see lock_for_caller)
  if (s.caller_paused && !s.direct) resume_now(s, p);
  unlock_reader(s, p, true);
}

// On the I/O thread, kHoldGate after the gate was kept paused: resumed once no caller has come
// for that long; while one holds the reader lock, or the last left less than that ago, looked at
// again later. Only the owner of `holding` touches the timer.
void watch_hold(const std::shared_ptr<UdpSocketShared>& s, std::chrono::nanoseconds after) {
  s->hold_watch.expires_after(after);
  s->hold_watch.async_wait([w = std::weak_ptr<UdpSocketShared>(s)](const std::error_code& ec) {
    auto s = w.lock();
    if (!s) return;
    if (tovi_core::platform::is_aborted(ec)) {
      s->holding.store(false);
      return;
    }
    auto p = pump_of(*s);
    if (!p) {
      s->holding.store(false);
      return;
    }
    if (!try_lock_reader(*s)) {
      watch_hold(s, kHoldGate);  // a caller reads: it keeps the gate paused or resumes it
      return;
    }
    s->drain_reading.store(true);  // a caller coming now waits for this (see lock_for_caller)
    const std::int64_t since = steady_ns() - s->released_at;
    if (s->caller_paused && !s->direct && since < kHoldGateNs) {
      watch_hold(s, std::chrono::nanoseconds(kHoldGateNs - since));
    } else {
      if (s->caller_paused && !s->direct) resume_now(*s, p);  // reports what came meanwhile
      s->holding.store(false);
    }
    unlock_reader(*s, p, false);
  });
}

ReadInPlace read_locked(UdpSocketShared& s, UdpPump& pump, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& done);

}  // namespace

namespace {
// Where the system receives through a queued receive, the I/O thread takes every datagram while
// streams run: there is nothing for a caller to claim then.
bool io_takes_all(const std::shared_ptr<UdpPump>& p) { return p && p->queued && p->sink->streams_active(); }
}  // namespace

bool udp_claim_reader(UdpSocketShared& s) {
  if (io_takes_all(pump_of(s))) return false;
  return lock_for_caller(s) != nullptr;
}

void udp_release_reader(UdpSocketShared& s) {
  if (auto p = pump_of(s)) unlock_for_caller(s, p);
}

ReadInPlace udp_read_in_place(UdpSocketShared& s, std::chrono::steady_clock::time_point deadline,
                              const std::function<bool()>& done, bool claimed) {
  if (!claimed) {
    if (auto q = pump_of(s); q && !q->stopped.load() && io_takes_all(q)) return wait_for_queued(s, *q, deadline, done);
  }
  auto p = claimed ? pump_of(s) : lock_for_caller(s);
  if (!p) return ReadInPlace::Busy;
  if (s.take_pending) {
    s.take_pending = false;
    if (!wait_taken(s, p)) {  // the I/O thread has the socket again: the caller waits the usual way
      s.caller_paused = false;
      s.held.store(false, std::memory_order_release);
      unlock_reader(s, p, true);
      return ReadInPlace::Busy;
    }
  }
  const ReadInPlace out = read_locked(s, *p, deadline, done);
  unlock_for_caller(s, p);
  return out;
}

namespace {

// The reads of a caller that holds the reader lock, until done() or the deadline.
ReadInPlace read_locked(UdpSocketShared& s, UdpPump& pump, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& done) {
  std::array<std::uint8_t, 1500> buf{};
  ReadInPlace out = ReadInPlace::Deadline;
  for (;;) {
    if (done()) {
      out = ReadInPlace::Done;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    TResult<std::optional<std::size_t>> r = std::optional<std::size_t>{};
    {
      // Holding the socket open for one slice: closing it waits at most that long.
      std::shared_lock lk(s.close_mu);
      if (s.closed) {
        out = ReadInPlace::Stopped;
        break;
      }
      if (pump.queued) {
        // The I/O thread has no receive queued (wait_taken): one receive of this thread's waits
        // (at most a slice, the last one ending at the deadline) and takes the datagram.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int slice = static_cast<int>(std::min<std::int64_t>(left, kReadInPlaceSliceMs));
        auto got = tovi_core::platform::socket_recv_within(s.fd, std::as_writable_bytes(std::span(buf)), slice);
        if (got) r = std::optional<std::size_t>{*got};
        else if (!got.error().would_block()) r = tovi_core::make_err(TransportError::io(got.error().to_string()));
      } else if (s.timed_receive && deadline - now >= std::chrono::milliseconds(kReadInPlaceSliceMs)) {
        // One call waits (at most a slice) for the next datagram and takes it.
        auto got = tovi_core::platform::socket_recv_wait(s.fd, std::as_writable_bytes(std::span(buf)));
        if (got) {
          r = std::optional<std::size_t>{*got};
        } else if (!got.error().would_block()) {
          r = tovi_core::make_err(TransportError::io(got.error().to_string()));
        } else if (std::chrono::steady_clock::now() - now < std::chrono::milliseconds(kReadInPlaceSliceMs) / 2) {
          s.timed_receive = false;  // it did not wait (the socket is non-blocking again): poll from now on
        }
      } else {
        // The last slice ends at the deadline itself: a wait, then a read that does not wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int slice = static_cast<int>(std::min<std::int64_t>(left, kReadInPlaceSliceMs));
        if (tovi_core::platform::socket_wait_readable(s.fd, slice)) {  // also on an error: the read reports it
          const auto got = tovi_core::platform::socket_recv_nowait(s.fd, std::as_writable_bytes(std::span(buf)));
          if (got) r = std::optional<std::size_t>{*got};
          else if (!got.error().would_block()) r = tovi_core::make_err(TransportError::io(got.error().to_string()));
        }
      }
    }
    if (r.ok() && !*r) continue;  // nothing within the slice
    const bool go_on = deliver(pump, r, buf);
    if (pump.queued) handed_on(pump);  // for callers that wait for the I/O thread meanwhile
    if (!go_on) {
      out = ReadInPlace::Stopped;
      break;
    }
  }
  return out;
}

}  // namespace

bool UdpTransport::start_receiving(std::shared_ptr<DatagramSink> sink) {
  auto p = std::make_shared<UdpPump>();
  p->sock = sock_;
  p->sink = std::move(sink);
  p->queued = tovi_core::platform::udp_receive_queued();
  {
    std::lock_guard lk(sock_->pump_mu);
    sock_->pump = p;
  }
  if (p->queued) {
    p->io_busy = true;
    asio::post(sock_->rt.io_context(), [p] { queue_receive(p); });
  }
  else asio::post(sock_->rt.io_context(), [p] { drain(p); });
  return true;
}

}  // namespace tovi_client::transport
