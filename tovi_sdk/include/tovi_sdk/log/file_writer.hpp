#pragma once
// Device log files: records a device streams to the host, saved by the one
// process-wide thread "tovi-devlog-writer" so file I/O never delays a device
// task.
//
// Files (in the logs directory): device_<YYYY-MM-DD>.bin for raw records and
// device_text_<YYYY-MM-DD>.bin for text records, dated by the start of the
// stream. Each record is framed, little-endian:
//   u64 timestamp | u16 length n | n bytes
// A frame is appended whole or not at all: a write that fails part-way is cut
// back, so one failure never breaks the framing of the rest of the file.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"
#include "tovi_sdk/log/local_time.hpp"

namespace tovi_sdk::log::file_writer {

inline constexpr std::size_t kDeviceLogQueueCapacity = 1024;
inline constexpr std::size_t kDeviceLogFrameHeader = 10;

// <dir>/device_<date>.bin, or <dir>/device_text_<date>.bin for text records.
std::filesystem::path device_log_file_path(const std::filesystem::path& dir, const LocalDate& stream_start,
                                           bool text_records);

// Starts the writer on first use, then offers a copy of the frame without
// waiting. False when the queue is full or there is no writer.
bool send_device_log_frame(const std::filesystem::path& path, std::uint64_t timestamp,
                           std::span<const std::uint8_t> bytes);
// Once per process. False when the thread could not be started.
bool start_device_log_writer();
// Waits until frames offered before the call are written (tests, shutdown
// tools), at most `timeout`. False when given up or there is no writer.
bool flush_device_log_writer(std::chrono::milliseconds timeout) noexcept;

// Opens for appending, creating the file when missing.
tovi_core::Result<tovi_core::platform::UniqueFd, tovi_core::platform::IoError> open_device_log_file(
    const std::filesystem::path& path);

// Appends one framed record in a single write. A record longer than 65535
// bytes fails with "data length {} exceeds u16::MAX (65535)" and writes
// nothing; a failed write is cut back to the file's earlier end.
tovi_core::Result<void, tovi_core::platform::IoError> write_device_log_frame(int fd, std::uint64_t timestamp,
                                                                             std::span<const std::uint8_t> bytes);

}  // namespace tovi_sdk::log::file_writer
