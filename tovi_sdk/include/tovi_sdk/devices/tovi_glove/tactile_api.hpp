#pragma once
// Installing a trained contact model as the model of a glove for an SDK user.
//
//   auto dir = promote_tactile_model(user_id, store, serial, run_dir / "trained_model");
//   // dir: <user base>/tactile/<serial>/model; the staged directory is gone
//
// The previous model is kept as "model.promote-bak" beside the model directory until the
// staged directory has been moved into place, and put back when that move fails. A backup left
// by an interrupted promotion is the model again when no model directory exists. The running
// tactile topics notice the new files at their next poll.

#include <filesystem>
#include <memory>
#include <string_view>

#include "tovi_sdk/error.hpp"
#include "tovi_sdk/params/param_store.hpp"

namespace tovi_sdk::devices::tovi_glove::tactile_api {

inline constexpr std::string_view kLegacyModelDirKey = "algorithms.tactile_binary.model_dir";
inline constexpr std::string_view kPromoteBackupName = "model.promote-bak";

/// Moves `staged_dir` to the user's model directory of `serial` and clears a stale explicit
/// model directory parameter of the glove's store (`store`, or the store loaded for the current
/// user when null). The model directory, or an SdkError.
SdkResult<std::filesystem::path> promote_tactile_model(std::string_view user_id,
                                                       const std::shared_ptr<params::SdkParamStore>& store,
                                                       std::string_view serial, const std::filesystem::path& staged_dir);

}  // namespace tovi_sdk::devices::tovi_glove::tactile_api
