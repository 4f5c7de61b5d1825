/*
 * Maps the bundle manifest structs to and from JSON through static field tables, and checks bundle
 * files against expected SHA-256 digests. Table rows tie a member's offset to a type descriptor,
 * and records are built from the leaves up to BundleManifest, which the write and read functions
 * pass to the codec. The digest half works separately: it opens a file, confirms that it is a
 * regular one and hashes it through the same descriptor. InvalidData errors blame the bundle's
 * content, while Internal errors mean that a file could not be read or hashed.
 */
#include "tovi_sdk/records/bundle_manifest.hpp"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/platform/sha256.hpp"
#include "tovi_core/codec/record_table.hpp"

namespace tovi_sdk::records::bundle {

namespace {
using namespace tovi_core::codec;

// The enum descriptors below receive just these texts and no enumerator values, so position ties a
// text to its enumerator. Reordering or inserting texts without the same change to the enum would
// give entries the wrong text.
constexpr std::string_view kStateTexts[] = {"present", "missing", "skipped"};
constexpr std::string_view kReasonTexts[] = {"param_missing",   "file_missing",         "not_sdk_managed",
                                             "incomplete_pair", "no_complete_run",      "invalid_bag_contract",
                                             "legacy_ik_ignored", "default_user_ik_disabled"};
const EnumDesc kStateEnum{"BundleEntryState", kStateTexts};
const EnumDesc kReasonEnum{"BundleEntryReason", kReasonTexts};
}  // namespace

const TypeDesc kStateDesc = enum_of<BundleEntryState>(kStateEnum);
const TypeDesc kReasonDesc = enum_of<BundleEntryReason>(kReasonEnum);
// The pointer parameter is unnamed and unused; it lets overload resolution pick a descriptor by
// type, so a null pointer of that type is enough.
const TypeDesc& tovi_type_desc(const BundleEntryState*) noexcept { return kStateDesc; }
const TypeDesc& tovi_type_desc(const BundleEntryReason*) noexcept { return kReasonDesc; }

namespace {
constexpr std::uint8_t kOpt = kOmitWhenAbsent;
constexpr TypeDesc kOptText = optional_of<std::string>(kStringDesc);
constexpr TypeDesc kOptReason = optional_of<BundleEntryReason>(kReasonDesc);
constexpr TypeDesc kOptF64 = optional_of<double>(kF64Desc);
constexpr TypeDesc kShape = array_of<std::uint16_t, 2>(kU16Desc);

// An offset carries no type, so the descriptor in a row has to agree with the member's real type;
// the compiler does not catch a mismatch. A .key is given where the JSON spelling differs from the
// member name, as with sdk_user_id and sdkUserId.
const FieldDesc kOwnerFields[] = {
    {.name = "sdk_user_id", .type = &kStringDesc, .offset = offsetof(OwnerMeta, sdk_user_id), .key = "sdkUserId"},
    {.name = "display_name", .type = &kStringDesc, .offset = offsetof(OwnerMeta, display_name), .key = "displayName"},
    {.name = "is_default", .type = &kBoolDesc, .offset = offsetof(OwnerMeta, is_default), .key = "isDefault"},
};
// Everything but state is optional, so an entry with no file can consist of a state and a reason
// alone.
const FieldDesc kHandModelFileFields[] = {
    {.name = "state", .type = &kStateDesc, .offset = offsetof(HandModelFileMeta, state), .flags = kEnumAsText},
    {.name = "reason", .type = &kOptReason, .offset = offsetof(HandModelFileMeta, reason), .flags = kOpt | kEnumAsText},
    {.name = "path", .type = &kOptText, .offset = offsetof(HandModelFileMeta, path), .flags = kOpt},
    {.name = "sha256", .type = &kOptText, .offset = offsetof(HandModelFileMeta, sha256), .flags = kOpt},
};
const FieldDesc kComponentFileFields[] = {
    {.name = "state", .type = &kStateDesc, .offset = offsetof(ComponentFileMeta, state), .flags = kEnumAsText},
    {.name = "reason", .type = &kOptReason, .offset = offsetof(ComponentFileMeta, reason), .flags = kOpt | kEnumAsText},
    {.name = "filename", .type = &kOptText, .offset = offsetof(ComponentFileMeta, filename), .flags = kOpt},
    {.name = "sha256", .type = &kOptText, .offset = offsetof(ComponentFileMeta, sha256), .flags = kOpt},
};
const FieldDesc kModelFields[] = {
    {.name = "state", .type = &kStateDesc, .offset = offsetof(ModelMeta, state), .flags = kEnumAsText},
    {.name = "reason", .type = &kOptReason, .offset = offsetof(ModelMeta, reason), .flags = kOpt | kEnumAsText},
    {.name = "safetensors_sha256", .type = &kOptText, .offset = offsetof(ModelMeta, safetensors_sha256),
     .key = "safetensorsSha256", .flags = kOpt},
    {.name = "npz_sha256", .type = &kOptText, .offset = offsetof(ModelMeta, npz_sha256), .key = "npzSha256", .flags = kOpt},
    {.name = "json_sha256", .type = &kOptText, .offset = offsetof(ModelMeta, json_sha256), .key = "jsonSha256",
     .flags = kOpt},
};
const FieldDesc kTactileParamsFields[] = {
    {.name = "sensitivity", .type = &kOptF64, .offset = offsetof(TactileParamsMeta, sensitivity), .flags = kOpt},
};
// Unlike reason and source_user_id, name lacks kOpt, so a run that is not present is still
// identified by its name.
const FieldDesc kRunFields[] = {
    {.name = "state", .type = &kStateDesc, .offset = offsetof(RunMeta, state), .flags = kEnumAsText},
    {.name = "reason", .type = &kOptReason, .offset = offsetof(RunMeta, reason), .flags = kOpt | kEnumAsText},
    {.name = "name", .type = &kStringDesc, .offset = offsetof(RunMeta, name)},
    {.name = "source_user_id", .type = &kOptText, .offset = offsetof(RunMeta, source_user_id), .key = "sourceUserId",
     .flags = kOpt},
};
const FieldDesc kBagFields[] = {
    {.name = "path", .type = &kStringDesc, .offset = offsetof(BagMeta, path)},
    {.name = "sha256", .type = &kStringDesc, .offset = offsetof(BagMeta, sha256)},
    {.name = "frames", .type = &kU32Desc, .offset = offsetof(BagMeta, frames)},
};
}  // namespace

// Leaf records come first because the tables below take the addresses of descriptors such as
// t_HandModelFileMeta and t_ModelMeta. Place a new record after those it contains and before those
// that contain it.
TOVI_RECORD(OwnerMeta, kOwnerFields)
TOVI_RECORD(HandModelFileMeta, kHandModelFileFields)
TOVI_RECORD(ComponentFileMeta, kComponentFileFields)
TOVI_RECORD(ModelMeta, kModelFields)
TOVI_RECORD(TactileParamsMeta, kTactileParamsFields)
TOVI_RECORD(RunMeta, kRunFields)
TOVI_RECORD(BagMeta, kBagFields)

namespace {
const FieldDesc kUserHandModelsFields[] = {
    {.name = "left", .type = &t_HandModelFileMeta, .offset = offsetof(UserHandModelsMeta, left)},
    {.name = "right", .type = &t_HandModelFileMeta, .offset = offsetof(UserHandModelsMeta, right)},
};
constexpr TypeDesc kProfiles = map_of<ComponentFileMeta>(t_ComponentFileMeta);
const FieldDesc kIkFields[] = {
    {.name = "active_profile", .type = &kOptText, .offset = offsetof(IkMeta, active_profile), .key = "activeProfile",
     .flags = kOpt},
    {.name = "custom_override_ignored", .type = &kBoolDesc, .offset = offsetof(IkMeta, custom_override_ignored),
     .key = "customOverrideIgnored"},
    {.name = "profiles", .type = &kProfiles, .offset = offsetof(IkMeta, profiles), .flags = kSortedMap},
};
constexpr TypeDesc kRuns = list_of<RunMeta>(t_RunMeta);
const FieldDesc kTactileFields[] = {
    {.name = "shape", .type = &kShape, .offset = offsetof(TactileMeta, shape)},
    {.name = "pixels", .type = &kU32Desc, .offset = offsetof(TactileMeta, pixels)},
    {.name = "model", .type = &t_ModelMeta, .offset = offsetof(TactileMeta, model)},
    {.name = "params", .type = &t_TactileParamsMeta, .offset = offsetof(TactileMeta, params)},
    {.name = "runs", .type = &kRuns, .offset = offsetof(TactileMeta, runs)},
};
}  // namespace

TOVI_RECORD(UserHandModelsMeta, kUserHandModelsFields)
TOVI_RECORD(IkMeta, kIkFields)
TOVI_RECORD(TactileMeta, kTactileFields)

namespace {
const FieldDesc kUserFields[] = {
    {.name = "hand_models", .type = &t_UserHandModelsMeta, .offset = offsetof(UserMeta, hand_models), .key = "handModels"},
};
constexpr TypeDesc kOptIk = optional_of<IkMeta>(t_IkMeta);
constexpr TypeDesc kBags = list_of<BagMeta>(t_BagMeta);
// A device may leave out ik, whereas tactile is required and reports an absent model through the
// state inside its ModelMeta.
const FieldDesc kDeviceFields[] = {
    {.name = "device_sn", .type = &kStringDesc, .offset = offsetof(DeviceManifest, device_sn), .key = "deviceSn"},
    {.name = "ik", .type = &kOptIk, .offset = offsetof(DeviceManifest, ik), .flags = kOpt},
    {.name = "tactile", .type = &t_TactileMeta, .offset = offsetof(DeviceManifest, tactile)},
    {.name = "bags", .type = &kBags, .offset = offsetof(DeviceManifest, bags)},
};
}  // namespace

TOVI_RECORD(UserMeta, kUserFields)
TOVI_RECORD(DeviceManifest, kDeviceFields)

namespace {
constexpr TypeDesc kOptUser = optional_of<UserMeta>(t_UserMeta);
constexpr TypeDesc kDevices = list_of<DeviceManifest>(t_DeviceManifest);
const FieldDesc kManifestFields[] = {
    {.name = "kind", .type = &kStringDesc, .offset = offsetof(BundleManifest, kind)},
    {.name = "manifest_version", .type = &kU32Desc, .offset = offsetof(BundleManifest, manifest_version),
     .key = "manifestVersion"},
    {.name = "created_at", .type = &kStringDesc, .offset = offsetof(BundleManifest, created_at), .key = "createdAt"},
    {.name = "owner", .type = &t_OwnerMeta, .offset = offsetof(BundleManifest, owner)},
    {.name = "user", .type = &kOptUser, .offset = offsetof(BundleManifest, user), .flags = kOpt},
    {.name = "devices", .type = &kDevices, .offset = offsetof(BundleManifest, devices)},
};
}  // namespace

TOVI_RECORD(BundleManifest, kManifestFields)

std::string write_bundle_manifest(const BundleManifest& m) { return to_json_pretty(m); }

// Success means that the text decoded into the record. Neither kind nor manifest_version is
// compared with anything here, and no listed file is opened; those steps are up to the caller.
tovi_core::Result<BundleManifest, JsonError> read_bundle_manifest(std::string_view text) {
  return from_json<BundleManifest>(text);
}

// ---- digest check --------------------------------------------------------------------------

std::string BundleCheckError::display() const {
  return (kind == BundleErrorKind::InvalidData ? "Invalid data: " : "Internal error: ") + message;
}

namespace {

// Closes the descriptor at scope end, early returns included, so hash_fd merely borrows it.
struct Fd {
  int fd = -1;
  int err = 0;  // the open failure's errno value when fd == -1
  ~Fd() { tovi_core::platform::UniqueFd{fd}.reset(); }
};

BundleCheckError read_error(const std::filesystem::path& path, int err) {
  return BundleCheckError{BundleErrorKind::Internal,
                          fmt::format("failed to read {}: {}", path.string(),
                                      tovi_core::platform::IoError::from_errno(err).to_string())};
}

BundleCheckError missing(const std::filesystem::path& path, std::string_view label) {
  return BundleCheckError{BundleErrorKind::InvalidData, fmt::format("bundle missing {}: {}", label, path.string())};
}

// Opens without following a final symbolic link and without blocking on a FIFO. Returns the
// descriptor, -1 with `err` for an open failure, or -2 when what was opened is not a regular file.
int open_regular(const std::filesystem::path& path, int& err) {
  namespace platform = tovi_core::platform;
  // With kNoFollow a final symbolic link fails with ELOOP, a code that check_bundle_entry_digest
  // counts as missing.
  auto fd = platform::open_file(path, platform::kRead | platform::kNoFollow | platform::kNonBlocking);
  if (!fd) {
    // A failure without a code becomes EIO, because errno 0 would read as success in the message.
    err = fd.error().code != 0 ? fd.error().code : EIO;
    return -1;
  }
  // The type is checked on the open descriptor and not on the path, so the file tested is the file
  // hashed even if the path is replaced meanwhile. A failed lookup also gives -2, and err stays
  // untouched.
  auto st = platform::file_info(fd->get());
  if (!st || !st->is_regular()) return -2;
  // Ownership passes to the caller, which must close the descriptor.
  return fd->release();
}

// Reads from the current position to end of file, so fd should be freshly opened. If reads come
// back full, a 150,000-byte file is hashed in pieces of 65,536, 65,536 and 18,928 bytes, then a
// read of 0 ends the loop. An empty file yields the digest of empty input.
tovi_core::Result<std::string, BundleCheckError> hash_fd(int fd, const std::filesystem::path& path) {
  // A std::system_error from hashing turns into an Internal result; other exceptions, such as
  // std::bad_alloc from the buffer, propagate.
  try {
    tovi_core::platform::Sha256 md;
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[64 * 1024]);
    for (;;) {
      auto n = tovi_core::platform::read_some(fd, std::as_writable_bytes(std::span(buf.get(), 64 * 1024)));
      if (!n) return tovi_core::make_err(read_error(path, n.error().code != 0 ? n.error().code : EIO));
      if (*n == 0) break;
      // A read may return less than was asked for and the buffer starts uninitialised, so only the
      // first *n bytes count.
      md.update(std::span<const std::uint8_t>(buf.get(), *n));
    }
    return tovi_core::platform::to_hex(md.finish());
  } catch (const std::system_error&) {
    return tovi_core::make_err(BundleCheckError{BundleErrorKind::Internal,
                                                fmt::format("failed to read {}: sha256 unavailable", path.string())});
  }
}

}  // namespace

// An absent file is an Internal error here, whereas check_bundle_entry_digest reports it as
// InvalidData.
tovi_core::Result<std::string, BundleCheckError> file_sha256_hex(const std::filesystem::path& path) {
  Fd f;
  f.fd = open_regular(path, f.err);
  // Test -2 before the general negative check: it leaves f.err at 0, so EINVAL supplies the code
  // for the message.
  if (f.fd == -2) return tovi_core::make_err(read_error(path, EINVAL));
  if (f.fd < 0) return tovi_core::make_err(read_error(path, f.err));
  return hash_fd(f.fd, path);
}

tovi_core::Result<void, BundleCheckError> check_bundle_entry_digest(const std::filesystem::path& path,
                                                                   std::string_view expected, std::string_view label) {
  // 1. A regular file, examined without following links: anything else counts as missing.
  const auto st = tovi_core::platform::path_info(path);
  if (!st || !st->is_regular()) return tovi_core::make_err(missing(path, label));
  // 2. Hash it as it is read. A file swapped for a link or a non-regular file since the
  // look above still counts as missing; other open and read failures are read errors.
  Fd f;
  f.fd = open_regular(path, f.err);
  // ELOOP means a link now sits at the path, ENOENT that the file has gone, and ENOTDIR that a
  // parent is no longer a directory. Another code, such as EACCES, goes on to the read error below
  // and is reported as Internal.
  if (f.fd == -2 || (f.fd == -1 && (f.err == ELOOP || f.err == ENOENT || f.err == ENOTDIR))) {
    return tovi_core::make_err(missing(path, label));
  }
  if (f.fd < 0) return tovi_core::make_err(read_error(path, f.err));
  auto digest = hash_fd(f.fd, path);
  if (!digest) return tovi_core::make_err(std::move(digest.error()));
  // 3. Byte-for-byte comparison: no case folding, no trimming.
  if (*digest != expected) {
    // The message puts the computed digest first and the expected one second.
    return tovi_core::make_err(BundleCheckError{
        BundleErrorKind::InvalidData, fmt::format("{} sha256 mismatch: {} != {}", label, *digest, expected)});
  }
  return {};
}

}  // namespace tovi_sdk::records::bundle
