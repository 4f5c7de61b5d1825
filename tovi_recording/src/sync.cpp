#include <algorithm>
#include <cmath>
#include <limits>

#include "tovi_core/log.hpp"
#include "tovi_recording/sync.hpp"

namespace tovi_recording::sync {

namespace {

std::uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;  // negative or NaN
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

SyncWindow new_sync_window(double tolerance_ms, std::uint64_t num_channels) {
  SyncWindow w;
  w.tolerance_ns = saturating_u64(tolerance_ms * 1'000'000.0);
  w.num_channels = num_channels;
  w.stale_after_ns = w.tolerance_ns > std::numeric_limits<std::uint64_t>::max() / 2
                         ? std::numeric_limits<std::uint64_t>::max()
                         : 2 * w.tolerance_ns;
  return w;
}

std::optional<SyncFrame> sync_push(SyncWindow& w, std::uint16_t slot, std::uint64_t time_ns, Payload payload) {
  if (slot >= w.num_channels) {
    TOVI_LOG_WARN(kTarget, "sync window received out-of-range channel id channel_id={} num_channels={}", slot,
                  w.num_channels);
    return std::nullopt;
  }
  w.pending[slot] = {time_ns, std::move(payload)};
  if (w.pending.size() >= w.num_channels) return sync_flush(w);
  return std::nullopt;
}

std::optional<SyncFrame> sync_flush(SyncWindow& w) {
  if (w.pending.empty()) return std::nullopt;
  std::uint64_t lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
  for (const auto& [_, e] : w.pending) {
    lo = std::min(lo, e.first);
    hi = std::max(hi, e.first);
  }
  SyncFrame f;
  f.slots.resize(w.num_channels);
  for (auto& [slot, e] : w.pending)
    if (slot < w.num_channels) f.slots[slot] = std::move(e.second);
  w.pending.clear();
  f.spread_ns = hi - lo;
  return f;
}

std::optional<SyncFrame> sync_flush_stale(SyncWindow& w, std::uint64_t now_ns) {
  if (w.pending.empty()) return std::nullopt;
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [_, e] : w.pending) oldest = std::min(oldest, e.first);
  if ((now_ns > oldest ? now_ns - oldest : 0) > w.stale_after_ns) return sync_flush(w);
  return std::nullopt;
}

}  // namespace tovi_recording::sync
