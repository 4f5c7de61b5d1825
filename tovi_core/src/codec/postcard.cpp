// One walker over the field tables for both binary encodings: postcard
// (varints, zigzag) and fixed-width little-endian. The two differ only in how
// integers, lengths and enum indices are carried; `Fixed` selects.

#include "tovi_core/codec/postcard.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include "tovi_core/text.hpp"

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

// The hot loops start on a cache line of their own, so that their speed does not hang on where
// the code before them happens to end.
#define TOVI_HOT_CODE [[gnu::aligned(64)]]

// Lists are pre-sized for at most this many bytes of elements ahead of the data.
constexpr std::size_t kPresizeBytes = 1u << 20;
// A growable output's room grows by at most this much at a time beyond what is asked.
constexpr std::size_t kGrowStep = 1024;
// Copies of at least this many bytes that do not fit are appended to the vector directly.
constexpr std::size_t kAppendDirect = 256;

// ---------------------------------------------------------------------------
// Writing

struct Writer {
  std::uint8_t* p;
  std::uint8_t* end;
  std::vector<std::uint8_t>* vec;  // null: fixed buffer
  std::size_t base;                // offset of the first written byte in *vec
  bool full = false;

  [[gnu::always_inline]] bool ensure(std::size_t n) {
    if (static_cast<std::size_t>(end - p) >= n) [[likely]] return true;
    return grow(n);
  }
  [[gnu::noinline]] bool grow(std::size_t n) {
    if (!vec) {
      full = true;
      return false;
    }
    // Grows by what this encoding has written so far (up to kGrowStep), not by the whole vector:
    // appending many small values to a large vector would otherwise clear its size again each
    // time. The room is cleared before it is written, so it stays small; the vector's own
    // capacity grows geometrically, and large copies skip the room altogether (put_slow).
    std::size_t used = static_cast<std::size_t>(p - vec->data());
    std::size_t want = used + std::max<std::size_t>(n + 64, std::min(used - base, kGrowStep));
    vec->resize(want);
    p = vec->data() + used;
    end = vec->data() + vec->size();
    return true;
  }
  [[gnu::always_inline]] bool put(const void* src, std::size_t n) {
    if (static_cast<std::size_t>(end - p) >= n) [[likely]] {
      if (n) std::memcpy(p, src, n);
      p += n;
      return true;
    }
    return put_slow(src, n);
  }
  // Out of room: a large copy (a list of floats, a long text) is appended to the vector as it is,
  // with no cleared room to be overwritten; a small one goes into grown room.
  [[gnu::noinline]] bool put_slow(const void* src, std::size_t n) {
    if (!vec) {
      full = true;
      return false;
    }
    if (n >= kAppendDirect) {
      const auto* s = static_cast<const std::uint8_t*>(src);
      vec->resize(static_cast<std::size_t>(p - vec->data()));  // drops the unwritten room
      vec->insert(vec->end(), s, s + n);
      p = vec->data() + vec->size();
      end = p;
      return true;
    }
    grow(n);
    std::memcpy(p, src, n);
    p += n;
    return true;
  }
  [[gnu::always_inline]] bool byte(std::uint8_t b) {
    if (!ensure(1)) return false;
    *p++ = b;
    return true;
  }
  [[gnu::always_inline]] bool varint(std::uint64_t v) {
    if (static_cast<std::size_t>(end - p) >= 10) [[likely]] {
      std::uint8_t* q = p;
      while (v >= 0x80) {
        *q++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
      }
      *q++ = static_cast<std::uint8_t>(v);
      p = q;
      return true;
    }
    return varint_slow(v);
  }
  // Near the end of the buffer: grow it, or (fixed buffer) write what fits.
  [[gnu::noinline]] bool varint_slow(std::uint64_t v) {
    std::uint8_t tmp[10];
    std::size_t n = 0;
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      tmp[n++] = v ? (b | 0x80) : b;
    } while (v);
    return put(tmp, n);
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

// ---------------------------------------------------------------------------
// Encoding plans (postcard only)
//
// A record's field table, flattened once into a short list of steps: nested
// records are inlined at their offsets, fixed arrays of plain elements and
// neighbouring floats or bytes that lie back to back in memory become one copy,
// and one room check covers each run of steps whose size is bounded. Fields the
// plan has no step for are written by the general walker.

enum class StepOp : std::uint8_t {
  // Steps that check room themselves.
  Room,        // ensure `len` bytes, then run the `count` bounded steps that follow
  Text,        // std::string
  ListPlain,   // std::vector of elements whose wire form is their memory form
  ListRecord,  // std::vector of records, each by `sub`
  General,     // `type` through the walker
  // Bounded steps, only ever behind a Room step.
  Copy,        // `len` bytes as they are in memory (while building; finish() picks one of the five below)
  Copy1,       // 1 byte
  Copy3,       // 2..3 bytes
  Copy8,       // 4..8 bytes
  Copy16,      // 9..16 bytes
  Copy32,      // 17..32 bytes
  CopyLong,    // more
  Bool,
  U16,         // U16 .. I64: `len` integers back to back in memory
  U32,
  U64,
  I16,
  I32,
  I64,
  Enum,        // unsigned index of `len` bytes
};

// The bounded steps write their varints and short copies as whole 8-byte stores, which may
// reach up to this many bytes past the last byte they mean; the room checks ask for it too.
constexpr std::uint32_t kStoreSlack = 8;

struct EncodePlan;

struct PlanStep {
  StepOp op;
  std::uint32_t offset = 0;
  std::uint32_t len = 0;
  const TypeDesc* type = nullptr;
  const EncodePlan* sub = nullptr;
  std::uint32_t count = 0;  // Room: how many bounded steps follow
};

struct EncodePlan {
  const RecordDesc* record = nullptr;
  std::vector<PlanStep> steps;
  // Every step is bounded (one room check at the front covers the record): `bound` bytes at most.
  bool bounded = false;
  std::uint32_t bound = 0;
  // The room all of its room checks ask for together (a first size for an output vector).
  std::size_t rooms = 0;
};

// Most bytes a bounded step writes; 0 for steps that check room themselves.
constexpr std::uint32_t bounded_size(const PlanStep& s) {
  switch (s.op) {
    case StepOp::Copy:
    case StepOp::Copy1:
    case StepOp::Copy3:
    case StepOp::Copy8:
    case StepOp::Copy16:
    case StepOp::Copy32:
    case StepOp::CopyLong: return s.len;
    case StepOp::Bool: return 1;
    case StepOp::U16:
    case StepOp::I16: return 3 * s.len;
    case StepOp::U32:
    case StepOp::I32: return 5 * s.len;
    case StepOp::Enum: return 5;
    case StepOp::U64:
    case StepOp::I64: return 10 * s.len;
    default: return 0;
  }
}

const EncodePlan* plan_for(const RecordDesc& rd);

class PlanBuilder {
 public:
  explicit PlanBuilder(std::vector<const RecordDesc*>& open) : open_(open) {}

  void add_record(const RecordDesc& rd, std::uint32_t base, int depth) {
    for (const FieldDesc& f : rd.fields) add_field(*f.type, base + f.offset, depth);
  }

  std::vector<PlanStep> finish() {
    // One room check before each run of bounded steps; copies get their width class.
    std::vector<PlanStep> out;
    std::size_t i = 0;
    while (i < raw_.size()) {
      if (bounded_size(raw_[i]) == 0) {
        out.push_back(raw_[i++]);
        continue;
      }
      std::size_t room_at = out.size();
      out.push_back({StepOp::Room});
      std::uint32_t total = 0;
      while (i < raw_.size() && bounded_size(raw_[i]) != 0) {
        total += bounded_size(raw_[i]);
        PlanStep st = raw_[i++];
        if (st.op == StepOp::Copy) st.op = copy_class(st.len);
        out.push_back(st);
      }
      out[room_at].len = total;
      out[room_at].count = static_cast<std::uint32_t>(out.size() - room_at - 1);
    }
    return out;
  }

 private:
  static StepOp copy_class(std::uint32_t len) {
    if (len == 1) return StepOp::Copy1;
    if (len <= 3) return StepOp::Copy3;
    if (len <= 8) return StepOp::Copy8;
    if (len <= 16) return StepOp::Copy16;
    if (len <= 32) return StepOp::Copy32;
    return StepOp::CopyLong;
  }

  static std::uint32_t int_width(StepOp op) {
    switch (op) {
      case StepOp::U16:
      case StepOp::I16: return 2;
      case StepOp::U32:
      case StepOp::I32: return 4;
      case StepOp::U64:
      case StepOp::I64: return 8;
      default: return 0;
    }
  }

  void push(PlanStep s) {
    if (const std::uint32_t w = int_width(s.op)) {
      s.len = 1;
      if (!raw_.empty()) {
        PlanStep& last = raw_.back();
        if (last.op == s.op && last.offset + last.len * w == s.offset && last.len < 256) {
          ++last.len;
          return;
        }
      }
    }
    if (s.op == StepOp::Copy && !raw_.empty()) {
      PlanStep& last = raw_.back();
      if (last.op == StepOp::Copy && last.offset + last.len == s.offset && last.len + s.len <= 4096) {
        last.len += s.len;
        return;
      }
    }
    raw_.push_back(s);
  }

  static bool plain(const TypeDesc& t) {
    switch (t.kind) {
      case Kind::U8:
      case Kind::I8:
      case Kind::F32:
      case Kind::F64: return true;
      default: return false;
    }
  }

  void add_field(const TypeDesc& t, std::uint32_t off, int depth) {
    switch (t.kind) {
      case Kind::U8:
      case Kind::I8:
      case Kind::F32:
      case Kind::F64: return push({StepOp::Copy, off, t.size});
      case Kind::Bool: return push({StepOp::Bool, off});
      case Kind::U16: return push({StepOp::U16, off});
      case Kind::U32: return push({StepOp::U32, off});
      case Kind::U64: return push({StepOp::U64, off});
      case Kind::I16: return push({StepOp::I16, off});
      case Kind::I32: return push({StepOp::I32, off});
      case Kind::I64: return push({StepOp::I64, off});
      case Kind::Enum:
        if (t.size <= 4) return push({StepOp::Enum, off, t.size});
        break;
      case Kind::String: return push({StepOp::Text, off});
      case Kind::Record:
        if (depth < 8 && !is_open(t.record)) {
          open_.push_back(t.record);
          add_record(*t.record, off, depth + 1);
          open_.pop_back();
          return;
        }
        break;
      case Kind::Array:
        if (plain(*t.elem) && static_cast<std::uint64_t>(t.elem->size) * t.count <= 4096) {
          return push({StepOp::Copy, off, t.elem->size * t.count});
        }
        if (t.elem->kind == Kind::Record && t.count <= 32 && depth < 8 && !is_open(t.elem->record)) {
          open_.push_back(t.elem->record);
          for (std::uint32_t i = 0; i < t.count; ++i) add_record(*t.elem->record, off + i * t.elem->size, depth + 1);
          open_.pop_back();
          return;
        }
        break;
      case Kind::List:
        if (plain(*t.elem)) return push({StepOp::ListPlain, off, t.elem->size, &t});
        if (t.elem->kind == Kind::Record && !is_open(t.elem->record)) {
          if (const EncodePlan* sub = plan_for(*t.elem->record)) return push({StepOp::ListRecord, off, t.elem->size, &t, sub});
        }
        break;
      default: break;
    }
    push({StepOp::General, off, 0, &t});
  }

  bool is_open(const RecordDesc* rd) const { return std::find(open_.begin(), open_.end(), rd) != open_.end(); }

  std::vector<const RecordDesc*>& open_;
  std::vector<PlanStep> raw_;
};

// Plans are built once per record type and kept for the life of the process.
// Lookups read a fixed open-addressed table without locking; a table that is
// full leaves further types to the general walker.
struct PlanTable {
  static constexpr std::size_t kSlots = 2048;
  std::array<std::atomic<const RecordDesc*>, kSlots> keys{};
  std::array<std::atomic<const EncodePlan*>, kSlots> plans{};
  std::recursive_mutex build_mutex;
  std::vector<const RecordDesc*> open;  // records whose plan is being built (under build_mutex)

  static std::size_t home(const RecordDesc* rd) {
    auto h = reinterpret_cast<std::uintptr_t>(rd);
    h ^= h >> 17;
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 40) % kSlots;
  }

  const EncodePlan* find(const RecordDesc* rd) const {
    for (std::size_t i = home(rd), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
      const RecordDesc* k = keys[i].load(std::memory_order_acquire);
      if (k == rd) return plans[i].load(std::memory_order_relaxed);
      if (k == nullptr) return nullptr;
    }
    return nullptr;
  }

  const EncodePlan* build(const RecordDesc& rd) {
    std::lock_guard lock(build_mutex);
    if (const EncodePlan* p = find(&rd)) return p;
    if (std::find(open.begin(), open.end(), &rd) != open.end()) return nullptr;  // a record that holds itself
    open.push_back(&rd);
    PlanBuilder b(open);
    b.add_record(rd, 0, 0);
    auto* plan = new EncodePlan{&rd, b.finish()};
    const auto& st = plan->steps;
    plan->bounded = !st.empty() && st.front().op == StepOp::Room &&
                    std::all_of(st.begin() + 1, st.end(), [](const PlanStep& x) { return bounded_size(x) != 0; });
    if (plan->bounded) plan->bound = st.front().len;
    for (const PlanStep& x : st) {
      if (x.op == StepOp::Room) plan->rooms += std::size_t{x.len} + kStoreSlack;
    }
    open.pop_back();
    for (std::size_t i = home(&rd), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
      if (keys[i].load(std::memory_order_relaxed) == nullptr) {
        plans[i].store(plan, std::memory_order_relaxed);
        keys[i].store(&rd, std::memory_order_release);
        return plan;
      }
    }
    delete plan;
    return nullptr;
  }
};

PlanTable& plan_table() {
  static PlanTable* table = new PlanTable();  // never destroyed: encoders may run during exit
  return *table;
}

const EncodePlan* plan_for(const RecordDesc& rd) {
  PlanTable& t = plan_table();
  if (const EncodePlan* p = t.find(&rd)) return p;
  return t.build(rd);
}

// ---------------------------------------------------------------------------
// The bounded steps. Their room (with kStoreSlack) is ensured before they run,
// so they write through a local cursor without checks.

template <class T>
[[gnu::always_inline]] inline T load_as(const void* v) {
  T x;
  std::memcpy(&x, v, sizeof(T));
  return x;
}

template <class T>
[[gnu::always_inline]] inline void store_as(std::uint8_t* q, T x) {
  std::memcpy(q, &x, sizeof(T));
}

// By the number of leading zero bits of a 64-bit value (of 1 for 0): the continuation bits of its
// varint's bytes but the last (bytes 0..6), and in byte 7 the varint's length.
constexpr std::array<std::uint64_t, 64> kVarintShape = [] {
  std::array<std::uint64_t, 64> t{};
  for (unsigned clz = 0; clz < 64; ++clz) {
    const unsigned len = (63 - clz) / 7 + 1;
    const std::uint64_t cont = len >= 8 ? 0x0080808080808080ull : 0x0080808080808080ull >> (8 * (8 - len));
    t[clz] = cont | (std::uint64_t{len} << 56);
  }
  return t;
}();

// A varint of a value below 2^(7 * Groups) (Groups <= 8) as one 8-byte store: the 7-bit groups
// spread to bytes, the continuation bits and the length looked up by the leading zeros.
template <int Groups>
[[gnu::always_inline]] inline std::uint8_t* store_varint(std::uint8_t* q, std::uint64_t v) {
  std::uint64_t enc;
  if constexpr (Groups <= 5) {
    enc = v & 0x7F;
    if constexpr (Groups > 1) enc |= (v << 1) & (0x7Full << 8);
    if constexpr (Groups > 2) enc |= (v << 2) & (0x7Full << 16);
    if constexpr (Groups > 3) enc |= (v << 3) & (0x7Full << 24);
    if constexpr (Groups > 4) enc |= (v << 4) & (0x7Full << 32);
  } else {
    // 28-bit halves to 32-bit lanes, 14-bit quarters to 16-bit lanes, 7-bit groups to bytes.
    enc = (v & 0x0FFFFFFFull) | ((v << 4) & 0x0FFFFFFF00000000ull);
    enc = (enc & 0x00003FFF00003FFFull) | ((enc << 2) & 0x3FFF00003FFF0000ull);
    enc = (enc & 0x007F007F007F007Full) | ((enc << 1) & 0x7F007F007F007F00ull);
  }
  const std::uint64_t shape = kVarintShape[static_cast<unsigned>(std::countl_zero(v | 1))];
  // Up to five bytes, byte 7 lies past the varint (in the slack) and may carry the length too.
  store_as(q, enc | (Groups <= 5 ? shape : shape & 0x00FFFFFFFFFFFFFFull));
  return q + (shape >> 56);
}

[[gnu::noinline]] std::uint8_t* store_varint_long(std::uint8_t* q, std::uint64_t v) {
  while (v >= 0x80) {
    *q++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *q++ = static_cast<std::uint8_t>(v);
  return q;
}

template <class T>
[[gnu::always_inline]] inline std::uint8_t* store_int(std::uint8_t* q, T x) {
  if constexpr (std::is_signed_v<T>) return store_int(q, zigzag(x));
  else if constexpr (sizeof(T) == 2) return store_varint<3>(q, x);
  else if constexpr (sizeof(T) == 4) return store_varint<5>(q, x);
  else {
    if (x >> 56) [[unlikely]] return store_varint_long(q, x);
    return store_varint<8>(q, x);
  }
}

// The steps [first, last) of `count` records laid out `stride` bytes apart from `base`, all of
// them bounded steps; returns the cursor after the last byte written.
#if defined(__GNUC__) && !defined(__clang__)
// GCC would fold the steps' jumps back into one shared jump.
[[gnu::optimize("no-crossjumping", "no-gcse")]]
#endif
TOVI_HOT_CODE std::uint8_t* run_bounded(const PlanStep* first, const PlanStep* last, const std::uint8_t* base, std::size_t stride,
                          std::size_t count, std::uint8_t* q) {
  // Threaded dispatch: every step ends in its own jump to the next step's code, so that each
  // jump learns which step usually follows its own (records repeat the same sequence).
  static void* const kCode[] = {&&bad,    &&bad,    &&bad,      &&bad, &&bad, &&bad, &&copy1, &&copy3, &&copy8,
                                &&copy16, &&copy32, &&copylong, &&boolean, &&u16, &&u32, &&u64, &&i16, &&i32,
                                &&i64,    &&enumeration};
  static_assert(sizeof kCode / sizeof kCode[0] == static_cast<std::size_t>(StepOp::Enum) + 1);
  const PlanStep* s = first;
  const std::uint8_t* v = base + s->offset;
  std::uint32_t n = s->len;
#define TOVI_STEP_NEXT()                            \
  do {                                              \
    if (++s == last) [[unlikely]] {                 \
      if (--count == 0) return q;                   \
      base += stride;                               \
      s = first;                                    \
    }                                               \
    v = base + s->offset;                           \
    n = s->len;                                     \
    goto* kCode[static_cast<std::size_t>(s->op)];   \
  } while (0)
#define TOVI_STEP_INTS(T)                                                                  \
  do {                                                                                     \
    for (std::uint32_t i = 0; i < n; ++i, v += sizeof(T)) q = store_int(q, load_as<T>(v)); \
    TOVI_STEP_NEXT();                                                                      \
  } while (0)
  goto* kCode[static_cast<std::size_t>(s->op)];
copy1:
  *q++ = *v;
  TOVI_STEP_NEXT();
copy3:  // 2..3 bytes: two overlapping 2-byte copies
  store_as(q, load_as<std::uint16_t>(v));
  store_as(q + n - 2, load_as<std::uint16_t>(v + n - 2));
  q += n;
  TOVI_STEP_NEXT();
copy8:
  store_as(q, load_as<std::uint32_t>(v));
  store_as(q + n - 4, load_as<std::uint32_t>(v + n - 4));
  q += n;
  TOVI_STEP_NEXT();
copy16:
  store_as(q, load_as<std::uint64_t>(v));
  store_as(q + n - 8, load_as<std::uint64_t>(v + n - 8));
  q += n;
  TOVI_STEP_NEXT();
copy32: {
  std::uint8_t a[16], b[16];
  std::memcpy(a, v, 16);
  std::memcpy(b, v + n - 16, 16);
  std::memcpy(q, a, 16);
  std::memcpy(q + n - 16, b, 16);
  q += n;
  TOVI_STEP_NEXT();
}
copylong:
  std::memcpy(q, v, n);
  q += n;
  TOVI_STEP_NEXT();
boolean:
  *q++ = *reinterpret_cast<const bool*>(v) ? 1 : 0;
  TOVI_STEP_NEXT();
u16:
  TOVI_STEP_INTS(std::uint16_t);
u32:
  TOVI_STEP_INTS(std::uint32_t);
u64:
  TOVI_STEP_INTS(std::uint64_t);
i16:
  TOVI_STEP_INTS(std::int16_t);
i32:
  TOVI_STEP_INTS(std::int32_t);
i64:
  TOVI_STEP_INTS(std::int64_t);
enumeration: {
  std::uint32_t idx = 0;
  std::memcpy(&idx, v, n);
  q = store_varint<5>(q, idx);
  TOVI_STEP_NEXT();
}
bad:  // a plan never puts other steps behind a room check
  __builtin_unreachable();
#undef TOVI_STEP_INTS
#undef TOVI_STEP_NEXT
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
      if (!field(e, data + i * e.size)) return false;
    }
    return true;
  }

  // Scalars (Bool .. F64), inlined into the loops over fields and elements.
  [[gnu::always_inline]] bool scalar(Kind k, const void* v) {
    switch (k) {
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
      default: return false;
    }
  }

  bool field(const TypeDesc& t, const void* v) {
    const Kind k = t.kind;
    if (k == Kind::F32) return w.put(v, 4);
    if (k == Kind::U8 || k == Kind::I8) return w.put(v, 1);
    if (k == Kind::U32) return uint<std::uint32_t>(v);
    if (k == Kind::U16) return uint<std::uint16_t>(v);
    return k <= Kind::F64 ? scalar(k, v) : value(t, v);
  }

  [[gnu::always_inline]] static std::uint8_t* put_varint(std::uint8_t* q, std::uint64_t v) {
    while (v >= 0x80) {
      *q++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *q++ = static_cast<std::uint8_t>(v);
    return q;
  }

  // A record's fields. While at least 10 bytes of room remain, postcard writes
  // the common field kinds through a local cursor without further checks.
  bool record(const RecordDesc& rd, const std::uint8_t* base) {
    for (const FieldDesc& f : rd.fields) {
      const TypeDesc& ft = *f.type;
      const std::uint8_t* fv = base + f.offset;
      const Kind k = ft.kind;
      if (!Fixed && w.end - w.p >= 10) {
        std::uint8_t* q = w.p;
        if (k == Kind::F32) {
          std::memcpy(q, fv, 4);
          w.p = q + 4;
          continue;
        }
        if (k == Kind::U8 || k == Kind::I8) {
          *q = *fv;
          w.p = q + 1;
          continue;
        }
        if (k == Kind::U32) {
          std::uint32_t x;
          std::memcpy(&x, fv, 4);
          w.p = put_varint(q, x);
          continue;
        }
        if (k == Kind::U16) {
          std::uint16_t x;
          std::memcpy(&x, fv, 2);
          w.p = put_varint(q, x);
          continue;
        }
        if (k == Kind::U64) {
          std::uint64_t x;
          std::memcpy(&x, fv, 8);
          w.p = put_varint(q, x);
          continue;
        }
        if (k == Kind::F64) {
          std::memcpy(q, fv, 8);
          w.p = q + 8;
          continue;
        }
      }
      if (!field(ft, fv)) return false;
    }
    return true;
  }

  // A record by its plan. A fixed buffer that lacks the room a run of steps
  // may need starts the record again through the general walker, which stops
  // only where the bytes truly do not fit.
  TOVI_HOT_CODE bool run(const EncodePlan& pl, const std::uint8_t* base) {
    std::uint8_t* const start = w.p;
    const PlanStep* s = pl.steps.data();
    const PlanStep* const end = s + pl.steps.size();
    for (; s != end; ++s) {
      const std::uint8_t* v = base + s->offset;
      switch (s->op) {
        case StepOp::Room:
          if (static_cast<std::size_t>(w.end - w.p) < std::size_t{s->len} + kStoreSlack) [[unlikely]] {
            if (!w.vec) {
              w.p = start;
              w.full = false;
              return record(*pl.record, base);
            }
            w.grow(std::size_t{s->len} + kStoreSlack);
          }
          w.p = run_bounded(s + 1, s + 1 + s->count, base, 0, 1, w.p);
          s += s->count;
          break;
        case StepOp::Text:
          if (!text(*reinterpret_cast<const std::string*>(v))) return false;
          break;
        case StepOp::ListPlain: {
          const std::size_t n = s->type->list->size(v);
          if (!length(n) || !w.put(s->type->list->data(v), n * s->len)) return false;
          break;
        }
        case StepOp::ListRecord:
          if (!list_record(*s, v)) return false;
          break;
        default:
          if (!value(*s->type, v)) return false;
          break;
      }
    }
    return true;
  }

  bool list_record(const PlanStep& s, const std::uint8_t* v) {
    const std::size_t n = s.type->list->size(v);
    if (!length(n)) return false;
    if (n == 0) return true;
    const auto* data = static_cast<const std::uint8_t*>(s.type->list->data(v));
    const EncodePlan& sub = *s.sub;
    // Elements of a bounded record: one room check for the whole list, then only their steps.
    if (sub.bounded && n <= (std::size_t{1} << 20) / std::max<std::uint32_t>(sub.bound, 1)) {
      const std::size_t need = n * sub.bound + kStoreSlack;
      if (static_cast<std::size_t>(w.end - w.p) >= need || (w.vec && w.grow(need))) {
        const PlanStep* first = sub.steps.data() + 1;
        w.p = run_bounded(first, first + sub.steps.front().count, data, s.len, n, w.p);
        return true;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!run(sub, data + i * s.len)) return false;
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
      case Kind::Record:
        if constexpr (!Fixed) {
          if (const EncodePlan* pl = plan_for(*t.record)) return run(*pl, static_cast<const std::uint8_t*>(v));
        }
        return record(*t.record, static_cast<const std::uint8_t*>(v));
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
  // A record starts with the room its plan's fixed parts take (and some over).
  std::size_t first = 64;
  if constexpr (!Fixed) {
    if (t.kind == Kind::Record) {
      const EncodePlan* pl = plan_for(*t.record);
      if (pl) first += pl->rooms;
    }
  }
  out.resize(start + first);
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

  [[gnu::cold, gnu::noinline]] bool fail(PostcardError e) {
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
    const std::uint8_t* q = p;
    if (q < end && *q < 0x80) [[likely]] {
      out = *q;
      p = q + 1;
      return true;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < kMax; ++i) {
      if (q == end) [[unlikely]] {
        p = q;
        return fail(PostcardError::DeserializeUnexpectedEnd);
      }
      std::uint8_t b = *q++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        p = q;
        if (i == kMax - 1 && b > kLastLimit) [[unlikely]] return fail(PostcardError::DeserializeBadVarint);
        out = static_cast<U>(v);
        return true;
      }
    }
    p = q;
    return fail(PostcardError::DeserializeBadVarint);
  }

  bool length(std::uint64_t& n) {
    if constexpr (Fixed) return take(&n, 8);
    else return varint<std::uint64_t, 64>(n);
  }

  template <class U, int Bits>
  bool uint(void* v) {
    U x{};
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
    I x{};
    if constexpr (Fixed) {
      if (!take(&x, sizeof(I))) return false;
    } else {
      std::make_unsigned_t<I> u{};
      if (!varint<std::make_unsigned_t<I>, Bits>(u)) return false;
      x = unzigzag<I>(u);
    }
    std::memcpy(v, &x, sizeof(I));
    return true;
  }

  // A text's bytes, checked for UTF-8; points into the input.
  bool text(std::string_view& out) {
    std::uint64_t n = 0;
    if (!length(n)) return false;
    if (n > left()) return fail(PostcardError::DeserializeUnexpectedEnd);
    const char* s = reinterpret_cast<const char*>(p);
    if (!text::is_utf8(std::string_view(s, static_cast<std::size_t>(n)))) return fail(PostcardError::DeserializeBadUtf8);
    out = std::string_view(s, static_cast<std::size_t>(n));
    p += n;
    return true;
  }

  static bool raw_elem(const TypeDesc& e) { return Enc<Fixed>::raw_elem(e); }

  bool elems(const TypeDesc& e, std::uint8_t* data, std::size_t n) {
    if (raw_elem(e)) return take(data, n * e.size);
    for (std::size_t i = 0; i < n; ++i) {
      if (!field(e, data + i * e.size)) return false;
    }
    return true;
  }

  TOVI_HOT_CODE bool list(const TypeDesc& t, void* v) {
    std::uint64_t n = 0;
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
      if (!field(e, data + i * e.size)) return false;
    }
    return true;
  }

  // Scalars (Bool .. F64), inlined into the loops over fields and elements.
  [[gnu::always_inline]] bool scalar(Kind k, void* v) {
    switch (k) {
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
      default: return fail(PostcardError::DeserializeBadEncoding);
    }
  }

  bool field(const TypeDesc& t, void* v) { return t.kind <= Kind::F64 ? scalar(t.kind, v) : value(t, v); }

  // Varint on a local cursor: 0 ok, 1 input ended, 2 malformed.
  template <int Bits>
  [[gnu::always_inline]] static int varint_at(const std::uint8_t*& q, const std::uint8_t* e, std::uint64_t& out) {
    constexpr int kMax = (Bits + 6) / 7;
    constexpr std::uint8_t kLastLimit = static_cast<std::uint8_t>((1u << (Bits - 7 * (kMax - 1))) - 1);
    std::uint64_t v = 0;
    for (int i = 0; i < kMax; ++i) {
      if (q == e) [[unlikely]] return 1;
      std::uint8_t b = *q++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        if (i == kMax - 1 && b > kLastLimit) [[unlikely]] return 2;
        out = v;
        return 0;
      }
    }
    return 2;
  }

  // A record's fields. Postcard keeps the cursor in a local for the common
  // field kinds and falls back to the general path for the rest.
  TOVI_HOT_CODE bool record(const RecordDesc& rd, std::uint8_t* base) {
    if constexpr (Fixed) {
      for (const FieldDesc& f : rd.fields) {
        if (!field(*f.type, base + f.offset)) return false;
      }
      return true;
    } else {
      const std::uint8_t* q = p;
      const std::uint8_t* const e = end;
      int rc = 0;
      for (const FieldDesc& f : rd.fields) {
        const TypeDesc& ft = *f.type;
        std::uint8_t* fv = base + f.offset;
        std::uint64_t x = 0;
        // Tests in order of how often the kinds occur in the message types
        // (conditional branches predict better here than a jump table).
        const Kind k = ft.kind;
        if (k == Kind::F32) {
          if (e - q < 4) [[unlikely]] goto eof;
          std::memcpy(fv, q, 4);
          q += 4;
          continue;
        }
        if (k == Kind::U8 || k == Kind::I8) {
          if (q == e) [[unlikely]] goto eof;
          *fv = *q++;
          continue;
        }
        if (k == Kind::U32) {
          if ((rc = varint_at<32>(q, e, x)) != 0) [[unlikely]] goto bad;
          auto y = static_cast<std::uint32_t>(x);
          std::memcpy(fv, &y, 4);
          continue;
        }
        if (k == Kind::U16) {
          if ((rc = varint_at<16>(q, e, x)) != 0) [[unlikely]] goto bad;
          auto y = static_cast<std::uint16_t>(x);
          std::memcpy(fv, &y, 2);
          continue;
        }
        if (k == Kind::U64) {
          if ((rc = varint_at<64>(q, e, x)) != 0) [[unlikely]] goto bad;
          std::memcpy(fv, &x, 8);
          continue;
        }
        if (k == Kind::F64) {
          if (e - q < 8) [[unlikely]] goto eof;
          std::memcpy(fv, q, 8);
          q += 8;
          continue;
        }
        p = q;
        if (!field(ft, fv)) return false;
        q = p;
      }
      p = q;
      return true;
    eof:
      p = q;
      return fail(PostcardError::DeserializeUnexpectedEnd);
    bad:
      p = q;
      return fail(rc == 1 ? PostcardError::DeserializeUnexpectedEnd : PostcardError::DeserializeBadVarint);
    }
  }

  TOVI_HOT_CODE bool value(const TypeDesc& t, void* v) {
    if (t.kind <= Kind::F64) return scalar(t.kind, v);
    switch (t.kind) {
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
      case Kind::Record: return record(*t.record, static_cast<std::uint8_t*>(v));
      case Kind::Enum: {
        std::uint32_t idx = 0;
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
        std::uint64_t n = 0;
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
      default:
        break;  // scalars are handled above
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

#undef TOVI_HOT_CODE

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
