#include <algorithm>
#include <chrono>

#include "tovi_core/log.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_recording/encoder.hpp"
#include "tovi_recording/message_buffers.hpp"

namespace tovi_recording::encoder {

namespace rt = tovi_core::rt;
namespace mcap = tovi_core::mcap;
using tovi_core::make_err;
using tovi_core::Result;

namespace {

using Clock = std::chrono::steady_clock;

// The chunk write in flight has ended: its result taken.
rt::Task<void> settle_chunk(EncoderState& s) {
  if (!s.chunk_in_flight) co_return;
  auto done = co_await *s.chunk_in_flight;
  s.chunk_in_flight.reset();
  if (done.ok()) (void)s.writer.chunk_result(std::move(done).value());
}

// Hands a sealed chunk to the blocking pool once the one in flight is done.
rt::Task<void> offload_chunk(EncoderState& s) {
  if (!s.writer.chunk_waiting()) co_return;
  co_await settle_chunk(s);
  if (s.writer.failed()) co_return;
  s.chunk_in_flight = s.runtime.spawn_blocking(s.writer.chunk_job());
}

// Writes one frame of the current period; false when it was dropped or failed.
bool write_one(EncoderState& s, recorder::RecordingFrame& f, bool during_drain) {
  const std::uint64_t log_time = std::max(s.last_log_time_ns, f.receive_time_ns);
  s.last_log_time_ns = log_time;
  auto r = write_frame(s.writer, f.channel_id, log_time, f.publish_time_ns, f.data);
  message_buffers::give(std::move(f.data));  // its bytes are in the chunk now
  if (!r) {
    stats::note_write_loss(s.stats, f.channel_id);
    // A failed output was logged once where it happened.
    if (!s.writer.failed()) {
      if (during_drain)
        TOVI_LOG_ERROR(kTarget, "MCAP write error during drain: {}", r.error().to_string());
      else
        TOVI_LOG_ERROR(kTarget, "MCAP write error: {}", r.error().to_string());
    }
    return false;
  }
  if (during_drain) {
    stats::track_frame_rate(s.stats, f.channel_id, log_time);
    stats::track_sync_frame(s.stats, f.channel_id, log_time);
    return true;
  }
  if (s.stats.excluded_channels.count(f.channel_id)) return true;
  stats::track_frame_rate(s.stats, f.channel_id, log_time);
  stats::track_sync_frame(s.stats, f.channel_id, log_time);
  bool changed = false;
  try {
    changed = stats::note_channel_frame(s.stats, f.channel_id, log_time);
  } catch (...) {
    TOVI_LOG_ERROR(kTarget, "panic in channel tracker: {}", "opaque failure");
  }
  if (changed) stats::publish_metrics_and_reset(s.stats);
  // Nothing held, nothing to flush: the clock is read only when it can matter.
  if (!s.stats.sync.pending.empty()) stats::flush_stale_sync(s.stats, recorder::now_unix_ns());
  return true;
}

bool current(const EncoderState& s, const recorder::RecordingFrame& f, bool paused) {
  return !paused && f.pause_epoch == s.pause->epoch.load();
}

struct Finished {
  Result<WriterTotals, RecordingError> totals;
  // The error is the output's failure that the recording was told while it ran, or a full disk:
  // it is told as itself (any other finish failure as a finish error around its text).
  bool as_itself = false;
  // A finish that failed on its output: what the file holds and what it lost.
  std::optional<FinishCounts> left;
};

rt::Task<Finished> finish_on_pool(EncoderState& s) {
  co_await settle_chunk(s);
  const bool failed_before = s.writer.failed();
  auto left = std::make_shared<std::optional<FinishCounts>>();
  auto job = s.runtime.spawn_blocking(
      [w = std::move(s.writer), left]() mutable { return finish_writer(std::move(w), left.get()); });
  auto done = co_await job;
  if (!done.ok()) co_return Finished{make_err(RecordingError::mcap_finish(done.error().to_string())), false, {}};
  Finished f{std::move(done).value(), false, {}};
  if (!f.totals) f.left = *left;
  f.as_itself = !f.totals && (failed_before || f.totals.error().kind == RecordingErrorKind::DiskFull);
  co_return f;
}

rt::Task<void> drain_and_finish(EncoderState s,
                                rt::oneshot::Sender<Result<RecordingSummary, RecordingError>> reply,
                                Clock::time_point started_at) {
  const bool paused = s.pause->paused.load(std::memory_order_acquire);
  for (;;) {
    auto f = s.frames.try_recv();
    if (!f.ok()) break;
    if (!current(s, f.value(), paused)) continue;
    write_one(s, f.value(), true);
    co_await offload_chunk(s);
  }
  const double duration_s = stats::elapsed_seconds(Clock::now() - started_at);
  RecordingStats stats = summary_statistics(s, duration_s);
  auto finished = co_await finish_on_pool(s);
  auto& totals = finished.totals;
  Result<RecordingSummary, RecordingError> out = make_err(RecordingError::not_recording());
  if (!totals) {
    // A status watch gets the status of the failure before the failure itself: what the file
    // holds, and what was lost (the frames of the chunks that did not fit too).
    if (finished.left) stats::publish_status(s.stats, paused, started_at, finished.left->in_file, finished.left->torn);
    // A failed output was logged where it happened and is told as itself; other failures as a
    // finish error around their own text.
    if (finished.as_itself) {
      out = make_err(std::move(totals).error());
    } else {
      TOVI_LOG_ERROR(kTarget, "MCAP finish error: {}", totals.error().to_string());
      out = make_err(RecordingError::mcap_finish(totals.error().to_string()));
    }
  } else {
    RecordingSummary sum;
    sum.channels = std::move(totals->channels);
    sum.frames_written = totals->frames_written;
    sum.file_size_bytes = totals->file_size_bytes;
    sum.frames_lost = totals->frames_lost;
    sum.duration_s = duration_s;
    sum.stats = stats;
    out = std::move(sum);
  }
  (void)reply.send(std::move(out));
}

}  // namespace

std::size_t discard_queued_frames(EncoderState& s) {
  std::size_t n = 0;
  while (s.frames.try_recv().ok()) ++n;
  return n;
}

RecordingStats summary_statistics(const EncoderState& s, double duration_s) {
  return stats::summary_statistics(s.stats, duration_s);
}

namespace {

// The status counts the writer's messages (the file's once its output failed) and the frames lost.
void publish_status(EncoderState& s, bool paused, Clock::time_point started_at) {
  stats::publish_status(s.stats, paused, started_at, s.writer.frames_written(), s.writer.frames_torn());
}

// The first failed write, told at once: a status with what the file holds and what was lost, then
// the fault that ends every watch with the error (a status watch gets that status first).
void tell_failure(EncoderState& s, bool paused, Clock::time_point started_at) {
  if (s.failure_told || !s.writer.failed()) return;
  s.failure_told = true;
  publish_status(s, paused, started_at);
  s.fault->raise(s.writer.failure().to_string());
}
constexpr auto kTickInterval = std::chrono::milliseconds(100);
constexpr std::size_t kFrameBatch = 1024;
// While frames come in more often than this, the encoder takes them once per window instead of
// being woken for each one.
constexpr auto kBatchWindow = std::chrono::milliseconds(2);

// Writes the frames queued now, at most kFrameBatch, while no control message waits (a wait would
// serve it first); true when it left frames queued. They are taken kTakeAtOnce at a time under
// one lock of the queue (a producer that finds the lock taken sleeps until it is free, so one
// long hold costs less than many short ones), and a group once taken is written whole.
constexpr std::size_t kTakeAtOnce = kFrameBatch;
// A frame's bytes were written on the producer's core: they are asked for a few frames ahead of
// their copy into the chunk, so that their transfer overlaps the writing of the frames before.
constexpr std::size_t kPrefetchAhead = 4;
constexpr std::size_t kPrefetchBytes = 2048;
void prefetch(const std::vector<std::uint8_t>& data) {
  const std::size_t n = std::min(data.size(), kPrefetchBytes);
  for (std::size_t at = 0; at < n; at += 64) __builtin_prefetch(data.data() + at, 0, 3);
}
rt::Task<bool> write_queued(EncoderState& s, bool paused, std::vector<recorder::RecordingFrame>& group,
                            std::size_t& taken) {
  for (std::size_t n = 0; n < kFrameBatch;) {
    if (s.control.len() != 0) co_return true;
    group.clear();
    const std::size_t got = s.frames.try_recv_many(group, kTakeAtOnce);
    if (got == 0) co_return false;  // empty, or closed: the next wait tells
    n += got;
    taken += got;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i + kPrefetchAhead < group.size()) prefetch(group[i + kPrefetchAhead].data);
      auto& f = group[i];
      if (!current(s, f, paused)) continue;
      write_one(s, f, false);
      co_await offload_chunk(s);
    }
  }
  co_return true;
}

}  // namespace

rt::Task<void> run_encoder(EncoderState s) {
  const auto started_at = Clock::now();
  rt::Interval ticker(kTickInterval, rt::MissedTickBehavior::Skip);
  bool paused_local = false;
  bool frames_closed = false;
  // Batching: frames are taken when a window has passed rather than when each one arrives. It
  // starts when a frame comes within a window of the previous wake-up that found frames, and
  // ends at a window that finds none.
  bool batching = false;
  bool pending = false;  // frames left queued by the last pass: take them without a wait
  Clock::time_point last_taken{};
  bool tick_due = false;
  std::vector<recorder::RecordingFrame> group;
  for (;;) {
    // The process exits: the file is finished as a stop finishes it, with what is queued (the
    // exit waits for it; it sees this at the latest with the next tick).
    if (s.writer.exit_requested()) {
      TOVI_LOG_INFO(kTarget, "finishing the recording at the process's exit");
      auto unread = rt::oneshot::channel<Result<RecordingSummary, RecordingError>>();
      co_await drain_and_finish(std::move(s), std::move(unread.first), started_at);
      co_return;
    }
    std::optional<RecordingControl> ctl;
    bool control_closed = false;
    bool tick = false;
    bool take = false;  // the queue is to be read (a frame is there, or a window passed)
    std::optional<std::optional<recorder::RecordingFrame>> frame;
    if (frames_closed) {
      auto ev = co_await rt::select(s.control.recv(), ticker.tick());
      if (ev.index() == 0) {
        ctl = std::get<0>(std::move(ev));
        control_closed = !ctl;
      } else {
        tick = true;
      }
    } else if (batching && !pending) {
      auto ev = co_await rt::select(s.control.recv(), rt::sleep(kBatchWindow), ticker.tick());
      if (ev.index() == 0) {
        ctl = std::get<0>(std::move(ev));
        control_closed = !ctl;
      } else {
        // Frames queued before the tick come first, as a wait on the queue would give them.
        take = true;
        tick = ev.index() == 2;
      }
    } else {
      auto ev = co_await rt::select(s.control.recv(), s.frames.recv(), ticker.tick());
      if (ev.index() == 0) {
        ctl = std::get<0>(std::move(ev));
        control_closed = !ctl;
      } else if (ev.index() == 1) {
        frame = std::get<1>(std::move(ev));
        take = true;
      } else {
        tick = true;
      }
    }
    if (take) {
      std::size_t taken = 0;
      if (frame) {
        if (!*frame) {
          frames_closed = true;
          batching = pending = false;
          continue;
        }
        ++taken;
        if (current(s, **frame, paused_local)) {
          write_one(s, **frame, false);
          co_await offload_chunk(s);
        }
      }
      pending = co_await write_queued(s, paused_local, group, taken);
      tell_failure(s, paused_local, started_at);
      // A tick waits for the frames queued before it.
      if (tick && pending) tick_due = true;
      tick = !pending && (tick || tick_due);
      if (!pending) {
        const auto now = Clock::now();
        if (taken == 0) {
          batching = false;
        } else {
          if (!batching) batching = now - last_taken <= kBatchWindow;
          last_taken = now;
        }
      }
      if (!tick) continue;
    }
    if (tick) {
      tick_due = false;
      // A chunk that failed on the pool while no frame came is taken back here.
      if (!s.failure_told && s.writer.output_broken()) co_await settle_chunk(s);
      tell_failure(s, paused_local, started_at);
      stats::on_tick(s.stats, paused_local, started_at, s.writer.frames_written(), s.writer.frames_torn());
      continue;
    }
    if (control_closed) {
      auto r = co_await finish_on_pool(s);
      if (!r.totals && !r.as_itself)
        TOVI_LOG_ERROR(kTarget, "MCAP finish on closed control: {}", r.totals.error().to_string());
      co_return;
    }
    switch (ctl->kind) {
      case RecordingControl::Kind::Pause:
        if (!paused_local) {
          paused_local = true;
          s.pause->paused.store(true, std::memory_order_release);
          s.pause->epoch.fetch_add(1);
          discard_queued_frames(s);
          TOVI_LOG_INFO(kTarget, "recording paused");
          publish_status(s, true, started_at);
        }
        if (ctl->ack) (void)ctl->ack->send({});
        break;
      case RecordingControl::Kind::Resume:
        if (paused_local) {
          discard_queued_frames(s);
          s.pause->epoch.fetch_add(1);
          paused_local = false;
          s.pause->paused.store(false, std::memory_order_release);
          TOVI_LOG_INFO(kTarget, "recording resumed");
          publish_status(s, false, started_at);
        }
        if (ctl->ack) (void)ctl->ack->send({});
        break;
      case RecordingControl::Kind::Stop: {
        if (!ctl->done) ctl->done = rt::oneshot::channel<Result<RecordingSummary, RecordingError>>().first;
        co_await drain_and_finish(std::move(s), std::move(*ctl->done), started_at);
        co_return;
      }
    }
  }
}

}  // namespace tovi_recording::encoder
