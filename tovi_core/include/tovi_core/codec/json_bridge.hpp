#pragma once
// The seam between the payload codecs and the JSON record codec. The JSON
// codec (its own module) implements these over the same field tables; until
// it is built in, both report that JSON is not available.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::codec::json_bridge {

/// Reads one JSON value of type `t` into *out; the error is the reader's text.
Result<void, std::string> read(const TypeDesc& t, std::span<const std::uint8_t> in, void* out);

/// Writes compact JSON text of `value`; the error is the writer's text.
Result<std::vector<std::uint8_t>, std::string> write_compact(const TypeDesc& t, const void* value);

}  // namespace tovi_core::codec::json_bridge
