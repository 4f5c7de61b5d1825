#include <cstring>
#include <limits>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/log.hpp"
#include "tovi_recording/schema_dispatch.hpp"

namespace tovi_recording::schema_dispatch {

namespace codec = tovi_core::codec;
namespace json = tovi_core::codec::json;

namespace {

template <class I>
I load(const std::uint8_t* p) {
  I v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Digits alone, within the u64 range.
std::optional<std::uint64_t> read_u64(const json::Value& v) {
  if (v.type != json::Value::Type::Number || v.text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v.text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}


// The time in microseconds as nanoseconds: 0 is none, and so is a time past 64 bits (warned).
std::optional<std::uint64_t> to_ns(std::uint16_t schema_id, std::uint64_t us) {
  if (us == 0) return std::nullopt;
  if (us > std::numeric_limits<std::uint64_t>::max() / 1000) {
    TOVI_LOG_WARN(kTarget, "Source timestamp overflows MCAP nanoseconds; using receive time schema_id={} timestamp_us={}",
                  schema_id, us);
    return std::nullopt;
  }
  return us * 1000;
}

// The field of `r` that the JSON form gives as member `key`: the last one the writer writes under
// that key (the reader keeps the last), if any.
const codec::FieldDesc* member_field(const codec::RecordDesc& r, std::string_view key) {
  const codec::FieldDesc* found = nullptr;
  for (const auto& f : r.fields)
    if (!(f.flags & codec::kSkipValue) && f.wire_key() == key) found = &f;
  return found;
}

bool is_unsigned(codec::Kind k) {
  return k == codec::Kind::U8 || k == codec::Kind::U16 || k == codec::Kind::U32 || k == codec::Kind::U64;
}

}  // namespace

TimeField time_field_of(const codec::TypeDesc& t) {
  // Only plain shapes are read from the value: a record whose "header" is a record (never left
  // out) and whose "timestamp_us" is an unsigned integer (written as its digits).
  using Shape = TimeField::Shape;
  // Texts that are not objects have no header: scalars, strings, lists, arrays and enums.
  if (t.kind != codec::Kind::Record && t.kind != codec::Kind::Optional && t.kind != codec::Kind::Map)
    return {Shape::Absent};
  if (t.kind != codec::Kind::Record || !t.record) return {};
  const codec::FieldDesc* h = member_field(*t.record, "header");
  if (!h) return {Shape::Absent};
  if (h->type->kind != codec::Kind::Record || !h->type->record) return {};
  const codec::FieldDesc* ts = member_field(*h->type->record, "timestamp_us");
  if (!ts) return {Shape::Absent};
  if (!is_unsigned(ts->type->kind)) return {};
  return {Shape::At, static_cast<std::size_t>(h->offset) + ts->offset, ts->type->kind};
}

std::optional<std::uint64_t> source_timestamp_ns(std::uint16_t schema_id, std::span<const std::uint8_t> bytes) {
  // The strict parse of the whole payload, keeping only the header's time.
  auto ts = json::parse_member_path(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                    "header", "timestamp_us");
  if (!ts) {
    TOVI_LOG_ERROR(kTarget, "Serialized topic payload could not be inspected for source timestamp schema_id={} error={}",
                   schema_id, ts.error().to_string());
    return std::nullopt;
  }
  if (!*ts) return std::nullopt;
  auto us = read_u64(**ts);
  if (!us) return std::nullopt;
  return to_ns(schema_id, *us);
}

std::optional<std::uint64_t> message_source_time_ns(const SourceType& t, const void* value,
                                                    std::span<const std::uint8_t> json, bool well_formed) {
  // A text that parses has exactly the members the field table writes, so the value tells.
  if (!well_formed || t.time.shape == TimeField::Shape::InText) return source_timestamp_ns(t.schema_id, json);
  if (t.time.shape == TimeField::Shape::Absent) return std::nullopt;
  const auto* at = static_cast<const std::uint8_t*>(value) + t.time.offset;
  std::uint64_t us = 0;
  switch (t.time.kind) {
    case codec::Kind::U8: us = *at; break;
    case codec::Kind::U16: us = load<std::uint16_t>(at); break;
    case codec::Kind::U32: us = load<std::uint32_t>(at); break;
    default: us = load<std::uint64_t>(at); break;
  }
  return to_ns(t.schema_id, us);
}

}  // namespace tovi_recording::schema_dispatch
