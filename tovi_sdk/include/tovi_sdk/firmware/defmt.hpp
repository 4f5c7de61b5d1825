#pragma once
// Our decoder of defmt log records: the format-string table of a firmware ELF file and the
// records a device sends against it.
//
//   auto table = load_device_log_table("/path/fw.elf");            // DefmtTable or DeviceLogDecodeError
//   for (auto& r : decode_device_log_payload(*table, payload))      // one payload, every record in it
//     if (r) log(r->level, r->message);
//
// Table: the ELF's ".defmt" section holds no bytes that matter; its symbols do. Each symbol
// defined in that section is named by a JSON object {"package", "tag", "data", "disambiguator",
// "crate_name"} and its value is the string index. "_defmt_encoding_ = raw|rzcobs" picks the
// framing (raw when absent), "_defmt_version_ = N" is kept for the record.
// Record (little-endian): u16 index of a log string (tags defmt_trace .. defmt_error,
// defmt_println), the timestamp's arguments when the table has a timestamp string, then the
// arguments of the log string in the order of their indexes: u8..u128 / i8..i128 / f32 / f64 in
// their width, bool one byte, char a u32, usize / isize four bytes, str and [u8] a u32 length then
// the bytes, [u8; N] N bytes, istr a u16 index, {} and {=?} a u16 index of a format string and its
// own arguments, [?] a u32 count then that many values whose first element alone is tagged with
// its format string's index (at most 4096), [?; N] N of them, bit ranges {=a..b} of one argument
// the bytes from the one holding its lowest named bit to the one holding its highest. Framing rzcobs: records separated by 0x00,
// each rzCOBS-encoded (decoded backwards; up to 6 zero bytes of padding after a record).
// Bounds: nesting 16 levels, a rendered message 16 KiB, an ELF file 64 MiB; every length is
// checked against the bytes that remain. Bad input is an error, never a crash.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"

namespace tovi_sdk::firmware {

inline constexpr std::uint64_t kMaxElfBytes = 64ull << 20;

enum class DefmtTag : std::uint8_t {
  Prim, Fmt, Derived, Str, Write, Trace, Debug, Info, Warn, Error, Println, Timestamp, Bitflags, BitflagsValue,
};
enum class DefmtEncoding : std::uint8_t { Raw, Rzcobs };

struct DefmtEntry {
  DefmtTag tag = DefmtTag::Str;
  std::string format;
};

struct DefmtTable {
  std::unordered_map<std::uint16_t, DefmtEntry> entries;
  std::optional<std::string> timestamp;  // the timestamp's format string
  DefmtEncoding encoding = DefmtEncoding::Raw;
  std::string version;
};

enum class DeviceLogDecodeErrorKind : std::uint8_t { ReadElf, ParseElf, NoDefmtData, Rzcobs, Defmt, LockPoisoned };

class DeviceLogDecodeError {
 public:
  DeviceLogDecodeErrorKind kind = DeviceLogDecodeErrorKind::Defmt;
  std::filesystem::path path;        // ReadElf
  tovi_core::platform::IoError io;   // ReadElf
  std::string message;               // ParseElf: the ELF reader's text; Defmt: the decoder's
  // "failed to read ELF file {}: {}", "failed to parse ELF: {}", "ELF file does not contain defmt
  // data", "rzcobs decode error", "defmt decode error: {}", "device log decoder lock poisoned".
  std::string to_string() const;
};

// What a record decoder reports: the data ended early (raw framing: wait for more), or the record
// is wrong.
enum class DefmtDecodeErrorKind : std::uint8_t { UnexpectedEof, Malformed };
struct DefmtDecodeError {
  DefmtDecodeErrorKind kind = DefmtDecodeErrorKind::Malformed;
  std::string detail;
  std::string to_string() const;  // "unexpected end of data" / "malformed frame: <detail>"
};

struct DefmtFrame {
  std::string level;      // "Trace" .. "Error", empty for a record without level (println)
  std::string message;
  std::string timestamp;  // rendered by the table's timestamp string, empty without one
};

// Reads the file (a regular file of at most kMaxElfBytes) and builds its table.
tovi_core::Result<DefmtTable, DeviceLogDecodeError> load_device_log_table(const std::filesystem::path& elf_path);
// The same from bytes in memory (the fuzz target's entry).
tovi_core::Result<DefmtTable, DeviceLogDecodeError> parse_device_log_table(std::span<const std::uint8_t> elf_bytes);

// One record from the start of `bytes` (already unframed): the frame and the bytes it used.
tovi_core::Result<std::pair<DefmtFrame, std::size_t>, DefmtDecodeError> decode_device_log_frame(
    const DefmtTable& table, std::span<const std::uint8_t> bytes);

// Every record of one payload in the table's framing; an rzCOBS record that cannot be undone is
// Rzcobs, a record that does not decode is Defmt. A raw payload stops at its first bad record.
std::vector<tovi_core::Result<DefmtFrame, DeviceLogDecodeError>> decode_device_log_payload(
    const DefmtTable& table, std::span<const std::uint8_t> payload);

// rzCOBS: one encoded record (without its 0x00 separator) back to its bytes; none when the
// encoding is broken.
std::optional<std::vector<std::uint8_t>> rzcobs_decode(std::span<const std::uint8_t> encoded);

}  // namespace tovi_sdk::firmware
