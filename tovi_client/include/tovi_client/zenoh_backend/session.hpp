#pragma once
// Every Zenoh session of the process: the configurations (one base, then the client, attach and
// router forms, as (key, JSON5) insertions), the scouting-address override from
// TOVI_ZENOH_SCOUTING_ADDRESS, the 3 s initialisation bound, the one shared session, and the
// per-device sessions in the router or client-attach role.
//
//   auto s = shared_session();                                  // opened on first use, kept
//   auto [session, role] = open_zenoh_session(params).value();  // probe, then client or router
//
// The shared session scouts (multicast), so that a process finds the devices other processes
// serve or bridge; where scouting cannot start it opens without, with the sharing warning.
// TOVI_ZENOH_SCOUTING_INTERFACE keeps scouting on one interface (tests use lo).
// Listening is on 127.0.0.1 only unless TOVI_ZENOH_LISTEN_LAN=1 is set (logged as a warning):
// a router that listens on every interface lets any host of the network reach every device this
// process serves. Explicitly configured endpoints are used as given.
// Log target: tovi_client::zenoh::session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi_client/error.hpp"
#include "tovi_client/zenoh/session.hpp"
#include "tovi_core/rt/runtime.hpp"

namespace tovi_client::zenoh_backend {

using SessionPtr = std::shared_ptr<zenoh::Session>;

inline constexpr std::string_view kScoutingAddressVar = "TOVI_ZENOH_SCOUTING_ADDRESS";
inline constexpr std::string_view kListenLanVar = "TOVI_ZENOH_LISTEN_LAN";
inline constexpr std::string_view kScoutingInterfaceVar = "TOVI_ZENOH_SCOUTING_INTERFACE";

ClientResult<zenoh::Config> base_config();
ClientResult<zenoh::Config> client_config(const std::optional<std::string>& endpoint, bool multicast);
ClientResult<zenoh::Config> attach_config(const std::optional<std::string>& endpoint);
ClientResult<zenoh::Config> router_config(const std::optional<std::string>& listen,
                                          const std::vector<std::string>& connect, bool multicast);
ClientResult<zenoh::Config> apply_scouting_address(ClientResult<zenoh::Config> config,
                                                   const std::optional<std::string>& override_address);

// Opens within 3 s; an open that takes longer is abandoned (and closed when it ends).
ClientResult<SessionPtr> open_with_init_timeout(const zenoh::Config& config);

ClientResult<SessionPtr> shared_session();
SessionPtr shared_session_if_open();

enum class ZenohRole : std::uint8_t { Router = 0, ClientAttach = 1 };
enum class AttachMode : std::uint8_t { AttachFirst = 0, NoProbe = 1, ClientOnly = 2 };

struct OpenParams {
  std::string serial;  // sanitized key segment
  std::optional<std::string> client_endpoint;
  std::string router_listen_endpoint = "tcp/0.0.0.0:0";
  bool listen = true;
  std::vector<std::string> router_endpoints;
  AttachMode attach_mode = AttachMode::AttachFirst;
  std::optional<std::string> scouting_override;
};
ClientResult<std::pair<SessionPtr, ZenohRole>> open_zenoh_session(const OpenParams& params);

// 0 keeps the value as it is (a lease of 0 would expire every link at once).
void set_zenoh_lease_ms(std::uint64_t ms);
std::uint64_t zenoh_lease_ms();

// Computed once from TOVI_ZENOH_SCOUTING_ADDRESS; parse_scouting_override is the rule (with
// its log lines) applied to a given value.
std::optional<std::string> scouting_address_override();
std::optional<std::string> parse_scouting_override(const std::optional<std::string>& value);

// Computed once from TOVI_ZENOH_SCOUTING_INTERFACE: the interface (a name, or the IPv4 address
// of one) that every session's multicast scouting uses instead of the system's choice.
// parse_scouting_interface is the rule (with its log lines) applied to a given value.
std::optional<std::string> scouting_interface_override();
std::optional<std::string> parse_scouting_interface(const std::optional<std::string>& value);

// Whether listening on every interface was asked for (TOVI_ZENOH_LISTEN_LAN=1), read once.
bool listen_on_lan();
// The listen endpoint a router uses for `requested`: the wildcard address becomes 127.0.0.1
// unless LAN listening was asked for.
std::string safe_listen_endpoint(const std::string& requested);

bool is_default_zenoh_endpoint(const std::optional<std::string>& endpoint);

// The bridge runtime ("tovi-bridge", 2 workers), created once; "Bridge runtime: {}" on failure.
tovi_core::Result<tovi_core::rt::Handle, std::string> bridge_runtime();

}  // namespace tovi_client::zenoh_backend
