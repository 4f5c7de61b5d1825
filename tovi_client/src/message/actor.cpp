#include "tovi_client/message/actor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <thread>
#include <unordered_map>

#include "tovi_client/message/reassembler.hpp"
#include "tovi_client/message/warn_limiter.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_client/transport/usb.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/sync.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/text.hpp"

namespace tovi_client::message {

namespace rt = tovi_core::rt;
namespace link = tovi_core::link;
using tovi_core::make_err;

namespace {
constexpr const char* kTarget = "tovi_client::message::actor";

bool is_tracked(std::uint8_t t) noexcept {
  switch (t) {
    case link::msg::HELLO:
    case link::msg::DISCONNECT_REQ:
    case link::msg::NODE_TYPES_REQ:
    case link::msg::NODE_LIST_REQ:
    case link::msg::GET_REQ:
    case link::msg::SET_REQ:
    case link::msg::PUB:
    case link::msg::SUB:
    case link::msg::CANCEL_REQ: return true;
    default: return false;
  }
}
}  // namespace

std::chrono::milliseconds retry_delay(const RetryPolicy& p, std::uint32_t n) noexcept {
  if (p.kind == RetryPolicy::Kind::Fixed) return std::chrono::milliseconds(p.delay_ms);
  const unsigned shift = std::min<std::uint32_t>(n, 10);
  const std::uint64_t factor = std::uint64_t{1} << shift;
  if (p.base_ms != 0 && p.base_ms > UINT64_MAX / factor) return std::chrono::milliseconds(p.max_ms);
  const std::uint64_t m = p.base_ms * factor;
  return std::chrono::milliseconds(m > p.max_ms ? p.max_ms : m);
}

ActorConfig ActorConfig::for_connection(std::uint64_t request_timeout_ms, std::uint32_t max_retries) {
  ActorConfig c;
  c.retry_policy = RetryPolicy::fixed(request_timeout_ms / (static_cast<std::uint64_t>(max_retries) + 1));
  c.max_retries = max_retries;
  c.request_timeout_ms = request_timeout_ms;
  return c;
}

// ---- retry tracker -----------------------------------------------------------

namespace {

struct RetryEntry {
  link::LinkFrameHeader header;
  std::vector<std::uint8_t> payload;
  rt::Instant registered;
  rt::Instant deadline;
  std::uint32_t retry_count = 0;
};

struct RetryAction {
  bool timed_out = false;
  std::uint32_t session_id = 0, seq = 0, retry_count = 0;
  link::LinkFrameHeader header;
  std::vector<std::uint8_t> payload;
  rt::Duration elapsed{};
};

class RetryTracker {
 public:
  RetryTracker(RetryPolicy p, std::uint32_t max) : policy_(p), max_(max) {}
  void register_retry(const link::LinkFrameHeader& h, std::vector<std::uint8_t> payload) {
    const auto now = rt::Clock::now();
    table_[key(h.session_id, h.seq)] = RetryEntry{h, std::move(payload), now, now + retry_delay(policy_, 0), 0};
  }
  bool complete_retry(std::uint32_t sid, std::uint32_t seq) { return table_.erase(key(sid, seq)) > 0; }
  void clear() { table_.clear(); }
  bool empty() const noexcept { return table_.empty(); }
  std::vector<RetryAction> retry_expired_requests() {
    std::vector<RetryAction> out;
    const auto now = rt::Clock::now();
    for (auto it = table_.begin(); it != table_.end();) {
      RetryEntry& e = it->second;
      if (e.deadline > now) {
        ++it;
        continue;
      }
      RetryAction a;
      a.session_id = e.header.session_id;
      a.seq = e.header.seq;
      if (e.retry_count < max_) {
        ++e.retry_count;
        e.deadline = now + retry_delay(policy_, e.retry_count);
        a.retry_count = e.retry_count;
        a.header = e.header;
        a.header.flags |= 0x01;
        a.payload = e.payload;
        out.push_back(std::move(a));
        ++it;
      } else {
        a.timed_out = true;
        a.elapsed = now - e.registered;
        out.push_back(std::move(a));
        it = table_.erase(it);
      }
    }
    return out;
  }

 private:
  static std::uint64_t key(std::uint32_t sid, std::uint32_t seq) { return (std::uint64_t{sid} << 32) | seq; }
  RetryPolicy policy_;
  std::uint32_t max_;
  std::map<std::uint64_t, RetryEntry> table_;
};

// ---- the link core --------------------------------------------------------------

}  // namespace

// What the actor, the requesters and the transport's receive side share: the waiting requests,
// the retry table, the stream dispatchers and the reassembler. Replies complete their waiter
// straight from whichever thread received them.
struct LinkCore {
  LinkCore(const ActorConfig& cfg, std::shared_ptr<LinkCounters> c)
      : retry_enabled(cfg.retry_enabled),
        request_timeout(std::chrono::milliseconds(cfg.request_timeout_ms)),
        first_retry(retry_delay(cfg.retry_policy, 0)),
        tracker(cfg.retry_policy, cfg.max_retries),
        counters(std::move(c)) {}

  // Registers a request before its frame goes out; false (slot untouched) once the link is closed.
  // `stream`: a SUB's dispatcher, registered when the reply grants the stream.
  bool begin_request(std::uint32_t seq, std::span<const std::uint8_t> frame, ReplySlot& slot,
                     std::optional<Dispatcher> stream = std::nullopt);
  // The frame could not be sent: the waiter gets `e`.
  void abort_request(std::uint32_t seq, std::span<const std::uint8_t> frame, const ClientError& e);
  void dispatch(std::span<const std::uint8_t> frame);
  // Fails every waiter and drops every stream dispatcher (closing the receivers); later requests
  // get Disconnected and the actor leaves.
  void fail_all(const ClientError& e, bool on_error);
  bool is_closed() const noexcept { return closed_flag.load(std::memory_order_acquire); }
  // The actor's tick: drops the waits whose time is up (their requesters' own timers have
  // answered them), answering OperationTimeout to any still there.
  void expire_requests(rt::Instant now);

  struct Waiting {
    ReplySlot slot;
    rt::Instant deadline;
    std::optional<Dispatcher> stream;
  };
  const bool retry_enabled;
  const rt::Duration request_timeout;
  const rt::Duration first_retry;  // from a tracked request's registration to its first resend
  std::mutex mu;  // everything below up to the reassembler
  bool closed = false;
  // When the actor wakes on its own next (set as it goes to sleep); once past, it is awake and
  // looks at the waiting requests before it sleeps again.
  rt::Instant actor_due{};
  std::atomic<bool> closed_flag{false};
  std::unordered_map<std::uint32_t, Waiting> pending;
  RetryTracker tracker;
  std::unordered_map<std::uint16_t, Dispatcher> dispatchers;
  std::mutex rmu;  // the reassembler (the receive side and the actor's sweep)
  Reassembler reassembler;
  std::shared_ptr<LinkCounters> counters;
  // Warnings about what the device sent, held back when they repeat.
  WarnLimiter warnings;
  // Set (and the actor woken) when the receive side gave up on a failed socket.
  std::atomic<bool> receive_failed{false};
  rt::Notify receive_failed_signal;
  // Nothing waits for a reply and nothing is due for a retry (call with mu held): the actor's
  // tick has nothing to time, so it relaxes to its idle tick. A new request wakes it only when
  // that tick would come after the request's first retry or its deadline.
  bool idle_locked() const noexcept { return pending.empty() && tracker.empty(); }
  rt::Notify work_signal;
};

namespace {

std::optional<link::LinkFrameHeader> header_of(std::span<const std::uint8_t> frame) {
  if (frame.size() < link::kHeaderLen) return std::nullopt;
  auto d = link::decode_link_header(frame);
  if (!d.ok()) return std::nullopt;
  return *d;
}

// The stream id a SUB reply grants (the payload of a checked frame): status 0 and a body that
// decodes.
std::optional<std::uint16_t> granted_stream(std::span<const std::uint8_t> payload) {
  auto head = link::decode_reply_header(payload);
  if (!head || head->status_code != 0) return std::nullopt;
  auto body = decode_stream_resp(payload);
  if (!body.ok()) return std::nullopt;
  return body->stream_id;
}

}  // namespace

struct LinkCoreAccess {
  static const std::shared_ptr<LinkCore>& core(const MessageClient& c) noexcept { return c.core_; }
};

bool LinkCore::begin_request(std::uint32_t seq, std::span<const std::uint8_t> frame, ReplySlot& slot,
                             std::optional<Dispatcher> stream) {
  counters->requests.fetch_add(1);
  const auto h = header_of(frame);
  const bool track = retry_enabled && h && is_tracked(h->msg_type);
  std::vector<std::uint8_t> payload;
  if (track) {
    const std::size_t end = link::kHeaderLen + h->payload_len;
    if (frame.size() >= end) payload.assign(frame.begin() + link::kHeaderLen, frame.begin() + static_cast<std::ptrdiff_t>(end));
  }
  bool wake = false;
  {
    std::lock_guard lk(mu);
    if (closed) return false;
    const auto now = rt::Clock::now();
    pending.insert_or_assign(seq, Waiting{std::move(slot), now + request_timeout, std::move(stream)});
    if (track) tracker.register_retry(*h, std::move(payload));
    // The actor's tick times this request; one asleep past the request's first deadline is woken
    // (so a request from a plain thread usually costs the actor's thread nothing).
    wake = actor_due > now + (track ? std::min(first_retry, request_timeout) : request_timeout);
    if (wake) actor_due = now;
  }
  if (wake) work_signal.notify_one();
  if (track) TOVI_LOG_TRACE(kTarget, "Registered request for retry: seq={}, msg_type=0x{:02X}", seq, h->msg_type);
  return true;
}

void LinkCore::abort_request(std::uint32_t seq, std::span<const std::uint8_t> frame, const ClientError& e) {
  std::optional<ReplySlot> slot;
  {
    std::lock_guard lk(mu);
    if (auto it = pending.find(seq); it != pending.end()) {
      slot.emplace(std::move(it->second.slot));
      pending.erase(it);
    }
    if (auto h = header_of(frame)) tracker.complete_retry(h->session_id, h->seq);
  }
  if (slot) (void)slot->send(make_err(e));
}

void LinkCore::fail_all(const ClientError& e, bool on_error) {
  std::unordered_map<std::uint32_t, Waiting> p;
  std::unordered_map<std::uint16_t, Dispatcher> streams;
  {
    std::lock_guard lk(mu);
    closed = true;
    closed_flag.store(true, std::memory_order_release);
    tracker.clear();
    p.swap(pending);
    streams.swap(dispatchers);
  }
  for (auto& [seq, w] : p) {
    if (on_error) TOVI_LOG_DEBUG(kTarget, "Notifying pending request seq={} of error", seq);
    else TOVI_LOG_DEBUG(kTarget, "Notifying pending request seq={} of shutdown", seq);
    (void)w.slot.send(make_err(e));
  }
  // The dispatchers hold the only strong senders: their receivers close once drained.
  streams.clear();
}

void LinkCore::expire_requests(rt::Instant now) {
  std::vector<std::pair<std::uint32_t, ReplySlot>> late;
  {
    std::lock_guard lk(mu);
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      late.emplace_back(it->first, std::move(it->second.slot));
      it = pending.erase(it);
    }
  }
  for (auto& [seq, slot] : late) {
    TOVI_LOG_DEBUG(kTarget, "Request seq={} got no reply in time", seq);
    (void)slot.send(make_err(ClientError(ClientError::Kind::OperationTimeout)));
  }
}

void LinkCore::dispatch(std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  if (n <= 17) {
    warnings.warn(kTarget, "Received frame too short: {} bytes", n);
    return;
  }
  auto h = link::decode_link_header(frame);
  if (!h.ok()) {
    warnings.warn(kTarget, "Failed to decode header: {}, data[..16]={}", link::to_string(h.error()),
                  tovi_core::text::debug_hex_list(frame.first(std::min<std::size_t>(n, 16))));
    return;
  }
  const std::uint8_t type = h->msg_type;
  TOVI_LOG_TRACE(kTarget, "Received frame: msg_type=0x{:02X}, seq={}, len={}", type, h->seq, n);
  if (link::is_reply_msg_type(type)) {
    // A reply is checked before it is matched, here and only here (the waiting request trusts
    // what its slot gets): one that fails its checksum is dropped as if it were lost, so its
    // request stays tracked and the retry logic sends it again.
    auto checked = link::parse_link_frame(frame);
    if (!checked.ok()) {
      warnings.warn(kTarget, "Dropping reply seq={}, msg_type=0x{:02X}: {}", h->seq, type,
                    link::to_string(checked.error()));
      return;
    }
    if (type == link::msg::HEARTBEAT_RESP) TOVI_LOG_DEBUG(kTarget, "Received HEARTBEAT_RESP: seq={}", h->seq);
    const auto granted = type == link::msg::SUB_RESP ? granted_stream(checked->payload) : std::nullopt;
    std::optional<ReplySlot> slot;
    bool retry_done = false;
    std::vector<std::uint32_t> seqs;
    {
      std::lock_guard lk(mu);
      if (retry_enabled) {
        const std::uint32_t sid =
            (type == link::msg::DISCOVER_RESP || type == link::msg::HELLO_RESP) ? 0 : h->session_id;
        retry_done = tracker.complete_retry(sid, h->seq);
      }
      if (auto it = pending.find(h->seq); it != pending.end()) {
        Waiting& w = it->second;
        // Registered before this handler lets go of the socket: the stream's first frame, read
        // next, finds its dispatcher.
        if (w.stream && granted && !w.slot.is_closed()) {
          TOVI_LOG_DEBUG(kTarget, "Registering stream dispatcher for stream_id={}", *granted);
          dispatchers.insert_or_assign(*granted, std::move(*w.stream));
        }
        slot.emplace(std::move(w.slot));
        pending.erase(it);
      } else if (tovi_core::log::enabled(tovi_core::log::LogLevel::Warn, kTarget)) {
        for (const auto& [s, _] : pending) seqs.push_back(s);
      }
    }
    if (retry_done) TOVI_LOG_TRACE(kTarget, "Completed retry tracking for seq={}", h->seq);
    if (!slot) {
      warnings.warn(kTarget, "No pending request for seq={}, msg_type=0x{:02X}, pending_seqs=[{}]", h->seq, type,
                    fmt::join(seqs, ", "));
      return;
    }
    (void)slot->send(std::make_shared<const std::vector<std::uint8_t>>(frame.begin(), frame.end()));
    return;
  }
  if (type == link::msg::STREAM_DATA || type == link::msg::FRAGMENTED_STREAM_DATA) {
    TOVI_LOG_TRACE(kTarget, "Stream frame: msg_type=0x{:02X}, payload_len={}, raw_data[..32]={}", type, n - 20,
                   tovi_core::text::debug_hex_list(frame.subspan(18, std::min<std::size_t>(n - 20, 32))));
    std::optional<StreamPayload> p;
    {
      std::lock_guard lk(rmu);
      p = reassembler.reassemble_stream_frame(frame);
    }
    if (!p) return;
    TOVI_LOG_TRACE(kTarget, "Reassembled: stream_id={}, data_len={}", p->stream_id, p->data.size());
    auto sample = std::make_shared<const std::vector<std::uint8_t>>(std::move(p->data));
    std::lock_guard lk(mu);
    auto d = dispatchers.find(p->stream_id);
    if (d == dispatchers.end()) {
      TOVI_LOG_TRACE(kTarget, "No dispatcher registered for stream_id={}, data dropped", p->stream_id);
      return;
    }
    auto sent = d->second.send(std::move(sample));
    if (sent.ok()) {
      TOVI_LOG_TRACE(kTarget, "Dispatched stream data to {} subscribers, stream_id={}", *sent, p->stream_id);
    } else {
      TOVI_LOG_DEBUG(kTarget, "No active subscribers for stream_id={}, data dropped", p->stream_id);
    }
    return;
  }
  warnings.warn(kTarget, "Unexpected msg_type: 0x{:02X}", type);
}

namespace {

// The receive side of a transport that hands datagrams over on its I/O thread.
class CoreSink final : public transport::DatagramSink {
 public:
  explicit CoreSink(std::shared_ptr<LinkCore> c) : core_(std::move(c)) {}
  bool on_datagram(std::span<const std::uint8_t> bytes) override {
    if (core_->is_closed()) return false;
    if (bytes.empty()) return true;  // an empty datagram: nothing to do
    TOVI_LOG_TRACE(kTarget, "Actor received frame: {} bytes", bytes.size());
    core_->dispatch(bytes);
    return true;
  }
  bool streams_active() override {
    std::lock_guard lk(core_->mu);
    return !core_->dispatchers.empty();
  }
  bool replies_awaited() override {
    std::lock_guard lk(core_->mu);
    return !core_->pending.empty();
  }
  void on_error(TransportError e) override {
    if (core_->is_closed()) return;
    TOVI_LOG_ERROR(kTarget, "Transport recv error: {}", e.to_string());
    core_->fail_all(ClientError(e), true);
    core_->receive_failed.store(true);
    core_->receive_failed_signal.notify_one();
  }

 private:
  std::shared_ptr<LinkCore> core_;
};

// ---- the actor -----------------------------------------------------------------

class MessageActor {
 public:
  MessageActor(ActorConfig cfg, rt::mpsc::Receiver<ActorCommand> rx, std::unique_ptr<transport::LinkTransport> t,
               std::shared_ptr<LinkCore> core)
      : cfg_(cfg), rx_(std::move(rx)), transport_(std::move(t)), core_(std::move(core)) {}
  // Dropped without finishing (its runtime shut down): nobody is left to answer the waiters.
  ~MessageActor() {
    if (!core_->is_closed()) core_->fail_all(ClientError(ClientError::Kind::Disconnected), false);
  }

  rt::Task<void> run();

 private:
  rt::Task<void> handle_command(ActorCommand cmd, bool& stop);
  rt::Task<void> handle_retries();
  void on_recv_error(const TransportError& e) {
    TOVI_LOG_ERROR(kTarget, "Transport recv error: {}", e.to_string());
    core_->fail_all(ClientError(e), true);
  }

  ActorConfig cfg_;
  rt::mpsc::Receiver<ActorCommand> rx_;
  std::unique_ptr<transport::LinkTransport> transport_;
  std::shared_ptr<LinkCore> core_;
  std::array<std::uint8_t, link::kMaxFrameLen> buf_{};
};

rt::Task<void> MessageActor::handle_command(ActorCommand cmd, bool& stop) {
  if (auto* r = std::get_if<RequestCmd>(&cmd)) {
    const auto& frame = *r->frame;
    if (!core_->begin_request(r->seq, frame, r->slot, std::move(r->dispatcher))) {
      (void)r->slot.send(make_err(ClientError(ClientError::Kind::Disconnected)));
      co_return;
    }
    auto sent = co_await transport_->send(frame);
    if (!sent.ok()) {
      TOVI_LOG_ERROR(kTarget, "Failed to send frame: {}", sent.error().to_string());
      core_->abort_request(r->seq, frame, ClientError(sent.error()));
    }
  } else if (auto* s = std::get_if<SendCmd>(&cmd)) {
    auto sent = co_await transport_->send(*s->frame);
    if (sent.ok()) (void)s->slot.send(tovi_core::Result<void, ClientError>{});
    else (void)s->slot.send(make_err(ClientError(sent.error())));
  } else if (auto* reg = std::get_if<RegisterStreamCmd>(&cmd)) {
    TOVI_LOG_DEBUG(kTarget, "Registering stream dispatcher for stream_id={}", reg->stream_id);
    std::lock_guard lk(core_->mu);
    if (!core_->closed) core_->dispatchers.insert_or_assign(reg->stream_id, std::move(reg->sender));
  } else if (auto* un = std::get_if<UnregisterStreamCmd>(&cmd)) {
    TOVI_LOG_DEBUG(kTarget, "Unregistering stream dispatcher for stream_id={}", un->stream_id);
    std::lock_guard lk(core_->mu);
    core_->dispatchers.erase(un->stream_id);
  } else {
    TOVI_LOG_DEBUG(kTarget, "MessageActor shutting down (requested)");
    core_->fail_all(ClientError(ClientError::Kind::Disconnected), false);
    stop = true;
  }
}

rt::Task<void> MessageActor::handle_retries() {
  std::vector<RetryAction> resend;
  std::vector<std::pair<RetryAction, ReplySlot>> expired;
  {
    std::lock_guard lk(core_->mu);
    for (auto& a : core_->tracker.retry_expired_requests()) {
      auto it = core_->pending.find(a.seq);
      if (a.timed_out) {
        if (it != core_->pending.end()) {
          expired.emplace_back(std::move(a), std::move(it->second.slot));
          core_->pending.erase(it);
        } else {
          expired.emplace_back(std::move(a), ReplySlot{});
        }
        continue;
      }
      if (it == core_->pending.end() || it->second.slot.is_closed()) {
        if (it != core_->pending.end()) core_->pending.erase(it);
        core_->tracker.complete_retry(a.session_id, a.seq);
        continue;
      }
      resend.push_back(std::move(a));
    }
  }
  for (auto& [a, slot] : expired) {
    core_->counters->request_timeouts.fetch_add(1);
    TOVI_LOG_ERROR(kTarget,
                   "Request timeout after {}: session_id={}, seq={} - Please check: 1) Device is reachable (same "
                   "subnet) 2) Device IP configuration is correct 3) Firewall settings",
                   tovi_core::text::debug_duration(a.elapsed), a.session_id, a.seq);
    (void)slot.send(make_err(ClientError(ClientError::Kind::OperationTimeout)));
  }
  for (auto& a : resend) {
    core_->counters->request_retries.fetch_add(1);
    TOVI_LOG_DEBUG(kTarget, "Retrying request: session_id={}, seq={}, retry_count={}", a.session_id, a.seq,
                   a.retry_count);
    link::LinkFrame<> f;
    f.header = a.header;
    if (!f.set_payload(a.payload).ok()) {
      TOVI_LOG_ERROR(kTarget, "Failed to set payload for retry frame");
      continue;
    }
    std::array<std::uint8_t, link::kMaxFrameLen> out;  // only the `*n` bytes written are sent
    auto n = link::write_link_frame(f, out);
    if (!n.ok()) {
      TOVI_LOG_ERROR(kTarget, "Failed to encode retry frame: {}", link::to_string(n.error()));
      continue;
    }
    const std::span<const std::uint8_t> bytes(out.data(), *n);
    auto sent = co_await transport_->send(bytes);
    if (!sent.ok()) {
      TOVI_LOG_ERROR(kTarget, "Failed to send retry frame: {}", sent.error().to_string());
      core_->abort_request(a.seq, bytes, ClientError(sent.error()));
    }
  }
}

// The tick of an idle link: held-back warnings are flushed at this pace (their interval is 1 s).
constexpr auto kIdleTick = std::chrono::seconds(1);
constexpr auto kMinIdleTick = std::chrono::milliseconds(100);

rt::Task<void> MessageActor::run() {
  TOVI_LOG_DEBUG(kTarget, "MessageActor started");
  // A transport that delivers on its I/O thread needs no receive loop here.
  const bool pushed = transport_->start_receiving(std::make_shared<CoreSink>(core_));
  const auto retry_period = std::chrono::milliseconds(std::max<std::uint64_t>(cfg_.retry_tick_ms, 1));
  const auto sweep_period = std::chrono::seconds(5);
  // No longer than a tracked request's first retry delay, so that a new request need not wake the
  // actor; a first retry sooner than kMinIdleTick does wake it instead of an idle link ticking fast.
  const rt::Duration idle_tick = cfg_.retry_enabled && core_->first_retry >= kMinIdleTick
                                     ? std::min<rt::Duration>(core_->first_retry, kIdleTick)
                                     : rt::Duration(kIdleTick);
  auto next_retry = rt::Clock::now();
  auto next_sweep = next_retry;
  unsigned turn = 0;
  const auto sweep = [&] {
    std::lock_guard lk(core_->rmu);
    core_->reassembler.expire_fragment_groups();
  };
  const auto flush_warnings = [&] {
    core_->warnings.flush(kTarget);
    core_->reassembler.flush_warnings();
  };
  for (;;) {
    // Serve what is ready without waiting first (no timer, no select), taking the command channel
    // and the transport in turns; the select below runs only when both are idle.
    {
      const auto now = rt::Clock::now();
      if (now >= next_retry || now >= next_sweep) {
        if (now >= next_retry) {
          while (next_retry <= now) next_retry += retry_period;
          if (cfg_.retry_enabled) co_await handle_retries();
          core_->expire_requests(now);
          flush_warnings();
        }
        if (now >= next_sweep) {
          next_sweep += sweep_period;
          sweep();
        }
      }
      if (pushed && core_->receive_failed.load()) break;
      bool served = false, stop = false;
      for (unsigned k = 0; k < 2 && !served; ++k) {
        if ((turn + k) % 2 == 0) {
          auto c = rx_.try_recv();
          if (c.ok()) {
            served = true;
            auto handled = handle_command(std::move(c.value()), stop);
            co_await std::move(handled);
          }
        } else if (!pushed) {
          auto r = transport_->try_recv(buf_);
          if (!r.ok()) {
            on_recv_error(r.error());
            stop = true;
            served = true;
          } else if (*r) {
            served = true;
            if (**r > 0) {
              TOVI_LOG_TRACE(kTarget, "Actor received frame: {} bytes", **r);
              core_->dispatch(std::span<const std::uint8_t>(buf_.data(), **r));
            }
          }
        }
      }
      ++turn;
      if (stop) break;
      if (served) continue;
    }
    // An idle link (no reply awaited, no retry due) wakes only for its held-back warnings and
    // its sweeps, at most one first retry delay apart; a request that would be due before then
    // wakes it through work_signal.
    rt::Instant due;
    {
      std::lock_guard lk(core_->mu);
      due = core_->idle_locked() ? std::min(next_sweep, rt::Clock::now() + idle_tick) : std::min(next_retry, next_sweep);
      core_->actor_due = due;
    }
    std::optional<ActorCommand> cmd;
    bool closed_channel = false, stop = false;
    if (pushed) {
      auto ev = co_await rt::select_fair(rx_.recv(), core_->receive_failed_signal.notified(), rt::sleep_until(due),
                                         core_->work_signal.notified());
      if (ev.index() == 0) {
        if (auto& c = std::get<0>(ev)) cmd.emplace(std::move(*c));
        else closed_channel = true;
      } else if (ev.index() == 1) {
        break;  // the sink already failed every waiter
      }
    } else {
      auto ev = co_await rt::select_fair(rx_.recv(), transport_->recv(buf_), rt::sleep_until(due),
                                         core_->work_signal.notified());
      if (ev.index() == 0) {
        if (auto& c = std::get<0>(ev)) cmd.emplace(std::move(*c));
        else closed_channel = true;
      } else if (ev.index() == 1) {
        auto& r = std::get<1>(ev);
        if (!r.ok()) {
          on_recv_error(r.error());
          break;
        }
        if (*r == 0) continue;
        TOVI_LOG_TRACE(kTarget, "Actor received frame: {} bytes", *r);
        core_->dispatch(std::span<const std::uint8_t>(buf_.data(), *r));
        continue;
      }
    }
    if (closed_channel) {
      std::size_t waiting = 0;
      {
        std::lock_guard lk(core_->mu);
        waiting = core_->pending.size();
      }
      if (waiting != 0) {
        TOVI_LOG_WARN(kTarget,
                      "MessageActor channel closed with {} pending requests (possible timeout or connection failure)",
                      waiting);
      } else {
        TOVI_LOG_DEBUG(kTarget, "MessageActor channel closed");
      }
      core_->fail_all(ClientError(ClientError::Kind::Disconnected), false);
      break;
    }
    if (cmd) {
      auto handled = handle_command(std::move(*cmd), stop);
      co_await std::move(handled);
      if (stop) break;
      continue;
    }
    const auto now = rt::Clock::now();
    if (now >= next_retry) {
      while (next_retry <= now) next_retry += retry_period;  // missed ticks are skipped
      if (cfg_.retry_enabled) co_await handle_retries();
      core_->expire_requests(now);
      flush_warnings();
    }
    if (now >= next_sweep) {
      next_sweep += sweep_period;  // missed sweeps are caught up
      sweep();
    }
  }
  // Nothing is accepted after the actor is gone.
  if (!core_->is_closed()) core_->fail_all(ClientError(ClientError::Kind::Disconnected), false);
  TOVI_LOG_DEBUG(kTarget, "MessageActor stopped");
}

}  // namespace

// ---- the handle ----------------------------------------------------------------

MessageClient MessageClient::start(std::unique_ptr<transport::LinkTransport> t, const ActorConfig& cfg,
                                   std::optional<std::weak_ptr<transport::UdpSocketShared>> direct,
                                   const rt::Handle& handle) {
  auto ch_ = rt::mpsc::channel<ActorCommand>(std::max<std::uint64_t>(cfg.command_capacity, 1));
  auto tx = std::move(ch_.first);
  auto rx = std::move(ch_.second);
  MessageClient c;
  c.cfg_ = cfg;
  c.tx_ = std::move(tx);
  c.seq_ = std::make_shared<std::atomic<std::uint32_t>>(1);
  c.counters_ = std::make_shared<LinkCounters>();
  c.direct_ = std::move(direct);
  c.core_ = std::make_shared<LinkCore>(cfg, c.counters_);
  auto actor = std::make_shared<MessageActor>(cfg, std::move(rx), std::move(t), c.core_);
  handle.spawn([actor]() -> rt::Task<void> { co_await actor->run(); }).detach();
  return c;
}

rt::Task<tovi_core::Result<void, ClientError>> MessageClient::send(Bytes frame) const {
  auto ch_ = rt::oneshot::channel<tovi_core::Result<void, ClientError>>();
  auto tx = std::move(ch_.first);
  auto rx = std::move(ch_.second);
  auto sender = tx_;
  ActorCommand cmd(SendCmd{std::move(frame), std::move(tx)});
  auto sent = co_await sender.send(std::move(cmd));
  if (!sent.ok()) co_return make_err(ClientError(ClientError::Kind::Disconnected));
  auto r = co_await rx.recv();
  if (!r.ok()) co_return make_err(ClientError(ClientError::Kind::Disconnected));
  co_return std::move(*r);
}

bool MessageClient::link_closed() const noexcept { return core_->is_closed(); }

void MessageClient::close_link() const {
  if (!core_->is_closed()) core_->fail_all(ClientError(ClientError::Kind::Disconnected), false);
}

rt::Task<tovi_core::Result<void, ClientError>> MessageClient::shutdown() const {
  close_link();
  auto sender = tx_;
  ActorCommand cmd(ShutdownCmd{});
  auto sent = co_await sender.send(std::move(cmd));
  if (!sent.ok()) co_return make_err(ClientError(ClientError::Kind::Disconnected));
  co_return tovi_core::Result<void, ClientError>{};
}

rt::Task<void> MessageClient::unregister_stream(std::uint16_t id) const {
  auto sender = tx_;
  ActorCommand cmd(UnregisterStreamCmd{id});
  (void)co_await sender.send(std::move(cmd));
}

namespace {

rt::Task<tovi_core::Result<Reply, ClientError>> ready_error(ClientError e) { co_return make_err(std::move(e)); }

// Registers the request with the link core and sends it straight on the UDP socket: no hop through
// the actor. Closed: the socket is gone (the actor's path reports why).
enum class DirectSent { Sent, Closed, Disconnected, Failed };

DirectSent send_direct(const MessageClient& c, std::uint32_t seq, const Bytes& frame, ReplySlot& slot,
                       std::optional<Dispatcher>& stream, TransportError& error) {
  const auto& weak = c.direct_socket();
  if (!weak) return DirectSent::Closed;
  auto sock = weak->lock();
  if (!sock) return DirectSent::Closed;
  if (!LinkCoreAccess::core(c)->begin_request(seq, *frame, slot, std::move(stream))) return DirectSent::Disconnected;
  for (int spins = 0;; ++spins) {
    auto r = transport::udp_send_direct(*sock, *frame);
    switch (r.kind) {
      case transport::DirectSendResult::Kind::Sent: return DirectSent::Sent;
      case transport::DirectSendResult::Kind::WouldBlock:
        if (spins < 1000) {
          std::this_thread::yield();
          continue;
        }
        error = TransportError{TransportError::Kind::SendFailed, "socket send buffer full"};
        break;
      case transport::DirectSendResult::Kind::Closed: error = TransportError{TransportError::Kind::ConnectionClosed, {}}; break;
      case transport::DirectSendResult::Kind::Error: error = TransportError::io(std::move(r.error)); break;
    }
    TOVI_LOG_ERROR(kTarget, "Failed to send frame: {}", error.to_string());
    LinkCoreAccess::core(c)->abort_request(seq, *frame, ClientError(error));
    return DirectSent::Failed;
  }
}

using ReplyRx = rt::oneshot::Receiver<tovi_core::Result<Bytes, ClientError>>;
using Received = tovi_core::Result<tovi_core::Result<Bytes, ClientError>, rt::oneshot::RecvError>;

// A reply slot is filled with bytes only by LinkCore::dispatch, after the frame passed
// parse_link_frame (CRC included): the header and payload are read again here, lengths still
// bounded, without a second checksum.
tovi_core::Result<Reply, ClientError> to_reply(Received r) {
  if (!r.ok()) return make_err(ClientError(ClientError::Kind::Disconnected));
  auto& answer = r.value();
  if (!answer.ok()) return make_err(std::move(answer.error()));
  Bytes bytes = std::move(answer.value());
  auto header = link::decode_link_header(*bytes);
  if (!header.ok()) {
    return make_err(ClientError::protocol(fmt::format("Decode failed: {}", link::to_string(header.error()))));
  }
  const std::size_t len = header->payload_len;
  if (bytes->size() < link::kHeaderLen + len + link::kCrcLen) {
    return make_err(ClientError::protocol(fmt::format("Decode failed: {}", link::to_string(link::CodecError::InsufficientData))));
  }
  return Reply{bytes, *header, std::span<const std::uint8_t>(*bytes).subspan(link::kHeaderLen, len)};
}

// The reply, or OperationTimeout at the deadline: a timer of the request's own on the runtime's
// deadline heap, so the answer comes at the limit, not at the actor's next tick. A reply that is
// already there wins. The runtime shutting down under the timer (a caller blocked on it from
// another thread) ends the link as well: Disconnected.
rt::Task<tovi_core::Result<Reply, ClientError>> reply_by(ReplyRx rx, rt::Instant deadline) {
  std::optional<Received> got;
  try {
    auto r = co_await rt::select(rx.recv(), rt::sleep_until(deadline));
    if (r.index() == 1) co_return make_err(ClientError(ClientError::Kind::OperationTimeout));
    got.emplace(std::move(std::get<0>(r)));
  } catch (const std::runtime_error&) {
    co_return make_err(ClientError(ClientError::Kind::Disconnected));
  }
  co_return to_reply(std::move(*got));
}

// The socket is gone (or there is none): the actor sends the request. The wait is bounded even
// while the actor waits on a slow write.
rt::Task<tovi_core::Result<Reply, ClientError>> request_via_actor(MessageClient c, std::uint32_t seq, Bytes frame,
                                                                  ReplySlot tx, ReplyRx rx, rt::Instant deadline,
                                                                  std::optional<Dispatcher> stream) {
  ActorCommand cmd(RequestCmd{seq, std::move(frame), std::move(tx), std::move(stream)});
  auto sent = co_await c.commands().send(std::move(cmd));
  if (!sent.ok()) co_return make_err(ClientError(ClientError::Kind::Disconnected));
  co_return co_await reply_by(std::move(rx), deadline);
}

rt::Instant deadline_of(const MessageClient& c) {
  return rt::Clock::now() + std::chrono::milliseconds(c.config().request_timeout_ms);
}

rt::Task<tovi_core::Result<Reply, ClientError>> request_task(MessageClient c, std::uint32_t seq, Bytes frame,
                                                             std::optional<Dispatcher> stream) {
  const auto deadline = deadline_of(c);
  auto ch_ = rt::oneshot::channel<tovi_core::Result<Bytes, ClientError>>();
  auto tx = std::move(ch_.first);
  auto rx = std::move(ch_.second);
  TransportError error;
  const DirectSent direct = send_direct(c, seq, frame, tx, stream, error);
  if (direct == DirectSent::Disconnected) co_return make_err(ClientError(ClientError::Kind::Disconnected));
  if (direct == DirectSent::Closed) {
    co_return co_await request_via_actor(c, seq, std::move(frame), std::move(tx), std::move(rx), deadline, std::move(stream));
  }
  co_return co_await reply_by(std::move(rx), deadline);
}

// Threads that may block for a reply and read the socket themselves meanwhile: plain threads and
// the blocking-pool threads of a runtime (a read that a runtime runs there, such as a bridge's, is
// as much a dedicated wait as a host thread's). Workers and block_on callers wait on the runtime.
bool may_read_in_place() noexcept {
  if (!rt::current_kind()) return true;
  return rt::detail::thread_marker().role == rt::detail::ThreadRole::Blocking;
}

// A plain thread's request: after sending, the caller reads the socket itself while it waits (one
// wake-up, from the kernel, instead of the runtime's worker waking this thread). When another
// thread is reading already, it waits on its slot as an async caller does.
tovi_core::Result<Reply, ClientError> blocking_request(const MessageClient& c, link::LinkFrameHeader h,
                                                       std::span<const std::uint8_t> payload, const rt::Handle& handle) {
  h.seq = c.next_seq();
  auto encoded = encode_link_frame(h, payload);
  if (!encoded.ok()) return make_err(ClientError::protocol(fmt::format("Encode failed: {}", link::to_string(encoded.error()))));
  auto frame = std::make_shared<std::vector<std::uint8_t>>(std::move(*encoded));
  auto ch_ = rt::oneshot::channel<tovi_core::Result<Bytes, ClientError>>();
  auto tx = std::move(ch_.first);
  auto rx = std::move(ch_.second);
  const auto deadline = deadline_of(c);
  TransportError error;
  std::optional<Dispatcher> no_stream;
  // The socket is taken for this caller before the request goes out, so that its reply wakes this
  // thread alone.
  auto sock = c.direct_socket()->lock();
  const bool claimed = sock && transport::udp_claim_reader(*sock);
  const DirectSent direct = send_direct(c, h.seq, frame, tx, no_stream, error);
  if (claimed && direct != DirectSent::Sent) transport::udp_release_reader(*sock);
  if (direct == DirectSent::Disconnected) return make_err(ClientError(ClientError::Kind::Disconnected));
  if (direct == DirectSent::Closed) {
    return handle.block_on(request_via_actor(c, h.seq, std::move(frame), std::move(tx), std::move(rx), deadline, std::nullopt));
  }
  std::optional<Received> got;
  const auto answered = [&] {
    auto t = rx.try_recv();
    if (t.ok()) got.emplace(std::move(t.value()));
    else if (t.error().is_closed()) got.emplace(make_err(rt::oneshot::RecvError{}));
    return got.has_value();
  };
  auto read = transport::ReadInPlace::Busy;
  if (direct == DirectSent::Sent && sock) {
    read = transport::udp_read_in_place(*sock, deadline, answered, claimed);
    if (read == transport::ReadInPlace::Done && got->ok() && got->value().ok()) {
      LinkCoreAccess::core(c)->counters->replies_read_in_place.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (got || answered()) return to_reply(std::move(*got));
  if (read == transport::ReadInPlace::Deadline) return make_err(ClientError(ClientError::Kind::OperationTimeout));
  return handle.block_on(reply_by(std::move(rx), deadline));
}

}  // namespace

rt::Task<tovi_core::Result<Reply, ClientError>> raw_link_request_encoded(const MessageClient& c,
                                                                         link::LinkFrameHeader h,
                                                                         std::span<const std::uint8_t> payload,
                                                                         std::optional<Dispatcher> dispatcher) {
  h.seq = c.next_seq();
  auto encoded = encode_link_frame(h, payload);
  if (!encoded.ok()) {
    return ready_error(ClientError::protocol(fmt::format("Encode failed: {}", link::to_string(encoded.error()))));
  }
  auto out = std::make_shared<std::vector<std::uint8_t>>(std::move(*encoded));
  return request_task(c, h.seq, std::move(out), std::move(dispatcher));
}

tovi_core::Result<Reply, ClientError> send_request(const MessageClient& c, const link::LinkFrame<>& frame,
                                                   std::uint8_t expected, const rt::Handle& handle) {
  if (rt::current_kind() == rt::RuntimeKind::CurrentThread) {
    return make_err(ClientError(ClientError::Kind::CurrentThreadRuntimeNotSupported));
  }
  auto r = may_read_in_place() && c.direct_socket() ? blocking_request(c, frame.header, frame.payload(), handle)
                                                     : block_on_client(handle, raw_link_request(c, frame));
  if (!r.ok()) return r;
  if (r->header.msg_type != expected) {
    return make_err(protocol_error(ProtocolError::unexpected_response(expected, r->header.msg_type)));
  }
  return r;
}

rt::Task<tovi_core::Result<MessageClient, ClientError>> connect_udp(std::string address,
                                                                    std::optional<std::string> local_ip,
                                                                    ActorConfig cfg, std::optional<rt::Handle> handle) {
  const rt::Handle h = handle ? *handle : rt::Handle::current();
  auto t = transport::open_udp_transport(address, local_ip, h);
  if (!t.ok()) co_return make_err(ClientError(t.error()));
  std::weak_ptr<transport::UdpSocketShared> sock = t.value()->socket();
  std::unique_ptr<transport::LinkTransport> lt = std::move(t.value());
  co_return MessageClient::start(std::move(lt), cfg, sock, h);
}

rt::Task<tovi_core::Result<UsbConnection, ClientError>> connect_usb(std::string port_name, ActorConfig cfg,
                                                                    std::uint8_t handedness,
                                                                    std::optional<rt::Handle> handle) {
  auto t = transport::open_usb_transport(port_name);
  if (!t.ok()) co_return make_err(ClientError(t.error()));
  DiscoveredDevice d = DiscoveredDevice::usb(port_name, t.value()->peer().serial_number);
  d.handedness = handedness;
  std::unique_ptr<transport::LinkTransport> lt = std::move(t.value());
  co_return UsbConnection{MessageClient::start(std::move(lt), cfg, std::nullopt, handle ? *handle : rt::Handle::current()), std::move(d)};
}

}  // namespace tovi_client::message
