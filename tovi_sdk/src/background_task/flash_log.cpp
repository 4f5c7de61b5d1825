/*
 * Decodes the binary forms of device logs: length-prefixed frames, the fixed-size head and record
 * state, and postcard-encoded entries. The entry decoder builds on two small readers that share a
 * cursor, moving it forward as they consume bytes, and the frame reader likewise advances the span
 * of its caller. Input that does not fit is refused as a whole, with an empty optional or a
 * MalformedPayload error, and no partial value is returned. The error type carries an SDK or I/O
 * cause for the two kinds that have one.
 */
#include "tovi_sdk/background_task/flash_log.hpp"

#include <system_error>

#include "tovi_core/text.hpp"

namespace tovi_sdk::background_task {

using tovi_core::make_err;

namespace {

// Little-endian read without a bounds check; callers test the size first.
std::uint64_t le(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

FlashLogExportError malformed() { return FlashLogExportError::of(FlashLogExportErrorKind::MalformedPayload); }

// A postcard varint of at most `max_bytes` bytes; none when it does not end in time or overflows.
std::optional<std::uint64_t> varint(std::span<const std::uint8_t> b, std::size_t& at, int max_bytes) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (at >= b.size()) return std::nullopt;
    const std::uint8_t byte = b[at++];
    const std::uint64_t part = byte & 0x7F;
    // The tenth byte lands at bit 63, where a single bit of room is left, so a larger value would
    // overflow 64 bits.
    if (i == 9 && part > 1) return std::nullopt;
    // Seven bits per byte, lowest first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. A clear top bit
    // marks the last byte.
    v |= part << (7 * i);
    if ((byte & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Reads a length and then that many bytes of UTF-8. The length is compared with what remains
// before it is narrowed to size_t, so a huge value can neither wrap nor cause a large allocation.
std::optional<std::string> text(std::span<const std::uint8_t> b, std::size_t& at) {
  auto n = varint(b, at, 10);
  if (!n || *n > b.size() - at) return std::nullopt;  // bounded by the bytes that remain
  auto bytes = b.subspan(at, static_cast<std::size_t>(*n));
  if (!tovi_core::text::from_utf8(bytes)) return std::nullopt;
  at += bytes.size();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Takes one frame off the front of `data`. On an incomplete frame `data` is left as it was, so the
// caller can see what remains. The returned payload is a view into the same buffer, which must
// outlive it. A length of 4 consumes 14 bytes.
std::optional<FlashLogFrame> next_flash_log_frame(std::span<const std::uint8_t>& data) noexcept {
  if (data.size() < 10) return std::nullopt;
  const auto n = static_cast<std::size_t>(le(data, 8, 2));
  if (data.size() - 10 < n) return std::nullopt;
  FlashLogFrame f{le(data, 0, 8), data.subspan(10, n)};
  data = data.subspan(10 + n);
  return f;
}

FlashLogExportError FlashLogExportError::sdk(SdkError e) {
  FlashLogExportError x;
  x.kind_ = FlashLogExportErrorKind::Sdk;
  x.sdk_ = std::move(e);
  return x;
}

FlashLogExportError FlashLogExportError::io(tovi_core::platform::IoError e) {
  FlashLogExportError x;
  x.kind_ = FlashLogExportErrorKind::Io;
  x.io_ = std::move(e);
  return x;
}

// Sdk and Io get a filler cause here, because to_string() dereferences it without a check for
// those kinds.
FlashLogExportError FlashLogExportError::of(FlashLogExportErrorKind k) {
  FlashLogExportError x;
  x.kind_ = k;
  if (k == FlashLogExportErrorKind::Sdk) x.sdk_ = SdkError::internal("unspecified");
  if (k == FlashLogExportErrorKind::Io) x.io_ = tovi_core::platform::IoError::custom("unspecified");
  return x;
}

std::string FlashLogExportError::to_string() const {
  switch (kind_) {
    case FlashLogExportErrorKind::Sdk: return "sdk: " + sdk_->to_string();
    case FlashLogExportErrorKind::Io: return "io: " + io_->to_string();
    case FlashLogExportErrorKind::RetryBudgetExceeded: return "snapshot invalidated, exceeded retry budget";
    case FlashLogExportErrorKind::OffsetOutOfRange: return "device returned offset out of range";
    case FlashLogExportErrorKind::GenericDeviceError: return "device returned generic device error";
    case FlashLogExportErrorKind::MalformedPayload: return "malformed head/chunk payload";
    case FlashLogExportErrorKind::ExportBusy:
      return "another flash-log export is running on this device; retry once it finishes";
    case FlashLogExportErrorKind::Unsupported: return "device does not support flash log export";
  }
  return "malformed head/chunk payload";
}

// Exactly 20 bytes: three 32-bit fields at 0, 4 and 8, and a 64-bit one at 12.
tovi_core::Result<FlashLogHead, FlashLogExportError> decode_flash_log_head(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 20) return make_err(malformed());
  return FlashLogHead{static_cast<std::uint32_t>(le(bytes, 0, 4)), static_cast<std::uint32_t>(le(bytes, 4, 4)),
                      static_cast<std::uint32_t>(le(bytes, 8, 4)), le(bytes, 12, 8)};
}

// Only state 0 carries a value. For states 1 to 3 the value bytes must be zero, so 2, 1, 0, 0, 0,
// 0 decodes to state 1 without a value, while any nonzero byte among the last four is refused.
tovi_core::Result<LogRecordState, FlashLogExportError> decode_log_record_state(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 6 || bytes[0] != 2 || bytes[1] > 3) return make_err(malformed());
  const auto value = static_cast<std::uint32_t>(le(bytes, 2, 4));
  if (bytes[1] == 0) return LogRecordState{0, value};
  if (value != 0) return make_err(malformed());
  return LogRecordState{bytes[1], std::nullopt};
}

std::string_view log_level_tag_name(LogLevelTag l) noexcept {
  switch (l) {
    case LogLevelTag::Trace: return "Trace";
    case LogLevelTag::Debug: return "Debug";
    case LogLevelTag::Info: return "Info";
    case LogLevelTag::Warn: return "Warn";
    case LogLevelTag::Error: return "Error";
  }
  return "Info";
}

tovi_core::Result<LogEntry, FlashLogExportError> decode_log_entry(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  auto level = varint(bytes, at, 5);
  // The bound makes the cast to LogLevelTag below valid.
  if (!level || *level > 4) return make_err(malformed());
  auto first = text(bytes, at);
  if (!first) return make_err(malformed());
  auto second = text(bytes, at);
  // Bytes left over after the second text mean that the entry is malformed.
  if (!second || at != bytes.size()) return make_err(malformed());
  return LogEntry{static_cast<LogLevelTag>(*level), std::move(*first), std::move(*second)};
}

void remove_file_quietly(const std::filesystem::path& path) noexcept {
  // The error_code overload reports failure without throwing, and the code is dropped on purpose:
  // a missing file is fine here.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace tovi_sdk::background_task
