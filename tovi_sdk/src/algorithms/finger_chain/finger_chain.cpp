/*
 * Builds per-finger kinematic chains from a URDF and evaluates them for tip position, orientation,
 * angular rate and pinch gestures. build_finger_chain checks joint names and order, so later
 * functions can read angles purely by index. The forward functions walk the joints from wrist to
 * distal link, applying each fixed origin before the joint's own rotation. The pinch detector runs
 * on top of fingertip_position and keeps its state in the caller's PinchDetector, so it needs
 * times that do not go backwards.
 */
#include "tovi_sdk/algorithms/finger_chain.hpp"

#include <cmath>

#include <Eigen/Geometry>
#include <fmt/format.h>

#include "tovi_core/text.hpp"
#include "tovi_core/urdf/urdf.hpp"

namespace tovi_sdk::algorithms::finger_chain {
namespace {

namespace urdf = tovi_core::urdf;
using Error = tovi_core::Err<std::string>;

constexpr std::size_t kMaxChainJoints = 16;

std::string_view joint_type_debug(urdf::JointType t) {
  switch (t) {
    case urdf::JointType::Revolute: return "Revolute";
    case urdf::JointType::Continuous: return "Continuous";
    case urdf::JointType::Prismatic: return "Prismatic";
    case urdf::JointType::Fixed: return "Fixed";
    case urdf::JointType::Floating: return "Floating";
    case urdf::JointType::Planar: return "Planar";
  }
  return "Unknown";
}

Vec3 vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

const urdf::Joint* find_joint(const urdf::Robot& robot, std::string_view name, std::string_view parent) {
  for (const auto& j : robot.joints)
    if (j.name == name && j.parent == parent) return &j;
  return nullptr;
}

}  // namespace

Mat3 rpy_matrix(const std::array<double, 3>& rpy) {
  return (Eigen::AngleAxisd(rpy[2], Vec3::UnitZ()) * Eigen::AngleAxisd(rpy[1], Vec3::UnitY()) *
          Eigen::AngleAxisd(rpy[0], Vec3::UnitX()))
      .toRotationMatrix();
}

// Rodrigues' formula, where k is the cross-product matrix of a. It yields a rotation only if a has
// unit length.
Mat3 axis_angle(const Vec3& a, double angle) {
  const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
  Mat3 k;
  k << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
  return Mat3::Identity() * c + k * s + (a * a.transpose()) * t;
}

tovi_core::Result<FingerChain, std::string> build_finger_chain(std::string_view urdf_text, std::string_view finger) {
  std::size_t f = kFingerNames.size();
  for (std::size_t i = 0; i < kFingerNames.size(); ++i)
    if (kFingerNames[i] == finger) f = i;
  if (f == kFingerNames.size()) return Error{fmt::format("unknown finger {}", finger)};
  const std::string prefix(kFingerPrefixes[f]);

  // This order defines which angle index drives which joint: five entries for the thumb, four for
  // the other fingers.
  std::vector<std::string> expected;
  if (f == 0) {
    for (const char* s : {"cmc_rot", "cmc_flex", "cmc_abd", "mcp", "ip"}) expected.push_back("thumb_" + std::string(s));
  } else {
    for (const char* s : {"mcp_flex", "mcp_abd", "pip", "dip"}) expected.push_back(prefix + "_" + s);
  }

  auto robot = urdf::parse_urdf(urdf_text);
  if (!robot) return Error{fmt::format("urdf parse: {}", robot.error())};

  const std::string distal = prefix + "_distal";
  std::vector<const urdf::Joint*> walk;
  std::string link = distal;
  // Climbs from the distal link towards the root through each link's parent joint, since a URDF
  // link has at most one parent. The size limit ends a cyclic description and also keeps chains
  // within the fixed array used by finger_fk_with_jacobian.
  for (;;) {
    const urdf::Joint* up = nullptr;
    for (const auto& j : robot->joints)
      if (j.child == link) {
        up = &j;
        break;
      }
    if (up == nullptr) break;
    walk.push_back(up);
    if (walk.size() > kMaxChainJoints) return Error{fmt::format("{}: chain loop", finger)};
    link = up->parent;
  }
  // The walk stops at the first link without a parent joint, so this also rejects a model that has
  // anything above the wrist.
  if (link != "wrist") return Error{fmt::format("{}: chain root is {}, expected wrist", finger, link)};

  FingerChain chain;
  std::vector<std::string> movable_names;
  // The walk was collected from the tip upwards; reversing it puts the wrist end first, as forward
  // kinematics needs.
  for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
    const urdf::Joint& j = **it;
    ChainJoint cj;
    switch (j.type) {
      case urdf::JointType::Revolute:
      case urdf::JointType::Continuous: {
        cj.movable = true;
        const Vec3 a = vec(j.axis);
        // URDF axes need not be unit length, but axis_angle depends on it.
        cj.axis = a / a.norm();
        movable_names.push_back(j.name);
        break;
      }
      case urdf::JointType::Fixed: break;
      default:
        return Error{fmt::format("{}: unsupported joint type {} ({})", finger, joint_type_debug(j.type), j.name)};
    }
    cj.origin_rotation = rpy_matrix(j.origin.rpy);
    chain.joints.push_back(cj);
    chain.origins.push_back(vec(j.origin.xyz));
  }
  if (movable_names != expected)
    return Error{fmt::format("{}: joints {}, expected {}", finger, tovi_core::text::debug_list(movable_names),
                             tovi_core::text::debug_list(expected))};

  const std::string tip_name = prefix + "_tip_fixed";
  const urdf::Joint* tip = find_joint(*robot, tip_name, distal);
  if (tip == nullptr) return Error{fmt::format("{}: missing {}", finger, tip_name)};
  const std::string coil_name = std::string(finger) + "_rx_coil_fixed";
  const urdf::Joint* coil = find_joint(*robot, coil_name, tip->child);
  if (coil == nullptr) return Error{fmt::format("{}: missing {}", finger, coil_name)};

  // Having no such joint is not an error; the chain then keeps its default transmitter rotation
  // and offset.
  for (const auto& j : robot->joints)
    if (j.parent == "wrist" && j.child == "emf_tx_base") {
      chain.emf_rotation = rpy_matrix(j.origin.rpy);
      chain.emf_offset = vec(j.origin.xyz);
      break;
    }

  chain.dof = expected.size();
  const Mat3 tip_r = rpy_matrix(tip->origin.rpy);
  // Chains distal to tip and tip to coil into one transform. The coil offset is given in tip axes,
  // so tip_r must turn it before the two offsets are added.
  chain.distal_to_coil_rotation = tip_r * rpy_matrix(coil->origin.rpy);
  chain.distal_to_coil_offset = vec(tip->origin.xyz) + tip_r * vec(coil->origin.xyz);
  chain.distal_to_tip_offset = vec(tip->origin.xyz);
  return chain;
}

// Returns the tip in the wrist frame and its derivative by each movable joint. A column is the
// joint axis crossed with the arm from pivot to tip: an axis along z with the tip 0.05 along x
// gives (0, 0.05, 0). The span needs one angle per movable joint.
TipWithJacobian finger_fk_with_jacobian(const FingerChain& chain, std::span<const double> angles) {
  Mat3 r = Mat3::Identity();
  Vec3 p = Vec3::Zero();
  std::size_t k = 0;
  std::array<std::pair<Vec3, Vec3>, kMaxChainJoints> recorded;
  for (std::size_t i = 0; i < chain.joints.size(); ++i) {
    const ChainJoint& j = chain.joints[i];
    p += r * chain.origins[i];
    r = r * j.origin_rotation;
    if (j.movable) {
      // Recorded before the joint's own rotation; that rotation leaves its axis and pivot
      // unchanged, so the pair stays valid for the final pose.
      recorded[k] = {r * j.axis, p};
      r = r * axis_angle(j.axis, angles[k]);
      ++k;
    }
  }
  TipWithJacobian out{p + r * chain.distal_to_tip_offset, Jacobian::Zero(3, static_cast<Eigen::Index>(chain.dof))};
  for (std::size_t c = 0; c < k && c < chain.dof; ++c)
    out.jacobian.col(static_cast<Eigen::Index>(c)) = recorded[c].first.cross(out.tip - recorded[c].second);
  return out;
}

OrientationRate finger_orientation_and_rate(const FingerChain& chain, std::span<const double> angles,
                                            std::span<const double> rates) {
  Mat3 r = Mat3::Identity();
  Vec3 w = Vec3::Zero();
  std::size_t k = 0;
  for (const ChainJoint& j : chain.joints) {
    r = r * j.origin_rotation;
    if (j.movable) {
      r = r * axis_angle(j.axis, angles[k]);
      w += (r * j.axis) * rates[k];
      ++k;
    }
  }
  // The rates are summed in wrist axes; the transpose re-expresses the total in the distal link's
  // own axes, as a sensor fixed to that link would measure it.
  return {r, r.transpose() * w};
}

// The angular rate is linear in the joint rates, so a unit rate on joint i alone yields its
// column. i must be below 5.
Vec3 finger_rate_column(const FingerChain& chain, std::size_t i, std::span<const double> angles) {
  std::array<double, 5> rates{};
  rates[i] = 1.0;
  return finger_orientation_and_rate(chain, angles, rates).w;
}

Mat3 distal_orientation(const FingerChain& chain, std::span<const double> angles) {
  static constexpr std::array<double, kMaxChainJoints> kZero{};
  return finger_orientation_and_rate(chain, angles, kZero).r;
}

OrientationRate two_axis_finger_model(const TwoAxisModel& m, double angle_a, double angle_b, double rate_a,
                                      double rate_b) {
  const Mat3 rb = axis_angle(m.b, angle_b);
  // Only joint b lies between axis a and the final frame, so a is turned back by rb alone. The
  // constant r0 does not affect the body rate.
  return {m.r0 * axis_angle(m.a, angle_a) * rb, rb.transpose() * m.a * rate_a + m.b * rate_b};
}

// The returned function owns copies of its model, so it may outlive the arguments. A two-axis
// model takes precedence and reads two inputs; otherwise the coupling matrix expands its column
// count of inputs into one value per joint.
OrientationModel finger_orientation_model(FingerChain chain, Eigen::MatrixXd coupling,
                                          std::optional<TwoAxisModel> two_axis) {
  if (two_axis)
    return [m = *two_axis](std::span<const double> x, std::span<const double> v) {
      return two_axis_finger_model(m, x[0], x[1], v[0], v[1]);
    };
  return [chain = std::move(chain), a = std::move(coupling)](std::span<const double> x, std::span<const double> v) {
    const auto n = a.cols();
    const Eigen::VectorXd angles = a * Eigen::Map<const Eigen::VectorXd>(x.data(), n);
    const Eigen::VectorXd rates = a * Eigen::Map<const Eigen::VectorXd>(v.data(), n);
    return finger_orientation_and_rate(chain, {angles.data(), static_cast<std::size_t>(angles.size())},
                                       {rates.data(), static_cast<std::size_t>(rates.size())});
  };
}

Vec3 fingertip_position(const HandChains& chains, const HandAngles& angles, std::size_t finger) {
  return finger_fk_with_jacobian(chains[finger], std::span<const double>(angles[finger]).first(chains[finger].dof))
      .tip;
}

std::pair<std::size_t, double> fingertip_distance_mm(const Vec3& reference, const HandChains& chains,
                                                     const HandAngles& angles, std::size_t finger) {
  return {finger, (reference - fingertip_position(chains, angles, finger)).norm() * 1000.0};
}

// Reports a thumb pinch once it has been held for 0.3 s. Phase 2 means released, 0 means closing
// and being timed, and 1 means already reported. Starting needs under 25 mm but release needs over
// 35 mm, so jitter between them changes nothing. A pinch begun at 10.0 is reported on the first
// call at or after about 10.3, with index 0 for the index finger.
PinchEvent detect_pinch(PinchDetector& state, double time, double thumb_confidence, const HandChains& chains,
                        const HandAngles& angles) {
  const Vec3 thumb = fingertip_position(chains, angles, 0);
  unsigned f = 1;
  double d = fingertip_distance_mm(thumb, chains, angles, 1).second;
  for (unsigned k = 2; k <= 4; ++k) {
    const double dk = fingertip_distance_mm(thumb, chains, angles, k).second;
    if (dk < d) {
      d = dk;
      f = k;
    }
  }
  // Losing confidence or switching to another nearest finger cancels a pinch still being timed.
  // Once reported, only distance releases it, so one long pinch counts once.
  if (state.phase == 0 && (thumb_confidence < 0.85 || d > 35.0 || f != state.finger))
    state.phase = 2;
  else if (state.phase == 1 && d > 35.0)
    state.phase = 2;

  // Tested after the release step, so a change of nearest finger can restart timing for the new
  // finger within the same call.
  if (thumb_confidence >= 0.85 && d < 25.0 && state.phase == 2) {
    state.finger = f;
    state.start_time = time;
    state.phase = 0;
  } else if (state.phase != 0) {
    return {};
  }
  if (time - state.start_time >= 0.3) {
    state.phase = 1;
    state.counts[state.finger] += 1;
    return {true, static_cast<std::size_t>(state.finger - 1)};
  }
  return {};
}

// Moves from 0 to 2 on the first speed of at least 0.3 and is never cleared here.
void motion_latch(std::uint8_t& latch, const Vec3& v) {
  if (latch == 0 && v.norm() >= 0.3) latch = 2;
}

}  // namespace tovi_sdk::algorithms::finger_chain
