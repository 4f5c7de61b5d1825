#include "tovi_client/stream/schema_registry.hpp"

namespace tovi_client::stream {

tovi_core::schemas::SchemaTextMap build_schema_registry() {
  return tovi_core::schemas::build_schema_json_texts(tovi_core::schemas::export_all_schemas());
}

// The process-wide table of schema texts is built once, under a one-time initialisation;
// the registry serves from it.
const tovi_core::schemas::SchemaTextMap& schema_registry() { return tovi_core::schemas::schema_json_texts(); }

std::optional<std::string_view> recording_schema_json(std::uint16_t id) {
  const auto& table = schema_registry();
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace tovi_client::stream
