#pragma once
// What a connected device offers: its resource records (full path, ids, schema id, access bits,
// data format), the path index, its nodes and node types, and the two caches the device client
// fills (rate capabilities, hardware information).
//
//   auto cap = dedup_capabilities(node_types, nodes);   // from the link's capability pages
//   cap.resource_list[0].path;                          // "glove/imu"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovi_core/encoding/payload_encoding.hpp"

namespace tovi_client::capability {

inline constexpr std::uint8_t kAccessGet = 1u << 0;
inline constexpr std::uint8_t kAccessSet = 1u << 1;
inline constexpr std::uint8_t kAccessSub = 1u << 2;
inline constexpr std::uint8_t kAccessPub = 1u << 3;
inline constexpr std::uint8_t kAccessExec = 1u << 4;

// One resource of a node type (the common page form).
struct ResourceEntry {
  std::string path;
  std::uint16_t resource_id = 0;
  std::uint16_t schema_id = 0;
  bool internal = false;
  std::uint8_t default_priority = 2;
  std::uint8_t access = 0;
  friend bool operator==(const ResourceEntry&, const ResourceEntry&) = default;
};

struct NodeTypeEntry {
  std::uint8_t type_id = 0;
  std::vector<ResourceEntry> resources;
};

struct NodeEntry {
  std::string path;
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;
  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

// One resource record of a device: its full path and everything needed to address it.
struct ResourceRecord {
  std::string path;
  std::optional<std::string> json_schema;  // JSON text, when the device gave one
  std::uint16_t resource_id = 0;
  std::uint16_t node_id = 0;
  std::uint16_t schema_id = 0;
  bool internal = false;
  tovi_core::encoding::PayloadEncoding format = tovi_core::encoding::PayloadEncoding::Postcard;
  std::uint8_t default_priority = 2;
  std::uint8_t access = 0;

  bool can_get() const noexcept { return (access & kAccessGet) != 0; }
  bool can_set() const noexcept { return (access & kAccessSet) != 0; }
  bool can_sub() const noexcept { return (access & kAccessSub) != 0; }
  bool can_pub() const noexcept { return (access & kAccessPub) != 0; }
  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

struct RateCapability {
  std::string path;
  std::uint16_t native_hz = 0;
  friend bool operator==(const RateCapability&, const RateCapability&) = default;
};

// Whether a hardware value is known: absent on the device, present (read), or not read yet.
enum class HardwareValueState : std::uint8_t { Absent = 0, Present = 1, NotRead = 2 };

// Hardware information cache: the hardware version (three bytes) and the handedness byte, each
// with its state; a new cache has the version not read yet and no handedness.
struct HardwareInfo {
  HardwareValueState hw_version_state = HardwareValueState::NotRead;
  std::array<std::uint8_t, 3> hw_version{};
  HardwareValueState handedness_state = HardwareValueState::Absent;
  std::uint8_t handedness = 0;
  friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;
};

struct DeviceCapability {
  std::vector<ResourceRecord> resource_list;
  std::optional<std::vector<RateCapability>> rate_capabilities;
  std::unordered_map<std::string, std::uint16_t> path_index;
  std::unordered_map<std::uint16_t, NodeEntry> nodes;
  std::unordered_map<std::uint8_t, std::vector<ResourceEntry>> node_types;
  HardwareInfo hardware;
};

// Bounds on what a device may declare, checked before its capability is built: a device's pages
// multiply into nodes × resources records, so a hostile one could otherwise exhaust memory.
inline constexpr std::size_t kMaxDeclaredResources = 65536;  // resource entries over all node types
inline constexpr std::size_t kMaxResourceRecords = 65536;    // records built (nodes × their type's resources)

// The refusal text when the declared capability exceeds a bound, else none. Bounded in time by
// the declared entries; builds nothing.
std::optional<std::string> capability_bounds_error(const std::vector<NodeTypeEntry>& node_types,
                                                   const std::vector<NodeEntry>& nodes);
std::string too_many_resources_text(std::size_t declared);

// Builds the capability from node types and nodes: resources of a type are de-duplicated by
// resource id, each node gets one record per resource of its type under "<node>/<resource>".
DeviceCapability dedup_capabilities(const std::vector<NodeTypeEntry>& node_types, const std::vector<NodeEntry>& nodes);

}  // namespace tovi_client::capability
