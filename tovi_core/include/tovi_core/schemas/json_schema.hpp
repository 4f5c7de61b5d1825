#pragma once
// The JSON Schema document of every schema id, self-contained: each record is written out in
// full wherever it is used (no "$ref", no "definitions"), objects list their members in
// ascending byte order of the key, and the title is "tovi." followed by the schema name.
//
//   auto doc = tovi_core::schemas::schema_json_for_id(0x0105);   // tovi.ImuData
//   const auto& texts = tovi_core::schemas::schema_json_texts();  // built once, 142 entries

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/json_schema/schema.hpp"

namespace tovi_core::schemas {

using SchemaJsonMap = std::unordered_map<std::uint16_t, codec::json::Value>;
using SchemaTextMap = std::unordered_map<std::uint16_t, std::string>;

/// The document of a known id, built afresh on every call; none for any other id (0 included).
std::optional<codec::json::Value> schema_json_for_id(std::uint16_t id);

/// The JSON value of a built document with every reference written out in place and
/// "definitions" removed.
codec::json::Value serialize_root_schema(json_schema::SchemaDocument doc);

/// Replaces, in place, every object whose "$ref" reads "#/definitions/NAME" by a resolved
/// copy of that definition (the definition's members win over the referring object's other
/// members). A reference to a definition being expanded loses its "$ref"; a reference to a
/// missing definition stays. `expanding` is restored before returning.
void resolve_schema_ref(codec::json::Value& value, const codec::json::Value& definitions,
                        std::set<std::string, std::less<>>& expanding);

/// schema_json_for_id of every id of ALL_SCHEMA_IDS.
SchemaJsonMap export_all_schemas();

/// Each document written as compact JSON text (consumes the map).
SchemaTextMap build_schema_json_texts(SchemaJsonMap documents);

/// The process-wide table of schema texts: built once, on first use, from
/// export_all_schemas; never changes afterwards. Concurrent first users wait for the one build.
const SchemaTextMap& schema_json_texts();

/// How many times the process-wide table was built (0 or 1).
std::size_t schema_json_texts_builds() noexcept;

}  // namespace tovi_core::schemas
