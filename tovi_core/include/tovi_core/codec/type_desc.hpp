#pragma once
// Type descriptors: the field tables that every codec walks.
//
// A record is described once by a RecordDesc (its fields in wire order, each
// with its C++ offset and a TypeDesc). The postcard, fixed-width, JSON and
// TOML codecs and the JSON Schema builder are generic walkers over these
// tables; no codec has per-type code. The message types' tables are generated
// from tovi_core/schemas/schemas.toml; the SDK's own records write theirs by
// hand with the same shapes (see tovi_core/schemas/README.md).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tovi_core::codec {

enum class Kind : std::uint8_t {
  Bool,
  U8,
  U16,
  U32,
  U64,
  I8,
  I16,
  I32,
  I64,
  F32,
  F64,
  String,     // std::string, UTF-8
  StrView,    // std::string_view into the decoded buffer (decode borrows)
  FixedStr,   // tovi_core::FixedString<N>: a string of at most `count` bytes
  List,       // std::vector<elem>
  Array,      // std::array<elem, count>
  Optional,   // std::optional<elem>
  Record,     // a nested record, `record`
  Enum,       // a unit enum stored as an unsigned integer of `size` bytes
  Map,        // std::map<std::string, elem>, members in byte order of the key
};

struct TypeDesc;
struct RecordDesc;

// Type-erased operations on a value of one C++ type. `copy` may be null
// (the generated message tables leave it out to keep them small); tables
// whose fields carry default values supply it.
struct ValueOps {
  void (*construct)(void* at);                      // default-construct in place
  void (*destroy)(void* at);                        // run the destructor
  void (*copy)(void* dst, const void* src) = nullptr;  // copy-assign
};

// std::vector<T>: contiguous, stride = elem->size.
struct ListOps {
  std::size_t (*size)(const void* list);
  const void* (*data)(const void* list);
  void* (*mutable_data)(void* list);
  void (*resize)(void* list, std::size_t n);
};

// std::optional<T>.
struct OptionalOps {
  bool (*has_value)(const void* opt);
  const void* (*get)(const void* opt);
  void* (*emplace)(void* opt);  // default-constructs the value, returns it
  void (*reset)(void* opt);
};

// std::map<std::string, T>.
struct MapOps {
  std::size_t (*size)(const void* map);
  // Calls fn for each member in key order; stops early when fn returns false.
  void (*for_each)(const void* map, void* ctx, bool (*fn)(void* ctx, std::string_view key, const void* value));
  void* (*insert)(void* map, std::string_view key);  // value slot for key (replaces an earlier one)
  void (*clear)(void* map);
};

// FixedString<N> (bounded text without heap storage).
struct FixedStrOps {
  std::string_view (*view)(const void* s);
  bool (*assign)(void* s, std::string_view text);  // false when it does not fit
};

// Unit enums: variant i is stored as the integer i.
struct EnumDesc {
  std::string_view name;                     // type name, for error texts
  std::span<const std::string_view> variants;  // texts in declaration order
};

struct TypeDesc {
  Kind kind;
  std::uint32_t size = 0;        // sizeof the C++ object
  std::uint32_t count = 0;       // Array: N; FixedStr: capacity in bytes
  std::uint32_t min_wire = 1;    // fewest postcard bytes a value can take; 0: compute from the fields.
                                 // Never more than the truth (decoders refuse counts by it).
  std::string_view name;         // type word used in texts: "u16", "String", "Vec<u8>", record name
  const TypeDesc* elem = nullptr;          // List, Array, Optional element; Map value
  const RecordDesc* record = nullptr;      // Record
  const EnumDesc* enumeration = nullptr;   // Enum
  const ValueOps* value = nullptr;         // construct/destroy/copy/equal
  const ListOps* list = nullptr;
  const OptionalOps* optional = nullptr;
  const MapOps* map = nullptr;
  const FixedStrOps* fixed_str = nullptr;
};

// Field attributes (bit set). The postcard and fixed-width codecs ignore them:
// they always carry every field in order.
enum FieldFlags : std::uint8_t {
  kOmitWhenAbsent = 1u << 0,     // text writers leave an absent optional out
  kDefaultWhenMissing = 1u << 1, // readers take `default_value` (or the type's default) for a missing key
  kEnumAsText = 1u << 2,         // JSON/TOML carry the enum as its variant text
  kSortedMap = 1u << 3,          // map members written in ascending byte order of the key
  // JSON reading: any value stands here and is skipped (a key read and not used; the field's
  // member keeps its value); the JSON writers leave the field out.
  kSkipValue = 1u << 4,
  // JSON reading of this field's array (a fixed array, or a record in its array form): more
  // elements than it takes fail with "invalid length N, expected fewer elements in array"
  // (N counting them all) rather than "trailing characters".
  kCountExtraElements = 1u << 5,
};

struct FieldDesc {
  std::string_view name;                    // field name (also the C++ member name)
  const TypeDesc* type = nullptr;
  std::uint32_t offset = 0;                 // offsetof the member
  std::string_view key = {};                // JSON/TOML key when it differs from name
  std::span<const std::string_view> aliases = {};  // further keys accepted on reading
  std::uint8_t flags = 0;
  const void* default_value = nullptr;      // a value of the field's type, or null
  std::string_view description = {};        // JSON Schema description, may be empty
  std::string_view doc = {};                // one-line meaning, for documentation

  constexpr std::string_view wire_key() const { return key.empty() ? name : key; }
};

// Which codec operations a type offers.
enum CodecBits : std::uint32_t {
  kPostcardEncode = 1u << 0,
  kPostcardDecode = 1u << 1,
  kJsonEncode = 1u << 2,
  kJsonDecode = 1u << 3,
  kLeBytesDecode = 1u << 4,   // subscribable types: the operation exists (and fails but for Vec<u8>)
  kLeBytesEncode = 1u << 5,   // the seven types that the host sends
  kStreamEncode = 1u << 6,    // same seven: stream_encode_typed
  kFixedLayout = 1u << 7,     // SubRecord: its own 32-byte layout, no other codec
  kAllRecordCodecs = kPostcardEncode | kPostcardDecode | kJsonEncode | kJsonDecode,
};

struct RecordDesc {
  std::string_view name;            // "ImuData"
  std::string_view type_path;       // "tovi_core::schemas::generated::imu_data::ImuData"
  std::string_view schema_name;     // JSON Schema definition name ("ImuData", "Quaternion_for_float")
  std::string_view expecting;       // "struct ImuData"
  std::string_view expecting_len;   // "struct ImuData with 7 elements"
  std::span<const FieldDesc> fields;
  std::uint32_t size = 0;           // sizeof the record
  std::uint16_t schema_id = 0;      // 0 when the record has none
  std::uint32_t codecs = kAllRecordCodecs;
  std::string_view description = {};  // JSON Schema description, may be empty
  std::string_view doc = {};
};

// ---------------------------------------------------------------------------
// Building blocks for tables (generated and hand-written).

template <class T>
inline constexpr ValueOps value_ops_for{
    [](void* at) { ::new (at) T(); },
    [](void* at) { static_cast<T*>(at)->~T(); },
    [](void* dst, const void* src) { *static_cast<T*>(dst) = *static_cast<const T*>(src); },
};

// Construct and destroy only.
template <class T>
inline constexpr ValueOps basic_value_ops_for{
    [](void* at) { ::new (at) T(); },
    [](void* at) { static_cast<T*>(at)->~T(); },
};

template <class T>
inline constexpr ListOps list_ops_for{
    [](const void* l) { return static_cast<const std::vector<T>*>(l)->size(); },
    [](const void* l) -> const void* { return static_cast<const std::vector<T>*>(l)->data(); },
    [](void* l) -> void* { return static_cast<std::vector<T>*>(l)->data(); },
    [](void* l, std::size_t n) { static_cast<std::vector<T>*>(l)->resize(n); },
};

template <class T>
inline constexpr OptionalOps optional_ops_for{
    [](const void* o) { return static_cast<const std::optional<T>*>(o)->has_value(); },
    [](const void* o) -> const void* { return &**static_cast<const std::optional<T>*>(o); },
    [](void* o) -> void* { return &static_cast<std::optional<T>*>(o)->emplace(); },
    [](void* o) { static_cast<std::optional<T>*>(o)->reset(); },
};

template <class T>
inline constexpr MapOps map_ops_for{
    [](const void* m) { return static_cast<const std::map<std::string, T>*>(m)->size(); },
    [](const void* m, void* ctx, bool (*fn)(void*, std::string_view, const void*)) {
      for (const auto& [k, v] : *static_cast<const std::map<std::string, T>*>(m)) {
        if (!fn(ctx, k, &v)) return;
      }
    },
    [](void* m, std::string_view key) -> void* {
      auto& map = *static_cast<std::map<std::string, T>*>(m);
      auto& slot = map[std::string(key)];
      slot = T();
      return &slot;
    },
    [](void* m) { static_cast<std::map<std::string, T>*>(m)->clear(); },
};

// The descriptors of the scalars and of text (defined in type_desc.cpp).
extern const TypeDesc kBoolDesc, kU8Desc, kU16Desc, kU32Desc, kU64Desc, kI8Desc, kI16Desc, kI32Desc, kI64Desc,
    kF32Desc, kF64Desc, kStringDesc, kStrViewDesc;
// The five lists of scalars that have schema ids.
extern const TypeDesc kVecU8Desc, kVecU16Desc, kVecI16Desc, kVecF32Desc, kVecF64Desc;

// type_desc<T>(): the descriptor of T. Records are found through the
// `tovi_type_desc(const T*)` function that their generated (or hand-written)
// header declares in the record's namespace.
template <class T>
const TypeDesc& type_desc() noexcept {
  if constexpr (std::is_same_v<T, bool>) return kBoolDesc;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return kU8Desc;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return kU16Desc;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return kU32Desc;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return kU64Desc;
  else if constexpr (std::is_same_v<T, std::int8_t>) return kI8Desc;
  else if constexpr (std::is_same_v<T, std::int16_t>) return kI16Desc;
  else if constexpr (std::is_same_v<T, std::int32_t>) return kI32Desc;
  else if constexpr (std::is_same_v<T, std::int64_t>) return kI64Desc;
  else if constexpr (std::is_same_v<T, float>) return kF32Desc;
  else if constexpr (std::is_same_v<T, double>) return kF64Desc;
  else if constexpr (std::is_same_v<T, std::string>) return kStringDesc;
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return kVecU8Desc;
  else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) return kVecU16Desc;
  else if constexpr (std::is_same_v<T, std::vector<std::int16_t>>) return kVecI16Desc;
  else if constexpr (std::is_same_v<T, std::vector<float>>) return kVecF32Desc;
  else if constexpr (std::is_same_v<T, std::vector<double>>) return kVecF64Desc;
  else return tovi_type_desc(static_cast<const T*>(nullptr));
}

// Fewest postcard bytes any value of `t` takes (at least 1 for every type
// with a variable part). Used to refuse counts the remaining input cannot hold.
std::uint64_t min_wire_size(const TypeDesc& t) noexcept;

}  // namespace tovi_core::codec
