#pragma once
// Building blocks for the hand-written field tables of the SDK's own records. They have the
// same shape as the generated tables of the message types, so the JSON, TOML, postcard and
// fixed-width walkers of tovi_core read and write them.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tovi_core/codec/type_desc.hpp"

// Tables are included only by the .cpp files that define them. Records holding a std::map
// (not standard-layout in libstdc++) still have plain member offsets, which GCC supports.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace tovi_sdk::records::table {

using tovi_core::codec::EnumDesc;
using tovi_core::codec::Kind;
using tovi_core::codec::TypeDesc;

template <class T>
constexpr TypeDesc list_of(const TypeDesc& elem) {
  return TypeDesc{.kind = Kind::List, .size = sizeof(std::vector<T>), .min_wire = 1, .name = "Vec", .elem = &elem,
                  .value = &tovi_core::codec::value_ops_for<std::vector<T>>,
                  .list = &tovi_core::codec::list_ops_for<T>};
}

template <class T>
constexpr TypeDesc optional_of(const TypeDesc& elem) {
  return TypeDesc{.kind = Kind::Optional, .size = sizeof(std::optional<T>), .min_wire = 1, .name = "Option",
                  .elem = &elem, .value = &tovi_core::codec::value_ops_for<std::optional<T>>,
                  .optional = &tovi_core::codec::optional_ops_for<T>};
}

template <class T>
constexpr TypeDesc map_of(const TypeDesc& elem) {
  return TypeDesc{.kind = Kind::Map, .size = sizeof(std::map<std::string, T>), .min_wire = 1, .name = "Map",
                  .elem = &elem, .value = &tovi_core::codec::value_ops_for<std::map<std::string, T>>,
                  .map = &tovi_core::codec::map_ops_for<T>};
}

template <class T, std::size_t N>
constexpr TypeDesc array_of(const TypeDesc& elem) {
  return TypeDesc{.kind = Kind::Array, .size = sizeof(std::array<T, N>), .count = N, .min_wire = 0, .name = "Array",
                  .elem = &elem, .value = &tovi_core::codec::value_ops_for<std::array<T, N>>};
}

// A unit enum stored as its underlying unsigned integer.
template <class E>
constexpr TypeDesc enum_of(const EnumDesc& e) {
  return TypeDesc{.kind = Kind::Enum, .size = sizeof(E), .min_wire = 1, .name = e.name, .enumeration = &e,
                  .value = &tovi_core::codec::value_ops_for<E>};
}

}  // namespace tovi_sdk::records::table

// Defines the RecordDesc and TypeDesc of record T (fields in `fields_array`) and its
// tovi_type_desc() lookup. Use inside T's namespace in a .cpp file.
#define TOVI_SDK_RECORD(T, name_text, count_text, fields_array)                                                 \
  const ::tovi_core::codec::RecordDesc r_##T{.name = name_text,                                                 \
                                             .type_path = name_text,                                            \
                                             .schema_name = name_text,                                          \
                                             .expecting = "struct " name_text,                                  \
                                             .expecting_len = "struct " name_text " with " count_text,          \
                                             .fields = fields_array,                                            \
                                             .size = sizeof(T)};                                                \
  const ::tovi_core::codec::TypeDesc t_##T{.kind = ::tovi_core::codec::Kind::Record,                            \
                                           .size = sizeof(T),                                                   \
                                           .min_wire = 0,                                                       \
                                           .name = name_text,                                                   \
                                           .record = &r_##T,                                                    \
                                           .value = &::tovi_core::codec::value_ops_for<T>};                     \
  const ::tovi_core::codec::TypeDesc& tovi_type_desc(const T*) noexcept { return t_##T; }
