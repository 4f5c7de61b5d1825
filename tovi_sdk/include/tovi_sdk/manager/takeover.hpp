#pragma once
// Sharing a device between local processes: the process that reaches a device through another
// process's bridge ranks itself by a "tovi/<key>/@node/<priority>" token, watches the bridge's
// "tovi/<key>/@alive" key, and when the bridge goes away either takes the device over (rank 0
// first, each further rank 2 s later) or follows the bridge that another process started.
//
//   auto p = m.declare_node_token("left", client);     // 1 when no token could be declared in 5 s
//   takeover_wait(rank, offset_ms, jitter_ms);          // rank x 2000 + offset + jitter + 1000 ms
//
// Priorities are unique among the processes that see each other: a process that finds its
// priority held by another one as well withdraws it and picks again after a random pause.
// The queries block their caller (never call them on a Zenoh session's own threads). A
// bridge-down event runs its take-over (or grace check) on a thread of its own, "tovi-takeover".
// Log target: tovi_sdk::manager.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/zenoh_backend/session.hpp"

namespace tovi_sdk::manager {

/// The name of the thread a bridge-down event starts: the take-over, or a disconnect-only
/// watcher's grace check (and the threads these start, which inherit it).
inline constexpr const char* kTakeoverThreadName = "tovi-takeover";

/// Position (from 0) of `own` among `priorities` sorted ascending; 0 when `own` is absent.
std::uint32_t rank_of(std::vector<std::uint32_t> priorities, std::uint32_t own);
/// The wait before a take-over's "@alive" check.
std::chrono::milliseconds takeover_wait(std::uint32_t rank, std::uint64_t offset_ms, std::uint64_t jitter_ms);
/// The wall clock's sub-second nanoseconds modulo 500 (0 before 1970).
std::uint64_t takeover_jitter_ms();
/// Link: heartbeat interval x miss limit of its session; Zenoh: 3000; in-SDK driver: 0.
std::uint64_t takeover_offset_ms(const tovi_client::backend::DeviceClient& client);

/// The priorities of every "@node" token of the device (one entry per token), or none when the
/// query could not be sent. A `cancel` that is set ends the wait with what came so far.
std::optional<std::vector<std::uint32_t>> node_priorities(const tovi_client::zenoh_backend::SessionPtr& session,
                                                          const std::string& key,
                                                          const std::atomic<bool>* cancel = nullptr);
/// True as soon as one process answers for "tovi/<key>/@alive" (within 2 s); false at once when
/// `cancel` is set meanwhile.
bool alive_on(const tovi_client::zenoh_backend::SessionPtr& session, const std::string& key,
              const std::atomic<bool>* cancel = nullptr);

/// A "@node" token held for one device; dropping it withdraws the token.
struct NodeToken {
  std::shared_ptr<void> token;
  std::uint32_t priority = 1;
};
/// Declares a unique priority for the device on `session` (largest seen + 1), within `budget`.
std::optional<NodeToken> claim_node_priority(const tovi_client::zenoh_backend::SessionPtr& session,
                                             const std::string& key, std::chrono::milliseconds budget);

}  // namespace tovi_sdk::manager
