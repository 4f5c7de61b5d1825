// QP differential inverse kinematics for one finger's receiver-coil frame.
#pragma once

#include "tovi_caliber/hand_model.hpp"
#include "tovi_caliber/joint_limits.hpp"
#include "tovi_caliber/math.hpp"
#include "tovi_caliber/skeleton.hpp"
#include "tovi_caliber/skeleton_chains.hpp"

#include <tovi_core/result.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tovi_caliber {

struct QpIkConfig {
  double position_cost = 0.3;
  double orientation_cost = 5.729577951308232;
  double gain = 0.5;
  double lm_damping = 0.0001;
  double global_damping = 1e-6;
  double dt = 0.008333333333333333;
  double v_max = 3.141592653589793;
  double config_limit_gain = 0.5;
  double rest_pose_weight = 1.0;
  double rest_pose_weight_thumb_scale = 0.01;
  double temporal_smooth_weight = 20.0;
};

QpIkConfig default_qp_config();
/// Nothing when the configuration is usable, else the message of the first failing field.
std::optional<std::string> validate_qp_config(const QpIkConfig& config);

struct FingerSolveResult {
  std::vector<double> angles;
  double position_error = 0.0;     // metres
  double orientation_error = 0.0;  // radians
};

/// Rotation vector of a rotation matrix (the near-pi branch picks the largest column of M + I).
Vec3 rotation_log(const Mat3& m);

class QpIkSolver {
 public:
  static tovi_core::Result<QpIkSolver, std::string> from_urdf(const std::filesystem::path& path,
                                                              const JointLimits& limits, const QpIkConfig& config);
  static tovi_core::Result<QpIkSolver, std::string> from_skeleton_chains(const HandModel& skeleton,
                                                                         const JointLimits& limits,
                                                                         const QpIkConfig& config);

  /// Target position in the backend's length unit (root frame); v replaces v_max in the step bound.
  FingerSolveResult solve_finger(std::size_t f, const Vec3& target_p, const Mat3& target_r, std::size_t budget,
                                 double v);
  /// solve_finger with up to two faster retries while the position error exceeds threshold (metres).
  FingerSolveResult solve_finger_escalating(std::size_t f, const Vec3& target_p, const Mat3& target_r,
                                            std::size_t budget, double threshold);
  /// solve_finger_escalating into a result the caller keeps (its angle list is reused).
  void solve_escalating_into(std::size_t f, const Vec3& target_p, const Mat3& target_r, std::size_t budget,
                             double threshold, FingerSolveResult& out);

  void reset_finger(std::size_t f);
  void reset_all_fingers();
  void set_finger_angles_state(std::size_t f, std::span<const double> angles);
  std::vector<double> finger_angles(std::size_t f) const;
  static std::vector<double> rest_angles_for(std::size_t f, const JointLimits& limits, std::size_t n);

  std::size_t finger_dof(std::size_t f) const;
  double length_to_metres() const { return length_to_metres_; }
  double metres_to_length() const { return metres_to_length_; }
  const QpIkConfig& config() const { return config_; }
  const JointLimits& limits() const { return limits_; }
  /// The URDF hand model, when the solver was built from one.
  const HandChainModel* hand_model() const { return std::get_if<HandChainModel>(&model_); }
  /// Number of QP problems solved so far (diagnostics and tests).
  std::size_t qp_solve_count() const { return qp_solves_; }

 private:
  using Backend = std::variant<HandChainModel, SkeletonChains>;
  QpIkSolver(Backend model, const JointLimits& limits, const QpIkConfig& config, double l2m, double m2l);
  static tovi_core::Result<QpIkSolver, std::string> make(Backend model, const JointLimits& limits,
                                                         const QpIkConfig& config, double l2m, double m2l);

  // One solve's answer in fixed storage (the first n angles hold).
  struct FingerOutcome {
    std::array<double, 5> angles{};
    std::size_t n = 0;
    double position_error = 0.0;
    double orientation_error = 0.0;
  };
  FingerOutcome solve_core(std::size_t f, const Vec3& target_p, const Mat3& target_r, std::size_t budget, double v);
  static FingerSolveResult to_result(const FingerOutcome& o);
  JointLimit limit_of(std::size_t f, std::size_t k) const;

  Backend model_;
  std::array<std::vector<double>, 5> angles_;
  std::array<std::vector<double>, 5> previous_angles_;
  std::array<std::vector<double>, 5> rest_angles_;
  JointLimits limits_;
  QpIkConfig config_;
  double length_to_metres_ = 1.0;
  double metres_to_length_ = 1.0;
  std::size_t qp_solves_ = 0;
};

}  // namespace tovi_caliber
