// The calibrate_imu_mount executor task: parameters, the step loop with its subscriptions and
// forwarders, the solvers on the blocking pool and the final phase.
#include <atomic>
#include <ctime>

#include <fmt/format.h>

#include "tovi_core/platform/system.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/devices/tovi_glove/imu_mount.hpp"
#include "tovi_sdk/execute/feedback.hpp"
#include "tovi_sdk/execute/imu_mount/imu_mount.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"
#include "tovi_sdk/subscription/device_subscribe.hpp"

namespace tovi_sdk::execute::imu_mount {

using tovi_core::make_err;
namespace rt = tovi_core::rt;
namespace glove = devices::tovi_glove;
using tovi_core::schemas::generated::imu_data::ImuData;

namespace {

// One message of the merged channel. The source tells which payload is filled: imu for Imu, Thumb
// and Palm, emf for Emf, angles for Angles. The others stay at their defaults and must not be
// read.
struct Item {
  enum class Source : std::uint8_t { Imu, Thumb, Palm, Emf, Angles };
  Source source = Source::Imu;
  kc::ImuCalibSample imu;
  EmfPoseArray emf;
  HandJointAngles angles;
};

// The merged input of one step: the receiver, the forwarders' token (cancelled on release,
// which ends them and their subscriptions) and the flag a forwarder raises when the channel
// was full.
struct Inputs {
  rt::mpsc::Receiver<Item> rx;
  rt::CancellationToken token;
  // Shared because a forwarder may still be running briefly after Inputs is destroyed, and it must
  // not touch a dead flag.
  std::shared_ptr<std::atomic<bool>> overflow = std::make_shared<std::atomic<bool>>(false);
  Inputs(rt::mpsc::Receiver<Item> r, rt::CancellationToken t) : rx(std::move(r)), token(std::move(t)) {}
  // Not copyable, since destroying a copy would cancel the token and stop the forwarders of the
  // surviving object.
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;
  ~Inputs() { token.cancel(); }
};

bool finite(const kc::ImuCalibSample& s) { return s.gyro.allFinite() && s.accel.allFinite(); }

kc::ImuCalibSample imu_sample(const ImuData& m) {
  kc::ImuCalibSample s;
  // Microseconds to seconds: a timestamp of 2,500,000 becomes 2.5.
  s.t = static_cast<double>(m.header.timestamp_us) * 1e-6;
  s.gyro = {m.angular_velocity.x, m.angular_velocity.y, m.angular_velocity.z};
  s.accel = {m.linear_acceleration.x, m.linear_acceleration.y, m.linear_acceleration.z};
  return s;
}

// Forwards one subscription into the merged channel until cancelled, the stream ends, the
// collector is gone or the channel is full (then the flag tells the collector why it stopped).
template <class T, class Convert>
rt::Task<void> forward(subscription::Subscription<T> sub, rt::mpsc::Sender<Item> tx, rt::CancellationToken token,
                       std::shared_ptr<std::atomic<bool>> overflow, Convert convert) {
  // Runs as a detached task that can outlive its caller, so its parameters are taken by value and
  // live in the coroutine frame.
  for (;;) {
    auto r = co_await rt::select(token.cancelled(), sub.recv());
    if (r.index() == 0) co_return;
    auto msg = std::move(std::get<1>(r));
    if (!msg) co_return;
    // An empty result from convert means that this one message is unusable; it is skipped and the
    // stream goes on.
    std::optional<Item> item = convert(std::move(msg).value());
    if (!item) continue;
    // try_send does not wait. A full channel therefore ends the forwarder with the flag raised,
    // rather than quietly delaying the stream. If sending fails for another reason the flag stays
    // down, since no backlog caused it.
    auto sent = tx.try_send(std::move(*item));
    if (!sent) {
      if (sent.error().kind == rt::mpsc::TrySendError<Item>::Kind::Full) overflow->store(true);
      co_return;
    }
  }
}

// Opens one typed subscription and starts its forwarder with a copy of the sender. A failed
// subscription gives 0x4306 with the topic name, and no task is started.
template <class T, class Convert>
SdkResult<void> subscribe_into(const ExecuteContext& ctx, const std::string& topic, rt::mpsc::Sender<Item>& tx,
                               Inputs& in, Convert convert) {
  auto sub = subscription::device_subscribe_typed<T>(ctx.device.name(), ctx.device.client(), topic);
  if (!sub) return make_err(imu_mount_error(0x4306, fmt::format("subscribe '{}': {}", topic, sub.error().to_string())));
  rt::Handle::current().spawn(forward<T>(std::move(sub).value(), tx, in.token, in.overflow, std::move(convert)));
  return {};
}

auto imu_converter(Item::Source source, bool positive_time) {
  return [source, positive_time](ImuData m) -> std::optional<Item> {
    Item it;
    it.source = source;
    it.imu = imu_sample(m);
    // Samples with NaN or infinite values are dropped before they reach a collector. With
    // positive_time set, so are samples whose timestamp is zero; the pinch inputs ask for this,
    // the other steps do not.
    if (!finite(it.imu) || (positive_time && !(it.imu.t > 0.0))) return std::nullopt;
    return it;
  };
}
auto emf_converter() {
  return [](EmfPoseArray m) -> std::optional<Item> {
    Item it;
    it.source = Item::Source::Emf;
    it.emf = std::move(m);
    return it;
  };
}

// The object is built before the first subscription so that an early return destroys it: if the
// second subscription fails, the destructor cancels the token and the first forwarder ends. The
// child token also ends the forwarders when the whole run is cancelled. The local sender goes away
// on return, leaving the forwarders as the holders of the sending side.
SdkResult<std::unique_ptr<Inputs>> subscribe_imu_step_inputs(const ExecuteContext& ctx, const std::string& topic,
                                                             std::size_t capacity) {
  auto [tx, rx] = rt::mpsc::channel<Item>(capacity);
  auto owned = std::make_unique<Inputs>(std::move(rx), ctx.cancel.child_token());
  Inputs& in = *owned;
  if (auto r = subscribe_into<ImuData>(ctx, topic, tx, in, imu_converter(Item::Source::Imu, false)); !r)
    return make_err(std::move(r).error());
  if (auto r = subscribe_into<EmfPoseArray>(ctx, "emf_poses", tx, in, emf_converter()); !r) return make_err(std::move(r).error());
  return owned;
}

// Same ownership scheme as subscribe_imu_step_inputs, with four streams. Thumb and palm IMU data
// have the same message type and are told apart by the source tag alone.
SdkResult<std::unique_ptr<Inputs>> subscribe_pinch_inputs(const ExecuteContext& ctx, std::size_t capacity) {
  auto [tx, rx] = rt::mpsc::channel<Item>(capacity);
  auto owned = std::make_unique<Inputs>(std::move(rx), ctx.cancel.child_token());
  Inputs& in = *owned;
  if (auto r = subscribe_into<ImuData>(ctx, "imu_raw/thumb", tx, in, imu_converter(Item::Source::Thumb, true)); !r)
    return make_err(std::move(r).error());
  if (auto r = subscribe_into<ImuData>(ctx, "imu_raw/palm", tx, in, imu_converter(Item::Source::Palm, true)); !r)
    return make_err(std::move(r).error());
  if (auto r = subscribe_into<EmfPoseArray>(ctx, "emf_poses", tx, in, emf_converter()); !r) return make_err(std::move(r).error());
  auto angles = [](HandJointAngles m) -> std::optional<Item> {
    Item it;
    it.source = Item::Source::Angles;
    it.angles = std::move(m);
    return it;
  };
  if (auto r = subscribe_into<HandJointAngles>(ctx, "hand_joint_angles", tx, in, angles); !r)
    return make_err(std::move(r).error());
  return owned;
}

// The next item: cancellation first, then an item or the deadline.
rt::Task<SdkResult<Item>> next_item(Inputs& in, const ExecuteContext& ctx, const StepState& st,
                                    rt::Instant deadline, std::chrono::nanoseconds timeout, std::size_t capacity) {
  // Checked before waiting so that a cancelled run stops here even if items are already queued.
  if (ctx.cancel.is_cancelled()) co_return make_err(imu_mount_error(kCancelledCode, "calibrate_imu_mount cancelled"));
  auto r = co_await rt::select(ctx.cancel.cancelled(), in.rx.recv(), rt::sleep_until(deadline));
  if (r.index() == 0) co_return make_err(imu_mount_error(kCancelledCode, "calibrate_imu_mount cancelled"));
  // The deadline is a fixed point in time set by the caller for the whole step, so arriving items
  // do not extend it. The message shows whole seconds, cut off: a limit of 2.9 s reads "2s".
  if (r.index() == 2) {
    co_return make_err(imu_mount_error(
        0x4301, fmt::format("step '{}' timed out after {}s", st.name,
                            std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
  }
  auto item = std::move(std::get<1>(r));
  // A forwarder that found the channel full has dropped data and stopped: the step's recording
  // is no longer whole.
  if (in.overflow->load()) {
    co_return make_err(imu_mount_error(
        0x4302, fmt::format("input backlog over {} items during step '{}': the procedure fell behind its streams",
                            capacity, st.name)));
  }
  if (!item) co_return make_err(imu_mount_error(0x4302, fmt::format("stream closed during step '{}'", st.name)));
  co_return std::move(*item);
}

// Empties the vector after sending, so the caller can hand the same one to the collector again
// without repeating records.
void emit_all(const ExecuteContext& ctx, std::vector<ExecuteFeedback>& records) {
  for (auto& r : records) emit_feedback(ctx, std::move(r));
  records.clear();
}

// Records one finger or palm attempt. Each call makes its own subscriptions, collector and
// deadline, so a retry starts from nothing. The reference parameters must outlive the coroutine,
// which holds because the caller awaits it directly; do not spawn it as a separate task.
rt::Task<SdkResult<kc::ImuMountStepData>> collect_imu_step(const ExecuteContext& ctx, const StepState& st,
                                                           const std::string& topic, double rest_target,
                                                           std::optional<PalmDownReference> reference,
                                                           const ImuMountSettings& settings) {
  auto in = subscribe_imu_step_inputs(ctx, topic, settings.channel_capacity);
  if (!in) co_return make_err(std::move(in).error());
  // The clock starts after the subscriptions are in place, so the time spent opening them is not
  // taken from the user's time.
  const auto deadline = rt::Clock::now() + st.timeout;
  ImuStepCollector c(st, rest_target, std::move(reference), static_cast<bool>(ctx.on_feedback));
  std::vector<ExecuteFeedback> records;
  c.begin(records);
  emit_all(ctx, records);
  for (;;) {
    auto item = co_await next_item(**in, ctx, st, deadline, st.timeout, settings.channel_capacity);
    if (!item) co_return make_err(std::move(item).error());
    bool done = false;
    // EMF poses only add data; the decision that the recording is complete comes from on_imu.
    if (item->source == Item::Source::Emf)
      c.on_emf(item->emf);
    else
      done = c.on_imu(item->imu, rt::Clock::now(), records);
    // Sent before testing done, so records produced by the last sample still go out.
    emit_all(ctx, records);
    if (done) co_return c.take();
  }
}

rt::Task<SdkResult<std::vector<PinchRecord>>> collect_pinch(const ExecuteContext& ctx, const StepState& st,
                                                           CalibPinchDetector detector, const std::string& urdf,
                                                           const ImuMountSettings& settings) {
  auto in = subscribe_pinch_inputs(ctx, settings.channel_capacity);
  if (!in) co_return make_err(std::move(in).error());
  // A short step timeout is raised to min_pinch_timeout for this step. The raised value also goes
  // to next_item, so the timeout message names the limit that was applied.
  const auto timeout = std::max(st.timeout, settings.min_pinch_timeout);
  const auto deadline = rt::Clock::now() + timeout;
  PinchCollector c(st, std::move(detector), urdf, static_cast<bool>(ctx.on_feedback));
  std::vector<ExecuteFeedback> records;
  c.begin(records);
  emit_all(ctx, records);
  for (;;) {
    auto item = co_await next_item(**in, ctx, st, deadline, timeout, settings.channel_capacity);
    if (!item) co_return make_err(std::move(item).error());
    bool done = false;
    switch (item->source) {
      // Thumb samples drive the step: on_thumb alone can finish it or fail it, while the other
      // streams just update the collector.
      case Item::Source::Thumb: {
        auto r = c.on_thumb(item->imu, rt::Clock::now(), records);
        if (!r) co_return make_err(std::move(r).error());
        done = *r;
        break;
      }
      case Item::Source::Palm: c.on_palm(item->imu); break;
      case Item::Source::Emf: c.on_emf(item->emf); break;
      case Item::Source::Angles: c.on_joint_angles(item->angles); break;
      // Not produced by subscribe_pinch_inputs; listed so that the switch covers the whole enum.
      case Item::Source::Imu: break;
    }
    emit_all(ctx, records);
    if (done) co_return c.take();
  }
}

struct ThumbPinchInputs {
  kc::Mat3 r_rx_imu, r_dh_imu;
  // Optional, unlike the two thumb matrices: the pinch step runs without a planted palm matrix.
  std::optional<kc::Mat3> b_palm_planted;
  std::string urdf;
};

std::optional<kc::Mat3> mount_param(params::SdkParamStore& store, bool is_right, const std::string& name) {
  const auto v = glove::imu_mount::read_imu_mount_param(store, is_right ? glove::HandSide::Right : glove::HandSide::Left, name);
  if (!v) return std::nullopt;
  kc::Mat3 m;
  // The nine stored values are read row by row: element 3 becomes row 1, column 0. This matches
  // the row and column indexing of matrix_value on the writing side.
  m << (*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4], (*v)[5], (*v)[6], (*v)[7], (*v)[8];
  return m;
}

// Collects what the pinch solver needs. Matrices solved earlier in this run take precedence over
// stored ones, since the store is not updated until write_results. With thumb and thumb_pinch in
// one run, the fresh thumb matrices are used; with thumb_pinch alone, those of an earlier run.
// Without both thumb matrices the step fails before any recording.
SdkResult<ThumbPinchInputs> check_thumb_pinch_ready(params::SdkParamStore& store, bool is_right, const Results& results) {
  auto rx = mount_param(store, is_right, "thumb.r_rx_imu");
  auto dh = mount_param(store, is_right, "thumb.r_dh_imu");
  if (auto it = results.find("thumb"); it != results.end()) {
    if (const auto* f = std::get_if<kc::FingerSolution>(&it->second)) {
      rx = f->rx.r_rx_imu;
      dh = f->axes.r_dh_imu;
    }
  }
  std::optional<kc::Mat3> planted;
  if (auto it = results.find("palm"); it != results.end()) {
    if (const auto* p = std::get_if<kc::PalmPlantedResult>(&it->second)) planted = p->b_palm_planted;
  } else {
    planted = mount_param(store, is_right, "palm.b_palm_planted");
  }
  if (!rx || !dh) {
    return make_err(imu_mount_error(0x4304, "thumb_pinch needs imu_mount.thumb.r_rx_imu and r_dh_imu (run the thumb step first)"));
  }
  return ThumbPinchInputs{*rx, *dh, planted,
                          glove::hand_model::hand_urdf_text(store, is_right ? glove::HandSide::Right : glove::HandSide::Left)};
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  (void)tovi_core::platform::utc_time(now, tm);
  // The text is 20 characters plus the terminator, for example 2024-01-31T08:05:09Z, so 32 bytes
  // are enough.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A shorter version of quality_object for live feedback: it leaves out fields such as sig31 and
// iters, and gives the pinch windows as a count. Counts are narrowed to 32 bits for the feedback
// format.
ExecuteFeedback step_done_record(const StepState& st, const StepResult& result) {
  auto r = imu_mount_step_feedback(st.index, st.total, st.name, "step_done").with_u32("attempt", st.attempt);
  if (const auto* f = std::get_if<kc::FingerSolution>(&result)) {
    return std::move(r).with_f64("grav_y", f->axes.grav_y).with_bool("grav_flip", f->axes.grav_flip)
        .with_bool("grav_weak", f->axes.grav_weak).with_f64("sep_deg", f->axes.sep_deg)
        .with_f64("cone_flex_p90_deg", f->axes.cone_flex_p90_deg).with_f64("cone_abd_p90_deg", f->axes.cone_abd_p90_deg)
        .with_f64("swept_flex_deg", f->axes.swept_flex_deg).with_f64("swept_abd_deg", f->axes.swept_abd_deg)
        .with_f64("stray_max_deg", f->axes.stray_max_deg).with_f64("rx_sig21", f->rx.rx_sig21)
        .with_f64("rx_res_p90_deg", f->rx.rx_res_p90_deg).with_u32("rx_n", static_cast<std::uint32_t>(f->rx.rx_n));
  }
  if (const auto* p = std::get_if<kc::PalmPlantedResult>(&result)) {
    return std::move(r).with_f64("sig21", p->sig21).with_f64("res_p50_deg", p->res_p50_deg)
        .with_f64("res_p90_deg", p->res_p90_deg).with_u32("n_pairs", static_cast<std::uint32_t>(p->n_pairs))
        .with_u32("n_kept", static_cast<std::uint32_t>(p->n_kept)).with_f64("swept_deg", p->palm_swept_deg);
  }
  const auto& t = std::get<PinchStepResult>(result).solve;
  return std::move(r).with_f64("init_mm", t.initial_gap_mm).with_f64("best_mm", t.final_gap_mm)
      .with_f64("delta_deg", t.delta_deg).with_u32("n_windows", static_cast<std::uint32_t>(t.windows.size()))
      .with_f64("pinch_frac", t.pinch_fraction).with_f64("duration_s", t.duration_s);
}

}  // namespace

// Runs the plan step by step, keeps solved results in memory and writes them after the last step.
// An error on the way therefore leaves the stored mounts as they were. The context is taken by
// value because the coroutine can outlive its caller.
rt::Task<SdkResult<ExecuteOutput>> run_calibrate_imu_mount(ExecuteContext ctx, ImuMountSettings settings) {
  auto parsed = parse_run_settings(ctx.params, [&]() { return device::device_param_get_typed<std::string>(ctx.device, "hand_side"); });
  if (!parsed) co_return make_err(std::move(parsed).error());
  const RunSettings run = std::move(parsed).value();
  auto store = ctx.device.param_store();
  if (!store) co_return make_err(SdkError::internal("SDK user is not available"));
  // The user is fixed here at the start. Later checks compare against this id, so results recorded
  // for one user are not saved for another.
  auto user_id = store->user_id();
  if (!user_id) co_return make_err(std::move(user_id).error());
  const auto plan = step_plan(run);

  Results results;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    StepState st;
    st.index = static_cast<std::uint32_t>(i);
    st.total = static_cast<std::uint32_t>(plan.size());
    st.step = plan[i];
    st.name = step_name(plan[i]);
    st.timeout = run.step_timeout;
    // Counts attempts from 1. Only a solver failure leads to another round; timeouts,
    // cancellation, lost input and a changed user return at once.
    for (st.attempt = 1;; ++st.attempt) {
      // Repeated for each attempt because recording and solving take long enough for the SDK user
      // to change in between.
      if (auto same = store->ensure_same_sdk_user(*user_id); !same)
        co_return make_err(execute_error_from_error(kCalibrateImuMount, 0x4308, same.error()));
      std::size_t frames = 0;
      rt::JoinHandle<tovi_core::Result<StepResult, std::string>> solve;
      if (st.step.kind == Step::Kind::ThumbPinch) {
        // Done inside the attempt and ahead of the recording, so missing thumb matrices are
        // reported before the user performs any pinches.
        auto inputs = check_thumb_pinch_ready(*store, run.is_right, results);
        if (!inputs) co_return make_err(std::move(inputs).error());
        auto detector = CalibPinchDetector::create(inputs->urdf);
        if (!detector) co_return make_err(imu_mount_error(0x4304, "hand model: " + detector.error()));
        auto records = co_await collect_pinch(ctx, st, std::move(detector).value(), inputs->urdf, settings);
        if (!records) co_return make_err(std::move(records).error());
        frames = records->size();
        emit_feedback(ctx, imu_mount_step_feedback(st.index, st.total, st.name, "solving")
                               .with_u32("imu_frames", static_cast<std::uint32_t>(frames)));
        // The solver runs on the blocking pool to keep the async runtime free for other tasks. Its
        // input is built in the capture, before the task starts, and the lambda owns it.
        solve = rt::Handle::current().spawn_blocking(
            [in = pinch_input(*records, inputs->r_rx_imu, inputs->r_dh_imu, inputs->b_palm_planted, inputs->urdf,
                              run.is_right)]() -> tovi_core::Result<StepResult, std::string> {
              auto r = kc::solve_thumb_pinch(in);
              if (!r) return make_err(std::move(r).error());
              return StepResult{PinchStepResult{std::move(r).value()}};
            });
      } else {
        const bool finger = st.step.kind == Step::Kind::Finger;
        std::optional<PalmDownReference> ref;
        // The palm step gets no reference; for a finger it is looked up by step name.
        if (finger) ref = palm_down_reference(*store, run.is_right, st.name);
        // The thumb step listens to "imu_raw/thumb", the palm step to "imu_raw/palm".
        const std::string topic = "imu_raw/" + (finger ? st.name : std::string("palm"));
        auto rec = co_await collect_imu_step(ctx, st, topic, finger ? 3.0 : 2.0, std::move(ref), settings);
        if (!rec) co_return make_err(std::move(rec).error());
        frames = rec->imu.size();
        emit_feedback(ctx, imu_mount_step_feedback(st.index, st.total, st.name, "solving")
                               .with_u32("imu_frames", static_cast<std::uint32_t>(frames)));
        // grav_up_sign applies to finger steps; the palm solve gets a fixed 1.0 whatever the
        // parameter says.
        const double sign = finger ? run.grav_up_sign : 1.0;
        solve = rt::Handle::current().spawn_blocking(
            [step = st.step, data = std::move(rec).value(), sign, rho = run.rho]() -> tovi_core::Result<StepResult, std::string> {
              auto r = kc::solve_imu_mount_step(step, data, sign, rho);
              if (!r) return make_err(r.error().to_string());
              // The solver's own variant is rewrapped as StepResult, which can also hold a pinch
              // result. Anything but a finger solution must be a palm result here.
              if (auto* f = std::get_if<kc::FingerSolution>(&*r)) return StepResult{std::move(*f)};
              return StepResult{std::get<kc::PalmPlantedResult>(std::move(r).value())};
            });
      }
      auto joined = co_await solve;
      // Two levels of failure: this one means the task itself did not complete and ends the run,
      // whereas an error inside outcome is the solver rejecting the data and allows a retry.
      if (!joined) co_return make_err(imu_mount_error(0x4304, "solve task: " + joined.error().to_string()));
      auto outcome = std::move(joined).value();
      if (outcome) {
        emit_feedback(ctx, step_done_record(st, *outcome));
        // Stored under the step name before moving on, which is how the later pinch step finds the
        // thumb and palm results.
        results.insert_or_assign(st.name, std::move(outcome).value());
        break;
      }
      TOVI_LOG_WARN(kImuMountTarget, "calibrate_imu_mount: step '{}' attempt {} failed: {}", st.name, st.attempt,
                    outcome.error());
      emit_feedback(ctx, imu_mount_step_feedback(st.index, st.total, st.name, "step_failed")
                             .with_u32("attempt", st.attempt).with_str("message", outcome.error()));
      // Attempts 1 and 2 loop back to a new recording; the third failure ends the run, and results
      // of earlier steps are dropped with it.
      if (st.attempt > 2) {
        co_return make_err(imu_mount_error(0x4304, fmt::format("step '{}' failed 3 times: {}", st.name, outcome.error())));
      }
    }
  }

  // The wait for a solver does not watch for cancellation, so a request made during the last solve
  // is noticed here, before anything is written.
  if (ctx.cancel.is_cancelled()) co_return make_err(imu_mount_error(kCancelledCode, "calibrate_imu_mount cancelled"));
  if (auto same = store->ensure_same_sdk_user(*user_id); !same)
    co_return make_err(execute_error_from_error(kCalibrateImuMount, 0x4308, same.error()));
  // write_results is a plain function without suspension points, so cancellation does not
  // interrupt it between keys.
  auto summary = write_results(*store, run, *user_id, results, FinalPhase{utc_now_text()});
  if (!summary) co_return make_err(std::move(summary).error());
  co_return execute_output_json(kCalibrateImuMount, *summary);
}

// The settings are captured by value and copied into each run, so the returned factory does not
// depend on the caller's object.
device::ExecutorFactory bind_calibrate_imu_mount_executor(ImuMountSettings settings) {
  return device::bind_executor_factory(kCalibrateImuMount, [settings](device::ExecuteRequest req) {
    return run_calibrate_imu_mount(execute_context_from(std::move(req)), settings);
  });
}

}  // namespace tovi_sdk::execute::imu_mount
