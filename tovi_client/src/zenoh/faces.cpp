// Faces: listeners and connectors, transports that open and close, what each face declared to
// us, and the dispatch of the messages a face sends.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "limits.hpp"
#include "session_core.hpp"
#include "tovi_client/zenoh/keyexpr.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/net.hpp"

namespace tovi_client::zenoh::detail {

namespace {
constexpr const char* kTarget = "tovi_client::zenoh";

size_t chunk_count(std::string_view k) { return static_cast<size_t>(std::count(k.begin(), k.end(), '/')) + 1; }

// The address a link comes from: its description without the protocol and the port.
std::string source_of(const std::string& describe) {
  const size_t slash = describe.find('/');
  const size_t colon = describe.rfind(':');
  const size_t from = slash == std::string::npos ? 0 : slash + 1;
  return describe.substr(from, colon == std::string::npos || colon < from ? std::string::npos : colon - from);
}

size_t declarations_of(const Face& f) {
  size_t n = f.keyexprs.size();
  for (auto& d : f.declared) n += d.size();
  return n;
}

// What one declaration of a face holds in the session, counted against the session's budget: its
// key (twice for a subscriber, which the matching snapshots share) and the entries around it.
size_t held_bytes(uint8_t kind, size_t key_len) {
  return (kind == did::kSubscriber ? 2 * key_len : key_len) + kDeclarationOverheadBytes;
}
}  // namespace

void SessionCore::send_all(Outgoing& out) {
  if (out.size() == 1) {
    out[0].first->send(out[0].second);
    return;
  }
  // Many messages go to many faces at once when a node with many declarations comes or goes:
  // each face's share leaves in a few batches rather than one write per message.
  std::map<Transport*, std::vector<const NetworkMessage*>> by_face;
  for (auto& [t, m] : out) by_face[t.get()].push_back(&m);
  for (auto& [t, msgs] : by_face) t->send_each(msgs);
}

void SessionCore::hold_locked(Face& f, uint8_t kind, const std::string* before, const std::string* after) {
  if (before) {
    const size_t b = held_bytes(kind, before->size());
    f.held_bytes -= b;
    remote_held_bytes -= b;
    --f.held_count;
    --remote_held_count;
  }
  if (after) {
    const size_t b = held_bytes(kind, after->size());
    f.held_bytes += b;
    remote_held_bytes += b;
    ++f.held_count;
    ++remote_held_count;
  }
}

SessionCore::SessionCore(const Config& c, asio::any_io_executor e, asio::any_io_executor timers,
                         std::shared_ptr<IoState> io_state)
    : cfg(c), zid(c.zid ? *c.zid : ZenohId::random()), io(std::move(io_state)), ex(std::move(e)),
      timer_ex(std::move(timers)), strand(asio::make_strand(timer_ex)),
      // A router (what other nodes link to, in their numbers) keeps every link on its loop, as
      // does a system whose loop receives with the data in hand already.
      receive(io && c.mode != Mode::Router && tovi_core::platform::stream_receive_thread_pays()
                  ? std::make_shared<ReceiveThreads>(io->handle, kReceiveThreadsPerSession)
                  : nullptr),
      queued(std::make_shared<QueueBudget>(c.max_session_queued_bytes)) {
  whatami = c.mode == Mode::Client ? WhatAmI::Client : c.mode == Mode::Router ? WhatAmI::Router : WhatAmI::Peer;
}

TransportParams SessionCore::params(bool initiator) const {
  TransportParams p;
  p.zid = zid;
  p.whatami = whatami;
  p.lease_ms = static_cast<uint64_t>(cfg.lease.count());
  p.keep_alive = cfg.keep_alive;
  p.batch_size = cfg.batch_size;
  p.max_message_size = cfg.max_message_size;
  p.max_queued_bytes = cfg.max_queued_bytes;
  p.budget = queued;
  p.open_timeout = initiator ? cfg.open_timeout : cfg.accept_timeout;
  p.receive = receive;
  return p;
}

std::vector<std::shared_ptr<Transport>> SessionCore::all_faces_locked() const {
  std::vector<std::shared_ptr<Transport>> v;
  for (auto& [_, f] : faces) v.push_back(f.t);
  return v;
}

// ------------------------------------------------------------------ startup

ZResult<void> SessionCore::start() {
  std::vector<Endpoint> listen_eps, connect_eps;
  for (auto& s : cfg.effective_listen()) {
    auto ep = Endpoint::parse(s);
    if (!ep) return tovi_core::make_err(err(ep.error()));
    listen_eps.push_back(*ep);
  }
  for (auto& s : cfg.connect) {
    auto ep = Endpoint::parse(s);
    if (!ep) return tovi_core::make_err(err(ep.error()));
    connect_eps.push_back(*ep);
  }
  if (cfg.mode == Mode::Client && !listen_eps.empty())
    return tovi_core::make_err(err("a client does not listen; use peer mode to accept connections"));
  if (cfg.mode == Mode::Client && connect_eps.empty() && !cfg.multicast_scouting)
    return tovi_core::make_err(err("a client needs at least one connect endpoint"));
  std::weak_ptr<SessionCore> weak = shared_from_this();
  for (auto& ep : listen_eps) {
    auto l = listen_link(
        ex, ep,
        [weak](std::shared_ptr<Link> link) {
          if (auto c = weak.lock()) c->accept(std::move(link));
          else link->close();
        },
        links_one_thread());
    if (!l) return tovi_core::make_err(err(l.error()));
    std::lock_guard lk(mu);
    listeners.push_back(*l);
    Endpoint bound = (*l)->local();
    bound.proto = ep.proto;
    listen_texts.push_back(bound.to_string());
  }
  if (cfg.multicast_scouting)
    if (auto r = start_scouting(); !r) return r;
  {
    std::lock_guard lk(mu);
    for (auto& ep : connect_eps) connectors.push_back(Connector{ep, 0, false, nullptr});
  }
  for (size_t i = 0; i < connect_eps.size(); ++i) connect(i);
  auto scouted = [&](std::unique_lock<std::mutex>& lk, std::chrono::milliseconds within) {
    return cv.wait_for(lk, within, [&] {
      for (auto& [_, f] : faces)
        if (f.ready) return true;
      return closed;
    });
  };
  if (connect_eps.empty() && cfg.mode == Mode::Client) {
    // Whatever answers our Scouts in time.
    std::unique_lock lk(mu);
    if (!scouted(lk, cfg.scouting_timeout) || closed)
      return tovi_core::make_err(
          err(fmt::format("no Zenoh router found by multicast scouting within {}ms", cfg.scouting_timeout.count())));
    return {};
  }
  if (connect_eps.empty() && cfg.mode == Mode::Peer && cfg.multicast_scouting) {
    // A peer goes on alone when nothing answers within the delay.
    std::unique_lock lk(mu);
    scouted(lk, cfg.scouting_delay);
    return {};
  }
  if (connect_eps.empty()) return {};
  // Wait for every connect endpoint's first attempt (bounded by init_timeout).
  std::unique_lock lk(mu);
  const bool all = cv.wait_for(lk, cfg.init_timeout, [&] {
    for (auto& c : connectors)
      if (!c.attempted) return false;
    return true;
  });
  if (cfg.mode == Mode::Client) {
    if (faces.empty()) {
      lk.unlock();
      return tovi_core::make_err(err(all ? fmt::format("unable to connect to any of {}", fmt::join(cfg.connect, ", "))
                                         : fmt::format("session initialization timed out after {}ms",
                                                       cfg.init_timeout.count())));
    }
  }
  return {};
}

void SessionCore::connect(size_t idx) {
  Endpoint ep;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    ep = connectors[idx].ep;
  }
  std::weak_ptr<SessionCore> weak = shared_from_this();
  connect_link(ex, ep, cfg.open_timeout, [weak, idx](std::shared_ptr<Link> link, std::string) {
    auto c = weak.lock();
    if (!c) {
      if (link) link->close();
      return;
    }
    if (!link) {
      bool scouted;
      {
        std::lock_guard lk(c->mu);
        c->connectors[idx].attempted = true;
        c->connectors[idx].busy = false;
        scouted = c->connectors[idx].scouted.has_value();
        if (scouted) ++c->connectors[idx].failures;
      }
      c->cv.notify_all();
      if (!scouted) c->schedule_retry(idx);
      return;
    }
    auto t = std::make_shared<Transport>(c->timer_ex, link, c->params(), c, true);
    {
      std::lock_guard lk(c->mu);
      if (c->closed) {
        link->close();
        return;
      }
      c->pending[t->id()] = t;
      c->connectors[idx].transport_id = t->id();
    }
    t->start();
  }, links_one_thread());
}

void SessionCore::start_timer(const std::shared_ptr<asio::steady_timer>& timer, std::chrono::milliseconds after,
                              std::function<void()> fire) {
  asio::post(strand, [timer, after, fire = std::move(fire)]() mutable {
    timer->expires_after(after);
    timer->async_wait([fire = std::move(fire)](std::error_code ec) {
      if (!ec) fire();
    });
  });
}

void SessionCore::schedule_retry(size_t idx) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    auto& c = connectors[idx];
    c.transport_id = 0;
    if (!c.timer) c.timer = std::make_shared<asio::steady_timer>(strand);
    timer = c.timer;
  }
  std::weak_ptr<SessionCore> weak = shared_from_this();
  start_timer(timer, cfg.connect_retry, [weak, idx] {
    if (auto c = weak.lock()) c->connect(idx);
  });
}

// A node still opening its transport holds a place until it finishes or its deadline passes. When
// its source holds its share of the places already, the node of that source that has been silent
// longest gives way (one that has said nothing at all since it connected before any that has,
// then the one whose last step of its handshake is oldest); when every place is taken, the one
// silent longest of all. Nodes that connect and say nothing cannot keep
// out one that opens at once, however often they reconnect, nor from the newcomer's own address
// (every program of a machine reaches a local node from the same one). A node that is linked
// already holds no such place.
void SessionCore::accept(std::shared_ptr<Link> link) {
  auto t = std::make_shared<Transport>(timer_ex, link, params(false), weak_from_this(), false);
  std::string source = source_of(link->describe());
  std::shared_ptr<Transport> gives_way;
  {
    std::lock_guard lk(mu);
    const bool share_taken = pending_per_source[source] >= kMaxPendingPerSource;
    if (!closed && (share_taken || pending.size() >= kMaxPendingTransports)) {
      for (auto& [id, from] : pending_source) {
        if (share_taken && from != source) continue;
        const auto other = pending.find(id);
        if (other == pending.end()) continue;
        const auto silence = [](const Transport& x) { return std::pair(x.heard_from(), x.last_heard_ns()); };
        if (!gives_way || silence(*other->second) < silence(*gives_way)) gives_way = other->second;
      }
      if (gives_way) drop_pending_locked(gives_way->id());
    }
    if (closed || pending.size() >= kMaxPendingTransports || pending_per_source[source] >= kMaxPendingPerSource) {
      if (pending_per_source[source] == 0) pending_per_source.erase(source);
      link->close();
      return;
    }
    pending[t->id()] = t;
    ++pending_per_source[source];
    pending_source[t->id()] = std::move(source);
  }
  if (gives_way) gives_way->close(close_reason::kGeneric);
  t->start();
}

void SessionCore::drop_pending_locked(uint64_t id) {
  pending.erase(id);
  auto it = pending_source.find(id);
  if (it == pending_source.end()) return;
  if (auto n = pending_per_source.find(it->second); n != pending_per_source.end() && --n->second == 0)
    pending_per_source.erase(n);
  pending_source.erase(it);
}

// ----------------------------------------------------------------- scouting

ZResult<void> SessionCore::start_scouting() {
  ScoutingOptions o;
  if (cfg.multicast_address) o.group = *cfg.multicast_address;
  o.iface = cfg.multicast_interface;
  o.ttl = cfg.multicast_ttl;
  o.zid = zid;
  o.whatami = whatami;
  if (cfg.multicast_autoconnect.empty()) {
    o.find = cfg.mode == Mode::Client ? what_bit(WhatAmI::Router)
             : cfg.mode == Mode::Peer ? static_cast<uint8_t>(what_bit(WhatAmI::Router) | what_bit(WhatAmI::Peer))
                                      : 0;
  } else {
    for (auto& k : cfg.multicast_autoconnect)
      o.find |= what_bit(k == "router" ? WhatAmI::Router : k == "peer" ? WhatAmI::Peer : WhatAmI::Client);
  }
  o.answer = cfg.multicast_listen.value_or(cfg.mode != Mode::Client);
  std::weak_ptr<SessionCore> weak = weak_from_this();
  o.locators = [weak] {
    auto c = weak.lock();
    return c ? c->hello_locators() : std::vector<std::string>{};
  };
  o.on_hello = [weak](const HelloMsg& h) {
    if (auto c = weak.lock()) c->on_hello(h);
  };
  auto s = Scouting::start(ex, std::move(o));
  if (!s) return tovi_core::make_err(err(s.error()));
  std::lock_guard lk(mu);
  scouting = *s;
  return {};
}

namespace {
bool loopback_host(const std::string& host) {
  std::error_code ec;
  const auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}
}  // namespace

// Where this node listens; an unspecified address stands for every IPv4 address of the host (for
// 127.0.0.1 alone when Hellos name loopback locators only).
std::vector<std::string> SessionCore::hello_locators() const {
  std::vector<std::string> texts;
  {
    std::lock_guard lk(mu);
    texts = listen_texts;
  }
  std::vector<std::string> out;
  for (auto& t : texts) {
    auto ep = Endpoint::parse(t);
    if (!ep) continue;
    if (ep->host != "0.0.0.0") {
      if (!cfg.hello_loopback_only || loopback_host(ep->host)) out.push_back(t);
      continue;
    }
    if (cfg.hello_loopback_only) {
      Endpoint e = *ep;
      e.host = "127.0.0.1";
      out.push_back(e.to_string());
      continue;
    }
    auto list = tovi_core::platform::ipv4_interfaces();
    if (!list) continue;
    for (const auto& i : *list) {
      Endpoint e = *ep;
      e.host = i.address.to_string();
      out.push_back(e.to_string());
    }
  }
  return out;
}

// A locator we speak, of a node not linked to us yet and not being tried already: the first, then
// after each failed attempt the next (a Hello may name addresses that do not reach us, such as the
// other host's loopback).
void SessionCore::on_hello(const HelloMsg& h) {
  std::vector<Endpoint> eps;
  for (auto& l : h.locators) {
    // Locators may carry metadata after '?' or '#'.
    if (auto e = Endpoint::parse(l.substr(0, l.find_first_of("?#")))) eps.push_back(*e);
  }
  if (eps.empty()) return;
  size_t idx;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    for (auto& [_, f] : faces)
      if (f.t->remote_zid() == h.zid) return;
    auto it = std::find_if(connectors.begin(), connectors.end(), [&](const Connector& c) { return c.scouted == h.zid; });
    if (it == connectors.end()) {
      // Anyone in the group can send Hellos: past the bound, a new node takes the place of one that
      // is neither linked nor being tried, and is ignored when there is none.
      size_t known = 0;
      auto spare = connectors.end();
      for (auto c = connectors.begin(); c != connectors.end(); ++c) {
        if (!c->scouted) continue;
        ++known;
        if (spare == connectors.end() && !c->busy && c->transport_id == 0) spare = c;
      }
      if (known < kMaxScoutedNodes) {
        connectors.push_back(Connector{eps.front(), 0, false, nullptr, h.zid, false});
        it = std::prev(connectors.end());
      } else if (spare != connectors.end()) {
        *spare = Connector{eps.front(), 0, false, spare->timer, h.zid, false};
        it = spare;
      } else {
        return;
      }
    }
    if (it->busy) return;
    it->ep = eps[it->failures % eps.size()];
    it->busy = true;
    idx = static_cast<size_t>(it - connectors.begin());
  }
  connect(idx);
}

// --------------------------------------------------------------- transports

bool SessionCore::on_established(const std::shared_ptr<Transport>& t) {
  {
    std::lock_guard lk(mu);
    drop_pending_locked(t->id());
    if (closed) return false;
    for (auto& [_, f] : faces)
      if (f.t->remote_zid() == t->remote_zid()) return false;  // one transport per peer
    Face f;
    f.t = t;
    for (size_t i = 0; i < connectors.size(); ++i)
      if (connectors[i].transport_id == t->id()) {
        f.connector = static_cast<int>(i);
        // A peer opens without waiting for the other node's declarations.
        if (cfg.mode != Mode::Client) connectors[i].attempted = true;
      }
    faces[t->id()] = std::move(f);
  }
  cv.notify_all();
  send_initial(t);
  return true;
}

void SessionCore::on_closed(const std::shared_ptr<Transport>& t, const std::string&) {
  std::vector<std::string> lost_tokens;
  std::vector<PendingQuery> ended;
  Outgoing out;
  int connector = -1;
  {
    std::lock_guard lk(mu);
    for (size_t i = 0; i < connectors.size(); ++i)
      if (connectors[i].transport_id == t->id()) connector = static_cast<int>(i);
    if (connector >= 0) {
      connectors[connector].attempted = true;
      if (connectors[connector].scouted) {
        connectors[connector].busy = false;
        connectors[connector].transport_id = 0;
        connector = -1;  // found again by the next Hello
      }
    }
    drop_pending_locked(t->id());
    auto it = faces.find(t->id());
    if (it != faces.end()) {
      Face& f = it->second;
      // A key whose token another node (or this one) still holds stays alive.
      for (auto& [_, k] : f.of(EntityKind::Token))
        if (remove_token_locked(k) == 0) lost_tokens.push_back(k);
      for (EntityKind k : kDeclaredKind)
        for (auto& [id, key] : f.of(k)) route_undeclared_locked(f, k, id, key, out);
      remote_held_bytes -= f.held_bytes;
      remote_held_count -= f.held_count;
      faces.erase(it);
      refresh_all_aggregates_locked(out);
    }
    drop_face_from_queries_locked(t->id(), ended);
  }
  send_all(out);
  cv.notify_all();
  update_matching();
  for (auto& k : lost_tokens) notify_liveliness(k, SampleKind::Delete);
  for (auto& q : ended) end_query(q, false);
  if (connector >= 0) schedule_retry(static_cast<size_t>(connector));
}

std::optional<std::string> SessionCore::resolve(const Face& f, const WireExpr& w) const {
  if (w.scope == 0) return canonize_keyexpr(w.suffix);
  if (!w.sender_mapping) return std::nullopt;  // we declare no expressions of our own
  auto it = f.keyexprs.find(w.scope);
  if (it == f.keyexprs.end()) return std::nullopt;
  return canonize_keyexpr(it->second + w.suffix);
}

void SessionCore::on_network(const std::shared_ptr<Transport>& t, NetworkMessage&& msg) {
  auto resolve_on = [&](const WireExpr& w) -> std::optional<std::string> {
    if (w.scope == 0) return canonize_keyexpr(w.suffix);
    std::lock_guard lk(mu);
    auto it = faces.find(t->id());
    if (it == faces.end()) return std::nullopt;
    return resolve(it->second, w);
  };
  if (auto* push = std::get_if<PushMsg>(&msg)) {
    // A key that comes canonical, as most do, is taken as it is.
    auto key = push->key.scope == 0 && is_canonical_keyexpr(push->key.suffix)
                   ? std::optional<std::string>(std::move(push->key.suffix))
                   : resolve_on(push->key);
    if (key) {
      if (routing()) route_push(t->id(), *key, *push);
      handle_push(std::move(*key), *push);
    }
  } else if (auto* req = std::get_if<RequestMsg>(&msg)) {
    handle_request(t, *req);
  } else if (auto* resp = std::get_if<ResponseMsg>(&msg)) {
    handle_response(t, resolve_on(resp->key), *resp);
  } else if (auto* fin = std::get_if<ResponseFinalMsg>(&msg)) {
    handle_response_final(t, *fin);
  } else if (auto* decl = std::get_if<DeclareMsg>(&msg)) {
    handle_declare(t, *decl);
  } else if (auto* in = std::get_if<InterestMsg>(&msg)) {
    answer_interest(t, *in);
  }
}

// Why a face's declaration is refused, or nothing: its key past the bounds, or one declaration
// more than a face may hold.
std::string SessionCore::refusal_locked(const Face& f, const Declaration& d) const {
  if (d.key) {
    size_t bytes = d.key->suffix.size(), chunks = chunk_count(d.key->suffix);
    if (d.key->scope != 0) {
      if (auto base = f.keyexprs.find(d.key->scope); base != f.keyexprs.end()) {
        bytes += base->second.size();
        chunks += chunk_count(base->second) - 1;
      }
    }
    if (bytes > kMaxKeyExprBytes || chunks > kMaxKeyExprChunks)
      return fmt::format("key expression of {} bytes and {} chunks exceeds the limit of {} bytes and {} chunks", bytes,
                         chunks, kMaxKeyExprBytes, kMaxKeyExprChunks);
  }
  const bool adds = d.kind == did::kKeyExpr || d.kind == did::kSubscriber || d.kind == did::kQueryable ||
                    d.kind == did::kToken;
  if (!adds) return {};
  if (declarations_of(f) >= kMaxFaceDeclarations) return fmt::format("more than {} declarations", kMaxFaceDeclarations);
  size_t key_len = 0;
  if (d.key) {
    key_len = d.key->suffix.size();
    if (d.key->scope != 0)
      if (auto base = f.keyexprs.find(d.key->scope); base != f.keyexprs.end()) key_len += base->second.size();
  }
  // Every linked node's declarations together: many nodes, each inside its own bound, cannot
  // take the session's memory either.
  if (remote_held_count + 1 > cfg.max_remote_declarations ||
      remote_held_bytes + held_bytes(d.kind, key_len) > cfg.max_remote_declaration_bytes)
    return fmt::format(
        "the declarations of the linked nodes would exceed the session's budget of {} declarations and {} bytes "
        "(held now: {} declarations, {} bytes)",
        cfg.max_remote_declarations, cfg.max_remote_declaration_bytes, remote_held_count, remote_held_bytes);
  return {};
}

// A face's declarations: its key-expression mappings, and the entities it tells us about.
void SessionCore::handle_declare(const std::shared_ptr<Transport>& t, DeclareMsg& m) {
  auto& d = m.decl;
  std::optional<std::string> appeared, gone;
  std::shared_ptr<ReplyHandler> liv_reply;
  std::shared_ptr<DoneHandler> liv_done;
  std::optional<std::string> key;
  std::string refused;
  Outgoing out;
  {
    std::lock_guard lk(mu);
    auto fit = faces.find(t->id());
    if (fit == faces.end()) return;
    Face& f = fit->second;
    // Checked and applied under one lock, so that declarations of several faces at once cannot
    // pass the session's budget together.
    refused = refusal_locked(f, d);
    if (!refused.empty()) goto refuse;
    if (d.key && d.kind != did::kKeyExpr) key = resolve(f, *d.key);
    const bool liv_get = m.interest_id && liv_gets.count(*m.interest_id);
    switch (d.kind) {
      case did::kKeyExpr:
        if (d.key) {
          std::optional<std::string> text;
          if (d.key->scope == 0) {
            text = d.key->suffix;
          } else if (auto base = f.keyexprs.find(d.key->scope); base != f.keyexprs.end()) {
            text = base->second + d.key->suffix;
          }
          if (text) {
            auto [it, fresh] = f.keyexprs.try_emplace(d.id);
            hold_locked(f, did::kKeyExpr, fresh ? nullptr : &it->second, &*text);
            it->second = std::move(*text);
          }
        }
        break;
      case did::kUKeyExpr:
        if (auto it = f.keyexprs.find(d.id); it != f.keyexprs.end()) {
          hold_locked(f, did::kKeyExpr, &it->second, nullptr);
          f.keyexprs.erase(it);
        }
        break;
      case did::kSubscriber:
        if (key) {
          auto& subs = f.of(EntityKind::Subscriber);
          const auto old_it = subs.find(d.id);
          const bool fresh = old_it == subs.end();
          hold_locked(f, did::kSubscriber, fresh ? nullptr : &old_it->second, &*key);
          subs[d.id] = *key;
          f.sub_keys[d.id] = std::make_shared<const std::string>(*key);
          ++f.sub_version;
          if (fresh) route_declared_locked(f, EntityKind::Subscriber, d.id, out);
        }
        break;
      case did::kUSubscriber:
        if (auto it = f.of(EntityKind::Subscriber).find(d.id); it != f.of(EntityKind::Subscriber).end()) {
          route_undeclared_locked(f, EntityKind::Subscriber, d.id, it->second, out);
          hold_locked(f, did::kSubscriber, &it->second, nullptr);
          f.of(EntityKind::Subscriber).erase(it);
        }
        if (f.sub_keys.erase(d.id)) ++f.sub_version;
        break;
      case did::kQueryable:
        if (key) {
          auto& qbls = f.of(EntityKind::Queryable);
          const auto old_it = qbls.find(d.id);
          const bool fresh = old_it == qbls.end();
          hold_locked(f, did::kQueryable, fresh ? nullptr : &old_it->second, &*key);
          qbls[d.id] = *key;
          if (d.complete) f.complete.insert(d.id);
          else f.complete.erase(d.id);
          if (fresh) route_declared_locked(f, EntityKind::Queryable, d.id, out);
        }
        break;
      case did::kUQueryable:
        if (auto it = f.of(EntityKind::Queryable).find(d.id); it != f.of(EntityKind::Queryable).end()) {
          route_undeclared_locked(f, EntityKind::Queryable, d.id, it->second, out);
          hold_locked(f, did::kQueryable, &it->second, nullptr);
          f.of(EntityKind::Queryable).erase(it);
        }
        f.complete.erase(d.id);
        break;
      case did::kToken:
        if (!key) break;
        if (liv_get) {
          liv_reply = liveliness_reply_locked(*m.interest_id, t->id(), d.id);
        } else if (!f.of(EntityKind::Token).count(d.id)) {
          hold_locked(f, did::kToken, nullptr, &*key);
          f.of(EntityKind::Token)[d.id] = *key;
          if (add_token_locked(*key) == 1) appeared = *key;
          route_declared_locked(f, EntityKind::Token, d.id, out);
        }
        break;
      case did::kUToken:
        if (auto it = f.of(EntityKind::Token).find(d.id); it != f.of(EntityKind::Token).end()) {
          const std::string k = it->second;
          route_undeclared_locked(f, EntityKind::Token, d.id, it->second, out);
          hold_locked(f, did::kToken, &it->second, nullptr);
          f.of(EntityKind::Token).erase(it);
          if (remove_token_locked(k) == 0) gone = k;
        }
        break;
      case did::kFinal:
        // Some nodes answer the initial interest under id 0 (their own
        // declaration push); either way the node's declarations are in.
        if (m.interest_id && (*m.interest_id == kGlobalInterest || *m.interest_id == 0)) {
          f.ready = true;
          if (f.connector >= 0) connectors[f.connector].attempted = true;
        } else if (liv_get) {
          liv_done = liveliness_final_locked(*m.interest_id, t->id());
        }
        break;
      default: break;
    }
  }
refuse:
  if (!refused.empty()) {
    TOVI_LOG_WARN(kTarget, "closing the link to {}: {}", t->describe(), refused);
    t->close(close_reason::kInvalid);
    return;
  }
  send_all(out);
  if (d.kind == did::kFinal) cv.notify_all();
  if (d.kind == did::kSubscriber || d.kind == did::kUSubscriber) update_matching();
  if (liv_reply && key) deliver_liveliness_reply(liv_reply, *key, t->remote_zid());
  if (liv_done && *liv_done) (*liv_done)();
  if (appeared) notify_liveliness(*appeared, SampleKind::Put);
  if (gone) notify_liveliness(*gone, SampleKind::Delete);
}

// ------------------------------------------------------------------ closing

void SessionCore::shutdown() {
  std::vector<std::shared_ptr<Listener>> ls;
  std::vector<std::shared_ptr<Transport>> ts;
  std::vector<std::shared_ptr<asio::steady_timer>> retry_timers;
  std::vector<std::shared_ptr<DoneHandler>> done;
  std::vector<PendingQuery> ended;  // let go of after the lock: a router's copies send finals
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    ls.swap(listeners);
    if (scouting) scouting->close();
    for (auto& [_, f] : faces) ts.push_back(f.t);
    for (auto& [_, t] : pending) ts.push_back(t);
    for (auto& c : connectors)
      if (c.timer) retry_timers.push_back(c.timer);
    for (auto* table : {&queries, &liv_gets}) {
      for (auto& [_, q] : *table) {
        done.push_back(q.on_done);
        ended.push_back(std::move(q));
      }
      table->clear();
    }
    deadlines.clear();
    for (auto& entities : local) entities.clear();
    token_keys.clear();
    local_matches.clear();
  }
  cv.notify_all();
  for (auto& l : ls) l->close();
  for (auto& t : ts) t->close(close_reason::kGeneric);
  asio::post(strand, [self = shared_from_this(), retry_timers] {
    for (auto& t : retry_timers) t->cancel();
    self->sweep_timer.cancel();
  });
  for (auto& d : done)
    if (d && *d) (*d)();
  {
    std::lock_guard lk(mu);
    faces.clear();
    pending.clear();
    pending_source.clear();
    pending_per_source.clear();
  }
}

}  // namespace tovi_client::zenoh::detail
