/*
 * Runs one protocol session with a device over USB or UDP: discovery, handshake, clock sync,
 * heartbeat, resource requests and streams. Setup goes through `create_protocol_connection`,
 * `setup` and `open_session` in that order, and the background tasks start only after the first
 * clock sync has succeeded. The state lives in `Shared`, which the session, its handles and its
 * tasks hold jointly, so a handle stays usable after the `DeviceSession` is gone. Most public
 * operations block the caller on the runtime in `rt_`. A session ends either through `disconnect`
 * or through the heartbeat, which closes the link and runs the disconnect hook.
 */
#include "tovi_client/device/session.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "tovi_core/link/discover.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/sync.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/text.hpp"

namespace tovi_client::device {

namespace rt = tovi_core::rt;
namespace link = tovi_core::link;
namespace msg = tovi_core::link::msg;
using message::MessageClient;
using tovi_core::make_err;

namespace {
constexpr const char* kTarget = "tovi_client::device";
constexpr const char* kSyncTarget = "tovi_client::time_sync";
constexpr std::uint8_t kSdkVersion = 0x01;

ClientError perr(const ProtocolError& e) { return protocol_error(e); }
ClientError deser() { return perr(ProtocolError::deserialize()); }
ClientError not_established() { return ClientError(SessionError{SessionError::Kind::NotEstablished}); }
// Used while connecting, so a device that does not answer the setup requests is reported as a
// connection timeout. Other errors pass unchanged.
ClientError to_connection_timeout(ClientError e) {
  return e.kind() == ClientError::Kind::OperationTimeout ? ClientError(ClientError::Kind::ConnectionTimeout) : e;
}
}  // namespace

// Two values can only overflow when they have the same sign, so the sign of `b` alone tells which
// limit to return.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Half of (t1 + t4) - (t2 + t3), where t1 and t4 are host times and t2 and t3 device times. For
// 1000, 1600, 1700 and 1300 the sum is 1000 and the result -500: the device runs 500 us ahead. The
// unsigned sum may wrap on the way, and the cast restores a negative difference. Dividing by -2
// negates and halves at once, so even the lowest value cannot overflow; an odd sum rounds toward
// zero.
std::int64_t time_sync_drift(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4) noexcept {
  const std::uint64_t sum = t2 + t3 - t1 - t4;  // wraps
  return static_cast<std::int64_t>(sum) / -2;
}

// No interval turns automatic sync off. 0 has its own error, 99 ms and negative values are
// refused, 100 ms passes, and more than an hour passes with a warning. `iv` replaces whatever
// interval `o` already held.
ClientResult<ConnectOptions> validate_connect_options(ConnectOptions o, std::optional<std::chrono::nanoseconds> iv) {
  if (iv) {
    if (iv->count() == 0) return make_err(ClientError::invalid_config("auto_time_sync_interval cannot be zero; use None to disable"));
    if (*iv < std::chrono::milliseconds(100)) return make_err(ClientError::invalid_config("auto_time_sync_interval must be >= 100ms"));
    if (*iv > std::chrono::hours(1)) {
      TOVI_LOG_WARN(kTarget, "auto_time_sync_interval = {}, > 1h. Device clock may drift noticeably between syncs.",
                    tovi_core::text::debug_duration(*iv));
    }
  }
  o.auto_time_sync_interval = iv;
  return o;
}

// State shared by the session, its handles and the background tasks. `status_mu` guards `status`,
// `hook_mu` the hook and `sm_mu` the stream manager pointer; the flags, threshold and offset are
// atomics read without a lock. `ts_lock` is an awaitable mutex because it stays held across the
// network round trips of a clock sync.
struct DeviceSession::Shared {
  MessageClient client;
  mutable tovi_core::platform::SharedMutex status_mu;
  SessionStatus status;
  std::atomic<bool> hb_stop{false}, lost{false}, ts_stop{false};
  std::atomic<std::uint32_t> threshold{3};
  rt::Mutex<tovi_core::Unit> ts_lock;
  std::atomic<std::int64_t> offset{0};
  std::mutex hook_mu;
  DisconnectHook hook;
  mutable std::mutex sm_mu;
  std::shared_ptr<stream::StreamManager> sm;

  // Returns the id whatever the state, with 0 meaning no session. Closing keeps the id, so a
  // caller that needs a usable session should ask `established` instead.
  std::uint32_t session_id() const {
    std::shared_lock lk(status_mu);
    return status.session_id;
  }
  // The session id when established, else none.
  std::optional<std::uint32_t> established() const {
    std::shared_lock lk(status_mu);
    if (status.state != SessionState::Established) return std::nullopt;
    return status.session_id;
  }
};

namespace {

using SharedPtr = std::shared_ptr<DeviceSession::Shared>;

// Probes the device clock, works out the new total offset and has the device apply it. The caller
// must hold `ts_lock`: the stored offset is read, added to and written back across two requests,
// and overlapping runs would both start from the same value. `s` is taken by value so that the
// coroutine keeps the shared state alive while suspended.
rt::Task<ClientResult<TimeSyncResult>> time_sync_exchange(SharedPtr s, std::uint32_t sid) {
  const std::uint64_t t1 = message::unix_time_us();
  // The round trip is timed with a second clock beside the wall clock, which makes a jump of the
  // wall clock visible below.
  const auto start = rt::Clock::now();
  auto probe = message::build_time_probe(sid, 0, t1);
  if (!probe.ok()) co_return make_err(perr(ProtocolError::serialize()));
  auto reply = co_await message::raw_link_request(s->client, *probe);
  if (!reply.ok()) co_return make_err(std::move(reply.error()));
  if (reply->header.msg_type != msg::TIME_SYNC_RESP) {
    co_return make_err(perr(ProtocolError::unexpected_response(msg::TIME_SYNC_RESP, reply->header.msg_type)));
  }
  const std::uint64_t t4 = message::unix_time_us();
  const std::int64_t rtt = std::chrono::duration_cast<std::chrono::microseconds>(rt::Clock::now() - start).count();
  auto head = link::decode_reply_header_checked(reply->payload);
  if (!head.ok()) co_return make_err(deser());
  // The status is checked before the body is decoded, so a refusal is reported with its code and
  // not as a decoding error.
  if (head->status_code != 0) co_return make_err(perr(ProtocolError::server_error(head->status_code)));
  auto body = message::decode_time_sync_resp(reply->payload);
  if (!body.ok()) co_return make_err(deser());
  const std::uint64_t t2 = body->t2, t3 = body->t3;
  const std::int64_t drift = time_sync_drift(t1, t2, t3, t4);
  const std::int64_t last = s->offset.load();
  // The device is sent a total, not a step: with 300 stored and a drift of -500, it is told -200.
  const std::int64_t cumulative = saturating_add(last, drift);
  TOVI_LOG_DEBUG(kSyncTarget, "Time sync: T1={} T2={} T3={} T4={} drift={}us last={}us cumulative_offset={}us rtt={}us",
                 t1, t2, t3, t4, drift, last, cumulative, rtt);
  const std::int64_t utc_delta = static_cast<std::int64_t>(t4 - t1);
  const std::int64_t gap = utc_delta - rtt;
  // Both clocks should have measured the same span. If the wall clock moved 62000 us during a
  // round trip of 2000 us, the gap is 60000 and the sample is thrown away before anything is
  // applied. A gap of exactly 50000 us either way is still accepted.
  if (gap > 50000 || gap < -50000) co_return make_err(ClientError::clock_jump(utc_delta, rtt));
  auto apply = message::build_time_apply(sid, 0, cumulative);
  if (!apply.ok()) co_return make_err(perr(ProtocolError::serialize()));
  auto ar = co_await message::raw_link_request(s->client, *apply);
  if (!ar.ok()) co_return make_err(std::move(ar.error()));
  if (ar->header.msg_type != msg::TIME_APPLY_RESP) {
    co_return make_err(perr(ProtocolError::unexpected_response(msg::TIME_APPLY_RESP, ar->header.msg_type)));
  }
  auto ah = link::decode_reply_header(ar->payload);
  if (!ah) co_return make_err(deser());
  if (ah->status_code != 0) co_return make_err(perr(ProtocolError::server_error(ah->status_code)));
  // Stored only once the device has accepted the offset. After any earlier return the old total
  // stands, and the next sync builds on it.
  s->offset.store(cumulative);
  co_return TimeSyncResult{cumulative, rtt, t4};
}

rt::Task<ClientResult<TimeSyncResult>> locked_sync(SharedPtr s) {
  const std::uint32_t sid = s->session_id();
  if (sid == 0) co_return make_err(ClientError(ClientError::Kind::Disconnected));
  // The guard lives in the coroutine frame until the exchange has finished, which keeps a manual
  // sync and the automatic one from overlapping.
  auto guard = co_await s->ts_lock.lock();
  auto exchange = time_sync_exchange(s, sid);
  co_return co_await std::move(exchange);
}

// Ends the session from the host side without sending DISCONNECT. The status is cleared first, so
// calls that start from now on, the hook's own included, find no established session.
rt::Task<void> lose_session(SharedPtr s, DisconnectReason reason) {
  s->lost.store(true);
  {
    std::unique_lock lk(s->status_mu);
    s->status.state = SessionState::Disconnected;
    s->status.session_id = 0;
  }
  // The link closes before the hook runs: whoever the hook tells finds every stream ended.
  s->client.close_link();
  DisconnectHook hook;
  {
    std::lock_guard lk(s->hook_mu);
    // Copied out so that the hook runs without the lock; a hook that calls `set_disconnect_hook`
    // would otherwise block on itself.
    hook = s->hook;
  }
  if (hook) {
    try {
      hook(reason);
    } catch (...) {
      // An exception from the hook is swallowed here so that the client is still shut down below.
      TOVI_LOG_ERROR(kTarget, "Disconnect hook failed");
    }
  }
  (void)co_await s->client.shutdown();
  TOVI_LOG_DEBUG(kTarget, "Heartbeat task stopped");
}

// Sends one beat per period for session `sid` and counts failures in a row; a single good reply
// sets the count back to 0. With a threshold of 3 and a period of 1000 ms, a silent device is
// given up about 3 s after the first unanswered beat.
rt::Task<void> heartbeat_loop(SharedPtr s, std::uint32_t sid, std::chrono::milliseconds period) {
  std::uint32_t failures = 0;
  for (;;) {
    if (s->hb_stop.load()) {
      TOVI_LOG_DEBUG(kTarget, "Heartbeat task stopped");
      co_return;
    }
    // At least 1, because with 0 the test `failures >= threshold` would hold even after a good
    // beat and drop a healthy session.
    const std::uint32_t threshold = std::max<std::uint32_t>(s->threshold.load(), 1);
    auto frame = message::build_heartbeat(sid, message::unix_time_us());
    if (!frame.ok()) {
      TOVI_LOG_ERROR(kTarget, "Failed to build heartbeat: {}", frame.error().debug());
      // A frame that could not be built says nothing about the device, so it is not counted as a
      // failure. The sleep keeps the loop from spinning.
      co_await rt::sleep(period);
      continue;
    }
    const auto beat_start = rt::Clock::now();
    // The reply may take at most one period, so a beat is settled before the next one is due.
    auto r = co_await rt::timeout(period, message::raw_link_request(s->client, *frame));
    bool ok = false;
    if (!r.ok()) {
      ++failures;
      TOVI_LOG_WARN(kTarget, "Heartbeat timeout ({}/{})", failures, threshold);
    } else if (!r->ok()) {
      ++failures;
      TOVI_LOG_WARN(kTarget, "Heartbeat failed ({}/{}): error={}", failures, threshold, r->error().debug());
    } else {
      auto head = link::decode_reply_header_checked(r->value().payload);
      if (!head.ok()) {
        TOVI_LOG_WARN(kTarget, "Failed to parse heartbeat response: {}", link::to_string(head.error()));
        ++failures;
      } else if (head->status_code != 0) {
        const auto st = link::status_code_from_u16(head->status_code);
        TOVI_LOG_WARN(kTarget, "Heartbeat rejected: status={} (0x{:04X})", link::to_string(st), static_cast<std::uint16_t>(st));
        // These codes mean the device no longer knows the session, so more beats cannot help and
        // the threshold is skipped. Any other refusal counts as one failure.
        if (st == link::StatusCode::SessionExpired || st == link::StatusCode::SessionNotFound ||
            st == link::StatusCode::InvalidSession) {
          TOVI_LOG_ERROR(kTarget, "Session invalid ({}), disconnecting device immediately", link::to_string(st));
          auto lose = lose_session(s, DisconnectReason::SessionInvalid);
          co_await std::move(lose);
          co_return;
        }
        ++failures;
      } else {
        TOVI_LOG_TRACE(kTarget, "Heartbeat OK");
        failures = 0;
        ok = true;
      }
    }
    if (failures >= threshold) {
      TOVI_LOG_ERROR(kTarget, "Heartbeat timeout: {} consecutive failures, disconnecting device", failures);
      auto lose = lose_session(s, DisconnectReason::HeartbeatTimeout);
      co_await std::move(lose);
      co_return;
    }
    // A failed beat is repeated at once (one that timed out has used up its period already): a
    // device that rejects beats, or whose port is closed, is lost at the threshold's failure.
    if (ok) co_await rt::sleep_until(beat_start + period);
  }
}

// Sleeps before the first sync, since `open_session` has just done one. A failed sync is only
// logged, and the stored offset stays until the next tick.
rt::Task<void> auto_sync_loop(SharedPtr s, std::chrono::nanoseconds interval) {
  for (;;) {
    co_await rt::sleep(interval);
    if (s->ts_stop.load()) {
      TOVI_LOG_DEBUG(kTarget, "Auto time sync task stopped");
      co_return;
    }
    auto guard = co_await s->ts_lock.lock();
    // Read after the lock is taken, because the session may have been closed during the wait. A
    // closed session does not end the loop; only `ts_stop` or an abort does.
    const std::uint32_t sid = s->session_id();
    if (sid == 0) {
      TOVI_LOG_DEBUG(kTarget, "auto sync skipped: session closed");
      continue;
    }
    auto exchange = time_sync_exchange(s, sid);
    auto r = co_await std::move(exchange);
    if (r.ok()) TOVI_LOG_DEBUG(kTarget, "auto time sync: offset={}us rtt={}us", r->offset_us, r->rtt_us);
    else TOVI_LOG_WARN(kTarget, "auto time sync failed (will retry on next tick): {}", r.error().to_string());
  }
}

}  // namespace

// ---- connection setup ------------------------------------------------------------

ClientResult<std::unique_ptr<DeviceSession>> DeviceSession::create_protocol_connection(
    const DiscoveredDevice& device, std::optional<ConnectOptions> options) {
  // Zenoh and CppNative devices have no link to open here and are refused before anything is
  // created.
  if (device.kind == TransportKind::Zenoh) {
    return make_err(ClientError::protocol("Cannot create protocol connection for Zenoh transport. Use connect_zenoh() instead."));
  }
  if (device.kind == TransportKind::CppNative) {
    return make_err(ClientError::protocol(
        "Cannot create protocol connection for CppNative transport. Use SdkManager::connect with "
        "ConnectTarget::CppNative instead."));
  }
  std::unique_ptr<DeviceSession> s(new DeviceSession());
  s->options_ = options.value_or(ConnectOptions{});
  s->handedness_ = device.handedness;
  // `rt_` has to be set before `setup`, which blocks on it. Inside a multi-threaded runtime the
  // session uses that one; outside any runtime it starts its own, which `own_runtime_` keeps
  // alive. A current-thread runtime is refused.
  const auto kind = rt::current_kind();
  if (kind == rt::RuntimeKind::CurrentThread) {
    return make_err(ClientError(ClientError::Kind::CurrentThreadRuntimeNotSupported));
  }
  if (kind) {
    s->rt_ = rt::Handle::current();
  } else {
    try {
      // One worker: it runs the socket's I/O as well as the session's tasks, so a reply is handled
      // on the thread that received it, with no hand-off between workers.
      s->own_runtime_ = std::make_shared<rt::Runtime>(rt::Runtime::multi_thread("tovi-link-session", 1));
    } catch (const std::exception& e) {
      return make_err(ClientError::protocol(e.what()));
    }
    s->rt_ = s->own_runtime_->handle();
  }
  if (auto r = s->setup(device); !r.ok()) return make_err(std::move(r.error()));
  return s;
}

// Opens the transport, asks the device who it is and then goes on to `open_session`. If a step
// fails, the error travels up and `create_protocol_connection` drops the half-built session.
ClientResult<void> DeviceSession::setup(const DiscoveredDevice& device) {
  const auto cfg = message::ActorConfig::for_connection(options_.request_timeout_ms, options_.max_retries);
  shared_ = std::make_shared<Shared>();
  shared_->threshold.store(options_.session_timeout_count);
  if (device.kind == TransportKind::Usb) {
    auto c = message::block_on_client(rt_, message::connect_usb(device.address, cfg, device.handedness, rt_));
    if (!c.ok()) return make_err(std::move(c.error()));
    shared_->client = std::move(c->client);
  } else {
    auto c = message::block_on_client(rt_, message::connect_udp(device.address, device.local_ip, cfg, rt_));
    if (!c.ok()) return make_err(std::move(c.error()));
    shared_->client = std::move(c.value());
  }
  // DISCOVER over the connection.
  auto req = message::build_discover_request(0, 0);
  if (!req.ok()) return make_err(perr(req.error()));
  auto reply = message::send_request(shared_->client, *req, msg::DISCOVER_RESP, rt_);
  if (!reply.ok()) return make_err(to_connection_timeout(std::move(reply.error())));
  auto head = link::decode_reply_header_checked(reply->payload);
  if (!head.ok()) return make_err(deser());
  if (head->status_code != 0) return make_err(perr(ProtocolError::server_error(head->status_code)));
  auto disc = link::decode_discover_reply(reply->payload);
  if (!disc.ok()) return make_err(deser());
  info_ = device_info_from_reply(*disc, handedness_);
  {
    std::unique_lock lk(shared_->status_mu);
    shared_->status.state = SessionState::Discovered;
  }
  if (info_->ip_address) {
    TOVI_LOG_INFO(kTarget, "Discovered device: {} (IP: {}:{}, FW: {})", info_->serial_number, *info_->ip_address,
                  info_->port, info_->firmware_version);
  } else {
    TOVI_LOG_INFO(kTarget, "Discovered device: {} (USB, FW: {})", info_->serial_number, info_->firmware_version);
  }
  return open_session();
}

// Performs the handshake, then the first clock sync, then starts the stream worker, the heartbeat
// and the automatic sync. Returns at once if the session is already established.
ClientResult<void> DeviceSession::open_session() {
  if (shared_->established()) return {};
  auto hello = message::build_hello(options_.heartbeat_interval_ms, options_.session_timeout_count);
  if (!hello.ok()) return make_err(perr(ProtocolError::serialize()));
  // Noted so that a retransmitted HELLO can be told from a single one. If the first HELLO opened
  // the session but its reply was lost, the second is answered with SessionAlreadyExists: the
  // counter has gone, say, from 0 to 1, and the caller gets a timeout. Without a retry the same
  // status is returned as a server error.
  const std::uint64_t retries_before = shared_->client.counters().request_retries.load();
  auto reply = message::send_request(shared_->client, *hello, msg::HELLO_RESP, rt_);
  if (!reply.ok()) return make_err(to_connection_timeout(std::move(reply.error())));
  auto head = link::decode_reply_header_checked(reply->payload);
  if (!head.ok()) return make_err(deser());
  if (head->status_code != 0) {
    const auto st = link::status_code_from_u16(head->status_code);
    if (st == link::StatusCode::SessionAlreadyExists && shared_->client.counters().request_retries.load() > retries_before) {
      TOVI_LOG_WARN(kTarget,
                    "HELLO retransmission rejected with SessionAlreadyExists; the first HELLO_RESP was lost, reporting "
                    "connection timeout");
      return make_err(ClientError(ClientError::Kind::ConnectionTimeout));
    }
    return make_err(perr(ProtocolError::server_error(head->status_code)));
  }
  const std::uint8_t dev_version = head->head_u8;
  // The upper four bits are the major version and must be 0: 0x0F is accepted, 0x10 is refused.
  if ((dev_version >> 4) != 0) {
    TOVI_LOG_WARN(kTarget,
                  "HELLO response rejected: incompatible protocol version, device=0x{:02X} (major={}), sdk=0x{:02X} "
                  "(major={})",
                  dev_version, dev_version >> 4, kSdkVersion, 0);
    return make_err(perr(ProtocolError::incompatible_version(dev_version, kSdkVersion)));
  }
  auto body = message::decode_hello_resp(reply->payload);
  if (!body.ok()) return make_err(deser());
  {
    // Must come before `sync_time`, which reads the session id from here and would return
    // Disconnected on 0.
    std::unique_lock lk(shared_->status_mu);
    shared_->status.state = SessionState::Established;
    shared_->status.session_id = body->session_id;
    shared_->status.heartbeat_interval_ms = body->heartbeat_interval_ms;
  }
  TOVI_LOG_DEBUG(kTarget, "Connected: session_id={:#x}", body->session_id);
  auto sync = sync_time();
  if (!sync.ok()) return make_err(std::move(sync.error()));
  TOVI_LOG_DEBUG(kTarget, "Time synchronized: offset={}us rtt={}us", sync->offset_us, sync->rtt_us);

  auto [sm, cancel_rx] = stream::StreamManager::create(shared_->client, body->session_id);
  rt_.spawn([sm = sm, rx = std::move(cancel_rx)]() mutable -> rt::Task<void> {
       auto worker = sm->cancel_worker(std::move(rx));
       co_await std::move(worker);
     })
      .detach();
  {
    // Until this pointer is set, `publish` and `subscribe` answer not established, even though the
    // status already says otherwise. The cancel worker is spawned by then, so no stream can be
    // opened before it.
    std::lock_guard lk(shared_->sm_mu);
    shared_->sm = sm;
  }
  start_heartbeat();
  shared_->ts_stop.store(true);
  auto_sync_.abort();
  if (!options_.auto_time_sync_interval) {
    TOVI_LOG_INFO(kTarget, "Auto time-sync disabled by ConnectOptions (auto_time_sync_interval = None)");
  } else {
    // Cleared before the task is spawned, or the new loop would stop after its first sleep.
    shared_->ts_stop.store(false);
    auto_sync_ = rt_.spawn([s = shared_, iv = *options_.auto_time_sync_interval]() -> rt::Task<void> {
      auto loop = auto_sync_loop(s, iv);
      co_await std::move(loop);
    });
  }
  return {};
}

// Ends a loop that may still run before starting the next. The flags are cleared before the spawn:
// a set `hb_stop` would end the new loop on its first pass, and a set `lost` would keep
// `is_connected` false.
void DeviceSession::start_heartbeat() {
  shared_->hb_stop.store(true);
  heartbeat_.abort();
  shared_->hb_stop.store(false);
  shared_->lost.store(false);
  std::uint32_t sid = 0;
  std::uint16_t interval = 0;
  {
    std::shared_lock lk(shared_->status_mu);
    sid = shared_->status.session_id;
    interval = shared_->status.heartbeat_interval_ms;
  }
  if (interval == 0) {
    // A device that reports a period of 0 would have every beat time out at once and the session
    // dropped straight away; beat at the period the host proposed instead.
    interval = options_.heartbeat_interval_ms ? options_.heartbeat_interval_ms : 1000;
    TOVI_LOG_WARN(kTarget, "Device reported heartbeat_interval_ms=0; using {} ms", interval);
  }
  heartbeat_ = rt_.spawn([s = shared_, sid, interval]() -> rt::Task<void> {
    auto loop = heartbeat_loop(s, sid, std::chrono::milliseconds(interval));
    co_await std::move(loop);
  });
}

void DeviceSession::stop_tasks() {
  // Still null when creation failed before `setup`, for instance on a current-thread runtime; the
  // destructor comes through here in that case too.
  if (!shared_) return;
  shared_->hb_stop.store(true);
  heartbeat_.abort();
  shared_->ts_stop.store(true);
  auto_sync_.abort();
  shared_->offset.store(0);
}

DeviceSession::~DeviceSession() {
  stop_tasks();
  // The runtime shuts down (without waiting) once no handle still uses it.
  own_runtime_.reset();
}

// The handle shares the state and the runtime, so it keeps both alive on its own.
SessionHandle DeviceSession::session_handle() const { return SessionHandle(shared_, rt_, own_runtime_); }

// Stops the heartbeat and the automatic sync but leaves the connection open. From then on nothing
// here detects a silent device for the handle.
SessionHandle DeviceSession::detach() {
  stop_tasks();
  return session_handle();
}

// ---- queries ---------------------------------------------------------------------

// A link whose transport failed has ended every stream already; the session counts as lost from
// then on, though the heartbeat task reports the loss (and runs the hook) only at its next beat.
bool SessionHandle::is_connected() const {
  return shared_->established().has_value() && !shared_->lost.load() && !shared_->client.link_closed();
}
std::optional<std::uint32_t> SessionHandle::current_session_id() const { return shared_->established(); }
ClientResult<std::uint32_t> SessionHandle::established_session_id() const {
  if (auto s = shared_->established()) return *s;
  return make_err(not_established());
}
SessionStatus SessionHandle::status() const {
  std::shared_lock lk(shared_->status_mu);
  return shared_->status;
}
const MessageClient& SessionHandle::client() const noexcept { return shared_->client; }
std::int64_t SessionHandle::time_offset_us() const noexcept { return shared_->offset.load(); }

// Null until `open_session` has stored a manager. Callers keep the returned pointer in a local, so
// the manager outlives their call.
std::shared_ptr<stream::StreamManager> SessionHandle::stream_manager() const {
  std::lock_guard lk(shared_->sm_mu);
  return shared_->sm;
}
std::optional<rt::mpsc::Sender<std::uint16_t>> SessionHandle::stream_sender() const {
  auto sm = stream_manager();
  if (!sm) return std::nullopt;
  return sm->cancel_sender();
}

bool DeviceSession::is_connected() const { return session_handle().is_connected(); }
std::optional<std::uint32_t> DeviceSession::current_session_id() const { return shared_->established(); }
ClientResult<std::uint32_t> DeviceSession::established_session_id() const {
  return session_handle().established_session_id();
}
SessionStatus DeviceSession::status() const { return session_handle().status(); }
const MessageClient& DeviceSession::client() const noexcept { return shared_->client; }
std::uint32_t DeviceSession::failure_threshold() const noexcept { return shared_->threshold.load(); }
std::int64_t DeviceSession::time_offset_us() const noexcept { return shared_->offset.load(); }
std::shared_ptr<stream::StreamManager> DeviceSession::stream_manager() const {
  return session_handle().stream_manager();
}
std::optional<rt::mpsc::Sender<std::uint16_t>> DeviceSession::stream_sender() const {
  return session_handle().stream_sender();
}

// ---- resource operations -----------------------------------------------------------

ClientResult<std::vector<std::uint8_t>> SessionHandle::get(std::uint16_t resource_id, std::uint16_t node_id) const {
  auto sid = shared_->established();
  if (!sid) return make_err(not_established());
  auto f = message::build_get_request(*sid, node_id, resource_id);
  if (!f.ok()) return make_err(perr(f.error()));
  auto r = message::send_request(shared_->client, *f, msg::GET_RESP, rt_);
  if (!r.ok()) return make_err(std::move(r.error()));
  auto head = link::decode_get_reply_header(r->payload);
  if (!head) return make_err(deser());
  if (head->status_code != 0) return make_err(perr(ProtocolError::server_error(head->status_code)));
  return std::vector<std::uint8_t>(head->value.begin(), head->value.end());
}

// Common part of `set` and `set_with_reply`. It checks only the reply header and returns the whole
// reply, so `set` succeeds on a zero status without looking at the body, while `set_with_reply`
// also fails if the body does not decode.
ClientResult<message::Reply> SessionHandle::send_set(std::uint16_t resource_id, std::uint16_t node_id,
                                                     std::span<const std::uint8_t> value) const {
  auto sid = shared_->established();
  if (!sid) return make_err(not_established());
  auto f = message::build_set_request(*sid, node_id, resource_id, value);
  if (!f.ok()) return make_err(perr(f.error()));
  auto r = message::send_request(shared_->client, *f, msg::SET_RESP, rt_);
  if (!r.ok()) return make_err(std::move(r.error()));
  auto head = link::decode_reply_header_checked(r->payload);
  if (!head.ok()) return make_err(deser());
  if (head->status_code != 0) return make_err(perr(ProtocolError::server_error(head->status_code)));
  return r;
}

ClientResult<std::vector<std::uint8_t>> SessionHandle::set_with_reply(std::uint16_t resource_id, std::uint16_t node_id,
                                                                      std::span<const std::uint8_t> value) const {
  auto r = send_set(resource_id, node_id, value);
  if (!r.ok()) return make_err(std::move(r.error()));
  auto body = message::decode_set_resp(r->payload);
  if (!body.ok()) return make_err(deser());
  return std::vector<std::uint8_t>(body->value.begin(), body->value.end());
}

ClientResult<void> SessionHandle::set(std::uint16_t resource_id, std::uint16_t node_id, std::span<const std::uint8_t> value) const {
  auto r = send_set(resource_id, node_id, value);
  if (!r.ok()) return make_err(std::move(r.error()));
  return {};
}

ClientResult<std::uint16_t> SessionHandle::publish(std::uint16_t resource_id, std::uint16_t node_id, const std::string& path) const {
  auto sm = stream_manager();
  if (!shared_->established() || !sm) return make_err(not_established());
  return message::block_on_client(rt_, sm->stream_publish(path, resource_id, node_id));
}

ClientResult<stream::StreamHandle> SessionHandle::subscribe(std::uint16_t resource_id, std::uint16_t node_id,
                                                           const std::string& path) const {
  auto sm = stream_manager();
  if (!shared_->established() || !sm) return make_err(not_established());
  auto r = message::block_on_client(rt_, sm->stream_subscribe(path, resource_id, node_id));
  if (!r.ok()) return make_err(std::move(r.error()));
  // The handle gets the stream id, the receiver and the manager's cancel sender, so it can ask for
  // its own cancellation without going through the session.
  return stream::StreamHandle(r->first, std::move(r->second), sm->cancel_sender(), rt_);
}

ClientResult<void> SessionHandle::publish_data(std::uint16_t stream_id, std::span<const std::uint8_t> data) const {
  auto sm = stream_manager();
  if (!shared_->established() || !sm) return make_err(not_established());
  return sm->publish_stream_data_blocking(stream_id, data);
}

// This and the calls below go through a temporary handle, so a session and a detached handle
// behave the same.
ClientResult<std::vector<std::uint8_t>> DeviceSession::get(std::uint16_t resource_id, std::uint16_t node_id) {
  return session_handle().get(resource_id, node_id);
}
ClientResult<void> DeviceSession::set(std::uint16_t resource_id, std::uint16_t node_id, std::span<const std::uint8_t> value) {
  return session_handle().set(resource_id, node_id, value);
}
ClientResult<std::vector<std::uint8_t>> DeviceSession::set_with_reply(std::uint16_t resource_id, std::uint16_t node_id,
                                                                      std::span<const std::uint8_t> value) {
  return session_handle().set_with_reply(resource_id, node_id, value);
}
ClientResult<std::uint16_t> DeviceSession::publish(std::uint16_t resource_id, std::uint16_t node_id, const std::string& path) {
  return session_handle().publish(resource_id, node_id, path);
}
ClientResult<stream::StreamHandle> DeviceSession::subscribe(std::uint16_t resource_id, std::uint16_t node_id,
                                                           const std::string& path) {
  return session_handle().subscribe(resource_id, node_id, path);
}
ClientResult<void> DeviceSession::publish_data(std::uint16_t stream_id, std::span<const std::uint8_t> data) {
  return session_handle().publish_data(stream_id, data);
}

// Fetches a paged list, one request per page, and returns the pages in order or an error, never a
// partial list. The reply type expected is the request type plus 1, and each request takes a fresh
// id from `next_page_request_id_`.
template <class Page>
ClientResult<std::vector<Page>> DeviceSession::fetch_pages(std::uint8_t type) {
  auto sid = shared_->established();
  if (!sid) return make_err(not_established());
  std::vector<Page> pages;
  // Starts at 1 so that the first page is always asked for; its reply then sets the real count. A
  // count of 3 leads to requests for pages 1 and 2, and a count of 0 ends the loop with just the
  // first page.
  std::size_t total = 1;
  for (std::size_t index = 0; index < total; ++index) {
    auto f = message::build_page_request(type, *sid, next_page_request_id_++, static_cast<std::uint8_t>(index));
    if (!f.ok()) return make_err(perr(f.error()));
    auto r = message::send_request(shared_->client, *f, static_cast<std::uint8_t>(type + 1), rt_);
    if (!r.ok()) return make_err(std::move(r.error()));
    auto head = link::decode_reply_header_checked(r->payload);
    if (!head.ok()) return make_err(deser());
    if (head->status_code != 0) return make_err(perr(ProtocolError::server_error(head->status_code)));
    auto page = [&] {
      if constexpr (std::is_same_v<Page, message::NodeTypeRespBody>) return message::decode_node_type_resp(r->payload);
      else return message::decode_node_list_resp(r->payload);
    }();
    if (!page.ok()) return make_err(deser());
    // The page count comes from the first reply and may not change; a device that answers with
    // another page index could otherwise keep the exchange going forever.
    if (index == 0) total = page->total_count;
    // On the first page the count matches by assignment, so only the page index is really tested
    // there.
    if (page->total_count != total || page->current_index != index) {
      return make_err(ClientError::protocol(fmt::format("Capability page mismatch: asked page {} of {}, got page {} of {}",
                                                        index, total, page->current_index, page->total_count)));
    }
    pages.push_back(std::move(page.value()));
  }
  return pages;
}

ClientResult<std::vector<message::NodeTypeRespBody>> DeviceSession::fetch_node_type_pages() {
  return fetch_pages<message::NodeTypeRespBody>(msg::NODE_TYPES_REQ);
}
ClientResult<std::vector<message::NodeListRespBody>> DeviceSession::fetch_node_list_pages() {
  return fetch_pages<message::NodeListRespBody>(msg::NODE_LIST_REQ);
}

ClientResult<TimeSyncResult> SessionHandle::sync_time() const { return message::block_on_client(rt_, locked_sync(shared_)); }
ClientResult<TimeSyncResult> DeviceSession::sync_time() { return session_handle().sync_time(); }

void DeviceSession::set_disconnect_hook(DisconnectHook hook) {
  // The heartbeat reads the hook when it loses the session, so a new hook takes effect without
  // touching the running loop (restarting it would drop a beat in flight).
  std::lock_guard lk(shared_->hook_mu);
  shared_->hook = std::move(hook);
}

// Succeeds with nothing to do when no stream manager was ever stored.
ClientResult<void> SessionHandle::cancel_streams() const {
  if (auto sm = stream_manager()) return message::block_on_client(rt_, sm->cancel_all_streams());
  return {};
}

// Says goodbye if the session is established, then closes the local side in any case. Called
// again, it skips the request and only repeats the status change and the shutdown.
ClientResult<void> SessionHandle::close_after_cancel() const {
  if (auto sid = shared_->established()) {
    auto f = message::build_disconnect(*sid);
    if (!f.ok()) return make_err(perr(ProtocolError::serialize()));
    {
      std::unique_lock lk(shared_->status_mu);
      // From here `established` returns none, so new requests are refused while the DISCONNECT is
      // under way. The frame is built earlier, which lets a build error return with the status
      // unchanged.
      shared_->status.state = SessionState::Closing;
    }
    auto r = message::send_request(shared_->client, *f, msg::DISCONNECT_RESP, rt_);
    // A missing or failed reply is not an error: the host side is closed below whether or not the
    // device answered.
    if (r.ok()) {
      if (auto h = link::decode_reply_header(r->payload)) TOVI_LOG_INFO(kTarget, "Disconnected: status={}", h->status_code);
    }
  }
  {
    std::unique_lock lk(shared_->status_mu);
    shared_->status.state = SessionState::Disconnected;
    shared_->status.session_id = 0;
  }
  (void)message::block_on_client(rt_, [](MessageClient c) -> rt::Task<ClientResult<void>> {
    co_return co_await c.shutdown();
  }(shared_->client));
  return {};
}

ClientResult<void> SessionHandle::disconnect() const {
  if (auto r = cancel_streams(); !r.ok()) return r;
  return close_after_cancel();
}

// Streams are cancelled first, while the link still works; if that fails, the session and its
// tasks keep running. The tasks stop before the DISCONNECT, so the heartbeat is not left to count
// failures on a closed link and report a wanted disconnect as a loss.
ClientResult<void> DeviceSession::disconnect() {
  auto h = session_handle();
  if (auto r = h.cancel_streams(); !r.ok()) return r;
  stop_tasks();
  return h.close_after_cancel();
}

}  // namespace tovi_client::device
