/*
 * Turns a CalibrationManifest into indented JSON by describing its memory layout in tables instead
 * of writing keys by hand. A field row joins an output key, a type descriptor and a byte offset,
 * and TOVI_RECORD ties a table to its struct. The tables are built from the bottom up: enums and
 * small records come first, then the list and optional wrappers around them, then the manifest
 * whose rows point at all of these. write_calibration_manifest hands the struct to to_json_pretty,
 * and only the writing direction is offered here.
 */
#include "tovi_sdk/records/calibration_manifest.hpp"

#include <cstddef>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/record_table.hpp"

namespace tovi_sdk::records::calibration {

namespace {
using namespace tovi_core::codec;

// The texts stand without enumerator values, so an entry's place in the array is all that can tie
// it to CalibrationRunSource. Keep the order in step with the enum and add a text when an
// enumerator is added; the status texts below follow the same rule.
constexpr std::string_view kSourceTexts[] = {"tovi_cli", "tovi_studio", "tovi_sdk"};
constexpr std::string_view kStatusTexts[] = {"recording", "success", "cancelled", "failed", "partial"};
const EnumDesc kSourceEnum{"CalibrationRunSource", kSourceTexts};
const EnumDesc kStatusEnum{"CalibrationRunStatus", kStatusTexts};
// The template argument names the element's C++ type and the call passes its descriptor. The two
// must agree, here std::string with kStringDesc.
constexpr TypeDesc kVecText = list_of<std::string>(kStringDesc);
constexpr TypeDesc kOptText = optional_of<std::string>(kStringDesc);
}  // namespace

const TypeDesc kSourceDesc = enum_of<CalibrationRunSource>(kSourceEnum);
const TypeDesc kStatusDesc = enum_of<CalibrationRunStatus>(kStatusEnum);
// The pointer parameter has no name and is not read: its type alone selects the overload for the
// enum.
const TypeDesc& tovi_type_desc(const CalibrationRunSource*) noexcept { return kSourceDesc; }
const TypeDesc& tovi_type_desc(const CalibrationRunStatus*) noexcept { return kStatusDesc; }

namespace {
// The name is the key in the output and need not follow the member's name, so renaming a member
// leaves the JSON unchanged as long as the string stays. Type and offset must describe the same
// member, because the row stores only a plain byte offset and cannot show a mismatch.
const FieldDesc kDeviceFields[] = {
    {.name = "type", .type = &kStringDesc, .offset = offsetof(DeviceManifest, type)},
    {.name = "sn", .type = &kStringDesc, .offset = offsetof(DeviceManifest, sn)},
    {.name = "handedness", .type = &kStringDesc, .offset = offsetof(DeviceManifest, handedness)},
};
const FieldDesc kVersionFields[] = {
    {.name = "sdk", .type = &kStringDesc, .offset = offsetof(VersionManifest, sdk)},
    {.name = "caliber", .type = &kStringDesc, .offset = offsetof(VersionManifest, caliber)},
};
const FieldDesc kPrivacyFields[] = {
    {.name = "redacted", .type = &kBoolDesc, .offset = offsetof(PrivacyManifest, redacted)},
    {.name = "data_class", .type = &kStringDesc, .offset = offsetof(PrivacyManifest, data_class)},
};
const FieldDesc kFullRecordingFields[] = {
    {.name = "file", .type = &kStringDesc, .offset = offsetof(FullRecordingManifest, file)},
    {.name = "topics", .type = &kVecText, .offset = offsetof(FullRecordingManifest, topics)},
    {.name = "complete", .type = &kBoolDesc, .offset = offsetof(FullRecordingManifest, complete)},
};
// attempts uses the 32-bit descriptor while index and both frame counters use the 64-bit one, so
// changing a member's width means changing its row too.
const FieldDesc kStepFields[] = {
    {.name = "index", .type = &kU64Desc, .offset = offsetof(StepManifest, index)},
    {.name = "pose_name", .type = &kStringDesc, .offset = offsetof(StepManifest, pose_name)},
    {.name = "started_at", .type = &kStringDesc, .offset = offsetof(StepManifest, started_at)},
    {.name = "ended_at", .type = &kStringDesc, .offset = offsetof(StepManifest, ended_at)},
    {.name = "file", .type = &kStringDesc, .offset = offsetof(StepManifest, file)},
    {.name = "attempts", .type = &kU32Desc, .offset = offsetof(StepManifest, attempts)},
    {.name = "discarded_frames", .type = &kU64Desc, .offset = offsetof(StepManifest, discarded_frames)},
    {.name = "effective_frames", .type = &kU64Desc, .offset = offsetof(StepManifest, effective_frames)},
    {.name = "complete", .type = &kBoolDesc, .offset = offsetof(StepManifest, complete)},
};
const FieldDesc kOutputFields[] = {
    {.name = "urdf_sha256", .type = &kStringDesc, .offset = offsetof(CalibrationOutputManifest, urdf_sha256)},
};
}  // namespace

TOVI_RECORD(DeviceManifest, kDeviceFields)
TOVI_RECORD(VersionManifest, kVersionFields)
TOVI_RECORD(PrivacyManifest, kPrivacyFields)
TOVI_RECORD(FullRecordingManifest, kFullRecordingFields)
TOVI_RECORD(StepManifest, kStepFields)
TOVI_RECORD(CalibrationOutputManifest, kOutputFields)

namespace {
// Entries of steps take their shape from the StepManifest rows, so a key added there appears in
// each step of the manifest.
constexpr TypeDesc kSteps = list_of<StepManifest>(t_StepManifest);
constexpr TypeDesc kOptOutput = optional_of<CalibrationOutputManifest>(t_CalibrationOutputManifest);
// Both enum rows carry kEnumAsText so that the texts above are used rather than numbers. ended_at
// and calibration_output pair an optional descriptor with kOmitWhenAbsent, which lets a run that
// is still recording be written without them; started_at is a plain string and has no absent
// state.
const FieldDesc kManifestFields[] = {
    {.name = "schema_version", .type = &kU32Desc, .offset = offsetof(CalibrationManifest, schema_version)},
    {.name = "calibration_type", .type = &kStringDesc, .offset = offsetof(CalibrationManifest, calibration_type)},
    {.name = "run_id", .type = &kStringDesc, .offset = offsetof(CalibrationManifest, run_id)},
    {.name = "source", .type = &kSourceDesc, .offset = offsetof(CalibrationManifest, source), .flags = kEnumAsText},
    {.name = "status", .type = &kStatusDesc, .offset = offsetof(CalibrationManifest, status), .flags = kEnumAsText},
    {.name = "started_at", .type = &kStringDesc, .offset = offsetof(CalibrationManifest, started_at)},
    {.name = "ended_at", .type = &kOptText, .offset = offsetof(CalibrationManifest, ended_at), .flags = kOmitWhenAbsent},
    {.name = "sdk_user_id", .type = &kStringDesc, .offset = offsetof(CalibrationManifest, sdk_user_id)},
    {.name = "device", .type = &t_DeviceManifest, .offset = offsetof(CalibrationManifest, device)},
    {.name = "versions", .type = &t_VersionManifest, .offset = offsetof(CalibrationManifest, versions)},
    {.name = "privacy", .type = &t_PrivacyManifest, .offset = offsetof(CalibrationManifest, privacy)},
    {.name = "full_recording", .type = &t_FullRecordingManifest, .offset = offsetof(CalibrationManifest, full_recording)},
    {.name = "steps", .type = &kSteps, .offset = offsetof(CalibrationManifest, steps)},
    {.name = "calibration_output", .type = &kOptOutput, .offset = offsetof(CalibrationManifest, calibration_output),
     .flags = kOmitWhenAbsent},
    {.name = "warnings", .type = &kVecText, .offset = offsetof(CalibrationManifest, warnings)},
};
}  // namespace

TOVI_RECORD(CalibrationManifest, kManifestFields)

std::string write_calibration_manifest(const CalibrationManifest& m) { return to_json_pretty(m); }

}  // namespace tovi_sdk::records::calibration
