// User texts too long to keep, through the C interface: refused as invalid arguments with
// nothing written, and every later call works. (A host once passed 6 MiB for each of the three
// texts: the registry written then was larger than its reader takes, and every list,
// current-user and create call failed from then on, in later processes too.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// A registry of one user besides the default, written as a hand edit (or an older library)
// could leave it; `name` and `extra` are TOML text (escapes such as \u0000 stand as written).
void write_registry(const fs::path& home, const std::string& owner_id, const std::string& name,
                    const std::string& extra = "") {
  const fs::path users = home / ".tovi" / "sdk" / "users";
  fs::create_directories(users / owner_id / "models");
  std::ofstream(users / "registry.toml", std::ios::binary)
      << "current_user_id = \"\"\n\n[[users]]\nuser_id = \"" << owner_id << "\"\ndisplay_name = \"" << name
      << "\"\nis_default = false\ncreated_at = \"2026-01-02T03:04:05+00:00\"\n"
         "updated_at = \"2026-01-02T03:04:05+00:00\"\n"
      << extra;
}

// A bundle whose owner has the given display name: the user is written into a registry, given a
// hand model, and exported.
std::string exported_bundle(const std::string& owner_id, const std::string& name, const fs::path& out) {
  tovi_testing::TempHome home;
  write_registry(home.path(), owner_id, name);
  const fs::path models = home.path() / ".tovi" / "sdk" / "users" / owner_id / "models";
  std::ofstream(models / "left_hand.urdf", std::ios::binary) << "<robot name=\"left\"/>";
  const std::string path = tovi_core::platform::path_text(out);
  EXPECT_EQ(tovi_user_data_export(owner_id.c_str(), path.c_str()), TOVI_OK) << last_error();
  return path;
}

// ---- a bundle made by hand: one stored (uncompressed) ZIP member, manifest.json -------------

std::uint32_t crc32_of(const std::string& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A ZIP archive of the members (name, data), stored as they are.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out, central;
  std::uint32_t count = 0;
  for (const auto& [name, data] : members) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size()), crc = crc32_of(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto name_len = static_cast<std::uint32_t>(name.size());
    put_le(out, 0x04034b50, 4);
    put_le(out, 20, 2);                            // version needed
    put_le(out, 0, 2);                             // flags
    put_le(out, 0, 2);                             // stored
    put_le(out, 0, 2);                             // time 00:00:00
    put_le(out, 0x21, 2);                          // 1980-01-01
    put_le(out, crc, 4);
    put_le(out, size, 4);
    put_le(out, size, 4);
    put_le(out, name_len, 2);
    put_le(out, 0, 2);
    out += name;
    out += data;
    put_le(central, 0x02014b50, 4);
    put_le(central, 20, 2);
    put_le(central, 20, 2);
    put_le(central, 0, 2);
    put_le(central, 0, 2);
    put_le(central, 0, 2);
    put_le(central, 0x21, 2);
    put_le(central, crc, 4);
    put_le(central, size, 4);
    put_le(central, size, 4);
    put_le(central, name_len, 2);
    put_le(central, 0, 2);  // extra
    put_le(central, 0, 2);  // comment
    put_le(central, 0, 2);  // disk
    put_le(central, 0, 2);  // internal attributes
    put_le(central, 0, 4);  // external attributes
    put_le(central, offset, 4);
    central += name;
    ++count;
  }
  const auto at = static_cast<std::uint32_t>(out.size());
  out += central;
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 2);
  put_le(out, 0, 2);
  put_le(out, count, 2);
  put_le(out, count, 2);
  put_le(out, static_cast<std::uint32_t>(central.size()), 4);
  put_le(out, at, 4);
  put_le(out, 0, 2);
  return out;
}

// A bundle of one glove without data whose owner's display name is `name_json` (JSON text, so
// that "\u0000" stands for a NUL byte), written to `out`.
std::string hand_made_bundle(const std::string& owner_id, const std::string& name_json, const fs::path& out) {
  const std::string manifest =
      R"({"kind":"tovi_user_data","manifestVersion":3,"createdAt":"2026-01-02T03:04:05+00:00",)"
      R"("owner":{"sdkUserId":")" + owner_id + R"(","displayName":")" + name_json + R"(","isDefault":false},)"
      R"("user":{"handModels":{"left":{"state":"missing"},"right":{"state":"missing"}}},)"
      R"("devices":[{"deviceSn":"GL1","ik":null,"tactile":{"shape":[24,31],"pixels":744,)"
      R"("model":{"state":"missing"},"params":{"sensitivity":null},"runs":[]},"bags":[]}]})";
  std::ofstream(out, std::ios::binary) << stored_zip({{"manifest.json", manifest}});
  return tovi_core::platform::path_text(out);
}

// The verdict of one call: its status and, on failure, its text.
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
// past the bound and for names the interface could not hand out (a preview once passed them
// all; the import then refused the long ones, and took the one with a NUL byte, after which no
// user of the home could be listed). A refused owner leaves the home as it was.
TEST(UserTextBounds, PreviewAndImportGiveOneVerdictOnTheOwnersName) {
  tovi_testing::TempDir bundles;
  const std::string e_acute = "\xC3\xA9";
  const auto over = [](std::size_t n) {
    return "Invalid data: display_name is " + std::to_string(n) + " bytes, more than the 4096 a user text may hold";
  };
  const auto nul = [](std::size_t at) {
    return "Invalid data: display_name holds a NUL byte (at byte " + std::to_string(at) +
           "), which a user text may not hold";
  };
  const struct {
    const char* what;
    std::string name_json;
    std::string name;   // as stored when taken
    std::string error;  // empty: accepted
  } cases[] = {
      {"4096 bytes", std::string(4096, 'x'), std::string(4096, 'x'), ""},
      {"4097 bytes", std::string(4097, 'x'), "", over(4097)},
      {"4094 bytes and a two-byte character", std::string(4094, 'x') + e_acute, std::string(4094, 'x') + e_acute, ""},
      {"4095 bytes and a two-byte character", std::string(4095, 'x') + e_acute, "", over(4097)},
      {"1 MiB", std::string(1u << 20, 'x'), "", over(1u << 20)},
      {"4096 bytes between blanks", "  " + std::string(4096, 'x') + " ", std::string(4096, 'x'), ""},
      {"a NUL byte inside", "Nul\\u0000Name", "", nul(3)},
      {"a NUL byte at the end", "Name\\u0000", "", nul(4)},
      {"only a NUL byte", "\\u0000", "", nul(0)},
      {"a NUL byte after blanks", "  \\u0000 x", "", nul(0)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string zip =
        hand_made_bundle("u_0123456789abcdef", c.name_json, bundles.path() / (std::to_string(n++) + ".zip"));
    tovi_testing::TempHome fresh;
    const auto previewed = verdict(tovi_user_data_preview(zip.c_str()));
    const auto imported = verdict(tovi_user_data_import(zip.c_str()));
    EXPECT_EQ(previewed, imported) << c.what;
    EXPECT_EQ(imported.first, c.error.empty() ? TOVI_OK : TOVI_ERR_INVALID_DATA) << c.what;
    EXPECT_EQ(imported.second, c.error) << c.what;
    // Every user of the home can be listed afterwards, and the owner is there only if taken.
    std::vector<std::string> expected = {"Default"};
    if (c.error.empty()) expected.push_back(c.name);
    EXPECT_EQ(display_names(), shown(expected)) << c.what;
  }
}

// The export refuses a stored user whose texts an import would refuse (written by an older
// library, or by hand), with the reason, a nonzero status and no archive; it once wrote such a
// bundle with status 0. Within the bound the same user exports and imports again.
TEST(UserTextBounds, ExportRefusesWhatAnImportWouldRefuse) {
  tovi_testing::TempDir bundles;
  const std::string id = "u_0123456789abcdef";
  const std::string why = "Invalid data: user \"u_0123456789abcdef\" cannot be exported as stored: ";
  const struct {
    const char* what;
    std::string name_toml;
    std::string error;  // empty: exported
  } cases[] = {
      {"4096 bytes", std::string(4096, 'x'), ""},
      {"4097 bytes", std::string(4097, 'x'), why + "display_name is 4097 bytes, more than the 4096 a user text may hold"},
      {"a NUL byte", "Nul\\u0000Name", why + "display_name holds a NUL byte (at byte 3), which a user text may not hold"},
      {"blank", "  ", "Internal error: user \"u_0123456789abcdef\" cannot be exported as stored: "
                      "bundle owner display_name must not be empty"},
  };
  int n = 0;
  for (const auto& c : cases) {
    tovi_testing::TempHome home;
    write_registry(home.path(), id, c.name_toml);
    const fs::path models = home.path() / ".tovi" / "sdk" / "users" / id / "models";
    std::ofstream(models / "left_hand.urdf", std::ios::binary) << "<robot name=\"left\"/>";
    const fs::path out = bundles.path() / (std::to_string(n++) + ".zip");
    const std::string path = tovi_core::platform::path_text(out);
    const auto exported = verdict(tovi_user_data_export(id.c_str(), path.c_str()));
    EXPECT_EQ(exported.first, c.error.empty()  ? TOVI_OK
                              : c.error.rfind("Internal", 0) == 0 ? TOVI_ERR_INTERNAL
                                                                  : TOVI_ERR_INVALID_DATA)
        << c.what;
    EXPECT_EQ(exported.second, c.error) << c.what;
    EXPECT_EQ(fs::exists(out), c.error.empty()) << c.what;
    if (c.error.empty()) {
      tovi_testing::TempHome fresh;
      EXPECT_EQ(tovi_user_data_import(path.c_str()), TOVI_OK) << c.what << ": " << last_error();
    }
  }
}

// A user stored with a text the interface cannot hand out: a switch to it fails and switches
// nothing (it once made the user current and then failed, after which the current user could not
// be read), the default user stays current, and deleting the user recovers the list.
TEST(UserTextBounds, ASwitchToAUserThatCannotBeHandedOutSwitchesNothing) {
  const std::string id = "u_0123456789abcdef";
  const struct {
    const char* what;
    std::string name_toml, extra;
    std::string error;
  } cases[] = {
      {"display name", "Nul\\u0000Name", "", "tovi user field 'display_name' contains NUL byte"},
      {"external id", "Ann", "external_id = \"e\\u0000x\"\n", "tovi user field 'external_id' contains NUL byte"},
      {"description", "Ann", "description = \"\\u0000\"\n", "tovi user field 'description' contains NUL byte"},
  };
  for (const auto& c : cases) {
    tovi_testing::TempHome home;
    write_registry(home.path(), id, c.name_toml, c.extra);
    const fs::path registry = home.path() / ".tovi" / "sdk" / "users" / "registry.toml";
    const std::string before = read_bytes(registry);
    ToviUserInfo u{};
    EXPECT_EQ(tovi_switch_user(id.c_str(), &u), TOVI_ERR_INTERNAL) << c.what;
    EXPECT_EQ(last_error(), c.error) << c.what;
    EXPECT_EQ(u.user_id, nullptr) << c.what;
    EXPECT_EQ(read_bytes(registry), before) << c.what << ": nothing was written";
    ASSERT_EQ(tovi_current_user(&u), TOVI_OK) << c.what << ": " << last_error();
    EXPECT_EQ(std::string(u.user_id), "") << c.what;
    tovi_user_info_free(&u);
    ToviUserInfo* users = nullptr;
    size_t n = 0;
    EXPECT_EQ(tovi_list_users(&users, &n), TOVI_ERR_INTERNAL) << c.what;
    ASSERT_EQ(tovi_delete_user(id.c_str()), TOVI_OK) << c.what << ": " << last_error();
    ASSERT_EQ(tovi_list_users(&users, &n), TOVI_OK) << c.what << ": " << last_error();
    tovi_user_info_array_free(users, n);
    EXPECT_EQ(n, 1u) << c.what;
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
