#pragma once
// Capability pages as a device serves them over Zenoh on "tovi/<sn>/@capability": the JSON
// summary page (ZenohCapabilityResponse), the node pages (JSON, or the link's postcard bodies),
// their merge into one summary, and the capability built from them. Also the summary a bridge
// serves for a connected device (capability_summary_json).
//
//   auto merged = merge_capability_pages(payloads);              // ZenohCapabilityResponse or Protocol
//   auto cap = capability_from_summary(merged->resources, merged->nodes);
//   auto page = read_node_type_page(payload, 2);                   // postcard NodeTypeRespBody
//
// Readers take any bytes: malformed, truncated or hostile pages give an error text, never more
// memory than the page's own size calls for.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi_client/capability/capability.hpp"
#include "tovi_client/error.hpp"
#include "tovi_core/result.hpp"

namespace tovi_client::zenoh_backend {

struct ZenohCapabilityEntry {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
  bool internal = false;
  std::string serde_format;                // also read from the key "encoding"
  std::optional<std::string> json_schema;  // compact JSON text of any value; none for null or absent
};

struct ZenohNodeEntry {
  std::string path;
};

struct ZenohCapabilityResponse {
  std::uint16_t device_id = 0;
  std::string firmware_version;
  std::string serial_number;
  std::optional<std::uint64_t> uptime_s;
  std::optional<std::uint8_t> flag;  // absent: the summary lists the capability; 1 JSON, 2 postcard node pages
  std::vector<ZenohCapabilityEntry> resources;
  std::vector<ZenohNodeEntry> nodes;
};

// Node pages in their common form.
struct NodeTypePage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<capability::NodeTypeEntry> entries;
};
struct NodeListPage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<capability::NodeEntry> entries;
};

// One summary page; the error is the JSON reader's message.
tovi_core::Result<ZenohCapabilityResponse, std::string> read_summary_page(std::span<const std::uint8_t> page);
// The pages in arrival order, merged: resources and nodes appended, metadata from the first page
// that carries any. Protocol "Failed to parse capability page: {}" or
// "Zenoh capability response had no pages".
ClientResult<ZenohCapabilityResponse> merge_capability_pages(const std::vector<std::vector<std::uint8_t>>& pages);

// flag 1: JSON ZenohNodeTypePage / ZenohNodeListPage; flag 2: postcard NodeTypeRespBody /
// NodeListRespBody. The error is the reader's message (any other flag: a refusal text).
tovi_core::Result<NodeTypePage, std::string> read_node_type_page(std::span<const std::uint8_t> page, std::uint8_t flag);
tovi_core::Result<NodeListPage, std::string> read_node_list_page(std::span<const std::uint8_t> page, std::uint8_t flag);

// Whether a listing continues after a page: the next index, or none when it is complete.
std::optional<std::uint8_t> next_page_index(std::uint8_t current_index, std::uint8_t total_count);

// Lower-cased text: "json", "le_bytes", else postcard (an unknown text logs a warning).
tovi_core::encoding::PayloadEncoding capability_data_format(std::string_view serde_format);
// The byte-vector "joint_command" resource (schema 17) is the little-endian joint command form.
std::pair<std::uint16_t, tovi_core::encoding::PayloadEncoding> resource_format_for_path(std::string_view path,
                                                                                      std::uint16_t schema_id,
                                                                                      std::string_view serde_format);

capability::DeviceCapability capability_from_summary(const std::vector<ZenohCapabilityEntry>& resources,
                                                     const std::vector<ZenohNodeEntry>& nodes);

// The summary page of a connected device: each record with its own data format, node paths,
// no uptime and no flag.
std::vector<std::uint8_t> capability_summary_json(const std::vector<capability::ResourceRecord>& resources,
                                                  const std::vector<std::string>& node_paths,
                                                  std::string_view firmware_version, std::string_view serial_number,
                                                  std::uint16_t device_id);
// The JSON text of a summary page, keys in their order; resources and nodes only when not empty.
std::string write_summary_page(const ZenohCapabilityResponse& page);

}  // namespace tovi_client::zenoh_backend
