#pragma once
// Source times of recorded messages: the "header"."timestamp_us" member of a message's JSON
// form, in nanoseconds. Log target "tovi_recording::schema_dispatch".
//
//   source_timestamp_ns(0x0105, R"({"header":{"seq":1,"timestamp_us":2500,"frame_id":""}})")  // 2500000
//
// The whole payload is parsed strictly: anything that is not exactly one JSON value (empty,
// broken, invalid UTF-8, trailing bytes other than white space) gives none and one ERROR record.
// A missing header or member, a value that is not digits alone within 0..2^64-1, and 0 give none
// without a record; a value whose nanoseconds overflow 64 bits gives none and one WARN record.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tovi_recording::schema_dispatch {

inline constexpr std::string_view kTarget = "tovi_recording::schema_dispatch";

std::optional<std::uint64_t> source_timestamp_ns(std::uint16_t schema_id, std::span<const std::uint8_t> json);

}  // namespace tovi_recording::schema_dispatch
