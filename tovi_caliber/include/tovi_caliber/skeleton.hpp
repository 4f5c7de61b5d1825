// The skeleton description: the starting geometry of a hand calibration.
#pragma once

#include "tovi_caliber/math.hpp"

#include <tovi_core/result.hpp>

#include <array>
#include <string>
#include <string_view>

namespace tovi_caliber {

/// One finger of the calibration hand model (millimetres, radians).
struct FingerModel {
  Vec3 meta_pos = Vec3::Zero();
  Vec3 bones = Vec3::Zero();  // proximal, middle, distal
  Vec3 emf_rx_pos = Vec3::Zero();
  Vec3 emf_rx_rpy = Vec3::Zero();
};

/// The calibration hand model.
struct HandModel {
  std::array<FingerModel, 4> fingers;  // index, middle, ring, pinky
  Vec3 emf_tx_pos = Vec3::Zero();      // the wrist frame seen from the transmitter
  Vec3 emf_tx_rpy = Vec3::Zero();
  FingerModel thumb;
};

struct SkeletonError {
  std::string cause;  // the JSON reader's message
  std::string to_string() const { return "failed to parse skeleton JSON string"; }
};

/// The built-in skeleton description (JSON; tovi_caliber/data/skeleton.json).
std::string_view builtin_skeleton_json();

tovi_core::Result<HandModel, SkeletonError> parse_skeleton(std::string_view text);

struct EmfBasePose {
  Vec3 pos = Vec3::Zero();
  Vec3 rpy = Vec3::Zero();
};

/// The "emfBase" pose (transmitter base in the hand frame): the inverse of (emf_tx_pos, emf_tx_rpy).
EmfBasePose emf_base_pose(const HandModel& model);

}  // namespace tovi_caliber
