#pragma once
// The error of fetching a device's firmware ELF file (the file its log records are decoded with).
//
//   FirmwareElfError::elf_download_failed("hand", 404).to_string()
//     == "ELF download failed for firmware hand (HTTP 404)"
//
// It ends only the fetch: the device log capture keeps storing the device's records undecoded.

#include <cstdint>
#include <filesystem>
#include <string>

#include "tovi_core/platform/io_error.hpp"

namespace tovi_sdk::firmware {

enum class FirmwareElfErrorKind : std::uint8_t {
  NetworkError = 0,
  ElfNotAvailable = 1,
  ElfDownloadFailed = 2,
  IoError = 3,
  NoPublishedFirmware = 4,
  NoElfFile = 5,
  NotConfigured = 6,  // no firmware service address is set: nothing was asked
  ParseElf = 7,       // the downloaded file is no ELF file with a defmt table
};

class FirmwareElfError {
 public:
  // `detail` is what went wrong on the network side, for the debug log only; the message stays
  // "network error".
  static FirmwareElfError network_error(std::string detail = {});
  static FirmwareElfError elf_not_available(std::string firmware, std::string version, std::uint16_t status);
  static FirmwareElfError elf_download_failed(std::string firmware, std::uint16_t status);
  static FirmwareElfError io_error(std::filesystem::path path, tovi_core::platform::IoError error);
  static FirmwareElfError no_published_firmware(std::string firmware, std::string version);
  static FirmwareElfError no_elf_file(std::string firmware, std::string version);
  static FirmwareElfError not_configured();
  // `decode_error` is the decoder's display text ("failed to parse ELF: {}", ...).
  static FirmwareElfError parse_elf(std::string decode_error);

  FirmwareElfErrorKind kind() const noexcept { return kind_; }
  const std::string& firmware() const noexcept { return firmware_; }
  const std::string& version() const noexcept { return version_; }
  std::uint16_t http_status() const noexcept { return status_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  const tovi_core::platform::IoError& io() const noexcept { return io_; }
  const std::string& detail() const noexcept { return detail_; }

  // "network error", "ELF not available for {} v{} (HTTP {})", "ELF download failed for firmware
  // {} (HTTP {})", "IO error at {}: {}", "no published firmware found for {} v{}",
  // "firmware {} v{} does not have an ELF file", "no firmware service configured", the decoder's
  // text.
  std::string to_string() const;

 private:
  FirmwareElfErrorKind kind_ = FirmwareElfErrorKind::NetworkError;
  std::string firmware_;
  std::string version_;
  std::uint16_t status_ = 0;
  std::filesystem::path path_;
  tovi_core::platform::IoError io_;
  std::string detail_;
};

}  // namespace tovi_sdk::firmware
