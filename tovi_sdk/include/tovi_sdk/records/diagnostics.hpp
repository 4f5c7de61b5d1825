#pragma once
// Diagnostics report records (written only, as JSON value trees with sorted keys) and the
// escalation state of "escalation.json" (indented JSON, keys in declaration order).
//
//   json::Value v = tovi_core::codec::to_json_value(report);
//   std::string text = write_escalation_json(rec);       // the whole file content
//   auto rec = read_escalation_json(text);                // Result<EscalationRecord, JsonError>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/result.hpp"

namespace tovi_sdk::records::diagnostics {

enum class Audience : std::uint8_t { User = 0, Internal = 1, Test = 2 };  // "user" "internal" "test"
enum class Level : std::uint8_t { Ok = 0, Warn = 1, Stale = 2, Error = 3 };  // "ok" "warn" "stale" "error"
// "online" "confirming" "offline" "not_installed" "unknown"
enum class ComponentState : std::uint8_t { Online = 0, Confirming = 1, Offline = 2, NotInstalled = 3, Unknown = 4 };

/// One error code of a component.
struct DiagCode {
  std::uint16_t code = 0;
  std::string full_code;
  std::string name;
  bool active = false;
  std::string display_level;
  std::uint8_t grade = 0;
  bool escalated = false;
  Audience audience = Audience::User;
  bool operator==(const DiagCode&) const = default;
};

/// One measured value; `value` is null when absent, NaN or infinite.
struct DiagValue {
  std::string name;
  std::string unit;
  std::string stat;
  std::optional<double> value;
  bool operator==(const DiagValue&) const = default;
};

struct ComponentDiagnostics {
  std::uint8_t id = 0;
  std::string name;
  std::string kind;
  Audience audience = Audience::User;
  ComponentState state = ComponentState::Unknown;
  Level level = Level::Ok;
  std::string message;
  std::string action;
  std::vector<DiagCode> codes;
  std::vector<DiagValue> values;
  std::optional<std::uint64_t> sampled_at_us;
  bool operator==(const ComponentDiagnostics&) const = default;
};

/// One report for one device.
struct Diagnostics {
  std::uint64_t seq = 0;
  std::uint64_t timestamp_us = 0;
  std::string serial_number;
  Level level = Level::Ok;
  std::optional<std::uint32_t> device_frame_seq;
  std::vector<ComponentDiagnostics> components;
  std::vector<DiagCode> before_power_off;
  bool operator==(const Diagnostics&) const = default;
};

/// One error code seen on one component.
struct SeenCode {
  std::uint8_t component = 0;
  std::uint16_t code = 0;
  std::uint64_t first_seen_unix_s = 0;
  bool cleared = false;
  bool escalated = false;
  bool operator==(const SeenCode&) const = default;
};

/// The whole "escalation.json"; both keys default when missing (0, empty).
struct EscalationRecord {
  std::uint32_t version = 0;
  std::vector<SeenCode> seen;
  bool operator==(const EscalationRecord&) const = default;
};

const tovi_core::codec::TypeDesc& tovi_type_desc(const Audience*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const Level*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const ComponentState*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const DiagCode*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const DiagValue*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const ComponentDiagnostics*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const Diagnostics*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const SeenCode*) noexcept;
const tovi_core::codec::TypeDesc& tovi_type_desc(const EscalationRecord*) noexcept;

/// `value` as it is written: NaN and infinities become no value.
inline std::optional<double> finite_or_none(double v) {
  return v - v == 0.0 ? std::optional<double>(v) : std::nullopt;
}

std::string write_escalation_json(const EscalationRecord& rec);
tovi_core::Result<EscalationRecord, tovi_core::codec::JsonError> read_escalation_json(std::string_view text);

}  // namespace tovi_sdk::records::diagnostics
