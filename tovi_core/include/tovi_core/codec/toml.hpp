#pragma once
// TOML for records: the document form (tovi_core/codec/toml_document.hpp) and the value form
// as toml++ tables, for the parameter store.
//
//   auto tbl  = tovi_core::codec::to_toml_value(mit_params);      // Result<toml::table, TomlError>
//   auto mp   = tovi_core::codec::from_toml_value<MitParams>(tbl.value());
//
// Value form: toml++ tables, whose keys stand in ascending byte order; f32 widened exactly to
// f64, NaN stored positive. Reading takes the document form's rules and texts.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "tovi_core/codec/toml_document.hpp"
#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::codec {

namespace toml_codec {

/// The value form of any value: a table for a record or map, an array for lists and arrays,
/// the scalar otherwise.
Result<std::unique_ptr<::toml::node>, TomlError> to_node(const TypeDesc& t, const void* value);
/// Reads a value of type `t` from a stored TOML value.
Result<void, TomlError> from_node(const TypeDesc& t, const ::toml::node& node, void* out);
/// Reads a parameter value: every field required, unknown keys skipped, a date-time read as
/// its text where text is wanted, "invalid length N, expected fewer elements in array" for
/// arrays longer than the record or fixed array.
Result<void, TomlError> from_param_node(const TypeDesc& t, const ::toml::node& node, void* out);

/// Deepest nesting of tables and arrays a document may have: toml++'s parser and its tables'
/// destructors recurse once per level, so deeper files would exhaust the stack.
inline constexpr std::size_t kMaxTomlDepth = 64;

/// The first line (1-based) where `text` nests tables, dotted keys, inline tables or arrays
/// deeper than kMaxTomlDepth, or 0; a cheap scan that toml++ never sees past.
std::size_t too_deep_line(std::string_view text);

/// Every TOML text goes through here: refused when too deep, else parsed by toml++; errors are
/// "TOML nested deeper than 64 tables or arrays at line L" or the parse error text below.
Result<::toml::table, TomlError> parse_table(std::string_view text);

/// "TOML parse error at line L, column C\n  |\nL | <line>\n  |    ^\n<reason>\n"
std::string parse_error_text(const ::toml::parse_error& e, std::string_view text);

}  // namespace toml_codec

/// The value form of a record: a table with sorted keys.
template <class T>
Result<::toml::table, TomlError> to_toml_value(const T& value) {
  auto r = toml_codec::to_node(type_desc<T>(), &value);
  if (!r) return make_err(std::move(r.error()));
  if (auto* t = r.value()->as_table()) return std::move(*t);
  return make_err(TomlError{"value is not a table"});
}

template <class T>
Result<std::unique_ptr<::toml::node>, TomlError> to_toml_node(const T& value) {
  return toml_codec::to_node(type_desc<T>(), &value);
}

template <class T>
Result<T, TomlError> from_toml_value(const ::toml::node& node) {
  T value{};
  auto r = toml_codec::from_node(type_desc<T>(), node, &value);
  if (!r) return make_err(std::move(r.error()));
  return value;
}

}  // namespace tovi_core::codec
