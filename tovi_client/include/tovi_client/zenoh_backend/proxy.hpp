#pragma once
// Requests on a device's Zenoh keys: the one-answer query with its attempts (1000, 2000, 4000
// and 5000 ms for a new proxy), the many-answer capability query, puts, the time-sync exchange,
// and the rule by which a synchronous caller runs such an exchange on a backend's runtime.
//
//   ZenohProxy p = new_zenoh_proxy(session, "A.B");          // serial segment "A_B"
//   auto v = proxy_query(p, resource_key(p.serial, "imu"), "GET", std::nullopt);
//   auto r = run_on_backend_runtime(rt, [&] { return zenoh_time_sync_exchange(p, offset); }, "...");
//
// Requests block their caller; they never block a worker of the session they use.
// Log target: tovi_client::zenoh::proxy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_client/device/session.hpp"
#include "tovi_client/error.hpp"
#include "tovi_client/message/actor.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_core/result.hpp"
#include "tovi_core/rt/runtime.hpp"

namespace tovi_client::zenoh_backend {

using Bytes = std::vector<std::uint8_t>;

namespace detail {
struct Interrupt;
}

struct ZenohProxy {
  message::RetryPolicy retry_policy = message::RetryPolicy::exponential(1000, 5000);
  std::uint32_t max_retries = 3;
  std::string serial;  // key segment
  SessionPtr session;
  // Library-internal: ends waits early (the connect's deadline, an abandoned connect).
  std::shared_ptr<const detail::Interrupt> interrupt;
};

ZenohProxy new_zenoh_proxy(SessionPtr session, std::string_view serial_number);

// Ends a request whose interrupt hit (the connect turns it into ConnectionTimeout).
inline constexpr std::string_view kInterruptedText = "interrupted";

tovi_core::Result<Bytes, ZenohQueryError> proxy_query(const ZenohProxy& proxy, const std::string& selector,
                                                      std::string_view label, const std::optional<Bytes>& payload);
tovi_core::Result<std::vector<Bytes>, ZenohQueryError> proxy_query_pages(const ZenohProxy& proxy,
                                                                         const std::optional<std::string>& parameters,
                                                                         std::string_view label = "capability reply");
tovi_core::Result<void, ZenohQueryError> put_resource(const ZenohProxy& proxy, std::string_view path,
                                                      std::span<const std::uint8_t> bytes);
// The error reply "Timeout" (exactly those 7 bytes).
bool is_timeout_reply(const zenoh::Reply& reply);
void warn_slow_query_registration(std::string_view label, std::string_view selector,
                                  std::chrono::steady_clock::duration elapsed);
// True when a request was ended by its proxy's interrupt.
bool is_interrupted(const ZenohQueryError& e);

// Clocks of the time-sync exchange (tests inject their own).
struct SyncClocks {
  std::function<std::uint64_t()> wall_us;                        // µs since 1970, 0 before
  std::function<std::chrono::steady_clock::time_point()> mono;
  static SyncClocks system();
};
ClientResult<device::TimeSyncResult> zenoh_time_sync_exchange(const ZenohProxy& proxy,
                                                              const std::shared_ptr<std::atomic<std::int64_t>>& offset,
                                                              const SyncClocks& clocks = SyncClocks::system());

// A synchronous caller's exchange on a backend's runtime. Outside any runtime it runs on the
// caller's thread; inside one it runs on a blocking thread of `rt` while the caller waits; on
// a worker of `rt` itself it runs in place (waiting there for `rt` could deadlock). When `rt`
// drops the exchange unrun, std::logic_error with `failure_text` (an internal failure).
template <class F>
auto run_on_backend_runtime(const tovi_core::rt::Handle& rt, F&& exchange, const char* failure_text)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (!tovi_core::rt::in_runtime() || rt.is_worker_thread()) return exchange();
  auto slot = std::make_shared<std::promise<R>>();
  auto fut = slot->get_future();
  try {
    rt.spawn_blocking([slot, f = std::forward<F>(exchange)]() mutable { slot->set_value(f()); }).detach();
  } catch (...) {
    throw std::logic_error(failure_text);
  }
  slot.reset();
  try {
    return fut.get();
  } catch (const std::future_error&) {
    throw std::logic_error(failure_text);
  }
}

}  // namespace tovi_client::zenoh_backend
