// The thumb-pinch mount solver on a scripted pinch recording of known truth: the thumb moves in
// its synergy coordinates and its IMU rides on the distal bone through the mount, the index tip
// meets the thumb tip while the palm stays still. Known mounts, and the failure texts.
#include <chrono>
#include <cmath>
#include <random>
#include <tuple>

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pinch_motion.hpp"

namespace {

using namespace pinch_motion;

kc::PinchCalibrationInput input_for(const Script& s, const Mat3& initial) {
  kc::PinchCalibrationInput in;
  in.events = record(s);
  in.hand_urdf = hand().urdf;
  in.receiver_mount = flat(s.receiver);
  in.initial_mount = flat(initial);
  in.right_hand = s.right;
  return in;
}

TEST(ThumbPinch, KnownMountsAreFoundWithinThreeDegrees) {
  ASSERT_GE(hand().poses.size(), 2u);  // pinch poses the scripted hand can reach
  for (unsigned seed : {5u, 9u}) {
    for (bool right : {false, true}) {
      Script s;
      s.mount = random_rotation(seed);
      s.right = right;
      const Mat3 r0 = jk::rotation_exp(Vec3(0.12, -0.08, 0.1)) * s.mount;  // about 10 degrees off
      auto r = kc::solve_thumb_pinch(input_for(s, r0));
      ASSERT_TRUE(r) << r.error();
      EXPECT_LT(angle_between(r->mount, s.mount), 3.0) << seed << right;
      EXPECT_NEAR(r->delta_deg, 10.0, 3.0);
      EXPECT_LT(r->final_gap_mm, r->initial_gap_mm);
      EXPECT_LT(r->final_gap_mm, 2.0);
      EXPECT_NEAR(r->delta_deg, angle_between(r->mount, r0), 1e-6);
      EXPECT_GT(r->iterations, 0u);
      EXPECT_LE(r->iterations, 30u);
      EXPECT_NEAR(r->duration_s, 11.0, 0.01);
      EXPECT_GT(r->pinch_fraction, 0.3);
      EXPECT_LT(r->pinch_fraction, 0.7);
      ASSERT_FALSE(r->windows.empty());
      EXPECT_EQ(r->windows.front().start_s, 0.5);
      for (const auto& w : r->windows) EXPECT_GE(w.pinch_frames, 20u);
    }
  }
}

TEST(ThumbPinch, StartingAtTheOptimumStaysThere) {
  Script s;
  auto first = kc::solve_thumb_pinch(input_for(s, jk::rotation_exp(Vec3(0.05, 0.05, -0.05)) * s.mount));
  ASSERT_TRUE(first) << first.error();
  auto again = kc::solve_thumb_pinch(input_for(s, first->mount));
  ASSERT_TRUE(again) << again.error();
  EXPECT_LT(again->delta_deg, 0.1);
  EXPECT_LE(again->final_gap_mm, again->initial_gap_mm);
  EXPECT_NEAR(again->final_gap_mm, again->initial_gap_mm, 0.05);
}

TEST(ThumbPinch, RecordingsWithoutAUsableWindowFailWithTheirTexts) {
  Script s;
  // 99 EMF frames.
  {
    auto in = input_for(s, s.mount);
    std::vector<kc::PinchEvent> cut;
    std::size_t frames = 0;
    for (const auto& e : in.events) {
      if (e.kind == kc::PinchEvent::Kind::EmfFrame && ++frames > 99) break;
      cut.push_back(e);
    }
    in.events = cut;
    EXPECT_EQ(kc::solve_thumb_pinch(in).error(), "too few EMF/QP frames (99)");
  }
  // 1.4 s: the first start 0.5 is not below 0.4.
  {
    Script short_one = s;
    short_one.end_s = 1.4 + 1e-9 + 1.0 / 800.0 * 6;
    auto in = input_for(short_one, s.mount);
    double last = 0, first = -1;
    std::size_t frames = 0, pinches = 0;
    const auto& h = hand();
    for (const auto& e : in.events) {
      if (e.kind != kc::PinchEvent::Kind::EmfFrame) continue;
      if (first < 0) first = e.t;
      last = e.t - first;
      ++frames;
      const Vec3 tt = fc::finger_fk_with_jacobian(h.chains[0], e.angles[0]).tip;
      double best = 1e9;
      for (std::size_t f = 1; f < 5; ++f)
        best = std::min(best, (fc::finger_fk_with_jacobian(h.chains[f], e.angles[f]).tip - tt).norm() * 1000);
      pinches += best < 25 ? 1 : 0;
    }
    ASSERT_NEAR(last, 1.4, 0.01);
    EXPECT_EQ(kc::solve_thumb_pinch(in).error(),
              fmt::format("no usable pinch window (need thumb EMF conf ≥ 0.9 and ≥ 20 pinch frames within 3 s; pinch "
                          "frames {:.0f}% of {:.1f} s)",
                          100.0 * static_cast<double>(pinches) / static_cast<double>(frames), last));
  }
  // Thumb confidence 0.89 where the windows start: none is kept.
  {
    Script low = s;
    low.confidence = [](double) { return 0.89; };
    EXPECT_EQ(kc::solve_thumb_pinch(input_for(low, s.mount)).error().rfind("no usable pinch window (", 0), 0u);
  }
  // One kept window, but every frame before its start below 0.85: no anchor.
  {
    Script dim = s;
    dim.end_s = 2.9;
    dim.confidence = [](double t) { return t < 0.5 ? 0.8 : 0.95; };
    EXPECT_EQ(kc::solve_thumb_pinch(input_for(dim, s.mount)).error(), "no pinch window with a clean anchor frame");
  }
}

TEST(ThumbPinch, BadModelsAndNonFiniteSamplesFailWithTheirTexts) {
  Script s;
  auto in = input_for(s, s.mount);
  // The transmitter joint is found by its links: rename the child link.
  auto missing = in;
  std::string& u = missing.hand_urdf;
  for (std::size_t p = u.find("\"emf_tx_base\""); p != std::string::npos; p = u.find("\"emf_tx_base\"", p))
    u.replace(p, 13, "\"emf_tx_other\"");
  EXPECT_EQ(kc::solve_thumb_pinch(missing).error(), "hand model has no emf_tx_base_fixed joint");
  auto bad = in;
  bad.hand_urdf = "<robot";
  EXPECT_EQ(kc::solve_thumb_pinch(bad).error().rfind("urdf parse: ", 0), 0u);
  auto nan = in;
  nan.events[5000].gyro.x() = std::nan("");
  EXPECT_EQ(kc::solve_thumb_pinch(nan).error(), "non-finite sample values");
  auto nan_angle = in;
  for (auto& e : nan_angle.events)
    if (e.kind == kc::PinchEvent::Kind::EmfFrame) {
      e.angles[2][1] = std::numeric_limits<double>::infinity();
      break;
    }
  EXPECT_EQ(kc::solve_thumb_pinch(nan_angle).error(), "non-finite sample values");
}

TEST(ThumbPinch, PseudoInverseAndMeanGap) {
  const Mat3 m = (Mat3() << 2, 0, 0, 0, 3, 0, 0, 0, 0).finished();
  const Mat3 p = kc::matrix3_inverse_or_pinv(m);
  EXPECT_NEAR((p - Mat3(Eigen::Vector3d(0.5, 1.0 / 3.0, 0).asDiagonal())).norm(), 0, 1e-12);
  EXPECT_NEAR((kc::matrix3_inverse_or_pinv(random_rotation(1)) - random_rotation(1).transpose()).norm(), 0, 1e-12);
  EXPECT_EQ(kc::matrix3_inverse_or_pinv(Mat3::Constant(std::nan(""))), Mat3::Identity());
  EXPECT_EQ(kc::mean_window_gap({}), 0.0);
  EXPECT_EQ(kc::mean_window_gap({{2.0, 10}, {4.0, 1}}), 3.0);
}

}  // namespace

namespace {

TEST(ThumbPinch, AFrameClockFarAheadDoesNotMultiplyTheCandidateWindows) {
  // A last frame 1e15 s after the others makes T/1.5 candidate starts; only those with frames
  // in their span are looked at, so the solve still ends at once with the real windows.
  Script s;
  auto in = input_for(s, jk::rotation_exp(Vec3(0.05, 0.0, 0.05)) * s.mount);
  for (auto it = in.events.rbegin(); it != in.events.rend(); ++it)
    if (it->kind == kc::PinchEvent::Kind::EmfFrame) {
      it->t += 1e15;
      break;
    }
  const auto start = std::chrono::steady_clock::now();
  auto r = kc::solve_thumb_pinch(in);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->duration_s, 1e14);
  EXPECT_LT(angle_between(r->mount, s.mount), 3.0);
}

}  // namespace
