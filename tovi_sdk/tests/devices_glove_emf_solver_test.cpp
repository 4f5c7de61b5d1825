// The EMF pose solver: the dipole model's confidence and signs, calibration paths, bad
// frames and channels, and the spatial calibration's acceptance.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/algorithms/emf_solver.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

namespace es = tovi_sdk::algorithms::emf_solver;
using es::EmfCalibrationData;
using es::EmfRawData;
using es::EmfSolver;
using es::EmfSpatialCalibrationData;
using tovi_sdk::devices::tovi_glove::HandSide;

// The tracker is a right-hand one that moves the built-in hand model. Calibration, spatial entries
// and frames have to be built from the same script, because together they describe one simulated
// tracker.
tovi_sim::GloveEmfScript script(bool spatial = false) {
  tovi_sim::GloveEmfScript s;
  s.urdf = std::string(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(HandSide::Right));
  s.spatial = spatial;
  return s;
}

EmfCalibrationData calibration(const tovi_sim::GloveEmfScript& s) {
  return tovi_core::codec::from_postcard<EmfCalibrationData>(tovi_sim::glove_emf_calibration_bytes(s)).value();
}
EmfSpatialCalibrationData spatial(const tovi_sim::GloveEmfScript& s) {
  return tovi_core::codec::from_postcard<EmfSpatialCalibrationData>(tovi_sim::glove_emf_spatial_bytes(s)).value();
}
// The frame number n comes back as header.seq of the solved result, and it is the n that the
// script's per-frame hooks receive.
EmfRawData frame(const tovi_sim::GloveEmfScript& s, std::uint64_t n) {
  return tovi_core::codec::from_postcard<EmfRawData>(tovi_sim::glove_emf_frame(s, n, 1000 * n)).value();
}

// A point dipole couples as 3rr^T - I, whose singular values are 2, 1 and 1, so confidence
// measures how near the ratio is to 2:1:1, whatever the scale. A tolerance of 0 demands exactly 0,
// so a NaN input must not come through as a NaN confidence.
TEST(EmfSolver, ConfidenceOfSingularValues) {
  struct Case {
    float s1, s2, s3, want, tol;
  } cases[] = {
      {2, 1, 1, 1.0f, 1e-6f},         // the ideal dipole
      {4, 2, 2, 1.0f, 1e-6f},         // scale does not matter
      {1, 1, 1, 0.1835f, 1e-4f},      // equal singular values
      {0, 0, 0, 0.0f, 0},             // k too small
      {NAN, 1, 1, 0.0f, 0},
      {1, 0, 0, 0.0f, 0},             // floored at 0
  };
  for (const auto& c : cases) EXPECT_NEAR(es::emf_confidence(c.s1, c.s2, c.s3), c.want, c.tol) << c.s1 << c.s2 << c.s3;
}

// The sign is -1 in the half turn around pi, between pi/2 and 3 pi/2, and +1 elsewhere; pi/2
// itself counts as +1. The phase is wrapped first: -pi/2 - 0.1 is about -1.67, which wraps to
// about 4.61, just below 3 pi/2 (4.71), and gives -1. A NaN phase gives +1.
TEST(EmfSolver, PhaseSignWrapsIntoOneTurn) {
  const float pi = std::numbers::pi_v<float>;
  struct Case {
    float phase, sign;
  } cases[] = {{pi / 2, 1}, {-pi / 2 - 0.1f, -1}, {pi, -1}, {-pi, -1}, {0, 1}, {2 * pi + pi, -1},
               {-0.1f, 1}, {NAN, 1}, {3 * pi / 2 + 0.01f, 1}, {3 * pi / 2 - 0.01f, -1}};
  for (const auto& c : cases) EXPECT_EQ(es::emf_phase_sign(c.phase), c.sign) << c.phase;
}

TEST(EmfSolver, SolvesTheSimulatedDipoleOnBothCalibrationPaths) {
  for (bool sp : {false, true}) {
    const auto s = script(sp);
    EmfSolver solver(calibration(s));
    if (sp) {
      // The return value is the number of entries accepted, here one for each of the five
      // channels.
      EXPECT_EQ(solver.apply_spatial_calibration(spatial(s)), 5u);
    }
    // One solver takes the three frames in turn, so the later ones are solved with the continuity
    // state the earlier ones left behind.
    for (std::uint64_t n : {0u, 40u, 300u}) {
      const auto out = solver.solve(frame(s, n), "r_hand_emf_tx");
      ASSERT_EQ(out.poses.size(), 5u);
      EXPECT_EQ(out.header.frame_id, "r_hand_emf_tx");
      EXPECT_EQ(out.header.seq, n);
      const auto truth = tovi_sim::glove_emf_truth(s, n);
      for (int f = 0; f < 5; ++f) {
        EXPECT_NEAR(out.poses[f].confidence, 1.0f, 1e-3f) << sp << f;
        // The solver's frame: |p| is the coil's distance from the transmitter.
        const auto& p = out.poses[f].pose.position;
        const double r = std::hypot(truth.coil_pos[f][0], truth.coil_pos[f][1], truth.coil_pos[f][2]);
        // Comparing lengths leaves out the rotation between the two frames and the choice between
        // p and -p, which a dipole field cannot tell apart. The sign is covered by the
        // frame-to-frame test below.
        EXPECT_NEAR(std::hypot(p[0], p[1], p[2]), r, 1e-5) << sp << f;
      }
    }
  }
}

TEST(EmfSolver, ConfidenceFollowsTheSingularValueRatio) {
  auto s = script();
  // The hook sets the confidence the simulated channel should show, per finger. Fingers 0 and 1
  // are degraded by different amounts, and finger 2 shows that a weak channel does not pull down
  // its neighbour.
  s.confidence = [](int f, std::uint64_t) { return f == 0 ? 0.8 : f == 1 ? 0.5 : 1.0; };
  EmfSolver solver(calibration(s));
  const auto out = solver.solve(frame(s, 10), "x");
  EXPECT_NEAR(out.poses[0].confidence, 0.8f, 1e-3f);
  EXPECT_NEAR(out.poses[1].confidence, 0.5f, 1e-3f);
  EXPECT_NEAR(out.poses[2].confidence, 1.0f, 1e-3f);
}

// p and -p explain the same dipole readings, and q and -q are the same rotation, so the solver
// picks the candidate nearest to the previous frame. Frames 5 and 6 are adjacent to keep the real
// motion between them small.
TEST(EmfSolver, PositionAndQuaternionKeepTheirSignFromFrameToFrame) {
  const auto s = script();
  EmfSolver solver(calibration(s));
  auto first = solver.solve(frame(s, 5), "x");
  for (int f = 0; f < 5; ++f) {
    solver.flip_previous_position(f);  // as if the first frame had been on the other side
  }
  const auto next = solver.solve(frame(s, 6), "x");
  for (int f = 0; f < 5; ++f) {
    const auto& a = first.poses[f].pose.position;
    const auto& b = next.poses[f].pose.position;
    // After the flip b should be about -a, so the sum is nearly zero. Had the solver kept the
    // first side, the sum would be about twice the coil's distance.
    EXPECT_LT(std::hypot(a[0] + b[0], a[1] + b[1], a[2] + b[2]), 2e-3) << f;  // follows the flipped side
    const auto& qa = first.poses[f].pose.orientation;
    const auto& qb = next.poses[f].pose.orientation;
    // The dot product of unit quaternions is the cosine of half the angle between them: above 0.99
    // means less than about 16 degrees apart, and a negated quaternion would give about -1.
    EXPECT_GT(qa.x * qb.x + qa.y * qb.y + qa.z * qb.z + qa.w * qb.w, 0.99f) << f;
  }
  solver.flip_previous_position(99);  // out of range: nothing
}

TEST(EmfSolver, NonFiniteChannelIsUnsolvedWithoutTouchingItsContinuity) {
  auto s = script();
  s.nan_channel = [](int f, std::uint64_t n) { return f == 2 && n == 8; };
  EmfSolver solver(calibration(s));
  (void)solver.solve(frame(s, 7), "x");
  // Frame 7 has to be solved first, so that there is a stored position which the bad frame 8 could
  // disturb.
  const auto before = solver.previous_position(2);
  ASSERT_TRUE(before);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  const auto out = solver.solve(frame(s, 8), "x");
  EXPECT_EQ(out.poses[2].confidence, 0.0f);
  EXPECT_EQ(out.poses[2].pose.position, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(out.poses[2].pose.orientation.w, 1.0f);
  // The zero position of the default pose must not be stored as the previous one, or the next good
  // frame would have no side to follow.
  EXPECT_EQ(*solver.previous_position(2), *before);
  EXPECT_TRUE(logs.contains("EMF channel 2 has non-finite values, using default pose"));
  EXPECT_NEAR(out.poses[1].confidence, 1.0f, 1e-3f);
  // Any non-finite value, anywhere in a channel's block, and the feedback.
  for (std::size_t at : {std::size_t{3}, std::size_t{13}, std::size_t{90}, std::size_t{94}}) {
    // A channel's block is 18 values, so with five channels indices 3 and 13 lie in channel 0 and
    // 90 and 94 lie in the six feedback values at 90 to 95.
    for (float bad : {NAN, INFINITY, -INFINITY}) {
      EmfRawData raw = frame(script(), 9);
      raw.data[at] = bad;
      const auto o = solver.solve(raw, "x");
      for (const auto& p : o.poses) {
        // Only finiteness is asked for here, since a bad feedback value and a bad channel value
        // need not lead to the same pose.
        for (float v : p.pose.position) EXPECT_TRUE(std::isfinite(v)) << at;
        EXPECT_TRUE(std::isfinite(p.confidence));
      }
    }
  }
}

TEST(EmfSolver, ShortFramesAndMissingFeedback) {
  const auto s = script();
  // A full frame is 5 * 18 channel values plus 6 of feedback, 96 in total. With 40 values channels
  // 0 and 1 are complete, channel 2 has only 4 of its 18 and the feedback is missing; with 17 not
  // even channel 0 is complete.
  struct Case {
    std::size_t len;
    std::size_t solved;
    bool feedback_debug;
  } cases[] = {{96, 5, false}, {90, 5, true}, {40, 2, true}, {0, 0, true}, {17, 0, true}};
  for (const auto& c : cases) {
    tovi_sim::LogCapture logs;
    EmfSolver solver(calibration(s));
    EmfRawData raw = frame(s, 3);
    raw.data.resize(c.len);
    const auto out = solver.solve(raw, "x");
    ASSERT_EQ(out.poses.size(), 5u);
    std::size_t solved = 0;
    // The default pose has confidence 0, so a positive confidence marks a solved channel.
    for (const auto& p : out.poses) solved += p.confidence > 0 ? 1 : 0;
    EXPECT_EQ(solved, c.solved) << c.len;
    // Compared with the flag in both directions: the full frame must not log the message.
    EXPECT_EQ(logs.contains(fmt::format("EMF raw data missing TX feedback (len={}, expected>=96), using defaults", c.len)),
              c.feedback_debug);
    if (c.solved < 5) {
      // Blocks are laid out in channel order, so the number of solved channels is also the index
      // of the first incomplete one. For 40 values that is channel 2, with offset 36 and 4 values
      // left.
      const std::size_t i = c.solved;
      EXPECT_TRUE(logs.contains(fmt::format("EMF channel {} data incomplete (offset={}, need=18, have={}), using default pose",
                                            i, 18 * i, c.len > 18 * i ? c.len - 18 * i : 0)))
          << c.len;
    }
  }
  // Without feedback the script's frames still solve (nothing is normalised).
  auto nf = script();
  nf.no_tx_feedback = true;
  EmfSolver solver(calibration(nf));
  for (const auto& p : solver.solve(frame(nf, 3), "x").poses) EXPECT_NEAR(p.confidence, 1.0f, 1e-3f);
}

TEST(EmfSolver, EmptyCalibrationGivesEmptyArrays) {
  // The capture has to exist before the solver, because the message about missing channels comes
  // from the constructor.
  tovi_sim::LogCapture logs;
  EmfSolver solver(EmfCalibrationData{});
  EXPECT_TRUE(logs.contains("EMF calibration has no channels; solver will output empty poses"));
  EmfRawData raw;
  // Three values are too few even with no channels, where the expected length is 18 * 0 + 6.
  raw.data = {1, 2, 3};
  EXPECT_TRUE(solver.solve(raw, "x").poses.empty());
  EXPECT_TRUE(logs.contains("EMF raw data missing TX feedback (len=3, expected>=6), using defaults"));
}

// A bad entry costs only itself, and the entries after it are still considered.
TEST(EmfSolver, SpatialEntriesAreCheckedOneByOne) {
  const auto s = script(true);
  auto base = spatial(s);
  // Copies a good channel and changes only its id, so a rejection can come only from the id or
  // from the field a case then spoils.
  auto entry = [&](std::uint8_t id) {
    auto c = base.channels[0];
    c.rx_id = id;
    return c;
  };
  EmfSpatialCalibrationData sp;
  sp.model_id = 1;
  sp.channels.push_back(entry(5));  // out of range
  sp.channels.push_back(entry(0));
  sp.channels.push_back(entry(0));  // duplicate
  auto nan_phase = entry(1);
  nan_phase.runtime.fixed_phase[4] = NAN;
  sp.channels.push_back(nan_phase);
  auto zero_tx = entry(2);
  zero_tx.runtime.tx_full_correction_matrix.fill(0);
  sp.channels.push_back(zero_tx);
  sp.channels.push_back(entry(1));  // the rejected slot can still be filled
  auto nan_offset = entry(3);
  nan_offset.runtime.rx_center_offset_m[0] = NAN;  // offsets are not looked at
  sp.channels.push_back(nan_offset);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  EmfSolver solver(calibration(s));
  // The three accepted are the first entry for id 0, the second for id 1 and the one for id 3.
  EXPECT_EQ(solver.apply_spatial_calibration(sp), 3u);
  for (const char* t : {"EMF spatial calibration rx_id 5 out of range (channels=5); skipped",
                        "EMF spatial calibration rx_id 0 duplicated; keeping the first",
                        "EMF spatial calibration rx_id 1 has non-finite values; skipped",
                        "EMF spatial calibration rx_id 2 has a zero correction matrix; skipped"}) {
    EXPECT_TRUE(logs.contains(t)) << t;
  }
  EXPECT_TRUE(solver.spatial(0) && solver.spatial(1) && solver.spatial(3));
  // Slot 2 lost its only entry to the zero matrix, and slot 4 was never given one.
  EXPECT_FALSE(solver.spatial(2) || solver.spatial(4));
}

TEST(EmfSolver, ParseSpatialCalibrationReasons) {
  const auto good = tovi_sim::glove_emf_spatial_bytes(script(true));
  // Re-encodes the good record with another model id, or without channels, so these cases decode
  // properly and fail only on content. Model 0 is reported as Empty even when channels are
  // present, while model 2 is UnsupportedModel.
  auto with = [&](std::uint16_t model, bool empty) {
    auto d = tovi_core::codec::from_postcard<EmfSpatialCalibrationData>(good).value();
    d.model_id = model;
    if (empty) d.channels.clear();
    return tovi_core::codec::to_postcard(d);
  };
  struct Case {
    std::optional<std::vector<std::uint8_t>> bytes;
    const char* reason;  // nullptr: accepted
  } cases[] = {{std::nullopt, "NotProvided"},
               {std::vector<std::uint8_t>{0x01}, "Undecodable"},
               {with(0, false), "Empty"},
               {with(1, true), "Empty"},
               {with(2, false), "UnsupportedModel(2)"},
               {good, nullptr}};
  for (const auto& c : cases) {
    // The optional keeps "no bytes given" apart from bytes that fail to decode. The span only
    // views c.bytes, which outlives the call.
    std::optional<std::span<const std::uint8_t>> v;
    if (c.bytes) v = std::span<const std::uint8_t>(*c.bytes);
    auto r = es::parse_spatial_calib(v);
    if (c.reason) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().name(), c.reason);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->channels.size(), 5u);
    }
  }
}

}  // namespace
