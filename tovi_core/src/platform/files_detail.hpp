#pragma once
// Shared between files.cpp, regular_file.cpp and the per-system file primitives.
#include "tovi_core/platform/files.hpp"

namespace tovi_core::platform::detail {

// One lock attempt; non-blocking failure is would_block().
Result<void, IoError> lock_fd_once(int fd, LockKind kind, bool blocking);

// Moves the file position to `offset` bytes from the start.
Result<void, IoError> seek_file(int fd, std::uint64_t offset);

}  // namespace tovi_core::platform::detail
