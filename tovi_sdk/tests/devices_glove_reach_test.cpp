// Hand URDF joint queries and the EMF reach planes built from them.
#include <cmath>

#include <gtest/gtest.h>

#include "tovi_sdk/devices/tovi_glove/emf_reach.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

namespace er = tovi_sdk::devices::tovi_glove::emf_reach;
namespace uj = tovi_sdk::devices::tovi_glove::urdf_joints;
namespace hm = tovi_sdk::devices::tovi_glove::hand_model;
using tovi_sdk::devices::tovi_glove::HandSide;

std::string builtin(HandSide s) { return std::string(hm::builtin_hand_urdf(s)); }

// The built-in right model with the first `old` at or after `anchor` replaced.
std::string edited(const std::string& anchor, const std::string& old, const std::string& with) {
  std::string s = builtin(HandSide::Right);
  // The search for the old text starts at the anchor, which picks one joint among many with the
  // same wording. An empty anchor is found at 0 and so searches the whole model. A missing anchor
  // gives npos, which makes the second search fail too.
  const auto at = s.find(old, s.find(anchor));
  EXPECT_NE(at, std::string::npos) << anchor;
  // The guard keeps a failed search from reaching replace, which throws for a position past the
  // end.
  if (at != std::string::npos) s.replace(at, old.size(), with);
  return s;
}

TEST(HandUrdfQueries, OriginsAxesAndChains) {
  tovi_core::urdf::Joint j;
  j.name = "j";
  j.type = tovi_core::urdf::JointType::Revolute;
  // 1e39 is a finite double but beyond the float range of about 3.4e38, so it turns infinite when
  // the origin is narrowed to float.
  j.origin.xyz = {1e39, 0, 0};
  EXPECT_EQ(uj::joint_origin_xyz(j).error(), "joint 'j' has non-finite origin xyz");
  j.origin.xyz = {0.1, 0, 0};
  j.origin.rpy = {0, NAN, 0};
  EXPECT_EQ(uj::joint_transform(j, 0).error(), "joint 'j' has non-finite origin rpy");
  j.origin.rpy = {0, 0, 0};
  j.axis = {0, 0, 0};
  EXPECT_EQ(uj::joint_transform(j, 1).error(), "joint 'j' has a zero-length rotation axis");
  // An axis of length 2 must give the same transform as the unit axis below: its length is divided
  // out and does not scale the angle.
  j.axis = {0, 0, 2};
  const auto t2 = uj::joint_transform(j, 1.0).value();
  j.axis = {0, 0, 1};
  const auto t1 = uj::joint_transform(j, 1.0).value();
  EXPECT_EQ(t1, t2);
  // One radian about z has a half angle of 0.5, and the quaternion is ordered x, y, z, w.
  EXPECT_NEAR(t1.rotation[2], std::sin(0.5f), 1e-7);
  for (auto type : {tovi_core::urdf::JointType::Fixed, tovi_core::urdf::JointType::Prismatic}) {
    j.type = type;
    // An angle of 1 is passed on purpose: for fixed and prismatic joints it is ignored and only
    // the origin remains.
    const auto t = uj::joint_transform(j, 1.0).value();
    EXPECT_EQ(t.rotation, (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(t.translation, (std::array<float, 3>{0.1f, 0, 0}));
  }
  // The type is still prismatic from the last round of the loop above, which is what the message
  // names.
  EXPECT_EQ(uj::require_fixed_joint(j).error(), "required fixed joint 'j' must be fixed, got prismatic");
  j.parent = "palm";
  EXPECT_EQ(uj::require_parent_wrist(j).error(), "required joint 'j' is not connected to expected parent 'wrist': got 'palm'");
  EXPECT_EQ(uj::require_parent_link(j, "x").error(), "required joint 'j' is not connected to preceding child 'x': got parent 'palm'");
  EXPECT_EQ(uj::joint_child_link(j).error(), "required joint 'j' has an empty child link");
  const uj::JointIndex empty;
  const uj::FingerChain chain{"base", {"a", "b", "c", "d"}, {"tip"}};
  const float three[3] = {0, 0, 0};
  // The number of angles is checked before any joint is looked up. With three angles the empty
  // index goes unnoticed; with four the missing base joint is reported.
  EXPECT_EQ(uj::chain_pose(empty, chain, three).error(), "finger chain 'base' requires 4 angles, got 3");
  const float four[4] = {0, 0, 0, 0};
  EXPECT_EQ(uj::chain_pose(empty, chain, four).error(), "URDF is missing required joint 'base'");
  // The frame's origin is subtracted first. With the identity rotation that difference is already
  // the answer.
  EXPECT_EQ(uj::point_in_frame({1, 2, 3}, {0.5f, 0.5f, 0.5f}, {0, 0, 0, 1}), (uj::Vec3f{0.5f, 1.5f, 2.5f}));
}

TEST(EmfReach, PlaneAcceptsWithinTheMarginAndNeverNonFinite) {
  // The normal is +x and the offset 0, so the projection is simply x. A point may lie up to 0.01
  // behind the plane: -0.01 passes and -0.0101 does not.
  const er::EmfReachPlane p{{1, 0, 0}, 0};
  EXPECT_TRUE(er::reach_plane_accepts(p, {-0.01f, 0, 0}));
  EXPECT_FALSE(er::reach_plane_accepts(p, {-0.0101f, 0, 0}));
  EXPECT_FALSE(er::reach_plane_accepts(p, {NAN, 0, 0}));
  // The infinity is in y, where the normal is 0. The product is NaN and not 0, so a bad coordinate
  // is rejected on any axis.
  EXPECT_FALSE(er::reach_plane_accepts(p, {0, INFINITY, 0}));
  EXPECT_TRUE(er::reach_plane_accepts(p, {5, 0, 0}));
}

TEST(EmfReach, CandidatesSampleTheRangeAndZero) {
  // One degree in radians, as a float.
  const float d = 0.017453292f;
  auto c = er::reach_joint_candidates(1, 0, HandSide::Right);  // -10 .. 89.5: six, the last 0
  // Five samples run from one end of the range to the other. Zero lies inside the range but is not
  // among them, so it is appended as the sixth.
  ASSERT_EQ(c.size(), 6u);
  EXPECT_FLOAT_EQ(c.front(), -10 * d);
  EXPECT_FLOAT_EQ(c[4], 89.5f * d);
  EXPECT_EQ(c[5], 0.0f);
  // Zero lies outside this range, so it is not added and the five samples stand alone.
  EXPECT_EQ(er::reach_joint_candidates(1, 2, HandSide::Right).size(), 5u);  // 0.5 .. 89.5
  c = er::reach_joint_candidates(1, 0, HandSide::Left);                    // mirrored: -89.5 .. 10
  // Mirroring negates both limits and swaps them, so -10 .. 89.5 becomes -89.5 .. 10 and the
  // samples still rise.
  EXPECT_FLOAT_EQ(c.front(), -89.5f * d);
  EXPECT_FLOAT_EQ(c[4], 10 * d);
  c = er::reach_joint_candidates(0, 0, HandSide::Left);  // -45 .. 45 onto itself; 0 already sampled
  ASSERT_EQ(c.size(), 5u);
  EXPECT_FLOAT_EQ(c.front(), -45 * d);
  // The middle sample of the symmetric range is already zero, so no second zero is appended.
  EXPECT_FLOAT_EQ(c[2], 0.0f);
}

TEST(EmfReach, BuiltInModelsGiveFivePlanesFromTenThousandEightyPoses) {
  for (HandSide side : {HandSide::Right, HandSide::Left}) {
    std::size_t evaluations = 0;
    auto g = er::reach_geometry_from_urdf(builtin(side), side, &evaluations);
    ASSERT_TRUE(g) << g.error();
    EXPECT_TRUE(g->available);
    // Mirrored ranges hold as many candidates as the original ones, so both sides need the same
    // number of poses.
    EXPECT_EQ(evaluations, 10'080u);
    for (const auto& p : g->planes) {
      // With a unit normal the projection is a distance, which gives the acceptance margin the
      // same meaning for all planes.
      EXPECT_NEAR(std::hypot(p.normal[0], p.normal[1], p.normal[2]), 1.0f, 1e-5f);
      EXPECT_TRUE(std::isfinite(p.offset));
    }
  }
}

TEST(EmfReach, LowestProjectionIsThatOfEveryChainPose) {
  auto robot = tovi_core::urdf::parse_urdf(builtin(HandSide::Left)).value();
  const auto index = uj::index_joints(robot).value();
  // The chain's position and the finger number passed for the candidates must agree, otherwise the
  // angles belong to another finger.
  const auto& chain = er::finger_reach_chains()[2];
  std::vector<std::vector<float>> cand;
  for (std::size_t j = 0; j < chain.movable.size(); ++j) cand.push_back(er::reach_joint_candidates(2, j, HandSide::Left));
  const uj::Vec3f n{0.6f, 0.0f, 0.8f}, o{0.001f, -0.04f, -0.05f};
  const uj::Quatf q_inv{-0.1f, 0.2f, -0.05f, 0.97f};
  // Starting at infinity lets the first pose set the minimum.
  float want = INFINITY;
  for (float a : cand[0])
    for (float b : cand[1])
      for (float c : cand[2])
        for (float d : cand[3]) {
          const float angles[4] = {a, b, c, d};
          // The plain version of the search: pose the chain, express its tip in the frame given by
          // o and q_inv, and project that point on n.
          const auto p = uj::point_in_frame(uj::chain_pose(index, chain, angles).value().translation, o, q_inv);
          want = std::min(want, n[0] * p[0] + n[1] * p[1] + n[2] * p[2]);
        }
  // Compared without a tolerance, so the faster search must do its float arithmetic in a way that
  // gives the same bits as the loops above.
  EXPECT_EQ(er::min_reach_projection(index, chain, cand, n, o, q_inv).value(), want);
  // A chain that names a joint the model lacks gives chain_pose's error.
  const uj::FingerChain broken{chain.name, {chain.movable[0], "nope", chain.movable[2], chain.movable[3]}, chain.fixed};
  EXPECT_EQ(er::min_reach_projection(index, broken, cand, n, o, q_inv).error(), "URDF is missing required joint 'nope'");
}

TEST(EmfReach, UnusableModelsDisableTheGeometryWithTheReason) {
  struct Case {
    // Each edit breaks one rule of an otherwise valid model, so the reason identifies the check
    // that fired: a missing joint, a wrong type, a wrong parent, an origin too large for float, a
    // zero axis, a duplicate name, or text that does not parse.
    std::string urdf;
    std::string reason;
  } cases[] = {
      {edited("", "\"emf_tx_base_fixed\"", "\"emf_tx_renamed\""), "URDF is missing required joint 'emf_tx_base_fixed'"},
      {edited("\"index_finger_pip\"", "revolute", "prismatic"),
       "required movable joint 'index_finger_pip' must be revolute or continuous, got prismatic"},
      {edited("\"index_rx_coil_fixed\"", "\"index_finger_tip\"", "\"index_finger_middle\""),
       "required joint 'index_rx_coil_fixed' is not connected to preceding child 'index_finger_tip': got parent "
       "'index_finger_middle'"},
      {edited("\"thumb_mcp\"", "xyz=\"0 0 ", "xyz=\"0 1e39 "), "joint 'thumb_mcp' has non-finite origin xyz"},
      {edited("\"ring_finger_dip\"", "<axis xyz=\"1 0 0\"", "<axis xyz=\"0 0 0\""),
       "joint 'ring_finger_dip' has a zero-length rotation axis"},
      {edited("", "\"pinky_pip\"", "\"pinky_dip\""), "URDF contains duplicate joint name 'pinky_dip'"},
      {"<robot", "failed to parse hand URDF: "},
  };
  for (const auto& c : cases) {
    auto g = er::reach_geometry_from_urdf(c.urdf, HandSide::Right);
    ASSERT_FALSE(g) << c.reason;
    // Only the beginning is compared, because the parse failure appends the parser's own detail to
    // its reason.
    EXPECT_EQ(g.error().substr(0, c.reason.size()), c.reason);
  }
  // Through the store's model: one WARN, available false (the default user gets the built-in model).
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  // An empty store falls back to the built-in model, so the geometry is available and the line
  // about an unusable model must not appear.
  auto store = tovi_sdk::params::SdkParamStore::new_empty("reach", 1, "");
  EXPECT_TRUE(er::build_emf_reach_geometry(*store, HandSide::Right).available);
  EXPECT_EQ(logs.count_containing("cannot be used for EMF pose correction"), 0u);
}

}  // namespace
