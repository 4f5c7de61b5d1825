// hand_joint_angles: the 21 joint angles of the newest emf_poses frame, by hand IK, with the
// FK snapshot and the latest message left for the other hand topics.
#include <chrono>
#include <limits>

#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_joint_angles.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/kf_shared.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_stores.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"
#include "tovi_sdk/subscription_hub/handler_losses.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace {

namespace ik = algorithms::hand_ik_solver;
using Clock = std::chrono::steady_clock;
using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;
// Target string for this task's log lines.
constexpr std::string_view kTarget = "tovi_sdk::devices::tovi_glove::handlers::hand_joint_angles";

// Everything one running task owns. It is moved into the coroutine, so no other task touches these
// fields and they need no lock; what is shared goes through the slot and the per-serial maps.
struct HandJointAnglesState {
  bool reload_failed = false;
  // Generation whose model could not be built. It keeps a bad URDF from being built and warned
  // about again on each frame, until the generation moves on.
  std::uint64_t failed_generation = 0;
  std::string serial;
  // Not null while the task runs: the start fails without a solver, and a reload replaces it only
  // after a successful build.
  ik::HandIkSolverPtr solver;
  // Time of the last IK warning. The fusion stage gets a pointer to it as well.
  std::optional<Clock::time_point> last_warning;
  Store store;
  std::shared_ptr<FkSnapshotStore::Slot> slot;
  std::uint64_t applied_generation = 0;
  HandSide side = HandSide::Left;
  FusionContext fusion;
  sh::TopicLosses lost;  // the inputs passed over: messages of this topic not made
};

// Removes the glove's entries from the shared maps when the task ends, whatever way it ends.
struct RemoveOnEnd {
  // Refers to the serial in the coroutine's own state, which outlives this guard because
  // parameters are destroyed after the locals of the body.
  const std::string& serial;
  ~RemoveOnEnd() {
    latest_hand_joint_angles().remove(serial);
    synthesized_tip_poses().remove(serial);
    synthesized_skeleton().remove(serial);
    synthesized_joint_angles().remove(serial);
    remove_device_joint_kfs(serial);
  }
};

// Adds without wrapping: the test compares a with max - b, which cannot overflow. For a = max - 1
// and b = 3, a is above max - 3, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Swaps in a new solver when the store's URDF generation has moved. A failed build leaves the
// solver, the applied generation and the fusion chains as they were.
void reload_if_changed(HandJointAnglesState& st) {
  // Read before the URDF text, so a change that lands between the two reads shows up as a new
  // generation on the next frame instead of being missed.
  const std::uint64_t g = st.store->hand_urdf_generation();
  if (g == st.applied_generation || (st.reload_failed && st.failed_generation == g)) return;
  auto urdf = hand_model::cached_hand_urdf(*st.store, st.side);
  auto fresh = ik::build_hand_ik_solver(urdf ? std::string_view(*urdf) : std::string_view(), st.side);
  if (!fresh) {
    st.reload_failed = true;
    st.failed_generation = g;
    TOVI_LOG_WARN(kTarget, "hand_joint_angles: failed to reload hand model for sn={} generation={}, keeping previous model: {}",
                  st.serial, g, fresh.error().to_string());
    return;
  }
  st.solver = std::move(fresh).value();
  st.applied_generation = g;
  st.reload_failed = false;
  TOVI_LOG_INFO(kTarget, "hand_joint_angles: reloaded hand model for sn={} generation={}", st.serial, g);
  if (urdf) reattach_fusion_chains(st.fusion, *urdf);
}

// One pass per wake-up: drain to the newest sample, decode, reload the model if needed, solve,
// store the results, send, then run fusion. Bad frames are skipped; the task ends when the source
// closes or a send fails.
tovi_core::rt::Task<void> run_hand_joint_angles(HandJointAnglesState st, sh::SampleReceiver in, sh::SampleSender out) {
  RemoveOnEnd remove_on_end{st.serial};
  for (;;) {
    auto r = co_await in.recv();
    if (!r) {
      if (r.error().is_lagged()) {
        sh::record_stream_lag(st.serial, "hand_joint_angles", r.error().lagged);
        TOVI_LOG_WARN(kTarget, "hand_joint_angles handler lagged {} messages", r.error().lagged);
        continue;
      }
      TOVI_LOG_DEBUG(kTarget, "hand_joint_angles handler: source closed");
      co_return;
    }
    sh::RawSample sample = std::move(r).value();
    std::uint64_t skipped = 0;
    // Samples taken and replaced by a newer one: messages of this topic not made, counted right
    // before the output that follows them, or at once when none does (the input counts its lags).
    std::uint64_t passed = 0;
    // Keeps just the newest queued frame, so a slow solve cannot build up delay. With frame 10 in
    // hand and 11 and 12 queued, 12 is solved and both counters are 2; a lag of 3 met on the way
    // raises skipped to 5 and leaves passed at 2.
    for (;;) {
      auto more = in.try_recv();
      if (more) {
        sample = std::move(more).value();
        skipped = saturating_add(skipped, 1);
        ++passed;
      } else if (more.error().is_lagged()) {
        skipped = saturating_add(skipped, more.error().lagged);
      } else {
        break;
      }
    }
    if (skipped) sh::record_stream_lag(st.serial, "hand_joint_angles", skipped);
    auto array = decode_sample<EmfPoseArray>(sample, kTarget, "hand_joint_angles: failed to deserialize EmfPoseArray: {}");
    if (!array) {
      st.lost.add(passed);
      continue;
    }
    // Done before the solve so this frame already uses the new model, and before the clock starts
    // so a rebuild does not count as solve time.
    reload_if_changed(st);
    const auto t0 = Clock::now();
    auto result = ik::solve_hand_ik(*st.solver, *array);
    if (!result) {
      st.lost.add(passed);
      const auto now = Clock::now();
      // Whole seconds are truncated, so the next warning needs a full 10 s: after 9.9 s the count
      // is 9 and the log stays quiet.
      if (!st.last_warning || std::chrono::duration_cast<std::chrono::seconds>(now - *st.last_warning).count() > 9) {
        TOVI_LOG_WARN(kTarget, "hand_joint_angles: {}", result.error().to_string());
        st.last_warning = now;
      }
      continue;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    if (took > 10) TOVI_LOG_DEBUG(kTarget, "hand_joint_angles: IK solve took {}ms", took);
    auto snap = std::make_shared<FkSnapshot>();
    snap->tip_poses = result->tip_poses;
    snap->frames = result->frames;
    snap->timestamp_us = array->header.timestamp_us;
    snap->seq = array->header.seq;
    snap->confidences = result->confidences;
    // The snapshot must be in the slot before the send below. That send is the trigger on which
    // the snapshot topics read the slot; in the other order they could find the previous frame and
    // drop it as a duplicate.
    FkSnapshotStore::publish(*st.slot, std::move(snap));
    auto msg = std::make_shared<HandJointAngles>();
    msg->header = array->header;
    msg->fingers.assign(result->fingers.begin(), result->fingers.end());
    latest_hand_joint_angles().put(st.serial, msg);
    st.lost.add(passed);
    // A message that fails to serialize is not sent, yet the snapshot, the latest message and the
    // fusion stage still get this frame.
    if (auto bytes = encode_sample(*msg, kTarget, "hand_joint_angles: failed to serialize: {}")) {
      if (!out.send(std::move(*bytes))) co_return;
    }
    // Set again on each frame, since a reload may have freed the solver this raw pointer named
    // before.
    st.fusion.solver = st.solver.get();
    st.fusion.last_warning = &st.last_warning;
    // Runs after the send, so its cost does not delay this frame's joint angles.
    run_fusion_stage(st.fusion, *array, *result);
  }
}

}  // namespace

// Builds the first solver before spawning, so an unusable model is returned to the caller as an
// error and no task starts.
StartResult spawn_hand_joint_angles_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                            const tovi_core::rt::Handle& runtime) {
  const HandSide side = hand_side_from_dep_params(dep(deps, "hand_side")).side;
  auto urdf = hand_model::cached_hand_urdf(*store, side);
  auto solver = ik::build_hand_ik_solver(urdf ? std::string_view(*urdf) : std::string_view(), side);
  if (!solver) return tovi_core::make_err(std::move(solver).error());
  HandJointAnglesState st;
  st.serial = store->device_sn();
  st.solver = std::move(solver).value();
  st.store = store;
  st.slot = FkSnapshotStore::slot_for(st.serial);
  st.applied_generation = store->hand_urdf_generation();
  st.side = side;
  st.fusion.serial = st.serial;
  st.fusion.store = store;
  st.fusion.side = side;
  st.lost = sh::TopicLosses::of_started_topic();
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kHandCapacity);
  runtime.spawn(run_hand_joint_angles(std::move(st), std::move(input), std::move(tx))).detach();
  // The move is needed because a structured binding is not moved implicitly on return.
  return std::move(rx);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
