#pragma once
// The recording's MCAP file: opening it, registering channels, the "recording_info" metadata,
// one message per frame, and finishing with the checked totals. Errors are RecordingErrors with
// the texts of the engine; log target "tovi_recording::encoder".
//
//   auto w = create_mcap_writer(path, RecordingCompression::Zstd, 4194304);
//   auto id = register_channel(*w, "S1/imu", "jsonschema", schema_text);   // topic "/S1/imu"
//   flush_writer(*w);                                                      // the opening records reach the file
//   write_frame(*w, *id, log_ns, publish_ns, bytes);                       // sequence = frames so far
//   if (w->chunk_waiting()) w->write_waiting_chunk();                      // on the blocking pool
//   auto totals = finish_writer(std::move(*w));
//
// A failed output stops the writing: one ERROR line, then every write fails with the same error,
// "disk full: {path}" for a full disk (ENOSPC, EDQUOT), "MCAP write error: ..." with the system's
// text otherwise (a file-size limit: "File too large"), and frames_written() is what the file
// holds. The file is closed at once as a valid MCAP file with what fits (see
// tovi_core/mcap/writer.hpp); the finish fails with that error all the same: a recording that
// lost frames on the way to the file never finishes as a success. When not even the summary and
// footer fit, the file is cut back to its last whole chunk (read by a streaming reader, without
// a summary). A RecordingWriter dropped unfinished finishes the file.
//
// One file, one writer: the file is locked (flock; LockFileEx on Windows) from its opening to its
// close, and only truncated once the lock is held. A start onto a file that a running recording
// of this process writes (under any of its names) fails with "already recording", and leaves the
// file as it is; one that another process holds locked with "IO error: output file is locked by
// another process". A start onto a file that the SDK keeps itself fails with "invalid config:
// output file is one the SDK keeps itself (...)" before anything is written: a path that leads
// into the SDK's own folder (users::sdk_data_dir()'s parent, followed through links, existing or
// not), or the SDK log file that this process writes (log::is_open_log_file). At the process's
// orderly exit (main returns, exit) every running recording is told to finish its file
// (exit_requested()): the exit waits kExitFinishWait at most for them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/mcap/writer.hpp"
#include "tovi_core/result.hpp"
#include "tovi_recording/error.hpp"
#include "tovi_recording/recorder.hpp"
#include "tovi_recording/status.hpp"

namespace tovi_recording::encoder {

inline constexpr std::string_view kTarget = "tovi_recording::encoder";
inline constexpr std::string_view kFallbackSchema = R"({"type":"object"})";

// The text of the refusal of a file that another process holds locked (in "IO error: {}").
inline constexpr std::string_view kOutputLocked = "output file is locked by another process";
// How long an exiting process waits for its running recordings to finish their files.
inline constexpr std::chrono::milliseconds kExitFinishWait{1000};

// A running recording's hold on its output file (mcap_file.cpp): the file is in the process's
// table of files that recordings write from its opening until the hold is released, once the file
// is closed.
class OutputClaim;

// What a finish that failed on its output left: the messages the file holds, and those written
// that it does not (they were in chunks that did not fit).
struct FinishCounts {
  std::uint64_t in_file = 0;
  std::uint64_t torn = 0;
};

struct WriterTotals {
  std::vector<ChannelSummary> channels;  // ascending by channel id
  std::uint64_t frames_written = 0;
  std::uint64_t file_size_bytes = 0;
  std::uint64_t frames_lost = 0;  // handed to write_frame but failed (a message the writer refused)
};

class RecordingWriter {
 public:
  const std::filesystem::path& path() const { return path_; }
  // Messages written so far: in the file or in a chunk on its way there, one more with every
  // write; after a failed output, what the file holds (frames_torn() the rest).
  std::uint64_t frames_written() const { return frames_written_; }
  // The output failed and that was taken here; failure() is the error every write gives since.
  bool failed() const { return failure_.has_value(); }
  const RecordingError& failure() const { return *failure_; }
  // Frames the failure tore off: kept by the writer, never in the file.
  std::uint64_t frames_torn() const { return torn_; }
  // The output failed, maybe on another thread, and that is not yet taken here (failed()).
  bool output_broken() const { return writer_ && writer_->failed(); }

  // The process is exiting: the file is to be finished now (the exit waits for its claim).
  bool exit_requested() const;

  // A sealed chunk waits for write_waiting_chunk.
  bool chunk_waiting() const { return writer_ && writer_->chunk_waiting(); }
  tovi_core::Result<void, RecordingError> write_waiting_chunk();

  // The same in two halves, for a chunk written on another thread while frames go on (one at a
  // time): the job (run anywhere; it keeps the file alive) and its result, taken back here.
  struct ChunkJob {
    std::shared_ptr<tovi_core::mcap::Writer> writer;
    tovi_core::Result<void, tovi_core::mcap::Error> operator()() const { return writer->write_waiting_chunk(); }
  };
  ChunkJob chunk_job() const { return ChunkJob{writer_}; }
  tovi_core::Result<void, RecordingError> chunk_result(tovi_core::Result<void, tovi_core::mcap::Error> r);

 private:
  friend tovi_core::Result<RecordingWriter, RecordingError> create_mcap_writer(const std::filesystem::path&,
                                                                               recorder::RecordingCompression,
                                                                               std::uint64_t);
  friend tovi_core::Result<std::uint16_t, RecordingError> register_channel(RecordingWriter&, std::string_view,
                                                                           std::string_view, std::string_view);
  friend tovi_core::Result<void, RecordingError> write_metadata(RecordingWriter&, std::string_view,
                                                                const std::map<std::string, std::string>&);
  friend tovi_core::Result<void, RecordingError> write_frame(RecordingWriter&, std::uint16_t, std::uint64_t,
                                                             std::uint64_t, std::span<const std::uint8_t>);
  friend tovi_core::Result<WriterTotals, RecordingError> finish_writer(RecordingWriter&&, std::optional<FinishCounts>*);
  friend tovi_core::Result<void, RecordingError> flush_writer(RecordingWriter&);

  // Maps a writer error; a failed output is logged once and kept (`what` names the failed step).
  RecordingError write_failure(const tovi_core::mcap::Error& e, const std::string& what);

  // Released after the writer (declared before it): once the file is closed.
  std::shared_ptr<OutputClaim> claim_;
  // Shared with a chunk write in flight, which keeps the writer alive until it is done.
  std::shared_ptr<tovi_core::mcap::Writer> writer_;
  std::filesystem::path path_;
  // The file's descriptor, owned by the writer's output: the file's size at the finish is taken
  // from it (the path may name another file by then).
  int fd_ = -1;
  std::uint64_t frames_written_ = 0;
  std::uint64_t frames_offered_ = 0;  // write_frame calls
  std::uint64_t torn_ = 0;
  std::optional<RecordingError> failure_;  // the output's failure
};

tovi_core::Result<RecordingWriter, RecordingError> create_mcap_writer(const std::filesystem::path& path,
                                                                      recorder::RecordingCompression compression,
                                                                      std::uint64_t chunk_size);
tovi_core::Result<std::uint16_t, RecordingError> register_channel(RecordingWriter& w, std::string_view topic,
                                                                  std::string_view schema_encoding,
                                                                  std::string_view schema_data);
tovi_core::Result<void, RecordingError> write_metadata(RecordingWriter& w, std::string_view name,
                                                       const std::map<std::string, std::string>& entries);
tovi_core::Result<void, RecordingError> write_frame(RecordingWriter& w, std::uint16_t channel_id,
                                                    std::uint64_t log_time_ns, std::uint64_t publish_time_ns,
                                                    std::span<const std::uint8_t> data);
// Sends the records written so far to the file (the start's, so that a file cut later, by a
// kill, holds them); a failure is the output's.
tovi_core::Result<void, RecordingError> flush_writer(RecordingWriter& w);
// Consumes the writer whatever the outcome; the file is complete unless not even its summary fit.
// A failed output fails it with that failure (the file closed whole with what it holds); then
// `failed`, when given, is set to what the file holds and what it lost.
tovi_core::Result<WriterTotals, RecordingError> finish_writer(RecordingWriter&& w,
                                                           std::optional<FinishCounts>* failed = nullptr);

// The error's message, then ": " and each underlying cause in turn.
std::string mcap_error_text(const tovi_core::mcap::Error& e);

}  // namespace tovi_recording::encoder

// ---- The encoder task ----

#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/oneshot.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_recording/stats.hpp"

namespace tovi_recording::encoder {

// A request to the encoder, with its one-shot reply.
struct RecordingControl {
  enum class Kind : std::uint8_t { Pause, Resume, Stop };
  Kind kind = Kind::Stop;
  std::optional<tovi_core::rt::oneshot::Sender<tovi_core::Result<void, RecordingError>>> ack;      // Pause, Resume
  std::optional<tovi_core::rt::oneshot::Sender<tovi_core::Result<RecordingSummary, RecordingError>>> done;  // Stop
};
inline constexpr std::size_t kControlCapacity = 8;

struct EncoderState {
  RecordingWriter writer;
  recorder::FrameReceiver frames;
  tovi_core::rt::mpsc::Receiver<RecordingControl> control;
  std::shared_ptr<recorder::PauseState> pause;
  std::uint64_t last_log_time_ns = 0;
  // Windows, liveness, sync, and what is published from them (the watch and alert senders).
  stats::Statistics stats;
  // Chunk compression and writes run on this runtime's blocking pool, one chunk in flight.
  tovi_core::rt::Handle runtime;
  std::optional<tovi_core::rt::JoinHandle<tovi_core::Result<void, tovi_core::mcap::Error>>> chunk_in_flight;
  // Where the first write failure is told at once (the watches end with it).
  std::shared_ptr<RecordingFault> fault = std::make_shared<RecordingFault>();
  bool failure_told = false;
};

// The task body: writes the frames of the current pause period with non-decreasing log times,
// serves Pause, Resume and Stop, and ends with Stop (drain, finish, summary) or when the control
// queue closes (finish only).
tovi_core::rt::Task<void> run_encoder(EncoderState state);

// Drops what the frame queue holds, without waiting; returns how many.
std::size_t discard_queued_frames(EncoderState& state);

// The summary's statistics (see stats.hpp).
RecordingStats summary_statistics(const EncoderState& state, double duration_s);

}  // namespace tovi_recording::encoder
