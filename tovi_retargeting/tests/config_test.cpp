/*
 * Checks how configuration text is turned into a retarget setup and how placeholders in link names
 * are filled in. Most cases start from one short valid document and either append a section or
 * swap a piece of it, so that a changed result can be traced to that edit. Successful parses are
 * compared field by field, while refusals are mostly compared by their full display text, which
 * makes the error wording part of the tested contract. The hand argument selects the side: 0 gives
 * left names and 1 gives right names.
 */
#include <gtest/gtest.h>

#include <string>

#include "tovi_retargeting/config.hpp"

using namespace tovi_retargeting;

namespace {

// Valid without a retarget section. With hand 1 the prefix becomes "right_" and finger e's tip
// becomes "right_e_tip". The Refusals cases search for exact pieces of this text, quotes and
// indentation included, so reformatting it makes those searches fail. The trailing newline lets
// appended text start on a line of its own.
const char* kMinimal = R"(optimizer:
  type: "TopoOptimizer"
  urdf_path: "x/{hand_side}.urdf"
  link_naming:
    prefix: "{hand_side}_"
    palm: "palm"
    fingers: [a, b, c, d, e]
    link1: "{finger}_1"
    link2: "{finger}_2"
    pip: "{finger}_3"
    dip: "{finger}_4"
    tip: "{finger}_tip"
)";

// The extra text has to begin at column zero to become a new top-level key; indented text would
// continue the optimizer block instead.
std::string with(const std::string& extra) { return std::string(kMinimal) + extra; }

// Changes the first match and leaves later ones alone. When the piece is absent the test is marked
// failed and the text comes back unchanged.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  // The expectation above does not stop the function, and std::string::replace throws when given
  // npos as a position, so the guard is needed.
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// Yields an empty string when parsing unexpectedly succeeds. That avoids asking a successful
// result for its error, and the caller's comparison then fails as well.
std::string err_of(const std::string& doc, std::uint8_t hand = 0) {
  auto r = parse_retarget_config(doc, hand);
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error().display();
}

}  // namespace

TEST(Template, Placeholders) {
  struct Case {
    const char* tmpl;
    const char* side;
    const char* finger;  // nullptr: none
    const char* want;    // nullptr: error
    const char* err;
  };
  // An empty side with the [0] index gives an empty string, not a read past the end. A closing
  // brace with no opening one is plain text, but an opening brace left unclosed is an error even
  // after an earlier placeholder was expanded.
  const Case cases[] = {
      {"{hand_side}_", "left", nullptr, "left_", nullptr},
      {"{hand_side}_", "right", nullptr, "right_", nullptr},
      {"{hand_side[0]}_", "left", nullptr, "l_", nullptr},
      {"{hand_side[0]}_", "right", nullptr, "r_", nullptr},
      {"{hand_side[0]}_", "", nullptr, "_", nullptr},
      {"{finger}_tip", "left", "thumb", "thumb_tip", nullptr},
      {"a}b", "left", nullptr, "a}b", nullptr},
      {"plain", "left", nullptr, "plain", nullptr},
      {"{finger}_x", "left", nullptr, nullptr, "config error: '{finger}' not allowed in template '{finger}_x' here"},
      {"ab{hand_side", "left", nullptr, nullptr, "config error: unclosed '{' in template 'ab{hand_side'"},
      {"x_{side}_y", "left", nullptr, nullptr, "config error: unsupported placeholder '{side}' in template 'x_{side}_y'"},
      {"{hand_side}{", "left", "f", nullptr, "config error: unclosed '{' in template '{hand_side}{'"},
  };
  for (const auto& c : cases) {
    // Left empty when the case has no finger, which is the state in which '{finger}' must be
    // refused.
    std::optional<std::string_view> f;
    if (c.finger) f = c.finger;
    auto r = expand_link_template(c.tmpl, c.side, f);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.tmpl;
      EXPECT_EQ(r.value(), c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.tmpl;
      EXPECT_EQ(r.error().display(), c.err);
    }
  }
}

TEST(Config, BuiltinDocumentsResolve) {
  struct Case {
    int model;
    std::uint8_t hand;
    const char* palm;
    const char* link1;
    const char* link2;
    const char* pip;
    const char* dip;
    const char* tip0;
    const char* tip4;
    const char* urdf;
  };
  // The URDF column still holds '{hand_side}': the parser expands link names for the chosen hand
  // but leaves this path as a template.
  const Case cases[] = {
      {0, 0, "left_palm_link", "left_finger1_link1", "left_finger1_link2", "left_finger1_link3", "left_finger1_link4",
       "left_finger1_tip_link", "left_finger5_tip_link", "tovi_hand/{hand_side}.urdf"},
      {0, 1, "right_palm_link", "right_finger1_link1", "right_finger1_link2", "right_finger1_link3",
       "right_finger1_link4", "right_finger1_tip_link", "right_finger5_tip_link", "tovi_hand/{hand_side}.urdf"},
      {1, 0, "l_wrist", "l_thumb_proximal_abd", "l_thumb_proximal", "l_thumb_middle", "l_thumb_distal", "l_thumb_tip",
       "l_pinky_tip", "tovi_hand_2/{hand_side}.urdf"},
      {1, 1, "r_wrist", "r_thumb_proximal_abd", "r_thumb_proximal", "r_thumb_middle", "r_thumb_distal", "r_thumb_tip",
       "r_pinky_tip", "tovi_hand_2/{hand_side}.urdf"},
  };
  for (const auto& c : cases) {
    auto r = parse_retarget_config(builtin_retarget_config(c.model), c.hand);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const auto& s = r.value();
    EXPECT_EQ(s.palm_link, c.palm);
    EXPECT_EQ(s.link1_links[0], c.link1);
    EXPECT_EQ(s.link2_links[0], c.link2);
    EXPECT_EQ(s.pip_links[0], c.pip);
    EXPECT_EQ(s.dip_links[0], c.dip);
    EXPECT_EQ(s.tip_links[0], c.tip0);
    EXPECT_EQ(s.tip_links[4], c.tip4);
    EXPECT_EQ(s.urdf_path, c.urdf);
    EXPECT_DOUBLE_EQ(s.lp_alpha, 0.2);
    EXPECT_TRUE(s.pinch.enabled);
    EXPECT_DOUBLE_EQ(s.pinch.threshold_m, 0.009);
    EXPECT_DOUBLE_EQ(s.pinch.sigmoid_scale_m, 0.0015);
    // The two documents differ in the z rotation and, further down, in the thumb_rel values, so
    // those expectations depend on the model. The rest of the numeric settings are shared by both.
    EXPECT_EQ(s.rotation_deg[2], c.model == 0 ? 0.0 : -90.0);
    EXPECT_EQ(s.wrist_offset_m, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(s.thumb_offset_m, (std::array<double, 3>{0, 0, 0}));
    const auto& t = s.topo;
    EXPECT_EQ(t.lambda_smooth, 0.01);
    EXPECT_EQ(t.later_frame_stage1_maxeval, 1u);
    EXPECT_EQ(t.later_frame_stage2_maxeval, 10u);
    EXPECT_EQ(t.first_frame_stage1_maxeval, 50u);
    EXPECT_EQ(t.first_frame_stage2_maxeval, 80u);
    EXPECT_EQ(t.topo_distance_scale, 50.0);
    EXPECT_TRUE(t.thumb_free);
    EXPECT_EQ(t.lambda_thumb_rel, c.model == 0 ? 5.0 : 0.5);
    EXPECT_EQ(t.thumb_rel_off_rad, c.model == 0 ? 0.80 : 0.50);
    EXPECT_EQ(t.thumb_rel_skip_proximal, c.model == 0 ? 1u : 2u);
    EXPECT_EQ(t.lambda_antirev, 20.0);
  }
  // An unknown model number gives an empty document, not an error. The Refusals test shows that
  // parsing an empty document then fails.
  EXPECT_TRUE(builtin_retarget_config(2).empty());
}

TEST(Config, DefaultsWhenRetargetAbsentOrEmpty) {
  // A missing key, a key with a null value and an empty map must all lead to the same defaults.
  for (const std::string& doc : {std::string(kMinimal), with("retarget:\n"), with("retarget: {}\n")}) {
    auto r = parse_retarget_config(doc, 1);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const auto& s = r.value();
    EXPECT_EQ(s.lp_alpha, 0.2);
    // The built-in documents enable pinch and set lambda_smooth to 0.01, whereas the defaults are
    // disabled and 2.5, so built-in values leaking into the defaults would show up here.
    EXPECT_FALSE(s.pinch.enabled);
    EXPECT_EQ(s.topo.lambda_smooth, 2.5);
    EXPECT_EQ(s.topo.later_frame_stage1_maxeval, 10u);
    EXPECT_EQ(s.topo.topo_distance_scale, 30.0);
    EXPECT_EQ(s.rotation_deg, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(s.palm_link, "right_palm");
    EXPECT_EQ(s.tip_links[4], "right_e_tip");
  }
}

TEST(Config, PartialTopoKeepsOtherDefaults) {
  // Giving one topo key must not reset its neighbours: lambda_lap becomes 10 while lambda_pose
  // stays at 0.1.
  auto r = parse_retarget_config(with("retarget:\n  topo:\n    lambda_lap: 10\n"), 0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value().topo.lambda_lap, 10.0);
  EXPECT_EQ(r.value().topo.later_frame_stage1_maxeval, 10u);
  EXPECT_EQ(r.value().topo.lambda_pose, 0.1);
}

TEST(Config, RotationAndOffsets) {
  auto both = parse_retarget_config(
      with("retarget:\n  mediapipe_rotation: {x: 1, y: 2, z: 3}\n  mediapipe_rotation_by_hand:\n"
           "    left: {z: 10}\n    right: {x: 5}\n  wrist_offset_cm: [1, 2, 3]\n  thumb_offset_cm: null\n"),
      0);
  ASSERT_TRUE(both.ok()) << both.error().display();
  // The entry for the hand replaces the general rotation as a whole and is not merged with it.
  // Left gives just z: 10, so x and y become 0 instead of keeping 1 and 2.
  EXPECT_EQ(both.value().rotation_deg, (std::array<double, 3>{0, 0, 10}));
  // Offsets are written in centimetres and stored in metres, so 1 becomes 0.01. A null offset
  // counts as zero.
  EXPECT_DOUBLE_EQ(both.value().wrist_offset_m[0], 0.01);
  EXPECT_DOUBLE_EQ(both.value().wrist_offset_m[1], 0.02);
  EXPECT_DOUBLE_EQ(both.value().wrist_offset_m[2], 0.03);
  EXPECT_EQ(both.value().thumb_offset_m, (std::array<double, 3>{0, 0, 0}));

  auto single = parse_retarget_config(with("retarget:\n  mediapipe_rotation: {x: 1, y: 2, z: 3}\n"), 1);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single.value().rotation_deg, (std::array<double, 3>{1, 2, 3}));
}

TEST(Config, UnknownKeysIgnored) {
  auto a = parse_retarget_config(kMinimal, 0);
  // Covers an unknown top-level section as well as an unknown key inside the known retarget
  // section.
  auto b = parse_retarget_config(
      with("render:\n  camera: {azimuth: 135}\nretarget:\n  norm_delta: 0.04\n"), 0);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok()) << b.error().display();
  EXPECT_EQ(a.value().palm_link, b.value().palm_link);
  EXPECT_EQ(a.value().lp_alpha, b.value().lp_alpha);
}

TEST(Config, Refusals) {
  struct Case {
    std::string doc;
    std::string err;
  };
  // The optimizer type is matched with case. The second case breaks two rules at once, four
  // fingers and a finger placeholder in the palm name, and so fixes that the finger count is
  // reported first. The per-hand rotation needs both sides even though hand 0 would use just the
  // left one.
  const Case cases[] = {
      {replace(kMinimal, "\"TopoOptimizer\"", "\"topooptimizer\""),
       "config error: unsupported optimizer.type 'topooptimizer': only TopoOptimizer is ported"},
      {replace(replace(kMinimal, "[a, b, c, d, e]", "[a, b, c, d]"), "\"palm\"", "\"{finger}\""),
       "config error: link_naming.fingers must list exactly 5 fingers (thumb..pinky), got 4"},
      {replace(kMinimal, "\"palm\"", "\"p{finger}\""),
       "config error: '{finger}' not allowed in template 'p{finger}' here"},
      {replace(kMinimal, "prefix: \"{hand_side}_\"", "prefix: \"{finger}_\""),
       "config error: '{finger}' not allowed in template '{finger}_' here"},
      {replace(kMinimal, "\"{finger}_tip\"", "\"{finger}_tip{\""),
       "config error: unclosed '{' in template '{finger}_tip{'"},
      {replace(kMinimal, "    tip: \"{finger}_tip\"\n", ""), "yaml parse error: missing field `tip`"},
      {replace(kMinimal, "  type: \"TopoOptimizer\"\n", ""), "yaml parse error: missing field `type`"},
      {"retarget: {}\n", "yaml parse error: missing field `optimizer`"},
      {with("retarget:\n  mediapipe_rotation_by_hand:\n    left: {x: 1}\n"),
       "yaml parse error: missing field `right`"},
      {replace(kMinimal, "  urdf_path:", "  type: \"TopoOptimizer\"\n  urdf_path:"),
       "yaml parse error: duplicate field `type`"},
      {with("retarget:\n  lp_alpha: 0.1\n  lp_alpha: 0.3\n"), "yaml parse error: duplicate field `lp_alpha`"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of(c.doc), c.err) << c.doc;

  // Reader failures whose wording is the reader's own: only the wrapping is fixed.
  const std::string reader_failures[] = {
      with("retarget:\n  wrist_offset_cm: [1, 2]\n"),
      with("retarget:\n  lp_alpha: fast\n"),
      with("retarget:\n  topo:\n    later_frame_stage1_maxeval: -1\n"),
      with("retarget:\n  pinch: {enabled: maybe}\n"),
      with("---\nfoo: 1\n"),
      "optimizer: [1, 2\n",
      "",
      "- 1\n- 2\n",
  };
  // These cover a list of the wrong length, values of the wrong type, a negative evaluation count,
  // a second document, broken syntax, empty text and a list at the top level.
  for (const auto& doc : reader_failures) {
    auto e = err_of(doc);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e.rfind("yaml parse error: ", 0), 0u) << doc << " -> " << e;
  }
}

TEST(Config, UrdfPathWithFingerIsRefusedAtExpansion) {
  // A bad placeholder in the path does not stop parsing, unlike one in a link name, so the error
  // surfaces later.
  auto r = parse_retarget_config(replace(kMinimal, "x/{hand_side}.urdf", "x/{finger}.urdf"), 0);
  ASSERT_TRUE(r.ok());  // kept unexpanded here; the session build expands it
  auto e = expand_link_template(r.value().urdf_path, "left", std::nullopt);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "config error: '{finger}' not allowed in template 'x/{finger}.urdf' here");
}
