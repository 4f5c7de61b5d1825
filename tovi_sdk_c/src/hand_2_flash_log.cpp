// Second-generation hand: the export of the device's flash log into a JSON-lines file.

#include <fmt/format.h>

#include "devices.hpp"
#include "export.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_sdk/devices/tovi_hand_2/flash_log_export.hpp"

namespace tovi_sdk_c {
namespace {

using tovi_sdk::background_task::FlashLogExportError;
using Kind = tovi_sdk::background_task::FlashLogExportErrorKind;

// Turns each failure kind of the export into a C status plus a message. RetryBudgetExceeded and
// ExportBusy share TOVI_ERR_TIMEOUT, so a caller can tell them apart only by the text.
ToviStatus report_flash_log_error(const Export& x, const FlashLogExportError& e) {
  const auto prefixed = [&](ToviStatus s, std::string_view text) {
    return report_error(s, fmt::format("{}: {}", x.name(), text));
  };
  switch (e.kind()) {
    // An SDK error keeps its own status mapping and gets no export prefix. The dereference relies
    // on sdk_error() being set whenever the kind is Sdk.
    case Kind::Sdk: return report_sdk_error(*e.sdk_error());
    case Kind::Io: return prefixed(TOVI_ERR_INTERNAL, e.to_string());
    case Kind::RetryBudgetExceeded:
      return prefixed(TOVI_ERR_TIMEOUT, "log ring kept being overwritten, retry budget exhausted");
    case Kind::OffsetOutOfRange:
    case Kind::GenericDeviceError:
    case Kind::MalformedPayload: return prefixed(TOVI_ERR_PROTOCOL, e.to_string());
    case Kind::ExportBusy:
      return prefixed(TOVI_ERR_TIMEOUT, "another export is running on this device, retry once it finishes");
    case Kind::Unsupported: return prefixed(TOVI_ERR_UNSUPPORTED, e.to_string());
  }
  // Reached only if kind() holds a value outside the cases above; it keeps the function returning
  // a status for such a value.
  return prefixed(TOVI_ERR_INTERNAL, e.to_string());
}

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;

extern "C" TOVI_API ToviStatus tovi_hand_2_export_flash_logs(const ToviDevice* device, const char* output_dir,
                                                             ToviFlashLogExport* out) {
  return c_export("tovi_hand_2_export_flash_logs", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    if (device == nullptr) return x.null_arg("device");
    // A NULL output_dir is allowed and leaves dir empty, which leaves the choice of directory to
    // export_flash_logs. A string that c_str_arg refuses ends the call before any export starts.
    std::optional<std::filesystem::path> dir;
    if (output_dir != nullptr) {
      auto d = tovi_sdk_c::c_str_arg(output_dir);
      if (!d) return d.error();
      dir = tovi_core::platform::utf8_path(*d);  // UTF-8 on every system
    }
    const auto dev = ToviDevice::share(const_cast<ToviDevice*>(device));
    auto done = tovi_sdk::devices::tovi_hand_2::export_flash_logs(*dev, dir);
    if (!done) return tovi_sdk_c::report_flash_log_error(x, done.error());
    // The export has already succeeded here, so a failure below concerns only the returned path
    // text. Both fields of out are filled after it, so *out stays untouched on every error.
    char* path = tovi_sdk_c::string_into_c_string(tovi_core::platform::path_text(done->path));
    if (path == nullptr) {
      return tovi_sdk_c::report_error(TOVI_ERR_INTERNAL, fmt::format("{}: exported path is not a valid C string", x.name()));
    }
    out->path = path;
    out->entry_count = static_cast<std::uint32_t>(done->entries);
    return TOVI_OK;
  });
}

// Releases the path text that the export stored in the record. The record itself belongs to the
// caller and is not freed; a NULL record is ignored.
extern "C" TOVI_API void tovi_hand_2_flash_log_export_free(ToviFlashLogExport* record) {
  c_export("tovi_hand_2_flash_log_export_free", [&](const Export&) {
    if (record == nullptr) return;
    tovi_sdk_c::free_c_text(record->path);
    record->entry_count = 0;
  });
}
