// One walker over the field tables for both binary encodings: postcard
// (varints, zigzag) and fixed-width little-endian. The two differ only in how
// integers, lengths and enum indices are carried; `Fixed` selects.

#include "tovi_core/codec/postcard.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tovi_core/codec/utf8.hpp"

static_assert(std::endian::native == std::endian::little, "the codecs copy little-endian floats as they are");

namespace tovi_core::codec {

std::string_view to_string(PostcardError e) noexcept {
  switch (e) {
    case PostcardError::DeserializeUnexpectedEnd: return "Hit the end of buffer, expected more data";
    case PostcardError::DeserializeBadVarint: return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case PostcardError::DeserializeBadBool: return "Found a bool that wasn't 0 or 1";
    case PostcardError::DeserializeBadUtf8: return "Tried to parse invalid utf-8";
    case PostcardError::DeserializeBadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case PostcardError::DeserializeBadEnum: return "Found an enum discriminant that was > u32::MAX";
    case PostcardError::DeserializeBadEncoding: return "Serde Deserialization Error";
    case PostcardError::SerializeBufferFull: return "The serialize buffer is full";
  }
  return "Serde Deserialization Error";
}

namespace {

// Lists are pre-sized for at most this many bytes of elements ahead of the data.
constexpr std::size_t kPresizeBytes = 1u << 20;

// ---------------------------------------------------------------------------
// Writing

struct Writer {
  std::uint8_t* p;
  std::uint8_t* end;
  std::vector<std::uint8_t>* vec;  // null: fixed buffer
  std::size_t base;                // offset of the first written byte in *vec
  bool full = false;

  bool ensure(std::size_t n) {
    if (static_cast<std::size_t>(end - p) >= n) return true;
    if (!vec) {
      full = true;
      return false;
    }
    std::size_t used = static_cast<std::size_t>(p - vec->data());
    std::size_t want = std::max<std::size_t>(vec->size() * 2, used + n + 64);
    vec->resize(want);
    p = vec->data() + used;
    end = vec->data() + vec->size();
    return true;
  }
  bool put(const void* src, std::size_t n) {
    if (!ensure(n)) return false;
    if (n) std::memcpy(p, src, n);
    p += n;
    return true;
  }
  bool byte(std::uint8_t b) {
    if (!ensure(1)) return false;
    *p++ = b;
    return true;
  }
  bool varint(std::uint64_t v) {
    if (!ensure(10)) {
      // A fixed buffer may still hold a short varint.
      std::uint8_t tmp[10];
      std::size_t n = 0;
      do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        tmp[n++] = v ? (b | 0x80) : b;
      } while (v);
      full = false;
      return put(tmp, n);
    }
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return true;
  }
};

template <class I>
constexpr std::make_unsigned_t<I> zigzag(I v) {
  using U = std::make_unsigned_t<I>;
  return static_cast<U>((static_cast<U>(v) << 1) ^ static_cast<U>(v >> (sizeof(I) * 8 - 1)));
}

template <class I>
constexpr I unzigzag(std::make_unsigned_t<I> u) {
  return static_cast<I>((u >> 1) ^ (~(u & 1) + 1));
}

template <bool Fixed>
struct Enc {
  Writer& w;

  bool length(std::uint64_t n) { return Fixed ? w.put(&n, 8) : w.varint(n); }

  template <class T>
  bool uint(const void* v) {
    T x;
    std::memcpy(&x, v, sizeof(T));
    if constexpr (Fixed) return w.put(&x, sizeof(T));
    else return w.varint(x);
  }
  template <class T>
  bool sint(const void* v) {
    T x;
    std::memcpy(&x, v, sizeof(T));
    if constexpr (Fixed) return w.put(&x, sizeof(T));
    else return w.varint(zigzag(x));
  }

  bool text(std::string_view s) { return length(s.size()) && w.put(s.data(), s.size()); }

  // Elements whose wire form equals their memory form.
  static bool raw_elem(const TypeDesc& e) {
    switch (e.kind) {
      case Kind::U8:
      case Kind::I8:
      case Kind::F32:
      case Kind::F64:
        return true;
      case Kind::U16:
      case Kind::U32:
      case Kind::U64:
      case Kind::I16:
      case Kind::I32:
      case Kind::I64:
        return Fixed;
      default:
        return false;
    }
  }

  bool elems(const TypeDesc& e, const std::uint8_t* data, std::size_t n) {
    if (raw_elem(e)) return w.put(data, n * e.size);
    for (std::size_t i = 0; i < n; ++i) {
      if (!value(e, data + i * e.size)) return false;
    }
    return true;
  }

  bool value(const TypeDesc& t, const void* v) {
    switch (t.kind) {
      case Kind::Bool: return w.byte(*static_cast<const bool*>(v) ? 1 : 0);
      case Kind::U8:
      case Kind::I8: return w.put(v, 1);
      case Kind::U16: return uint<std::uint16_t>(v);
      case Kind::U32: return uint<std::uint32_t>(v);
      case Kind::U64: return uint<std::uint64_t>(v);
      case Kind::I16: return sint<std::int16_t>(v);
      case Kind::I32: return sint<std::int32_t>(v);
      case Kind::I64: return sint<std::int64_t>(v);
      case Kind::F32: return w.put(v, 4);
      case Kind::F64: return w.put(v, 8);
      case Kind::String: return text(*static_cast<const std::string*>(v));
      case Kind::StrView: return text(*static_cast<const std::string_view*>(v));
      case Kind::FixedStr: return text(t.fixed_str->view(v));
      case Kind::List: {
        std::size_t n = t.list->size(v);
        return length(n) && elems(*t.elem, static_cast<const std::uint8_t*>(t.list->data(v)), n);
      }
      case Kind::Array: return elems(*t.elem, static_cast<const std::uint8_t*>(v), t.count);
      case Kind::Optional:
        if (!t.optional->has_value(v)) return w.byte(0);
        return w.byte(1) && value(*t.elem, t.optional->get(v));
      case Kind::Record: {
        const auto* base = static_cast<const std::uint8_t*>(v);
        for (const FieldDesc& f : t.record->fields) {
          if (!value(*f.type, base + f.offset)) return false;
        }
        return true;
      }
      case Kind::Enum: {
        std::uint32_t idx = 0;
        std::memcpy(&idx, v, std::min<std::size_t>(t.size, 4));
        if constexpr (Fixed) return w.put(&idx, 4);
        else return w.varint(idx);
      }
      case Kind::Map: {
        struct Ctx {
          Enc* self;
          const TypeDesc* vt;
          bool ok;
        } ctx{this, t.elem, true};
        if (!length(t.map->size(v))) return false;
        t.map->for_each(v, &ctx, [](void* c, std::string_view key, const void* val) {
          auto* x = static_cast<Ctx*>(c);
          x->ok = x->self->text(key) && x->self->value(*x->vt, val);
          return x->ok;
        });
        return ctx.ok;
      }
    }
    return false;
  }
};

template <bool Fixed>
void encode_growable(const TypeDesc& t, const void* v, std::vector<std::uint8_t>& out) {
  std::size_t start = out.size();
  out.resize(start + 64);
  Writer w{out.data() + start, out.data() + out.size(), &out, start};
  Enc<Fixed> e{w};
  e.value(t, v);
  out.resize(static_cast<std::size_t>(w.p - out.data()));
}

template <bool Fixed>
Result<std::size_t, PostcardError> encode_fixed(const TypeDesc& t, const void* v, std::span<std::uint8_t> buf) {
  Writer w{buf.data(), buf.data() + buf.size(), nullptr, 0};
  Enc<Fixed> e{w};
  if (!e.value(t, v)) return make_err(PostcardError::SerializeBufferFull);
  return static_cast<std::size_t>(w.p - buf.data());
}

// ---------------------------------------------------------------------------
// Reading

template <bool Fixed>
struct Dec {
  const std::uint8_t* p;
  const std::uint8_t* end;
  const std::uint8_t* begin;
  PostcardError err = PostcardError::DeserializeBadEncoding;

  bool fail(PostcardError e) {
    err = e;
    return false;
  }
  std::size_t left() const { return static_cast<std::size_t>(end - p); }

  bool take(void* dst, std::size_t n) {
    if (left() < n) return fail(PostcardError::DeserializeUnexpectedEnd);
    if (n) std::memcpy(dst, p, n);
    p += n;
    return true;
  }

  // Unsigned varint of at most `Bytes` bytes; the last byte may carry only
  // the bits that remain of `Bits`.
  template <class U, int Bits>
  bool varint(U& out) {
    constexpr int kMax = (Bits + 6) / 7;
    constexpr std::uint8_t kLastLimit = static_cast<std::uint8_t>((1u << (Bits - 7 * (kMax - 1))) - 1);
    if (p < end && *p < 0x80) {
      out = *p++;
      return true;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < kMax; ++i) {
      if (p == end) return fail(PostcardError::DeserializeUnexpectedEnd);
      std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        if (i == kMax - 1 && b > kLastLimit) return fail(PostcardError::DeserializeBadVarint);
        out = static_cast<U>(v);
        return true;
      }
    }
    return fail(PostcardError::DeserializeBadVarint);
  }

  bool length(std::uint64_t& n) {
    if constexpr (Fixed) return take(&n, 8);
    else return varint<std::uint64_t, 64>(n);
  }

  template <class U, int Bits>
  bool uint(void* v) {
    U x;
    if constexpr (Fixed) {
      if (!take(&x, sizeof(U))) return false;
    } else {
      if (!varint<U, Bits>(x)) return false;
    }
    std::memcpy(v, &x, sizeof(U));
    return true;
  }
  template <class I, int Bits>
  bool sint(void* v) {
    I x;
    if constexpr (Fixed) {
      if (!take(&x, sizeof(I))) return false;
    } else {
      std::make_unsigned_t<I> u;
      if (!varint<std::make_unsigned_t<I>, Bits>(u)) return false;
      x = unzigzag<I>(u);
    }
    std::memcpy(v, &x, sizeof(I));
    return true;
  }

  // A text's bytes, checked for UTF-8; points into the input.
  bool text(std::string_view& out) {
    std::uint64_t n;
    if (!length(n)) return false;
    if (n > left()) return fail(PostcardError::DeserializeUnexpectedEnd);
    const char* s = reinterpret_cast<const char*>(p);
    if (!utf8::valid(s, static_cast<std::size_t>(n))) return fail(PostcardError::DeserializeBadUtf8);
    out = std::string_view(s, static_cast<std::size_t>(n));
    p += n;
    return true;
  }

  static bool raw_elem(const TypeDesc& e) { return Enc<Fixed>::raw_elem(e); }

  bool elems(const TypeDesc& e, std::uint8_t* data, std::size_t n) {
    if (raw_elem(e)) return take(data, n * e.size);
    for (std::size_t i = 0; i < n; ++i) {
      if (!value(e, data + i * e.size)) return false;
    }
    return true;
  }

  bool list(const TypeDesc& t, void* v) {
    std::uint64_t n;
    if (!length(n)) return false;
    const TypeDesc& e = *t.elem;
    std::uint64_t min = Fixed ? 1 : std::max<std::uint64_t>(1, min_wire_size(e));
    // Every element takes at least `min` bytes: a count the rest of the input
    // cannot hold fails here, before anything is allocated.
    if (n > left() / min) {
      t.list->resize(v, 0);
      return fail(PostcardError::DeserializeUnexpectedEnd);
    }
    std::size_t count = static_cast<std::size_t>(n);
    if (raw_elem(e)) {
      t.list->resize(v, count);
      return take(t.list->mutable_data(v), count * e.size);
    }
    std::size_t cap = std::max<std::size_t>(1, kPresizeBytes / std::max<std::uint32_t>(1, e.size));
    std::size_t have = std::min(count, cap);
    t.list->resize(v, have);
    auto* data = static_cast<std::uint8_t*>(t.list->mutable_data(v));
    for (std::size_t i = 0; i < count; ++i) {
      if (i == have) {
        have = std::min(count, have * 2);
        t.list->resize(v, have);
        data = static_cast<std::uint8_t*>(t.list->mutable_data(v));
      }
      if (!value(e, data + i * e.size)) return false;
    }
    return true;
  }

  bool value(const TypeDesc& t, void* v) {
    switch (t.kind) {
      case Kind::Bool: {
        if (p == end) return fail(PostcardError::DeserializeUnexpectedEnd);
        std::uint8_t b = *p++;
        if (b > 1) return fail(PostcardError::DeserializeBadBool);
        *static_cast<bool*>(v) = b == 1;
        return true;
      }
      case Kind::U8:
      case Kind::I8: return take(v, 1);
      case Kind::U16: return uint<std::uint16_t, 16>(v);
      case Kind::U32: return uint<std::uint32_t, 32>(v);
      case Kind::U64: return uint<std::uint64_t, 64>(v);
      case Kind::I16: return sint<std::int16_t, 16>(v);
      case Kind::I32: return sint<std::int32_t, 32>(v);
      case Kind::I64: return sint<std::int64_t, 64>(v);
      case Kind::F32: return take(v, 4);
      case Kind::F64: return take(v, 8);
      case Kind::String: {
        std::string_view s;
        if (!text(s)) return false;
        static_cast<std::string*>(v)->assign(s.data(), s.size());
        return true;
      }
      case Kind::StrView: return text(*static_cast<std::string_view*>(v));
      case Kind::FixedStr: {
        std::string_view s;
        if (!text(s)) return false;
        if (!t.fixed_str->assign(v, s)) return fail(PostcardError::DeserializeBadEncoding);
        return true;
      }
      case Kind::List: return list(t, v);
      case Kind::Array: return elems(*t.elem, static_cast<std::uint8_t*>(v), t.count);
      case Kind::Optional: {
        if (p == end) return fail(PostcardError::DeserializeUnexpectedEnd);
        std::uint8_t tag = *p++;
        if (tag == 0) {
          t.optional->reset(v);
          return true;
        }
        if (tag != 1) return fail(PostcardError::DeserializeBadOption);
        return value(*t.elem, t.optional->emplace(v));
      }
      case Kind::Record: {
        auto* base = static_cast<std::uint8_t*>(v);
        for (const FieldDesc& f : t.record->fields) {
          if (!value(*f.type, base + f.offset)) return false;
        }
        return true;
      }
      case Kind::Enum: {
        std::uint32_t idx;
        if constexpr (Fixed) {
          if (!take(&idx, 4)) return false;
        } else {
          if (!varint<std::uint32_t, 32>(idx)) return false;
        }
        if (!t.enumeration || idx >= t.enumeration->variants.size()) return fail(PostcardError::DeserializeBadEncoding);
        std::memset(v, 0, t.size);
        std::memcpy(v, &idx, std::min<std::size_t>(t.size, 4));
        return true;
      }
      case Kind::Map: {
        std::uint64_t n;
        if (!length(n)) return false;
        t.map->clear(v);
        if (n > left() / 2) return fail(PostcardError::DeserializeUnexpectedEnd);
        for (std::uint64_t i = 0; i < n; ++i) {
          std::string_view key;
          if (!text(key)) return false;
          if (!value(*t.elem, t.map->insert(v, key))) return false;
        }
        return true;
      }
    }
    return fail(PostcardError::DeserializeBadEncoding);
  }
};

template <bool Fixed>
Result<std::size_t, PostcardError> decode_impl(const TypeDesc& t, std::span<const std::uint8_t> in, void* out) {
  Dec<Fixed> d{in.data(), in.data() + in.size(), in.data()};
  if (!d.value(t, out)) return make_err(d.err);
  return static_cast<std::size_t>(d.p - d.begin);
}

}  // namespace

namespace postcard {
void encode(const TypeDesc& t, const void* value, std::vector<std::uint8_t>& out) { encode_growable<false>(t, value, out); }
Result<std::size_t, PostcardError> encode_into(const TypeDesc& t, const void* value, std::span<std::uint8_t> buf) {
  return encode_fixed<false>(t, value, buf);
}
Result<std::size_t, PostcardError> decode(const TypeDesc& t, std::span<const std::uint8_t> in, void* out) {
  return decode_impl<false>(t, in, out);
}
}  // namespace postcard

namespace fixed_width {
void encode(const TypeDesc& t, const void* value, std::vector<std::uint8_t>& out) { encode_growable<true>(t, value, out); }
Result<std::size_t, PostcardError> encode_into(const TypeDesc& t, const void* value, std::span<std::uint8_t> buf) {
  return encode_fixed<true>(t, value, buf);
}
Result<std::size_t, PostcardError> decode(const TypeDesc& t, std::span<const std::uint8_t> in, void* out) {
  return decode_impl<true>(t, in, out);
}
}  // namespace fixed_width

}  // namespace tovi_core::codec
