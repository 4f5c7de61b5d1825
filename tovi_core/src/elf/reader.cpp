/*
 * Reads sections, symbols and names from an ELF image of either class and byte order.
 * ElfFile::parse checks the header and the extent of the section header table once; the other
 * methods rely on the class, byte order, offsets and count it stores. Headers and symbols are
 * decoded on request into plain structs, while section data and strings come back as views into
 * the caller's bytes, which must outlive them and the ElfFile. Offsets found inside a section
 * header are checked only when its data is asked for.
 */
#include "tovi_core/elf/reader.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tovi_core::elf {

namespace {

constexpr std::uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
constexpr std::uint8_t kClass32 = 1, kClass64 = 2;
constexpr std::uint8_t kDataLittle = 1, kDataBig = 2;
constexpr std::uint8_t kVersionCurrent = 1;
constexpr std::uint32_t kSectionIndexEscape = 0xffff;  // SHN_XINDEX: the real index is in section 0

// Fixed record sizes that the field offsets below depend on: a 64-bit section header ends with
// entsize at 56 + 8 = 64, a 32-bit symbol with shndx at 14 + 2 = 16.
constexpr std::uint64_t kHeader32 = 52, kHeader64 = 64;
constexpr std::uint32_t kSectionHeader32 = 40, kSectionHeader64 = 64;
constexpr std::uint64_t kSymbol32 = 16, kSymbol64 = 24;

ElfError error(std::string m) { return ElfError{std::move(m)}; }

// [offset, offset + size) lies inside [0, total), without overflow.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  // Adding first could wrap: with a total of 200, offset 100 and size 2^64 - 50 would sum to 50,
  // but here the size is compared with 100 and refused.
  return offset <= total && size <= total - offset;
}

}  // namespace

// Reads width bytes (at most 8) in the file's byte order; the bytes 12 34 in hex give 0x3412 if
// little_, else 0x1234. There is no bounds check, so the caller must have proved that at + width
// lies in the image.
std::uint64_t ElfFile::u(std::uint64_t at, unsigned width) const {
  std::uint64_t v = 0;
  const std::uint8_t* p = bytes_.data() + at;
  for (unsigned i = 0; i < width; ++i) {
    const unsigned shift = little_ ? 8 * i : 8 * (width - 1 - i);
    v |= static_cast<std::uint64_t>(p[i]) << shift;
  }
  return v;
}

Result<ElfFile, ElfError> ElfFile::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16 || std::memcmp(bytes.data(), kMagic, 4) != 0) return make_err(error("not an ELF file"));
  ElfFile f;
  f.bytes_ = bytes;
  const std::uint8_t cls = bytes[4], data = bytes[5], version = bytes[6];
  if (cls != kClass32 && cls != kClass64) return make_err(error(fmt::format("unknown ELF class {}", cls)));
  if (data != kDataLittle && data != kDataBig) return make_err(error(fmt::format("unknown ELF byte order {}", data)));
  if (version != kVersionCurrent) return make_err(error(fmt::format("unknown ELF version {}", version)));
  f.is_64_ = cls == kClass64;
  // Must be set before the first call of u, which picks the byte order from it.
  f.little_ = data == kDataLittle;
  const std::uint64_t header = f.is_64_ ? kHeader64 : kHeader32;
  // Covers the fixed offsets read below, the last ending at 62 + 2 = 64 or 50 + 2 = 52.
  if (bytes.size() < header) return make_err(error("ELF header cut short"));
  f.type_ = static_cast<std::uint16_t>(f.u(16, 2));
  f.machine_ = static_cast<std::uint16_t>(f.u(18, 2));
  if (f.u(20, 4) != kVersionCurrent) return make_err(error(fmt::format("unknown ELF version {}", f.u(20, 4))));
  std::uint64_t shoff;
  std::uint32_t shentsize, shnum, shstrndx;
  if (f.is_64_) {
    shoff = f.u(40, 8);
    shentsize = static_cast<std::uint32_t>(f.u(58, 2));
    shnum = static_cast<std::uint32_t>(f.u(60, 2));
    shstrndx = static_cast<std::uint32_t>(f.u(62, 2));
  } else {
    shoff = f.u(32, 4);
    shentsize = static_cast<std::uint32_t>(f.u(46, 2));
    shnum = static_cast<std::uint32_t>(f.u(48, 2));
    shstrndx = static_cast<std::uint32_t>(f.u(50, 2));
  }
  if (shoff == 0) {
    // No section header table: an image without sections.
    f.shnum_ = 0;
    f.shstrndx_ = 0;
    return f;
  }
  const std::uint32_t want = f.is_64_ ? kSectionHeader64 : kSectionHeader32;
  if (shentsize != want) return make_err(error(fmt::format("section header size {} (not {})", shentsize, want)));
  f.shoff_ = shoff;
  f.shentsize_ = shentsize;
  // Only the first entry is checked here, enough to read section 0; the full table follows once
  // the count is known.
  if (!inside(shoff, shentsize, bytes.size())) {
    return make_err(error(fmt::format("section header table at {} is beyond the end of the file ({} bytes)", shoff,
                                      bytes.size())));
  }
  // Counts and the name table's index that do not fit the header live in section 0.
  f.shnum_ = 1;
  // shnum_ is 1 for the moment so that section accepts index 0; shoff_ and shentsize_ must be set
  // by now too.
  auto zero = f.section(0);
  if (!zero) return make_err(std::move(zero).error());
  std::uint64_t count = shnum;
  // With 70000 sections, too many for the 16-bit field, the header holds 0 and the size of section
  // 0 holds 70000.
  if (count == 0) count = zero->size;
  if (shstrndx == kSectionIndexEscape) shstrndx = zero->link;
  // The whole table must lie inside the image; this bounds the count by the image's size.
  if (count > (bytes.size() - shoff) / shentsize) {
    return make_err(error(fmt::format("section header table of {} entries at {} does not fit in the file ({} bytes)",
                                      count, shoff, bytes.size())));
  }
  f.shnum_ = static_cast<std::uint32_t>(count);
  if (f.shnum_ == 0) {
    f.shstrndx_ = 0;
    return f;
  }
  // Index 0 passes and means no name table; section_name reports that.
  if (shstrndx >= f.shnum_) {
    return make_err(error(fmt::format("section name table index {} out of range ({} sections)", shstrndx, f.shnum_)));
  }
  f.shstrndx_ = shstrndx;
  return f;
}

Result<Section, ElfError> ElfFile::section(std::uint32_t index) const {
  if (index >= shnum_) return make_err(error(fmt::format("section index {} out of range ({} sections)", index, shnum_)));
  const std::uint64_t at = shoff_ + static_cast<std::uint64_t>(index) * shentsize_;  // inside: checked by parse
  Section s;
  s.index = index;
  s.name = static_cast<std::uint32_t>(u(at, 4));
  s.type = static_cast<std::uint32_t>(u(at + 4, 4));
  if (is_64_) {
    s.flags = u(at + 8, 8);
    s.addr = u(at + 16, 8);
    s.offset = u(at + 24, 8);
    s.size = u(at + 32, 8);
    s.link = static_cast<std::uint32_t>(u(at + 40, 4));
    s.info = static_cast<std::uint32_t>(u(at + 44, 4));
    s.addralign = u(at + 48, 8);
    s.entsize = u(at + 56, 8);
  } else {
    s.flags = u(at + 8, 4);
    s.addr = u(at + 12, 4);
    s.offset = u(at + 16, 4);
    s.size = u(at + 20, 4);
    s.link = static_cast<std::uint32_t>(u(at + 24, 4));
    s.info = static_cast<std::uint32_t>(u(at + 28, 4));
    s.addralign = u(at + 32, 4);
    s.entsize = u(at + 36, 4);
  }
  return s;
}

Result<std::span<const std::uint8_t>, ElfError> ElfFile::section_data(const Section& s) const {
  // These types occupy no bytes in the file, so their offset and size are not checked, however
  // large the size is.
  if (s.type == kNobits || s.type == kNull) return std::span<const std::uint8_t>{};
  if (!inside(s.offset, s.size, bytes_.size())) {
    return make_err(error(fmt::format("section {} ({} bytes at {}) is beyond the end of the file ({} bytes)", s.index,
                                      s.size, s.offset, bytes_.size())));
  }
  return bytes_.subspan(static_cast<std::size_t>(s.offset), static_cast<std::size_t>(s.size));
}

// The view excludes the terminating zero and may start in the middle of a longer string: offset 3
// in ".symtab" gives "mtab".
Result<std::string_view, ElfError> ElfFile::string_at(std::uint32_t table, std::uint64_t offset) const {
  auto s = section(table);
  if (!s) return make_err(std::move(s).error());
  if (s->type != kStrtab) return make_err(error(fmt::format("section {} is not a string table", table)));
  auto data = section_data(*s);
  if (!data) return make_err(std::move(data).error());
  // Also refuses an empty table, so memchr has at least one byte to search.
  if (offset >= data->size()) {
    return make_err(error(fmt::format("string index {} beyond string table {} ({} bytes)", offset, table, data->size())));
  }
  const auto rest = data->subspan(static_cast<std::size_t>(offset));
  const void* nul = std::memchr(rest.data(), 0, rest.size());
  if (!nul) return make_err(error(fmt::format("string at {} of string table {} is not terminated", offset, table)));
  return std::string_view(reinterpret_cast<const char*>(rest.data()),
                          static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - rest.data()));
}

Result<std::string_view, ElfError> ElfFile::section_name(const Section& s) const {
  if (shstrndx_ == 0) return make_err(error("the file has no section name table"));
  return string_at(shstrndx_, s.name);
}

// Uses size alone and drops a partial entry: 100 bytes at 24 each give 4. Type, entsize and extent
// are left to symbol, so a count here does not mean each index can be read.
std::uint64_t ElfFile::symbol_count(const Section& symtab) const {
  const std::uint64_t entry = is_64_ ? kSymbol64 : kSymbol32;
  return symtab.size / entry;
}

Result<Symbol, ElfError> ElfFile::symbol(const Section& symtab, std::uint64_t index) const {
  const std::uint64_t entry = is_64_ ? kSymbol64 : kSymbol32;
  if (symtab.type != kSymtab) return make_err(error(fmt::format("section {} is not a symbol table", symtab.index)));
  if (symtab.entsize != entry) {
    return make_err(error(fmt::format("symbol table {} has entries of {} bytes (not {})", symtab.index, symtab.entsize, entry)));
  }
  auto data = section_data(symtab);
  if (!data) return make_err(std::move(data).error());
  if (index >= data->size() / entry) {
    return make_err(error(fmt::format("symbol {} out of range (symbol table {} has {})", index, symtab.index,
                                      data->size() / entry)));
  }
  const std::uint64_t at = symtab.offset + index * entry;  // inside: the section is
  Symbol sym;
  sym.name = static_cast<std::uint32_t>(u(at, 4));
  // The two classes order the fields differently: value and size come last in 64-bit entries but
  // right after name in 32-bit ones.
  if (is_64_) {
    sym.info = static_cast<std::uint8_t>(u(at + 4, 1));
    sym.other = static_cast<std::uint8_t>(u(at + 5, 1));
    sym.shndx = static_cast<std::uint16_t>(u(at + 6, 2));
    sym.value = u(at + 8, 8);
    sym.size = u(at + 16, 8);
  } else {
    sym.value = u(at + 4, 4);
    sym.size = u(at + 8, 4);
    sym.info = static_cast<std::uint8_t>(u(at + 12, 1));
    sym.other = static_cast<std::uint8_t>(u(at + 13, 1));
    sym.shndx = static_cast<std::uint16_t>(u(at + 14, 2));
  }
  return sym;
}

// A symbol table's link holds the index of its string table.
Result<std::string_view, ElfError> ElfFile::symbol_name(const Section& symtab, const Symbol& sym) const {
  return string_at(symtab.link, sym.name);
}

}  // namespace tovi_core::elf
