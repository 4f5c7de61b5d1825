/*
 * Checks that the root of a URDF hand description can be moved from the link emf_tx to the link
 * wrist and back by editing its text. The forward step inverts and renames the joint between the
 * two links, and also renames the former root to emf_tx_base; reroot_to_tx_base undoes this.
 * Results are compared as exact text for a small sample, and through the URDF parser for the
 * built-in description. Later tests feed in the wrong form, pitch angles at the pole and randomly
 * damaged text.
 */
#include "tovi_caliber/builtin_urdf.hpp"
#include "tovi_caliber/math.hpp"
#include "tovi_caliber/urdf_tools.hpp"

#include <tovi_core/urdf/urdf.hpp>

#include <gtest/gtest.h>

#include <random>

#include <tovi_testing/urdf_check.hpp>

using namespace tovi_caliber;

namespace {

// Returns a pointer into r.joints, or null when no joint has the name. The pointer is valid only
// while the Robot lives and its joint list is left alone, so callers keep the parsed Robot in a
// named variable.
const tovi_core::urdf::Joint* joint(const tovi_core::urdf::Robot& r, std::string_view name) {
  for (const auto& j : r.joints)
    if (j.name == name) return &j;
  return nullptr;
}

// The sample mixes layouts that the text editing must cope with: a comment between elements, a
// joint without an origin and an end written as "/ >".
constexpr std::string_view kSmall = R"(<?xml version="1.0"?>
<robot name="right_hand">
  <link name="emf_tx"/>
  <joint name="emf_tx_to_wrist" type="fixed">
    <parent link="emf_tx" />
    <child link="wrist" />
    <origin xyz="0.01 0.02 0.03" rpy="0 0 0" />
  </joint>
  <!-- kept -->
  <link name="wrist">
    <visual name="w"><geometry><sphere radius="0.007" /></geometry></visual>
  </link>
  <joint name="a" type="fixed">
    <parent link="wrist" />
    <child link="tip" />
  </joint>
  <link name="tip" / >
</robot>)";

TEST(UrdfReroot, ForwardOnASmallText) {
  // The wrist block moves to the front, followed by the inverted joint and the renamed link, while
  // the comment and the remaining elements keep their text and order. With no rotation the inverse
  // offset is the negated one: 0.01 0.02 0.03 becomes -0.01 -0.02 -0.03.
  auto r = reroot_urdf(kSmall, tx_base_to_wrist_base_args());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const std::string want = R"(<?xml version="1.0"?>
<robot name="right_hand">
  <link name="wrist">
    <visual name="w"><geometry><sphere radius="0.007" /></geometry></visual>
  </link>
  <joint name="emf_tx_base_fixed" type="fixed">
    <parent link="wrist" />
    <child link="emf_tx_base" />
    <origin xyz="-0.0100000000 -0.0200000000 -0.0300000000" rpy="0.0000000000 0.0000000000 0.0000000000"/>
  </joint>
  <link name="emf_tx_base"/>
  <!-- kept -->
  <joint name="a" type="fixed">
    <parent link="wrist" />
    <child link="tip" />
  </joint>
  <link name="tip" / >
</robot>)";
  EXPECT_EQ(r.value(), want);
  auto back = reroot_to_tx_base(r.value());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_NE(back.value().find("  <link name=\"emf_tx\"/>\n  <joint name=\"emf_tx_to_wrist\" type=\"fixed\">\n"
                              "    <parent link=\"emf_tx\" />\n    <child link=\"wrist\" />\n"
                              "    <origin xyz=\"0.0100000000 0.0200000000 0.0300000000\" rpy=\"0.0000000000 "
                              "0.0000000000 0.0000000000\"/>\n  </joint>\n  <link name=\"wrist\">"),
            std::string::npos)
      << back.value();
}

TEST(UrdfReroot, BuiltinThereAndBack) {
  const std::string_view text = builtin_hand_urdf();
  const std::string wrist = reroot_urdf(text, tx_base_to_wrist_base_args()).value();
  // The closing quote is part of the search text; without it, the new link emf_tx_base would match
  // too.
  EXPECT_EQ(wrist.find("<link name=\"emf_tx\""), std::string::npos);
  EXPECT_EQ(wrist.find("\"emf_tx_to_wrist\""), std::string::npos);
  auto wr = tovi_core::urdf::parse_urdf(wrist).value();
  const auto* j = joint(wr, "emf_tx_base_fixed");
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->parent, "wrist");
  EXPECT_EQ(j->child, "emf_tx_base");
  // In a tree each link but the root is the child of one joint, hence 48 links and 47 joints.
  // Turning one joint round keeps both counts.
  EXPECT_EQ(wr.links.size(), 48u);
  EXPECT_EQ(wr.joints.size(), 47u);

  const std::string tx = reroot_to_tx_base(wrist).value();
  auto tr = tovi_core::urdf::parse_urdf(tx).value();
  auto orig = tovi_core::urdf::parse_urdf(text).value();
  ASSERT_EQ(tr.joints.size(), orig.joints.size());
  ASSERT_EQ(tr.links.size(), orig.links.size());
  // Joints are paired by name, since rerooting may change their order in the text. The tolerance
  // leaves room for rounding to ten decimals on the way out and again on the way back.
  for (const auto& oj : orig.joints) {
    const auto* nj = joint(tr, oj.name);
    ASSERT_NE(nj, nullptr) << oj.name;
    EXPECT_EQ(nj->parent, oj.parent);
    EXPECT_EQ(nj->child, oj.child);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(nj->origin.xyz[static_cast<std::size_t>(i)], oj.origin.xyz[static_cast<std::size_t>(i)], 1e-10);
      EXPECT_NEAR(nj->origin.rpy[static_cast<std::size_t>(i)], oj.origin.rpy[static_cast<std::size_t>(i)], 1e-10);
    }
  }
  EXPECT_EQ(tovi_core::urdf::find_root(tr).ok(), true);
  EXPECT_EQ(tr.links[tovi_core::urdf::find_root(tr).value()].name, "emf_tx");

  // Mirroring must leave the tree intact in both forms, so the mirrored texts have to show the
  // same 47 children.
  for (const std::string& variant : {wrist, tx, mirror_urdf_y(wrist).value(), mirror_urdf_y(tx).value()}) {
    const auto c = tovi_caliber_test::check_urdf(variant);
    if (!c.ran) GTEST_SKIP() << "check_urdf not installed";
    EXPECT_EQ(c.exit_code, 0) << c.output;
    EXPECT_EQ(c.child_lines, 47);
  }
}

TEST(UrdfReroot, Errors) {
  const std::string text(builtin_hand_urdf());
  const std::string wrist = reroot_urdf(text, tx_base_to_wrist_base_args()).value();
  std::string spaced = wrist;
  // The 19 characters replaced are the whole opening tag. Two spaces are still valid XML, so the
  // text parses and the joint is found, but the search for the wrist block in the raw text fails.
  // That gives ElementNotFound instead of UrdfParse.
  spaced.replace(spaced.find("<link name=\"wrist\">"), 19, "<link  name=\"wrist\">");
  struct Case {
    const char* name;
    std::string input;
    RerootError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"tx-base given", text, RerootError::Kind::JointNotFound,
       "missing expected joint 'emf_tx_base_fixed' \u2014 input URDF is not in wrist-base form"},
      {"two spaces", spaced, RerootError::Kind::ElementNotFound, "XML block boundary not found for link 'wrist'"},
      {"unreadable", "<robot", RerootError::Kind::UrdfParse, "URDF parse failed"},
  };
  for (const auto& c : cases) {
    auto r = reroot_to_tx_base(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  // Rerooting a text that is already in wrist form is an error, not a silent no-op, and the
  // message names the form that was expected.
  auto fwd = reroot_urdf(wrist, tx_base_to_wrist_base_args());
  ASSERT_FALSE(fwd.ok());
  EXPECT_EQ(fwd.error().to_string(), "missing expected joint 'emf_tx_to_wrist' \u2014 input URDF is not in tx-base form");
}

TEST(UrdfReroot, PoleOrientations) {
  // An origin with pitch +-pi/2 inverts through the pole branches and still composes to identity.
  for (const char* rpy : {"0.3 1.5707963267948966 0.2", "0.3 -1.5707963267948966 0.2", "0.1 0.2 0.3"}) {
    std::string t(kSmall);
    // The 11 characters replaced are the whole rpy attribute of the only origin in the sample.
    t.replace(t.find("rpy=\"0 0 0\""), 11, std::string("rpy=\"") + rpy + "\"");
    t.replace(t.find("/ >"), 3, "/>");  // for the strict reader below
    const std::string w = reroot_urdf(t, tx_base_to_wrist_base_args()).value();
    const auto r = tovi_core::urdf::parse_urdf(w).value();
    const auto o = tovi_core::urdf::parse_urdf(t).value();
    const auto* a = joint(o, "emf_tx_to_wrist");
    const auto* b = joint(r, "emf_tx_base_fixed");
    // At a pitch of +-pi/2 different roll and yaw pairs describe the same rotation, so the angles
    // themselves cannot be compared. The matrices can: the product of the joint rotation and its
    // inverse must be the identity.
    const Mat3 ra = rpy_to_matrix(a->origin.rpy[0], a->origin.rpy[1], a->origin.rpy[2]);
    const Mat3 rb = rpy_to_matrix(b->origin.rpy[0], b->origin.rpy[1], b->origin.rpy[2]);
    EXPECT_LT((ra * rb - Mat3::Identity()).norm(), 1e-8) << rpy;
    const Vec3 ta(a->origin.xyz[0], a->origin.xyz[1], a->origin.xyz[2]);
    const Vec3 tb(b->origin.xyz[0], b->origin.xyz[1], b->origin.xyz[2]);
    // The inverse offset is tb = -ra^T * ta, so ra * tb + ta must vanish.
    EXPECT_LT((ra * tb + ta).norm(), 1e-9) << rpy;
  }
}

}  // namespace

namespace {

// Cut and spliced descriptions (elements inside comments, truncated tags, stray end tags) give a
// result or an error, never a crash or a read past the text.
TEST(UrdfReroot, MangledTextsNeverCrash) {
  const std::string base = reroot_urdf(builtin_hand_urdf(), tx_base_to_wrist_base_args()).value();
  const char* snippets[] = {"<link name=\"wrist\"/>", "</joint>", "<origin xyz=\"", "<!-- <link name=\"emf_tx_base\"> -->",
                            "<joint name=\"emf_tx_base_fixed\"", "\"", ">", "/", "<link name=\"emf_tx_base\" / >"};
  // A fixed seed makes mt19937 give the same sequence on each run, so a failing text can be
  // produced again.
  std::mt19937 rng(99);
  std::size_t ok = 0;
  for (int i = 0; i < 300; ++i) {
    std::string t = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The remainder keeps the position inside the text, as erase and insert throw for one past
      // its end. At most three edits of up to 199 characters each are cut, far less than the
      // description holds, so the size never reaches zero.
      const std::size_t at = rng() % t.size();
      if (rng() % 2 == 0) {
        t.erase(at, rng() % 200);
      } else {
        t.insert(at, snippets[rng() % (sizeof snippets / sizeof *snippets)]);
      }
    }
    auto r = reroot_to_tx_base(t);
    if (r.ok()) {
      ++ok;
      EXPECT_FALSE(r.value().empty());
    }
    (void)mirror_urdf_y(t);
    (void)locate_element(t, "link", "wrist");
    (void)is_left_hand_urdf(t);
  }
  // At least one damaged text must still reroot; if all were rejected early, the splicing would go
  // untested.
  EXPECT_GT(ok, 0u);
}

}  // namespace
