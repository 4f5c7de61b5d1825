#pragma once
// The one-byte payload encoding, capability texts, le_bytes, and the typed
// stream codecs that pick postcard, JSON or le_bytes by that byte.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::encoding {

enum class PayloadEncoding : std::uint8_t { Postcard = 0, Json = 1, LeBytes = 2 };

/// Every byte other than 0 and 1 is le_bytes.
constexpr PayloadEncoding encoding_from_byte(std::uint8_t b) noexcept {
  return b == 0 ? PayloadEncoding::Postcard : b == 1 ? PayloadEncoding::Json : PayloadEncoding::LeBytes;
}

/// "postcard", "json", "le_bytes".
std::string_view capability_text(PayloadEncoding e) noexcept;

/// Log target of the unknown-format warning (the caller logs it).
inline constexpr std::string_view kCapabilityLogTarget = "tovi_client::capability";
/// Log target of the typed stream codec's debug lines.
inline constexpr std::string_view kStreamLogTarget = "tovi_client::stream";

/// Chooses the encoding from a capability's data-format text: lower-cased,
/// "json" 1, "le_bytes" 2, "postcard" and "" 0, anything else 0 with the
/// warning "Unknown data format '<text>', defaulting to Postcard" stored in
/// *warning (when given) for the caller to log.
PayloadEncoding capability_data_format(std::string_view text, std::string* warning = nullptr);

/// The type name used in le_bytes texts: a record's full path, a scalar's type word.
std::string_view le_bytes_type_name(const codec::TypeDesc& t) noexcept;

/// Vec<u8> takes the payload as it is; every other type fails with
/// "<type> does not support le_bytes deserialization".
Result<void, std::string> le_bytes_decode(const codec::TypeDesc& t, std::span<const std::uint8_t> in, void* out);

/// Always fails with "<type> does not support le_bytes serialization".
Result<std::vector<std::uint8_t>, std::string> le_bytes_encode(const codec::TypeDesc& t, const void* value);

/// Failure of the typed stream path. `detail` is the codec's text; `log_line`
/// is the debug line the caller writes (target kStreamLogTarget), empty when
/// nothing is to be logged (postcard failures).
struct StreamCodecError {
  enum class Kind : std::uint8_t { DeserializeError, SerializeError };
  Kind kind;
  std::string detail;
  std::string log_line;
};

/// The most bytes a postcard payload may take; a larger value fails as a full buffer
/// ("The serialize buffer is full").
inline constexpr std::size_t kStreamEncodeBuffer = 4096;

/// Decodes a STREAM_DATA payload by its encoding byte into *out (a valid
/// object of type t). On failure *out is valid but unspecified.
Result<void, StreamCodecError> stream_decode(const codec::TypeDesc& t, std::span<const std::uint8_t> payload,
                                             std::uint8_t encoding, void* out);

/// Encodes a value to send by the encoding byte.
Result<std::vector<std::uint8_t>, StreamCodecError> stream_encode(const codec::TypeDesc& t, const void* value,
                                                                  std::uint8_t encoding);

template <class T>
Result<T, StreamCodecError> stream_decode_typed(std::span<const std::uint8_t> payload, std::uint8_t encoding) {
  T value{};
  auto r = stream_decode(codec::type_desc<T>(), payload, encoding, &value);
  if (!r) return make_err(std::move(r).error());
  return value;
}

/// Exists for the seven types that the host sends.
template <class T>
Result<std::vector<std::uint8_t>, StreamCodecError> stream_encode_typed(const T& value, std::uint8_t encoding) {
  if constexpr (requires { T::kCodecs; }) {
    static_assert((T::kCodecs & codec::kStreamEncode) != 0, "the host does not send this type");
  } else {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::string>, "the host does not send this type");
  }
  return stream_encode(codec::type_desc<T>(), &value, encoding);
}

// ---- by schema id -----------------------------------------------------------

/// An owned value of a type known only at run time.
class DynValue {
 public:
  explicit DynValue(const codec::TypeDesc& t);
  DynValue(DynValue&& o) noexcept : type_(o.type_), ptr_(o.ptr_) { o.ptr_ = nullptr; }
  DynValue& operator=(DynValue&& o) noexcept;
  DynValue(const DynValue&) = delete;
  DynValue& operator=(const DynValue&) = delete;
  ~DynValue();

  const codec::TypeDesc& type() const noexcept { return *type_; }
  void* data() noexcept { return ptr_; }
  const void* data() const noexcept { return ptr_; }

  /// The value as T, or null when it holds another type.
  template <class T>
  const T* get() const noexcept {
    return &codec::type_desc<T>() == type_ ? static_cast<const T*>(ptr_) : nullptr;
  }

 private:
  const codec::TypeDesc* type_;
  void* ptr_;
};

/// Decodes a payload as the type of `schema_id`. Unknown ids, and types
/// without a decoder for the encoding, give DeserializeError.
Result<DynValue, StreamCodecError> decode_by_schema_id(std::uint16_t schema_id, std::span<const std::uint8_t> payload,
                                                       std::uint8_t encoding);

/// Encodes `value` (an object of the type of `schema_id`) for sending; only
/// the seven sendable types encode, others give SerializeError.
Result<std::vector<std::uint8_t>, StreamCodecError> encode_by_schema_id(std::uint16_t schema_id, const void* value,
                                                                        std::uint8_t encoding);

}  // namespace tovi_core::encoding
