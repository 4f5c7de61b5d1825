#include "tovi_client/message/actor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <unordered_map>

#include "tovi_client/message/reassembler.hpp"
#include "tovi_client/transport/usb.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/select.hpp"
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

// ---- the actor -----------------------------------------------------------------

class MessageActor {
 public:
  MessageActor(ActorConfig cfg, rt::mpsc::Receiver<ActorCommand> rx, std::unique_ptr<transport::LinkTransport> t,
               std::shared_ptr<LinkCounters> counters)
      : cfg_(cfg),
        tracker_(cfg.retry_policy, cfg.max_retries),
        rx_(std::move(rx)),
        transport_(std::move(t)),
        counters_(std::move(counters)) {}

  rt::Task<void> run();

 private:
  using Pending = std::unordered_map<std::uint32_t, ReplySlot>;

  rt::Task<void> handle_command(ActorCommand cmd, bool& stop);
  void dispatch(std::size_t n);
  rt::Task<void> handle_retries();
  void fail_all(const ClientError& e, bool on_error);

  ActorConfig cfg_;
  RetryTracker tracker_;
  Reassembler reassembler_;
  rt::mpsc::Receiver<ActorCommand> rx_;
  std::unique_ptr<transport::LinkTransport> transport_;
  Pending pending_;
  std::unordered_map<std::uint16_t, rt::broadcast::Sender<RawSample>> dispatchers_;
  std::shared_ptr<LinkCounters> counters_;
  std::array<std::uint8_t, link::kMaxFrameLen> buf_{};
};

void MessageActor::fail_all(const ClientError& e, bool on_error) {
  tracker_.clear();
  Pending p;
  p.swap(pending_);
  for (auto& [seq, slot] : p) {
    if (on_error) TOVI_LOG_DEBUG(kTarget, "Notifying pending request seq={} of error", seq);
    else TOVI_LOG_DEBUG(kTarget, "Notifying pending request seq={} of shutdown", seq);
    (void)slot.send(make_err(e));
  }
}

rt::Task<void> MessageActor::handle_command(ActorCommand cmd, bool& stop) {
  if (auto* r = std::get_if<RequestCmd>(&cmd)) {
    counters_->requests.fetch_add(1);
    const auto& frame = *r->frame;
    std::optional<link::LinkFrameHeader> h;
    if (frame.size() >= link::kHeaderLen) {
      if (auto d = link::decode_link_header(frame); d.ok()) h = *d;
    }
    pending_.insert_or_assign(r->seq, std::move(r->slot));
    if (cfg_.retry_enabled && h && is_tracked(h->msg_type)) {
      const std::size_t end = link::kHeaderLen + h->payload_len;
      std::vector<std::uint8_t> payload;
      if (frame.size() >= end) payload.assign(frame.begin() + link::kHeaderLen, frame.begin() + static_cast<std::ptrdiff_t>(end));
      tracker_.register_retry(*h, std::move(payload));
      TOVI_LOG_TRACE(kTarget, "Registered request for retry: seq={}, msg_type=0x{:02X}", r->seq, h->msg_type);
    }
    auto sent = co_await transport_->send(frame);
    if (!sent.ok()) {
      TOVI_LOG_ERROR(kTarget, "Failed to send frame: {}", sent.error().to_string());
      if (auto it = pending_.find(r->seq); it != pending_.end()) {
        (void)it->second.send(make_err(ClientError(sent.error())));
        pending_.erase(it);
      }
      if (h) tracker_.complete_retry(h->session_id, h->seq);
    }
  } else if (auto* s = std::get_if<SendCmd>(&cmd)) {
    auto sent = co_await transport_->send(*s->frame);
    if (sent.ok()) (void)s->slot.send(tovi_core::Result<void, ClientError>{});
    else (void)s->slot.send(make_err(ClientError(sent.error())));
  } else if (auto* reg = std::get_if<RegisterStreamCmd>(&cmd)) {
    TOVI_LOG_DEBUG(kTarget, "Registering stream dispatcher for stream_id={}", reg->stream_id);
    dispatchers_.insert_or_assign(reg->stream_id, std::move(reg->sender));
  } else if (auto* un = std::get_if<UnregisterStreamCmd>(&cmd)) {
    TOVI_LOG_DEBUG(kTarget, "Unregistering stream dispatcher for stream_id={}", un->stream_id);
    dispatchers_.erase(un->stream_id);
  } else {
    TOVI_LOG_DEBUG(kTarget, "MessageActor shutting down (requested)");
    fail_all(ClientError(ClientError::Kind::Disconnected), false);
    stop = true;
  }
}

void MessageActor::dispatch(std::size_t n) {
  if (n <= 17) {
    TOVI_LOG_WARN(kTarget, "Received frame too short: {} bytes", n);
    return;
  }
  const std::span<const std::uint8_t> frame(buf_.data(), n);
  auto h = link::decode_link_header(frame);
  if (!h.ok()) {
    TOVI_LOG_WARN(kTarget, "Failed to decode header: {}, data[..16]={}", link::to_string(h.error()),
                  tovi_core::text::debug_hex_list(frame.first(std::min<std::size_t>(n, 16))));
    return;
  }
  const std::uint8_t type = h->msg_type;
  TOVI_LOG_TRACE(kTarget, "Received frame: msg_type=0x{:02X}, seq={}, len={}", type, h->seq, n);
  if (link::is_reply_msg_type(type)) {
    if (type == link::msg::HEARTBEAT_RESP) TOVI_LOG_DEBUG(kTarget, "Received HEARTBEAT_RESP: seq={}", h->seq);
    if (cfg_.retry_enabled) {
      const std::uint32_t sid =
          (type == link::msg::DISCOVER_RESP || type == link::msg::HELLO_RESP) ? 0 : h->session_id;
      if (tracker_.complete_retry(sid, h->seq)) TOVI_LOG_TRACE(kTarget, "Completed retry tracking for seq={}", h->seq);
    }
    auto it = pending_.find(h->seq);
    if (it == pending_.end()) {
      if (tovi_core::log::enabled(tovi_core::log::LogLevel::Warn, kTarget)) {
        std::vector<std::uint32_t> seqs;
        for (const auto& [s, _] : pending_) seqs.push_back(s);
        TOVI_LOG_WARN(kTarget, "No pending request for seq={}, msg_type=0x{:02X}, pending_seqs=[{}]", h->seq, type,
                      fmt::join(seqs, ", "));
      }
      return;
    }
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(frame.begin(), frame.end());
    (void)it->second.send(std::move(bytes));
    pending_.erase(it);
    return;
  }
  if (type == link::msg::STREAM_DATA || type == link::msg::FRAGMENTED_STREAM_DATA) {
    TOVI_LOG_TRACE(kTarget, "Stream frame: msg_type=0x{:02X}, payload_len={}, raw_data[..32]={}", type, n - 20,
                   tovi_core::text::debug_hex_list(frame.subspan(18, std::min<std::size_t>(n - 20, 32))));
    auto p = reassembler_.reassemble_stream_frame(frame);
    if (!p) return;
    TOVI_LOG_TRACE(kTarget, "Reassembled: stream_id={}, data_len={}", p->stream_id, p->data.size());
    auto d = dispatchers_.find(p->stream_id);
    if (d == dispatchers_.end()) {
      TOVI_LOG_TRACE(kTarget, "No dispatcher registered for stream_id={}, data dropped", p->stream_id);
      return;
    }
    auto sample = std::make_shared<const std::vector<std::uint8_t>>(std::move(p->data));
    auto sent = d->second.send(std::move(sample));
    if (sent.ok()) {
      TOVI_LOG_TRACE(kTarget, "Dispatched stream data to {} subscribers, stream_id={}", *sent, p->stream_id);
    } else {
      TOVI_LOG_DEBUG(kTarget, "No active subscribers for stream_id={}, data dropped", p->stream_id);
    }
    return;
  }
  TOVI_LOG_WARN(kTarget, "Unexpected msg_type: 0x{:02X}", type);
}

rt::Task<void> MessageActor::handle_retries() {
  for (auto& a : tracker_.retry_expired_requests()) {
    auto it = pending_.find(a.seq);
    if (a.timed_out) {
      counters_->request_timeouts.fetch_add(1);
      TOVI_LOG_ERROR(kTarget,
                     "Request timeout after {}: session_id={}, seq={} - Please check: 1) Device is reachable (same "
                     "subnet) 2) Device IP configuration is correct 3) Firewall settings",
                     tovi_core::text::debug_duration(a.elapsed), a.session_id, a.seq);
      if (it != pending_.end()) {
        (void)it->second.send(make_err(ClientError(ClientError::Kind::OperationTimeout)));
        pending_.erase(it);
      }
      continue;
    }
    if (it == pending_.end() || it->second.is_closed()) {
      if (it != pending_.end()) pending_.erase(it);
      tracker_.complete_retry(a.session_id, a.seq);
      continue;
    }
    counters_->request_retries.fetch_add(1);
    TOVI_LOG_DEBUG(kTarget, "Retrying request: session_id={}, seq={}, retry_count={}", a.session_id, a.seq,
                   a.retry_count);
    link::LinkFrame<> f;
    f.header = a.header;
    if (!f.set_payload(a.payload).ok()) {
      TOVI_LOG_ERROR(kTarget, "Failed to set payload for retry frame");
      continue;
    }
    std::array<std::uint8_t, link::kMaxFrameLen> out{};
    auto n = link::write_link_frame(f, out);
    if (!n.ok()) {
      TOVI_LOG_ERROR(kTarget, "Failed to encode retry frame: {}", link::to_string(n.error()));
      continue;
    }
    auto sent = co_await transport_->send(std::span<const std::uint8_t>(out.data(), *n));
    if (!sent.ok()) {
      TOVI_LOG_ERROR(kTarget, "Failed to send retry frame: {}", sent.error().to_string());
      if (auto p = pending_.find(a.seq); p != pending_.end()) {
        (void)p->second.send(make_err(ClientError(sent.error())));
        pending_.erase(p);
      }
      tracker_.complete_retry(a.session_id, a.seq);
    }
  }
}

rt::Task<void> MessageActor::run() {
  TOVI_LOG_DEBUG(kTarget, "MessageActor started");
  const auto retry_period = std::chrono::milliseconds(std::max<std::uint64_t>(cfg_.retry_tick_ms, 1));
  const auto sweep_period = std::chrono::seconds(5);
  auto next_retry = rt::Clock::now();
  auto next_sweep = next_retry;
  unsigned turn = 0;
  for (;;) {
    // Serve what is ready without waiting first (no timer, no select), taking the command channel
    // and the transport in turns; the select below runs only when both are idle.
    {
      const auto now = rt::Clock::now();
      if ((cfg_.retry_enabled && now >= next_retry) || now >= next_sweep) {
        if (cfg_.retry_enabled && now >= next_retry) {
          while (next_retry <= now) next_retry += retry_period;
          co_await handle_retries();
        }
        if (now >= next_sweep) {
          next_sweep += sweep_period;
          reassembler_.expire_fragment_groups();
        }
      }
      bool served = false, stop = false;
      for (unsigned k = 0; k < 2 && !served; ++k) {
        if ((turn + k) % 2 == 0) {
          auto c = rx_.try_recv();
          if (c.ok()) {
            served = true;
            auto handled = handle_command(std::move(c.value()), stop);
            co_await std::move(handled);
          }
        } else {
          auto r = transport_->try_recv(buf_);
          if (!r.ok()) {
            TOVI_LOG_ERROR(kTarget, "Transport recv error: {}", r.error().to_string());
            fail_all(ClientError(r.error()), true);
            stop = true;
            served = true;
          } else if (*r) {
            served = true;
            if (**r > 0) {
              TOVI_LOG_TRACE(kTarget, "Actor received frame: {} bytes", **r);
              dispatch(**r);
            }
          }
        }
      }
      ++turn;
      if (stop) break;
      if (served) continue;
    }
    const auto due = cfg_.retry_enabled ? std::min(next_retry, next_sweep) : next_sweep;
    auto ev = co_await rt::select_fair(rx_.recv(), transport_->recv(buf_), rt::sleep_until(due));
    if (ev.index() == 0) {
      auto& cmd = std::get<0>(ev);
      if (!cmd) {
        if (!pending_.empty()) {
          TOVI_LOG_WARN(kTarget,
                        "MessageActor channel closed with {} pending requests (possible timeout or connection failure)",
                        pending_.size());
        } else {
          TOVI_LOG_DEBUG(kTarget, "MessageActor channel closed");
        }
        fail_all(ClientError(ClientError::Kind::Disconnected), false);
        break;
      }
      bool stop = false;
      auto handled = handle_command(std::move(*cmd), stop);
      co_await std::move(handled);
      if (stop) break;
    } else if (ev.index() == 1) {
      auto& r = std::get<1>(ev);
      if (!r.ok()) {
        TOVI_LOG_ERROR(kTarget, "Transport recv error: {}", r.error().to_string());
        fail_all(ClientError(r.error()), true);
        break;
      }
      if (*r == 0) continue;
      TOVI_LOG_TRACE(kTarget, "Actor received frame: {} bytes", *r);
      dispatch(*r);
    } else {
      const auto now = rt::Clock::now();
      if (cfg_.retry_enabled && now >= next_retry) {
        while (next_retry <= now) next_retry += retry_period;  // missed ticks are skipped
        co_await handle_retries();
      }
      if (now >= next_sweep) {
        next_sweep += sweep_period;  // missed sweeps are caught up
        reassembler_.expire_fragment_groups();
      }
    }
  }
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
  auto actor = std::make_shared<MessageActor>(cfg, std::move(rx), std::move(t), c.counters_);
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

rt::Task<tovi_core::Result<void, ClientError>> MessageClient::shutdown() const {
  auto sender = tx_;
  ActorCommand cmd(ShutdownCmd{});
  auto sent = co_await sender.send(std::move(cmd));
  if (!sent.ok()) co_return make_err(ClientError(ClientError::Kind::Disconnected));
  co_return tovi_core::Result<void, ClientError>{};
}

rt::Task<bool> MessageClient::register_stream(std::uint16_t id, rt::broadcast::Sender<RawSample> s) const {
  auto sender = tx_;
  ActorCommand cmd(RegisterStreamCmd{id, std::move(s)});
  auto sent = co_await sender.send(std::move(cmd));
  co_return sent.ok();
}

rt::Task<void> MessageClient::unregister_stream(std::uint16_t id) const {
  auto sender = tx_;
  ActorCommand cmd(UnregisterStreamCmd{id});
  (void)co_await sender.send(std::move(cmd));
}

namespace {

rt::Task<tovi_core::Result<Reply, ClientError>> ready_error(ClientError e) { co_return make_err(std::move(e)); }

rt::Task<tovi_core::Result<Reply, ClientError>> request_task(MessageClient c, std::uint32_t seq, Bytes frame) {
  auto ch_ = rt::oneshot::channel<tovi_core::Result<Bytes, ClientError>>();
  auto tx = std::move(ch_.first);
  auto rx = std::move(ch_.second);
  ActorCommand cmd(RequestCmd{seq, std::move(frame), std::move(tx)});
  auto sent = co_await c.commands().send(std::move(cmd));
  if (!sent.ok()) co_return make_err(ClientError(ClientError::Kind::Disconnected));
  auto r = co_await rt::timeout(std::chrono::milliseconds(c.config().request_timeout_ms), rx.recv());
  if (!r.ok()) co_return make_err(ClientError(ClientError::Kind::OperationTimeout));
  if (!r->ok()) co_return make_err(ClientError(ClientError::Kind::Disconnected));
  auto& answer = r->value();
  if (!answer.ok()) co_return make_err(std::move(answer.error()));
  Bytes bytes = std::move(answer.value());
  auto parsed = link::parse_link_frame(*bytes);
  if (!parsed.ok()) {
    co_return make_err(ClientError::protocol(fmt::format("Decode failed: {}", link::to_string(parsed.error()))));
  }
  co_return Reply{bytes, parsed->header, parsed->payload};
}

}  // namespace

rt::Task<tovi_core::Result<Reply, ClientError>> raw_link_request_encoded(const MessageClient& c,
                                                                         link::LinkFrameHeader h,
                                                                         std::span<const std::uint8_t> payload) {
  h.seq = c.next_seq();
  auto out = std::make_shared<std::vector<std::uint8_t>>(link::kMaxFrameLen);
  auto n = link::write_link_frame(h, payload, *out);
  if (!n.ok()) return ready_error(ClientError::protocol(fmt::format("Encode failed: {}", link::to_string(n.error()))));
  out->resize(*n);
  return request_task(c, h.seq, std::move(out));
}

tovi_core::Result<Reply, ClientError> send_request(const MessageClient& c, const link::LinkFrame<>& frame,
                                                   std::uint8_t expected, const rt::Handle& handle) {
  if (rt::current_kind() == rt::RuntimeKind::CurrentThread) {
    return make_err(ClientError(ClientError::Kind::CurrentThreadRuntimeNotSupported));
  }
  auto r = block_on_client(handle, raw_link_request(c, frame));
  if (!r.ok()) return r;
  if (r->header.msg_type != expected) {
    return make_err(protocol_error(ProtocolError::unexpected_response(expected, r->header.msg_type)));
  }
  return r;
}

rt::Task<tovi_core::Result<MessageClient, ClientError>> connect_udp(std::string address,
                                                                    std::optional<std::string> local_ip,
                                                                    ActorConfig cfg, std::optional<rt::Handle> handle) {
  auto t = transport::open_udp_transport(address, local_ip);
  if (!t.ok()) co_return make_err(ClientError(t.error()));
  std::weak_ptr<transport::UdpSocketShared> sock = t.value()->socket();
  std::unique_ptr<transport::LinkTransport> lt = std::move(t.value());
  co_return MessageClient::start(std::move(lt), cfg, sock, handle ? *handle : rt::Handle::current());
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
