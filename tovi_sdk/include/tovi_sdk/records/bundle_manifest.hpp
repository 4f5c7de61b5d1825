#pragma once
// The user-data bundle's "manifest.json" (camelCase keys) and the digest check of files
// unpacked from a bundle.
//
//   std::string text = write_bundle_manifest(m);          // indented JSON, table order
//   auto m = read_bundle_manifest(text);                  // Result<BundleManifest, JsonError>
//   auto ok = check_bundle_entry_digest(path, sha, "contact.npz");

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/result.hpp"

namespace tovi_sdk::records::bundle {

enum class BundleEntryState : std::uint8_t { Present = 0, Missing = 1, Skipped = 2 };
enum class BundleEntryReason : std::uint8_t {
  ParamMissing = 0,
  FileMissing = 1,
  NotSdkManaged = 2,
  IncompletePair = 3,
  NoCompleteRun = 4,
  InvalidBagContract = 5,
  LegacyIkIgnored = 6,
  DefaultUserIkDisabled = 7,
};

struct OwnerMeta {
  std::string sdk_user_id;   // "sdkUserId"
  std::string display_name;  // "displayName"
  bool is_default = false;   // "isDefault"
  bool operator==(const OwnerMeta&) const = default;
};

struct HandModelFileMeta {
  BundleEntryState state = BundleEntryState::Present;
  std::optional<BundleEntryReason> reason;
  std::optional<std::string> path;
  std::optional<std::string> sha256;
  bool operator==(const HandModelFileMeta&) const = default;
};

struct UserHandModelsMeta {
  HandModelFileMeta left;
  HandModelFileMeta right;
  bool operator==(const UserHandModelsMeta&) const = default;
};

struct UserMeta {
  UserHandModelsMeta hand_models;  // "handModels"
  bool operator==(const UserMeta&) const = default;
};

struct ComponentFileMeta {
  BundleEntryState state = BundleEntryState::Present;
  std::optional<BundleEntryReason> reason;
  std::optional<std::string> filename;
  std::optional<std::string> sha256;
  bool operator==(const ComponentFileMeta&) const = default;
};

struct IkMeta {
  std::optional<std::string> active_profile;           // "activeProfile"
  bool custom_override_ignored = false;                // "customOverrideIgnored"
  std::map<std::string, ComponentFileMeta> profiles;   // written in byte order of the name
  bool operator==(const IkMeta&) const = default;
};

struct ModelMeta {
  BundleEntryState state = BundleEntryState::Present;
  std::optional<BundleEntryReason> reason;
  std::optional<std::string> safetensors_sha256;  // "safetensorsSha256"
  std::optional<std::string> npz_sha256;          // "npzSha256"
  std::optional<std::string> json_sha256;         // "jsonSha256"
  bool operator==(const ModelMeta&) const = default;
};

struct TactileParamsMeta {
  std::optional<double> sensitivity;
  bool operator==(const TactileParamsMeta&) const = default;
};

struct RunMeta {
  BundleEntryState state = BundleEntryState::Present;
  std::optional<BundleEntryReason> reason;
  std::string name;
  std::optional<std::string> source_user_id;  // "sourceUserId"
  bool operator==(const RunMeta&) const = default;
};

struct TactileMeta {
  std::array<std::uint16_t, 2> shape{};
  std::uint32_t pixels = 0;
  ModelMeta model;
  TactileParamsMeta params;
  std::vector<RunMeta> runs;
  bool operator==(const TactileMeta&) const = default;
};

struct BagMeta {
  std::string path;
  std::string sha256;
  std::uint32_t frames = 0;
  bool operator==(const BagMeta&) const = default;
};

struct DeviceManifest {
  std::string device_sn;  // "deviceSn"
  std::optional<IkMeta> ik;
  TactileMeta tactile;
  std::vector<BagMeta> bags;
  bool operator==(const DeviceManifest&) const = default;
};

struct BundleManifest {
  std::string kind;
  std::uint32_t manifest_version = 0;  // "manifestVersion"
  std::string created_at;              // "createdAt"
  OwnerMeta owner;
  std::optional<UserMeta> user;
  std::vector<DeviceManifest> devices;
  bool operator==(const BundleManifest&) const = default;
};

#define TOVI_BUNDLE_DESC(T) const tovi_core::codec::TypeDesc& tovi_type_desc(const T*) noexcept;
TOVI_BUNDLE_DESC(BundleEntryState)
TOVI_BUNDLE_DESC(BundleEntryReason)
TOVI_BUNDLE_DESC(OwnerMeta)
TOVI_BUNDLE_DESC(HandModelFileMeta)
TOVI_BUNDLE_DESC(UserHandModelsMeta)
TOVI_BUNDLE_DESC(UserMeta)
TOVI_BUNDLE_DESC(ComponentFileMeta)
TOVI_BUNDLE_DESC(IkMeta)
TOVI_BUNDLE_DESC(ModelMeta)
TOVI_BUNDLE_DESC(TactileParamsMeta)
TOVI_BUNDLE_DESC(RunMeta)
TOVI_BUNDLE_DESC(TactileMeta)
TOVI_BUNDLE_DESC(BagMeta)
TOVI_BUNDLE_DESC(DeviceManifest)
TOVI_BUNDLE_DESC(BundleManifest)
#undef TOVI_BUNDLE_DESC

std::string write_bundle_manifest(const BundleManifest& m);
tovi_core::Result<BundleManifest, tovi_core::codec::JsonError> read_bundle_manifest(std::string_view text);

/// The SDK error kinds the digest check gives (they map onto SdkError's kinds of the same names).
enum class BundleErrorKind : std::uint8_t { InvalidData, Internal };

struct BundleCheckError {
  BundleErrorKind kind;
  std::string message;  // "bundle missing {label}: {path}", "failed to read {path}: {os error}",
                        // "{label} sha256 mismatch: {computed} != {expected}"
  /// The SdkError display text: "Invalid data: {}" or "Internal error: {}".
  std::string display() const;
  friend bool operator==(const BundleCheckError&, const BundleCheckError&) = default;
};

/// Checks that `path` names a regular file (a symbolic link counts as missing: it is never
/// followed) whose SHA-256, as 64 lower-case hex digits, equals `expected` byte for byte.
/// The file is hashed as it is read, in chunks; nothing on disk changes.
tovi_core::Result<void, BundleCheckError> check_bundle_entry_digest(const std::filesystem::path& path,
                                                                   std::string_view expected, std::string_view label);

/// The SHA-256 of a file as 64 lower-case hex digits, read in chunks without following a
/// final symbolic link; errors are "failed to read {path}: {os error}" (Internal).
tovi_core::Result<std::string, BundleCheckError> file_sha256_hex(const std::filesystem::path& path);

}  // namespace tovi_sdk::records::bundle
