#pragma once
// Schema ids, their names and the descriptor of each id's type.

#include <cstdint>
#include <span>
#include <string_view>

#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/schemas/schema_ids.hpp"

namespace tovi_core::schemas {

struct SchemaInfo {
  std::uint16_t id;
  std::string_view name;       // schema_type_name: "ImuData", "u8", "Vec<f32>"
  std::string_view type_path;  // full type path of a record, the type word of a scalar
  const codec::TypeDesc* type;
  bool subscribable;           // has the per-type families (138 of the 142)
  std::uint32_t codecs;        // codec::CodecBits
};

/// All 142 entries, in ALL_SCHEMA_IDS order.
std::span<const SchemaInfo> all_schemas() noexcept;

/// The descriptors of every message record: the two quaternions, then the
/// 155 records (with and without schema id) in the order of schemas.toml.
std::span<const codec::TypeDesc* const> all_record_types() noexcept;

/// The entry of an id, or null for 0 and every unassigned id.
const SchemaInfo* schema_info(std::uint16_t id) noexcept;

/// "INVALID" for 0, the type's name for a known id, "Unknown" otherwise.
std::string_view schema_type_name(std::uint16_t id) noexcept;

}  // namespace tovi_core::schemas
