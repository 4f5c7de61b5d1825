#pragma once
// TOML documents for records: one walker over the field tables (toml++ stays in the codec's
// source; the value form with toml++ tables is tovi_core/codec/toml.hpp).
//
//   auto text = tovi_core::codec::to_toml_document(registry);     // Result<std::string, TomlError>
//   auto reg  = tovi_core::codec::from_toml_document<UserRegistryFile>(text);
//
// The record's plain fields as `key = value` lines in declaration order, then nested records as
// [sections] and lists of records as [[arrays of tables]], one per element; absent optionals
// are left out. Reading: like JSON objects (unknown keys skipped, missing required keys
// refused) with the same serde-style texts; a syntax error gives "TOML parse error at line L,
// column C", the offending line, a marker and the reason. TOML integers are i64: a u64 above
// i64::MAX cannot be written ("out-of-range value for u64 type").

#include <string>
#include <string_view>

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

}  // namespace tovi_core::codec
