#pragma once
// How a bridge answers one query: a capability page, a refusal (an error reply whose text starts
// with a code word), a device read, or nothing. The query task acts on the answer; this part
// does no I/O, so it can be driven with any selector.
//
//   auto a = answer_bridge_query(ctx, "tovi/A_B/imu", "", false, waited);
//   if (a.kind == BridgeAnswer::Kind::Read) { /* read a.path from the device */ }

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "tovi_client/capability/capability.hpp"
#include "tovi_client/zenoh_bridge/pages.hpp"

namespace tovi_client::zenoh_bridge {

inline constexpr std::string_view kWildcardRefusal = "unsupported: bridge queries require an exact resource path";
inline constexpr std::string_view kUnsupportedCapability = "unsupported capability query";
inline constexpr std::string_view kUnknownResource = "not_found: unknown bridge resource";
inline constexpr std::string_view kDirectOnly =
    "direct_only: device is already controlled by another process. Only one writer allowed \u2014 close that process "
    "and reconnect to take over.";
inline constexpr std::string_view kNotReadable = "unsupported: resource is not readable";
inline constexpr std::string_view kBusy = "busy: device is busy; try again later";
inline constexpr std::string_view kRequestFailed = "device_error: request failed";
inline constexpr std::string_view kStopping = "device_error:Disconnected";

// A query that waited longer than this before its turn is answered busy.
inline constexpr std::chrono::seconds kMaxQueryWait{1};

// What the query task reads from: built once at startup.
struct BridgeAnswerContext {
  std::string prefix;  // "tovi/<sn>/"
  CapabilityPages pages;
  std::map<std::string, capability::ResourceRecord, std::less<>> resources;  // by path without leading '/'
};

struct BridgeAnswer {
  enum class Kind : std::uint8_t { Drop, Page, Refuse, Read } kind = Kind::Drop;
  std::span<const std::uint8_t> page;  // Page: bytes owned by the context
  std::string_view text;               // Refuse
  std::string path;                    // Read
};

BridgeAnswer answer_bridge_query(const BridgeAnswerContext& ctx, std::string_view key, std::string_view parameters,
                                 bool has_payload, std::chrono::steady_clock::duration waited);

}  // namespace tovi_client::zenoh_bridge
