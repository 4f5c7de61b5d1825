#pragma once
// Shared between files.cpp and the per-system file primitives.
#include "tovi_core/platform/files.hpp"

namespace tovi_core::platform::detail {

// One lock attempt; non-blocking failure is would_block().
Result<void, IoError> lock_fd_once(int fd, LockKind kind, bool blocking);

}  // namespace tovi_core::platform::detail
