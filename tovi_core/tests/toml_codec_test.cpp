// The TOML walker: the value form's order and numbers, typed reads and their texts, the
// document form and the syntax error text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "tovi_core/codec/toml.hpp"
#include "tovi_core/schemas/generated/control_mode_vec.hpp"
#include "tovi_core/schemas/generated/device_log.hpp"
#include "tovi_core/schemas/generated/effort_limit_vec.hpp"
#include "tovi_core/schemas/generated/hw_version.hpp"
#include "tovi_core/schemas/generated/mit_params.hpp"
#include "tovi_core/schemas/generated/motion_profile_vec.hpp"

namespace {

using namespace tovi_core::codec;
using tovi_core::schemas::generated::control_mode_vec::ControlModeVec;
using tovi_core::schemas::generated::device_log::DeviceLog;
using tovi_core::schemas::generated::effort_limit_vec::EffortLimitVec;
using tovi_core::schemas::generated::hw_version::HwVersion;
using tovi_core::schemas::generated::mit_param::MitParam;
using tovi_core::schemas::generated::mit_params::MitParams;
using tovi_core::schemas::generated::motion_profile_vec::MotionProfileVec;

// Prints a table through toml++'s own stream output, so the test can look at the order in which
// keys come out as text.
std::string toml_text(const toml::table& t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

// The value form is a toml::table, which keeps its keys sorted, so kd comes before kp although
// MitParam is initialised as kp, kd. Reading does not depend on that order, because fields are
// found by name. An empty vector still yields a joints array of size 0, not a missing key.
TEST(TomlValue, MitParamsSortsKeysAndWidensF32) {
  MitParams p;
  p.joints.push_back(MitParam{2.5f, 0.1f});
  auto v = to_toml_value(p);
  ASSERT_TRUE(v) << v.error().message;
  const toml::array* joints = v->get_as<toml::array>("joints");
  ASSERT_NE(joints, nullptr);
  ASSERT_EQ(joints->size(), 1u);
  const toml::table* j = joints->get(0)->as_table();
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(j->size(), 2u);
  EXPECT_EQ(j->begin()->first.str(), "kd");
  // TOML floats are doubles. Widening 0.1f is exact, so the float's true value 0.10000000149011612
  // shows up, not 0.1. 2.5 has an exact binary form and stays the same.
  EXPECT_EQ(j->get_as<double>("kd")->get(), 0.10000000149011612);
  EXPECT_EQ(j->get_as<double>("kp")->get(), 2.5);
  const std::string text = toml_text(*v);
  EXPECT_LT(text.find("kd"), text.find("kp")) << text;
  auto back = from_toml_value<MitParams>(*v);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);
  auto empty = to_toml_value(MitParams{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->get_as<toml::array>("joints")->size(), 0u);
}

TEST(TomlValue, NanIsStoredPositive) {
  EffortLimitVec e;
  // Negating the quiet NaN sets its sign bit, so the stored value can only come out unsigned if
  // the writer clears the sign. A plain float to double conversion would normally carry it over.
  e.joints = {-std::numeric_limits<float>::quiet_NaN(), 1.5f};
  auto v = to_toml_value(e);
  ASSERT_TRUE(v);
  const double stored = v->get_as<toml::array>("joints")->get(0)->as_floating_point()->get();
  EXPECT_TRUE(std::isnan(stored));
  EXPECT_FALSE(std::signbit(stored));
}

// TOML integers are held as signed 64-bit, so a u64 above 9223372036854775807 has no
// representation. Both the value and the document writer must return the error instead of wrapping
// to a negative number. The largest signed value is the last one accepted and must read back
// unchanged.
TEST(TomlValue, U64AboveI64IsRefused) {
  DeviceLog d;
  d.timestamp_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(to_toml_value(d).error().message, "out-of-range value for u64 type");
  EXPECT_EQ(to_toml_document(d).error().message, "out-of-range value for u64 type");
  d.timestamp_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto v = to_toml_value(d);
  ASSERT_TRUE(v);
  EXPECT_EQ(from_toml_value<DeviceLog>(*v)->timestamp_ms, d.timestamp_ms);
}

TEST(TomlRead, TypedReadTexts) {
  struct Case {
    const char* doc;  // parsed, then the table under "v" is read
    // An empty string means the read must succeed.
    const char* err;
  };
  // A struct can be read from a table by field name or from an array by position: [1, 2] fills
  // both fields, while [1.0] is refused for its length. Integers are accepted for f32 fields, and
  // the unknown key "other" is skipped without an error.
  const Case mit[] = {
      {"v = true", "invalid type: boolean `true`, expected struct MitParam"},
      {"v = 5", "invalid type: integer `5`, expected struct MitParam"},
      {"v = \"x\"", "invalid type: string \"x\", expected struct MitParam"},
      {"v = { kp = 1.0 }", "missing field `kd`"},
      {"v = { kp = \"a\", kd = 1 }", "invalid type: string \"a\", expected f32"},
      {"v = [1.0]", "invalid length 1, expected struct MitParam with 2 elements"},
      {"v = { kd = 2, kp = 1, other = [1, 2] }", ""},
      {"v = [1, 2]", ""},
  };
  for (const auto& c : mit) {
    // The table needs a name here: get() returns a pointer into it, which would dangle if the
    // parse result were a temporary.
    const toml::table t = toml::parse(c.doc);
    auto r = from_toml_value<MitParam>(*t.get("v"));
    EXPECT_EQ(r ? std::string() : r.error().message, c.err) << c.doc;
  }
  // The texts separate a wrong range from a wrong type. 256 and -1 are integers outside 0 to 255,
  // so they are an invalid value, while 1.0 is an invalid type even though it is a whole number. A
  // date-time is reported as a map.
  const Case modes[] = {
      {"v = { joints = [1, 256] }", "invalid value: integer `256`, expected u8"},
      {"v = { joints = [1, -1] }", "invalid value: integer `-1`, expected u8"},
      {"v = { joints = [1.0] }", "invalid type: floating point `1.0`, expected u8"},
      {"v = { joints = 1 }", "invalid type: integer `1`, expected a sequence"},
      {"v = { joints = 1979-05-27T07:32:00Z }", "invalid type: map, expected a sequence"},
      {"v = { joints = [1, 2, 3] }", ""},
  };
  for (const auto& c : modes) {
    const toml::table t = toml::parse(c.doc);
    auto r = from_toml_value<ControlModeVec>(*t.get("v"));
    EXPECT_EQ(r ? std::string() : r.error().message, c.err) << c.doc;
  }
  const toml::table t = toml::parse("v = [1, 2]");
  EXPECT_EQ(from_toml_value<HwVersion>(*t.get("v")).error().message,
            "invalid length 2, expected struct HwVersion with 3 elements");
}

TEST(TomlDocument, SyntaxErrorText) {
  auto r = from_toml_document<DeviceLog>("timestamp_ms = 1\ndata = [1, 2\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("TOML parse error at line ", 0), 0u) << r.error().message;
  auto r2 = from_toml_document<DeviceLog>("timestamp_ms = 1 2\n");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message.substr(0, 64).rfind("TOML parse error at line 1, column ", 0), 0u);
  EXPECT_NE(r2.error().message.find("\n  |\n1 | timestamp_ms = 1 2\n  | "), std::string::npos) << r2.error().message;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The depth bound is checked on the raw text, because a parser that recurses per level can exhaust
// the stack before it returns any error. too_deep_line gives the 1-based line where the bound is
// first passed, or 0, and parse_table must agree with it.
TEST(TomlDepth, DeepDocumentsAreRefusedBeforeParsing) {
  using tovi_core::codec::toml_codec::kMaxTomlDepth;
  using tovi_core::codec::toml_codec::parse_table;
  using tovi_core::codec::toml_codec::too_deep_line;
  const std::size_t m = kMaxTomlDepth;
  // Builds a header of n dotted keys, so header(2) is "[a.a]" and then "x = 1". n must be at least
  // 1, since n - 1 would wrap around for 0.
  auto header = [](std::size_t n) { return "[a" + repeat(".a", n - 1) + "]\nx = 1\n"; };
  struct Case {
    std::string doc;
    std::size_t line;  // 0: within the bound
  };
  // Most cases come in pairs, at the bound and one past it. "[[...]]" costs one level more than
  // "[...]", for the array around the table. A dotted key adds a level per segment except the
  // last: [a.b] with m - 2 "k." prefixes gives 2 + (m - 2) = m and passes. Dots inside quoted keys
  // and brackets inside strings or comments add nothing, closed siblings give their level back,
  // and newlines within a multi-line string still advance the line count.
  const Case cases[] = {
      {header(m), 0},
      {header(m + 1), 1},
      {"y = 2\n" + header(31000), 2},  // crashed toml++'s parser
      {"[[a" + repeat(".a", m - 2) + "]]\n", 0},
      {"[[a" + repeat(".a", m - 1) + "]]\n", 1},
      {"[\"a.b.c\".'d.e']\n" + repeat("k.", m - 3) + "k = 1\n", 0},
      {"[a.b]\n" + repeat("k.", m - 2) + "k = 1\n", 0},
      {"[a.b]\n" + repeat("k.", m - 1) + "k = 1\n", 2},
      {"v = " + repeat("[", m) + repeat("]", m) + "\n", 0},
      {"v = " + repeat("[", m + 1) + repeat("]", m + 1) + "\n", 1},
      {"v = [\n" + repeat("[", 100000) + "\n", 2},
      {"v = " + repeat("{a = ", m) + "1" + repeat("}", m) + "\n", 0},
      {"v = " + repeat("{a = ", m + 1) + "1" + repeat("}", m + 1) + "\n", 1},
      {"v = {" + repeat("a.", m) + "a = 1}\n", 1},
      {"v = [{}, {}, [1.5, 2.5], {x = [1]}]\nw = 2\n", 0},
      {"s = \"" + repeat("[", 1000) + "\"\nt = '" + repeat("{", 1000) + "'\n", 0},
      {"s = \"\"\"\n" + repeat("[", 1000) + "\n\"\"\"\n" + header(m + 1), 4},
      {"# " + repeat("[", 1000) + "\nv = [1, # ]]]]\n 2]\n", 0},
  };
  for (const auto& c : cases) {
    // Some documents hold 100000 brackets, so only the first 120 characters go into a failure
    // message.
    EXPECT_EQ(too_deep_line(c.doc), c.line) << c.doc.substr(0, 120);
    auto r = parse_table(c.doc);
    if (c.line == 0) {
      EXPECT_TRUE(r) << (r ? std::string() : r.error().message);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message,
                "TOML nested deeper than 64 tables or arrays at line " + std::to_string(c.line));
    }
  }
  // The typed entry point must apply the same bound and pass the error through unchanged.
  auto typed = from_toml_document<DeviceLog>(header(100000));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "TOML nested deeper than 64 tables or arrays at line 1");
}

// Unlike the value form, the document form does not sort keys: timestamp_ms stays ahead of data.
// Number arrays are written inline, and an array of structs becomes one [[joints]] block per
// element, with a blank line between blocks. Zero floats keep their ".0", so they remain floats
// when parsed.
TEST(TomlDocument, WritesAndReadsBack) {
  DeviceLog d;
  d.timestamp_ms = 300;
  d.data = {1, 2};
  auto text = to_toml_document(d);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "timestamp_ms = 300\ndata = [1, 2]\n");
  auto back = from_toml_document<DeviceLog>(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, d);
  MotionProfileVec mp;
  mp.joints.resize(2);
  mp.joints[1].cmd_lpf_hz = 0.1f;
  auto mtext = to_toml_document(mp);
  ASSERT_TRUE(mtext);
  EXPECT_EQ(*mtext,
            "[[joints]]\nspeed_limit_rad_s = 0.0\naccel_limit_rad_s2 = 0.0\ndecel_limit_rad_s2 = 0.0\ncmd_lpf_hz = 0.0\n\n"
            "[[joints]]\nspeed_limit_rad_s = 0.0\naccel_limit_rad_s2 = 0.0\ndecel_limit_rad_s2 = 0.0\n"
            "cmd_lpf_hz = 0.10000000149011612\n");
  auto mback = from_toml_document<MotionProfileVec>(*mtext);
  ASSERT_TRUE(mback) << mback.error().message;
  EXPECT_EQ(*mback, mp);
  // With no elements there is no [[joints]] block to write, so the key has to appear as an inline
  // empty array, or the field would be missing on reading.
  EXPECT_EQ(*to_toml_document(MotionProfileVec{}), "joints = []\n");
}

}  // namespace
