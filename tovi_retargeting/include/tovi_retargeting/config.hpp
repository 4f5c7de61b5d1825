#pragma once
// Retargeting configuration: the YAML document, its resolution for one hand
// side, the link-name templates and the two built-in documents.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_retargeting/error.hpp"

namespace tovi_retargeting {

struct EulerDeg {
  double x = 0.0, y = 0.0, z = 0.0;
};

struct RotationByHand {
  EulerDeg left;
  EulerDeg right;
};

struct PinchAttractor {
  bool enabled = false;
  double threshold_m = 0.009;
  double sigmoid_scale_m = 0.0015;
};

struct TopoConfig {
  double lambda_warm = 1.0;
  double lambda_lap = 150.0;
  double lambda_pose = 0.1;
  double lambda_smooth = 2.5;
  std::uint64_t first_frame_stage1_maxeval = 50;
  std::uint64_t later_frame_stage1_maxeval = 10;
  std::uint64_t first_frame_stage2_maxeval = 80;
  std::uint64_t later_frame_stage2_maxeval = 50;
  double nlopt_ftol_abs = 0.0001;
  double edge_eps = 1e-8;
  double topo_distance_scale = 30.0;
  double robot_keypoint_backoff_m = 0.0;
  // Thumb-free terms layered on the base objective.
  bool thumb_free = false;
  double lambda_thumb_rel = 5.0;
  double thumb_rel_full_rad = 0.0;
  double thumb_rel_off_rad = 0.0;
  std::uint64_t thumb_rel_skip_proximal = 0;
  double lambda_antirev = 0.0;
};

struct LinkNaming {
  std::string prefix;
  std::string palm;
  std::vector<std::string> fingers;
  std::string link1, link2, pip, dip, tip;
};

struct OptimizerSection {
  std::string type;
  std::string urdf_path;
  LinkNaming link_naming;
};

struct RetargetSection {
  double lp_alpha = 0.2;
  std::optional<EulerDeg> mediapipe_rotation;
  std::optional<RotationByHand> mediapipe_rotation_by_hand;
  std::optional<std::array<double, 3>> wrist_offset_cm;
  std::optional<std::array<double, 3>> thumb_offset_cm;
  PinchAttractor pinch;
  TopoConfig topo;
};

struct RawConfig {
  OptimizerSection optimizer;
  RetargetSection retarget;
};

// The document resolved for one hand side.
struct RetargetSetup {
  std::string urdf_path;  // template as written
  std::string palm_link;
  std::array<std::string, 5> tip_links, pip_links, dip_links, link1_links, link2_links;
  TopoConfig topo;
  PinchAttractor pinch;
  double lp_alpha = 0.2;
  std::array<double, 3> rotation_deg{0, 0, 0};
  std::array<double, 3> wrist_offset_m{0, 0, 0};
  std::array<double, 3> thumb_offset_m{0, 0, 0};
};

// Reads one YAML document into a RawConfig (errors are RetargetError::Yaml).
RResult<RawConfig> read_raw_config(std::string_view yaml_text);
RResult<RetargetSetup> parse_retarget_config(std::string_view yaml_text, std::uint8_t handedness);
RResult<RetargetSetup> resolve_retarget_config(const RawConfig& raw, std::uint8_t handedness);

RResult<std::string> expand_link_template(std::string_view tmpl, std::string_view side,
                                          std::optional<std::string_view> finger);
RResult<std::array<std::string, 5>> expand_finger_link_names(std::string_view tmpl, std::string_view side,
                                                             std::string_view prefix,
                                                             const std::vector<std::string>& fingers);

// Built-in YAML text of hand model 0 or 1 (empty for any other code).
std::string_view builtin_retarget_config(std::int32_t hand_model);

}  // namespace tovi_retargeting
