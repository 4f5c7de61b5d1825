/*
 * Solves for the thumb sensor's mount rotation by making the modelled thumb tip meet the nearest
 * fingertip during pinches. solve_thumb_pinch measures the tip gap in each EMF frame, picks time
 * windows with enough pinches and replays the recording through a new joint filter for each one to
 * predict how the thumb turned. The windows go into a Context, which must be complete before
 * evaluate_pinch_mount first runs, since the optimiser compares costs over the same set. Each
 * evaluation bends the thumb model to the predicted orientations and returns the remaining tip
 * gaps, which damped Gauss-Newton steps reduce.
 */
#include "tovi_sdk/algorithms/thumb_pinch.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <Eigen/LU>
#include <Eigen/SVD>
#include <fmt/format.h>

#include "tovi_core/num.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/algorithms/joint_kf.hpp"
#include "tovi_sdk/algorithms/kf_calib.hpp"

namespace tovi_sdk::algorithms::kf_calib {
namespace {

using tovi_core::make_err;
using tovi_core::text::disp;
using Mat35 = Eigen::Matrix<double, 3, 5>;
using Mat53 = Eigen::Matrix<double, 5, 3>;
using Vec5 = Eigen::Matrix<double, 5, 1>;
using Error = tovi_core::Err<std::string>;

constexpr std::size_t kMinFrames = 100;
constexpr double kPinchGapMm = 25.0;
// Candidate windows start at 0.5, 2.0, 3.5 and so on, in seconds from the first frame.
constexpr double kWindowFirst = 0.5, kWindowStep = 1.5;
// Pinches are counted from 0.3 to 3.0 s after the start. This is longer than the step of 1.5 s, so
// neighbouring windows overlap.
constexpr double kWindowFrom = 0.3, kWindowTo = 3.0;
constexpr std::size_t kMinWindowPinches = 20;
constexpr double kWindowConfidence = 0.9;
constexpr double kAnchorConfidence = 0.85;
constexpr int kMaxIterations = 30;
constexpr double kStopStep = 0.0008726646259971648;  // 0.05 degrees

// Cross product as a matrix: skew(v) * x equals v cross x.
Mat3 skew(const Vec3& v) {
  Mat3 s;
  s << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return s;
}

// The distal rotation at A·q and the body-rate Jacobian with respect to q, in one chain walk.
struct ThumbModel {
  Mat3 r;
  Mat3 j;
};
// The matrix a spreads three coordinates over the five movable joints, so j is a square 3x3 matrix
// that can be inverted.
ThumbModel thumb_orientation_model(const finger_chain::FingerChain& chain, const Mat53& a, const Vec3& q) {
  const Vec5 theta = a * q;
  Mat3 r = Mat3::Identity();
  Mat35 axes = Mat35::Zero();
  std::size_t k = 0;
  for (const auto& joint : chain.joints) {
    r = r * joint.origin_rotation;
    if (!joint.movable || k >= 5) continue;
    // The axis is stored in the base frame before the joint's own turn, which would not change it
    // anyway. Fixed joints add only their origin rotation and take no column.
    axes.col(static_cast<Eigen::Index>(k)) = r * joint.axis;
    r = r * finger_chain::axis_angle(joint.axis, theta(static_cast<Eigen::Index>(k)));
    ++k;
  }
  // The transpose brings the axes from the base frame into the distal frame, which makes j a
  // body-rate Jacobian.
  return {r, r.transpose() * axes * a};
}

// predicted, pinch and targets run in parallel, and entry 0 is the frame right after the anchor.
// Frames without a pinch are kept as well, because the joint fit steps through them in order.
struct Window {
  double start = 0.0;
  Vec3 q0 = Vec3::Zero();
  std::vector<Mat3> predicted;   // frames j+1 .. last
  std::vector<bool> pinch;
  std::vector<Vec3> targets;
  std::size_t pinch_frames = 0;
};

// Residuals are in millimetres and, when derivatives are asked for, rows[i] is the gradient of
// residuals[i]. medians has one entry per window: the median gap and the number of frames.
struct Evaluation {
  std::vector<double> residuals;
  std::vector<Vec3> rows;  // derivative rows, three per pinch frame
  std::vector<std::pair<double, std::size_t>> medians;
  double cost() const {
    double c = 0.0;
    for (double r : residuals) c += r * r;
    return c;
  }
};

struct Context {
  const finger_chain::FingerChain* thumb;
  Mat53 a;
  Mat3 kd;
  std::vector<Window> windows;
};

Evaluation evaluate_pinch_mount(const Context& ctx, const Mat3& r, bool derivatives) {
  Evaluation out;
  const Mat3 full = ctx.kd * r;
  std::vector<double> gaps;
  for (const auto& w : ctx.windows) {
    // Carried from frame to frame, so each fit starts from the previous solution. Skipping frames
    // or changing their order would change where the fits start.
    Vec3 q = w.q0;
    gaps.clear();
    for (std::size_t k = 0; k < w.predicted.size(); ++k) {
      // Removes the trial mount and the fixed axis change from the predicted sensor orientation,
      // leaving the distal rotation that the chain has to reach.
      const Mat3 target = w.predicted[k] * full.transpose();
      std::optional<ThumbModel> at_q;
      for (int it = 0; it < 8; ++it) {
        at_q = thumb_orientation_model(*ctx.thumb, ctx.a, q);
        // The orientation error as a rotation vector in the distal frame, the frame in which j is
        // expressed.
        const Vec3 rho = joint_kf::rotation_log(target.transpose() * at_q->r);
        const double theta = rho.norm();
        if (!(theta >= 1e-10)) break;
        const Mat3 s = skew(rho);
        // Inverse right Jacobian of the rotation logarithm, which relates a body rate to the
        // change of rho. Below 1e-6 the quadratic term is negligible, and its coefficient would be
        // a difference of two huge numbers.
        Mat3 jinv = Mat3::Identity() + 0.5 * s;
        if (theta >= 1e-6) {
          const double c = 1.0 / (theta * theta) - (1.0 + std::cos(theta)) / (2.0 * theta * std::sin(theta));
          jinv += c * s * s;
        }
        q = q - matrix3_inverse_or_pinv(jinv * at_q->j) * rho;
        // The model no longer matches q after the step. It stays set only if the loop ended by
        // converging, so the derivative code below rebuilds it otherwise.
        at_q.reset();
      }
      if (!w.pinch[k]) continue;
      const Vec5 theta = ctx.a * q;
      const auto fk = finger_chain::finger_fk_with_jacobian(*ctx.thumb, std::span<const double>(theta.data(), 5));
      const Vec3 d = (fk.tip - w.targets[k]) * 1000.0;
      gaps.push_back(d.norm());
      out.residuals.insert(out.residuals.end(), {d.x(), d.y(), d.z()});
      if (derivatives) {
        if (!at_q) at_q = thumb_orientation_model(*ctx.thumb, ctx.a, q);
        Eigen::Matrix<double, 3, Eigen::Dynamic> jtip = fk.jacobian;
        const Mat3 jq = jtip.leftCols(5) * ctx.a;
        // Chain rule from a small left turn of the mount to the tip in millimetres. The turn
        // shifts the wanted distal orientation, the inverse of j converts that into joint
        // coordinates and jq converts those into tip motion; the minus sign is there because the
        // target contains the mount transposed.
        const Mat3 rows =
            1000.0 * jq * (-matrix3_inverse_or_pinv(at_q->j) * (r * w.predicted[k].transpose() * at_q->r).transpose());
        for (int i = 0; i < 3; ++i) out.rows.push_back(rows.row(i).transpose());
      }
    }
    out.medians.emplace_back(median(gaps), w.predicted.size());
  }
  return out;
}

}  // namespace

// Uses the plain inverse unless the determinant is zero or not finite. The pseudo-inverse then
// drops directions with singular values up to 1e-9, so the step has no part along them, and a
// non-finite matrix gives the identity.
Mat3 matrix3_inverse_or_pinv(const Mat3& m) {
  const double det = m.determinant();
  if (det != 0.0 && std::isfinite(det)) return m.inverse();
  if (m.allFinite()) {
    Eigen::JacobiSVD<Mat3> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Vector3d inv = Eigen::Vector3d::Zero();
    for (int i = 0; i < 3; ++i) {
      const double s = svd.singularValues()(i);
      if (s > 1e-9) inv(i) = 1.0 / s;
    }
    return svd.matrixV() * inv.asDiagonal() * svd.matrixU().transpose();
  }
  return Mat3::Identity();
}

// Windows count equally, however many frames they hold. An empty list gives 0.
double mean_window_gap(const std::vector<std::pair<double, std::size_t>>& medians) {
  double s = 0.0;
  for (const auto& [m, n] : medians) s += m;
  return s / static_cast<double>(std::max<std::size_t>(medians.size(), 1));
}

// Errors come back as text and no partial result is returned. The stages run in a fixed order:
// chains, input checks, gaps, window choice, filter replay, optimisation and final checks.
tovi_core::Result<PinchCalibrationResult, std::string> solve_thumb_pinch(const PinchCalibrationInput& input) {
  // Chains.
  finger_chain::HandChains chains;
  for (std::size_t f = 0; f < 5; ++f) {
    auto c = finger_chain::build_finger_chain(input.hand_urdf, finger_chain::kFingerNames[f]);
    if (!c) return make_err(std::move(c).error());
    chains[f] = std::move(c).value();
  }
  const auto& thumb = chains[0];
  if (!thumb.emf_rotation) return make_err(std::string("hand model has no emf_tx_base_fixed joint"));
  const auto syn = joint_kf::finger_synergy_matrices(true);
  Context ctx;
  // ctx holds a pointer into chains, which therefore has to outlive each evaluation.
  ctx.thumb = &thumb;
  ctx.a = syn.a;
  const Mat35 b = syn.b;
  Mat3 k;
  k << 0.0, 0.0, -1.0, 0.0, -1.0, 0.0, -1.0, 0.0, 0.0;
  const Mat3 d = input.right_hand ? Mat3(Eigen::Vector3d(-1.0, 1.0, -1.0).asDiagonal()) : Mat3::Identity();
  // Both factors have determinant +1, so kd is a proper rotation for either hand.
  ctx.kd = d * k;

  // Frames.
  std::vector<const PinchEvent*> frames;
  bool finite = std::isfinite(input.dt);
  for (const auto& e : input.events) {
    if (e.kind == PinchEvent::Kind::EmfFrame) {
      frames.push_back(&e);
      finite = finite && std::isfinite(e.t) && std::isfinite(e.thumb_confidence);
      for (const auto& row : e.angles) finite = finite && std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); });
      finite = finite && std::all_of(e.thumb_orientation.begin(), e.thumb_orientation.end(),
                                     [](double v) { return std::isfinite(v); });
    } else {
      finite = finite && e.accel.allFinite() && e.gyro.allFinite();
    }
  }
  // Tested before finiteness, so a short recording is reported as short even if it also holds bad
  // values.
  if (frames.size() < kMinFrames) return make_err(fmt::format("too few EMF/QP frames ({})", frames.size()));
  if (!finite) return make_err(std::string("non-finite sample values"));
  for (const auto* v : {&input.planted_mount, &input.receiver_mount, &input.initial_mount}) {
    if (!std::all_of(v->begin(), v->end(), [](double x) { return std::isfinite(x); }))
      return make_err(std::string("non-finite sample values"));
  }

  const std::size_t n = frames.size();
  // rel, gap and target are indexed like frames: time since the first frame, distance in
  // millimetres to the nearest fingertip, and that fingertip's position.
  std::vector<double> rel(n), gap(n);
  std::vector<Vec3> target(n);
  for (std::size_t i = 0; i < n; ++i) {
    rel[i] = frames[i]->t - frames[0]->t;
    const auto& ang = frames[i]->angles;
    const Vec3 tip0 = finger_chain::finger_fk_with_jacobian(thumb, ang[0]).tip;
    double best = std::numeric_limits<double>::infinity();
    Vec3 best_tip = tip0;
    for (std::size_t f = 1; f < 5; ++f) {
      const Vec3 tip = finger_chain::finger_fk_with_jacobian(chains[f], ang[f]).tip;
      const double dist = (tip - tip0).norm() * 1000.0;
      if (f == 1 || dist < best) {  // the lower finger wins ties
        best = dist;
        best_tip = tip;
      }
    }
    gap[i] = best;
    target[i] = best_tip;
  }
  std::size_t pinch_count = 0;
  for (double g : gap) pinch_count += g < kPinchGapMm ? 1 : 0;
  const double fraction = static_cast<double>(pinch_count) / static_cast<double>(n);
  const double duration = rel.back();

  auto first_at_or_after = [&](double s) {
    for (std::size_t i = 0; i < n; ++i)
      if (rel[i] >= s) return i;
    return n - 1;
  };
  // Candidate starts 0.5, 2.0, 3.5, ... below T - 1. Only a start with a frame in its span
  // [s + 0.3, s + 3.0] can be kept, and each frame lies in the span of at most two starts: so
  // the candidates are taken from the frames, and a recording whose clock runs far ahead
  // costs no more than one that does not.
  std::vector<std::size_t> candidates;
  // For a frame at 10.0 s, lo = ceil(4.33) - 1 = 4 and hi = floor(6.13) + 1 = 7. That proposes
  // starts 6.5, 8.0, 9.5 and 11.0, of which only 8.0 and 9.5 have the frame in their span; the
  // surplus ones are judged by the count below.
  for (std::size_t i = 0; i < n; ++i) {
    // One start more on either side than the division gives, against its rounding.
    const double lo = std::max(std::ceil((rel[i] - kWindowTo - kWindowFirst) / kWindowStep) - 1.0, 0.0);
    const double hi = std::floor((rel[i] - kWindowFrom - kWindowFirst) / kWindowStep) + 1.0;
    for (int k = 0; k <= 4; ++k) {  // a counter: lo + 1 may equal lo far out
      const double w = lo + k;
      if (!(w <= hi)) break;
      candidates.push_back(tovi_core::num::saturating_cast<std::size_t>(w));
    }
  }
  // Nearby frames propose the same starts, so duplicates are removed. The ascending order is also
  // what lets the next loop stop at the first start that is too late.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<double> starts;
  for (std::size_t w : candidates) {
    const double s = kWindowFirst + kWindowStep * static_cast<double>(w);
    if (!(s < duration - 1.0)) break;
    const std::size_t a = first_at_or_after(s);
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i)
      c += (rel[i] >= s + kWindowFrom && rel[i] <= s + kWindowTo && gap[i] < kPinchGapMm) ? 1 : 0;
    // The thumb reading at the start must be confident too, not just the number of pinches high
    // enough.
    if (c >= kMinWindowPinches && frames[a]->thumb_confidence >= kWindowConfidence) starts.push_back(s);
  }
  if (starts.empty()) {
    return make_err(fmt::format(
        "no usable pinch window (need thumb EMF conf ≥ {} and ≥ {} pinch frames within 3 s; pinch frames {:.0}% of "
        "{:.1} s)",
        disp(kWindowConfidence), kMinWindowPinches, disp(100.0 * fraction), disp(duration)));
  }

  const Mat3 receiver = joint_kf::mat3_row_major(input.receiver_mount);
  for (double s : starts) {
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i)
      if (rel[i] >= s) {
        first = i;
        break;
      }
    // Ends as the latest confident frame before the start. The prediction is chained from this
    // frame, so a later anchor means less filter drift.
    std::optional<std::size_t> anchor;
    for (std::size_t i = 0; i < first && i < n; ++i)
      if (frames[i]->thumb_confidence >= kAnchorConfidence) anchor = i;
    if (!anchor) continue;
    std::vector<bool> in_window(n, false);
    std::optional<std::size_t> last;
    std::size_t pinches = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (rel[i] >= s + kWindowFrom && rel[i] <= s + kWindowTo && gap[i] < kPinchGapMm) {
        in_window[i] = true;
        last = i;
        ++pinches;
      }
    }
    if (!last) continue;

    // A new filter for each window, so nothing learned in one replay reaches the next.
    joint_kf::JointKf kf(input.dt, true);
    kf.set_chain(thumb);
    kf.set_r_rx_imu(input.receiver_mount);
    if (input.has_planted_mount) kf.set_b_palm_planted(input.planted_mount);
    double thumb_acc = 0.0, palm_acc = 0.0;
    std::vector<Mat3> in_palm;
    in_palm.reserve(n);
    const double t_first = frames[0]->t;
    for (const auto& e : input.events) {
      switch (e.kind) {
        case PinchEvent::Kind::ThumbImu:
          // Passes on five of every eight samples: from zero, the sum reaches 1 at samples 2, 4,
          // 5, 7 and 8 and is then back at 0. The value 0.625 is exact in binary, so the pattern
          // does not drift.
          thumb_acc += 0.625;
          if (thumb_acc >= 1.0) {
            kf.on_finger_imu(e.accel, e.gyro);
            thumb_acc -= 1.0;
          }
          break;
        case PinchEvent::Kind::PalmImu:
          palm_acc += 0.625;
          if (palm_acc >= 1.0) {
            kf.on_palm_imu(e.accel, e.gyro);
            palm_acc -= 1.0;
          }
          break;
        case PinchEvent::Kind::EmfFrame:
          // From the start s onward the EMF orientation is handed over with confidence 0, while
          // frames before it keep their own confidence.
          kf.align_with_emf(e.thumb_orientation, e.t - t_first < s ? e.thumb_confidence : 0.0);
          // One entry per EMF event, in event order, so in_palm[f] belongs to frames[f].
          in_palm.push_back(kf.finger_in_palm());
          break;
      }
    }
    const std::size_t j = *anchor;
    // The measured thumb orientation at the anchor, carried into the chain's base frame and
    // through the receiver mount. This ties the relative filter motion to an absolute pose.
    const Mat3 qa = *thumb.emf_rotation * joint_kf::quat_xyzw_to_matrix(frames[j]->thumb_orientation) * receiver;
    Window w;
    w.start = s;
    w.pinch_frames = pinches;
    for (std::size_t f = j + 1; f <= *last; ++f) {
      // Only the turn since the anchor is taken from the filter, so a constant rotation on the
      // palm side of its output cancels.
      w.predicted.push_back(qa * in_palm[j].transpose() * in_palm[f]);
      w.pinch.push_back(in_window[f]);
      w.targets.push_back(target[f]);
    }
    const Vec5 thumb_angles = Eigen::Map<const Vec5>(frames[j]->angles[0].data());
    // Reduces the five measured joint angles to three coordinates as the first guess for the joint
    // fit.
    w.q0 = b * thumb_angles;
    ctx.windows.push_back(std::move(w));
  }
  if (ctx.windows.empty()) return make_err(std::string("no pinch window with a clean anchor frame"));

  // Damped Gauss-Newton over the mount.
  const Mat3 r0 = joint_kf::mat3_row_major(input.initial_mount);
  Mat3 r = r0;
  auto eval = evaluate_pinch_mount(ctx, r, true);
  // Copied now, because eval is replaced when a step is accepted and the report needs the gaps
  // from before.
  const auto before = eval.medians;
  const double initial_gap = mean_window_gap(eval.medians);
  double cost = eval.cost();
  double lambda = 0.01;
  std::size_t iterations = 0;
  for (int it = 0; it < kMaxIterations; ++it) {
    iterations = static_cast<std::size_t>(it) + 1;
    Mat3 h = Mat3::Zero();
    Vec3 g = Vec3::Zero();
    for (std::size_t i = 0; i < eval.rows.size(); ++i) {
      h += eval.rows[i] * eval.rows[i].transpose();
      g += eval.rows[i] * eval.residuals[i];
    }
    Mat3 m = h;
    // Scales the damping with each diagonal entry, and the 1e-9 keeps m invertible when some turn
    // has no effect on the gaps.
    for (int i = 0; i < 3; ++i) m(i, i) += lambda * h(i, i) + 1e-9;
    const Vec3 delta = -matrix3_inverse_or_pinv(m) * g;
    // The step multiplies from the left, the same convention as the derivative rows.
    const Mat3 candidate = joint_kf::rotation_exp(delta) * r;
    auto next = evaluate_pinch_mount(ctx, candidate, true);
    const double next_cost = next.cost();
    // Only a strictly lower cost is accepted, so a NaN cost counts as a failed step. On success
    // the damping shrinks to 0.3 of its value; on failure it grows tenfold and the next try is
    // shorter, from the same mount.
    if (next_cost < cost) {
      r = candidate;
      cost = next_cost;
      eval = std::move(next);
      lambda *= 0.3;
      if (delta.norm() < kStopStep) break;
    } else {
      lambda *= 10.0;
      // After about eleven failures in a row from 0.01, the steps are too small to matter.
      if (lambda > 1e8) break;
    }
  }
  const auto final_eval = evaluate_pinch_mount(ctx, r, false);
  const double final_gap = mean_window_gap(final_eval.medians);

  if (!r.allFinite()) return make_err(std::string("solved thumb mount is not finite"));
  const double ortho = (r.transpose() * r - Mat3::Identity()).norm();
  if (ortho > 1e-6 || std::abs(r.determinant() - 1.0) > 1e-6)
    return make_err(fmt::format("solved thumb mount is not a rotation (|RᵀR−I| {:.1e})", disp(ortho)));
  if (!std::isfinite(initial_gap) || !std::isfinite(final_gap))
    return make_err(fmt::format("pinch gap not finite (init {}, best {})", disp(initial_gap), disp(final_gap)));
  // The optimiser lowers the sum of squares, not the mean of window medians, so the latter can
  // still rise. Equal gaps pass, which includes the case where no step was accepted and the
  // initial mount is returned.
  if (final_gap > initial_gap) {
    return make_err(fmt::format(
        "pinch gap got worse ({:.1} → {:.1} mm); redo the pinch step with steadier pinches", disp(initial_gap),
        disp(final_gap)));
  }

  PinchCalibrationResult out;
  for (std::size_t i = 0; i < ctx.windows.size(); ++i) {
    out.windows.push_back({ctx.windows[i].start, ctx.windows[i].pinch_frames, before[i].first,
                           final_eval.medians[i].first});
  }
  out.mount = r;
  // The angle between the initial and the solved mount, in degrees.
  out.delta_deg = joint_kf::rotation_log(r * r0.transpose()).norm() * kRadToDeg;
  out.initial_gap_mm = initial_gap;
  out.final_gap_mm = final_gap;
  out.iterations = iterations;
  out.duration_s = duration;
  out.pinch_fraction = fraction;
  return out;
}

}  // namespace tovi_sdk::algorithms::kf_calib
