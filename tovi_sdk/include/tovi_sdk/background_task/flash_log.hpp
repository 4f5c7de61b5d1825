#pragma once
// A device's stored flash log: cutting a downloaded byte stream into frames, the two short
// replies the flash-log export reads first, its error type, and the one record decoder that the
// export and the device log capture share.
//
//   std::span<const std::uint8_t> rest = buffer;
//   while (auto f = next_flash_log_frame(rest)) use(f->ts, f->payload);   // rest advances
//   auto head = decode_flash_log_head(reply);          // FlashLogHead or MalformedPayload
//   auto entry = decode_log_entry(payload);            // exactly one LogEntry, nothing after it
//
// Frames (little-endian): u64 ts | u16 n | n payload bytes, back to back. The reader never fails:
// an incomplete frame yields nothing and stays in the view. Decoders never read past their input.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"
#include "tovi_sdk/error.hpp"

namespace tovi_sdk::background_task {

struct FlashLogFrame {
  std::uint64_t ts = 0;
  std::span<const std::uint8_t> payload;  // a view into the caller's buffer
};

// Takes one whole frame off the front of `data` and advances it; none (data unchanged) when
// fewer than 10 + n bytes remain.
std::optional<FlashLogFrame> next_flash_log_frame(std::span<const std::uint8_t>& data) noexcept;

struct FlashLogHead {
  std::uint32_t sid = 0;
  std::uint32_t byte_count = 0;
  std::uint32_t reserved32 = 0;  // kept, not read by the export
  std::uint64_t reserved64 = 0;  // kept, not read by the export
  friend bool operator==(const FlashLogHead&, const FlashLogHead&) = default;
};

// State 0 carries a value; states 1 to 3 carry none.
struct LogRecordState {
  std::uint8_t state = 0;
  std::optional<std::uint32_t> value;
  friend bool operator==(const LogRecordState&, const LogRecordState&) = default;
};

enum class FlashLogExportErrorKind : std::uint8_t {
  Sdk = 0,
  Io = 1,
  RetryBudgetExceeded = 2,
  OffsetOutOfRange = 3,
  GenericDeviceError = 4,
  MalformedPayload = 5,
  ExportBusy = 6,
  Unsupported = 7,
};

class FlashLogExportError {
 public:
  static FlashLogExportError sdk(SdkError e);
  static FlashLogExportError io(tovi_core::platform::IoError e);
  static FlashLogExportError of(FlashLogExportErrorKind k);  // the kinds without fields
  FlashLogExportErrorKind kind() const noexcept { return kind_; }
  const std::optional<SdkError>& sdk_error() const noexcept { return sdk_; }
  const std::optional<tovi_core::platform::IoError>& io_error() const noexcept { return io_; }
  // "sdk: {}", "io: {}", "device does not support flash log export", ...
  std::string to_string() const;

 private:
  FlashLogExportErrorKind kind_ = FlashLogExportErrorKind::MalformedPayload;
  std::optional<SdkError> sdk_;
  std::optional<tovi_core::platform::IoError> io_;
};

// Exactly 20 bytes: sid, byte_count, u32, u64 (little-endian); else MalformedPayload.
tovi_core::Result<FlashLogHead, FlashLogExportError> decode_flash_log_head(std::span<const std::uint8_t> bytes);
// Exactly 6 bytes: 2, state 0..3, u32 value (0 unless state 0); else MalformedPayload.
tovi_core::Result<LogRecordState, FlashLogExportError> decode_log_record_state(std::span<const std::uint8_t> bytes);

enum class LogLevelTag : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
// "Trace", "Debug", "Info", "Warn", "Error".
std::string_view log_level_tag_name(LogLevelTag l) noexcept;

// A flash-log record or a text device-log record: level, then two texts (postcard).
struct LogEntry {
  LogLevelTag level = LogLevelTag::Info;
  std::string first;
  std::string second;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Exactly one LogEntry: a level above 4, missing bytes, invalid UTF-8 or any byte after the
// record is MalformedPayload. Text lengths are bounded by the bytes that remain.
tovi_core::Result<LogEntry, FlashLogExportError> decode_log_entry(std::span<const std::uint8_t> bytes);

// Deletes the file at `path`; every failure is ignored.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

}  // namespace tovi_sdk::background_task
