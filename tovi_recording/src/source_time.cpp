#include <limits>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/log.hpp"
#include "tovi_recording/schema_dispatch.hpp"

namespace tovi_recording::schema_dispatch {

namespace json = tovi_core::codec::json;

namespace {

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

}  // namespace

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
  if (!us || *us == 0) return std::nullopt;
  if (*us > std::numeric_limits<std::uint64_t>::max() / 1000) {
    TOVI_LOG_WARN(kTarget, "Source timestamp overflows MCAP nanoseconds; using receive time schema_id={} timestamp_us={}",
                  schema_id, *us);
    return std::nullopt;
  }
  return *us * 1000;
}

}  // namespace tovi_recording::schema_dispatch
