#pragma once
// Reading stored parameter values (TOML) as typed values.
//
//   auto mp = param_from_toml_value<MitParams>(value.node());   // MitParams or TomlError
//   auto m  = read_matrix3_value(store->get("imu_mount.meta"));  // nine doubles or none
//
// Every record field is required, keys that name no field are skipped, arrays longer than a
// record or a fixed array are refused, f32 narrows with overflow to infinity, and a date-time
// reads as its text where text is wanted. Messages follow the field-table reader's texts
// ("invalid type: ..., expected u8", "missing field `joints`", ...).

#include <array>
#include <optional>

#include "tovi_core/codec/toml.hpp"
#include "tovi_sdk/params/param_store.hpp"

namespace tovi_sdk::device {

template <class T>
tovi_core::Result<T, tovi_core::codec::TomlError> param_from_toml_value(const toml::node& node) {
  T value{};
  auto r = tovi_core::codec::toml_codec::from_param_node(tovi_core::codec::type_desc<T>(), node, &value);
  if (!r) return tovi_core::make_err(std::move(r.error()));
  return value;
}

/// A 3x3 matrix stored as an array of exactly nine numbers (integers widen), row by row.
std::optional<std::array<double, 9>> read_matrix3_value(const std::optional<params::ParamValue>& value);

}  // namespace tovi_sdk::device
