#pragma once
// The capability pages a bridge serves on "tovi/<sn>/@capability", encoded once at startup from
// the device's JSON capability summary: the summary (flag 2: postcard node pages), node-type
// pages of at most 64 resources, node pages of at most 16 nodes. Every node is its own node type;
// a resource belongs to the node whose path is its longest prefix (the root "/" otherwise).
//
//   auto pages = encode_capability_pages(snapshot);              // or a text: why the device cannot be shared
//   auto page = select_capability_page(*pages, "kind=nodes&index=0");
//
// The summary lists no resources and no nodes: it only names the pages' encoding, and the
// capability is read from the node-type and node pages. The snapshot itself (served to a query
// without parameters) keeps the whole resource list with each resource's data format
// ("serde_format").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/result.hpp"

namespace tovi_client::zenoh_bridge {

inline constexpr std::size_t kPageBufferSize = 8192;
inline constexpr std::size_t kResourcesPerNodeTypePage = 64;
inline constexpr std::size_t kMaxBridgeResources = 65535;
inline constexpr std::size_t kMaxBridgeNodeTypeId = 255;
inline constexpr std::size_t kMaxNodeTypePages = 255;
inline constexpr const char* kPathTooLong = "Cannot share this device: a path is too long.";

struct CapabilityPages {
  std::vector<std::uint8_t> snapshot;
  std::optional<std::vector<std::uint8_t>> summary;  // none when the snapshot is not a summary
  std::vector<std::vector<std::uint8_t>> node_type_pages;
  std::vector<std::vector<std::uint8_t>> node_pages;
};

tovi_core::Result<CapabilityPages, std::string> encode_capability_pages(std::span<const std::uint8_t> capability_snapshot);

// The page that the query parameters (the text after '?') select: the snapshot without
// parameters (or without a summary), "kind=summary", "kind=node_types|nodes&index=i"; none
// when they select nothing.
std::optional<std::span<const std::uint8_t>> select_capability_page(const CapabilityPages& pages,
                                                                    std::string_view parameters);

}  // namespace tovi_client::zenoh_bridge
