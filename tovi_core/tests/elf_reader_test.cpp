// The ELF table reader against images laid out here byte by byte: well-formed ones of both
// classes and byte orders, and a table of malformed ones that must be refused with a clear
// error (never a read outside the image, which the sanitizers would report).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tovi_core/elf/reader.hpp"

namespace elf = tovi_core::elf;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Sym {
  std::string name;
  std::uint64_t value = 0;
  std::uint16_t shndx = 0;
};

// Field offsets of the header and the section headers, by class.
struct Layout {
  bool is64;
  std::size_t header() const { return is64 ? 64 : 52; }
  std::size_t shent() const { return is64 ? 64 : 40; }
  std::size_t syment() const { return is64 ? 24 : 16; }
  std::size_t shoff() const { return is64 ? 40 : 32; }
  std::size_t shentsize() const { return is64 ? 58 : 46; }
  std::size_t shnum() const { return is64 ? 60 : 48; }
  std::size_t shstrndx() const { return is64 ? 62 : 50; }
  // In a section header: offset, size, link, entsize.
  std::size_t sh_offset() const { return is64 ? 24 : 16; }
  std::size_t sh_size() const { return is64 ? 32 : 20; }
  std::size_t sh_link() const { return is64 ? 40 : 24; }
  std::size_t sh_entsize() const { return is64 ? 56 : 36; }
};

// Writes the low `width` bytes of `v` at `at`, growing the buffer with zeros when it is too short;
// higher bits of `v` are dropped. For 0x0102 in two bytes, the big-endian shifts are 8 then 0,
// giving 01 02, and the little-endian ones 0 then 8, giving 02 01.
void put(Bytes& b, std::size_t at, std::uint64_t v, unsigned width, bool little) {
  if (b.size() < at + width) b.resize(at + width);
  for (unsigned i = 0; i < width; ++i) {
    const unsigned shift = little ? 8 * i : 8 * (width - 1 - i);
    b[at + i] = static_cast<std::uint8_t>(v >> shift);
  }
}

// An image with sections [null, .shstrtab, .strtab, .symtab, .defmt] and the section header
// table at its end; `at` tells where each part went so a case can break one.
struct Image {
  Layout l;
  bool little;
  Bytes bytes;
  std::size_t shoff = 0;
  std::vector<std::size_t> offsets;  // of each section's bytes, from section 1 on
  // Works only once `shoff` is set, which `build` does after placing the section data. It uses
  // this stored offset and not the one in the image's header, so a case that overwrites the header
  // field can still find the section headers.
  std::size_t section_header(unsigned i) const { return shoff + i * l.shent(); }
  void set(std::size_t at, std::uint64_t v, unsigned width) { put(bytes, at, v, width, little); }
  // Width of the fields that grow with the class, such as offsets and sizes. Links, names and
  // types stay at four bytes in both.
  unsigned word() const { return l.is64 ? 8 : 4; }
};

// Lays out the header, then each section's bytes, then the section header table, and fills in the
// header's table fields last, when the offsets are known. Each symbol's name goes into .strtab and
// its entry into .symtab, after the null symbol.
Image build(bool is64, bool little, const std::vector<Sym>& syms) {
  Image img{Layout{is64}, little, {}, 0, {}};
  const Layout& l = img.l;
  Bytes& b = img.bytes;
  b.assign(l.header(), 0);
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F';
  b[4] = is64 ? 2 : 1;
  b[5] = little ? 1 : 2;
  b[6] = 1;
  img.set(16, 2, 2);     // executable
  img.set(18, 40, 2);    // machine
  img.set(20, 1, 4);     // version
  // The explicit length keeps the embedded zero bytes, which would otherwise end the string at its
  // first character. The names start at 1, 11, 19 and 27, the numbers used as name indexes in
  // `parts`; moving a name means changing those too.
  const std::string shstr = std::string("\0.shstrtab\0.strtab\0.symtab\0.defmt\0", 35);
  // Starting with a zero byte makes index 0 the empty name, which is what the null symbol's zeroed
  // entry refers to.
  std::string str(1, '\0');
  Bytes symtab(l.syment(), 0);  // the null symbol
  for (const auto& s : syms) {
    const std::size_t at = symtab.size();
    symtab.resize(at + l.syment());
    Bytes one;
    // The name index is the table's size before the name is appended. With `kSyms`, "main" lands
    // at 1 and the next name at 1 + 4 + 1 = 6.
    put(one, 0, str.size(), 4, little);
    // The two classes order the symbol fields differently: the section index comes before the
    // value in 64-bit entries and last in 32-bit ones. The final `put` in each branch also
    // stretches `one` to the full entry of 24 or 16 bytes.
    if (is64) {
      put(one, 6, s.shndx, 2, little);
      put(one, 8, s.value, 8, little);
      put(one, 16, 0, 8, little);
    } else {
      put(one, 4, s.value, 4, little);
      put(one, 8, 0, 4, little);
      put(one, 14, s.shndx, 2, little);
    }
    std::copy(one.begin(), one.end(), symtab.begin() + static_cast<std::ptrdiff_t>(at));
    str += s.name;
    str.push_back('\0');
  }
  struct Part {
    std::uint32_t name, type;
    Bytes data;
    std::uint32_t link;
    std::uint64_t entsize;
  };
  // The position in this list plus one is the section's index, because section 0 is null. The
  // symbol table's link of 2 therefore names .strtab, and the name table index of 1 written at the
  // end names .shstrtab.
  const std::vector<Part> parts = {
      {1, elf::kStrtab, Bytes(shstr.begin(), shstr.end()), 0, 0},
      {11, elf::kStrtab, Bytes(str.begin(), str.end()), 0, 0},
      {19, elf::kSymtab, symtab, 2, l.syment()},
      {27, 1, Bytes(4, 0), 0, 0},
  };
  std::vector<std::size_t>& offsets = img.offsets;
  for (const auto& p : parts) {
    offsets.push_back(b.size());
    b.insert(b.end(), p.data.begin(), p.data.end());
  }
  while (b.size() % 8) b.push_back(0);
  img.shoff = b.size();
  // One header more than there are parts: the first stays all zero as the null section. Nothing
  // follows this table, so cutting even one byte off the image damages it.
  b.resize(b.size() + (parts.size() + 1) * l.shent(), 0);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t h = img.section_header(static_cast<unsigned>(i + 1));
    img.set(h, parts[i].name, 4);
    img.set(h + 4, parts[i].type, 4);
    img.set(h + l.sh_offset(), offsets[i], img.word());
    img.set(h + l.sh_size(), parts[i].data.size(), img.word());
    img.set(h + l.sh_link(), parts[i].link, 4);
    img.set(h + l.sh_entsize(), parts[i].entsize, img.word());
  }
  img.set(l.shoff(), img.shoff, img.word());
  img.set(l.shentsize(), l.shent(), 2);
  img.set(l.shnum(), parts.size() + 1, 2);
  img.set(l.shstrndx(), 1, 2);
  return img;
}

const std::vector<Sym> kSyms = {{"main", 0x08000101, 1}, {"{\"tag\":\"defmt_info\",\"data\":\"hi\"}", 7, 4}};

// Walks everything the image offers; the first error's text, or "" when all of it reads.
std::string walk(const Bytes& bytes) {
  auto f = elf::ElfFile::parse(bytes);
  if (!f) return f.error().message;
  for (std::uint32_t i = 0; i < f->section_count(); ++i) {
    auto s = f->section(i);
    if (!s) return s.error().message;
    // The null section has neither name nor data to read. Its size and link can instead hold the
    // section count and name table index, so reading them as a data range would be wrong.
    if (i == 0) continue;
    auto name = f->section_name(*s);
    if (!name) return name.error().message;
    auto data = f->section_data(*s);
    if (!data) return data.error().message;
    if (s->type != elf::kSymtab) continue;
    // Starts at the null symbol on purpose: its entry and its empty name have to read like the
    // others.
    for (std::uint64_t k = 0; k < f->symbol_count(*s); ++k) {
      auto sym = f->symbol(*s, k);
      if (!sym) return sym.error().message;
      auto n = f->symbol_name(*s, *sym);
      if (!n) return n.error().message;
    }
  }
  return "";
}

}  // namespace

// Runs the same expectations over the four combinations of class and byte order. The symbol count
// is 3 because the null symbol comes before the two in `kSyms`, and the lookups of symbol 3 and
// section 5 are the first indexes past the end.
TEST(ElfReader, ReadsSectionsAndSymbolsOfBothClassesAndByteOrders) {
  for (bool is64 : {false, true}) {
    for (bool little : {true, false}) {
      SCOPED_TRACE(testing::Message() << (is64 ? "64" : "32") << (little ? " LE" : " BE"));
      const Image img = build(is64, little, kSyms);
      auto f = elf::ElfFile::parse(img.bytes);
      ASSERT_TRUE(f) << f.error().message;
      EXPECT_EQ(f->is_64(), is64);
      EXPECT_EQ(f->little_endian(), little);
      EXPECT_EQ(f->machine(), 40);
      ASSERT_EQ(f->section_count(), 5u);
      std::vector<std::string> names;
      for (std::uint32_t i = 1; i < 5; ++i) names.emplace_back(f->section_name(f->section(i).value()).value());
      EXPECT_EQ(names, (std::vector<std::string>{".shstrtab", ".strtab", ".symtab", ".defmt"}));
      const elf::Section symtab = f->section(3).value();
      ASSERT_EQ(f->symbol_count(symtab), 3u);
      const elf::Symbol main = f->symbol(symtab, 1).value();
      EXPECT_EQ(f->symbol_name(symtab, main).value(), "main");
      EXPECT_EQ(main.value, 0x08000101u);
      EXPECT_EQ(main.shndx, 1u);
      const elf::Symbol fmt = f->symbol(symtab, 2).value();
      EXPECT_EQ(f->symbol_name(symtab, fmt).value(), kSyms[1].name);
      EXPECT_EQ(fmt.value, 7u);
      EXPECT_EQ(fmt.shndx, 4u);
      EXPECT_EQ(f->section_data(f->section(4).value()).value().size(), 4u);
      EXPECT_FALSE(f->symbol(symtab, 3));
      EXPECT_FALSE(f->section(5));
      EXPECT_EQ(walk(img.bytes), "");
    }
  }
}

TEST(ElfReader, ExtendedSectionCountAndNameIndexComeFromSectionZero) {
  Image img = build(true, true, kSyms);
  // A count of 0 and a name index of 0xffff in the header send the reader to section 0: its size
  // gives the 5 sections and its link gives name table 1.
  img.set(img.l.shnum(), 0, 2);
  img.set(img.l.shstrndx(), 0xffff, 2);
  img.set(img.section_header(0) + img.l.sh_size(), 5, 8);
  img.set(img.section_header(0) + img.l.sh_link(), 1, 4);
  auto f = elf::ElfFile::parse(img.bytes);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->section_count(), 5u);
  EXPECT_EQ(f->section_names_index(), 1u);
  EXPECT_EQ(walk(img.bytes), "");
}

// Each case builds a fresh good image, breaks one thing in it and compares the start of the first
// error that `walk` meets. Later cases depend on the earlier checks passing, since `parse` runs
// first, then the sections in order.
TEST(ElfReader, MalformedImagesAreRefusedWithWhatIsWrong) {
  struct Case {
    const char* what;
    bool is64;
    void (*spoil)(Image&);
    const char* error;  // the start of the message
  };
  const Case cases[] = {
      {"empty", false, [](Image& i) { i.bytes.clear(); }, "not an ELF file"},
      {"not ELF", false, [](Image& i) { i.bytes[1] = 'X'; }, "not an ELF file"},
      {"class 3", false, [](Image& i) { i.bytes[4] = 3; }, "unknown ELF class 3"},
      {"byte order 0", true, [](Image& i) { i.bytes[5] = 0; }, "unknown ELF byte order 0"},
      {"header cut", true, [](Image& i) { i.bytes.erase(i.bytes.begin() + 40, i.bytes.end()); }, "ELF header cut short"},
      {"section table cut", false, [](Image& i) { i.bytes.pop_back(); }, "section header table of 5"},
      {"section table beyond the end", true, [](Image& i) { i.set(i.l.shoff(), i.bytes.size() + 8, 8); },
       "section header table at"},
      {"section table offset near 2^64", true, [](Image& i) { i.set(i.l.shoff(), ~std::uint64_t{0} - 16, 8); },
       "section header table at"},
      {"wrong section header size", false, [](Image& i) { i.set(i.l.shentsize(), 32, 2); }, "section header size 32"},
      {"huge section count", false, [](Image& i) { i.set(i.l.shnum(), 0xfeff, 2); }, "section header table of 65279"},
      {"huge extended section count", true,
       [](Image& i) {
         // 2^64 - 1 headers of 64 bytes each do not fit in 64 bits, so a bounds check that
         // multiplied first would wrap. The message must still quote the full count.
         i.set(i.l.shnum(), 0, 2);
         i.set(i.section_header(0) + i.l.sh_size(), ~std::uint64_t{0}, 8);
       },
       "section header table of 18446744073709551615"},
      {"name table index out of range", false, [](Image& i) { i.set(i.l.shstrndx(), 9, 2); },
       "section name table index 9 out of range"},
      {"name table is not a string table", false, [](Image& i) { i.set(i.l.shstrndx(), 3, 2); },
       "section 3 is not a string table"},
      {"section offset beyond the end", true,
       [](Image& i) { i.set(i.section_header(4) + i.l.sh_offset(), i.bytes.size() + 1, 8); }, "section 4 (4 bytes at"},
      {"section size beyond the end", false,
       [](Image& i) { i.set(i.section_header(4) + i.l.sh_size(), 0xfffffff0, 4); }, "section 4 (4294967280 bytes at"},
      {"section offset + size wraps", true,
       [](Image& i) {
         // The size written is 2^64 - 5, so offset 8 plus size wraps around to 3. A check of the
         // sum against the image length would accept that.
         i.set(i.section_header(2) + i.l.sh_offset(), 8, 8);
         i.set(i.section_header(2) + i.l.sh_size(), ~std::uint64_t{0} - 4, 8);
       },
       "section 2 ("},
      {"section name beyond its table", false, [](Image& i) { i.set(i.section_header(4), 5000, 4); },
       "string index 5000 beyond string table 1"},
      {"unterminated name table", true,
       [](Image& i) {
         // The name table ends in the middle of ".defmt".
         i.set(i.section_header(1) + i.l.sh_size(), 30, 8);
       },
       "string at 27 of string table 1 is not terminated"},
      {"symbol name beyond its table", false,
       [](Image& i) { i.set(i.offsets[2] + i.l.syment(), 0x7fffffff, 4); },  // symbol 1's name
       "string index 2147483647 beyond string table 2"},
      {"symbol table linked to itself", true, [](Image& i) { i.set(i.section_header(3) + i.l.sh_link(), 3, 4); },
       "section 3 is not a string table"},
      {"symbol table linked out of range", false,
       [](Image& i) { i.set(i.section_header(3) + i.l.sh_link(), 77, 4); }, "section index 77 out of range"},
      {"symbol entry size 0", false, [](Image& i) { i.set(i.section_header(3) + i.l.sh_entsize(), 0, 4); },
       "symbol table 3 has entries of 0 bytes (not 16)"},
      {"symbol table beyond the end", true,
       [](Image& i) { i.set(i.section_header(3) + i.l.sh_size(), 24ull << 40, 8); }, "section 3 ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image img = build(c.is64, true, kSyms);
    c.spoil(img);
    const std::string got = walk(img.bytes);
    // Only the start is compared, because the rest of some messages depends on where `build` put
    // things.
    EXPECT_TRUE(got.starts_with(c.error)) << got;
  }
}

TEST(ElfReader, EveryCutOfAnImageIsAnErrorOrReadsInBounds) {
  // Each prefix of a good image: parse and walk never read past what they are given (the
  // sanitizers check the reads); a cut inside the header or the tables is refused.
  const Image img = build(false, false, kSyms);
  for (std::size_t n = 0; n < img.bytes.size(); ++n) {
    // Copying the prefix into a vector of its own makes any read past `n` leave that vector's
    // contents, instead of landing unnoticed in the rest of the full image.
    const Bytes cut(img.bytes.begin(), img.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(walk(cut), "") << n;
  }
}

TEST(ElfReader, AnImageWithoutSectionsHasNone) {
  Image img = build(true, true, {});
  // A table offset of 0 means there are no sections, even though `build` left a count of 5 in the
  // header. Section 0 then does not exist either.
  img.set(img.l.shoff(), 0, 8);
  auto f = elf::ElfFile::parse(img.bytes);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->section_count(), 0u);
  EXPECT_FALSE(f->section(0));
}
