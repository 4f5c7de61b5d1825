#pragma once
// JSON for every record: one generic walker over the field tables.
//
//   std::string s = tovi_core::codec::to_json(imu);          // compact
//   std::string p = tovi_core::codec::to_json_pretty(rec);   // indented, two spaces
//   auto r = tovi_core::codec::from_json<ImuData>(s);        // Result<ImuData, JsonError>
//   if (!r) log(r.error().to_string());                      // "missing field `x` at line 1 column 9"
//   json::Value v = tovi_core::codec::to_json_value(rec);    // sorted objects, numbers keep their text
//
// Output: keys in declaration order (value trees: ascending byte order), floats as the
// shortest text at their own width ("0.1" for an f32 0.1, "1.0", "1e+16", "1.5e-7"), NaN
// and infinities as null, strings with \" \\ \b \t \n \f \r and \u00xx escapes only.
// Input: a record as an object (keys in any order, unknown keys skipped with their value,
// duplicates refused) or as an array of its field values; integers checked against their
// width; 127 levels of nesting at most (also inside skipped values); only white space after
// the value. Error texts follow serde_json's words.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::codec {

struct JsonError {
  std::string message;    // "missing field `data`"
  std::size_t line = 0;   // from 1
  std::size_t column = 0; // bytes into the line; 0 before its first byte
  // message + " at line L column C"
  std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

namespace json {

// ---- value tree ------------------------------------------------------------------------

struct Member;

/// An in-memory JSON value. Objects keep their members in ascending byte order of the key
/// with unique keys; numbers keep their decimal text exactly (no round trip through f64).
struct Value {
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::string text;               // Number: its decimal text; String: the UTF-8 text
  std::vector<Value> items;       // Array
  std::vector<Member> members;    // Object, sorted by key

  // Defined after Member (the element type must be complete there).
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  static Value null();
  static Value from_bool(bool b);
  static Value from_u64(std::uint64_t v);
  static Value from_i64(std::int64_t v);
  static Value from_f64(double v);  // null for NaN and infinities
  static Value from_f32(float v);   // shortest text of the f32; null for NaN and infinities
  static Value number_text(std::string text);  // text must be a valid JSON number
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object();

  bool is_null() const { return type == Type::Null; }
  /// Object: inserts or replaces `key`, keeping the members sorted. Returns the slot.
  Value& set(std::string key, Value v);
  /// Object: the member's value, or null when absent (or not an object).
  const Value* find(std::string_view key) const;
  /// Array: appends.
  void push(Value v);

  friend bool operator==(const Value&, const Value&);
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value Value::null() { return Value{}; }
inline void Value::push(Value v) { items.push_back(std::move(v)); }

void write_compact(const Value& v, std::string& out);
void write_indented(const Value& v, std::string& out);
std::string to_string(const Value& v);         // compact
std::string to_string_pretty(const Value& v);  // indented

/// Parses any JSON text (numbers keep their text, duplicate keys: the later wins).
Result<Value, JsonError> parse(std::string_view text);
/// parse(text) -> find(outer) -> find(inner) without the rest of the tree: fails exactly when
/// parse fails (same error); none unless the text is an object whose member `outer` is an
/// object with a member `inner`.
Result<std::optional<Value>, JsonError> parse_member_path(std::string_view text, std::string_view outer,
                                                         std::string_view inner);

// ---- records (type-erased walkers) -------------------------------------------------------

void write_compact(const TypeDesc& t, const void* value, std::string& out);
/// write_compact that also tells whether parse() accepts the appended text as it stands: true
/// when every string copied through is UTF-8 and the nesting stays well inside the reader's
/// limit. false only means that it may not; the text is the same either way.
bool write_compact_checked(const TypeDesc& t, const void* value, std::string& out);
void write_indented(const TypeDesc& t, const void* value, std::string& out);
Value to_value(const TypeDesc& t, const void* value);

/// Reads one value of type `t` from the complete text `in` into `*out` (a valid object of
/// that type, for example default-constructed). On failure *out is valid but unspecified.
Result<void, JsonError> read(const TypeDesc& t, std::string_view in, void* out);

/// Appends `s` as a JSON string literal (quotes and escapes).
void write_string(std::string_view s, std::string& out);
/// Appends the JSON text of a float: shortest digits at its own width; null when not finite.
void write_f64(double v, std::string& out);
void write_f32(float v, std::string& out);

}  // namespace json

// ---- typed shells ------------------------------------------------------------------------

template <class T>
std::string to_json(const T& value) {
  std::string out;
  json::write_compact(type_desc<T>(), &value, out);
  return out;
}

template <class T>
void to_json_into(const T& value, std::string& out) {
  json::write_compact(type_desc<T>(), &value, out);
}

template <class T>
std::string to_json_pretty(const T& value) {
  std::string out;
  json::write_indented(type_desc<T>(), &value, out);
  return out;
}

template <class T>
json::Value to_json_value(const T& value) {
  return json::to_value(type_desc<T>(), &value);
}

template <class T>
Result<T, JsonError> from_json(std::string_view in) {
  T value{};
  auto r = json::read(type_desc<T>(), in, &value);
  if (!r) return make_err(std::move(r.error()));
  return value;
}

}  // namespace tovi_core::codec
