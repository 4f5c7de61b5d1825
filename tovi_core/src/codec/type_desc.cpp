/*
 * Defines the constant descriptors for scalars, strings and a few vectors, and works out the least
 * number of encoded bytes a value of a type can take. A vector descriptor points at its element's
 * descriptor, so code can walk from a type to its parts. constinit makes the tables ready before
 * any dynamic initialisation runs.
 */
#include "tovi_core/codec/type_desc.hpp"

namespace tovi_core::codec {

// size and the value operations both come from type_, so they cannot disagree; word and wire are
// given by hand.
#define TOVI_SCALAR_DESC(var, kind_, type_, word, wire) \
  constinit const TypeDesc var{.kind = Kind::kind_, .size = sizeof(type_), .min_wire = wire, .name = word, .value = &value_ops_for<type_>};

TOVI_SCALAR_DESC(kBoolDesc, Bool, bool, "bool", 1)
TOVI_SCALAR_DESC(kU8Desc, U8, std::uint8_t, "u8", 1)
TOVI_SCALAR_DESC(kU16Desc, U16, std::uint16_t, "u16", 1)
TOVI_SCALAR_DESC(kU32Desc, U32, std::uint32_t, "u32", 1)
TOVI_SCALAR_DESC(kU64Desc, U64, std::uint64_t, "u64", 1)
TOVI_SCALAR_DESC(kI8Desc, I8, std::int8_t, "i8", 1)
TOVI_SCALAR_DESC(kI16Desc, I16, std::int16_t, "i16", 1)
TOVI_SCALAR_DESC(kI32Desc, I32, std::int32_t, "i32", 1)
TOVI_SCALAR_DESC(kI64Desc, I64, std::int64_t, "i64", 1)
TOVI_SCALAR_DESC(kF32Desc, F32, float, "f32", 4)
TOVI_SCALAR_DESC(kF64Desc, F64, double, "f64", 8)
TOVI_SCALAR_DESC(kStringDesc, String, std::string, "String", 1)
TOVI_SCALAR_DESC(kStrViewDesc, StrView, std::string_view, "String", 1)
#undef TOVI_SCALAR_DESC

#define TOVI_VEC_DESC(var, elem_desc, type_, word)                                                              \
  constinit const TypeDesc var{.kind = Kind::List, .size = sizeof(std::vector<type_>), .min_wire = 1, .name = word,       \
                     .elem = &elem_desc, .value = &value_ops_for<std::vector<type_>>, .list = &list_ops_for<type_>};

TOVI_VEC_DESC(kVecU8Desc, kU8Desc, std::uint8_t, "Vec<u8>")
TOVI_VEC_DESC(kVecU16Desc, kU16Desc, std::uint16_t, "Vec<u16>")
TOVI_VEC_DESC(kVecI16Desc, kI16Desc, std::int16_t, "Vec<i16>")
TOVI_VEC_DESC(kVecF32Desc, kF32Desc, float, "Vec<f32>")
TOVI_VEC_DESC(kVecF64Desc, kF64Desc, double, "Vec<f64>")
#undef TOVI_VEC_DESC

std::uint64_t min_wire_size(const TypeDesc& t) noexcept {
  // Zero means the descriptor states no minimum, so it is derived from the kind; the vectors above
  // state 1 and stop here.
  if (t.min_wire) return t.min_wire;
  switch (t.kind) {
    case Kind::F32: return 4;
    case Kind::F64: return 8;
    // An array of 3 f32 gives 3 * 4 = 12; with no element descriptor, one byte per element is
    // assumed.
    case Kind::Array: return t.elem ? t.count * min_wire_size(*t.elem) : t.count;
    case Kind::Record: {
      std::uint64_t sum = 0;
      if (t.record) {
        for (const auto& f : t.record->fields) sum += min_wire_size(*f.type);
      }
      return sum;
    }
    default: return 1;
  }
}

}  // namespace tovi_core::codec
