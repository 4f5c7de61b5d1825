#pragma once
// The recording schema registry: the JSON Schema text of every schema id, for the channel
// schemas of recordings. Built once per process on the first lookup, read-only afterwards.
//
//   if (auto text = tovi_client::stream::recording_schema_json(0x0105)) write_schema(*text);

#include <cstdint>
#include <optional>
#include <string_view>

#include "tovi_core/schemas/json_schema.hpp"

namespace tovi_client::stream {

/// Log target of the registry's events.
inline constexpr std::string_view kSchemaRegistryTarget = "tovi_recording::schema_registry";

/// The compact JSON Schema text of `id`'s type, or none for an id outside the catalogue.
/// The text lives as long as the process.
std::optional<std::string_view> recording_schema_json(std::uint16_t id);

/// The registry's content, built afresh: every exported document written as text.
tovi_core::schemas::SchemaTextMap build_schema_registry();

/// The registry itself (built on first use).
const tovi_core::schemas::SchemaTextMap& schema_registry();

}  // namespace tovi_client::stream
