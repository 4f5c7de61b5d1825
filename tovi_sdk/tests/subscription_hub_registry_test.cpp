// The static registry of virtual topics and its lookups.
#include <gtest/gtest.h>

#include "tovi_sdk/subscription_hub/registry.hpp"

namespace sh = tovi_sdk::subscription_hub;

// Fixes table sizes and a few positions. Adding, removing or moving a spec means updating these
// numbers: emf_poses at 20 and tf at 45, the last of 46.
TEST(HubRegistry, ThreeTablesInOrderWithTheirSpecCounts) {
  // The tables are not sorted by kind: they come as 1, 0xFE, 2, so an index must not be taken for
  // a kind.
  auto reg = sh::virtual_topic_registry();
  ASSERT_EQ(reg.size(), 3u);
  EXPECT_EQ(reg[0].kind, 1);
  EXPECT_EQ(reg[0].specs.size(), 46u);
  EXPECT_EQ(reg[1].kind, 0xFE);
  EXPECT_EQ(reg[1].specs.size(), 1u);
  EXPECT_EQ(reg[2].kind, 2);
  EXPECT_EQ(reg[2].specs.size(), 13u);
  EXPECT_EQ(reg[0].specs[0].name, "visualization.waist_to_wrist_offset.position");
  EXPECT_EQ(reg[0].specs[20].name, "emf_poses");
  EXPECT_EQ(reg[0].specs[45].name, "tf");
  EXPECT_EQ(reg[2].specs[12].name, "fingertip/pinky/image");
  // A kind without a table gives an empty list, not an error.
  EXPECT_TRUE(sh::virtual_topic_specs_for_kind(3).empty());
  for (const auto& t : reg) {  // names are unique within each table
    std::set<std::string_view> names;
    for (const auto& s : t.specs) EXPECT_TRUE(names.insert(s.name).second) << s.name;
  }
}

TEST(HubRegistry, LookupsAndResolver) {
  EXPECT_TRUE(sh::is_global_topic("tf"));
  EXPECT_TRUE(sh::is_global_topic("tf_static"));
  EXPECT_FALSE(sh::is_global_topic("imu_data/palm"));
  EXPECT_FALSE(sh::is_global_topic("nope"));
  EXPECT_EQ(sh::resolve_kind_stream(2, "joint_states")->root, "realtime_stream");
  // A root resolves to itself, so callers may pass either name.
  EXPECT_EQ(sh::resolve_kind_stream(2, "realtime_stream")->root, "realtime_stream");
  EXPECT_FALSE(sh::resolve_kind_stream(2, "diagnostics"));
  // The same topic that resolves for kind 2 gives nothing for kind 1: names count only within
  // their kind.
  EXPECT_FALSE(sh::resolve_kind_stream(1, "joint_states"));
  const auto* p = sh::find_virtual_spec(1, "calibration.hand_model_path");
  ASSERT_TRUE(p);
  EXPECT_FALSE(sh::spec_allows_subscribe(*p));
  EXPECT_TRUE(sh::is_parameter_topic(1, "calibration.hand_model_path"));
  EXPECT_TRUE(sh::is_parameter_topic(2, "fingertip/thumb/info"));  // GET only
  EXPECT_FALSE(sh::is_parameter_topic(1, "emf_poses"));
  EXPECT_FALSE(sh::is_parameter_topic(1, "nope"));
  // An unknown kind answers false, just as an unknown topic does.
  EXPECT_FALSE(sh::is_parameter_topic(7, "emf_poses"));
  const auto* info = sh::find_virtual_spec(2, "fingertip/thumb/info");
  EXPECT_FALSE(info->spawn);
  // Internal specs are still found by name; a caller that must hide them has to check the flag.
  for (auto n : {"emf_poses_structural", "kf_imu/palm", "synthesized/tip_poses"}) {
    EXPECT_TRUE(sh::find_virtual_spec(1, n)->internal) << n;
  }
  EXPECT_EQ(sh::topic_entry_of(*sh::find_virtual_spec(1, "tf")),
            (sh::TopicEntry{"tf", 0x8004, true, false, true, 0}));
  EXPECT_EQ(sh::resource_entry_of(*p), (sh::ResourceEntry{"calibration.hand_model_path", 0x000C, true, true,
                                                             false, false, false, 0}));
  // The two imu_data topics share one spawn value, while each kf_imu topic has its own.
  EXPECT_EQ(sh::find_virtual_spec(1, "imu_data/ring")->spawn, sh::find_virtual_spec(1, "imu_data/palm")->spawn);
  EXPECT_NE(sh::find_virtual_spec(1, "kf_imu/ring")->spawn, sh::find_virtual_spec(1, "kf_imu/palm")->spawn);
}
