// Progress records read back into the C callback's fields, and the procedures' error values.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tovi_sdk/execute/executor.hpp"
#include "tovi_sdk/execute/feedback.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

using tovi_sdk::device::ExecuteFeedback;
using tovi_sdk::device::TypedValue;
using namespace tovi_sdk::execute;
using tovi_sdk::SdkError;

// Builds calibration progress records in memory and checks how the execute helpers turn them into
// typed progress, pose hints and errors. Nearly every record starts from this helper, gains fields
// through the chained with_* calls and goes through parse_calibrate_progress, so a test names only
// the fields it cares about. The common rule under test is that a field that is missing or of the
// wrong type reads as absent and never fails the parse. The later tests cover error text,
// cancellation, callback delivery and boolean parameters. No device or fixture is needed, and the
// tests share no mutable state.
ExecuteFeedback record() { return ExecuteFeedback("calibrate"); }

// The state picks the pair: "waiting_stable" divides hold_elapsed by hold_target, "collecting"
// does the same with the collect fields, "done" is 1 and the other states tried give 0. The
// quotient is clamped to 0..1, so 3.0 held of 1.0 gives 1. A zero, negative or NaN target gives 0
// instead of a division result.
TEST(ExecuteFeedbackTest, ProgressFractionFollowsTheStateAndItsPair) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    ExecuteFeedback rec;
    float want;
  };
  const Case cases[] = {
      {"no state", record().with_f32("hold_elapsed", 0.5f).with_f32("hold_target", 1.0f), 0.0f},
      {"half held", record().with_str("state", "waiting_stable").with_f32("hold_elapsed", 0.5f).with_f32("hold_target", 1.0f), 0.5f},
      {"held past target", record().with_str("state", "waiting_stable").with_f32("hold_elapsed", 3.0f).with_f32("hold_target", 1.0f), 1.0f},
      {"zero target", record().with_str("state", "waiting_stable").with_f32("hold_elapsed", 0.5f).with_f32("hold_target", 0.0f), 0.0f},
      {"negative target", record().with_str("state", "collecting").with_f32("collect_elapsed", 0.5f).with_f32("collect_target", -1.0f), 0.0f},
      {"NaN target", record().with_str("state", "collecting").with_f32("collect_elapsed", 0.5f).with_f32("collect_target", nan), 0.0f},
      {"NaN elapsed", record().with_str("state", "collecting").with_f32("collect_elapsed", nan).with_f32("collect_target", 1.0f), 0.0f},
      {"negative elapsed", record().with_str("state", "collecting").with_f32("collect_elapsed", -2.0f).with_f32("collect_target", 1.0f), 0.0f},
      {"missing target counts 1", record().with_str("state", "collecting").with_f32("collect_elapsed", 0.25f), 0.25f},
      {"missing elapsed counts 0", record().with_str("state", "collecting").with_f32("collect_target", 2.0f), 0.0f},
      {"collecting reads its own pair", record().with_str("state", "collecting").with_f32("hold_elapsed", 1.0f).with_f32("collect_elapsed", 0.2f), 0.2f},
      {"waiting_movement", record().with_str("state", "waiting_movement").with_f32("hold_elapsed", 1.0f).with_f32("hold_target", 1.0f), 0.0f},
      {"done whatever else", record().with_str("state", "done").with_f32("collect_elapsed", 0.0f).with_f32("collect_target", 0.0f), 1.0f},
      {"state of another type", record().with_u32("state", 4).with_f32("collect_elapsed", 1.0f), 0.0f},
      {"elapsed of another type", record().with_str("state", "collecting").with_f64("collect_elapsed", 0.5).with_f32("collect_target", 1.0f), 0.0f},
  };
  for (const auto& c : cases) {
    // Exact float comparison works here because each case with a fractional result divides by 1,
    // given or defaulted, so the quotient is the elapsed value itself. It also catches a leaked
    // NaN, which equals nothing.
    EXPECT_EQ(calibrate_progress_fraction(c.rec), c.want) << c.what;
    // The parsed record must carry the same fraction as the standalone function, so a change to
    // one path alone fails here.
    EXPECT_EQ(parse_calibrate_progress(c.rec).progress, c.want) << c.what;
  }
}

// The top-level JSON value decides: an array gives hints, even an empty one, and other text gives
// none plus one warning. Elements are not filtered by type, so [1, "x", {}] counts three. An array
// cut off before its closing bracket is rejected whole, with no partial hints.
TEST(ExecuteFeedbackTest, HintsComeOnlyFromAJsonArrayAndABadOneWarns) {
  struct Case {
    const char* text;
    bool has_hints;
    std::size_t count;
    bool warns;
  };
  const Case cases[] = {
      {"[]", true, 0, false},
      {"{}", false, 0, true},
      {"not json", false, 0, true},
      {"[1, \"x\", {}]", true, 3, false},
      {"", false, 0, true},
      {"[{\"error\": 1}", false, 0, true},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, created before the parse, so the warning count below belongs to
    // this text alone.
    tovi_sim::LogCapture logs;
    auto p = parse_calibrate_progress(record().with_str("state", "collecting").with_str("diag_metrics_json", c.text).with_u32("frames_collected", 7));
    EXPECT_EQ(p.has_pose_hints, c.has_hints) << c.text;
    EXPECT_EQ(p.pose_hints.size(), c.count) << c.text;
    EXPECT_EQ(p.parsed_hints.size(), c.count) << c.text;
    EXPECT_EQ(logs.count_containing("WARN tovi_sdk::execute::feedback: Failed to parse calibrate diagnostic metrics"),
              c.warns ? 1u : 0u)
        << c.text;
    // The rest of the record is read whatever became of the hints.
    EXPECT_EQ(p.frames_collected, 7u) << c.text;
  }
  tovi_sim::LogCapture logs;
  auto none = parse_calibrate_progress(record());
  EXPECT_FALSE(none.has_pose_hints);
  EXPECT_TRUE(logs.lines().empty());
  // A text value of another type reads as absent: no hints and no warning.
  auto typed = parse_calibrate_progress(record().with_u32("diag_metrics_json", 3));
  EXPECT_FALSE(typed.has_pose_hints);
  EXPECT_TRUE(logs.lines().empty());
}

// Each key has two facts: has_* says the key is there, and the optional holds a value only if the
// JSON type fits. A null max and a numeric unit are therefore present without a value.
TEST(ExecuteFeedbackTest, AHintKeepsPresenceApartFromItsTypedValue) {
  const std::string text =
      R"([{"label":"spread","finger":"index","finger_b":"middle","value":"12","min":3.5,"max":null,"error":0.01,"unit":7,"hint":"open"},)"
      R"(5,)"
      R"({"value":1e-400,"error":1e-4,"hint":"tight"}])";
  auto p = parse_calibrate_progress(record().with_str("diag_metrics_json", text));
  ASSERT_EQ(p.parsed_hints.size(), 3u);
  const auto& a = p.parsed_hints[0];
  EXPECT_EQ(a.label, "spread");
  EXPECT_EQ(a.finger, "index");
  EXPECT_EQ(a.finger_b, "middle");
  EXPECT_TRUE(a.has_value);
  EXPECT_FALSE(a.value.has_value());  // a string where a number belongs
  // Comparing the optional with a plain number also proves it is filled, since an empty one equals
  // no number.
  EXPECT_EQ(a.min, 3.5);
  EXPECT_TRUE(a.has_max);
  EXPECT_FALSE(a.max.has_value());
  EXPECT_EQ(a.error, 0.01);
  EXPECT_TRUE(a.has_unit);
  EXPECT_FALSE(a.unit.has_value());
  EXPECT_EQ(a.hint, "open");
  // Not an object: every key absent.
  EXPECT_EQ(p.parsed_hints[1], ParsedPoseHint{});
  EXPECT_EQ(p.parsed_hints[2].value, 0.0);  // below the range of f64
  // The third hint has text too, but its error of 1e-4 is not above the threshold, so only "open"
  // with 0.01 is active.
  EXPECT_EQ(p.active_hints, std::vector<std::string>{"open"});
}

// A hint is active only with a numeric error strictly above 0.0001 and a non-empty text. The sign
// counts: -3 is not taken by its magnitude.
TEST(ExecuteFeedbackTest, ActiveHintsNeedAnErrorAboveTheThresholdAndAText) {
  struct Case {
    const char* hint;
    bool active;
  };
  const Case cases[] = {
      {R"({"error":0.0001,"hint":"a"})", false},
      {R"({"error":0.01,"hint":""})", false},
      {R"({"error":0.01,"hint":"b"})", true},
      {R"({"error":"0.01","hint":"c"})", false},
      {R"({"hint":"d"})", false},
      {R"({"error":0.5})", false},
      {R"({"error":-3,"hint":"e"})", false},
  };
  // Joins the same hints into one array, to check that filtering among neighbours gives the same
  // picks as parsing each alone, in input order: "b", then "z".
  std::string all = "[";
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (all.size() > 1) all += ",";
    all += c.hint;
    auto p = parse_calibrate_progress(record().with_str("diag_metrics_json", std::string("[") + c.hint + "]"));
    EXPECT_EQ(p.active_hints.size(), c.active ? 1u : 0u) << c.hint;
    if (c.active) want.push_back(*p.parsed_hints[0].hint);
  }
  all += R"(,{"error":2,"hint":"z"}])";
  want.push_back("z");
  EXPECT_EQ(parse_calibrate_progress(record().with_str("diag_metrics_json", all)).active_hints, want);
}

TEST(ExecuteFeedbackTest, FieldsReadOnlyAsTheirOwnType) {
  auto rec = record()
                 .with_u32("step_index", 2)
                 .with_u32("step_total", 6)
                 .with_str("step_name", "pinch_ring")
                 .with_str("state", "waiting_stable")
                 .with_f32("hold_elapsed", 0.25f)
                 .with_f32("hold_target", 1.0f)
                 .with_f32("variance", 1e-5f)
                 .with_f32("variance_target", 2e-4f)
                 .with_bool("variance_ok", false)
                 .with_bool("constraints_ok", true)
                 .with_f64("collect_elapsed", 0.5)       // wrong type: absent
                 .with_str("collect_target", "1")        // wrong type: absent
                 .with_f32("frames_collected", 3.0f);    // wrong type: absent
  // Overwrites the valid variance set above, so the absence checked below comes from the
  // undecodable bytes and not from a missing key.
  rec.fields["variance"] = TypedValue{{0x01, 0x02}, 9};  // too short to decode: absent
  auto p = parse_calibrate_progress(rec);
  EXPECT_EQ(p.step_index, 2u);
  EXPECT_EQ(p.step_total, 6u);
  EXPECT_EQ(p.step_name, "pinch_ring");
  EXPECT_EQ(p.state, "waiting_stable");
  EXPECT_EQ(p.hold_elapsed, 0.25f);
  EXPECT_EQ(p.hold_target, 1.0f);
  EXPECT_FALSE(p.variance.has_value());
  EXPECT_EQ(p.variance_target, 2e-4f);
  // An optional holding false differs from an empty one; this passes only if the field was read
  // and was false.
  EXPECT_EQ(p.variance_ok, false);
  EXPECT_EQ(p.constraints_ok, true);
  EXPECT_FALSE(p.collect_elapsed.has_value());
  EXPECT_FALSE(p.collect_target.has_value());
  EXPECT_FALSE(p.frames_collected.has_value());
  // The state is "waiting_stable", so this is 0.25 / 1.0 from the hold pair, and the unreadable
  // collect fields have no effect.
  EXPECT_EQ(p.progress, 0.25f);
  auto empty = parse_calibrate_progress(record());
  // These test presence, not truth: a variance_ok that was present but false would fail here.
  EXPECT_FALSE(empty.step_index || empty.step_total || empty.state || empty.variance_ok || empty.constraints_ok);
}

TEST(ExecuteFeedbackTest, ErrorsCarryOperationCodeAndMessage) {
  // Has nothing but to_string(), which is all execute_error_from_error needs from an error type.
  struct NotSdk {
    std::string to_string() const { return "solver diverged"; }
  };
  struct Case {
    SdkError err;
    const char* display;
  };
  // The code prints as at least four hex digits, so 0xA becomes 0x000A. A wrapped SdkError keeps
  // its own prefix inside the message, as in "Internal error: boom".
  const Case cases[] = {
      {execute_error_from_text(kCalibrate, 0x4106, "Invalid hand_profile \"x\""),
       "Execute error [calibrate] (0x4106): Invalid hand_profile \"x\""},
      {execute_error_from_string(kCalibrateImuMount, 0x4301, std::string("bad fingers")),
       "Execute error [calibrate_imu_mount] (0x4301): bad fingers"},
      {execute_error_from_error(kCalibrate, 0x4203, NotSdk{}), "Execute error [calibrate] (0x4203): solver diverged"},
      {execute_error_from_error(kCalibrate, 0x4100, SdkError::internal("boom")),
       "Execute error [calibrate] (0x4100): Internal error: boom"},
      {calibration_cancelled_error(), "Execute error [calibrate] (0x4103): Calibration cancelled by user"},
      {execute_error_from_text(kCalibrate, 0xA, "x"), "Execute error [calibrate] (0x000A): x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.display);
  EXPECT_EQ(calibration_cancelled_error().code(), kCancelledCode);

  tovi_core::rt::CancellationToken token;
  EXPECT_TRUE(ensure_not_cancelled(token).ok());
  // The child is dropped at once; cancelling the parent afterwards must still take effect.
  token.child_token();
  token.cancel();
  auto r = ensure_not_cancelled(token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), calibration_cancelled_error().to_string());
}

// Only the first call may add to the list. The empty callback is skipped, and the exception from
// the third must stay inside emit_feedback, or the test would end there.
TEST(ExecuteFeedbackTest, FeedbackReachesOnlyAPresentCallbackAndAThrowingOneIsContained) {
  std::vector<std::string> got;
  tovi_sdk::device::FeedbackFn sink = [&](ExecuteFeedback f) { got.push_back(*f.get_str("state")); };
  emit_feedback(sink, record().with_str("state", "collecting"));
  emit_feedback(tovi_sdk::device::FeedbackFn{}, record().with_str("state", "done"));
  emit_feedback([](ExecuteFeedback) { throw std::runtime_error("caller fault"); }, record().with_str("state", "done"));
  EXPECT_EQ(got, std::vector<std::string>{"collecting"});

  auto f = imu_mount_step_feedback(1, 7, "palm", "waiting_rest");
  EXPECT_EQ(f.name, "calibrate_imu_mount");
  EXPECT_EQ(f.get_u32("step_index"), 1u);
  EXPECT_EQ(f.get_u32("step_total"), 7u);
  EXPECT_EQ(f.get_str("step_name"), "palm");
  EXPECT_EQ(f.get_str("state"), "waiting_rest");
}

// There is no conversion to bool: the string "true" and the integer 1 read false, as do a missing
// key, an empty payload and a payload byte of 7.
TEST(ExecuteFeedbackTest, BoolParametersOfAnotherTypeReadFalse) {
  std::unordered_map<std::string, TypedValue> params{
      {"a", TypedValue::from_bool(true)},
      {"b", TypedValue::from_string("true")},
      {"c", TypedValue::from_u32(1)},
      {"d", TypedValue{{0x07}, 11}},
      {"e", TypedValue{{}, 11}},
  };
  EXPECT_TRUE(bool_param(params, "a"));
  for (const char* k : {"b", "c", "d", "e", "missing"}) EXPECT_FALSE(bool_param(params, k)) << k;
}

}  // namespace
