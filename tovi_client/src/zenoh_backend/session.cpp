#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_core/platform/system.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/net.hpp"
#include "tovi_core/text.hpp"

namespace tovi_client::zenoh_backend {

using tovi_core::make_err;
using zenoh::Config;

namespace {
constexpr const char* kTarget = "tovi_client::zenoh::session";
constexpr auto kInitTimeout = std::chrono::seconds(3);
constexpr auto kProbeReplyWait = std::chrono::milliseconds(1500);
constexpr auto kDefaultLivelinessTimeout = std::chrono::seconds(10);

std::atomic<std::uint64_t> g_lease_ms{3000};

std::mutex g_hook_mu;
// Never destroyed, as every process-wide object below that threads reach: the library's threads
// may still run while the process exits.
// Made on first use, so that a program's own static initialisers may set it.
std::function<void(Config&)>& base_config_hook() {
  static auto& hook = *new std::function<void(Config&)>;
  return hook;
}

ClientError config_error(std::string_view what, const zenoh::Error& e) {
  return ClientError::protocol(fmt::format("{}: {}", what, e.message));
}

// One insertion; `what` is the failure text's head.
ClientResult<void> insert(Config& c, std::string_view key, const std::string& value, std::string_view what) {
  auto r = c.insert_json5(key, value);
  if (!r) return make_err(config_error(what, r.error()));
  return {};
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string one_endpoint(const std::string& e) {
  std::string out = "[";
  out += quoted(e);
  out += ']';
  return out;
}

std::optional<std::string> env(const char* name) {
  auto v = tovi_core::platform::env_var(name);
  if (!v) return std::nullopt;
  std::string s = std::move(*v);
  if (!tovi_core::text::from_utf8(s)) return std::nullopt;
  return s;
}

std::string lan_or_loopback(const std::string& wildcard_form) {
  return listen_on_lan() ? wildcard_form : std::string("tcp/127.0.0.1:0");
}

const char* kSharingLine =
    "cross-process device sharing is disabled: multicast scouting failed ({}), continuing without it. Set {}=<ip:port> "
    "to move scouting off the contended port and restore sharing; the device connection itself and explicitly "
    "configured endpoints are unaffected";

void log_sharing_line(const ClientError& first) {
  TOVI_LOG_WARN(kTarget, fmt::runtime(kSharingLine), first.to_string(), kScoutingAddressVar);
}
}  // namespace

// ---- settings ---------------------------------------------------------------------------------

void set_zenoh_lease_ms(std::uint64_t ms) {
  if (ms == 0) {
    TOVI_LOG_DEBUG(kTarget, "zenoh lease of 0 ms ignored; keeping {} ms", g_lease_ms.load());
    return;
  }
  g_lease_ms.store(ms);
}
std::uint64_t zenoh_lease_ms() { return g_lease_ms.load(); }

bool listen_on_lan() {
  static const bool lan = [] {
    const auto v = env(std::string(kListenLanVar).c_str());
    const bool on = v && tovi_core::text::trim(*v) == "1";
    if (on)
      TOVI_LOG_WARN(kTarget,
                    "{}=1: Zenoh routers listen on every network interface; any host that can reach this machine "
                    "can reach the devices this process serves",
                    kListenLanVar);
    return on;
  }();
  return lan;
}

std::string safe_listen_endpoint(const std::string& requested) {
  if (requested == "tcp/0.0.0.0:0" && !listen_on_lan()) return "tcp/127.0.0.1:0";
  return requested;
}

std::optional<std::string> parse_scouting_override(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string v(tovi_core::text::trim(*value));
  if (v.empty()) return std::nullopt;
  auto invalid = [&](std::string_view why) {
    TOVI_LOG_WARN(kTarget,
                  "{}={} is not a valid ip:port ({}); falling back to the default multicast scouting address",
                  kScoutingAddressVar, v, why);
    return std::nullopt;
  };
  std::string host;
  std::string port_text;
  bool v6 = false;
  if (!v.empty() && v.front() == '[') {
    const auto close = v.find(']');
    if (close == std::string::npos || close + 1 >= v.size() || v[close + 1] != ':') return invalid("invalid socket address syntax");
    host = v.substr(1, close - 1);
    port_text = v.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = v.rfind(':');
    if (colon == std::string::npos) return invalid("invalid socket address syntax");
    host = v.substr(0, colon);
    port_text = v.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port_text) > 65535)
    return invalid("invalid socket address syntax");
  const unsigned port = static_cast<unsigned>(std::stoul(port_text));
  std::string canonical;
  bool multicast = false;
  if (v6) {
    const auto a = tovi_core::platform::parse_ipv6(host);
    if (!a) return invalid("invalid socket address syntax");
    canonical = fmt::format("[{}]:{}", tovi_core::platform::ipv6_to_string(*a), port);
    multicast = (*a)[0] == 0xff;
  } else {
    const auto a = host.find_first_not_of("0123456789.") == std::string::npos ? tovi_core::platform::parse_ipv4(host)
                                                                                : std::nullopt;
    if (!a) return invalid("invalid socket address syntax");
    canonical = fmt::format("{}:{}", a->to_string(), port);
    multicast = (a->octets[0] >> 4) == 0xE;
  }
  if (!multicast) {
    TOVI_LOG_WARN(kTarget,
                  "{}={} is not a multicast group address; falling back to the default multicast scouting address",
                  kScoutingAddressVar, v);
    return std::nullopt;
  }
  TOVI_LOG_INFO(kTarget, "multicast scouting address overridden to {} via {}", canonical, kScoutingAddressVar);
  return canonical;
}

std::optional<std::string> parse_scouting_interface(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string v(tovi_core::text::trim(*value));
  if (v.empty()) return std::nullopt;
  // An interface name as the kernel allows one (at most 15 bytes, no '/', ':' or blank), or an
  // IPv4 address.
  const bool address = tovi_core::platform::parse_ipv4(v).has_value();
  const bool name = v.size() <= 15 && std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '/' && c != ':';
  });
  if (!address && !name) {
    TOVI_LOG_WARN(kTarget, "{}={} is not an interface name or IPv4 address; multicast scouting uses the default interface",
                  kScoutingInterfaceVar, v);
    return std::nullopt;
  }
  TOVI_LOG_INFO(kTarget, "multicast scouting kept on interface {} via {}", v, kScoutingInterfaceVar);
  return v;
}

std::optional<std::string> scouting_interface_override() {
  static const auto& o = *new std::optional<std::string>(parse_scouting_interface(env(std::string(kScoutingInterfaceVar).c_str())));
  return o;
}

std::optional<std::string> scouting_address_override() {
  static const auto& o = *new std::optional<std::string>(parse_scouting_override(env(std::string(kScoutingAddressVar).c_str())));
  return o;
}

bool is_default_zenoh_endpoint(const std::optional<std::string>& endpoint) {
  if (!endpoint) return false;
  std::string_view e = *endpoint;
  if (e.rfind("udp/", 0) == 0) e.remove_prefix(4);
  else if (e.find('/') != std::string_view::npos) return false;
  const auto colon = e.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = e.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoul(std::string(port)) == 7447;
}

// ---- configurations ---------------------------------------------------------------------------

void detail::set_base_config_hook(std::function<void(Config&)> hook) {
  std::lock_guard lk(g_hook_mu);
  base_config_hook() = std::move(hook);
}

ClientResult<Config> base_config() {
  Config c;
  // Zenoh scouts by default; this engine does not, so the base asks for it. The client and
  // router forms set it explicitly either way.
  if (auto r = insert(c, "scouting/multicast/enabled", "true", "Failed to set scouting"); !r) return make_err(r.error());
  const std::string listen = lan_or_loopback("tcp/0.0.0.0:0");
  if (auto r = insert(c, "listen/endpoints",
                      fmt::format("{{ router: [{0}], peer: [{0}], client: [] }}", quoted(listen)),
                      "Failed to set listen endpoints");
      !r)
    return make_err(r.error());
  // Hellos tell other hosts only of loopback listeners, unless LAN listening was asked for.
  c.hello_loopback_only = !listen_on_lan();
  if (auto r = insert(c, "transport/unicast/lowlatency", "true", "Failed to set lowlatency config"); !r)
    return make_err(r.error());
  if (auto r = insert(c, "transport/unicast/qos/enabled", "false", "Failed to set qos config"); !r)
    return make_err(r.error());
  if (auto r = insert(c, "transport/link/tx/lease", std::to_string(zenoh_lease_ms()), "Failed to set lease config"); !r)
    return make_err(r.error());
  for (const char* key : {"transport/unicast/open_timeout", "transport/unicast/accept_timeout"}) {
    if (auto r = insert(c, key, "2000", fmt::format("Failed to set {}", key)); !r) return make_err(r.error());
  }
  if (auto o = scouting_address_override()) {
    if (auto r = insert(c, "scouting/multicast/address", quoted(*o), "Failed to set scouting address"); !r)
      return make_err(r.error());
  }
  if (auto i = scouting_interface_override()) {
    if (auto r = insert(c, "scouting/multicast/interface", quoted(*i), "Failed to set scouting interface"); !r)
      return make_err(r.error());
  }
  {
    std::lock_guard lk(g_hook_mu);
    if (auto& hook = base_config_hook()) hook(c);
  }
  return c;
}

ClientResult<Config> client_config(const std::optional<std::string>& endpoint, bool multicast) {
  auto c = base_config();
  if (!c) return c;
  if (auto r = insert(*c, "scouting/multicast/enabled", multicast ? "true" : "false", "Failed to set scouting"); !r)
    return make_err(r.error());
  if (endpoint) {
    if (auto r = insert(*c, "connect/endpoints", one_endpoint(*endpoint), "Failed to set router endpoint"); !r)
      return make_err(r.error());
  }
  return c;
}

ClientResult<Config> attach_config(const std::optional<std::string>& endpoint) {
  auto c = client_config(endpoint, true);
  if (!c) return c;
  for (const char* key : {"scouting/multicast/autoconnect", "scouting/gossip/autoconnect"}) {
    if (auto r = insert(*c, key, "[\"router\"]", fmt::format("Failed to set {}", key)); !r) return make_err(r.error());
  }
  return c;
}

ClientResult<Config> router_config(const std::optional<std::string>& listen, const std::vector<std::string>& connect,
                                   bool multicast) {
  auto c = base_config();
  if (!c) return c;
  if (auto r = insert(*c, "mode", "\"router\"", "Failed to set router mode"); !r) return make_err(r.error());
  if (auto r = insert(*c, "listen/endpoints", listen ? one_endpoint(*listen) : std::string("[]"),
                      "Failed to set listen endpoints");
      !r)
    return make_err(r.error());
  if (!connect.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < connect.size(); ++i) {
      if (i) list += ',';
      list += quoted(connect[i]);
    }
    list += "]";
    if (auto r = insert(*c, "connect/endpoints", list, "Failed to set connect endpoints"); !r) return make_err(r.error());
  }
  if (auto r = insert(*c, "scouting/multicast/enabled", multicast ? "true" : "false", "Failed to set scouting"); !r)
    return make_err(r.error());
  return c;
}

ClientResult<Config> apply_scouting_address(ClientResult<Config> config, const std::optional<std::string>& o) {
  if (!config || !o) return config;
  if (auto r = insert(*config, "scouting/multicast/address", quoted(*o), "Failed to set scouting address"); !r)
    return make_err(r.error());
  return config;
}

// ---- opening ----------------------------------------------------------------------------------

namespace {
// As open_with_init_timeout; a caller's connect budget (`bound`) cuts the wait short, and a wait
// cut by it answers ConnectionTimeout.
ClientResult<SessionPtr> open_within(const Config& config, std::optional<std::chrono::steady_clock::time_point> bound) {
  struct Slot {
    std::promise<zenoh::ZResult<zenoh::Session>> p;
  };
  const auto start = std::chrono::steady_clock::now();
  auto slot = std::make_shared<Slot>();
  auto fut = slot->p.get_future();
  Config cfg = config;
  cfg.init_timeout = std::min<std::chrono::milliseconds>(cfg.init_timeout, kInitTimeout);
  try {
    std::thread([slot, cfg] { slot->p.set_value(zenoh::Session::open(cfg)); }).detach();
  } catch (const std::exception& e) {
    return make_err(ClientError::protocol(fmt::format("Failed to open Zenoh session: {}", e.what())));
  }
  auto until = start + kInitTimeout;
  const bool budget_first = bound && *bound < until;
  if (budget_first) until = *bound;
  if (fut.wait_until(until) != std::future_status::ready) {
    // The late session, if one comes, is closed by the thread's promise going away with it.
    if (budget_first) return make_err(ClientError(ClientError::Kind::ConnectionTimeout));
    return make_err(ClientError::protocol(fmt::format(
        "Zenoh session initialization timed out after {}s (possibly no multicast support in this environment)",
        kInitTimeout.count())));
  }
  auto r = fut.get();
  if (!r) return make_err(ClientError::protocol(fmt::format("Failed to open Zenoh session: {}", r.error().message)));
  auto s = std::make_shared<zenoh::Session>(std::move(r).value());
  // A session that is to reach a router through its endpoints is handed out once it does (or
  // once the bound has passed), so that its first query does not go nowhere.
  if (cfg.mode != zenoh::Mode::Router && !cfg.connect.empty()) {
    while (s->connected_peers().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return s;
}
}  // namespace

ClientResult<SessionPtr> open_with_init_timeout(const Config& config) { return open_within(config, std::nullopt); }

namespace {
ClientResult<SessionPtr> open_with_init_timeout_config(const ClientResult<Config>& c,
                                                      std::optional<std::chrono::steady_clock::time_point> bound = {}) {
  if (!c) return make_err(c.error());
  return open_within(*c, bound);
}

std::mutex g_shared_mu;  // one open attempt at a time
// The session stays open until the process ends; made on first use.
SessionPtr& shared_slot() {
  static auto& slot = *new SessionPtr;
  return slot;
}
std::mutex g_shared_ptr_mu;
}  // namespace

ClientResult<SessionPtr> shared_session() {
  if (auto s = shared_session_if_open()) return s;
  std::lock_guard lk(g_shared_mu);
  if (auto s = shared_session_if_open()) return s;
  auto c = base_config();
  if (!c) return make_err(c.error());
  auto s = open_with_init_timeout(*c);
  if (!s && c->multicast_scouting) {
    // Without scouting the session still serves this process's own devices and bridges.
    Config plain = *c;
    plain.multicast_scouting = false;
    auto second = open_with_init_timeout(plain);
    if (!second) return s;
    log_sharing_line(s.error());
    s = std::move(second);
  }
  if (!s) return s;
  std::lock_guard lk2(g_shared_ptr_mu);
  shared_slot() = *s;
  return s;
}

SessionPtr shared_session_if_open() {
  std::lock_guard lk(g_shared_ptr_mu);
  return shared_slot();
}

namespace {
// A probe session that finds a serving process: only a successful reply on the device's own
// alive key counts.
SessionPtr probe_for_owner(const OpenParams& p, const detail::Interrupt* in) {
  auto cfg = attach_config(p.client_endpoint);
  if (!cfg) return nullptr;
  auto s = open_with_init_timeout(*cfg);
  if (!s) return nullptr;
  const std::string key = alive_key(p.serial);
  auto inbox = detail::start_liveliness_get(**s, key, kDefaultLivelinessTimeout);
  if (inbox) {
    const auto give_up = detail::Clock::now() + kProbeReplyWait;
    zenoh::Reply r;
    while ((*inbox)->next(r, in, give_up) == detail::ReplyInbox::Next::Reply) {
      if (r.ok() && r.sample().key == key) {
        (*inbox)->abandon();
        return *s;
      }
    }
    (*inbox)->abandon();
  }
  (*s)->close();
  return nullptr;
}

ClientResult<SessionPtr> open_pair(const std::optional<std::string>& listen, const OpenParams& p,
                                   std::optional<std::chrono::steady_clock::time_point> bound) {
  auto a = open_with_init_timeout_config(apply_scouting_address(router_config(listen, p.router_endpoints, true),
                                                                p.scouting_override),
                                         bound);
  if (a) return a;
  if (a.error().kind() == ClientError::Kind::ConnectionTimeout) return a;
  auto b = open_with_init_timeout_config(router_config(listen, p.router_endpoints, false), bound);
  if (b) {
    log_sharing_line(a.error());
    return b;
  }
  return a;
}
}  // namespace

ClientResult<std::pair<SessionPtr, ZenohRole>> detail::open_zenoh_session(const OpenParams& p, const Interrupt* in) {
  auto cancelled = [&] { return in && in->hit(); };
  auto late = [] { return make_err(ClientError(ClientError::Kind::ConnectionTimeout)); };
  const std::optional<std::chrono::steady_clock::time_point> bound = in ? in->deadline : std::nullopt;
  if (p.attach_mode == AttachMode::AttachFirst) {
    if (auto s = probe_for_owner(p, in)) return std::make_pair(s, ZenohRole::ClientAttach);
  }
  if (cancelled()) return late();
  if (p.attach_mode == AttachMode::ClientOnly || p.router_endpoints.empty()) {
    auto first = open_with_init_timeout_config(apply_scouting_address(client_config(p.client_endpoint, true),
                                                                      p.scouting_override),
                                               bound);
    if (first) return std::make_pair(*first, ZenohRole::ClientAttach);
    if (cancelled()) return late();
    if (!p.client_endpoint) return make_err(first.error());
    auto second = open_with_init_timeout_config(client_config(p.client_endpoint, false), bound);
    if (!second) return make_err(first.error());
    log_sharing_line(first.error());
    return std::make_pair(*second, ZenohRole::ClientAttach);
  }
  const std::string listen = safe_listen_endpoint(p.router_listen_endpoint);
  auto r = open_pair(p.listen ? std::optional<std::string>(listen) : std::nullopt, p, bound);
  if (r) return std::make_pair(*r, ZenohRole::Router);
  if (cancelled()) return late();
  if (!p.listen) return make_err(r.error());
  TOVI_LOG_WARN(kTarget,
                "router listen on {} failed ({}); continuing without listen — other local processes cannot "
                "client-attach to this device",
                listen, r.error().to_string());
  auto again = open_pair(std::nullopt, p, bound);
  if (!again) return make_err(again.error());
  return std::make_pair(*again, ZenohRole::Router);
}

ClientResult<std::pair<SessionPtr, ZenohRole>> open_zenoh_session(const OpenParams& params) {
  return detail::open_zenoh_session(params, nullptr);
}

// ---- runtimes ---------------------------------------------------------------------------------

tovi_core::Result<tovi_core::rt::Handle, std::string> bridge_runtime() {
  using Made = tovi_core::Result<std::shared_ptr<tovi_core::rt::Runtime>, std::string>;
  static const Made& made = *new Made([]() -> Made {
    try {
      return std::make_shared<tovi_core::rt::Runtime>(tovi_core::rt::Runtime::multi_thread("tovi-bridge", 2));
    } catch (const std::exception& e) {
      return make_err(fmt::format("Bridge runtime: {}", e.what()));
    }
  }());
  if (!made) return make_err(made.error());
  return (*made)->handle();
}

}  // namespace tovi_client::zenoh_backend
