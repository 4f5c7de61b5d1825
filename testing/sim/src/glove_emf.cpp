#include "tovi_sim/glove_emf.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include <Eigen/Geometry>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/emf_calibration_data.hpp"
#include "tovi_core/schemas/generated/emf_raw_data.hpp"
#include "tovi_core/schemas/generated/emf_spatial_calibration_data.hpp"
#include "tovi_core/urdf/urdf.hpp"
#include "tovi_sim/glove_streams.hpp"

namespace tovi_sim {

namespace {

using Eigen::Isometry3d;
using Eigen::Matrix3d;
using Eigen::Quaterniond;
using Eigen::Vector3d;

constexpr std::array<const char*, 5> kPrefix{"thumb", "index_finger", "middle_finger", "ring_finger", "pinky"};
constexpr std::array<const char*, 5> kShort{"thumb", "index", "middle", "ring", "pinky"};
constexpr double kDeg = std::numbers::pi / 180;
const Matrix3d kF = Vector3d(1, 1, -1).asDiagonal();

std::vector<std::string> ik_joint_names() {
  std::vector<std::string> n{"thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp", "thumb_ip"};
  for (int f = 1; f < 5; ++f)
    for (const char* s : {"_mcp_flex", "_mcp_abd", "_pip", "_dip"}) n.push_back(std::string(kPrefix[f]) + s);
  return n;
}

// Centre and amplitude (degrees) and mirror flag of each joint in IK order.
struct Motion {
  double centre, amplitude;
  bool mirror;
};
const std::array<Motion, 21>& motions() {
  static const std::array<Motion, 21> m = [] {
    std::array<Motion, 21> a{};
    // Around the relaxed hand the hand IK pulls towards (its rest pose), inside its limits.
    const Motion thumb[5] = {{0, 4, true}, {15, 4, true}, {0, 4, false}, {20, 4, true}, {10, 4, true}};
    const Motion finger[4] = {{15, 4, true}, {0, 3, false}, {20, 4, true}, {10, 4, true}};
    for (int i = 0; i < 5; ++i) a[i] = thumb[i];
    for (int f = 0; f < 4; ++f)
      for (int j = 0; j < 4; ++j) a[5 + 4 * f + j] = finger[j];
    return a;
  }();
  return m;
}

}  // namespace

// The hand model prepared for forward kinematics: every joint's fixed origin as a rotation and a
// translation, its axis, its parent joint and its place in the 21 scripted angles, and the joints
// the frames need. Built once per URDF text; a frame or an IMU sample then costs a few 3x3
// products per joint and no allocation.
struct GloveKinematics {
  struct Joint {
    int parent = -1;  // the joint whose child link is this one's parent link; -1 at the wrist
    Matrix3d r0 = Matrix3d::Identity();
    Vector3d p0 = Vector3d::Zero();
    Vector3d axis = Vector3d::UnitX();
    bool turns = false;  // revolute or continuous
    int ik = -1;         // index in the 21 scripted angles; -1: held at 0
  };
  std::vector<Joint> joints;  // document order
  int tx = -1;
  std::array<int, 5> coil{-1, -1, -1, -1, -1}, tip{-1, -1, -1, -1, -1}, bone{-1, -1, -1, -1, -1};
  // The rotation from the wrist to the transmitter and to each distal link with the fixed
  // rotations folded together: steps[0].pre * R(steps[0]) * steps[1].pre * ... * R(steps[N]) * tail,
  // R(step) the turn of its joint about its axis.
  // Row-major plain arrays: these run for every IMU sample, and plain loops stay cheap in the
  // sanitizer builds where Eigen's expression templates do not.
  struct RotationPath {
    struct Step {
      std::array<double, 9> pre;
      std::array<double, 3> axis;
      std::size_t ik;
    };
    std::vector<Step> steps;
    std::array<double, 9> tail{1, 0, 0, 0, 1, 0, 0, 0, 1};
  };
  RotationPath tx_rot;
  std::array<RotationPath, 5> bone_rot;
};

namespace {

std::vector<int> path_to(const GloveKinematics& k, int j) {
  std::vector<int> out;
  for (int guard = 0; j >= 0 && guard < 100; ++guard) {
    out.push_back(j);
    j = k.joints[static_cast<std::size_t>(j)].parent;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::array<double, 9> rows(const Matrix3d& m) {
  return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)};
}

GloveKinematics::RotationPath rotation_path(const GloveKinematics& k, int j) {
  GloveKinematics::RotationPath out;
  Matrix3d acc = Matrix3d::Identity();
  for (int i : path_to(k, j)) {
    const auto& kj = k.joints[static_cast<std::size_t>(i)];
    acc = acc * kj.r0;
    if (kj.turns && kj.ik >= 0) {
      out.steps.push_back({rows(acc), {kj.axis.x(), kj.axis.y(), kj.axis.z()}, static_cast<std::size_t>(kj.ik)});
      acc = Matrix3d::Identity();
    }
  }
  out.tail = rows(acc);
  return out;
}

}  // namespace

const GloveKinematics& glove_kinematics(const std::string& urdf) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<GloveKinematics>> cache;
  std::lock_guard lk(mu);
  auto& slot = cache[urdf];
  if (slot) return *slot;
  auto parsed = tovi_core::urdf::parse_urdf(urdf);
  if (!parsed) throw std::runtime_error("sim glove: bad URDF: " + parsed.error());
  const auto& robot = parsed.value();
  auto k = std::make_unique<GloveKinematics>();
  std::map<std::string, int> by_name, by_child;
  for (std::size_t i = 0; i < robot.joints.size(); ++i) {
    by_name[robot.joints[i].name] = static_cast<int>(i);
    by_child[robot.joints[i].child] = static_cast<int>(i);
  }
  const auto names = ik_joint_names();
  for (const auto& j : robot.joints) {
    GloveKinematics::Joint kj;
    auto up = by_child.find(j.parent);
    kj.parent = up == by_child.end() ? -1 : up->second;
    kj.r0 = (Eigen::AngleAxisd(j.origin.rpy[2], Vector3d::UnitZ()) * Eigen::AngleAxisd(j.origin.rpy[1], Vector3d::UnitY()) *
             Eigen::AngleAxisd(j.origin.rpy[0], Vector3d::UnitX()))
                .toRotationMatrix();
    kj.p0 = Vector3d(j.origin.xyz[0], j.origin.xyz[1], j.origin.xyz[2]);
    kj.turns = j.type == tovi_core::urdf::JointType::Revolute || j.type == tovi_core::urdf::JointType::Continuous;
    if (kj.turns) kj.axis = Vector3d(j.axis[0], j.axis[1], j.axis[2]).normalized();
    const auto it = std::find(names.begin(), names.end(), j.name);
    kj.ik = it == names.end() ? -1 : static_cast<int>(it - names.begin());
    k->joints.push_back(kj);
  }
  auto joint = [&](const std::string& name) {
    auto it = by_name.find(name);
    return it == by_name.end() ? -1 : it->second;
  };
  k->tx = joint("emf_tx_base_fixed");
  if (k->tx < 0) throw std::runtime_error("sim glove: no joint emf_tx_base_fixed");
  k->tx_rot = rotation_path(*k, k->tx);
  for (int f = 0; f < 5; ++f) {
    const std::string coil = std::string(kShort[f]) + "_rx_coil_fixed", tip = std::string(kPrefix[f]) + "_tip_fixed";
    k->coil[f] = joint(coil);
    k->tip[f] = joint(tip);
    if (k->coil[f] < 0) throw std::runtime_error("sim glove: no joint " + coil);
    if (k->tip[f] < 0) throw std::runtime_error("sim glove: no joint " + tip);
    if (auto it = by_child.find(std::string(kPrefix[f]) + "_distal"); it != by_child.end()) {
      k->bone[f] = it->second;
      k->bone_rot[f] = rotation_path(*k, it->second);
    }
  }
  slot = std::move(k);
  return *slot;
}

namespace {

// A joint's child link in its parent link's frame at the given angle.
void local_tf(const GloveKinematics::Joint& j, double angle, Matrix3d& r, Vector3d& p) {
  r = j.turns ? Matrix3d(j.r0 * Eigen::AngleAxisd(angle, j.axis).toRotationMatrix()) : j.r0;
  p = j.p0;
}

// The wrist -> child link of every joint at the given angles (in IK order), worked out once per
// joint however many of the frame's links share it.
struct HandPose {
  const GloveKinematics& k;
  const std::array<double, 21>& angles;
  std::vector<Matrix3d> r;
  std::vector<Vector3d> p;
  std::vector<char> state;  // 0 not yet, 1 in progress (a cycle), 2 done
  HandPose(const GloveKinematics& kin, const std::array<double, 21>& a)
      : k(kin), angles(a), r(kin.joints.size()), p(kin.joints.size()), state(kin.joints.size(), 0) {}
  void of(int j, Matrix3d& rj, Vector3d& pj) {
    const auto i = static_cast<std::size_t>(j);
    if (state[i] != 2) {
      const auto& kj = k.joints[i];
      Matrix3d lr;
      Vector3d lp;
      local_tf(kj, kj.ik < 0 ? 0.0 : angles[static_cast<std::size_t>(kj.ik)], lr, lp);
      if (kj.parent >= 0 && state[i] == 0) {
        state[i] = 1;
        Matrix3d pr;
        Vector3d pp;
        of(kj.parent, pr, pp);
        r[i] = pr * lr;
        p[i] = pr * lp + pp;
      } else {
        r[i] = lr;
        p[i] = lp;
      }
      state[i] = 2;
    }
    rj = r[i];
    pj = p[i];
  }
  Isometry3d iso(int j) {
    Matrix3d rj;
    Vector3d pj;
    of(j, rj, pj);
    Isometry3d t = Isometry3d::Identity();
    t.linear() = rj;
    t.translation() = pj;
    return t;
  }
};

// The solver's frame of a published coil pose (the inverse of the task's change of axes).
void to_solver_frame(bool right, const Vector3d& p, const Quaterniond& q, Vector3d& ps, Quaterniond& qs) {
  ps = right ? Vector3d(p.x(), p.z(), -p.y()) : Vector3d(-p.x(), p.z(), p.y());
  Quaterniond qp = q;
  if (right) qp = Quaterniond(qp.w(), -qp.x(), -qp.y(), qp.z());
  const Quaterniond qa = Quaterniond(-0.5, 0.5, 0.5, -0.5).normalized();        // (x .5, y .5, z -.5, w -.5)
  const Quaterniond qb = Quaterniond(0, 0, 0.70710677, 0.70710677).normalized();  // (x 0, y .707, z .707, w 0)
  qs = qb.conjugate() * qp * qa.conjugate();
}

std::array<float, 3> rx_coef(int i) { return {1.1f + 0.05f * i, 0.9f, 1.05f}; }
constexpr std::array<float, 3> kTxCoef{1.2f, 0.8f, 1.0f};
constexpr std::array<float, 3> kTxA{2.0f, 1.5f, 1.8f};
constexpr std::array<float, 3> kTxB{0.3f, -0.2f, 0.1f};
float gain_phase(int i, int r, int c) { return 0.1f * (r + 1) - 0.05f * c + 0.02f * i; }
float spatial_phase(int i, int r, int c) { return 0.05f * (r - c) + 0.01f * i; }
Matrix3d spatial_rx() { return kF * Vector3d(1.05, 0.95, 1.1).asDiagonal(); }
Matrix3d spatial_tx() { return Vector3d(0.9, 1.1, 1.0).asDiagonal().toDenseMatrix(); }

std::array<float, 9> row_major(const Matrix3d& m) {
  std::array<float, 9> v{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) v[3 * r + c] = static_cast<float>(m(r, c));
  return v;
}

// Joint j's angle in the built-in motion at script time t.
double motion_angle(const GloveEmfScript& s, int j, double t) {
  const auto& mo = motions()[static_cast<std::size_t>(j)];
  const double a = (mo.centre + mo.amplitude * std::sin(2 * std::numbers::pi * t / s.period_s + 0.4 * j)) * kDeg;
  return !s.right && mo.mirror ? -a : a;
}

std::array<double, 21> scripted_angles(const GloveEmfScript& s, double t) {
  if (s.angles_at) return s.angles_at(t);
  std::array<double, 21> a{};
  for (int j = 0; j < 21; ++j) a[static_cast<std::size_t>(j)] = motion_angle(s, j, t);
  return a;
}

// Frame n's angles (the `angles` knob) apply when the frame is known.
GloveEmfTruth truth_at(const GloveEmfScript& s, const GloveKinematics& k, double t, std::optional<std::uint64_t> n) {
  GloveEmfTruth truth;
  const auto chosen = s.angles && n ? s.angles(*n) : std::nullopt;
  truth.angles = chosen ? *chosen : scripted_angles(s, t);
  HandPose pose(k, truth.angles);
  const Isometry3d tx_inv = pose.iso(k.tx).inverse();
  for (int f = 0; f < 5; ++f) {
    const Isometry3d coil = tx_inv * pose.iso(k.coil[f]);
    const Vector3d p = coil.translation();
    const Quaterniond q(coil.rotation());
    truth.coil_pos[f] = {p.x(), p.y(), p.z()};
    truth.coil_rot[f] = {q.x(), q.y(), q.z(), q.w()};
    const Vector3d tip = pose.iso(k.tip[f]).translation();
    truth.tip_pos[f] = {tip.x(), tip.y(), tip.z()};
    if (k.bone[f] >= 0) {
      const Matrix3d r = (tx_inv * pose.iso(k.bone[f])).rotation();
      for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c) truth.bone_rot[f][3 * i + c] = r(i, c);
    }
  }
  return truth;
}

using Rows = std::array<double, 9>;

Rows mul(const Rows& a, const Rows& b) {
  Rows c;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) c[3 * i + k] = a[3 * i] * b[k] + a[3 * i + 1] * b[3 + k] + a[3 * i + 2] * b[6 + k];
  return c;
}

// The turn by q about the unit axis u (Rodrigues).
Rows turn(const std::array<double, 3>& u, double q) {
  const double c = std::cos(q), s = std::sin(q), t = 1 - c;
  const double x = u[0], y = u[1], z = u[2];
  return {c + x * x * t,     x * y * t - z * s, x * z * t + y * s,  //
          y * x * t + z * s, c + y * y * t,     y * z * t - x * s,  //
          z * x * t - y * s, z * y * t + x * s, c + z * z * t};
}

// The rotation at the end of a path at the given angles.
Rows walk(const GloveKinematics::RotationPath& path, const std::array<double, 21>& angles) {
  Rows x{1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (const auto& step : path.steps) x = mul(mul(x, step.pre), turn(step.axis, angles[step.ik]));
  return mul(x, path.tail);
}

}  // namespace

GloveEmfTruth glove_emf_truth(const GloveEmfScript& s, std::uint64_t n) {
  return truth_at(s, glove_kinematics(s.urdf), static_cast<double>(n) / s.rate_hz, n);
}

GloveEmfTruth glove_emf_truth_at(const GloveEmfScript& s, double t) {
  return truth_at(s, glove_kinematics(s.urdf), t, std::nullopt);
}

// One finger's bone on the device clock, for the IMU streams: only the joints from the wrist to
// the transmitter and to that distal link.
std::array<double, 9> glove_bone_rotation_at(const GloveEmfScript& s, const GloveKinematics& k, int finger, double t) {
  if (finger < 0 || finger >= 5) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const auto angles = scripted_angles(s, t);
  const Rows tx = walk(k.tx_rot, angles);
  const Rows tx_t{tx[0], tx[3], tx[6], tx[1], tx[4], tx[7], tx[2], tx[5], tx[8]};
  return mul(tx_t, walk(k.bone_rot[static_cast<std::size_t>(finger)], angles));
}

std::array<double, 9> glove_bone_rotation_at(const GloveEmfScript& s, int finger, double t) {
  return glove_bone_rotation_at(s, glove_kinematics(s.urdf), finger, t);
}

std::vector<std::uint8_t> glove_emf_calibration_bytes(const GloveEmfScript&) {
  tovi_core::schemas::generated::emf_calibration_data::EmfCalibrationData d;
  for (int i = 0; i < 5; ++i) {
    tovi_core::schemas::generated::emf_channel_calibration::EmfChannelCalibration c;
    c.channel_id = static_cast<std::uint8_t>(i);
    c.rx_coef = rx_coef(i);
    c.tx_coef = kTxCoef;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) c.fixed_phase[3 * r + k] = gain_phase(i, r, k);
    d.channels.push_back(c);
  }
  return tovi_core::codec::to_postcard(d);
}

std::vector<std::uint8_t> glove_emf_spatial_bytes(const GloveEmfScript&) {
  tovi_core::schemas::generated::emf_spatial_calibration_data::EmfSpatialCalibrationData d;
  d.model_id = 1;
  for (int i = 0; i < 5; ++i) {
    tovi_core::schemas::generated::emf_spatial_channel::EmfSpatialChannel c;
    c.rx_id = static_cast<std::uint8_t>(i);
    c.runtime.rx_full_correction_matrix = row_major(spatial_rx());
    c.runtime.tx_full_correction_matrix = row_major(spatial_tx());
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) c.runtime.fixed_phase[3 * r + k] = spatial_phase(i, r, k);
    c.runtime.rx_center_offset_m = {0.001f, 0.002f, -0.001f};
    c.runtime.tx_center_offset_m = {0.003f, 0.0f, 0.002f};
    d.channels.push_back(c);
  }
  return tovi_core::codec::to_postcard(d);
}

std::vector<std::uint8_t> glove_emf_frame(const GloveEmfScript& s, std::uint64_t n, std::uint64_t t_us) {
  return glove_emf_frame(s, glove_kinematics(s.urdf), n, t_us);
}

std::vector<std::uint8_t> glove_emf_frame(const GloveEmfScript& s, const GloveKinematics& k, std::uint64_t n,
                                          std::uint64_t t_us) {
  const GloveEmfTruth truth = s.clock_from_stamp ? truth_at(s, k, static_cast<double>(t_us) * 1e-6, std::nullopt)
                                                 : truth_at(s, k, static_cast<double>(n) / s.rate_hz, n);
  tovi_core::schemas::generated::emf_raw_data::EmfRawData raw;
  raw.header.seq = static_cast<std::uint32_t>(n);
  raw.header.timestamp_us = t_us;
  raw.header.frame_id = "emf";
  raw.data.assign(18 * 5 + 6, 0.0f);
  for (int f = 0; f < 5; ++f) {
    const Vector3d p(truth.coil_pos[f][0], truth.coil_pos[f][1], truth.coil_pos[f][2]);
    const Quaterniond q(truth.coil_rot[f][3], truth.coil_rot[f][0], truth.coil_rot[f][1], truth.coil_rot[f][2]);
    Vector3d ps;
    Quaterniond qs;
    to_solver_frame(s.right, p, q, ps, qs);
    const double r_mm = ps.norm() * 1000;
    const Vector3d u = ps.normalized();
    const Vector3d e1 = u.cross(std::fabs(u.x()) < 0.9 ? Vector3d::UnitX() : Vector3d::UnitY()).normalized();
    const Vector3d e2 = u.cross(e1);
    Matrix3d w;
    w << u, e1, e2;
    const double c = s.confidence ? std::clamp(s.confidence(f, n), 0.0, 1.0) : 1.0;
    const double delta = (1 - c) / std::sqrt(2.0);
    const Vector3d lambda(2, -(1 + delta), -(1 - delta));
    const Matrix3d ac = qs.toRotationMatrix().transpose() * w * lambda.asDiagonal() * w.transpose() /
                        (lambda.norm() * r_mm * r_mm * r_mm);
    Matrix3d as;
    if (s.spatial) {
      as = kF * spatial_rx().inverse() * ac * spatial_tx().inverse();  // the solver uses tx transposed (diagonal here)
    } else {
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) as(r, k) = ac(r, k) / (rx_coef(f)[r] * kTxCoef[k]);
    }
    const bool nan = s.nan_channel && s.nan_channel(f, n);
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) {
        const double phi = s.spatial ? spatial_phase(f, r, k) : gain_phase(f, r, k);
        raw.data[18 * f + 3 * r + k] = nan ? std::nanf("") : static_cast<float>(std::fabs(as(r, k)) * kTxA[k]);
        raw.data[18 * f + 9 + 3 * r + k] =
            static_cast<float>((as(r, k) < 0 ? std::numbers::pi : 0.0) + kTxB[k] + phi);
      }
    }
  }
  for (int k = 0; k < 3; ++k) {
    raw.data[90 + k] = kTxA[k];
    raw.data[93 + k] = kTxB[k];
  }
  if (s.no_tx_feedback) {
    raw.data.resize(90);
    // Without feedback nothing is normalised or phase-corrected: the amplitudes and phases
    // then carry the transmitter's share themselves.
    for (int f = 0; f < 5; ++f) {
      for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
          raw.data[18 * f + 3 * r + k] /= kTxA[k];
          raw.data[18 * f + 9 + 3 * r + k] -= kTxB[k];
        }
      }
    }
  }
  if (s.truncate_to && raw.data.size() > s.truncate_to) raw.data.resize(s.truncate_to);
  return tovi_core::codec::to_postcard(raw);
}

void apply_glove_emf(SimConfig& cfg, const GloveEmfScript& script) {
  if (script.urdf.empty()) return;
  if (auto id = root_resource_id(cfg, "emf_calib_data")) cfg.resources[{0, *id}] = glove_emf_calibration_bytes(script);
  if (script.spatial && script.provide_spatial_resource) {
    // Added only when the profile has none (value_or would add it in any case).
    const auto existing = root_resource_id(cfg, "emf_spatial_calib_data");
    const auto id = existing ? *existing : add_root_resource(cfg, "emf_spatial_calib_data", 1, 0x0154);
    cfg.resources[{0, id}] = glove_emf_spatial_bytes(script);
  }
  const auto raw_id = root_resource_id(cfg, "emf_raw_data");
  if (!raw_id) return;
  cfg.stream_rates[{0, *raw_id}] = script.rate_hz;
  auto previous = cfg.stream_payload;
  const std::uint16_t id = *raw_id;
  const GloveKinematics* k = &glove_kinematics(script.urdf);  // lives as long as the process
  auto clock = std::make_shared<SampleClock>(script.rate_hz);
  cfg.stream_payload = [script, previous, id, k, clock](std::uint16_t node, std::uint16_t resource, std::uint64_t n,
                                                        std::uint64_t sent_us) -> std::vector<std::uint8_t> {
    if (node != 0 || resource != id) return previous ? previous(node, resource, n, sent_us) : std::vector<std::uint8_t>{};
    return glove_emf_frame(script, *k, n, clock->stamp(n, sent_us));
  };
}

}  // namespace tovi_sim
