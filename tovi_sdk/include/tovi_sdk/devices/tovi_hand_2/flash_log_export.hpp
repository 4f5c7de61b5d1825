#pragma once
// The export of a device's flash log into a JSON-lines file on the host, over whichever of the
// two download protocols the device offers: the record window ("log.record_state",
// "log.read_record_window") or the chunks ("flash_log.head", "flash_log.chunk_req",
// "flash_log.chunk").
//
//   auto done = export_flash_logs(dev, std::nullopt);   // ~/.tovi/logs/flash_<sn>_<ts>.jsonl
//   if (done) use(done->path, done->entries);
//
// Guarantees: the file name is reserved by an exclusive create before any request; the lines go
// to "<name>.jsonl.tmp", created exclusively (no symlink followed, mode 0600), which replaces the
// reserved file only when the download is complete. On every failure after the reservation both
// files are removed. A snapshot larger than 16 MiB, and a chunk reply that carries more than was
// asked or runs past the head's byte count, are MalformedPayload. Blocks the calling thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "tovi_core/result.hpp"
#include "tovi_sdk/background_task/flash_log.hpp"
#include "tovi_sdk/device/device.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

using background_task::FlashLogExportError;

inline constexpr std::uint32_t kFlashLogExportMaxBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t kFlashLogNameCandidates = 1000;

struct FlashLogExport {
  std::filesystem::path path;
  std::uint64_t entries = 0;
};

tovi_core::Result<FlashLogExport, FlashLogExportError> export_flash_logs(
    const device::ToviDevice& dev, const std::optional<std::filesystem::path>& output_dir);

/// ASCII letters, digits, '-', '.' and '_' stay; every other character becomes '_'; empty is
/// "unknown".
std::string sanitize_file_name_component(std::string_view text);

/// The lines of a run of whole records (record-window protocol: keys in sorted order), appended
/// to `out`; the number of records. A short, empty-payload or undecodable record fails the run.
tovi_core::Result<std::uint32_t, FlashLogExportError> render_flash_log_records(std::span<const std::uint8_t> records,
                                                                               std::string& out);

}  // namespace tovi_sdk::devices::tovi_hand_2
