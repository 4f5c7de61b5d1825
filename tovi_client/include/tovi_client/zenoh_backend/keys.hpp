#pragma once
// The Zenoh keys of a device, all under "tovi/<serial>/": the service keys ("@alive",
// "@status", "@capability", "@time_sync", "@node/<id>"), the resource keys "tovi/<serial>/<path>",
// the parsers for keys that arrive from the network and the lookup of a selector parameter.
//
//   resource_key("S1", "/imu/data");          // "tovi/S1/imu/data"
//   parse_alive_key("tovi/S1/@alive");        // "S1"
//   literal_key_error(resource_key(sn, p));   // none, or why the key would match other keys
//
// Pure text functions. The builders insert the segments they are given; a key that is to leave
// this process is first checked with literal_key_error, so that a serial number or path holding
// '*', '$', '?', '#' or an empty chunk never becomes a wildcard that reaches other devices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovi_client::zenoh_backend {

std::string sanitize_key_segment(std::string_view text);

std::string alive_key(std::string_view serial);
std::string status_key(std::string_view serial);
std::string capability_key(std::string_view serial);
std::string time_sync_key(std::string_view serial);
std::string node_wildcard_key(std::string_view serial);
std::string node_key(std::string_view serial, std::uint32_t id);
// Leading '/' characters of the path are removed; inner ones make further segments.
std::string resource_key(std::string_view serial, std::string_view path);

inline constexpr std::string_view kAllAliveKeys = "tovi/*/@alive";

std::optional<std::string> parse_alive_key(std::string_view key);
std::optional<std::uint32_t> parse_node_key(std::string_view key);
// The value of the first "name=value" pair of `parameters` ('&'-separated), no decoding.
std::optional<std::string_view> selector_parameter(std::string_view parameters, std::string_view name);

// Why `key` is not one literal key (an empty chunk, or a chunk holding '*', '$', '?' or '#'),
// or none when it is.
std::optional<std::string> literal_key_error(std::string_view key);
// True when `segment` can stand as one literal chunk (not empty, none of "/*$?#").
bool is_literal_segment(std::string_view segment);

}  // namespace tovi_client::zenoh_backend
