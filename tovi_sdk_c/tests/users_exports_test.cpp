// SDK users and bundles through the shared library, each test in a temporary HOME.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tovi/tovi.h"
#include "tovi_testing/temp_home.hpp"
#include "tovi_core/platform/files.hpp"

namespace {

namespace fs = std::filesystem;

// Calls the user and bundle functions of the C interface and compares status, error text and
// output record with fixed expectations. Each test builds its own TempHome first, so no registry
// or user carries over; the helpers put a registry or a hand model straight on disk. Records the
// library filled go back through its free functions, while records marked with a fixed byte go
// into calls that must fail and are then checked for being untouched. A null error text reads as
// empty.
std::string last_error() {
  const char* e = tovi_last_error();
  return e ? e : "";
}

// Building a std::string from a null pointer is undefined, so a missing text becomes a visible
// word and the comparison simply fails.
std::string text(const char* p) { return p ? p : "(null)"; }

// A record whose every byte is a marker, to see that a failure writes nothing.
ToviUserInfo marked() {
  // The pointer fields hold garbage too, so a marked record must not reach tovi_user_info_free
  // unless a call has filled it.
  ToviUserInfo u;
  std::memset(&u, 0x5A, sizeof u);
  return u;
}
bool still_marked(const ToviUserInfo& u) {
  const auto* p = reinterpret_cast<const unsigned char*>(&u);
  for (std::size_t i = 0; i < sizeof u; ++i) {
    if (p[i] != 0x5A) return false;
  }
  return true;
}

fs::path registry_file(const tovi_testing::TempHome& home) { return home.path() / ".tovi" / "sdk" / "users" / "registry.toml"; }

void write_registry(const tovi_testing::TempHome& home, const std::string& toml) {
  fs::create_directories(registry_file(home).parent_path());
  std::ofstream(registry_file(home), std::ios::binary) << toml;
}

// A hand model for the user, so that an export has something to write.
void give_hand_model(const tovi_testing::TempHome& home, const std::string& user_id) {
  // An empty id means the default user, whose models lie directly under .tovi/sdk; "u-1" would
  // give .tovi/sdk/users/u-1.
  const fs::path base = user_id.empty() ? home.path() / ".tovi" / "sdk" : home.path() / ".tovi" / "sdk" / "users" / user_id;
  fs::create_directories(base / "models");
  std::ofstream(base / "models" / "left_hand.urdf", std::ios::binary) << "<robot name=\"left\"/>";
}

TEST(UserExports, WithoutARegistryThereIsTheDefaultUser) {
  tovi_testing::TempHome home;
  ToviUserInfo* users = nullptr;
  size_t n = 0;
  ASSERT_EQ(tovi_list_users(&users, &n), TOVI_OK) << last_error();
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(users[0].user_id, "");
  EXPECT_STREQ(users[0].display_name, "Default");
  EXPECT_EQ(users[0].is_default, 1);
  EXPECT_EQ(users[0].description, nullptr);
  EXPECT_EQ(users[0].external_id, nullptr);
  ToviUserInfo cur;
  ASSERT_EQ(tovi_current_user(&cur), TOVI_OK);
  EXPECT_STREQ(cur.user_id, "");
  EXPECT_STREQ(cur.display_name, "Default");
  tovi_user_info_free(&cur);
  // The free clears the pointers, and that is what makes the repeat below harmless.
  EXPECT_EQ(cur.display_name, nullptr);
  tovi_user_info_free(&cur);  // a second release does nothing
  tovi_user_info_array_free(users, n);
  tovi_user_info_array_free(nullptr, 5);
  tovi_user_info_free(nullptr);
}

TEST(UserExports, CreateSwitchUpdateDelete) {
  tovi_testing::TempHome home;
  ToviUserInfo ann;
  ASSERT_EQ(tovi_create_user("Ann", nullptr, "ext-1", &ann), TOVI_OK) << last_error();
  EXPECT_STREQ(ann.display_name, "Ann");
  EXPECT_EQ(ann.description, nullptr);
  EXPECT_STREQ(ann.external_id, "ext-1");
  EXPECT_EQ(ann.is_default, 0);
  const std::string id = ann.user_id;
  EXPECT_FALSE(id.empty());

  ToviUserInfo cur;
  ASSERT_EQ(tovi_current_user(&cur), TOVI_OK);
  EXPECT_STREQ(cur.user_id, "") << "a new user does not become current";
  tovi_user_info_free(&cur);

  ToviUserInfo sw;
  ASSERT_EQ(tovi_switch_user(id.c_str(), &sw), TOVI_OK) << last_error();
  EXPECT_EQ(text(sw.user_id), id);
  tovi_user_info_free(&sw);

  ToviUserUpdate up;
  // In a zeroed update a null text and a clear flag of 0 both mean keep, so only the name and
  // description change.
  std::memset(&up, 0, sizeof up);
  up.display_name = "Ann B";
  up.description = "left handed";
  ToviUserInfo upd;
  ASSERT_EQ(tovi_update_user(id.c_str(), &up, &upd), TOVI_OK) << last_error();
  EXPECT_STREQ(upd.display_name, "Ann B");
  EXPECT_STREQ(upd.description, "left handed");
  EXPECT_STREQ(upd.external_id, "ext-1") << "kept";
  tovi_user_info_free(&upd);

  // Zeroed again because the old description beside clear_description would be refused as
  // contradictory.
  std::memset(&up, 0, sizeof up);
  up.clear_description = 1;
  up.clear_external_id = 1;
  ASSERT_EQ(tovi_update_user(id.c_str(), &up, &upd), TOVI_OK) << last_error();
  EXPECT_STREQ(upd.display_name, "Ann B") << "NULL keeps the name";
  EXPECT_EQ(upd.description, nullptr) << "removed";
  EXPECT_EQ(upd.external_id, nullptr) << "removed";
  tovi_user_info_free(&upd);

  ToviUserInfo* users = nullptr;
  size_t n = 0;
  ASSERT_EQ(tovi_list_users(&users, &n), TOVI_OK);
  // The default user counts as an entry although nobody created it; Ann follows at index 1.
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(text(users[1].user_id), id);
  tovi_user_info_array_free(users, n);

  ASSERT_EQ(tovi_delete_user(id.c_str()), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_current_user(&cur), TOVI_OK);
  EXPECT_STREQ(cur.user_id, "") << "deleting the current user leaves the default";
  tovi_user_info_free(&cur);

  ToviUserInfo def;
  ASSERT_EQ(tovi_switch_to_default_user(&def), TOVI_OK);
  EXPECT_EQ(def.is_default, 1);
  tovi_user_info_free(&def);
  tovi_user_info_free(&ann);
}

TEST(UserExports, RefusalsAndRegistryFailuresWithTheirTexts) {
  tovi_testing::TempHome home;
  ToviUserUpdate keep;
  std::memset(&keep, 0, sizeof keep);
  // The ending check is case-sensitive: .ZIP is not taken for .zip.
  const fs::path zip_upper = home.path() / "out.ZIP";
  const fs::path missing = home.path() / "missing.zip";
  // Gives the default user something to export, so the .ZIP case fails on its ending and not for
  // want of data.
  give_hand_model(home, "");
  struct Case {
    const char* what;
    // Functions without an output record ignore the argument, so for them the marker check holds
    // trivially.
    std::function<ToviStatus(ToviUserInfo*)> call;
    ToviStatus want;
    std::string text;
  };
  // The lambdas capture keep and the paths by reference, so these must outlive the table. In the
  // description case, 0xC3 opens a two-byte sequence but 0x28 is no continuation byte, hence one
  // bad byte at index 0. Invalid-argument texts carry no category prefix, unlike the internal and
  // path errors.
  const Case cases[] = {
      {"switch to nobody", [](ToviUserInfo* o) { return tovi_switch_user("nobody", o); }, TOVI_ERR_INTERNAL,
       "Internal error: SDK user 'nobody' not found"},
      {"delete default", [](ToviUserInfo*) { return tovi_delete_user(""); }, TOVI_ERR_INTERNAL,
       "Internal error: default SDK user cannot be deleted"},
      {"update default", [&](ToviUserInfo* o) { return tovi_update_user("", &keep, o); }, TOVI_ERR_INTERNAL,
       "Internal error: default SDK user cannot be modified"},
      {"bad utf-8 description", [](ToviUserInfo* o) { return tovi_create_user("A", "\xC3\x28", nullptr, o); },
       TOVI_ERR_INVALID_ARG, "invalid UTF-8 in description: invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad utf-8 name", [](ToviUserInfo* o) { return tovi_create_user("\xFF", nullptr, nullptr, o); },
       TOVI_ERR_INVALID_ARG, "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0"},
      {"NULL name", [](ToviUserInfo* o) { return tovi_create_user(nullptr, nullptr, nullptr, o); },
       TOVI_ERR_INVALID_ARG, "null string pointer"},
      {"export to .ZIP", [&](ToviUserInfo*) { return tovi_user_data_export("", tovi_core::platform::path_text(zip_upper).c_str()); }, TOVI_ERR_INTERNAL,
       "Internal error: export path must end in .zip"},
      {"preview missing", [&](ToviUserInfo*) { return tovi_user_data_preview(tovi_core::platform::path_text(missing).c_str()); }, TOVI_ERR_NOT_FOUND,
       "Path not found: bundle not found: " + missing.string()},
      {"import missing", [&](ToviUserInfo*) { return tovi_user_data_import(tovi_core::platform::path_text(missing).c_str()); }, TOVI_ERR_NOT_FOUND,
       "Path not found: bundle not found: " + missing.string()},
  };
  for (const auto& c : cases) {
    ToviUserInfo out = marked();
    EXPECT_EQ(c.call(&out), c.want) << c.what;
    EXPECT_EQ(last_error(), c.text) << c.what;
    EXPECT_TRUE(still_marked(out)) << c.what;
  }
}

TEST(UserExports, ClearFlagWithTextIsRefusedBeforeTheRegistryIsRead) {
  tovi_testing::TempHome home;
  write_registry(home, "this is not toml [[[");
  ToviUserInfo probe;
  // Proves first that the planted text really breaks reading; without that, the cases below would
  // say nothing about the order of the checks.
  ASSERT_NE(tovi_current_user(&probe), TOVI_OK) << "the broken registry fails every read";
  const std::string read_failure = last_error();

  struct Case {
    uint8_t clear_description, clear_external_id;
    const char *description, *external_id;
    std::string text;
  };
  // The third row sets both conflicts, and the description's is the one reported.
  const Case cases[] = {
      {1, 0, "d", nullptr, "tovi_update_user: description and clear_description are mutually exclusive"},
      {0, 1, nullptr, "e", "tovi_update_user: external_id and clear_external_id are mutually exclusive"},
      {1, 1, "d", "e", "tovi_update_user: description and clear_description are mutually exclusive"},
  };
  for (const auto& c : cases) {
    ToviUserUpdate up;
    std::memset(&up, 0, sizeof up);
    up.clear_description = c.clear_description;
    up.clear_external_id = c.clear_external_id;
    up.description = c.description;
    up.external_id = c.external_id;
    ToviUserInfo out = marked();
    // Neither the unknown user nor the broken registry may show up here, since the arguments are
    // judged first.
    EXPECT_EQ(tovi_update_user("no-such-user", &up, &out), TOVI_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), c.text);
    EXPECT_NE(last_error(), read_failure);
    EXPECT_TRUE(still_marked(out));
  }
}

TEST(UserExports, ANulByteInARegistryTextNamesItsField) {
  tovi_testing::TempHome home;
  write_registry(home,
                 "current_user_id = \"u-1\"\n\n[[users]]\nuser_id = \"u-1\"\ndisplay_name = \"An\\u0000n\"\n"
                 "is_default = false\ncreated_at = \"2026-01-02T03:04:05+00:00\"\n"
                 "updated_at = \"2026-01-02T03:04:05+00:00\"\n");
  ToviUserInfo out = marked();
  EXPECT_EQ(tovi_current_user(&out), TOVI_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "tovi user field 'display_name' contains NUL byte");
  EXPECT_TRUE(still_marked(out));
  // Two sentinels that are compared but never dereferenced or freed: a failed list must leave both
  // outputs alone.
  ToviUserInfo* users = reinterpret_cast<ToviUserInfo*>(0x1);
  size_t n = 77;
  EXPECT_EQ(tovi_list_users(&users, &n), TOVI_ERR_INTERNAL);
  EXPECT_EQ(users, reinterpret_cast<ToviUserInfo*>(0x1));
  EXPECT_EQ(n, 77u);
}

TEST(UserExports, AnArchiveRoundTripsThroughExportPreviewAndImport) {
  tovi_testing::TempHome home;
  ToviUserInfo ann;
  ASSERT_EQ(tovi_create_user("Ann", "d", nullptr, &ann), TOVI_OK) << last_error();
  give_hand_model(home, ann.user_id);
  const fs::path zip = home.path() / "ann.zip";
  ASSERT_EQ(tovi_user_data_export(ann.user_id, tovi_core::platform::path_text(zip).c_str()), TOVI_OK) << last_error();
  // Taken after the export, so a changed time would point to the preview.
  const auto before = fs::last_write_time(registry_file(home));
  EXPECT_EQ(tovi_user_data_preview(tovi_core::platform::path_text(zip).c_str()), TOVI_OK) << last_error();
  EXPECT_EQ(fs::last_write_time(registry_file(home)), before) << "preview installs nothing";
  // Ann is still registered in this home, so the import meets an existing user and must accept it.
  EXPECT_EQ(tovi_user_data_import(tovi_core::platform::path_text(zip).c_str()), TOVI_OK) << last_error();
  const fs::path junk = home.path() / "junk.zip";
  std::ofstream(junk, std::ios::binary) << "not a zip";
  // This file exists, so the failure concerns its content and differs from the TOVI_ERR_NOT_FOUND
  // of a missing bundle.
  EXPECT_EQ(tovi_user_data_preview(tovi_core::platform::path_text(junk).c_str()), TOVI_ERR_INVALID_DATA);
  // Searching backwards from position 0 tests for a prefix; what follows it is left open.
  EXPECT_EQ(last_error().rfind("Invalid data: ", 0), 0u) << last_error();
  tovi_user_info_free(&ann);
}

}  // namespace
