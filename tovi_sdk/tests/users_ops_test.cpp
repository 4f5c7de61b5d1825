// SDK user operations: create, update, delete, switch, bundle owners, device rebinding.
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovi_core/text.hpp"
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

namespace {

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t user_dirs() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(users_dir())) n += e.is_directory() ? 1 : 0;
  return n;
}

}  // namespace

// A text no person types (as a host once passed: 6 MiB each) is refused before the registry is
// touched, and a registry the reader would refuse is never written: otherwise every later list,
// current-user and create call fails until the file is removed by hand.
TEST(UserOps, OverlongTextsAreRefusedAndNothingIsWritten) {
  tovi_testing::TempHome home;
  UserOps ops;
  auto a = *ops.create_user("Alice", std::string("first"), {});
  const std::string before = file_bytes(registry_path());
  const std::size_t dirs = user_dirs();
  const std::string huge(6u << 20, 'x');
  const std::string over(kMaxUserTextBytes + 1, 'y');
  const std::string fits(kMaxUserTextBytes, 'z');
  struct Case {
    const char* what;
    std::function<tovi_sdk::SdkResult<UserInfo>()> call;
    std::string field;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"create, every text 6 MiB", [&] { return ops.create_user(huge, huge, huge); }, "display_name", huge.size()},
      {"create, name", [&] { return ops.create_user(over, {}, {}); }, "display_name", over.size()},
      // Trimming comes first: blanks around a text that fits do not count.
      {"create, description", [&] { return ops.create_user("  Bob  ", "  " + over, {}); }, "description", over.size()},
      {"create, external id", [&] { return ops.create_user("Bob", {}, over); }, "external_id", over.size()},
      {"update, name", [&] { return ops.update_user(a.user_id, over, {}, {}); }, "display_name", over.size()},
      {"update, description",
       [&] { return ops.update_user(a.user_id, {}, UserChange::set(huge), {}); }, "description", huge.size()},
      {"update, external id",
       [&] { return ops.update_user(a.user_id, {}, {}, UserChange::set(over)); }, "external_id", over.size()},
      {"bundle owner, name", [&] { return ops.find_or_create_bundle_owner("u_b", over, {}); }, "display_name", over.size()},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, tovi_sdk::SdkErrorKind::InvalidData) << c.what;
    EXPECT_EQ(r.error().text, c.field + " is " + std::to_string(c.bytes) + " bytes, more than the 4096 a user text may hold")
        << c.what;
    EXPECT_EQ(file_bytes(registry_path()), before) << c.what;
    EXPECT_EQ(user_dirs(), dirs) << c.what;
  }
  // Everything works afterwards, texts of the largest size included.
  ASSERT_EQ(ops.list_users()->size(), 2u);
  EXPECT_EQ(ops.current_user()->user_id, "");
  auto b = ops.create_user(fits, "  " + fits + "  ", fits);
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->description, fits);
  ASSERT_TRUE(ops.update_user(a.user_id, {}, UserChange::set(fits), {}));
  EXPECT_EQ(ops.list_users()->size(), 3u);
}

// A text with a NUL byte is refused by every call that stores one: the C interface hands each
// user text out NUL-terminated, and a stored one made every list of the home's users fail.
TEST(UserOps, TextsWithANulByteAreRefusedAndNothingIsWritten) {
  tovi_testing::TempHome home;
  UserOps ops;
  auto a = *ops.create_user("Alice", {}, {});
  const std::string before = file_bytes(registry_path());
  const std::size_t dirs = user_dirs();
  const std::string nul("A\0B", 3);
  struct Case {
    const char* what;
    std::function<tovi_sdk::SdkResult<UserInfo>()> call;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"create, name", [&] { return ops.create_user(nul, {}, {}); }, "display_name"},
      {"create, description", [&] { return ops.create_user("Bob", nul, {}); }, "description"},
      {"create, external id", [&] { return ops.create_user("Bob", {}, nul); }, "external_id"},
      {"update, name", [&] { return ops.update_user(a.user_id, nul, {}, {}); }, "display_name"},
      {"update, description", [&] { return ops.update_user(a.user_id, {}, UserChange::set(nul), {}); }, "description"},
      {"update, external id", [&] { return ops.update_user(a.user_id, {}, {}, UserChange::set(nul)); }, "external_id"},
      {"bundle owner, name", [&] { return ops.find_or_create_bundle_owner("u_b", nul, {}); }, "display_name"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, tovi_sdk::SdkErrorKind::InvalidData) << c.what;
    EXPECT_EQ(r.error().text, c.field + " holds a NUL byte (at byte 1), which a user text may not hold") << c.what;
    EXPECT_EQ(file_bytes(registry_path()), before) << c.what;
    EXPECT_EQ(user_dirs(), dirs) << c.what;
  }
  ASSERT_EQ(ops.list_users()->size(), 2u);
}

// A registry grown near the size its reader takes, by many users: the user that would pass it is
// refused with nothing written (no registry change, no directory), one that fits still goes in,
// and the registry stays readable.
TEST(UserOps, RegistryNearItsCapRefusesTheUserThatWouldPassIt) {
  tovi_testing::TempHome home;
  constexpr std::size_t kCap = 16u << 20;  // what the registry's reader takes
  UserRegistryFile reg;
  reg.users.push_back(default_user());
  // Every user the same size (six-digit numbers, one time stamp), so that one user's share
  // sizes the whole registry.
  const std::string stamp = now_rfc3339();
  const auto user = [&stamp](std::size_t i) {
    UserInfo u;
    u.user_id = "u_" + std::to_string(100000 + i);
    u.display_name = "user " + std::to_string(100000 + i);
    u.description = std::string(kMaxUserTextBytes, 'd');
    u.external_id = std::to_string(100000 + i) + std::string(kMaxUserTextBytes - 8, 'e');
    u.created_at = u.updated_at = stamp;
    return u;
  };
  // Sized from one user's share, then filled up to a few KiB below the cap: with whole users while
  // one more leaves that room, then with small ones (a whole user is larger than the room kept, so
  // whole users alone could stop anywhere up to one user's size further below, depending on the
  // time stamp's length, and the last whole user would then fit).
  const auto small_user = [&user](std::size_t i) {
    UserInfo u = user(i);
    u.description = "d";
    u.external_id = std::to_string(100000 + i);
    return u;
  };
  const std::size_t empty = tovi_sdk::records::registry::write_registry_toml(reg)->size();
  reg.users.push_back(user(0));
  const std::size_t each = tovi_sdk::records::registry::write_registry_toml(reg)->size() - empty;
  std::size_t filled = empty + each;
  while (filled + each + 3000 < kCap) {
    reg.users.push_back(user(reg.users.size()));
    filled += each;
  }
  const std::size_t before_small = tovi_sdk::records::registry::write_registry_toml(reg)->size();
  reg.users.push_back(small_user(reg.users.size()));
  const std::size_t small_each = tovi_sdk::records::registry::write_registry_toml(reg)->size() - before_small;
  filled = before_small + small_each;
  while (filled + small_each + 3000 < kCap) {
    reg.users.push_back(small_user(reg.users.size()));
    filled += small_each;
  }
  const std::size_t size = tovi_sdk::records::registry::write_registry_toml(reg)->size();
  ASSERT_LT(size, kCap);
  ASSERT_GT(size + each, kCap);
  ASSERT_TRUE(save_user_registry(reg));
  fs::create_directories(users_dir());
  const std::string before = file_bytes(registry_path());
  const std::size_t dirs = user_dirs();

  UserOps ops;
  auto r = ops.create_user("one too many", std::string(kMaxUserTextBytes, 'd'), std::string(kMaxUserTextBytes, 'e'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, tovi_sdk::SdkErrorKind::Internal);
  EXPECT_NE(r.error().text.find("SDK user registry would be "), std::string::npos) << r.error().text;
  EXPECT_NE(r.error().text.find("more than the 16777216 bytes it may hold; nothing was written"), std::string::npos)
      << r.error().text;
  EXPECT_EQ(file_bytes(registry_path()), before);
  EXPECT_EQ(user_dirs(), dirs);
  auto small = ops.create_user("small", {}, {});
  ASSERT_TRUE(small) << small.error().text;
  auto listed = ops.list_users();
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed->size(), reg.users.size() + 1);
  EXPECT_TRUE(ops.current_user());
}

// The owner check that preview and import share: the same verdict and text for every owner
// name, at and past the bound, multi-byte characters at the bound included.
TEST(UserOps, BundleOwnerNamesKeepTheBound) {
  const std::string id = "u_0123456789abcdef";
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    const char* what;
    std::string owner_id;
    std::string name;
    std::string error;  // empty: accepted
  };
  const auto over = [](std::size_t n) { return "display_name is " + std::to_string(n) + " bytes, more than the 4096 a user text may hold"; };
  const std::vector<Case> cases = {
      {"4096 bytes", id, std::string(4096, 'x'), ""},
      {"4097 bytes", id, std::string(4097, 'x'), over(4097)},
      {"4094 bytes and a two-byte character", id, std::string(4094, 'x') + e_acute, ""},
      {"4095 bytes and a two-byte character", id, std::string(4095, 'x') + e_acute, over(4097)},
      {"1 MiB", id, std::string(1u << 20, 'x'), over(1u << 20)},
      {"blanks around 4096 bytes", id, "  " + std::string(4096, 'x') + "\t ", ""},
      {"blank", id, " \t ", "bundle owner display_name must not be empty"},
      {"the default user keeps its own name", "", std::string(4097, 'x'), ""},
      {"an id no directory may have", "../x", "A", "invalid SDK user id for storage: \"../x\""},
      // Texts the C interface could not hand out (it gives them NUL-terminated).
      {"a NUL byte inside", id, std::string("Nul\0Name", 8), "display_name holds a NUL byte (at byte 3), which a user text may not hold"},
      {"a NUL byte after blanks", id, std::string(" \0", 2), "display_name holds a NUL byte (at byte 0), which a user text may not hold"},
      {"a NUL byte at the bound", id, std::string(4095, 'x') + std::string(1, '\0'),
       "display_name holds a NUL byte (at byte 4095), which a user text may not hold"},
  };
  for (const auto& c : cases) {
    auto r = check_bundle_owner(c.owner_id, c.name);
    EXPECT_EQ(r ? std::string() : r.error().text.substr(0, c.error.size()), c.error) << c.what;
    // What the import's owner lookup refuses is what the check refuses, with the same text.
    tovi_testing::TempHome home;
    UserOps ops;
    auto owner = ops.find_or_create_bundle_owner(c.owner_id, c.name, {});
    EXPECT_EQ(owner ? std::string() : owner.error().text, r ? std::string() : r.error().text) << c.what;
  }
}

// An owner whose name another user has is renamed with its id's tail; the name is cut at a
// character boundary to make room, so the stored text keeps the bound and passes the check an
// import of its export makes.
TEST(UserOps, ARenamedBundleOwnerKeepsTheBound) {
  const std::string e_acute = "\xC3\xA9", emoji = "\xF0\x9F\x98\x80";  // two and four bytes
  const std::string tail = " (89abcdef)", tail2 = " (89abcdef-2)";
  struct Case {
    const char* what;
    std::string name;
    std::string first, second;  // what the first and the second owner of the name are stored as
  };
  const std::string full(4096, 'n');
  const std::string two = std::string(4084, 'a') + e_acute + std::string(10, 'b');    // é over the cut at 4085
  const std::string four = std::string(4083, 'a') + emoji + std::string(9, 'b');      // 😀 over the cut at 4085
  const std::string fits = std::string(4085 - 11, 'c');
  const std::vector<Case> cases = {
      {"4096 bytes: cut to exactly 4096 with the tail", full, full.substr(0, 4085) + tail, full.substr(0, 4083) + tail2},
      {"a two-byte character across the cut", two, std::string(4084, 'a') + tail, two.substr(0, 4083) + tail2},
      {"a four-byte character across the cut", four, std::string(4083, 'a') + tail, std::string(4083, 'a') + tail2},
      {"short enough: not cut", fits, fits + tail, fits + tail2},
      {"a short name", "Alice", "Alice" + tail, "Alice" + tail2},
  };
  for (const auto& c : cases) {
    tovi_testing::TempHome home;
    UserOps ops;
    ASSERT_TRUE(ops.create_user(c.name, {}, {})) << c.what;
    auto first = ops.find_or_create_bundle_owner("u_0123456789abcdef", c.name, {});
    auto second = ops.find_or_create_bundle_owner("v_0123456789abcdef", c.name, {});
    ASSERT_TRUE(first && second) << c.what;
    EXPECT_EQ(first->display_name, c.first) << c.what;
    EXPECT_EQ(second->display_name, c.second) << c.what;
    auto listed = ops.list_users();
    ASSERT_TRUE(listed) << listed.error().text;
    for (const auto& u : *listed) {
      EXPECT_LE(u.display_name.size(), kMaxUserTextBytes) << c.what;
      EXPECT_TRUE(tovi_core::text::from_utf8(std::string_view(u.display_name))) << c.what;
      EXPECT_TRUE(check_bundle_owner(u.user_id, u.display_name)) << c.what;
    }
  }
}
