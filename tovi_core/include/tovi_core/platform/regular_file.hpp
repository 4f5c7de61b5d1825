#pragma once
// Paths a host hands over, opened without blocking and only as regular files: a FIFO, a device
// or a socket at the path would otherwise stall the opening thread (a FIFO without a writer) or
// never end a read.
//
//   auto fd = open_regular_read(path);            // EISDIR for a directory, "not a regular file"
//   auto out = create_regular_write(path);        // created or truncated; the same refusals
//   auto kept = open_regular_write(path);         // created when missing, its content kept
//   std::string text;
//   read_regular_file(path, text, 16 << 20);      // "file larger than 16777216 bytes" above it
//   truncate_at(fd, offset);                      // cut the file there; later writes go there
//   auto last = last_byte(fd);                    // nullopt for an empty file
//
// The returned descriptors block again (the non-blocking open is undone once the file is known
// to be regular).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::platform {

// The text of the refusal of a path that names something other than a regular file.
inline constexpr const char* kNotRegularFile = "not a regular file";

// An existing file, read-only.
Result<UniqueFd, IoError> open_regular_read(const std::filesystem::path& path);
// Write-only, created (mode 0666 before the umask) when missing and truncated when present.
Result<UniqueFd, IoError> create_regular_write(const std::filesystem::path& path);
// Write-only, created (mode 0666 before the umask) when missing, its content left as it is: for a
// writer that locks the file (lock_fd) before it truncates it. The same refusals.
Result<UniqueFd, IoError> open_regular_write(const std::filesystem::path& path);
// The whole file into `out` (replaced); a file of more than `limit` bytes is refused before
// it is read, and one that grows past it while read.
Result<void, IoError> read_regular_file(const std::filesystem::path& path, std::string& out, std::uint64_t limit);
Result<void, IoError> read_regular_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out,
                                        std::uint64_t limit);
// The refusal of a file above `limit` bytes: "file larger than {limit} bytes".
IoError file_too_large(std::uint64_t limit);

Result<void, IoError> truncate_at(int fd, std::uint64_t size);
Result<std::optional<std::uint8_t>, IoError> last_byte(int fd);

}  // namespace tovi_core::platform
