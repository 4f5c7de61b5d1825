// TOML: our own document emitter (exact key order and layout), the value form as toml++
// nodes, and typed reads from toml++ nodes with serde-style error texts.

#include "tovi_core/codec/toml.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "tovi_core/num.hpp"
#include "tovi_core/text.hpp"
#include "escape.hpp"
#include "field_access.hpp"

namespace tovi_core::codec::toml_codec {

namespace {

// True only for an optional that is empty at its outermost layer. An optional holding an empty
// optional is not absent by this test, so it goes on to the value writers, which reject the inner
// empty one.
bool is_absent_optional(const TypeDesc& t, const void* v) {
  return t.kind == Kind::Optional && !t.optional->has_value(v);
}

// Unwraps optionals that hold a value.
const TypeDesc& inner(const TypeDesc& t, const void*& v) {
  // The pointer is passed by reference and moves along with the type: on return v addresses the
  // payload that the returned descriptor describes. The two must be used as a pair. If an empty
  // optional is met, the walk stops there and that optional's own descriptor comes back.
  const TypeDesc* cur = &t;
  while (cur->kind == Kind::Optional && cur->optional->has_value(v)) {
    v = cur->optional->get(v);
    cur = cur->elem;
  }
  return *cur;
}

// Shared by the text writer and the node writer, since TOML integers are signed 64-bit in both
// forms: 9223372036854775807 is accepted and 9223372036854775808 gives this error.
TomlError u64_range() { return TomlError{"out-of-range value for u64 type"}; }

// ---- document text -------------------------------------------------------------------------

bool bare_key(std::string_view k) {
  // An empty key cannot be written bare, so it falls through to the quoted form and comes out as
  // "".
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Without the unsigned cast, bytes of 0x80 and above could compare as negative where char is
    // signed, and multi-byte UTF-8 text would be taken for control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (const char e = short_escape(ch)) {
      out += '\\';
      out += e;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
}

void put_key(std::string& out, std::string_view k) {
  if (bare_key(k)) out += k;
  else put_string(out, k);
}

// Non-finite values are handled first because TOML spells them nan, inf and -inf; a NaN loses its
// sign here.
void put_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[40];
  // With no precision given, to_chars yields the shortest digits that read back to the same
  // double, at most 24 characters, so the buffer has room to spare and the error code is not
  // looked at.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out += s;
  // A float without a dot or exponent would read back as an integer, so 3.0, which to_chars prints
  // as 3, becomes 3.0 again, while 1e+20 stays as it is.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Tables that go into their own [section] rather than inline.
bool is_section(const TypeDesc& t, const void* v) {
  // v is this function's own copy of the pointer, so unwrapping here leaves the caller's pointer
  // on the optional. DocWriter::table has to call inner again to reach the payload.
  const TypeDesc& in = inner(t, v);
  if (in.kind == Kind::Record || in.kind == Kind::Map) return true;
  // An empty list has no element to print a [[header]] for, so it counts as a plain value and is
  // written as key = []. Fixed arrays of records and lists of optional records also stay inline.
  if (in.kind == Kind::List && in.elem->kind == Kind::Record) return in.list->size(v) > 0;
  return false;
}

// Builds the text by appending to one string. table() lays out sections and calls value() for
// whatever sits on the right of an equals sign; value() recurses only into itself, so nothing
// below an inline value can open a section. After a false return, out holds a partial document and
// only error is meaningful.
struct DocWriter {
  std::string out;
  bool failed = false;
  TomlError error;

  bool fail(TomlError e) {
    // The first error wins, so later failures while unwinding cannot replace the original cause.
    if (!failed) error = std::move(e);
    failed = true;
    return false;
  }

  // An inline value.
  bool value(const TypeDesc& t, const void* v) {
    switch (t.kind) {
      case Kind::Bool: out += load_scalar<bool>(v) ? "true" : "false"; return true;
      case Kind::U8: out += std::to_string(load_scalar<std::uint8_t>(v)); return true;
      case Kind::U16: out += std::to_string(load_scalar<std::uint16_t>(v)); return true;
      case Kind::U32: out += std::to_string(load_scalar<std::uint32_t>(v)); return true;
      case Kind::U64: {
        const auto u = load_scalar<std::uint64_t>(v);
        // The check has to come before printing: to_string would happily produce digits that do
        // not fit TOML's signed 64-bit integer.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(u64_range());
        out += std::to_string(u);
        return true;
      }
      case Kind::I8: out += std::to_string(load_scalar<std::int8_t>(v)); return true;
      case Kind::I16: out += std::to_string(load_scalar<std::int16_t>(v)); return true;
      case Kind::I32: out += std::to_string(load_scalar<std::int32_t>(v)); return true;
      case Kind::I64: out += std::to_string(load_scalar<std::int64_t>(v)); return true;
      case Kind::F32: {
        const float f = load_scalar<float>(v);
        // The float is widened before printing, so the text shows the double's digits: 0.1f is
        // written as 0.10000000149011612.
        put_float(out, std::isnan(f) ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(f));
        return true;
      }
      case Kind::F64: {
        const double d = load_scalar<double>(v);
        put_float(out, std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d);
        return true;
      }
      case Kind::String: put_string(out, *static_cast<const std::string*>(v)); return true;
      case Kind::StrView: put_string(out, *static_cast<const std::string_view*>(v)); return true;
      case Kind::FixedStr: put_string(out, t.fixed_str->view(v)); return true;
      case Kind::Enum: put_string(out, enum_text(t, v)); return true;
      case Kind::Optional:
        // Only reached inside arrays (fields leave absent values out).
        if (!t.optional->has_value(v)) return fail(TomlError{"unsupported None value"});
        return value(*t.elem, t.optional->get(v));
      case Kind::List:
      case Kind::Array: {
        const std::size_t n = t.kind == Kind::List ? t.list->size(v) : t.count;
        // A list keeps its elements behind its own accessor, while a fixed array's elements start
        // at v itself. From there both are walked as contiguous memory with a stride of the
        // element size.
        const auto* data = static_cast<const std::uint8_t*>(t.kind == Kind::List ? t.list->data(v) : v);
        out += '[';
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ", ";
          if (!value(*t.elem, data + i * t.elem->size)) return false;
        }
        out += ']';
        return true;
      }
      case Kind::Record: {
        out += '{';
        bool first = true;
        const auto* base = static_cast<const std::uint8_t*>(v);
        for (const FieldDesc& f : t.record->fields) {
          const void* fv = base + f.offset;
          if (is_absent_optional(*f.type, fv)) continue;
          // The separator depends on whether a field has been written, not on the field's index,
          // so leaving out absent optionals at the front or in the middle never leaves a stray
          // comma. With no field written the result is {}.
          out += first ? " " : ", ";
          first = false;
          put_key(out, f.wire_key());
          out += " = ";
          if (!value(*f.type, fv)) return false;
        }
        out += first ? "}" : " }";
        return true;
      }
      case Kind::Map: {
        // The callback is a captureless lambda taking an untyped pointer, so the writer, the value
        // type and the running state travel in this struct.
        struct Ctx {
          DocWriter* w;
          const TypeDesc* vt;
          bool first;
          bool ok;
        } ctx{this, t.elem, true, true};
        out += '{';
        t.map->for_each(v, &ctx, [](void* c, std::string_view k, const void* val) {
          auto* x = static_cast<Ctx*>(c);
          x->w->out += x->first ? " " : ", ";
          x->first = false;
          put_key(x->w->out, k);
          x->w->out += " = ";
          // ok holds the result of the latest entry only, so the code relies on for_each stopping
          // when the callback returns false. An absent optional as a map value fails here, whereas
          // node_of leaves such an entry out.
          x->ok = x->w->value(*x->vt, val);
          return x->ok;
        });
        out += ctx.first ? "}" : " }";
        return ctx.ok;
      }
    }
    return false;
  }

  // The path must already be quoted where needed, as join does it. A blank line precedes every
  // header except one that opens the document.
  void header(const std::string& path, bool array) {
    if (!out.empty()) out += '\n';
    out += array ? "[[" : "[";
    out += path;
    out += array ? "]]\n" : "]\n";
  }

  // Only the new key is quoted, since path was built by earlier calls: joining a and "b c" gives
  // a."b c", where the dot separates and the space is protected.
  static std::string join(const std::string& path, std::string_view key) {
    std::string k;
    put_key(k, key);
    return path.empty() ? k : path + "." + k;
  }

  // The body of a table at `path`: plain lines first, then sub-sections.
  bool table(const RecordDesc& r, const void* v, const std::string& path) {
    const auto* base = static_cast<const std::uint8_t*>(v);
    // Plain lines must all precede the first header, because TOML assigns every line after [b] to
    // b. A record with a = 1, a sub-record b and d = 3 is therefore written as a, d, then [b],
    // whatever the field order. Within each of the two passes the field order is kept.
    for (const FieldDesc& f : r.fields) {
      const void* fv = base + f.offset;
      if (is_absent_optional(*f.type, fv) || is_section(*f.type, fv)) continue;
      put_key(out, f.wire_key());
      out += " = ";
      if (!value(*f.type, fv)) return false;
      out += '\n';
    }
    for (const FieldDesc& f : r.fields) {
      const void* fv = base + f.offset;
      if (is_absent_optional(*f.type, fv) || !is_section(*f.type, fv)) continue;
      // This moves fv from the optional to its payload; the code below depends on that when it
      // passes fv on as a record, map or list.
      const TypeDesc& t = inner(*f.type, fv);
      const std::string sub = join(path, f.wire_key());
      if (t.kind == Kind::Record) {
        header(sub, false);
        if (!table(*t.record, fv, sub)) return false;
      } else if (t.kind == Kind::Map) {
        header(sub, false);
        struct Ctx {
          DocWriter* w;
          const TypeDesc* vt;
          bool ok;
        } ctx{this, t.elem, true};
        // Map entries are written as single lines under the header, with records and nested maps
        // inline, so a map never opens further sections of its own.
        t.map->for_each(fv, &ctx, [](void* c, std::string_view k, const void* val) {
          auto* x = static_cast<Ctx*>(c);
          put_key(x->w->out, k);
          x->w->out += " = ";
          x->ok = x->w->value(*x->vt, val);
          x->w->out += '\n';
          return x->ok;
        });
        if (!ctx.ok) return false;
      } else {
        // is_section lets through just records, maps and non-empty lists of records, so what
        // remains here is such a list and t.elem->record is valid.
        const std::size_t n = t.list->size(fv);
        const auto* data = static_cast<const std::uint8_t*>(t.list->data(fv));
        for (std::size_t i = 0; i < n; ++i) {
          // The same [[path]] header is repeated for each element. Sub-sections of an element
          // follow directly and reuse the path, which TOML resolves to the latest element, so one
          // element must be finished before the next header.
          header(sub, true);
          if (!table(*t.elem->record, data + i * t.elem->size, sub)) return false;
        }
      }
    }
    return true;
  }
};

// ---- value form ------------------------------------------------------------------------

using NodePtr = std::unique_ptr<::toml::node>;

// Integer callers name std::int64_t explicitly because toml++ has a single integer type; deducing
// V from a uint8_t would ask for a value type the library does not have.
template <class V>
NodePtr leaf(V v) {
  return std::make_unique<::toml::value<V>>(std::move(v));
}

// toml++ inserts concrete types, not a generic node pointer, so visit recovers the real type and
// its contents are moved out. The emptied node is freed when n goes out of scope. A key already
// present is replaced.
void insert(::toml::table& tbl, std::string_view key, NodePtr n) {
  n->visit([&](auto&& concrete) { tbl.insert_or_assign(key, std::move(concrete)); });
}
void push(::toml::array& arr, NodePtr n) {
  n->visit([&](auto&& concrete) { arr.push_back(std::move(concrete)); });
}

// Declared ahead because elements_node and node_of call each other for nested arrays.
Result<NodePtr, TomlError> node_of(const TypeDesc& t, const void* v);

// Serves both lists and fixed arrays; the caller supplies the start and the count. The first
// element that fails ends the work and the partly built array is dropped.
Result<NodePtr, TomlError> elements_node(const TypeDesc& et, const std::uint8_t* data, std::size_t n) {
  auto arr = std::make_unique<::toml::array>();
  arr->reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const void* ev = data + i * et.size;
    if (is_absent_optional(et, ev)) return make_err(TomlError{"unsupported None value"});
    auto e = node_of(et, ev);
    if (!e) return e;
    push(*arr, std::move(e.value()));
  }
  return NodePtr(std::move(arr));
}

// Mirrors DocWriter::value but builds owned nodes: strings and views are copied, so the result
// does not depend on the source object staying alive. toml++ tables keep their keys sorted, so
// field order does not survive in this form.
Result<NodePtr, TomlError> node_of(const TypeDesc& t, const void* v) {
  switch (t.kind) {
    case Kind::Bool: return leaf(load_scalar<bool>(v));
    case Kind::U8: return leaf<std::int64_t>(load_scalar<std::uint8_t>(v));
    case Kind::U16: return leaf<std::int64_t>(load_scalar<std::uint16_t>(v));
    case Kind::U32: return leaf<std::int64_t>(load_scalar<std::uint32_t>(v));
    case Kind::U64: {
      const auto u = load_scalar<std::uint64_t>(v);
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return make_err(u64_range());
      return leaf(static_cast<std::int64_t>(u));
    }
    case Kind::I8: return leaf<std::int64_t>(load_scalar<std::int8_t>(v));
    case Kind::I16: return leaf<std::int64_t>(load_scalar<std::int16_t>(v));
    case Kind::I32: return leaf<std::int64_t>(load_scalar<std::int32_t>(v));
    case Kind::I64: return leaf<std::int64_t>(load_scalar<std::int64_t>(v));
    case Kind::F32: {
      const float f = load_scalar<float>(v);
      // A NaN is replaced by the plain quiet one, which drops its sign and payload bits; a mere
      // cast would carry the sign over into the node.
      return leaf(std::isnan(f) ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(f));
    }
    case Kind::F64: {
      const double d = load_scalar<double>(v);
      return leaf(std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d);
    }
    case Kind::String: return leaf(*static_cast<const std::string*>(v));
    case Kind::StrView: return leaf(std::string(*static_cast<const std::string_view*>(v)));
    case Kind::FixedStr: return leaf(std::string(t.fixed_str->view(v)));
    case Kind::Enum: return leaf(std::string(enum_text(t, v)));
    case Kind::Optional:
      if (!t.optional->has_value(v)) return make_err(TomlError{"unsupported None value"});
      return node_of(*t.elem, t.optional->get(v));
    case Kind::List:
      return elements_node(*t.elem, static_cast<const std::uint8_t*>(t.list->data(v)), t.list->size(v));
    case Kind::Array: return elements_node(*t.elem, static_cast<const std::uint8_t*>(v), t.count);
    case Kind::Record: {
      auto tbl = std::make_unique<::toml::table>();
      const auto* base = static_cast<const std::uint8_t*>(v);
      for (const FieldDesc& f : t.record->fields) {
        const void* fv = base + f.offset;
        if (is_absent_optional(*f.type, fv)) continue;
        auto n = node_of(*f.type, fv);
        if (!n) return n;
        insert(*tbl, f.wire_key(), std::move(n.value()));
      }
      return NodePtr(std::move(tbl));
    }
    case Kind::Map: {
      auto tbl = std::make_unique<::toml::table>();
      struct Ctx {
        ::toml::table* tbl;
        const TypeDesc* vt;
        // Doubles as the success flag: it stays empty unless an entry failed, and the table is
        // returned only in that case.
        std::optional<TomlError> err;
      } ctx{tbl.get(), t.elem, std::nullopt};
      t.map->for_each(v, &ctx, [](void* c, std::string_view k, const void* val) {
        auto* x = static_cast<Ctx*>(c);
        if (is_absent_optional(*x->vt, val)) return true;
        auto n = node_of(*x->vt, val);
        if (!n) {
          x->err = n.error();
          return false;
        }
        insert(*x->tbl, k, std::move(n.value()));
        return true;
      });
      if (ctx.err) return make_err(std::move(*ctx.err));
      return NodePtr(std::move(tbl));
    }
  }
  return make_err(TomlError{"unsupported type"});
}

// ---- typed reads ---------------------------------------------------------------------------

std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  std::string s = text::f64_display(f);
  // Restores the mark of a float when the display text has no dot. The finite test keeps infinity
  // from turning into inf.0.
  if (std::isfinite(f) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Uses toml++'s own stream output for the three date and time types. For any other node the result
// is an empty string, so callers test is_date_time first.
std::string date_time_text(const ::toml::node& n) {
  std::ostringstream os;
  if (const auto* v = n.as_date_time()) os << v->get();
  else if (const auto* d = n.as_date()) os << d->get();
  else if (const auto* t = n.as_time()) os << t->get();
  return os.str();
}

bool is_date_time(const ::toml::node& n) { return n.is_date_time() || n.is_date() || n.is_time(); }

// The parameter reading shows a date-time by its text; the document reading as a map.
std::string describe(const ::toml::node& n, bool param_rules = false) {
  if (param_rules && is_date_time(n)) return "string " + text::debug_str(date_time_text(n));
  switch (n.type()) {
    case ::toml::node_type::string: return "string " + text::debug_str(n.as_string()->get());
    case ::toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    case ::toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(n.as_floating_point()->get()));
    case ::toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
    case ::toml::node_type::array: return "sequence";
    default: return "map";  // tables and date/time values (carried as maps)
  }
}

// For an integer 5 read where a boolean is wanted, this gives: invalid type: integer `5`, expected
// a boolean.
TomlError invalid_type(const ::toml::node& n, std::string_view expected, bool param_rules = false) {
  return TomlError{fmt::format("invalid type: {}, expected {}", describe(n, param_rules), expected)};
}

// The wording changes with the count: one name stands alone, two are joined as `a` or `b`, and
// three or more read one of `a`, `b`, `c`.
std::string choices(const EnumDesc& ed) {
  const auto& v = ed.variants;
  if (v.empty()) return "no variants";
  if (v.size() == 1) return fmt::format("`{}`", v[0]);
  if (v.size() == 2) return fmt::format("`{}` or `{}`", v[0], v[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", v[i]);
  }
  return out;
}

// The field must already hold a live object, since each branch assigns to it, resets it or
// destroys it first. A declared default wins, even for an optional; next an optional is emptied;
// anything else is destroyed and constructed again in place, so no old content survives.
void reset_to_default(const FieldDesc& f, void* fv) {
  const TypeDesc& ft = *f.type;
  if (f.default_value && ft.value->copy) ft.value->copy(fv, f.default_value);
  else if (ft.kind == Kind::Optional) ft.optional->reset(fv);
  else {
    ft.value->destroy(fv);
    ft.value->construct(fv);
  }
}

// Walks a type descriptor and a node tree together and writes into memory that already holds
// constructed objects. value() dispatches and recurses through elements() and record(). A false
// return means error is set and the target may be partly overwritten.
struct Reader {
  TomlError error;
  // Counts down on entry to each list, array, record and map and back up on leaving. The test is
  // for zero after the decrement, so 127 nested levels are read and the 128th fails. Failing paths
  // may leave it lowered, which does no harm because a failure ends the whole read.
  int depth = 128;
  // Parameter values: fields are required and unknown keys are skipped in table order, extra
  // elements are "fewer elements" errors, and a date-time reads as its text.
  bool param_rules = false;

  TomlError invalid_type(const ::toml::node& n, std::string_view expected) const {
    return codec::toml_codec::invalid_type(n, expected, param_rules);
  }
  static TomlError too_many(std::size_t n) {
    return TomlError{fmt::format("invalid length {}, expected fewer elements in array", n)};
  }

  bool fail(TomlError e) {
    error = std::move(e);
    return false;
  }

  template <class I>
  bool integer(const TypeDesc& t, const ::toml::node& n, void* out) {
    // Floats are rejected even when they are whole, so 3.0 does not read as an integer.
    if (n.is_floating_point()) return fail(invalid_type(n, t.name));
    if (!n.is_integer()) return fail(invalid_type(n, t.name));
    const std::int64_t v = n.as_integer()->get();
    bool in_range;
    if constexpr (std::is_unsigned_v<I>) {
      // The sign is tested first so that the cast cannot turn a negative number into a huge one.
      // For an 8-bit target, 300 and -1 both fail and 255 passes. For a 64-bit target the upper
      // test always holds, as the source is a signed 64-bit value.
      in_range = v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<I>::max();
    } else {
      in_range = v >= std::numeric_limits<I>::min() && v <= std::numeric_limits<I>::max();
    }
    if (!in_range) return fail(TomlError{fmt::format("invalid value: integer `{}`, expected {}", v, t.name)});
    const I x = static_cast<I>(v);
    std::memcpy(out, &x, sizeof x);
    return true;
  }

  bool number(const TypeDesc& t, const ::toml::node& n, double& d) {
    // Integers are accepted for float targets, so 3 reads as 3.0. Beyond 2^53 the conversion
    // rounds: 9007199254740993 becomes 9007199254740992.
    if (n.is_floating_point()) d = n.as_floating_point()->get();
    else if (n.is_integer()) d = static_cast<double>(n.as_integer()->get());
    else return fail(invalid_type(n, t.name));
    return true;
  }

  bool elements(const TypeDesc& t, const ::toml::array& arr, void* out) {
    const TypeDesc& et = *t.elem;
    std::uint8_t* data;
    if (t.kind == Kind::List) {
      // The size is set before the data pointer is taken, because growing a list may move its
      // storage.
      t.list->resize(out, arr.size());
      data = static_cast<std::uint8_t*>(t.list->mutable_data(out));
    } else if (param_rules) {
      data = static_cast<std::uint8_t*>(out);
      // Parameter rules read the elements both sides have in common before judging the length.
      // With a count of 3, an array of two whose first element has the wrong type reports the
      // type, while the document rules below report the length without reading anything.
      const std::size_t n = std::min<std::size_t>(arr.size(), t.count);
      for (std::size_t i = 0; i < n; ++i) {
        if (!value(et, *arr.get(i), data + i * et.size)) return false;
      }
      if (arr.size() < t.count) {
        return fail(TomlError{fmt::format("invalid length {}, expected an array of length {}", arr.size(), t.count)});
      }
      if (arr.size() > t.count) return fail(too_many(arr.size()));
      return true;
    } else {
      if (arr.size() != t.count) {
        return fail(TomlError{fmt::format("invalid length {}, expected an array of length {}", arr.size(), t.count)});
      }
      data = static_cast<std::uint8_t*>(out);
    }
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (!value(et, *arr.get(i), data + i * et.size)) return false;
    }
    return true;
  }

  bool param_record(const RecordDesc& r, const ::toml::node& n, void* out) {
    auto* base = static_cast<std::uint8_t*>(out);
    const std::size_t nf = r.fields.size();
    if (const auto* arr = n.as_array()) {
      // In array form the elements match the fields by position. Every field needs one, optionals
      // included; when the array runs out, i equals its size and is the length reported.
      for (std::size_t i = 0; i < nf; ++i) {
        const FieldDesc& f = r.fields[i];
        if (i >= arr->size()) return fail(TomlError{fmt::format("invalid length {}, expected {}", i, r.expecting_len)});
        if (!value(*f.type, *arr->get(i), base + f.offset)) return false;
      }
      if (arr->size() > nf) return fail(too_many(arr->size()));
      return true;
    }
    const auto* tbl = n.as_table();
    if (!tbl) return fail(invalid_type(n, r.expecting));
    std::vector<bool> seen(nf, false);
    // Values are read in the table's order, so the first bad value in that order is the one
    // reported, and a bad value is reported ahead of any missing field. Only wire_key is compared
    // here; aliases play no part.
    for (auto&& [k, v] : *tbl) {
      for (std::size_t i = 0; i < nf; ++i) {
        if (r.fields[i].wire_key() != k.str()) continue;
        if (!value(*r.fields[i].type, v, base + r.fields[i].offset)) return false;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < nf; ++i) {
      // Missing fields are reported in declaration order. An optional field gets no exemption
      // here, unlike in record().
      if (!seen[i]) return fail(TomlError{fmt::format("missing field `{}`", r.fields[i].wire_key())});
    }
    return true;
  }

  bool record(const RecordDesc& r, const ::toml::node& n, void* out) {
    if (param_rules) return param_record(r, n, out);
    auto* base = static_cast<std::uint8_t*>(out);
    if (const auto* arr = n.as_array()) {
      const std::size_t nf = r.fields.size();
      // A surplus is refused before any element is read, the reverse of the order in param_record.
      if (arr->size() > nf) {
        return fail(TomlError{fmt::format("invalid length {}, expected {}", arr->size(), r.expecting_len)});
      }
      for (std::size_t i = 0; i < nf; ++i) {
        const FieldDesc& f = r.fields[i];
        if (i >= arr->size()) {
          // A short array may leave out trailing fields only if they carry this flag. Being
          // optional is not enough here, though it is enough in the table form below.
          if (f.flags & kDefaultWhenMissing) {
            reset_to_default(f, base + f.offset);
            continue;
          }
          return fail(TomlError{fmt::format("invalid length {}, expected {}", i, r.expecting_len)});
        }
        if (!value(*f.type, *arr->get(i), base + f.offset)) return false;
      }
      return true;
    }
    const auto* tbl = n.as_table();
    if (!tbl) return fail(invalid_type(n, r.expecting));
    // Keys are matched field by field (a key and one of its aliases both given is a duplicate).
    for (const FieldDesc& f : r.fields) {
      const ::toml::node* found = nullptr;
      if (const auto* x = tbl->get(f.wire_key())) found = x;
      // The lookup goes on after a match so that a second spelling of the same field is noticed;
      // two aliases given together are a duplicate just as the key and an alias are. Since only
      // known names are looked up, unknown keys pass unnoticed.
      for (std::string_view a : f.aliases) {
        if (const auto* x = tbl->get(a)) {
          if (found) return fail(TomlError{fmt::format("duplicate field `{}`", f.wire_key())});
          found = x;
        }
      }
      void* fv = base + f.offset;
      if (found) {
        if (!value(*f.type, *found, fv)) return false;
      } else if (f.type->kind == Kind::Optional || (f.flags & kDefaultWhenMissing)) {
        // The field is reset rather than left alone, so reading into an object that already has
        // contents does not keep an old value for a key the document lacks.
        reset_to_default(f, fv);
      } else {
        return fail(TomlError{fmt::format("missing field `{}`", f.wire_key())});
      }
    }
    return true;
  }

  bool value(const TypeDesc& t, const ::toml::node& n, void* out) {
    switch (t.kind) {
      case Kind::Bool: {
        if (!n.is_boolean()) return fail(invalid_type(n, "a boolean"));
        const bool b = n.as_boolean()->get();
        std::memcpy(out, &b, sizeof b);
        return true;
      }
      case Kind::U8: return integer<std::uint8_t>(t, n, out);
      case Kind::U16: return integer<std::uint16_t>(t, n, out);
      case Kind::U32: return integer<std::uint32_t>(t, n, out);
      case Kind::U64: return integer<std::uint64_t>(t, n, out);
      case Kind::I8: return integer<std::int8_t>(t, n, out);
      case Kind::I16: return integer<std::int16_t>(t, n, out);
      case Kind::I32: return integer<std::int32_t>(t, n, out);
      case Kind::I64: return integer<std::int64_t>(t, n, out);
      case Kind::F32: {
        double d = 0;
        if (!number(t, n, d)) return false;
        float f = num::f64_to_f32(d);
        // Puts the sign of a NaN back after narrowing, under parameter rules only. signbit is used
        // because comparing a NaN with zero is false either way.
        if (param_rules && std::isnan(d)) f = std::copysign(f, static_cast<float>(std::signbit(d) ? -1.0f : 1.0f));
        std::memcpy(out, &f, sizeof f);
        return true;
      }
      case Kind::F64: {
        double d = 0;
        if (!number(t, n, d)) return false;
        std::memcpy(out, &d, sizeof d);
        return true;
      }
      case Kind::String:
      case Kind::FixedStr:
      case Kind::StrView: {
        if (param_rules && is_date_time(n) && t.kind == Kind::String) {
          *static_cast<std::string*>(out) = date_time_text(n);
          return true;
        }
        if (!n.is_string()) return fail(invalid_type(n, "a string"));
        const std::string& s = n.as_string()->get();
        if (t.kind == Kind::String) {
          *static_cast<std::string*>(out) = s;
          return true;
        }
        if (t.kind == Kind::FixedStr) {
          if (t.fixed_str->assign(out, s)) return true;
          return fail(TomlError{fmt::format("invalid length {}, expected a string of at most {} bytes", s.size(), t.count)});
        }
        // A string_view field can be written but not read: it would not own its text, so even a
        // proper string ends in this error.
        return fail(TomlError{fmt::format("invalid type: string {}, expected a borrowed string", text::debug_str(s))});
      }
      case Kind::List:
      case Kind::Array: {
        const auto* arr = n.as_array();
        if (!arr) {
          return fail(invalid_type(n, t.kind == Kind::List ? std::string("a sequence")
                                                           : fmt::format("an array of length {}", t.count)));
        }
        if (--depth == 0) return fail(TomlError{"recursion limit exceeded"});
        const bool ok = elements(t, *arr, out);
        ++depth;
        return ok;
      }
      // TOML has no null, so a node that exists always means a value. emplace makes the payload
      // first and the read fills it in; if that read fails, the optional stays engaged.
      case Kind::Optional: return value(*t.elem, n, t.optional->emplace(out));
      case Kind::Record: {
        if (--depth == 0) return fail(TomlError{"recursion limit exceeded"});
        const bool ok = record(*t.record, n, out);
        ++depth;
        return ok;
      }
      case Kind::Enum: {
        std::string_view text;
        if (n.is_string()) {
          text = n.as_string()->get();
        } else if (const auto* tbl = n.as_table(); tbl && tbl->size() == 1) {
          // A table with exactly one key names the variant by that key, so { fast = 1 } selects
          // fast; the value under the key is not looked at.
          text = tbl->begin()->first.str();
        } else {
          return fail(invalid_type(n, fmt::format("enum {}", t.enumeration ? t.enumeration->name : t.name)));
        }
        const EnumDesc& ed = *t.enumeration;
        for (std::size_t i = 0; i < ed.variants.size(); ++i) {
          if (ed.variants[i] == text) {
            const auto idx = static_cast<std::uint32_t>(i);
            // An enum is stored as the index of its variant. Clearing the whole field first
            // matters when it is wider than the four bytes copied next, since the rest would keep
            // old bits.
            std::memset(out, 0, t.size);
            std::memcpy(out, &idx, std::min<std::size_t>(t.size, 4));
            return true;
          }
        }
        return fail(TomlError{fmt::format("unknown variant `{}`, expected {}", text, choices(ed))});
      }
      case Kind::Map: {
        const auto* tbl = n.as_table();
        if (!tbl) return fail(invalid_type(n, "a map"));
        if (--depth == 0) return fail(TomlError{"recursion limit exceeded"});
        // Old entries are dropped so the result holds only the keys of this table. insert hands
        // back the slot for the new value, which is then filled in place.
        t.map->clear(out);
        for (auto&& [k, v] : *tbl) {
          if (!value(*t.elem, v, t.map->insert(out, k.str()))) return false;
        }
        ++depth;
        return true;
      }
    }
    return fail(TomlError{"unsupported type"});
  }
};

}  // namespace

namespace {

// Skips the string that opens at s[i] (basic, literal or either multi-line form), counting the
// newlines it holds; stops at the end of the text when it is unterminated.
std::size_t skip_string(std::string_view s, std::size_t i, std::size_t& line) {
  const char q = s[i];
  // Near the end of the text compare sees fewer than three characters and reports a difference, so
  // a short tail counts as a single-line string. An empty "" followed by something else does too,
  // and closes at its second quote.
  const bool multi = s.compare(i, 3, std::string(3, q)) == 0;
  i += multi ? 3 : 1;
  while (i < s.size()) {
    const char c = s[i];
    // Escapes exist only in the double-quoted forms; in a literal string a backslash is plain
    // text. Both characters are skipped so that \" does not close the string, and an escaped
    // newline still counts as a line.
    if (c == '\\' && q == '"') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++line;
      i += 2;
      continue;
    }
    if (c == '\n') {
      // A single-line string cannot span lines, so an unterminated one ends here. The newline is
      // left unread for the caller to count and to start a new line with.
      if (!multi) return i;
      ++line;
    }
    if (c == q && (!multi || s.compare(i, 3, std::string(3, q)) == 0)) {
      i += multi ? 3 : 1;
      while (multi && i < s.size() && s[i] == q) ++i;  // up to two quotes may close the content
      return i;
    }
    ++i;
  }
  return i;
}

}  // namespace

// Scans the raw text without building anything and gives the 1-based line where nesting first
// passes kMaxTomlDepth, or 0 if it never does. It tracks just enough syntax to tell keys, values,
// strings and comments apart; judging whether the text is valid is left to the parser.
std::size_t too_deep_line(std::string_view s) {
  struct Open {
    std::size_t depth;  // tables and arrays around and including this one
    bool table;
  };
  std::vector<Open> open;  // inline tables and arrays of the value being read
  enum class Mode { LineStart, Header, Key, Value, Rest } mode = Mode::LineStart;
  // header is the depth of the current [section] and lasts until the next one. segments and keys
  // count the dotted parts of the header or key being read. at is the depth a table or array would
  // have if it opened at this point.
  std::size_t line = 1, i = 0, header = 0, segments = 0, keys = 0, at = 0;
  bool array_header = false;
  auto key_start = [&] {
    mode = Mode::Key;
    keys = 1;
  };
  // A closed container at the top level ends the value. Inside another one, at goes back to the
  // depth of the enclosing container's children, ready for the next sibling.
  auto after_close = [&] {
    if (open.empty()) {
      mode = Mode::Rest;
    } else {
      mode = Mode::Value;
      at = open.back().depth + 1;
    }
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
      // Arrays and inline tables may run over several lines, so a newline ends the statement only
      // when nothing is open.
      if (open.empty()) mode = Mode::LineStart;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // Strings are skipped whole, which keeps dots, brackets and hashes inside quotes from being
      // counted. A quoted key at the start of a line must still switch to key mode, or its equals
      // sign would be missed.
      if (mode == Mode::LineStart) key_start();
      i = skip_string(s, i, line);
      continue;
    }
    switch (mode) {
      case Mode::LineStart:
        if (c == '[') {
          mode = Mode::Header;
          segments = 1;
          array_header = i + 1 < s.size() && s[i + 1] == '[';
          i += array_header ? 2 : 1;
          continue;
        }
        if (c != ' ' && c != '\t' && c != '\r') {
          key_start();
          continue;  // read this character as part of the key
        }
        break;
      case Mode::Header:
        if (c == '.') ++segments;
        if (c == ']') {
          // [a.b] puts its keys at depth 2; [[a.b]] adds one for the array around the table and
          // gives 3. The second closing bracket is then ignored in Rest mode.
          header = segments + (array_header ? 1 : 0);
          if (header > kMaxTomlDepth) return line;
          mode = Mode::Rest;
        }
        break;
      case Mode::Key:
        if (c == '.') ++keys;
        if (c == '=') {
          mode = Mode::Value;
          // Under [a.b], the line c.d = [[1]] gives 2 + 2 = 4: a, b and c are tables at depths 1
          // to 3, the outer array is at 4 and the inner one at 5. The last key part is the value
          // itself, hence at - 1 for the tables alone.
          at = (open.empty() ? header : open.back().depth) + keys;
          if (at - 1 > kMaxTomlDepth) return line;  // the tables a dotted key opens
        }
        if (c == '}' && !open.empty()) {  // an empty inline table
          open.pop_back();
          after_close();
        }
        break;
      case Mode::Value:
        if (c == '[' || c == '{') {
          if (at > kMaxTomlDepth) return line;
          open.push_back({at, c == '{'});
          if (c == '{') {
            // Inside an inline table a key comes next, and its equals sign works out at from the
            // depth just pushed.
            key_start();
          } else {
            at = open.back().depth + 1;
          }
        } else if (c == ',' && !open.empty()) {
          // After a comma an inline table expects another key, while an array expects another
          // value at the same depth as its siblings.
          if (open.back().table) {
            key_start();
          } else {
            at = open.back().depth + 1;
          }
        } else if ((c == ']' || c == '}') && !open.empty()) {
          open.pop_back();
          after_close();
        }
        break;
      case Mode::Rest:
        break;
    }
    ++i;
  }
  return 0;
}

Result<::toml::table, TomlError> parse_table(std::string_view text) {
  // The depth check runs before the parser sees the text, so input nested too deeply is turned
  // away by this message. Lines count from 1, which is what lets 0 stand for no problem.
  if (const std::size_t line = too_deep_line(text)) {
    return make_err(TomlError{fmt::format("TOML nested deeper than {} tables or arrays at line {}", kMaxTomlDepth, line)});
  }
  try {
    return ::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    return make_err(TomlError{parse_error_text(e, text)});
  }
}

std::string parse_error_text(const ::toml::parse_error& e, std::string_view text) {
  const auto line = static_cast<std::size_t>(e.source().begin.line);
  const auto column = static_cast<std::size_t>(e.source().begin.column);
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
  // The offending line.
  std::size_t start = 0;
  // Finds the start of the reported line by stepping over line - 1 newlines. If the text has
  // fewer, start ends at the text's size and the quoted line is empty rather than out of range.
  for (std::size_t l = 1; l < line && start < text.size(); ++l) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      start = text.size();
      break;
    }
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view src = text.substr(start, end - start);
  // With CRLF line endings the carriage return is still attached, and it would end up in the
  // message.
  if (!src.empty() && src.back() == '\r') src.remove_suffix(1);
  const std::string num = std::to_string(line);
  const std::string gutter(num.size(), ' ');
  out += gutter + " |\n";
  out += num + " | " + text::from_utf8_lossy(src) + "\n";
  out += gutter + " | " + std::string(column > 0 ? column - 1 : 0, ' ') + "^\n";
  out += std::string(e.description());
  out += '\n';
  return out;
}

Result<std::string, TomlError> write_document(const TypeDesc& t, const void* value) {
  // Only a record can be the root, so a map is refused here although it may appear as a section
  // further down. The empty path passed below means the root gets no header.
  if (t.kind != Kind::Record) return make_err(TomlError{"a TOML document must be a table"});
  DocWriter w;
  if (!w.table(*t.record, value, "")) return make_err(std::move(w.error));
  return std::move(w.out);
}

Result<void, TomlError> read_document(const TypeDesc& t, std::string_view text, void* out) {
  auto root = parse_table(text);
  if (!root) return make_err(std::move(root.error()));
  // The parsed table lives until this returns, which is long enough because the reader copies
  // strings into the target instead of pointing into the tree.
  return from_node(t, *root, out);
}

Result<std::unique_ptr<::toml::node>, TomlError> to_node(const TypeDesc& t, const void* value) {
  return node_of(t, value);
}

// out must point to a constructed object of type t. On an error it may hold a mix of old and new
// fields, so callers should use it only on success.
Result<void, TomlError> from_node(const TypeDesc& t, const ::toml::node& node, void* out) {
  Reader r;
  if (!r.value(t, node, out)) return make_err(std::move(r.error));
  return {};
}

Result<void, TomlError> from_param_node(const TypeDesc& t, const ::toml::node& node, void* out) {
  Reader r;
  // This flag is the sole difference from from_node. It also shapes the error texts, since
  // Reader::invalid_type passes it on to describe.
  r.param_rules = true;
  if (!r.value(t, node, out)) return make_err(std::move(r.error));
  return {};
}

}  // namespace tovi_core::codec::toml_codec
