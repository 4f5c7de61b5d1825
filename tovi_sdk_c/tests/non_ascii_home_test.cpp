// The SDK's files in a home whose name is not ASCII: on Windows the profile folder C:\users\Zoë
// (USERPROFILE), elsewhere a HOME named Zoë. Users, parameter files, logs and bundles land under
// that folder, and the names in them and of them come back as the same UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "c_sim_fixture.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/system.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = tovi_core::platform;
using c_sim::last_error;

const char* const kZoe = "Zo\xC3\xAB";  // "Zoë" in UTF-8

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removes what it can of a tree, bottom up. The SDK keeps its log files open to the process's
// end, which on Windows keeps them (and their folders) in place; std::filesystem::remove_all
// does not come back from such a tree under wine.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    for (const auto& c : children) remove_tree(c);
  }
  fs::remove(p, ec);
}

// The home of the test, set for the library as the system names it; the old value comes back.
class ZoeHome {
 public:
  ZoeHome() {
#ifdef _WIN32
    // Beside the prefix's own profile: C:\users\Zoë.
    const auto profile = platform::env_var("USERPROFILE");
    if (!profile) throw std::runtime_error("no USERPROFILE");
    path_ = platform::utf8_path(*profile).parent_path() / platform::utf8_path(kZoe);
    var_ = "USERPROFILE";
#else
    path_ = tmp_.path() / platform::utf8_path(kZoe);
    var_ = "HOME";
#endif
    remove_tree(path_);
    fs::create_directories(path_);
    old_ = platform::env_var(var_);
    platform::set_env_var(var_, platform::path_text(path_));
  }
  ~ZoeHome() {
    if (old_) platform::set_env_var(var_, *old_);
    remove_tree(path_);
  }
  const fs::path& path() const { return path_; }

 private:
#ifndef _WIN32
  tovi_testing::TempDir tmp_;
#endif
  fs::path path_;
  const char* var_ = "";
  std::optional<std::string> old_;
};

// Every file under dir, as UTF-8 relative names.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(platform::path_text(fs::relative(it->path(), dir, ec)));
  }
  return out;
}

TEST(NonAsciiHome, UsersParameterFilesLogsAndBundlesLiveUnderIt) {
  ZoeHome home;
  ASSERT_EQ(platform::path_text(home.path().filename()), kZoe);
  uint32_t level = 2;
  ASSERT_EQ(tovi_init(&level), TOVI_OK) << last_error();

  // A user whose texts are not ASCII either.
  const std::string name = std::string(kZoe) + " \xC3\x98rsted";         // "Zoë Ørsted"
  const std::string description = "\xE6\x89\x8B\xE5\xA5\x97 gloves";  // "手套 gloves"
  ToviUserInfo u{};
  ASSERT_EQ(tovi_create_user(name.c_str(), description.c_str(), nullptr, &u), TOVI_OK) << last_error();
  const std::string id = u.user_id != nullptr ? u.user_id : "";
  tovi_user_info_free(&u);
  ASSERT_FALSE(id.empty());
  const fs::path sdk = home.path() / ".tovi" / "sdk";
  const fs::path registry = sdk / "users" / "registry.toml";
  ASSERT_TRUE(fs::is_regular_file(registry)) << platform::path_text(registry);
  EXPECT_NE(read_text(registry).find(name), std::string::npos) << read_text(registry);
  ASSERT_EQ(tovi_switch_user(id.c_str(), &u), TOVI_OK) << last_error();
  EXPECT_EQ(std::string(u.display_name), name);
  EXPECT_EQ(std::string(u.description), description);
  tovi_user_info_free(&u);

  // The glove saves the user's parameters, a hand model path of non-ASCII names among them.
  {
    c_sim::GloveSim glove;
    ToviDevice* dev = nullptr;
    const ToviConnectOptions o = c_sim::quick_options();
    ASSERT_EQ(c_sim::connect_addr(glove.address(), c_sim::unique("zoe"), &o, &dev), TOVI_OK) << last_error();
    const fs::path urdf = home.path() / platform::utf8_path("mod\xC3\xA8le " + std::string(kZoe) + ".urdf");
    std::ofstream(urdf, std::ios::binary) << "<robot name=\"right_hand\"/>\n";
    EXPECT_EQ(tovi_glove_set_tactile_binary_sensitivity(dev, 1.5), TOVI_OK) << last_error();
    EXPECT_EQ(tovi_glove_set_hand_model_path(dev, platform::path_text(urdf).c_str()), TOVI_OK) << last_error();
    const fs::path params = sdk / "users" / platform::utf8_path(id) / "params" / platform::utf8_path(glove.serial + ".toml");
    const std::string saved = read_text(params);
    EXPECT_NE(saved.find("1.5"), std::string::npos) << platform::path_text(params) << ": " << saved;
    // The path as written: a literal string, the UTF-8 bytes as they are.
    EXPECT_NE(saved.find("'" + platform::path_text(urdf) + "'"), std::string::npos) << saved;
    char back[1024] = {};
    ASSERT_EQ(tovi_glove_get_hand_model_path(dev, back, sizeof back, nullptr), TOVI_OK) << last_error();
    EXPECT_EQ(std::string(back), platform::path_text(urdf));
    EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK);
    tovi_dev_release(dev);
  }

  // A bundle of the user, named in UTF-8, out and back in.
  const fs::path bundle = home.path() / platform::utf8_path(std::string(kZoe) + " donn\xC3\xA9" "es.zip");
  ASSERT_EQ(tovi_user_data_export(id.c_str(), platform::path_text(bundle).c_str()), TOVI_OK) << last_error();
  ASSERT_TRUE(fs::is_regular_file(bundle)) << platform::path_text(bundle);
  ASSERT_EQ(tovi_user_data_preview(platform::path_text(bundle).c_str()), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_switch_to_default_user(&u), TOVI_OK) << last_error();
  tovi_user_info_free(&u);
  ASSERT_EQ(tovi_delete_user(id.c_str()), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_user_data_import(platform::path_text(bundle).c_str()), TOVI_OK) << last_error();
  ToviUserInfo* users = nullptr;
  size_t n = 0;
  ASSERT_EQ(tovi_list_users(&users, &n), TOVI_OK) << last_error();
  bool found = false;
  for (size_t i = 0; i < n; ++i) {
    if (users[i].user_id != nullptr && users[i].user_id == id) {
      found = true;
      EXPECT_EQ(std::string(users[i].display_name), name);
    }
  }
  tovi_user_info_array_free(users, n);
  EXPECT_TRUE(found) << "the imported user " << id;
  // The parameter file came back with the user, under its UTF-8 name.
  bool params_back = false;
  for (const auto& f : files_under(sdk / "users" / platform::utf8_path(id))) {
    if (f.rfind("params", 0) == 0 && f.size() > 5 && f.substr(f.size() - 5) == ".toml") params_back = true;
  }
  EXPECT_TRUE(params_back) << "no parameter file for " << id << " after the import";

  // The SDK's log files, under the same home.
  const fs::path logs = home.path() / ".tovi" / "logs";
  std::vector<std::string> log_files;
  for (int i = 0; i < 100 && log_files.empty(); ++i) {
    log_files = files_under(logs);
    if (log_files.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(log_files.empty()) << "no log file under " << platform::path_text(logs);
  tovi_shutdown();
}

}  // namespace
