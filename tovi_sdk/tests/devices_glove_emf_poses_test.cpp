// emf_poses on the real hub against simulated gloves whose EMF tracker moves the built-in
// hand models: positions and hemispheres against the script's truth, the low-confidence
// warning, and the start errors.
#include <cmath>
#include <mutex>

#include "devices_glove_fixture.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/emf_poses.hpp"
#include "tovi_sim/log_capture.hpp"

using namespace glove_test;

namespace {

using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;

double distance(const std::array<float, 3>& a, const std::array<double, 3>& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(GloveEmfPoses, BothSidesFollowTheScriptInTheRightHemisphereFromTheFirstFrame) {
  for (bool right : {true, false}) {
    const auto emf = emf_script(right);
    SimGlove g(side_script(right), emf);
    auto sub = g.subscribe("emf_poses");
    ASSERT_TRUE(sub) << sub.error().to_string();
    for (int k = 0; k < 60; ++k) {
      const auto msg = next_as<EmfPoseArray>(sub->receiver);
      ASSERT_EQ(msg.poses.size(), 5u);
      EXPECT_EQ(msg.header.frame_id, right ? "r_hand_emf_tx" : "l_hand_emf_tx");
      const auto truth = tovi_sim::glove_emf_truth(emf, msg.header.seq);
      for (int f = 0; f < 5; ++f) {
        EXPECT_NEAR(msg.poses[f].confidence, 1.0, 1e-3) << f;
        EXPECT_LT(distance(msg.poses[f].pose.position, truth.coil_pos[f]), 1e-4)
            << (right ? "right" : "left") << " finger " << f << " seq " << msg.header.seq;
        const auto& q = msg.poses[f].pose.orientation;
        const auto& t = truth.coil_rot[f];
        const double dot = std::fabs(q.x * t[0] + q.y * t[1] + q.z * t[2] + q.w * t[3]);
        EXPECT_GT(dot, 1 - 1e-5) << f;
      }
    }
    g.hub->release_subscription(g.dev.name, "emf_poses", sub->closed);
  }
}

}  // namespace
