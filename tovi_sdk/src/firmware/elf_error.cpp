/*
 * Builds the error value for fetching firmware ELF files and turns it into text. The static
 * factories start from a default object, set the kind and move in just the fields that kind needs,
 * so the rest keep their defaults. The kind then decides which fields to_string reads, which means
 * a factory and its case there have to agree on the fields they use.
 */
#include "tovi_sdk/firmware/elf_error.hpp"

#include <fmt/format.h>

namespace tovi_sdk::firmware {

FirmwareElfError FirmwareElfError::network_error(std::string detail) {
  FirmwareElfError e;
  e.kind_ = FirmwareElfErrorKind::NetworkError;
  e.detail_ = std::move(detail);
  return e;
}

FirmwareElfError FirmwareElfError::elf_not_available(std::string firmware, std::string version, std::uint16_t status) {
  FirmwareElfError e;
  e.kind_ = FirmwareElfErrorKind::ElfNotAvailable;
  e.firmware_ = std::move(firmware);
  e.version_ = std::move(version);
  e.status_ = status;
  return e;
}

// Takes no version, unlike its neighbours: fetch_firmware_elf passes the firmware id from the
// service's list here, so the text shows that id and not the firmware type.
FirmwareElfError FirmwareElfError::elf_download_failed(std::string firmware, std::uint16_t status) {
  FirmwareElfError e;
  e.kind_ = FirmwareElfErrorKind::ElfDownloadFailed;
  e.firmware_ = std::move(firmware);
  e.status_ = status;
  return e;
}

FirmwareElfError FirmwareElfError::io_error(std::filesystem::path path, tovi_core::platform::IoError error) {
  FirmwareElfError e;
  e.kind_ = FirmwareElfErrorKind::IoError;
  e.path_ = std::move(path);
  e.io_ = std::move(error);
  return e;
}

FirmwareElfError FirmwareElfError::no_published_firmware(std::string firmware, std::string version) {
  FirmwareElfError e;
  e.kind_ = FirmwareElfErrorKind::NoPublishedFirmware;
  e.firmware_ = std::move(firmware);
  e.version_ = std::move(version);
  return e;
}

FirmwareElfError FirmwareElfError::no_elf_file(std::string firmware, std::string version) {
  FirmwareElfError e;
  e.kind_ = FirmwareElfErrorKind::NoElfFile;
  e.firmware_ = std::move(firmware);
  e.version_ = std::move(version);
  return e;
}

FirmwareElfError FirmwareElfError::not_configured() {
  FirmwareElfError e;
  e.kind_ = FirmwareElfErrorKind::NotConfigured;
  return e;
}

FirmwareElfError FirmwareElfError::parse_elf(std::string decode_error) {
  FirmwareElfError e;
  e.kind_ = FirmwareElfErrorKind::ParseElf;
  e.detail_ = std::move(decode_error);
  return e;
}

// A new kind needs its own case. The switch has no default, which lets a compiler warn when an
// enumerator is not handled.
std::string FirmwareElfError::to_string() const {
  switch (kind_) {
    case FirmwareElfErrorKind::NetworkError: return "network error";
    case FirmwareElfErrorKind::ElfNotAvailable:
      return fmt::format("ELF not available for {} v{} (HTTP {})", firmware_, version_, status_);
    case FirmwareElfErrorKind::ElfDownloadFailed:
      return fmt::format("ELF download failed for firmware {} (HTTP {})", firmware_, status_);
    case FirmwareElfErrorKind::IoError: return fmt::format("IO error at {}: {}", path_.string(), io_.to_string());
    case FirmwareElfErrorKind::NoPublishedFirmware:
      return fmt::format("no published firmware found for {} v{}", firmware_, version_);
    case FirmwareElfErrorKind::NoElfFile: return fmt::format("firmware {} v{} does not have an ELF file", firmware_, version_);
    case FirmwareElfErrorKind::NotConfigured: return "no firmware service configured";
    // The decoder's text is returned as it came, with no prefix.
    case FirmwareElfErrorKind::ParseElf: return detail_;
  }
  // Reached only if kind_ holds a value outside the cases above; it keeps the function from
  // running off its end.
  return "network error";
}

}  // namespace tovi_sdk::firmware
