// SDK user operations: create, update, delete, switch, bundle owners, device rebinding.
#include <fstream>

#include <gtest/gtest.h>

#include "tovi_sdk/users/layout.hpp"
#include "tovi_sdk/users/user_ops.hpp"
#include "tovi_testing/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tovi_sdk::users;

namespace {

struct FakeBinder : DeviceBinder {
  bool fail = false;
  std::vector<std::string> rebound;
  tovi_sdk::SdkResult<std::shared_ptr<void>> device_snapshot(const std::string&) override {
    if (fail) return tovi_core::make_err(tovi_sdk::SdkError::internal("failed to parse param file x: bad"));
    return std::shared_ptr<void>();
  }
  void switch_devices_to_user(const std::string& id, std::shared_ptr<void>) override { rebound.push_back(id); }
};

}  // namespace

TEST(UserOps, CreateTrimsAndRefusesTakenNames) {
  tovi_testing::TempHome home;
  UserOps ops;
  EXPECT_EQ(ops.create_user("Default", {}, {}).error().text, "SDK user display_name 'Default' already exists");
  EXPECT_EQ(ops.create_user("   ", {}, {}).error().text, "user display_name must not be empty");
  auto a = ops.create_user("  Alice  ", std::string("  "), std::string("  "));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->display_name, "Alice");
  EXPECT_EQ(a->user_id.size(), 34u);
  EXPECT_EQ(a->user_id.rfind("u_", 0), 0u);
  EXPECT_FALSE(a->description);
  EXPECT_FALSE(a->external_id);
  EXPECT_TRUE(fs::is_directory(user_dir(a->user_id)));
  EXPECT_EQ(ops.create_user("Alice", {}, {}).error().text, "SDK user display_name 'Alice' already exists");
  ASSERT_TRUE(ops.create_user("Bob", {}, std::string("ext")));
  EXPECT_EQ(ops.create_user("Carl", {}, std::string(" ext ")).error().text,
            "external_id 'ext' is already bound to an SDK user");
  EXPECT_TRUE(ops.create_user("Dan", {}, std::string(" ")));  // blank external ids never conflict
  EXPECT_EQ(ops.list_users()->size(), 4u);
  EXPECT_EQ(ops.current_user()->user_id, "");
}

TEST(UserOps, UpdateRules) {
  tovi_testing::TempHome home;
  UserOps ops;
  auto a = *ops.create_user("Alice", {}, {});
  ASSERT_TRUE(ops.create_user("Bob", {}, {}));
  EXPECT_EQ(ops.update_user("", std::string("X"), {}, {}).error().text, "default SDK user cannot be modified");
  // The name conflict is reported before the missing id.
  EXPECT_EQ(ops.update_user("u_nope", std::string("Bob"), {}, {}).error().text,
            "SDK user display_name 'Bob' already exists");
  EXPECT_EQ(ops.update_user("u_nope", std::string("Zed"), {}, {}).error().text, "SDK user 'u_nope' not found");
  auto same = ops.update_user(a.user_id, std::string("Alice"), UserChange::set(" d "), UserChange::set("  "));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->display_name, "Alice");
  EXPECT_EQ(same->description, "d");
  EXPECT_FALSE(same->external_id);
  auto cleared = ops.update_user(a.user_id, {}, UserChange::clear(), {});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->description);
}

TEST(UserOps, DeleteAndSwitch) {
  tovi_testing::TempHome home;
  FakeBinder binder;
  UserOps ops(&binder);
  auto a = *ops.create_user("Alice", {}, {});
  EXPECT_EQ(ops.delete_user("").error().text, "default SDK user cannot be deleted");
  EXPECT_EQ(ops.switch_user("u_nope").error().text, "SDK user 'u_nope' not found");
  ASSERT_TRUE(ops.switch_user(a.user_id));
  EXPECT_EQ(ops.current_user()->user_id, a.user_id);
  binder.fail = true;
  EXPECT_FALSE(ops.switch_user(""));
  EXPECT_EQ(ops.current_user()->user_id, a.user_id);  // nothing changed
  binder.fail = false;
  ASSERT_TRUE(ops.delete_user(a.user_id));
  EXPECT_EQ(ops.current_user()->user_id, "");
  EXPECT_FALSE(fs::exists(user_dir(a.user_id)));
  EXPECT_EQ(binder.rebound, (std::vector<std::string>{a.user_id, ""}));
}

TEST(UserOps, DeleteNeverLeavesTheUsersDirectoryForHostileIds) {
  tovi_testing::TempHome home;
  fs::path victim = home.path() / ".tovi" / "victim";
  fs::create_directories(victim);
  std::ofstream(victim / "keep") << "x";
  fs::create_directories(users_dir());
  std::ofstream(registry_path()) << "current_user_id = \"\"\n"
                                    "[[users]]\nuser_id = \"..\"\ndisplay_name = \"A\"\nis_default = false\n"
                                    "created_at = \"x\"\nupdated_at = \"y\"\n"
                                    "[[users]]\nuser_id = \"../../victim\"\ndisplay_name = \"B\"\nis_default = false\n"
                                    "created_at = \"x\"\nupdated_at = \"y\"\n";
  UserOps ops;
  EXPECT_FALSE(ops.delete_user(".."));
  EXPECT_FALSE(ops.delete_user("../../victim"));
  EXPECT_TRUE(fs::exists(victim / "keep"));
  EXPECT_TRUE(fs::exists(registry_path()));
}

TEST(UserOps, BundleOwners) {
  tovi_testing::TempHome home;
  UserOps ops;
  auto a = *ops.create_user("Alice", {}, {});
  EXPECT_EQ(ops.find_or_create_bundle_owner("../x", "A", {}).error().kind, tovi_sdk::SdkErrorKind::InvalidData);
  EXPECT_TRUE(ops.find_or_create_bundle_owner("", "Whatever", {})->is_default);
  EXPECT_EQ(ops.find_or_create_bundle_owner(a.user_id, "Renamed", {})->display_name, "Alice");
  EXPECT_EQ(ops.find_or_create_bundle_owner("u_x", "  ", {}).error().text, "bundle owner display_name must not be empty");
  auto b = ops.find_or_create_bundle_owner("u_0123456789abcdef", "Alice", {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->display_name, "Alice (89abcdef)");
  auto c = ops.find_or_create_bundle_owner("v_0123456789abcdef", "Alice", {});
  EXPECT_EQ(c->display_name, "Alice (89abcdef-2)");
  auto d = ops.find_or_create_bundle_owner("w_0123456789abcdef", "Alice", {});
  EXPECT_EQ(d->display_name, "Alice (89abcdef-3)");
  EXPECT_TRUE(fs::is_directory(user_dir("w_0123456789abcdef")));
}
