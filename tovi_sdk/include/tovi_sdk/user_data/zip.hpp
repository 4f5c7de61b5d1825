#pragma once
// The ZIP container of user-data bundles, on libarchive: deflate members written, deflate,
// bzip2 and zstd members read. Extraction to disk is the bundle code's own (regular files
// under the staging directory only); libarchive's disk writer is never used.
//
//   auto w = ZipWriter::create(fd);  w->add_bytes("manifest.json", json);  w->add_file(m, src);  w->finish();
//   auto r = ZipReader::open(path);  while (auto e = r->next()) { r->read(buf); }

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/result.hpp"

struct archive;

namespace tovi_sdk::user_data {

template <class T>
using ZipResult = tovi_core::Result<T, std::string>;  // error: a text for the caller's message

class ZipWriter {
 public:
  /// Writes to `fd` (not owned; the caller closes it after finish()).
  static ZipResult<ZipWriter> create(int fd);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  /// Starts a deflate member of `size` bytes (1980-01-01 00:00:00, mode 0644).
  ZipResult<void> begin(std::string_view name, std::uint64_t size);
  ZipResult<void> write(std::span<const std::byte> data);
  ZipResult<void> add_bytes(std::string_view name, std::string_view data);
  ZipResult<void> finish();

 private:
  ZipWriter() = default;
  struct archive* a_ = nullptr;
};

/// One central-directory record as stored (raw name bytes, unix mode when recorded).
struct CentralEntry {
  std::string raw_name;
  std::uint32_t unix_mode = 0;  // high 16 bits of the external attributes (0 when absent)
  bool unix_host = false;
};
/// Reads the central directory of a ZIP file (for checks the reader cannot make: NUL bytes in
/// names, link modes). Error text on a malformed directory.
ZipResult<std::vector<CentralEntry>> read_central_directory(int fd);

class ZipReader {
 public:
  struct Entry {
    std::string name;
    bool directory = false;
    bool symlink = false;
    std::optional<std::uint64_t> size;
  };
  static ZipResult<ZipReader> open(int fd);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  /// The next member (nullopt at the end), or an error text.
  ZipResult<std::optional<Entry>> next();
  /// Reads up to buf.size() bytes of the current member; 0 at its end.
  ZipResult<std::size_t> read(std::span<std::byte> buf);

 private:
  ZipReader() = default;
  struct archive* a_ = nullptr;
};

}  // namespace tovi_sdk::user_data
