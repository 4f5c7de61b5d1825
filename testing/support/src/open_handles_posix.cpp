#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tovi_testing/open_handles.hpp"

namespace tovi_testing {

namespace {

std::string kind_of(const std::string& target) {
  if (target.starts_with("socket:")) return "socket";
  if (target.starts_with("pipe:")) return "pipe";
  if (target.starts_with("anon_inode:")) return target;
  return "file";
}

}  // namespace

HandleCounts open_handles() {
  HandleCounts out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);  // the listing's own descriptor is left out
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) continue;  // closed meanwhile
    ++out[kind_of(std::string(target, static_cast<std::size_t>(n)))];
  }
  ::closedir(dir);
  return out;
}

}  // namespace tovi_testing
