// Home directory resolution: USERPROFILE, then HOME (absolute values only), then the passwd
// entry. Each test runs under a temporary HOME.
#include "tovi_core/platform/home.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <optional>
#include <string>

#include "tovi_core/platform/system.hpp"
#include "tovi_testing/temp_home.hpp"

namespace platform = tovi_core::platform;

namespace {

// Sets or unsets one variable for the scope, restoring the old value.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name), old_(platform::env_var(name)) {
    if (value) platform::set_env_var(name, value);
    else platform::unset_env_var(name);
  }
  ~EnvVar() {
    if (old_) platform::set_env_var(name_, *old_);
    else platform::unset_env_var(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An absolute path in this system's form.
#ifdef _WIN32
constexpr const char* kProfile = "C:\\srv\\profile";
#else
constexpr const char* kProfile = "/srv/profile";
#endif

// The system's own record of the user's home, found without the variables: the passwd entry on
// POSIX; on Windows the Profile known folder, which the test reaches only through home_dir()
// itself with both variables unset.
std::optional<std::string> system_home() {
#ifdef _WIN32
  EnvVar p("USERPROFILE", nullptr);
  EnvVar h("HOME", nullptr);
  auto got = platform::home_dir();
  if (!got) return std::nullopt;
  return got->string();
#else
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) != 0 || out == nullptr || out->pw_dir == nullptr) {
    return std::nullopt;
  }
  if (out->pw_dir[0] != '/') return std::nullopt;
  return std::string(out->pw_dir);
#endif
}

TEST(HomeDir, TakesTempHome) {
  tovi_testing::TempHome home;
  auto h = platform::home_dir();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, home.path());
}

TEST(HomeDir, UserProfileFirstWhenAbsolute) {
  tovi_testing::TempHome home;
  EnvVar profile("USERPROFILE", kProfile);
  EXPECT_EQ(platform::home_dir().value(), kProfile);
}

TEST(HomeDir, RelativeUserProfileFallsBackToHome) {
  tovi_testing::TempHome home;
  EnvVar profile("USERPROFILE", "relative/profile");
  EXPECT_EQ(platform::home_dir().value(), home.path());
}

TEST(HomeDir, RelativeOrEmptyHomeIsIgnoredAndPasswdIsUsed) {
  tovi_testing::TempHome home;
  const auto pw = system_home();
  for (const char* value : {"relative/home", ".", "", "~"}) {
    EnvVar h("HOME", value);
    auto got = platform::home_dir();
    SCOPED_TRACE(value);
    if (pw) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->string(), *pw);
    } else {
      EXPECT_FALSE(got);
    }
    if (got) {
      EXPECT_TRUE(got->is_absolute());  // never the relative value
    }
  }
}

TEST(HomeDir, NeitherVariableSet) {
  tovi_testing::TempHome home;
  EnvVar h("HOME", nullptr);
  const auto pw = system_home();
  auto got = platform::home_dir();
  EXPECT_EQ(got.has_value(), pw.has_value());
  if (got && pw) {
    EXPECT_EQ(got->string(), *pw);
  }
}

TEST(HomeDir, AbsoluteTests) {
  struct Case {
    const char* v;
    bool posix;
    bool windows;
  };
  const Case cases[] = {
      {"/home/me", true, false},
      {"/", true, false},
      {"", false, false},
      {"home/me", false, false},
      {"./home", false, false},
      {"C:/Users/me", false, true},
      {"c:\\Users\\me", false, true},
      {"C:", false, false},
      {"C:x", false, false},
      {"1:/x", false, false},
      {"\\\\server\\share", false, true},
      {"//server/share/dir", true, true},
      {"\\\\server", false, false},
      {"\\\\server\\", false, false},
      {"\\\\\\share", false, false},
      {"//", true, false},
      {"/\\server\\share", true, false},  // mixed separators are not UNC
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(platform::is_absolute_home(c.v), c.windows) << c.v;
#else
    EXPECT_EQ(platform::is_absolute_home(c.v), c.posix) << c.v;
#endif
    EXPECT_EQ(platform::is_windows_absolute_path(c.v), c.windows) << c.v;
  }
}

}  // namespace
