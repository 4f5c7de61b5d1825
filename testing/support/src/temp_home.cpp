#include "tovi_testing/temp_home.hpp"

#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/system.hpp"

#include <cstdio>
#include <stdexcept>

#include "tovi_testing/files.hpp"

namespace tovi_testing {

TempDir::TempDir() {
  auto dir = tovi_core::platform::PrivateTempDir::create("tovi-test-");
  if (!dir) throw std::runtime_error("no temporary directory: " + dir.error().to_string());
  path_ = dir->release();
}

TempDir::~TempDir() {
  // Bounded: a file the library still holds open never keeps a test waiting for long.
  const auto stayed = remove_tree(path_);
  if (stayed.empty()) return;
  std::fprintf(stderr, "tovi_testing::TempDir: %s is not removed after 5 s; left in it:\n",
               tovi_core::platform::path_text(path_).c_str());
  for (const auto& s : stayed) std::fprintf(stderr, "  %s\n", s.c_str());
}

namespace {
// Through the platform's environment calls, which share one lock with the library's reads:
// the library's threads may still look HOME up while a test ends.
std::optional<std::string> take_env(const char* name) { return tovi_core::platform::env_var(name); }
void restore_env(const char* name, const std::optional<std::string>& v) {
  if (v) tovi_core::platform::set_env_var(name, *v);
  else tovi_core::platform::unset_env_var(name);
}
}  // namespace

TempHome::TempHome() : old_home_(take_env("HOME")), old_profile_(take_env("USERPROFILE")) {
  tovi_core::platform::set_env_var("HOME", dir_.path().string());
  tovi_core::platform::unset_env_var("USERPROFILE");
}

TempHome::~TempHome() {
  restore_env("HOME", old_home_);
  restore_env("USERPROFILE", old_profile_);
}

std::filesystem::path source_dir() {
  const auto v = tovi_core::platform::env_var("TOVI_SOURCE_DIR");
  return v ? tovi_core::platform::utf8_path(*v) : std::filesystem::path(TOVI_TEST_SOURCE_DIR);
}

std::filesystem::path binary_dir() { return std::filesystem::path(TOVI_TEST_BINARY_DIR); }

}  // namespace tovi_testing
