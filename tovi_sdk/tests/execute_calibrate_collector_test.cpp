// The per-pose walk over a scripted frame sequence with its own clock.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tovi_sdk/execute/calibrate/collector.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

using namespace tovi_sdk::execute::calibrate;
using namespace std::chrono_literals;
using tovi_sdk::device::ExecuteFeedback;

// Fingers spread 1 cm apart along x: every pinch constraint holds.
EmfPoseArray still_frame(float shift = 0.0f) {
  EmfPoseArray f;
  f.poses.resize(5);
  for (std::size_t i = 0; i < 5; ++i) f.poses[i].pose.position = {0.01f * static_cast<float>(i) + shift, 0.0f, 0.0f};
  return f;
}

std::vector<const PoseSpec*> poses(std::initializer_list<const char*> names) {
  std::vector<const PoseSpec*> out;
  for (const char* n : names) out.push_back(find_calibration_pose(n));
  return out;
}

struct Walk {
  PoseCollector c;
  Clock::time_point t0 = Clock::time_point{} + 1000s;
  Clock::time_point now = t0;
  std::vector<ExecuteFeedback> out;
  std::vector<std::chrono::nanoseconds> at;  // when each record was sent, from t0

  explicit Walk(PoseCollector col) : c(std::move(col)) {}
  void begin() {
    c.begin_pose(now, out);
    at.resize(out.size(), now - t0);
  }
  bool feed(const EmfPoseArray& f, std::chrono::nanoseconds dt = 10ms) {
    now += dt;
    const bool done = c.on_frame(f, now, out);
    at.resize(out.size(), now - t0);
    return done;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> s;
    for (const auto& r : out) s.push_back(*r.get_str("state"));
    return s;
  }
};

TEST(CalibrateCollectorTest, FirstPoseHoldsThenCollectsAndLaterPosesWaitForMovement) {
  Walk r(PoseCollector(poses({"pinch_index", "pinch_middle"}), false, Handedness::Left, true));
  r.begin();
  EXPECT_TRUE(r.out.empty());  // no waiting_movement for the first pose
  int n = 0;
  while (!r.feed(still_frame(), 20ms)) ASSERT_LT(++n, 1000);
  const auto states = r.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "waiting_stable");
  EXPECT_GE(r.at.front(), kProgressInterval);
  // While the window fills the variance is +inf and not ok.
  EXPECT_EQ(r.out.front().get_f32("variance"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(r.out.front().get_bool("variance_ok"), false);
  EXPECT_EQ(r.out.front().get_bool("constraints_ok"), true);
  EXPECT_TRUE(r.out.front().get_f32("diag_dist"));
  // The first collecting record is sent at once with elapsed 0; the last record is done.
  std::size_t first_collect = 0;
  while (states[first_collect] != "collecting") ++first_collect;
  EXPECT_EQ(r.out[first_collect].get_f32("collect_elapsed"), 0.0f);
  // Hold starts on the 20th frame (full window) and lasts 1 s.
  EXPECT_EQ(r.at[first_collect], 20 * 20ms + 1s);
  EXPECT_EQ(states.back(), "done");
  auto step = r.c.finish_pose();
  EXPECT_EQ(step.name, "pinch_index");
  EXPECT_EQ(step.attempts, 1u);
  EXPECT_EQ(step.discarded, 0u);
  EXPECT_EQ(step.frames.size(), 51u);  // 0 s to 1 s at 50 Hz, both ends
  EXPECT_EQ(r.out.back().get_u32("frames_collected"), 51u);
  EXPECT_EQ(r.out.back().get_u32("step_index"), 0u);
  EXPECT_EQ(r.out.back().get_u32("step_total"), 2u);
  // Throttled records (all but the first collecting one and done) are at least 0.3 s apart.
  std::chrono::nanoseconds last{0};
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    if (i == first_collect || states[i] == "done") continue;
    EXPECT_GE(r.at[i] - last, kProgressInterval) << i;
    last = r.at[i];
  }

  // Second pose: a still hand never leaves waiting_movement, and sends only that record.
  r.out.clear();
  r.at.clear();
  r.begin();
  ASSERT_EQ(r.states(), std::vector<std::string>{"waiting_movement"});
  EXPECT_EQ(r.out[0].get_u32("step_index"), 1u);
  EXPECT_EQ(r.out[0].get_str("step_name"), "pinch_middle");
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(r.feed(still_frame()));
  EXPECT_EQ(r.out.size(), 1u);
  // A jump of 2 cm in the movement window is movement; then the stability window starts empty.
  tovi_sim::LogCapture logs;
  EXPECT_FALSE(r.feed(still_frame(0.02f)));
  EXPECT_TRUE(logs.contains("[calibrate] Pose 2/2: 'pinch_middle' movement detected (variance="));
  n = 0;
  while (!r.feed(still_frame(0.02f))) ASSERT_LT(++n, 1000);
  EXPECT_EQ(r.c.finish_pose().frames.size(), 101u);
  EXPECT_TRUE(r.c.finished());
}

TEST(CalibrateCollectorTest, MovementThresholdIsExclusive) {
  // Alternating ±a gives a population variance a² on one axis.
  struct Case {
    double var;
    bool moves;
  };
  for (const Case c : {Case{kMovementThreshold * 0.99, false}, Case{kMovementThreshold * 1.02, true}}) {
    Walk r(PoseCollector(poses({"pinch_index", "pinch_middle"}), true, Handedness::Left, false));
    r.begin();
    while (!r.feed(still_frame())) {
    }
    r.c.finish_pose();
    r.begin();
    const float a = static_cast<float>(std::sqrt(c.var));
    bool moved = false;
    tovi_sim::LogCapture logs;
    for (int i = 0; i < 10; ++i) r.feed(still_frame(i % 2 ? a : -a));
    moved = logs.contains("movement detected");
    EXPECT_EQ(moved, c.moves) << c.var;
  }
}

TEST(CalibrateCollectorTest, ABadFrameWhileCollectingDiscardsAndCountsAnotherAttempt) {
  struct Case {
    const char* what;
    EmfPoseArray bad;
  };
  EmfPoseArray apart = still_frame();
  apart.poses[1].pose.position = {0.2f, 0.0f, 0.0f};  // index far from the thumb
  EmfPoseArray lost = still_frame();
  lost.poses[3].pose.position[2] = std::numeric_limits<float>::quiet_NaN();  // a finger not in the pose
  const Case cases[] = {{"fingers apart", apart}, {"tracking lost", lost}};
  for (const auto& c : cases) {
    tovi_sim::LogCapture logs;
    Walk r(PoseCollector(poses({"pinch_index"}), false, Handedness::Right, true));
    r.begin();
    int n = 0;
    while (r.states().empty() || r.states().back() != "collecting") {
      ASSERT_FALSE(r.feed(still_frame()));
      ASSERT_LT(++n, 1000);
    }
    for (int i = 0; i < 9; ++i) ASSERT_FALSE(r.feed(still_frame()));
    ASSERT_FALSE(r.feed(c.bad));
    EXPECT_TRUE(logs.contains("WARN tovi_sdk::execute::executors::calibrate::collector: [calibrate] Pose 'pinch_index' "
                              "moved during collection, discarding 10 frames and restarting hold"))
        << c.what;
    while (!r.feed(still_frame())) ASSERT_LT(++n, 3000);
    auto step = r.c.finish_pose();
    EXPECT_EQ(step.attempts, 2u) << c.what;
    EXPECT_EQ(step.discarded, 10u) << c.what;
    for (const auto& f : step.frames) EXPECT_EQ(f, still_frame()) << c.what;
  }
}

TEST(CalibrateCollectorTest, SkippedConstraintsAlwaysPassAndAddNoDiagnostics) {
  Walk r(PoseCollector(poses({"pinch_index"}), true, Handedness::Left, true));
  r.begin();
  EmfPoseArray apart = still_frame();
  apart.poses[1].pose.position = {0.3f, 0.0f, 0.0f};
  int n = 0;
  while (!r.feed(apart)) ASSERT_LT(++n, 1000);
  for (const auto& rec : r.out) {
    if (*rec.get_str("state") == "done") continue;
    EXPECT_EQ(rec.get_bool("constraints_ok"), true);
    EXPECT_FALSE(rec.get_f32("diag_dist"));
    EXPECT_FALSE(rec.get_str("diag_metrics_json"));
  }
  // Without progress wanted nothing is built, and the timing is the same.
  Walk quiet(PoseCollector(poses({"pinch_index"}), true, Handedness::Left, false));
  quiet.begin();
  int m = 0;
  while (!quiet.feed(apart)) ++m;
  EXPECT_EQ(m, n);
  EXPECT_TRUE(quiet.out.empty());
}

TEST(CalibrateCollectorTest, ElapsedSecondsAreWholeSecondsPlusNanoseconds) {
  EXPECT_EQ(duration_secs_f32(kProgressInterval), 0.3f);
  EXPECT_EQ(duration_secs_f32(1500ms), 1.5f);
  EXPECT_EQ(duration_secs_f32(0ns), 0.0f);
}

}  // namespace
