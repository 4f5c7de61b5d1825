#pragma once
// Shared between files.cpp, regular_file.cpp and the per-system file primitives.
#include "tovi_core/platform/files.hpp"

namespace tovi_core::platform::detail {

// One lock attempt; non-blocking failure is would_block().
Result<void, IoError> lock_fd_once(int fd, LockKind kind, bool blocking);

// Moves the file position to `offset` bytes from the start.
Result<void, IoError> seek_file(int fd, std::uint64_t offset);

// Removes one entry of a tree: an empty directory (`directory`, never a link) or anything else
// itself (a file, a symbolic link, a junction). `busy` is set when the failure may pass by
// waiting: another handle holds the entry (Windows; never on POSIX, which removes a name at once).
Result<void, IoError> remove_tree_entry(const std::filesystem::path& path, bool directory, bool& busy);

}  // namespace tovi_core::platform::detail
