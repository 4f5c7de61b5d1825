#pragma once
// Fail-closed reading of a contact model directory: the manifest, its fingerprint check and
// the decision whether a directory holds a usable model.
//
//   auto info = read_contact_info(dir);            // absent when there is no contact.json
//   auto check = verify_contact_manifest(**info, dir);
//   auto paths = load_contact_model(dir);          // nullopt: no model; error: refused

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/error.hpp"
#include "tovi_tactile_calibrator/inference.hpp"

namespace tovi_tactile_calibrator {

inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 65'536;
inline constexpr std::uint64_t MAX_ARTIFACT_BYTES = 67'108'864;  // 64 MiB

enum class ManifestCheck : std::uint8_t { Match, Mismatch, ContractMismatch };
/// "Match", "Mismatch", "ContractMismatch".
std::string_view to_string(ManifestCheck c);

struct ContactModelPaths {
  std::filesystem::path safetensors_path;  // <dir>/contact.safetensors
  std::filesystem::path npz_path;          // <dir>/contact.npz
};

/// The byte limit of one of the three model files and its path in `model_dir`.
std::pair<std::uint64_t, std::filesystem::path> artifact_limit(const std::filesystem::path& model_dir,
                                                               std::string_view file_name);
/// A regular file (never through a final symbolic link) of at most `limit` bytes.
CalResult<std::vector<std::uint8_t>> read_artifact_bytes(const std::filesystem::path& path, std::uint64_t limit);
/// true: a regular file; false: nothing there; error: anything else.
CalResult<bool> artifact_present(const std::filesystem::path& path);

/// contact.json of `model_dir`, parsed; nullopt when the file does not exist.
CalResult<std::optional<ContactInfo>> read_contact_info(const std::filesystem::path& model_dir);
/// Checks the contract and both data files' sizes and SHA-256 digests against `info`.
CalResult<ManifestCheck> verify_contact_manifest(const ContactInfo& info, const std::filesystem::path& model_dir);

/// Reads both data files as a model load does: the NPZ arrays of the contract
/// (z_threshold, valid_mask, state_mean, state_std, thr_scale_user, bias_offset), the
/// safetensors header, then the network the glove builds from them (build_contact_model: every
/// tensor's shape and type). Errors carry the reader's text.
CalResult<void> read_contact_model(const ContactModelPaths& paths);

/// The paths of a usable model: a committed, matching manifest or a paired legacy directory.
/// nullopt for no directory, a relative one, or one without model files.
CalResult<std::optional<ContactModelPaths>> load_contact_model(const std::optional<std::filesystem::path>& model_dir);

/// The arrays of contact.npz: the four required arrays, thr_scale_user (1.0 when absent, finite,
/// limited to [0.3, 2.0]) and bias_offset (zeros when absent); element counts are checked, the
/// shapes are free.
CalResult<ContactArrays> parse_contact_npz(std::span<const std::uint8_t> arrays);
/// The arrays, then the network (40 in, 744 out, spread floor 0.1); the first error wins.
CalResult<ContactModel> build_contact_model(std::span<const std::uint8_t> weights, std::span<const std::uint8_t> arrays);

/// load_contact_model, then the model built from exactly the bytes that were verified: each
/// file of the directory is opened and read once.
CalResult<std::optional<ContactModel>> open_contact_model(const std::optional<std::filesystem::path>& model_dir);
/// As open_contact_model, but only the arrays (the weights file is verified, not parsed).
CalResult<std::optional<ContactArrays>> open_contact_arrays(const std::optional<std::filesystem::path>& model_dir);

}  // namespace tovi_tactile_calibrator
