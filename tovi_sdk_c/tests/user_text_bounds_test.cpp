// User texts too long to keep, through the C interface: refused as invalid arguments with
// nothing written, and every later call works. (A host once passed 6 MiB for each of the three
// texts: the registry written then was larger than its reader takes, and every list,
// current-user and create call failed from then on, in later processes too.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tovi/tovi.h"
#include "tovi_core/platform/files.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

std::string last_error() {
  const char* e = tovi_last_error();
  return e ? e : "";
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(UserTextBounds, OverlongTextsAreRefusedAndTheRegistryStaysUsable) {
  tovi_testing::TempHome home;
  const fs::path registry = home.path() / ".tovi" / "sdk" / "users" / "registry.toml";
  ToviUserInfo u{};
  ASSERT_EQ(tovi_create_user("Alice", nullptr, nullptr, &u), TOVI_OK) << last_error();
  const std::string alice = u.user_id;
  tovi_user_info_free(&u);
  const std::string before = read_bytes(registry);
  ASSERT_FALSE(before.empty());

  const std::string huge(6u << 20, 'x');
  const std::string over(4097, 'y');
  ToviUserUpdate describe{};
  describe.description = huge.c_str();
  ToviUserUpdate rename{};
  rename.display_name = over.c_str();
  const struct {
    const char* what;
    std::function<ToviStatus()> call;
    std::string error;
  } cases[] = {
      {"create, 6 MiB each", [&] { return tovi_create_user(huge.c_str(), huge.c_str(), huge.c_str(), &u); },
       "tovi_create_user: display_name is 6291456 bytes, more than the 4096 a user text may hold"},
      {"create, description", [&] { return tovi_create_user("Bob", over.c_str(), nullptr, &u); },
       "tovi_create_user: description is 4097 bytes, more than the 4096 a user text may hold"},
      {"create, external id", [&] { return tovi_create_user("Bob", nullptr, huge.c_str(), &u); },
       "tovi_create_user: external_id is 6291456 bytes, more than the 4096 a user text may hold"},
      {"update, description", [&] { return tovi_update_user(alice.c_str(), &describe, &u); },
       "tovi_update_user: description is 6291456 bytes, more than the 4096 a user text may hold"},
      {"update, name", [&] { return tovi_update_user(alice.c_str(), &rename, &u); },
       "tovi_update_user: display_name is 4097 bytes, more than the 4096 a user text may hold"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), TOVI_ERR_INVALID_ARG) << c.what;
    EXPECT_EQ(last_error(), c.error) << c.what;
  }
  EXPECT_EQ(read_bytes(registry), before);

  // Every call works afterwards.
  ToviUserInfo* users = nullptr;
  size_t n = 0;
  ASSERT_EQ(tovi_list_users(&users, &n), TOVI_OK) << last_error();
  tovi_user_info_array_free(users, n);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(tovi_current_user(&u), TOVI_OK) << last_error();
  tovi_user_info_free(&u);
  const std::string fits(4096, 'z');
  ASSERT_EQ(tovi_create_user("Bob", fits.c_str(), fits.c_str(), &u), TOVI_OK) << last_error();
  EXPECT_EQ(std::string(u.description), fits);
  tovi_user_info_free(&u);
  ASSERT_EQ(tovi_list_users(&users, &n), TOVI_OK) << last_error();
  tovi_user_info_array_free(users, n);
  EXPECT_EQ(n, 3u);
}

// A bundle whose owner has the given display name: the user is written into a registry as a
// hand edit (or an older library) could leave it, given a hand model, and exported.
std::string exported_bundle(const std::string& owner_id, const std::string& name, const fs::path& out) {
  tovi_testing::TempHome home;
  const fs::path users = home.path() / ".tovi" / "sdk" / "users";
  fs::create_directories(users / owner_id / "models");
  std::ofstream(users / "registry.toml", std::ios::binary)
      << "current_user_id = \"\"\n\n[[users]]\nuser_id = \"" << owner_id << "\"\ndisplay_name = \"" << name
      << "\"\nis_default = false\ncreated_at = \"2026-01-02T03:04:05+00:00\"\n"
         "updated_at = \"2026-01-02T03:04:05+00:00\"\n";
  std::ofstream(users / owner_id / "models" / "left_hand.urdf", std::ios::binary) << "<robot name=\"left\"/>";
  const std::string path = tovi_core::platform::path_text(out);
  EXPECT_EQ(tovi_user_data_export(owner_id.c_str(), path.c_str()), TOVI_OK) << last_error();
  return path;
}

// The verdict of one export: its status and, on failure, its text.
std::pair<ToviStatus, std::string> verdict(ToviStatus s) { return {s, s == TOVI_OK ? std::string() : last_error()}; }

// A name as a failure shows it: its size and its end.
std::string shown(const std::string& name) {
  return std::to_string(name.size()) + " bytes ending \"" + name.substr(name.size() - std::min<std::size_t>(name.size(), 16)) + "\"";
}

std::vector<std::string> shown(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(shown(n));
  return out;
}

// The display names of the home's users, as shown().
std::vector<std::string> display_names() {
  ToviUserInfo* users = nullptr;
  size_t n = 0;
  EXPECT_EQ(tovi_list_users(&users, &n), TOVI_OK) << last_error();
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(shown(std::string(users[i].display_name)));
  tovi_user_info_array_free(users, n);
  return out;
}

// Preview refuses what import refuses, with the same status and text, for owner names at and
// past the bound (a preview once passed them all, and the import then refused them).
TEST(UserTextBounds, PreviewAndImportGiveOneVerdictOnTheOwnersName) {
  tovi_testing::TempDir bundles;
  const std::string e_acute = "\xC3\xA9";
  const auto over = [](std::size_t n) {
    return "Invalid data: display_name is " + std::to_string(n) + " bytes, more than the 4096 a user text may hold";
  };
  const struct {
    const char* what;
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"4096 bytes", std::string(4096, 'x'), ""},
      {"4097 bytes", std::string(4097, 'x'), over(4097)},
      {"4094 bytes and a two-byte character", std::string(4094, 'x') + e_acute, ""},
      {"4095 bytes and a two-byte character", std::string(4095, 'x') + e_acute, over(4097)},
      {"1 MiB", std::string(1u << 20, 'x'), over(1u << 20)},
      {"4096 bytes between blanks", "  " + std::string(4096, 'x') + " ", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string zip = exported_bundle("u_0123456789abcdef", c.name, bundles.path() / (std::to_string(n++) + ".zip"));
    tovi_testing::TempHome fresh;
    const auto previewed = verdict(tovi_user_data_preview(zip.c_str()));
    const auto imported = verdict(tovi_user_data_import(zip.c_str()));
    EXPECT_EQ(previewed, imported) << c.what;
    EXPECT_EQ(imported.first, c.error.empty() ? TOVI_OK : TOVI_ERR_INVALID_DATA) << c.what;
    EXPECT_EQ(imported.second, c.error) << c.what;
  }
}

// An owner whose 4096-byte name a user of the home already has is stored renamed within the
// bound, and the renamed user's own export imports again, in the same home and in a fresh one.
TEST(UserTextBounds, ARenamedOwnersExportImportsAgain) {
  tovi_testing::TempDir bundles;
  const std::string name(4096, 'n');
  const std::string zip = exported_bundle("u_0123456789abcdef", name, bundles.path() / "owner.zip");
  tovi_testing::TempHome home;
  ToviUserInfo u{};
  ASSERT_EQ(tovi_create_user(name.c_str(), nullptr, nullptr, &u), TOVI_OK) << last_error();
  tovi_user_info_free(&u);
  ASSERT_EQ(tovi_user_data_import(zip.c_str()), TOVI_OK) << last_error();
  const std::string renamed = name.substr(0, 4085) + " (89abcdef)";
  ASSERT_EQ(display_names(), shown({"Default", name, renamed}));

  const std::string again = tovi_core::platform::path_text(bundles.path() / "renamed.zip");
  ASSERT_EQ(tovi_user_data_export("u_0123456789abcdef", again.c_str()), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_user_data_preview(again.c_str()), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_user_data_import(again.c_str()), TOVI_OK) << last_error();
  EXPECT_EQ(display_names(), shown({"Default", name, renamed}));
  {
    tovi_testing::TempHome fresh;
    EXPECT_EQ(tovi_user_data_preview(again.c_str()), TOVI_OK) << last_error();
    EXPECT_EQ(tovi_user_data_import(again.c_str()), TOVI_OK) << last_error();
    EXPECT_EQ(display_names(), shown({"Default", renamed}));
  }
}

}  // namespace
