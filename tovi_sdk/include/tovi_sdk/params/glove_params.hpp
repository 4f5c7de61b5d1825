#pragma once
// The glove's host parameters: the 20 keys its SDK parameter store accepts, each with its
// description and the schema id of its value (f64, text or a list of f64).
//
//   for (const auto& row : tovi_sdk::params::glove_param_metadata()) ...

#include <vector>

#include "tovi_sdk/params/param_store.hpp"

namespace tovi_sdk::params {

/// The 20 rows, in table order.
const std::vector<ParamMetadata>& glove_param_metadata();

}  // namespace tovi_sdk::params
