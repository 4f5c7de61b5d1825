/*
 * Checks the hand model built from URDF text: its tree, joint order, link positions and Jacobians.
 * The built-in hands are loaded with their configurations, and their joints are put in finger
 * order before angles or indices are used. Small generated descriptions cover geometry that can be
 * worked out by hand, along with malformed trees and lookup failures. Position results are checked
 * against finite differences and a separate composition, so the model is not compared just with
 * itself.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tovi_retargeting/builtin.hpp"
#include "tovi_retargeting/config.hpp"
#include "tovi_retargeting/kinematics.hpp"

using namespace tovi_retargeting;
using Eigen::Vector3d;

namespace {

// Expected facts about one built-in hand. Joints outnumber the 20 actuated ones because fixed
// joints are counted too, and links exceed joints by one, as in any tree. The root need not be the
// configured palm: model 1 is rooted at "l_base" while its palm is "l_wrist".
struct Builtin {
  int model;
  std::uint8_t hand;
  const char* name;
  const char* side;
  const char* root;
  std::size_t links;
  std::size_t joints;
  const char* first_joint;
  const char* last_joint;
};

// Ordered by model and then hand, so an entry sits at 2 * model + hand.
// SidesShareNamesLimitsAndTree relies on this.
const Builtin kBuiltins[] = {
    {0, 0, "tovi_hand/left.urdf", "left", "left_palm_link", 26, 25, "left_finger1_joint1", "left_finger5_joint4"},
    {0, 1, "tovi_hand/right.urdf", "right", "right_palm_link", 26, 25, "right_finger1_joint1", "right_finger5_joint4"},
    {1, 0, "tovi_hand_2/left.urdf", "left", "l_base", 27, 26, "l_thumb_cmc_flex", "l_pinky_dip"},
    {1, 1, "tovi_hand_2/right.urdf", "right", "r_base", 27, 26, "r_thumb_cmc_flex", "r_pinky_dip"},
};

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. A
// failed step is therefore recorded, but the function carries on.
HandKinematicModel ordered_model(const Builtin& b, RetargetSetup* setup_out = nullptr) {
  auto setup = parse_retarget_config(builtin_retarget_config(b.model), b.hand);
  EXPECT_TRUE(setup.ok());
  auto m = build_hand_model(*builtin_urdf(b.name), b.side);
  EXPECT_TRUE(m.ok()) << m.error().display();
  // Reorders the model in place following the configured tip links, so that joint indices run
  // finger by finger.
  auto r = order_joints_by_fingers(m.value(), setup.value().tip_links);
  EXPECT_TRUE(r.ok()) << r.error().display();
  if (setup_out) *setup_out = setup.value();
  return std::move(m).value();
}

std::string urdf(const std::string& body) { return "<robot name=\"t\">" + body + "</robot>"; }

// The shared origin has both an offset and a rotation, so mistakes in combining the two can show
// up in positions. Axis and type are arguments because the failure cases vary them.
std::string rev(const std::string& name, const std::string& parent, const std::string& child,
                const std::string& axis = "0 0 1", const std::string& type = "revolute") {
  return "<joint name=\"" + name + "\" type=\"" + type + "\"><origin xyz=\"0.1 0 0\" rpy=\"0.1 0.2 0.3\"/><parent link=\"" +
         parent + "\"/><child link=\"" + child + "\"/><axis xyz=\"" + axis +
         "\"/><limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\"/></joint>";
}

// Link indices follow the order given here, and root selection depends on it too, so the order of
// names in the cases matters.
std::string links(std::initializer_list<const char*> names) {
  std::string s;
  for (auto n : names) s += std::string("<link name=\"") + n + "\"/>";
  return s;
}

}  // namespace

TEST(HandModel, BuiltinDescriptionsBuildAndOrder) {
  for (const auto& b : kBuiltins) {
    auto raw = build_hand_model(*builtin_urdf(b.name), b.side);
    ASSERT_TRUE(raw.ok()) << b.name << ": " << raw.error().display();
    EXPECT_EQ(raw.value().actuated_count(), 20u) << b.name;
    EXPECT_EQ(raw.value().link_names.size(), b.links);
    EXPECT_EQ(raw.value().joints.size(), b.joints);
    EXPECT_EQ(raw.value().link_names[raw.value().root_link], b.root);
    RetargetSetup setup;
    HandKinematicModel m = ordered_model(b, &setup);
    EXPECT_EQ(m.actuated_names.front(), b.first_joint);
    EXPECT_EQ(m.actuated_names.back(), b.last_joint);
    // Every link the configuration names exists.
    EXPECT_TRUE(find_link(m, setup.palm_link).ok());
    // Covers the five lists of finger links, so a configured name without a matching link is
    // caught here by name.
    for (const auto* list : {&setup.tip_links, &setup.pip_links, &setup.dip_links, &setup.link1_links, &setup.link2_links}) {
      for (const auto& name : *list) EXPECT_TRUE(find_link(m, name).ok()) << name;
    }
    // Finger by finger from the palm outwards.
    for (std::size_t f = 0; f < 5; ++f) {
      auto tip = find_link(m, setup.tip_links[f]);
      ASSERT_TRUE(tip.ok());
      const auto& chain = m.link_chains[tip.value()];
      ASSERT_EQ(chain.size(), 4u);
      // Four consecutive joints belong to a finger, listed from the palm outwards: finger 2 owns
      // indices 8 to 11.
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(chain[k], 4 * f + k);
      auto anc = actuated_ancestor(m, setup.tip_links[f]);
      ASSERT_TRUE(anc.ok());
      // The nearest actuated joint above a tip is the finger's last one, for example 11 for finger
      // 2. The fixed joint that carries the tip is passed over.
      EXPECT_EQ(anc.value(), 4 * f + 3);
    }
  }
}

TEST(HandModel, SidesShareNamesLimitsAndTree) {
  for (int model : {0, 1}) {
    const Builtin& l = kBuiltins[2 * model];
    const Builtin& r = kBuiltins[2 * model + 1];
    const HandKinematicModel ml = ordered_model(l), mr = ordered_model(r);
    // The prefixes are cut off before comparing, so "l_thumb_cmc_flex" and "r_thumb_cmc_flex" both
    // become "thumb_cmc_flex".
    const std::string lp = model == 0 ? "left_" : "l_", rp = model == 0 ? "right_" : "r_";
    ASSERT_EQ(ml.actuated_count(), mr.actuated_count());
    for (std::size_t i = 0; i < ml.actuated_count(); ++i) {
      EXPECT_EQ(ml.actuated_names[i].substr(lp.size()), mr.actuated_names[i].substr(rp.size()));
      // Limits are compared exactly, as the same range must apply to both sides.
      EXPECT_EQ(ml.actuated_limits[i], mr.actuated_limits[i]);
    }
  }
}

TEST(HandModel, ForwardKinematicsAndJacobiansMatchFiniteDifferences) {
  std::mt19937 rng(42);
  for (const auto& b : kBuiltins) {
    const HandKinematicModel m = ordered_model(b);
    // Asks for every link, root included, so columns that should be zero are checked as well.
    std::vector<std::size_t> all(m.link_names.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<double> q(m.actuated_count());
      for (std::size_t i = 0; i < q.size(); ++i) {
        // Angles are drawn from each joint's own range, so the check runs at poses the hand can
        // take.
        std::uniform_real_distribution<double> u(m.actuated_limits[i].first, m.actuated_limits[i].second);
        q[i] = u(rng);
      }
      const auto jac = link_jacobians(m, q, all);
      const double h = 1e-6;
      for (std::size_t j = 0; j < q.size(); ++j) {
        auto qp = q, qm = q;
        qp[j] += h;
        qm[j] -= h;
        const auto pp = link_positions(m, qp, all), pm = link_positions(m, qm, all);
        for (std::size_t l = 0; l < all.size(); ++l) {
          // The central difference has an error of order h squared. With h = 1e-6, rounding
          // dominates at roughly 1e-10, well under the 1e-8 tolerance; a much smaller h would make
          // the rounding worse.
          const Vector3d fd = (pp[l] - pm[l]) / (2 * h);
          EXPECT_NEAR((fd - jac[l].col(static_cast<Eigen::Index>(j))).norm(), 0.0, 1e-8)
              << b.name << " link " << m.link_names[l] << " joint " << j;
        }
      }
    }
  }
}

TEST(HandModel, ZeroAnglesComposeOrigins) {
  // Independent composition with Eigen's own rotation types.
  const std::string text = urdf(links({"a", "b", "c"}) + rev("j1", "a", "b", "0 1 0") +
                                "<joint name=\"f\" type=\"fixed\"><origin xyz=\"0 0.2 0.05\" rpy=\"-0.4 0.5 1.1\"/>"
                                "<parent link=\"b\"/><child link=\"c\"/></joint>");
  auto m = build_hand_model(text, "left");
  ASSERT_TRUE(m.ok()) << m.error().display();
  // URDF angles apply roll first, then pitch, then yaw about fixed axes, which as a matrix product
  // reads yaw * pitch * roll.
  auto rpy = [](double r, double p, double y) {
    return Eigen::Matrix3d((Eigen::AngleAxisd(y, Vector3d::UnitZ()) * Eigen::AngleAxisd(p, Vector3d::UnitY()) *
                            Eigen::AngleAxisd(r, Vector3d::UnitX()))
                               .toRotationMatrix());
  };
  const Vector3d pb(0.1, 0, 0);
  // The offset of c is turned by the first joint's rotation. The fixed joint's own rpy turns the
  // frame of c but does not move its origin, so it has no place here.
  const Vector3d pc = pb + rpy(0.1, 0.2, 0.3) * Vector3d(0, 0.2, 0.05);
  // One angle is enough: the fixed joint takes no entry in the angle vector.
  const auto pos = link_positions(m.value(), {0.0}, {0, 1, 2});
  EXPECT_NEAR((pos[1] - pb).norm(), 0, 1e-15);
  EXPECT_NEAR((pos[2] - pc).norm(), 0, 1e-15);
  // Rotating the joint moves only the link below it; the column is a x (p - o).
  const auto jac = link_jacobians(m.value(), {0.3}, {0, 1, 2});
  EXPECT_EQ(jac[0].norm(), 0.0);
  // The origin of b lies on the joint's axis, so turning the joint does not move it. Link c sits
  // off the axis and does move.
  EXPECT_EQ(jac[1].norm(), 0.0);
  EXPECT_GT(jac[2].norm(), 0.0);
  const auto s = forward_kinematics(m.value(), std::vector<double>{0.3}.data());
  // The axis is reported in the root frame, after the joint's origin rotation. Turning by 0.3
  // about that same axis leaves it unchanged.
  EXPECT_NEAR((s.joint_frames[0].axis - rpy(0.1, 0.2, 0.3) * Vector3d::UnitY()).norm(), 0, 1e-15);
}

TEST(HandModel, BuildFailures) {
  struct Case {
    std::string text;
    std::string err;
  };
  // An axis of length 5e-11 is not exactly zero but is still refused. Continuous and prismatic
  // joints are rejected by type, and a link may have just one parent joint. When two joints form a
  // loop over both links, no link is left to be the root.
  const Case cases[] = {
      {urdf(links({"a", "b"}) + rev("j", "x", "b")), "urdf error: unknown parent link 'x'"},
      {urdf(links({"a", "b"}) + rev("j", "a", "y")), "urdf error: unknown child link 'y'"},
      {urdf(links({"a", "b"}) + rev("j", "a", "b", "0 0 5e-11")), "urdf error: zero axis vector on joint 'j'"},
      {urdf(links({"a", "b"}) + rev("j", "a", "b", "0 0 1", "continuous")),
       "urdf error: unsupported joint type Continuous on 'j'"},
      {urdf(links({"a", "b"}) + rev("j", "a", "b", "0 0 1", "prismatic")),
       "urdf error: unsupported joint type Prismatic on 'j'"},
      {urdf(links({"a", "b", "c"}) + rev("j1", "a", "c") + rev("j2", "b", "c")),
       "urdf error: link 'c' has multiple parent joints"},
      {urdf(links({"a", "b"}) + rev("j1", "a", "b") + rev("j2", "b", "a")), "urdf error: no root link found"},
      // An unmentioned link before the real root becomes the root.
      {urdf(links({"z", "a", "b"}) + rev("j1", "a", "b")), "urdf error: URDF is not a single connected tree"},
      // A detached cycle.
      {urdf(links({"a", "b", "c"}) + rev("j1", "b", "c") + rev("j2", "c", "b")),
       "urdf error: URDF is not a single connected tree"},
      // The reader's own failures come through with its text.
      {"<robot", ""},
  };
  for (const auto& c : cases) {
    auto m = build_hand_model(c.text, "left");
    ASSERT_FALSE(m.ok()) << c.text;
    // An empty expectation means that the wording belongs to the reader, so just the prefix is
    // checked.
    if (c.err.empty()) {
      EXPECT_EQ(m.error().display().rfind("urdf error: ", 0), 0u);
    } else {
      EXPECT_EQ(m.error().display(), c.err);
    }
  }
}

TEST(HandModel, EdgeCases) {
  // With no joints at all, two separate links are accepted and the first becomes the root, unlike
  // the disconnected cases above that do have joints.
  auto empty = build_hand_model(urdf(links({"a", "b"})), "left");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().actuated_count(), 0u);
  EXPECT_EQ(empty.value().root_link, 0u);

  auto scaled = build_hand_model(urdf(links({"a", "b"}) + rev("j", "a", "b", "0 0 2")), "left");
  ASSERT_TRUE(scaled.ok());
  // The axis is scaled to unit length, so (0, 0, 2) becomes (0, 0, 1).
  EXPECT_EQ(scaled.value().joints[0].axis, Vector3d(0, 0, 1));

  auto pref = build_hand_model(urdf(links({"left_palm_link", "b"}) + rev("j", "left_palm_link", "b")), "left");
  ASSERT_TRUE(pref.ok());
  // A name that is not found as written is also tried with the side prefix, so "palm_link" finds
  // "left_palm_link". Errors still quote the name that was asked for.
  auto found = find_link(pref.value(), "palm_link");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), 0u);
  auto missing = find_link(pref.value(), "thumb");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "link not found: 'thumb'");
  // The root has no joint above it, which is an error and not a default index.
  auto root_anc = actuated_ancestor(pref.value(), "palm_link");
  ASSERT_FALSE(root_anc.ok());
  EXPECT_EQ(root_anc.error().display(), "urdf error: link 'palm_link' has no actuated ancestor joint");
}

TEST(HandModel, FingerOrderingFailures) {
  // Two tips under one shared joint.
  const std::string shared = urdf(links({"r", "a", "t1", "t2"}) + rev("j0", "r", "a") + rev("j1", "a", "t1") +
                                  rev("j2", "a", "t2"));
  auto m = build_hand_model(shared, "left");
  ASSERT_TRUE(m.ok());
  // The clash shows up at the second tip, before the unknown "x" names matter, so fingers are
  // handled in order.
  auto e = order_joints_by_fingers(m.value(), {"t1", "t2", "x", "x", "x"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "urdf error: joint 'j0' shared by multiple finger chains");

  // Built afresh because ordering works on the model it is given, and the failed call above may
  // have touched it.
  auto m2 = build_hand_model(shared, "left");
  auto e2 = order_joints_by_fingers(m2.value(), {"t1", "x", "x", "x", "x"});
  ASSERT_FALSE(e2.ok());
  EXPECT_EQ(e2.error().display(), "link not found: 'x'");

  // Five tips each hang on their own joint, but j6 leads to a link that no finger uses. A joint
  // outside the fingers would have no place in the finger order, so covering 5 of 6 is refused.
  auto m3 = build_hand_model(urdf(links({"r", "a", "t1", "t2", "t3", "t4", "t5", "u"}) + rev("j1", "r", "t1") +
                                  rev("j2", "r", "t2") + rev("j3", "r", "t3") + rev("j4", "r", "t4") +
                                  rev("j5", "r", "t5") + rev("j6", "r", "u")),
                             "left");
  ASSERT_TRUE(m3.ok());
  auto e3 = order_joints_by_fingers(m3.value(), {"t5", "t4", "t3", "t2", "t1"});
  ASSERT_FALSE(e3.ok());
  EXPECT_EQ(e3.error().display(), "urdf error: finger chains cover 5/6 actuated joints; URDF/link_naming mismatch");
}
