/*
 * Runs a hand calibration as one executor call: it collects EMF pose frames for a list of poses,
 * solves them into a URDF hand model and publishes that model for the current SDK user. Setup
 * checks the user, parameters and hand side first and raises the stream rate late, so most
 * refusals leave the device's rate untouched. Frames then pass one at a time from the subscription
 * through the pose collector, and optionally into a recording, before the solver gets them all
 * together. A guard owns the subscription and the rate to restore, and must be released before the
 * recording is finished.
 */
#include "tovi_sdk/execute/calibrate/run.hpp"

#include <map>

#include <fmt/format.h>

#include "tovi_caliber/calibration.hpp"
#include "tovi_caliber/poses.hpp"
#include "tovi_core/platform/sha256.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/execute/calibrate/collector.hpp"
#include "tovi_sdk/execute/calibrate/entry.hpp"
#include "tovi_sdk/execute/calibrate/recording.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"
#include "tovi_sdk/subscription/device_subscribe.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/telemetry/ik_calibration.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"
#include "tovi_sdk/users/user_ops.hpp"

namespace tovi_sdk::execute::calibrate {

using tovi_core::make_err;

namespace {
constexpr std::string_view kEntryTarget = "tovi_sdk::execute::executors::calibrate::entry";
constexpr std::string_view kCollectorTarget = "tovi_sdk::execute::executors::calibrate::collector";

SdkError calibrate_error(std::uint32_t code, std::string message) {
  return execute_error_from_string(kCalibrate, code, std::move(message));
}

// Both kinds mean no more frames will come; next_pose_frame reports them as 0x4102 and passes
// other errors through unchanged.
bool is_stream_end(const SdkError& e) {
  return e.kind == SdkErrorKind::Disconnected || e.kind == SdkErrorKind::StreamClosed;
}

// Keeps only position and orientation; headers and confidences are dropped. A pose with no frames
// still gets an entry with an empty list, because the key is created before its frames are read.
tovi_caliber::RecordedPoses to_solver_frames(const std::map<std::string, std::vector<EmfPoseArray>>& poses) {
  tovi_caliber::RecordedPoses out;
  for (const auto& [name, frames] : poses) {
    auto& list = out[name];
    list.reserve(frames.size());
    for (const auto& f : frames) {
      tovi_caliber::EmfFrame e;
      e.poses.reserve(f.poses.size());
      for (const auto& p : f.poses) {
        const auto& o = p.pose.orientation;
        // The quaternion goes over as x, y, z, w, with the scalar part last.
        e.poses.push_back({p.pose.position, {o.x, o.y, o.z, o.w}});
      }
      list.push_back(std::move(e));
    }
  }
  return out;
}

// The next frame of the pose: cancellation first, then a frame (one already waiting is returned
// even past the deadline), then the deadline.
tovi_core::rt::Task<SdkResult<EmfPoseArray>> next_pose_frame(Clock::time_point deadline, EmfSubscription& sub,
                                                             const tovi_core::rt::CancellationToken& token,
                                                             std::string_view pose, std::chrono::nanoseconds timeout) {
  // Used only in the messages and cut to whole seconds, so a timeout of 1500 ms reads as "1s"; the
  // wait itself follows the deadline.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  if (token.is_cancelled()) {
    TOVI_LOG_WARN(kCollectorTarget, "[calibrate] Cancelled by user during pose '{}'", pose);
    co_return make_err(calibration_cancelled_error());
  }
  // The result index follows the argument order: 0 is cancellation, 1 a frame, 2 the deadline.
  // Reordering the arguments means changing the branches below as well.
  auto r = co_await tovi_core::rt::select(token.cancelled(), sub.recv(), tovi_core::rt::sleep_until(deadline));
  if (r.index() == 0) {
    TOVI_LOG_WARN(kCollectorTarget, "[calibrate] Cancelled by user during pose '{}'", pose);
    co_return make_err(calibration_cancelled_error());
  }
  if (r.index() == 2) {
    TOVI_LOG_WARN(kCollectorTarget, "[calibrate] Pose '{}' timed out after {}s", pose, secs);
    co_return make_err(calibrate_error(0x4101, fmt::format("Pose '{}' timed out after {}s", pose, secs)));
  }
  // Indexes 0 and 2 have returned above, so the frame alternative is the one held here.
  auto frame = std::move(std::get<1>(r));
  if (!frame) {
    if (is_stream_end(frame.error())) {
      TOVI_LOG_WARN(kCollectorTarget, "[calibrate] EMF data stream closed during pose '{}'", pose);
      co_return make_err(calibrate_error(0x4102, fmt::format("EMF data stream closed during pose '{}'", pose)));
    }
    TOVI_LOG_WARN(kCollectorTarget, "[calibrate] Unexpected error during pose '{}': {}", pose, frame.error().to_string());
    co_return make_err(std::move(frame).error());
  }
  co_return std::move(frame).value();
}

// The collected frames of each pose as the fingertip-pose records the telemetry event carries.
std::map<std::string, std::vector<telemetry::FingertipPoses>> to_fingertip_frames(
    const std::map<std::string, std::vector<EmfPoseArray>>& poses) {
  std::map<std::string, std::vector<telemetry::FingertipPoses>> out;
  for (const auto& [name, frames] : poses) {
    auto& list = out[name];
    list.reserve(frames.size());
    for (const auto& f : frames) {
      telemetry::FingertipPoses t;
      t.header = f.header;
      t.poses.reserve(f.poses.size());
      // The confidence is kept here, unlike in to_solver_frames.
      for (const auto& p : f.poses) t.poses.push_back({p.pose, p.confidence});
      list.push_back(std::move(t));
    }
  }
  return out;
}

// Sends "data.ik_calibration" when telemetry uploads (a key is set and no switch stops it); its
// failures are only logged.
tovi_core::rt::Task<void> record_ik_calibration(const std::string& user_id, const std::string& serial,
                                                std::string_view urdf,
                                                const std::map<std::string, std::vector<EmfPoseArray>>& poses) {
  // Leaves before the frames are copied and converted, so a run without telemetry upload doesn't
  // pay for that work.
  if (!telemetry::telemetry_upload_enabled()) co_return;
  // Encoding runs on a blocking thread and the lambda owns its data, so nothing there refers to
  // the caller's objects. The frame conversion sits in the capture, so it still runs on the
  // calling thread.
  auto job = tovi_core::rt::Handle::current().spawn_blocking(
      [profile = user_id, urdf = std::string(urdf), actions = to_fingertip_frames(poses)] {
        return telemetry::encode_ik_calibration(profile, urdf, actions);
      });
  auto done = co_await job;
  // There are two layers of failure: the outer result says whether the blocking task completed,
  // the inner one whether the encoder succeeded.
  if (!done) {
    const telemetry::IkCalibrationError e{telemetry::IkCalibrationError::Kind::BlockingTask, done.error().to_string()};
    TOVI_LOG_DEBUG(kEntryTarget, "failed to record data.ik_calibration: {}", e.to_string());
    co_return;
  }
  if (!*done) {
    TOVI_LOG_DEBUG(kEntryTarget, "failed to record data.ik_calibration: {}", done->error().to_string());
    co_return;
  }
  telemetry::track_ik_calibration(**done, serial);
}

// Mostly references into the frame of run_calibrate, so it must not outlive that coroutine. The
// guard is held by value: the subscription belongs to the run, while the recording is only
// borrowed.
struct CollectionRun {
  const ExecuteContext& ctx;
  const CalibrateSettings& settings;
  const std::vector<const PoseSpec*>& rows;
  bool skip_constraints;
  bool include_quality;
  HandSideInfo side;
  const std::string& hand_side;
  const std::string& user_id;
  const records::registry::UserInfo& user;
  params::SdkParamStore& store;
  EmfInputGuard guard;
  recording::CalibrationRecording* rec;  // none: no recording
};

// The pose walk, the solve, the published model and the summary; the URDF's digest on success.
tovi_core::rt::Task<SdkResult<ExecuteOutput>> collect_calibration_poses(CollectionRun& run, std::string& urdf_sha256) {
  const auto& ctx = run.ctx;
  PoseCollector collector(run.rows, run.skip_constraints, run.side.handedness, static_cast<bool>(ctx.on_feedback));
  std::map<std::string, std::vector<EmfPoseArray>> collected;
  // One buffer serves all feedback. It is emptied after each round of sending, so a record isn't
  // sent twice.
  std::vector<device::ExecuteFeedback> records;
  while (!collector.finished()) {
    const auto start = Clock::now();
    // Fixed once per pose and not renewed by incoming frames. With a timeout of 30 s, a pose begun
    // at 100 s times out at 130 s once no frame is waiting, even if frames arrived until then.
    const auto deadline = start + run.settings.pose_timeout;
    const std::string name(collector.pose().name);
    collector.begin_pose(start, records);
    for (auto& rec : records) emit_feedback(ctx, std::move(rec));
    records.clear();
    for (;;) {
      auto frame = co_await next_pose_frame(deadline, run.guard.subscription(), ctx.cancel, name, run.settings.pose_timeout);
      if (!frame) co_return make_err(std::move(frame).error());  // the guard restores the rate
      // Recorded before the collector judges the frame, so the recording is offered every received
      // frame, including ones the collector may not keep.
      if (run.rec) run.rec->record_emf_frame(*frame);
      const bool done = collector.on_frame(*frame, Clock::now(), records);
      for (auto& rec : records) emit_feedback(ctx, std::move(rec));
      records.clear();
      if (done) break;
    }
    auto step = collector.finish_pose();
    // Must come before the next statement, which moves the frames out of the step.
    if (run.rec) run.rec->queue_calibration_step(step.index, step.name, step.frames, step.attempts, step.discarded);
    // If a pose name occurs twice, the later frames replace the earlier ones.
    collected.insert_or_assign(step.name, std::move(step.frames));
  }
  // Gives up the full rate as soon as the last pose is in, so it doesn't last through the solve.
  // The caller's later release then finds nothing to do.
  run.guard.release();

  TOVI_LOG_INFO(kEntryTarget, "[calibrate] Collection complete: {} poses", collected.size());
  // The model is published under the user id read at the start, so a user switch during collection
  // ends the run before the solve.
  if (auto same = run.store.ensure_same_sdk_user(run.user_id); !same) {
    co_return make_err(calibrate_error(0x4209, "SDK user changed during calibration: " + same.error().to_string()));
  }
  // The solve runs on a blocking thread to keep the runtime free for other tasks. The lambda has
  // to be mutable: in a const one, std::move(frames) would copy instead of move.
  auto solve = tovi_core::rt::Handle::current().spawn_blocking(
      [frames = to_solver_frames(collected), mirror = run.side.mirror_y]() mutable {
        return tovi_caliber::run_calibration(std::move(frames), mirror);
      });
  auto solved = co_await solve;
  if (!solved) co_return make_err(calibrate_error(0x4202, "Calibration task panicked: " + solved.error().to_string()));
  auto result = std::move(solved).value();
  if (!result) co_return make_err(calibrate_error(0x4203, "Calibration failed: " + result.error().to_string()));
  // Taken from the same text that is published below. It is set before publishing, so a non-empty
  // digest alone doesn't prove success; the caller checks the outcome too.
  urdf_sha256 = tovi_core::platform::sha256_hex(result->urdf_xml());
  // The last cancellation check. A cancel arriving after this point doesn't stop the publish or
  // turn the finished run into a cancelled one.
  if (auto c = ensure_not_cancelled(ctx.cancel); !c) co_return make_err(std::move(c).error());

  auto path = publish_calibrated_hand_model(run.store, run.user_id, run.side.handedness, result->urdf_xml());
  if (!path) co_return make_err(std::move(path).error());
  TOVI_LOG_INFO(kEntryTarget, "[calibrate] published user hand model to {}; online IK resources will reload",
                path->string());
  // Returns no result, so a telemetry failure can't fail a run whose model is already published.
  // It is awaited, though, so its encoding time counts towards the run.
  co_await record_ik_calibration(run.user_id, ctx.device.serial_number(), result->urdf_xml(), collected);

  std::map<std::string, std::size_t> frames_per_pose;
  for (const auto& [name, frames] : collected) frames_per_pose[name] = frames.size();
  const auto summary = calibrate_result_json(*path, frames_per_pose, run.hand_side, run.user,
                                             run.include_quality ? &result->quality : nullptr);
  co_return execute_output_json(kCalibrate, summary);
}

}  // namespace

// Can be called repeatedly: the first call drops the subscription and later ones return at once.
// The rate is restored before the reset because set_rate needs the live subscription, and a failed
// restore is logged, not returned.
void EmfInputGuard::release() {
  if (!sub_) return;
  if (forced_) {
    forced_ = false;
    if (auto r = sub_->set_rate(restore_rate_); !r) {
      TOVI_LOG_ERROR(kEntryTarget, "[calibrate] failed to restore emf_poses rate to {} Hz: {}", restore_rate_,
                     r.error().to_string());
    }
  }
  sub_.reset();
}

// Reads the configured rate before changing it, since that value is what release puts back. The
// rate is looked up on "emf_raw_data" but set through the emf_poses subscription.
SdkResult<void> force_emf_poses_full_rate(const std::string& device, EmfInputGuard& guard) {
  auto configured = subscription_hub::SubscriptionHub::global()->current_stream_rate(device, "emf_raw_data");
  if (!configured) return make_err(std::move(configured).error());
  auto set = guard.subscription().set_rate(0);
  if (set) {
    // A configured 50 Hz is restored as 50; with no configured rate the restore target is 0, the
    // same value that was just set.
    const std::uint16_t restore = configured->value_or(0);
    TOVI_LOG_INFO(kEntryTarget, "[calibrate] forced emf_poses to full rate for collection; restore target is {} Hz", restore);
    guard.mark_forced(restore);
    return {};
  }
  // A device without rate control is accepted only when no rate was configured. With, say, 50 Hz
  // configured, the same error fails the run with 0x4109. The guard stays unmarked here, so its
  // release only drops the subscription.
  if (set.error().kind == SdkErrorKind::UnsupportedOperation && !configured->has_value()) {
    TOVI_LOG_INFO(kEntryTarget, "[calibrate] emf_poses rate control is unavailable; collecting at the device default: {}",
                  set.error().to_string());
    return {};
  }
  // The first dereference opens the result, the second the optional inside it.
  const std::string previous = configured->has_value() ? fmt::format("{} Hz", **configured) : "device default";
  return make_err(calibrate_error(
      0x4109, fmt::format("failed to force 'emf_poses' to full rate before collection (previous '{}' rate: {}): {}",
                          "emf_raw_data", previous, set.error().to_string())));
}

// Context and settings are taken by value so that they live in the coroutine frame; CollectionRun
// refers to both across suspensions.
tovi_core::rt::Task<SdkResult<ExecuteOutput>> run_calibrate(ExecuteContext ctx, CalibrateSettings settings) {
  TOVI_LOG_INFO(kEntryTarget, "[calibrate] Starting calibration pipeline");
  auto source = parse_recording_source(find_param(ctx.params, "recording_source"));
  if (!source) co_return make_err(std::move(source).error());

  auto& store = ctx.device.param_store();
  if (!store) co_return make_err(calibrate_error(0x4104, "SDK user is not available: Internal error: no parameter store"));
  auto user_id = store->user_id();
  if (!user_id) co_return make_err(calibrate_error(0x4104, "SDK user is not available: " + user_id.error().to_string()));
  auto user = users::UserOps().find_sdk_user(*user_id);
  if (!user) co_return make_err(calibrate_error(0x4105, "SDK user is not available: " + user.error().to_string()));
  if (auto r = refuse_default_sdk_user(*user); !r) co_return make_err(std::move(r).error());

  auto sub = subscription::device_subscribe_typed<EmfPoseArray>(ctx.device.name(), ctx.device.client(), "emf_poses");
  if (!sub) {
    TOVI_LOG_ERROR(kEntryTarget, "[calibrate] Failed to subscribe to emf_poses: {}", sub.error().to_string());
    co_return make_err(calibrate_error(0x4100, "Failed to subscribe to emf_poses: " + sub.error().to_string()));
  }
  // Takes over the subscription. It isn't marked as forced yet, so a release before the rate
  // change would leave the rate alone.
  EmfInputGuard guard(std::move(sub).value());

  const bool skip_constraints = bool_param(ctx.params, "skip_constraints");
  const bool include_quality = bool_param(ctx.params, "include_quality_metrics");
  // Only checked for validity: a bad value ends the run, a missing one is accepted.
  if (const auto* p = find_param(ctx.params, "hand_profile")) {
    if (auto r = parse_hand_profile(*p); !r) co_return make_err(std::move(r).error());
  }
  const auto required = tovi_caliber::required_poses();
  auto rows = resolve_calibration_poses(required);
  if (!rows) co_return make_err(std::move(rows).error());
  TOVI_LOG_INFO(kEntryTarget, "[calibrate] Will collect {} poses (caliber required: {})", rows->size(),
                tovi_core::text::debug_list(std::span<const std::string>(required)));

  auto hand_side = device::device_param_get_typed<std::string>(ctx.device, "hand_side");
  if (!hand_side) {
    co_return make_err(calibrate_error(0x4204, "Failed to GET hand_side from device: " + hand_side.error().to_string()));
  }
  auto side = parse_hand_side(*hand_side);
  if (!side) co_return make_err(std::move(side).error());
  TOVI_LOG_INFO(kEntryTarget, "[calibrate] hand_side={}, handedness={}, mirror_y={}", *hand_side,
                handedness_name(side->handedness), side->mirror_y ? "true" : "false");
  // Placed after the parameter and hand side checks, so a refusal there never changes the stream
  // rate.
  if (auto r = force_emf_poses_full_rate(ctx.device.name(), guard); !r) co_return make_err(std::move(r).error());
  if (ctx.cancel.is_cancelled()) co_return make_err(calibration_cancelled_error());

  // The recording of the run: prepared on its own thread; without it the run goes on.
  std::shared_ptr<recording::CalibrationRecording> rec;
  {
    recording::CalibrationRecordingRequest request;
    request.sdk_user_id = *user_id;
    request.device_sn = ctx.device.serial_number();
    request.topic_namespace = ctx.device.device_name();
    request.hand_side = *hand_side;
    request.target_device = ctx.device;
    request.recordings_root = settings.recordings_root;
    // The cast carries the numeric value over unchecked, so the values of the parsed source and of
    // CalibrationRunSource must stay in step.
    request.source = static_cast<recording::CalibrationRunSource>(*source);
    request.device_type = ctx.device.device_type();
    // Three outcomes: cancellation ends the run, an error is logged and leaves rec null, and
    // otherwise the recording is used.
    auto started = co_await recording::start_calibration_recording(std::move(request), ctx.cancel, settings.recording);
    if (std::holds_alternative<recording::RecordingCancelled>(started)) co_return make_err(calibration_cancelled_error());
    if (const auto* e = std::get_if<device::CalibrationRecordingError>(&started)) {
      TOVI_LOG_WARN(kEntryTarget, "[calibrate] calibration recording is unavailable: {}", e->to_string());
    } else {
      rec = std::get<std::shared_ptr<recording::CalibrationRecording>>(std::move(started));
      rec->spawn_transform_forwarders();
    }
  }

  // The guard moves into the run, so later releases must go through run.guard. The recording is
  // passed as a raw pointer while rec keeps it alive for finish below.
  CollectionRun run{ctx, settings, *rows, skip_constraints, include_quality, *side, *hand_side, *user_id, *user, *store,
                    std::move(guard), rec.get()};
  std::string urdf_sha256;
  auto outcome = co_await collect_calibration_poses(run, urdf_sha256);
  run.guard.release();  // a failed collection puts the rate back before the recording is finished

  if (rec) {
    using recording::CalibrationRunStatus;
    CalibrationRunStatus status = CalibrationRunStatus::Success;
    if (!outcome) {
      const auto& e = outcome.error();
      status = e.kind == SdkErrorKind::ExecuteError && e.code() == kCancelledCode ? CalibrationRunStatus::Cancelled
                                                                                 : CalibrationRunStatus::Failed;
    }
    // Named first: a conditional's temporary inside co_await is destroyed twice by GCC 12.
    std::optional<std::string> digest;
    // Tests the outcome, not the string, because publishing can fail after the digest was
    // computed.
    if (outcome) digest = urdf_sha256;
    co_await rec->finish(status, std::move(digest));
    // Read after finish has been awaited, so warnings raised while finishing are included.
    for (const auto& w : rec->warnings().snapshot()) {
      TOVI_LOG_WARN(kEntryTarget, "[calibrate] calibration recording: {}", w);
    }
  }
  co_return outcome;
}

// The lambda keeps its own copy of the settings and passes a fresh copy to each run, so the
// factory doesn't depend on the caller's object.
device::ExecutorFactory bind_calibrate_executor(CalibrateSettings settings) {
  return device::bind_executor_factory(kCalibrate, [settings](device::ExecuteRequest req) {
    return run_calibrate(execute_context_from(std::move(req)), settings);
  });
}

}  // namespace tovi_sdk::execute::calibrate
