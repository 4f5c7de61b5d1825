// A recorded message's source time on arbitrary bytes: the reading that keeps only the header's
// time must give exactly the strict parse's outcome (the same error, or the same member), and
// source_timestamp_ns must agree with the time read from the parsed tree. The time read from a
// value (the bytes as its postcard form, or as its frame id and time) must be the strict parse's
// of the value's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <cstring>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_recording/schema_dispatch.hpp"

namespace {

using ImuData = tovi_core::schemas::generated::imu_data::ImuData;

void value_matches_text(const ImuData& v) {
  namespace sd = tovi_recording::schema_dispatch;
  const auto& t = sd::source_type_of<ImuData>();
  std::string text;
  const bool well_formed = tovi_core::codec::json::write_compact_checked(*t.desc, &v, text);
  if (well_formed && !tovi_core::codec::json::parse(text).ok()) std::abort();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (sd::message_source_time_ns(t, &v, bytes, well_formed) != sd::source_timestamp_ns(t.schema_id, bytes))
    std::abort();
}

int text_matches_tree(const std::uint8_t* data, std::size_t size) {
  namespace json = tovi_core::codec::json;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto strict = json::parse(in);
  auto fast = json::parse_member_path(in, "header", "timestamp_us");
  if (strict.ok() != fast.ok()) std::abort();
  if (!strict.ok()) {
    if (!(strict.error() == fast.error())) std::abort();
    return 0;
  }
  const json::Value* h = strict->type == json::Value::Type::Object ? strict->find("header") : nullptr;
  const json::Value* ts = h && h->type == json::Value::Type::Object ? h->find("timestamp_us") : nullptr;
  if ((ts != nullptr) != fast->has_value()) std::abort();
  if (ts && json::to_string(*ts) != json::to_string(**fast)) std::abort();
  // The time itself: digits alone, not 0, and times 1000 within 64 bits.
  std::optional<std::uint64_t> want;
  if (ts && ts->type == json::Value::Type::Number && !ts->text.empty() &&
      ts->text.find_first_not_of("0123456789") == std::string::npos && ts->text.size() <= 20) {
    const unsigned long long us = std::strtoull(ts->text.c_str(), nullptr, 10);
    const bool in_range = ts->text.size() < 20 || ts->text <= "18446744073709551615";
    if (in_range && us != 0 && us <= std::numeric_limits<std::uint64_t>::max() / 1000) want = us * 1000;
  }
  if (tovi_recording::schema_dispatch::source_timestamp_ns(0x0105, {data, size}) != want) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto v = tovi_core::codec::from_postcard<ImuData>(std::span<const std::uint8_t>(data, size))) value_matches_text(*v);
  if (size >= 8) {
    ImuData v{};
    std::memcpy(&v.header.timestamp_us, data, 8);
    v.header.frame_id.assign(reinterpret_cast<const char*>(data) + 8, size - 8);
    value_matches_text(v);
  }
  return text_matches_tree(data, size);
}
