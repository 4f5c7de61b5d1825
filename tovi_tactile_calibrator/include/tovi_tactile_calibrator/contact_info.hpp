#pragma once
// The contact model directory: contact.npz (per-taxel arrays), contact.safetensors (network
// weights) and contact.json, the manifest that fingerprints both data files.
//
//   publish_contact_model(dir, weights, arrays, Provenance{});   // readers see old or new model
//   auto info = read_contact_info(dir);                           // loader.hpp
//   auto check = verify_contact_manifest(**info, dir);            // Match / Mismatch / ContractMismatch

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovi_core/codec/type_desc.hpp"
#include "tovi_tactile_calibrator/error.hpp"

namespace tovi_tactile_calibrator {

inline constexpr std::string_view CONTACT_NPZ = "contact.npz";
inline constexpr std::string_view CONTACT_SAFETENSORS = "contact.safetensors";
inline constexpr std::string_view CONTACT_JSON = "contact.json";
inline constexpr std::string_view CONTACT_SENTINEL = "contact.json.tmp";  // "publishing"
inline constexpr std::uint32_t CONTACT_FORMAT_VERSION = 1;

struct ContactContract {
  std::uint64_t tactile_pixels = 744;
  std::uint64_t state_dim = 40;
  friend bool operator==(const ContactContract&, const ContactContract&) = default;
};

struct FileEntry {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t bytes = 0;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Provenance {
  std::optional<std::string> device_sn;
  std::optional<std::string> run_id;
  std::optional<std::string> trained_at;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct ContactInfo {
  std::uint32_t format_version = CONTACT_FORMAT_VERSION;
  ContactContract contract;
  std::map<std::string, FileEntry> entries;  // "contact.npz", "contact.safetensors"
  Provenance provenance;
  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

const tovi_core::codec::TypeDesc& tovi_type_desc(const ContactContract*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const FileEntry*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const Provenance*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const ContactInfo*) noexcept;

/// The manifest text: pretty-printed JSON, two spaces per level, no trailing newline.
std::string contact_info_json(const ContactInfo& info);

/// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

/// Writes ".<name>.write.<pid>.<n>.tmp" beside `target` (created exclusively), flushes it to
/// storage and renames it over `target`. A failed write leaves the temporary file.
CalResult<void> write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

/// Installs contact.npz, contact.safetensors and a contact.json describing exactly these bytes
/// as the model in `model_dir` (created with its parents when missing). All-or-nothing: the
/// three files are written and flushed into a private sibling directory, which then takes the
/// model directory's place in one atomic exchange, so a reader sees the previous model or the
/// new one, never a mix; a failure at any step leaves the previous model as it was. Other
/// entries of the model directory (backups) are carried over into the new one.
CalResult<void> publish_contact_model(const std::filesystem::path& model_dir, std::span<const std::uint8_t> weights,
                                      std::span<const std::uint8_t> arrays, Provenance provenance);

}  // namespace tovi_tactile_calibrator
