// Sharing a device between local processes: "@node" tokens, the bridge watchers, and the
// take-over and grace-period threads that run when a bridge goes away.
#include "tovi_sdk/manager/takeover.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <random>
#include <thread>

#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_client/zenoh_bridge/watch.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace tovi_sdk::manager {

using device::log_text;
namespace rt = tovi_core::rt;
namespace zb = tovi_client::zenoh_backend;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kNodeTokenBudget = std::chrono::seconds(5);
constexpr auto kQueryTimeout = std::chrono::seconds(2);
constexpr auto kGracePeriod = std::chrono::seconds(2);
// How long a failed take-over looks for the bridge another process started instead.
constexpr auto kFollowWait = std::chrono::seconds(10);
constexpr auto kFollowPoll = std::chrono::milliseconds(250);
constexpr int kClaimAttempts = 8;

std::string seconds_text(std::chrono::milliseconds d) {
  return tovi_core::text::debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

// ---- ranks and waits ----

std::uint32_t rank_of(std::vector<std::uint32_t> priorities, std::uint32_t own) {
  std::sort(priorities.begin(), priorities.end());
  auto it = std::find(priorities.begin(), priorities.end(), own);
  if (it == priorities.end()) return 0;
  return static_cast<std::uint32_t>(it - priorities.begin());
}

std::chrono::milliseconds takeover_wait(std::uint32_t rank, std::uint64_t offset_ms, std::uint64_t jitter_ms) {
  return std::chrono::milliseconds(std::uint64_t{rank} * 2000 + offset_ms + jitter_ms + 1000);
}

std::uint64_t takeover_jitter_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  return static_cast<std::uint64_t>(nanos) % 500;
}

std::uint64_t takeover_offset_ms(const DeviceClient& client) {
  switch (client.backend_kind()) {
    case tovi_client::backend::BackendKind::Zenoh: return 3000;
    case tovi_client::backend::BackendKind::CppNative: return 0;
    default: return client.session_timeout_ms();
  }
}

// ---- queries ----

namespace {
// The sample keys of one liveliness query on `key_expr`, gathered until the query ends, `enough`
// holds for them, or `cancel` is set (then the query's later replies go nowhere). None when the
// query could not be sent.
std::optional<std::vector<std::string>> liveliness_keys(const zb::SessionPtr& session, const std::string& key_expr,
                                                        const std::function<bool(const std::string&)>& enough,
                                                        const std::atomic<bool>* cancel) {
  struct Gathered {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> keys;
    bool done = false, enough = false;
  };
  auto g = std::make_shared<Gathered>();
  auto r = session->liveliness_get(
      key_expr, kQueryTimeout,
      [g, enough](const tovi_client::zenoh::Reply& reply) {
        if (!reply.ok()) return;
        std::lock_guard lk(g->mu);
        g->keys.push_back(reply.sample().key);
        if (enough && enough(g->keys.back())) g->enough = true;
        g->cv.notify_all();
      },
      [g] {
        std::lock_guard lk(g->mu);
        g->done = true;
        g->cv.notify_all();
      });
  if (!r) return std::nullopt;
  const auto until = Clock::now() + kQueryTimeout + std::chrono::seconds(1);
  std::unique_lock lk(g->mu);
  while (!g->done && !g->enough && Clock::now() < until) {
    if (cancel != nullptr && cancel->load()) break;
    // A cancel is a plain flag: it is looked at every 20 ms.
    const auto step = cancel != nullptr ? std::min(until, Clock::now() + std::chrono::milliseconds(20)) : until;
    g->cv.wait_until(lk, step);
  }
  return g->keys;
}
}  // namespace

std::optional<std::vector<std::uint32_t>> node_priorities(const zb::SessionPtr& session, const std::string& key,
                                                          const std::atomic<bool>* cancel) {
  auto keys = liveliness_keys(session, zb::node_wildcard_key(key), {}, cancel);
  if (!keys) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const auto& k : *keys) {
    if (auto n = zb::parse_node_key(k)) out.push_back(*n);
  }
  return out;
}

bool alive_on(const zb::SessionPtr& session, const std::string& key, const std::atomic<bool>* cancel) {
  const std::string alive_key = zb::alive_key(key);
  auto is_alive = [alive_key](const std::string& k) { return k == alive_key; };
  auto keys = liveliness_keys(session, alive_key, is_alive, cancel);
  return keys && std::any_of(keys->begin(), keys->end(), is_alive);
}

std::optional<NodeToken> claim_node_priority(const zb::SessionPtr& session, const std::string& key,
                                             std::chrono::milliseconds budget) {
  const auto until = Clock::now() + budget;
  std::mt19937 random(std::random_device{}());
  std::optional<NodeToken> last;
  for (int attempt = 0; attempt < kClaimAttempts && Clock::now() < until; ++attempt) {
    auto seen = node_priorities(session, key);
    if (!seen) return std::nullopt;
    const std::uint32_t largest = seen->empty() ? 0 : *std::max_element(seen->begin(), seen->end());
    const std::uint32_t priority = largest + 1;
    auto token = session->declare_liveliness_token(zb::node_key(key, priority));
    if (!token) {
      TOVI_LOG_WARN(kManagerTarget, "Failed to declare @node token: {}", token.error().message);
      return std::nullopt;
    }
    last = NodeToken{std::make_shared<tovi_client::zenoh::LivelinessToken>(std::move(*token)), priority};
    // Two processes that looked at the same moment picked the same number: each one that sees
    // the other withdraws and picks again after a random pause, so that ranks stay unique.
    auto check = node_priorities(session, key);
    if (!check || std::count(check->begin(), check->end(), priority) <= 1) return last;
    TOVI_LOG_DEBUG(kManagerTarget, "@node priority {} of {} is taken by another process as well; picking again",
                   priority, log_text(key));
    last.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(random)));
  }
  return last;
}

// ---- the manager's side ----

// Set by a user's disconnect of the name; the waits of a take-over end early once it is set,
// and so do its queries and its reconnect (which look at `flag`).
struct SdkManager::TakeoverCancel {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::atomic<bool> flag{false};
  void cancel() {
    std::lock_guard lk(mu);
    cancelled = true;
    flag.store(true);
    cv.notify_all();
  }
  bool is_cancelled() {
    std::lock_guard lk(mu);
    return cancelled;
  }
  // Sleeps for `d`; true when cancelled meanwhile.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return cancelled; });
  }
};

struct SdkManager::TakeoverContext {
  std::string name;
  std::string serial;
  std::string key;
  std::uint32_t priority = 1;
  std::uint64_t offset_ms = 0;
  std::optional<DeviceClient> expected;
  std::shared_ptr<std::atomic<bool>> in_progress = std::make_shared<std::atomic<bool>>(false);
};

// The watcher task's handle, filled in once the watcher runs; stopping it first makes a watcher
// that starts later stop at once.
struct SdkManager::WatcherSlot {
  std::shared_ptr<TakeoverContext> ctx;
  std::mutex mu;
  std::optional<rt::JoinHandle<void>> task;
  bool stopped = false;
  void set(rt::JoinHandle<void> h) {
    std::lock_guard lk(mu);
    if (stopped) h.abort();
    else task = std::move(h);
  }
  void stop() {
    std::lock_guard lk(mu);
    stopped = true;
    if (task) task->abort();
    ctx.reset();
  }
};

std::uint32_t SdkManager::declare_node_token(const std::string& name, const DeviceClient& client) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    std::optional<NodeToken> token;
  };
  auto out = std::make_shared<Outcome>();
  const std::string key = zb::sanitize_key_segment(client.client_serial_number());
  auto job = [out, key, name] {
    std::optional<NodeToken> token;
    auto session = zb::shared_session();
    if (!session) {
      TOVI_LOG_ERROR(kManagerTarget, "Failed to get Zenoh session for @node token: {}", session.error().to_string());
    } else {
      token = claim_node_priority(*session, key, kNodeTokenBudget - std::chrono::milliseconds(500));
    }
    if (token) TOVI_LOG_INFO(kManagerTarget, "[{}] Declared @node token (priority={})", log_text(name), token->priority);
    std::lock_guard lk(out->mu);
    if (!out->abandoned) out->token = std::move(token);  // else withdrawn here, unused
    out->done = true;
    out->cv.notify_all();
  };
  try {
    client.runtime_handle().spawn_blocking(std::move(job)).detach();
  } catch (...) {
    return 1;
  }
  std::optional<NodeToken> token;
  {
    std::unique_lock lk(out->mu);
    out->cv.wait_for(lk, kNodeTokenBudget, [&] { return out->done; });
    out->abandoned = true;
    token = std::move(out->token);
  }
  if (!token) return 1;
  const std::uint32_t priority = token->priority;
  std::optional<NodeToken> replaced;  // withdrawn after the lock
  {
    std::lock_guard lk(tokens_mu_);
    auto [it, fresh] = node_tokens_.try_emplace(name, *token);
    if (!fresh) {
      replaced = std::move(it->second);
      it->second = std::move(*token);
    }
  }
  return priority;
}

std::optional<std::uint32_t> SdkManager::node_priority(const std::string& name) const {
  std::lock_guard lk(tokens_mu_);
  auto it = node_tokens_.find(name);
  if (it == node_tokens_.end()) return std::nullopt;
  return it->second.priority;
}

bool SdkManager::has_watcher(const std::string& name) const {
  std::lock_guard lk(watchers_mu_);
  return watchers_.count(name) != 0;
}

void SdkManager::start_bridge_watcher(const std::string& name, const DeviceClient& client, std::uint32_t priority) {
  start_watcher(name, client, priority);
}

void SdkManager::start_disconnect_watcher(const std::string& name, const DeviceClient& client) {
  start_watcher(name, client, std::nullopt);
}

void SdkManager::start_watcher(const std::string& name, const DeviceClient& client,
                               std::optional<std::uint32_t> priority) {
  auto slot = std::make_shared<WatcherSlot>();
  slot->ctx = std::make_shared<TakeoverContext>();
  TakeoverContext& ctx = *slot->ctx;
  ctx.name = name;
  ctx.serial = client.client_serial_number();
  ctx.key = zb::sanitize_key_segment(ctx.serial);
  ctx.priority = priority.value_or(1);
  ctx.offset_ms = takeover_offset_ms(client);
  ctx.expected = client;
  // Taken before the slot is published: from then on a disconnect may stop it (which drops the
  // context) on another thread.
  std::weak_ptr<TakeoverContext> weak = slot->ctx;
  const std::string serial = ctx.serial;
  const std::uint32_t p = ctx.priority;
  std::shared_ptr<WatcherSlot> replaced;
  {
    std::lock_guard lk(watchers_mu_);
    auto& entry = watchers_[name];
    replaced = std::move(entry);
    entry = slot;
  }
  if (replaced) replaced->stop();
  const bool full = priority.has_value();
  // The session can take seconds to open: the watcher starts on a blocking worker of the SDK
  // runtime, and its task runs on that runtime. The callbacks reach the context only while the
  // watcher's slot holds it.
  auto start = [this, slot, weak, full, name, serial, p] {
    auto session = zb::shared_session();
    if (!session) {
      if (full) TOVI_LOG_ERROR(kManagerTarget, "Failed to get Zenoh session for watcher: {}", session.error().to_string());
      else TOVI_LOG_ERROR(kManagerTarget, "Failed to get Zenoh session for disconnect watcher: {}", session.error().to_string());
      return;
    }
    auto on_down = [this, weak, full](const std::string& downed) {
      if (auto c = weak.lock()) on_bridge_down(c, downed, full);
    };
    tovi_client::zenoh_bridge::AliveCallback on_up;
    if (full) on_up = [](const std::string&) {};
    auto w = tovi_client::zenoh_bridge::watch_device_alive(*session, serial, std::move(on_down), std::move(on_up));
    if (!w) {
      if (full) TOVI_LOG_ERROR(kManagerTarget, "Failed to start bridge watcher for '{}': {}", log_text(name), w.error());
      else TOVI_LOG_ERROR(kManagerTarget, "Failed to start disconnect-only watcher for '{}': {}", log_text(name), w.error());
      return;
    }
    slot->set(std::move(*w));
    if (full) {
      TOVI_LOG_INFO(kManagerTarget, "Started bridge watcher for '{}' (sn: {}, priority={})", log_text(name),
                    log_text(serial), p);
    } else {
      TOVI_LOG_INFO(kManagerTarget, "Started disconnect-only bridge watcher for '{}' (sn: {})", log_text(name),
                    log_text(serial));
    }
  };
  try {
    sdk_runtime_handle().spawn_blocking(std::move(start)).detach();
  } catch (...) {
  }
}

void SdkManager::on_bridge_down(const std::shared_ptr<TakeoverContext>& ctx, const std::string& downed, bool full) {
  if (downed != ctx->key) return;
  if (ctx->in_progress->exchange(true)) {
    if (full) TOVI_LOG_DEBUG(kManagerTarget, "Takeover already in progress, skipping duplicate bridge-down event");
    return;
  }
  TakeoverContext copy = *ctx;
  if (!full) {
    TOVI_LOG_WARN(kManagerTarget, "[{}] Bridge down (sn={}), re-checking after grace period", log_text(ctx->name),
                  log_text(ctx->serial));
  }
  auto cancel = std::make_shared<TakeoverCancel>();
  {
    std::lock_guard lk(takeovers_mu_);
    takeovers_.emplace(ctx->name, cancel);
  }
  auto done = [this, cancel, name = ctx->name] {
    std::lock_guard lk(takeovers_mu_);
    auto [from, to] = takeovers_.equal_range(name);
    for (auto it = from; it != to; ++it) {
      if (it->second == cancel) {
        takeovers_.erase(it);
        break;
      }
    }
  };
  try {
    std::thread([this, copy, full, cancel, done] {
      // Named, so that what it starts (a connect's thread, a bridge stop's wait) carries the name
      // too, rather than the name of the watcher's runtime worker it was started from.
      tovi_core::platform::set_current_thread_name(kTakeoverThreadName);
      if (full) takeover_thread(copy, *cancel);
      else grace_recheck_thread(copy, *cancel);
      done();
      copy.in_progress->store(false);
    }).detach();
  } catch (...) {
    done();
    ctx->in_progress->store(false);
  }
}

void SdkManager::cancel_takeovers(const std::string& name) {
  std::vector<std::shared_ptr<TakeoverCancel>> running;
  {
    std::lock_guard lk(takeovers_mu_);
    auto [from, to] = takeovers_.equal_range(name);
    for (auto it = from; it != to; ++it) running.push_back(it->second);
  }
  for (const auto& c : running) c->cancel();
}

void SdkManager::takeover_thread(const TakeoverContext& ctx, TakeoverCancel& cancel) {
  const std::string name = log_text(ctx.name);
  const std::atomic<bool>* stop = &cancel.flag;  // ends the queries and the reconnect
  std::uint32_t rank = 0;
  if (auto session = zb::shared_session(); !session) {
    TOVI_LOG_ERROR(kManagerTarget, "Failed to get Zenoh session for rank query: {}", session.error().to_string());
  } else if (auto seen = node_priorities(*session, ctx.key, stop)) {
    rank = rank_of(std::move(*seen), ctx.priority);
  }
  const auto wait = takeover_wait(rank, ctx.offset_ms, takeover_jitter_ms());
  TOVI_LOG_INFO(kManagerTarget, "[{}] Bridge down, priority={}, rank={}, waiting {}", name, ctx.priority, rank,
                seconds_text(wait));
  // A host's disconnect of the device ends the wait, and every step after it but the check
  // below of what the name is bound to: the host let the device go, so nothing of it may be
  // brought back.
  const bool cancelled = cancel.sleep_for(wait);

  auto alive_now = [&](bool log_failure) {
    auto session = zb::shared_session();
    if (!session) {
      if (log_failure)
        TOVI_LOG_ERROR(kManagerTarget, "Failed to get Zenoh session for bridge check: {}", session.error().to_string());
      return false;
    }
    return alive_on(*session, ctx.key, stop);
  };
  auto given_up = [&] {
    TOVI_LOG_DEBUG(kManagerTarget, "[{}] Takeover ended: the host disconnected the device", name);
  };
  // Cancelled in the wait: no bridge check. The host's disconnect holds the name's slot from
  // its cancel to its end, so the disconnect below finds the connection gone: the name is
  // free, or bound to what the host connected since.
  if (!cancelled && alive_now(true) && !cancel.is_cancelled()) {
    TOVI_LOG_INFO(kManagerTarget, "[{}] New bridge already exists, reconnecting via Zenoh", name);
    auto d = disconnect_device(ctx.name, false, ctx.expected);
    if (!d) {
      TOVI_LOG_ERROR(kManagerTarget, "[{}] Failed to disconnect before bridge replacement: {}", name, d.error());
      return;
    }
    if (!*d) return;
    if (cancel.is_cancelled()) return given_up();
    // Through the new bridge, never directly: a direct connect would take the device from the
    // process that now shares it.
    auto followed = connect_through_bridge(ctx.name, ctx.serial, stop);
    if (followed && cancel.is_cancelled()) (void)disconnect_device(ctx.name, false, followed->client());
    return;
  }
  auto d = disconnect_device(ctx.name, false, ctx.expected);
  if (!d) {
    TOVI_LOG_DEBUG(kManagerTarget, "Disconnect before takeover: {}", d.error());
  } else if (!*d) {
    TOVI_LOG_INFO(kManagerTarget, "[{}] Takeover skipped: alias re-bound", name);
    return;
  }
  if (cancel.is_cancelled()) return given_up();
  // The host's disconnect ends the reconnect wherever it is: between its steps, and in its
  // scan, link open or Zenoh queries; what it had opened is closed before it returns.
  auto taken = connect_cancellable(BySerial{ctx.serial}, ctx.name, std::nullopt, stop);
  if (cancel.is_cancelled()) {
    if (taken) (void)disconnect_device(ctx.name, false, taken->client());  // registered just before the cancel
    return given_up();
  }
  if (taken) {
    TOVI_LOG_INFO(kManagerTarget, "[{}] Takeover succeeded (priority={})", name, ctx.priority);
    return;
  }
  TOVI_LOG_WARN(kManagerTarget, "[{}] Takeover failed: {}", name, taken.error());
  // Another process may have won the device meanwhile: follow its bridge once it is up.
  const auto until = Clock::now() + kFollowWait;
  while (Clock::now() < until && !cancel.is_cancelled()) {
    if (find_device(ctx.name)) return;  // connected again by someone else's call
    if (alive_now(false) && !cancel.is_cancelled()) {
      TOVI_LOG_INFO(kManagerTarget, "[{}] New bridge already exists, reconnecting via Zenoh", name);
      auto followed = connect_through_bridge(ctx.name, ctx.serial, stop);
      if (followed && cancel.is_cancelled()) (void)disconnect_device(ctx.name, false, followed->client());
      return;
    }
    if (cancel.sleep_for(kFollowPoll)) return;
  }
}

void SdkManager::grace_recheck_thread(const TakeoverContext& ctx, TakeoverCancel& cancel) {
  if (cancel.sleep_for(kGracePeriod)) return;
  bool alive = false;
  if (auto session = zb::shared_session()) alive = alive_on(*session, ctx.key, &cancel.flag);
  if (cancel.is_cancelled()) return;
  if (alive) {
    TOVI_LOG_INFO(kManagerTarget, "[{}] @alive returned within grace period; keeping connection", log_text(ctx.name));
    return;
  }
  TOVI_LOG_WARN(kManagerTarget, "[{}] Bridge still down, disconnecting", log_text(ctx.name));
  if (auto d = disconnect_device(ctx.name, true, ctx.expected); !d) {
    TOVI_LOG_WARN(kManagerTarget, "[{}] Disconnect on bridge-down failed: {}", log_text(ctx.name), d.error());
  }
}

void SdkManager::drop_sharing_state(const std::string& name) {
  stop_device_bridge(name);
  std::optional<NodeToken> token;
  {
    std::lock_guard lk(tokens_mu_);
    if (auto it = node_tokens_.find(name); it != node_tokens_.end()) {
      token = std::move(it->second);
      node_tokens_.erase(it);
    }
  }
  std::shared_ptr<WatcherSlot> watcher;
  {
    std::lock_guard lk(watchers_mu_);
    if (auto it = watchers_.find(name); it != watchers_.end()) {
      watcher = std::move(it->second);
      watchers_.erase(it);
    }
  }
  if (watcher) watcher->stop();
}

}  // namespace tovi_sdk::manager
