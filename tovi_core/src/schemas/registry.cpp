/*
 * Looks up schema entries by id through a sorted index, built on first use and only read
 * afterwards. The index stores positions in all_schemas(), so that table keeps its own order.
 */
#include "tovi_core/schemas/registry.hpp"

#include <algorithm>
#include <array>

namespace tovi_core::schemas {

namespace {
// Sorted (id, index) pairs for lookup by binary search.
struct Index {
  std::array<std::pair<std::uint16_t, std::uint16_t>, ALL_SCHEMA_IDS.size()> by_id{};
  Index() {
    auto all = all_schemas();
    for (std::size_t i = 0; i < all.size(); ++i) by_id[i] = {all[i].id, static_cast<std::uint16_t>(i)};
    std::sort(by_id.begin(), by_id.end());
  }
};
const Index& index() {
  static const Index idx;
  return idx;
}
}  // namespace

const SchemaInfo* schema_info(std::uint16_t id) noexcept {
  const auto& v = index().by_id;
  // Zero is the lowest position, so the search lands on the first pair with this id or, if there
  // is none, on a later one.
  auto it = std::lower_bound(v.begin(), v.end(), std::pair<std::uint16_t, std::uint16_t>{id, 0});
  if (it == v.end() || it->first != id) return nullptr;
  return &all_schemas()[it->second];
}

std::string_view schema_type_name(std::uint16_t id) noexcept {
  if (id == 0) return "INVALID";
  const SchemaInfo* info = schema_info(id);
  return info ? info->name : std::string_view("Unknown");
}

}  // namespace tovi_core::schemas
