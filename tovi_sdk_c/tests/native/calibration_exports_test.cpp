// The glove calibration session and the tactile calibration over a simulated glove, with
// scripted procedures bound into the library's own executor table (so this test links the C
// exports statically), and the records' readers and builders on their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovi_sdk/execute/builtin.hpp"
#include "../c_sim_fixture.hpp"
#include "calibration_records.hpp"
#include "tovi/tovi.h"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/execute/executor.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace {

namespace rt = tovi_core::rt;
namespace ex = tovi_sdk::execute;
using namespace std::chrono_literals;
using c_sim::last_error;
using tovi_sdk::device::ExecuteFeedback;
using tovi_sdk::device::ExecuteRequest;
using tovi_sdk::device::PoseReviewDecision;

// A pose prompt the scripted procedure asks.
struct PoseReviewRequest {
  std::string name;
  std::string payload;
};
using tovi_sdk::SdkResult;
using tovi_sdk::device::ExecuteOutput;

// The span borrows the string's storage. A temporary such as summary_json() can be passed as long
// as the bytes are read within the same full expression; keeping the span longer would leave it
// dangling.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The description is null and there is no external_id key, so the result tests can expect null
// pointers for both.
const std::string kUser =
    R"({"user_id":"u1","display_name":"Ann","description":null,"is_default":false,)"
    R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z"})";
// The default frames name "b" before "a", so a test can tell sorted output from input order. Both
// arguments are spliced in as raw JSON text: a caller that wants a quote inside the side must pass
// it already escaped.
std::string summary_json(const std::string& frames = R"({"b":3,"a":5})", const std::string& side = "right") {
  return R"({"poses_collected":2,"frames_per_pose":)" + frames + R"(,"handedness":")" + side +
         R"(","calibrated_urdf":"<robot/>","quality":"A","sdk_user":)" + kUser + "}";
}

// ---- the scripted procedures ---------------------------------------------------------------

// What the scripted "calibrate" does: emit its records (or one every `period` until stopped),
// run for `run_for` unless cancelled, then end with its payload.
struct CalibrateScript {
  // Sent once at the start of the run, before the periodic records and before run_for begins.
  std::vector<ExecuteFeedback> records;
  // Zero turns the periodic stream off. With a period set, the procedure has no end of its own and
  // streams until it is cancelled.
  std::chrono::milliseconds period{0};
  // Matters for runs without a period. The periodic loop ends on a cancel, so by the time the wait
  // for run_for is reached the token is already set and the wait is cut short.
  std::chrono::milliseconds run_for{0};
  int records_after_stop = 0;  // with a period: records still sent once it was asked to stop
  // With nullopt the procedure succeeds but ends with an operation output that carries no data,
  // which the caller should see as "calibrate returned no data".
  std::optional<std::string> payload = summary_json();
  // Seen by the procedure.
  std::atomic<int> runs{0}, ended{0};
  std::atomic<bool> cancelled_at_start{false};
  // Guards the two fields below, which the procedure writes while a test may be reading them.
  std::mutex mu;
  // Written only when the parameter was sent, so a value from an earlier run stays until a test
  // resets it.
  std::optional<bool> skip_constraints;
  bool had_skip_param = false;
};
// The bound factory is a plain function and gets nothing but the request, so it finds its script
// through this pointer. It points at a member of the running fixture, which is why TearDown waits
// for the procedures before that member goes away.
CalibrateScript* g_calibrate = nullptr;

// Plays one run from the script: note the parameters, send the records, stream if there is a
// period, wait out run_for, then end as cancelled, without data or with the payload. Nothing in it
// ends by a timeout; a deadline reaches it as a cancel.
rt::Task<SdkResult<ExecuteOutput>> scripted_calibrate(ExecuteRequest req) {
  CalibrateScript& s = *g_calibrate;
  auto ctx = ex::execute_context_from(std::move(req));
  s.runs.fetch_add(1);
  // Counting in a destructor covers each co_return as well as a coroutine destroyed while
  // suspended. Without it a dropped run would leave ended below runs, and the wait in TearDown
  // would fail.
  struct Ended {  // also when the frame is dropped unfinished
    CalibrateScript& s;
    ~Ended() { s.ended.fetch_add(1); }
  } ended{s};
  s.cancelled_at_start = ctx.cancel.is_cancelled();
  {
    // The lock's scope closes before the first co_await. Held across a suspension, the mutex could
    // block a test thread for the whole run, or be unlocked on another thread than the one that
    // locked it.
    std::lock_guard lk(s.mu);
    auto it = ctx.params.find("skip_constraints");
    s.had_skip_param = it != ctx.params.end();
    if (s.had_skip_param) s.skip_constraints = tovi_sdk::device::typed_value_as_bool(it->second);
  }
  for (const auto& r : s.records) ex::emit_feedback(ctx, r);
  if (s.period.count() > 0) {
    while (!ctx.cancel.is_cancelled()) {
      ex::emit_feedback(ctx, ExecuteFeedback("calibrate").with_str("state", "collecting"));
      co_await rt::sleep(s.period);
    }
    // These sleeps do not watch the token, so the run really outlasts the stop. With a period of 1
    // ms and a count of 3, it sends three more records over roughly 3 ms after the cancel.
    for (int i = 0; i < s.records_after_stop; ++i) {  // the step at hand finishes first
      ex::emit_feedback(ctx, ExecuteFeedback("calibrate").with_str("state", "collecting"));
      co_await rt::sleep(s.period);
    }
  }
  // Wakes at whichever comes first, the cancel or the end of run_for. Which one it was is not
  // taken from select but read from the token below, so a cancel that arrives together with the
  // end of run_for counts as a cancel.
  co_await rt::select(ctx.cancel.cancelled(), rt::sleep(s.run_for));
  if (ctx.cancel.is_cancelled()) co_return tovi_core::make_err(ex::calibration_cancelled_error());
  if (!s.payload) co_return ExecuteOutput{tovi_sdk::device::ExecuteOutputOperation{"calibrate"}};
  co_return ex::execute_output_json("calibrate", *s.payload);
}

// A run goes through its parts in a fixed order: the reviews, the records, the stream, the run_for
// wait, then the ending. An aborted review ends it before the first record is sent.
struct TactileScript {
  std::vector<ExecuteFeedback> records;
  std::vector<PoseReviewRequest> reviews;      // asked in order; a retry repeats the same review
  std::chrono::milliseconds run_for{0};
  // Affects the last wait and the choice of ending. The record loop and the stream still stop on a
  // cancel, so with this set a cancelled run sleeps run_for in full and then gives its summary or
  // its failure.
  bool ignore_cancel = false;                  // runs its full time even when asked to stop
  std::chrono::milliseconds stream_period{0};  // > 0: after its records, one progress record this often until stopped
  bool fail = false;                           // ends with an error instead of the summary
  std::string payload = R"({"poses_collected":4,"epochs":3,"best_val_loss":0.25,"alive_taxels":120,)"
                        R"("dead_pct":6.25,"installed":true,"frames_per_pose":{"b":1,"a":2},"model_dir":"/m"})";
  // Guards the three fields below. They gather over all the runs of one test, as the procedure
  // appends names and does not clear them; a test that needs one run's prompts clears them in
  // between.
  std::mutex mu;
  std::vector<std::string> param_names;
  std::optional<double> sensitivity;
  std::vector<std::string> asked;
  std::atomic<int> ended{0};
};
TactileScript* g_tactile = nullptr;

// Like the calibrate procedure, but it first puts its pose reviews to the host. The count in ended
// is raised by hand on the two ways out, the abort inside the review loop and the common end after
// the last wait, so a finished run counts once.
rt::Task<SdkResult<ExecuteOutput>> scripted_tactile(ExecuteRequest req) {
  TactileScript& s = *g_tactile;
  auto ctx = ex::execute_context_from(std::move(req));
  {
    std::lock_guard lk(s.mu);
    for (const auto& [k, v] : ctx.params) s.param_names.push_back(k);
    if (auto it = ctx.params.find("sensitivity"); it != ctx.params.end()) {
      s.sensitivity = tovi_sdk::device::typed_value_as_f64(it->second);
    }
  }
  // Carries the cancelled code, so the C call reports TOVI_ERR_CANCELLED. The text differs from
  // the one for a cancelled token, which lets a test tell an abort in a review from a stop through
  // progress.
  const auto aborted = [] {
    return tovi_core::make_err(ex::execute_error_from_text(ex::kCalibrateTactile, ex::kCancelledCode,
                                                           "calibrate_tactile aborted by user"));
  };
  for (const auto& r : s.reviews) {
    // A review is asked at most three times. A third Retry simply runs out of attempts, and the
    // procedure moves on as if the pose had been kept.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Without a review callback the answer counts as Continue, so a run started without
      // callbacks goes straight through its reviews.
      const PoseReviewDecision d = ctx.pose_review ? (*ctx.pose_review)(r.name, r.payload) : PoseReviewDecision::Continue;
      {
        // Taken after the answer is in, so the mutex is not held while the host's callback runs.
        std::lock_guard lk(s.mu);
        s.asked.push_back(r.name);
      }
      if (d == PoseReviewDecision::Abort) {
        s.ended.fetch_add(1);
        co_return aborted();
      }
      // A pose_ready prompt is not repeated even when the answer is Retry. With answers 0, 1, 0
      // the prompts are pose_ready, pose_review, pose_review: the 1 falls on the first pose_review
      // and brings it up once more.
      if (d == PoseReviewDecision::Continue || r.name == "pose_ready") break;
    }
  }
  for (const auto& r : s.records) {
    ex::emit_feedback(ctx, r);
    // Checked after the emit, so a stop that is visible by then keeps the remaining records from
    // being sent, and the stream below is not entered either.
    if (ctx.cancel.is_cancelled()) break;
  }
  if (s.stream_period.count() > 0) {
    while (!ctx.cancel.is_cancelled()) {
      ex::emit_feedback(ctx, ExecuteFeedback("calibrate_tactile").with_str("state", "collect"));
      co_await rt::sleep(s.stream_period);
    }
  }
  if (s.ignore_cancel) {
    co_await rt::sleep(s.run_for);
  } else {
    co_await rt::select(ctx.cancel.cancelled(), rt::sleep(s.run_for));
  }
  s.ended.fetch_add(1);
  // The cancel is looked at before the scripted failure. A run that obeys the stop therefore ends
  // as cancelled even with fail set, while one that ignores it goes on to the failure or the
  // summary.
  if (!s.ignore_cancel && ctx.cancel.is_cancelled()) {
    co_return tovi_core::make_err(
        ex::execute_error_from_text(ex::kCalibrateTactile, ex::kCancelledCode, "calibrate_tactile cancelled"));
  }
  if (s.fail) co_return tovi_core::make_err(tovi_sdk::SdkError::internal("training diverged"));
  co_return ex::execute_output_json(ex::kCalibrateTactile, s.payload);
}

// Gives each test its own home directory, simulated glove, pair of scripts and connected device. A
// test shapes the scripts first and then calls the C exports; the procedures bound in SetUp act
// the scripts out.
class CalibrationExports : public ::testing::Test {
 protected:
  // The script pointers are set before the procedures are bound, and those are bound before the
  // device connects, so no run can start on a built-in procedure or a null script.
  void SetUp() override {
    g_calibrate = &calibrate;
    g_tactile = &tactile;
    // The manager binds the built-in procedures once when it starts; bound first, they are
    // replaced here.
    tovi_sdk::execute::bind_builtin_executors();
    // The binding returned here is the one that was replaced. It is kept so that TearDown can put
    // it back, since the executor table belongs to the whole process and outlives this test.
    prev_calibrate = tovi_sdk::device::bind_executor_factory(ex::kCalibrate, scripted_calibrate);
    prev_tactile = tovi_sdk::device::bind_executor_factory(ex::kCalibrateTactile, scripted_tactile);
    const ToviConnectOptions o = c_sim::quick_options();
    // When this fails, gtest skips the test body but still calls TearDown, so the earlier bindings
    // are restored in that case too.
    ASSERT_EQ(c_sim::connect_addr(glove.address(), c_sim::unique("gcal"), &o, &dev), TOVI_OK) << last_error();
  }
  void TearDown() override {
    // The device goes first, then the procedures are waited for, then the old bindings return. The
    // scripts are members of the fixture, so a procedure still running after this function would
    // write into destroyed objects.
    tovi_dev_release(dev);
    // Every procedure a test started has ended.
    EXPECT_TRUE(tovi_testing::eventually([&] { return calibrate.ended.load() == calibrate.runs.load(); }, 5s));
    tovi_sdk::device::bind_executor_factory(ex::kCalibrate, prev_calibrate);
    tovi_sdk::device::bind_executor_factory(ex::kCalibrateTactile, prev_tactile);
  }

  // Starts from the library's defaults and checks them on the way, so a changed default fails in
  // every test that comes through here. The timeout and the skip flag are then replaced by the
  // caller's values, unchecked, since some tests need bad ones.
  ToviGloveCalibrationOptions options(double timeout_s, uint8_t skip = 0) {
    ToviGloveCalibrationOptions o;
    EXPECT_EQ(tovi_glove_calibration_options_default(&o), TOVI_OK);
    EXPECT_EQ(o.skip_constraints, 0);
    EXPECT_EQ(o.timeout_s, 900.0);
    o.timeout_s = timeout_s;
    o.skip_constraints = skip;
    return o;
  }

  // Declared first and so destroyed last: the directory is there before the simulated glove is
  // made and is removed after the glove and the scripts are gone.
  tovi_testing::TempHome home;
  c_sim::GloveSim glove;
  CalibrateScript calibrate;
  TactileScript tactile;
  tovi_sdk::device::ExecutorFactory prev_calibrate, prev_tactile;
  ToviDevice* dev = nullptr;
};

// ---- sessions ------------------------------------------------------------------------------

TEST_F(CalibrationExports, TimeoutsAreCheckedBeforeAnyWorkerStarts) {
  const double inf = std::numeric_limits<double>::infinity();
  // Minus zero compares equal to zero and so is not positive. 1e300 is finite and positive and
  // passes that check; it fails at the later step of turning seconds into a duration, hence its
  // own text.
  const struct {
    double timeout;
    const char* text;
  } cases[] = {
      {std::nan(""), "tovi_glove_calibration_start: timeout_s must be finite and positive"},
      {-0.0, "tovi_glove_calibration_start: timeout_s must be finite and positive"},
      {0.0, "tovi_glove_calibration_start: timeout_s must be finite and positive"},
      {-1.0, "tovi_glove_calibration_start: timeout_s must be finite and positive"},
      {inf, "tovi_glove_calibration_start: timeout_s must be finite and positive"},
      {1e300, "tovi_glove_calibration_start: timeout_s is too large to represent as a duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    const auto o = options(c.timeout);
    // A non-null value that is not a real session and is never dereferenced. It shows that a
    // refused start writes NULL to the out pointer instead of leaving it as it was.
    auto* session = reinterpret_cast<ToviGloveCalibrationSession*>(0x1);
    EXPECT_EQ(tovi_glove_calibration_start(dev, &o, nullptr, nullptr, &session), TOVI_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(session, nullptr);
  }
  EXPECT_EQ(calibrate.runs.load(), 0);
}

TEST_F(CalibrationExports, ATinyTimeoutEndsTheRunAsTimedOut) {
  calibrate.run_for = 10s;
  // A tenth of a nanosecond is less than one tick of a nanosecond clock, yet it is positive and
  // must be accepted. The run then ends as a timeout, not as a bad argument and not as a run
  // without a limit.
  const auto o = options(1e-10);
  ToviGloveCalibrationResult r{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tovi_glove_calibrate(dev, &o, nullptr, nullptr, &r), TOVI_ERR_TIMEOUT);
  EXPECT_EQ(last_error(), "calibrate timed out");
  // The script would run for 10 s, so returning within 5 s shows that the timeout stopped the run
  // and did not merely rename its result.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r.calibrated_urdf, nullptr);
}

TEST_F(CalibrationExports, TryFinishReportsRunningThenTakesTheResultOnce) {
  // Long enough for the first try_finish below to find the run still going, and short enough to
  // end well inside the 5 s poll.
  calibrate.run_for = 300ms;
  const auto o = options(30);
  ToviGloveCalibrationSession* session = nullptr;
  ASSERT_EQ(tovi_glove_calibration_start(dev, &o, nullptr, nullptr, &session), TOVI_OK) << last_error();
  ToviGloveCalibrationResult r;
  // A pattern no real result would start with, so a write to the record while the run is still
  // going shows in its first byte. The 7 in finished serves the same end, being neither of the two
  // values the call reports.
  std::memset(&r, 0x5A, sizeof r);
  uint8_t finished = 7;
  ASSERT_EQ(tovi_glove_calibration_try_finish(session, &finished, &r), TOVI_OK);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&r)[0], 0x5A) << "the result is untouched while running";
  // The poll that sees finished as 1 also takes the result. The condition has to be true at that
  // very call, because one more would be refused as already consumed.
  ASSERT_TRUE(tovi_testing::eventually([&] {
    return tovi_glove_calibration_try_finish(session, &finished, &r) == TOVI_OK && finished == 1;
  }, 5s));
  EXPECT_EQ(r.poses_collected, 2u);
  ASSERT_EQ(r.frames_per_pose_count, 2u);
  // The summary named "b" first; the result lists the poses sorted by name.
  EXPECT_STREQ(r.frames_per_pose[0].pose_name, "a");
  EXPECT_EQ(r.frames_per_pose[0].frames, 5u);
  EXPECT_STREQ(r.frames_per_pose[1].pose_name, "b");
  EXPECT_EQ(r.frames_per_pose[1].frames, 3u);
  EXPECT_EQ(r.handedness, TOVI_HANDEDNESS_RIGHT);
  EXPECT_STREQ(r.calibrated_urdf, "<robot/>");
  EXPECT_STREQ(r.sdk_user.user_id, "u1");
  EXPECT_EQ(r.sdk_user.description, nullptr);
  EXPECT_EQ(r.sdk_user.external_id, nullptr);

  // Another marker value: a refused call must leave finished alone, so it still reads 9
  // afterwards.
  finished = 9;
  EXPECT_EQ(tovi_glove_calibration_try_finish(session, &finished, &r), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "calibration result already consumed");
  EXPECT_EQ(finished, 9);
  // Waiting and polling share one result, so taking it through either closes both.
  EXPECT_EQ(tovi_glove_calibration_wait(session, &r), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "calibration result already consumed");
  EXPECT_EQ(tovi_glove_calibration_cancel(session), TOVI_OK) << "a cancel after the end changes nothing";
  EXPECT_EQ(tovi_glove_calibration_cancel(session), TOVI_OK);
  tovi_glove_calibration_session_free(session);
  // Freed after the session on purpose: the result must own its array and strings and not borrow
  // them from the session.
  tovi_glove_calibration_result_free(&r);
  EXPECT_EQ(r.frames_per_pose, nullptr);
  EXPECT_EQ(r.calibrated_urdf, nullptr);
  EXPECT_EQ(r.sdk_user.user_id, nullptr);
  // The first free set the pointers to null, so a second one on the same record finds nothing to
  // release.
  tovi_glove_calibration_result_free(&r);
  EXPECT_EQ(r.poses_collected, 2u) << "plain values stay";
}

TEST_F(CalibrationExports, ConstraintsAreSkippedOnlyWhenAsked) {
  const ToviGloveCalibrationOptions zero = options(30, 0), one = options(30, 1), two = options(30, 2);
  // NULL options and a zero flag send no parameter at all, rather than one that says false. The
  // value 2 stands for a nonzero byte other than 1 and must arrive as true.
  const struct {
    const ToviGloveCalibrationOptions* options;
    bool sent;
  } cases[] = {{nullptr, false}, {&zero, false}, {&one, true}, {&two, true}};
  for (const auto& c : cases) {
    ToviGloveCalibrationResult r{};
    ASSERT_EQ(tovi_glove_calibrate(dev, c.options, nullptr, nullptr, &r), TOVI_OK) << last_error();
    tovi_glove_calibration_result_free(&r);
    std::lock_guard lk(calibrate.mu);
    EXPECT_EQ(calibrate.had_skip_param, c.sent);
    EXPECT_EQ(calibrate.skip_constraints, c.sent ? std::optional<bool>(true) : std::nullopt);
    // The procedure overwrites had_skip_param in each run but sets this one only when the
    // parameter came. Without the reset, a later case that sends nothing could see the value of an
    // earlier one.
    calibrate.skip_constraints.reset();
  }
}

TEST_F(CalibrationExports, RunFailuresReachTheTakerWithTheirStatus) {
  // The text is the expected beginning of the message. For the cut-off JSON it stops after
  // "Internal error: ", so the parser's own wording stays out of the test.
  const struct {
    std::optional<std::string> payload;
    ToviStatus status;
    std::string text;
  } cases[] = {
      {std::nullopt, TOVI_ERR_INTERNAL, "calibrate returned no data"},
      {summary_json(R"({"a":1})", "Left"), TOVI_ERR_INTERNAL,
       "Internal error: calibrate returned unknown handedness \"Left\""},
      {"[1,2", TOVI_ERR_INTERNAL, "Internal error: "},
  };
  for (const auto& c : cases) {
    calibrate.payload = c.payload;
    ToviGloveCalibrationResult r{};
    EXPECT_EQ(tovi_glove_calibrate(dev, nullptr, nullptr, nullptr, &r), c.status);
    // rfind with position 0 can match only at the start of the string, so a result of 0 means that
    // the message begins with the text.
    EXPECT_EQ(last_error().rfind(c.text, 0), 0u) << last_error();
    EXPECT_EQ(r.calibrated_urdf, nullptr);
  }
}

// A callback that tries the refused calls from inside, then cancels the run.
struct InsideCallback {
  ToviGloveCalibrationSession* session = nullptr;
  std::atomic<int> calls{0};
  std::vector<std::pair<ToviStatus, std::string>> seen;
  static void on_progress(const ToviGloveCalibrationProgress* p, void* ud) {
    auto* self = static_cast<InsideCallback*>(ud);
    // Only the first callback makes the calls below; later ones just count. The vector is
    // therefore written once and needs no lock, as the test reads it after the run has ended.
    if (self->calls.fetch_add(1) != 0) return;
    EXPECT_EQ(p->state, TOVI_GLOVE_CALIBRATION_STATE_COLLECTING);
    ToviGloveCalibrationResult r{};
    uint8_t finished = 0;
    ToviStatus st = tovi_glove_calibration_wait(self->session, &r);
    // The error text is copied at once after each call, before the next call can replace it.
    self->seen.emplace_back(st, last_error());
    st = tovi_glove_calibration_try_finish(self->session, &finished, &r);
    self->seen.emplace_back(st, last_error());
    tovi_glove_calibration_session_free(self->session);
    // The free returns nothing, so TOVI_OK is only a filler here, and the test looks at the text
    // alone for this entry.
    self->seen.emplace_back(TOVI_OK, last_error());
    // The one call that is allowed from inside. It also ends the run, since the script streams
    // until it is cancelled.
    self->seen.emplace_back(tovi_glove_calibration_cancel(self->session), "");
  }
};

TEST_F(CalibrationExports, FromItsOwnCallbackASessionCanOnlyBeCancelled) {
  calibrate.period = 5ms;
  const auto o = options(30);
  InsideCallback cb;
  ASSERT_EQ(tovi_glove_calibration_start(dev, &o, InsideCallback::on_progress, &cb, &cb.session), TOVI_OK);
  ToviGloveCalibrationResult r{};
  // A status of TOVI_ERR_CANCELLED, and not a refusal, proves two things: the cancel from the
  // callback took effect, and the refused free left the session alive to be waited on and freed by
  // the host.
  EXPECT_EQ(tovi_glove_calibration_wait(cb.session, &r), TOVI_ERR_CANCELLED) << "the session stayed usable";
  EXPECT_NE(last_error().find("Calibration cancelled by user"), std::string::npos) << last_error();
  ASSERT_EQ(cb.seen.size(), 4u);
  EXPECT_EQ(cb.seen[0], std::make_pair(TOVI_ERR_INVALID_ARG,
                                       std::string("tovi_glove_calibration_wait must not be called from its callback")));
  EXPECT_EQ(cb.seen[1], std::make_pair(TOVI_ERR_INVALID_ARG,
                                       std::string("tovi_glove_calibration_try_finish must not be called from its callback")));
  EXPECT_EQ(cb.seen[2].second, "tovi_glove_calibration_session_free must not be called from its callback");
  EXPECT_EQ(cb.seen[3].first, TOVI_OK);
  tovi_glove_calibration_session_free(cb.session);
}

// Counts callbacks, slowly, and those that came after the session was freed.
struct Counting {
  std::atomic<int> calls{0}, after_free{0};
  std::atomic<bool> freed{false};
  static void on_progress(const ToviGloveCalibrationProgress*, void* ud) {
    auto* self = static_cast<Counting*>(ud);
    // The flag is read before and after the 20 ms sleep. The first read catches a callback that
    // starts after the free returned; the second catches one that started earlier and was still
    // running when it returned.
    if (self->freed.load()) self->after_free.fetch_add(1);
    self->calls.fetch_add(1);
    std::this_thread::sleep_for(20ms);
    if (self->freed.load()) self->after_free.fetch_add(1);
  }
};

TEST_F(CalibrationExports, NoCallbackRunsAfterSessionFreeReturns) {
  calibrate.period = 1ms;
  calibrate.records_after_stop = 3;  // the procedure goes on a little after the stop
  const auto o = options(30);
  Counting cb;
  ToviGloveCalibrationSession* session = nullptr;
  ASSERT_EQ(tovi_glove_calibration_start(dev, &o, Counting::on_progress, &cb, &session), TOVI_OK);
  // Waiting for three calls makes sure the free meets a running stream and not a run that has yet
  // to report.
  ASSERT_TRUE(tovi_testing::eventually([&] { return cb.calls.load() >= 3; }, 5s));
  tovi_glove_calibration_session_free(session);
  cb.freed = true;
  // The stop was asked for and the worker joined: the procedure ended before the free returned.
  EXPECT_EQ(calibrate.ended.load(), 1);
  // More than twice the length of one callback, so a late one has time to start and to reach its
  // second check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cb.after_free.load(), 0);
  // Linux keeps 15 characters of a thread name, and this is exactly 15, so it matches a worker
  // whose longer name was cut there. The count is polled because a thread can stay listed for a
  // moment after it has ended.
  EXPECT_TRUE(tovi_testing::eventually([] { return tovi_testing::threads_named("tovi-glove-cali") == 0; }, 2s));
}

TEST_F(CalibrationExports, ACancelBeforeTheRunBeginsStopsItFromTheStart) {
  calibrate.run_for = 10s;
  const auto o = options(30);
  ToviGloveCalibrationSession* session = nullptr;
  ASSERT_EQ(tovi_glove_calibration_start(dev, &o, nullptr, nullptr, &session), TOVI_OK);
  // Sent straight after the start, so it may land before the worker reaches the procedure or just
  // after. Both must end as cancelled, long before the script's 10 s are over.
  EXPECT_EQ(tovi_glove_calibration_cancel(session), TOVI_OK);
  ToviGloveCalibrationResult r{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tovi_glove_calibration_wait(session, &r), TOVI_ERR_CANCELLED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  tovi_glove_calibration_session_free(session);
}

// ---- the summary reader and the progress builder -------------------------------------------

TEST(CalibrationSummary, ReadsObjectsAndArraysAndRefusesWhatIsNotASummary) {
  // The array form gives the fields by position. A user has six of them here, with no place for
  // external_id, so that one must come out as absent.
  const std::string array_user = R"(["u2","Bo",null,true,"c","u"])";
  // 4294967295 is the largest 32-bit count and passes, one more is refused. The side le\"ft is
  // JSON for a name with a quote in it, and the message escapes the quote again. A user array of
  // five is one short, and an is_default of 1 is a number where a boolean belongs.
  const struct {
    std::string json;
    bool ok;
    std::string error;  // a part of the refusal
  } cases[] = {
      {summary_json(), true, ""},
      {R"([3,{"x":1},"left","<r/>",)" + array_user + "]", true, ""},
      {summary_json(R"({"a":4294967295})"), true, ""},
      {summary_json(R"({"a":4294967296})"), false, "Internal error: "},
      {summary_json("{}", "Left"), false, "calibrate returned unknown handedness \"Left\""},
      {summary_json("{}", R"(le\"ft)"), false, "calibrate returned unknown handedness \"le\\\"ft\""},
      {R"({"poses_collected":1,"poses_collected":2,"frames_per_pose":{},"handedness":"left","calibrated_urdf":"",)"
       R"("sdk_user":)" + kUser + "}",
       false, "duplicate field `poses_collected`"},
      {R"({"poses_collected":1,"frames_per_pose":{},"handedness":"left","calibrated_urdf":""})", false,
       "missing field `sdk_user`"},
      {summary_json() + " x", false, "Internal error: "},
      {R"({"poses_collected":1,"frames_per_pose":{},"handedness":"left","calibrated_urdf":"",)"
       R"("sdk_user":{"user_id":"u","display_name":"d","is_default":1,"created_at":"c","updated_at":"u"}})",
       false, "Internal error: "},
      {R"([1,{},"left","",["u","d",null,true,"c"]])", false, "Internal error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = tovi_sdk_c::parse_calibration_summary(bytes(c.json));
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().to_string());
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string().rfind("Internal error: ", 0), 0u);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  auto first = tovi_sdk_c::parse_calibration_summary(bytes(summary_json()));
  ASSERT_TRUE(first);
  // Copied into a vector of pairs so that the comparison covers the order as well as the contents:
  // "a" must come before "b" although the JSON has them the other way round.
  EXPECT_EQ((std::vector<std::pair<std::string, std::uint32_t>>(first->frames_per_pose.begin(),
                                                                first->frames_per_pose.end())),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 5}, {"b", 3}}));
  auto arr = tovi_sdk_c::parse_calibration_summary(bytes(R"([3,{"x":1},"left","<r/>",)" + array_user + "]"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->handedness, TOVI_HANDEDNESS_LEFT);
  EXPECT_EQ(arr->sdk_user.external_id, std::nullopt);
  EXPECT_TRUE(arr->sdk_user.is_default);
}

TEST(CalibrationSummary, AConversionThatFailsLeavesTheRecordAlone) {
  auto s = tovi_sdk_c::parse_calibration_summary(bytes(summary_json()));
  ASSERT_TRUE(s);
  // The explicit length of 3 keeps the NUL inside the name; built from the literal alone, the
  // string would end after "c". The name sorts behind "a" and "b", so two good poses stand ahead
  // of the one that cannot become a C string.
  s->frames_per_pose.emplace(std::string("c\0d", 3), 1);
  ToviGloveCalibrationResult r;
  std::memset(&r, 0, sizeof r);
  EXPECT_EQ(tovi_sdk_c::convert_calibration_result(*s, &r), TOVI_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "calibration field 'pose_name' contains NUL byte");
  // Although good fields and poses were there to convert, no pointer may be left in the record
  // when the conversion fails.
  EXPECT_EQ(r.calibrated_urdf, nullptr);
  EXPECT_EQ(r.frames_per_pose, nullptr);
  // With the bad pose name gone, the next failure can come only from the URDF text.
  s->frames_per_pose.clear();
  s->calibrated_urdf = std::string("a\0b", 3);
  EXPECT_EQ(tovi_sdk_c::convert_calibration_result(*s, &r), TOVI_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "calibration field 'calibrated_urdf' contains NUL byte");
  s->calibrated_urdf = "ok";
  ASSERT_EQ(tovi_sdk_c::convert_calibration_result(*s, &r), TOVI_OK);
  EXPECT_EQ(r.frames_per_pose, nullptr) << "no poses, no array";
  EXPECT_EQ(r.frames_per_pose_count, 0u);
  tovi_glove_calibration_result_free(&r);
}

// Sets no state and no step fields, so the tests using it also see what a record holds when those
// keys are missing.
ExecuteFeedback with_metrics(std::string metrics) {
  return ExecuteFeedback("calibrate").with_str("diag_metrics_json", metrics);
}

TEST(CalibrationProgress, MetricsAndHintsFollowTheirKeys) {
  // Errors of 0.0001 and 0.00011 lie on either side of the hint limit: the first is not above it,
  // so "no" is dropped, while the second lets "bend more" through. The third entry has a large
  // error but an empty hint. The last is a bare number, yet it still takes a place, which makes
  // four metrics.
  const auto rec = tovi_sdk_c::build_calibration_progress(with_metrics(
      R"([{"label":"spread","value":"wide","error":0.0001,"hint":"no"},)"
      R"({"label":"curl","error":0.00011,"hint":"bend more","unit":5},)"
      R"({"error":1.0,"hint":""},7])"));
  ASSERT_TRUE(rec);
  // A reference into the object that rec holds, so it and the strings it points to are good only
  // while rec lives.
  const auto& p = (*rec)->record;
  EXPECT_EQ(p.state, TOVI_GLOVE_CALIBRATION_STATE_UNKNOWN);
  EXPECT_EQ(p.progress, 0.0);
  EXPECT_EQ(p.has_step_name, 0);
  EXPECT_EQ(p.step_name, nullptr);
  ASSERT_EQ(p.metrics_count, 4u);
  EXPECT_EQ(p.metrics[0].has_label, 1);
  EXPECT_STREQ(p.metrics[0].label, "spread");
  EXPECT_EQ(p.metrics[0].has_value, 1);
  EXPECT_EQ(p.metrics[0].value, 0.0) << "a text where a number belongs";
  // The key was there, so the flag is 1, but a number has no text to point to. A caller has to
  // check the pointer as well as the flag.
  EXPECT_EQ(p.metrics[1].has_unit, 1);
  EXPECT_EQ(p.metrics[1].unit, nullptr);
  const ToviGloveCalibrationMetric& not_object = p.metrics[3];
  // The sum is 0 only if none of the four flags is set.
  EXPECT_EQ(not_object.has_label + not_object.has_value + not_object.has_error + not_object.has_hint, 0);
  ASSERT_EQ(p.hints_count, 1u) << "0.0001 is not above the limit, an empty hint never counts";
  EXPECT_STREQ(p.hints[0], "bend more");

  // One object where an array belongs gives a record without metrics, not an error.
  const auto object = tovi_sdk_c::build_calibration_progress(with_metrics(R"({"label":"x"})"));
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)->record.metrics, nullptr);
  EXPECT_EQ((*object)->record.metrics_count, 0u);
  EXPECT_EQ((*object)->record.hints, nullptr);
}

TEST(CalibrationProgress, FieldsArePresentOnlyWithTheirType) {
  const auto rec = tovi_sdk_c::build_calibration_progress(ExecuteFeedback("calibrate")
                                                              .with_str("state", "collecting")
                                                              .with_u32("step_index", 2)
                                                              .with_f32("collect_elapsed", 1.0f)
                                                              .with_f32("collect_target", 4.0f)
                                                              .with_bool("variance_ok", true)
                                                              .with_str("frames_collected", "many")
                                                              .with_str("step_name", "fist"));
  ASSERT_TRUE(rec);
  const auto& p = (*rec)->record;
  EXPECT_EQ(p.state, TOVI_GLOVE_CALIBRATION_STATE_COLLECTING);
  // The collected time over its target: 1.0 / 4.0 = 0.25. Both values are exact in binary, so a
  // plain comparison is enough.
  EXPECT_EQ(p.progress, 0.25);
  EXPECT_EQ(p.has_step_index, 1);
  EXPECT_EQ(p.step_index, 2u);
  EXPECT_EQ(p.has_step_total, 0);
  EXPECT_EQ(p.has_collect_elapsed, 1);
  EXPECT_EQ(p.collect_target, 4.0);
  EXPECT_EQ(p.has_variance_ok, 1);
  EXPECT_EQ(p.variance_ok, 1);
  EXPECT_EQ(p.has_frames_collected, 0) << "a text is no count";
  EXPECT_STREQ(p.step_name, "fist");

  const auto nul = tovi_sdk_c::build_calibration_progress(
      ExecuteFeedback("calibrate").with_str("step_name", std::string_view("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), TOVI_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "calibration field 'step_name' contains NUL byte");
  // The JSON text itself has no NUL byte; the escape turns into one when the string is decoded.
  // The check therefore has to look at the decoded hint and not at the raw payload.
  const auto nul_hint = tovi_sdk_c::build_calibration_progress(with_metrics("[{\"error\":1,\"hint\":\"a\\u0000b\"}]"));
  ASSERT_FALSE(nul_hint);
  EXPECT_EQ(last_error(), "calibration field 'hint' contains NUL byte");
}

// ---- the tactile calibration ---------------------------------------------------------------

ToviTactileCalibrationOptions tactile_options() {
  // A set of options that passes all the checks, with the sensitivity left unset by the zero
  // initialisation. A case that spoils one field can then be refused for that field alone.
  ToviTactileCalibrationOptions o{};
  o.seconds_per_pose = 2.0f;
  o.epochs = 3;
  o.install = 1;
  o.timeout_s = 30;
  return o;
}

TEST_F(CalibrationExports, TactileArgumentsAreCheckedInOrderWithTheSummaryZeroed) {
  const float fnan = std::nanf(""), finf = std::numeric_limits<float>::infinity();
  const double dnan = std::nan("");
  struct Case {
    // A plain function pointer, which only a lambda without captures converts to. The not-a-number
    // and infinite values therefore reach the edits through the two statics below, which a lambda
    // can use without capturing them.
    void (*edit)(ToviTactileCalibrationOptions&);
    const char* text;  // empty: accepted
  };
  static float f_arg;
  static double d_arg;
  // 1e-45f rounds to the smallest float above zero and so counts as positive. In the last row
  // has_sensitivity is 2: only a 1 marks the value as set, so the bad number beside it is neither
  // checked nor sent.
  const Case cases[] = {
      {[](ToviTactileCalibrationOptions& o) { o.seconds_per_pose = 0; }, "seconds_per_pose must be positive and finite"},
      {[](ToviTactileCalibrationOptions& o) { o.seconds_per_pose = -1; }, "seconds_per_pose must be positive and finite"},
      {[](ToviTactileCalibrationOptions& o) { o.seconds_per_pose = f_arg; }, "seconds_per_pose must be positive and finite"},
      {[](ToviTactileCalibrationOptions& o) { o.seconds_per_pose = 1e-45f; }, ""},
      {[](ToviTactileCalibrationOptions& o) { o.epochs = 0; }, "epochs must be >= 1"},
      {[](ToviTactileCalibrationOptions& o) { o.timeout_s = d_arg; }, "timeout_s must be positive and finite"},
      {[](ToviTactileCalibrationOptions& o) { o.timeout_s = -0.0; }, "timeout_s must be positive and finite"},
      {[](ToviTactileCalibrationOptions& o) { o.has_sensitivity = 1, o.sensitivity = 0; }, "sensitivity must be positive and finite"},
      {[](ToviTactileCalibrationOptions& o) { o.has_sensitivity = 2, o.sensitivity = d_arg; }, ""},
  };
  // The table is run twice, with f_arg and d_arg holding not-a-number first and infinity second.
  // The rows that use neither simply repeat.
  for (float bad_f : {fnan, finf}) {
    f_arg = bad_f;
    d_arg = static_cast<double>(bad_f);
    for (const auto& c : cases) {
      auto o = tactile_options();
      c.edit(o);
      ToviTactileCalibrationSummary s;
      // Filled with a pattern so that the comparison with a zeroed record shows the refused call
      // cleared it, padding included, and did not just leave it alone.
      std::memset(&s, 0x5A, sizeof s);
      const ToviStatus st = tovi_glove_calibrate_tactile_blocking(dev, &o, nullptr, &s);
      if (*c.text == '\0') {
        EXPECT_EQ(st, TOVI_OK) << last_error();
        tovi_tactile_calibration_summary_free(&s);
        continue;
      }
      EXPECT_EQ(st, TOVI_ERR_INVALID_ARG);
      EXPECT_EQ(last_error(), std::string("tovi_glove_calibrate_tactile_blocking: ") + c.text);
      ToviTactileCalibrationSummary zero;
      std::memset(&zero, 0, sizeof zero);
      EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
    }
  }
  (void)dnan;
  // Held to the end of the test, so the calls below must be refused before the procedure starts,
  // because the procedure takes this same mutex first.
  std::lock_guard lk(tactile.mu);
  // The names gathered from all the accepted runs of both passes, so a sensitivity sent by a
  // single one of them would show.
  EXPECT_EQ(std::count(tactile.param_names.begin(), tactile.param_names.end(), "sensitivity"), 0)
      << "has_sensitivity 2 sends none";
  ToviTactileCalibrationSummary s;
  EXPECT_EQ(tovi_glove_calibrate_tactile_blocking(dev, nullptr, nullptr, &s), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_glove_calibrate_tactile_blocking: NULL options");
  auto huge = tactile_options();
  huge.timeout_s = 1e300;  // finite, but no duration holds it
  // The glove session turns the same 1e300 down as an invalid argument; this call reports it as an
  // internal error with a general text.
  EXPECT_EQ(tovi_glove_calibrate_tactile_blocking(dev, &huge, nullptr, &s), TOVI_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "tovi_glove_calibrate_tactile_blocking: operation failed due to an internal error");
}

TEST_F(CalibrationExports, TactileRunGivesItsSummaryAndSendsTheSensitivityWhenAsked) {
  auto o = tactile_options();
  o.has_sensitivity = 1;
  o.sensitivity = 1.75;
  ToviTactileCalibrationSummary s;
  ASSERT_EQ(tovi_glove_calibrate_tactile_blocking(dev, &o, nullptr, &s), TOVI_OK) << last_error();
  // Read without the lock: the blocking call has returned, so the procedure is done writing.
  EXPECT_EQ(tactile.sensitivity, std::optional<double>(1.75));
  EXPECT_EQ(s.poses_collected, 4u);
  EXPECT_EQ(s.epochs, 3u);
  // 0.25 and 6.25 have exact float values, so nothing is lost between the JSON number and the
  // float field, and equality can be tested directly.
  EXPECT_EQ(s.best_val_loss, 0.25f);
  EXPECT_EQ(s.alive_taxels, 120u);
  EXPECT_EQ(s.dead_pct, 6.25f);
  EXPECT_EQ(s.installed, 1);
  EXPECT_STREQ(s.model_dir, "/m");
  EXPECT_EQ(s.has_verified_alive_taxels, 0);
  ASSERT_EQ(s.frames_per_pose_len, 2u);
  EXPECT_STREQ(s.frames_per_pose[0].pose, "a");
  EXPECT_EQ(s.frames_per_pose[0].frames, 2u);
  EXPECT_STREQ(s.frames_per_pose[1].pose, "b");
  tovi_tactile_calibration_summary_free(&s);
  EXPECT_EQ(s.frames_per_pose, nullptr);
  EXPECT_EQ(s.model_dir, nullptr);
  tovi_tactile_calibration_summary_free(&s);
}

// The C callbacks are plain functions, so each finds its host through the user data pointer that
// callbacks() fills with this.
struct TactileHost {
  std::atomic<int> progress_calls{0}, review_calls{0};
  // Returned from every progress call. Zero lets the run go on; the test that answers 1 expects
  // the run to be cancelled.
  int32_t progress_answer = 0;
  std::vector<int32_t> review_answers;  // in order; then 0
  std::vector<std::string> review_names;
  std::vector<std::vector<std::string>> warnings;
  static int32_t on_progress(const ToviTactileCalibrationProgress* p, void* ud) {
    auto* h = static_cast<TactileHost*>(ud);
    h->progress_calls.fetch_add(1);
    EXPECT_EQ(p->state, 0);
    EXPECT_STREQ(p->state_text, "collect");
    return h->progress_answer;
  }
  static int32_t on_review(const ToviTactilePoseReview* r, void* ud) {
    auto* h = static_cast<TactileHost*>(ud);
    const int n = h->review_calls.fetch_add(1);
    // A missing step name arrives as a null pointer, from which a std::string must not be built,
    // so it is noted as empty text.
    h->review_names.push_back(r->step_name != nullptr ? r->step_name : "");
    // Copied into strings of its own, so the checks made after the run do not lean on the review
    // record's memory.
    std::vector<std::string> w;
    for (uint64_t i = 0; i < r->warnings_len; ++i) w.push_back(r->warnings[i]);
    h->warnings.push_back(w);
    // Once the scripted answers run out it says 0, which keeps the pose and lets the run go on.
    return static_cast<std::size_t>(n) < h->review_answers.size() ? h->review_answers[n] : 0;
  }
  // The struct holds the address of this host, so the host has to outlive the blocking call it is
  // passed to.
  ToviTactileCalibrationCallbacks callbacks() {
    return ToviTactileCalibrationCallbacks{on_progress, this, on_review, this};
  }
};

TEST_F(CalibrationExports, TactileProgressThatAsksToStopCancelsTheRun) {
  tactile.records = {ExecuteFeedback("calibrate_tactile").with_str("state", "collect").with_u32("step_index", 1)};
  // Ten seconds of waiting, so the run can end early only because the progress answer stopped it.
  tactile.run_for = 10s;
  TactileHost host;
  host.progress_answer = 1;
  const auto cb = host.callbacks();
  const auto o = tactile_options();
  ToviTactileCalibrationSummary s;
  EXPECT_EQ(tovi_glove_calibrate_tactile_blocking(dev, &o, &cb, &s), TOVI_ERR_CANCELLED);
  EXPECT_NE(last_error().find("calibrate_tactile cancelled"), std::string::npos) << last_error();
  EXPECT_EQ(host.progress_calls.load(), 1);
  EXPECT_EQ(tactile.ended.load(), 1) << "the call returned after the procedure";
}

TEST_F(CalibrationExports, TactilePoseDecisionsRetryOrAbort) {
  const PoseReviewRequest ready{"pose_ready", R"({"step_index":1,"step_total":4,"step_name":"claw_curl"})"};
  const PoseReviewRequest review{"pose_review",
                                 R"({"step_name":"claw_curl","paired_frames":40,"warnings":["low",3,"weak"]})"};
  // Together with the answers below this makes three prompts. The number 3 among the warnings is
  // not text and is skipped, which leaves "low" and "weak".
  tactile.reviews = {ready, review};
  {
    TactileHost host;
    host.review_answers = {0, 1, 0};  // ready: collect; review: again, then keep
    const auto cb = host.callbacks();
    const auto o = tactile_options();
    ToviTactileCalibrationSummary s;
    ASSERT_EQ(tovi_glove_calibrate_tactile_blocking(dev, &o, &cb, &s), TOVI_OK) << last_error();
    tovi_tactile_calibration_summary_free(&s);
    // Released at the end of this block, before the second run starts, since the procedure needs
    // the same mutex.
    std::lock_guard lk(tactile.mu);
    EXPECT_EQ(tactile.asked, (std::vector<std::string>{"pose_ready", "pose_review", "pose_review"}));
    EXPECT_EQ(host.warnings[1], (std::vector<std::string>{"low", "weak"}));
    EXPECT_TRUE(host.warnings[0].empty());
  }
  tactile.asked.clear();
  {
    TactileHost host;
    // Neither keep nor retry, so it must count as an abort. The first prompt is then also the
    // last, hence the single review call expected below.
    host.review_answers = {7};
    const auto cb = host.callbacks();
    const auto o = tactile_options();
    ToviTactileCalibrationSummary s;
    EXPECT_EQ(tovi_glove_calibrate_tactile_blocking(dev, &o, &cb, &s), TOVI_ERR_CANCELLED);
    EXPECT_NE(last_error().find("calibrate_tactile aborted by user"), std::string::npos) << last_error();
    EXPECT_EQ(host.review_calls.load(), 1);
  }
}

TEST_F(CalibrationExports, TactileSuccessAfterTheDeadlineStillGivesTheSummary) {
  // Four times the 0.1 s limit set below, so the deadline has passed by the time the procedure
  // finishes.
  tactile.run_for = 400ms;
  tactile.ignore_cancel = true;  // installing: it finishes although asked to stop
  auto o = tactile_options();
  o.timeout_s = 0.1;
  ToviTactileCalibrationSummary s;
  ASSERT_EQ(tovi_glove_calibrate_tactile_blocking(dev, &o, nullptr, &s), TOVI_OK) << last_error();
  EXPECT_EQ(s.installed, 1);
  EXPECT_STREQ(s.model_dir, "/m");
  tovi_tactile_calibration_summary_free(&s);

  // The same late ending, now with a failure: past the deadline the caller is told of the timeout
  // and not of the procedure's own error.
  tactile.fail = true;
  EXPECT_EQ(tovi_glove_calibrate_tactile_blocking(dev, &o, nullptr, &s), TOVI_ERR_TIMEOUT);
  EXPECT_EQ(last_error(), "Operation timeout - device not responding");
  // Now the procedure obeys the stop. It ends through its cancelled branch, yet the status must
  // still be the timeout, because the deadline and not the host ended the run.
  tactile.ignore_cancel = false;
  tactile.run_for = 10s;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tovi_glove_calibrate_tactile_blocking(dev, &o, nullptr, &s), TOVI_ERR_TIMEOUT)
      << "a run stopped by the limit";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // No wait and a wide limit, so this failure comes in time and keeps its own text.
  tactile.run_for = 0ms;
  o.timeout_s = 30;
  EXPECT_EQ(tovi_glove_calibrate_tactile_blocking(dev, &o, nullptr, &s), TOVI_ERR_INTERNAL)
      << "a failure before the limit is its own";
  EXPECT_EQ(last_error(), "Internal error: training diverged");
}

// ---- many rounds of ending a run while its callbacks come --------------------------------------

// Rounds of a close test: up to 10,000, or as many as fit in about 20 s (a sanitizer build is
// slow), spread over 8 threads; the rounds done are reported.
struct CloseRounds {
  static constexpr int kRounds = 10000;
  static constexpr int kThreads = 8;
  static constexpr auto kBudget = 20s;
  // Runs round(i) for i = 0, 1, ... on the threads until every round is done or the time is up;
  // returns the number of rounds done.
  static int run(const std::function<void(int)>& round) {
    // The end time is fixed once, before the threads start, so all of them share the same 20 s.
    const auto until = std::chrono::steady_clock::now() + kBudget;
    std::atomic<int> next{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Each index is handed to one thread. The clock is read before a round begins and not
        // during it, so a round that has started is carried through and the total time can go
        // somewhat over the budget.
        for (int i = next.fetch_add(1); i < kRounds && std::chrono::steady_clock::now() < until; i = next.fetch_add(1)) {
          round(i);
          done.fetch_add(1);
        }
      });
    }
    // The threads use next, done and until by reference, so they must be joined before this
    // function returns.
    for (auto& t : threads) t.join();
    ::testing::Test::RecordProperty("rounds", done.load());
    std::printf("rounds done: %d of %d\n", done.load(), kRounds);
    return done.load();
  }
};

// One glove calibration session whose progress keeps coming until it is cancelled: cancelled
// from its own callback (then freed by the host), or freed by the host while callbacks come.
struct ProgressRound {
  // Holds the session for the callback that is to cancel it. It is filled after the start has
  // returned, so earlier callbacks find null and only count.
  std::atomic<ToviGloveCalibrationSession*> self{nullptr};  // set for the rounds that cancel inside
  std::atomic<bool> cancelled_inside{false};
  std::atomic<bool> freed{false};
  std::atomic<int> calls{0}, after_free{0};
  static void on_progress(const ToviGloveCalibrationProgress*, void* ud) {
    auto* r = static_cast<ProgressRound*>(ud);
    if (r->freed.load()) r->after_free.fetch_add(1);
    r->calls.fetch_add(1);
    // The exchange hands the pointer to one callback and leaves null for the rest, so a round is
    // cancelled from inside once.
    if (ToviGloveCalibrationSession* s = r->self.exchange(nullptr)) {
      if (tovi_glove_calibration_cancel(s) == TOVI_OK) r->cancelled_inside.store(true);
    }
  }
};

TEST_F(CalibrationExports, ManyRoundsGiveNoProgressCallbackAfterSessionFreeReturns) {
  calibrate.period = 1ms;
  calibrate.records_after_stop = 3;  // the procedure goes on reporting a little after the stop
  const auto o = options(30);
  // Made before the first round and kept past the last check, so a callback that came too late
  // would write to live memory and be counted. The pointers are needed because a struct of atomics
  // cannot be moved inside a vector.
  std::vector<std::unique_ptr<ProgressRound>> rounds(CloseRounds::kRounds);
  for (auto& r : rounds) r = std::make_unique<ProgressRound>();
  std::atomic<int> failures{0};
  const int done = CloseRounds::run([&](int i) {
    ProgressRound& r = *rounds[i];
    ToviGloveCalibrationSession* session = nullptr;
    if (tovi_glove_calibration_start(dev, &o, ProgressRound::on_progress, &r, &session) != TOVI_OK) {
      // Counted here and checked once the threads are joined; the round ends early because there
      // is no session to free.
      failures.fetch_add(1);
      return;
    }
    // Even rounds hand the session to a callback and free it after the cancel from inside. Odd
    // rounds wait for one callback and then free it while the stream is still coming, so there the
    // free itself has to stop the run.
    if (i % 2 == 0) {
      r.self.store(session);
      while (!r.cancelled_inside.load()) std::this_thread::yield();
    } else {
      while (r.calls.load() == 0) std::this_thread::yield();
    }
    tovi_glove_calibration_session_free(session);
    // Set only after the free has returned: callbacks that run during the free are allowed and
    // must not be counted as late.
    r.freed.store(true);
  });
  EXPECT_GT(done, 0);
  EXPECT_EQ(failures.load(), 0);
  // No worker outlives its round: each free joined its worker (left to end by themselves, they
  // pile up in the thousands while the procedures wind down).
  EXPECT_EQ(calibrate.ended.load(), calibrate.runs.load());
  EXPECT_TRUE(tovi_testing::eventually([] { return tovi_testing::threads_named("tovi-glove-cali") == 0; }, 2s))
      << tovi_testing::threads_named("tovi-glove-cali") << " calibration workers";
  std::this_thread::sleep_for(100ms);  // what would come late has had its time
  int after = 0;
  for (int i = 0; i < done; ++i) after += rounds[i]->after_free.load();
  EXPECT_EQ(after, 0) << "progress callbacks after tovi_glove_calibration_session_free returned";
}

// One tactile calibration whose callbacks end it: its progress callback asks to stop, its pose
// review aborts, or the deadline passes while progress keeps coming.
struct TactileRound {
  int how = 0;  // 0 progress stops, 1 review aborts, 2 deadline
  std::atomic<bool> returned{false};
  std::atomic<int> progress{0}, reviews{0}, after_return{0};
  static int32_t on_progress(const ToviTactileCalibrationProgress*, void* ud) {
    auto* r = static_cast<TactileRound*>(ud);
    if (r->returned.load()) r->after_return.fetch_add(1);
    r->progress.fetch_add(1);
    // A 1 asks to stop, and only the rounds of the first kind give it. In the others progress goes
    // on until the review or the deadline ends the run.
    return r->how == 0 ? 1 : 0;
  }
  static int32_t on_review(const ToviTactilePoseReview*, void* ud) {
    auto* r = static_cast<TactileRound*>(ud);
    if (r->returned.load()) r->after_return.fetch_add(1);
    r->reviews.fetch_add(1);
    // A 2 aborts the run at its first prompt, before a record has been sent. The other kinds keep
    // the pose and go on to the progress records.
    return r->how == 1 ? 2 : 0;
  }
};

TEST_F(CalibrationExports, ManyRoundsGiveNoTactileCallbackAfterTheCallReturns) {
  tactile.reviews = {{"pose_ready", R"({"step_index":1,"step_total":4,"step_name":"claw_curl"})"}};
  tactile.records = {ExecuteFeedback("calibrate_tactile").with_str("state", "collect").with_u32("step_index", 1)};
  // The stream runs until the token is cancelled, so a round of the third kind is still reporting
  // progress when its 5 ms limit passes.
  tactile.stream_period = 1ms;
  tactile.run_for = 10s;
  std::vector<std::unique_ptr<TactileRound>> rounds(CloseRounds::kRounds);
  for (auto& r : rounds) r = std::make_unique<TactileRound>();
  std::atomic<int> wrong{0};
  const int done = CloseRounds::run([&](int i) {
    TactileRound& r = *rounds[i];
    // Rounds 0, 1, 2 stop by progress, abort in the review and run into the deadline, then round 3
    // starts over. Neighbouring indexes run on different threads, so the three endings overlap on
    // one device.
    r.how = i % 3;
    auto o = tactile_options();
    if (r.how == 2) o.timeout_s = 0.005;
    const ToviTactileCalibrationCallbacks cb{TactileRound::on_progress, &r, TactileRound::on_review, &r};
    ToviTactileCalibrationSummary s;
    const ToviStatus st = tovi_glove_calibrate_tactile_blocking(dev, &o, &cb, &s);
    r.returned.store(true);
    const ToviStatus want = r.how == 2 ? TOVI_ERR_TIMEOUT : TOVI_ERR_CANCELLED;
    if (st != want) wrong.fetch_add(1);
    // No round should succeed, but one that did would own memory, which is released here while the
    // round is still counted as wrong.
    if (st == TOVI_OK) tovi_tactile_calibration_summary_free(&s);
  });
  EXPECT_GT(done, 0);
  EXPECT_EQ(wrong.load(), 0) << "rounds that did not end as their callback or deadline said";
  std::this_thread::sleep_for(100ms);
  int after = 0, progress_after_stop = 0;
  for (int i = 0; i < done; ++i) {
    after += rounds[i]->after_return.load();
    // A progress callback that asked to stop was the last one.
    if (rounds[i]->how == 0 && rounds[i]->progress.load() != 1) ++progress_after_stop;
  }
  EXPECT_EQ(after, 0) << "tactile callbacks after tovi_glove_calibrate_tactile_blocking returned";
  EXPECT_EQ(progress_after_stop, 0);
  // Stopped, aborted and timed-out runs each raise the count once, so equality means that no
  // procedure was left behind or run twice.
  EXPECT_EQ(tactile.ended.load(), done);
}

TEST(TactileSummary, FieldsAreReadInTheirOrderAndChecked) {
  // Supplies the fields up to dead_pct and leaves its value to the caller. The tail begins with
  // that number and may go on with further fields: with("50" + rest) makes a complete summary.
  const auto with = [](const std::string& tail) {
    return R"({"poses_collected":4,"epochs":3,"best_val_loss":0.5,"alive_taxels":9,"dead_pct":)" + tail + "}";
  };
  const std::string rest = R"(,"installed":false,"frames_per_pose":{})";
  // Reading stops at the first bad field, which is why {"poses_collected":-1} is refused for that
  // field and not for the missing ones. 1e39 fits a double but is beyond the largest float, about
  // 3.4e38; 1e400 is too big even for a double and fails as JSON; 1e-400 shrinks to zero and is
  // accepted. A model_dir that is not text is passed over.
  const struct {
    std::string json;
    std::string error;  // empty: accepted
  } cases[] = {
      {with("100.0" + rest), ""},
      {with("50" + rest), ""},
      {with("100.5" + rest), "summary field 'dead_pct' must be in 0..=100"},
      {with("-0.5" + rest), "summary field 'dead_pct' must be in 0..=100"},
      {R"({"poses_collected":-1})", "summary field 'poses_collected' missing or not an unsigned integer"},
      {R"({"poses_collected":1,"epochs":4294967296})", "summary field 'epochs' exceeds uint32_t"},
      {R"({"poses_collected":1,"epochs":1,"best_val_loss":1e39})", "summary field 'best_val_loss' is not a finite float"},
      {R"({"poses_collected":1,"epochs":1,"best_val_loss":1e400})", "invalid result JSON: number out of range"},
      {R"({"poses_collected":4,"epochs":3,"best_val_loss":1e-400,"alive_taxels":9,"dead_pct":0)" + rest + "}", ""},
      {R"({"poses_collected":1,"epochs":1,"best_val_loss":"x"})", "summary field 'best_val_loss' missing or not a number"},
      {with("1,\"installed\":1"), "summary field 'installed' missing or not a boolean"},
      {with("1" + rest + R"(,"verified_alive_taxels":null)"), ""},
      {with("1" + rest + R"(,"verified_alive_taxels":-1)"), "summary field 'verified_alive_taxels' is not an unsigned integer"},
      {with(R"(1,"installed":true,"frames_per_pose":[])"), "summary field 'frames_per_pose' missing or not an object"},
      {with(R"(1,"installed":true,"frames_per_pose":{"p":1.5})"), "frames_per_pose['p'] is not an unsigned integer"},
      {with(R"(1,"installed":true,"frames_per_pose":{"p":4294967296})"), "frames_per_pose['p'] exceeds uint32_t"},
      {with("1" + rest + R"(,"model_dir":5)"), ""},
      {"{", "invalid result JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ToviTactileCalibrationSummary s;
    std::memset(&s, 0, sizeof s);
    const ToviStatus st = tovi_sdk_c::read_tactile_summary(bytes(c.json), &s);
    if (c.error.empty()) {
      EXPECT_EQ(st, TOVI_OK) << last_error();
      // The accepted cases have an empty frames object and no model_dir text, so neither pointer
      // may be set.
      EXPECT_EQ(s.frames_per_pose, nullptr);
      EXPECT_EQ(s.model_dir, nullptr);
    } else {
      EXPECT_EQ(st, TOVI_ERR_PROTOCOL);
      EXPECT_EQ(last_error().rfind("tovi_glove_calibrate_tactile_blocking: " + c.error, 0), 0u) << last_error();
      ToviTactileCalibrationSummary zero;
      std::memset(&zero, 0, sizeof zero);
      // The record was zeroed before the call, so this shows that a refusal part of the way
      // through leaves nothing behind from the fields already read.
      EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
    }
    tovi_sdk_c::free_tactile_summary(&s);
  }
}

TEST(TactilePoseReviewRecord, PayloadsThatAreNotObjectsReadAsEmpty) {
  // A step_index of 4294967301 is 2^32 + 5 and keeps its low 32 bits, giving 5, where the summary
  // reader refuses a count that large. A negative or fractional count reads as 0, a prompt with
  // another name gets kind 255, and 1e300 seconds becomes infinity as a float.
  const struct {
    std::string name, payload;
    int32_t kind;
    uint32_t step_index, paired;
    float seconds;
  } cases[] = {
      {"pose_ready", R"({"step_index":4294967301,"seconds_per_pose":2.5})", 0, 5, 0, 2.5f},
      {"pose_review", R"({"step_index":-1,"paired_frames":7.5})", 1, 0, 0, 0.0f},
      {"other", "[1,2]", 255, 0, 0, 0.0f},
      {"pose_review", "not json", 1, 0, 0, 0.0f},
      {"pose_review", R"({"paired_frames":12,"seconds_per_pose":1e300})", 1, 0, 12,
       std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const tovi_sdk_c::TactilePoseReview r(c.name, c.payload);
    EXPECT_EQ(r.record.kind, c.kind);
    EXPECT_EQ(r.record.step_index, c.step_index);
    EXPECT_EQ(r.record.paired_frames, c.paired);
    EXPECT_EQ(r.record.seconds_per_pose, c.seconds);
    // No payload in the table has warnings or a step name, so both stay null, also where the
    // payload is not an object or not JSON at all.
    EXPECT_EQ(r.record.warnings, nullptr);
    EXPECT_EQ(r.record.step_name, nullptr);
  }
  // Only 0 and 1 have a meaning of their own among the answers tried here. The others, 2 as well
  // as -1 and 7, abort, so a host that returns an unexpected number stops the run instead of
  // keeping a pose.
  EXPECT_EQ(tovi_sdk_c::pose_review_decision(0), PoseReviewDecision::Continue);
  EXPECT_EQ(tovi_sdk_c::pose_review_decision(1), PoseReviewDecision::Retry);
  EXPECT_EQ(tovi_sdk_c::pose_review_decision(2), PoseReviewDecision::Abort);
  EXPECT_EQ(tovi_sdk_c::pose_review_decision(-1), PoseReviewDecision::Abort);
  EXPECT_EQ(tovi_sdk_c::pose_review_decision(7), PoseReviewDecision::Abort);
}

}  // namespace
