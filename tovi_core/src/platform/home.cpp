// The parts of the home-directory lookup that are the same on every system.
#include "tovi_core/platform/home.hpp"

namespace tovi_core::platform {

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

}  // namespace tovi_core::platform
