// The bridge: its startup, the query task and the subscription task.
#include "tovi_client/zenoh_bridge/bridge.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>

#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_client/zenoh_bridge/query.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/join_set.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/sync.hpp"
#include "tovi_core/rt/time.hpp"

namespace tovi_client::zenoh_bridge {

namespace rt = tovi_core::rt;
using tovi_core::make_err;
using backend::RawStream;
using namespace std::chrono_literals;

namespace {

// These three names are passed as the target of each log line, so startup, query handling and
// subscription handling can be told apart in the log.
constexpr const char* kBridgeTarget = "tovi_client::zenoh::bridge";
constexpr const char* kQueryTarget = "tovi_client::zenoh::bridge::query";
constexpr const char* kSubsTarget = "tovi_client::zenoh::bridge::subscriptions";

// Applies to each of the three query queues separately: resource, capability and rejection.
constexpr std::size_t kQueueCapacity = 64;
// Upper bound on device reads running at once. While it is reached the query task stops taking
// from the resource queue, so further requests wait there and overflow into the rejection queue.
constexpr std::size_t kMaxGets = 4;
constexpr rt::Duration kFirstRetry = 100ms;
constexpr rt::Duration kMaxRetry = 5s;
// How often a running bridge looks at its device client even when nothing else wakes it.
constexpr rt::Duration kConnectionCheck = 250ms;

// One permit for the whole process, created on first use, so bridge startups run one after
// another.
rt::Semaphore& bridge_startup_lock() {
  static rt::Semaphore lock(1);
  return lock;
}

BridgeError zenoh_error(const zenoh::Error& e) { return BridgeError{BridgeError::Kind::Zenoh, e.message}; }
BridgeError device_error(std::string text) { return BridgeError{BridgeError::Kind::Device, std::move(text)}; }

// A branch that never completes, for a select branch that is switched off.
rt::Task<void> never() {
  // The loop matters: a single sleep would end after a day and complete a branch that is meant to
  // stay off.
  for (;;) co_await rt::sleep(std::chrono::hours(24));
}

// The arrival time is taken in the callback, not at dequeue, so the age given to
// answer_bridge_query includes the time spent waiting in the queue.
struct QueuedQuery {
  zenoh::Query query;
  rt::Instant arrived;
};
using QueryTx = rt::mpsc::Sender<QueuedQuery>;
using QueryRx = rt::mpsc::Receiver<QueuedQuery>;

// The queryable callback: never waits. Its own queue, else the rejection queue, else dropped.
void enqueue_bridge_query(const zenoh::Query& q, QueryTx& own, QueryTx& rejection) {
  // A failed try_send hands the item back in its error, so the same query, with its first arrival
  // time, can be offered to the rejection queue. The query task answers everything from that queue
  // with kBusy.
  auto r = own.try_send(QueuedQuery{q, rt::Clock::now()});
  if (r) return;
  auto again = rejection.try_send(std::move(r.error().value));
  if (again) return;
  TOVI_LOG_DEBUG(kQueryTarget, "Bridge query overload: rejection queue full or closed");
}

// Everything the query task needs, filled by run_bridge_steps. Startup gives up its own reference
// once the task is spawned, so the queues and queryables then live as long as the task.
struct QueryContext {
  zenoh::Queryable resource_queryable;
  zenoh::Queryable capability_queryable;
  BridgeAnswerContext answers;
  QueryRx resource_rx, capability_rx, rejection_rx;
};

void send_reply(const zenoh::Query& q, std::span<const std::uint8_t> bytes) { (void)q.reply(q.key(), bytes); }
void send_refusal(const zenoh::Query& q, std::string_view text) { (void)q.reply_err(text); }

// The read runs on a blocking-pool thread, which answers the query itself as soon as the device
// has: no hop back to the runtime's workers on the way out.
rt::Task<void> bridge_get_task(zenoh::Query q, std::string path, backend::DeviceClient client,
                               rt::watch::Receiver<bool> shutdown, rt::Handle runtime) {
  // Awaiting the job keeps this task in the query task's JoinSet until the read has ended. That is
  // what makes kMaxGets a limit on blocking reads and lets shutdown wait for them.
  auto job = runtime.spawn_blocking([q = std::move(q), path = std::move(path), client = std::move(client),
                                     shutdown = std::move(shutdown)]() mutable {
    // Starts as an error, so an exception from get_raw leaves a failed result and the query still
    // gets a refusal instead of no answer.
    decltype(client.get_raw(path)) read = make_err(ClientError(ClientError::Kind::Disconnected));
    try {
      read = client.get_raw(path);
    } catch (const std::exception&) {
    }
    // Looked at after the read: a shutdown that began meanwhile takes priority, and even a
    // successful result is answered with kStopping.
    if (shutdown.borrow()) {
      send_refusal(q, kStopping);
    } else if (!read) {
      send_refusal(q, kRequestFailed);
    } else {
      send_reply(q, *read);
    }
  });
  (void)co_await job;
}

// Runs until shutdown is set. Each round waits for one event from five sources, handles it and
// builds fresh branches for the next round; after the loop, waiting queries are refused and
// running reads are awaited.
rt::Task<void> serve_bridge_queries(std::shared_ptr<QueryContext> ctx, backend::DeviceClient client,
                                    rt::watch::Receiver<bool> shutdown, rt::Handle runtime) {
  rt::JoinSet<void> gets;
  // A queue that reports its end is marked closed here. Without the mark its recv would complete
  // again at once in each round and the loop would spin.
  bool open[3] = {true, true, true};  // rejection, capability, resource
  QueryRx* queues[3] = {&ctx->rejection_rx, &ctx->capability_rx, &ctx->resource_rx};
  // The lambda is a named local because its coroutine reads the captures through the closure
  // object, which must outlive the task. Only index 2, the resource queue, is held back by the
  // read limit, so capability queries and rejections are still served while four reads run.
  auto recv = [&](int i) -> rt::Task<std::optional<QueuedQuery>> {
    if (!open[i] || (i == 2 && gets.len() >= kMaxGets)) {
      co_await never();
      co_return std::nullopt;
    }
    co_return co_await queues[i]->recv();
  };
  // Switched off while the set is empty, since there is no task to wait for. Collecting finished
  // reads also lowers gets.len(), which reopens the resource branch.
  auto join_one = [&]() -> rt::Task<std::optional<tovi_core::Result<void, rt::JoinError>>> {
    if (gets.empty()) {
      co_await never();
      co_return std::nullopt;
    }
    co_return co_await gets.join_next();
  };
  // Drop, Page and Refuse are settled right here; only Read needs the device and becomes a task.
  // The query is moved into that task, so the item must not be used afterwards.
  auto answer = [&](QueuedQuery& item) {
    const auto a = answer_bridge_query(ctx->answers, item.query.key(), item.query.parameters(),
                                       item.query.has_payload(), rt::Clock::now() - item.arrived);
    switch (a.kind) {
      case BridgeAnswer::Kind::Drop: break;
      case BridgeAnswer::Kind::Page: send_reply(item.query, a.page); break;
      case BridgeAnswer::Kind::Refuse: send_refusal(item.query, a.text); break;
      case BridgeAnswer::Kind::Read:
        gets.spawn(runtime, bridge_get_task(std::move(item.query), a.path, client, shutdown, runtime));
        break;
    }
  };
  while (!shutdown.borrow()) {
    auto joined = join_one();
    auto rejected = recv(0), capability = recv(1), resource = recv(2);
    auto r = co_await rt::select_fair(shutdown.changed(), std::move(joined), std::move(rejected), std::move(capability),
                                      std::move(resource));
    if (r.index() == 0) break;
    if (r.index() == 1) {
      auto& done = std::get<1>(r);
      if (done && !*done) TOVI_LOG_WARN(kQueryTarget, "Bridge GET task failed: {}", done->error().to_string());
      continue;
    }
    // Select branches 2, 3 and 4 become queue indexes 0, 1 and 2, matching the order of open and
    // queues. Changing the order of the select arguments means changing this mapping too.
    const int i = static_cast<int>(r.index()) - 2;
    std::optional<QueuedQuery> item = i == 0 ? std::move(std::get<2>(r)) : i == 1 ? std::move(std::get<3>(r)) : std::move(std::get<4>(r));
    if (!item) {
      open[i] = false;
      continue;
    }
    if (i == 0) send_refusal(item->query, kBusy);
    else answer(*item);
  }
  // The order counts: undeclare both queryables, close all three queues, then drain them. Closing
  // first makes a late callback's try_send fail; if a queue were drained while still open, a query
  // could slip in afterwards and wait for an answer nobody sends.
  ctx->resource_queryable.undeclare();
  ctx->capability_queryable.undeclare();
  for (QueryRx* q : {&ctx->resource_rx, &ctx->capability_rx, &ctx->rejection_rx}) q->close();
  for (QueryRx* q : {&ctx->resource_rx, &ctx->capability_rx, &ctx->rejection_rx})
    for (auto item = q->try_recv(); item; item = q->try_recv()) send_refusal(item->query, kStopping);
  // Reads already started are not aborted. Each sees the shutdown flag when its read returns and
  // refuses its own query.
  while (auto done = co_await gets.join_next())
    if (!*done) TOVI_LOG_WARN(kQueryTarget, "Bridge GET shutdown: {}", done->error().to_string());
}

// One subscribable resource, owned by the subscription task.
struct BridgePublication {
  std::string path;
  // Shared with the forwarding task, which publishes through it while this record may be moved
  // within its vector.
  std::shared_ptr<zenoh::Publisher> publisher;
  zenoh::MatchingListener listener;
  // Set by the matching listener and by an ending forwarding task, cleared by the subscription
  // loop. It starts true so that the first pass checks each publication without waiting for a
  // listener event.
  std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(true);
  std::optional<rt::JoinHandle<void>> forwarding;
  // The wait before the next attempt, doubled each time one is scheduled: 100, 200, 400, 800,
  // 1600, 3200 and then 5000 ms, where kMaxRetry caps it.
  rt::Duration retry_delay = kFirstRetry;
  // Empty means no attempt is scheduled. A time that has passed makes the next pass look at this
  // publication again.
  std::optional<rt::Instant> retry_at;
  bool last_matching = false;
  // Set after an error that is not worth retrying. It blocks new attempts until the matching
  // status changes, that is, until subscribers go away or come back.
  bool failed = false;
};

// Separates conditions that may pass, such as timeouts, lost connections or missing data, from
// lasting ones. Session errors count as passing only when the session is not established or its
// heartbeat timed out; kinds not listed end the attempts.
bool is_retried(const ClientError& e) {
  using K = ClientError::Kind;
  switch (e.kind()) {
    case K::Transport:
    case K::ConnectionTimeout:
    case K::OperationTimeout:
    case K::Disconnected:
    case K::NoData:
    case K::ClockJump:
    case K::Lagged: return true;
    case K::Session:
      return e.session_error().kind == SessionError::Kind::NotEstablished ||
             e.session_error().kind == SessionError::Kind::HeartbeatTimeout;
    default: return false;
  }
}

rt::Duration doubled(rt::Duration d) { return std::min<rt::Duration>(2 * d, kMaxRetry); }

// A status that cannot be read counts as no subscriber, so the caller stops forwarding instead of
// publishing on a guess.
bool matching_now(const BridgePublication& p) {
  auto m = p.publisher->matching_status();
  if (!m) {
    TOVI_LOG_DEBUG(kSubsTarget, "Bridge matching {} failed: {}", p.path, m.error().message);
    return false;
  }
  return *m;
}

// Copies samples from one device stream to one publisher. A receive error other than Disconnected
// is skipped and the stream goes on; a disconnect or a failed put ends the task, and the
// subscription loop decides whether to open a new stream.
rt::Task<void> forward_bridge_stream(RawStream stream, std::shared_ptr<zenoh::Publisher> publisher,
                                     std::shared_ptr<std::atomic<bool>> changed, std::shared_ptr<rt::Notify> wake) {
  for (;;) {
    auto sample = co_await stream.recv_async();
    if (!sample) {
      if (sample.error().kind() == ClientError::Kind::Disconnected) break;
      continue;
    }
    auto put = publisher->put(std::span<const std::uint8_t>(**sample));
    if (!put) {
      TOVI_LOG_WARN(kSubsTarget, "Bridge publish {} failed: {}", publisher->key(), put.error().message);
      break;
    }
    // A stream with samples always at hand would otherwise keep its worker thread from other
    // tasks.
    co_await rt::yield_now();
  }
  // The flag is set before the wake-up, so the pass it triggers finds it. This task may not count
  // as finished yet at that moment; each later pass checks is_finished again, at the latest after
  // the kConnectionCheck sleep.
  changed->store(true);
  wake->notify_one();
}

// Owned by the subscription task, which takes it apart step by step at shutdown. The client is
// optional so that it can be released at a set point, before the query task is told to stop.
struct SubscriptionState {
  zenoh_backend::SessionPtr session;
  std::string sn;
  std::vector<BridgePublication> publications;
  std::shared_ptr<rt::Notify> wake;
  std::optional<backend::DeviceClient> client;
  rt::watch::Receiver<bool> shutdown_rx;
  rt::watch::Sender<bool> shutdown_tx;
  zenoh::LivelinessToken token;
  rt::oneshot::Sender<tovi_core::Result<void, BridgeError>> ready;
  rt::JoinHandle<void> query_task;
};

using Establish = rt::JoinHandle<ClientResult<RawStream>>;

// Announces the device as online, reports readiness, then keeps a device stream open for each
// publication that has a subscriber. A pass over the publications alternates with a wait; shutdown
// or a lost device ends the loop.
rt::Task<void> run_bridge_subscriptions(std::shared_ptr<SubscriptionState> st, rt::Handle runtime) {
  const std::string status = zenoh_backend::status_key(st->sn);
  // On failure the error goes to the waiting startup and the shutdown flag is raised. The loop
  // below then ends on its first check, and the normal shutdown steps still run.
  if (auto online = st->session->put(status, "online"); !online) {
    (void)st->ready.send(make_err(zenoh_error(online.error())));
    st->shutdown_tx.send_replace(true);
  } else {
    (void)st->ready.send({});
  }
  // At most one subscription is being opened at a time, for the publication at index establishing.
  // The index is meaningful only while establish is set, and stays valid because the vector does
  // not change size inside the loop.
  std::optional<Establish> establish;
  std::size_t establishing = 0;
  auto& pubs = st->publications;

  auto handle_established = [&](tovi_core::Result<ClientResult<RawStream>, rt::JoinError> result) {
    BridgePublication& p = pubs[establishing];
    establish.reset();
    // Read afresh because the last subscriber may have left while the blocking call ran.
    p.last_matching = matching_now(p);
    if (!result) {
      TOVI_LOG_WARN(kSubsTarget, "Bridge SUB {} task failed: {}", p.path, result.error().to_string());
      p.failed = true;
      return;
    }
    if (!*result) {
      const ClientError& e = result->error();
      // With no subscriber left, even a passing error schedules nothing. The failed mark set here
      // is cleared when a later pass sees the matching status change.
      if (!p.last_matching || !is_retried(e)) {
        TOVI_LOG_WARN(kSubsTarget, "Bridge SUB {} failed: {}", p.path, e.to_string());
        p.failed = true;
      } else {
        TOVI_LOG_DEBUG(kSubsTarget, "Bridge SUB {} will retry: {}", p.path, e.to_string());
        p.retry_at = rt::Clock::now() + p.retry_delay;
        p.retry_delay = doubled(p.retry_delay);
      }
      return;
    }
    if (!p.last_matching || st->shutdown_rx.borrow()) return;  // the stream is dropped here
    TOVI_LOG_DEBUG(kSubsTarget, "Bridge forwarding {}", p.path);
    // A successful opening resets the delay, so it grows over failed openings in a row and not
    // over the lifetime of the publication.
    p.retry_delay = kFirstRetry;
    p.forwarding = runtime.spawn(forward_bridge_stream(std::move(*result).value(), p.publisher, p.changed, st->wake));
  };

  for (;;) {
    if (st->shutdown_rx.borrow() || !st->client->is_connected()) break;
    const rt::Instant now = rt::Clock::now();
    for (std::size_t i = 0; i < pubs.size(); ++i) {
      // Gives other tasks a turn at indexes 0, 16, 32 and so on, so a device with many resources
      // does not hold the worker for a whole pass.
      if (i % 16 == 0) co_await rt::yield_now();
      BridgePublication& p = pubs[i];
      // Cleared before the matching status is read. A change that arrives after this line sets the
      // flag again and is handled in the next pass; clearing it after the read could lose that
      // change.
      const bool c = p.changed->exchange(false);
      const bool f = p.forwarding && p.forwarding->is_finished();
      const bool d = p.retry_at && *p.retry_at <= now;
      // Without a change, a finished forwarder or a due retry there is nothing to decide, which
      // saves asking for the matching status on each pass.
      if (!c && !f && !d) continue;
      const bool m = matching_now(p);
      // A change in matching starts over: an earlier final error is forgotten and the delay goes
      // back to 100 ms.
      if (m != p.last_matching) {
        p.failed = false;
        p.retry_delay = kFirstRetry;
      }
      p.last_matching = m;
      TOVI_LOG_DEBUG(kSubsTarget, "Bridge matching {}: {}", p.path, m);
      // Without a subscriber the retry is cancelled and the forwarder aborted. Awaiting it
      // afterwards makes sure the old task has ended before a later pass can open a new stream for
      // the same path.
      if (!m) {
        p.retry_at.reset();
        if (p.forwarding) {
          auto fwd = std::move(*p.forwarding);
          p.forwarding.reset();
          fwd.abort();
          (void)co_await fwd;
        }
        continue;
      }
      // The forwarder ended by itself, so reopening is put off. With a delay of 100 ms, retry_at
      // becomes now + 100 ms and the check below leaves the publication alone until then.
      if (f) {
        auto fwd = std::move(*p.forwarding);
        p.forwarding.reset();
        (void)co_await fwd;
        p.retry_at = now + p.retry_delay;
        p.retry_delay = doubled(p.retry_delay);
      }
      if (!p.failed && !p.forwarding && !(establish && establishing == i)) {
        if (p.retry_at && *p.retry_at > now) {
        } else if (establish) {
          // Another publication is being opened. Its flag was already cleared above, so this one
          // would be forgotten without a retry time; being due now, it is looked at again in the
          // next pass.
          p.retry_at = now;
        } else {
          p.retry_at.reset();
          establishing = i;
          // The job gets its own copies of the client and the path, so it does not depend on this
          // record while it runs on a blocking thread.
          establish = runtime.spawn_blocking([client = *st->client, path = p.path] { return client.subscribe_raw(path); });
          TOVI_LOG_DEBUG(kSubsTarget, "Bridge establishing subscription {}", p.path);
        }
      }
    }
    // The earliest scheduled retry decides how long the timer branch below sleeps.
    std::optional<rt::Instant> earliest;
    for (auto& p : pubs)
      if (p.retry_at && (!earliest || *p.retry_at < *earliest)) earliest = p.retry_at;

    // Off while a subscription is being opened: publications waiting their turn are already due,
    // so the timer would fire at once, round after round. The end of the opening wakes the loop
    // instead.
    auto timer = [&]() -> rt::Task<void> {
      if (establish || !earliest) co_await never();
      else co_await rt::sleep_until(*earliest);
    };
    auto established = [&]() -> rt::Task<std::optional<tovi_core::Result<ClientResult<RawStream>, rt::JoinError>>> {
      if (!establish) {
        co_await never();
        co_return std::nullopt;
      }
      co_return co_await *establish;
    };
    auto timer_branch = timer();
    auto established_branch = established();
    // Only shutdown and a finished opening need handling of their own. A wake-up, the timer or the
    // periodic sleep simply leads to the next pass, which also checks that the device is still
    // connected.
    auto r = co_await rt::select_fair(st->shutdown_rx.changed(), st->wake->notified(), std::move(timer_branch),
                                      std::move(established_branch), rt::sleep(kConnectionCheck));
    if (r.index() == 0) break;
    if (r.index() == 3) handle_established(std::move(*std::get<3>(r)));
  }

  // Shutdown, in this order.
  for (auto& p : pubs)
    if (p.forwarding) p.forwarding->abort();
  // All forwarders were told to stop before the first one is awaited, so they wind down together
  // rather than one by one.
  for (auto& p : pubs)
    if (p.forwarding) (void)co_await *p.forwarding;
  // The blocking job is waited for, not aborted; it holds its own copy of the client until it
  // returns.
  if (establish) (void)co_await *establish;  // an opened stream is dropped with the result
  establish.reset();
  pubs.clear();
  st->client.reset();
  // Needed when the loop ended because the device was lost: nobody has raised the flag then, and
  // waiting for the query task would not end.
  st->shutdown_tx.send_replace(true);
  if (auto q = co_await st->query_task; !q)
    TOVI_LOG_WARN(kBridgeTarget, "Bridge query task for {} failed during shutdown: {}", st->sn, q.error().to_string());
  // The token and the offline status come last, after the query task has answered or refused what
  // it held.
  st->token.undeclare();
  (void)st->session->put(status, "offline");
}

// Sets bridge_shutdown unless disarmed: a startup that fails or is abandoned after the tasks were
// spawned stops them.
struct StopUnlessStarted {
  rt::watch::Sender<bool> tx;
  bool armed = true;
  ~StopUnlessStarted() {
    if (armed) tx.send_replace(true);
  }
};

// Steps 2 to 13 (the permit is held by the caller).
rt::Task<tovi_core::Result<BridgeHandle, BridgeError>> run_bridge_steps(std::vector<std::uint8_t> snapshot,
                                                                         backend::DeviceClient client,
                                                                         zenoh_backend::SessionPtr session,
                                                                         rt::Handle runtime) {
  // The cleaned serial number becomes a segment of each key of this bridge, so one that is still
  // not a literal segment stops the startup.
  const std::string sn = zenoh_backend::sanitize_key_segment(client.client_serial_number());
  const std::string prefix = fmt::format("tovi/{}/", sn);
  if (!zenoh_backend::is_literal_segment(sn))
    co_return make_err(device_error(fmt::format("Cannot share this device: serial number '{}' is not a key segment",
                                                client.client_serial_number())));
  const std::vector<capability::ResourceRecord> resources = client.resource_list();
  auto [shutdown_tx, shutdown_rx] = rt::watch::channel<bool>(false);
  StopUnlessStarted stop_guard{shutdown_tx};

  // Done before anything is declared on the session, so a device whose capability exceeds the
  // limits is turned down without having appeared there.
  auto pages = encode_capability_pages(snapshot);
  if (!pages) co_return make_err(device_error(pages.error()));

  auto ctx = std::make_shared<QueryContext>();
  ctx->answers.prefix = prefix;
  ctx->answers.pages = std::move(pages).value();
  // Each queryable has a queue of its own, so a flood of resource queries cannot fill the
  // capability queue. Both share the rejection queue as overflow.
  auto [resource_tx, resource_rx] = rt::mpsc::channel<QueuedQuery>(kQueueCapacity);
  auto [capability_tx, capability_rx] = rt::mpsc::channel<QueuedQuery>(kQueueCapacity);
  auto [rejection_tx, rejection_rx] = rt::mpsc::channel<QueuedQuery>(kQueueCapacity);
  ctx->resource_rx = std::move(resource_rx);
  ctx->capability_rx = std::move(capability_rx);
  ctx->rejection_rx = std::move(rejection_rx);

  // The callback can run as soon as this returns. Queries that come before the query task exists
  // wait in the queue.
  auto rq = session->declare_queryable(
      prefix + "**", [own = resource_tx, rej = rejection_tx](const zenoh::Query& q) mutable {
        enqueue_bridge_query(q, own, rej);
      });
  if (!rq) co_return make_err(zenoh_error(rq.error()));
  ctx->resource_queryable = std::move(rq).value();
  co_await rt::yield_now();
  // A separate queryable is needed because Zenoh wildcards do not match a key segment that starts
  // with '@'.
  auto cq = session->declare_queryable(
      prefix + "@capability", [own = capability_tx, rej = rejection_tx](const zenoh::Query& q) mutable {
        enqueue_bridge_query(q, own, rej);
      });
  if (!cq) co_return make_err(zenoh_error(cq.error()));
  ctx->capability_queryable = std::move(cq).value();
  co_await rt::yield_now();

  // Filled while queries may already be queued, which works because ctx is not read before the
  // query task is spawned. Leading slashes are removed, so "/motor/speed" is stored as
  // "motor/speed"; of two equal paths the later one stays.
  for (auto& r : resources) {
    std::string_view p = r.path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    ctx->answers.resources.insert_or_assign(std::string(p), r);
  }

  // One signal serves all publications; the changed flag of each tells the loop which one to look
  // at.
  auto wake = std::make_shared<rt::Notify>();
  std::vector<BridgePublication> publications;
  for (auto& r : resources) {
    if (!r.can_sub()) continue;
    const std::string key = zenoh_backend::resource_key(sn, r.path);
    // One unusable path fails the whole startup; the resource is not just left out.
    if (auto bad = zenoh_backend::literal_key_error(key))
      co_return make_err(device_error(fmt::format("Cannot share this device: {}", *bad)));
    auto pub = session->declare_publisher(key, zenoh::PublisherOptions{true});
    if (!pub) co_return make_err(zenoh_error(pub.error()));
    BridgePublication p;
    p.path = r.path;
    p.publisher = std::make_shared<zenoh::Publisher>(std::move(pub).value());
    auto listener = p.publisher->declare_matching_listener([changed = p.changed, wake](bool) {
      changed->store(true);
      wake->notify_one();
    });
    if (!listener) co_return make_err(zenoh_error(listener.error()));
    p.listener = std::move(listener).value();
    publications.push_back(std::move(p));
    if (publications.size() % 16 == 0) co_await rt::yield_now();
  }
  // Counted now because the vector is moved into the task state before the log line that needs the
  // number.
  const std::size_t publication_count = publications.size();

  // Declared after the queryables and publishers, so whoever sees the device as alive finds them
  // in place.
  auto token = session->declare_liveliness_token(zenoh_backend::alive_key(sn));
  if (!token) co_return make_err(zenoh_error(token.error()));
  co_await rt::yield_now();

  auto query_task = runtime.spawn(serve_bridge_queries(ctx, client, shutdown_rx, runtime));
  ctx.reset();

  auto [ready_tx, ready_rx] = rt::oneshot::channel<tovi_core::Result<void, BridgeError>>();
  auto st = std::make_shared<SubscriptionState>(SubscriptionState{session, sn, std::move(publications), wake, client,
                                                                   shutdown_rx, shutdown_tx, std::move(token).value(),
                                                                   std::move(ready_tx), std::move(query_task)});
  auto subscriptions = runtime.spawn(run_bridge_subscriptions(std::move(st), runtime));

  // Startup counts as done only once the subscription task has published the online status. An
  // outer error means the sender ended without a report; an inner one is the task's own failure.
  auto ready = co_await ready_rx.recv();
  if (!ready) co_return make_err(device_error(fmt::format("Bridge readiness: {}", ready.error().to_string())));
  if (!*ready) co_return make_err(ready->error());
  TOVI_LOG_INFO(kBridgeTarget,
                "Bridge started: {} resources, 2 queryables, {} subscribable resources, 2 management tasks",
                resources.size(), publication_count);
  // From here on the returned handle is in charge of stopping. It holds only the subscription
  // task, which in turn waits for the query task.
  stop_guard.armed = false;
  co_return BridgeHandle(sn, shutdown_tx, std::move(subscriptions));
}

rt::Task<tovi_core::Result<BridgeHandle, BridgeError>> run_bridge(std::vector<std::uint8_t> snapshot,
                                                                   backend::DeviceClient client,
                                                                   zenoh_backend::SessionPtr session) {
  // The permit is held until this coroutine ends, whichever way it ends. The timeout covers the
  // steps alone, so time spent waiting for another startup does not count against it.
  auto permit = co_await bridge_startup_lock().acquire();
  if (!permit) co_return make_err(device_error("Bridge startup lock closed"));
  const rt::Handle runtime = rt::Handle::current();
  auto steps = run_bridge_steps(std::move(snapshot), std::move(client), std::move(session), runtime);
  auto r = co_await rt::timeout(kBridgeStartupTimeout, std::move(steps));
  if (!r) co_return make_err(device_error(fmt::format("Bridge readiness: {}", r.error().to_string())));
  co_return std::move(r).value();
}

// Completes when recv does, whatever its result is.
rt::Task<void> cancelled(CancelReceiver cancel) { (void)co_await cancel.recv(); }

}  // namespace

// The outcome is stored on the first call, so a repeated call returns it instead of awaiting a
// join handle that has already been used.
tovi_core::rt::Task<tovi_core::Result<void, tovi_core::rt::JoinError>> BridgeHandle::stop() {
  request_stop();
  if (!outcome_) outcome_ = co_await subscriptions_;
  co_return *outcome_;
}

// For callers that cannot await: it blocks the thread until the task has ended, and shares the
// stored outcome with stop.
tovi_core::Result<void, tovi_core::rt::JoinError> BridgeHandle::stop_blocking() {
  request_stop();
  if (!outcome_) outcome_ = subscriptions_.join_blocking();
  return *outcome_;
}

// Only raises the flag, which both tasks watch, and does not wait. Calling it again sets the same
// value.
void BridgeHandle::request_stop() { shutdown_.send_replace(true); }

// Races the startup against cancellation. When cancellation wins, the startup is abandoned
// wherever it was waiting, and the guard in run_bridge_steps stops tasks it had already spawned.
rt::Task<tovi_core::Result<BridgeHandle, BridgeError>> start_bridge(std::vector<std::uint8_t> capability_snapshot,
                                                                     backend::DeviceClient client,
                                                                     zenoh_backend::SessionPtr session,
                                                                     CancelReceiver cancel) {
  auto cancel_branch = cancelled(std::move(cancel));
  auto startup = run_bridge(std::move(capability_snapshot), std::move(client), std::move(session));
  auto r = co_await rt::select_fair(std::move(cancel_branch), std::move(startup));
  if (r.index() == 0) co_return make_err(device_error(std::string(kBridgeStartupCancelled)));
  co_return std::move(std::get<1>(r));
}

}  // namespace tovi_client::zenoh_bridge
