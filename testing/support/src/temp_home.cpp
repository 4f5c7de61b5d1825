#include "tovi_testing/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tovi_testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tovi-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
std::optional<std::string> take_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
void restore_env(const char* name, const std::optional<std::string>& v) {
  if (v) ::setenv(name, v->c_str(), 1);
  else ::unsetenv(name);
}
}  // namespace

TempHome::TempHome() : old_home_(take_env("HOME")), old_profile_(take_env("USERPROFILE")) {
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::unsetenv("USERPROFILE");
}

TempHome::~TempHome() {
  restore_env("HOME", old_home_);
  restore_env("USERPROFILE", old_profile_);
}

std::filesystem::path source_dir() {
  const char* v = std::getenv("TOVI_SOURCE_DIR");
  return v ? std::filesystem::path(v) : std::filesystem::path(TOVI_TEST_SOURCE_DIR);
}

std::filesystem::path binary_dir() { return std::filesystem::path(TOVI_TEST_BINARY_DIR); }

}  // namespace tovi_testing
