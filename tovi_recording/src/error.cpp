/*
 * Builds RecordingError values and turns them into one line of text for logs and callers. The
 * factories set the kind together with the field that to_string reads for it: schema_id, io_error,
 * sdk or text. Code that sets a kind by hand must fill the matching field too, or the message
 * loses its detail.
 */
#include "tovi_recording/error.hpp"
#include "tovi_core/platform/files.hpp"

#include <fmt/format.h>

#include "tovi_core/text.hpp"

namespace tovi_recording {

RecordingError RecordingError::unsupported_schema(std::uint16_t id) {
  RecordingError e{RecordingErrorKind::UnsupportedSchema};
  e.schema_id = id;
  return e;
}

RecordingError RecordingError::disk_full(const std::filesystem::path& path) {
  // The path is kept as lossy UTF-8 for display, so it may not name the file exactly.
  return {RecordingErrorKind::DiskFull, tovi_core::text::from_utf8_lossy(tovi_core::platform::path_text(path))};
}

RecordingError RecordingError::io(tovi_core::platform::IoError err) {
  RecordingError e{RecordingErrorKind::Io};
  e.io_error = std::move(err);
  return e;
}

RecordingError RecordingError::sdk_error(tovi_sdk::SdkError err) {
  RecordingError e{RecordingErrorKind::Sdk};
  e.sdk = std::move(err);
  return e;
}

std::string RecordingError::to_string() const {
  switch (kind) {
    case RecordingErrorKind::InvalidConfig: return "invalid config: " + text;
    case RecordingErrorKind::ChannelNotFound: return "channel not found: " + text;
    case RecordingErrorKind::DuplicateChannel: return "duplicate channel: " + text;
    // Padded to four hex digits: id 42 prints as 0x002A.
    case RecordingErrorKind::UnsupportedSchema: return fmt::format("unsupported schema: 0x{:04X}", schema_id);
    case RecordingErrorKind::AlreadyRecording: return "already recording";
    case RecordingErrorKind::NotRecording: return "not recording";
    case RecordingErrorKind::DiskFull: return "disk full: " + text;
    case RecordingErrorKind::Io: return "IO error: " + io_error.to_string();
    case RecordingErrorKind::McapWrite: return "MCAP write error: " + text;
    case RecordingErrorKind::McapFinish: return "MCAP finish error: " + text;
    // sdk may be empty; then the prefix stands alone.
    case RecordingErrorKind::Sdk: return "SDK subscription error: " + (sdk ? sdk->to_string() : std::string());
    case RecordingErrorKind::Encode: return "encode error: " + text;
    case RecordingErrorKind::ChannelRecorder: return "channel recorder error: " + text;
    case RecordingErrorKind::EncoderTaskPanicked: return "encoder task panicked: " + text;
  }
  // Reached only when kind holds a value that no case lists.
  return {};
}

}  // namespace tovi_recording
