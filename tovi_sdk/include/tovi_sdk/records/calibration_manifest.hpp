/*
 * Holds one calibration run as a tree of plain value structs that a table-driven writer turns into
 * JSON text. CalibrationManifest is the root and owns the other records by value, so a copy shares
 * nothing with its source. The caller fills the tree, then passes it to
 * write_calibration_manifest, which takes it by const reference. The tovi_type_desc overloads link
 * each type to the field table that the codec walks.
 */
#pragma once
// The run manifest "manifest.json" of a recorded hand-calibration run (written only).
//
//   std::string text = write_calibration_manifest(m);  // indented JSON, table order

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovi_core/codec/type_desc.hpp"

namespace tovi_sdk::records::calibration {

// The one-byte underlying type matters because an enum's descriptor records its size and treats
// the value as an unsigned integer.
enum class CalibrationRunSource : std::uint8_t { ToviCli = 0, ToviStudio = 1, ToviSdk = 2 };
enum class CalibrationRunStatus : std::uint8_t { Recording = 0, Success = 1, Cancelled = 2, Failed = 3, Partial = 4 };

// Separate from the bundle records' struct of the same name; only the namespace keeps the two
// apart.
struct DeviceManifest {
  std::string type;
  std::string sn;
  std::string handedness;
  bool operator==(const DeviceManifest&) const = default;
};

struct VersionManifest {
  std::string sdk;
  std::string caliber;
  bool operator==(const VersionManifest&) const = default;
};

struct PrivacyManifest {
  // Starts false, so a manifest says its data is redacted only when the caller sets this.
  bool redacted = false;
  std::string data_class;
  bool operator==(const PrivacyManifest&) const = default;
};

struct FullRecordingManifest {
  std::string file;
  std::vector<std::string> topics;
  bool complete = false;
  bool operator==(const FullRecordingManifest&) const = default;
};

struct StepManifest {
  std::uint64_t index = 0;
  std::string pose_name;
  std::string started_at;
  // Not optional, unlike the run's own ended_at: a step without an end time holds an empty string.
  std::string ended_at;
  std::string file;
  std::uint32_t attempts = 0;
  std::uint64_t discarded_frames = 0;
  std::uint64_t effective_frames = 0;
  bool complete = false;
  bool operator==(const StepManifest&) const = default;
};

struct CalibrationOutputManifest {
  std::string urdf_sha256;
  bool operator==(const CalibrationOutputManifest&) const = default;
};

struct CalibrationManifest {
  std::uint32_t schema_version = 2;
  std::string calibration_type;
  std::string run_id;
  CalibrationRunSource source = CalibrationRunSource::ToviSdk;
  // A default-built manifest describes a run still in progress: status Recording and no ended_at.
  CalibrationRunStatus status = CalibrationRunStatus::Recording;
  std::string started_at;
  std::optional<std::string> ended_at;  // left out when absent
  std::string sdk_user_id;
  DeviceManifest device;
  VersionManifest versions;
  PrivacyManifest privacy;
  FullRecordingManifest full_recording;
  std::vector<StepManifest> steps;
  std::optional<CalibrationOutputManifest> calibration_output;  // left out when absent
  std::vector<std::string> warnings;
  bool operator==(const CalibrationManifest&) const = default;
};

// The pointer only selects the overload by its type. A member added to a struct also needs an
// entry in that type's field table to be written.
const tovi_core::codec::TypeDesc& tovi_type_desc(const CalibrationRunSource*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const CalibrationRunStatus*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const DeviceManifest*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const VersionManifest*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const PrivacyManifest*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const FullRecordingManifest*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const StepManifest*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const CalibrationOutputManifest*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const CalibrationManifest*) noexcept;

/// The indented JSON text (two spaces per level), without a final line feed.
std::string write_calibration_manifest(const CalibrationManifest& m);

}  // namespace tovi_sdk::records::calibration
