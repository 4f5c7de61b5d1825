#pragma once
// Test fixture: a private temporary directory used as HOME (and USERPROFILE)
// for the duration of a test, removed afterwards.

#include <filesystem>
#include <optional>
#include <string>

namespace tovi_testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_profile_;
};

// The source tree root (TOVI_SOURCE_DIR, set by CTest, or the tree the tests were built from).
std::filesystem::path source_dir();
// The build tree the tests were built in.
std::filesystem::path binary_dir();

}  // namespace tovi_testing
