/*
 * Runs the whole tactile calibration as one coroutine: it validates parameters, takes the device's
 * permit, records the poses, checks the bags, trains, and optionally verifies and installs the
 * model. Recording, checking, training and installing run on the blocking pool, as do the prompts,
 * while the coroutine awaits them and reports through one shared sink. Between phases it tests for
 * cancellation and for a changed SDK user. Everything is collected in a directory with a .partial
 * suffix, which is renamed only after all other steps succeed. The permit stays held until the
 * coroutine ends.
 */
#include "tovi_sdk/execute/tactile/run.hpp"

#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_sdk/devices/tovi_glove/tactile_api.hpp"
#include "tovi_sdk/users/layout.hpp"
#include "tovi_sdk/users/registry.hpp"
#include "tovi_tactile_calibrator/train.hpp"

namespace tovi_sdk::execute::tactile {

namespace json = tovi_core::codec::json;
namespace tc = tovi_tactile_calibrator;
using device::PoseReviewDecision;
using tovi_core::make_err;

namespace {

constexpr std::string_view kTarget = "tovi_sdk::execute::executors::calibrate_tactile::real";
// Upper bounds for two parameters. The error texts in check_seconds_per_pose and check_epochs
// repeat the numbers as literals, so change both places together.
constexpr double kMaxSecondsPerPose = 3600;
constexpr double kMaxEpochs = 10000;

SdkError param_error(const std::string& message) { return SdkError::internal("calibrate_tactile: " + message); }

// The run's progress callback, called from the procedure and the blocking steps one at a time.
struct SharedSink {
  std::mutex mu;
  device::FeedbackFn fn;
  // The callback runs with mu held, so it must not lead back into send on the same thread.
  void send(device::ExecuteFeedback f) {
    std::lock_guard lk(mu);
    emit_feedback(fn, std::move(f));
  }
};

device::ExecuteFeedback record(std::string_view state) {
  return device::ExecuteFeedback(std::string(kCalibrateTactile)).with_str("state", state);
}

// The index counts from 0, both in feedback and in prompts, while bag files are numbered from 1.
struct PoseStep {
  std::uint32_t index;
  std::string_view name;
};

device::ExecuteFeedback pose_record(std::string_view state, const PoseStep& p) {
  return record(state)
      .with_u32("step_index", p.index)
      .with_u32("step_total", kTactileStepTotal)
      .with_str("step_name", p.name);
}

// Carries the same three step fields as pose_record, but as JSON for the prompt callback.
json::Value pose_payload(const PoseStep& p) {
  json::Value o = json::Value::object();
  o.set("step_index", json::Value::from_u64(p.index));
  o.set("step_total", json::Value::from_u64(kTactileStepTotal));
  o.set("step_name", json::Value::string(std::string(p.name)));
  return o;
}

// Runs `f` on the blocking pool; a worker that ends abnormally becomes "calibrate_tactile: {what} task: {}".
template <class F>
auto blocking(std::string_view what, F f) -> tovi_core::rt::Task<SdkResult<typename std::invoke_result_t<F>::value_type>> {
  // The view in what is not copied into the coroutine, so its text has to outlive the task, as the
  // literals passed here do. The job must return an SdkResult, which is handed on unchanged after
  // the join result is unwrapped.
  auto handle = tovi_core::rt::Handle::current().spawn_blocking(std::move(f));
  auto joined = co_await handle;
  if (!joined) {
    co_return make_err(SdkError::internal(fmt::format("calibrate_tactile: {} task: {}", what, joined.error().to_string())));
  }
  co_return std::move(joined).value();
}

// Runs the callback on the blocking pool so that a prompt waiting for a person does not hold up
// the coroutine's worker. The shared pointer is captured by the job and keeps the callback alive
// while it runs.
tovi_core::rt::Task<PoseReviewDecision> ask_pose_review(std::shared_ptr<device::PoseReviewFn> callback,
                                                        tovi_core::rt::CancellationToken token, std::string kind,
                                                        json::Value payload) {
  // Without a callback every prompt is answered with Continue, so an unattended run accepts each
  // recording that did not fail.
  if (!callback || !*callback) co_return PoseReviewDecision::Continue;
  auto handle = tovi_core::rt::Handle::current().spawn_blocking(
      [callback, kind, text = json::to_string(payload)] { return (*callback)(kind, text); });
  // A running prompt cannot be interrupted: a cancellation during it is answered when it returns.
  auto joined = co_await handle;
  if (!joined) {
    TOVI_LOG_WARN(kTarget, "calibrate_tactile: prompt callback task failed: {}", joined.error().to_string());
    // A prompt that fails gives no consent, so it stops the run instead of accepting the pose.
    co_return PoseReviewDecision::Abort;
  }
  // A cancellation during the prompt overrides its answer; the caller then ends with the aborted
  // text, not the cancelled one.
  if (token.is_cancelled()) co_return PoseReviewDecision::Abort;
  co_return *joined;
}

// Compares both the registry's current user and the store's user with the one seen at the start.
// Run directories and the installed model belong to that user, so a switch halfway would mix two
// users' data.
SdkResult<void> ensure_tactile_user_unchanged(const std::string& start_user, const params::SdkParamStore& store) {
  auto current = users::current_user_id();
  if (!current) return make_err(std::move(current).error());
  if (*current != start_user) return make_err(SdkError::internal("calibrate_tactile: SDK user changed during calibration"));
  return store.ensure_same_sdk_user(start_user);
}

// Milliseconds since the Unix epoch; a clock set before it gives 0 instead of wrapping in the
// unsigned result.
std::uint64_t unix_time_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Puts the separator only between items: a and b with "; " give "a; b", and an empty list gives an
// empty text.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Widens any of five numeric types to double, so a client may send epochs as 60 or 60.0. A missing
// parameter and one of another type both give nullopt, and the caller then applies its default.
std::optional<double> numeric_param(const std::unordered_map<std::string, TypedValue>& params, std::string_view name) {
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  const TypedValue& v = it->second;
  switch (v.schema_id) {
    case 10: return device::typed_value_as_f64(v);
    case 9:
      if (auto f = device::typed_value_as_f32(v)) return static_cast<double>(*f);
      return std::nullopt;
    case 8:
      if (auto i = device::typed_value_as_i64(v)) return static_cast<double>(*i);
      return std::nullopt;
    case 3:
      if (auto u = device::typed_value_as_u32(v)) return static_cast<double>(*u);
      return std::nullopt;
    case 7:
      if (auto i = device::typed_value_as_i32(v)) return static_cast<double>(*i);
      return std::nullopt;
    default: return std::nullopt;
  }
}

tovi_core::Result<float, std::string> check_seconds_per_pose(double v) {
  if (!std::isfinite(v)) return make_err(std::string("seconds_per_pose must be finite"));
  if (v <= 0) return make_err(std::string("seconds_per_pose must be > 0"));
  if (v > kMaxSecondsPerPose) return make_err(fmt::format("seconds_per_pose must be \u2264 {}", 3600));
  return static_cast<float>(v);
}

// The range is tested before the cast, so the conversion to an unsigned integer is always in
// range. 60.0 passes, 60.5 fails as not whole, and 0 fails the lower bound.
tovi_core::Result<std::uint32_t, std::string> check_epochs(double v) {
  if (!std::isfinite(v)) return make_err(std::string("epochs must be finite"));
  if (v != std::floor(v)) return make_err(std::string("epochs must be a whole number"));
  if (v < 1) return make_err(std::string("epochs must be \u2265 1"));
  if (v > kMaxEpochs) return make_err(fmt::format("epochs must be \u2264 {}", 10000));
  return static_cast<std::uint32_t>(v);
}

tovi_core::Result<double, std::string> check_sensitivity(double v) {
  // The negated comparison also rejects NaN, which is not greater than 0.
  if (!(v > 0) || !std::isfinite(v)) return make_err(std::string("sensitivity must be positive and finite"));
  return v;
}

// Returns the permit on every way out of the run, errors included. A guard that holds no permit
// does nothing.
TactileCalibrationGuard::~TactileCalibrationGuard() {
  if (!permit_) return;
  TOVI_LOG_INFO(kTarget, "Tactile calibration lock released for device '{}'", device_name_);
  permit_->store(false);
}

// The permit is a flag reached through the device. The exchange from false to true is atomic, so
// of two simultaneous calls exactly one gets a guard and the other an error.
SdkResult<TactileCalibrationGuard> acquire_tactile_calibration_lock(const device::ToviDevice& dev) {
  const std::string name = dev.device_name();
  bool expected = false;
  if (!dev.tactile_calibration_permit()->compare_exchange_strong(expected, true)) {
    TOVI_LOG_WARN(kTarget, "Tactile calibration lock denied for device '{}': calibration already in progress", name);
    return make_err(SdkError::tactile_calibration_already_in_progress(name));
  }
  TOVI_LOG_INFO(kTarget, "Tactile calibration lock acquired for device '{}'", name);
  return TactileCalibrationGuard(dev.tactile_calibration_permit(), name);
}

// Turns the quality figures of one recording into texts for the review prompt. Several can apply
// at once, and none of them ends the run by itself.
std::vector<std::string> pose_quality_warnings(const TactileCollectOutcome& o) {
  std::vector<std::string> w;
  if (o.no_signal) w.emplace_back("no tactile signal (pressure dynamic range ~0) \u2014 is the glove worn and powered?");
  if (!o.joints_moved) w.emplace_back("joints did not move \u2014 was the motion actually performed?");
  // Exactly half dropped gives no warning. A fraction of 0.62 prints as 62%.
  if (o.dropped_fraction > 0.5f) {
    w.push_back(fmt::format("{:.0f}% of frames dropped (no fresh pose pairing) \u2014 check the pose stream",
                            static_cast<double>(o.dropped_fraction) * 100.0));
  }
  if (o.size_limited) {
    w.push_back(fmt::format(
        "recording reached the bag size limit \u2014 only the first {} paired frames were kept; record a shorter pose",
        o.paired_frames));
  }
  return w;
}

// Used when a prompt ends the run; tactile_cancelled_error is for a cancelled token seen
// elsewhere. Both carry the same code, so only the text tells them apart.
SdkError tactile_aborted_error() {
  return execute_error_from_text(kCalibrateTactile, kCancelledCode, "calibrate_tactile aborted by user");
}
SdkError tactile_cancelled_error() {
  return execute_error_from_text(kCalibrateTactile, kCancelledCode, "calibrate_tactile cancelled");
}

// Takes its arguments by value because a coroutine outlives the call that starts it. The jobs it
// hands to the blocking pool capture copies or shared pointers for the same reason.
tovi_core::rt::Task<SdkResult<ExecuteOutput>> run_calibrate_tactile(ExecuteContext ctx, CalibrateTactileSettings settings) {
  // Set-up: parameters, the permit, the store and its user, the run's directory names.
  float seconds = 30.0f;
  {
    auto s = check_seconds_per_pose(numeric_param(ctx.params, "seconds_per_pose").value_or(30.0));
    if (!s) co_return make_err(param_error(s.error()));
    seconds = *s;
  }
  std::uint32_t epochs = 60;
  {
    auto e = check_epochs(numeric_param(ctx.params, "epochs").value_or(60.0));
    if (!e) co_return make_err(param_error(e.error()));
    epochs = *e;
  }
  // Only a boolean false turns installation off; a missing value or one of another type leaves it
  // on.
  bool install = true;
  if (auto it = ctx.params.find("install"); it != ctx.params.end() && it->second.schema_id == 11) {
    if (auto b = device::typed_value_as_bool(it->second); b && !*b) install = false;
  }
  std::optional<double> sensitivity;
  if (auto v = numeric_param(ctx.params, "sensitivity")) {
    auto s = check_sensitivity(*v);
    if (!s) co_return make_err(param_error(s.error()));
    // Sensitivity is stored along with an installed model, so asking for it without installing is
    // refused before any recording starts.
    if (!install) co_return make_err(param_error("sensitivity only applies when install=true"));
    sensitivity = *s;
  }
  // Taken after the parameter checks, so a bad request never touches the permit. The guard lives
  // in the coroutine frame and covers everything up to the final rename.
  auto guard = acquire_tactile_calibration_lock(ctx.device);
  if (!guard) co_return make_err(std::move(guard).error());
  const device::ToviDevice dev = ctx.device;
  const std::shared_ptr<params::SdkParamStore> store = dev.param_store();
  if (!store) co_return make_err(SdkError::internal("SDK user is not available"));
  const std::string serial = store->device_sn();
  // This user is the reference for all later comparisons and for every path of the run.
  auto start_user_r = store->user_id();
  if (!start_user_r) co_return make_err(std::move(start_user_r).error());
  const std::string user = *start_user_r;
  auto sink = std::make_shared<SharedSink>();
  sink->fn = std::move(ctx.on_feedback);
  auto review = std::move(ctx.pose_review);
  const tovi_core::rt::CancellationToken token = ctx.cancel;
  auto cal_dir = users::user_tactile_calibration_dir(user, serial);
  if (!cal_dir) co_return make_err(std::move(cal_dir).error());
  const std::uint64_t stamp = unix_time_ms();
  // narrow-path-ok: digits
  const fs::path work_run = fmt::format("run_{}.partial", stamp);
  const fs::path final_run = fmt::format("run_{}", stamp);  // narrow-path-ok: digits
  // Holds a copy of the token, so it can be called from the worker threads.
  auto cancel_check = [token] { return token.is_cancelled(); };

  // The four poses.
  std::map<std::string, std::uint32_t> accepted;
  std::uint32_t count = 0;
  // The count moves on only when a recording is accepted, so any other answer except an abort
  // records the same pose again, under the same file name.
  while (count < kTactileStepTotal) {
    const PoseStep pose{count, kTactilePoses[count]};
    if (auto same = ensure_tactile_user_unchanged(user, *store); !same) co_return make_err(std::move(same).error());
    if (token.is_cancelled()) co_return make_err(tactile_cancelled_error());
    {
      json::Value payload = pose_payload(pose);
      payload.set("seconds_per_pose", json::Value::from_f32(seconds));
      std::string kind = "pose_ready";
      auto d = co_await ask_pose_review(review, token, std::move(kind), std::move(payload));
      if (d == PoseReviewDecision::Abort) co_return make_err(tactile_aborted_error());
    }
    sink->send(pose_record("collect", pose).with_f32("collect_target", seconds));
    auto progress = [sink, pose, seconds](const TactileCollectEvent& e) {
      // Message events such as "ready" and "saving" are not forwarded; the client gets only the
      // roughly once-a-second figures.
      if (e.kind != TactileCollectEvent::Kind::Collecting) return;
      sink->send(pose_record("collect", pose)
                     .with_f32("collect_elapsed", e.elapsed_s)
                     .with_f32("collect_target", seconds)
                     .with_u32("frames_collected", static_cast<std::uint32_t>(std::min<std::uint64_t>(e.paired, UINT32_MAX))));
    };
    // Jobs are named before they are awaited: GCC 12 mishandles temporaries with destructors
    // inside a co_await expression.
    auto collect_job = [dev, user, count, seconds, pose, work_run, progress, cancel_check, limits = settings.collect] {
      return collect_tactile_bag(dev, user, count + 1, seconds, pose.name, work_run, progress, cancel_check, limits);
    };
    auto collected = co_await blocking("collect", std::move(collect_job));
    if (!collected) {
      // A cancelled recording comes back as an ordinary error. Asking the token tells it apart
      // from a real failure, and the cancellation wins if both happened.
      if (token.is_cancelled()) co_return make_err(tactile_cancelled_error());
      co_return make_err(std::move(collected).error());
    }
    const TactileCollectOutcome outcome = std::move(collected).value();
    const auto warnings = pose_quality_warnings(outcome);
    // pose_ok is sent only for a recording without warnings. Otherwise the warnings reach the
    // client in the review payload, whose list is empty for a good pose.
    if (!warnings.empty()) {
      TOVI_LOG_WARN(kTarget, "calibrate_tactile: pose {} quality warnings: {}", pose.name, join(warnings, "; "));
    } else {
      sink->send(pose_record("pose_ok", pose).with_u32("frames_collected", outcome.paired_frames));
    }
    json::Value payload = pose_payload(pose);
    payload.set("paired_frames", json::Value::from_u64(outcome.paired_frames));
    json::Value list = json::Value::array();
    for (const auto& w : warnings) list.push(json::Value::string(w));
    payload.set("warnings", std::move(list));
    std::string kind = "pose_review";
    auto d = co_await ask_pose_review(review, token, std::move(kind), std::move(payload));
    if (d == PoseReviewDecision::Abort) co_return make_err(tactile_aborted_error());
    if (d == PoseReviewDecision::Continue) {
      // The frame count kept here is that of the accepted attempt, not of the ones repeated before
      // it.
      accepted.insert_or_assign(std::string(pose.name), outcome.paired_frames);
      ++count;
    }
  }

  // The data set check.
  if (token.is_cancelled()) co_return make_err(tactile_cancelled_error());
  sink->send(record("check"));
  if (auto same = ensure_tactile_user_unchanged(user, *store); !same) co_return make_err(std::move(same).error());
  auto check_job = [user, serial, work_run] { return check_tactile_bags(user, serial, work_run); };
  auto report = co_await blocking("check", std::move(check_job));
  if (!report) co_return make_err(std::move(report).error());
  // Errors in the report end the run even though the check itself succeeded. Its warnings are not
  // looked at here.
  if (!report->errors.empty()) {
    co_return make_err(SdkError::internal("calibrate_tactile: dataset check failed: " + join(report->errors, "; ")));
  }

  // Training.
  if (token.is_cancelled()) co_return make_err(tactile_cancelled_error());
  sink->send(record("train").with_u32("epoch", 0).with_u32("epoch_total", epochs));
  if (auto same = ensure_tactile_user_unchanged(user, *store); !same) co_return make_err(std::move(same).error());
  // Called by the trainer on the blocking worker. Events other than TrainEpoch are ignored.
  tc::TrainSink on_epoch = [sink](tc::TrainEvent e) {
    if (const auto* ep = std::get_if<tc::TrainEpoch>(&e)) {
      sink->send(record("train")
                     .with_u32("epoch", ep->epoch)
                     .with_u32("epoch_total", ep->max_epoch)
                     .with_f32("best_val", ep->best_val));
    }
  };
  auto train_job = [user, serial, work_run, epochs, on_epoch, cancel_check] {
    return train_tactile_from_bags(user, serial, work_run, epochs, on_epoch, cancel_check);
  };
  auto trained = co_await blocking("train", std::move(train_job));
  if (!trained) {
    if (token.is_cancelled()) co_return make_err(tactile_cancelled_error());
    co_return make_err(std::move(trained).error());
  }

  // Stays empty without installation, and the result then reports null.
  std::optional<std::uint64_t> verified_alive;
  std::optional<fs::path> installed_dir;
  if (install) {
    if (token.is_cancelled()) co_return make_err(tactile_cancelled_error());
    sink->send(record("verify"));
    // The finished files are loaded back before promotion, so a model that does not load or has no
    // finite threshold never replaces the installed one.
    auto verify_job = [dir = trained->model_dir]() -> SdkResult<tc::InstalledModelReport> {
      auto r = tc::installed_model_check(dir);
      if (!r) return make_err(SdkError::internal("tactile calibration: " + r.error().to_string()));
      return *r;
    };
    auto verified = co_await blocking("verify", std::move(verify_job));
    if (!verified) co_return make_err(std::move(verified).error());
    if (!verified->loaded || !verified->any_finite_threshold) {
      co_return make_err(SdkError::internal(fmt::format(
          "calibrate_tactile: trained model failed validation (loaded={}, threshold_ok={})", verified->loaded,
          verified->any_finite_threshold)));
    }
    verified_alive = verified->alive_taxels;

    // The last look at the token: once promotion starts, the run goes through to its end or to an
    // error.
    if (token.is_cancelled()) co_return make_err(tactile_cancelled_error());
    if (auto same = ensure_tactile_user_unchanged(user, *store); !same) co_return make_err(std::move(same).error());
    sink->send(record("install"));
    // Promotion reads the model from the .partial directory, so it has to happen before the rename
    // below.
    auto promote_job = [user, store, serial, dir = trained->model_dir] {
      return devices::tovi_glove::tactile_api::promote_tactile_model(user, store, serial, dir);
    };
    auto promoted = co_await blocking("promote", std::move(promote_job));
    if (!promoted) co_return make_err(std::move(promoted).error());
    installed_dir = *promoted;
    // Written only after the promotion succeeded, and saved at once so that the value is not left
    // in memory alone.
    if (sensitivity) {
      if (auto r = store->set("algorithms.tactile_binary.sensitivity", params::ParamValue::f64(*sensitivity)); !r) {
        co_return make_err(std::move(r).error());
      }
      if (auto r = store->save(); !r) co_return make_err(std::move(r).error());
    }
  }

  // Finalise.
  {
    std::error_code ec;
    // Both names lie in the same directory, so this changes a name and moves no data. The
    // error_code form reports a failure without throwing.
    fs::rename(*cal_dir / work_run, *cal_dir / final_run, ec);
    if (ec) {
      co_return make_err(SdkError::internal(
          "calibrate_tactile: finalize run dir: " + tovi_core::platform::IoError::from_error_code(ec).to_string()));
    }
  }
  sink->send(record("done"));
  json::Value o = json::Value::object();
  o.set("alive_taxels", json::Value::from_u64(trained->summary.alive_taxels));
  o.set("best_val_loss", json::Value::from_f32(trained->summary.best_val_loss));
  o.set("dead_pct", json::Value::from_f32(trained->summary.dead_pct));
  o.set("epochs", json::Value::from_u64(trained->summary.epochs));
  json::Value frames = json::Value::object();
  for (const auto& [name, n] : accepted) frames.set(name, json::Value::from_u64(n));
  o.set("frames_per_pose", std::move(frames));
  o.set("installed", json::Value::from_bool(install));
  // Without installation the path is rebuilt from the final run name, because trained->model_dir
  // still holds the .partial name that no longer exists.
  o.set("model_dir",
        json::Value::string(installed_dir ? installed_dir->string() : (*cal_dir / final_run / "trained_model").string()));
  o.set("poses_collected", json::Value::from_u64(accepted.size()));
  o.set("verified_alive_taxels", verified_alive ? json::Value::from_u64(*verified_alive) : json::Value::null());
  co_return execute_output_json(kCalibrateTactile, json::to_string(o));
}

// Each request starts its own coroutine with its own copy of the settings; runs on one device are
// kept apart by the permit alone.
device::ExecutorFactory bind_calibrate_tactile_executor(CalibrateTactileSettings settings) {
  return device::bind_executor_factory(kCalibrateTactile, [settings](device::ExecuteRequest req) {
    return run_calibrate_tactile(execute_context_from(std::move(req)), settings);
  });
}

}  // namespace tovi_sdk::execute::tactile
