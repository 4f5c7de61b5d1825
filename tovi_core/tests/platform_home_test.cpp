// Home directory resolution: USERPROFILE, then HOME (absolute values only), then the passwd
// entry. Each test runs under a temporary HOME.
#include "tovi_core/platform/home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tovi_testing/temp_home.hpp"

namespace platform = tovi_core::platform;

namespace {

// Sets or unsets one variable for the scope, restoring the old value.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::optional<std::string> passwd_home() {
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) != 0 || out == nullptr || out->pw_dir == nullptr) {
    return std::nullopt;
  }
  if (out->pw_dir[0] != '/') return std::nullopt;
  return std::string(out->pw_dir);
}

TEST(HomeDir, TakesTempHome) {
  tovi_testing::TempHome home;
  auto h = platform::home_dir();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, home.path());
}

TEST(HomeDir, UserProfileFirstWhenAbsolute) {
  tovi_testing::TempHome home;
  EnvVar profile("USERPROFILE", "/srv/profile");
  EXPECT_EQ(platform::home_dir().value(), "/srv/profile");
}

TEST(HomeDir, RelativeUserProfileFallsBackToHome) {
  tovi_testing::TempHome home;
  EnvVar profile("USERPROFILE", "relative/profile");
  EXPECT_EQ(platform::home_dir().value(), home.path());
}

TEST(HomeDir, RelativeOrEmptyHomeIsIgnoredAndPasswdIsUsed) {
  tovi_testing::TempHome home;
  const auto pw = passwd_home();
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
  const auto pw = passwd_home();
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
    EXPECT_EQ(platform::is_absolute_home(c.v), c.posix) << c.v;
    EXPECT_EQ(platform::is_windows_absolute_path(c.v), c.windows) << c.v;
  }
}

}  // namespace
