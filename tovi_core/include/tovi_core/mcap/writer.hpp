#pragma once
// MCAP file writer: chunked output with message indexes, a summary (schemas, channels,
// statistics, chunk and metadata indexes, summary offsets) and the footer.
//
//   auto out = mcap::BufferedFile::create(path);              // 8192-byte buffer in front of the file
//   auto w = mcap::Writer::open(std::move(*out), {.compression = mcap::Compression::Zstd});
//   auto schema = (*w)->add_schema("/imu", "jsonschema", bytes);
//   auto channel = (*w)->add_channel(*schema, "/imu", "json", {});
//   (*w)->write_message({*channel, seq, log_ns, publish_ns, data});
//   (*w)->flush();                                            // the records so far reach the file
//   auto summary = (*w)->finish();
//
// Guarantees:
// - Schema, Channel and Metadata records go out at the top level, before any chunk that uses them.
//   Every chunk (its CRC-32 over the uncompressed records) is written together with its message
//   index records and the output is flushed after them, so a file cut at any byte still holds
//   every chunk that went out before the cut, whole, for a streaming reader.
// - The statistics count only messages whose chunk reached the output. After an output error the
//   writer accepts nothing more: every later call fails with that error (is_disk_full() tells
//   ENOSPC and EDQUOT apart). At that error it closes the file while the space allows, if the
//   output can be cut back (Output::truncate): the torn chunk is cut off, its messages are written
//   again in small chunks as far as they fit, and Data End, the summary and the footer follow,
//   giving back the last small chunks when the summary needs their room. finish() then returns
//   the summary of what the file holds, with `stopped_by` set. When not even that fits, the file
//   is cut back to its last whole chunk (still read by a streaming reader) and finish() fails.
// - Deferred chunk output (WriterOptions::defer_chunk_output): write_message only seals a full
//   chunk; chunk_waiting() tells the owner to call write_waiting_chunk(), which compresses and
//   writes it and may run on another thread while write_message fills the next chunk (one chunk
//   in flight: the owner runs at most one write_waiting_chunk at a time, and never together with
//   add_*, write_metadata or finish). A chunk that fills while another still waits is written by
//   write_message itself.
// - A writer destroyed unfinished finishes the file, ignoring errors. Its owner keeps it alive
//   while a write_waiting_chunk runs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"

namespace tovi_core::mcap {

inline constexpr std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};

enum class Compression : std::uint8_t { Lz4, Zstd, None };

// "lz4", "zstd" or "" as the chunk records name it.
std::string_view compression_name(Compression c);

// A writer error: its own message and the chain of underlying causes, outermost first.
struct Error {
  std::string message;
  std::vector<std::string> causes;
  int os_code = 0;  // errno of an output error, 0 otherwise

  // "message: cause: cause".
  std::string chain_text() const;
  bool is_disk_full() const;
};

// Where the writer's bytes go.
class Output {
 public:
  virtual ~Output() = default;
  virtual Result<void, platform::IoError> write(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void, platform::IoError> flush() = 0;
  // Drops what is buffered and cuts the output at `size`, where the next write goes.
  virtual Result<void, platform::IoError> truncate(std::uint64_t) {
    return make_err(platform::IoError::custom("the output cannot be cut back"));
  }
};

// A file with an 8192-byte write buffer; writes larger than the buffer go straight to the file.
class BufferedFile final : public Output {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  // Created when missing, truncated when present; parent directories are not created.
  static Result<std::unique_ptr<BufferedFile>, platform::IoError> create(const std::filesystem::path& path);
  // A file the caller opened for writing (and locked, truncated, as it needs); written from where
  // its position is.
  static std::unique_ptr<BufferedFile> adopt(platform::UniqueFd fd);
  ~BufferedFile() override;  // flushes, ignoring errors

  Result<void, platform::IoError> write(std::span<const std::uint8_t> bytes) override;
  Result<void, platform::IoError> flush() override;
  Result<void, platform::IoError> truncate(std::uint64_t size) override;

 private:
  explicit BufferedFile(platform::UniqueFd fd);
  platform::UniqueFd fd_;
  std::vector<std::uint8_t> buf_;
};

struct WriterOptions {
  Compression compression = Compression::Zstd;
  std::uint64_t chunk_size = 4 * 1024 * 1024;  // uncompressed bytes at which a chunk is closed
  std::string profile;
  std::string library = "tovi-mcap";
  bool defer_chunk_output = false;
};

struct Message {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  std::span<const std::uint8_t> data;
};

struct ChannelInfo {
  std::uint16_t id = 0;
  std::uint16_t schema_id = 0;
  std::string topic;
  std::string message_encoding;
};

struct Statistics {
  std::uint64_t message_count = 0;
  std::uint16_t schema_count = 0;
  std::uint32_t channel_count = 0;
  std::uint32_t metadata_count = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::map<std::uint16_t, std::uint64_t> channel_message_counts;
};

struct Summary {
  std::vector<ChannelInfo> channels;  // ascending by id
  std::optional<Statistics> statistics;
  // The output error after which nothing more was written; the file ends with a valid summary
  // of what went out before it.
  std::optional<Error> stopped_by;
};

class Writer {
 public:
  // Writes the leading magic and the Header record.
  static Result<std::unique_ptr<Writer>, Error> open(std::unique_ptr<Output> out, WriterOptions options);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Ids are given in order: schemas from 1, channels from 0.
  Result<std::uint16_t, Error> add_schema(std::string_view name, std::string_view encoding,
                                          std::span<const std::uint8_t> data);
  Result<std::uint16_t, Error> add_channel(std::uint16_t schema_id, std::string_view topic,
                                           std::string_view message_encoding,
                                           const std::map<std::string, std::string>& metadata);
  Result<void, Error> write_metadata(std::string_view name, const std::map<std::string, std::string>& entries);
  Result<void, Error> write_message(const Message& message);

  bool chunk_waiting() const;
  Result<void, Error> write_waiting_chunk();

  // The output failed (on any thread); every later call fails.
  bool failed() const { return broken_.load(std::memory_order_acquire); }
  // Messages whose chunk reached the output.
  std::uint64_t message_count() const;

  // Sends what the output buffers to the file (the opening records, after a start), so that a
  // file cut later holds them whole. A failure is the output's: every later call fails with it.
  Result<void, Error> flush();

  // Writes the open chunk, Data End, the summary and the footer, and flushes.
  Result<Summary, Error> finish();
  // The output back, once finished (empty before).
  std::unique_ptr<Output> take_output();

 private:
  struct Chunk;
  struct ChunkIndex;
  Writer(std::unique_ptr<Output> out, WriterOptions options);

  Result<void, Error> put(std::span<const std::uint8_t> bytes);  // under io_mu_
  Result<void, Error> fail(Error e);                             // under io_mu_: the output failed
  void recycle(std::unique_ptr<Chunk> c);                        // a written chunk, kept as the spare
  Result<void, Error> write_chunk(Chunk& chunk);                 // under io_mu_
  Result<void, Error> emit_chunk(Chunk& chunk, bool& output_failed);  // under io_mu_; sets no failure
  Result<void, Error> put_raw(std::span<const std::uint8_t> bytes);  // under io_mu_; sets no failure
  void close_after_failure(Chunk* torn);                          // under io_mu_
  Result<void, Error> write_tail();                               // under io_mu_: Data End to footer
  Result<void, Error> finish_locked();
  Result<void, Error> failed_state() const;                      // under io_mu_

  WriterOptions opts_;
  std::unique_ptr<Output> out_;

  // Filled by write_message (the owner's thread).
  std::unique_ptr<Chunk> open_;

  // A chunk reserves at most this much of its size up front.
  static constexpr std::uint64_t kMaxChunkReserve = 16 * 1024 * 1024;

  mutable std::mutex wait_mu_;
  std::unique_ptr<Chunk> waiting_;
  std::unique_ptr<Chunk> spare_;  // written and emptied, for the next open chunk
  std::atomic<bool> has_waiting_{false};
  std::atomic<bool> broken_{false};  // failed_ is set

  // The output and everything written to it.
  mutable std::mutex io_mu_;
  std::uint64_t pos_ = 0;
  std::uint64_t durable_ = 0;  // the output holds everything before it (0: nothing known whole)
  std::optional<Error> failed_;
  bool closed_after_failure_ = false;  // the tail went out after failed_
  bool finished_ = false;
  std::vector<std::vector<std::uint8_t>> schema_records_;
  std::vector<std::vector<std::uint8_t>> channel_records_;
  std::vector<ChannelInfo> channels_;
  std::vector<std::vector<std::uint8_t>> metadata_index_records_;
  std::vector<std::vector<std::uint8_t>> chunk_index_records_;
  Statistics stats_;
  bool any_message_ = false;
  std::vector<std::uint8_t> scratch_;
  void* zstd_ctx_ = nullptr;
};

// CRC-32 (ISO-HDLC, the zlib one) of bytes, continuing from `crc`.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace tovi_core::mcap
