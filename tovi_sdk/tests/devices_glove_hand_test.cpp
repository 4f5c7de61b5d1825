// The hand topics on the real hub against simulated gloves moving the built-in hand models:
// hand_skeleton starts emf_poses and hand_joint_angles, the solved angles and tips follow the
// script, and a release ends all three.
#include <cmath>

#include "devices_glove_fixture.hpp"
#include "tovi_core/schemas/generated/fingertip_poses.hpp"
#include "tovi_core/schemas/generated/hand_joint_angles.hpp"
#include "tovi_core/schemas/generated/hand_skeleton.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"
#include "tovi_sim/log_capture.hpp"

using namespace glove_test;

namespace {

using tovi_core::schemas::generated::fingertip_poses::FingertipPoses;
using tovi_core::schemas::generated::hand_joint_angles::HandJointAngles;
using tovi_core::schemas::generated::hand_skeleton::HandSkeleton;
namespace ik = tovi_sdk::algorithms::hand_ik_solver;
using tovi_sdk::devices::tovi_glove::HandSide;

// Radians per degree: the angle tolerance of 2 * kDeg below is about 0.035 rad.
constexpr double kDeg = 3.14159265358979 / 180;

TEST(GloveHand, SkeletonStartsTheChainFollowsTheScriptAndReleaseEndsIt) {
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right" : "left");
    auto emf = emf_script(right);
    emf.period_s = 60;  // a slow hand: the solver's smoothing follows it frame by frame
    SimGlove g(side_script(right), emf);
    auto angles_sub = g.subscribe("hand_joint_angles");
    ASSERT_TRUE(angles_sub) << angles_sub.error().to_string();
    auto skel = g.subscribe("hand_skeleton");
    ASSERT_TRUE(skel) << skel.error().to_string();
    // The test never subscribes to emf_poses. Its entry exists only because the hand topics need
    // it as input.
    EXPECT_TRUE(virtual_entry(*g.hub, g.dev.name, "emf_poses"));
    int checked = 0;
    // The solver starts from its rest pose and converges over its first frames.
    while (next_as<HandJointAngles>(angles_sub->receiver).header.seq < 260) {
    }
    for (int k = 0; k < 40; ++k) {
      const auto msg = next_as<HandJointAngles>(angles_sub->receiver);
      ASSERT_EQ(msg.fingers.size(), 5u);
      // The truth is looked up by the message's own seq and not by k, so a skipped message does
      // not shift the comparison.
      const auto truth = tovi_sim::glove_emf_truth(emf, msg.header.seq);
      std::size_t at = 0;
      for (int f = 0; f < 5; ++f) {
        // The script keeps all 21 angles in one flat array: five for the thumb and four for each
        // other finger, so the fingers start at 0, 5, 9, 13 and 17.
        const int n = f == 0 ? 5 : 4;
        if (msg.fingers[f].confidence >= 0.9) {
          for (int a = 0; a < n; ++a) EXPECT_NEAR(msg.fingers[f].angles[a], truth.angles[at + a], 2 * kDeg) << f << a;
          ++checked;
        }
        // The offset moves on even when a finger was passed over for low confidence. Otherwise the
        // next finger would be compared with the wrong angles.
        at += n;
        if (f > 0) {
          // Every finger message has room for five angles. Only the thumb uses the last one, and
          // the others must leave it at zero.
          EXPECT_EQ(msg.fingers[f].angles[4], 0.0);
        }
      }
    }
    // Guards against a pass with nothing compared: of 40 * 5 = 200 possible fingers, more than
    // half must have been confident enough to check.
    EXPECT_GT(checked, 100);
    // Skeleton: 21 joints, tips at the script's fingertips within 3 mm.
    int tips_checked = 0;
    for (int k = 0; k < 20; ++k) {
      const auto s = next_as<HandSkeleton>(skel->receiver);
      ASSERT_EQ(s.joints.size(), 21u);
      EXPECT_EQ(s.header.frame_id, right ? "r_wrist" : "l_wrist");
      EXPECT_EQ(s.joints[0].name, "wrist");
      const auto truth = tovi_sim::glove_emf_truth(emf, s.header.seq);
      for (int f = 0; f < 5; ++f) {
        // Joint 0 is the wrist and each finger follows with four joints, its tip last, so the tips
        // are at 4, 8, 12, 16 and 20.
        const auto& j = s.joints[4 + 4 * f];
        if (j.confidence < 0.9) continue;
        const auto& p = j.pose.position;
        const auto& t = truth.tip_pos[f];
        EXPECT_LT(std::hypot(p[0] - t[0], p[1] - t[1], p[2] - t[2]), 3e-3) << j.name;
        ++tips_checked;
      }
    }
    EXPECT_GT(tips_checked, 50);
    // Both subscriptions have to go before the chain can end, because the angles are held by the
    // test as well as by the skeleton.
    g.hub->release_subscription(g.dev.name, "hand_skeleton", skel->closed);
    g.hub->release_subscription(g.dev.name, "hand_joint_angles", angles_sub->closed);
    EXPECT_TRUE(eventually([&] {
      return !virtual_entry(*g.hub, g.dev.name, "emf_poses") && !virtual_entry(*g.hub, g.dev.name, "hand_joint_angles") &&
             !virtual_entry(*g.hub, g.dev.name, "hand_skeleton");
    }));
  }
}

TEST(GloveHandIk, BuildAndSolveErrors) {
  const std::string urdf(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(HandSide::Right));
  // A 22nd movable joint behind the index coil.
  std::string extra = urdf;
  // Making this fixed joint revolute, with an axis and limits, raises the count of movable joints
  // from 21 to 22 and leaves every name as it was.
  const std::string coil = "<joint name=\"index_rx_coil_fixed\" type=\"fixed\">";
  auto at = extra.find(coil);
  ASSERT_NE(at, std::string::npos);
  extra.replace(at, coil.size(), "<joint name=\"index_rx_coil_fixed\" type=\"revolute\"><axis xyz=\"1 0 0\"/><limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\"/>");
  auto table = ik::hand_ik_joint_table(extra);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), "hand_solver: expected 21 movable URDF joints, got 22");
  std::string missing = urdf;
  // The renamed joint is fixed, so the count stays at 21 and it is the lookup by name that fails.
  missing.replace(missing.find("\"pinky_rx_coil_fixed\""), 21, "\"pinky_rx_coil_moved\"");
  EXPECT_EQ(ik::hand_ik_joint_table(missing).error(), "hand_solver: URDF missing expected joint 'pinky_rx_coil_fixed'");
  auto good = ik::hand_ik_joint_table(urdf);
  ASSERT_TRUE(good);
  // The table has its own order, thumb at 0 to 4, index from 5 and pinky last. It matches the flat
  // angle offsets used in the test above.
  EXPECT_EQ(good->at(0).name, "thumb_cmc_rot");
  EXPECT_EQ(good->at(5).name, "index_finger_mcp_flex");
  EXPECT_EQ(good->at(20).name, "pinky_dip");
  auto solver = ik::build_hand_ik_solver(urdf, HandSide::Right);
  ASSERT_TRUE(solver) << solver.error().to_string();
  tovi_core::schemas::generated::emf_pose_array::EmfPoseArray four;
  four.poses.resize(4);
  EXPECT_EQ(ik::solve_hand_ik(**solver, four).error().to_string(),
            "Internal error: hand_solver(Right): expected 5 EMF poses, got 4");
}

// The caller keeps the time of the last warning and passes in the current time, so the ten seconds
// are tested without waiting.
TEST(GloveHandIk, OvershootWarnsOncePerJointInTenSecondsAndNeverClamps) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  const ik::IkJointInfo j{"index_finger_pip", true, -1.0, 1.0};
  std::optional<std::chrono::steady_clock::time_point> last;
  const auto t0 = std::chrono::steady_clock::now();
  // Going 1e-6 rad past the limit is tolerated and leaves last empty. At 2e-6 the warning comes
  // and last is set.
  ik::check_overshoot(j, 7, 1.0 + 1e-6, HandSide::Right, last, t0);
  EXPECT_FALSE(last);
  ik::check_overshoot(j, 7, 1.0 + 2e-6, HandSide::Right, last, t0);
  ASSERT_TRUE(last);
  EXPECT_EQ(logs.count_containing("overshoot"), 1u);
  EXPECT_TRUE(logs.contains("hand_solver(Right): caliber joint 'index_finger_pip' (index 7) overshoot 2.000e-6 rad "
                            "(value=1.000002, URDF limit=[-1.000000, 1.000000]); output left unchanged"));
  // At 1 rad below the lower limit this is a far larger overshoot, but 9999 ms after the warning
  // it is still held back. At exactly 10 s it is reported.
  ik::check_overshoot(j, 7, -2.0, HandSide::Right, last, t0 + std::chrono::milliseconds(9999));
  EXPECT_EQ(logs.count_containing("overshoot"), 1u);
  ik::check_overshoot(j, 7, -2.0, HandSide::Right, last, t0 + std::chrono::seconds(10));
  EXPECT_EQ(logs.count_containing("overshoot"), 2u);
  // The flag is false, so the 0 and 0 are not read as limits and even 100 rad gives no warning.
  const ik::IkJointInfo free{"c", false, 0, 0};
  std::optional<std::chrono::steady_clock::time_point> none;
  ik::check_overshoot(free, 0, 100.0, HandSide::Left, none, t0);
  EXPECT_FALSE(none);
}

}  // namespace
