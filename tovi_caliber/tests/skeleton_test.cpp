#include "tovi_caliber/joint_limits.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace tovi_caliber;

namespace {

std::string finger(const char* extra = "", const char* coil = R"("coilRPY": [0, 0, 0.5],)") {
  return std::string(R"({"metacarpal": {"pos": [1, 0, -2], "rpy": [0, 0, 0]},
    "bones": {"proximal": 40, "middle": 30, "distal": 2e1},)") +
         coil + extra + R"("coilOffset": [0, -5, 15]})";
}

std::string doc(const std::string& thumb, const std::string& index, const char* tail = "") {
  return R"({"overrides": {"emfBase": {"pos": [0, -30, -45], "rpy": [0, 0, 0]}, "fingers": {"thumb": )" + thumb +
         R"(, "index": )" + index + R"(, "middle": )" + finger() + R"(, "ring": )" + finger() +
         R"(, "pinky": )" + finger() + "}}" + tail + "}";
}

TEST(Skeleton, BuiltinParsesToTheTable) {
  auto r = parse_skeleton(builtin_skeleton_json());
  ASSERT_TRUE(r.ok()) << r.error().cause;
  const HandModel& m = r.value();
  EXPECT_TRUE(m.emf_tx_pos.isApprox(Vec3(0, 30, 45)));
  EXPECT_EQ(m.emf_tx_rpy, Vec3::Zero());
  EXPECT_EQ(m.thumb.meta_pos, Vec3(34.434, 0, -28.893));
  EXPECT_EQ(m.thumb.bones, Vec3(40, 34, 30));
  EXPECT_EQ(m.thumb.emf_rx_pos, Vec3(-2, -3, 15));
  EXPECT_EQ(m.thumb.emf_rx_rpy, Vec3(0, 0, -0.4));
  EXPECT_EQ(m.fingers[0].meta_pos, Vec3(29.434, 0, -91.917));
  EXPECT_EQ(m.fingers[0].bones, Vec3(44.1, 22.8, 26));
  EXPECT_EQ(m.fingers[3].meta_pos, Vec3(-34.001, 0, -74.281));
  EXPECT_EQ(m.fingers[3].bones, Vec3(33, 18, 26));
  for (const auto& f : m.fingers) EXPECT_EQ(f.emf_rx_pos, Vec3(0, -5, 15));
}

TEST(Skeleton, AcceptedVariants) {
  const auto base = parse_skeleton(doc(finger(), finger()));
  ASSERT_TRUE(base.ok()) << base.error().cause;
  struct Case {
    const char* name;
    std::string text;
    bool same_rpy;  // coil rpy as in `base`
  };
  const Case cases[] = {
      {"coilRpy alias", doc(finger(), finger("", R"("coilRpy": [0, 0, 0.5],)")), true},
      {"null coil rpy", doc(finger(), finger("", R"("coilRPY": null,)")), false},
      {"absent coil rpy", doc(finger(), finger("", "")), false},
      {"thumb extras", doc(finger(R"("cmcRotOffset": 0.2, "couplingK": {"K_FLEX": 1, "K_ABD": 2, "K_CROSS": 3},)"), finger()), true},
      {"long finger unknown keys", doc(finger(), finger(R"("cmcRotOffset": 0.2, "couplingK": "x",)")), true},
      {"meta and comment", doc(finger(), finger(), R"(, "meta": {"hand": "left", "data_dir": null}, "comment": [1, {}])"), true},
      {"metadata anything", doc(finger(), finger(), R"(, "metadata": {"a": [true]}, "meta": null)"), true},
  };
  for (const auto& c : cases) {
    auto r = parse_skeleton(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().cause;
    EXPECT_EQ(r.value().fingers[0].bones, base.value().fingers[0].bones) << c.name;
    EXPECT_EQ(r.value().fingers[0].emf_rx_rpy, c.same_rpy ? Vec3(0, 0, 0.5) : Vec3::Zero()) << c.name;
  }
}

TEST(Skeleton, ArrayFormAndNonZeroMetacarpalRpy) {
  const std::string f = R"([{"pos": [1, 0, -2], "rpy": [0.3, 0.1, 0]}, [40, 30, 20], [0, -5, 15]])";
  auto r = parse_skeleton(doc(f, f));
  ASSERT_TRUE(r.ok()) << r.error().cause;
  EXPECT_EQ(r.value().thumb.bones, Vec3(40, 30, 20));
  EXPECT_EQ(r.value().thumb.meta_pos, Vec3(1, 0, -2));
  auto short_bones = parse_skeleton(doc(R"([{"pos": [1, 0, -2], "rpy": [0, 0, 0]}, [40, 30], [0, -5, 15]])", f));
  ASSERT_FALSE(short_bones.ok());
  EXPECT_NE(short_bones.error().cause.find("struct JsonBones with 3 elements"), std::string::npos);
}

TEST(Skeleton, Refused) {
  struct Case {
    const char* name;
    std::string text;
    const char* cause_part;
  };
  const Case cases[] = {
      {"both coil keys", doc(finger(), finger(R"("coilRpy": [0, 0, 0],)")), "duplicate field"},
      {"meta without hand", doc(finger(), finger(), R"(, "meta": {"data_dir": "x"})"), "missing field `hand`"},
      {"metacarpal without rpy",
       doc(finger(), R"({"metacarpal": {"pos": [1, 0, -2]}, "bones": {"proximal": 1, "middle": 1, "distal": 1}, "coilOffset": [0, 0, 0]})"),
       "missing field `rpy`"},
      {"pos with two numbers", doc(finger(), R"({"metacarpal": {"pos": [1, 0], "rpy": [0, 0, 0]}, "bones": {"proximal": 1, "middle": 1, "distal": 1}, "coilOffset": [0, 0, 0]})"), "invalid length 2"},
      {"pos with four numbers", doc(finger(), R"({"metacarpal": {"pos": [1, 0, 0, 0], "rpy": [0, 0, 0]}, "bones": {"proximal": 1, "middle": 1, "distal": 1}, "coilOffset": [0, 0, 0]})"), "invalid length 4"},
      {"trailing characters", doc(finger(), finger()) + " x", ""},
      {"syntax", "{", ""},
      {"string bone", doc(finger(), R"({"metacarpal": {"pos": [1, 0, 0], "rpy": [0, 0, 0]}, "bones": {"proximal": "1", "middle": 1, "distal": 1}, "coilOffset": [0, 0, 0]})"), "expected f64"},
      {"no overrides", R"({"meta": null})", "missing field `overrides`"},
  };
  for (const auto& c : cases) {
    auto r = parse_skeleton(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), "failed to parse skeleton JSON string");
    EXPECT_NE(r.error().cause.find(c.cause_part), std::string::npos) << c.name << ": " << r.error().cause;
  }
}

TEST(Skeleton, EmfBasePoseRoundTrip) {
  const std::string text = R"({"overrides": {"emfBase": {"pos": [5, -30, -45], "rpy": [0.2, -0.4, 1.3]}, "fingers": {"thumb": )" +
                           finger() + R"(, "index": )" + finger() + R"(, "middle": )" + finger() + R"(, "ring": )" +
                           finger() + R"(, "pinky": )" + finger() + "}}}";
  auto r = parse_skeleton(text);
  ASSERT_TRUE(r.ok());
  const EmfBasePose b = emf_base_pose(r.value());
  EXPECT_LT((b.pos - Vec3(5, -30, -45)).norm(), 1e-9);
  EXPECT_LT((b.rpy - Vec3(0.2, -0.4, 1.3)).norm(), 1e-12);

  // At pitch +pi/2 the rotation folds into roll with yaw 0.
  const Vec3 rpy = matrix_to_rpy(rpy_to_matrix(0.0, M_PI / 2, 0.4));
  EXPECT_DOUBLE_EQ(rpy.y(), M_PI / 2);
  EXPECT_EQ(rpy.z(), 0.0);
  EXPECT_LT((rpy_to_matrix(rpy) - rpy_to_matrix(0.0, M_PI / 2, 0.4)).norm(), 1e-9);
}

TEST(JointLimits, Builtin) {
  auto r = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON);
  ASSERT_TRUE(r.ok());
  const JointLimits& l = r.value();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0].size(), 5u);
  EXPECT_EQ(joint_lower(l, 1, 2), 0.008726646259971648);
  EXPECT_EQ(joint_upper(l, 1, 2), 1.562069680534925);
  EXPECT_EQ(joint_lower(l, 0, 0), -45 * 0.017453292519943295);
  for (std::size_t f = 2; f < 5; ++f) EXPECT_EQ(l[f], l[1]);
  EXPECT_THROW((void)joint_lower(l, 1, 4), std::logic_error);
  EXPECT_THROW((void)joint_lower(l, 5, 0), std::logic_error);
}

TEST(JointLimits, VariantsAndFailures) {
  const std::string ff = R"("four_finger": {"mcp_flex": {"lower": -10, "upper": 89.5}, "mcp_abd": {"lower": -35, "upper": 45},
     "pip": {"lower": 0.5, "upper": 89.5}, "dip": {"lower": 0.5, "upper": 89.5}})";
  const std::string th = R"("thumb": {"cmc_flex": {"lower": -35, "upper": 50}, "cmc_abd": {"lower": -65, "upper": 60},
     "mcp": {"lower": -15, "upper": 100}, "ip": {"lower": -15, "upper": 95}})";
  auto r = load_joint_limits("{\"unit\": \"radians\", " + ff + ", " + th + "}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()[0][0], (JointLimit{-0.7853981633974483, 0.7853981633974483}));
  EXPECT_EQ(r.value()[1][0].upper, 89.5 * 0.017453292519943295);
  EXPECT_FALSE(load_joint_limits("{" + ff + "}").ok());
  EXPECT_FALSE(load_joint_limits("not json").ok());
  EXPECT_FALSE(load_joint_limits(R"({"four_finger": {"mcp_flex": {"lower": "a", "upper": 1}}, )" + th + "}").ok());
}

TEST(JointLimits, HyperextensionMargin) {
  const JointLimits l = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value();
  const double lo = joint_lower(l, 2, 2);
  EXPECT_EQ(hyperextension_margin(l, 2, 2, lo), 0.0);
  EXPECT_NEAR(hyperextension_margin(l, 2, 2, lo - 0.1), -0.1, 1e-12);
  EXPECT_EQ(hyperextension_margin(l, 2, 2, 1.0), 0.0);
  EXPECT_EQ(hyperextension_margin(l, 2, 2, std::nan("")), 0.0);
}

}  // namespace
