// The Zenoh backend: requests through its proxy on its own runtime, one Zenoh subscriber per
// subscribed path, the automatic time sync, and the ClientBackend that serves a DeviceClient.
#include "tovi_client/zenoh_backend/backend.hpp"

#include <future>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "client_backend.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/rt/time.hpp"

namespace tovi_client::zenoh_backend {

namespace rt = tovi_core::rt;
using tovi_core::make_err;

namespace {
constexpr const char* kTarget = "tovi_client::backend";

ClientError disconnected() { return ClientError(ClientError::Kind::Disconnected); }

// Builds the key from the proxy's serial and the caller's path, then rejects it if it does not
// pass as a literal key. The error carries the caller's path, not the full key. Every request and
// subscribe goes through here before it touches the runtime, so a bad path fails without any
// traffic.
ClientResult<std::string> literal_resource_key(const ZenohProxy& p, const std::string& path) {
  std::string key = resource_key(p.serial, path);
  if (literal_key_error(key)) return make_err(ClientError::invalid_path(path));
  return key;
}
}  // namespace

// ---- subscription table -------------------------------------------------------------------------

struct ZenohBackend::Table {
  // One subscribed path: the sending end that later subscribers join, and the subscriber whose
  // lifetime keeps samples coming. Dropping an entry ends both, so entries are moved out of the
  // map and dropped after the lock is released.
  struct Entry {
    rt::broadcast::Sender<RawSample> tx;
    std::shared_ptr<zenoh::Subscriber> subscriber;
    // Tells this entry from a later one under the same path. If entry 1 is erased and the path is
    // subscribed again as 2, a late handler of 1 finds 2 and leaves it alone.
    std::uint64_t generation = 0;
  };
  // Guards `entries`: shared for lookups, joins and counting, exclusive for insert, erase and the
  // swap in shut(). `next_generation` is atomic because it is taken outside the lock.
  mutable tovi_core::platform::SharedMutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::atomic<std::uint64_t> next_generation{1};
};

namespace {
// What a subscriber's handler holds: its own sender, its path, the table it lives in.
struct Forwarder {
  rt::broadcast::Sender<RawSample> tx;
  std::string path;
  // Weak, so a handler does not keep the table alive; when the table is gone, on_sample() has
  // nothing left to clean up and returns.
  std::weak_ptr<ZenohBackend::Table> table;
  std::uint64_t generation = 0;
  rt::Handle runtime;
  std::atomic<std::uint64_t> count{0};
  // Once set, later samples are dropped at the top of on_sample(), before the payload is copied or
  // the lock taken.
  std::atomic<bool> ended{false};

  // The usual path takes no table lock: copy the payload once into a shared buffer and send it.
  // Only a send that finds no receiver goes on to the table, where the subscription is either
  // retired or, if someone joined, kept.
  void on_sample(const zenoh::Sample& s) {
    if (ended.load()) return;
    if (count.fetch_add(1) == 0)
      TOVI_LOG_DEBUG(kTarget, "ZenohBackend: first sample received for '{}' ({} bytes)", path, s.payload.size());
    auto sample = std::make_shared<const std::vector<std::uint8_t>>(s.payload);
    if (tx.send(sample)) return;
    // No receiver left: end the subscription, unless a subscribe joined meanwhile (checked again
    // under the write lock, which every join takes or waits behind).
    auto t = table.lock();
    if (!t) return;
    std::optional<ZenohBackend::Table::Entry> gone;
    {
      std::unique_lock lk(t->mu);
      auto it = t->entries.find(path);
      // The entry was drained by shut() or replaced by another generation. Either way this handler
      // no longer owns the path, so it only silences itself and erases nothing.
      if (it == t->entries.end() || it->second.generation != generation) {
        ended.store(true);
        return;
      }
      // A subscriber joined between the failed send and the lock. The same sample is sent again so
      // that the newcomer does not miss it.
      if (it->second.tx.receiver_count() > 0) {
        (void)tx.send(std::move(sample));
        return;
      }
      // Moved out rather than erased in place: erasing would destroy the subscriber here, inside
      // its own handler and with the write lock held.
      gone = std::move(it->second);
      t->entries.erase(it);
      ended.store(true);
    }
    // The subscriber is undeclared off this handler's thread.
    try {
      runtime.spawn_blocking([e = std::move(gone)]() mutable { e.reset(); }).detach();
    } catch (...) {
      std::thread([e = std::move(gone)]() mutable { e.reset(); }).detach();
    }
  }
};

// The engine's close waits at most 1.5 s for its Close messages, less than the default lease; a
// close that still overran the lease is logged as timed out, one that failed within it with its
// error. No thread is left behind to outlive the process.
void close_session_within(const SessionPtr& s, std::uint64_t lease_ms) {
  // The elapsed time is looked at only after close_checked() has returned, so the lease picks the
  // log line and does not cut the wait short. With a lease of 10000 ms, a close that fails after
  // 1500 ms logs its error, while one that returns after 10001 ms logs the timeout even if it
  // succeeded.
  const auto start = std::chrono::steady_clock::now();
  auto closed = s->close_checked();
  if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(lease_ms))
    TOVI_LOG_DEBUG(kTarget, "zenoh owned session close timed out after {}ms (lease)", lease_ms);
  else if (!closed)
    TOVI_LOG_DEBUG(kTarget, "zenoh owned session close: {}", closed.error().message);
}
}  // namespace

// ---- backend ----------------------------------------------------------------------------------

ZenohBackend::ZenohBackend(ZenohProxy proxy, std::unique_ptr<rt::Runtime> runtime, ZenohRole role)
    : proxy_(std::move(proxy)), runtime_(std::move(runtime)), role_(role), subs_(std::make_shared<Table>()) {
  auto [tx, rx] = rt::mpsc::channel<std::uint16_t>(64);
  control_tx_ = std::move(tx);
  control_rx_ = std::move(rx);
  // Only the router role syncs on its own. The task gets its own copy of the proxy, the shared
  // offset cell and a runtime handle, so it holds no reference to this backend.
  if (role_ == ZenohRole::Router)
    time_sync_task_ = runtime_->spawn(zenoh_auto_time_sync_task(proxy_, time_offset_, runtime_->handle()));
}

// As close(): the session's own destructor would wait for its Close messages the same way.
ZenohBackend::~ZenohBackend() { shut(); }

// A snapshot: shut() may clear the flag right after this returns. Code that changes shared state
// on the strength of it must check again under the table lock, as subscribe() does.
ClientResult<void> ZenohBackend::ensure_connected() const {
  if (!connected_.load(std::memory_order_seq_cst)) return make_err(disconnected());
  return {};
}

// Throws instead of returning an error, unlike the request methods. shut() leaves `runtime_` in
// place, so a closed backend still hands out its handle.
rt::Handle ZenohBackend::runtime_handle() const {
  if (!runtime_) throw std::logic_error("Zenoh runtime accessed after shutdown");
  return runtime_->handle();
}

ClientResult<Bytes> ZenohBackend::get(const std::string& path) const {
  if (auto c = ensure_connected(); !c) return make_err(c.error());
  auto key = literal_resource_key(proxy_, path);
  if (!key) return make_err(key.error());
  // The lambda borrows `key` and this object by reference, so it may run only while this call is
  // waiting for it.
  auto r = run_on_backend_runtime(
      runtime_handle(), [&] { return proxy_query(proxy_, *key, "GET", std::nullopt); }, kRuntimeDropped);
  if (!r) return make_err(to_client_error(r.error()));
  return std::move(r).value();
}

// Shares set_with_reply()'s exchange and drops the reply bytes. A missing reply arrives from there
// as OperationTimeout and is turned back into NoReply, so that set() reports it through
// to_client_error() just as get() does.
ClientResult<void> ZenohBackend::set(const std::string& path, std::span<const std::uint8_t> bytes) const {
  auto r = set_with_reply(path, bytes);
  if (!r && r.error().kind() == ClientError::Kind::OperationTimeout)
    return make_err(to_client_error(ZenohQueryError{ZenohQueryError::Kind::NoReply, {}}));
  if (!r) return make_err(r.error());
  return {};
}

ClientResult<Bytes> ZenohBackend::set_with_reply(const std::string& path, std::span<const std::uint8_t> bytes) const {
  if (auto c = ensure_connected(); !c) return make_err(c.error());
  auto key = literal_resource_key(proxy_, path);
  if (!key) return make_err(key.error());
  const Bytes payload(bytes.begin(), bytes.end());
  auto r = run_on_backend_runtime(
      runtime_handle(), [&] { return proxy_query(proxy_, *key, "SET", payload); }, kRuntimeDropped);
  // A missing reply gets its own kind here, ahead of the general mapping; set() relies on that
  // kind to recognise the case.
  if (!r && r.error().kind == ZenohQueryError::Kind::NoReply) return make_err(ClientError(ClientError::Kind::OperationTimeout));
  if (!r) return make_err(to_client_error(r.error()));
  return std::move(r).value();
}

// Joins the path's existing channel if there is one, otherwise declares a subscriber with no lock
// held and then looks again under the write lock. If two threads subscribe to a new path at once,
// both miss and both declare; the first to get the write lock inserts its entry, and the second
// discards its own declaration and joins the first one's channel.
ClientResult<std::pair<std::uint16_t, rt::broadcast::Receiver<RawSample>>> ZenohBackend::subscribe(
    const std::string& path) const {
  if (auto c = ensure_connected(); !c) return make_err(c.error());
  auto key = literal_resource_key(proxy_, path);
  if (!key) return make_err(key.error());
  // Stream handles send their id here when dropped; nothing reads it, so keep it from filling.
  while (control_rx_.try_recv()) {
  }
  {
    // The receiver is created while the shared lock is held. on_sample() counts receivers under
    // the exclusive lock, so it sees either this receiver or an entry this lookup has not yet
    // reached, and cannot retire a path that is being joined.
    std::shared_lock lk(subs_->mu);
    auto it = subs_->entries.find(path);
    if (it != subs_->entries.end()) {
      // The id belongs to the stream, not to the path, so two subscribers of one path get
      // different ids. It has 16 bits and wraps from 65535 to 0.
      const std::uint16_t id = next_stream_id_.fetch_add(1);
      return std::make_pair(id, it->second.tx.subscribe());
    }
  }
  TOVI_LOG_DEBUG(kTarget, "ZenohBackend: subscribing to '{}' (zenoh key: {})", path, *key);
  auto [tx, rx] = rt::broadcast::channel<RawSample>(kSubscriptionCapacity);
  auto fwd = std::make_shared<Forwarder>();
  // A copy of the sender that also goes into the table entry: both feed one channel, so the
  // handler can send without looking the entry up.
  fwd->tx = tx;
  fwd->path = path;
  fwd->table = subs_;
  fwd->generation = subs_->next_generation.fetch_add(1);
  fwd->runtime = runtime_handle();
  // Samples may arrive before the entry is in the table. They wait in `rx`, which this function
  // holds, so those sends find a receiver and the handler does not try to retire a path not yet
  // listed. The forwarder must be filled in completely before this point.
  auto declared = run_on_backend_runtime(
      runtime_handle(),
      [&] { return proxy_.session->declare_subscriber(*key, [fwd](const zenoh::Sample& s) { fwd->on_sample(s); }); },
      kRuntimeDropped);
  if (!declared)
    return make_err(to_client_error(ZenohQueryError{ZenohQueryError::Kind::Subscribe, declared.error().message}));
  auto sub = std::make_shared<zenoh::Subscriber>(std::move(declared).value());
  const std::uint16_t id = next_stream_id_.fetch_add(1);
  std::unique_lock lk(subs_->mu);
  // Checked again under the lock because shut() clears the flag before it takes the same lock to
  // drain the table. Either the cleared flag is seen here, or the entry goes in before the swap
  // and is drained with the rest; no subscriber is left behind. On this return `lk` is released
  // before `sub` is destroyed, as it was declared later.
  if (!connected_.load()) return make_err(disconnected());
  auto it = subs_->entries.find(path);
  if (it == subs_->entries.end()) {
    subs_->entries.emplace(path, Table::Entry{std::move(tx), std::move(sub), fwd->generation});
    return std::make_pair(id, std::move(rx));
  }
  // Silences the losing declaration first: its samples would duplicate those of the channel joined
  // below.
  fwd->ended.store(true);
  auto joined = it->second.tx.subscribe();
  // Released before the subscriber is dropped, so that undeclaring does not run under a lock that
  // a handler in on_sample() may be waiting for.
  lk.unlock();
  sub.reset();  // the later declaration gives way to the one already in the table
  return std::make_pair(id, std::move(joined));
}

rt::mpsc::Sender<std::uint16_t> ZenohBackend::stream_sender() const { return control_tx_; }

// Counts paths, not streams: three subscribers of one path count as 1.
std::size_t ZenohBackend::subscription_count() const {
  std::shared_lock lk(subs_->mu);
  return subs_->entries.size();
}

void ZenohBackend::close() { shut(); }

// The exchange lets one caller through, so close() followed by the destructor does the work once.
// A second caller returns at once, even while the first is still closing. The flag goes down first
// so that new requests are refused, then the sync task, the subscribers and last the session they
// all use.
void ZenohBackend::shut() {
  if (!connected_.exchange(false, std::memory_order_seq_cst)) return;
  time_sync_task_.abort();
  std::unordered_map<std::string, Table::Entry> drained;
  {
    std::unique_lock lk(subs_->mu);
    // Swapped out so that the subscribers are destroyed after the lock is released; a handler may
    // be waiting for it.
    drained.swap(subs_->entries);
  }
  drained.clear();  // undeclares each subscriber; receivers see their channel closed
  const SessionPtr& s = proxy_.session;
  if (!s) return;
  // When the proxy runs on the shared session, matched by its id, the session stays open for its
  // other users. Only a session this backend has to itself is closed.
  if (auto shared = shared_session_if_open(); shared && shared->zid() == s->zid()) return;
  close_session_within(s, zenoh_lease_ms());
}

namespace {
// Owns copies of what the exchange needs, so it can run on a blocking thread independently of the
// coroutine that spawned it. The offset cell is shared, not copied.
struct SyncJob {
  ZenohProxy proxy;
  std::shared_ptr<std::atomic<std::int64_t>> offset;
  ClientResult<device::TimeSyncResult> operator()() const { return zenoh_time_sync_exchange(proxy, offset); }
};

// One exchange on a blocking thread of the runtime (its waits must not hold a worker). The job
// is made outside the awaited expression: GCC 12 mishandles non-trivial temporaries there.
rt::Task<ClientResult<device::TimeSyncResult>> exchange_on(rt::Handle runtime, ZenohProxy proxy,
                                                           std::shared_ptr<std::atomic<std::int64_t>> offset) {
  SyncJob job{std::move(proxy), std::move(offset)};
  rt::JoinHandle<ClientResult<device::TimeSyncResult>> handle = runtime.spawn_blocking(job);
  auto j = co_await handle;
  // Two layers of failure: the outer result says whether the job ran to its end, and a failure
  // there becomes a protocol error. The inner one is the exchange's own result and is passed on
  // unchanged.
  if (!j) co_return make_err(ClientError::protocol(j.error().to_string()));
  co_return std::move(j).value();
}
}  // namespace

// The first exchange decides whether syncing goes on at all: if it fails, the task ends for good.
// After one success, a later failure is only logged and tried again after `interval`. The loop has
// no exit of its own; shut() ends it by aborting the task.
rt::Task<void> zenoh_auto_time_sync_task(ZenohProxy proxy, std::shared_ptr<std::atomic<std::int64_t>> offset,
                                         rt::Handle runtime, std::chrono::milliseconds interval) {
  auto first = co_await exchange_on(runtime, proxy, offset);
  if (!first) {
    TOVI_LOG_DEBUG(kTarget, "zenoh time-sync unavailable, auto-sync disabled: {}", first.error().to_string());
    co_return;
  }
  TOVI_LOG_DEBUG(kTarget, "zenoh time-sync (initial): offset={}us rtt={}us", first->offset_us, first->rtt_us);
  while (true) {
    co_await rt::sleep(interval);
    auto r = co_await exchange_on(runtime, proxy, offset);
    if (r) {
      TOVI_LOG_DEBUG(kTarget, "zenoh auto time-sync: offset={}us rtt={}us", r->offset_us, r->rtt_us);
    } else {
      // The cast cuts to whole seconds, so an interval of 1500 ms is logged as 1s.
      TOVI_LOG_WARN(kTarget, "zenoh auto time-sync failed (retry in {}s): {}",
                    std::chrono::duration_cast<std::chrono::seconds>(interval).count(), r.error().to_string());
    }
  }
}

}  // namespace tovi_client::zenoh_backend

// ---- the client's backend -----------------------------------------------------------------------

namespace tovi_client::backend {

using tovi_core::make_err;
using zenoh_backend::ZenohBackend;

PublisherCore ClientAccess::raw_publisher_core(RawPublisher::PublishFn publish, std::string path,
                                               std::uint8_t encoding) {
  PublisherCore c;
  c.raw_ = std::move(publish);
  c.raw_path_ = std::move(path);
  c.encoding_ = encoding;
  return c;
}

namespace {

// A publish on a resource key: a copy of the backend's proxy and a handle of its runtime, no
// reference to the backend or the client.
RawPublisher::PublishFn zenoh_publish_fn(const ZenohBackend& b) {
  // The connection is checked when the publisher is made, not on each publish. After a close, a
  // failure therefore shows up as the error of the put or of the runtime call, reported as a
  // protocol error with its text.
  return [proxy = b.proxy(), rt = b.runtime_handle()](const std::string& path,
                                                       std::span<const std::uint8_t> payload) -> ClientResult<void> {
    const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    auto r = zenoh_backend::run_on_backend_runtime(
        rt, [&] { return zenoh_backend::put_resource(proxy, path, bytes); }, "RawPublisher runtime dropped unexpectedly");
    if (!r) return make_err(ClientError::protocol(r.error().to_string()));
    return {};
  };
}

// Adapts ZenohBackend to the ClientBackend interface. Requests are addressed by path alone, so the
// resource records are ignored except in open_publisher(). There is no device session here: the
// session handles are empty, and ending the client means closing the backend.
class ZenohClientBackend final : public ClientBackend {
 public:
  explicit ZenohClientBackend(std::unique_ptr<ZenohBackend> b) : b_(std::move(b)) {}

  BackendKind kind() const noexcept override { return BackendKind::Zenoh; }

  ClientResult<Bytes> get(const capability::ResourceRecord&, const std::string& path) override { return b_->get(path); }
  ClientResult<void> set(const capability::ResourceRecord&, const std::string& path,
                         std::span<const std::uint8_t> value) override {
    return b_->set(path, value);
  }
  ClientResult<Bytes> set_with_reply(const capability::ResourceRecord&, const std::string& path,
                                     std::span<const std::uint8_t> value) override {
    return b_->set_with_reply(path, value);
  }
  ClientResult<stream::StreamHandle> subscribe(const capability::ResourceRecord&, const std::string& path) override {
    auto s = b_->subscribe(path);
    if (!s) return make_err(std::move(s).error());
    // The handle gets the stream's id and receiver, and a sender on which it reports that id when
    // dropped; subscribe() empties that channel.
    return stream::StreamHandle(s->first, std::move(s->second), b_->stream_sender());
  }
  ClientResult<RawPublisher::PublishFn> raw_publisher(const std::string&) override {
    if (auto c = b_->ensure_connected(); !c) return make_err(c.error());
    return zenoh_publish_fn(*b_);
  }
  ClientResult<PublisherCore> open_publisher(const capability::ResourceRecord& rec) override {
    if (auto c = b_->ensure_connected(); !c) return make_err(c.error());
    return ClientAccess::raw_publisher_core(zenoh_publish_fn(*b_), rec.path, static_cast<std::uint8_t>(rec.format));
  }
  // Writes the path and the rate to a fixed resource and returns the rate found in the reply,
  // which the caller should use instead of `hz`.
  ClientResult<std::uint16_t> set_stream_rate(const DeviceClient&, const std::string& stream_path,
                                              std::uint16_t hz) override {
    // Holds a length-prefixed path and a varint rate. "abc" at 300 takes 6 bytes: 1 for the
    // length, 3 for the text, 2 for the rate. A rate takes at most 3 bytes, so a path of up to 60
    // bytes fits at any rate; one that does not fit fails at the ok() check and nothing is sent.
    std::array<std::uint8_t, 64> buf{};
    message::PostcardWriter w(buf);
    w.str(stream_path);
    w.varint(hz);
    if (!w.ok()) return make_err(protocol_error(ProtocolError::serialize()));
    auto reply = b_->set_with_reply("rate/request", w.written());
    if (!reply) return make_err(std::move(reply).error());
    message::PostcardReader rd(*reply);
    const std::uint16_t applied = rd.u16();
    // The reader reports a short or malformed reply only through ok(), so `applied` means nothing
    // until this has passed.
    if (!rd.ok()) return make_err(protocol_error(ProtocolError::deserialize()));
    return applied;
  }
  // Runs the same exchange as the automatic task, but once and on demand; a failure goes to the
  // caller instead of being retried.
  ClientResult<device::TimeSyncResult> sync_time() override {
    if (auto c = b_->ensure_connected(); !c) return make_err(c.error());
    auto proxy = b_->proxy();
    auto cell = b_->time_offset();
    return zenoh_backend::run_on_backend_runtime(
        b_->runtime_handle(), [&] { return zenoh_backend::zenoh_time_sync_exchange(proxy, cell); },
        zenoh_backend::kRuntimeDropped);
  }
  // The connect fetched the capability before the client was built.
  ClientResult<void> negotiate(const DeviceClient&) override { return {}; }

  bool is_connected() const override { return b_->is_connected(); }
  tovi_core::rt::Handle runtime_handle() const override { return b_->runtime_handle(); }
  tovi_core::rt::Handle task_runtime() const override { return b_->runtime_handle(); }
  std::optional<RequestStats> request_stats() const override { return std::nullopt; }
  std::uint64_t session_timeout_ms() const override { return 3000; }
  std::uint16_t heartbeat_interval_ms() const override { return 0; }
  std::uint32_t session_timeout_count() const override { return 0; }
  std::shared_ptr<void> arc_self() const override { return nullptr; }

  std::optional<device::SessionHandle> session_handle() const override { return std::nullopt; }
  std::optional<device::SessionHandle> detach() override { return std::nullopt; }
  // The handle is ignored. Calling this again does nothing more, since shut() acts only once.
  ClientResult<void> end(std::optional<device::SessionHandle>) override {
    b_->close();
    return {};
  }

 private:
  std::unique_ptr<ZenohBackend> b_;
};

}  // namespace

// Takes ownership: destroying the returned object destroys the backend, whose destructor shuts it
// down if end() was not called.
std::unique_ptr<ClientBackend> make_zenoh_client_backend(std::unique_ptr<ZenohBackend> backend) {
  return std::make_unique<ZenohClientBackend>(std::move(backend));
}

}  // namespace tovi_client::backend
