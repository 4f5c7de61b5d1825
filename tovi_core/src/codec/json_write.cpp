// JSON output: compact and indented text from the field tables, the value tree, and the
// number and string layouts that every JSON text of the SDK shares.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tovi_core/codec/json.hpp"

namespace tovi_core::codec {

std::string JsonError::to_string() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace json {

namespace {

// 0: written as is; 'u': \u00xx; other: the letter after the backslash.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Lays out the shortest digits of a finite float: plain between the exponents lo and hi,
// exponent form (with an explicit sign) outside.
void layout_float(std::string& out, const char* sci, std::size_t n, int lo, int hi) {
  // sci: "[-]d[.ddd]e[+-]XX" from std::to_chars(..., scientific).
  const char* p = sci;
  const char* end = sci + n;
  char buf[64];
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  std::size_t nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int e = 0;
  ++p;  // 'e'
  bool neg = *p == '-';
  ++p;
  while (p < end) e = e * 10 + (*p++ - '0');
  if (neg) e = -e;
  if (nd == 1 && digits[0] == '0') e = 0;
  if (e >= lo && e <= hi) {
    if (e >= 0) {
      const std::size_t intd = static_cast<std::size_t>(e) + 1;
      if (nd <= intd) {
        std::memcpy(o, digits, nd);
        o += nd;
        for (std::size_t i = nd; i < intd; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
      } else {
        std::memcpy(o, digits, intd);
        o += intd;
        *o++ = '.';
        std::memcpy(o, digits + intd, nd - intd);
        o += nd - intd;
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -e - 1; ++i) *o++ = '0';
      std::memcpy(o, digits, nd);
      o += nd;
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, nd - 1);
      o += nd - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    o = std::to_chars(o, buf + sizeof buf, e < 0 ? -e : e).ptr;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
}

template <class I>
inline void put_int(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

template <class I>
inline I load(const void* p) {
  I v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint32_t enum_index(const TypeDesc& t, const void* v) {
  std::uint32_t idx = 0;
  std::memcpy(&idx, v, std::min<std::size_t>(t.size, 4));
  return idx;
}

std::string_view enum_text(const TypeDesc& t, const void* v) {
  const std::uint32_t idx = enum_index(t, v);
  if (t.enumeration && idx < t.enumeration->variants.size()) return t.enumeration->variants[idx];
  return {};
}

struct TextWriter {
  std::string& out;
  bool pretty;
  int indent = 0;

  void newline() {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
  }
  void open(char c) {
    out += c;
    ++indent;
  }
  // `any`: whether something was written since the matching open().
  void close(char c, bool any) {
    --indent;
    if (pretty && any) newline();
    out += c;
  }
  void item(bool first) {
    if (!first) out += ',';
    if (pretty) newline();
  }
  void key(std::string_view k, bool first) {
    item(first);
    write_string(k, out);
    out += ':';
    if (pretty) out += ' ';
  }

  void scalar(const TypeDesc& t, const void* v) {
    switch (t.kind) {
      case Kind::Bool: out += load<bool>(v) ? "true" : "false"; return;
      case Kind::U8: put_int(out, load<std::uint8_t>(v)); return;
      case Kind::U16: put_int(out, load<std::uint16_t>(v)); return;
      case Kind::U32: put_int(out, load<std::uint32_t>(v)); return;
      case Kind::U64: put_int(out, load<std::uint64_t>(v)); return;
      case Kind::I8: put_int(out, load<std::int8_t>(v)); return;
      case Kind::I16: put_int(out, load<std::int16_t>(v)); return;
      case Kind::I32: put_int(out, load<std::int32_t>(v)); return;
      case Kind::I64: put_int(out, load<std::int64_t>(v)); return;
      case Kind::F32: write_f32(load<float>(v), out); return;
      case Kind::F64: write_f64(load<double>(v), out); return;
      case Kind::String: write_string(*static_cast<const std::string*>(v), out); return;
      case Kind::StrView: write_string(*static_cast<const std::string_view*>(v), out); return;
      case Kind::FixedStr: write_string(t.fixed_str->view(v), out); return;
      default: return;
    }
  }

  void elements(const TypeDesc& et, const std::uint8_t* data, std::size_t n) {
    open('[');
    for (std::size_t i = 0; i < n; ++i) {
      item(i == 0);
      value(et, data + i * et.size);
    }
    close(']', n != 0);
  }

  void value(const TypeDesc& t, const void* v) {
    switch (t.kind) {
      case Kind::List:
        elements(*t.elem, static_cast<const std::uint8_t*>(t.list->data(v)), t.list->size(v));
        return;
      case Kind::Array: elements(*t.elem, static_cast<const std::uint8_t*>(v), t.count); return;
      case Kind::Optional:
        if (t.optional->has_value(v)) value(*t.elem, t.optional->get(v));
        else out += "null";
        return;
      case Kind::Record: record(*t.record, v); return;
      case Kind::Enum: write_string(enum_text(t, v), out); return;
      case Kind::Map: {
        struct Ctx {
          TextWriter* w;
          const TypeDesc* vt;
          bool first;
        } ctx{this, t.elem, true};
        open('{');
        t.map->for_each(v, &ctx, [](void* c, std::string_view k, const void* val) {
          auto* x = static_cast<Ctx*>(c);
          x->w->key(k, x->first);
          x->first = false;
          x->w->value(*x->vt, val);
          return true;
        });
        close('}', !ctx.first);
        return;
      }
      default: scalar(t, v); return;
    }
  }

  void record(const RecordDesc& r, const void* v) {
    const auto* base = static_cast<const std::uint8_t*>(v);
    open('{');
    bool first = true;
    for (const FieldDesc& f : r.fields) {
      const void* fv = base + f.offset;
      if ((f.flags & kOmitWhenAbsent) && f.type->kind == Kind::Optional && !f.type->optional->has_value(fv)) continue;
      key(f.wire_key(), first);
      first = false;
      value(*f.type, fv);
    }
    close('}', !first);
  }
};

void write_value(const Value& v, TextWriter& w) {
  switch (v.type) {
    case Value::Type::Null: w.out += "null"; return;
    case Value::Type::Bool: w.out += v.boolean ? "true" : "false"; return;
    case Value::Type::Number: w.out += v.text; return;
    case Value::Type::String: write_string(v.text, w.out); return;
    case Value::Type::Array:
      w.open('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        w.item(i == 0);
        write_value(v.items[i], w);
      }
      w.close(']', !v.items.empty());
      return;
    case Value::Type::Object:
      w.open('{');
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        w.key(v.members[i].key, i == 0);
        write_value(v.members[i].value, w);
      }
      w.close('}', !v.members.empty());
      return;
  }
}

Value scalar_value(const TypeDesc& t, const void* v) {
  switch (t.kind) {
    case Kind::Bool: return Value::from_bool(load<bool>(v));
    case Kind::U8: return Value::from_u64(load<std::uint8_t>(v));
    case Kind::U16: return Value::from_u64(load<std::uint16_t>(v));
    case Kind::U32: return Value::from_u64(load<std::uint32_t>(v));
    case Kind::U64: return Value::from_u64(load<std::uint64_t>(v));
    case Kind::I8: return Value::from_i64(load<std::int8_t>(v));
    case Kind::I16: return Value::from_i64(load<std::int16_t>(v));
    case Kind::I32: return Value::from_i64(load<std::int32_t>(v));
    case Kind::I64: return Value::from_i64(load<std::int64_t>(v));
    case Kind::F32: return Value::from_f32(load<float>(v));
    case Kind::F64: return Value::from_f64(load<double>(v));
    case Kind::String: return Value::string(*static_cast<const std::string*>(v));
    case Kind::StrView: return Value::string(std::string(*static_cast<const std::string_view*>(v)));
    case Kind::FixedStr: return Value::string(std::string(t.fixed_str->view(v)));
    default: return {};
  }
}

Value elements_value(const TypeDesc& et, const std::uint8_t* data, std::size_t n) {
  Value a = Value::array();
  a.items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) a.items.push_back(to_value(et, data + i * et.size));
  return a;
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p < end; ++p) {
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

void write_f64(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_float(out, buf, static_cast<std::size_t>(r.ptr - buf), -5, 15);
}

void write_f32(float v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_float(out, buf, static_cast<std::size_t>(r.ptr - buf), -6, 12);
}

// ---- value tree ----------------------------------------------------------------------------

Value Value::from_bool(bool b) {
  Value v;
  v.type = Type::Bool;
  v.boolean = b;
  return v;
}
Value Value::from_u64(std::uint64_t n) {
  Value v;
  v.type = Type::Number;
  put_int(v.text, n);
  return v;
}
Value Value::from_i64(std::int64_t n) {
  Value v;
  v.type = Type::Number;
  put_int(v.text, n);
  return v;
}
Value Value::from_f64(double d) {
  if (!std::isfinite(d)) return {};
  Value v;
  v.type = Type::Number;
  write_f64(d, v.text);
  return v;
}
Value Value::from_f32(float f) {
  if (!std::isfinite(f)) return {};
  Value v;
  v.type = Type::Number;
  write_f32(f, v.text);
  return v;
}
Value Value::number_text(std::string text) {
  Value v;
  v.type = Type::Number;
  v.text = std::move(text);
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type = Type::String;
  v.text = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.type = Type::Array;
  v.items = std::move(items);
  return v;
}
Value Value::object() {
  Value v;
  v.type = Type::Object;
  return v;
}

Value& Value::set(std::string key, Value v) {
  if (type != Type::Object) {
    *this = object();
  }
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != members.end() && it->key == key) {
    it->value = std::move(v);
    return it->value;
  }
  it = members.insert(it, Member{std::move(key), std::move(v)});
  return it->value;
}

const Value* Value::find(std::string_view key) const {
  if (type != Type::Object) return nullptr;
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  if (it != members.end() && it->key == key) return &it->value;
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Value::Type::Null: return true;
    case Value::Type::Bool: return a.boolean == b.boolean;
    case Value::Type::Number:
    case Value::Type::String: return a.text == b.text;
    case Value::Type::Array: return a.items == b.items;
    case Value::Type::Object: return a.members == b.members;
  }
  return false;
}

void write_compact(const Value& v, std::string& out) {
  TextWriter w{out, false};
  write_value(v, w);
}
void write_indented(const Value& v, std::string& out) {
  TextWriter w{out, true};
  write_value(v, w);
}
std::string to_string(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}
std::string to_string_pretty(const Value& v) {
  std::string out;
  write_indented(v, out);
  return out;
}

// ---- records -------------------------------------------------------------------------------

void write_compact(const TypeDesc& t, const void* value, std::string& out) {
  TextWriter w{out, false};
  w.value(t, value);
}

void write_indented(const TypeDesc& t, const void* value, std::string& out) {
  TextWriter w{out, true};
  w.value(t, value);
}

Value to_value(const TypeDesc& t, const void* v) {
  switch (t.kind) {
    case Kind::List: return elements_value(*t.elem, static_cast<const std::uint8_t*>(t.list->data(v)), t.list->size(v));
    case Kind::Array: return elements_value(*t.elem, static_cast<const std::uint8_t*>(v), t.count);
    case Kind::Optional: return t.optional->has_value(v) ? to_value(*t.elem, t.optional->get(v)) : Value{};
    case Kind::Enum: return Value::string(std::string(enum_text(t, v)));
    case Kind::Map: {
      Value o = Value::object();
      struct Ctx {
        Value* o;
        const TypeDesc* vt;
      } ctx{&o, t.elem};
      t.map->for_each(v, &ctx, [](void* c, std::string_view k, const void* val) {
        auto* x = static_cast<Ctx*>(c);
        x->o->set(std::string(k), to_value(*x->vt, val));
        return true;
      });
      return o;
    }
    case Kind::Record: {
      Value o = Value::object();
      const auto* base = static_cast<const std::uint8_t*>(v);
      for (const FieldDesc& f : t.record->fields) {
        const void* fv = base + f.offset;
        if ((f.flags & kOmitWhenAbsent) && f.type->kind == Kind::Optional && !f.type->optional->has_value(fv)) continue;
        o.set(std::string(f.wire_key()), to_value(*f.type, fv));
      }
      return o;
    }
    default: return scalar_value(t, v);
  }
}

}  // namespace json
}  // namespace tovi_core::codec
