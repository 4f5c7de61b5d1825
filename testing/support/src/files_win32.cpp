#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "tovi_testing/files.hpp"

namespace tovi_testing {

bool make_fifo(const std::filesystem::path&) { return false; }
bool fifos_available() { return false; }

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link, bool directory) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (directory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) == 0) return false;
  // Wine's CreateSymbolicLinkW reports success and makes nothing: a link is one only once the
  // path is a reparse point.
  const DWORD a = ::GetFileAttributesW(link.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace tovi_testing
