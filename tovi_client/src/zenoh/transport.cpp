// Unicast transport over one link.
#include "transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>

#include "limits.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/thread_exit.hpp"

namespace tovi_client::zenoh::detail {

namespace {
std::atomic<uint64_t> g_next_transport_id{1};

uint64_t random_u64() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

// Leases above a day are taken as a day (keeps the expiry arithmetic finite).
constexpr uint64_t kMaxLeaseMs = 24ull * 3600 * 1000;

// Decoded messages whose room a transport keeps from one batch to the next (a full batch of
// small samples holds about this many).
constexpr size_t kKeptRxMessages = 1024;

// Frame header room: header byte plus the sequence number.
constexpr size_t kFrameHeaderMax = 1 + 9;

constexpr const char* kTarget = "tovi_client::zenoh";

// A push whose QoS lets it go when the link is congested (Zenoh's congestion control "drop", which
// a put has unless it says otherwise). Every other message is "block": it is never dropped.
bool droppable(const NetworkMessage& m) {
  const auto* p = std::get_if<PushMsg>(&m);
  return p && !(p->qos.value_or(qos::kDefault) & qos::kNoDrop);
}
}  // namespace

// The transports of one owner that the handlers of a received batch send to, on the thread that
// processes it: each holds what it is given until the batch is done and then writes it at once,
// so that a batch of declarations passed on to many nodes costs each a few writes rather than one
// per message. Only the owner's own transports are held: a handler that waits on another
// session's answer is not kept waiting by it (waiting on the owner's own is refused already).
struct Transport::BatchScope {
  const TransportEvents* owner = nullptr;
  BatchScope* outer = nullptr;
  // The transports held, the first few in place (a batch's handlers mostly answer on one).
  std::array<std::shared_ptr<Transport>, 2> few;
  size_t n_few = 0;
  std::vector<std::shared_ptr<Transport>> more;
  void hold(std::shared_ptr<Transport> t) {
    if (n_few < few.size()) few[n_few++] = std::move(t);
    else more.push_back(std::move(t));
  }
  template <class F>
  void for_each(F&& f) {
    for (size_t i = 0; i < n_few; ++i) f(*few[i]);
    for (auto& t : more) f(*t);
  }
};
thread_local Transport::BatchScope* Transport::t_batch_scope_ = nullptr;

void Transport::hold_in_scope_locked() {
  BatchScope* s = t_batch_scope_;
  if (!s || s->owner != owner_ || held_by_ == s) return;
  auto self = weak_from_this().lock();
  if (!self) return;
  held_by_ = s;
  ++cork_;
  s->hold(std::move(self));
}

Transport::Transport(asio::any_io_executor ex, std::shared_ptr<Link> link, TransportParams params,
                     std::weak_ptr<TransportEvents> events, bool initiator)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      link_(std::move(link)),
      params_(std::move(params)),
      events_(std::move(events)),
      owner_(events_.lock().get()),
      initiator_(initiator),
      id_(g_next_transport_id.fetch_add(1)),
      describe_(link_->describe()),
      phase_(initiator ? Phase::AwaitInitAck : Phase::AwaitInitSyn),
      open_timer_(strand_),
      keepalive_timer_(strand_),
      lease_timer_(strand_),
      linger_timer_(strand_) {
  batch_size_ = std::min<uint16_t>(params_.batch_size, link_->mtu());
  last_rx_ns_.store(now_ns());
}

Transport::~Transport() {
  set_queued_locked(0);
  if (params_.budget) params_.budget->leave(id_);
}

void Transport::start() {
  auto self = shared_from_this();
  if (params_.budget) params_.budget->enroll(self);
  last_rx_ns_.store(now_ns());
  std::weak_ptr<Transport> weak = self;
  // With receive threads the links' handlers run on several threads: one at a time, in turns.
  auto turn = [receive = params_.receive] {
    return receive ? std::unique_lock(receive->turn()) : std::unique_lock<std::recursive_mutex>();
  };
  link_->start(
      [weak, turn](ByteView b) {
        if (auto t = weak.lock()) {
          const auto in_turn = turn();
          t->on_batch(b);
        }
      },
      [weak, turn](const std::string& why) {
        if (auto t = weak.lock()) {
          const auto in_turn = turn();
          t->finish(why, std::nullopt);
        }
      });
  // What waits on the timers' executor holds the transport weakly: the links' loop may end before
  // the timers' does, and the link must not outlive it.
  asio::post(strand_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->open_timer_.expires_after(self->params_.open_timeout);
    self->open_timer_.async_wait([w = self->weak_from_this()](std::error_code ec) {
      if (ec) return;
      if (auto t = w.lock(); t && !t->established())
        t->finish("session establishment timed out", close_reason::kGeneric);
    });
  });
  // Neither side's Init offers QoS or low latency: a node that offers them and is not answered in
  // kind falls back to this standard framing, whatever either side's configuration asked.
  if (initiator_) {
    InitMsg syn;
    syn.whatami = params_.whatami;
    syn.zid = params_.zid;
    syn.batch_size = batch_size_;
    syn.patch = kPatchLevel;
    std::lock_guard lk(mu_);
    send_raw_locked(syn);
  }
}

bool Transport::newer(uint64_t last, uint64_t sn) const {
  const uint64_t d = (sn - last) & mask_;
  return d != 0 && d <= (mask_ >> 1);
}

void Transport::on_batch(ByteView batch) {
  last_rx_ns_.store(now_ns());
  if (!heard_.load(std::memory_order_relaxed)) heard_.store(true, std::memory_order_relaxed);

  // The decoded messages go into the vector the previous batch used, whose lists have the room
  // already; a handler that reached this transport's reading again would start with an empty one.
  std::vector<TransportMessage> msgs;
  msgs.swap(rx_msgs_);
  struct GiveBack {
    std::vector<TransportMessage>& from;
    std::vector<TransportMessage>& to;
    ~GiveBack() {
      // What the handlers left behind goes now; room beyond a typical batch's is not kept.
      for (auto& tm : from) {
        tm.messages.clear();
        if (tm.messages.capacity() > kKeptRxMessages) std::vector<NetworkMessage>().swap(tm.messages);
      }
      to.swap(from);
    }
  } give_back{msgs, rx_msgs_};
  try {
    decode_batch(batch, msgs);
  } catch (const DecodeError& e) {
    finish(fmt::format("malformed batch from {}: {}", describe_, e.what()), close_reason::kInvalid);
    return;
  }
  // Whatever the handlers send while this batch is processed (replies, finals, echoes, and what
  // they pass on to the owner's other transports) leaves in one write per transport afterwards.
  // A transport joins the scope with the first message a handler sends on it (this one too), so
  // a batch whose handlers send nothing back takes no transport's lock.
  BatchScope scope{owner_, t_batch_scope_};
  t_batch_scope_ = &scope;
  struct EndScope {
    BatchScope& scope;
    ~EndScope() {
      t_batch_scope_ = scope.outer;
      scope.for_each([](Transport& t) {
        std::lock_guard lk(t.mu_);
        t.held_by_ = nullptr;
        if (--t.cork_ == 0) t.kick_locked();
      });
    }
  } end_scope{scope};
  try {
    for (auto& m : msgs) {
      if (phase_ == Phase::Closed) break;
      if (phase_ == Phase::Established) handle_established(m);
      else handle_establishment(m);
    }
  } catch (const DecodeError& e) {
    finish(fmt::format("malformed message from {}: {}", describe_, e.what()), close_reason::kInvalid);
  }
}

void Transport::handle_establishment(TransportMessage& tm) {
  auto protocol_error = [&](const char* what) { finish(what, close_reason::kInvalid); };
  if (auto* c = std::get_if<CloseMsg>(&tm.msg)) {
    finish(fmt::format("peer closed during establishment (reason {})", c->reason), std::nullopt);
    return;
  }
  switch (phase_) {
    case Phase::AwaitInitSyn: {
      auto* init = std::get_if<InitMsg>(&tm.msg);
      if (!init || init->ack) return protocol_error("expected InitSyn");
      if (init->version != kProtoVersion) {
        finish(fmt::format("unsupported protocol version 0x{:02x}", init->version), close_reason::kUnsupported);
        return;
      }
      if (init->zid == params_.zid) {
        finish("connection to self", close_reason::kConnectionToSelf);
        return;
      }
      remote_zid_ = init->zid;
      remote_whatami_ = init->whatami;
      // Each resolution field is the smaller of both sides' proposals.
      uint8_t res = 0;
      for (int shift : {0, 2}) {
        const uint8_t theirs = (init->resolution >> shift) & 3, ours = (kDefaultResolution >> shift) & 3;
        res |= static_cast<uint8_t>(std::min(theirs, ours) << shift);
      }
      resolution_ = res;
      mask_ = sn_mask(res);
      {
        // Senders size their batches by it under the lock (a close can run on any thread).
        std::lock_guard lk(mu_);
        batch_size_ = std::min(batch_size_, init->batch_size);
      }
      if (batch_size_ < 64) return protocol_error("batch size too small");
      cookie_.resize(16);
      const uint64_t a = random_u64(), b = random_u64();
      std::memcpy(cookie_.data(), &a, 8);
      std::memcpy(cookie_.data() + 8, &b, 8);
      InitMsg ack;
      ack.ack = true;
      ack.whatami = params_.whatami;
      ack.zid = params_.zid;
      ack.resolution = resolution_;
      ack.batch_size = batch_size_;
      ack.cookie = cookie_;
      patch_ = std::min(init->patch, kPatchLevel);
      ack.patch = patch_;
      phase_ = Phase::AwaitOpenSyn;
      std::lock_guard lk(mu_);
      send_raw_locked(ack);
      return;
    }
    case Phase::AwaitInitAck: {
      auto* init = std::get_if<InitMsg>(&tm.msg);
      if (!init || !init->ack) return protocol_error("expected InitAck");
      if (init->version != kProtoVersion) {
        finish(fmt::format("unsupported protocol version 0x{:02x}", init->version), close_reason::kUnsupported);
        return;
      }
      if (init->zid == params_.zid) {
        finish("connection to self", close_reason::kConnectionToSelf);
        return;
      }
      if (init->batch_size > batch_size_ || init->batch_size < 64) return protocol_error("bad batch size in InitAck");
      remote_zid_ = init->zid;
      remote_whatami_ = init->whatami;
      resolution_ = init->resolution;
      mask_ = sn_mask(resolution_);
      {
        std::lock_guard lk(mu_);
        batch_size_ = init->batch_size;
      }
      patch_ = std::min(init->patch, kPatchLevel);
      OpenMsg syn;
      syn.lease_ms = params_.lease_ms;
      syn.initial_sn = random_u64() & mask_;
      syn.cookie = init->cookie;
      phase_ = Phase::AwaitOpenAck;
      std::lock_guard lk(mu_);
      tx_sn_[0] = tx_sn_[1] = syn.initial_sn;
      send_raw_locked(syn);
      return;
    }
    case Phase::AwaitOpenSyn: {
      auto* open = std::get_if<OpenMsg>(&tm.msg);
      if (!open || open->ack) return protocol_error("expected OpenSyn");
      if (open->cookie != cookie_) return protocol_error("OpenSyn carries a wrong cookie");
      if (open->lease_ms == 0) return protocol_error("zero lease");
      remote_lease_ms_ = std::min<uint64_t>(open->lease_ms, kMaxLeaseMs);
      rx_[0].last = rx_[1].last = (open->initial_sn - 1) & mask_;
      OpenMsg ack;
      ack.ack = true;
      ack.lease_ms = params_.lease_ms;
      ack.initial_sn = random_u64() & mask_;
      {
        std::lock_guard lk(mu_);
        tx_sn_[0] = tx_sn_[1] = ack.initial_sn;
        send_raw_locked(ack);
      }
      break;
    }
    case Phase::AwaitOpenAck: {
      auto* open = std::get_if<OpenMsg>(&tm.msg);
      if (!open || !open->ack) return protocol_error("expected OpenAck");
      if (open->lease_ms == 0) return protocol_error("zero lease");
      remote_lease_ms_ = std::min<uint64_t>(open->lease_ms, kMaxLeaseMs);
      rx_[0].last = rx_[1].last = (open->initial_sn - 1) & mask_;
      break;
    }
    default:
      return;
  }
  // Established.
  link_->set_max_batch(batch_size_);
  phase_ = Phase::Established;
  established_.store(true);
  start_timers();
  auto ev = events_.lock();
  if (!ev || !ev->on_established(shared_from_this())) return finish("refused by the session", close_reason::kMaxLinks);
  if (params_.receive) link_->read_on_own_thread(params_.receive);
}

void Transport::handle_established(TransportMessage& tm) {
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, FrameHeader>) {
          deliver_frame(m.reliable, m.sn, tm.messages);
        } else if constexpr (std::is_same_v<T, FragmentHeader>) {
          deliver_fragment(m, tm.fragment);
        } else if constexpr (std::is_same_v<T, CloseMsg>) {
          finish(fmt::format("closed by peer (reason {})", m.reason), std::nullopt);
        } else if constexpr (std::is_same_v<T, KeepAliveMsg>) {
          // last_rx already refreshed
        } else {
          finish("establishment message on an open transport", close_reason::kInvalid);
        }
      },
      tm.msg);
}

void Transport::deliver_frame(bool reliable, uint64_t sn, std::vector<NetworkMessage>& msgs) {
  auto& ch = rx_[reliable ? 1 : 0];
  if (!newer(ch.last, sn)) return;  // duplicate or stale
  ch.last = sn;
  if (ch.defrag_active) {  // a frame interrupts a fragmented message: drop it
    ch.defrag.clear();
    ch.defrag_active = false;
  }
  ch.defrag_skip = false;
  auto ev = events_.lock();
  if (!ev) return;
  auto self = shared_from_this();
  for (auto& m : msgs) {
    if (phase_ == Phase::Closed) return;
    ev->on_network(self, std::move(m));
  }
}

void Transport::deliver_fragment(const FragmentHeader& h, ByteView payload) {
  auto& ch = rx_[h.reliable ? 1 : 0];
  if (!newer(ch.last, h.sn)) return;
  const bool in_order = h.sn == ((ch.last + 1) & mask_);
  ch.last = h.sn;
  if (h.first) {  // a new message starts here, whatever came before
    ch.defrag.clear();
    ch.defrag_active = false;
    ch.defrag_skip = false;
  } else if (!in_order) {
    // A gap: whatever was being reassembled is lost, and so is the rest of the
    // message this fragment belongs to.
    ch.defrag.clear();
    ch.defrag_active = false;
    ch.defrag_skip = true;
  }
  if (ch.defrag_skip) {
    if (!h.more) ch.defrag_skip = false;
    return;
  }
  if (ch.defrag.size() + payload.size() > params_.max_message_size) {
    ch.defrag.clear();
    ch.defrag_active = false;
    ch.defrag_skip = h.more;
    return;  // oversized: dropped, the link stays
  }
  ch.defrag.insert(ch.defrag.end(), payload.begin(), payload.end());
  ch.defrag_active = true;
  if (h.more) return;
  Bytes whole;
  whole.swap(ch.defrag);
  ch.defrag_active = false;
  std::vector<NetworkMessage> msgs;
  Reader r(whole);
  while (!r.empty()) msgs.push_back(decode_network(r));  // DecodeError closes the link
  auto ev = events_.lock();
  if (!ev) return;
  auto self = shared_from_this();
  for (auto& m : msgs) ev->on_network(self, std::move(m));
}

// ---------------------------------------------------------------- transmit

Bytes Transport::new_batch_locked() {
  Bytes b;
  b.swap(spare_);  // the room of the last batch that went out, when there is one
  b.reserve(std::min<size_t>(batch_size_ + 2, 2048));
  b.resize(2);  // room for the stream length prefix
  return b;
}

void Transport::set_queued_locked(size_t n) {
  if (params_.budget) {
    if (n >= queued_bytes_) params_.budget->used.fetch_add(n - queued_bytes_, std::memory_order_relaxed);
    else params_.budget->used.fetch_sub(queued_bytes_ - n, std::memory_order_relaxed);
  }
  queued_bytes_ = n;
  held_.store(n, std::memory_order_relaxed);
}

void Transport::push_batch_locked(Bytes&& b) {
  set_queued_locked(queued_bytes_ + b.size());
  const size_t n = b.size() - 2;
  b[0] = static_cast<uint8_t>(n & 0xff);
  b[1] = static_cast<uint8_t>(n >> 8);
  queue_.push_back(std::move(b));
}

void Transport::close_current_locked() {
  if (cur_.size() > 2) push_batch_locked(std::move(cur_));
  cur_.clear();
  cur_reliable_ = -1;
}

void Transport::send_raw_locked(const auto& transport_msg) {
  close_current_locked();
  Bytes b = new_batch_locked();
  Writer w(b);
  encode(w, transport_msg);
  push_batch_locked(std::move(b));
  kick_locked();
}

void Transport::send(const NetworkMessage& msg, bool reliable, bool express) {
  thread_local Bytes* t_scratch = nullptr;
  Bytes& scratch = tovi_core::platform::thread_owned(t_scratch);
  scratch.clear();
  Writer w(scratch);
  encode(w, msg);
  std::lock_guard lk(mu_);
  if (closed_ || !established_.load()) return;
  if (!fits_locked(scratch.size(), droppable(msg))) return;
  if (!express) hold_in_scope_locked();
  const int rel = reliable ? 1 : 0;
  if (scratch.size() + kFrameHeaderMax <= batch_size_) {
    const size_t used = cur_.empty() ? 0 : cur_.size() - 2;
    const size_t need = scratch.size() + (cur_reliable_ == rel ? 0 : kFrameHeaderMax);
    if (cur_.empty() || used + need > batch_size_) {
      close_current_locked();
      cur_ = new_batch_locked();
    }
    if (cur_reliable_ != rel) {
      Writer bw(cur_);
      encode(bw, FrameHeader{reliable, tx_sn_[rel]});
      tx_sn_[rel] = (tx_sn_[rel] + 1) & mask_;
      cur_reliable_ = rel;
    }
    cur_.insert(cur_.end(), scratch.begin(), scratch.end());
  } else {
    close_current_locked();
    const size_t room = batch_size_ - kFrameHeaderMax - 1;  // one more byte for the first-fragment marker
    for (size_t off = 0; off < scratch.size(); off += room) {
      const size_t n = std::min(room, scratch.size() - off);
      Bytes b = new_batch_locked();
      Writer bw(b);
      encode(bw, FragmentHeader{reliable, off + n < scratch.size(), tx_sn_[rel], off == 0 && patch_ >= 1});
      tx_sn_[rel] = (tx_sn_[rel] + 1) & mask_;
      bw.raw(ByteView(scratch.data() + off, n));
      push_batch_locked(std::move(b));
    }
  }
  kick_locked(express);
}

// A peer that does not keep up loses what may be dropped rather than growing our memory, and the
// session's links together stay within the session's bound: a droppable message is dropped for a
// link at its bound, for one that is not draining and holds its congested share
// (kCongestedLinkShare), for one that holds a quarter of that share once the session's links hold
// half of the session's bound, and for any that holds something at the session's bound. A link
// that keeps taking what is sent may fill its whole bound: a publisher that outruns it then
// finds a full queue whenever the link's writer gets its turn. A message that must not be dropped
// waits in the queue up to the link's bound and the session's; past them the peer would miss it
// without knowing, so a link is closed instead. A link that holds nothing takes either: it goes
// out at once.
bool Transport::fits_locked(size_t n, bool may_drop) {
  if (overflowed_) return false;
  const size_t held = queued_bytes_ + cur_.size();
  const size_t used = params_.budget ? params_.budget->used.load(std::memory_order_relaxed) + cur_.size() : held;
  const size_t limit = params_.budget ? params_.budget->limit : SIZE_MAX;
  if (may_drop) {
    if (held + n > params_.max_queued_bytes) return false;
    if (held == 0) return true;
    const size_t congested = params_.max_queued_bytes / kCongestedLinkShare;
    if (used + n > limit || (used >= limit / 2 && held >= congested / 4)) return false;
    return held < congested || draining_locked();
  }
  if (held + n > params_.max_queued_bytes) {
    overflowed_ = true;
    close_congested(fmt::format("{} bytes wait for it, more than the link's bound of {}", held + n,
                                params_.max_queued_bytes));
    return false;
  }
  if (held == 0 || used + n <= limit) return true;
  // At the session's bound the links that hold the most go, which may be this one: a link that
  // holds little keeps its messages coming, and the memory goes where it is held.
  bool mine = false;
  for (auto& t : params_.budget->make_room(n + cur_.size())) {
    const auto why = fmt::format("the session's links hold {} bytes together, more than its bound of {}, and it "
                                 "holds {} of them, the most",
                                 used + n, limit, t->held_bytes());
    if (t.get() == this) {
      mine = true;
      overflowed_ = true;
      close_congested(why);
    } else {
      t->close_congested(why);
    }
  }
  return !mine;
}

void QueueBudget::enroll(const std::shared_ptr<Transport>& t) {
  std::lock_guard lk(mu_);
  members_[t->id()] = t;
}

void QueueBudget::leave(uint64_t id) {
  std::lock_guard lk(mu_);
  members_.erase(id);
}

std::vector<std::shared_ptr<Transport>> QueueBudget::make_room(size_t n) {
  std::vector<std::pair<size_t, std::shared_ptr<Transport>>> all;
  {
    std::lock_guard lk(mu_);
    all.reserve(members_.size());
    for (auto& [_, w] : members_) {
      if (auto t = w.lock()) all.emplace_back(t->held_bytes(), std::move(t));
    }
  }
  // (A transport whose last reference goes with `all` leaves the budget: after the lock.)
  size_t going = 0;
  for (auto& [held, t] : all) {
    if (t->making_room_.load()) going += held;
  }
  const size_t u = used.load(std::memory_order_relaxed);
  std::vector<std::shared_ptr<Transport>> chosen;
  if (u + n <= limit + going) return chosen;
  size_t need = u + n - limit - going;
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [held, t] : all) {
    if (held == 0 || t->making_room_.exchange(true)) continue;
    chosen.push_back(t);
    need -= std::min(need, held);
    if (need == 0) break;
  }
  return chosen;
}

bool Transport::draining_locked() const {
  if (!writing_) return true;
  const int64_t since = std::max(waiting_since_ns_, link_->last_sent_ns());
  return now_ns() - since < std::chrono::nanoseconds(kDrainingWindow).count();
}

void Transport::close_congested(std::string why) {
  asio::post(strand_, [w = weak_from_this(), why = std::move(why)] {
    auto t = w.lock();
    if (!t || t->phase_ == Phase::Closed) return;
    TOVI_LOG_WARN(kTarget, "closing the link to {} (peer {}): {}", t->describe_, t->remote_zid_.to_string(), why);
    t->finish(fmt::format("congested: {}", why), std::nullopt, true);
  });
}

void Transport::send_each(const std::vector<const NetworkMessage*>& msgs) {
  {
    std::lock_guard lk(mu_);
    ++cork_;
  }
  for (const auto* m : msgs) send(*m);
  std::lock_guard lk(mu_);
  if (--cork_ == 0) kick_locked();
}

void Transport::kick_locked(bool express) {
  if (writing_ || (cork_ > 0 && !express)) return;
  close_current_locked();
  if (queue_.empty()) {
    if (close_after_write_) link_->close();
    return;
  }
  sent_since_tick_ = true;
  // An isolated message goes out at once from this thread; messages that
  // follow each other closely go through the I/O thread, which batches them.
  // One that answers what came in since the last write (a reply, the next
  // message of an exchange) is no part of a burst, however soon it follows.
  const int64_t now = now_ns();
  const bool answer = last_rx_ns_.load(std::memory_order_relaxed) > last_sync_write_ns_;
  const bool burst = !express && !answer && now - last_sync_write_ns_ < 20'000;
  last_sync_write_ns_ = now;
  if (!burst && link_->try_write(queue_, spare_)) {
    set_queued_locked(0);
    if (close_after_write_) link_->close();
    return;
  }
  writing_ = true;
  waiting_since_ns_ = now;
  auto batches = std::make_shared<std::vector<Bytes>>(std::move(queue_));
  queue_.clear();
  write_async(std::move(batches));
}

void Transport::write_async(std::shared_ptr<std::vector<Bytes>> batches) {
  link_->write(std::move(batches), [self = shared_from_this()](std::error_code ec) {
    if (ec) {
      {
        std::lock_guard lk(self->mu_);
        self->writing_ = false;
        self->set_queued_locked(0);
      }
      self->finish(fmt::format("write failed: {}", ec.message()), std::nullopt);
      return;
    }
    self->write_done();
  });
}

// On the I/O thread once a write is done: what was batched meanwhile goes out from here at once,
// outside the lock, so that senders go on batching meanwhile (another asynchronous write would
// hand its completion to another thread). `writing_` stays set throughout: no other write starts.
// A sender that never pauses gets a few rounds here, then an asynchronous write, so that the
// other links' reads and writes on this thread get their turn.
void Transport::write_done() {
  constexpr int kRounds = 16;
  std::unique_lock lk(mu_);
  waiting_since_ns_ = now_ns();  // the peer took the whole write
  for (int round = 0;; ++round) {
    size_t queued = 0;
    for (auto& b : queue_) queued += b.size();
    set_queued_locked(queued);
    if ((closed_ && !close_after_write_) || cork_ > 0) {  // a corked batch kicks when it is done
      writing_ = false;
      return;
    }
    close_current_locked();
    if (queue_.empty()) {
      writing_ = false;
      if (close_after_write_) link_->close();
      return;
    }
    sent_since_tick_ = true;
    std::vector<Bytes> out = std::move(queue_);
    queue_.clear();
    if (round == kRounds) {
      write_async(std::make_shared<std::vector<Bytes>>(std::move(out)));
      return;
    }
    lk.unlock();
    Bytes room;
    const bool all = link_->try_write(out, room);
    lk.lock();
    if (room.capacity() > spare_.capacity()) spare_.swap(room);
    if (!all) {
      write_async(std::make_shared<std::vector<Bytes>>(std::move(out)));
      return;
    }
  }
}

// ----------------------------------------------------------- lease/keep-alive

void Transport::start_timers() {
  asio::post(strand_, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    self->open_timer_.cancel();
    self->arm_keepalive();
    self->arm_lease();
  });
}

void Transport::arm_keepalive() {
  const auto period = std::chrono::milliseconds(std::max<uint64_t>(params_.lease_ms / std::max(1u, params_.keep_alive), 10));
  keepalive_timer_.expires_after(period);
  keepalive_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto t = w.lock();
    if (!t) return;
    {
      std::lock_guard lk(t->mu_);
      if (t->closed_) return;
      if (!t->sent_since_tick_ && !t->writing_) t->send_raw_locked(KeepAliveMsg{});
      t->sent_since_tick_ = false;
    }
    t->arm_keepalive();
  });
}

void Transport::arm_lease() {
  const auto check = std::chrono::milliseconds(std::clamp<uint64_t>(remote_lease_ms_ / 8, 10, 250));
  lease_timer_.expires_after(check);
  lease_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto t = w.lock();
    if (!t) return;
    const int64_t now = now_ns();
    const int64_t silent_ns = now - t->last_rx_ns_.load();
    if (silent_ns > static_cast<int64_t>(t->remote_lease_ms_) * 1'000'000) {
      t->finish("lease expired", close_reason::kExpired);
      return;
    }
    // A peer that takes nothing of what is sent for as long as a lease (its own, or ours if
    // shorter: by then it has missed our keep-alives, or we would have missed its) goes as a silent
    // one does: what waits for it would otherwise hold our memory for as long as it keeps sending.
    const uint64_t bound_ms = std::min(t->remote_lease_ms_, t->params_.lease_ms);
    int64_t waiting_ns = 0;
    {
      std::lock_guard lk(t->mu_);
      if (t->writing_ && !t->closed_) waiting_ns = now - std::max(t->waiting_since_ns_, t->link_->last_sent_ns());
    }
    if (waiting_ns > static_cast<int64_t>(bound_ms) * 1'000'000) {
      TOVI_LOG_WARN(kTarget, "closing the link to {} (peer {}): it has taken nothing of what was sent for {} ms",
                    t->describe_, t->remote_zid_.to_string(), waiting_ns / 1'000'000);
      t->finish("the peer takes nothing of what is sent", std::nullopt, true);
      return;
    }
    t->arm_lease();
  });
}

// ------------------------------------------------------------------- closing

void Transport::close(uint8_t reason) { finish("closed locally", reason); }

void Transport::finish(const std::string& why, std::optional<uint8_t> send_close, bool abort) {
  bool was_established;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    was_established = established_.load();
    if (send_close || abort) {
      // What waits is dropped; what is being written still counts until the write ends.
      size_t waiting = 0;
      for (auto& b : queue_) waiting += b.size();
      set_queued_locked(queued_bytes_ - std::min(waiting, queued_bytes_));
      queue_.clear();
      cur_.clear();
      cur_reliable_ = -1;
    }
    if (abort) {
      link_->abort();  // a write under way ends with an error, which lets its bytes go
    } else if (send_close) {
      Bytes b = new_batch_locked();
      Writer w(b);
      encode(w, CloseMsg{*send_close, true});
      push_batch_locked(std::move(b));
      close_after_write_ = true;
      kick_locked();  // closes the link once the Close went out
      // A peer that stops reading must not keep the link open forever, nor the system's buffers
      // behind it: past the wait the link is closed abortively. The write in flight holds the
      // transport until it ends.
      asio::post(strand_, [w = weak_from_this()] {
        auto self = w.lock();
        if (!self) return;
        self->linger_timer_.expires_after(std::chrono::seconds(1));
        self->linger_timer_.async_wait([w](std::error_code ec) {
          if (auto t = w.lock(); t && !ec) t->link_->abort();
        });
      });
    } else {
      link_->close();
    }
  }
  asio::post(strand_, [w = weak_from_this()] {
    if (auto self = w.lock()) {
      self->open_timer_.cancel();
      self->keepalive_timer_.cancel();
      self->lease_timer_.cancel();
    }
  });
  phase_ = Phase::Closed;
  established_.store(false);
  if (auto ev = events_.lock()) {
    (void)was_established;
    ev->on_closed(shared_from_this(), why);
  }
}

}  // namespace tovi_client::zenoh::detail
