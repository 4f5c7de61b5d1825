/*
 * Writes an MCAP file as a stream of records with a summary at the end. write_message fills open_;
 * a full chunk is written at once or parked in waiting_ for another thread, and emit_chunk
 * compresses, writes, indexes and flushes it. finish drains the chunks and writes the tail. io_mu_
 * covers the output, position, tables and statistics; wait_mu_ covers waiting_ and spare_, and is
 * taken second when both are held. durable_ marks the flushed length, and after an output failure
 * the file is cut back there and closed again if possible.
 */
#include "tovi_core/mcap/writer.hpp"

#include "tovi_core/platform/regular_file.hpp"

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#ifdef TOVI_HAVE_ISAL
#include <isa-l/crc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace tovi_core::mcap {

namespace {

// Record opcodes of the MCAP format; the values go into the file, so they cannot be renumbered.
enum Op : std::uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kStatistics = 0x0B,
  kMetadata = 0x0C,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

// Little-endian record building.
struct Buf {
  // The caller owns the vector and can move it away once the record is closed. Places to patch are
  // kept as indexes, because growth may move the bytes.
  std::vector<std::uint8_t>& b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
  // The length goes first as four bytes, so "lz4" becomes 03 00 00 00 and then its three
  // characters. Longer sizes than 32 bits would be cut, hence fits_u32.
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  // Opens a record; close() fills in its length.
  std::size_t open(std::uint8_t op) {
    u8(op);
    std::size_t at = b.size();
    u64(0);
    return at;
  }
  // The length leaves out the opcode and the length field itself. For a Data End record at is 1
  // and the size 13, which gives 13 - 1 - 8 = 4.
  void close(std::size_t at) { patch64(at, b.size() - at - 8); }
  // A u32 byte-length prefix, patched by close_len32.
  std::size_t open_len32() {
    std::size_t at = b.size();
    u32(0);
    return at;
  }
  void close_len32(std::size_t at) {
    std::uint64_t n = b.size() - at - 4;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  void patch64(std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // The prefix counts bytes, not pairs. The map is sorted, so equal maps give equal bytes.
  void string_map(const std::map<std::string, std::string>& m) {
    std::size_t at = open_len32();
    for (const auto& [k, v] : m) {
      str(k);
      str(v);
    }
    close_len32(at);
  }
};

Error io_error(std::string_view what, const platform::IoError& e) {
  // Keeps the system error code beside the text, as is_disk_full decides by that code.
  return Error{std::string(what), {e.to_string()}, e.code};
}

bool fits_u32(std::size_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

// This name goes into the Chunk and Chunk Index records, where readers use it to pick the decoder,
// so it must stay as the format spells it.
std::string_view compression_name(Compression c) {
  switch (c) {
    case Compression::Lz4: return "lz4";
    case Compression::Zstd: return "zstd";
    case Compression::None: break;
  }
  return "";
}

// Joins the message and its causes, outermost first, as in "a: b: c".
std::string Error::chain_text() const {
  std::string s = message;
  for (const auto& c : causes) {
    s += ": ";
    s += c;
  }
  return s;
}

bool Error::is_disk_full() const { return platform::IoError::is_disk_full_code(os_code); }

// crc is the result for the bytes before these, so crc32(b, crc32(a)) is the CRC of a followed by
// b.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  // Nothing to add keeps the running value (zlib answers 0 for the null pointer of an empty span).
  if (bytes.empty()) return crc;
#ifdef TOVI_HAVE_ISAL
  // The same reflected CRC-32 as zlib's, with the same pre- and post-inversion.
  return crc32_gzip_refl(crc, bytes.data(), bytes.size());
#else
  return static_cast<std::uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
#endif
}

// ---- BufferedFile ----

BufferedFile::BufferedFile(platform::UniqueFd fd) : fd_(std::move(fd)) { buf_.reserve(kBufferSize); }

// An error here is lost. Call flush first to learn whether the last bytes went out.
BufferedFile::~BufferedFile() { (void)flush(); }

Result<std::unique_ptr<BufferedFile>, platform::IoError> BufferedFile::create(const std::filesystem::path& path) {
  // A FIFO or a device at the path is refused rather than waited on.
  auto fd = platform::create_regular_write(path);
  if (!fd) return make_err(std::move(fd).error());
  return std::unique_ptr<BufferedFile>(new BufferedFile(std::move(fd).value()));
}

std::unique_ptr<BufferedFile> BufferedFile::adopt(platform::UniqueFd fd) {
  return std::unique_ptr<BufferedFile>(new BufferedFile(std::move(fd)));
}

Result<void, platform::IoError> BufferedFile::write(std::span<const std::uint8_t> bytes) {
  // Older bytes go out first, so that a large block written straight to the file below does not
  // overtake them.
  if (buf_.size() + bytes.size() > kBufferSize) {
    auto r = flush();
    if (!r) return r;
  }
  // A block that would fill the buffer by itself skips the copy.
  if (bytes.size() >= kBufferSize) return platform::write_all(fd_.get(), std::as_bytes(bytes));
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void, platform::IoError> BufferedFile::flush() {
  if (buf_.empty() || !fd_) return {};
  auto r = platform::write_all(fd_.get(), std::as_bytes(std::span<const std::uint8_t>(buf_)));
  // What failed to go out is dropped: a later flush must not append it after a gap.
  buf_.clear();
  return r;
}

Result<void, platform::IoError> BufferedFile::truncate(std::uint64_t size) {
  // Buffered bytes are dropped, not written; otherwise a later flush would put them after the cut.
  buf_.clear();
  if (!fd_) return make_err(platform::IoError::from_errno(EBADF));
  return platform::truncate_at(fd_.get(), size);
}

// ---- Writer ----

// A chunk being filled or waiting for output. Written chunks are emptied and used again, so
// their buffers keep their size (and stay with the thread that fills them).
struct Writer::Chunk {
  struct ChannelIndex {
    std::vector<std::uint8_t> entries;  // (log time, offset) pairs
    // An entry with count 0 is left over from an earlier use of the chunk and must be skipped when
    // indexes are written.
    std::uint64_t count = 0;            // 0: no message of the channel in this chunk
  };
  std::vector<std::uint8_t> records;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t messages = 0;
  std::map<std::uint16_t, ChannelIndex> index;
  // The channel of the last message and its entry (map entries stay where they are).
  std::uint16_t last_channel = 0;
  ChannelIndex* last = nullptr;

  // Runs of messages on one channel skip the map lookup. last points into this chunk's own map, so
  // a copied chunk would still point into the original.
  ChannelIndex& of(std::uint16_t channel) {
    if (!last || last_channel != channel) {
      last = &index[channel];
      last_channel = channel;
    }
    return *last;
  }
  // Appends one whole Message record (opcode to data).
  void add_record(std::span<const std::uint8_t> rec, std::uint16_t channel, std::uint64_t log_time) {
    // The offset counts from the start of the uncompressed records, which is what a Message Index
    // entry holds.
    const std::uint64_t offset = records.size();
    records.insert(records.end(), rec.begin(), rec.end());
    // The first message sets both ends; the initial 0 would otherwise win every min.
    if (messages == 0) {
      start = end = log_time;
    } else {
      start = std::min(start, log_time);
      end = std::max(end, log_time);
    }
    ++messages;
    ChannelIndex& idx = of(channel);
    ++idx.count;
    for (int i = 0; i < 8; ++i) idx.entries.push_back(static_cast<std::uint8_t>(log_time >> (8 * i)));
    for (int i = 0; i < 8; ++i) idx.entries.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  }
  // Map entries are emptied but not erased, which keeps their capacity and leaves last valid.
  void clear() {
    records.clear();
    start = end = messages = 0;
    for (auto& [channel, e] : index) {
      e.entries.clear();
      e.count = 0;
    }
  }
};

Writer::Writer(std::unique_ptr<Output> out, WriterOptions options) : opts_(std::move(options)), out_(std::move(out)) {}

// Finishes a file the caller left open and discards the result. The zstd context is freed
// afterwards because finish may still compress a chunk.
Writer::~Writer() {
  if (!finished_) (void)finish();
  if (zstd_ctx_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zstd_ctx_));
}

Result<std::unique_ptr<Writer>, Error> Writer::open(std::unique_ptr<Output> out, WriterOptions options) {
  if (!out) return make_err(Error{"no output", {}, 0});
  std::unique_ptr<Writer> w(new Writer(std::move(out), std::move(options)));
  // The magic goes first and the Header record is appended behind it, so both leave in one write.
  std::vector<std::uint8_t> b(std::begin(kMagic), std::end(kMagic));
  Buf buf{b};
  auto at = buf.open(kHeader);
  buf.str(w->opts_.profile);
  buf.str(w->opts_.library);
  buf.close(at);
  std::lock_guard lk(w->io_mu_);
  if (auto r = w->put(b); !r) {
    w->finished_ = true;  // nothing sensible to finish
    return make_err(std::move(r).error());
  }
  return w;
}

// The caller holds io_mu_. The stored failure is reported ahead of "already finished", so the root
// cause stays visible.
Result<void, Error> Writer::failed_state() const {
  if (failed_) return make_err(*failed_);
  if (finished_) return make_err(Error{"writer already finished", {}, 0});
  return {};
}

// The caller holds io_mu_. broken_ is the lock-free copy of this state that write_message checks,
// so it is set after failed_ has its value.
Result<void, Error> Writer::fail(Error e) {
  failed_ = std::move(e);
  broken_.store(true, std::memory_order_release);
  return make_err(*failed_);
}

// pos_ moves after a successful write and the failure is not recorded here. emit_chunk and
// write_tail rely on that, since they also run while a failed file is being closed.
Result<void, Error> Writer::put_raw(std::span<const std::uint8_t> bytes) {
  auto r = out_->write(bytes);
  if (!r) return make_err(io_error("failed to write to the output", r.error()));
  pos_ += bytes.size();
  return {};
}

Result<void, Error> Writer::put(std::span<const std::uint8_t> bytes) {
  auto r = put_raw(bytes);
  if (!r) return fail(std::move(r).error());
  return {};
}

Result<std::uint16_t, Error> Writer::add_schema(std::string_view name, std::string_view encoding,
                                                std::span<const std::uint8_t> data) {
  std::lock_guard lk(io_mu_);
  if (auto r = failed_state(); !r) return make_err(std::move(r).error());
  // Ids run from 1 to 65535. 0 is left free because MCAP uses it for a channel without a schema.
  if (schema_records_.size() >= std::numeric_limits<std::uint16_t>::max())
    return make_err(Error{"too many schemas", {}, 0});
  if (!fits_u32(name.size()) || !fits_u32(encoding.size()) || !fits_u32(data.size()))
    return make_err(Error{"schema field too long", {}, 0});
  auto id = static_cast<std::uint16_t>(schema_records_.size() + 1);
  std::vector<std::uint8_t> rec;
  Buf b{rec};
  auto at = b.open(kSchema);
  b.u16(id);
  b.str(name);
  b.str(encoding);
  b.u32(static_cast<std::uint32_t>(data.size()));
  b.raw(data);
  b.close(at);
  if (auto r = put(rec); !r) return make_err(std::move(r).error());
  // The record is kept because write_tail repeats it in the summary. It is stored after the write
  // succeeded, so a failed one uses up no id.
  schema_records_.push_back(std::move(rec));
  stats_.schema_count = static_cast<std::uint16_t>(schema_records_.size());
  return id;
}

Result<std::uint16_t, Error> Writer::add_channel(std::uint16_t schema_id, std::string_view topic,
                                                 std::string_view message_encoding,
                                                 const std::map<std::string, std::string>& metadata) {
  std::lock_guard lk(io_mu_);
  if (auto r = failed_state(); !r) return make_err(std::move(r).error());
  // Schema ids start at 1, so this comparison also admits 0, meaning no schema.
  if (schema_id > schema_records_.size()) return make_err(Error{fmt::format("unknown schema id {}", schema_id), {}, 0});
  // Channel ids start at 0, so 65536 channels fit, one more than there can be schemas.
  if (channels_.size() > std::numeric_limits<std::uint16_t>::max()) return make_err(Error{"too many channels", {}, 0});
  if (!fits_u32(topic.size()) || !fits_u32(message_encoding.size()))
    return make_err(Error{"channel field too long", {}, 0});
  auto id = static_cast<std::uint16_t>(channels_.size());
  std::vector<std::uint8_t> rec;
  Buf b{rec};
  auto at = b.open(kChannel);
  b.u16(id);
  b.u16(schema_id);
  b.str(topic);
  b.str(message_encoding);
  b.string_map(metadata);
  b.close(at);
  if (auto r = put(rec); !r) return make_err(std::move(r).error());
  channel_records_.push_back(std::move(rec));
  // write_message reads channels_ without a lock, so channels have to be added on the thread that
  // writes messages.
  channels_.push_back(ChannelInfo{id, schema_id, std::string(topic), std::string(message_encoding)});
  stats_.channel_count = static_cast<std::uint32_t>(channels_.size());
  return id;
}

Result<void, Error> Writer::write_metadata(std::string_view name, const std::map<std::string, std::string>& entries) {
  std::lock_guard lk(io_mu_);
  if (auto r = failed_state(); !r) return r;
  std::vector<std::uint8_t> rec;
  Buf b{rec};
  auto at = b.open(kMetadata);
  b.str(name);
  b.string_map(entries);
  b.close(at);
  // Taken before put, which moves pos_ past the record. The index entry needs the record's start,
  // and its full size including opcode and length.
  std::uint64_t offset = pos_;
  if (auto r = put(rec); !r) return r;
  std::vector<std::uint8_t> idx;
  Buf ib{idx};
  auto iat = ib.open(kMetadataIndex);
  ib.u64(offset);
  ib.u64(rec.size());
  ib.str(name);
  ib.close(iat);
  metadata_index_records_.push_back(std::move(idx));
  ++stats_.metadata_count;
  return {};
}

Result<void, Error> Writer::write_message(const Message& m) {
  // The channels change only on this thread; a failure on the output thread shows in broken_.
  if (broken_.load(std::memory_order_acquire) || finished_) {
    // broken_ tells only that something failed; the error itself is read under the lock.
    std::lock_guard lk(io_mu_);
    if (auto r = failed_state(); !r) return r;
  }
  if (m.channel_id >= channels_.size())
    return make_err(Error{fmt::format("unknown channel id {}", m.channel_id), {}, 0});
  if (!open_) {
    {
      std::lock_guard wl(wait_mu_);
      // A used chunk brings its grown buffers along. The move leaves spare_ null, so a new chunk
      // is made until another is recycled.
      open_ = std::move(spare_);
    }
    if (!open_) open_ = std::make_unique<Chunk>();
  }
  Chunk& c = *open_;
  const std::uint64_t offset = c.records.size();
  // Opcode, length, channel, sequence, log and publish time: 31 bytes, then the data.
  std::uint8_t head[31];
  auto le = [&](std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) head[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  head[0] = kMessage;
  // The length counts what follows it: 22 fixed bytes plus the data. Ten bytes of data give 32,
  // and the whole record takes 41.
  le(1, 2 + 4 + 8 + 8 + m.data.size(), 8);
  le(9, m.channel_id, 2);
  le(11, m.sequence, 4);
  le(15, m.log_time, 8);
  le(23, m.publish_time, 8);
  // Applies to a chunk that has no buffer yet. The extra 4096 leaves room for the message that
  // crosses chunk_size, and the cap limits what a huge chunk_size allocates up front.
  if (c.records.capacity() == 0) c.records.reserve(std::min<std::uint64_t>(opts_.chunk_size, kMaxChunkReserve) + 4096);
  c.records.insert(c.records.end(), head, head + sizeof head);
  c.records.insert(c.records.end(), m.data.begin(), m.data.end());
  if (c.messages == 0) {
    c.start = m.log_time;
    c.end = m.log_time;
  } else {
    c.start = std::min(c.start, m.log_time);
    c.end = std::max(c.end, m.log_time);
  }
  ++c.messages;
  Chunk::ChannelIndex& idx = c.of(m.channel_id);
  ++idx.count;
  std::uint8_t entry[16];
  for (int i = 0; i < 8; ++i) {
    entry[i] = static_cast<std::uint8_t>(m.log_time >> (8 * i));
    entry[8 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  }
  idx.entries.insert(idx.entries.end(), entry, entry + sizeof entry);
  // The size is tested after appending, so a chunk may exceed chunk_size by most of its last
  // message. A chunk_size of 0 puts each message in a chunk of its own.
  if (c.records.size() < opts_.chunk_size) return {};

  std::unique_ptr<Chunk> full = std::move(open_);
  if (opts_.defer_chunk_output) {
    std::lock_guard wl(wait_mu_);
    // There is one waiting place. If it is free, the chunk is parked and this call does no output.
    if (!waiting_) {
      waiting_ = std::move(full);
      has_waiting_.store(true, std::memory_order_release);
      return {};
    }
  }
  // Written here: undeferred output, or the previous chunk still waits.
  std::lock_guard lk(io_mu_);
  if (opts_.defer_chunk_output) {
    std::unique_ptr<Chunk> earlier;
    {
      std::lock_guard wl(wait_mu_);
      // Looks again, because the other thread may have taken the chunk since the test above. The
      // earlier chunk has to go out before full to keep chunks in the order they were filled.
      earlier = std::move(waiting_);
      has_waiting_.store(false, std::memory_order_release);
    }
    if (earlier) {
      auto r = write_chunk(*earlier);
      recycle(std::move(earlier));
      if (!r) return r;
    }
  }
  auto r = write_chunk(*full);
  recycle(std::move(full));
  return r;
}

// Clearing happens before the lock, so the message thread is not held up by it. One spare is kept
// and a further one is freed.
void Writer::recycle(std::unique_ptr<Chunk> c) {
  c->clear();
  std::lock_guard wl(wait_mu_);
  if (!spare_) spare_ = std::move(c);
}

// Counts messages in chunks already written; those in the open or waiting chunk are not included
// yet.
std::uint64_t Writer::message_count() const {
  std::lock_guard lk(io_mu_);
  return stats_.message_count;
}

// A hint that takes no lock. The chunk may be gone a moment later, which write_waiting_chunk
// handles.
bool Writer::chunk_waiting() const { return has_waiting_.load(std::memory_order_acquire); }

Result<void, Error> Writer::write_waiting_chunk() {
  // io_mu_ is taken before the chunk leaves waiting_. Otherwise write_message or finish could find
  // the place empty and write a later chunk ahead of this one.
  std::lock_guard lk(io_mu_);
  std::unique_ptr<Chunk> c;
  {
    std::lock_guard wl(wait_mu_);
    c = std::move(waiting_);
    has_waiting_.store(false, std::memory_order_release);
  }
  // With nothing to write, an earlier failure is still reported.
  if (!c) return failed_ ? Result<void, Error>(make_err(*failed_)) : Result<void, Error>();
  auto r = write_chunk(*c);
  recycle(std::move(c));
  return r;
}

// The caller holds io_mu_. A compression error is returned without setting failed_, so later
// chunks can still be written. An output error stops the writer for good and starts the closing of
// what is already on disk.
Result<void, Error> Writer::write_chunk(Chunk& c) {
  if (failed_) return make_err(*failed_);
  bool output_failed = false;
  auto r = emit_chunk(c, output_failed);
  if (r || !output_failed) return r;
  failed_ = std::move(r).error();
  broken_.store(true, std::memory_order_release);
  // emit_chunk and write_tail do not look at failed_, so they still work in here although it is
  // set.
  close_after_failure(&c);
  return make_err(*failed_);
}

namespace {
// The torn chunk's messages are written again in chunks of about this many bytes.
constexpr std::size_t kSalvageChunkBytes = 16 * 1024;
}  // namespace

// Cuts the output back to durable_, writes as many of the torn chunk's messages as fit in small
// chunks, then adds the tail. If no tail can be written, closed_after_failure_ stays false and
// finish reports the error.
void Writer::close_after_failure(Chunk* torn) {
  // Nothing known to be whole in the output, or no way to cut the torn bytes off.
  if (durable_ == 0 || !out_->truncate(durable_)) return;
  pos_ = durable_;
  // What has to go back when a salvaged chunk is taken out again: the file length, the chunk index
  // count and the statistics.
  struct Mark {
    std::uint64_t durable;
    std::size_t chunk_indexes;
    Statistics stats;
    bool any_message;
  };
  std::vector<Mark> marks;
  auto mark = [&] { marks.push_back({durable_, chunk_index_records_.size(), stats_, any_message_}); };
  auto restore = [&](const Mark& m) {
    (void)out_->truncate(m.durable);
    pos_ = durable_ = m.durable;
    chunk_index_records_.resize(m.chunk_indexes);
    stats_ = m.stats;
    any_message_ = m.any_message;
  };
  // The state before any salvage. It is not popped, so marks.back() below has an element to refer
  // to.
  mark();
  if (torn) {
    // Message records: opcode, 8-byte length, then channel (2) and log time at 6 bytes in.
    const auto& recs = torn->records;
    Chunk part;
    bool full = false;
    // Writes part as a chunk and reports whether it fitted. The mark pushed first holds the state
    // before that chunk, and after a failure the file returns to it.
    auto emit = [&] {
      if (part.messages == 0) return true;
      mark();
      bool output_failed = false;
      if (!emit_chunk(part, output_failed)) {
        restore(marks.back());
        marks.pop_back();
        return false;
      }
      part.clear();
      return true;
    };
    for (std::size_t at = 0; at + 9 <= recs.size() && !full;) {
      std::uint64_t len = 0;
      for (int i = 0; i < 8; ++i) len |= std::uint64_t{recs[at + 1 + i]} << (8 * i);
      // 22 is the size of a message's fixed fields. The loop condition guarantees the 9 bytes
      // subtracted here, so the difference cannot wrap; a length that does not fit ends the
      // salvage.
      if (len < 22 || len > recs.size() - at - 9) break;
      std::uint16_t channel = static_cast<std::uint16_t>(recs[at + 9] | (recs[at + 10] << 8));
      std::uint64_t log_time = 0;
      for (int i = 0; i < 8; ++i) log_time |= std::uint64_t{recs[at + 15 + i]} << (8 * i);
      // Once a chunk does not fit, the remaining messages are given up, so what is kept is an
      // unbroken run from the start.
      if (part.records.size() >= kSalvageChunkBytes) full = !emit();
      if (!full) part.add_record(std::span(recs).subspan(at, 9 + len), channel, log_time);
      at += 9 + len;
    }
    if (!full) (void)emit();
  }
  // Data End, summary and footer; while they do not fit, the last salvaged chunks make room.
  for (;;) {
    if (write_tail()) {
      closed_after_failure_ = true;
      return;
    }
    // With two salvaged chunks there are three marks: the tail is tried with both chunks, then
    // with the first, then with none. Each restore also cuts off the partly written tail.
    restore(marks.back());
    if (marks.size() == 1) return;
    marks.pop_back();
  }
}

// Returns an error with output_failed unset if compression failed, in which case none of this
// chunk was written. The index record and statistics change after the final flush, so a failed
// chunk leaves no trace in the summary.
Result<void, Error> Writer::emit_chunk(Chunk& c, bool& output_failed) {
  // Records still buffered (the opening ones) go out first, so that what is whole is known.
  if (durable_ < pos_) {
    if (auto r = out_->flush(); !r) {
      output_failed = true;
      return make_err(io_error("failed to flush the output", r.error()));
    }
    durable_ = pos_;
  }
  // Taken over the uncompressed records, so a reader checks it after decompressing.
  const std::uint32_t crc = crc32(c.records);
  std::span<const std::uint8_t> body = c.records;
  switch (opts_.compression) {
    case Compression::None: break;
    case Compression::Lz4: {
      LZ4F_preferences_t prefs{};
      prefs.frameInfo.contentSize = c.records.size();
      prefs.frameInfo.blockSizeID = LZ4F_max4MB;
      // LZ4F_compressFrame needs this full bound as capacity, however well the data compresses.
      // prefs must be the same in both calls.
      scratch_.resize(LZ4F_compressFrameBound(c.records.size(), &prefs));
      std::size_t n = LZ4F_compressFrame(scratch_.data(), scratch_.size(), c.records.data(), c.records.size(), &prefs);
      if (LZ4F_isError(n)) return make_err(Error{"lz4 compression failed", {LZ4F_getErrorName(n)}, 0});
      body = std::span<const std::uint8_t>(scratch_.data(), n);
      break;
    }
    case Compression::Zstd: {
      // Created on first use and kept for later chunks, which saves allocating its tables again;
      // the destructor frees it.
      if (!zstd_ctx_) zstd_ctx_ = ZSTD_createCCtx();
      if (!zstd_ctx_) return make_err(Error{"zstd compression failed", {"out of memory"}, 0});
      scratch_.resize(ZSTD_compressBound(c.records.size()));
      std::size_t n = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(zstd_ctx_), scratch_.data(), scratch_.size(),
                                        c.records.data(), c.records.size(), ZSTD_CLEVEL_DEFAULT);
      if (ZSTD_isError(n)) return make_err(Error{"zstd compression failed", {ZSTD_getErrorName(n)}, 0});
      body = std::span<const std::uint8_t>(scratch_.data(), n);
      break;
    }
  }
  const std::string_view comp = compression_name(opts_.compression);

  // Chunk record head; the records follow it unchanged.
  std::vector<std::uint8_t> head;
  Buf h{head};
  h.u8(kChunk);
  // Added up by hand because the body is not copied into head. With "lz4" and a body of 1000 bytes
  // it is 40 + 3 + 1000 = 1043.
  h.u64(8 + 8 + 8 + 4 + 4 + comp.size() + 8 + body.size());
  h.u64(c.start);
  h.u64(c.end);
  h.u64(c.records.size());
  h.u32(crc);
  h.str(comp);
  h.u64(body.size());
  const std::uint64_t chunk_start = pos_;
  const std::uint64_t chunk_length = head.size() + body.size();

  std::vector<std::uint8_t> indexes;
  std::map<std::uint16_t, std::uint64_t> index_offsets;
  Buf ib{indexes};
  for (const auto& [channel, e] : c.index) {
    if (e.count == 0) continue;
    // The file position this index record will have. For a chunk at 100 that is 1052 bytes long,
    // the first one lands at 1152.
    index_offsets[channel] = chunk_start + chunk_length + indexes.size();
    auto at = ib.open(kMessageIndex);
    ib.u16(channel);
    ib.u32(static_cast<std::uint32_t>(e.entries.size()));  // byte length of the (time, offset) pairs
    ib.raw(e.entries);
    ib.close(at);
  }

  for (auto part : {std::span<const std::uint8_t>(head), body, std::span<const std::uint8_t>(indexes)}) {
    // put_raw and not put: recording the failure is left to write_chunk, and a salvage attempt
    // that fails must not replace the original error.
    if (auto r = put_raw(part); !r) {
      output_failed = true;
      return r;
    }
  }
  if (auto r = out_->flush(); !r) {
    output_failed = true;
    return make_err(io_error("failed to flush the output", r.error()));
  }
  durable_ = pos_;

  std::vector<std::uint8_t> rec;
  Buf b{rec};
  auto at = b.open(kChunkIndex);
  b.u64(c.start);
  b.u64(c.end);
  b.u64(chunk_start);
  b.u64(chunk_length);
  auto mat = b.open_len32();
  for (const auto& [channel, off] : index_offsets) {
    b.u16(channel);
    b.u64(off);
  }
  b.close_len32(mat);
  // The total length of the Message Index records behind the chunk, so a reader can fetch them in
  // one go.
  b.u64(indexes.size());
  b.str(comp);
  b.u64(body.size());
  b.u64(c.records.size());
  b.close(at);
  chunk_index_records_.push_back(std::move(rec));

  // The first chunk sets the range; the initial value would otherwise take part in the min.
  if (!any_message_) {
    stats_.message_start_time = c.start;
    stats_.message_end_time = c.end;
    any_message_ = true;
  } else {
    stats_.message_start_time = std::min(stats_.message_start_time, c.start);
    stats_.message_end_time = std::max(stats_.message_end_time, c.end);
  }
  stats_.message_count += c.messages;
  for (const auto& [channel, e] : c.index)
    if (e.count) stats_.channel_message_counts[channel] += e.count;
  ++stats_.chunk_count;
  // One oversized chunk should not hold its memory for the rest of the run. Swapping with an empty
  // vector releases the capacity, which clear would keep.
  if (scratch_.capacity() > 2 * opts_.chunk_size + 65536) std::vector<std::uint8_t>().swap(scratch_);
  return {};
}

// Pushes out what has been written so far. Messages in the open or waiting chunk stay where they
// are.
Result<void, Error> Writer::flush() {
  std::lock_guard lk(io_mu_);
  if (auto r = failed_state(); !r) return r;
  if (auto r = out_->flush(); !r) return fail(io_error("failed to flush the output", r.error()));
  durable_ = pos_;
  return {};
}

// Takes open_, which has no lock, so it must not run alongside write_message. finished_ is set on
// failure too, so the tail is not attempted twice.
Result<Summary, Error> Writer::finish() {
  std::lock_guard lk(io_mu_);
  if (finished_) return make_err(failed_ ? *failed_ : Error{"writer already finished", {}, 0});
  auto r = finish_locked();
  finished_ = true;
  // A file that was closed after a failure still yields a summary, and stopped_by then carries the
  // error that ended it.
  if (!r && !closed_after_failure_) return make_err(std::move(r).error());
  Summary s;
  s.channels = channels_;
  s.statistics = stats_;
  s.stopped_by = failed_;
  return s;
}

Result<void, Error> Writer::finish_locked() {
  if (failed_) return make_err(*failed_);
  std::unique_ptr<Chunk> waiting;
  {
    std::lock_guard wl(wait_mu_);
    waiting = std::move(waiting_);
    has_waiting_.store(false, std::memory_order_release);
  }
  // The waiting chunk is older than the open one, so it goes first.
  if (waiting)
    if (auto r = write_chunk(*waiting); !r) return r;
  if (open_ && open_->messages > 0) {
    auto c = std::move(open_);
    if (auto r = write_chunk(*c); !r) return r;
  }
  if (auto r = write_tail(); !r) {
    failed_ = std::move(r).error();
    broken_.store(true, std::memory_order_release);
    // No chunk was being written, so there is nothing to salvage: the torn tail is cut off and
    // tried again.
    close_after_failure(nullptr);
    return make_err(*failed_);
  }
  return {};
}

// Builds the whole tail in memory before one write, so a position in the file is pos_ plus the
// bytes collected so far. It changes no tables, which lets close_after_failure call it repeatedly.
Result<void, Error> Writer::write_tail() {
  std::vector<std::uint8_t> tail;
  Buf b{tail};
  auto at = b.open(kDataEnd);
  b.u32(0);  // data section CRC not computed
  b.close(at);

  // Summary section: one group per record kind, each noted by a Summary Offset record.
  const std::uint64_t summary_start = pos_ + tail.size();
  std::vector<std::uint8_t> offsets;
  Buf ob{offsets};
  auto group = [&](std::uint8_t op, const auto& records) {
    // An empty group gets no Summary Offset record.
    if (records.empty()) return;
    std::uint64_t start = pos_ + tail.size();
    for (const auto& r : records) b.raw(r);
    auto oat = ob.open(kSummaryOffset);
    ob.u8(op);
    ob.u64(start);
    ob.u64(pos_ + tail.size() - start);
    ob.close(oat);
  };
  group(kSchema, schema_records_);
  group(kChannel, channel_records_);
  // A list with one record, so that the statistics can go through group like the others.
  std::vector<std::vector<std::uint8_t>> stats_record(1);
  {
    Buf sb{stats_record[0]};
    auto sat = sb.open(kStatistics);
    sb.u64(stats_.message_count);
    sb.u16(stats_.schema_count);
    sb.u32(stats_.channel_count);
    sb.u32(0);  // attachments
    sb.u32(stats_.metadata_count);
    sb.u32(stats_.chunk_count);
    sb.u64(stats_.message_start_time);
    sb.u64(stats_.message_end_time);
    auto mat = sb.open_len32();
    for (const auto& [channel, n] : stats_.channel_message_counts) {
      sb.u16(channel);
      sb.u64(n);
    }
    sb.close_len32(mat);
    sb.close(sat);
  }
  group(kStatistics, stats_record);
  group(kMetadataIndex, metadata_index_records_);
  group(kChunkIndex, chunk_index_records_);
  const std::uint64_t summary_offset_start = pos_ + tail.size();
  b.raw(offsets);

  // The summary CRC covers the summary sections and the footer up to its own field.
  b.u8(kFooter);
  b.u64(8 + 8 + 4);
  b.u64(summary_start);
  b.u64(summary_offset_start);
  // Turns the file position back into an index into tail. It is 13, the size of the Data End
  // record in front: 1 + 8 + 4.
  const std::size_t summary_from = summary_start - pos_;
  // The CRC is computed before u32 appends anything, so it ends right after summary_offset_start.
  b.u32(crc32(std::span<const std::uint8_t>(tail).subspan(summary_from)));
  b.raw(std::span<const std::uint8_t>(kMagic, sizeof kMagic));

  if (auto r = put_raw(tail); !r) return r;
  if (auto r = out_->flush(); !r) return make_err(io_error("failed to flush the output", r.error()));
  durable_ = pos_;
  return {};
}

// Hands the output over once finish has run. Before that, and on a second call, the result is
// null.
std::unique_ptr<Output> Writer::take_output() {
  std::lock_guard lk(io_mu_);
  if (!finished_) return nullptr;
  return std::move(out_);
}

}  // namespace tovi_core::mcap
