#pragma once
// tactile_residual and tactile_binary: the user's contact model applied to every tactile frame.
//
//   bind_tactile_contact_topics();                      // done by bind_glove_topics
//   auto z = latest_tactile_residual().get(serial);     // the newest scores of the residual task
//
// Both tasks load the model of the store's SDK user and serial when they start, look at the
// model directory again every 30 processed samples and reload a changed model. They fail
// closed: a model that cannot be used (at start) silences the topic until a usable one is
// installed; a failed reload keeps the model the task had.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "tovi_core/schemas/generated/frame_header.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_stores.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_tactile_calibrator/inference.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace tc = tovi_tactile_calibrator;

inline constexpr std::uint32_t kModelPollInterval = 30;
inline constexpr std::uint64_t kJointAnglesMaxAgeUs = 150'000;
inline constexpr std::uint32_t kSensitivityPollInterval = 10;
inline constexpr std::string_view kSensitivityKey = "algorithms.tactile_binary.sensitivity";

/// What tells an installed model from a changed one: the directory and the identity of
/// contact.json (or contact.safetensors without it): its modification time and file number.
struct ModelFingerprint {
  struct Stamp {
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  std::optional<std::filesystem::path> dir;
  std::optional<Stamp> stamp;
  std::uint32_t poll_counter = 0;
};
/// No stamp for an absent or relative directory or a file that cannot be read.
ModelFingerprint model_fingerprint(const std::optional<std::filesystem::path>& dir);
/// Directories and stamps equal (the counter is not compared).
bool same_model(const ModelFingerprint& a, const ModelFingerprint& b);
/// Counts one processed sample; on every 30th resolves the store's model directory again and
/// returns it with its fingerprint when that differs from `fp` (which stays as it is).
std::optional<std::pair<std::optional<std::filesystem::path>, ModelFingerprint>> poll_model_fingerprint(
    ModelFingerprint& fp, const params::SdkParamStore& store);
/// Takes directory and stamp from `fresh`, keeps the counter.
void store_model_fingerprint(ModelFingerprint& slot, const ModelFingerprint& fresh);

/// <user base>/tactile/<serial>/model of the store's user; none without a user or a usable name.
std::optional<std::filesystem::path> user_tactile_model_dir(const params::SdkParamStore& store);

/// The first four angles of each of the first five fingers; none with fewer fingers.
std::optional<std::array<double, 20>> qpos_from_joint_angles(const HandJointAngles& msg);

/// The model of the residual task, or the inert model with `incompatible` after the ERROR.
struct LoadedResidual {
  tc::ResidualInferState state;
  bool incompatible = false;
};
LoadedResidual load_residual_model(const std::optional<std::filesystem::path>& dir, const std::string& serial);
struct LoadedArrays {
  tc::ContactArrays arrays;
  bool incompatible = false;
};
LoadedArrays load_binary_arrays(const std::optional<std::filesystem::path>& dir, const std::string& serial);

/// The newest z of a serial's tactile_residual task, with the header of its frame.
struct TactileResidualShare {
  tovi_core::schemas::generated::frame_header::FrameHeader header;
  std::vector<float> z;
};
PerSerialMap<TactileResidualShare>& latest_tactile_residual();

/// The sensitivity the binary task uses for a parameter value: a float as it is, an integer
/// converted, anything else (or nothing) 1.0.
float sensitivity_from_param(const std::optional<params::ParamValue>& v);

StartResult spawn_tactile_residual_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                           const tovi_core::rt::Handle& runtime);
StartResult spawn_tactile_binary_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                         const tovi_core::rt::Handle& runtime);

void bind_tactile_contact_topics();

}  // namespace tovi_sdk::devices::tovi_glove::handlers
