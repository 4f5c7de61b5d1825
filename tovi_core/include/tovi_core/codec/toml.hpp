#pragma once
// TOML for records: one walker over the field tables, toml++ for parsing.
//
//   auto text = tovi_core::codec::to_toml_document(registry);     // Result<std::string, TomlError>
//   auto reg  = tovi_core::codec::from_toml_document<UserRegistryFile>(text);
//   auto tbl  = tovi_core::codec::to_toml_value(mit_params);      // Result<toml::table, TomlError>
//   auto mp   = tovi_core::codec::from_toml_value<MitParams>(tbl.value());
//
// Document form (files): the record's plain fields as `key = value` lines in declaration
// order, then nested records as [sections] and lists of records as [[arrays of tables]], one
// per element; absent optionals are left out. Value form (parameter store): toml++ tables,
// whose keys stand in ascending byte order; f32 widened exactly to f64, NaN stored positive.
// Reading: like JSON objects (unknown keys skipped, missing required keys refused) with the
// same serde-style texts; a syntax error gives "TOML parse error at line L, column C", the
// offending line, a marker and the reason. TOML integers are i64: a u64 above i64::MAX
// cannot be written ("out-of-range value for u64 type").

#include <memory>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::codec {

struct TomlError {
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const TomlError&, const TomlError&) = default;
};

namespace toml_codec {

/// The document text of a record (`t` must be a Record).
Result<std::string, TomlError> write_document(const TypeDesc& t, const void* value);
/// Parses `text` and reads the root table into *out.
Result<void, TomlError> read_document(const TypeDesc& t, std::string_view text, void* out);

/// The value form of any value: a table for a record or map, an array for lists and arrays,
/// the scalar otherwise.
Result<std::unique_ptr<::toml::node>, TomlError> to_node(const TypeDesc& t, const void* value);
/// Reads a value of type `t` from a stored TOML value.
Result<void, TomlError> from_node(const TypeDesc& t, const ::toml::node& node, void* out);

/// "TOML parse error at line L, column C\n  |\nL | <line>\n  |    ^\n<reason>\n"
std::string parse_error_text(const ::toml::parse_error& e, std::string_view text);

}  // namespace toml_codec

template <class T>
Result<std::string, TomlError> to_toml_document(const T& value) {
  return toml_codec::write_document(type_desc<T>(), &value);
}

template <class T>
Result<T, TomlError> from_toml_document(std::string_view text) {
  T value{};
  auto r = toml_codec::read_document(type_desc<T>(), text, &value);
  if (!r) return make_err(std::move(r.error()));
  return value;
}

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
