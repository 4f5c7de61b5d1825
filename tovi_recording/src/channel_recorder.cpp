#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_recording/recorder.hpp"

namespace tovi_recording::recorder {

namespace rt = tovi_core::rt;

std::uint64_t now_unix_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

namespace {

// Frames built from messages at hand are held back and offered together, under one lock of the
// queue, once this many are held or before the recorder waits.
constexpr std::size_t kOfferBatch = 32;

// Offers the held frames in order; those the queue has no room for are lost as single offers
// would lose them (one WARN record each, counted in `loss`). False when the queue is closed.
bool offer_held(FrameSender& frames, std::vector<RecordingFrame>& held, std::uint16_t channel_id,
                ChannelLoss* loss) {
  if (held.empty()) return true;
  const auto r = frames.try_send_many(held);
  if (r.closed) {
    held.clear();
    TOVI_LOG_DEBUG(kTarget, "Frame channel closed, stopping channel recorder channel_id={}", channel_id);
    return false;
  }
  for (std::size_t i = r.sent; i < held.size(); ++i) {
    TOVI_LOG_WARN(kTarget, "FrameBuffer full, frame dropped channel_id={}", channel_id);
  }
  if (loss != nullptr && r.sent < held.size()) loss->frames.fetch_add(held.size() - r.sent, std::memory_order_relaxed);
  held.clear();
  return true;
}

}  // namespace

rt::Task<tovi_core::Result<void, RecordingError>> run_channel_recorder(std::unique_ptr<RecordingSource> source,
                                                                       FrameSender frames,
                                                                       std::shared_ptr<PauseState> pause,
                                                                       rt::CancellationToken cancel,
                                                                       std::uint64_t initial_epoch,
                                                                       std::uint16_t channel_id,
                                                                       std::shared_ptr<ChannelLoss> loss) {
  std::uint64_t last_epoch = initial_epoch;
  std::uint32_t consecutive_errors = 0;
  std::vector<RecordingFrame> held;
  held.reserve(kOfferBatch);
  bool closed = false;
  for (;;) {
    if (cancel.is_cancelled()) break;
    const std::uint64_t epoch = pause->epoch.load();
    if (epoch != last_epoch) {
      held.clear();  // frames of the period that ended are never written
      source->drain();
      last_epoch = epoch;
    }
    // An item at hand is taken without starting a wait (cancellation is looked at first, as the
    // wait would).
    std::optional<RecvOutcome> ready = cancel.is_cancelled() ? std::nullopt : source->try_recv();
    if (!ready) {
      if (!offer_held(frames, held, channel_id, loss.get())) {
        closed = true;
        break;
      }
      auto event = co_await rt::select(cancel.cancelled(), source->recv());
      if (event.index() == 0) {
        TOVI_LOG_DEBUG(kTarget, "Stop requested, canceling channel recorder channel_id={}", channel_id);
        break;
      }
      ready.emplace(std::get<1>(std::move(event)));
    }
    RecvOutcome out = std::move(*ready);
    // Messages the source skipped before this item count unless a pause or resume came since the
    // period began (they belong to a period whose frames are never written).
    if (const std::uint64_t skipped = source->take_lost(); skipped != 0 && loss != nullptr &&
                                                           pause->epoch.load() == epoch &&
                                                           !pause->paused.load(std::memory_order_acquire))
      loss->frames.fetch_add(skipped, std::memory_order_relaxed);
    if (out.kind != RecvOutcome::Kind::Message && !offer_held(frames, held, channel_id, loss.get())) {
      closed = true;
      break;
    }
    if (out.kind == RecvOutcome::Kind::End) break;
    if (out.kind == RecvOutcome::Kind::Failed) {
      ++consecutive_errors;
      const std::string err = out.error ? out.error->to_string() : std::string();
      TOVI_LOG_ERROR(kTarget, "Subscription recv error channel_id={} error={} consecutive_errors={}", channel_id, err,
                     consecutive_errors);
      if (consecutive_errors >= 10) {
        TOVI_LOG_ERROR(kTarget,
                       "Stopping channel recorder after too many consecutive recv errors channel_id={} error={} "
                       "consecutive_errors={}",
                       channel_id, err, consecutive_errors);
        co_return tovi_core::make_err(RecordingError::channel_recorder(fmt::format(
            "channel {} exceeded recv error threshold after {} consecutive failures: {}", channel_id,
            consecutive_errors, err)));
      }
      continue;
    }
    consecutive_errors = 0;
    if (pause->epoch.load() != epoch || pause->paused.load(std::memory_order_acquire)) continue;
    RecordingFrame& f = held.emplace_back();
    f.data = std::move(out.message.json_bytes);
    f.pause_epoch = epoch;
    f.receive_time_ns = now_unix_ns();
    f.publish_time_ns = out.message.source_time_ns.value_or(f.receive_time_ns);
    f.channel_id = channel_id;
    if (held.size() >= kOfferBatch && !offer_held(frames, held, channel_id, loss.get())) {
      closed = true;
      break;
    }
  }
  if (!closed) (void)offer_held(frames, held, channel_id, loss.get());
  // A lag met by a wait that the stop ended.
  if (const std::uint64_t skipped = source->take_lost(); skipped != 0 && loss != nullptr &&
                                                         pause->epoch.load() == last_epoch &&
                                                         !pause->paused.load(std::memory_order_acquire))
    loss->frames.fetch_add(skipped, std::memory_order_relaxed);
  TOVI_LOG_DEBUG(kTarget, "Channel subscription ended channel_id={}", channel_id);
  co_return tovi_core::Result<void, RecordingError>{};
}

}  // namespace tovi_recording::recorder
