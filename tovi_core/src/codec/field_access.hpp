// Reading scalar and enum fields through their type descriptors: shared by the text writers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "tovi_core/codec/type_desc.hpp"

namespace tovi_core::codec {

// A scalar field's value, read from a possibly unaligned place.
template <class I>
inline I load_scalar(const void* p) {
  I v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A unit enum's stored variant index, and its text (empty for an index past the variants).
inline std::uint32_t enum_index(const TypeDesc& t, const void* v) {
  std::uint32_t idx = 0;
  std::memcpy(&idx, v, t.size < 4 ? t.size : 4);
  return idx;
}

inline std::string_view enum_text(const TypeDesc& t, const void* v) {
  const std::uint32_t idx = enum_index(t, v);
  if (t.enumeration && idx < t.enumeration->variants.size()) return t.enumeration->variants[idx];
  return {};
}

}  // namespace tovi_core::codec
