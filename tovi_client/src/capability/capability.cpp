/*
 * Checks the size of a device's declared node types and nodes, and builds from them the lookup
 * tables the client works with. Node types that share a type id are merged, then each node is
 * crossed with the resources of its type to give one record and one full path per pair. The bounds
 * check is a separate function that `dedup_capabilities` does not call, so a caller that wants the
 * limits enforced has to run it first.
 */
#include "tovi_client/capability/capability.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "tovi_core/log.hpp"

namespace tovi_client::capability {
namespace {
constexpr const char* kTarget = "tovi_client::capability";

// "//arm/state" gives "arm/state" and "/" gives an empty string; inner and trailing slashes stay.
std::string strip_leading_slashes(const std::string& p) {
  std::size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  return p.substr(i);
}
}  // namespace

std::string too_many_resources_text(std::size_t declared) {
  return fmt::format("device declares {} resources, more than the limit of {}", declared, kMaxDeclaredResources);
}

// Returns the error text, or none when both limits hold; a count equal to a limit passes. The
// first limit counts resources as declared, repeats included, and is checked before any set is
// built. The second counts nodes times distinct resource ids: a type listed twice with ids {1, 2}
// and {2, 3} has 3, so four such nodes make 12 records.
std::optional<std::string> capability_bounds_error(const std::vector<NodeTypeEntry>& node_types,
                                                   const std::vector<NodeEntry>& nodes) {
  std::size_t declared = 0;
  for (const auto& t : node_types) declared += t.resources.size();
  if (declared > kMaxDeclaredResources) return too_many_resources_text(declared);
  // Distinct resource ids per type, as the records will be built.
  std::unordered_map<std::uint8_t, std::unordered_set<std::uint16_t>> ids;
  for (const auto& t : node_types) {
    auto& set = ids[t.type_id];
    for (const auto& r : t.resources) set.insert(r.resource_id);
  }
  std::size_t records = 0;
  for (const auto& n : nodes) {
    auto it = ids.find(n.type_id);
    // A node of an undeclared type adds no records here, just as it gets none in
    // `dedup_capabilities`.
    if (it == ids.end()) continue;
    records += it->second.size();
    // Checked inside the loop, so the count stops at the first node that goes over the limit.
    if (records > kMaxResourceRecords) {
      return fmt::format("device capability exceeds the limit of {} resource records (nodes x resources)",
                         kMaxResourceRecords);
    }
  }
  return std::nullopt;
}

DeviceCapability dedup_capabilities(const std::vector<NodeTypeEntry>& node_types, const std::vector<NodeEntry>& nodes) {
  DeviceCapability cap;
  for (const auto& t : node_types) {
    auto it = cap.node_types.find(t.type_id);
    if (it == cap.node_types.end()) {
      cap.node_types.emplace(t.type_id, t.resources);
      continue;
    }
    // A repeated type id only adds resource ids not stored yet, and the definition stored first
    // wins. With {1, 2} stored and {2, 3} incoming, 3 is appended and the second 2 is dropped
    // along with its path and schema.
    auto& stored = it->second;
    std::unordered_set<std::uint16_t> ids;
    for (const auto& r : stored) ids.insert(r.resource_id);
    const std::size_t before = stored.size();
    std::size_t dropped = 0;
    for (const auto& r : t.resources) {
      if (ids.insert(r.resource_id).second) {
        stored.push_back(r);
      } else {
        ++dropped;
        TOVI_LOG_DEBUG(kTarget, "capability dedup: type_id={} dropped resource_id=0x{:04X} path='{}' (dup)", t.type_id,
                       r.resource_id, r.path);
      }
    }
    if (dropped > 0) {
      TOVI_LOG_DEBUG(kTarget, "capability dedup: type_id={} incoming={} before={} after={} dropped={}", t.type_id,
                     t.resources.size(), before, stored.size(), dropped);
    }
  }
  for (const auto& [type_id, list] : cap.node_types) {
    TOVI_LOG_DEBUG(kTarget, "capability merge: type_id={} total {} resources", type_id, list.size());
  }
  for (const auto& n : nodes) {
    auto it = cap.node_types.find(n.type_id);
    if (it != cap.node_types.end()) {
      const std::string node_path = strip_leading_slashes(n.path);
      for (const auto& r : it->second) {
        const std::string res_path = strip_leading_slashes(r.path);
        // Joined so that an empty side leaves no stray slash: "/arm" and "/state" give
        // "arm/state", while node path "/" and "/state" give "state".
        std::string full = node_path.empty() ? res_path : res_path.empty() ? node_path : node_path + "/" + res_path;
        auto [slot, inserted] = cap.path_index.try_emplace(full, r.resource_id);
        // When two different resource ids meet on one path, the index keeps the later one, though
        // `resource_list` holds a record for both. The same id on the same path is no collision
        // and is not logged.
        if (!inserted && slot->second != r.resource_id) {
          TOVI_LOG_WARN(kTarget, "capability path collision: '{}' overwritten: old_id=0x{:04X} -> new_id=0x{:04X}", full,
                        slot->second, r.resource_id);
          slot->second = r.resource_id;
        }
        ResourceRecord rec;
        // `full` is moved from here, so the index insert and the warning that read it have to come
        // earlier.
        rec.path = std::move(full);
        rec.resource_id = r.resource_id;
        rec.node_id = n.node_id;
        rec.schema_id = r.schema_id;
        rec.internal = r.internal;
        rec.default_priority = r.default_priority;
        rec.access = r.access;
        cap.resource_list.push_back(std::move(rec));
      }
    }
    // Stored even when the node's type is unknown; a repeated node id keeps the last entry.
    cap.nodes[n.node_id] = n;
  }
  TOVI_LOG_DEBUG(kTarget, "capability built: resource_list={}, path_index={}, nodes={}", cap.resource_list.size(),
                 cap.path_index.size(), cap.nodes.size());
  return cap;
}

}  // namespace tovi_client::capability
