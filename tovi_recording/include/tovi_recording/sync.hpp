#pragma once
// The cross-channel sync window: collects the latest frame time of each slot until every slot
// has one (then flushes), or until the oldest pending time is more than twice the tolerance old
// (then flushes what arrived). A flush reports the spread of the times it took. Log target
// "tovi_recording::sync".
//
//   auto w = new_sync_window(100.0, 2);        // stale after 200 ms
//   sync_push(w, 0, t0, {});                   // nothing yet
//   auto f = sync_push(w, 1, t1, {});          // SyncFrame{slots: 2 filled, spread_ns: |t1 - t0|}
//   sync_flush_stale(w, now);                  // a partial frame once the oldest is stale

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi_recording::sync {

inline constexpr std::string_view kTarget = "tovi_recording::sync";

using Payload = std::vector<std::uint8_t>;

struct SyncWindow {
  std::map<std::uint16_t, std::pair<std::uint64_t, Payload>> pending;
  std::uint64_t tolerance_ns = 0;
  std::uint64_t num_channels = 0;
  std::uint64_t stale_after_ns = 0;
};

struct SyncFrame {
  std::vector<std::optional<Payload>> slots;  // num_channels entries, by slot
  std::uint64_t spread_ns = 0;
};

// tolerance_ns = tolerance_ms * 1e6 (saturating), stale after twice that.
SyncWindow new_sync_window(double tolerance_ms, std::uint64_t num_channels);
// A slot outside the window is refused (WARN). A later push for a slot replaces its earlier one.
std::optional<SyncFrame> sync_push(SyncWindow& w, std::uint16_t slot, std::uint64_t time_ns, Payload payload);
std::optional<SyncFrame> sync_flush(SyncWindow& w);
std::optional<SyncFrame> sync_flush_stale(SyncWindow& w, std::uint64_t now_ns);

}  // namespace tovi_recording::sync
