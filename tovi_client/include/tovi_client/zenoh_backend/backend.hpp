#pragma once
// ZenohBackend: a device reached over Zenoh. Reads, writes, writes with an answer and raw
// publications become queries and puts on "tovi/<serial>/<path>"; subscriptions share one Zenoh
// subscriber per path, whose samples go to every local receiver (at most 4096 samples held per
// receiver). The backend owns its runtime, which runs its exchanges and its automatic time sync.
//
//   auto v = backend.get("imu/data");            // bytes, or Protocol "No reply from Zenoh queryable"
//   auto [id, rx] = backend.subscribe("imu").value();
//   backend.close();                              // for good; later calls are Disconnected
//
// Callable from any thread. Keys that are not literal ('*', '$', '?', '#', empty chunks) are
// refused with InvalidPath before any traffic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>

#include "tovi_client/error.hpp"
#include "tovi_client/records/raw_sample.hpp"
#include "tovi_client/zenoh_backend/proxy.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/runtime.hpp"

namespace tovi_client::zenoh_backend {

inline constexpr std::size_t kSubscriptionCapacity = 4096;
inline constexpr const char* kRuntimeDropped = "ZenohBackend runtime dropped unexpectedly";

class ZenohBackend {
 public:
  // Router role: the automatic time sync starts on the runtime; client-attach: no background task.
  ZenohBackend(ZenohProxy proxy, std::unique_ptr<tovi_core::rt::Runtime> runtime, ZenohRole role);
  ~ZenohBackend();  // as close()
  ZenohBackend(const ZenohBackend&) = delete;
  ZenohBackend& operator=(const ZenohBackend&) = delete;

  ClientResult<void> ensure_connected() const;
  ClientResult<Bytes> get(const std::string& path) const;
  ClientResult<void> set(const std::string& path, std::span<const std::uint8_t> bytes) const;
  ClientResult<Bytes> set_with_reply(const std::string& path, std::span<const std::uint8_t> bytes) const;
  ClientResult<std::pair<std::uint16_t, tovi_core::rt::broadcast::Receiver<RawSample>>> subscribe(
      const std::string& path) const;
  tovi_core::rt::mpsc::Sender<std::uint16_t> stream_sender() const;
  tovi_core::rt::Handle runtime_handle() const;
  // Disconnected for good; the owned session closes within the lease.
  void close();

  bool is_connected() const noexcept { return connected_.load(std::memory_order_seq_cst); }
  const ZenohProxy& proxy() const noexcept { return proxy_; }
  ZenohRole role() const noexcept { return role_; }
  std::shared_ptr<std::atomic<std::int64_t>> time_offset() const noexcept { return time_offset_; }
  // Live subscription entries (one per path with a Zenoh subscriber).
  std::size_t subscription_count() const;

  struct Table;

 private:
  void shut();

  ZenohProxy proxy_;
  std::unique_ptr<tovi_core::rt::Runtime> runtime_;
  ZenohRole role_;
  std::shared_ptr<Table> subs_;
  tovi_core::rt::mpsc::Sender<std::uint16_t> control_tx_;
  mutable tovi_core::rt::mpsc::Receiver<std::uint16_t> control_rx_;
  std::shared_ptr<std::atomic<std::int64_t>> time_offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  tovi_core::rt::JoinHandle<void> time_sync_task_;
  mutable std::atomic<std::uint16_t> next_stream_id_{1};
  std::atomic<bool> connected_{true};
};

// The automatic time sync: one exchange at once (a failure ends the task), then one every 30 s.
tovi_core::rt::Task<void> zenoh_auto_time_sync_task(ZenohProxy proxy, std::shared_ptr<std::atomic<std::int64_t>> offset,
                                                    tovi_core::rt::Handle runtime,
                                                    std::chrono::milliseconds interval = std::chrono::seconds(30));

}  // namespace tovi_client::zenoh_backend
