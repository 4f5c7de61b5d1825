// Session: the public objects (Session, Publisher, Entity) over the session core, and the
// runtime a session opens on.
#include "tovi_client/zenoh/session.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "session_core.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"
#include "tovi_client/zenoh/executor.hpp"
#include "tovi_core/rt/exit.hpp"

namespace tovi_client::zenoh {

namespace detail {
bool SessionCore::on_session_thread() const { return io && io->handle.is_worker_thread(); }

IoState::IoState(tovi_core::rt::Runtime r, size_t workers) : runtime(std::move(r)), handle(runtime.handle()) {
  if (workers < 2) return;
  links = std::make_shared<asio::io_context>(1);
  links_work.emplace(links->get_executor());
  // One worker gives itself to the links' loop until the session lets it go (or the process exits).
  tovi_core::rt::stop_at_process_exit(links);
  asio::post(handle.io_context(), [l = links] { l->run(); });
}
}  // namespace detail

// ====================================================================== API

using detail::SessionCore;

namespace {
ZResult<Session> open_with(const Config& cfg, asio::any_io_executor ex, asio::any_io_executor timers,
                           std::shared_ptr<detail::IoState> io) {
  auto core = std::make_shared<SessionCore>(cfg, std::move(ex), std::move(timers), io);
  auto r = core->start();
  if (!r) {
    Session s(core);
    s.close();
    return tovi_core::make_err(r.error());
  }
  return Session(core);
}
}  // namespace

ZResult<Session> Session::open(const Config& cfg) {
  tovi_core::rt::RuntimeOptions o;
  o.name = "tovi-zenoh";
  o.worker_threads = std::max(1u, cfg.threads);
  const size_t workers = o.worker_threads;
  std::shared_ptr<detail::IoState> io;
  try {
    io = std::make_shared<detail::IoState>(tovi_core::rt::Runtime::multi_thread(std::move(o)), workers);
  } catch (const std::exception& e) {
    return tovi_core::make_err(detail::err(fmt::format("cannot start the session's threads: {}", e.what())));
  }
  return open_with(cfg, io->link_executor(), io->timer_executor(), io);
}

ZResult<Session> open_session(const Config& cfg, asio::any_io_executor executor) {
  return open_with(cfg, executor, executor, nullptr);
}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    close();
    core_ = std::move(o.core_);
  }
  return *this;
}

Session::~Session() { close(); }

// The core stays with the session until it is destroyed or assigned: other threads may be in
// is_open(), put() or a declaration on it while a callback closes the session.
void Session::close() { (void)close_checked(); }

namespace {
// At the process's exit the session's loop and workers are stopped, so a close of a link that
// the loop would run never comes, and a receive thread that reads again stays parked before its
// next handler: such threads never end. What is waited for then is a handler still running (on
// a receive thread or the loop, it holds the links' turn), until `until`. False when one still
// runs then.
bool handlers_done_at_exit(detail::ReceiveThreads& receive, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (receive.close_and_wait(std::chrono::milliseconds(0))) return true;
    if (std::unique_lock turn(receive.turn(), std::try_to_lock); turn.owns_lock()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
}  // namespace

ZResult<void> Session::close_checked() {
  constexpr std::chrono::milliseconds kCloseWait{1500};
  if (!core_) return {};
  core_->shutdown();
  if (core_->released.exchange(true)) return {};
  auto io = core_->io;
  if (!io) return {};
  // Let the Close messages go out, then stop whatever is left. Called from a callback, it does
  // not wait: the workers stop by themselves once their work is done.
  const bool inside = core_->on_session_thread();
  const bool exiting = tovi_core::rt::process_is_exiting();
  const auto until = std::chrono::steady_clock::now() + kCloseWait;
  // The links are closed: their receive threads end (never waited for from one of them), and a
  // handler still running on one keeps the close from being clean, as one on the loop does.
  bool threads_ended = true;
  if (core_->receive && (inside || !exiting)) {
    threads_ended = core_->receive->close_and_wait(inside ? std::chrono::milliseconds(0) : kCloseWait);
  } else if (core_->receive) {
    // A receive thread parked by the exit keeps its place for good, before any handler.
    threads_ended = handlers_done_at_exit(*core_->receive, until);
    (void)core_->receive->close_and_wait({});
  }
  io->release_links();
  const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               until - std::chrono::steady_clock::now()));
  // At the exit the runtime returns as soon as its workers are parked, with what was queued
  // left unrun.
  const bool idle = io->runtime.shutdown_when_idle(left);
  // At the exit that wait ends as soon as every worker is parked; a handler still running on one
  // of them keeps it for the whole bound.
  const bool parked_in_time = std::chrono::steady_clock::now() < until;
  if ((idle && threads_ended) || inside) return {};
  io->stop_links();
  if (exiting) {
    // The runtime never goes idle at the exit: the close is clean when no handler runs (on a
    // receive thread or a worker) and every link's Close went out, with nothing else left for its
    // peer.
    if (threads_ended && parked_in_time && core_->queued->used.load() == 0) return {};
    return tovi_core::make_err(detail::err("closed at the process's exit: its threads are stopped, what was in flight is dropped"));
  }
  return tovi_core::make_err(
      detail::err(fmt::format("links still busy after {}ms, stopped with their work in flight", kCloseWait.count())));
}

bool Session::is_open() const {
  if (!core_) return false;
  std::lock_guard lk(core_->mu);
  return !core_->closed;
}

ZenohId Session::zid() const { return core_ ? core_->zid : ZenohId{}; }
Mode Session::mode() const { return core_ ? core_->cfg.mode : Mode::Peer; }

std::vector<std::string> Session::listen_endpoints() const {
  if (!core_) return {};
  std::lock_guard lk(core_->mu);
  return core_->listen_texts;
}

std::vector<ZenohId> Session::connected_peers() const {
  std::vector<ZenohId> v;
  if (!core_) return v;
  std::lock_guard lk(core_->mu);
  for (auto& [_, f] : core_->faces) v.push_back(f.t->remote_zid());
  return v;
}

size_t Session::queued_bytes() const { return core_ ? core_->queued->used.load() : 0; }

using detail::closed_error;

ZResult<bool> Session::get_has_target(std::string_view key) const {
  if (!core_) return tovi_core::make_err(closed_error());
  auto k = detail::canonical(key);
  if (!k) return tovi_core::make_err(k.error());
  std::lock_guard lk(core_->mu);
  if (core_->closed) return tovi_core::make_err(closed_error());
  for (auto& [fid, f] : core_->faces) {
    if (f.t->remote_whatami() == WhatAmI::Router) return true;
    for (auto& [qid, q] : f.of(detail::EntityKind::Queryable))
      if (keyexpr_intersects(q, *k)) return true;
  }
  for (auto& [qid, q] : core_->of(detail::EntityKind::Queryable))
    if (keyexpr_intersects(q.key, *k)) return true;
  return false;
}

ZResult<void> Session::put(std::string_view key, ByteView payload, const PutOptions& opts) const {
  if (!core_) return tovi_core::make_err(closed_error());
  PutMsg p;
  p.payload.assign(payload.begin(), payload.end());
  p.encoding = opts.encoding;
  p.attachment = opts.attachment;
  return core_->put(key, std::move(p), opts.reliable);
}

ZResult<void> Session::del(std::string_view key) const {
  if (!core_) return tovi_core::make_err(closed_error());
  return core_->put(key, DelMsg{}, true);
}

ZResult<Publisher> Session::declare_publisher(std::string_view key, PublisherOptions options) const {
  if (!core_) return tovi_core::make_err(closed_error());
  auto c = detail::canonical(key);
  if (!c) return tovi_core::make_err(c.error());
  return Publisher(core_, *c, options);
}

ZResult<void> Publisher::put(ByteView payload, const PutOptions& opts) const {
  if (!core_) return tovi_core::make_err(closed_error());
  PutMsg p;
  p.payload.assign(payload.begin(), payload.end());
  p.encoding = opts.encoding;
  p.attachment = opts.attachment;
  return core_->put_canonical(key_, std::move(p), opts.reliable, options_.express);
}

ZResult<void> Publisher::del() const {
  if (!core_) return tovi_core::make_err(closed_error());
  return core_->put_canonical(key_, DelMsg{}, true, options_.express);
}

ZResult<Subscriber> Session::declare_subscriber(std::string_view key, SampleHandler handler) const {
  if (!core_) return tovi_core::make_err(closed_error());
  auto c = detail::canonical(key);
  if (!c) return tovi_core::make_err(c.error());
  auto id = core_->declare(detail::EntityKind::Subscriber, *c, std::make_shared<SampleHandler>(std::move(handler)), nullptr, false, false);
  if (!id) return tovi_core::make_err(id.error());
  return Subscriber(core_, detail::EntityKind::Subscriber, *id, *c);
}

ZResult<Queryable> Session::declare_queryable(std::string_view key, QueryHandler handler, bool complete) const {
  if (!core_) return tovi_core::make_err(closed_error());
  auto c = detail::canonical(key);
  if (!c) return tovi_core::make_err(c.error());
  auto id = core_->declare(detail::EntityKind::Queryable, *c, nullptr, std::make_shared<QueryHandler>(std::move(handler)), complete,
                           false);
  if (!id) return tovi_core::make_err(id.error());
  return Queryable(core_, detail::EntityKind::Queryable, *id, *c);
}

ZResult<LivelinessToken> Session::declare_liveliness_token(std::string_view key) const {
  if (!core_) return tovi_core::make_err(closed_error());
  auto c = detail::canonical(key);
  if (!c) return tovi_core::make_err(c.error());
  auto id = core_->declare(detail::EntityKind::Token, *c, nullptr, nullptr, false, false);
  if (!id) return tovi_core::make_err(id.error());
  return LivelinessToken(core_, detail::EntityKind::Token, *id, *c);
}

ZResult<Subscriber> Session::declare_liveliness_subscriber(std::string_view key, SampleHandler handler,
                                                           bool history) const {
  if (!core_) return tovi_core::make_err(closed_error());
  auto c = detail::canonical(key);
  if (!c) return tovi_core::make_err(c.error());
  auto id = core_->declare(detail::EntityKind::LivelinessSubscriber, *c, std::make_shared<SampleHandler>(std::move(handler)), nullptr, false,
                           history);
  if (!id) return tovi_core::make_err(id.error());
  return Subscriber(core_, detail::EntityKind::LivelinessSubscriber, *id, *c);
}

ZResult<void> Session::get(std::string_view selector, const GetOptions& opts, ReplyHandler on_reply,
                           DoneHandler on_done) const {
  if (!core_) return tovi_core::make_err(closed_error());
  return core_->get(selector, opts, std::move(on_reply), std::move(on_done));
}

ZResult<void> Session::liveliness_get(std::string_view key, std::chrono::milliseconds timeout, ReplyHandler on_reply,
                                      DoneHandler on_done) const {
  if (!core_) return tovi_core::make_err(closed_error());
  return core_->liveliness_get(key, timeout, std::move(on_reply), std::move(on_done));
}

namespace {
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Reply> replies;
  bool done = false;
};

template <class Start>
ZResult<std::vector<Reply>> collect(const std::shared_ptr<SessionCore>& core, Start&& start) {
  if (core && core->on_session_thread())
    return tovi_core::make_err(Error{"blocking query from a session callback would deadlock"});
  auto c = std::make_shared<Collector>();
  auto r = start(
      [c](const Reply& rep) {
        std::lock_guard lk(c->mu);
        c->replies.push_back(rep);
      },
      [c] {
        std::lock_guard lk(c->mu);
        c->done = true;
        c->cv.notify_all();
      });
  if (!r) return tovi_core::make_err(r.error());
  std::unique_lock lk(c->mu);
  c->cv.wait(lk, [&] { return c->done; });
  return std::move(c->replies);
}
}  // namespace

ZResult<std::vector<Reply>> Session::get_collect(std::string_view selector, const GetOptions& opts) const {
  return collect(core_, [&](ReplyHandler r, DoneHandler d) { return get(selector, opts, std::move(r), std::move(d)); });
}

ZResult<std::vector<Reply>> Session::liveliness_get_collect(std::string_view key,
                                                            std::chrono::milliseconds timeout) const {
  return collect(core_,
                 [&](ReplyHandler r, DoneHandler d) { return liveliness_get(key, timeout, std::move(r), std::move(d)); });
}

// -------------------------------------------------------------------- Entity

Entity& Entity::operator=(Entity&& o) noexcept {
  if (this != &o) {
    undeclare();
    core_ = std::move(o.core_);
    kind_ = o.kind_;
    id_ = o.id_;
    key_ = std::move(o.key_);
  }
  return *this;
}

void Entity::undeclare() {
  if (!core_) return;
  auto core = std::move(core_);
  core->undeclare(kind_, id_);
}

}  // namespace tovi_client::zenoh
