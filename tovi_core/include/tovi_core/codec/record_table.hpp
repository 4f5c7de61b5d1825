#pragma once
// Hand-written field tables, in the shape of the generated ones, so every walker of
// type_desc.hpp reads and writes them. Use in the record's namespace in a .cpp file:
//
//   constexpr FieldDesc kBagFields[] = {
//       TOVI_FIELD(Bag, schema, kStringDesc),
//       {.name = "frames", .type = &kU32Desc, .offset = offsetof(Bag, frames), .flags = kDefaultWhenMissing},
//   };
//   TOVI_RECORD(Bag, kBagFields, {.type_path = "tovi_tactile_calibrator::Bag", .codecs = kJsonEncode | kJsonDecode})
//   // defines r_Bag, t_Bag and tovi_type_desc(const Bag*); the reader's texts "struct Bag"
//   // and "struct Bag with 2 elements" come from the name and the number of fields.
//
// list_of / optional_of / map_of / array_of / enum_of give the descriptors of the containers.
// Records holding a std::map (not standard-layout in libstdc++) still have plain member
// offsets, which GCC supports; this header therefore silences -Winvalid-offsetof for the .cpp
// files that include it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/codec/type_desc.hpp"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace tovi_core::codec {

template <class T>
constexpr TypeDesc list_of(const TypeDesc& elem) {
  return TypeDesc{.kind = Kind::List, .size = sizeof(std::vector<T>), .min_wire = 1, .name = "Vec", .elem = &elem,
                  .value = &value_ops_for<std::vector<T>>, .list = &list_ops_for<T>};
}

template <class T>
constexpr TypeDesc optional_of(const TypeDesc& elem) {
  return TypeDesc{.kind = Kind::Optional, .size = sizeof(std::optional<T>), .min_wire = 1, .name = "Option",
                  .elem = &elem, .value = &value_ops_for<std::optional<T>>, .optional = &optional_ops_for<T>};
}

template <class T>
constexpr TypeDesc map_of(const TypeDesc& elem) {
  return TypeDesc{.kind = Kind::Map, .size = sizeof(std::map<std::string, T>), .min_wire = 1, .name = "Map",
                  .elem = &elem, .value = &value_ops_for<std::map<std::string, T>>, .map = &map_ops_for<T>};
}

template <class T, std::size_t N>
constexpr TypeDesc array_of(const TypeDesc& elem) {
  return TypeDesc{.kind = Kind::Array, .size = sizeof(std::array<T, N>), .count = N, .min_wire = 0, .name = "Array",
                  .elem = &elem, .value = &value_ops_for<std::array<T, N>>};
}

// A unit enum stored as its underlying unsigned integer.
template <class E>
constexpr TypeDesc enum_of(const EnumDesc& e) {
  return TypeDesc{.kind = Kind::Enum, .size = sizeof(E), .min_wire = 1, .name = e.name, .enumeration = &e,
                  .value = &value_ops_for<E>};
}

// A record's name as a template argument (record_desc<T, "Bag">).
template <std::size_t N>
struct RecordName {
  char text[N]{};
  constexpr RecordName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {

constexpr std::size_t decimal_digits(std::size_t n) {
  std::size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

// "struct <Name> with <Fields> element(s)" in static storage; "struct <Name>" is its prefix.
template <RecordName Name, std::size_t Fields>
struct RecordTexts {
  static constexpr std::string_view kStruct = "struct ";
  static constexpr std::string_view kWith = " with ";
  static constexpr std::string_view kUnit = Fields == 1 ? " element" : " elements";
  static constexpr std::size_t kHead = kStruct.size() + Name.view().size();
  static constexpr std::size_t kLen = kHead + kWith.size() + decimal_digits(Fields) + kUnit.size();
  static constexpr std::array<char, kLen> kText = [] {
    std::array<char, kLen> a{};
    std::size_t at = 0;
    auto put = [&](std::string_view s) {
      for (char c : s) a[at++] = c;
    };
    put(kStruct);
    put(Name.view());
    put(kWith);
    char digits[24]{};
    std::size_t n = 0;
    for (std::size_t v = Fields; n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0) a[at++] = digits[--n];
    put(kUnit);
    return a;
  }();
  static constexpr std::string_view expecting{kText.data(), kHead};
  static constexpr std::string_view expecting_len{kText.data(), kLen};
};

}  // namespace detail

// What a hand-written record may set beyond its name and fields.
struct RecordOptions {
  std::string_view type_path = {};    // default: the name
  std::string_view schema_name = {};  // default: the name
  std::uint16_t schema_id = 0;
  std::uint32_t codecs = kAllRecordCodecs;
  std::string_view description = {};
  std::string_view doc = {};
};

template <class T, RecordName Name, std::size_t N>
constexpr RecordDesc record_desc(const FieldDesc (&fields)[N], const RecordOptions& o = {}) {
  using Texts = detail::RecordTexts<Name, N>;
  return RecordDesc{.name = Name.view(),
                    .type_path = o.type_path.empty() ? Name.view() : o.type_path,
                    .schema_name = o.schema_name.empty() ? Name.view() : o.schema_name,
                    .expecting = Texts::expecting,
                    .expecting_len = Texts::expecting_len,
                    .fields = fields,
                    .size = sizeof(T),
                    .schema_id = o.schema_id,
                    .codecs = o.codecs,
                    .description = o.description,
                    .doc = o.doc};
}

template <class T, RecordName Name>
constexpr TypeDesc record_type(const RecordDesc& r) {
  return TypeDesc{.kind = Kind::Record, .size = sizeof(T), .min_wire = 0, .name = Name.view(), .record = &r,
                  .value = &value_ops_for<T>};
}

}  // namespace tovi_core::codec

// One field whose key is the member's name.
#define TOVI_FIELD(T, member, desc) \
  ::tovi_core::codec::FieldDesc { .name = #member, .type = &(desc), .offset = offsetof(T, member) }

// r_T, t_T and tovi_type_desc(const T*) of record T named #T; an optional RecordOptions follows.
#define TOVI_RECORD(T, fields_array, ...)                                                                     \
  constinit const ::tovi_core::codec::RecordDesc r_##T =                                                      \
      ::tovi_core::codec::record_desc<T, #T>(fields_array __VA_OPT__(, ::tovi_core::codec::RecordOptions __VA_ARGS__)); \
  constinit const ::tovi_core::codec::TypeDesc t_##T = ::tovi_core::codec::record_type<T, #T>(r_##T);        \
  [[maybe_unused]] const ::tovi_core::codec::TypeDesc& tovi_type_desc(const T*) noexcept { return t_##T; }
