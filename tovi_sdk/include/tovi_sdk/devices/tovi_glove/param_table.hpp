#pragma once
// The glove's host parameters, as the glove code names them: the parameter store's table.

#include "tovi_sdk/params/glove_params.hpp"

namespace tovi_sdk::devices::tovi_glove {

using params::glove_param_metadata;

}  // namespace tovi_sdk::devices::tovi_glove
