/*
 * Converts telemetry sub-records between a fixed byte layout and SubRecord, and decodes event
 * payloads. decode_sub_records cuts a block into slices for decode_sub_record; a record's event_id
 * then tells decode_telemetry_event how to read a payload. Encoder and decoder share the same
 * offsets and must change together. Bad input gives nullopt.
 */
#include "tovi_core/schemas/handwrite/telemetry_event.hpp"

#include <cstring>

#include "tovi_core/codec/postcard.hpp"

namespace tovi_core::schemas::handwrite::telemetry_event {

namespace {
template <class T>
T load_le(const std::uint8_t* p) noexcept {
  T v;
  // Copied rather than cast, since p may not be aligned for T.
  std::memcpy(&v, p, sizeof(T));  // the host is little-endian (checked in the codec)
  return v;
}
template <class T>
void store_le(std::uint8_t* p, T v) noexcept {
  std::memcpy(p, &v, sizeof(T));
}
}  // namespace

// Bytes beyond SUB_RECORD_SIZE are ignored, and so are bytes 9 to 11, which belong to no field.
std::optional<SubRecord> decode_sub_record(std::span<const std::uint8_t> b) noexcept {
  if (b.size() < SUB_RECORD_SIZE) return std::nullopt;
  SubRecord r;
  r.ts_ms = load_le<std::uint64_t>(b.data() + 0);
  r.node_id = b[8];
  r.active_min = load_le<std::uint32_t>(b.data() + 12);
  r.event_id = load_le<std::uint16_t>(b.data() + 16);
  r.seq = b[18];
  r.flags = b[19];
  std::memcpy(r.payload.data(), b.data() + 20, SUB_RECORD_PAYLOAD);
  return r;
}

std::optional<std::vector<SubRecord>> decode_sub_records(std::span<const std::uint8_t> block) {
  // An empty block counts as a failure. The remainder test makes each slice full size, so the
  // dereference below always has a value.
  if (block.empty() || block.size() % SUB_RECORD_SIZE != 0) return std::nullopt;
  std::vector<SubRecord> out;
  out.reserve(block.size() / SUB_RECORD_SIZE);
  for (std::size_t off = 0; off < block.size(); off += SUB_RECORD_SIZE) {
    out.push_back(*decode_sub_record(block.subspan(off, SUB_RECORD_SIZE)));
  }
  return out;
}

std::array<std::uint8_t, SUB_RECORD_SIZE> encode_sub_record(const SubRecord& r) noexcept {
  // Zero-filled, so the unused bytes 9 to 11 go out as 0.
  std::array<std::uint8_t, SUB_RECORD_SIZE> out{};
  store_le(out.data() + 0, r.ts_ms);
  out[8] = r.node_id;
  store_le(out.data() + 12, r.active_min);
  store_le(out.data() + 16, r.event_id);
  out[18] = r.seq;
  out[19] = r.flags;
  std::memcpy(out.data() + 20, r.payload.data(), SUB_RECORD_PAYLOAD);
  return out;
}

// The id alone selects the type. An unknown id and a payload that does not decode both give
// nullopt, so the caller cannot tell them apart.
std::optional<TelemetryEvent> decode_telemetry_event(std::uint16_t event_id, std::span<const std::uint8_t> payload) {
  if (event_id == EVENT_FAULT_EDGE) {
    auto r = codec::from_postcard<FaultEdge>(payload);
    if (!r) return std::nullopt;
    return TelemetryEvent{std::move(r).value()};
  }
  if (event_id == EVENT_SOFT_LIMIT_HIT) {
    auto r = codec::from_postcard<SoftLimitHit>(payload);
    if (!r) return std::nullopt;
    return TelemetryEvent{std::move(r).value()};
  }
  return std::nullopt;
}

}  // namespace tovi_core::schemas::handwrite::telemetry_event
