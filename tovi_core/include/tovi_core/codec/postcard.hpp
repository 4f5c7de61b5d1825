#pragma once
// The postcard wire format (version 1) and the fixed-width little-endian
// encoding, both as one generic walker over field tables.
//
//   auto bytes = tovi_core::codec::to_postcard(imu);            // std::vector<uint8_t>
//   auto imu2  = tovi_core::codec::from_postcard<ImuData>(bytes); // Result<ImuData, PostcardError>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::codec {

enum class PostcardError : std::uint8_t {
  DeserializeUnexpectedEnd,  // "Hit the end of buffer, expected more data"
  DeserializeBadVarint,      // a varint did not end within its width
  DeserializeBadBool,        // "Found a bool that wasn't 0 or 1"
  DeserializeBadUtf8,        // "Tried to parse invalid utf-8"
  DeserializeBadOption,      // "Found an Option discriminant that wasn't 0 or 1"
  DeserializeBadEnum,        // an enum index beyond 32 bits
  DeserializeBadEncoding,    // generic: raised by a record's own reader (bad variant, over-long bounded text)
  SerializeBufferFull,       // "The serialize buffer is full"
};

/// The fixed one-line text of an error.
std::string_view to_string(PostcardError e) noexcept;

namespace postcard {

/// Appends the encoding of `value` (of type `t`) to `out`.
void encode(const TypeDesc& t, const void* value, std::vector<std::uint8_t>& out);

/// Encodes into a caller's buffer; returns the bytes used, or
/// SerializeBufferFull when it does not fit. Up to 8 bytes of `buf` past the
/// bytes used may be overwritten (never past the end of `buf`).
Result<std::size_t, PostcardError> encode_into(const TypeDesc& t, const void* value, std::span<std::uint8_t> buf);

/// Reads one value of type `t` from the start of `in` into `*out` (a valid,
/// for example default-constructed, object of that type) and returns the
/// number of bytes read. Bytes after the value are not looked at. On failure
/// `*out` is valid but unspecified.
Result<std::size_t, PostcardError> decode(const TypeDesc& t, std::span<const std::uint8_t> in, void* out);

}  // namespace postcard

namespace fixed_width {

/// Fields in order, numbers as fixed-width little-endian, bool and option tags
/// as one byte, enums as u32, texts, lists and maps led by a u64 count.
void encode(const TypeDesc& t, const void* value, std::vector<std::uint8_t>& out);
Result<std::size_t, PostcardError> encode_into(const TypeDesc& t, const void* value, std::span<std::uint8_t> buf);
Result<std::size_t, PostcardError> decode(const TypeDesc& t, std::span<const std::uint8_t> in, void* out);

}  // namespace fixed_width

// ---- typed shells ----------------------------------------------------------
// Records declare the operations they offer in T::kCodecs; a shell for an
// operation a type lacks does not compile.

template <class T>
constexpr bool has_codec(std::uint32_t bit) {
  if constexpr (requires { T::kCodecs; }) return (T::kCodecs & bit) != 0;
  else return true;
}

template <class T>
std::vector<std::uint8_t> to_postcard(const T& value) {
  static_assert(has_codec<T>(kPostcardEncode), "this type has no postcard encoder");
  std::vector<std::uint8_t> out;
  postcard::encode(type_desc<T>(), &value, out);
  return out;
}

template <class T>
Result<std::size_t, PostcardError> to_postcard_into(const T& value, std::span<std::uint8_t> buf) {
  static_assert(has_codec<T>(kPostcardEncode), "this type has no postcard encoder");
  return postcard::encode_into(type_desc<T>(), &value, buf);
}

/// Whole-buffer decoding: trailing bytes are ignored.
template <class T>
Result<T, PostcardError> from_postcard(std::span<const std::uint8_t> in) {
  static_assert(has_codec<T>(kPostcardDecode), "this type has no postcard decoder");
  T value{};
  auto r = postcard::decode(type_desc<T>(), in, &value);
  if (!r) return make_err(r.error());
  return value;
}

/// Prefix decoding: the value and the unread rest of the buffer.
template <class T>
Result<std::pair<T, std::span<const std::uint8_t>>, PostcardError> from_postcard_prefix(std::span<const std::uint8_t> in) {
  static_assert(has_codec<T>(kPostcardDecode), "this type has no postcard decoder");
  T value{};
  auto r = postcard::decode(type_desc<T>(), in, &value);
  if (!r) return make_err(r.error());
  return std::pair<T, std::span<const std::uint8_t>>{std::move(value), in.subspan(*r)};
}

template <class T>
std::vector<std::uint8_t> to_fixed_width(const T& value) {
  std::vector<std::uint8_t> out;
  fixed_width::encode(type_desc<T>(), &value, out);
  return out;
}

template <class T>
Result<T, PostcardError> from_fixed_width(std::span<const std::uint8_t> in) {
  T value{};
  auto r = fixed_width::decode(type_desc<T>(), in, &value);
  if (!r) return make_err(r.error());
  return value;
}

}  // namespace tovi_core::codec
