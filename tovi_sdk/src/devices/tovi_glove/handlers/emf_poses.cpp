// emf_poses: one EmfPoseArray per raw EMF frame, in the hand's transmitter frame.
#include "tovi_sdk/devices/tovi_glove/handlers/emf_poses.hpp"
#include "tovi_sdk/error_codes/code_log.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include "tovi_sdk/algorithms/emf_solver.hpp"
#include "tovi_sdk/devices/tovi_glove/emf_reach.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace {

using algorithms::emf_solver::EmfCalibrationData;
using algorithms::emf_solver::EmfRawData;
using algorithms::emf_solver::EmfSolver;
using Clock = std::chrono::steady_clock;
using urdf_joints::Quatf;
using urdf_joints::quat_mul;
using urdf_joints::Vec3f;
constexpr std::string_view kTarget = "tovi_sdk::devices::tovi_glove::handlers::emf_poses";

// Allocated once and not deleted, so the mutex, like the hook below, stays usable while other
// static objects are destroyed at exit.
std::mutex& hook_mu() {
  static auto* m = new std::mutex;
  return *m;
}
EmfWarningHook& hook() {
  static auto* h = new EmfWarningHook;
  return *h;
}

// Scales a quaternion in x, y, z, w order to unit length. The negated test also catches a NaN
// norm; zero or non-finite input gives the identity rotation instead of spreading NaN into the
// pose.
Quatf normalized(Quatf q) {
  const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(n > 0) || !std::isfinite(n)) return {0, 0, 0, 1};
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

struct EmfPosesState {
  std::string serial;
  Store store;
  EmfSolver solver;
  std::string frame;
  HandSide side;
  // Start of the current unbroken run of low confidence per channel; empty when the channel is
  // good, unreadable or the stream had a gap.
  std::array<std::optional<Clock::time_point>, 5> low_since{};
  emf_reach::EmfReachGeometry geometry;
  // URDF generation the reach geometry was built from; a mismatch with the store triggers a
  // rebuild.
  std::uint64_t generation = 0;
  // Stays true until a frame with at least one valid channel has had its starting hemispheres
  // chosen.
  bool first_frame_pending = true;
  // The glove's error-code state when the task started; a later connection's is never touched.
  std::shared_ptr<error_codes::SdkCodeRegistry> codes;
};

constexpr std::uint16_t kEmfConfidenceLow = 0x0003;

void set_confidence_warning(EmfPosesState& st, std::uint8_t part, bool active) {
  // Only while the state the task started with is still the glove's: a replaced or removed
  // one gets nothing, and neither does its successor.
  std::optional<error_codes::RaiseRefused> refused;
  (void)error_codes::change_if_current(st.serial, st.codes, [&](error_codes::SdkCodeRegistry& reg) {
    if (!active) {
      reg.clear(part, kEmfConfidenceLow);
    } else if (auto r = reg.raise(part, kEmfConfidenceLow); !r) {
      // Carried out of the callback so that the logging happens after change_if_current has
      // returned.
      refused = r.error();
    }
  });
  if (refused) TOVI_LOG_ERROR(kTarget, "Cannot update EMF confidence warning on part {}: {}", part, refused->message());
  update_emf_confidence_warning(st.serial, part, active);
}

// Raises a channel's warning once its confidence has stayed below 0.85 for 500 ms, and clears it
// on the first frame at or above that. With low frames at 0, 300 and 520 ms the warning is raised
// at 520 ms; a good frame at 400 ms would restart the count.
void monitor_confidence(EmfPosesState& st, const EmfPoseArray& out) {
  const auto now = Clock::now();
  for (std::size_t i = 0; i < 5; ++i) {
    const std::uint8_t c = static_cast<std::uint8_t>(kFirstEmfPart + i);
    if (i >= out.poses.size() || !std::isfinite(out.poses[i].confidence)) {
      // A missing or non-finite confidence breaks the low run but neither raises nor clears, so an
      // existing warning survives it.
      st.low_since[i].reset();
      TOVI_LOG_DEBUG(kTarget, "EMF confidence unavailable on part {}; keeping its HMS state", c);
      continue;
    }
    if (out.poses[i].confidence < 0.85f) {
      if (!st.low_since[i]) st.low_since[i] = now;
      if (now - *st.low_since[i] >= std::chrono::milliseconds(500)) set_confidence_warning(st, c, true);
    } else {
      st.low_since[i].reset();
      set_confidence_warning(st, c, false);
    }
  }
}

// Negates the position in the output and in the solver's memory of the previous one. Both must
// change together, or the next solve would continue from the hemisphere just rejected.
void flip(EmfPosesState& st, EmfPoseArray& out, std::size_t n) {
  auto& p = out.poses[n].pose.position;
  p = {-p[0], -p[1], -p[2]};
  st.solver.flip_previous_position(n);
}

// Settles the sign of each position, since p and -p can both fit the same EMF reading. The reach
// plane decides when it accepts exactly one of the two. Only on the first valid frame (do_flip) do
// the fallback rules settle the rest, walking from channel 0 upwards. tips holds the positions
// before right-hand mirroring, and prev stays in that same frame so that distances compare like
// with like.
void decide_hemispheres(EmfPosesState& st, EmfPoseArray& out, bool do_flip, const std::array<Vec3f, 5>& tips) {
  bool have_prev = false;  // prev is meaningful only with have_prev
  Vec3f prev{0, 0, 0};
  const std::size_t count = std::min<std::size_t>(5, out.poses.size());
  auto dist = [](const Vec3f& a, const Vec3f& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
  };
  auto neg = [](const Vec3f& a) { return Vec3f{-a[0], -a[1], -a[2]}; };
  for (std::size_t n = 0; n < count; ++n) {
    if (!emf_pose_is_valid(out.poses[n])) {
      // A gap ends the chain: the next channel has no neighbour to compare with and, under the
      // fallback, keeps its sign.
      have_prev = false;
      continue;
    }
    const Vec3f p = out.poses[n].pose.position;
    bool fallback = false;
    if (st.geometry.available) {
      const bool a = emf_reach::reach_plane_accepts(st.geometry.planes[n], p);
      const bool b = emf_reach::reach_plane_accepts(st.geometry.planes[n], neg(p));
      if (!do_flip) {
        // After the first frame the sign changes only on clear evidence; if the plane accepts both
        // candidates or neither, the solver's choice stands.
        if (b && !a) flip(st, out, n);
        continue;
      }
      if (a && !b) {
        prev = tips[n];
        have_prev = true;
      } else if (!a && b) {
        flip(st, out, n);
        prev = neg(tips[n]);
        have_prev = true;
      } else {
        fallback = true;
      }
    } else {
      if (!do_flip) continue;
      fallback = true;
    }
    if (!fallback) continue;
    bool do_it;
    if (n == 0) {
      // Mirroring negates x on the right hand, so both branches flip a position whose output x is
      // negative: a right-hand tip x of 0.03 is output as -0.03 and flipped back to 0.03.
      do_it = st.side == HandSide::Right ? tips[0][0] > 0 : tips[0][0] < 0;
    } else {
      // Picks the sign nearer to the previous channel. With prev at x = 0.02 and this tip at x =
      // -0.03, the negated tip is 0.01 away against 0.05, so it is flipped.
      do_it = have_prev && dist(neg(tips[n]), prev) < dist(tips[n], prev);
    }
    if (do_it) {
      flip(st, out, n);
      prev = neg(tips[n]);
    } else {
      prev = tips[n];
    }
    have_prev = true;
  }
}

tovi_core::rt::Task<void> run_emf_poses(EmfPosesState st, sh::SampleReceiver in, sh::SampleSender out) {
  // A warning raised stays until a confident frame of a later task clears it: ending clears nothing.
  st.generation = st.store->hand_urdf_generation();
  // The generation is read before the geometry is built, so a URDF change in between shows as a
  // mismatch on the next frame.
  st.geometry = emf_reach::build_emf_reach_geometry(*st.store, st.side);
  for (;;) {
    // Tested only before each wait, so after the last subscriber leaves the task ends once the
    // pending receive returns.
    if (out.receiver_count() == 0) {
      TOVI_LOG_DEBUG(kTarget, "EMF poses handler: no output subscribers, stopping");
      co_return;
    }
    auto r = co_await in.recv();
    if (!r) {
      if (r.error().is_lagged()) {
        // Lost messages may have held good frames, so the low-confidence timers start again.
        for (auto& t : st.low_since) t.reset();
        sh::record_stream_lag(st.serial, "emf_poses", r.error().lagged);
        TOVI_LOG_WARN(kTarget, "EMF poses handler lagged {} messages", r.error().lagged);
        continue;
      }
      TOVI_LOG_DEBUG(kTarget, "EMF poses handler: source closed");
      co_return;
    }
    if (const auto g = st.store->hand_urdf_generation(); g != st.generation) {
      st.geometry = emf_reach::build_emf_reach_geometry(*st.store, st.side);
      st.generation = g;
    }
    // A null sample is decoded as an empty span, which avoids dereferencing it.
    auto raw = tovi_core::codec::from_postcard<EmfRawData>(*r ? std::span<const std::uint8_t>(**r)
                                                              : std::span<const std::uint8_t>());
    if (!raw) {
      for (auto& t : st.low_since) t.reset();
      TOVI_LOG_WARN(kTarget, "Failed to deserialize EmfRawData: {}", tovi_core::codec::to_string(raw.error()));
      continue;
    }
    EmfPoseArray poses = st.solver.solve(*raw, st.frame);
    monitor_confidence(st, poses);
    // The left-hand conversion is used for both hands so that tips can be captured before the
    // right-hand mirror below.
    for (auto& p : poses.poses) emf_change_of_axes(p, HandSide::Left);
    bool do_flip = false;
    if (st.first_frame_pending) {
      do_flip = std::any_of(poses.poses.begin(), poses.poses.end(), emf_pose_is_valid);
      if (!do_flip) TOVI_LOG_DEBUG(kTarget, "Deferring Tovi Glove first-frame EMF flip: pose frame has no valid channels");
    }
    std::array<Vec3f, 5> tips{};
    if (do_flip) {
      for (std::size_t j = 0; j < 5 && j < poses.poses.size(); ++j) tips[j] = poses.poses[j].pose.position;
    }
    if (st.side == HandSide::Right) {
      for (auto& p : poses.poses) emf_mirror_right(p);
    }
    decide_hemispheres(st, poses, do_flip, tips);
    // Cleared only after the decision, so frames without a valid channel leave it pending.
    if (do_flip) st.first_frame_pending = false;
    auto bytes = encode_sample(poses, kTarget, "Failed to serialize EmfPoseArray: {}");
    if (!bytes) continue;
    (void)out.send(std::move(*bytes));
  }
}

}  // namespace

// Installs the new hook and returns the old one, which lets a caller restore it later.
EmfWarningHook set_emf_warning_hook(EmfWarningHook h) {
  std::lock_guard lk(hook_mu());
  std::swap(hook(), h);
  return h;
}

void update_emf_confidence_warning(const std::string& serial, std::uint8_t part, bool active) {
  EmfWarningHook h;
  {
    // The hook is copied under the lock and called outside it, so it may itself call
    // set_emf_warning_hook without deadlock. A hook replaced at that moment can still get this one
    // call.
    std::lock_guard lk(hook_mu());
    h = hook();
  }
  if (h) h(serial, part, active);
}

bool emf_pose_is_valid(const EmfPose& pose) {
  const auto& p = pose.pose.position;
  return std::isfinite(pose.confidence) && pose.confidence > 0 && std::isfinite(p[0]) && std::isfinite(p[1]) &&
         std::isfinite(p[2]);
}

// Applies a half turn about z to both the position and the rotation, which for the quaternion
// means negating x and y. Applying it twice restores the pose.
void emf_mirror_right(EmfPose& pose) {
  auto& p = pose.pose.position;
  auto& q = pose.pose.orientation;
  p[0] = -p[0];
  p[1] = -p[1];
  q.x = -q.x;
  q.y = -q.y;
}

// Re-expresses a solver pose in the hand's axes. qb is the half turn that also maps the position
// (1, 2, 3) to (-1, 3, 2); qa, multiplied from the right, re-bases the receiver's own axes. The
// right-hand mirror then gives (1, -3, 2).
void emf_change_of_axes(EmfPose& pose, HandSide side) {
  static const Quatf qa = normalized({0.5f, 0.5f, -0.5f, -0.5f});
  static const Quatf qb = normalized({0, 0.70710677f, 0.70710677f, 0});
  auto& p = pose.pose.position;
  p = {-p[0], p[2], p[1]};
  auto& o = pose.pose.orientation;
  const Quatf q = quat_mul(quat_mul(qb, normalized({o.x, o.y, o.z, o.w})), qa);
  o = {q[0], q[1], q[2], q[3]};
  if (side == HandSide::Right) emf_mirror_right(pose);
}

// Fails before any task is started if the EMF calibration is absent or unreadable. Spatial
// calibration is optional: without it the solver keeps its legacy gain path.
StartResult spawn_emf_poses_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                    const tovi_core::rt::Handle& runtime) {
  auto calib_bytes = dep(deps, "emf_calib_data");
  if (!calib_bytes) return tovi_core::make_err(SdkError::internal("Missing emf_calib_data in dep_params"));
  auto calib = tovi_core::codec::from_postcard<EmfCalibrationData>(*calib_bytes);
  if (!calib) {
    return tovi_core::make_err(SdkError::internal(
        fmt::format("Failed to deserialize EmfCalibrationData: {}", tovi_core::codec::to_string(calib.error()))));
  }
  auto [frame, side] = hand_side_from_dep_params(dep(deps, "hand_side"));
  EmfPosesState st{store->device_sn(), store, EmfSolver(std::move(calib).value()), std::move(frame), side};
  st.codes = error_codes::current_error_code_log(st.serial);
  auto spatial = algorithms::emf_solver::parse_spatial_calib(dep(deps, "emf_spatial_calib_data"));
  if (spatial) {
    const auto n = st.solver.apply_spatial_calibration(*spatial);
    TOVI_LOG_INFO(kTarget, "emf_poses: spatial calibration active on {}/{} channels (model_id={})", n, 5,
                  spatial->model_id);
  } else if (spatial.error().kind == algorithms::emf_solver::SpatialCalibError::Kind::NotProvided) {
    TOVI_LOG_DEBUG(kTarget, "emf_poses: no spatial calibration provided; using legacy gain path");
  } else {
    TOVI_LOG_INFO(kTarget, "emf_poses: spatial calibration not used ({}); using legacy gain path",
                  spatial.error().name());
  }
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kStreamCapacity);
  // The detached task owns the state and both channel ends it needs, and ends by itself when the
  // input closes or no receiver is left.
  runtime.spawn(run_emf_poses(std::move(st), std::move(input), std::move(tx))).detach();
  return std::move(rx);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
