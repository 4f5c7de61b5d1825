/*
 * Checks the URDF reader in two stages: parse_urdf turns XML text into a robot with separate lists
 * of links and joints, and find_root then checks that these form a single tree and returns the
 * index of its root link. Parsing alone accepts broken trees, so callers need both steps. The file
 * reader is tried on the same two-link robot written to a temporary directory. The last test
 * stands apart and pins the element order and rotation order of rpy_to_quaternion.
 */
#include "tovi_core/urdf/urdf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tovi_testing/temp_home.hpp"

namespace urdf = tovi_core::urdf;

namespace {

// The raw string opens directly with the XML declaration, because XML allows nothing before it,
// not even a newline. tip_fixed leaves out origin, axis and limit, so it exercises the defaults.
constexpr const char* kTwoLink = R"(<?xml version="1.0"?>
<robot name="arm">
  <link name="base"/>
  <joint name="shoulder" type="revolute">
    <origin xyz="0 0 0.1" rpy="0 0 1.5707963267948966"/>
    <parent link="base"/>
    <child link="upper"/>
    <axis xyz="0 1 0"/>
    <limit lower="-1.5" upper="1.5" effort="2" velocity="3"/>
  </joint>
  <link name="upper"><visual><geometry><box size="1 1 1"/></geometry></visual></link>
  <joint name="tip_fixed" type="fixed">
    <parent link="upper"/>
    <child link="tip"/>
  </joint>
  <link name="tip"/>
</robot>)";

}  // namespace

// Links and joints alternate in the XML but land in two lists, each in document order, so "upper"
// is links[1] and "shoulder" is joints[0]. The root is index 0 because "base" is the one link that
// no joint names as its child.
TEST(Urdf, ReadsLinksAndJointsInDocumentOrder) {
  auto r = urdf::parse_urdf(kTwoLink);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "arm");
  ASSERT_EQ(r->links.size(), 3u);
  EXPECT_EQ(r->links[1].name, "upper");
  ASSERT_EQ(r->joints.size(), 2u);
  const auto& j = r->joints[0];
  EXPECT_EQ(j.type, urdf::JointType::Revolute);
  EXPECT_EQ(j.parent, "base");
  EXPECT_EQ(j.child, "upper");
  EXPECT_DOUBLE_EQ(j.origin.xyz[2], 0.1);
  EXPECT_DOUBLE_EQ(j.axis[1], 1.0);
  ASSERT_TRUE(j.limit.has_value());
  EXPECT_DOUBLE_EQ(j.limit->lower, -1.5);
  EXPECT_DOUBLE_EQ(j.limit->velocity, 3.0);
  // Defaults: no origin means identity, no axis means x.
  EXPECT_EQ(r->joints[1].origin.xyz, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(r->joints[1].axis, (std::array<double, 3>{1, 0, 0}));
  auto root = urdf::find_root(*r);
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(*root, 0u);
}

// These errors come from parse_urdf itself, since each concerns one element on its own. A revolute
// joint must carry a limit, while a fixed one may omit it. A triple is refused both when it is
// short ('1 2') and when an entry is not a number ('1 2 x').
TEST(Urdf, RejectsMalformedDescriptions) {
  struct Case {
    const char* xml;
    const char* error_part;
  };
  const Case cases[] = {
      {"<robot", "invalid XML"},
      {"<model/>", "no <robot>"},
      {"<robot><joint name='j' type='revolute'><parent link='a'/><child link='b'/></joint></robot>", "has no limit"},
      {"<robot><joint name='j' type='hinge'><parent link='a'/><child link='b'/></joint></robot>", "unknown type"},
      {"<robot><joint name='j' type='fixed'><child link='b'/></joint></robot>", "no parent link"},
      {"<robot><joint name='j' type='fixed'><origin xyz='1 2'/><parent link='a'/><child link='b'/></joint></robot>",
       "invalid origin xyz"},
      {"<robot><joint name='j' type='fixed'><origin rpy='1 2 x'/><parent link='a'/><child link='b'/></joint></robot>",
       "invalid origin rpy"},
  };
  for (const auto& c : cases) {
    auto r = urdf::parse_urdf(c.xml);
    ASSERT_FALSE(r.ok()) << c.xml;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.xml << " -> " << r.error();
  }
}

TEST(Urdf, TreeChecks) {
  struct Case {
    const char* xml;
    const char* error_part;
  };
  // In the second case a and b are each other's child, so no link is left as root. Adding r gives
  // a root, but a and b cannot be reached from it, which is the cycle error. The repeated link and
  // the two-parent case would also leave two root candidates, so those checks have to report
  // before the root count does.
  const Case cases[] = {
      {"<robot><link name='a'/><link name='b'/></robot>", "more than one root"},
      {"<robot><link name='a'/><link name='b'/>"
       "<joint name='j1' type='fixed'><parent link='a'/><child link='b'/></joint>"
       "<joint name='j2' type='fixed'><parent link='b'/><child link='a'/></joint></robot>",
       "no root link"},
      {"<robot><link name='r'/><link name='a'/><link name='b'/>"
       "<joint name='j1' type='fixed'><parent link='a'/><child link='b'/></joint>"
       "<joint name='j2' type='fixed'><parent link='b'/><child link='a'/></joint></robot>",
       "cycle"},
      {"<robot><link name='a'/><joint name='j' type='fixed'><parent link='a'/><child link='zz'/></joint></robot>",
       "unknown child link 'zz'"},
      {"<robot><link name='a'/><link name='a'/></robot>", "declared twice"},
      {"<robot><link name='a'/><link name='b'/><link name='c'/>"
       "<joint name='j1' type='fixed'><parent link='a'/><child link='c'/></joint>"
       "<joint name='j2' type='fixed'><parent link='b'/><child link='c'/></joint></robot>",
       "more than one parent"},
  };
  for (const auto& c : cases) {
    auto r = urdf::parse_urdf(c.xml);
    // Parsing must succeed here, which shows that the refusal comes from find_root.
    ASSERT_TRUE(r.ok()) << c.xml << " -> " << r.error();
    auto root = urdf::find_root(*r);
    ASSERT_FALSE(root.ok()) << c.xml;
    EXPECT_NE(root.error().find(c.error_part), std::string::npos) << c.xml << " -> " << root.error();
  }
}

TEST(Urdf, ReadsFilesThatCarryAnExtension) {
  tovi_testing::TempDir dir;
  auto with_ext = dir.path() / "arm.urdf";
  auto without_ext = dir.path() / "arm";
  // Each stream is a temporary that closes at the end of its statement, so the contents are
  // flushed before the reads below.
  for (const auto& p : {with_ext, without_ext}) std::ofstream(p) << kTwoLink;
  auto ok = urdf::read_urdf_file(with_ext);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->joints.size(), 2u);
  // This file exists and holds the same valid XML, so only its missing extension can cause the
  // refusal.
  EXPECT_FALSE(urdf::read_urdf_file(without_ext).ok());
  EXPECT_FALSE(urdf::read_urdf_file(dir.path() / "missing.urdf").ok());
}

// Elements are ordered x, y, z, w. A roll of 90 degrees has a half angle of 45, which puts
// sqrt(0.5) in both x and w.
TEST(Urdf, RpyToQuaternionComposesYawPitchRoll) {
  // Pure rotations about each axis.
  auto qx = urdf::rpy_to_quaternion({M_PI / 2, 0, 0});
  EXPECT_NEAR(qx[0], std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(qx[3], std::sqrt(0.5), 1e-12);
  auto qz = urdf::rpy_to_quaternion({0, 0, M_PI});
  // q and -q describe the same rotation, so the sign of z is left open.
  EXPECT_NEAR(std::abs(qz[2]), 1.0, 1e-12);
  // roll=90, yaw=90: rotating x by R = Rz*Ry*Rx gives +y.
  auto q = urdf::rpy_to_quaternion({M_PI / 2, 0, M_PI / 2});
  // Rotates v by the quaternion without building a matrix: t = 2 (q x v), then v + w t + q x t,
  // where q is the x, y, z part. This holds only for a unit quaternion. Here q is (0.5, 0.5, 0.5,
  // 0.5), which takes (1, 0, 0) to (0, 1, 0).
  auto rotate = [&](std::array<double, 3> v) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double tx = 2 * (y * v[2] - z * v[1]), ty = 2 * (z * v[0] - x * v[2]), tz = 2 * (x * v[1] - y * v[0]);
    return std::array<double, 3>{v[0] + w * tx + (y * tz - z * ty), v[1] + w * ty + (z * tx - x * tz),
                                 v[2] + w * tz + (x * ty - y * tx)};
  };
  auto ex = rotate({1, 0, 0});
  // This tells the two orders apart: with yaw applied before roll, x would go to y and then on to
  // z.
  EXPECT_NEAR(ex[1], 1.0, 1e-12);
  auto ey = rotate({0, 1, 0});  // Rx takes y to z; Rz leaves z.
  EXPECT_NEAR(ey[2], 1.0, 1e-12);
}
