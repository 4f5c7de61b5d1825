/*
 * Checks the writer that puts the geometry of a fitted hand model into a URDF text. It replaces
 * chosen origin and cylinder tags and passes the rest of the text through unchanged, so the tests
 * compare input and output line by line. The helpers split texts into lines, collect the lines
 * that differ and fetch a line at a given distance below a marker. A further test loads the
 * written text as a kinematic chain and compares its coil poses with those computed straight from
 * the model.
 */
#include "tovi_caliber/urdf_writer.hpp"

#include <tovi_testing/synthetic_hand.hpp>
#include "tovi_caliber/builtin_urdf.hpp"
#include "tovi_caliber/hand_model.hpp"
#include <tovi_testing/urdf_check.hpp>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace tovi_caliber;
namespace syn = tovi_caliber::synthetic;

namespace {

// The last piece is added even when empty, so a text ending in a newline yields a final empty
// line, and an empty text yields one line. A newline gained or lost at the end thus shows up in
// the line count.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Line number -> new line, for every line that differs.
std::map<std::size_t, std::string> diff(std::string_view a, std::string_view b) {
  const auto la = lines_of(a), lb = lines_of(b);
  // A differing count fails the test but does not stop it, so the loop runs only to the shorter
  // length.
  EXPECT_EQ(la.size(), lb.size());
  std::map<std::size_t, std::string> d;
  for (std::size_t i = 0; i < std::min(la.size(), lb.size()); ++i)
    if (la[i] != lb[i]) d[i + 1] = lb[i];
  return d;
}

// Returns the line that lies skip lines below the one holding the marker, without its newline. In
// a joint block the parent is at 1, the child at 2 and the origin at 3. On the last line end is
// npos, and substr cuts the oversized length to what is left.
std::string line_after(std::string_view text, std::string_view marker, std::size_t skip) {
  const std::size_t at = text.find(marker);
  EXPECT_NE(at, std::string_view::npos) << marker;
  std::size_t pos = text.find('\n', at);
  for (std::size_t k = 1; k < skip; ++k) pos = text.find('\n', pos + 1);
  const std::size_t end = text.find('\n', pos + 1);
  return std::string(text.substr(pos + 1, end - pos - 1));
}

}  // namespace

// An exact negative zero loses its sign, but a tiny negative value that only rounds to zero keeps
// it: -1e-12 is written as -0.0000000000.
TEST(UrdfWriter, NumberFormat) {
  EXPECT_EQ(format_urdf_number(-0.0), "0.0000000000");
  EXPECT_EQ(format_urdf_number(0.045), "0.0450000000");
  EXPECT_EQ(format_urdf_number(-0.04), "-0.0400000000");
  EXPECT_EQ(format_urdf_triple(Vec3(0, 0.03, -1e-12)), "0.0000000000 0.0300000000 -0.0000000000");
}

TEST(UrdfWriter, AttributesAndOriginRewrite) {
  // Values may stand in either kind of quotes, and entities are decoded, so &#x41; reads as A. An
  // attribute without a value is passed over, and an absent one gives an empty optional.
  EXPECT_EQ(read_attribute(R"(<origin xyz="1 2 3" rpy='0 0 1' />)", "rpy"), "0 0 1");
  EXPECT_EQ(read_attribute(R"(<joint name="a&amp;b&#x41;" type="fixed">)", "name"), "a&bA");
  EXPECT_EQ(read_attribute(R"(<origin bogus xyz="1 2 3" />)", "xyz"), "1 2 3");
  EXPECT_FALSE(read_attribute(R"(<origin xyz="1 2 3" />)", "rpy").has_value());
  OriginOverride ov;
  ov.rpy = Vec3(0, 0, 0);
  // The tag is built anew from xyz and rpy alone, so extra is dropped. A part without an override
  // keeps its original text, here "1 2 3", and a part missing from the tag as well becomes "0 0
  // 0".
  EXPECT_EQ(rewrite_origin(R"(<origin xyz="1 2 3" extra="x" />)", ov),
            R"(<origin xyz="1 2 3" rpy="0.0000000000 0.0000000000 0.0000000000"/>)");
  EXPECT_EQ(rewrite_origin(R"(<origin />)", OriginOverride{}), R"(<origin xyz="0 0 0" rpy="0 0 0"/>)");
}

TEST(UrdfWriter, BuiltinSkeletonChangesOnlyTheOverriddenLines) {
  const HandModel m = syn::builtin_model();
  const std::string out = write_calibrated_urdf(m).value();
  const std::string_view in = builtin_hand_urdf();
  // 27 + 30 + 10 makes 67 changed lines. Anything beyond that means the writer touched text it
  // should have copied.
  const auto d = diff(in, out);
  // 27 joint origins, 15 bone visuals and 5 palm visuals with their origin and cylinder.
  EXPECT_EQ(d.size(), 27u + 2 * 15u + 2 * 5u);
  for (const auto& [line, text] : d) {
    EXPECT_TRUE(text.find("<origin ") != std::string::npos || text.find("<cylinder ") != std::string::npos)
        << line << ": " << text;
    // Rewritten tags end in "/>" with no space before it.
    EXPECT_EQ(text.substr(text.size() - 2), "/>");
    EXPECT_NE(text.substr(text.size() - 3), " />");
  }
  EXPECT_EQ(line_after(out, "<joint name=\"emf_tx_to_wrist\"", 3),
            R"(    <origin xyz="0.0000000000 0.0300000000 0.0450000000" rpy="0.0000000000 0.0000000000 0.0000000000"/>)");
  // The two parts of an origin are overridden separately. Here only rpy has ten decimals and xyz
  // keeps its short text; for thumb_mcp below it is the other way round.
  EXPECT_EQ(line_after(out, "<joint name=\"thumb_cmc_rot\"", 3),
            R"(    <origin xyz="0 0 0" rpy="0.0000000000 0.0000000000 0.0000000000"/>)");
  EXPECT_EQ(line_after(out, "<joint name=\"thumb_mcp\"", 3),
            R"(    <origin xyz="0.0000000000 0.0000000000 -0.0400000000" rpy="0 0 0"/>)");
  EXPECT_EQ(line_after(out, "<joint name=\"thumb_metacarpal_fixed\"", 3),
            R"(    <origin xyz="0.0344340000 0.0000000000 -0.0288930000" rpy="0.0000000000 0.0000000000 0.0000000000"/>)");
  EXPECT_EQ(line_after(out, "<joint name=\"index_finger_metacarpal_fixed\"", 3),
            R"(    <origin xyz="0.0294340000 0.0000000000 -0.0919170000" rpy="0.0000000000 0.0000000000 0.0000000000"/>)");
  EXPECT_EQ(line_after(out, "<joint name=\"thumb_rx_coil_fixed\"", 3),
            R"(    <origin xyz="-0.0020000000 -0.0030000000 0.0150000000" rpy="0.0000000000 0.0000000000 -0.4000000000"/>)");
  // Bone line: radius kept, new length, origin keeps its rpy text.
  EXPECT_EQ(line_after(out, "<visual name=\"thumb_distal_line\"", 1),
            R"(      <origin xyz="0.0000000000 0.0000000000 -0.0150000000" rpy="0.0000000000 0.0000000000 0.0000000000"/>)");
  // A URDF cylinder is centred on its origin, so a bone of length 0.03 has its centre at half of
  // that, the z of -0.015 checked above.
  EXPECT_EQ(line_after(out, "<visual name=\"thumb_distal_line\"", 3),
            R"(        <cylinder radius="0.0015" length="0.0300000000"/>)");
  // Joints without an override come out unchanged.
  EXPECT_EQ(line_after(out, "<joint name=\"index_finger_mcp_abd\"", 3), line_after(in, "<joint name=\"index_finger_mcp_abd\"", 3));
  EXPECT_NE(out.find("<robot name=\"right_hand\">"), std::string::npos);

  // The output is a description the kinematic model and check_urdf accept.
  const auto check = tovi_caliber_test::check_urdf(out);
  if (check.ran) {
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_EQ(check.child_lines, 47) << check.output;
  }
}

TEST(UrdfWriter, FittedModelMatchesSkeletonKinematics) {
  // The written description and the skeleton FK agree on every coil pose.
  const HandModel m = syn::perturbed_model();
  const std::string out = write_calibrated_urdf(m).value();
  tovi_testing::TempDir dir;
  const auto path = dir.path() / "hand.urdf";
  {
    // The inner block closes the stream, which flushes the text to disk before build_hand_model
    // opens the file. Binary mode keeps the newlines as they are.
    std::ofstream f(path, std::ios::binary);
    f << out;
  }
  HandChainModel chain = build_hand_model(path).value();
  std::vector<double> a(21);
  // The angles cycle through 0.1, 0.15, 0.2, 0.25 and 0.3. None is zero, so a wrong axis or joint
  // order shows up in the poses.
  for (std::size_t k = 0; k < 21; ++k) a[k] = 0.05 * static_cast<double>(k % 5) + 0.1;
  for (std::size_t f = 0; f < 5; ++f) {
    set_finger_angles(chain, f, finger_angles(f, a));
    const RigidTransform c = coil_pose(chain, f);
    const FkFrame fk = finger_fk_tx(m, f, finger_angles(f, a)).frames[5];
    // The chain works in metres and the model in millimetres, hence the factor 1000. Ten decimals
    // in metres are steps of 1e-7 mm, which stays below the tolerance of 1e-6.
    EXPECT_LT((c.translation_vec() * 1000.0 - fk.position).norm(), 1e-6) << f;
    EXPECT_LT((c.rotation_matrix() - fk.rotation).norm(), 1e-9) << f;
  }
}

// A palm cylinder spans from the wrist to meta_pos. For (0, 0, -80) mm its length is 0.08 m, its
// centre lies at z = -0.04, and a roll of pi turns its axis from +Z to -Z. A zero vector has no
// direction to turn to, so that visual keeps its old lines. The visuals count from 1, the fingers
// from 0.
TEST(UrdfWriter, PalmVisuals) {
  HandModel m = syn::builtin_model();
  m.fingers[0].meta_pos = Vec3::Zero();          // at the wrist: palm visual unchanged
  m.fingers[1].meta_pos = Vec3(0, 0, -80);       // straight below: half turn about X
  const std::string out = write_calibrated_urdf(m).value();
  const std::string_view in = builtin_hand_urdf();
  EXPECT_EQ(line_after(out, "<visual name=\"wrist_palm_1\"", 1), line_after(in, "<visual name=\"wrist_palm_1\"", 1));
  EXPECT_EQ(line_after(out, "<visual name=\"wrist_palm_1\"", 3), line_after(in, "<visual name=\"wrist_palm_1\"", 3));
  EXPECT_EQ(line_after(out, "<visual name=\"wrist_palm_2\"", 1),
            R"(      <origin xyz="0.0000000000 0.0000000000 -0.0400000000" rpy="3.1415926536 0.0000000000 0.0000000000"/>)");
  EXPECT_EQ(line_after(out, "<visual name=\"wrist_palm_2\"", 3), R"(        <cylinder radius="0.0015" length="0.0800000000"/>)");
}

TEST(UrdfWriter, ReaderErrors) {
  const HandModel m = syn::builtin_model();
  struct Case {
    const char* text;
    const char* prefix;
  };
  for (const Case c : {Case{"<robot><link name=\"a\">", "XML parse error: "}, Case{"<robot><link </robot>", "XML parse error: "},
                       Case{"<robot></link></robot>", "XML parse error: "}, Case{"<robot><!-- x </robot>", "XML parse error: "},
                       Case{"<robot>\xff</robot>", "UTF-8 error: "}}) {
    const auto r = write_calibrated_urdf_from(c.text, m);
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
  }
  // Comments, declarations and text pass through unchanged.
  const std::string doc = "<?xml version='1.0'?>\n<!-- c -->\n<robot name=\"r\"><![CDATA[<x>]]> text &amp; </robot>";
  // None of the joints or visuals of the model occur in this text, and that is no error: the
  // overrides find no target and the text comes back byte for byte.
  EXPECT_EQ(write_calibrated_urdf_from(doc, m).value(), doc);
}
