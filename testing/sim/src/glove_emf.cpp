#include "tovi_sim/glove_emf.hpp"

#include <algorithm>
#include <cmath>
#include <map>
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

struct Model {
  tovi_core::urdf::Robot robot;
  std::map<std::string, const tovi_core::urdf::Joint*> by_name;   // joint name
  std::map<std::string, const tovi_core::urdf::Joint*> by_child;  // child link -> joint
};

const Model& model_of(const std::string& urdf) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Model>> cache;
  std::lock_guard lk(mu);
  auto& slot = cache[urdf];
  if (!slot) {
    auto r = tovi_core::urdf::parse_urdf(urdf);
    if (!r) throw std::runtime_error("sim glove: bad URDF: " + r.error());
    slot = std::make_unique<Model>();
    slot->robot = std::move(r).value();
    for (const auto& j : slot->robot.joints) {
      slot->by_name[j.name] = &j;
      slot->by_child[j.child] = &j;
    }
  }
  return *slot;
}

Isometry3d joint_tf(const tovi_core::urdf::Joint& j, double angle) {
  Isometry3d t = Isometry3d::Identity();
  t.translate(Vector3d(j.origin.xyz[0], j.origin.xyz[1], j.origin.xyz[2]));
  t.rotate(Eigen::AngleAxisd(j.origin.rpy[2], Vector3d::UnitZ()) * Eigen::AngleAxisd(j.origin.rpy[1], Vector3d::UnitY()) *
           Eigen::AngleAxisd(j.origin.rpy[0], Vector3d::UnitX()));
  if (j.type == tovi_core::urdf::JointType::Revolute || j.type == tovi_core::urdf::JointType::Continuous) {
    t.rotate(Eigen::AngleAxisd(angle, Vector3d(j.axis[0], j.axis[1], j.axis[2]).normalized()));
  }
  return t;
}

// The wrist -> child link of `joint` at the given angles.
Isometry3d wrist_to(const Model& m, const std::string& joint, const std::map<std::string, double>& angles) {
  auto it = m.by_name.find(joint);
  if (it == m.by_name.end()) throw std::runtime_error("sim glove: no joint " + joint);
  Isometry3d t = Isometry3d::Identity();
  const tovi_core::urdf::Joint* j = it->second;
  for (int guard = 0; j && guard < 100; ++guard) {
    auto a = angles.find(j->name);
    t = joint_tf(*j, a == angles.end() ? 0.0 : a->second) * t;
    auto up = m.by_child.find(j->parent);
    j = up == m.by_child.end() ? nullptr : up->second;
  }
  return t;
}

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

// Frame n's angles (the `angles` knob) apply when the frame is known.
GloveEmfTruth truth_at(const GloveEmfScript& s, double t, std::optional<std::uint64_t> n) {
  const Model& m = model_of(s.urdf);
  GloveEmfTruth truth;
  const auto names = ik_joint_names();
  std::map<std::string, double> angles;
  const auto chosen = s.angles && n ? s.angles(*n) : std::nullopt;
  const auto scripted = s.angles_at ? s.angles_at(t) : std::array<double, 21>{};
  for (int j = 0; j < 21; ++j) {
    const auto& mo = motions()[j];
    double a = (mo.centre + mo.amplitude * std::sin(2 * std::numbers::pi * t / s.period_s + 0.4 * j)) * kDeg;
    if (!s.right && mo.mirror) a = -a;
    if (s.angles_at) a = scripted[j];
    if (chosen) a = (*chosen)[static_cast<std::size_t>(j)];
    truth.angles[j] = a;
    angles[names[j]] = a;
  }
  const Isometry3d tx_inv = wrist_to(m, "emf_tx_base_fixed", angles).inverse();
  for (int f = 0; f < 5; ++f) {
    const Isometry3d coil = tx_inv * wrist_to(m, std::string(kShort[f]) + "_rx_coil_fixed", angles);
    const Vector3d p = coil.translation();
    const Quaterniond q(coil.rotation());
    truth.coil_pos[f] = {p.x(), p.y(), p.z()};
    truth.coil_rot[f] = {q.x(), q.y(), q.z(), q.w()};
    const Vector3d tip = wrist_to(m, std::string(kPrefix[f]) + "_tip_fixed", angles).translation();
    truth.tip_pos[f] = {tip.x(), tip.y(), tip.z()};
    if (auto bone = m.by_child.find(std::string(kPrefix[f]) + "_distal"); bone != m.by_child.end()) {
      const Matrix3d r = (tx_inv * wrist_to(m, bone->second->name, angles)).rotation();
      for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) truth.bone_rot[f][3 * i + k] = r(i, k);
    }
  }
  return truth;
}

}  // namespace

GloveEmfTruth glove_emf_truth(const GloveEmfScript& s, std::uint64_t n) {
  return truth_at(s, static_cast<double>(n) / s.rate_hz, n);
}

GloveEmfTruth glove_emf_truth_at(const GloveEmfScript& s, double t) { return truth_at(s, t, std::nullopt); }

// ---- one finger's bone on the device clock, for the IMU streams -------------------------------

namespace {

// The joints from the wrist to the transmitter and to each distal link, root first, with the
// index of each movable one in the 21 scripted angles (-1 for fixed joints).
struct BonePaths {
  std::vector<std::pair<const tovi_core::urdf::Joint*, int>> tx;
  std::array<std::vector<std::pair<const tovi_core::urdf::Joint*, int>>, 5> bone;
};

std::vector<std::pair<const tovi_core::urdf::Joint*, int>> path_to(const Model& m, const tovi_core::urdf::Joint* j) {
  const auto names = ik_joint_names();
  std::vector<std::pair<const tovi_core::urdf::Joint*, int>> out;
  for (int guard = 0; j && guard < 100; ++guard) {
    const auto it = std::find(names.begin(), names.end(), j->name);
    out.emplace_back(j, it == names.end() ? -1 : static_cast<int>(it - names.begin()));
    auto up = m.by_child.find(j->parent);
    j = up == m.by_child.end() ? nullptr : up->second;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

const BonePaths& bone_paths(const std::string& urdf) {
  static std::mutex mu;
  static std::map<const Model*, std::unique_ptr<BonePaths>> cache;
  const Model& m = model_of(urdf);
  std::lock_guard lk(mu);
  auto& slot = cache[&m];
  if (!slot) {
    slot = std::make_unique<BonePaths>();
    slot->tx = path_to(m, m.by_name.at("emf_tx_base_fixed"));
    for (int f = 0; f < 5; ++f) {
      auto it = m.by_child.find(std::string(kPrefix[f]) + "_distal");
      if (it != m.by_child.end()) slot->bone[f] = path_to(m, it->second);
    }
  }
  return *slot;
}

double scripted_angle(const GloveEmfScript& s, int j, double t) {
  if (s.angles_at) return s.angles_at(t)[j];
  const auto& mo = motions()[j];
  const double a = (mo.centre + mo.amplitude * std::sin(2 * std::numbers::pi * t / s.period_s + 0.4 * j)) * kDeg;
  return !s.right && mo.mirror ? -a : a;
}

Matrix3d walk(const GloveEmfScript& s, const std::vector<std::pair<const tovi_core::urdf::Joint*, int>>& path, double t) {
  Isometry3d x = Isometry3d::Identity();
  for (const auto& [j, idx] : path) x = x * joint_tf(*j, idx < 0 ? 0.0 : scripted_angle(s, idx, t));
  return x.rotation();
}

}  // namespace

std::array<double, 9> glove_bone_rotation_at(const GloveEmfScript& s, int finger, double t) {
  const auto& p = bone_paths(s.urdf);
  const Matrix3d r = walk(s, p.tx, t).transpose() * walk(s, p.bone[finger], t);
  std::array<double, 9> out{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) out[3 * i + k] = r(i, k);
  return out;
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
  const GloveEmfTruth truth = s.clock_from_stamp ? glove_emf_truth_at(s, static_cast<double>(t_us) * 1e-6)
                                                 : glove_emf_truth(s, n);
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
    const auto id = root_resource_id(cfg, "emf_spatial_calib_data").value_or(
        add_root_resource(cfg, "emf_spatial_calib_data", 1, 0x0154));
    cfg.resources[{0, id}] = glove_emf_spatial_bytes(script);
  }
  const auto raw_id = root_resource_id(cfg, "emf_raw_data");
  if (!raw_id) return;
  cfg.stream_rates[{0, *raw_id}] = script.rate_hz;
  auto previous = cfg.stream_payload;
  const std::uint16_t id = *raw_id;
  cfg.stream_payload = [script, previous, id](std::uint16_t node, std::uint16_t resource, std::uint64_t n,
                                              std::uint64_t device_us) -> std::vector<std::uint8_t> {
    if (node != 0 || resource != id) return previous ? previous(node, resource, n, device_us) : std::vector<std::uint8_t>{};
    return glove_emf_frame(script, n, device_us);
  };
}

}  // namespace tovi_sim
