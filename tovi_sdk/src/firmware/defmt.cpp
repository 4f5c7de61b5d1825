/*
 * Builds a lookup table from the defmt symbols of a firmware ELF image, then uses it to turn
 * binary device log records into text. A table has to exist before any payload can be decoded,
 * since a record carries only a string index and raw argument bytes. The payload is split
 * according to the table's encoding, unpacked from rzCOBS where needed, and handed over one record
 * at a time. For a record, a decoder walks the format string and pulls arguments from a shared
 * byte cursor, recursing for nested values. Problems inside a record are thrown as an internal
 * exception and become an error result at the frame boundary.
 */
#include "tovi_sdk/firmware/defmt.hpp"


#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/elf/reader.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk::firmware {

using tovi_core::make_err;

std::string DeviceLogDecodeError::to_string() const {
  switch (kind) {
    case DeviceLogDecodeErrorKind::ReadElf: return fmt::format("failed to read ELF file {}: {}", path.string(), io.to_string());
    case DeviceLogDecodeErrorKind::ParseElf: return fmt::format("failed to parse ELF: {}", message);
    case DeviceLogDecodeErrorKind::NoDefmtData: return "ELF file does not contain defmt data";
    case DeviceLogDecodeErrorKind::Rzcobs: return "rzcobs decode error";
    case DeviceLogDecodeErrorKind::Defmt: return fmt::format("defmt decode error: {}", message);
    case DeviceLogDecodeErrorKind::LockPoisoned: return "device log decoder lock poisoned";
  }
  // Reached only if kind holds a value outside the cases above; it keeps every path returning a
  // string.
  return "device log decoder lock poisoned";
}

std::string DefmtDecodeError::to_string() const {
  if (kind == DefmtDecodeErrorKind::UnexpectedEof) return "unexpected end of data";
  return "malformed frame: " + detail;
}

// ---- table -------------------------------------------------------------------------------

namespace {

DeviceLogDecodeError parse_error(std::string m) {
  DeviceLogDecodeError e;
  e.kind = DeviceLogDecodeErrorKind::ParseElf;
  e.message = std::move(m);
  return e;
}

// Tag names match exactly. An unlisted name gives nullopt, which the table builder treats as a
// symbol to skip and not as an error.
std::optional<DefmtTag> tag_of(std::string_view t) {
  static constexpr std::pair<std::string_view, DefmtTag> k[] = {
      {"defmt_prim", DefmtTag::Prim},         {"defmt_fmt", DefmtTag::Fmt},
      {"defmt_derived", DefmtTag::Derived},   {"defmt_str", DefmtTag::Str},
      {"defmt_write", DefmtTag::Write},       {"defmt_trace", DefmtTag::Trace},
      {"defmt_debug", DefmtTag::Debug},       {"defmt_info", DefmtTag::Info},
      {"defmt_warn", DefmtTag::Warn},         {"defmt_error", DefmtTag::Error},
      {"defmt_println", DefmtTag::Println},   {"defmt_timestamp", DefmtTag::Timestamp},
      {"defmt_bitflags", DefmtTag::Bitflags}, {"defmt_bitflags_value", DefmtTag::BitflagsValue},
  };
  for (const auto& [name, tag] : k) {
    if (name == t) return tag;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Works in two passes: the first finds the .defmt section and the symbol tables, the second reads
// the symbol names. Both are needed because a symbol counts only if its section index equals that
// of .defmt, which may come after the symbol table in the file.
tovi_core::Result<DefmtTable, DeviceLogDecodeError> table_from_elf(std::span<const std::uint8_t> image) {
  namespace elf = tovi_core::elf;
  auto file = elf::ElfFile::parse(image);
  if (!file) return make_err(parse_error(file.error().message));
  std::optional<std::uint32_t> defmt_index;
  std::vector<elf::Section> symtabs;
  // Section 0 is the reserved null entry in ELF, so the scan starts at 1.
  for (std::uint32_t i = 1; i < file->section_count(); ++i) {
    auto sh = file->section(i);
    if (!sh) return make_err(parse_error(sh.error().message));
    // A name table index of 0 means the image has no section names. Lookups are then skipped, no
    // .defmt is found, and the result is NoDefmtData instead of a parse error.
    if (file->section_names_index() != 0) {
      auto name = file->section_name(*sh);
      if (!name) return make_err(parse_error(name.error().message));
      if (*name == ".defmt") defmt_index = i;
    }
    if (sh->type == elf::kSymtab) symtabs.push_back(*sh);
  }
  if (!defmt_index || symtabs.empty()) {
    DeviceLogDecodeError e;
    e.kind = DeviceLogDecodeErrorKind::NoDefmtData;
    return make_err(std::move(e));
  }

  DefmtTable table;
  for (const elf::Section& sh : symtabs) {
    const std::uint64_t count = file->symbol_count(sh);
    for (std::uint64_t i = 0; i < count; ++i) {
      auto sym = file->symbol(sh, i);
      if (!sym) return make_err(parse_error(sym.error().message));
      auto cname = file->symbol_name(sh, *sym);
      if (!cname) return make_err(parse_error(cname.error().message));
      const std::string_view name = *cname;
      constexpr std::string_view kEnc = "_defmt_encoding_ = ", kVer = "_defmt_version_ = ";
      // Encoding and version are carried in the symbol name itself, as in "_defmt_encoding_ =
      // rzcobs". They are checked before the section filter below, so they count whichever section
      // they belong to. An unknown encoding fails the whole load, because payloads could not be
      // split without it.
      if (name.starts_with(kEnc)) {
        const auto v = name.substr(kEnc.size());
        if (v == "raw") table.encoding = DefmtEncoding::Raw;
        else if (v == "rzcobs") table.encoding = DefmtEncoding::Rzcobs;
        else return make_err(parse_error(fmt::format("unknown defmt encoding {}", tovi_core::text::debug_str(v))));
        continue;
      }
      if (name.starts_with(kVer)) {
        table.version = std::string(name.substr(kVer.size()));
        continue;
      }
      // Inside .defmt a string is stored as a symbol whose name is a JSON object and whose value
      // is the string's index. Other symbols are skipped before the JSON parser sees them.
      if (sym->shndx != *defmt_index || !name.starts_with("{")) continue;
      auto json = tovi_core::codec::json::parse(name);
      if (!json) return make_err(parse_error("bad defmt symbol: " + json.error().to_string()));
      const auto* tag = json->find("tag");
      const auto* dat = json->find("data");
      if (!tag || !dat || tag->type != tovi_core::codec::json::Value::Type::String ||
          dat->type != tovi_core::codec::json::Value::Type::String) {
        return make_err(parse_error("defmt symbol without tag or data"));
      }
      auto t = tag_of(tag->text);
      if (!t) continue;  // tags of later defmt versions that we do not render
      // Records refer to strings by a two-byte index, so a larger value could not be addressed and
      // the cast below would fold it onto another entry.
      if (sym->value > 0xFFFF) return make_err(parse_error("defmt string index above 65535"));
      // The timestamp format is also kept apart from the entries because it applies to every
      // record without being named by an index. If several symbols share a tag of this kind or an
      // index, the last one read wins.
      if (*t == DefmtTag::Timestamp) table.timestamp = dat->text;
      table.entries[static_cast<std::uint16_t>(sym->value)] = DefmtEntry{*t, dat->text};
    }
  }
  if (table.entries.empty()) {
    DeviceLogDecodeError e;
    e.kind = DeviceLogDecodeErrorKind::NoDefmtData;
    return make_err(std::move(e));
  }
  return table;
}

}  // namespace

tovi_core::Result<DefmtTable, DeviceLogDecodeError> parse_device_log_table(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxElfBytes) return make_err(parse_error("file larger than 64 MiB"));
  return table_from_elf(bytes);
}

// Failures up to the end of the read are reported as ReadElf with the path and I/O error; once the
// bytes are in memory, errors come from table_from_elf.
tovi_core::Result<DefmtTable, DeviceLogDecodeError> load_device_log_table(const std::filesystem::path& path) {
  auto read_error = [&](tovi_core::platform::IoError io) {
    DeviceLogDecodeError e;
    e.kind = DeviceLogDecodeErrorKind::ReadElf;
    e.path = path;
    e.io = std::move(io);
    return e;
  };
  namespace platform = tovi_core::platform;
  // Non-blocking mode keeps the open from hanging on something like a FIFO. The type and size
  // checks below then use the open descriptor, so they describe the same file that is read.
  auto opened = platform::open_file(path, platform::kRead | platform::kNoFollow | platform::kNonBlocking);
  if (!opened) return make_err(read_error(std::move(opened).error()));
  platform::UniqueFd fd = std::move(opened).value();
  auto st = platform::file_info(fd.get());
  if (!st) return make_err(read_error(std::move(st).error()));
  if (!st->is_regular()) return make_err(read_error(platform::IoError::custom("not a regular file")));
  if (st->size > kMaxElfBytes) {
    return make_err(read_error(platform::IoError::custom("file larger than 64 MiB")));
  }
  std::vector<std::uint8_t> image;
  image.reserve(static_cast<std::size_t>(st->size));
  if (auto r = tovi_core::platform::read_to_end(fd.get(), image, kMaxElfBytes); !r) return make_err(read_error(r.error()));
  // The file may grow between the size query and the read, so the limit is applied again to what
  // was actually read.
  if (image.size() > kMaxElfBytes) {
    return make_err(read_error(tovi_core::platform::IoError::custom("file larger than 64 MiB")));
  }
  return table_from_elf(image);
}

// ---- rzCOBS ------------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> rzcobs_decode(std::span<const std::uint8_t> in) {
  // Decoding runs from the last byte to the first, because each code byte follows the data it
  // describes. Output is therefore collected backwards and reversed at the end. Example: 01 11 7C
  // starts with code 7C, whose bits 6 to 2 give five zeros, then bits 1 and 0 fetch 11 and 01.
  // Reversed, that is 01 11 00 00 00 00 00.
  std::vector<std::uint8_t> out;
  // Only a starting capacity: a lone 7F code byte expands to seven zeros, so the vector may still
  // grow.
  out.reserve(in.size() + in.size() / 7 + 8);
  std::size_t p = in.size();
  while (p > 0) {
    const std::uint8_t code = in[--p];
    // Zero is the record separator and cannot occur inside an encoded chunk, neither as a code
    // byte nor as data.
    if (code == 0) return std::nullopt;
    // With the top bit clear, the code describes seven output bytes. A set bit stands for a zero
    // that was left out, a clear bit for a byte taken from the input. Bit 6 is the last of the
    // seven, which is why it is handled first.
    if ((code & 0x80) == 0) {
      for (int bit = 6; bit >= 0; --bit) {
        if (code & (1u << bit)) {
          out.push_back(0);
        } else {
          if (p == 0) return std::nullopt;
          const std::uint8_t b = in[--p];
          if (b == 0) return std::nullopt;
          out.push_back(b);
        }
      }
    } else {
      std::size_t n;
      // With the top bit set, the code describes a run of non-zero bytes. FF means 134 of them
      // with no zero after; any other code means a run followed by one zero. So 80 gives 7 bytes
      // plus a zero, and FE gives 133 plus a zero. The zero is pushed first because the output is
      // still reversed.
      if (code == 0xFF) {
        n = 134;
      } else {
        out.push_back(0);
        n = (code & 0x7Fu) + 7;
      }
      if (p < n) return std::nullopt;
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t b = in[--p];
        if (b == 0) return std::nullopt;
        out.push_back(b);
      }
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- records -----------------------------------------------------------------------------

namespace {

// The log data chooses which format string a nested value uses, so it also controls recursion
// depth; this bound limits stack use.
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxMessage = 16 * 1024;
constexpr std::uint64_t kMaxSliceElements = 4096;

// Thrown by eof() and bad() from any depth of the decoder and caught in decode_device_log_frame.
// Code that can reach those helpers has to run inside that try block.
struct Fail {
  DefmtDecodeError e;
};

[[noreturn]] void eof() { throw Fail{{DefmtDecodeErrorKind::UnexpectedEof, {}}}; }
[[noreturn]] void bad(std::string d) { throw Fail{{DefmtDecodeErrorKind::Malformed, std::move(d)}}; }

// Cursor over one record. It keeps at <= b.size(), and every read goes through take, so at is also
// the number of bytes consumed so far.
struct Reader {
  std::span<const std::uint8_t> b;
  std::size_t at = 0;
  std::span<const std::uint8_t> take(std::uint64_t n) {
    // Compared by subtraction because at + n could wrap when n is a large length; the subtraction
    // cannot, given at <= b.size().
    if (n > b.size() - at) eof();
    auto s = b.subspan(at, static_cast<std::size_t>(n));
    at += s.size();
    return s;
  }
  // Reads little-endian: bytes 34 12 with width 2 give 0x1234. At most eight bytes fit the result,
  // so 128-bit values are read as two halves.
  std::uint64_t uint(std::size_t width) {
    auto s = take(width);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width && i < 8; ++i) v |= static_cast<std::uint64_t>(s[i]) << (8 * i);
    return v;
  }
};

// One parameter of a format string.
struct Param {
  std::size_t index = 0;
  std::string type;  // "u8", "str", "?", "[?]", "0..4", ...
  std::string hint;  // "x", "#x", "us", ...
};
struct Piece {
  std::string literal;  // text before the parameter (escapes undone)
  std::optional<Param> param;
};

// Splits a format string into pieces, each holding literal text and the parameter after it;
// trailing text becomes a piece without a parameter. "a{=u8:x}b" gives {"a", index 0, type u8,
// hint x} and {"b"}. A lone '}' is kept as text, while a '{' with no closing brace is an error.
std::vector<Piece> parse_format(std::string_view f) {
  std::vector<Piece> out;
  std::string lit;
  std::size_t next_index = 0;
  for (std::size_t i = 0; i < f.size();) {
    const char c = f[i];
    if (c == '{' && i + 1 < f.size() && f[i + 1] == '{') {
      lit += '{';
      i += 2;
    } else if (c == '}' && i + 1 < f.size() && f[i + 1] == '}') {
      lit += '}';
      i += 2;
    } else if (c == '{') {
      const auto close = f.find('}', i);
      if (close == std::string_view::npos) bad("unclosed parameter in format string");
      std::string_view body = f.substr(i + 1, close - i - 1);
      Param p;
      std::string_view type_hint = body;
      // An '=' separates index and type, as in "{0=u8:x}". Without one, the part before ':' is the
      // index and no type is given, so "{}", "{0}" and "{:x}" all get type "?".
      const auto eq = body.find('=');
      std::string_view head = eq == std::string_view::npos ? std::string_view{} : body.substr(0, eq);
      if (eq != std::string_view::npos) {
        type_hint = body.substr(eq + 1);
      } else {
        const auto colon = body.find(':');
        head = body.substr(0, colon);
        type_hint = colon == std::string_view::npos ? std::string_view{} : body.substr(colon);
      }
      if (!head.empty()) {
        std::size_t v = 0;
        for (char d : head) {
          // The bound is tested before multiplying, so v cannot overflow. The tighter limit on
          // indexes is applied later, in Decoder::format.
          if (d < '0' || d > '9' || v > 1000) bad("bad parameter index");
          v = v * 10 + static_cast<std::size_t>(d - '0');
        }
        p.index = v;
      } else {
        // Only parameters without a number advance this counter, so explicit indexes do not shift
        // the implicit ones.
        p.index = next_index++;
      }
      // type_hint: "type[:hint]" or ":hint" (then the type is Format).
      std::string_view type = type_hint, hint;
      // A type may itself hold ':' only inside "[u8; N]" style brackets, never ':' - split at the first ':'
      const auto colon = type_hint.find(':');
      if (colon != std::string_view::npos) {
        type = type_hint.substr(0, colon);
        hint = type_hint.substr(colon + 1);
      }
      p.type = type.empty() ? "?" : std::string(type);
      p.hint = std::string(hint);
      out.push_back(Piece{std::move(lit), std::move(p)});
      lit.clear();
      i = close + 1;
    } else {
      lit += c;
      ++i;
    }
  }
  if (!lit.empty()) out.push_back(Piece{std::move(lit), std::nullopt});
  return out;
}

// Renders an unsigned value, split into two 64-bit halves, by its display hint. '#' asks for a
// prefix and a leading 0 introduces a minimum digit count that excludes the prefix: 255 with
// "#08x" becomes 0x000000ff. A hint that matches none of the kinds below falls through to decimal.
std::string with_hint_u(std::uint64_t hi, std::uint64_t lo, bool wide, std::string_view hint) {
  const bool alt = hint.starts_with('#');
  std::string_view h = alt ? hint.substr(1) : hint;
  // optional zero-padded width: "08x"
  std::size_t width = 0;
  std::size_t k = 0;
  if (!h.empty() && h[0] == '0') {
    k = 1;
    while (k < h.size() && h[k] >= '0' && h[k] <= '9' && width < 64) width = width * 10 + static_cast<std::size_t>(h[k++] - '0');
  }
  const std::string_view kind = h.substr(k);
  auto pad = [&](const std::string& s, std::string_view prefix) {
    std::string out;
    if (alt) out.append(prefix);
    if (s.size() < width) out.append(width - s.size(), '0');
    out.append(s);
    return out;
  };
  if (kind == "x" || kind == "X") {
    // The low half is padded to 16 digits, otherwise its leading zeros would vanish: hi 1 and lo 2
    // must give 10000000000000002, not 12.
    std::string s = wide && hi ? fmt::format("{:x}{:016x}", hi, lo) : fmt::format("{:x}", lo);
    // Upper-casing happens before the prefix is added, so "#X" still prints a lowercase 0x.
    if (kind == "X") std::transform(s.begin(), s.end(), s.begin(), [](char ch) { return static_cast<char>(std::toupper(ch)); });
    return pad(s, "0x");
  }
  if (kind == "b") return pad(wide && hi ? fmt::format("{:b}{:064b}", hi, lo) : fmt::format("{:b}", lo), "0b");
  if (kind == "o") return pad(fmt::format("{:o}", lo), "0o");
  if (kind == "us" || kind == "ms") {
    // Prints a tick count as seconds with a fixed number of decimals: 1234567 with "us" becomes
    // 1.234567, and 1005 with "ms" becomes 1.005.
    const std::uint64_t per = kind == "us" ? 1000000 : 1000;
    return fmt::format("{}.{:0{}}", lo / per, lo % per, kind == "us" ? 6 : 3);
  }
  if (wide && hi) {
    // 128-bit decimal
    unsigned __int128 v = (static_cast<unsigned __int128>(hi) << 64) | lo;
    std::string s;
    // Digits come out lowest first and are reversed below. The loop would give an empty string for
    // zero, but hi is non-zero here.
    while (v) {
      s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    }
    std::reverse(s.begin(), s.end());
    return pad(s, "");
  }
  return pad(fmt::format("{}", lo), "");
}

// Renders one record. The table is only read, while the reader is shared with the caller and
// advances with every argument, so the order of calls must match the order of the encoded bytes.
class Decoder {
 public:
  Decoder(const DefmtTable& t, Reader& r) : t_(t), r_(r) {}

  void append(std::string& out, std::string_view s) {
    // Applies to the whole text built so far. Nested values are built in strings of their own and
    // counted again when they are appended to the outer one.
    if (out.size() + s.size() > kMaxMessage) bad("message longer than 16 KiB");
    out += s;
  }

  const DefmtEntry& entry(std::uint16_t idx) {
    auto it = t_.entries.find(idx);
    if (it == t_.entries.end()) bad(fmt::format("unknown string index {}", idx));
    return it->second;
  }

  // Reads the arguments of a format string and renders it.
  void format(std::string& out, std::string_view f, int depth) {
    if (depth > kMaxDepth) bad("nesting deeper than 16 levels");
    const auto pieces = parse_format(f);
    std::size_t max_index = 0;
    bool any = false;
    for (const auto& p : pieces) {
      if (p.param) {
        max_index = std::max(max_index, p.param->index);
        any = true;
      }
    }
    // Reading and rendering are separate steps because text order may differ from index order.
    // With "{1=u8} {0=u8}" and bytes 05 07, argument 0 is 5 and argument 1 is 7, so the output is
    // "7 5".
    std::vector<std::string> values;
    std::vector<std::optional<unsigned __int128>> bitfield_raw;
    if (any) {
      // The highest index sets the vector sizes and the loop count, so it is bounded before
      // anything is allocated.
      if (max_index >= 64) bad("parameter index above 63");
      values.resize(max_index + 1);
      bitfield_raw.resize(max_index + 1);
      // Arguments are encoded once per index, in index order, typed by the first use; bit ranges
      // of one argument share it, sized by the highest bit any of them names.
      for (std::size_t idx = 0; idx <= max_index; ++idx) {
        const Param* first = nullptr;
        std::uint64_t top_bit = 0, low_bit = 128;
        for (const auto& p : pieces) {
          if (!p.param || p.param->index != idx) continue;
          if (!first) first = &*p.param;
          if (auto range = bit_range(p.param->type)) {
            top_bit = std::max(top_bit, range->second);
            low_bit = std::min(low_bit, range->first);
          }
        }
        // An index that no parameter names has no known type, hence no known size, and the
        // arguments after it could not be located.
        if (!first) bad("parameter indexes leave a gap");
        // bit_range rejects empty ranges, so an upper bound is at least 1 and zero can mean that
        // no range was seen.
        if (top_bit > 0) {
          // Only the bytes that hold the named bits are sent, little-endian.
          const std::size_t first_byte = static_cast<std::size_t>(low_bit / 8);
          // For "{0=8..12}" first_byte is 1 and end_byte is 2, so a single byte is read. It is put
          // back at bit 8: byte AB becomes 0xAB00, and the range later yields 0xB.
          const std::size_t end_byte = static_cast<std::size_t>((top_bit + 7) / 8);
          const auto bytes = r_.take(end_byte - first_byte);
          unsigned __int128 v = 0;
          for (std::size_t k = 0; k < bytes.size(); ++k) {
            v |= static_cast<unsigned __int128>(bytes[k]) << (8 * (first_byte + k));
          }
          bitfield_raw[idx] = v;
        } else {
          values[idx] = value(*first, depth);
        }
      }
    }
    for (const auto& p : pieces) {
      append(out, p.literal);
      if (!p.param) continue;
      if (const auto& raw = bitfield_raw[p.param->index]) {
        const auto range = bit_range(p.param->type);
        if (!range) bad("a bit range and another type share an argument");
        const unsigned span = static_cast<unsigned>(range->second - range->first);
        // Shifting a 128-bit value by 128 is undefined, so the full-width range gets an all-ones
        // mask directly.
        const unsigned __int128 mask =
            span >= 128 ? ~static_cast<unsigned __int128>(0) : ((static_cast<unsigned __int128>(1) << span) - 1);
        const unsigned __int128 bits = (*raw >> range->first) & mask;
        append(out, with_hint_u(static_cast<std::uint64_t>(bits >> 64), static_cast<std::uint64_t>(bits), true, p.param->hint));
      } else {
        append(out, values[p.param->index]);
      }
    }
  }

  // "a..b" with a < b <= 128.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> bit_range(const std::string& ty) {
    const auto dots = ty.find("..");
    // Types starting with '[' are left to value(), even if they contain dots.
    if (dots == std::string::npos || ty.starts_with('[')) return std::nullopt;
    const auto lo_bit = parse_count(std::string_view(ty).substr(0, dots));
    const auto hi_bit = parse_count(std::string_view(ty).substr(dots + 2));
    if (hi_bit <= lo_bit || hi_bit > 128) bad("bad bit range");
    return std::make_pair(lo_bit, hi_bit);
  }

  // A tagged value: its format string's index, then its data.
  std::string nested(int depth) { return untagged(entry(static_cast<std::uint16_t>(r_.uint(2))), depth); }

  // The data of a value whose format string is known (an enum reads its variant first).
  std::string untagged(const DefmtEntry& e, int depth) {
    std::string out;
    // A derived format with '|' lists the variants of an enum, and a discriminant in the data
    // picks one. For "A|B{=u8}" and bytes 01 07, variant 1 is chosen and the result is "B7".
    if (e.tag == DefmtTag::Derived && e.format.find('|') != std::string::npos) {
      std::vector<std::string_view> variants;
      std::string_view rest = e.format;
      for (;;) {
        const auto bar = rest.find('|');
        variants.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest = rest.substr(bar + 1);
      }
      // The discriminant takes one byte for up to 256 variants and two beyond that. Reading the
      // wrong width would shift every later argument.
      const std::uint64_t d = variants.size() <= 256 ? r_.uint(1) : r_.uint(2);
      if (d >= variants.size()) bad(fmt::format("enum discriminant {} out of range", d));
      format(out, variants[static_cast<std::size_t>(d)], depth + 1);
    } else {
      format(out, e.format, depth + 1);
    }
    return out;
  }

  std::string value(const Param& p, int depth) {
    const std::string& ty = p.type;
    // Reads an integer of the given byte width. A signed value gets a minus sign only when there
    // is no hint; with one, its raw bits are shown, so an i8 of -1 with hint "x" prints ff.
    auto int_of = [&](std::size_t width, bool is_signed) {
      const std::uint64_t lo = r_.uint(std::min<std::size_t>(width, 8));
      std::uint64_t hi = width > 8 ? r_.uint(8) : 0;
      if (is_signed && p.hint.empty()) {
        if (width == 16) {
          const __int128 v = static_cast<__int128>((static_cast<unsigned __int128>(hi) << 64) | lo);
          if (v < 0) {
            // Adding 1 before negating avoids overflow for the smallest i128, whose magnitude does
            // not fit the signed type.
            const unsigned __int128 m = static_cast<unsigned __int128>(-(v + 1)) + 1;
            std::string neg(1, '-');
            neg.append(with_hint_u(static_cast<std::uint64_t>(m >> 64), static_cast<std::uint64_t>(m), true, ""));
            return neg;
          }
          return with_hint_u(hi, lo, true, "");
        }
        // Sign extension: the value's top bit is moved to bit 63 and shifted back arithmetically.
        // For an i8 the shift is 56, so FF becomes -1.
        const int shift = static_cast<int>(64 - 8 * width);
        const std::int64_t v = static_cast<std::int64_t>(lo << shift) >> shift;
        return fmt::format("{}", v);
      }
      return with_hint_u(hi, lo, width > 8, p.hint);
    };
    // usize, and isize below, are read as four bytes regardless of the ELF image.
    static constexpr std::pair<std::string_view, std::size_t> kInts[] = {
        {"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8}, {"u128", 16}, {"usize", 4}};
    static constexpr std::pair<std::string_view, std::size_t> kSigned[] = {
        {"i8", 1}, {"i16", 2}, {"i32", 4}, {"i64", 8}, {"i128", 16}, {"isize", 4}};
    for (const auto& [n, w] : kInts) {
      if (ty == n) return int_of(w, false);
    }
    for (const auto& [n, w] : kSigned) {
      if (ty == n) return int_of(w, true);
    }
    if (ty == "f32") {
      const auto bits = static_cast<std::uint32_t>(r_.uint(4));
      float f;
      std::memcpy(&f, &bits, 4);
      return tovi_core::text::f32_display(f);
    }
    if (ty == "f64") {
      const auto bits = r_.uint(8);
      double d;
      std::memcpy(&d, &bits, 8);
      return tovi_core::text::f64_display(d);
    }
    if (ty == "bool") {
      const auto v = r_.uint(1);
      if (v > 1) bad("bool that is not 0 or 1");
      return v ? "true" : "false";
    }
    if (ty == "char") {
      const auto cp = static_cast<std::uint32_t>(r_.uint(4));
      // Surrogates and values above 10FFFF are not Unicode scalar values and have no valid UTF-8
      // form.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) bad("invalid char");
      std::string s;
      tovi_core::text::append_utf8(s, static_cast<char32_t>(cp));
      return s;
    }
    if (ty == "str") {
      const auto n = r_.uint(4);
      return tovi_core::text::from_utf8_lossy(r_.take(n));
    }
    if (ty == "istr") {
      // An interned string is sent as a two-byte table index. Its text is returned as it stands,
      // so braces in it are not treated as parameters.
      const auto& e = entry(static_cast<std::uint16_t>(r_.uint(2)));
      return e.format;
    }
    if (ty == "[u8]" || (ty.starts_with("[u8;") && ty.ends_with("]"))) {
      std::uint64_t n;
      if (ty == "[u8]") {
        n = r_.uint(4);
      } else {
        // A fixed-size array sends no length; the count comes from the type. "[u8; 4]" leaves " 4"
        // here, and parse_count trims the space.
        n = parse_count(std::string_view(ty).substr(4, ty.size() - 5));
      }
      auto bytes = r_.take(n);
      if (p.hint == "a") return tovi_core::text::from_utf8_lossy(bytes);
      std::string s = "[";
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ", ";
        s += with_hint_u(0, bytes[i], false, p.hint);
        // Checked while the text grows, since a padded hint can turn one input byte into many
        // characters.
        if (s.size() > kMaxMessage) bad("message longer than 16 KiB");
      }
      return s + "]";
    }
    if (ty == "?" || ty == "__internal_FormatSequence") return nested(depth);
    if (ty == "[?]" || (ty.starts_with("[?;") && ty.ends_with("]"))) {
      const std::uint64_t n = ty == "[?]" ? r_.uint(4) : parse_count(std::string_view(ty).substr(3, ty.size() - 4));
      // The first element is tagged, the others share its format string. Elements may hold no
      // data at all, so the count is bounded on its own.
      if (n > kMaxSliceElements) bad(fmt::format("slice of {} elements", n));
      std::string s = "[";
      const DefmtEntry* shared = nullptr;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (i) s += ", ";
        // Points into the table, which does not change during decoding, so it stays valid for the
        // remaining elements. An empty slice reads no index at all.
        if (!shared) shared = &entry(static_cast<std::uint16_t>(r_.uint(2)));
        s += untagged(*shared, depth);
        if (s.size() > kMaxMessage) bad("message longer than 16 KiB");
      }
      return s + "]";
    }
    bad(fmt::format("unsupported parameter type {}", tovi_core::text::debug_str(ty)));
  }

  static std::uint64_t parse_count(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty()) bad("bad count in format string");
    std::uint64_t v = 0;
    for (char c : s) {
      // Testing v before multiplying keeps it around ten million at most, so the result cannot
      // overflow.
      if (c < '0' || c > '9' || v > 1'000'000) bad("bad count in format string");
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  }

 private:
  const DefmtTable& t_;
  Reader& r_;
};

std::string level_of(DefmtTag t) {
  switch (t) {
    case DefmtTag::Trace: return "Trace";
    case DefmtTag::Debug: return "Debug";
    case DefmtTag::Info: return "Info";
    case DefmtTag::Warn: return "Warn";
    case DefmtTag::Error: return "Error";
    // Println records pass the tag check in decode_device_log_frame but have no level, so theirs
    // is the empty string.
    default: return "";
  }
}

DeviceLogDecodeError defmt_error(const DefmtDecodeError& e) {
  DeviceLogDecodeError x;
  x.kind = DeviceLogDecodeErrorKind::Defmt;
  x.message = e.to_string();
  return x;
}

}  // namespace

// Decodes the one record at the start of bytes and returns it with the number of bytes used, which
// lets the caller find the next record or check what is left over.
tovi_core::Result<std::pair<DefmtFrame, std::size_t>, DefmtDecodeError> decode_device_log_frame(
    const DefmtTable& table, std::span<const std::uint8_t> bytes) {
  Reader r{bytes};
  try {
    Decoder d(table, r);
    const auto idx = static_cast<std::uint16_t>(r.uint(2));
    const auto& e = d.entry(idx);
    // Other tags, such as derived types or plain strings, share the same index space but cannot
    // start a record.
    if (e.tag != DefmtTag::Trace && e.tag != DefmtTag::Debug && e.tag != DefmtTag::Info && e.tag != DefmtTag::Warn &&
        e.tag != DefmtTag::Error && e.tag != DefmtTag::Println) {
      bad(fmt::format("string index {} is not a log message", idx));
    }
    DefmtFrame f;
    f.level = level_of(e.tag);
    // The timestamp's arguments come before the message's in the record, so it must be rendered
    // first even though both go into separate fields.
    if (table.timestamp) d.format(f.timestamp, *table.timestamp, 0);
    d.format(f.message, e.format, 0);
    return std::make_pair(std::move(f), r.at);
  } catch (Fail& f) {
    return make_err(std::move(f.e));
  } catch (const std::bad_alloc&) {
    return make_err(DefmtDecodeError{DefmtDecodeErrorKind::Malformed, "out of memory"});
  }
}

// Returns one result per record, so good frames are kept next to errors. How far decoding gets
// after an error depends on the encoding.
std::vector<tovi_core::Result<DefmtFrame, DeviceLogDecodeError>> decode_device_log_payload(
    const DefmtTable& table, std::span<const std::uint8_t> payload) {
  std::vector<tovi_core::Result<DefmtFrame, DeviceLogDecodeError>> out;
  if (table.encoding == DefmtEncoding::Raw) {
    while (!payload.empty()) {
      auto r = decode_device_log_frame(table, payload);
      if (!r) {
        out.emplace_back(make_err(defmt_error(r.error())));
        // Raw records have no separator: the start of the next one is known only once the current
        // one is decoded. After an error the rest cannot be located, so decoding stops.
        break;
      }
      // A decoded frame has used at least its two index bytes, so the payload shrinks on each pass
      // and the loop ends.
      payload = payload.subspan(r->second);
      out.emplace_back(std::move(r->first));
    }
    return out;
  }
  while (!payload.empty()) {
    const auto zero = std::find(payload.begin(), payload.end(), std::uint8_t{0});
    const auto n = static_cast<std::size_t>(zero - payload.begin());
    auto chunk = payload.first(n);
    // Skips the separator if there is one. A last chunk without a closing zero is still decoded,
    // so callers should pass complete records.
    payload = payload.subspan(n == payload.size() ? n : n + 1);
    // Repeated, leading or trailing separators give empty chunks, which are not errors.
    if (chunk.empty()) continue;
    auto raw = rzcobs_decode(chunk);
    if (!raw) {
      DeviceLogDecodeError e;
      e.kind = DeviceLogDecodeErrorKind::Rzcobs;
      out.emplace_back(make_err(std::move(e)));
      // The next zero marks a fresh start, so a damaged chunk costs only its own record.
      continue;
    }
    auto r = decode_device_log_frame(table, *raw);
    if (!r) {
      out.emplace_back(make_err(defmt_error(r.error())));
      continue;
    }
    const auto rest = std::span<const std::uint8_t>(*raw).subspan(r->second);
    // rzCOBS codes cover seven bytes at a time, so a decoded record can end in zero padding. Up to
    // seven zeros are accepted; more, or any other value, means that the record and its format
    // string disagree about the length.
    if (rest.size() > 7 || std::any_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; })) {
      out.emplace_back(make_err(defmt_error({DefmtDecodeErrorKind::Malformed, "bytes after the record"})));
      continue;
    }
    out.emplace_back(std::move(r->first));
  }
  return out;
}

}  // namespace tovi_sdk::firmware
