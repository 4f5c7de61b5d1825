/*
 * Connects to a device over Zenoh and returns a registered client. zenoh_connect_thread turns the
 * arguments into a ConnectRequest, runs detail::zenoh_connect_and_negotiate on a detached thread
 * and waits for its result within a time limit. That thread opens or borrows a session, fetches
 * the capability summary and, if the summary has a flag, the node pages. The request's cancel flag
 * and deadline are shared by both sides, and they are what ends the worker's waits. Once the
 * result is in, the calling thread builds the client, stores the capability and registers it with
 * the manager.
 */
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_core/platform/system.hpp"

#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include <map>

#include "client_backend.hpp"
#include "connect_internal.hpp"
#include "tovi_client/records/discovery.hpp"
#include "tovi_client/zenoh_backend/backend.hpp"
#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/text.hpp"

namespace tovi_client::zenoh_backend {

namespace rt = tovi_core::rt;
using detail::Clock;
using detail::ConnectOutput;
using detail::ConnectRequest;
using tovi_core::make_err;

namespace {
constexpr const char* kTarget = "tovi_client::manager";
constexpr const char* kProxyTarget = "tovi_client::zenoh::proxy";
// Used when the caller sets no timeout, and also in place of one too large to add to the clock.
constexpr auto kDefaultBudget = std::chrono::milliseconds(15000);
// Extra time the waiting side allows past the worker's own deadline, so the worker can report its
// own error before it is given up.
constexpr auto kWaitGrace = std::chrono::seconds(3);

// Also returned for a cancelled connect, so callers cannot tell a cancel from a timeout by the
// error kind.
ClientError timeout() { return ClientError(ClientError::Kind::ConnectionTimeout); }

// Packs the two things that can end a wait early. With no deadline, only the request's cancel flag
// can do so.
std::shared_ptr<const detail::Interrupt> interrupt(const ConnectRequest& req, std::optional<Clock::time_point> deadline) {
  auto in = std::make_shared<detail::Interrupt>();
  in->deadline = deadline;
  in->cancelled = req.cancelled;
  return in;
}

// Waits `d`, or less when the request is cancelled or `until` comes first.
void pause(std::chrono::milliseconds d, const ConnectRequest& req, Clock::time_point until) {
  // The wait is cut into 10 ms sleeps, so a cancel is noticed within about that time even during a
  // 1500 ms pause.
  const auto end = std::min(Clock::now() + d, until);
  while (Clock::now() < end && !req.cancelled->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A session that has only just linked to the node serving the device may not have its
// declarations yet: a query sent then reaches no one and ends at once with no reply, which would
// pass for a device that does not know the summary and take the fallback's answer instead. So a
// pass starts once a query on the capability key would reach a queryable, or after at most one
// retry interval (not past the deadline), and then runs as it would have.
void await_capability_queryable(const ZenohProxy& summary, const ConnectRequest& req,
                                std::chrono::milliseconds interval) {
  if (!summary.session) return;
  const std::string key = capability_key(summary.serial);
  const auto until = std::min(Clock::now() + interval, req.deadline);
  for (bool logged = false;; logged = true) {
    // A failed lookup returns as well as a positive one: the query that follows then runs and
    // reports its own result. Only a definite no keeps waiting.
    auto known = summary.session->get_has_target(key);
    if (!known || *known || req.cancelled->load() || Clock::now() >= until) return;
    if (!logged) TOVI_LOG_DEBUG(kProxyTarget, "Zenoh capability: waiting for a queryable of '{}'", key);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Asks for the summary until it gets pages, is interrupted or runs out of time. Each attempt sends
// kind=summary first and then the same query without a parameter, for devices that answer only
// that one. An interrupt is returned at once and unwrapped, so the caller can recognise it with
// is_interrupted. Other failures are joined into one error that names both causes.
tovi_core::Result<std::vector<Bytes>, ZenohQueryError> fetch_capability_summary(const ZenohProxy& summary,
                                                                              const ConnectRequest& req,
                                                                              std::chrono::milliseconds interval) {
  for (std::uint32_t attempts = 1;; ++attempts) {
    await_capability_queryable(summary, req, interval);
    auto e1 = proxy_query_pages(summary, std::string("kind=summary"));
    if (e1) return e1;
    if (is_interrupted(e1.error())) return e1;
    auto e2 = proxy_query_pages(summary, std::nullopt);
    if (e2) return e2;
    if (is_interrupted(e2.error())) return e2;
    ZenohQueryError e{ZenohQueryError::Kind::Query, fmt::format("summary failed: {}; no-param fallback failed: {}",
                                                                e1.error().to_string(), e2.error().to_string())};
    // Checked only after a full attempt, so at least one is made even if the deadline has already
    // passed.
    if (Clock::now() < req.deadline && !req.cancelled->load()) {
      TOVI_LOG_DEBUG(kProxyTarget, "Zenoh capability attempt {} failed: {}", attempts, e.to_string());
      // With a connect timeout the pause is cut off at the deadline. Without one it runs its full
      // interval, so a last attempt may start after the deadline.
      pause(interval, req, req.connect_timeout ? req.deadline : Clock::time_point::max());
      continue;
    }
    TOVI_LOG_DEBUG(kProxyTarget, "Zenoh capability negotiation gave up after {} attempt(s)", attempts);
    return make_err(std::move(e));
  }
}

// Fetches one page; for index 2 of the nodes the selector is the capability key followed by
// ?kind=nodes&index=2. An interrupt becomes the plain timeout error, and other failures name the
// kind and index.
ClientResult<Bytes> fetch_capability_page(const ZenohProxy& pages, std::string_view kind, std::uint8_t index) {
  const std::string selector = fmt::format("{}?kind={}&index={}", capability_key(pages.serial), kind, index);
  auto r = proxy_query(pages, selector, "capability page", std::nullopt);
  if (!r && is_interrupted(r.error())) return make_err(timeout());
  if (!r) return make_err(ClientError::protocol(fmt::format("Failed to get Zenoh capability {} page {}: {}", kind, index,
                                                            r.error().to_string())));
  return std::move(r).value();
}

// Node-type then node pages, each listing from index 0 while next_page_index says so. The pages
// carry no data format, and a summary that announces them is not read for its own resources:
// each resource's format is the one its path and schema id give with no format text.
ClientResult<capability::DeviceCapability> fetch_node_pages(const ZenohProxy& pages, std::uint8_t flag) {
  // The flag decides how each page is decoded, so an unknown value is refused before a query is
  // sent.
  if (flag != 1 && flag != 2)
    return make_err(ClientError::protocol(fmt::format("Unsupported Zenoh capability node_types page encoding {}", flag)));
  auto parse_error = [&](std::string_view kind, std::uint8_t i, const std::string& why) {
    if (flag == 1) return ClientError::protocol(fmt::format("Failed to parse Zenoh capability {} page {}: {}", kind, i, why));
    return ClientError::protocol(fmt::format("Failed to parse Zenoh capability {} page {} as postcard: {}", kind, i, why));
  };
  auto mismatch = [](std::string_view kind, std::uint8_t i, std::uint8_t got) {
    return ClientError::protocol(fmt::format("Zenoh capability {} page index mismatch: requested {}, got {}", kind, i, got));
  };
  std::vector<capability::NodeTypeEntry> types;
  std::vector<capability::NodeEntry> nodes;
  // Counts resources as sent, before duplicates are merged, and is checked after every page. A
  // device that announces too many is refused without fetching the rest.
  std::size_t declared = 0;
  // The condition tests whether i holds a value, not whether it is nonzero, so the loop does run
  // for page 0. It ends when next_page_index returns nothing.
  for (std::optional<std::uint8_t> i = 0; i;) {
    auto payload = fetch_capability_page(pages, "node_types", *i);
    if (!payload) return make_err(payload.error());
    auto page = read_node_type_page(*payload, flag);
    if (!page) return make_err(parse_error("node_types", *i, page.error()));
    // The next index is computed from the page's own index, so a page answering for a different
    // one could make the listing repeat or skip; it is refused instead.
    if (page->current_index != *i) return make_err(mismatch("node_types", *i, page->current_index));
    for (auto& t : page->entries) {
      declared += t.resources.size();
      types.push_back(std::move(t));
    }
    if (declared > capability::kMaxDeclaredResources)
      return make_err(ClientError::protocol(capability::too_many_resources_text(declared)));
    // The total is taken from the page just read, so the latest page decides whether another
    // follows.
    i = next_page_index(page->current_index, page->total_count);
  }
  for (std::optional<std::uint8_t> i = 0; i;) {
    auto payload = fetch_capability_page(pages, "nodes", *i);
    if (!payload) return make_err(payload.error());
    auto page = read_node_list_page(*payload, flag);
    if (!page) return make_err(parse_error("nodes", *i, page.error()));
    if (page->current_index != *i) return make_err(mismatch("nodes", *i, page->current_index));
    for (auto& n : page->entries) nodes.push_back(std::move(n));
    i = next_page_index(page->current_index, page->total_count);
  }
  // Runs once both listings are complete and before dedup_capabilities, so only lists that pass
  // the bounds check are combined.
  if (auto bad = capability::capability_bounds_error(types, nodes)) return make_err(ClientError::protocol(*bad));
  auto cap = capability::dedup_capabilities(types, nodes);
  // Both members are replaced together, because resource_format_for_path may change the schema id
  // as well as the format.
  for (auto& rec : cap.resource_list) {
    auto [schema, format] = resource_format_for_path(rec.path, rec.schema_id, "");
    rec.schema_id = schema;
    rec.format = format;
  }
  return cap;
}

// A session of its own is closed here, on the connect's thread (the engine bounds the close).
void release_owned(const SessionPtr& s, bool owned) {
  if (owned && s) s->close();
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}
}  // namespace

// Falls back to udp when the variable is unset or its value is not valid UTF-8.
std::string zenoh_proto() {
  auto v = tovi_core::platform::env_var(std::string(kProtoVar).c_str());
  if (!v || !tovi_core::text::from_utf8(*v)) return "udp";
  return *v;
}

// The three results select the kind of session. Nothing means the shared session is used; an empty
// list means a session of its own with no router endpoint; one element is the router to connect
// to. The form of that element depends on proto: with udp the port is replaced, so "tcp/host:9000"
// becomes "udp/host:7447", while with tcp the same input stays "tcp/host:9000".
std::optional<std::vector<std::string>> router_endpoint_list(const std::optional<std::string>& endpoint,
                                                             const std::string& proto) {
  if (!endpoint) return std::nullopt;
  if (!is_default_zenoh_endpoint(endpoint)) return std::vector<std::string>{};
  std::string_view bare = *endpoint;
  if (bare.rfind("udp/", 0) == 0 || bare.rfind("tcp/", 0) == 0) bare.remove_prefix(4);
  // Cutting at the first colon drops any port; without a colon find returns npos and the whole
  // text is kept.
  if (proto == "udp") return std::vector<std::string>{fmt::format("udp/{}:7447", bare.substr(0, bare.find(':')))};
  return std::vector<std::string>{fmt::format("{}/{}", proto, bare)};
}

// Does the blocking part of the connect on the worker thread. Results collect in out, which owns
// the runtime, so an early return also destroys the runtime. The order is fixed: runtime, serial
// check, session, summary, then node pages if they are announced.
ClientResult<ConnectOutput> detail::zenoh_connect_and_negotiate(const ConnectRequest& req) {
  ConnectOutput out;
  try {
    rt::RuntimeOptions o;
    o.name = "tovi-zenoh-device";
    o.worker_threads = 2;
    out.runtime = std::make_unique<rt::Runtime>(rt::Runtime::multi_thread(std::move(o)));
  } catch (const std::exception& e) {
    return make_err(ClientError::protocol(fmt::format("Failed to create runtime: {}", e.what())));
  }
  // Empty when the caller set no timeout. The session and summary waits then end on a cancel but
  // not at a deadline, and req.deadline only stops further summary attempts.
  const std::optional<Clock::time_point> bound =
      req.connect_timeout ? std::optional<Clock::time_point>(req.deadline) : std::nullopt;
  // The serial becomes part of the key expressions, so one that cannot form a literal key is
  // refused before a session is opened.
  if (auto bad = literal_key_error(alive_key(req.serial)))
    return make_err(ClientError::invalid_config(fmt::format("Zenoh serial segment refused: {}", *bad)));

  // Session.
  SessionPtr session;
  bool owned = false;
  if (!req.router_endpoints) {
    auto s = shared_session();
    if (!s) return make_err(ClientError::protocol(fmt::format("Zenoh session init failed: {}", s.error().to_string())));
    session = *s;
    out.role = ZenohRole::Router;
  } else {
    OpenParams p;
    p.serial = req.serial;
    p.client_endpoint = req.client_endpoint;
    p.listen = req.listen;
    p.router_endpoints = *req.router_endpoints;
    p.attach_mode = req.attach_mode;
    p.scouting_override = scouting_address_override();
    // Held in a local because open_zenoh_session gets a raw pointer, which must stay valid for the
    // whole call.
    auto in = interrupt(req, bound);
    auto s = open_zenoh_session(p, in.get());
    // Reported as a timeout only if the caller asked for one; otherwise the same failure goes out
    // below as a protocol error with its text.
    if (!s && s.error().kind() == ClientError::Kind::ConnectionTimeout && req.connect_timeout) {
      TOVI_LOG_WARN(kTarget, "Zenoh session setup did not finish within the connect budget");
      return make_err(timeout());
    }
    if (!s) return make_err(ClientError::protocol(fmt::format("Zenoh native connect failed: {}", s.error().to_string())));
    session = s->first;
    out.role = s->second;
    owned = true;
    if (out.role == ZenohRole::Router) {
      const auto locators = session->listen_endpoints();
      if (!locators.empty())
        TOVI_LOG_INFO(kTarget, "native device {}: router listening at {} for cross-process client-attach", req.serial,
                      join(locators));
    }
  }
  // From here on a session exists, so each error return goes through fail, which closes an owned
  // session first. A plain return would skip that close.
  auto fail = [&](ClientError e) -> ClientResult<ConnectOutput> {
    release_owned(session, owned);
    return make_err(std::move(e));
  };
  // The session may have opened just as the request was cancelled or ran out of time; checking
  // here avoids starting the negotiation.
  if (req.cancelled->load()) return fail(timeout());
  if (req.connect_timeout && Clock::now() >= req.deadline) {
    TOVI_LOG_WARN(kTarget, "Zenoh session setup did not finish within the connect budget");
    return fail(timeout());
  }
  TOVI_LOG_INFO(kTarget, "Zenoh session ready, negotiating capabilities...");
  out.proxy = new_zenoh_proxy(session, req.serial);
  out.proxy.serial = req.serial;

  // Summary.
  const auto interval = std::min<std::chrono::milliseconds>(req.budget, std::chrono::milliseconds(1500));
  // A copy, so that the retry and interrupt settings for the negotiation do not end up in
  // out.proxy, which the client goes on using.
  ZenohProxy summary = out.proxy;
  // At least 1 ms, even for a zero budget. Retries are off because fetch_capability_summary
  // repeats the queries itself.
  summary.retry_policy = message::RetryPolicy::fixed(std::max<std::int64_t>(1, interval.count()));
  summary.max_retries = 0;
  summary.interrupt = interrupt(req, bound);
  auto pages = fetch_capability_summary(summary, req, interval);
  // Tested before the general failure below, so that an interrupt comes out as a timeout and not
  // as a protocol error.
  if (!pages && is_interrupted(pages.error())) {
    if (req.connect_timeout && !req.cancelled->load())
      TOVI_LOG_WARN(kTarget, "Zenoh capability negotiation did not finish within the connect budget");
    return fail(timeout());
  }
  if (!pages) {
    TOVI_LOG_WARN(kTarget, "Zenoh capability negotiation failed: {}", pages.error().to_string());
    // An ordinary query failure that ends at or after the caller's deadline also counts as a
    // timeout.
    if (req.connect_timeout && Clock::now() >= req.deadline) return fail(timeout());
    return fail(ClientError::protocol(fmt::format("Failed to get Zenoh capabilities: {}", pages.error().to_string())));
  }
  TOVI_LOG_INFO(kTarget, "Zenoh capability pages received: {} page(s)", pages->size());
  auto merged = merge_capability_pages(*pages);
  if (!merged) return fail(merged.error());
  // Without a connect timeout the node pages get a fresh budget from this point, however long the
  // summary took. The waiting side allows for this second budget in wait_until.
  const Clock::time_point page_deadline = req.connect_timeout ? req.deadline : Clock::now() + req.budget;

  // Tests for presence, not value: a flag of 0 takes the second branch too, where fetch_node_pages
  // refuses it as an unknown encoding.
  if (!merged->flag) {
    out.capability = capability_from_summary(merged->resources, merged->nodes);
  } else {
    ZenohProxy page_proxy = out.proxy;
    // Unlike the summary, node pages have no outer retry loop, so the proxy retries each query
    // itself, up to 3 times.
    page_proxy.retry_policy = message::RetryPolicy::fixed(1500);
    page_proxy.max_retries = 3;
    page_proxy.interrupt = interrupt(req, page_deadline);
    auto cap = fetch_node_pages(page_proxy, *merged->flag);
    if (!cap) return fail(cap.error());
    // A complete result is still dropped if it arrives after the deadline or after a cancel.
    if (Clock::now() > page_deadline || req.cancelled->load()) return fail(timeout());
    out.capability = std::move(cap).value();
  }
  // The device fields come from the merged summary in both branches; node pages carry none of
  // them.
  out.serial_number = merged->serial_number;
  out.firmware_version = merged->firmware_version;
  out.device_id = merged->device_id;
  out.uptime_s = merged->uptime_s;
  out.resource_count = out.capability.resource_list.size();
  return out;
}

// Runs the connect on a separate thread, so that this call returns in bounded time even if the
// negotiation hangs. A cancel, if given, is polled and reported as a timeout. On success the
// client is already registered under alias when it is returned.
ClientResult<backend::DeviceClient> zenoh_connect_thread(connections::ClientManager& manager, const std::string& alias,
                                                         const std::string& serial_number,
                                                         const std::optional<std::string>& endpoint,
                                                         AttachMode attach_mode,
                                                         const std::optional<std::string>& client_endpoint, bool listen,
                                                         std::optional<std::chrono::milliseconds> connect_timeout,
                                                         const std::atomic<bool>* cancel) {
  // Given up before it began: nothing is opened.
  if (cancel != nullptr && cancel->load()) return make_err(timeout());
  // Shared with the worker, which may outlive this call when the wait is given up.
  auto req = std::make_shared<ConnectRequest>();
  req->serial = sanitize_key_segment(serial_number);
  const bool direct_router = is_default_zenoh_endpoint(endpoint);
  req->router_endpoints = router_endpoint_list(endpoint, zenoh_proto());
  req->client_endpoint = client_endpoint;
  req->attach_mode = attach_mode;
  req->listen = listen;
  req->connect_timeout = connect_timeout;
  const auto now = Clock::now();
  Clock::time_point wait_until;
  if (connect_timeout) {
    req->budget = *connect_timeout;
    // Beyond about a hundred years, adding the timeout could overflow the clock's time point, so
    // the default budget sets the deadline instead.
    req->deadline = *connect_timeout > std::chrono::hours(24 * 365 * 100) ? now + kDefaultBudget : now + *connect_timeout;
    // With a timeout of 5 s the wait ends after 8 s at most.
    wait_until = req->deadline + kWaitGrace;
  } else {
    req->budget = kDefaultBudget;
    req->deadline = now + kDefaultBudget;
    // The summary and the node pages may each use one default budget, so the wait is 15 + 15 + 3 =
    // 33 s.
    wait_until = req->deadline + kDefaultBudget + kWaitGrace;
  }

  auto slot = std::make_shared<std::promise<ClientResult<ConnectOutput>>>();
  auto fut = slot->get_future();
  try {
    // Detached, because joining a hung worker would block this call as well. The lambda holds the
    // promise and the request by shared pointer, so both stay valid after this function returns.
    std::thread([slot, req]() mutable {
      try {
        slot->set_value(detail::zenoh_connect_and_negotiate(*req));
      } catch (...) {
        // the waiter sees the thread end without a result
      }
    }).detach();
  } catch (...) {
    return make_err(ClientError::protocol("Zenoh connect thread panicked"));
  }
  // Leaves the worker as the promise's only owner. If it ends without setting a result, the
  // promise is destroyed and the future becomes ready with an error; a reference kept here would
  // make the wait run to its limit instead.
  slot.reset();
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  // Without a cancel the wait is one; with one it looks at the cancel every 20 ms.
  std::future_status status = std::future_status::timeout;
  for (;;) {
    const auto step = cancel != nullptr ? std::min(wait_until, Clock::now() + std::chrono::milliseconds(20)) : wait_until;
    status = fut.wait_until(step);
    if (status == std::future_status::ready || Clock::now() >= wait_until || cancelled()) break;
  }
  if (status != std::future_status::ready && cancelled()) {
    // The caller gave the connect up: its waits end within a poll, and what it opened (its
    // runtime, its own session) is closed before this returns, so that nothing of it stays.
    req->cancelled->store(true);
    // Taking the result and dropping it destroys what the worker returned. The wait is limited to
    // the 3 s grace, after which the worker is left to finish alone.
    if (fut.wait_for(kWaitGrace) == std::future_status::ready) {
      try {
        (void)fut.get();
      } catch (...) {
      }
    }
    return make_err(timeout());
  }
  if (status != std::future_status::ready) {
    TOVI_LOG_WARN(kTarget, "Zenoh connect did not return before its deadline; abandoning the wedged thread");
    req->cancelled->store(true);  // its waits end, and what it opened closes
    return make_err(timeout());
  }
  // A worker that ended without a result shows up here as a future_error for the broken promise,
  // which becomes an ordinary client error.
  ClientResult<ConnectOutput> got = [&]() -> ClientResult<ConnectOutput> {
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return make_err(ClientError::protocol("Zenoh connect thread panicked"));
    }
  }();
  if (!got) return make_err(got.error());
  if (cancelled()) return make_err(timeout());  // its runtime and session close with `got`
  ConnectOutput o = std::move(got).value();
  TOVI_LOG_INFO(kTarget, "Device connect: {}", o.role == ZenohRole::Router ? "router role" : "client-attach role");
  TOVI_LOG_INFO(kTarget, "capability negotiation: {} resources, device_id=0x{:02X}", o.resource_count, o.device_id);
  if (o.uptime_s) TOVI_LOG_INFO(kTarget, "Device uptime: {}s", *o.uptime_s);

  // Prefers the serial the device reported and falls back to the requested one. The address below
  // keeps the requested serial in either case.
  const std::string serial = o.serial_number.empty() ? req->serial : o.serial_number;
  DiscoveredDevice rec;
  rec.address = fmt::format("zenoh://{}", req->serial);
  rec.serial_number = serial;
  rec.handedness = 2;
  rec.kind = TransportKind::Zenoh;
  rec.device_type = 0;
  DeviceInfo info;
  info.serial_number = serial;
  info.firmware_version = o.firmware_version;
  info.device_type = o.device_id;
  info.port = 0;
  // Only ids 0 to 3 are passed on; a larger one, such as 7, becomes 0. The range test comes before
  // the cast, because device_id may not fit in eight bits.
  info.handedness =
      discovery::handedness_from_sn(o.device_id < 4 ? static_cast<std::uint8_t>(o.device_id) : std::uint8_t{0}, serial);
  auto b = std::make_unique<ZenohBackend>(o.proxy, std::move(o.runtime), o.role);
  auto client = backend::ClientAccess::make({alias, serial, std::move(rec), std::move(info), direct_router ? std::uint8_t{1} : std::uint8_t{0}},
                                            backend::make_zenoh_client_backend(std::move(b)));
  // The capability is stored and the prefetches are called before registration, so a client found
  // through the manager already has its capability.
  client.store_capability(std::move(o.capability));
  client.prefetch_rate_capabilities();
  client.prefetch_hardware_info();
  // If the manager refuses the client, its backend is ended here, and the connected event below is
  // not sent.
  if (auto r = manager.register_connection(alias, serial, client); !r) {
    (void)backend::ClientAccess::backend(client).end(std::nullopt);
    return make_err(r.error());
  }
  (void)manager.event_sender().send(connections::ConnectionEvent::connected(TransportKind::Zenoh, alias, serial));
  return client;
}

}  // namespace tovi_client::zenoh_backend
