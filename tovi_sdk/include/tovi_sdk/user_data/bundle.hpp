#pragma once
// User-data bundles: one ZIP with "manifest.json", the user's hand models and, per glove, the
// tactile contact model, the sensitivity parameter and the newest complete calibration run.
//
//   UserOps ops;
//   auto sum = run_user_data_export(ops, user_id, "/tmp/user_data.zip");
//   auto pre = preview_user_data_archive("/tmp/user_data.zip");       // nothing installed
//   auto imp = run_user_data_import(ops, "/tmp/user_data.zip");
//
// Reading is staged: the archive is extracted into a private directory (regular files only,
// at most 64 MiB per member and 2 GiB in all), every checksum and contract is checked, and
// only then is anything installed. The staging directory is removed whatever the outcome.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_sdk/records/bundle_manifest.hpp"
#include "tovi_sdk/users/layout.hpp"
#include "tovi_sdk/error.hpp"
#include "tovi_sdk/users/user_ops.hpp"

#include "tovi_tactile_calibrator/bag.hpp"
#include "tovi_tactile_calibrator/loader.hpp"

namespace tovi_sdk::user_data {

namespace fs = std::filesystem;
using records::bundle::BundleEntryReason;
using records::bundle::BundleEntryState;
using records::bundle::BundleManifest;

inline constexpr std::uint64_t kMaxMemberBytes = 64ull * 1024 * 1024;        // 67,108,864
inline constexpr std::uint64_t kMaxTotalBytes = 2ull * 1024 * 1024 * 1024;  // 2,147,483,648
/// Most entries a bundle may hold: each costs a staging inode and a pass of the checks, and our
/// own bundles hold a few dozen.
inline constexpr std::size_t kMaxBundleEntries = 65536;
/// Longest name an error text quotes: a hostile 64 KiB member name is not repeated whole.
inline constexpr std::size_t kMaxNameInMessage = 256;
/// Longest tactile run name an import installs: the run is first written to a directory named
/// ".<run>.partial.<32 hex digits>" beside its final place, and that name must keep the 255
/// bytes a file name may hold.
inline constexpr std::size_t kMaxRunNameBytes = 255 - 42;
inline constexpr std::uint32_t kManifestVersion = 3;
inline constexpr std::uint16_t kTactileRows = 24, kTactileCols = 31;
inline constexpr std::uint32_t kTactilePixels = 744, kJointCount = 20;
inline constexpr std::string_view kBagSchema = "ravovuvi_zi";

struct BundleComponentReport {
  std::string component;  // "hand_model.left", "tactile.model", "tactile.params", "tactile.run", ...
  std::optional<std::string> device_sn;
  std::optional<std::string> detail;
  BundleEntryState state = BundleEntryState::Present;
  std::optional<BundleEntryReason> reason;
  friend bool operator==(const BundleComponentReport&, const BundleComponentReport&) = default;
};

struct ExportSummary {
  std::string path;
  std::string user_id;
  std::string display_name;
  std::vector<std::string> device_sns;
  std::vector<BundleComponentReport> items;
};

struct PreviewSummary {
  std::string owner_user_id;
  std::string owner_display_name;
  std::vector<std::string> device_sns;
  std::string created_at;
  std::vector<BundleComponentReport> items;
};

struct ImportSummary {
  std::string user_id;
  std::string display_name;
  std::vector<std::string> device_sns;
  std::string imported_at;
  std::vector<BundleComponentReport> items;
};

struct StagedBundle {
  BundleManifest manifest;
  fs::path staging;
};

// ---- rules shared by export, checks and import ----------------------------------------------

/// `name` as error texts quote it: at most kMaxNameInMessage bytes, cut at a character
/// boundary and ended by "…" when longer.
std::string message_name(std::string_view name);
/// InvalidData "unsafe path segment: {}".
SdkResult<void> check_safe_path_segment(std::string_view text);
/// A tactile run name as an import installs it: a safe path segment of at most kMaxRunNameBytes;
/// InvalidData "unsafe path segment: {}" or "tactile run name is {n} bytes, more than the 213 an
/// imported run may hold: {name}".
SdkResult<void> check_run_name(std::string_view run_name);
/// The ordinary components of a member name ('/' and '\' separate, "." dropped); a root, a
/// drive or a ".." gives InvalidData "unsafe zip entry: {}". May be empty.
SdkResult<std::vector<std::string>> safe_member_path(std::string_view name);
/// Complete: name starts "run_", does not end ".partial", and for k = 1..4 some file name
/// starts "step<k>_" and ends ".bag".
bool is_complete_run(std::string_view run_name, const std::vector<std::string>& file_names);

/// The fields of a CalibrationBag that the bag contract reads.
struct BagSummary {
  std::string schema;
  std::uint32_t frames = 0;
  std::uint16_t rows = 0, cols = 0;
  std::uint64_t t_len = 0, qpos_len = 0, pressure_len = 0;
};
/// Decodes a bag (the postcard record) and sums up what the bag contract reads.
tovi_core::Result<BagSummary, std::string> decode_bag_summary(std::span<const std::uint8_t> bytes);
/// The bag contract; its frame count, or the contract's failure text ("bag schema {} != {}" ...).
tovi_core::Result<std::uint32_t, std::string> check_bag_contract(std::span<const std::uint8_t> bytes);
/// Fills `out` with at least `min_len` bytes of a bag starting at `offset` (more is welcome);
/// false when they cannot be read.
using BagFetch = std::function<bool(std::uint64_t offset, std::size_t min_len, std::vector<std::uint8_t>& out)>;
/// The bag contract of a bag of `size` bytes read through `fetch`, which is asked only for the
/// header and the series' lengths; "bag read failed" when `fetch` fails.
tovi_core::Result<std::uint32_t, std::string> check_bag_contract(std::uint64_t size, const BagFetch& fetch);

/// A recorded tactile calibration bag (the record of the tactile calibrator's bag files).
using CalibrationBag = tovi_tactile_calibrator::CalibrationBag;
std::vector<std::uint8_t> encode_calibration_bag(const CalibrationBag& bag);

// ---- tactile contact-model services -----------------------------------------------------------

/// What the bundle code needs of the tactile contact-model library. The defaults are the
/// tactile calibrator's own read_contact_info, verify_contact_manifest and (all-or-nothing)
/// publish_contact_model; tests replace single members with set_contact_model_services().
/// Errors carry the library error's display text.
struct ContactModelServices {
  using Verify = tovi_tactile_calibrator::ManifestCheck;
  /// nullopt: no contact.json in the directory.
  std::function<tovi_core::Result<std::optional<tovi_tactile_calibrator::ContactInfo>, std::string>(
      const fs::path& model_dir)>
      read_contact_info;
  std::function<tovi_core::Result<Verify, std::string>(const tovi_tactile_calibrator::ContactInfo& info,
                                                        const fs::path& model_dir)>
      verify_contact_manifest;
  std::function<tovi_core::Result<void, std::string>(const users::TactileModelPaths& paths,
                                                      std::span<const std::uint8_t> weights,
                                                      std::span<const std::uint8_t> calibration)>
      publish_contact_model;
};
/// Members left empty take the defaults.
void set_contact_model_services(ContactModelServices services);
ContactModelServices contact_model_services();

// ---- export -----------------------------------------------------------------------------------

struct BundleFileEntry {
  std::string member;
  fs::path source;
};
struct BundleBagEntry {
  std::string member;
  fs::path source;
  std::string sha256;
  std::uint32_t frames = 0;
};
struct BundleExport {
  BundleManifest manifest;
  std::vector<BundleComponentReport> items;
  std::vector<BundleFileEntry> files;
  std::vector<BundleBagEntry> bags;
};

SdkResult<BundleExport> export_user_data(const users::UserInfo& user);
SdkResult<ExportSummary> write_user_data_archive(users::UserOps& ops, std::string_view user_id,
                                                 std::string_view output_path);
/// Under the SDK user operation lock.
SdkResult<ExportSummary> run_user_data_export(users::UserOps& ops, std::string_view user_id,
                                              std::string_view output_path);

// ---- checks and preview -----------------------------------------------------------------------

/// `<tmp>/tovi-user-data-<pid>-<token>` (0700); Internal "failed to create staging dir {}: {}".
SdkResult<fs::path> create_staging_dir();
void remove_staging_dir(const fs::path& staging);
SdkResult<StagedBundle> import_user_data(std::string_view archive_path, const fs::path& staging);
SdkResult<void> preflight_staged_bundle(const BundleManifest& manifest, const fs::path& staging);
/// The staged bag paths of one present run, checked against the run rules.
SdkResult<std::vector<fs::path>> collect_run_bags(const records::bundle::DeviceManifest& device,
                                                  const fs::path& staging, std::string_view run_name);
SdkResult<PreviewSummary> preview_user_data_archive(std::string_view archive_path);

// ---- import -----------------------------------------------------------------------------------

SdkResult<ImportSummary> import_user_data_archive(users::UserOps& ops, std::string_view archive_path);
/// Under the SDK user operation lock.
SdkResult<ImportSummary> run_user_data_import(users::UserOps& ops, std::string_view archive_path);

/// Told after the import wrote a user's hand model (the subscription hub marks the user's
/// hand URDF as updated through it).
void set_hand_model_updated_hook(std::function<void(const std::string& user_id, users::HandSide side)> hook);
void notify_hand_model_updated(const std::string& user_id, users::HandSide side);

/// The SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace tovi_sdk::user_data
