#pragma once
// A reader of the section and symbol tables of an ELF image in memory (32 and 64 bit, either
// byte order): what the device log decoder needs of a firmware file, nothing more.
//
//   auto elf = tovi_core::elf::ElfFile::parse(bytes);          // ElfFile or ElfError
//   for (std::uint32_t i = 0; i < elf->section_count(); ++i) {
//     auto s = elf->section(i);                                // Section or ElfError
//     auto name = elf->section_name(*s);                       // text inside .shstrtab
//     if (s->type == elf::kSymtab)
//       for (std::uint64_t k = 0; k < elf->symbol_count(*s); ++k) elf->symbol(*s, k);
//   }
//
// The image is hostile until proven otherwise: every offset, size and count is checked against
// the bytes there are (without overflow) before it is used, and nothing is allocated from a
// count the file gives; the tables are read in place, one entry at a time. A malformed image is
// an ElfError that says what is wrong, never a crash or a read outside `bytes`. Views returned
// (names, section bytes) point into `bytes`, which must outlive the ElfFile.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tovi_core/result.hpp"

namespace tovi_core::elf {

// Section types this reader gives meaning to.
inline constexpr std::uint32_t kNull = 0;
inline constexpr std::uint32_t kSymtab = 2;
inline constexpr std::uint32_t kStrtab = 3;
inline constexpr std::uint32_t kNobits = 8;

struct ElfError {
  std::string message;
  const std::string& to_string() const { return message; }
};

struct Section {
  std::uint32_t index = 0;
  std::uint32_t name = 0;  // offset in the section name table
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t addr = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t addralign = 0;
  std::uint64_t entsize = 0;
};

struct Symbol {
  std::uint32_t name = 0;  // offset in the symbol table's string table (its section's link)
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t info = 0;
  std::uint8_t other = 0;
  std::uint16_t shndx = 0;  // the section it is defined in (as stored: reserved indexes stay)
};

class ElfFile {
 public:
  // Checks the identification, the header and that the section header table lies inside the
  // image (extended section counts and name-table indexes resolved through section 0).
  static Result<ElfFile, ElfError> parse(std::span<const std::uint8_t> bytes);

  bool is_64() const { return is_64_; }
  bool little_endian() const { return little_; }
  std::uint16_t type() const { return type_; }
  std::uint16_t machine() const { return machine_; }

  std::uint32_t section_count() const { return shnum_; }
  // The index of the section name table; 0 when the image has none.
  std::uint32_t section_names_index() const { return shstrndx_; }
  Result<Section, ElfError> section(std::uint32_t index) const;

  // A section's bytes inside the image (empty for kNobits and kNull sections).
  Result<std::span<const std::uint8_t>, ElfError> section_data(const Section& s) const;
  // The NUL-terminated text at `offset` of string table section `table` (kStrtab, inside the image).
  Result<std::string_view, ElfError> string_at(std::uint32_t table, std::uint64_t offset) const;
  // The section's name from the section name table.
  Result<std::string_view, ElfError> section_name(const Section& s) const;

  // Symbols of a kSymtab section: its size over the entry size of the image's class. A table
  // whose entry size, bounds or size do not fit is refused by symbol().
  std::uint64_t symbol_count(const Section& symtab) const;
  Result<Symbol, ElfError> symbol(const Section& symtab, std::uint64_t index) const;
  // The symbol's name from the string table its symbol table links to.
  Result<std::string_view, ElfError> symbol_name(const Section& symtab, const Symbol& sym) const;

 private:
  ElfFile() = default;
  std::uint64_t u(std::uint64_t at, unsigned width) const;  // in bounds, checked by the caller

  std::span<const std::uint8_t> bytes_;
  bool is_64_ = false;
  bool little_ = true;
  std::uint16_t type_ = 0;
  std::uint16_t machine_ = 0;
  std::uint64_t shoff_ = 0;
  std::uint32_t shentsize_ = 0;
  std::uint32_t shnum_ = 0;
  std::uint32_t shstrndx_ = 0;
};

}  // namespace tovi_core::elf
