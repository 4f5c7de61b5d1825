// The stillness test and the pose constraints over single EMF frames.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tovi_sdk/execute/calibrate/poses.hpp"
#include "tovi_sdk/execute/calibrate/stability.hpp"
#include "tovi_sdk/execute/feedback.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

using namespace tovi_sdk::execute::calibrate;
using tovi_sdk::device::ExecuteFeedback;
// The value last_variance holds while there is no verdict. It is finite and larger than any real
// threshold, so comparing it with a limit can never read as still.
constexpr double kNoVerdict = std::numeric_limits<double>::max();
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A quaternion (x, y, z, w) of a rotation by `deg` about the unit axis.
std::array<float, 4> rot(double deg, double ax, double ay, double az) {
  // A quaternion holds half the rotation angle, hence 360 and not 180 in the conversion to
  // radians. For 70° about x, h is 35° or about 0.611 rad, which gives x = 0.574 and w = 0.819.
  // The axis must have length 1, or the result is not a unit quaternion.
  const double h = deg * M_PI / 360.0;
  return {static_cast<float>(ax * std::sin(h)), static_cast<float>(ay * std::sin(h)), static_cast<float>(az * std::sin(h)),
          static_cast<float>(std::cos(h))};
}

// Builds n fingers 1 cm apart along x and leaves their orientation at its default. An n below 5
// gives a frame in which the higher finger indices do not exist.
EmfPoseArray frame(std::size_t n) {
  EmfPoseArray f;
  f.poses.resize(n);
  for (std::size_t i = 0; i < n; ++i) f.poses[i].pose.position = {0.01f * static_cast<float>(i), 0.0f, 0.0f};
  return f;
}
void set_q(EmfPoseArray& f, std::size_t i, std::array<float, 4> q) {
  f.poses[i].pose.orientation = {q[0], q[1], q[2], q[3]};
}

std::vector<std::array<float, 3>> points(std::size_t n, float jitter) {
  // jitter moves x up and z down by the same amount. With 0, repeated calls give identical points,
  // so the variance over a window of them is 0.
  std::vector<std::array<float, 3>> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = {0.1f * static_cast<float>(i) + jitter, 0.2f, 0.3f - jitter};
  return p;
}

TEST(CalibrateStabilityTest, VerdictNeedsAFullWindowAndTheThresholdIsInclusive) {
  StabilityDetector d(kStabilityWindow, kStabilityThreshold);
  // The bound i + 1 stops one frame short of a full window. Each of these frames is perfectly
  // still, yet none may give a verdict; the next call supplies the last frame and turns the answer
  // to true.
  for (std::size_t i = 0; i + 1 < kStabilityWindow; ++i) {
    EXPECT_FALSE(check_pose_stability(d, points(5, 0.0f)));
    EXPECT_EQ(d.last_variance, kNoVerdict);
  }
  EXPECT_TRUE(check_pose_stability(d, points(5, 0.0f)));
  EXPECT_EQ(d.last_variance, 0.0);
  EXPECT_EQ(d.window.size(), kStabilityWindow);

  // Alternating ±a about the mean: population variance a² exactly at the threshold.
  struct Case {
    double a;
    bool stable;
  };
  // Scaling a by 0.999 scales the variance by about 0.998, just under the threshold, and 1.01
  // scales it by about 1.020, just over. Neither case sits on the limit itself, where float
  // rounding could decide the result.
  for (const Case c : {Case{std::sqrt(kStabilityThreshold) * 0.999, true}, Case{std::sqrt(kStabilityThreshold) * 1.01, false}}) {
    // This detector takes its threshold from the case, a² plus a tiny margin for float rounding,
    // so it must call both cases still. It shows that the measured variance really is a², and that
    // t differs just by its threshold.
    StabilityDetector s(2, c.a * c.a * 1.0000001);
    StabilityDetector t(2, kStabilityThreshold);
    // The two points lie at 0 and 2a, so the mean is a and each deviates by a, which makes the
    // variance a².
    std::vector<std::array<float, 3>> lo{{0.0f, 0.0f, 0.0f}}, hi{{static_cast<float>(2 * c.a), 0.0f, 0.0f}};
    check_pose_stability(t, lo);
    EXPECT_EQ(check_pose_stability(t, hi), c.stable) << c.a;
    check_pose_stability(s, lo);
    EXPECT_TRUE(check_pose_stability(s, hi));
  }
  // Exactly at the threshold: variance 0.25 with a threshold of 0.25 is still.
  StabilityDetector eq(2, 0.25);
  // The values 0, 0.5, 1 and 0.25 are exact in binary, so equality can be tested without a margin.
  // The mean is 0.5 and the variance (0.25 + 0.25) / 2 = 0.25. Dividing by n - 1 would give 0.5,
  // and averaging over the three axes would give about 0.083.
  check_pose_stability(eq, {{0.0f, 0.0f, 0.0f}});
  EXPECT_TRUE(check_pose_stability(eq, {{1.0f, 0.0f, 0.0f}}));
  EXPECT_EQ(eq.last_variance, 0.25);
  // Clearing must reset both the window and last_variance, or a verdict from the previous hold
  // would still be readable before any new frame came in.
  d.clear();
  EXPECT_TRUE(d.window.empty());
  EXPECT_EQ(d.last_variance, kNoVerdict);
}

TEST(CalibrateStabilityTest, LostTrackingAndOddFramesGiveNoVerdictUntilTheyLeaveTheWindow) {
  struct Case {
    const char* what;
    std::vector<std::array<float, 3>> bad;
    bool warns;
  };
  const Case cases[] = {
      {"NaN coordinate", {{0.0f, kNan, 0.3f}, {0.1f, 0.2f, 0.3f}}, false},
      {"infinite coordinate", {{0.0f, 0.2f, kInf}, {0.1f, 0.2f, 0.3f}}, false},
      {"one point fewer", {{0.0f, 0.2f, 0.3f}}, true},
  };
  for (const auto& c : cases) {
    tovi_sim::LogCapture logs;
    // The window is four frames long, so a bad frame stays in it for its own call and the three
    // that follow.
    StabilityDetector d(4, kStabilityThreshold);
    for (int i = 0; i < 4; ++i) check_pose_stability(d, points(2, 0.0f));
    ASSERT_TRUE(check_pose_stability(d, points(2, 0.0f))) << c.what;
    EXPECT_FALSE(check_pose_stability(d, c.bad)) << c.what;
    EXPECT_EQ(d.last_variance, kNoVerdict) << c.what;
    // These three frames are good, but the bad one is still in the window and blocks the verdict.
    // The fourth good frame pushes it out, and the answer returns to true without a call to
    // clear().
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(check_pose_stability(d, points(2, 0.0f))) << c.what << " frame " << i;
      EXPECT_EQ(d.last_variance, kNoVerdict) << c.what;
    }
    EXPECT_TRUE(check_pose_stability(d, points(2, 0.0f))) << c.what;
    // The expected text has the short frame last, [2, 2, 2, 1], which holds for the one call in
    // which it is newest. That is why the count is 1 although it stays for three more calls. NaN
    // and infinity leave the sizes equal and must not log this warning.
    EXPECT_EQ(logs.count_containing("WARN tovi_sdk::execute::executors::calibrate::stability: [stability] Inconsistent "
                                    "frame sizes in window: expected 2 points, got [2, 2, 2, 1]"),
              c.warns ? 1u : 0u)
        << c.what;
  }
  // A window of one frame is full at once, so this reaches the case where the frame has no points.
  // Having nothing to measure must not count as still.
  StabilityDetector empty(1, kStabilityThreshold);
  EXPECT_FALSE(check_pose_stability(empty, {}));
  EXPECT_EQ(empty.last_variance, kNoVerdict);
}

TEST(CalibratePosesTest, TheTableHoldsTheEightPosesInOrder) {
  std::vector<std::string_view> names;
  for (const auto& p : calibration_poses()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"thumb_to_index_dip", "index_to_thumb_emf", "pinch_index", "pinch_middle",
                                                  "pinch_ring", "pinch_pinky", "four_finger_bend_90", "flat_open"}));
  EXPECT_EQ(find_calibration_pose("flat_open")->description, "Fingers together, hand flat");
  // An unknown name gives a null pointer, so callers have to test the result before reading the
  // row. An unknown finger index, by contrast, gives the text "unknown".
  EXPECT_EQ(find_calibration_pose("nope"), nullptr);
  EXPECT_EQ(finger_name(4), "pinky");
  EXPECT_EQ(finger_name(5), "unknown");
}

TEST(CalibratePosesTest, DistanceLimitIsInclusiveAndFailuresNameTheIndices) {
  const auto& dip = find_calibration_pose("thumb_to_index_dip")->constraints;
  struct Case {
    float dist;
    bool ok;
  };
  for (const Case c : {Case{0.055f, true}, Case{0.0551f, false}, Case{0.02f, true}}) {
    // A fresh capture for each case starts the count at zero, so a message from the failing case
    // cannot leak into the next one.
    tovi_sim::LogCapture logs;
    auto f = frame(5);
    f.poses[0].pose.position = {0.0f, 0.0f, 0.0f};
    f.poses[1].pose.position = {c.dist, 0.0f, 0.0f};
    set_q(f, 0, rot(0, 1, 0, 0));
    // This pose also limits the axis angle. Keeping it at 70° leaves the distance as the one thing
    // that can change the result.
    set_q(f, 1, rot(70, 1, 0, 0));  // axis angle 70°, inside 50…95
    EXPECT_EQ(check_pose_constraints(dip, f, Handedness::Left), c.ok) << c.dist;
    // The message rounds to four decimals, so 0.0551 stays distinct from 0.0550. The limit itself,
    // 0.055, must pass and log no failure.
    EXPECT_EQ(logs.count_containing("FingertipDistance failed: fingers (0, 1) dist=0.0551m > max=0.0550m"),
              c.dist == 0.0551f ? 1u : 0u);
  }
  // Three poses: the ring finger is outside the frame.
  tovi_sim::LogCapture logs;
  const auto& ring = find_calibration_pose("pinch_ring")->constraints;
  // The frame has indices 0 to 2 and the constraint needs 3. The check must fail and log this
  // before it reads the missing pose. The diagnostics below add no fields at all in that case,
  // rather than partial ones.
  EXPECT_FALSE(check_pose_constraints(ring, frame(3), Handedness::Left));
  EXPECT_TRUE(logs.contains("FingertipDistance: finger index out of range (a=0, b=3, len=3)"));
  auto rec = add_pose_diagnostics(ExecuteFeedback("calibrate"), ring, frame(3), Handedness::Left);
  EXPECT_TRUE(rec.fields.empty());
}

TEST(CalibratePosesTest, RightHandsTestRollAndYawMirrored) {
  const auto& bend = find_calibration_pose("four_finger_bend_90")->constraints;
  struct Case {
    double roll;
    Handedness h;
    bool ok;
  };
  // Left hands bend with negative roll and right hands with positive, so the same angle swaps its
  // result with the side. The last two rows probe the left range: -135° is still inside and -44°
  // is outside.
  const Case cases[] = {
      {90, Handedness::Right, true},  {-90, Handedness::Right, false},
      {-90, Handedness::Left, true},  {90, Handedness::Left, false},
      {-135, Handedness::Left, true}, {-44, Handedness::Left, false},
  };
  for (const auto& c : cases) {
    auto f = frame(5);
    // The thumb, index 0, is not turned. The passing cases show that its roll does not count for
    // this pose.
    for (std::size_t i = 1; i < 5; ++i) set_q(f, i, rot(c.roll, 1, 0, 0));
    EXPECT_EQ(check_pose_constraints(bend, f, c.h), c.ok) << c.roll << " " << handedness_name(c.h);
  }
  // Mirroring negates a range and swaps its ends, so [-40, 35] turns into [-35, 40]; negating
  // without the swap would leave min above max. std::get throws if the first constraint of
  // flat_open is not an OrientationRpy, so its place in the table matters here.
  auto r = std::get<OrientationRpy>(mirror_rpy_ranges(find_calibration_pose("flat_open")->constraints[0], Handedness::Right));
  EXPECT_EQ(r.roll->min, -35.0f);
  EXPECT_EQ(r.roll->max, 40.0f);
  EXPECT_EQ(r.yaw->min, -50.0f);
  EXPECT_EQ(r.pitch->min, -30.0f);
}

TEST(CalibratePosesTest, LostTrackingOfAFingerInUseIsNeverCorrect) {
  struct Case {
    const char* what;
    const char* pose;
    std::size_t finger;
    std::array<float, 3> pos;
    std::array<float, 4> q;
  };
  const auto id = rot(0, 1, 0, 0);
  const Case cases[] = {
      {"NaN position", "pinch_index", 1, {kNan, 0.0f, 0.0f}, id},
      {"infinite position", "pinch_index", 0, {kInf, 0.0f, 0.0f}, id},
      {"both infinite", "pinch_index", 9, {kInf, 0.0f, 0.0f}, id},
      {"zero quaternion", "flat_open", 2, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"NaN quaternion", "flat_open", 4, {0.0f, 0.0f, 0.0f}, {kNan, 0.0f, 0.0f, 1.0f}},
      {"infinite quaternion", "flat_open", 1, {0.0f, 0.0f, 0.0f}, {kInf, 0.0f, 0.0f, 1.0f}},
      {"zero quaternion, axis angle", "thumb_to_index_dip", 0, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    auto f = frame(5);
    // With all fingers at the origin the distances are 0 and meet every upper limit. The index
    // then gets 70° for the axis angle pose, and flat_open sets it back to no rotation, as a
    // rolled index would fail there.
    for (std::size_t i = 0; i < 5; ++i) f.poses[i].pose.position = {0.0f, 0.0f, 0.0f};
    set_q(f, 1, rot(70, 1, 0, 0));
    const auto& cons = find_calibration_pose(c.pose)->constraints;
    if (std::string_view(c.pose) == "flat_open") set_q(f, 1, id);
    // The frame has to pass before it is damaged. Otherwise the failures checked below could come
    // from the set-up and prove nothing about lost tracking.
    ASSERT_TRUE(check_pose_constraints(cons, f, Handedness::Left)) << c.what;
    if (c.finger == 9) {
      f.poses[0].pose.position = c.pos;
      f.poses[1].pose.position = c.pos;
    } else {
      f.poses[c.finger].pose.position = c.pos;
      set_q(f, c.finger, c.q);
    }
    EXPECT_FALSE(check_pose_constraints(cons, f, Handedness::Left)) << c.what;
    EXPECT_FALSE(check_pose_constraints(cons, f, Handedness::Right)) << c.what;
  }
  // A relative orientation or position range over a lost finger fails as well.
  std::vector<PoseConstraint> rel{RelativeOrientationRpy{1, 2, std::nullopt, AngleRange{-90, 90}, std::nullopt}};
  // The second number selects the axis, 1 for y, which is the coordinate set to NaN on finger 2
  // below. The zero quaternion set beside it is what breaks the relative orientation.
  std::vector<PoseConstraint> pos{PositionRange{2, 1, -1.0f, 1.0f}};
  auto f = frame(5);
  EXPECT_TRUE(check_pose_constraints(rel, f, Handedness::Left));
  EXPECT_TRUE(check_pose_constraints(pos, f, Handedness::Left));
  set_q(f, 2, {0.0f, 0.0f, 0.0f, 0.0f});
  f.poses[2].pose.position[1] = kNan;
  EXPECT_FALSE(check_pose_constraints(rel, f, Handedness::Left));
  EXPECT_FALSE(check_pose_constraints(pos, f, Handedness::Left));
}

TEST(CalibratePosesTest, DiagnosticsCarryFieldsAndHints) {
  // Fingertip distance within the limit still carries its fixed hint with error 0.
  auto f = frame(5);
  f.poses[0].pose.position = {0.0f, 0.0f, 0.0f};
  // The fingertips are 3 cm apart with a limit of 5 cm, so the error is 0, and the hint to move
  // closer is still sent. A reader must judge by the error and not by the presence of a hint.
  f.poses[1].pose.position = {0.03f, 0.0f, 0.0f};
  auto rec = add_pose_diagnostics(ExecuteFeedback("calibrate"), find_calibration_pose("pinch_index")->constraints, f,
                                  Handedness::Left);
  EXPECT_EQ(rec.get_f32("diag_dist"), 0.03f);
  EXPECT_EQ(rec.get_f32("diag_dist_max"), 0.05f);
  EXPECT_EQ(rec.get_f32("diag_dist_error"), 0.0f);
  // The constraint has no minimum, so the field is absent instead of 0, which would read as a real
  // limit.
  EXPECT_FALSE(rec.get_f32("diag_dist_min"));
  // The exact text fixes the key order, sorted by name, and the number format: 0.03 is the short
  // form of the float, not the 0.0299999993 that widening it to double would print.
  EXPECT_EQ(rec.get_str("diag_metrics_json"),
            R"([{"error":0.0,"finger":"thumb","finger_b":"index","hint":"move the two fingertips closer","label":"Fingertip distance","max":0.05,"unit":"m","value":0.03}])");

  // Four fingers with only a roll range: four hints, suffixed fields for roll only; 5° below
  // the minimum asks for more roll.
  std::vector<PoseConstraint> roll_only{OrientationRpy{{1, 2, 3, 4}, AngleRange{-40, 35}, std::nullopt, std::nullopt}};
  auto g = frame(5);
  for (std::size_t i = 1; i < 5; ++i) set_q(g, i, rot(-45, 1, 0, 0));
  // The middle finger is put back to roll 0, inside the range, while the other three stay at -45°.
  // One frame thus gives both kinds of hint.
  set_q(g, 2, rot(0, 1, 0, 0));
  auto r2 = add_pose_diagnostics(ExecuteFeedback("calibrate"), roll_only, g, Handedness::Left);
  ASSERT_TRUE(r2.get_f32("diag_roll"));
  EXPECT_NEAR(*r2.get_f32("diag_roll"), -45.0f, 1e-3);
  // The error is the distance to the nearer limit: -40 - (-45) = 5. The reported roll is -45°, so
  // the fields do not come from the middle finger.
  EXPECT_NEAR(*r2.get_f32("diag_roll_error"), 5.0f, 1e-3);
  EXPECT_EQ(r2.get_f32("diag_roll_min"), -40.0f);
  EXPECT_EQ(r2.get_f32("diag_roll_max"), 35.0f);
  EXPECT_TRUE(r2.get_f32("diag_pitch") && r2.get_f32("diag_yaw"));
  // Pitch and yaw have no range here. Their measured values are still reported, but without limits
  // or an error, since there is nothing to compare them with.
  EXPECT_FALSE(r2.get_f32("diag_pitch_min") || r2.get_f32("diag_yaw_error"));
  auto parsed = tovi_sdk::execute::parse_calibrate_progress(r2);
  ASSERT_EQ(parsed.parsed_hints.size(), 4u);
  EXPECT_EQ(parsed.parsed_hints[0].label, "Roll");
  EXPECT_EQ(parsed.parsed_hints[0].finger, "index");
  // The key is present but holds no finger. The parser keeps that apart from a key that is
  // missing, so has_finger_b is true while finger_b is empty.
  EXPECT_TRUE(parsed.parsed_hints[0].has_finger_b);
  EXPECT_FALSE(parsed.parsed_hints[0].finger_b);
  EXPECT_EQ(parsed.parsed_hints[0].hint, "rotate to increase roll");
  EXPECT_EQ(parsed.parsed_hints[1].hint, "");  // the middle finger is inside the range
  // Four hints were parsed but three are active: the empty one of the middle finger is dropped.
  // Equal texts are kept, one for each finger, and not merged.
  EXPECT_EQ(parsed.active_hints, (std::vector<std::string>{"rotate to increase roll", "rotate to increase roll",
                                                           "rotate to increase roll"}));

  // Both constraints of thumb_to_index_dip are diagnosed even when the distance fails.
  auto h = frame(5);
  h.poses[1].pose.position = {0.2f, 0.0f, 0.0f};
  // The distance of 0.2 m already fails the 0.055 m limit. The angle of 120° exceeds its 95°
  // maximum as well, which gives the error of 120 - 95 = 25 checked below. Stopping at the first
  // failure would lose the second hint.
  set_q(h, 1, rot(120, 1, 0, 0));
  auto r3 = add_pose_diagnostics(ExecuteFeedback("calibrate"), find_calibration_pose("thumb_to_index_dip")->constraints,
                                 h, Handedness::Left);
  EXPECT_TRUE(r3.get_f32("diag_dist") && r3.get_f32("diag_axis_angle"));
  EXPECT_NEAR(*r3.get_f32("diag_axis_angle_error"), 25.0f, 1e-3);
  auto p3 = tovi_sdk::execute::parse_calibrate_progress(r3);
  ASSERT_EQ(p3.parsed_hints.size(), 2u);
  EXPECT_EQ(p3.parsed_hints[1].hint, "reduce the angle");

  // No constraints: nothing added.
  EXPECT_TRUE(add_pose_diagnostics(ExecuteFeedback("calibrate"), {}, f, Handedness::Left).fields.empty());
  // With no constraints there is nothing to violate, so the check passes even for a frame without
  // a single pose.
  EXPECT_TRUE(check_pose_constraints({}, frame(0), Handedness::Left));
}

}  // namespace
