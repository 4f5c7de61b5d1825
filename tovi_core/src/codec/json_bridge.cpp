// Placeholder for the JSON record codec: replaced when that codec lands.
#include "tovi_core/codec/json_bridge.hpp"

namespace tovi_core::codec::json_bridge {

Result<void, std::string> read(const TypeDesc&, std::span<const std::uint8_t>, void*) {
  return make_err(std::string("JSON codec not available"));
}

Result<std::vector<std::uint8_t>, std::string> write_compact(const TypeDesc&, const void*) {
  return make_err(std::string("JSON codec not available"));
}

}  // namespace tovi_core::codec::json_bridge
