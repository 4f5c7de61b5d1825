// The real calibrate procedure through the C session: a simulated glove shows the six poses of
// the synthetic hand as the progress records ask, and the session hands back the fitted hand.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../../tovi_sdk/tests/calibrate_glove_fixture.hpp"
#include "../c_sim_fixture.hpp"
#include "tovi/tovi.h"
#include "tovi_sdk/users/layout.hpp"

namespace {

using namespace std::chrono_literals;
using c_sim::last_error;

// Links the progress callback to the simulated glove and records the steps for the test. Its
// address is the callback's user_data, so it has to outlive the session. mu guards steps, which
// the callback appends to and the test reads.
struct Walk {
  mgr_test::PosePlayer* player;
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, std::string>> steps;
  static void on_progress(const ToviGloveCalibrationProgress* p, void* user_data) {
    auto* w = static_cast<Walk*>(user_data);
    if (p == nullptr || !p->has_step_name || p->step_name == nullptr) return;
    const std::string name = p->step_name;
    // The pose changes only when the session waits for movement; reports in other states are
    // recorded but leave the glove as it is.
    if (p->state == TOVI_GLOVE_CALIBRATION_STATE_WAITING_MOVEMENT) w->player->show(name);
    std::lock_guard lk(w->mu);
    // A report without an index is stored as 99, which matches no expected step and so fails the
    // comparison. Repeats in a row collapse: three reports of step 0 "pinch_index" leave one
    // entry, while a return to an earlier step would add a new one.
    const std::pair step{p->has_step_index ? p->step_index : 99u, name};
    if (w->steps.empty() || w->steps.back() != step) w->steps.push_back(step);
  }
};

// The pose player the simulated glove follows (the glove's edit is a plain function).
mgr_test::PosePlayer* g_player = nullptr;
// Reads g_player when it is called, so the test sets that pointer before it builds the glove.
void scripted_glove(tovi_sim::SimConfig& cfg) { mgr_test::scripted_emf_glove(cfg, g_player); }

TEST(GloveCalibrateRun, TheSixPosesAreCollectedAndTheFittedHandIsTheResult) {
  tovi_testing::TempHome home;
  mgr_test::PosePlayer player;
  g_player = &player;
  c_sim::GloveSim glove(mgr_test::calibrate_glove_options(), c_sim::unique("CALC"), &scripted_glove);
  ToviUserInfo user{};
  ASSERT_EQ(tovi_create_user("Calibrating", nullptr, nullptr, &user), TOVI_OK) << last_error();
  ToviUserInfo current{};
  ASSERT_EQ(tovi_switch_user(user.user_id, &current), TOVI_OK) << last_error();
  tovi_user_info_free(&current);
  const ToviConnectOptions o = c_sim::streaming_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(c_sim::connect_addr(glove.address(), c_sim::unique("calc"), &o, &dev), TOVI_OK) << last_error();

  Walk walk{&player, {}, {}};
  ToviGloveCalibrationOptions opts;
  ASSERT_EQ(tovi_glove_calibration_options_default(&opts), TOVI_OK);
  opts.timeout_s = 120;  // a pose the script cannot show fails the test, not the session
  ToviGloveCalibrationSession* session = nullptr;
  ASSERT_EQ(tovi_glove_calibration_start(dev, &opts, &Walk::on_progress, &walk, &session), TOVI_OK) << last_error();
  ToviGloveCalibrationResult r{};
  uint8_t finished = 0;
  ToviStatus st = TOVI_OK;
  // 150 s is longer than the session's own 120 s limit, so a stuck calibration can end with the
  // session's error before this loop gives up.
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    st = tovi_glove_calibration_try_finish(session, &finished, &r);
    // While unfinished, the poll itself must succeed. Once finished is set, st carries the outcome
    // of the calibration and is checked after the loop.
    if (!finished) {
      ASSERT_EQ(st, TOVI_OK) << last_error();
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_EQ(finished, 1);
  ASSERT_EQ(st, TOVI_OK) << last_error();

  {
    std::lock_guard lk(walk.mu);
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {0, "pinch_index"}, {1, "pinch_middle"}, {2, "pinch_ring"}, {3, "pinch_pinky"}, {4, "four_finger_bend_90"},
        {5, "flat_open"}};
    EXPECT_EQ(walk.steps, expected);
  }
  EXPECT_EQ(r.poses_collected, 6u);
  // Fatal on a mismatch, since the loop below indexes the array by this count.
  ASSERT_EQ(r.frames_per_pose_count, 6u);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < r.frames_per_pose_count; ++i) {
    names.emplace_back(r.frames_per_pose[i].pose_name);
    EXPECT_GT(r.frames_per_pose[i].frames, 0u) << names.back();
  }
  // The result lists the poses by name in alphabetical order, not in the order they were shown:
  // "flat_open" comes first here but was step 5 in the walk.
  EXPECT_EQ(names, (std::vector<std::string>{"flat_open", "four_finger_bend_90", "pinch_index", "pinch_middle",
                                             "pinch_pinky", "pinch_ring"}));
  EXPECT_EQ(r.handedness, TOVI_HANDEDNESS_RIGHT);
  const auto expected_path = tovi_sdk::users::user_hand_model_path(user.user_id, tovi_sdk::users::HandSide::Right);
  ASSERT_TRUE(expected_path);
  ASSERT_NE(r.calibrated_urdf, nullptr);
  EXPECT_EQ(std::string(r.calibrated_urdf), expected_path->string());
  EXPECT_GT(std::filesystem::file_size(*expected_path), 0u);
  ASSERT_NE(r.sdk_user.user_id, nullptr);
  EXPECT_STREQ(r.sdk_user.user_id, user.user_id);
  EXPECT_EQ(r.sdk_user.is_default, 0);

  // The outcome went with the first taker.
  ToviGloveCalibrationResult again{};
  // try_finish has already handed the result to r, so a later wait is refused and leaves the
  // zeroed record untouched.
  EXPECT_EQ(tovi_glove_calibration_wait(session, &again), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "calibration result already consumed");
  EXPECT_EQ(again.calibrated_urdf, nullptr);

  tovi_glove_calibration_result_free(&r);
  tovi_glove_calibration_session_free(session);
  // Kept until here because the path and user checks above still read user.user_id.
  tovi_user_info_free(&user);
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

}  // namespace
