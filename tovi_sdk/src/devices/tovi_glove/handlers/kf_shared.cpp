/*
 * Keeps one joint filter per glove and finger in a process-wide registry, so the IMU tasks and the
 * fusion stage work on the same filter state. The first request builds the filter from the stored
 * mount parameters and later ones get the same pointer. The registry mutex guards only the map;
 * stepping a filter needs that filter's own mutex.
 */
#include "tovi_sdk/devices/tovi_glove/handlers/kf_shared.hpp"

#include <algorithm>
#include <map>

#include "tovi_core/log.hpp"
#include "tovi_sdk/devices/tovi_glove/imu_mount.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {
namespace {

using algorithms::joint_kf::JointKf;

struct Registry {
  std::mutex mutex;
  std::map<std::string, SharedJointKf, std::less<>> filters;
};

Registry& registry() {
  static Registry* r = new Registry();  // process-wide, never destroyed under running tasks
  return *r;
}

// Always returns a filter: a missing mount parameter is logged and its setter not called.
SharedJointKf build(const params::SdkParamStore& store, HandSide side, std::string_view finger) {
  JointKf kf(kJointKfStep, finger == "thumb");
  const std::string f(finger);
  if (auto v = imu_mount::read_imu_mount_param(store, side, f + ".r_rx_imu"))
    kf.set_r_rx_imu(*v);
  else
    TOVI_LOG_WARN(kKfSharedTarget, "imu_mount: no imu_mount.{}.r_rx_imu — {} fusion disabled (QP only); run calibrate_imu_mount",
                  f, f);
  if (auto v = imu_mount::read_imu_mount_param(store, side, f + ".r_dh_imu")) {
    const auto m = imu_mount::matrix3_from_values(*v);
    algorithms::joint_kf::Mat3 r;
    // Fills the matrix row by row.
    r << m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2];
    kf.set_r_dh_imu(r, side == HandSide::Right);
  } else {
    TOVI_LOG_WARN(kKfSharedTarget,
                  "imu_mount: no imu_mount.{}.r_dh_imu — {} mount uses hand-model tip×rx_coil × r_rx_imu; run "
                  "calibrate_imu_mount",
                  f, f);
  }
  if (auto v = imu_mount::read_imu_mount_param(store, side, "palm.b_palm_planted"))
    kf.set_b_palm_planted(*v);
  else
    TOVI_LOG_WARN(kKfSharedTarget, "imu_mount: no imu_mount.palm.b_palm_planted — no palm compensation ({})", f);
  return std::make_shared<LockedJointKf>(std::move(kf));
}

}  // namespace

// Building under the lock ensures that two tasks asking at once share one filter. The side is not
// part of the key, so callers for one serial must agree on it.
SharedJointKf get_or_create_joint_kf(const params::SdkParamStore& store, HandSide side, std::string_view finger) {
  const std::string key = store.device_sn() + "|" + std::string(finger);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.filters.find(key); it != r.filters.end()) return it->second;
  auto kf = build(store, side, finger);
  r.filters.emplace(key, kf);
  return kf;
}

void remove_device_joint_kfs(std::string_view serial) {
  // The separator keeps serials apart: "A1|" does not match "A10|thumb". Keys with one prefix are
  // adjacent in the sorted map, so the loop can stop at the first that differs. Tasks still
  // holding a filter keep it alive.
  const std::string prefix = std::string(serial) + "|";
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto it = r.filters.lower_bound(prefix); it != r.filters.end() && it->first.starts_with(prefix);)
    it = r.filters.erase(it);
}

std::vector<std::string> joint_kf_keys() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.filters) keys.push_back(k);
  return keys;
}

// Takes no lock, so a filter shared with running tasks needs its mutex held by the caller. If the
// chain cannot be built, the filter is left untouched.
void attach_finger_chain(JointKf& filter, std::string_view finger, std::string_view urdf_text) {
  auto chain = algorithms::finger_chain::build_finger_chain(urdf_text, finger);
  if (!chain) {
    TOVI_LOG_WARN(kKfSharedTarget, "joint_kf: {} chain unavailable ({}) — fusion disabled", finger, chain.error());
    return;
  }
  filter.set_chain(std::move(chain).value());
  // The mount is queried after the chain is set, because without r_dh_imu it comes from the hand
  // model.
  TOVI_LOG_INFO(kKfSharedTarget,
                "joint_kf: {} chain from hand model URDF (mount = r_dh_imu | tip×rx_coil × r_rx_imu, usable={})", finger,
                filter.mount().has_value());
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
