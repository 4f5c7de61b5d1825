/*
 * Judges one frame of finger poses against a table of calibration poses and explains where it
 * misses. check_pose_constraints stops at the first constraint that fails and gives a yes or no,
 * while add_pose_diagnostics walks the whole list and writes measured values, limits and hint
 * texts into a feedback record. Both pass each raw constraint through mirror_rpy_ranges and
 * measure with the same helpers, so a change to a helper shows up in both. An orientation without
 * direction travels onward as NaN and fails any range it is tested against. The pose table is
 * built once and never changes afterwards.
 */
#include "tovi_sdk/execute/calibrate/poses.hpp"

#include <cmath>
#include <string>

#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"

namespace tovi_sdk::execute::calibrate {

namespace json = tovi_core::codec::json;

namespace {
constexpr std::string_view kPosesTarget = "tovi_sdk::execute::executors::calibrate::poses";
// Degrees in one radian. The trigonometry below works in radians, and angles are converted on
// return because the ranges are written in degrees.
constexpr double kDeg = 57.29577951308232;
// These numbers index frame.poses and also the name table in finger_name, so the two orders have
// to stay the same.
constexpr std::size_t kThumb = 0, kIndex = 1, kMiddle = 2, kRing = 3, kPinky = 4;

using Quat = std::array<double, 4>;  // x, y, z, w

// The unit quaternion of a pose; NaN components when it has no direction (zero or not finite).
Quat unit_orientation(const EmfPoseArray& frame, std::size_t i) {
  // The index is not checked here; callers compare it with frame.poses.size() first. Normalising
  // matters because the rotation formulas further down hold for quaternions of length 1.
  const auto& o = frame.poses[i].pose.orientation;
  const double x = o.x, y = o.y, z = o.z, w = o.w;
  const double n = std::sqrt(x * x + y * y + z * z + w * w);
  // The length also becomes infinite when a huge component overflows on squaring, so this one test
  // covers zero, NaN, infinite and overflowing input.
  if (!std::isfinite(n) || n == 0.0) {
    const double nan = std::nan("");
    return {nan, nan, nan, nan};
  }
  return {x / n, y / n, z / n, w / n};
}

// Computes conjugate(a) * b, which for unit quaternions is the rotation that leads from a to b,
// seen in a's own frame. Equal inputs give (0, 0, 0, 1), that is, no rotation. The operand order
// matters: swapping a and b gives the inverse rotation. NaN in either input spreads to the result.
Quat conj_mul(const Quat& a, const Quat& b) {
  const double px = -a[0], py = -a[1], pz = -a[2], pw = a[3];
  const double qx = b[0], qy = b[1], qz = b[2], qw = b[3];
  return {pw * qx + px * qw + py * qz - pz * qy, pw * qy - px * qz + py * qw + pz * qx,
          pw * qz + px * qy - py * qx + pz * qw, pw * qw - px * qx - py * qy - pz * qz};
}

// Straight-line distance between two entries of the frame, in the unit of the positions, which the
// log and hint texts call metres. Both indices must already be in range.
float fingertip_distance(const EmfPoseArray& frame, std::size_t a, std::size_t b) {
  const auto& pa = frame.poses[a].pose.position;
  const auto& pb = frame.poses[b].pose.position;
  const float dx = pa[0] - pb[0], dy = pa[1] - pb[1], dz = pa[2] - pb[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Turns each quaternion into the direction of its local z axis, the third column of the rotation
// matrix, and measures the angle between the two directions. The result lies in 0 to 180 degrees
// and does not change when a finger twists about its own z axis, unlike the roll, pitch and yaw
// checks.
float axis_angle_deg(const Quat& qa, const Quat& qb) {
  auto z_axis = [](const Quat& q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    return std::array<double, 3>{2.0 * (x * z + y * w), 2.0 * (y * z - x * w), 1.0 - 2.0 * (x * x + y * y)};
  };
  const auto za = z_axis(qa), zb = z_axis(qb);
  double dot = za[0] * zb[0] + za[1] * zb[1] + za[2] * zb[2];
  if (std::isnan(dot)) return std::nanf("");
  // Rounding can push the dot product of two parallel unit vectors slightly past 1, for instance
  // to 1.0000000000000002, and acos would then return NaN for what is really an angle of 0.
  dot = dot < -1.0 ? -1.0 : (dot > 1.0 ? 1.0 : dot);
  return static_cast<float>(std::acos(dot) * kDeg);
}

// Inside the range; a value that is not a number is outside every range.
bool within(float v, float min, float max) { return min <= v && v <= max; }

// The ranges are written for the left hand, so Left returns them untouched. Otherwise the sign
// flips, and the ends must trade places to keep min below max: [-35, 40] becomes [-40, 35]. An
// absent range stays absent.
std::optional<AngleRange> mirrored(const std::optional<AngleRange>& r, Handedness h) {
  if (!r || h == Handedness::Left) return r;
  return AngleRange{-r->max, -r->min};
}

// The order matches the array from quaternion_rpy_deg and the {roll, pitch, yaw} range arrays
// passed to check_rpy, since one index k addresses all three.
constexpr std::array<std::string_view, 3> kAxes = {"roll", "pitch", "yaw"};

bool check_rpy(const std::array<float, 3>& angles, const std::array<std::optional<AngleRange>, 3>& ranges,
               const auto& log_fail) {
  for (std::size_t k = 0; k < 3; ++k) {
    // An absent range means the axis is free. An angle that is NaN therefore fails only where a
    // range is given; with no ranges at all the check passes.
    if (!ranges[k]) continue;
    if (!within(angles[k], ranges[k]->min, ranges[k]->max)) {
      log_fail(kAxes[k], angles[k], *ranges[k]);
      return false;
    }
  }
  return true;
}

// Tests a single constraint by finding which alternative the variant holds. A finger index beyond
// the frame counts as a failed check, not as an error, so a frame with too few poses simply does
// not match. Pass the constraint unmirrored: the mirroring happens here, and doing it twice would
// restore the left-hand ranges for a right hand.
bool check_one(const PoseConstraint& raw, const EmfPoseArray& frame, Handedness h) {
  const PoseConstraint c = mirror_rpy_ranges(raw, h);
  const std::size_t len = frame.poses.size();
  if (const auto* d = std::get_if<FingertipDistance>(&c)) {
    if (d->a >= len || d->b >= len) {
      TOVI_LOG_DEBUG(kPosesTarget, "FingertipDistance: finger index out of range (a={}, b={}, len={})", d->a, d->b, len);
      return false;
    }
    const float dist = fingertip_distance(frame, d->a, d->b);
    // Written as a negated <= so that a NaN distance fails too; dist > d->max would be false for
    // NaN and let it pass.
    if (!(dist <= d->max)) {
      TOVI_LOG_DEBUG(kPosesTarget, "FingertipDistance failed: fingers ({}, {}) dist={:.4f}m > max={:.4f}m", d->a, d->b,
                     dist, d->max);
      return false;
    }
    return true;
  }
  if (const auto* o = std::get_if<OrientationRpy>(&c)) {
    // Every listed finger has to satisfy the same three ranges, and the first one that does not
    // ends the check. An empty finger list passes.
    for (const auto f : o->fingers) {
      if (f >= len) {
        TOVI_LOG_DEBUG(kPosesTarget, "OrientationRpy: finger index out of range (finger={}, len={})", f, len);
        return false;
      }
      const auto angles = quaternion_rpy_deg(unit_orientation(frame, f));
      const bool ok = check_rpy(angles, {o->roll, o->pitch, o->yaw}, [&](std::string_view axis, float v, AngleRange r) {
        TOVI_LOG_DEBUG(kPosesTarget, "OrientationRpy failed: finger {} {}={:.1f} not in [{:.1f}, {:.1f}]", f, axis, v,
                       r.min, r.max);
      });
      if (!ok) return false;
    }
    return true;
  }
  if (const auto* r = std::get_if<RelativeOrientationRpy>(&c)) {
    if (r->a >= len || r->b >= len) {
      TOVI_LOG_DEBUG(kPosesTarget, "RelativeOrientationRpy: finger index out of range (a={}, b={}, len={})", r->a,
                     r->b, len);
      return false;
    }
    // Measures finger b relative to finger a, so turning the whole hand leaves these angles
    // unchanged. A missing direction in either finger gives NaN angles.
    const auto angles = quaternion_rpy_deg(conj_mul(unit_orientation(frame, r->a), unit_orientation(frame, r->b)));
    return check_rpy(angles, {r->roll, r->pitch, r->yaw}, [&](std::string_view axis, float v, AngleRange rr) {
      TOVI_LOG_DEBUG(kPosesTarget, "RelativeOrientationRpy failed: ({}->{}) {}={:.1f} not in [{:.1f}, {:.1f}]", r->a,
                     r->b, axis, v, rr.min, rr.max);
    });
  }
  if (const auto* a = std::get_if<FingerAxisAngle>(&c)) {
    if (a->a >= len || a->b >= len) {
      TOVI_LOG_DEBUG(kPosesTarget, "FingerAxisAngle: finger index out of range (a={}, b={}, len={})", a->a, a->b, len);
      return false;
    }
    const float angle = axis_angle_deg(unit_orientation(frame, a->a), unit_orientation(frame, a->b));
    if (!within(angle, a->min, a->max)) {
      TOVI_LOG_DEBUG(kPosesTarget, "FingerAxisAngle failed: ({}->{}) angle={:.1f} not in [{:.1f}, {:.1f}]", a->a, a->b,
                     angle, a->min, a->max);
      return false;
    }
    return true;
  }
  // Last alternative left. std::get throws std::bad_variant_access if the variant holds something
  // else, so a new constraint type needs its own branch above this line.
  const auto& p = std::get<PositionRange>(c);
  // The axis is used to index the position below, so it must be 0, 1 or 2, and the finger must
  // exist in the frame.
  if (p.axis > 2 || p.finger >= len) {
    TOVI_LOG_DEBUG(kPosesTarget, "PositionRange: index out of range (finger={}, axis={}, len={})", p.finger, p.axis,
                   len);
    return false;
  }
  const float v = frame.poses[p.finger].pose.position[p.axis];
  if (!within(v, p.min, p.max)) {
    TOVI_LOG_DEBUG(kPosesTarget, "PositionRange failed: finger {} axis {} val={:.4f} not in [{:.4f}, {:.4f}]", p.finger,
                   p.axis, v, p.min, p.max);
    return false;
  }
  return true;
}

// Distance to the nearer end of the range, never negative: with [-40, 35], a value of 60 gives 25,
// -50 gives 10 and 0 gives 0.
float range_error(float v, float min, float max) {
  if (v < min) return min - v;
  if (v > max) return v - max;
  return 0.0f;
}

// Adds the value under the given name and, when there is a range, three more fields with the
// suffixes _min, _max and _error. The record is moved through every call, so callers must assign
// the returned one back.
device::ExecuteFeedback add_diag_metric(device::ExecuteFeedback rec, const std::string& name, float v,
                                        std::optional<AngleRange> range) {
  rec = std::move(rec).with_f32(name, v);
  if (range) {
    rec = std::move(rec)
              .with_f32(name + "_min", range->min)
              .with_f32(name + "_max", range->max)
              .with_f32(name + "_error", range_error(v, range->min, range->max));
  }
  return rec;
}

// Gives the finger's name, or JSON null when the hint has no such finger, so both finger keys
// appear in every object built by build_pose_hint.
json::Value finger_value(std::optional<std::size_t> f) {
  return f ? json::Value::string(std::string(finger_name(*f))) : json::Value::null();
}

json::Value build_pose_hint(std::string_view label, std::optional<std::size_t> finger,
                            std::optional<std::size_t> finger_b, float v, float min, float max, std::string_view unit,
                            std::string_view below, std::string_view above) {
  json::Value h = json::Value::object();
  h.set("label", json::Value::string(std::string(label)));
  h.set("finger", finger_value(finger));
  h.set("finger_b", finger_value(finger_b));
  h.set("value", json::Value::from_f32(v));
  h.set("min", json::Value::from_f32(min));
  h.set("max", json::Value::from_f32(max));
  h.set("error", json::Value::from_f32(range_error(v, min, max)));
  h.set("unit", json::Value::string(std::string(unit)));
  // The advice text depends on the side of the miss: below for a value under min, above for one
  // over max, and an empty string when the value already fits.
  h.set("hint", json::Value::string(std::string(v < min ? below : (v > max ? above : std::string_view()))));
  return h;
}

}  // namespace

// Anything other than Left reads as "Right", the same two-way split that mirrored uses.
std::string_view handedness_name(Handedness h) { return h == Handedness::Left ? "Left" : "Right"; }

// An index of 5 or more gives "unknown" and does not read past the table.
std::string_view finger_name(std::size_t index) {
  static constexpr std::array<std::string_view, 5> names = {"thumb", "index", "middle", "ring", "pinky"};
  return index < names.size() ? names[index] : "unknown";
}

// The static local is built on the first call, and the language guarantees this happens once even
// with several threads. Later calls return the same vector, so references and pointers into it
// stay valid until the program exits. Roll and yaw ranges are stated for the left hand: the bent
// pose asks for a roll of -135 to -45, which mirroring turns into 45 to 135 for the right.
const std::vector<PoseSpec>& calibration_poses() {
  static const std::vector<PoseSpec> poses = [] {
    const std::vector<std::size_t> four = {kIndex, kMiddle, kRing, kPinky};
    std::vector<PoseSpec> p;
    // Both constraints must hold together here: the distance brings the fingertips close, and the
    // axis angle demands that they also meet steeply.
    p.push_back({"thumb_to_index_dip", "Thumb vertically pressing index finger DIP base",
                 {FingertipDistance{kThumb, kIndex, 0.055f}, FingerAxisAngle{kThumb, kIndex, 50.0f, 95.0f}}});
    p.push_back({"index_to_thumb_emf", "Index finger vertically pointing to thumb EMF side",
                 {FingertipDistance{kThumb, kIndex, 0.04f}}});
    p.push_back({"pinch_index", "Index fingertip pinching thumb", {FingertipDistance{kThumb, kIndex, 0.05f}}});
    p.push_back({"pinch_middle", "Middle fingertip pinching thumb", {FingertipDistance{kThumb, kMiddle, 0.05f}}});
    p.push_back({"pinch_ring", "Ring fingertip pinching thumb", {FingertipDistance{kThumb, kRing, 0.05f}}});
    p.push_back({"pinch_pinky", "Pinky fingertip pinching thumb", {FingertipDistance{kThumb, kPinky, 0.05f}}});
    p.push_back({"four_finger_bend_90", "Four fingers bent 90 degrees",
                 {OrientationRpy{four, AngleRange{-135.0f, -45.0f}, AngleRange{-38.0f, 50.0f}, AngleRange{-35.0f, 40.0f}}}});
    p.push_back({"flat_open", "Fingers together, hand flat",
                 {OrientationRpy{four, AngleRange{-40.0f, 35.0f}, AngleRange{-30.0f, 40.0f}, AngleRange{-30.0f, 50.0f}}}});
    return p;
  }();
  return poses;
}

// Exact, case-sensitive search. The pointer refers to the shared table, so the caller must not
// free it, and an unknown name gives a null pointer.
const PoseSpec* find_calibration_pose(std::string_view name) {
  for (const auto& p : calibration_poses()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Converts a unit quaternion to roll about x, pitch about y and yaw about z, composed as Rz(yaw) *
// Ry(pitch) * Rx(roll). Only the matrix entries needed are computed. Example: (0.7071, 0, 0,
// 0.7071) gives r21 = 1, r22 = 0 and r20 = 0, hence roll 90, pitch 0 and yaw 0.
std::array<float, 3> quaternion_rpy_deg(const Quat& q) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::isfinite(w))) {
    const float nan = std::nanf("");
    return {nan, nan, nan};  // no rotation at all: no angle is measured
  }
  const double r00 = 1.0 - 2.0 * (y * y + z * z), r01 = 2.0 * (x * y - z * w), r02 = 2.0 * (x * z + y * w);
  const double r10 = 2.0 * (x * y + z * w);
  const double r20 = 2.0 * (x * z - y * w), r21 = 2.0 * (y * z + x * w), r22 = 1.0 - 2.0 * (x * x + y * y);
  double roll = 0.0, pitch = 0.0, yaw = 0.0;
  // Normal case: r20 equals -sin(pitch), so pitch comes from asin and the cosine is above zero.
  // The strict comparison also keeps rounded values beyond 1 away from asin.
  if (std::fabs(r20) < 1.0) {
    pitch = -std::asin(r20);
    const double c = std::cos(pitch);
    roll = std::atan2(r21 / c, r22 / c);
    yaw = std::atan2(r10 / c, r00 / c);
  } else if (r20 <= -1.0) {
    // At a pitch of +90 or -90 degrees roll and yaw turn about the same axis and cannot be told
    // apart. Yaw stays 0 and roll takes the whole combined turn.
    pitch = M_PI / 2.0;
    roll = std::atan2(r01, r02);
  } else {
    pitch = -M_PI / 2.0;
    roll = -std::atan2(r01, -r02);
  }
  return {static_cast<float>(roll * kDeg), static_cast<float>(pitch * kDeg), static_cast<float>(yaw * kDeg)};
}

// Works on a copy, so the shared pose table keeps its left-hand values. Only roll and yaw change
// sign between hands; pitch, distances, axis angles and positions pass through unchanged.
PoseConstraint mirror_rpy_ranges(const PoseConstraint& c, Handedness h) {
  PoseConstraint out = c;
  if (auto* o = std::get_if<OrientationRpy>(&out)) {
    o->roll = mirrored(o->roll, h);
    o->yaw = mirrored(o->yaw, h);
  } else if (auto* r = std::get_if<RelativeOrientationRpy>(&out)) {
    r->roll = mirrored(r->roll, h);
    r->yaw = mirrored(r->yaw, h);
  }
  return out;
}

// All constraints must hold, and the first failure ends the loop. An empty list is accepted for
// any frame.
bool check_pose_constraints(std::span<const PoseConstraint> constraints, const EmfPoseArray& frame, Handedness h) {
  for (const auto& c : constraints) {
    if (!check_one(c, frame, h)) return false;
  }
  return true;
}

// Unlike check_pose_constraints, this does not stop at a miss, and it reports values that fit as
// well. Constraints naming a finger or axis that is not there are skipped without a field or hint.
// Flat fields have fixed names per constraint kind; the hints array carries one entry for each
// measured limit.
device::ExecuteFeedback add_pose_diagnostics(device::ExecuteFeedback rec, std::span<const PoseConstraint> constraints,
                                             const EmfPoseArray& frame, Handedness h) {
  json::Value hints = json::Value::array();
  const std::size_t len = frame.poses.size();
  static constexpr std::array<std::string_view, 3> labels = {"Roll", "Pitch", "Yaw"};
  static constexpr std::array<std::string_view, 3> rel_labels = {"Relative roll", "Relative pitch", "Relative yaw"};
  static constexpr std::array<std::array<std::string_view, 2>, 3> texts = {{
      {"rotate to increase roll", "rotate to decrease roll"},
      {"rotate to increase pitch", "rotate to decrease pitch"},
      {"rotate to increase yaw", "rotate to decrease yaw"},
  }};
  static constexpr std::array<std::array<std::string_view, 2>, 3> rel_texts = {{
      {"increase relative roll", "decrease relative roll"},
      {"increase relative pitch", "decrease relative pitch"},
      {"increase relative yaw", "decrease relative yaw"},
  }};
  for (const auto& raw : constraints) {
    const PoseConstraint c = mirror_rpy_ranges(raw, h);
    if (const auto* d = std::get_if<FingertipDistance>(&c)) {
      if (d->a >= len || d->b >= len) continue;
      const float dist = fingertip_distance(frame, d->a, d->b);
      // There is no lower limit for a fingertip distance, so coming closer than max is no error:
      // 0.07 against 0.05 gives about 0.02, while 0.03 gives 0. For the same reason the hint
      // carries no min.
      const float err = dist - d->max > 0.0f ? dist - d->max : 0.0f;
      rec = std::move(rec).with_f32("diag_dist", dist).with_f32("diag_dist_max", d->max).with_f32("diag_dist_error", err);
      json::Value hint = json::Value::object();
      hint.set("label", json::Value::string("Fingertip distance"));
      hint.set("finger", finger_value(d->a));
      hint.set("finger_b", finger_value(d->b));
      hint.set("value", json::Value::from_f32(dist));
      hint.set("max", json::Value::from_f32(d->max));
      hint.set("error", json::Value::from_f32(err));
      hint.set("unit", json::Value::string("m"));
      hint.set("hint", json::Value::string("move the two fingertips closer"));
      hints.push(std::move(hint));
    } else if (const auto* o = std::get_if<OrientationRpy>(&c)) {
      const std::array<std::optional<AngleRange>, 3> ranges = {o->roll, o->pitch, o->yaw};
      // The flat diag_roll, diag_pitch and diag_yaw fields come from the first listed finger
      // alone, while hints are made for each finger present. If that first finger is missing from
      // the frame, the flag is cleared and no other finger takes its place.
      bool first = true;
      for (const auto f : o->fingers) {
        if (f >= len) {
          first = false;
          continue;
        }
        const auto angles = quaternion_rpy_deg(unit_orientation(frame, f));
        if (first) {
          static const std::array<std::string, 3> names = {"diag_roll", "diag_pitch", "diag_yaw"};
          for (std::size_t k = 0; k < 3; ++k) rec = add_diag_metric(std::move(rec), names[k], angles[k], ranges[k]);
        }
        first = false;
        for (std::size_t k = 0; k < 3; ++k) {
          if (!ranges[k]) continue;
          hints.push(build_pose_hint(labels[k], f, std::nullopt, angles[k], ranges[k]->min, ranges[k]->max, "deg",
                                     texts[k][0], texts[k][1]));
        }
      }
    } else if (const auto* r = std::get_if<RelativeOrientationRpy>(&c)) {
      if (r->a >= len || r->b >= len) continue;
      const auto angles = quaternion_rpy_deg(conj_mul(unit_orientation(frame, r->a), unit_orientation(frame, r->b)));
      const std::array<std::optional<AngleRange>, 3> ranges = {r->roll, r->pitch, r->yaw};
      static const std::array<std::string, 3> names = {"diag_rel_roll", "diag_rel_pitch", "diag_rel_yaw"};
      for (std::size_t k = 0; k < 3; ++k) {
        // The angle is recorded even for a free axis, whereas a hint needs limits to compare with
        // and is skipped.
        rec = add_diag_metric(std::move(rec), names[k], angles[k], ranges[k]);
        if (!ranges[k]) continue;
        hints.push(build_pose_hint(rel_labels[k], r->a, r->b, angles[k], ranges[k]->min, ranges[k]->max, "deg",
                                   rel_texts[k][0], rel_texts[k][1]));
      }
    } else if (const auto* a = std::get_if<FingerAxisAngle>(&c)) {
      if (a->a >= len || a->b >= len) continue;
      const float angle = axis_angle_deg(unit_orientation(frame, a->a), unit_orientation(frame, a->b));
      rec = add_diag_metric(std::move(rec), "diag_axis_angle", angle, AngleRange{a->min, a->max});
      hints.push(build_pose_hint("Finger axis angle", a->a, a->b, angle, a->min, a->max, "deg", "open the angle",
                                 "reduce the angle"));
    } else if (const auto* p = std::get_if<PositionRange>(&c)) {
      if (p->axis > 2 || p->finger >= len) continue;
      const float v = frame.poses[p->finger].pose.position[p->axis];
      static constexpr std::array<std::string_view, 3> pos_labels = {"Position X", "Position Y", "Position Z"};
      rec = add_diag_metric(std::move(rec), "diag_position_val", v, AngleRange{p->min, p->max});
      hints.push(build_pose_hint(pos_labels[p->axis], p->finger, std::nullopt, v, p->min, p->max, "m",
                                 "increase position", "decrease position"));
    }
  }
  // The field is left out entirely when nothing could be measured, so a reader must not expect it
  // in every record.
  if (!hints.items.empty()) rec = std::move(rec).with_str("diag_metrics_json", json::to_string(hints));
  return rec;
}

}  // namespace tovi_sdk::execute::calibrate
