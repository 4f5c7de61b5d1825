// Calibration poses and the conversion of recorded EMF frames into pose records.
#pragma once

#include "tovi_caliber/error.hpp"
#include "tovi_caliber/math.hpp"

#include <tovi_core/result.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi_caliber {

struct PoseNameRow {
  std::string_view recorded;
  std::string_view calibration;
};

/// The six calibration poses: recorded name and calibration name, in pose order.
inline constexpr std::array<PoseNameRow, 6> POSE_NAME_MAP{{
    {"flat_open", "palmFlat"},
    {"pinch_index", "pinchLoop_index"},
    {"pinch_middle", "pinchLoop_middle"},
    {"pinch_ring", "pinchLoop_ring"},
    {"pinch_pinky", "pinchLoop_pinky"},
    {"four_finger_bend_90", "tableTop"},
}};

/// The recorded names of the six poses, in table order.
std::vector<std::string> required_poses();

/// One receiver-coil pose as the EMF tracker reports it: metres, transmitter frame.
struct CoilSample {
  std::array<float, 3> position{};     // x, y, z
  std::array<float, 4> orientation{};  // x, y, z, w
};

/// One recorded EMF frame: entry k is the coil of finger k.
struct EmfFrame {
  std::vector<CoilSample> poses;
};

/// Recorded pose name -> frames collected while the pose was held.
using RecordedPoses = std::map<std::string, std::vector<EmfFrame>>;

/// Builds RecordedPoses from any map of message lists whose elements have
/// `.poses[k].pose.position.{x,y,z}` and `.poses[k].pose.orientation.{x,y,z,w}` (the EmfPoseArray shape).
template <typename Map>
RecordedPoses to_recorded_poses(const Map& messages) {
  RecordedPoses out;
  for (const auto& [name, list] : messages) {
    auto& frames = out[std::string(name)];
    frames.reserve(list.size());
    for (const auto& msg : list) {
      EmfFrame f;
      f.poses.reserve(msg.poses.size());
      for (const auto& p : msg.poses) {
        f.poses.push_back({{p.pose.position.x, p.pose.position.y, p.pose.position.z},
                           {p.pose.orientation.x, p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w}});
      }
      frames.push_back(std::move(f));
    }
  }
  return out;
}

/// One finger's averaged coil observation: millimetres and a rotation, transmitter frame.
struct CoilPose {
  Vec3 position = Vec3::Zero();
  Mat3 rotation = Mat3::Identity();
};

struct PoseRecord {
  std::string name;
  std::array<CoilPose, 5> coils;
  std::optional<std::vector<double>> theta_ref;
  /// Only its presence matters: the pose's angles are initialised by IK.
  bool theta_init = false;
};

/// The quaternion-check line transform_poses prints, or nothing (exposed for tests).
std::optional<std::string> quaternion_check_line(const RecordedPoses& poses);

/// Checks, averages and converts the recorded frames into the six pose records (mirrored into a
/// right hand when mirror_y). Prints the quaternion check line (if any) to standard error.
tovi_core::Result<std::vector<PoseRecord>, CaliberError> transform_poses(const RecordedPoses& poses, bool mirror_y);

}  // namespace tovi_caliber
