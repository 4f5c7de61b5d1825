#pragma once
// A simulated device's capability pages made to a size: for tests and benchmarks of how the
// client copes with large declarations.
#include <algorithm>
#include <cstddef>
#include <string>

#include "tovi_client/message/wire.hpp"
#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

// A device whose one node type has `resources` resources, on `nodes` nodes of that type, over as
// many pages as that takes.
inline SimConfig declaring(std::size_t resources, std::size_t nodes) {
  SimConfig cfg;
  cfg.node_type_pages.clear();
  cfg.node_list_pages.clear();
  constexpr std::size_t kPerTypePage = 150;
  const std::size_t type_pages = (resources + kPerTypePage - 1) / kPerTypePage;
  for (std::size_t p = 0; p < type_pages; ++p) {
    tovi_client::message::NodeTypeRespBody page;
    page.total_count = static_cast<std::uint8_t>(type_pages);
    page.current_index = static_cast<std::uint8_t>(p);
    tovi_client::message::WireNodeTypeInfo t;
    t.type_id = 1;
    for (std::size_t r = p * kPerTypePage; r < std::min(resources, (p + 1) * kPerTypePage); ++r) {
      t.resources.push_back({static_cast<std::uint16_t>(r), "r", 0x01, 0, 2, false});
    }
    page.node_types.push_back(std::move(t));
    cfg.node_type_pages.push_back(std::move(page));
  }
  const std::size_t node_pages = (nodes + tovi_client::message::kMaxNodesPerPage - 1) / tovi_client::message::kMaxNodesPerPage;
  for (std::size_t p = 0; p < node_pages; ++p) {
    tovi_client::message::NodeListRespBody page;
    page.total_count = static_cast<std::uint8_t>(node_pages);
    page.current_index = static_cast<std::uint8_t>(p);
    for (std::size_t n = p * tovi_client::message::kMaxNodesPerPage; n < std::min(nodes, (p + 1) * tovi_client::message::kMaxNodesPerPage); ++n) {
      page.nodes.push_back({static_cast<std::uint16_t>(n + 1), 1, "n" + std::to_string(n)});
    }
    cfg.node_list_pages.push_back(std::move(page));
  }
  return cfg;
}

}  // namespace tovi_sim
