#include "tovi_core/platform/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace tovi_core::platform {

namespace {

std::optional<std::filesystem::path> from_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_absolute_home(v)) return std::nullopt;
  return std::filesystem::path(v);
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

bool is_absolute_home(std::string_view value) {
#ifdef _WIN32
  return is_windows_absolute_path(value);
#else
  return !value.empty() && value.front() == '/';
#endif
}

bool is_windows_absolute_path(std::string_view v) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (v.size() >= 3 && is_alpha(v[0]) && v[1] == ':' && is_sep(v[2])) return true;
  if (v.size() >= 2 && is_sep(v[0]) && v[1] == v[0]) {
    const char sep = v[0];
    std::string_view rest = v.substr(2);
    const auto server_end = rest.find(sep);
    if (server_end == std::string_view::npos || server_end == 0) return false;
    std::string_view share = rest.substr(server_end + 1);
    const auto share_end = share.find(sep);
    share = share.substr(0, share_end);
    return !share.empty();
  }
  return false;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto p = from_env("USERPROFILE")) return p;
  if (auto p = from_env("HOME")) return p;
  return from_passwd();
}

}  // namespace tovi_core::platform
