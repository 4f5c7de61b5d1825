#pragma once
// The per-user cache of firmware ELF files and their download from the firmware service.
//
//   auto m = ElfManager::create();                          // settings: elf_manager_settings()
//   auto r = m.fetch_firmware_elf("T1", "1.2.3", token);    // blocking; run it off the runtime's workers
//   if (!r) ...cancelled...; else if (*r) load(**r); else log((*r).error().to_string());
//
// Cache: <cache dir>/<type>/zozuro-<type>-v<version>.elf. A file there is used without asking
// the service. The service (base URL a setting, no trailing '/'): GET {base}/v1/firmwares?sn=<type>
// answers {"data": [{"version", "id", "has_elf"}, ...]}; GET {base}/v1/firmwares/<id>/elf the file.
// Guarantees:
//   - type, version and the service's id are used only when they are 1 to 64 characters of
//     [A-Za-z0-9._-] and not "." or ".." (else no request is made); they are percent-encoded
//     into the URL.
//   - The file is downloaded into an exclusive temporary file beside its cache name, capped at
//     kMaxElfBytes, checked to be an ELF file with a defmt table (ParseElf with the decoder's
//     text otherwise), and only then renamed into place: a cut or wrong download is never cached.
//   - No base URL configured: no request (NotConfigured). Plain HTTP is refused unless the service is on the
//     loopback interface; redirects are not followed. Connect limit 10 s, request limit 60 s
//     (settings).
//   - Cancellation (the token) abandons the requests within about a second and writes nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tovi_core/result.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_sdk/firmware/defmt.hpp"
#include "tovi_sdk/firmware/elf_error.hpp"

namespace tovi_sdk::firmware {

// The run-time setting of the firmware service's base URL, read when the settings are first used.
inline constexpr const char* kFirmwareEndpointVar = "TOVI_FIRMWARE_ENDPOINT";

struct ElfManagerSettings {
  // The firmware service; TOVI_FIRMWARE_ENDPOINT in the process-wide settings until the host sets
  // them, else empty. While it is empty a fetch makes no request and fails with NotConfigured.
  std::string base_url;
  std::filesystem::path cache_dir;  // empty: <home>/.tovi/elf, or ./.tovi/elf without a home
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{60000};
  std::uint64_t max_elf_bytes = kMaxElfBytes;
};

// The process-wide settings every new manager starts from.
ElfManagerSettings elf_manager_settings();
void set_elf_manager_settings(ElfManagerSettings s);

// 1 to 64 characters of [A-Za-z0-9._-], not "." or "..".
bool is_safe_name(std::string_view s) noexcept;
// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(std::string_view s);
// Whether a URL may be fetched: https anywhere, http only to a loopback host (the check the
// telemetry endpoint passes).
bool url_allowed(std::string_view url) noexcept;

// The firmware list's answer: the id of the first element whose "version" is `version` and whose
// "id" is a text; NoPublishedFirmware without one (or without a "data" array), NoElfFile when its
// "has_elf" is not true, NetworkError for a body that is not JSON or an id outside the safe set.
tovi_core::Result<std::string, FirmwareElfError> read_firmware_list(std::string_view body, const std::string& type,
                                                                    const std::string& version);

class ElfManager {
 public:
  // Creates the cache directory (a failure shows up later as IoError).
  static ElfManager create(ElfManagerSettings s = elf_manager_settings());

  const std::filesystem::path& cache_dir() const noexcept { return s_.cache_dir; }
  const std::string& base_url() const noexcept { return s_.base_url; }

  // The cache name of a firmware (creates <cache dir>/<type>); none for an unsafe type or version.
  std::optional<std::filesystem::path> elf_cache_path(std::string_view type, std::string_view version) const;

  // The cached or downloaded file's path, or the fetch's error; none when `cancel` fired.
  std::optional<tovi_core::Result<std::filesystem::path, FirmwareElfError>> fetch_firmware_elf(
      const std::string& type, const std::string& version, const tovi_core::rt::CancellationToken& cancel) const;

 private:
  explicit ElfManager(ElfManagerSettings s) : s_(std::move(s)) {}
  ElfManagerSettings s_;
};

}  // namespace tovi_sdk::firmware
