// User texts too long to keep, through the C interface: refused as invalid arguments with
// nothing written, and every later call works. (A host once passed 6 MiB for each of the three
// texts: the registry written then was larger than its reader takes, and every list,
// current-user and create call failed from then on, in later processes too.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tovi/tovi.h"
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

}  // namespace
