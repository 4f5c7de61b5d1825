#pragma once
// The per-finger joint filters shared by the kf_imu tasks, which feed them, and the
// hand_joint_angles task, which configures and reads them: one filter per "serial|finger".
//
//   auto kf = get_or_create_joint_kf(*store, side, "index");   // built with its mount reads
//   { std::lock_guard l(kf->mutex); kf->filter.on_finger_imu(a, w); }
//   remove_device_joint_kfs(serial);                             // when hand_joint_angles ends
//
// Creation runs under the registry's one lock, so concurrent askers get the same filter. A
// holder keeps its handle after removal; the next creation for the key builds a new filter.
// Log target: kKfSharedTarget.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_sdk/algorithms/joint_kf.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_side.hpp"
#include "tovi_sdk/params/param_store.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

inline constexpr std::string_view kKfSharedTarget = "tovi_sdk::devices::tovi_glove::handlers::kf_shared";
inline constexpr double kJointKfStep = 0.002;

struct LockedJointKf {
  explicit LockedJointKf(algorithms::joint_kf::JointKf f) : filter(std::move(f)) {}
  std::mutex mutex;
  algorithms::joint_kf::JointKf filter;
};
using SharedJointKf = std::shared_ptr<LockedJointKf>;

SharedJointKf get_or_create_joint_kf(const params::SdkParamStore& store, HandSide side, std::string_view finger);
/// Removes every key of the device ("serial|...").
void remove_device_joint_kfs(std::string_view serial);
/// The registry's keys, sorted (for diagnostics and tests).
std::vector<std::string> joint_kf_keys();

/// Gives the filter the finger's chain from the hand model's URDF text (the caller holds the
/// filter's lock); a chain that cannot be extracted leaves the filter as it was, with a WARN.
void attach_finger_chain(algorithms::joint_kf::JointKf& filter, std::string_view finger, std::string_view urdf_text);

}  // namespace tovi_sdk::devices::tovi_glove::handlers
