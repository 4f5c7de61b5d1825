// The fusion stage of hand_joint_angles: per finger a confidence gate picks the EMF solution or
// the joint filter's estimate; the filter is measured and aligned while the gate is open and
// coasts (through virtual coil poses and a second IK solve) while it is closed.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <Eigen/LU>

#include "tovi_core/log.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_joint_angles.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_stores.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {
namespace {

namespace ik = algorithms::hand_ik_solver;
namespace fc = algorithms::finger_chain;
namespace fu = algorithms::emf_imu_fusion;
using algorithms::joint_kf::JointKf;
using fc::Mat3;
using fc::Vec3;
using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tovi_sdk::devices::tovi_glove::handlers::hand_joint_angles";
// Half a degree in radians; the span below is 30 degrees.
constexpr double kBlendStepRad = 0.008726646259971648;
constexpr double kBlendSpanRad = 0.5235987755982988;
constexpr std::array<std::string_view, 5> kFingers = {"thumb", "index", "middle", "ring", "pinky"};
// Index of each finger's first entry in the IK result's frames. A finger takes four consecutive
// entries, so the pinky ends at 20 and 21 frames are required.
constexpr std::array<std::size_t, 5> kFirstFrame = {1, 5, 9, 13, 17};

// Timing figures shared by all gloves in the process, hence the separate mutex.
struct FusionHealth {
  std::mutex mutex;
  double ema_ms = 0.0;
  std::uint64_t frames = 0;
};
FusionHealth& fusion_health() {
  static FusionHealth* h = new FusionHealth();
  return *h;
}

// What step_finger hands back for one finger. It is a copy, so the second solve and the blending
// run without holding filter locks.
struct Record {
  std::optional<std::pair<Mat3, Vec3>> virtual_pose;
  std::array<double, 5> q_ik{};
  std::array<double, 5> estimate{};
  double w = 1.0;
  bool open = false, aligned = false;
};

// Four joint positions from base to tip and the rotations of the three segments between them; fs
// is the finger's first frame index.
struct FingerFrames {
  std::array<Vec3, 4> p;
  std::size_t fs = 0;
  std::array<Mat3, 3> r;
};

bool all_finite(const std::array<double, 5>& v, std::size_t n) {
  for (std::size_t i = 0; i < n && i < v.size(); ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

Mat3 rx(double a) { return fc::axis_angle(Vec3::UnitX(), a); }
Mat3 ry(double a) { return fc::axis_angle(Vec3::UnitY(), a); }
Mat3 rz(double a) { return fc::axis_angle(Vec3::UnitZ(), a); }

tovi_core::schemas::generated::pose::Pose pose_of(const Vec3& p, const Mat3& r) {
  tovi_core::schemas::generated::pose::Pose out;
  out.position = {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};
  const auto q = fu::rotation_matrix_to_quaternion(r);
  out.orientation = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]), static_cast<float>(q[3])};
  return out;
}

tovi_core::schemas::generated::pose::Pose pose_of(const ik::Transform3f& t) {
  tovi_core::schemas::generated::pose::Pose out;
  out.position = t.translation;
  out.orientation = {t.rotation[0], t.rotation[1], t.rotation[2], t.rotation[3]};
  return out;
}

// Returns the stage to its unstarted state. Filters are reset under their own locks, and the
// stored results are removed so that a later reader does not get a stale hand. Gates, epochs and
// the time stamp are cleared even if no fusion set exists.
void teardown(FusionContext& ctx) {
  if (ctx.fusion) {
    for (auto& kf : ctx.fusion->filters) {
      std::lock_guard lock(kf->mutex);
      kf->filter = kf->filter.fresh();
    }
    ctx.fusion.reset();
    synthesized_tip_poses().remove(ctx.serial);
    synthesized_skeleton().remove(ctx.serial);
    synthesized_joint_angles().remove(ctx.serial);
  }
  for (auto& g : ctx.gates) g.reset();
  ctx.epochs = {};
  ctx.last_stamp.reset();
}

// Joint measurement z = B q_ik with a small noise, on the coordinate block of the state.
void measure_joints(JointKf& kf, const std::array<double, 5>& q_ik) {
  const auto& syn = kf.synergy();
  const auto dof = syn.a.rows();
  const Eigen::VectorXd z = syn.b * Eigen::Map<const Eigen::VectorXd>(q_ik.data(), dof);
  (void)kf.apply_coordinate_measurement(z, 2.5e-5);
}

// Advances one finger by one frame; the caller must hold the filter's lock. It steps the gate,
// measures and aligns the filter while the gate is open, and otherwise derives the coil pose that
// the filter's estimate implies.
Record step_finger(FusionContext& ctx, std::size_t k, JointKf& kf, const EmfPoseArray& input,
                   const ik::HandIkResult& result, double dt) {
  Record rec;
  const auto& pose = input.poses[k];
  const double conf = static_cast<double>(pose.confidence);
  rec.q_ik = result.fingers[k].angles;
  // Read before step, which may change it; the comparison below detects the transition.
  const bool was_open = ctx.gates[k].open;
  const bool open = ctx.gates[k].step(conf, dt);
  kf.align_with_emf({pose.pose.orientation.x, pose.pose.orientation.y, pose.pose.orientation.z, pose.pose.orientation.w},
                    conf);
  kf.emf_gate_open = open;
  // Each gate change restarts the blend from the current finger attitude. A filter that was never
  // aligned has nothing to blend from.
  if (open != was_open && kf.enabled) {
    kf.blend_active = true;
    kf.blend_progress = 0.0;
    kf.blend_accumulated = 0.0;
    kf.blend_step = kBlendStepRad;
    kf.blend_span = kBlendSpanRad;
    kf.blend_reference = kf.finger_in_palm();
  }
  FilterEpoch& e = ctx.epochs[k];
  if (e.valid && e.count == kf.update_count()) {
    // Moves the blend on when the filter's update count has stood still for 0.2 s, so a stalled
    // filter cannot leave it half done. At dt = 0.01 s the progress grows by 0.01 per frame and is
    // complete after about 100 such frames.
    e.unchanged_s += dt;
    if (e.unchanged_s >= 0.2 && kf.blend_active) {
      kf.blend_progress = std::min(kf.blend_progress + dt, 1.0);
      if (kf.blend_progress >= 1.0) kf.blend_active = false;
      kf.blend_accumulated = kf.blend_progress * kf.blend_span;
    }
  } else {
    e = FilterEpoch{true, kf.update_count(), 0.0};
  }
  const auto& chain = kf.chain();
  // Angles are measured only when they are finite and fit the five-element array, because a bad
  // value would otherwise enter the filter state.
  if (open && kf.mount() && chain && kf.finger_attitude_ready() && chain->dof <= 5 && all_finite(rec.q_ik, chain->dof)) {
    measure_joints(kf, rec.q_ik);
    Mat3 t;
    const auto& obs = kf.emf_observation();
    // With a confident observation, the thumb's attitude is taken from the coil orientation
    // directly instead of from the solved joint angles.
    if (kf.is_thumb() && chain->emf_rotation && kf.r_rx_imu() && obs && obs->confidence >= 0.85) {
      t = *chain->emf_rotation * obs->orientation * *kf.r_rx_imu();
    } else {
      Mat3 bone;
      if (kf.two_coordinate_model()) {
        const Eigen::VectorXd z =
            kf.synergy().b * Eigen::Map<const Eigen::VectorXd>(rec.q_ik.data(), kf.synergy().a.rows());
        bone = fc::two_axis_finger_model(*kf.two_coordinate_model(), z[0], z[1], 0, 0).r;
      } else {
        bone = fc::distal_orientation(*chain, rec.q_ik);
      }
      t = bone * *kf.mount();
    }
    // The transpose inverts the rotation, so chain_alignment times finger_in_palm reproduces the
    // target attitude t at this instant.
    kf.chain_alignment = t * kf.finger_in_palm().transpose();
    kf.enabled = true;
  }
  rec.open = open;
  // enabled stays set after the gate closes, which is what lets an aligned finger coast.
  rec.aligned = kf.enabled && kf.mount().has_value();
  // Read after the measurement above, so the estimate already includes this frame.
  rec.estimate = kf.joint_estimate(0);
  rec.w = kf.blend_active ? kf.blend_progress : 1.0;
  if (!open && rec.aligned && chain && chain->emf_rotation && chain->emf_offset) {
    // The distal segment's rotation and position in the wrist frame at the estimate.
    Mat3 r = Mat3::Identity();
    Vec3 p = Vec3::Zero();
    std::size_t j = 0;
    // Forward kinematics along the chain: each origin is rotated by what has accumulated so far
    // before the joint's own rotation is added. j counts movable joints only, so fixed, movable,
    // movable uses angles 0 and 1; it is capped at the last of the five angles.
    for (std::size_t i = 0; i < chain->joints.size(); ++i) {
      const auto& cj = chain->joints[i];
      p += r * chain->origins[i];
      r = r * cj.origin_rotation;
      if (cj.movable) r = r * fc::axis_angle(cj.axis, rec.estimate[std::min<std::size_t>(j++, 4)]);
    }
    // Undoes the EMF frame's mounting in the wrist, so the virtual pose is in the frame the IK
    // solver expects for coil input.
    const Mat3 et = chain->emf_rotation->transpose();
    rec.virtual_pose = std::make_pair(Mat3(et * r * chain->distal_to_coil_rotation),
                                      Vec3(et * (p + r * chain->distal_to_coil_offset - *chain->emf_offset)));
  }
  return rec;
}

}  // namespace

// Gives existing filters the chain of a new URDF. Before the stage has started there is nothing to
// do, since run_fusion_stage attaches the chains itself.
void reattach_fusion_chains(FusionContext& ctx, std::string_view urdf_text) {
  if (!ctx.fusion) return;
  for (std::size_t k = 0; k < 5; ++k) {
    std::lock_guard lock(ctx.fusion->filters[k]->mutex);
    attach_finger_chain(ctx.fusion->filters[k]->filter, kFingers[k], urdf_text);
  }
}

// Runs once per solved EMF frame: steps the fingers, solves again for coasting ones, blends,
// rebuilds the finger geometry and stores tips, skeleton and angles. Without consumers it tears
// everything down, so fusion restarts from fresh filters when one appears.
void run_fusion_stage(FusionContext& ctx, const EmfPoseArray& input, const ik::HandIkResult& result) {
  if (synthesized_consumers(ctx.serial) == 0) {
    teardown(ctx);
    return;
  }
  // The loops below index five poses and frames up to 20. Returning here leaves last_stamp alone,
  // so the next dt spans the skipped frame.
  if (input.poses.size() < 5 || result.frames.size() < 21) return;
  if (!ctx.fusion) {
    FusionSet set;
    for (std::size_t k = 0; k < 5; ++k) set.filters[k] = get_or_create_joint_kf(*ctx.store, ctx.side, kFingers[k]);
    auto urdf = hand_model::cached_hand_urdf(*ctx.store, ctx.side);
    for (std::size_t k = 0; k < 5; ++k) {
      std::lock_guard lock(set.filters[k]->mutex);
      attach_finger_chain(set.filters[k]->filter, kFingers[k], urdf ? std::string_view(*urdf) : std::string_view());
    }
    // Stored only when all five filters are fetched and have had their chain attached.
    ctx.fusion = std::move(set);
  }
  const auto start = Clock::now();
  const double stamp_s = static_cast<double>(input.header.timestamp_us) * 1e-6;
  const double dt = fu::fusion_dt(stamp_s, ctx.last_stamp);
  ctx.last_stamp = stamp_s;

  std::array<Record, 5> records;
  for (std::size_t k = 0; k < 5; ++k) {
    std::lock_guard lock(ctx.fusion->filters[k]->mutex);
    records[k] = step_finger(ctx, k, ctx.fusion->filters[k]->filter, input, result, dt);
  }

  // Coasting re-solve with the virtual coil poses.
  std::optional<ik::HandIkResult> resolved;
  // Fingers with an open gate keep their measured pose, so the second solve sees the whole hand.
  EmfPoseArray copy = input;
  bool replaced = false;
  for (std::size_t k = 0; k < 5; ++k)
    if (records[k].virtual_pose) {
      copy.poses[k].pose = pose_of(records[k].virtual_pose->second, records[k].virtual_pose->first);
      // The measured confidence is what closed the gate, so it cannot be used for the virtual
      // pose.
      copy.poses[k].confidence = 1.0f;
      replaced = true;
    }
  if (replaced && ctx.solver) {
    auto r = ik::solve_hand_ik(*ctx.solver, copy);
    if (r) {
      resolved = std::move(r).value();
    } else if (ctx.last_warning) {
      const auto now = Clock::now();
      // The cast drops fractions: 9.9 s counts as 9 and stays silent, so warnings are at least 10
      // s apart.
      if (!*ctx.last_warning || std::chrono::duration_cast<std::chrono::seconds>(now - **ctx.last_warning).count() > 9) {
        TOVI_LOG_WARN(kTarget, "hand_joint_angles: coast virtual QP: {}", r.error().to_string());
        *ctx.last_warning = now;
      }
    }
  }

  std::array<std::optional<FingerFrames>, 5> frames;
  std::array<std::optional<std::pair<std::array<double, 5>, std::uint8_t>>, 5> overrides;
  for (std::size_t k = 0; k < 5; ++k) {
    const Record& rec = records[k];
    FusionFingerBlend& b = ctx.fusion->blend[k];
    const std::size_t fs = kFirstFrame[k];
    // If the second solve failed or had no virtual pose for this finger, the filter's estimate is
    // used as it is.
    const std::array<double, 5> coast =
        resolved && rec.virtual_pose ? resolved->fingers[k].angles : rec.estimate;
    std::array<Vec3, 4> p;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& t = result.frames[fs + i].transform.translation;
      p[i] = Vec3(t[0], t[1], t[2]);
    }
    const double l1 = (p[1] - p[0]).norm(), l2 = (p[2] - p[1]).norm(), l3 = (p[3] - p[2]).norm();
    // Base and segment lengths are taken from the IK frames only if no segment has collapsed;
    // otherwise the last good set is kept.
    if (l1 > 1e-4 && l2 > 1e-4 && l3 > 1e-4) {
      b.base = {p[0].x(), p[0].y(), p[0].z()};
      b.lengths = {l1, l2, l3};
      b.lengths_known = true;
    }
    std::array<double, 5> out;
    if (rec.aligned)
      out = fu::blend_output(b.blend, rec.open ? rec.q_ik : coast, rec.w, rec.open);
    else
      out = fu::blend_unaligned(b.blend, rec.q_ik, rec.open);
    // 0 means the gate is open, 1 coasting on an aligned filter, 2 closed without alignment.
    const std::uint8_t state = rec.open ? 0 : static_cast<std::uint8_t>(2 - (rec.aligned ? 1 : 0));
    // Skipped only after blending, so the blend state advances even while the lengths are unknown.
    if (!b.lengths_known) continue;
    FingerFrames ff;
    ff.fs = fs;
    // The thumb uses five angles, three of them at its base; the other fingers use four, two of
    // them at the base.
    if (k == 0)
      ff.r[0] = rz(out[0]) * rx(out[1]) * ry(out[2]), ff.r[1] = ff.r[0] * rx(out[3]), ff.r[2] = ff.r[1] * rx(out[4]);
    else
      ff.r[0] = rx(out[0]) * ry(out[1]), ff.r[1] = ff.r[0] * rx(out[2]), ff.r[2] = ff.r[1] * rx(out[3]);
    ff.p[0] = Vec3(b.base[0], b.base[1], b.base[2]);
    // Segments extend along their local -z axis: with identity rotation and length 0.04, the next
    // joint lies 0.04 below the base.
    ff.p[1] = ff.p[0] + ff.r[0] * Vec3(0, 0, -b.lengths[0]);
    ff.p[2] = ff.p[1] + ff.r[1] * Vec3(0, 0, -b.lengths[1]);
    ff.p[3] = ff.p[2] + ff.r[2] * Vec3(0, 0, -b.lengths[2]);
    frames[k] = ff;
    overrides[k] = std::make_pair(out, state);
  }

  const bool any = std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.has_value(); });
  if (any) {
    const std::string wrist = ctx.side == HandSide::Right ? "r_wrist" : "l_wrist";
    auto conf_of = [&](std::size_t j) {
      return j < input.poses.size() ? input.poses[j].confidence : 1.0f;
    };
    auto tips = std::make_shared<FingertipPoses>();
    tips->header.frame_id = wrist;
    tips->header.timestamp_us = input.header.timestamp_us;
    tips->header.seq = input.header.seq;
    for (std::size_t j = 0; j < result.tip_poses.size(); ++j) {
      tovi_core::schemas::generated::fingertip_pose::FingertipPose tp;
      // A finger without rebuilt frames falls back to the IK tip.
      tp.pose = frames[j] ? pose_of(frames[j]->p[3], frames[j]->r[2]) : pose_of(result.tip_poses[j]);
      tp.confidence = conf_of(j);
      tips->poses.push_back(tp);
    }
    auto skeleton = std::make_shared<HandSkeleton>();
    skeleton->header = tips->header;
    for (std::size_t j = 0; j < result.frames.size(); ++j) {
      tovi_core::schemas::generated::skeleton_joint::SkeletonJoint sj;
      sj.name = result.frames[j].name;
      sj.pose = pose_of(result.frames[j].transform);
      for (const auto& f : frames) {
        // Frame j belongs to a finger if it lies within its four entries: j = 7 is the index
        // finger's (fs = 5) third joint, i = 2.
        if (!f || j < f->fs || j > f->fs + 3) continue;
        const std::size_t i = j - f->fs;
        // The tip (i = 3) has no segment of its own and shares the last rotation; the thumb's
        // first frame is kept at identity.
        const Mat3 r = i == 0 ? (f->fs == 1 ? Mat3::Identity() : f->r[0]) : i == 1 ? f->r[1] : f->r[2];
        sj.pose = pose_of(f->p[i], r);
      }
      // Frames 1 to 20 take their finger's confidence, (j - 1) / 4, so j = 7 gives finger 1;
      // others get 1.
      sj.confidence = j >= 1 && j <= 20 ? conf_of((j - 1) / 4) : 1.0f;
      skeleton->joints.push_back(std::move(sj));
    }
    auto fused = std::make_shared<FusedHandJointAngles>();
    fused->header = input.header;
    for (const auto& f : result.fingers) {
      tovi_core::schemas::generated::fused_finger_joint_angles::FusedFingerJointAngles ff;
      ff.angles = f.angles;
      ff.confidence = f.confidence;
      fused->fingers.push_back(ff);
    }
    // Fingers without an override keep the plain IK angles copied above.
    for (std::size_t k = 0; k < 5; ++k)
      if (overrides[k] && k < fused->fingers.size()) {
        fused->fingers[k].angles = overrides[k]->first;
        fused->fingers[k].state = overrides[k]->second;
      }
    synthesized_tip_poses().put(ctx.serial, std::move(tips));
    synthesized_skeleton().put(ctx.serial, std::move(skeleton));
    synthesized_joint_angles().put(ctx.serial, std::move(fused));
  }

  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  FusionHealth& h = fusion_health();
  std::lock_guard lock(h.mutex);
  // Exponential average starting from zero: after 50 frames it has covered about 64% of a constant
  // load.
  h.ema_ms += (ms - h.ema_ms) * 0.02;
  ++h.frames;
  if (h.frames % 600 == 0)
    TOVI_LOG_DEBUG(kTarget, "hand_joint_angles fusion health (5 fingers): ema={:.2f}ms/frame (EMF ~130Hz => budget 7.7)",
                   h.ema_ms);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
