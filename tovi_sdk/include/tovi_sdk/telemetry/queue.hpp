#pragma once
// The on-disk telemetry queue: one directory of batch files named by their creation time in
// milliseconds ("1767323045000", then "1767323045000_1" … "_99" for the same millisecond), each
// holding a fixed-width list of queued events. The directory stays at or below 64 MiB.
//
//   TelemetryQueue q(dir);
//   create_queue_file(q.dir(), events);          // written under a temporary name, then linked
//   for (auto& p : *list_queue_files(q.dir()))   // oldest first, only complete queue files
//     auto events = read_queue_file(p);
//
// Guarantees: a listed file is always complete (writers link a finished temporary file to a
// free queue name, never replacing one); only regular files whose names have the queue form are
// listed, read or deleted; reads never follow symlinks and are bounded by the size limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"
#include "tovi_sdk/records/telemetry.hpp"

namespace tovi_sdk::telemetry {

using records::telemetry::QueuedTelemetryEvent;
using IoError = tovi_core::platform::IoError;

inline constexpr std::uint64_t QUEUE_SIZE_LIMIT = 64ull * 1024 * 1024;

/// An empty path is a queue that stores nothing (no safe directory was found).
class TelemetryQueue {
 public:
  explicit TelemetryQueue(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

/// True for "<digits>" and "<digits>_<1..99>" (1 to 20 digits, no leading sign or zeros rule).
bool is_queue_file_name(std::string_view name);

/// Writes the events as one new queue file (`now_ms` chooses the name; default: the clock).
tovi_core::Result<std::filesystem::path, IoError> create_queue_file(const std::filesystem::path& dir,
                                                                    std::span<const QueuedTelemetryEvent> events);
tovi_core::Result<std::filesystem::path, IoError> create_queue_file_at(const std::filesystem::path& dir,
                                                                       std::span<const QueuedTelemetryEvent> events,
                                                                       std::uint64_t now_ms);
/// The queue files in upload order (ascending byte order of the path); empty when the directory
/// does not exist.
tovi_core::Result<std::vector<std::filesystem::path>, IoError> list_queue_files(const std::filesystem::path& dir);

struct QueueReadError {
  IoError io;          // set when the file could not be read
  std::string decode;  // set when its bytes do not decode
  std::string to_string() const;
};
tovi_core::Result<std::vector<QueuedTelemetryEvent>, QueueReadError> read_queue_file(const std::filesystem::path& path);

/// Deletes the oldest queue files until the directory holds at most `limit` bytes; also removes
/// temporary files a crashed writer left behind (older than a minute).
tovi_core::Result<void, IoError> enforce_queue_size_limit(const std::filesystem::path& dir,
                                                          std::uint64_t limit = QUEUE_SIZE_LIMIT);

/// Writes a file holding just this event; a failure is logged and the event is lost.
void write_sync_telemetry_event(const TelemetryQueue& queue, const QueuedTelemetryEvent& event);

/// Writes the buffer as one file and empties it; after a failure keeps it for the next attempt,
/// or only its newest 50 events once it holds more than 250.
void flush_telemetry_events(const TelemetryQueue& queue, std::vector<QueuedTelemetryEvent>& buffer);

inline constexpr std::size_t COLLECTOR_BATCH = 50;
inline constexpr std::size_t COLLECTOR_KEEP_LIMIT = 250;
inline constexpr std::chrono::milliseconds COLLECTOR_TICK{2000};

}  // namespace tovi_sdk::telemetry
