#include <sys/stat.h>

#include "tovi_testing/files.hpp"

namespace tovi_testing {

bool make_fifo(const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }
bool fifos_available() { return true; }

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link, bool) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
}

}  // namespace tovi_testing
