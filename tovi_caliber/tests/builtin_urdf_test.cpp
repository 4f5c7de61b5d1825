/*
 * Pins the text returned by builtin_hand_urdf: its exact size, its first and last lines and a few
 * sample blocks. It also passes the text to the check_urdf tool, where that is installed, to
 * confirm that it parses as one robot with the expected root and child links.
 */
#include "tovi_caliber/builtin_urdf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(BuiltinUrdf, HasTheFixedSize) {
  const std::string_view t = tovi_caliber::builtin_hand_urdf();
  EXPECT_EQ(t.size(), 36261u);
  // The text has no newline at its end, so the last line is added by hand: 1044 newlines make 1045
  // lines.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n') + 1, 1045);
  EXPECT_NE(t.back(), '\n');
  EXPECT_TRUE(t.starts_with("<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"right_hand\">\n"));
  EXPECT_TRUE(t.ends_with("\n</robot>"));
}

}  // namespace

#include <tovi_testing/urdf_check.hpp>

namespace {

TEST(BuiltinUrdf, AcceptedByCheckUrdf) {
  const auto r = tovi_caliber_test::check_urdf(tovi_caliber::builtin_hand_urdf());
  // A machine without the tool skips the test; the result fields mean something only after a run.
  if (!r.ran) GTEST_SKIP() << "check_urdf not installed";
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("robot name is: right_hand"), std::string::npos);
  EXPECT_NE(r.output.find("root Link: emf_tx"), std::string::npos);
  EXPECT_EQ(r.child_lines, 47);
}

TEST(BuiltinUrdf, SampleLines) {
  const std::string t(tovi_caliber::builtin_hand_urdf());
  // Samples match byte for byte, including indentation and the number of decimals, so a change in
  // number formatting fails here even if the geometry is the same.
  for (const char* want : {
           "    <visual name=\"thumb_proximal_line\">\n"
           "      <origin xyz=\"0.0000000000 0.0000000000 -0.0200000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\" />\n"
           "      <geometry>\n"
           "        <cylinder radius=\"0.0015\" length=\"0.0400000000\" />\n",
           "  <joint name=\"thumb_mcp\" type=\"revolute\">\n"
           "    <parent link=\"thumb_proximal\" />\n"
           "    <child link=\"thumb_middle\" />\n"
           "    <origin xyz=\"0.0000000000 0.0000000000 -0.0400000000\" />\n"
           "    <axis xyz=\"1 0 0\" />\n"
           "    <limit lower=\"-3.1415926536\" upper=\"3.1415926536\" effort=\"1.0\" velocity=\"1.0\" />\n"
           "  </joint>\n",
           "    <origin xyz=\"0 0 0.0000000000\" />\n    <axis xyz=\"0 1 0\" />",
           "<child link=\"pinky_fingertip_cp\" />\n"
           "    <origin xyz=\"0.0000000000 0.0020000000 -0.0020000000\" rpy=\"0.0000000000 0.0000000000 0.0000000000\" />\n"
           "  </joint>\n</robot>",
       }) {
    EXPECT_NE(t.find(want), std::string::npos) << want;
  }
}

}  // namespace
