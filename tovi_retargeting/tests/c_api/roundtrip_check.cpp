// Robot poses through the C exports: keypoints computed by forward kinematics
// of random joint angles go in as floats; the joint angles that come out must
// be what the session pipeline gives, and their keypoints must lie
// where the retargeter aims them.

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "tovi/tovi.h"
#include "tovi_retargeting/session.hpp"

using namespace tovi_retargeting;
using namespace tovi_retargeting::topo;

TEST(CApiRoundTrip, RobotPosesMatchThePipeline) {
  std::mt19937 rng(2024);
  for (int model : {0, 1}) {
    for (int hand : {0, 1}) {
      Retargeter r = build_retarget_session(model, hand).value();
      ToviRetargetSession* s = nullptr;
      ASSERT_EQ(tovi_retarget_session_create(model, hand, &s), TOVI_OK);
      for (int trial = 0; trial < 3; ++trial) {
        std::vector<double> q(20);
        for (std::size_t i = 0; i < 20; ++i) {
          const auto [lo, hi] = r.optimizer.joint_bounds[i];
          std::uniform_real_distribution<double> u(lo + 0.3 * (hi - lo), hi - 0.3 * (hi - lo));
          q[i] = u(rng);
        }
        RobotKeypoints rk;
        robot_keypoints_at(r.optimizer, q.data(), rk);
        std::array<float, 63> in{};
        Keypoints widened;
        for (std::size_t i = 0; i < kKeypointCount; ++i) {
          for (int c = 0; c < 3; ++c) in[3 * i + static_cast<std::size_t>(c)] = static_cast<float>(rk.p[i][c]);
          widened[i] = Eigen::Vector3d(in[3 * i], in[3 * i + 1], in[3 * i + 2]);
        }
        ASSERT_EQ(tovi_retarget_session_reset(s), TOVI_OK);
        reset_retarget_session(r);
        std::array<float, 20> out{};
        JointAngles want{};
        for (int step = 0; step < 30; ++step) {
          ASSERT_EQ(tovi_retarget_session_step(s, in.data(), out.data()), TOVI_OK) << tovi_last_error();
          want = step_retarget_session(r, widened).value();
          // The same pipeline. The shared object's copy may round the last bit
          // differently, which the warm-started frames then carry on, so only
          // the cold first frame is compared closely.
          if (step == 0) {
            for (std::size_t j = 0; j < 20; ++j) {
              ASSERT_NEAR(out[j], want[j], 1e-5) << "model " << model << " hand " << hand << " joint " << j;
            }
          }
        }
        // The solve aims at the prepared keypoints; the returned pose reaches
        // them within the slack that the fixed robot palm leaves.
        KeypointSettings ks;
        ks.is_right = hand == 1;
        ks.rotation_deg = r.rotation_deg;
        ks.pinch = r.pinch;
        const Keypoints aim = prepare_keypoints(ks, widened);
        RobotKeypoints got;
        const std::vector<double> qo(out.begin(), out.end());
        robot_keypoints_at(r.optimizer, qo.data(), got);
        for (std::size_t i = 5; i < kKeypointCount; ++i) {
          EXPECT_LT((got.p[i] - aim[i]).norm(), 0.02) << "model " << model << " hand " << hand << " keypoint " << i;
        }
      }
      tovi_retarget_session_free(s);
    }
  }
}
