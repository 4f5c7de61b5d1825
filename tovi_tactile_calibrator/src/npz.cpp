/*
 * Encodes and decodes NumPy `.npy` arrays and packs them into, or reads them out of, an in-memory
 * zip archive through libarchive. On the way out, the `write_npz_*` functions check shape against
 * element count, build NPY bytes with `encode_npy` and hand them to `NpzWriter::add_entry`;
 * `finish` then closes the archive and gives up its buffer, so it comes last. On the way in,
 * `NpzArchive::open` inflates the entries into a map, `array` parses one on request, and
 * `read_field` checks its element count, dtype and stored size before typed values reach the
 * caller. Writer failures, including those of the constructor, surface as text results from later
 * calls.
 */
#include "tovi_tactile_calibrator/npz.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <bit>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "tovi_tactile_calibrator/bag.hpp"

namespace tovi_tactile_calibrator {

using tovi_core::make_err;

// ---- NPY -------------------------------------------------------------------------------------

std::vector<std::uint8_t> encode_npy(std::string_view descr, std::span<const std::uint64_t> shape,
                                     std::span<const std::uint8_t> data) {
  // An empty shape leaves `dims` empty and yields `()`, the shape of a scalar.
  std::string dims;
  for (std::size_t i = 0; i < shape.size(); ++i) dims += fmt::format("{}{}", i ? ", " : "", shape[i]);
  // A one-element Python tuple needs its trailing comma: without it `(5)` would read back as a
  // plain integer, not a shape.
  if (shape.size() == 1) dims += ",";
  std::string header = fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': ({}), }}", descr, dims);
  // Magic (6), version (2), header length (2), header, padding, '\n': a multiple of 64 bytes.
  std::size_t total = 10 + header.size() + 1;
  // Spaces go in before the newline, which must be the last header byte. For `<f4` and shape (5,)
  // the dictionary is 57 bytes, total is 68, 60 spaces are added, and the array data starts at
  // byte 128.
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  std::vector<std::uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  // The length is stored low byte first and counts the padding and newline too, so it is taken
  // after both were appended.
  out.push_back(static_cast<std::uint8_t>(header.size() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(header.size() >> 8));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

namespace {

// The value text of `key` in the header dictionary: a quoted word, a word, or a tuple.
TextResult<std::string_view> dict_value(std::string_view h, std::string_view key) {
  // Finds the key by text search, not by parsing the dictionary; either quote style is accepted,
  // single quotes first. The returned view points into `h`, so `h`'s bytes must outlive it.
  std::string k1 = fmt::format("'{}'", key), k2 = fmt::format("\"{}\"", key);
  std::size_t at = h.find(k1);
  std::size_t klen = k1.size();
  if (at == std::string_view::npos) at = h.find(k2);
  if (at == std::string_view::npos) return make_err(fmt::format("NPY header lacks '{}'", key));
  std::size_t p = h.find(':', at + klen);
  if (p == std::string_view::npos) return make_err(std::string("malformed NPY header"));
  ++p;
  while (p < h.size() && h[p] == ' ') ++p;
  if (p >= h.size()) return make_err(std::string("malformed NPY header"));
  char c = h[p];
  std::size_t end;
  if (c == '\'' || c == '"') {
    end = h.find(c, p + 1);
    if (end == std::string_view::npos) return make_err(std::string("malformed NPY header"));
    return h.substr(p + 1, end - p - 1);
  }
  // The parentheses are dropped: `(3, 4)` comes back as `3, 4` and `()` as an empty view.
  if (c == '(') {
    end = h.find(')', p);
    if (end == std::string_view::npos) return make_err(std::string("malformed NPY header"));
    return h.substr(p + 1, end - p - 1);
  }
  // An unquoted word such as `False` runs to the next comma or closing brace; spaces before that
  // delimiter are trimmed so callers can compare the word exactly.
  end = h.find_first_of(",}", p);
  if (end == std::string_view::npos) return make_err(std::string("malformed NPY header"));
  std::string_view v = h.substr(p, end - p);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

}  // namespace

// Checks the fixed prefix, takes the header length in the width its version uses, then pulls the
// three dictionary values through `dict_value`. The result copies the dtype text and the data, so
// it doesn't depend on `b` afterwards. Whether the data length fits the shape is not checked here;
// `read_field` does that.
TextResult<NpyArray> parse_npy(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  if (b.size() < 10 || std::memcmp(b.data(), kMagic, 6) != 0) return make_err(std::string("not an NPY file"));
  std::uint8_t major = b[6];
  std::size_t hlen, start;
  // Version 1 has a two-byte length at offset 8, versions 2 and 3 a four-byte one, which moves the
  // dictionary's start from byte 10 to byte 12.
  if (major == 1) {
    hlen = b[8] | (std::size_t(b[9]) << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (b.size() < 12) return make_err(std::string("truncated NPY header"));
    hlen = b[8] | (std::size_t(b[9]) << 8) | (std::size_t(b[10]) << 16) | (std::size_t(b[11]) << 24);
    start = 12;
  } else {
    return make_err(fmt::format("unsupported NPY version {}", major));
  }
  // `b.size()` is known to be at least `start` here, so the subtraction can't wrap; adding `start`
  // to `hlen` instead would need its own overflow care.
  if (hlen > b.size() - start) return make_err(std::string("truncated NPY header"));
  std::string_view h(reinterpret_cast<const char*>(b.data() + start), hlen);
  NpyArray out;
  auto descr = dict_value(h, "descr");
  if (!descr) return make_err(descr.error());
  out.descr = std::string(*descr);
  auto fo = dict_value(h, "fortran_order");
  if (!fo) return make_err(fo.error());
  if (*fo != "False" && *fo != "True") return make_err(std::string("malformed NPY fortran_order"));
  out.fortran_order = *fo == "True";
  auto shape = dict_value(h, "shape");
  if (!shape) return make_err(shape.error());
  std::string_view s = *shape;
  // Reads `3, 4` as 3 then 4, and the trailing comma of `5,` is skipped before the loop ends. An
  // empty tuple leaves `shape` empty, which later counts as one element.
  while (!s.empty()) {
    while (!s.empty() && (s.front() == ' ' || s.front() == ',')) s.remove_prefix(1);
    if (s.empty()) break;
    std::uint64_t v = 0;
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // Tested before multiplying, with room for the largest digit, so `v * 10 + 9` still fits 64
      // bits.
      if (v > (UINT64_MAX - 9) / 10) return make_err(std::string("NPY shape value out of range"));
      v = v * 10 + std::uint64_t(s[n] - '0');
      ++n;
    }
    // Stops on a character that is neither separator nor digit, such as a minus sign; without this
    // the loop would make no progress.
    if (n == 0) return make_err(std::string("malformed NPY shape"));
    out.shape.push_back(v);
    s.remove_prefix(n);
  }
  out.data.assign(b.begin() + static_cast<std::ptrdiff_t>(start + hlen), b.end());
  return out;
}

// ---- NPZ writer ------------------------------------------------------------------------------

namespace {

// libarchive may have no message recorded, and building a `std::string` from a null pointer is
// undefined.
std::string arch_error(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

}  // namespace

// State that libarchive calls back into. `open` is true between a successful constructor and
// `finish`; `failed` holds the constructor's error, so a closed writer with an empty `failed` is
// one that was finished.
struct NpzWriter::Impl {
  struct archive* a = nullptr;
  std::vector<std::uint8_t> out;
  bool open = false;
  std::string failed;

  static la_ssize_t write_cb(struct archive*, void* self, const void* buf, std::size_t n) {
    auto* me = static_cast<Impl*>(self);
    const auto* p = static_cast<const std::uint8_t*>(buf);
    me->out.insert(me->out.end(), p, p + n);
    // Reporting the full count tells libarchive that the whole block was consumed.
    return static_cast<la_ssize_t>(n);
  }
};

// Can't return an error, so it records one in `failed` and leaves `open` false; `add_entry` and
// `finish` then report it. The `Impl` address is registered as callback data, which is why the
// state sits in its own heap object.
NpzWriter::NpzWriter() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.a = archive_write_new();
  if (!m.a) {
    m.failed = "out of memory";
    return;
  }
  // One byte in the last block turns off libarchive's padding of the output's end.
  if (archive_write_set_format_zip(m.a) != ARCHIVE_OK ||
      archive_write_set_format_option(m.a, "zip", "compression", "deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(m.a, 1) != ARCHIVE_OK ||
      archive_write_open2(m.a, &m, nullptr, &Impl::write_cb, nullptr, nullptr) != ARCHIVE_OK) {
    m.failed = arch_error(m.a);
    return;
  }
  m.open = true;
}

// Freeing an archive that was not closed can still flush through `write_cb`, so it has to happen
// in the body, while `impl_` and its buffer exist.
NpzWriter::~NpzWriter() {
  if (impl_->a) archive_write_free(impl_->a);
}

// Follows libarchive's order for one entry: header, data, finish. Empty `bytes` skips the data
// loop and stores an empty entry.
TextResult<void> NpzWriter::add_entry(std::string_view entry_name, std::span<const std::uint8_t> bytes) {
  Impl& m = *impl_;
  if (!m.open) return make_err(m.failed.empty() ? std::string("archive is finished") : m.failed);
  struct archive_entry* e = archive_entry_new();
  if (!e) return make_err(std::string("out of memory"));
  // libarchive wants a null-terminated name, which a `string_view` doesn't guarantee.
  std::string name(entry_name);
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
  // The current time goes into the entry, so archives of identical arrays can differ in their
  // bytes.
  archive_entry_set_mtime(e, std::time(nullptr), 0);
  int rc = archive_write_header(m.a, e);
  // Freed before `rc` is examined, so the error returns below have no entry left to release.
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return make_err(arch_error(m.a));
  std::size_t done = 0;
  // libarchive may accept fewer bytes than offered; the loop resumes after the accepted part, and
  // a zero or negative count is an error, so it can't spin.
  while (done < bytes.size()) {
    la_ssize_t n = archive_write_data(m.a, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return make_err(arch_error(m.a));
    done += static_cast<std::size_t>(n);
  }
  if (archive_write_finish_entry(m.a) != ARCHIVE_OK) return make_err(arch_error(m.a));
  return {};
}

// Closing writes the zip's central directory through `write_cb`, so `out` is complete, and may be
// moved, only after the close. `open` is cleared first, which makes the writer unusable even if
// closing fails.
TextResult<std::vector<std::uint8_t>> NpzWriter::finish() {
  Impl& m = *impl_;
  if (!m.open) return make_err(m.failed.empty() ? std::string("archive is finished") : m.failed);
  m.open = false;
  if (archive_write_close(m.a) != ARCHIVE_OK) return make_err(arch_error(m.a));
  return std::move(m.out);
}

namespace {

template <class T>
TextResult<void> write_array(NpzWriter& w, std::string_view name, std::string_view descr,
                             std::span<const std::uint64_t> shape, std::span<const T> values) {
  static_assert(std::endian::native == std::endian::little, "NPY elements are written little-endian");
  // Starts at 1 so that an empty shape asks for exactly one value, as a scalar needs.
  std::uint64_t want = 1;
  for (auto d : shape) want *= d;
  if (want != values.size()) {
    return make_err(fmt::format("npz finish {}: wrote {} elements, shape holds {}", name, values.size(), want));
  }
  auto npy = encode_npy(descr, shape,
                        {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()});
  if (auto r = w.add_entry(fmt::format("{}.npy", name), npy); !r) return make_err(fmt::format("npz array {}: {}", name, r.error()));
  return {};
}

}  // namespace

TextResult<void> write_npz_f32(NpzWriter& w, std::string_view name, std::span<const std::uint64_t> shape,
                               std::span<const float> values) {
  return write_array<float>(w, name, "<f4", shape, values);
}
// Takes no shape: the array is one-dimensional and its length is that of `values`, so the count
// check can't fail.
TextResult<void> write_npz_f64(NpzWriter& w, std::string_view name, std::span<const double> values) {
  const std::uint64_t shape[] = {values.size()};
  return write_array<double>(w, name, "<f8", shape, values);
}
// The `|` in the dtype says that byte order doesn't apply to one-byte elements.
TextResult<void> write_npz_u8(NpzWriter& w, std::string_view name, std::span<const std::uint64_t> shape,
                              std::span<const std::uint8_t> values) {
  return write_array<std::uint8_t>(w, name, "|u1", shape, values);
}

// ---- NPZ reader ------------------------------------------------------------------------------

TextResult<NpzArchive> NpzArchive::open(std::span<const std::uint8_t> bytes) {
  struct archive* a = archive_read_new();
  if (!a) return make_err(std::string("out of memory"));
  // Releases the reader on each return path below, including the error returns inside the loops.
  struct Free {
    struct archive* a;
    ~Free() { archive_read_free(a); }
  } free_it{a};
  if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK) return make_err(arch_error(a));
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return make_err(arch_error(a));
  NpzArchive out;
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so only worse codes end the read.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return make_err(arch_error(a));
    const char* n = archive_entry_pathname(e);
    std::string name = n ? n : "";
    std::vector<std::uint8_t> data;
    std::uint8_t buf[1 << 16];
    for (;;) {
      la_ssize_t got = archive_read_data(a, buf, sizeof buf);
      if (got < 0) return make_err(arch_error(a));
      if (got == 0) break;
      // The running total spans all entries and is tested before the block is appended, so many
      // small entries are bounded as one large entry is. Exactly `MAX_NPZ_INFLATED` bytes still
      // pass.
      total += static_cast<std::uint64_t>(got);
      if (total > MAX_NPZ_INFLATED) return make_err(fmt::format("archive inflates beyond {} bytes", MAX_NPZ_INFLATED));
      data.insert(data.end(), buf, buf + got);
    }
    if (out.entries_.count(name)) return make_err(fmt::format("duplicate entry {}", name));
    out.entries_.emplace(std::move(name), std::move(data));
  }
  return out;
}

// Separates three outcomes: an error for an entry that doesn't parse, an empty optional for an
// absent one, and the array. Parsing happens anew on each call, so callers should keep the result.
TextResult<std::optional<NpyArray>> NpzArchive::array(std::string_view name) const {
  auto it = entries_.find(fmt::format("{}.npy", name));
  if (it == entries_.end()) return std::optional<NpyArray>();
  auto a = parse_npy(it->second);
  if (!a) return make_err(a.error());
  return std::optional<NpyArray>(std::move(*a));
}

namespace {

// `kind` and `size` form the dtype text that is matched, for example `f` and 4 give `f4`; `word`
// only appears in messages.
struct Want {
  std::string_view word;  // "f32", "u8", "f64"
  std::size_t size;
  char kind;  // 'f' or 'u'
};

// Decodes the elements of `a` as T (little- or big-endian as stored).
template <class T>
TextResult<std::vector<T>> decode_as(const NpyArray& a, Want w) {
  // With at most one dimension, row and column order are the same layout, so the flag is harmless
  // there.
  if (a.fortran_order && a.shape.size() > 1) return make_err(std::string("Fortran-ordered arrays are not supported"));
  std::string_view d = a.descr;
  if (d.size() < 2) return make_err(fmt::format("unsupported dtype '{}'", d));
  char order = d[0];
  std::string_view rest = d.substr(1);
  std::string want = fmt::format("{}{}", w.kind, w.size);
  if (rest != want || (order != '<' && order != '>' && order != '|' && order != '=')) {
    return make_err(fmt::format("dtype '{}' is not {}", d, w.word));
  }
  if (a.data.size() % sizeof(T) != 0) return make_err(std::string("element data is not a whole number of elements"));
  std::vector<T> out(a.data.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), a.data.data(), a.data.size());
  // Reverses each element's bytes in place: a big-endian 1.0f stored as 3F 80 00 00 becomes 00 00
  // 80 3F. The other order marks are taken as little-endian.
  if (order == '>' && sizeof(T) > 1) {
    for (auto& v : out) {
      auto* p = reinterpret_cast<std::uint8_t*>(&v);
      for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(p[i], p[sizeof(T) - 1 - i]);
    }
  }
  return out;
}

// Shared path of the typed readers. A wrong element count is a contract error, while a missing,
// unreadable or wrongly typed field is a parse error. Only the total is compared, so shapes (4,)
// and (2, 2) both satisfy an expected 4.
template <class T>
CalResult<std::vector<T>> read_field(const NpzArchive& npz, std::string_view name, std::uint64_t expected, Want w) {
  auto a = npz.array(name);
  if (!a) return make_err(CalibratorError::model_parse(fmt::format("npz field {}: open: {}", name, a.error())));
  if (!*a) return make_err(CalibratorError::model_parse(fmt::format("npz field {}: missing", name)));
  const NpyArray& arr = **a;
  std::uint64_t count = 1;
  for (auto d : arr.shape) {
    // The zero test protects the division; a zero dimension simply makes the count 0.
    if (d != 0 && count > UINT64_MAX / d) {
      return make_err(CalibratorError::model_parse(fmt::format("npz field {} shape overflows usize", name)));
    }
    count *= d;
  }
  if (count != expected) {
    return make_err(
        CalibratorError::contract(fmt::format("npz field {} shape has {} elements, expected {}", name, count, expected)));
  }
  auto v = decode_as<T>(arr, w);
  if (!v) return make_err(CalibratorError::model_parse(fmt::format("npz field {}: as {}: {}", name, w.word, v.error())));
  // The shape was checked above, but the stored bytes are a separate claim: a truncated entry can
  // carry a correct shape with too few elements.
  if (v->size() != expected) {
    return make_err(CalibratorError::model_parse(
        fmt::format("npz field {}: as {}: {} elements stored, shape says {}", name, w.word, v->size(), expected)));
  }
  return std::move(*v);
}

}  // namespace

CalResult<std::vector<std::uint8_t>> read_npz_u8(const NpzArchive& npz, std::string_view name, std::uint64_t expected) {
  return read_field<std::uint8_t>(npz, name, expected, {"u8", 1, 'u'});
}
CalResult<std::vector<double>> read_npz_f64(const NpzArchive& npz, std::string_view name) {
  return read_field<double>(npz, name, STATE_DIM, {"f64", 8, 'f'});
}
CalResult<std::vector<float>> read_npz_f32(const NpzArchive& npz, std::string_view name, std::uint64_t expected) {
  return read_field<float>(npz, name, expected, {"f32", 4, 'f'});
}
// An expected count of 1 accepts shapes () and (1,) alike, and `read_field` guarantees that
// element 0 exists.
CalResult<float> read_npz_f32_scalar(const NpzArchive& npz, std::string_view name) {
  auto v = read_field<float>(npz, name, 1, {"f32 scalar", 4, 'f'});
  if (!v) return make_err(std::move(v.error()));
  return (*v)[0];
}

}  // namespace tovi_tactile_calibrator
