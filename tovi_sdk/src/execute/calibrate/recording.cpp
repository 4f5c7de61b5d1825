/*
 * Records a calibration run into its own directory: full.mcap with everything received, one MCAP
 * file per step, and manifest.json. start_calibration_recording launches a detached worker thread
 * that prepares the directory, hands its shared objects back and waits for an acknowledgement
 * before it writes. CalibrationRecording then feeds that worker through a bounded frame queue and
 * a control queue, and finish asks it to close the files. The manifest, warning list, receive-time
 * index and transform buffers are shared between both sides under locks. Problems after the
 * handoff become warnings and a Partial status and do not stop the calibration.
 */
#include "tovi_sdk/execute/calibrate/recording.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/mcap/writer.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/random.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/text.hpp"
#include "tovi_core/version.hpp"
#include "tovi_sdk/device/contribution.hpp"
#include "tovi_sdk/execute/calibrate/entry.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"
#include "tovi_sdk/users/layout.hpp"

namespace tovi_sdk::execute::calibrate::recording {

namespace fs = std::filesystem;
namespace mpsc = tovi_core::rt::mpsc;
namespace mcap = tovi_core::mcap;
using tovi_core::make_err;
using Kind = CalibrationRecordingError::Kind;

namespace {

constexpr std::string_view kSdkVersion = tovi_core::kVersionText;
constexpr std::string_view kCaliberVersion = "v0.9.0";

CalibrationRecordingError io_error(std::string text) { return {Kind::Io, std::move(text)}; }
CalibrationRecordingError protocol_error(std::string text) { return {Kind::Protocol, std::move(text)}; }
CalibrationRecordingError mcap_error(const mcap::Error& e) { return {Kind::Mcap, e.chain_text()}; }


// Formats whole seconds with strftime and adds the milliseconds, which are cut off and not
// rounded: 1'500'999'999 ns with the format of format_time_ns gives "1970-01-01T00:00:01.500Z". A
// time that cannot be converted is replaced by the current one.
std::string format_utc(std::uint64_t ns, const char* date_fmt, const char* tail) {
  const auto secs = static_cast<std::time_t>(ns / 1'000'000'000ULL);
  const auto ms = static_cast<unsigned>((ns % 1'000'000'000ULL) / 1'000'000ULL);
  std::tm tm{};
  if (!tovi_core::platform::utc_time(secs, tm)) return format_utc(now_unix_ns(), date_fmt, tail);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, date_fmt, &tm);
  return fmt::format("{}.{:03}{}", std::string_view(buf, n), ms, tail);
}

// The run source as the calibrate procedure's recording_source names it (same codes).
std::string_view source_name(CalibrationRunSource s) { return recording_source_name(static_cast<RecordingSource>(s)); }

// Removes slashes at both ends and keeps the inner ones: "/a/b/" becomes "a/b". The result is a
// view into the argument, so it lives no longer than that.
std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A view without a copy; the text must stay alive while the bytes are in use.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- files ----

// A file opened create-new with a write buffer; its descriptor can be synced once the writer
// has finished.
class ExclusiveFile final : public mcap::Output {
 public:
  // Creation fails if the path already exists, so a recording never overwrites an earlier file.
  // The constructor is private, which makes this the way to obtain an instance.
  static tovi_core::Result<std::unique_ptr<ExclusiveFile>, CalibrationRecordingError> create(const fs::path& path) {
    auto fd = tovi_core::platform::create_exclusive(path, 0644);
    if (!fd) return make_err(io_error(fmt::format("{}: {}", path.string(), fd.error().to_string())));
    return std::unique_ptr<ExclusiveFile>(new ExclusiveFile(std::move(fd).value()));
  }
  // The file is still open here because members are destroyed after this body. A write error is
  // lost at this point, so code that needs to know the outcome must call sync first.
  ~ExclusiveFile() override { (void)flush(); }
  tovi_core::Result<void, tovi_core::platform::IoError> write(std::span<const std::uint8_t> bytes) override {
    // Small writes collect until the next one would exceed the buffer. With 60000 bytes waiting, a
    // write of 10000 first flushes and is then buffered, while one of 70000 flushes and goes
    // straight to the file. Flushing first keeps the bytes in order.
    if (buf_.size() + bytes.size() > kBuffer) {
      if (auto f = flush(); !f) return f;
      if (bytes.size() >= kBuffer) return write_all(bytes);
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  tovi_core::Result<void, tovi_core::platform::IoError> flush() override {
    if (buf_.empty()) return {};
    auto r = write_all(buf_);
    // The buffer is emptied even when the write failed, so a later flush does not send the same
    // bytes again.
    buf_.clear();
    return r;
  }
  // Buffered bytes have to reach the descriptor before it is synced; otherwise the sync would
  // cover only part of the file.
  tovi_core::Result<void, tovi_core::platform::IoError> sync() {
    if (auto f = flush(); !f) return f;
    return tovi_core::platform::sync_file(fd_.get());
  }
  // Reports what the descriptor holds, without bytes still in the buffer, so it is meant to be
  // read after sync. If the file information cannot be read, the answer is 0.
  std::uint64_t size() const {
    const auto st = tovi_core::platform::file_info(fd_.get());
    return st ? st->size : 0;
  }

 private:
  static constexpr std::size_t kBuffer = 65536;
  explicit ExclusiveFile(tovi_core::platform::UniqueFd fd) : fd_(std::move(fd)) {}
  tovi_core::Result<void, tovi_core::platform::IoError> write_all(std::span<const std::uint8_t> b) {
    return tovi_core::platform::write_all(fd_.get(), std::as_bytes(b));
  }
  tovi_core::platform::UniqueFd fd_;
  std::vector<std::uint8_t> buf_;
};

// Lets device::register_json_channel work on an MCAP writer by passing calls through and turning
// its errors into text. It keeps a reference, so the writer must outlive it; in
// RecordingMcapWriter::create it lives only while the channels are registered.
class ChannelAdapter final : public device::JsonChannelWriter {
 public:
  explicit ChannelAdapter(mcap::Writer& w) : w_(w) {}
  tovi_core::Result<std::uint16_t, std::string> add_schema(std::string_view name, std::string_view encoding,
                                                           std::span<const std::uint8_t> data) override {
    auto r = w_.add_schema(name, encoding, data);
    if (!r) return make_err(r.error().chain_text());
    return *r;
  }
  tovi_core::Result<std::uint16_t, std::string> add_channel(std::uint16_t schema_id, std::string_view topic,
                                                            std::string_view encoding) override {
    auto r = w_.add_channel(schema_id, topic, encoding, {});
    if (!r) return make_err(r.error().chain_text());
    return *r;
  }

 private:
  mcap::Writer& w_;
};

// An MCAP file of the recording: three channels (EMF poses, /tf, /tf_static), log times that
// never go back and sequences counting the messages written.
class RecordingMcapWriter {
 public:
  static tovi_core::Result<std::unique_ptr<RecordingMcapWriter>, CalibrationRecordingError> create(
      const fs::path& path, const std::string& emf_topic) {
    auto file = ExclusiveFile::create(path);
    if (!file) return make_err(std::move(file).error());
    // The writer takes ownership of the file in the next steps, so this plain pointer is kept for
    // the later sync and size. Moving the unique_ptr does not move the file object, and the
    // pointer stays valid for as long as the writer holds it.
    ExclusiveFile* raw = file->get();
    mcap::WriterOptions opts;
    opts.compression = mcap::Compression::Lz4;
    opts.chunk_size = kChunkSize;
    auto w = mcap::Writer::open(std::move(*file), opts);
    if (!w) return make_err(mcap_error(w.error()));
    auto out = std::unique_ptr<RecordingMcapWriter>(new RecordingMcapWriter(std::move(*w), raw));
    ChannelAdapter adapter(*out->w_);
    const std::pair<std::uint16_t, std::string> channels[3] = {
        {device::kSchemaEmfPoseArray, emf_topic}, {device::kSchemaFrameTransforms, "/tf"},
        {device::kSchemaFrameTransforms, "/tf_static"}};
    // The position in this list becomes the channel argument of write, so reordering the entries
    // would send messages to the wrong topic.
    for (std::size_t i = 0; i < 3; ++i) {
      auto id = device::register_json_channel(adapter, channels[i].first, channels[i].second);
      if (!id) return make_err(std::move(id).error());
      out->channels_[i] = *id;
    }
    return out;
  }

  // channel 0 EMF, 1 /tf, 2 /tf_static
  tovi_core::Result<void, CalibrationRecordingError> write(int channel, std::uint64_t time_ns, std::string_view data) {
    // A time older than the last written one is raised to it: after 100, a message stamped 90 is
    // stored as 100. Frames and transforms reach the queue from separate producers, so their
    // stamps can arrive slightly out of order.
    const std::uint64_t log = std::max(time_ns, last_log_);
    auto r = w_->write_message({channels_[channel], count_, log, log, bytes_of(data)});
    if (!r) return make_err(mcap_error(r.error()));
    // Time and sequence advance only after a successful write, so a failed message leaves no gap
    // in the numbering. One counter serves all three channels.
    last_log_ = log;
    ++count_;
    return {};
  }
  tovi_core::Result<void, CalibrationRecordingError> metadata(std::string_view name,
                                                              const std::map<std::string, std::string>& entries) {
    auto r = w_->write_metadata(name, entries);
    if (!r) return make_err(mcap_error(r.error()));
    return {};
  }
  // End records, flush, sync; the file's size.
  tovi_core::Result<std::uint64_t, CalibrationRecordingError> finish() {
    // The order matters: finish emits the closing records into the buffered file, sync pushes them
    // to disk, and only then does the size include everything. The file pointer is still good
    // because w_ has not been released.
    auto r = w_->finish();
    if (!r) return make_err(mcap_error(r.error()));
    if (auto s = file_->sync(); !s) return make_err(io_error(s.error().to_string()));
    return file_->size();
  }

 private:
  RecordingMcapWriter(std::unique_ptr<mcap::Writer> w, ExclusiveFile* file) : w_(std::move(w)), file_(file) {}
  std::unique_ptr<mcap::Writer> w_;
  ExclusiveFile* file_;  // owned by the writer
  std::uint16_t channels_[3] = {0, 0, 0};
  std::uint64_t last_log_ = 0;
  std::uint32_t count_ = 0;
};

// ---- directories and manifests ----

tovi_core::Result<void, CalibrationRecordingError> ensure_real_directory(const fs::path& p) {
  // symlink_status looks at the entry itself and does not follow links, so a symbolic link is
  // refused even when it points to a directory. A missing path is an error as well.
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return make_err(io_error(fmt::format("{}: {}", p.string(), ec.message())));
  if (st.type() != fs::file_type::directory) return make_err(io_error(fmt::format("{} is not a real directory", p.string())));
  return {};
}

// Creates the path with its parents when nothing is there. An existing entry of any kind, a
// dangling link included, is left alone and judged by ensure_real_directory.
tovi_core::Result<void, CalibrationRecordingError> ensure_recording_dir(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) {
    fs::create_directories(p, ec);
    if (ec) return make_err(io_error(fmt::format("{}: {}", p.string(), ec.message())));
  }
  return ensure_real_directory(p);
}

// Replaces manifest.json as a whole through a temporary file. The UUID in the temporary name keeps
// two writes from using the same one. The caller either holds the manifest lock or passes a
// private copy.
tovi_core::Result<void, CalibrationRecordingError> write_manifest_atomic(const fs::path& run,
                                                                         const CalibrationManifest& m) {
  const std::string text = records::calibration::write_calibration_manifest(m) + "\n";
  tovi_core::platform::AtomicWriteOptions opts;
  opts.temp_name = ".manifest.json." + tovi_core::platform::Uuid::new_v4().hyphenated() + ".tmp";
  auto r = tovi_core::platform::write_file_atomic(run / "manifest.json", text, opts);
  if (!r) return make_err(io_error(r.error().to_string()));
  return {};
}

// Keeps one entry per step index: a repeated index replaces the old entry, and a new one is added
// and sorted into place. For example, adding 1 to steps 0 and 2 gives 0, 1, 2. It takes the
// manifest lock itself, which is why write_step calls it before opening its own locked block.
void upsert_step_manifest(SharedManifest& shared, StepManifest step) {
  std::lock_guard lk(shared.mu);
  auto& steps = shared.manifest.steps;
  for (auto& s : steps) {
    if (s.index == step.index) {
      s = std::move(step);
      return;
    }
  }
  steps.push_back(std::move(step));
  std::stable_sort(steps.begin(), steps.end(), [](const StepManifest& a, const StepManifest& b) { return a.index < b.index; });
}

// ---- the prepare thread and the worker ----

struct RecordingHandoff {
  // Empty when the request names no target device or when subscribing failed;
  // spawn_transform_forwarders skips the empty ones.
  std::optional<TransformSubscription> tf, tf_static;
  std::shared_ptr<SharedManifest> manifest;
  std::shared_ptr<RecordingWarnings> warnings;
};
using HandoffMessage = tovi_core::Result<RecordingHandoff, CalibrationRecordingError>;
// Carries no data. Its arrival tells the worker that the starting side has received the handoff,
// and a closed channel tells it that nobody will.
struct Ack {};

// Everything the worker thread owns or shares, moved into it as one bundle. The two flags run in
// opposite directions: the waiting side raises abandoned, and the worker raises ended.
struct PrepareArgs {
  CalibrationRecordingRequest request;
  mpsc::UnboundedSender<HandoffMessage> handoff;
  mpsc::Receiver<Ack> ack;
  mpsc::Receiver<FrameQueueMessage> frames;
  mpsc::Receiver<RecorderCommand> control;
  std::shared_ptr<FrameReceiveIndex> index;
  std::shared_ptr<std::atomic<bool>> abandoned;
  std::shared_ptr<std::atomic<bool>> ended;  // set when the thread leaves run()
  bool end_at_handoff = false;
};

// The worker's side of the recording, used on its own thread. It creates the run directory, writes
// all files in it and removes the directory again if the run is never taken over.
class Recorder {
 public:
  Recorder(PrepareArgs a) : a_(std::move(a)) {}

  // Prepares, offers the result, waits for the acknowledgement and only then enters the work loop.
  // Until that acknowledgement arrives every exit cleans up, so a caller who gave up leaves no
  // directory behind. A failed preparation takes its own path, because its directory may be kept
  // as a record.
  void run() {
    auto prepared = prepare();
    if (!prepared) {
      fail_preparation(std::move(prepared).error());
      return;
    }
    if (abandoned()) return discard();
    // Raised before the handoff is sent, so a receiver that has the message also sees the flag and
    // reports a stopped worker.
    if (a_.end_at_handoff) a_.ended->store(true, std::memory_order_release);
    if (!a_.handoff.send(HandoffMessage(std::move(*prepared)))) return discard();
    if (a_.end_at_handoff) return discard();
    // Blocks until the acknowledgement arrives or its sender is dropped. The second case gives an
    // empty result and means the starting coroutine ended in between.
    if (!a_.ack.blocking_recv()) return discard();
    work();
  }

 private:
  bool abandoned() const { return a_.abandoned->load(std::memory_order_acquire); }

  tovi_core::Result<RecordingHandoff, CalibrationRecordingError> prepare() {
    const auto& req = a_.request;
    fs::path root;
    if (req.recordings_root) {
      // A root given in the request wins; otherwise the recordings go below the home directory,
      // and a home that cannot be resolved is an error.
      root = *req.recordings_root;
    } else {
      auto home = users::home_dir();
      if (!home) return make_err(protocol_error("cannot resolve home directory for calibration recordings"));
      root = *home / ".tovi" / "calibration" / "recordings";
    }
    if (auto r = ensure_recording_dir(root); !r) return make_err(std::move(r).error());
    // Only these two exact spellings pass. The value becomes part of the directory name and of the
    // manifest.
    if (req.hand_side != "left" && req.hand_side != "right") {
      return make_err(protocol_error(
          fmt::format("invalid calibration handedness {}", tovi_core::text::debug_str(req.hand_side))));
    }
    std::string run_id;
    // The name joins the UTC time, the source, the hand side and the first eight characters of a
    // UUID. Only a name that is already taken leads to another attempt, up to 16; any other error,
    // such as missing permission, ends the preparation at once.
    for (int attempt = 0;; ++attempt) {
      if (attempt == 16) return make_err(protocol_error("failed to allocate a unique calibration run id"));
      run_id = fmt::format("{}-{}-{}-{}", format_utc(now_unix_ns(), "%Y%m%dT%H%M%S", "Z"),
                           source_name(req.source), req.hand_side,
                           tovi_core::platform::Uuid::new_v4().hyphenated().substr(0, 8));
      const fs::path dir = root / tovi_core::platform::utf8_path(run_id);
      auto made = tovi_core::platform::make_dir(dir, 0755);
      if (made) {
        if (auto r = ensure_real_directory(dir); !r) {
          std::error_code ec;
          fs::remove(dir, ec);
          return make_err(std::move(r).error());
        }
        // A non-empty run_ marks the directory as ours, and the cleanup relies on it. It is set
        // after the check above, so that failure path removes the directory itself.
        run_ = dir;
        break;
      }
      if (!made.error().already_exists()) {
        return make_err(io_error(fmt::format("{}: {}", dir.string(), made.error().to_string())));
      }
    }
    manifest_ = std::make_shared<SharedManifest>();
    warnings_ = std::make_shared<RecordingWarnings>();
    emf_topic_ = "/" + std::string(strip_slashes(req.topic_namespace)) + "/emf_poses";
    {
      // The lock is not needed yet, because no other thread can see the manifest before the
      // handoff.
      auto& m = manifest_->manifest;
      m.schema_version = 2;
      m.calibration_type = "hand_model";
      m.run_id = run_id;
      m.source = req.source;
      m.status = CalibrationRunStatus::Recording;
      m.started_at = format_time_ns(now_unix_ns());
      m.sdk_user_id = req.sdk_user_id;
      // Codes above 3 are mapped to 0, which calibration_device_type_name reports as "unknown".
      m.device = {std::string(calibration_device_type_name(req.device_type > 3 ? 0 : req.device_type)), req.device_sn,
                  req.hand_side};
      m.versions = {std::string(kSdkVersion), std::string(kCaliberVersion)};
      m.privacy = {false, "raw_motion_data"};
      m.full_recording = {"full.mcap", {emf_topic_, "/tf", "/tf_static"}, true};
    }
    auto rest = prepare_files(run_id);
    if (!rest) return make_err(std::move(rest).error());
    return std::move(rest).value();
  }

  tovi_core::Result<RecordingHandoff, CalibrationRecordingError> prepare_files(const std::string& run_id) {
    const auto& req = a_.request;
    if (auto r = ensure_recording_dir(run_ / "steps"); !r) return make_err(std::move(r).error());
    {
      std::lock_guard lk(manifest_->mu);
      // The manifest goes to disk before any recording data, so from here on the directory
      // describes itself, with the status Recording.
      if (auto r = write_manifest_atomic(run_, manifest_->manifest); !r) return make_err(std::move(r).error());
      manifest_written_ = true;
    }
    const auto abandoned_error = [] { return protocol_error("calibration recording preparation was abandoned"); };
    // The abandoned flag is looked at again before each larger step. The waiting side may have
    // timed out meanwhile, and further work would only have to be removed.
    if (abandoned()) return make_err(abandoned_error());
    auto full = RecordingMcapWriter::create(run_ / "full.mcap", emf_topic_);
    if (!full) return make_err(std::move(full).error());
    full_ = std::move(*full);
    if (auto r = full_->metadata("calibration_recording",
                                 {{"handedness", req.hand_side},
                                  {"privacy", "raw_motion_data"},
                                  {"run_id", run_id},
                                  {"source", std::string(source_name(req.source))}});
        !r) {
      return make_err(std::move(r).error());
    }
    RecordingHandoff h{std::nullopt, std::nullopt, manifest_, warnings_};
    if (req.target_device) {
      const std::string& got = req.target_device->serial_number();
      // The serial number of the connected device must match the requested one, or the transforms
      // could come from another hand than the one named in the manifest.
      if (got != req.device_sn) {
        return make_err(protocol_error(fmt::format("calibration recording target SN mismatch: expected {}, got {}",
                                                   tovi_core::text::debug_str(req.device_sn),
                                                   tovi_core::text::debug_str(got))));
      }
      for (int i = 0; i < 2; ++i) {
        if (abandoned()) return make_err(abandoned_error());
        const char* topic = i == 0 ? "tf" : "tf_static";
        // A failed subscription does not stop the recording. It is noted as a degradation, the
        // matching handoff field stays empty, and the other topic is still tried.
        auto sub = device::device_subscribe_contribution(*req.target_device, topic);
        if (sub) {
          (i == 0 ? h.tf : h.tf_static).emplace(std::move(sub).value());
        } else {
          warnings_->degrade(
              fmt::format("failed to subscribe to target device /{}: {}", topic, sub.error().to_string()));
        }
      }
      if (abandoned()) return make_err(abandoned_error());
    }
    return h;
  }

  // If a run directory exists and someone is still waiting, the failure is first written into the
  // manifest as a Partial run. Then the error is handed over, and the directory is kept only if
  // the receiver acknowledges it and a manifest is on disk. In the other cases it is removed.
  void fail_preparation(CalibrationRecordingError error) {
    if (!run_.empty() && manifest_ && !abandoned()) {
      std::lock_guard lk(manifest_->mu);
      auto& m = manifest_->manifest;
      m.status = CalibrationRunStatus::Partial;
      m.full_recording.complete = false;
      m.ended_at = format_time_ns(now_unix_ns());
      m.warnings.push_back(error.to_string());
      // An earlier successful write still counts: if this one fails after prepare_files wrote the
      // first manifest, the flag stays true.
      manifest_written_ = write_manifest_atomic(run_, m).ok() || manifest_written_;
    }
    // Closes full.mcap first, so its last buffered bytes are out before the directory may be
    // removed.
    full_.reset();
    if (abandoned()) return remove_run();
    if (!a_.handoff.send(HandoffMessage(make_err(std::move(error))))) return remove_run();
    const bool acknowledged = a_.ack.blocking_recv().has_value();
    if (!acknowledged || !manifest_written_) remove_run();
  }

  void discard() {
    full_.reset();
    remove_run();
  }
  void remove_run() {
    // Nothing to delete before a run directory was allocated; this guard keeps remove_tree from
    // being called with an empty path.
    if (run_.empty()) return;
    (void)tovi_core::platform::remove_tree(run_);
  }

  // Each pass handles at most one command and then up to 256 frames, so neither queue can starve
  // the other. An idle pass sleeps for 2 ms. The loop ends on a finalize command, or once both
  // queues are closed, in which case the manifest keeps its last published state.
  void work() {
    bool control_open = true, frames_open = true;
    for (;;) {
      bool progressed = false;
      if (control_open) {
        auto c = a_.control.try_recv();
        if (c) {
          progressed = true;
          if (auto* step = std::get_if<StepRecord>(&*c)) {
            write_step(std::move(*step));
          } else {
            finalize(std::move(std::get<FinalizeCommand>(*c)));
            return;
          }
        } else if (c.error().kind == mpsc::TryRecvError::Kind::Disconnected) {
          // Losing the control side does not end the loop: frames still in the queue are written
          // until that queue closes as well.
          control_open = false;
        }
      }
      if (frames_open) frames_open = drain_frames(256, progressed);
      if (!control_open && !frames_open) return;  // dropping the writer completes full.mcap
      if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Writes up to `limit` queued frame messages; false once the queue is closed.
  bool drain_frames(std::size_t limit, bool& progressed) {
    for (std::size_t n = 0; n < limit; ++n) {
      auto m = a_.frames.try_recv();
      // An empty queue returns true and a closed one false, which is how the caller tells "nothing
      // now" from "nothing ever again".
      if (!m) return m.error().kind != mpsc::TryRecvError::Kind::Disconnected;
      progressed = true;
      write_full_frame(*m);
    }
    return true;
  }

  void write_full_frame(const FrameQueueMessage& m) {
    if (!full_) return;
    tovi_core::Result<void, CalibrationRecordingError> r;
    if (const auto* f = std::get_if<EmfFrameMessage>(&m)) {
      std::string json;
      try {
        json = tovi_core::codec::to_json(f->frame);
      } catch (const std::exception& e) {
        // A frame that cannot be encoded is skipped and marks full.mcap as incomplete; the
        // following frames are still written.
        warnings_->degrade(fmt::format("failed to encode full EMF frame: {}", e.what()));
        return;
      }
      r = full_->write(0, f->time_ns, json);
    } else {
      const auto& t = std::get<TransformMessage>(m);
      // Forwarders number /tf as 0 and /tf_static as 1, while the writer has the EMF poses in
      // front, so the numbers shift to 1 and 2.
      r = full_->write(t.channel == 0 ? 1 : 2, t.sample.time_ns, t.sample.json);
    }
    if (!r) warnings_->degrade(fmt::format("failed to write full.mcap message: {}", r.error().to_string()));
  }

  // First and last receive time of a step's frames, in nanoseconds since the Unix epoch.
  struct StepWindow {
    std::uint64_t start = 0, end = 0;
  };

  // Writes a step into tmp and renames it to path at the end, so the final name never shows a
  // half-written file. On error the temporary file may remain; write_step removes it.
  tovi_core::Result<StepWindow, CalibrationRecordingError> write_step_file(const StepRecord& s, const fs::path& path,
                                                                           const fs::path& tmp) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
      return make_err(protocol_error(fmt::format("calibration step file already exists: {}", path.string())));
    }
    const std::uint64_t now = now_unix_ns();
    std::vector<std::uint64_t> times;
    times.reserve(s.frames.size());
    {
      std::lock_guard lk(a_.index->mu);
      for (const auto& f : s.frames) {
        // Frames carry the device's sequence and timestamp, not the time they were received, so
        // the receive time is looked up by that pair. A frame missing from the index falls back to
        // the current time. The lock covers just these lookups.
        auto it = a_.index->times.find({f.header.seq, f.header.timestamp_us});
        times.push_back(it == a_.index->times.end() ? now : it->second);
      }
    }
    // With no frames at all, start and end are both the current time.
    StepWindow w{now, now};
    if (!times.empty()) {
      w.start = *std::min_element(times.begin(), times.end());
      w.end = *std::max_element(times.begin(), times.end());
    }
    auto writer = RecordingMcapWriter::create(tmp, emf_topic_);
    if (!writer) return make_err(std::move(writer).error());
    auto& wr = **writer;
    if (auto r = wr.metadata("calibration_step", {{"effective_window_end_ns", std::to_string(w.end)},
                                                  {"effective_window_start_ns", std::to_string(w.start)},
                                                  {"index", std::to_string(s.index)},
                                                  {"pose_name", s.pose_name}});
        !r) {
      return make_err(std::move(r).error());
    }
    struct Item {
      std::uint64_t time;
      int kind;  // 0 /tf_static, 1 EMF, 2 /tf
      std::string data;
    };
    std::vector<Item> items;
    items.reserve(s.frames.size() + s.tf.size() + s.tf_static.size());
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
      try {
        items.push_back({times[i], 1, tovi_core::codec::to_json(s.frames[i])});
      } catch (const std::exception& e) {
        return make_err(CalibrationRecordingError{Kind::Json, e.what()});
      }
    }
    for (const auto& t : s.tf) items.push_back({t.time_ns, 2, t.json});
    for (const auto& t : s.tf_static) items.push_back({t.time_ns, 0, t.json});
    // Merges the three sources by time. At equal times the static transforms come first, then the
    // EMF frame, then /tf: entries at 100 of kinds 2, 0 and 1 are written as 0, 1, 2. The stable
    // sort keeps the order within one kind.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.time != b.time ? a.time < b.time : a.kind < b.kind; });
    for (const auto& it : items) {
      // The kind numbers express sort order and differ from the writer's channels, so they are
      // translated: kind 1 to channel 0, 2 to 1 and 0 to 2.
      const int channel = it.kind == 1 ? 0 : it.kind == 2 ? 1 : 2;
      if (auto r = wr.write(channel, it.time, it.data); !r) return make_err(std::move(r).error());
    }
    if (auto r = wr.finish(); !r) return make_err(std::move(r).error());
    // Closes the temporary file before it is renamed. The reference wr is dangling from here on.
    writer->reset();
    // Never over an existing file, not even one that appeared while this one was written.
    if (auto moved = tovi_core::platform::rename_no_replace(tmp, path); !moved) {
      if (moved.error().already_exists()) {
        return make_err(protocol_error(fmt::format("calibration step file already exists: {}", path.string())));
      }
      return make_err(
          io_error(fmt::format("rename {} to {}: {}", tmp.string(), path.string(), moved.error().to_string())));
    }
    (void)tovi_core::platform::sync_dir(path.parent_path());
    return w;
  }

  void write_step(StepRecord s) {
    // The manifest's relative name ("steps/000-….mcap") joined with the system's separators.
    const fs::path path = run_ / tovi_core::platform::utf8_path(s.file).make_preferred();
    // The temporary name starts with a dot and sits in the same directory as the final file, so
    // the later step is a plain rename within one file system.
    const fs::path tmp = run_ / "steps" /
                         tovi_core::platform::utf8_path(fmt::format(".{:03}-{}.{}.tmp", s.index,
                                                                    sanitize_pose_name(s.pose_name),
                                                                    tovi_core::platform::Uuid::new_v4().hyphenated()));
    // Starts out as complete; the failure branch and the checks below clear that flag. Times are
    // filled in once the window is known.
    StepManifest m{s.index, s.pose_name, {}, {}, s.file, s.attempts, s.discarded, s.frames.size(), true};
    auto w = write_step_file(s, path, tmp);
    if (!w) {
      std::error_code ec;
      fs::remove(tmp, ec);
      // A push and not a degrade, because full.mcap is unaffected by a lost step. The warning
      // alone is still enough for finalize to turn Success into Partial.
      warnings_->push(fmt::format("failed to write calibration step {}: {}", s.pose_name, w.error().to_string()));
      m.started_at = m.ended_at = format_time_ns(now_unix_ns());
      m.complete = false;
    } else {
      m.started_at = format_time_ns(w->start);
      m.ended_at = format_time_ns(w->end);
      std::size_t tf_edges = 0;
      std::set<std::string> children;
      for (const auto& t : s.tf) {
        tf_edges += t.transforms.size();
        for (const auto& e : t.transforms) children.insert(e.child_frame_id);
      }
      std::size_t baseline_edges = 0;
      std::set<std::string> parents;
      for (const auto& t : s.tf_static) {
        // Static transforms received after the window opened do not count as baseline, since they
        // were not yet known when the first frame came in.
        if (t.time_ns > w->start) continue;
        baseline_edges += t.transforms.size();
        for (const auto& e : t.transforms) parents.insert(e.parent_frame_id);
      }
      // Each frame that /tf moves must also be the parent of some edge in the baseline. If /tf
      // holds base to palm and the baseline has only wrist to thumb, then palm is reported as
      // missing.
      std::vector<std::string> missing;
      for (const auto& c : children) {
        if (!parents.count(c)) missing.push_back(c);
      }
      // Every check runs, so a step can collect several warnings. The file stays in place, and the
      // manifest marks the step as incomplete.
      auto check = [&](bool failed, std::string text) {
        if (!failed) return;
        warnings_->push(text);
        m.complete = false;
      };
      check(s.tf.empty(), fmt::format("calibration step {} has no /tf messages in its effective frame window", s.pose_name));
      check(tf_edges == 0, fmt::format("calibration step {} has no transform edges in its /tf messages", s.pose_name));
      check(s.tf_static.empty(), fmt::format("calibration step {} has no /tf_static baseline", s.pose_name));
      check(baseline_edges == 0,
            fmt::format("calibration step {} has no transform edges in its /tf_static baseline", s.pose_name));
      check(!missing.empty(), fmt::format("calibration step {} is missing /tf_static edges rooted at: {}", s.pose_name,
                                          fmt::join(missing, ", ")));
    }
    upsert_step_manifest(*manifest_, std::move(m));
    CalibrationManifest copy;
    {
      // The warning list's own lock is taken inside this one. Keep that order and never lock the
      // manifest while holding the other, or the two threads could block each other. The disk
      // write uses the copy after the lock is released, so the feeding side does not wait for it.
      std::lock_guard lk(manifest_->mu);
      manifest_->manifest.warnings = warnings_->snapshot();
      manifest_->manifest.full_recording.complete = !warnings_->degraded();
      copy = manifest_->manifest;
    }
    if (auto r = write_manifest_atomic(run_, copy); !r) {
      warnings_->push(fmt::format("failed to publish calibration manifest after step: {}", r.error().to_string()));
    }
  }

  // Empties the frame queue, closes full.mcap, publishes the final manifest and answers the
  // waiting finish call, in that order. When the reply arrives, the attempt to write the manifest
  // is already over.
  void finalize(FinalizeCommand cmd) {
    bool progressed = false;
    // The drain stops as soon as the queue looks empty, and the length test starts it again if
    // more frames came in meanwhile. finish has already ended the forwarders by this time.
    while (drain_frames(std::numeric_limits<std::size_t>::max(), progressed) && a_.frames.len() > 0) {
    }
    // This error is the answer if there is no open full.mcap; otherwise the result of finishing
    // the file replaces it.
    FinalizeReply result = make_err(protocol_error("full.mcap was not created"));
    if (full_) {
      if (auto r = full_->metadata("calibration_recording_final", {{"finalized_at", format_time_ns(now_unix_ns())}}); !r) {
        warnings_->degrade(fmt::format("failed to write full.mcap final metadata: {}", r.error().to_string()));
      }
      result = full_->finish();
      if (!result) warnings_->degrade(fmt::format("failed to finalize full.mcap: {}", result.error().to_string()));
      full_.reset();
    }
    // Taken after the file is closed, so failures while finishing it appear in the manifest too.
    const auto warnings = warnings_->snapshot();
    CalibrationManifest copy;
    {
      std::lock_guard lk(manifest_->mu);
      auto& m = manifest_->manifest;
      bool all_complete = true;
      for (const auto& s : m.steps) all_complete = all_complete && s.complete;
      m.status = cmd.status;
      // Success is kept only without any warning and with all steps complete. A single warning,
      // even from an early step, lowers it to Partial; other requested statuses are stored as they
      // are.
      if (cmd.status == CalibrationRunStatus::Success && (!warnings.empty() || !all_complete)) {
        m.status = CalibrationRunStatus::Partial;
      }
      m.ended_at = format_time_ns(now_unix_ns());
      m.full_recording.complete = !warnings_->degraded();
      m.warnings = warnings;
      m.calibration_output.reset();
      // The output entry exists only when a hash was supplied, so its presence shows that a result
      // was produced.
      if (cmd.urdf_sha256) m.calibration_output = records::calibration::CalibrationOutputManifest{*cmd.urdf_sha256};
      copy = m;
    }
    if (auto r = write_manifest_atomic(run_, copy); !r) {
      warnings_->push(fmt::format("failed to publish final calibration manifest: {}", r.error().to_string()));
    }
    (void)cmd.reply.send(std::move(result));
  }

  PrepareArgs a_;
  // Empty until prepare has created the directory, and checked by the cleanup for that reason.
  fs::path run_;
  std::string emf_topic_;
  std::shared_ptr<SharedManifest> manifest_;
  std::shared_ptr<RecordingWarnings> warnings_;
  std::unique_ptr<RecordingMcapWriter> full_;
  // True once any version of manifest.json was written; fail_preparation uses it to decide whether
  // the directory is worth keeping.
  bool manifest_written_ = false;
};

// ---- the feeding side ----

tovi_core::rt::Task<void> run_transform_forwarder(std::string topic, int channel, TransformSubscription sub,
                                                  tovi_core::rt::CancellationToken token,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                  std::shared_ptr<TransformBuffers> buffers,
                                                  mpsc::Sender<FrameQueueMessage> frames,
                                                  std::shared_ptr<RecordingWarnings> warnings) {
  for (;;) {
    if (token.is_cancelled()) co_return;
    // Waits for cancellation or the next message, whichever comes first; index 0 is the
    // cancellation. Parameters are taken by value because the task outlives the call that spawned
    // it.
    auto r = co_await tovi_core::rt::select(token.cancelled(), sub.recv());
    if (r.index() == 0) co_return;
    auto msg = std::move(std::get<1>(r));
    if (!msg) {
      warnings->degrade(fmt::format("/{} capture stopped: {}", topic, msg.error().to_string()));
      co_return;
    }
    TransformSample sample;
    // The stamp is the local receive time, from the same clock as record_emf_frame, so that
    // transforms and frames can be compared when a step's window is cut out.
    sample.time_ns = now_unix_ns();
    try {
      sample.json = tovi_core::codec::to_json(*msg);
    } catch (const std::exception& e) {
      warnings->degrade(fmt::format("failed to encode /{}: {}", topic, e.what()));
      continue;
    }
    sample.transforms = msg->transforms;
    // Counts messages that were received and encoded, even if the queue then refuses them. finish
    // reads it to tell whether a topic delivered anything.
    counter->fetch_add(1);
    {
      std::lock_guard lk(buffers->mu);
      (channel == 0 ? buffers->tf : buffers->tf_static).push_back(sample);
    }
    auto sent = frames.try_send(TransformMessage{std::move(sample), channel});
    // A full queue loses this message for full.mcap only: the buffers above already hold a copy
    // for the step files, so forwarding goes on. A closed queue means the worker is gone, and the
    // task ends.
    if (!sent) {
      if (sent.error().kind == mpsc::TrySendError<FrameQueueMessage>::Kind::Full) {
        warnings->warn_once(warnings->frame_queue_full_warned,
                            "calibration recording frame queue is full; full.mcap is incomplete");
      } else {
        warnings->warn_once(warnings->writer_unavailable_warned,
                            "calibration recording writer is unavailable; full.mcap is incomplete");
        co_return;
      }
    }
  }
}

// Folds a /tf_static sample into the baseline (the latest transform per edge).
void fold_into_baseline(TransformBuffers& b, const TransformSample& s) {
  // The key is the parent and child pair, so a later sample overwrites just the edges it contains
  // and leaves the others. Samples must be folded in the order they arrived.
  for (const auto& t : s.transforms) b.baseline[{t.parent_frame_id, t.child_frame_id}] = {t, s.time_ns};
}

}  // namespace

// Turns a pose name into a part of a file name. Other characters become underscores, then dots and
// after them underscores are stripped from both ends: "..a b!" becomes "..a_b_", then "a_b_", then
// "a_b".
std::string sanitize_pose_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // The ASCII test comes first so that isalnum cannot accept bytes by locale. A character of two
    // UTF-8 bytes therefore turns into two underscores.
    const bool keep = (u < 0x80 && std::isalnum(u)) || c == '-' || c == '.' || c == '_';
    out.push_back(keep ? c : '_');
  }
  auto strip = [&](char ch) {
    const auto b = out.find_first_not_of(ch);
    if (b == std::string::npos) {
      out.clear();
      return;
    }
    out = out.substr(b, out.find_last_not_of(ch) - b + 1);
  };
  strip('.');
  strip('_');
  // Stripping the underscores can expose dots again: "_.._" ends up as "..", which would name the
  // parent directory. That case and an empty result become "pose".
  if (out.empty() || out == "..") return "pose";
  return out;
}

// Index 7 with "pinch_index" gives "steps/007-pinch_index.mcap". Three digits are a minimum, so
// 1000 is written in full. The path is relative to the run directory and uses forward slashes.
std::string step_file_name(std::uint64_t index, std::string_view pose_name) {
  return fmt::format("steps/{:03}-{}.mcap", index, sanitize_pose_name(pose_name));
}

std::uint64_t now_unix_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, because the negative count would become a huge unsigned
  // number.
  if (d.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<std::uint64_t>(ns);
}

std::string format_time_ns(std::uint64_t ns) { return format_utc(ns, "%Y-%m-%dT%H:%M:%S", "Z"); }

std::string_view calibration_device_type_name(std::uint8_t type) {
  switch (type) {
    case 1: return "tovi_glove";
    case 2: return "tovi_hand_2";
    case 3: return "tovi_hand";
    default: return "unknown";
  }
}

void RecordingWarnings::push(const std::string& text) {
  std::lock_guard lk(mu_);
  // The same text is stored once, so a fault that repeats with identical wording does not flood
  // the manifest.
  if (std::find(list_.begin(), list_.end(), text) == list_.end()) list_.push_back(text);
}
// Beyond listing the warning, this marks full.mcap as incomplete for the rest of the run; nothing
// here clears the flag again.
void RecordingWarnings::degrade(const std::string& text) {
  degraded_.store(true, std::memory_order_relaxed);
  push(text);
}
void RecordingWarnings::warn_once(std::atomic<bool>& flag, const std::string& text) {
  // exchange returns the previous value, so of several threads hitting the same problem just the
  // first one reports it.
  if (flag.exchange(true)) return;
  degrade(text);
}
std::vector<std::string> RecordingWarnings::snapshot() const {
  std::lock_guard lk(mu_);
  return list_;
}

CalibrationRecording::CalibrationRecording(mpsc::Sender<FrameQueueMessage> frames, mpsc::Sender<RecorderCommand> control,
                                           std::shared_ptr<FrameReceiveIndex> index,
                                           std::shared_ptr<SharedManifest> manifest,
                                           std::shared_ptr<RecordingWarnings> warnings,
                                           std::optional<TransformSubscription> tf,
                                           std::optional<TransformSubscription> tf_static,
                                           tovi_core::rt::CancellationToken forwarders, RecordingSettings settings)
    : frames_(std::move(frames)),
      control_(std::move(control)),
      index_(std::move(index)),
      manifest_(std::move(manifest)),
      warnings_(std::move(warnings)),
      subs_{std::move(tf), std::move(tf_static)},
      forwarders_token_(std::move(forwarders)),
      settings_(settings) {}

// Signals the forwarders to stop but cannot wait for them here. They hold their own copies of the
// queue sender and shared objects, so they can wind down after this object is gone.
CalibrationRecording::~CalibrationRecording() { forwarders_token_.cancel(); }

void CalibrationRecording::spawn_transform_forwarders() {
  // Must run inside the runtime, since the tasks are spawned on its current handle.
  // start_calibration_recording does not call this, so no transforms are captured until it is
  // called.
  auto handle = tovi_core::rt::Handle::current();
  for (int ch = 0; ch < 2; ++ch) {
    if (!subs_[ch]) continue;
    forwarders_.push_back(handle.spawn(run_transform_forwarder(ch == 0 ? "tf" : "tf_static", ch, std::move(*subs_[ch]),
                                                               forwarders_token_, counters_[ch], buffers_, frames_,
                                                               warnings_)));
    // Clearing the moved-from subscription makes a second call do nothing for this channel.
    subs_[ch].reset();
  }
}

void CalibrationRecording::record_emf_frame(const EmfPoseArray& frame) {
  const std::uint64_t t = now_unix_ns();
  {
    std::lock_guard lk(index_->mu);
    // The time is stored before the frame is queued and without regard to the outcome. A frame
    // dropped from full.mcap thus still has its receive time when a step uses it. The same value
    // goes into the message, so both files agree.
    index_->times[{frame.header.seq, frame.header.timestamp_us}] = t;
  }
  // Never waits: when the queue is full the frame is left out of full.mcap and the calibration
  // goes on undisturbed.
  auto sent = frames_.try_send(EmfFrameMessage{frame, t});
  if (sent) return;
  if (sent.error().kind == mpsc::TrySendError<FrameQueueMessage>::Kind::Full) {
    warnings_->warn_once(warnings_->frame_queue_full_warned,
                         "calibration recording frame queue is full; full.mcap is incomplete");
  } else {
    warnings_->warn_once(warnings_->writer_unavailable_warned,
                         "calibration recording writer is unavailable; full.mcap is incomplete");
  }
}

// Cuts the transforms that belong to a step out of the shared buffers and queues them together
// with its frames. What lies up to the end of the window is consumed, so steps should be queued in
// the order of their time.
void CalibrationRecording::queue_calibration_step(std::uint64_t index, std::string_view pose_name,
                                                  const std::vector<EmfPoseArray>& frames, std::uint32_t attempts,
                                                  std::uint64_t discarded) {
  StepRecord step;
  step.pose_name = std::string(pose_name);
  step.file = step_file_name(index, pose_name);
  step.frames = frames;
  step.index = index;
  step.discarded = discarded;
  step.attempts = attempts;
  std::uint64_t start = 0, end = 0;
  bool found = false;
  {
    std::lock_guard lk(index_->mu);
    for (const auto& f : frames) {
      auto it = index_->times.find({f.header.seq, f.header.timestamp_us});
      // Frames without a known receive time do not shape the window. If none has one, start and
      // end both become the current time.
      if (it == index_->times.end()) continue;
      start = found ? std::min(start, it->second) : it->second;
      end = found ? std::max(end, it->second) : it->second;
      found = true;
    }
  }
  if (!found) start = end = now_unix_ns();
  {
    std::lock_guard lk(buffers_->mu);
    auto& b = *buffers_;
    for (const auto& s : b.tf) {
      if (s.time_ns >= start && s.time_ns <= end) step.tf.push_back(s);
    }
    // Erases everything up to the window's end, including samples from before it. With a window of
    // 100 to 200 and samples at 90, 150 and 210, the step gets 150, the buffer keeps 210, and 90
    // is dropped.
    auto tf_end = std::find_if(b.tf.begin(), b.tf.end(), [&](const TransformSample& s) { return s.time_ns > end; });
    b.tf.erase(b.tf.begin(), tf_end);
    auto it = b.tf_static.begin();
    // Static transforms received up to the start are merged into the baseline, which carries over
    // from step to step because they are often sent just once.
    for (; it != b.tf_static.end() && it->time_ns <= start; ++it) fold_into_baseline(b, *it);
    b.tf_static.erase(b.tf_static.begin(), it);
    bool baseline_ok = true;
    if (!b.baseline.empty()) {
      FrameTransforms all;
      std::uint64_t latest = 0;
      for (const auto& [key, entry] : b.baseline) {
        all.transforms.push_back(entry.first);
        latest = std::max(latest, entry.second);
      }
      try {
        // The whole baseline becomes one static sample stamped with its newest entry. That stamp
        // is not later than the start, as write_step requires when it counts baseline edges.
        step.tf_static.push_back({tovi_core::codec::to_json(all), all.transforms, latest});
      } catch (const std::exception& e) {
        warnings_->push(fmt::format("failed to build calibration step {} transform baseline: {}", pose_name, e.what()));
        // Without a baseline the step's transforms could not be interpreted, so both lists are
        // emptied. The frames are still queued, and write_step then marks the step incomplete.
        step.tf.clear();
        step.tf_static.clear();
        baseline_ok = false;
      }
    }
    if (baseline_ok) {
      for (const auto& s : b.tf_static) {
        if (s.time_ns > start && s.time_ns <= end) step.tf_static.push_back(s);
      }
      // Static updates inside the window go into this step as separate samples above and are
      // folded only now, so they become baseline for the next step and not for this one.
      auto st = b.tf_static.begin();
      for (; st != b.tf_static.end() && st->time_ns <= end; ++st) fold_into_baseline(b, *st);
      b.tf_static.erase(b.tf_static.begin(), st);
    }
  }
  // Built before the step is moved into the queue, because its name and file would be gone
  // afterwards. It is used only if the queue refuses the step.
  StepManifest refused{index, step.pose_name, format_time_ns(start), format_time_ns(end), step.file, attempts, discarded,
                       frames.size(), false};
  auto sent = control_.try_send(std::move(step));
  if (sent) return;
  const bool full = sent.error().kind == mpsc::TrySendError<RecorderCommand>::Kind::Full;
  warnings_->push(fmt::format("failed to queue calibration step {}: {}", pose_name,
                              full ? "calibration recording control queue is full"
                                   : "calibration recording writer is unavailable"));
  // Records the refused step as incomplete in memory. It reaches the disk with the next manifest
  // the worker writes.
  upsert_step_manifest(*manifest_, std::move(refused));
}

// Stops the producers, asks the worker to close the files and waits for its answer up to a limit.
// Failures end up in the warning list and are not returned.
tovi_core::rt::Task<void> CalibrationRecording::finish(CalibrationRunStatus status, std::optional<std::string> urdf_sha256) {
  forwarders_token_.cancel();
  // Waiting for the forwarders makes sure they add no more messages and that the counters read
  // below are final.
  for (auto& h : forwarders_) (void)co_await h;
  forwarders_.clear();
  // These warnings are added before the finalize command is sent, so the final manifest contains
  // them and a run without transforms cannot end as Success.
  if (counters_[0]->load() == 0) warnings_->degrade("no /tf messages were captured during calibration");
  if (counters_[1]->load() == 0) warnings_->degrade("no /tf_static snapshot was captured during calibration");
  auto [reply_tx, reply_rx] = mpsc::unbounded_channel<FinalizeReply>();
  auto fail = [&](const CalibrationRecordingError& e) {
    warnings_->degrade(fmt::format("failed to finalize full.mcap: {}", e.to_string()));
  };
  // Uses the same queue as the steps, so steps queued earlier are written before the run is
  // finalized.
  auto sent = control_.try_send(FinalizeCommand{status, std::move(urdf_sha256), std::move(reply_tx)});
  if (!sent) {
    const bool full = sent.error().kind == mpsc::TrySendError<RecorderCommand>::Kind::Full;
    fail(protocol_error(full ? "calibration recording control queue is full during finalize"
                             : "calibration writer is unavailable during finalize"));
    co_return;
  }
  const auto deadline = std::chrono::steady_clock::now() + settings_.finalize_timeout;
  for (;;) {
    auto r = reply_rx.try_recv();
    if (r) {
      if (!*r) fail(r->error());
      co_return;
    }
    if (r.error().kind == mpsc::TryRecvError::Kind::Disconnected) {
      fail(protocol_error("calibration recording worker stopped before replying"));
      co_return;
    }
    // Giving up here does not stop the worker, which may still complete the files later; only this
    // side ceases to wait.
    if (std::chrono::steady_clock::now() >= deadline) {
      fail(protocol_error(fmt::format("calibration recording worker timed out after {} ms",
                                      settings_.finalize_timeout.count())));
      co_return;
    }
    co_await tovi_core::rt::sleep(std::chrono::milliseconds(5));
  }
}

// Starts the worker and polls for its handoff every 5 ms, so that cancellation and the deadline
// are noticed without blocking the runtime. It ends with a recording, an error or a cancellation.
tovi_core::rt::Task<RecordingStart> start_calibration_recording(CalibrationRecordingRequest request,
                                                                tovi_core::rt::CancellationToken cancel,
                                                                RecordingSettings settings) {
  auto [frame_tx, frame_rx] = mpsc::channel<FrameQueueMessage>(kFrameQueueCapacity);
  auto [control_tx, control_rx] = mpsc::channel<RecorderCommand>(kControlQueueCapacity);
  auto [handoff_tx, handoff_rx] = mpsc::unbounded_channel<HandoffMessage>();
  auto [ack_tx, ack_rx] = mpsc::unbounded_channel<Ack>();
  auto index = std::make_shared<FrameReceiveIndex>();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // Raised whenever this wait ends without a handoff, the wait being dropped included.
  struct AbandonGuard {
    std::shared_ptr<std::atomic<bool>> flag;
    bool received = false;
    // A destructor does this so that every way out is covered, including the coroutine being
    // destroyed while it is suspended. The worker checks the flag during preparation and then
    // removes its directory.
    ~AbandonGuard() {
      if (!received) flag->store(true, std::memory_order_release);
    }
  } guard{abandoned};
  const auto target = request.target_device;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Starting a thread can throw when the system has no resources left; that becomes an ordinary
  // error for the caller.
  try {
    std::thread([args = PrepareArgs{std::move(request), std::move(handoff_tx), std::move(ack_rx), std::move(frame_rx),
                                    std::move(control_rx), index, abandoned, ended, settings.worker_ends_at_handoff}]() mutable {
      tovi_core::platform::set_current_thread_name("tovi-calibration-prepare");
      // Copied out first because args is moved into the Recorder on the next line. The flag is
      // raised again after run returns, whichever way it ended.
      const auto flag = args.ended;
      Recorder(std::move(args)).run();
      flag->store(true, std::memory_order_release);
    }).detach();
  } catch (const std::exception& e) {
    co_return CalibrationRecordingError{Kind::Io, e.what()};
  }
  const auto deadline = std::chrono::steady_clock::now() + settings.handoff_timeout;
  for (;;) {
    if (cancel.is_cancelled()) co_return RecordingCancelled{};
    auto h = handoff_rx.try_recv();
    if (h) {
      // From now on the acknowledgement decides what the worker does, and the abandoned flag stays
      // down. It is sent for a failed preparation as well, which lets the worker keep the
      // directory with its Partial manifest.
      guard.received = true;
      (void)ack_tx.send(Ack{});
      if (!*h) co_return std::move(h->error());
      // A recorder that has already ended would never write what the run hands it.
      if (ended->load(std::memory_order_acquire)) {
        co_return protocol_error("calibration recording worker stopped during handoff");
      }
      auto& ho = h->value();
      // The child token ends the forwarders when the run is cancelled, while cancelling it from
      // the recording does not cancel the run itself.
      co_return std::make_shared<CalibrationRecording>(std::move(frame_tx), std::move(control_tx), index,
                                                       std::move(ho.manifest), std::move(ho.warnings),
                                                       std::move(ho.tf), std::move(ho.tf_static),
                                                       cancel.child_token(), settings);
    }
    // The worker left without sending a result, so there is no point in waiting for the deadline.
    if (h.error().kind == mpsc::TryRecvError::Kind::Disconnected) {
      co_return protocol_error("calibration recording worker stopped before replying");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return protocol_error(
          fmt::format("calibration recording worker timed out after {} ms", settings.handoff_timeout.count()));
    }
    co_await tovi_core::rt::sleep(std::chrono::milliseconds(5));
  }
}

}  // namespace tovi_sdk::execute::calibrate::recording
