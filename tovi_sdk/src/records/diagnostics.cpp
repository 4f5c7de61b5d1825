/*
 * Describes the diagnostics records to the codec and converts the escalation record to and from
 * JSON. The descriptors nest: codes and values form a component, components form a Diagnostics
 * snapshot, and SeenCode entries form an EscalationRecord. Each layer is registered with
 * TOVI_RECORD before the list wrapper and table of the next layer refer to it. Diagnostics is only
 * described here, while EscalationRecord also gets a write and a read function that work from the
 * same table.
 */
#include "tovi_sdk/records/diagnostics.hpp"

#include <cstddef>

#include "tovi_core/codec/record_table.hpp"

namespace tovi_sdk::records::diagnostics {

namespace {
using namespace tovi_core::codec;

// As these arrays hold texts alone, position is what links each one to its enumerator. Inserting a
// text in the middle, for example between "ok" and "warn", would shift the meaning of all the
// later ones unless the enum changes in the same way.
constexpr std::string_view kAudienceTexts[] = {"user", "internal", "test"};
constexpr std::string_view kLevelTexts[] = {"ok", "warn", "stale", "error"};
constexpr std::string_view kStateTexts[] = {"online", "confirming", "offline", "not_installed", "unknown"};
const EnumDesc kAudienceEnum{"Audience", kAudienceTexts};
const EnumDesc kLevelEnum{"Level", kLevelTexts};
const EnumDesc kStateEnum{"ComponentState", kStateTexts};
// These wrap numbers that may have no value, so that a missing reading stays distinct from a real
// 0.
constexpr TypeDesc kOptF64 = optional_of<double>(kF64Desc);
constexpr TypeDesc kOptU64 = optional_of<std::uint64_t>(kU64Desc);
constexpr TypeDesc kOptU32 = optional_of<std::uint32_t>(kU32Desc);
}  // namespace

const TypeDesc kAudienceDesc = enum_of<Audience>(kAudienceEnum);
const TypeDesc kLevelDesc = enum_of<Level>(kLevelEnum);
const TypeDesc kStateDesc = enum_of<ComponentState>(kStateEnum);
// Overloads chosen by pointer type let generic code find an enum's descriptor without having a
// value of that enum; the argument itself is not used.
const TypeDesc& tovi_type_desc(const Audience*) noexcept { return kAudienceDesc; }
const TypeDesc& tovi_type_desc(const Level*) noexcept { return kLevelDesc; }
const TypeDesc& tovi_type_desc(const ComponentState*) noexcept { return kStateDesc; }

namespace {
// display_level is free text and grade an 8-bit number, so neither is bound to the Level enum or
// its texts. Only audience goes through an enum descriptor here.
const FieldDesc kDiagCodeFields[] = {
    {.name = "code", .type = &kU16Desc, .offset = offsetof(DiagCode, code)},
    {.name = "full_code", .type = &kStringDesc, .offset = offsetof(DiagCode, full_code)},
    {.name = "name", .type = &kStringDesc, .offset = offsetof(DiagCode, name)},
    {.name = "active", .type = &kBoolDesc, .offset = offsetof(DiagCode, active)},
    {.name = "display_level", .type = &kStringDesc, .offset = offsetof(DiagCode, display_level)},
    {.name = "grade", .type = &kU8Desc, .offset = offsetof(DiagCode, grade)},
    {.name = "escalated", .type = &kBoolDesc, .offset = offsetof(DiagCode, escalated)},
    {.name = "audience", .type = &kAudienceDesc, .offset = offsetof(DiagCode, audience), .flags = kEnumAsText},
};
// value is optional but its row has no kOmitWhenAbsent flag, so the table does not ask for the key
// to be left out when there is no reading.
const FieldDesc kDiagValueFields[] = {
    {.name = "name", .type = &kStringDesc, .offset = offsetof(DiagValue, name)},
    {.name = "unit", .type = &kStringDesc, .offset = offsetof(DiagValue, unit)},
    {.name = "stat", .type = &kStringDesc, .offset = offsetof(DiagValue, stat)},
    {.name = "value", .type = &kOptF64, .offset = offsetof(DiagValue, value)},
};
}  // namespace

TOVI_RECORD(DiagCode, kDiagCodeFields)
TOVI_RECORD(DiagValue, kDiagValueFields)

namespace {
// kCodes is shared: it describes the codes of a component and also before_power_off in
// Diagnostics, so a change to the DiagCode rows alters both places.
constexpr TypeDesc kCodes = list_of<DiagCode>(t_DiagCode);
constexpr TypeDesc kValues = list_of<DiagValue>(t_DiagValue);
// state and level are separate enums with separate texts, so a component's "offline" state and its
// "stale" level are stated independently. sampled_at_us may be absent for one component even
// though the snapshot's timestamp_us may not.
const FieldDesc kComponentFields[] = {
    {.name = "id", .type = &kU8Desc, .offset = offsetof(ComponentDiagnostics, id)},
    {.name = "name", .type = &kStringDesc, .offset = offsetof(ComponentDiagnostics, name)},
    {.name = "kind", .type = &kStringDesc, .offset = offsetof(ComponentDiagnostics, kind)},
    {.name = "audience", .type = &kAudienceDesc, .offset = offsetof(ComponentDiagnostics, audience), .flags = kEnumAsText},
    {.name = "state", .type = &kStateDesc, .offset = offsetof(ComponentDiagnostics, state), .flags = kEnumAsText},
    {.name = "level", .type = &kLevelDesc, .offset = offsetof(ComponentDiagnostics, level), .flags = kEnumAsText},
    {.name = "message", .type = &kStringDesc, .offset = offsetof(ComponentDiagnostics, message)},
    {.name = "action", .type = &kStringDesc, .offset = offsetof(ComponentDiagnostics, action)},
    {.name = "codes", .type = &kCodes, .offset = offsetof(ComponentDiagnostics, codes)},
    {.name = "values", .type = &kValues, .offset = offsetof(ComponentDiagnostics, values)},
    {.name = "sampled_at_us", .type = &kOptU64, .offset = offsetof(ComponentDiagnostics, sampled_at_us)},
};
}  // namespace

TOVI_RECORD(ComponentDiagnostics, kComponentFields)

namespace {
constexpr TypeDesc kComponents = list_of<ComponentDiagnostics>(t_ComponentDiagnostics);
// level uses the same descriptor as the component rows, which keeps the texts for the whole
// snapshot and for its parts identical. device_frame_seq is the one optional number at this level,
// and before_power_off sits beside components rather than inside one, so its codes are not grouped
// by component.
const FieldDesc kDiagnosticsFields[] = {
    {.name = "seq", .type = &kU64Desc, .offset = offsetof(Diagnostics, seq)},
    {.name = "timestamp_us", .type = &kU64Desc, .offset = offsetof(Diagnostics, timestamp_us)},
    {.name = "serial_number", .type = &kStringDesc, .offset = offsetof(Diagnostics, serial_number)},
    {.name = "level", .type = &kLevelDesc, .offset = offsetof(Diagnostics, level), .flags = kEnumAsText},
    {.name = "device_frame_seq", .type = &kOptU32, .offset = offsetof(Diagnostics, device_frame_seq)},
    {.name = "components", .type = &kComponents, .offset = offsetof(Diagnostics, components)},
    {.name = "before_power_off", .type = &kCodes, .offset = offsetof(Diagnostics, before_power_off)},
};
// component and code use the same widths as ComponentDiagnostics.id and DiagCode.code, 8 and 16
// bits, so values can be carried over without narrowing. Widening either one there calls for the
// same change here.
const FieldDesc kSeenCodeFields[] = {
    {.name = "component", .type = &kU8Desc, .offset = offsetof(SeenCode, component)},
    {.name = "code", .type = &kU16Desc, .offset = offsetof(SeenCode, code)},
    {.name = "first_seen_unix_s", .type = &kU64Desc, .offset = offsetof(SeenCode, first_seen_unix_s)},
    {.name = "cleared", .type = &kBoolDesc, .offset = offsetof(SeenCode, cleared)},
    {.name = "escalated", .type = &kBoolDesc, .offset = offsetof(SeenCode, escalated)},
};
}  // namespace

TOVI_RECORD(Diagnostics, kDiagnosticsFields)
TOVI_RECORD(SeenCode, kSeenCodeFields)

namespace {
constexpr TypeDesc kSeen = list_of<SeenCode>(t_SeenCode);
// kDefaultWhenMissing lets a text that lacks version or seen be read with the member's default
// instead of failing. The SeenCode rows carry no such flag, so this leniency covers the outer
// record and not the entries inside seen.
const FieldDesc kEscalationFields[] = {
    {.name = "version", .type = &kU32Desc, .offset = offsetof(EscalationRecord, version), .flags = kDefaultWhenMissing},
    {.name = "seen", .type = &kSeen, .offset = offsetof(EscalationRecord, seen), .flags = kDefaultWhenMissing},
};
}  // namespace

TOVI_RECORD(EscalationRecord, kEscalationFields)

std::string write_escalation_json(const EscalationRecord& rec) { return to_json_pretty(rec); }

// Errors from from_json go back to the caller unchanged; no fallback record is put in their place,
// so the caller decides how to go on.
tovi_core::Result<EscalationRecord, JsonError> read_escalation_json(std::string_view text) {
  return from_json<EscalationRecord>(text);
}

}  // namespace tovi_sdk::records::diagnostics
