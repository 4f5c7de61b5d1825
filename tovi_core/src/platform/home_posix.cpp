#include "tovi_core/platform/home.hpp"
#include "tovi_core/platform/system.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace tovi_core::platform {

namespace {

std::optional<std::filesystem::path> from_env(const char* name) {
  auto v = env_var(name);
  if (!v || !is_absolute_home(*v)) return std::nullopt;
  return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> from_passwd() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    std::vector<char> buf(size);
    struct passwd pw {};
    struct passwd* out = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out);
    if (rc == ERANGE) continue;
    if (rc != 0 || out == nullptr || out->pw_dir == nullptr) return std::nullopt;
    if (!is_absolute_home(out->pw_dir)) return std::nullopt;
    return std::filesystem::path(out->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

bool is_absolute_home(std::string_view value) { return !value.empty() && value.front() == '/'; }

std::optional<std::filesystem::path> home_dir() {
  if (auto p = from_env("USERPROFILE")) return p;
  if (auto p = from_env("HOME")) return p;
  return from_passwd();
}

}  // namespace tovi_core::platform
