/*
 * Writes ZIP archives and reads them back entry by entry through libarchive, and parses the
 * central directory by hand for what ZipReader::next() does not report: raw names, host and Unix
 * mode. A writer goes through create(), then begin() and write() or add_bytes() for each entry,
 * then finish(). A reader goes through open(), then next() followed by read() until it returns 0.
 * Each class owns one libarchive handle in a_, which is null after a move. The file descriptor
 * stays with the caller, as libarchive does not close one it is given.
 */
#include "tovi_sdk/user_data/zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <ctime>

#include "tovi_core/platform/files.hpp"

namespace tovi_sdk::user_data {

using tovi_core::make_err;

namespace {

// archive_error_string returns null when no error is recorded, and building a std::string from
// null is undefined, so a fixed text takes its place.
std::string arch_error(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// 1980-01-01 00:00:00 local time: the zero of the DOS time the format stores.
time_t dos_epoch() {
  // tm_year counts from 1900, so 80 is 1980. The -1 lets mktime work out whether daylight saving
  // applied on that date.
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

// ---- writer --------------------------------------------------------------------------------

ZipWriter::ZipWriter(ZipWriter&& o) noexcept : a_(o.a_) { o.a_ = nullptr; }
ZipWriter& ZipWriter::operator=(ZipWriter&& o) noexcept {
  if (this != &o) {
    // The handle about to be overwritten would leak without this. The self check above stops a
    // self move from freeing the handle it is meant to keep.
    if (a_) archive_write_free(a_);
    a_ = o.a_;
    o.a_ = nullptr;
  }
  return *this;
}
// Freeing also closes an archive that is still open, but an error from that close is lost here.
// Call finish() to learn of it.
ZipWriter::~ZipWriter() {
  if (a_) archive_write_free(a_);
}

// The local writer owns the handle from the first line, so each early return frees it. arch_error
// copies the message into a string before that happens.
ZipResult<ZipWriter> ZipWriter::create(int fd) {
  ZipWriter w;
  w.a_ = archive_write_new();
  if (!w.a_) return make_err(std::string("out of memory"));
  if (archive_write_set_format_zip(w.a_) != ARCHIVE_OK) return make_err(arch_error(w.a_));
  if (archive_write_set_format_option(w.a_, "zip", "compression", "deflate") != ARCHIVE_OK) {
    return make_err(arch_error(w.a_));
  }
  // One block per write call: libarchive's default pads and buffers in 10 KiB blocks.
  archive_write_set_bytes_in_last_block(w.a_, 1);
  if (archive_write_open_fd(w.a_, fd) != ARCHIVE_OK) return make_err(arch_error(w.a_));
  return w;
}

// Starts an entry. The size is declared up front and must equal the number of bytes then passed to
// write().
ZipResult<void> ZipWriter::begin(std::string_view name, std::uint64_t size) {
  struct archive_entry* e = archive_entry_new();
  if (!e) return make_err(std::string("out of memory"));
  // A string_view need not end in NUL, and libarchive takes a C string, so the name is copied
  // first. A NUL inside the name would cut it short.
  std::string n(name);
  archive_entry_set_pathname(e, n.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_entry_set_mtime(e, dos_epoch(), 0);
  int rc = archive_write_header(a_, e);
  // The result is kept in rc so that the entry is freed on both paths. The error text belongs to
  // the archive and outlives the entry.
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return make_err(arch_error(a_));
  return {};
}

ZipResult<void> ZipWriter::write(std::span<const std::byte> data) {
  // libarchive may take only part of the data in one call, so the span is moved past what was
  // taken until nothing is left.
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n < 0) return make_err(arch_error(a_));
    // Without this check a writer that takes nothing would loop forever. It happens when more is
    // written than begin() declared: with 4 bytes declared and 10 given, the first call takes 4
    // and the next returns 0.
    if (n == 0) return make_err(std::string("archive writer made no progress"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

ZipResult<void> ZipWriter::add_bytes(std::string_view name, std::string_view data) {
  if (auto r = begin(name, data.size()); !r) return r;
  return write(std::as_bytes(std::span(data.data(), data.size())));
}

// Closing writes the central directory, so until this succeeds the file is not a complete archive.
ZipResult<void> ZipWriter::finish() {
  if (archive_write_close(a_) != ARCHIVE_OK) return make_err(arch_error(a_));
  return {};
}

// ---- central directory ---------------------------------------------------------------------

namespace {

// Assembles the value byte by byte, so neither alignment nor host byte order matters: 50 4b 05 06
// gives 0x06054b50. The casts keep the shift by 24 out of signed arithmetic.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint64_t le64(const unsigned char* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }

// Fills the whole buffer or fails. Reaching the end of the file early counts as failure, and a
// request for 0 bytes succeeds without a read.
bool pread_all(int fd, void* buf, std::size_t n, std::uint64_t off) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    auto r = tovi_core::platform::read_at(fd, std::as_writable_bytes(std::span(p, n)), off);
    if (!r || *r == 0) return false;
    p += *r;
    n -= *r;
    off += *r;
  }
  return true;
}

}  // namespace

// Finds the end record near the end of the file, takes the directory's position and entry count
// from it, then walks the records. An archive with no entries gives an empty list.
ZipResult<std::vector<CentralEntry>> read_central_directory(int fd) {
  const auto st = tovi_core::platform::file_info(fd);
  if (!st) return make_err(std::string("cannot stat archive"));
  std::uint64_t size = st->size;
  if (size < 22) return make_err(std::string("not a zip archive: too short"));
  // The end record has 22 fixed bytes and a comment of at most 65535, so it starts within the last
  // 65557 bytes.
  std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
  std::vector<unsigned char> buf(tail);
  if (!pread_all(fd, buf.data(), tail, size - tail)) return make_err(std::string("cannot read archive"));
  std::size_t eocd = std::string::npos;
  // Searches backwards, so the signature nearest the end of the file wins. Starting at tail - 22
  // leaves room for the whole fixed part, which keeps the field reads below inside buf. A 22-byte
  // file gets one try, at 0.
  for (std::size_t i = tail - 22 + 1; i-- > 0;) {
    if (le32(&buf[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return make_err(std::string("not a zip archive: no end of central directory"));
  std::uint64_t count = le16(&buf[eocd + 10]);
  std::uint64_t cd_size = le32(&buf[eocd + 12]);
  std::uint64_t cd_off = le32(&buf[eocd + 16]);
  // A field filled with ones means the real value is in the ZIP64 end record. The 20-byte locator
  // that points to it sits directly before the ordinary end record. With no locator there, the
  // values are used as they are.
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) && eocd >= 20 &&
      le32(&buf[eocd - 20]) == 0x07064b50) {
    std::uint64_t z64 = le64(&buf[eocd - 20 + 8]);
    unsigned char r[56];
    if (z64 + 56 > size || !pread_all(fd, r, sizeof r, z64) || le32(r) != 0x06064b50) {
      return make_err(std::string("bad zip64 end of central directory"));
    }
    count = le64(r + 32);
    cd_size = le64(r + 40);
    cd_off = le64(r + 48);
  }
  // Written as a subtraction because cd_off + cd_size could wrap around 64 bits for ZIP64 values.
  // The first test keeps size - cd_off from wrapping in turn.
  if (cd_off > size || cd_size > size - cd_off) return make_err(std::string("central directory out of bounds"));
  // Each record takes at least 46 bytes, which bounds the count by the directory's size.
  if (count > cd_size / 46) return make_err(std::string("central directory entry count out of bounds"));
  std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
  if (!pread_all(fd, cd.data(), cd.size(), cd_off)) return make_err(std::string("cannot read central directory"));
  std::vector<CentralEntry> out;
  out.reserve(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // pos never passes cd.size(), because the check of the three lengths below comes before it
    // moves, so this subtraction cannot wrap.
    if (cd.size() - pos < 46 || le32(&cd[pos]) != 0x02014b50) return make_err(std::string("bad central directory record"));
    std::size_t nlen = le16(&cd[pos + 28]), xlen = le16(&cd[pos + 30]), clen = le16(&cd[pos + 32]);
    if (cd.size() - pos - 46 < nlen + xlen + clen) return make_err(std::string("bad central directory record"));
    CentralEntry e;
    // Taken by length, so the name keeps its stored bytes, including any NUL.
    e.raw_name.assign(reinterpret_cast<const char*>(&cd[pos + 46]), nlen);
    e.unix_host = cd[pos + 5] == 3;
    // The high half of the external attributes holds the Unix mode: 0x81A40000 gives 0x81A4, octal
    // 100644, a regular file. It is filled in for every host, so it means a Unix mode only when
    // unix_host is true.
    e.unix_mode = le32(&cd[pos + 38]) >> 16;
    out.push_back(std::move(e));
    pos += 46 + nlen + xlen + clen;
  }
  return out;
}

// ---- reader --------------------------------------------------------------------------------

ZipReader::ZipReader(ZipReader&& o) noexcept : a_(o.a_) { o.a_ = nullptr; }
ZipReader& ZipReader::operator=(ZipReader&& o) noexcept {
  if (this != &o) {
    if (a_) archive_read_free(a_);
    a_ = o.a_;
    o.a_ = nullptr;
  }
  return *this;
}
ZipReader::~ZipReader() {
  if (a_) archive_read_free(a_);
}

ZipResult<ZipReader> ZipReader::open(int fd) {
  ZipReader r;
  r.a_ = archive_read_new();
  if (!r.a_) return make_err(std::string("out of memory"));
  // The seekable reader follows the central directory, as every standard ZIP reader does.
  if (archive_read_support_format_zip_seekable(r.a_) != ARCHIVE_OK) return make_err(arch_error(r.a_));
  if (archive_read_open_fd(r.a_, fd, 64 * 1024) != ARCHIVE_OK) return make_err(arch_error(r.a_));
  return r;
}

// Moves to the next entry, skipping data of the current one that was not read. An empty optional
// is the end of the archive, not an error. A warning still leaves a usable entry, so it is let
// through.
ZipResult<std::optional<ZipReader::Entry>> ZipReader::next() {
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return std::optional<Entry>();
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return make_err(arch_error(a_));
  Entry out;
  const char* name = archive_entry_pathname(e);
  // libarchive gives null when it has no name it can convert to the current locale. Callers then
  // see an empty name.
  if (!name) name = "";
  out.name = name;
  auto type = archive_entry_filetype(e);
  out.directory = type == AE_IFDIR;
  out.symlink = type == AE_IFLNK || archive_entry_symlink(e) != nullptr;
  // Some archives give no size in the header; out.size then keeps its default.
  if (archive_entry_size_is_set(e)) out.size = static_cast<std::uint64_t>(archive_entry_size(e));
  return std::optional<Entry>(std::move(out));
}

// Reads from the entry that next() last returned. The count may be smaller than the buffer, and 0
// for a non-empty buffer marks the end of that entry's data.
ZipResult<std::size_t> ZipReader::read(std::span<std::byte> buf) {
  la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
  if (n < 0) return make_err(arch_error(a_));
  return static_cast<std::size_t>(n);
}

}  // namespace tovi_sdk::user_data
