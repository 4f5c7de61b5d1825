/*
 * Checks the text-level mirroring of a URDF hand description across its XZ plane, along with the
 * number parsing, handedness check, joint limit mirroring and element search that go with it.
 * mirror_urdf_y takes a whole text and gives back either the rewritten text or an error message,
 * so most tests compare exact strings. The built-in description goes through it several times, and
 * its numbers are read back with parse_triple for comparison with the source.
 */
#include "tovi_caliber/builtin_urdf.hpp"
#include "tovi_caliber/urdf_tools.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <tovi_testing/urdf_check.hpp>

using namespace tovi_caliber;

namespace {

// Mirroring negates y in xyz and both roll and yaw in rpy, then writes finite numbers with ten
// decimals: rpy 0.4 0.5 0.6 becomes -0.4 0.5 -0.6. A negated zero comes out without a sign, while
// an x of -1e-12 keeps its minus after rounding to zero.
TEST(UrdfMirror, RewritesOrigins) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"(<origin xyz="0 0 0" rpy="0 0 0"/>)",
       R"(<origin xyz="0.0000000000 0.0000000000 0.0000000000" rpy="0.0000000000 0.0000000000 0.0000000000" />)"},
      {R"(<origin xyz="0.1 0.2 0.3" rpy="0.4 0.5 0.6" />)",
       R"(<origin xyz="0.1000000000 -0.2000000000 0.3000000000" rpy="-0.4000000000 0.5000000000 -0.6000000000" />)"},
      {"<origin\n   xyz=\"1 -2 3\"\t/>", R"(<origin xyz="1.0000000000 2.0000000000 3.0000000000" />)"},
      // U+00A0 and U+3000 are white space too.
      {"<origin\xc2\xa0xyz=\"1\xe3\x80\x80-2 3\" />", R"(<origin xyz="1.0000000000 2.0000000000 3.0000000000" />)"},
      {R"(<origin xyz="-1e-12 0 0" />)", R"(<origin xyz="-0.0000000000 0.0000000000 0.0000000000" />)"},
      // Left alone: rpy first, rpy only, a separate end tag.
      {R"(<origin rpy="1 2 3" xyz="1 2 3" />)", R"(<origin rpy="1 2 3" xyz="1 2 3" />)"},
      {R"(<origin rpy="1 2 3" />)", R"(<origin rpy="1 2 3" />)"},
      {R"(<origin xyz="1 2 3"></origin>)", R"(<origin xyz="1 2 3"></origin>)"},
      {R"(<origin xyz="inf NaN 1" />)", R"(<origin xyz="inf NaN 1.0000000000" />)"},
  };
  for (const auto& c : cases) {
    auto r = mirror_urdf_y(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    EXPECT_EQ(r.value(), c.out) << c.in;
  }
}

// One bad origin fails the whole text, even after good ones. The first problem in text order is
// reported: the error names x although y and z are bad as well.
TEST(UrdfMirror, Errors) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {R"(<origin xyz="0 0" rpy="0 0 0" />)", "expected 3 components, got 2: 0 0"},
      {R"(<origin xyz="0 a 0" rpy="0 0 0" />)", "parse a: invalid float literal"},
      {R"(<origin xyz="0 0 0" rpy="0 0 0 0" />)", "expected 3 components, got 4: 0 0 0 0"},
      {R"(<origin xyz="1 2 3" rpy="0 0 0" /><origin xyz="x 0 0" rpy="y 0 0" /><origin xyz="z" />)",
       "parse x: invalid float literal"},
      {R"(<origin xyz="1 2 3" /><origin xyz="0 0 0" rpy="0 0 0x1" />)", "parse 0x1: invalid float literal"},
  };
  for (const auto& c : cases) {
    auto r = mirror_urdf_y(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error(), c.err);
  }
}

// Tokens are split at white space, so "1,5" stays one token and fails as a number. A value beyond
// the range of double is no error: 1e400 gives HUGE_VAL.
TEST(UrdfMirror, ParseTriple) {
  EXPECT_EQ(parse_triple("  1 +2.5\n-3e2 ").value(), (std::array<double, 3>{1, 2.5, -300}));
  EXPECT_EQ(parse_triple(".5 5. 1E-1").value(), (std::array<double, 3>{0.5, 5, 0.1}));
  EXPECT_TRUE(std::isinf(parse_triple("Infinity -inf 0").value()[0]));
  EXPECT_TRUE(std::isnan(parse_triple("nan 0 0").value()[0]));
  EXPECT_EQ(parse_triple("1e400 0 0").value()[0], HUGE_VAL);
  for (const char* bad : {"1 2 .", "1 2 e5", "1 2 1e", "1 2 --1", "1 2 0x10", "1 2 1,5"}) {
    EXPECT_FALSE(parse_triple(bad).ok()) << bad;
  }
  EXPECT_EQ(parse_triple("").error(), "expected 3 components, got 0: ");
}

TEST(UrdfMirror, RobotNames) {
  EXPECT_EQ(mirror_urdf_y(R"(<robot name="right_hand">)").value(), R"(<robot name="left_hand">)");
  EXPECT_EQ(mirror_urdf_y(R"(<robot name="left_hand">)").value(), R"(<robot name="right_hand">)");
  // With both names in one text, both must be swapped. Two plain replacements in a row would turn
  // the freshly written left_hand back into right_hand.
  EXPECT_EQ(mirror_urdf_y(R"(<robot name="right_hand"><robot name="left_hand">)").value(),
            R"(<robot name="left_hand"><robot name="right_hand">)");
  EXPECT_EQ(mirror_urdf_y(R"(<robot name="other">)").value(), R"(<robot name="other">)");
  // The check looks for the exact tag text anywhere in the input, so an extra space, single quotes
  // or a capital letter make it false.
  EXPECT_TRUE(is_left_hand_urdf(R"(x<robot name="left_hand">y)"));
  EXPECT_FALSE(is_left_hand_urdf(R"(<robot name="left_hand" >)"));
  EXPECT_FALSE(is_left_hand_urdf(R"(<robot name='left_hand'>)"));
  EXPECT_FALSE(is_left_hand_urdf(R"(<robot name="Left_hand">)"));
}

TEST(UrdfMirror, BuiltinTwiceIsIdentityUpToRounding) {
  const std::string_view text = builtin_hand_urdf();
  const std::string once = mirror_urdf_y(text).value();
  EXPECT_TRUE(is_left_hand_urdf(once));
  const std::string twice = mirror_urdf_y(once).value();
  EXPECT_FALSE(is_left_hand_urdf(twice));
  // Mirroring again changes nothing beyond the first normalisation.
  EXPECT_EQ(mirror_urdf_y(mirror_urdf_y(twice).value()).value(), twice);
  // Every number of every origin: xyz, then rpy where it follows.
  auto collect = [](const std::string& s, std::vector<double>& out) {
    const std::string open = "<origin xyz=\"";
    for (std::size_t p = s.find(open); p != std::string::npos; p = s.find(open, p + 1)) {
      std::size_t b = p + open.size();
      std::size_t e = s.find('"', b);
      const auto t = parse_triple(s.substr(b, e - b)).value();
      out.insert(out.end(), t.begin(), t.end());
      // e is the closing quote of xyz. The six characters after it must open rpy, so the rpy value
      // begins at e + 7.
      if (s.compare(e + 1, 6, " rpy=\"") == 0) {
        b = e + 7;
        e = s.find('"', b);
        const auto r = parse_triple(s.substr(b, e - b)).value();
        out.insert(out.end(), r.begin(), r.end());
      }
    }
  };
  std::vector<double> a, b;
  const std::string src(text);
  collect(src, a);
  collect(twice, b);
  // The loop pairs a[i] with b[i] by position alone, so the counts must agree first. Ten decimals
  // round by at most 0.5e-10; the tolerance of 0.6e-10 allows that plus floating-point noise.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 0.6e-10) << i;

  const auto r = tovi_caliber_test::check_urdf(once);
  // The skip ends the test, so it stands after the comparisons that do not need the tool.
  if (!r.ran) GTEST_SKIP() << "check_urdf not installed";
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("robot name is: left_hand"), std::string::npos);
  EXPECT_EQ(r.child_lines, 47);
}

TEST(UrdfMirror, JointLimits) {
  const JointLimits l = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value();
  const JointLimits m = mirror_joint_limits(l);
  ASSERT_EQ(m.size(), 5u);
  const double d = 0.017453292519943295;
  // The lower bound still comes first: a range of 0.5 to 89.5 degrees, negated with its ends
  // swapped, gives -89.5 to -0.5. A symmetric range such as -45 to 45 maps to itself.
  EXPECT_EQ(m[1][2], (JointLimit{-89.5 * d, -0.5 * d}));
  EXPECT_EQ(m[3][1], l[3][1]);
  EXPECT_EQ(m[0][2], l[0][2]);
  EXPECT_EQ(m[0][0], (JointLimit{-45 * d, 45 * d}));
  EXPECT_EQ(mirror_joint_limits(m), l);
  JointLimits too_many = l;
  // One limit too many in an entry throws, rather than coming back as an error result.
  too_many[2].push_back({0, 1});
  EXPECT_THROW((void)mirror_joint_limits(too_many), std::logic_error);
}

// The result is a half-open range of byte offsets. It takes in the indentation and a newline
// directly after the element, but stops before "\r\n". The name must match in full, so the search
// for emf_tx passes over emf_tx_base.
TEST(UrdfMirror, LocateElement) {
  const std::string t = "<robot>\n  <link name=\"emf_tx_base\"/>\n  <link name=\"emf_tx\" / >\n"
                        "  <joint name=\"j\" type=\"fixed\">\n    <x/>\n  </joint>\r\n  <link name=\"w\">";
  const auto a = locate_element(t, "link", "emf_tx");
  ASSERT_TRUE(a);
  EXPECT_EQ(t.substr(a->first, a->second - a->first), "  <link name=\"emf_tx\" / >\n");
  const auto j = locate_element(t, "joint", "j");
  ASSERT_TRUE(j);
  EXPECT_EQ(t.substr(j->first, j->second - j->first), "  <joint name=\"j\" type=\"fixed\">\n    <x/>\n  </joint>");
  EXPECT_FALSE(locate_element(t, "link", "w"));  // no end tag
  EXPECT_FALSE(locate_element(t, "link", "missing"));
  const std::string first = "<link name=\"a\"/>";
  EXPECT_EQ(locate_element(first, "link", "a"), std::make_pair(std::size_t{0}, first.size()));
}

}  // namespace
