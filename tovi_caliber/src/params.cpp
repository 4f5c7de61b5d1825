/*
 * Converts a HandModel to and from a flat vector of global parameters, names and bounds its
 * entries, and builds the start point and box limits for a fit over many poses. The globals are 6
 * emf_tx entries and then 11 per finger, thumb first; the conversion, naming, unit and bounds
 * functions each spell out this order, so they must change together. In the full vector the joint
 * angles of each pose follow the globals. ParameterProjection strips fixed entries from such a
 * vector and later puts them back.
 */
#include "tovi_caliber/params.hpp"

#include "tovi_caliber/error.hpp"
#include "tovi_caliber/finger_fk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovi_caliber {

namespace {

constexpr std::array<std::string_view, 5> kFingerWords{"thumb", "index", "middle", "ring", "pinky"};
// The order matches what hand_model_to_vec pushes for one finger. There is no meta_pos.y entry
// because that coordinate is not a parameter.
constexpr std::array<std::string_view, 11> kSuffixes{
    ".meta_pos.x",     ".meta_pos.z",     ".bones.proximal",  ".bones.middle",    ".bones.distal",   ".emf_rx_pos.x",
    ".emf_rx_pos.y",   ".emf_rx_pos.z",   ".emf_rx_rpy.roll", ".emf_rx_rpy.pitch", ".emf_rx_rpy.yaw"};
constexpr std::array<std::string_view, 6> kTxNames{"emf_tx_pos.x",    "emf_tx_pos.y",     "emf_tx_pos.z",
                                                   "emf_tx_rpy.roll", "emf_tx_rpy.pitch", "emf_tx_rpy.yaw"};

// The thumb is stored apart from the other fingers, so k = 0 selects it and k = 1 to 4 select
// fingers[0] to fingers[3].
const FingerModel& finger_of(const HandModel& m, std::size_t k) { return k == 0 ? m.thumb : m.fingers[k - 1]; }
FingerModel& finger_of(HandModel& m, std::size_t k) { return k == 0 ? m.thumb : m.fingers[k - 1]; }

}  // namespace

// Past the first 6 entries the index splits into finger and offset: index 20 gives 14, so k = 1
// and j = 3, which reads "index.bones.middle".
std::string param_name(std::size_t index) {
  if (index < 6) return std::string(kTxNames[index]);
  if (index >= NUM_PARAMS) contract_violation(fmt::format("global parameter index {} out of range", index));
  const std::size_t k = (index - 6) / 11, j = (index - 6) % 11;
  std::string out(kFingerWords[k]);
  out += kSuffixes[j];
  return out;
}

std::string_view param_unit(std::size_t index) {
  if (index < 3) return "mm";
  if (index < 6) return "rad";
  // Offsets 0 to 7 within a finger are lengths and 8 to 10 are angles: index 13 has offset 7 and
  // is in mm, index 14 has offset 8 and is in rad.
  return (index - 6) % 11 <= 7 ? "mm" : "rad";
}

std::vector<double> hand_model_to_vec(const HandModel& m) {
  std::vector<double> v;
  v.reserve(NUM_PARAMS);
  for (int i = 0; i < 3; ++i) v.push_back(m.emf_tx_pos[i]);
  for (int i = 0; i < 3; ++i) v.push_back(m.emf_tx_rpy[i]);
  for (std::size_t k = 0; k < 5; ++k) {
    const FingerModel& f = finger_of(m, k);
    v.push_back(f.meta_pos.x());
    v.push_back(f.meta_pos.z());
    for (int i = 0; i < 3; ++i) v.push_back(f.bones[i]);
    for (int i = 0; i < 3; ++i) v.push_back(f.emf_rx_pos[i]);
    for (int i = 0; i < 3; ++i) v.push_back(f.emf_rx_rpy[i]);
  }
  return v;
}

// Inverse of hand_model_to_vec, except that each meta_pos.y comes from tmpl because the vector
// does not carry it.
HandModel hand_model_from_vec(const HandModel& tmpl, std::span<const double> v) {
  // The raw pointer reads below rely on this length.
  if (v.size() != NUM_PARAMS)
    contract_violation(fmt::format("hand model needs {} parameters, got {}", NUM_PARAMS, v.size()));
  HandModel m;
  m.emf_tx_pos = Vec3(v[0], v[1], v[2]);
  m.emf_tx_rpy = Vec3(v[3], v[4], v[5]);
  for (std::size_t k = 0; k < 5; ++k) {
    // Finger k owns 11 consecutive entries: k = 2 starts at 6 + 22 = 28 and ends at 38.
    const double* p = v.data() + 6 + 11 * k;
    FingerModel& f = finger_of(m, k);
    f.meta_pos = Vec3(p[0], finger_of(tmpl, k).meta_pos.y(), p[1]);
    f.bones = Vec3(p[2], p[3], p[4]);
    f.emf_rx_pos = Vec3(p[5], p[6], p[7]);
    f.emf_rx_rpy = Vec3(p[8], p[9], p[10]);
  }
  return m;
}

// Positions of emf_tx and meta_pos are bounded relative to the template, while bones, emf_rx and
// angles get fixed ranges. A template value can therefore lie outside its own box, which
// initial_params settles by clamping.
tovi_core::Result<ParamBounds, std::string> default_bounds(const HandModel& tmpl) {
  const std::vector<double> v = hand_model_to_vec(tmpl);
  if (v.size() != NUM_PARAMS)
    return tovi_core::make_err(
        fmt::format("hand model parameter length {} does not match NUM_PARAMS {}", v.size(), NUM_PARAMS));
  constexpr double pi = std::numbers::pi;
  ParamBounds b;
  b.lower.reserve(NUM_PARAMS);
  b.upper.reserve(NUM_PARAMS);
  // Pushing both ends together keeps the two vectors aligned; the calls below must follow the
  // order of hand_model_to_vec.
  auto push = [&](double lo, double hi) {
    b.lower.push_back(lo);
    b.upper.push_back(hi);
  };
  for (std::size_t i = 0; i < 3; ++i) push(v[i] - 200.0, v[i] + 200.0);
  for (std::size_t i = 3; i < 6; ++i) push(-pi, pi);
  for (std::size_t k = 0; k < 5; ++k) {
    const std::size_t g = 6 + 11 * k;
    push(v[g] - 100.0, v[g] + 100.0);
    push(v[g + 1] - 100.0, v[g + 1] + 100.0);
    for (int j = 0; j < 3; ++j) push(1.0, 200.0);
    // The thumb gets a wider box than the other fingers, for example 30 degrees either way for
    // each emf_rx angle instead of 15.
    if (k == 0) {
      push(-10.0, 10.0);
      push(-20.0, 0.0);
      push(0.0, 30.0);
      for (int j = 0; j < 3; ++j) push(-pi / 6.0, pi / 6.0);
    } else {
      push(-5.0, 5.0);
      push(-10.0, 0.0);
      push(10.0, 20.0);
      for (int j = 0; j < 3; ++j) push(-pi / 12.0, pi / 12.0);
    }
  }
  // The pushes add up to 6 + 5 * (2 + 3 + 3 + 3) = 61 entries, and this catches a layout edit that
  // no longer agrees with NUM_PARAMS.
  if (b.lower.size() != NUM_PARAMS || b.upper.size() != NUM_PARAMS)
    return tovi_core::make_err(fmt::format("default bounds layout produced lower/upper lengths {}/{}; expected {}",
                                           b.lower.size(), b.upper.size(), NUM_PARAMS));
  return b;
}

tovi_core::Result<InitialParams, std::string> initial_params(const HandModel& tmpl,
                                                             std::span<const PoseRecord> poses,
                                                             const JointLimits& limits, QpIkSolver& ik,
                                                             std::size_t ik_budget) {
  const std::size_t n = NUM_PARAMS + ANGLES_PER_POSE * poses.size();
  InitialParams out;
  out.x0.assign(n, 0.0);
  const std::vector<double> globals = hand_model_to_vec(tmpl);
  std::copy(globals.begin(), globals.end(), out.x0.begin());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    // A pose without theta_init keeps zero angles, subject to the clamp at the end.
    if (!poses[i].theta_init) continue;
    for (std::size_t f = 0; f < 5; ++f) {
      const CoilPose& c = poses[i].coils[f];
      // The solve starts from the angles ik holds for this finger, so the first one depends on the
      // state the caller passes in, and later ones start from the rest angles.
      const FingerSolveResult r = ik.solve_finger(f, c.position, c.rotation, ik_budget, ik.config().v_max);
      const std::size_t base = pose_block_start(i) + finger_angle_offset(f);
      // The second limit keeps an answer with more joints from running into the next finger's
      // block.
      for (std::size_t j = 0; j < r.angles.size() && j < (f == 0 ? 5u : 4u); ++j) out.x0[base + j] = r.angles[j];
      // Without this reset the answer for one pose would become the start, and the temporal
      // history, of the next.
      ik.reset_finger(f);
    }
  }
  auto globals_bounds = default_bounds(tmpl);
  if (!globals_bounds) return tovi_core::make_err(std::move(globals_bounds).error());
  out.bounds.lower.assign(n, 0.0);
  out.bounds.upper.assign(n, 0.0);
  std::copy(globals_bounds->lower.begin(), globals_bounds->lower.end(), out.bounds.lower.begin());
  std::copy(globals_bounds->upper.begin(), globals_bounds->upper.end(), out.bounds.upper.begin());
  // Fills 5 + 4 * 4 = 21 bounds per pose. An angle left out here would keep the [0, 0] box
  // assigned above and be pinned to zero.
  for (std::size_t i = 0; i < poses.size(); ++i) {
    for (std::size_t f = 0; f < 5; ++f) {
      const std::size_t joints = f == 0 ? 5 : 4;
      for (std::size_t j = 0; j < joints; ++j) {
        const std::size_t idx = pose_block_start(i) + finger_angle_offset(f) + j;
        out.bounds.lower[idx] = joint_lower(limits, f, j);
        out.bounds.upper[idx] = joint_upper(limits, f, j);
      }
    }
  }
  // Moves the start into the box: a 250 mm bone in the template starts at 200.
  for (std::size_t i = 0; i < n; ++i)
    out.x0[i] = std::min(std::max(out.x0[i], out.bounds.lower[i]), out.bounds.upper[i]);
  return out;
}

ParameterProjection::ParameterProjection(std::span<const double> x0, std::span<const std::uint64_t> fixed)
    : base_(x0.begin(), x0.end()), fixed_(x0.size(), false) {
  for (const std::uint64_t idx : fixed) {
    if (idx >= x0.size())
      contract_violation(fmt::format("fixed parameter index {} out of bounds for full len {}", idx, x0.size()));
    if (fixed_[idx]) contract_violation(fmt::format("duplicate fixed parameter index {}", idx));
    fixed_[idx] = true;
  }
  // Free indexes are stored in ascending order: five parameters with 1 and 3 fixed leave free_ =
  // {0, 2, 4}.
  free_.reserve(x0.size());
  for (std::size_t i = 0; i < x0.size(); ++i)
    if (!fixed_[i]) free_.push_back(i);
}

// Fixed entries come from base_. With base {1, 2, 3, 4, 5} and 1 and 3 fixed, {9, 8, 7} expands to
// {9, 2, 8, 4, 7}.
std::vector<double> ParameterProjection::expand(std::span<const double> reduced) const {
  if (reduced.size() != free_.size())
    contract_violation(
        fmt::format("reduced vector length {} != projection reduced length {}", reduced.size(), free_.size()));
  std::vector<double> out = base_;
  for (std::size_t k = 0; k < free_.size(); ++k) out[free_[k]] = reduced[k];
  return out;
}

// Drops the fixed entries whatever they hold, so reducing and then expanding restores them to
// their base values.
std::vector<double> ParameterProjection::reduce(std::span<const double> full) const {
  if (full.size() != base_.size())
    contract_violation(fmt::format("full vector length {} != projection full length {}", full.size(), base_.size()));
  std::vector<double> out;
  out.reserve(free_.size());
  for (const std::size_t i : free_) out.push_back(full[i]);
  return out;
}

std::vector<BoundHit> bound_hits(std::span<const double> x, std::span<const double> lower,
                                 std::span<const double> upper) {
  std::vector<BoundHit> out;
  // Starts after the emf_tx entries and stops at the globals, so a full vector may be passed and
  // its pose angles are not reported.
  const std::size_t end = std::min({NUM_PARAMS, x.size(), lower.size(), upper.size()});
  for (std::size_t i = 6; i < end; ++i) {
    const double d_low = x[i] - lower[i];
    const double d_up = upper[i] - x[i];
    // A value beyond its bound has a negative distance and counts as a hit too. A NaN fails both
    // comparisons and is reported as well.
    if (d_low > 1e-7 && d_up > 1e-7) continue;
    // A tie goes to the lower side. A bone at 1.0 in [1, 200] has distances 0 and 199, so it
    // reports "lower" with margin 0.
    const bool low_side = d_low <= d_up;
    BoundHit h;
    h.name = param_name(i);
    h.status = "fail";
    h.unit = std::string(param_unit(i));
    h.detail = fmt::format("{} [{}, {}]", low_side ? "lower" : "upper", numfmt::fixed(lower[i], 6),
                           numfmt::fixed(upper[i], 6));
    h.value = x[i];
    h.margin = std::min(d_low, d_up);
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<ParameterRow> parameter_table(const HandModel& initial, const HandModel& calibrated) {
  const std::vector<double> a = hand_model_to_vec(initial);
  const std::vector<double> b = hand_model_to_vec(calibrated);
  std::vector<ParameterRow> rows;
  rows.reserve(NUM_PARAMS);
  for (std::size_t i = 0; i < NUM_PARAMS; ++i)
    rows.push_back({param_name(i), std::string(param_unit(i)), a[i], b[i]});
  return rows;
}

}  // namespace tovi_caliber
