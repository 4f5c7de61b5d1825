#pragma once
// A right-hand glove whose EMF tracker shows the six calibration poses of the synthetic hand, one
// at a time, as a user following the prompts would: the test names the pose to show, and the
// glove shakes the hand for a few frames before holding it still (the movement the collector
// waits for between poses). The poses' angles come from the calibration solver's synthetic hand,
// so the solver fits what the collector gathers.
//
//   PosePlayer player;                              // starts on pinch_index
//   GloveSim g(calibrate_glove_options(), [&](auto& cfg) { scripted_emf_glove(cfg, &player); });
//   req.on_feedback = [&](ExecuteFeedback f) { player.follow(f); };   // next pose on "waiting_movement"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <tovi_testing/synthetic_hand.hpp>

#include "tovi_caliber/poses.hpp"
#include "tovi_core/platform/sha256.hpp"
#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/glove_streams.hpp"
#include "tovi_sim/manager_glove.hpp"

namespace mgr_test {

using JointAngles = std::array<double, 21>;

// Lower-case hex SHA-256 of a text (what the recording and the telemetry name a text by).
inline std::string sha256_hex(const std::string& s) { return tovi_core::platform::sha256_hex(s); }

// The synthetic hand's angles of the six poses, by recorded name.
inline const std::map<std::string, JointAngles>& synthetic_pose_angles() {
  static const std::map<std::string, JointAngles> poses = [] {
    namespace syn = tovi_caliber::synthetic;
    const auto model = syn::builtin_model();
    const auto angles = syn::true_angles(model, syn::builtin_limits());
    std::map<std::string, JointAngles> out;
    for (std::size_t i = 0; i < tovi_caliber::POSE_NAME_MAP.size(); ++i) {
      JointAngles a{};
      for (std::size_t j = 0; j < a.size(); ++j) a[j] = angles[i][j];
      out[std::string(tovi_caliber::POSE_NAME_MAP[i].recorded)] = a;
    }
    return out;
  }();
  return poses;
}

class PosePlayer {
 public:
  static constexpr std::uint64_t kShakeFrames = 24;

  explicit PosePlayer(std::string first = "pinch_index") : pose_(std::move(first)) {}

  void show(const std::string& pose) {
    std::lock_guard lk(mu_);
    pose_ = pose;
    changed_ = true;
  }
  // Shows the pose a "waiting_movement" record asks for.
  void follow(const tovi_sdk::device::ExecuteFeedback& f) {
    if (f.get_str("state") == std::optional<std::string>("waiting_movement")) {
      if (auto name = f.get_str("step_name")) show(*name);
    }
  }
  std::optional<JointAngles> angles(std::uint64_t n) {
    std::lock_guard lk(mu_);
    if (changed_) {
      changed_ = false;
      shake_from_ = n;
    }
    JointAngles a = synthetic_pose_angles().at(pose_);
    if (shake_from_ && n - *shake_from_ < kShakeFrames && n % 2 == 1) {
      for (std::size_t f = 0; f < 4; ++f) a[5 + 4 * f] += 0.5;  // every finger's mcp flexion, ~29 degrees
    }
    return a;
  }

 private:
  std::mutex mu_;
  std::string pose_;
  bool changed_ = false;
  std::optional<std::uint64_t> shake_from_;
};

// The glove's resources for calibrate: EMF streams, the palm IMU and hand_side, rate control of
// emf_raw_data.
inline tovi_sim::ManagerGloveOptions calibrate_glove_options(bool rate_control = true) {
  tovi_sim::ManagerGloveOptions opts;
  opts.extra = {{"emf_raw_data", 0x04, 0x0104}, {"emf_calib_data", 0x01, 0x010A}, {"hand_side", 0x01, 0x000C},
                {"imu_raw/palm", 0x04, 0x0105}};  // the palm IMU the glove's /tf is made from
  if (rate_control) opts.rate_streams = {{"emf_raw_data", 130}};
  return opts;
}

// Without a player the hand keeps up the simulator's own motion (never still).
inline void scripted_emf_glove(tovi_sim::SimConfig& cfg, PosePlayer* player) {
  tovi_sim::GloveScript script;
  script.hand_side = "right";
  tovi_sim::apply_glove_script(cfg, script);
  tovi_sim::GloveEmfScript emf;
  emf.right = true;
  emf.urdf = std::string(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(
      tovi_sdk::devices::tovi_glove::HandSide::Right));
  if (player) emf.angles = [player](std::uint64_t n) { return player->angles(n); };
  tovi_sim::apply_glove_emf(cfg, emf);
}

}  // namespace mgr_test
