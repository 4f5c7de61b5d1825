#pragma once
// Device telemetry event records: the 32-byte SubRecord of the event stream
// and the two event payloads the system decodes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tovi_core/schemas/handwrite/telemetry_event_records.hpp"

namespace tovi_core::schemas::handwrite::telemetry_event {

/// ts_ms of a record written while the device clock was not synchronised.
inline constexpr std::uint64_t TS_UNSYNCED = 0xFFFFFFFFFFFFFFFFull;
/// Size of one SubRecord on the wire.
inline constexpr std::size_t SUB_RECORD_SIZE = 32;
/// Bytes of event payload carried by one SubRecord.
inline constexpr std::size_t SUB_RECORD_PAYLOAD = 12;

/// flags bits.
inline constexpr std::uint8_t FLAG_CONTINUATION = 0x01;
inline constexpr std::uint8_t FLAG_SYNTHESIZED = 0x04;
inline constexpr std::uint8_t FLAG_IMPORTANT = 0x08;

/// Event ids the system decodes.
inline constexpr std::uint16_t EVENT_FAULT_EDGE = 0x0001;
inline constexpr std::uint16_t EVENT_SOFT_LIMIT_HIT = 0x0002;

/// A decoded event.
using TelemetryEvent = std::variant<FaultEdge, SoftLimitHit>;

/// The record in the first 32 bytes (bytes 9..12 are padding and skipped;
/// bytes after the 32nd are ignored), or none when fewer than 32 are given.
std::optional<SubRecord> decode_sub_record(std::span<const std::uint8_t> bytes) noexcept;

/// One record per 32-byte chunk in block order; none for an empty block or a
/// length that is not a multiple of 32.
std::optional<std::vector<SubRecord>> decode_sub_records(std::span<const std::uint8_t> block);

/// The 32-byte wire form (padding written as 0).
std::array<std::uint8_t, SUB_RECORD_SIZE> encode_sub_record(const SubRecord& r) noexcept;

/// Event id 1 gives FaultEdge, 2 gives SoftLimitHit (read with postcard;
/// bytes after the last field are ignored); any other id or a payload that
/// does not decode gives none.
std::optional<TelemetryEvent> decode_telemetry_event(std::uint16_t event_id, std::span<const std::uint8_t> payload);

}  // namespace tovi_core::schemas::handwrite::telemetry_event
