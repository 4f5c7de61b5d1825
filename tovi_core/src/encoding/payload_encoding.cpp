/*
 * Encodes and decodes typed values in one of three payload encodings chosen by a byte, with the
 * type given as a descriptor or looked up by schema id. The schema-id functions find the
 * descriptor and check what the schema allows, then pass on to stream_decode or stream_encode,
 * which pick the codec. Decoding by id builds a DynValue first, since the decoders fill an object
 * that already exists. Codec failures come back as StreamCodecError, while a failed allocation
 * still throws.
 */
#include "tovi_core/encoding/payload_encoding.hpp"

#include <array>
#include <cstring>
#include <new>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/registry.hpp"

namespace tovi_core::encoding {

using codec::Kind;
using codec::TypeDesc;

std::string_view capability_text(PayloadEncoding e) noexcept {
  switch (e) {
    case PayloadEncoding::Postcard: return "postcard";
    case PayloadEncoding::Json: return "json";
    case PayloadEncoding::LeBytes: return "le_bytes";
  }
  return "postcard";
}

// Matching ignores ASCII case, and empty text means Postcard without a warning. Unknown text also
// gives Postcard but sets the warning, if one is wanted: "XML" is reported as 'xml'.
PayloadEncoding capability_data_format(std::string_view text, std::string* warning) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "json") return PayloadEncoding::Json;
  if (lower == "le_bytes") return PayloadEncoding::LeBytes;
  if (lower.empty() || lower == "postcard") return PayloadEncoding::Postcard;
  if (warning) *warning = "Unknown data format '" + lower + "', defaulting to Postcard";
  return PayloadEncoding::Postcard;
}

std::string_view le_bytes_type_name(const TypeDesc& t) noexcept {
  if (t.kind == Kind::Record && t.record) return t.record->type_path;
  return t.name;
}

Result<void, std::string> le_bytes_decode(const TypeDesc& t, std::span<const std::uint8_t> in, void* out) {
  // Compared by address, so only this very descriptor is accepted, not another list of u8. out
  // must point to a live std::vector<std::uint8_t>, whose old contents are replaced.
  if (&t == &codec::kVecU8Desc) {
    static_cast<std::vector<std::uint8_t>*>(out)->assign(in.begin(), in.end());
    return {};
  }
  return make_err(std::string(le_bytes_type_name(t)) + " does not support le_bytes deserialization");
}

// Refuses every type, so stream_encode with LeBytes ends in a SerializeError.
Result<std::vector<std::uint8_t>, std::string> le_bytes_encode(const TypeDesc& t, const void*) {
  return make_err(std::string(le_bytes_type_name(t)) + " does not support le_bytes serialization");
}

namespace {

// Only records can restrict their codecs; other types get the full set, and le_bytes_decode still
// turns down all but one of them.
std::uint32_t codecs_of(const TypeDesc& t) {
  if (t.kind == Kind::Record && t.record) return t.record->codecs;
  return codec::kAllRecordCodecs | codec::kLeBytesDecode;
}

StreamCodecError de(std::string detail, std::string log_line = {}) {
  return {StreamCodecError::Kind::DeserializeError, std::move(detail), std::move(log_line)};
}
StreamCodecError se(std::string detail, std::string log_line = {}) {
  return {StreamCodecError::Kind::SerializeError, std::move(detail), std::move(log_line)};
}
std::string missing(const TypeDesc& t, const char* what) {
  return std::string(le_bytes_type_name(t)) + " has no " + what;
}

}  // namespace

// out must point to a constructed value of type t. The codec bits are tested for Postcard and
// JSON; LeBytes goes straight to le_bytes_decode, which does its own refusing.
Result<void, StreamCodecError> stream_decode(const TypeDesc& t, std::span<const std::uint8_t> payload,
                                             std::uint8_t encoding, void* out) {
  const std::uint32_t codecs = codecs_of(t);
  switch (encoding_from_byte(encoding)) {
    case PayloadEncoding::Postcard: {
      if (!(codecs & codec::kPostcardDecode)) return make_err(de(missing(t, "postcard decoder")));
      auto r = codec::postcard::decode(t, payload, out);
      if (!r) return make_err(de(std::string(codec::to_string(r.error()))));
      return {};
    }
    case PayloadEncoding::Json: {
      if (!(codecs & codec::kJsonDecode)) return make_err(de(missing(t, "JSON decoder")));
      const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      auto r = codec::json::read(t, text, out);
      if (!r) {
        std::string msg = r.error().to_string();
        return make_err(de(msg, "JSON deserialize error: " + msg));
      }
      return {};
    }
    case PayloadEncoding::LeBytes: {
      auto r = le_bytes_decode(t, payload, out);
      if (!r) return make_err(de(r.error(), "LE bytes deserialize error: " + r.error()));
      return {};
    }
  }
  return make_err(de("unknown encoding"));
}

Result<std::vector<std::uint8_t>, StreamCodecError> stream_encode(const TypeDesc& t, const void* value,
                                                                  std::uint8_t encoding) {
  switch (encoding_from_byte(encoding)) {
    case PayloadEncoding::Postcard: {
      // At most kStreamEncodeBuffer bytes: a value that takes more fails as a full buffer would.
      // The vector grows with what is written instead of being cleared to the limit first.
      std::vector<std::uint8_t> buf;
      codec::postcard::encode(t, value, buf);
      // The test follows the encoding, so a value of exactly kStreamEncodeBuffer bytes passes and
      // one byte more fails. JSON output has no such limit.
      if (buf.size() > kStreamEncodeBuffer)
        return make_err(se(std::string(codec::to_string(codec::PostcardError::SerializeBufferFull))));
      return buf;
    }
    case PayloadEncoding::Json: {
      std::string text;
      codec::json::write_compact(t, value, text);
      return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    case PayloadEncoding::LeBytes: {
      auto r = le_bytes_encode(t, value);
      if (!r) return make_err(se(r.error(), "LE bytes serialize error: " + r.error()));
      return std::move(r).value();
    }
  }
  return make_err(se("unknown encoding"));
}

// ---- DynValue and dispatch by schema id --------------------------------------

DynValue::DynValue(const TypeDesc& t) : type_(&t), ptr_(nullptr) {
  // The block is aligned for max_align_t, so t must not need more; each delete must name the same
  // alignment.
  void* p = ::operator new(t.size, std::align_val_t{alignof(std::max_align_t)});
  try {
    // If construct throws, the destructor will not run for this unfinished object, so the block is
    // freed here.
    t.value->construct(p);
  } catch (...) {
    ::operator delete(p, std::align_val_t{alignof(std::max_align_t)});
    throw;
  }
  ptr_ = p;
}

DynValue& DynValue::operator=(DynValue&& o) noexcept {
  if (this != &o) {
    // Releases the old value through the old type_, so it must come before type_ changes; clearing
    // o.ptr_ then leaves one owner.
    this->~DynValue();
    type_ = o.type_;
    ptr_ = o.ptr_;
    o.ptr_ = nullptr;
  }
  return *this;
}

DynValue::~DynValue() {
  if (ptr_) {
    type_->value->destroy(ptr_);
    ::operator delete(ptr_, std::align_val_t{alignof(std::max_align_t)});
    ptr_ = nullptr;
  }
}

Result<DynValue, StreamCodecError> decode_by_schema_id(std::uint16_t schema_id, std::span<const std::uint8_t> payload,
                                                       std::uint8_t encoding) {
  const schemas::SchemaInfo* info = schemas::schema_info(schema_id);
  if (!info) return make_err(de("unknown schema id " + std::to_string(schema_id)));
  // Refused before a value is built; stream_decode does not look at this bit.
  if (info->codecs & codec::kFixedLayout) return make_err(de(missing(*info->type, "payload decoder")));
  DynValue v(*info->type);
  auto r = stream_decode(*info->type, payload, encoding, v.data());
  if (!r) return make_err(std::move(r).error());
  return v;
}

// value must point to a live object of the schema's type; nothing here can check that.
Result<std::vector<std::uint8_t>, StreamCodecError> encode_by_schema_id(std::uint16_t schema_id, const void* value,
                                                                        std::uint8_t encoding) {
  const schemas::SchemaInfo* info = schemas::schema_info(schema_id);
  if (!info) return make_err(se("unknown schema id " + std::to_string(schema_id)));
  // stream_encode tests no codec bits itself, so the permission has to be checked here.
  if (!(info->codecs & codec::kStreamEncode)) return make_err(se(missing(*info->type, "stream encoder")));
  return stream_encode(*info->type, value, encoding);
}

}  // namespace tovi_core::encoding
