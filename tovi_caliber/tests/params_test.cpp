/*
 * Checks the flat parameter vector the calibration works on: how a hand model is packed into 61
 * numbers, which bounds surround them, and which bounds a result touches. The first six entries
 * describe the transmitter, then come five finger blocks of 11, and after those one block of 21
 * joint angles per pose. The tests start from the built-in skeleton as template, since values the
 * vector does not carry come back from it. The literal indices follow this layout, so moving a
 * field shifts the numbers in nearly all of these tests.
 */
#include "tovi_caliber/params.hpp"

#include "tovi_caliber/error.hpp"
#include "tovi_caliber/joint_limits.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace tovi_caliber;

namespace {

HandModel builtin_model() { return parse_skeleton(builtin_skeleton_json()).value(); }

}  // namespace

// A finger block holds meta_pos x and z, three bones, three coil offsets and three coil angles.
// Finger f (thumb 0) therefore starts at 6 + 11 * f: index at 17, middle at 28, ring at 39, pinky
// at 50, and the last entry is 50 + 10 = 60.
TEST(Params, NamesAndUnitsFollowTheLayout) {
  struct Case {
    std::size_t index;
    const char* name;
    const char* unit;
  };
  const Case cases[] = {{0, "emf_tx_pos.x", "mm"},          {5, "emf_tx_rpy.yaw", "rad"},
                        {6, "thumb.meta_pos.x", "mm"},       {13, "thumb.emf_rx_pos.z", "mm"},
                        {14, "thumb.emf_rx_rpy.roll", "rad"}, {17, "index.meta_pos.x", "mm"},
                        {30, "middle.bones.proximal", "mm"}, {41, "ring.bones.proximal", "mm"},
                        {60, "pinky.emf_rx_rpy.yaw", "rad"}};
  for (const auto& c : cases) {
    EXPECT_EQ(param_name(c.index), c.name) << c.index;
    EXPECT_EQ(param_unit(c.index), c.unit) << c.index;
  }
  EXPECT_THROW(param_name(61), ContractError);
  // Pose p starts at 61 + 21 * p, so 1 gives 82 and 5 gives 166. With six poses, index 6 is one
  // past the last block, which makes 187 the full vector length.
  EXPECT_EQ(pose_block_start(1), 82u);
  EXPECT_EQ(pose_block_start(5), 166u);
  EXPECT_EQ(pose_block_start(6), 187u);
}

TEST(Params, FromVecRoundTripKeepsTemplateMetaY) {
  const HandModel tmpl = builtin_model();
  HandModel m = tmpl;
  m.emf_tx_pos = Vec3(1, 2, 3);
  m.thumb.bones = Vec3(41, 35, 31);
  m.fingers[3].emf_rx_rpy = Vec3(0.1, -0.2, 0.3);
  // The y of 7.5 has no slot in the vector: v[28] and v[29] hold x and z side by side. Unpacking
  // must take y from the template, so the edited value is lost on the way back.
  m.fingers[1].meta_pos = Vec3(5, 7.5, -80);
  const std::vector<double> v = hand_model_to_vec(m);
  ASSERT_EQ(v.size(), NUM_PARAMS);
  EXPECT_EQ(v[60], 0.3);
  EXPECT_EQ(v[28], 5.0);
  EXPECT_EQ(v[29], -80.0);
  const HandModel back = hand_model_from_vec(tmpl, v);
  EXPECT_EQ(hand_model_to_vec(back), v);
  EXPECT_EQ(back.fingers[1].meta_pos.y(), tmpl.fingers[1].meta_pos.y());
  // One entry short of 61 must be refused and not padded from the template.
  EXPECT_THROW(hand_model_from_vec(tmpl, std::vector<double>(60, 0.0)), ContractError);
}

TEST(Params, DefaultBoundsTable) {
  const HandModel tmpl = builtin_model();
  const auto b = default_bounds(tmpl).value();
  ASSERT_EQ(b.lower.size(), 61u);
  // emf_tx_pos (0, 30, 45) +- 200
  EXPECT_EQ(b.lower[0], -200.0);
  // The window is centred on the template value and not on zero: 30 - 200 = -170 for y, and 45 -
  // 200 = -155 up to 245 for z.
  EXPECT_EQ(b.lower[1], -170.0);
  EXPECT_EQ(b.lower[2], -155.0);
  EXPECT_EQ(b.upper[2], 245.0);
  EXPECT_EQ(b.lower[3], -std::numbers::pi);
  EXPECT_EQ(b.upper[5], std::numbers::pi);
  // meta_pos +- 100
  EXPECT_DOUBLE_EQ(b.lower[17], tmpl.fingers[0].meta_pos.x() - 100.0);
  EXPECT_DOUBLE_EQ(b.upper[18], tmpl.fingers[0].meta_pos.z() + 100.0);
  // Bones get the fixed range 1 to 200 mm whatever the template says, so a length cannot reach
  // zero.
  EXPECT_EQ(b.lower[8], 1.0);
  EXPECT_EQ(b.upper[10], 200.0);
  // thumb coil
  EXPECT_EQ(b.lower[11], -10.0);
  EXPECT_EQ(b.lower[12], -20.0);
  EXPECT_EQ(b.upper[12], 0.0);
  EXPECT_EQ(b.upper[13], 30.0);
  EXPECT_DOUBLE_EQ(b.upper[14], std::numbers::pi / 6);
  // long finger coil
  EXPECT_EQ(b.lower[22], -5.0);
  EXPECT_EQ(b.lower[23], -10.0);
  EXPECT_EQ(b.lower[24], 10.0);
  EXPECT_EQ(b.upper[24], 20.0);
  EXPECT_DOUBLE_EQ(b.lower[60], -std::numbers::pi / 12);
}

TEST(Params, InitialParamsClampPalmFlatAndBoundAngles) {
  const HandModel tmpl = builtin_model();
  const JointLimits limits = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value();
  QpIkConfig cfg = default_qp_config();
  cfg.dt = 1.0;
  auto ik = QpIkSolver::from_skeleton_chains(tmpl, limits, cfg).value();
  std::vector<PoseRecord> poses(2);
  poses[0].name = "palmFlat";
  // Only this pose carries reference angles; the other one asks for a start computed by the solver
  // through theta_init.
  poses[0].theta_ref = std::vector<double>(21, 0.0);
  poses[1].name = "tableTop";
  poses[1].theta_init = true;
  for (std::size_t f = 0; f < 5; ++f) {
    poses[0].coils[f].position = Vec3(0, 0, -100);
    poses[1].coils[f].position = Vec3(0, -50, -60);
  }
  const auto init = initial_params(tmpl, poses, limits, ik, 40).value();
  ASSERT_EQ(init.x0.size(), 61u + 42u);
  const double half_deg = 0.5 * 0.017453292519943295;
  for (std::size_t f = 1; f < 5; ++f) {
    // Within a pose block the thumb takes five angles and each long finger four, so the index
    // finger starts at 61 + 5 = 66 and the pinky at 61 + 5 + 12 = 78.
    const std::size_t o = 61 + 5 + 4 * (f - 1);
    EXPECT_EQ(init.x0[o + 0], 0.0);
    EXPECT_EQ(init.x0[o + 1], 0.0);
    // The reference angle is 0, but the lower bound of these two joints is half a degree, so the
    // start value is lifted to 0.00873 rad. Without the clamp the start would lie outside its own
    // bounds.
    EXPECT_DOUBLE_EQ(init.x0[o + 2], half_deg);
    EXPECT_DOUBLE_EQ(init.x0[o + 3], half_deg);
  }
  for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(init.x0[61 + j], 0.0);
  for (std::size_t i = 0; i < init.x0.size(); ++i) {
    EXPECT_LE(init.bounds.lower[i], init.x0[i]) << i;
    EXPECT_LE(init.x0[i], init.bounds.upper[i]) << i;
  }
  EXPECT_DOUBLE_EQ(init.bounds.lower[82 + 5 + 2], half_deg);
  EXPECT_DOUBLE_EQ(init.bounds.upper[82 + 0], 45 * 0.017453292519943295);
  // The tableTop block came from IK, not zeros.
  bool any_nonzero = false;
  for (std::size_t k = 0; k < 21; ++k) any_nonzero |= init.x0[82 + k] != 0.0;
  EXPECT_TRUE(any_nonzero);
}

TEST(Params, ProjectionReduceExpand) {
  const std::vector<double> x0{1, 2, 3, 4, 5};
  // The fixed indices are given out of order on purpose: the free list must still come out
  // ascending.
  const std::vector<std::uint64_t> fixed{3, 1};
  ParameterProjection p(x0, fixed);
  EXPECT_EQ(p.free_count(), 3u);
  EXPECT_EQ(p.free_indices(), (std::vector<std::size_t>{0, 2, 4}));
  const std::vector<double> other{10, 20, 30, 40, 50};
  const auto r = p.reduce(other);
  EXPECT_EQ(r, (std::vector<double>{10, 30, 50}));
  // Entries 1 and 3 come back from x0 (2 and 4), not from the vector that was reduced (20 and 40).
  EXPECT_EQ(p.expand(r), (std::vector<double>{10, 2, 30, 4, 50}));
  EXPECT_THROW(p.expand(std::vector<double>{1, 2}), ContractError);
  EXPECT_THROW(p.reduce(std::vector<double>{1, 2}), ContractError);
  // Index 5 is the first one past a vector of five, the tightest out-of-range case.
  const std::vector<std::uint64_t> dup{2, 2}, far{5};
  EXPECT_THROW(ParameterProjection(x0, dup), ContractError);
  EXPECT_THROW(ParameterProjection(x0, far), ContractError);
}

TEST(Params, BoundHitsTable) {
  const HandModel tmpl = builtin_model();
  const auto b = default_bounds(tmpl).value();
  std::vector<double> x = hand_model_to_vec(tmpl);
  // Transmitter entries are never reported, even on a bound.
  x[0] = b.lower[0];
  x[8] = 1.0;                       // thumb proximal on its lower bound
  x[27] = 0.2617993877;             // index emf_rx_rpy yaw within 1e-7 of pi/12
  std::vector<double> lo = b.lower, hi = b.upper;
  lo[40] = hi[40] = x[40];          // equal bounds: "lower", margin 0
  // Hits come back in index order (8, 27, 40), which the positional checks below rely on.
  auto hits = bound_hits(x, lo, hi);
  // The template's own long-finger coil y of -5 and z of 15 are inside; roll/pitch/yaw 0 inside.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].name, "thumb.bones.proximal");
  EXPECT_EQ(hits[0].status, "fail");
  EXPECT_EQ(hits[0].unit, "mm");
  EXPECT_EQ(hits[0].detail, "lower [1.000000, 200.000000]");
  EXPECT_EQ(hits[0].value, 1.0);
  EXPECT_EQ(hits[0].margin, 0.0);
  EXPECT_EQ(hits[1].name, "index.emf_rx_rpy.yaw");
  EXPECT_EQ(hits[1].unit, "rad");
  EXPECT_EQ(hits[1].detail.substr(0, 6), "upper ");
  EXPECT_EQ(hits[2].name, "ring.meta_pos.z");
  EXPECT_EQ(hits[2].detail.substr(0, 6), "lower ");
  EXPECT_EQ(hits[2].margin, 0.0);
  // 2e-7 above the bound is already clear of it, while the yaw above, about 1e-10 from pi/12,
  // counted as a hit. The contact tolerance lies between these two distances.
  x[8] = 1.0000002;
  lo[40] = b.lower[40];
  hi[40] = b.upper[40];
  x[27] = 0;
  EXPECT_TRUE(bound_hits(x, lo, hi).empty());
  // Shorter vectors limit the scan.
  x[8] = 1.0;
  // The first eight entries stop at index 7, just before the thumb bone that sits on its bound.
  EXPECT_TRUE(bound_hits(std::span(x).first(8), lo, hi).empty());
}

TEST(Params, ParameterTableRows) {
  const HandModel tmpl = builtin_model();
  HandModel fitted = tmpl;
  // The fingers array leaves out the thumb, so element 3 is the pinky and its third bone lands at
  // 50 + 4 = 54.
  fitted.fingers[3].bones[2] = 30.0;
  const auto rows = parameter_table(tmpl, fitted);
  ASSERT_EQ(rows.size(), 61u);
  EXPECT_EQ(rows[60].name, "pinky.emf_rx_rpy.yaw");
  EXPECT_EQ(rows[56].name, "pinky.emf_rx_pos.y");
  EXPECT_EQ(rows[54].name, "pinky.bones.distal");
  EXPECT_EQ(rows[54].initial, 26.0);
  EXPECT_EQ(rows[54].calibrated, 30.0);
  EXPECT_EQ(rows[3].unit, "rad");
}
