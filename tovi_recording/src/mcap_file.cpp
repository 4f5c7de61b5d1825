#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/regular_file.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_core/rt/exit.hpp"
#include "tovi_core/text.hpp"
#include "tovi_recording/encoder.hpp"
#include "tovi_sdk/log/log_sink.hpp"
#include "tovi_sdk/users/layout.hpp"

namespace tovi_recording::encoder {

namespace mcap = tovi_core::mcap;
using tovi_core::make_err;
using tovi_core::Result;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string shown(const std::filesystem::path& p) { return tovi_core::text::from_utf8_lossy(tovi_core::platform::path_text(p)); }

mcap::Compression writer_compression(recorder::RecordingCompression c) {
  switch (c) {
    case recorder::RecordingCompression::Lz4: return mcap::Compression::Lz4;
    case recorder::RecordingCompression::Zstd: return mcap::Compression::Zstd;
    case recorder::RecordingCompression::None: break;
  }
  return mcap::Compression::None;
}

// Whether `path` leads to `folder` or into it: by its spelling once links and dot segments are
// resolved, and by the identity of each folder on its way (a bind mount, a letter case that the
// file system ignores). A path that cannot be resolved is left to its opening.
bool leads_into(const std::filesystem::path& path, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(abs, ec);
  if (ec) return false;
  if (const fs::path dir = fs::weakly_canonical(fs::absolute(folder, ec), ec); !ec && !dir.empty()) {
    if (std::mismatch(dir.begin(), dir.end(), real.begin(), real.end()).first == dir.end()) return true;
  }
  auto want = tovi_core::platform::path_info(folder, true);
  if (!want || !want->is_directory()) return false;
  for (fs::path p = real; !p.empty(); p = p.parent_path()) {
    if (auto at = tovi_core::platform::path_info(p, true); at && at->same_file(*want)) return true;
    if (p == p.parent_path()) break;
  }
  return false;
}

// A file by its identity (device and file id), whatever name it was opened by.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// The files that running recordings of this process write. Never destroyed: recordings finish on
// the runtime's threads while the process exits.
struct OutputTable {
  std::mutex mu;
  std::condition_variable cv;
  std::map<FileId, OutputClaim*> files;
  bool exiting = false;
};
OutputTable& outputs() {
  static OutputTable& t = *new OutputTable;
  return t;
}

void finish_outputs_at_exit() noexcept;

}  // namespace

class OutputClaim {
 public:
  explicit OutputClaim(FileId id) : id_(id) {}
  OutputClaim(const OutputClaim&) = delete;
  OutputClaim& operator=(const OutputClaim&) = delete;
  ~OutputClaim() {
    auto& t = outputs();
    {
      std::lock_guard lk(t.mu);
      t.files.erase(id_);
    }
    t.cv.notify_all();
  }
  std::atomic<bool> exit_requested{false};

 private:
  FileId id_;
};

namespace {

// None when a running recording of this process writes the file.
std::shared_ptr<OutputClaim> claim_output(FileId id) {
  static std::once_flag once;
  std::call_once(once, [] { tovi_core::platform::run_at_process_exit([] { finish_outputs_at_exit(); }); });
  auto& t = outputs();
  std::lock_guard lk(t.mu);
  if (t.files.count(id)) return nullptr;
  auto claim = std::make_shared<OutputClaim>(id);
  // Started while the process exits: finished at once.
  if (t.exiting) claim->exit_requested.store(true);
  t.files.emplace(id, claim.get());
  return claim;
}

// At the process's orderly exit (registered after the runtimes' own stop, so it runs before it,
// while their threads still run): every running recording finishes its file (the frames queued,
// the open chunk, the summary), waited for kExitFinishWait at most. Nothing else is stopped.
void finish_outputs_at_exit() noexcept {
  // A DLL's detach at the end of the process (its threads are gone), or the runtimes parked
  // already: nothing can finish a file any more.
  if (tovi_core::platform::process_ending() || tovi_core::rt::process_is_exiting()) return;
  auto& t = outputs();
  std::size_t running = 0, left = 0;
  {
    std::unique_lock lk(t.mu);
    t.exiting = true;
    running = t.files.size();
    if (running == 0) return;
    for (auto& [id, claim] : t.files) claim->exit_requested.store(true);
    t.cv.wait_for(lk, kExitFinishWait, [&] { return t.files.empty(); });
    left = t.files.size();
  }
  if (left > 0) {
    TOVI_LOG_WARN(kTarget, "{} of {} recordings did not finish their files within {} ms of the process's exit", left,
                  running, kExitFinishWait.count());
  }
}

// The refusal of an output, logged.
RecordingError refused(const std::filesystem::path& path, RecordingError e, const std::string& why) {
  TOVI_LOG_ERROR(kTarget, "failed to create MCAP file at {}: {}", shown(path), why);
  return e;
}
RecordingError refused(const std::filesystem::path& path, const tovi_core::platform::IoError& e) {
  return refused(path, RecordingError::io(e), e.to_string());
}

}  // namespace

bool RecordingWriter::exit_requested() const { return claim_ && claim_->exit_requested.load(std::memory_order_relaxed); }

std::string mcap_error_text(const mcap::Error& e) { return e.chain_text(); }

Result<RecordingWriter, RecordingError> create_mcap_writer(const std::filesystem::path& path,
                                                           recorder::RecordingCompression compression,
                                                           std::uint64_t chunk_size) {
  namespace platform = tovi_core::platform;
  const auto refused_as_own = [&](const std::string& what) {
    const std::string text = "output file is one the SDK keeps itself (" + what + ")";
    return refused(path, RecordingError::invalid_config(text), text);
  };
  // The SDK's own folder (<home>/.tovi, ./.tovi without a home) holds what the library keeps: the
  // users' registry and files, the SDK logs, the error-code history and its lock, telemetry,
  // diagnostics, caches. Nothing in it is a recording's, and nothing is created there.
  const std::filesystem::path own = tovi_sdk::users::sdk_data_dir().parent_path();
  if (leads_into(path, own)) return make_err(refused_as_own("in its folder " + shown(own)));
  // Opened without truncation: a file that another writer holds is left as it is.
  auto fd = platform::open_regular_write(path);
  if (!fd) return make_err(refused(path, fd.error()));
  auto info = platform::file_info(fd->get());
  if (!info) return make_err(refused(path, info.error()));
  // The SDK log file that this process writes, by any name (its folder may be another by now).
  if (tovi_sdk::log::is_open_log_file(info->device, info->inode))
    return make_err(refused_as_own("its log file"));
  auto claim = claim_output(FileId{info->device, info->inode});
  if (!claim)
    return make_err(refused(path, RecordingError::already_recording(), "a running recording writes it"));
  if (auto locked = platform::lock_fd(fd->get(), platform::LockKind::Exclusive, std::chrono::milliseconds(0));
      !locked) {
    const int code = locked.error().code;
    if (locked.error().would_block())
      return make_err(refused(path, platform::IoError::custom(std::string(kOutputLocked))));
    // A file system without locks (some network and user-space ones) records as before, unguarded.
    if (code != ENOLCK && code != EOPNOTSUPP && code != ENOTSUP && code != EINVAL)
      return make_err(refused(path, locked.error()));
    TOVI_LOG_WARN(kTarget, "the file system of {} cannot lock it ({}): another process could write it too",
                  shown(path), locked.error().to_string());
  }
  if (auto cut = platform::truncate_at(fd->get(), 0); !cut) return make_err(refused(path, cut.error()));
  const int raw_fd = fd->get();
  auto file = mcap::BufferedFile::adopt(std::move(*fd));
  mcap::WriterOptions opts;
  opts.compression = writer_compression(compression);
  opts.chunk_size = chunk_size;
  opts.defer_chunk_output = true;
  auto w = mcap::Writer::open(std::move(file), std::move(opts));
  if (!w) {
    TOVI_LOG_ERROR(kTarget, "failed to initialize MCAP writer: {}", w.error().message);
    return make_err(RecordingError::mcap_write(mcap_error_text(w.error())));
  }
  RecordingWriter rw;
  rw.claim_ = std::move(claim);
  rw.writer_ = std::shared_ptr<mcap::Writer>(std::move(*w));
  rw.path_ = path;
  rw.fd_ = raw_fd;
  return rw;
}

Result<std::uint16_t, RecordingError> register_channel(RecordingWriter& w, std::string_view topic,
                                                       std::string_view schema_encoding, std::string_view schema_data) {
  std::string name;
  name.reserve(topic.size() + 1);
  if (topic.empty() || topic.front() != '/') name.push_back('/');
  name.append(topic);
  auto schema = w.writer_->add_schema(name, schema_encoding, bytes_of(schema_data));
  if (!schema) {
    TOVI_LOG_ERROR(kTarget, "failed to add schema for topic '{}': {}", name, schema.error().message);
    return make_err(RecordingError::mcap_write(mcap_error_text(schema.error())));
  }
  auto channel = w.writer_->add_channel(*schema, name, "json", {});
  if (!channel) {
    TOVI_LOG_ERROR(kTarget, "failed to add channel for topic '{}': {}", name, channel.error().message);
    return make_err(RecordingError::mcap_write(mcap_error_text(channel.error())));
  }
  TOVI_LOG_DEBUG(kTarget, "registered channel '{}' with channel_id={}, schema_id={}", name, *channel, *schema);
  return *channel;
}

Result<void, RecordingError> write_metadata(RecordingWriter& w, std::string_view name,
                                            const std::map<std::string, std::string>& entries) {
  auto r = w.writer_->write_metadata(name, entries);
  if (!r) {
    TOVI_LOG_ERROR(kTarget, "failed to write metadata '{}': {}", name, r.error().message);
    return make_err(RecordingError::mcap_write(mcap_error_text(r.error())));
  }
  TOVI_LOG_DEBUG(kTarget, "wrote metadata '{}' with {} entries", name, entries.size());
  return {};
}

RecordingError RecordingWriter::write_failure(const mcap::Error& e, const std::string& what) {
  if (failure_) return *failure_;
  if (!writer_->failed()) {
    // This message or record only; the output is whole and the writing goes on.
    TOVI_LOG_ERROR(kTarget, "{}: {}", what, e.message);
    return RecordingError::mcap_write(mcap_error_text(e));
  }
  // The output failed: logged once, and from now on every write fails with this error. The writer
  // has closed the file with what fits; the count is what the file holds, the rest was torn off.
  TOVI_LOG_ERROR(kTarget, "{}: {}", what, e.chain_text());
  const std::uint64_t in_file = writer_->message_count();
  torn_ = frames_written_ > in_file ? frames_written_ - in_file : 0;
  frames_written_ = in_file;
  failure_ = e.is_disk_full() ? RecordingError::disk_full(path_) : RecordingError::mcap_write(mcap_error_text(e));
  return *failure_;
}

Result<void, RecordingError> write_frame(RecordingWriter& w, std::uint16_t channel_id, std::uint64_t log_time_ns,
                                         std::uint64_t publish_time_ns, std::span<const std::uint8_t> data) {
  ++w.frames_offered_;
  if (w.failure_) return make_err(*w.failure_);
  auto r = w.writer_->write_message(
      {channel_id, static_cast<std::uint32_t>(w.frames_written_), log_time_ns, publish_time_ns, data});
  if (!r)
    return make_err(w.write_failure(
        r.error(), fmt::format("failed to write message to channel {} at log_time={}", channel_id, log_time_ns)));
  ++w.frames_written_;
  return {};
}

Result<void, RecordingError> RecordingWriter::chunk_result(Result<void, mcap::Error> r) {
  if (r) return {};
  return make_err(write_failure(r.error(), "failed to write MCAP chunk to " + shown(path_)));
}

Result<void, RecordingError> RecordingWriter::write_waiting_chunk() {
  if (failure_) return make_err(*failure_);
  return chunk_result(chunk_job()());
}

Result<void, RecordingError> flush_writer(RecordingWriter& w) {
  if (w.failure_) return make_err(*w.failure_);
  auto r = w.writer_->flush();
  if (!r) return make_err(w.write_failure(r.error(), "failed to flush MCAP file " + shown(w.path_)));
  return {};
}

Result<WriterTotals, RecordingError> finish_writer(RecordingWriter&& rw, std::optional<FinishCounts>* failed) {
  RecordingWriter w = std::move(rw);
  auto summary = w.writer_->finish();
  if (!summary) {
    // An output that failed (here or before) left the file cut back to its last whole chunk: not
    // even the summary and footer fit.
    if (w.writer_->failed()) {
      auto e = w.write_failure(summary.error(), "failed to finish MCAP writer");
      if (failed) *failed = FinishCounts{w.frames_written_, w.torn_};
      return make_err(std::move(e));
    }
    TOVI_LOG_ERROR(kTarget, "failed to finish MCAP writer: {}", summary.error().message);
    return make_err(RecordingError::mcap_write(mcap_error_text(summary.error())));
  }
  auto out = w.writer_->take_output();
  // The size of the file written, read from its descriptor before the close: the path may name
  // another file by now (a link moved while the recording ran).
  std::optional<tovi_core::Result<tovi_core::platform::FileInfo, tovi_core::platform::IoError>> written;
  if (out) {
    if (auto f = out->flush(); !f) return make_err(RecordingError::io(f.error()));
    written = tovi_core::platform::file_info(w.fd_);
  }
  out.reset();  // closes the file
  w.claim_.reset();
  if (!summary->statistics) return make_err(RecordingError::mcap_finish("writer returned no message statistics"));
  const auto& stats = *summary->statistics;
  // The writing stopped early (told once where it happened, or here): the file was closed whole
  // with what it holds, and the recording failed with the output's error.
  if (summary->stopped_by) {
    // Torn off: what an earlier failure tore, and what was written since that the file lacks.
    const std::uint64_t written = w.frames_written_, torn = w.torn_;
    (void)w.write_failure(*summary->stopped_by, "failed to finish MCAP writer");
    w.frames_written_ = stats.message_count;
    if (failed) {
      *failed = FinishCounts{stats.message_count, torn + (written > stats.message_count ? written - stats.message_count : 0)};
    }
    const std::uint64_t lost = w.frames_offered_ > stats.message_count ? w.frames_offered_ - stats.message_count : 0;
    TOVI_LOG_WARN(kTarget, "{} frames could not be written to {}; it holds {}", lost, shown(w.path_),
                  stats.message_count);
    return make_err(*w.failure_);
  }
  const std::uint64_t frames = w.frames_written_;
  WriterTotals t;
  std::uint64_t sum = 0;
  for (const auto& c : summary->channels) {
    auto it = stats.channel_message_counts.find(c.id);
    std::uint64_t n = it == stats.channel_message_counts.end() ? 0 : it->second;
    t.channels.push_back(ChannelSummary{c.id, c.topic, n});
    sum += n;
  }
  std::sort(t.channels.begin(), t.channels.end(),
            [](const ChannelSummary& a, const ChannelSummary& b) { return a.channel_id < b.channel_id; });
  if (stats.message_count != frames || sum != frames)
    return make_err(RecordingError::mcap_finish("writer message count mismatch"));
  if (!written) return make_err(RecordingError::mcap_finish("writer returned no output"));
  if (!*written) {
    TOVI_LOG_ERROR(kTarget, "failed to read file size for {}: {}", shown(w.path_), written->error().to_string());
    return make_err(RecordingError::io(written->error()));
  }
  const std::uint64_t size = (*written)->size;
  t.frames_written = frames;
  t.file_size_bytes = size;
  t.frames_lost = w.frames_offered_ > frames ? w.frames_offered_ - frames : 0;
  TOVI_LOG_INFO(kTarget, "MCAP recording finished: {} frames, {} bytes at {}", frames, size, shown(w.path_));
  if (t.frames_lost) TOVI_LOG_WARN(kTarget, "{} frames could not be written to {}", t.frames_lost, shown(w.path_));
  return t;
}

}  // namespace tovi_recording::encoder
