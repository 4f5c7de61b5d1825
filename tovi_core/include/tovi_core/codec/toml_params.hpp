#pragma once
// The TOML value forms of the device parameters that the SDK parameter store mirrors:
// tables with sorted keys, f32 widened exactly to f64 (`kd` 0.1 is 0.10000000149011612).
//
//   auto tbl = tovi_core::codec::mit_params_to_toml_value(params);   // Result<toml::table, TomlError>
//   auto back = tovi_core::codec::from_toml_value<MitParams>(tbl.value());

#include "tovi_core/codec/toml.hpp"
#include "tovi_core/schemas/generated/effort_limit_vec.hpp"
#include "tovi_core/schemas/generated/mit_params.hpp"

namespace tovi_core::codec {

inline Result<::toml::table, TomlError> mit_params_to_toml_value(
    const schemas::generated::mit_params::MitParams& value) {
  return to_toml_value(value);
}

inline Result<::toml::table, TomlError> effort_limit_vec_to_toml_value(
    const schemas::generated::effort_limit_vec::EffortLimitVec& value) {
  return to_toml_value(value);
}

}  // namespace tovi_core::codec
