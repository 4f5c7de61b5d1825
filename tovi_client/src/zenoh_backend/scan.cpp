#include "tovi_client/zenoh_backend/scan.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "internal.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/text.hpp"

namespace tovi_client::zenoh_backend {

namespace rt = tovi_core::rt;
using detail::Clock;
using detail::ReplyInbox;

namespace {
constexpr const char* kDiscoveryTarget = "tovi_client::discovery";
constexpr const char* kManagerTarget = "tovi_client::manager";
constexpr auto kLivelinessTimeout = std::chrono::seconds(3);

std::atomic<bool> g_in_flight{false};
std::atomic<std::int64_t> g_wait_ms{8000};

// The serial segments of the tokens that answer, one per token in arrival order (a device and a
// process that shares it each hold one: the segment comes twice); none when the query cannot be
// sent (`failed` logged by the caller).
std::optional<std::vector<std::string>> alive_segments(const zenoh::Session& s, std::string* failed) {
  auto inbox = detail::start_liveliness_get(s, kAllAliveKeys, kLivelinessTimeout);
  if (!inbox) {
    *failed = inbox.error().message;
    return std::nullopt;
  }
  std::vector<std::string> out;
  const auto give_up = Clock::now() + kLivelinessTimeout + std::chrono::seconds(1);
  zenoh::Reply r;
  while ((*inbox)->next(r, nullptr, give_up) == ReplyInbox::Next::Reply) {
    if (!r.ok()) continue;
    auto k = parse_alive_key(r.sample().key);
    if (k && is_literal_segment(*k)) out.push_back(std::move(*k));
  }
  (*inbox)->abandon();
  return out;
}

std::optional<std::string> serial_from_reply(const zenoh::Reply& r) {
  if (!r.ok()) return std::nullopt;
  auto v = tovi_core::codec::json::parse(r.sample().payload_str());
  if (!v || v->type != tovi_core::codec::json::Value::Type::Object) return std::nullopt;
  const auto* sn = v->find("serial_number");
  if (!sn || sn->type != tovi_core::codec::json::Value::Type::String || sn->text.empty()) return std::nullopt;
  return sn->text;
}

template <class T, class Scan>
std::vector<T> guarded(Scan scan, const char* runtime_failure, const char* runtime_target) {
  if (g_in_flight.exchange(true)) {
    TOVI_LOG_WARN(kDiscoveryTarget, "zenoh scan skipped: a previous scan thread is still in flight (possibly wedged)");
    return {};
  }
  auto slot = std::make_shared<std::promise<std::vector<T>>>();
  auto fut = slot->get_future();
  try {
    std::thread([slot, scan, runtime_failure, runtime_target]() mutable {
      std::vector<T> out;
      bool ok = false;
      try {
        // The scan's own runtime: one worker, kept for this one scan.
        std::optional<rt::Runtime> runtime;
        try {
          runtime.emplace(rt::Runtime::multi_thread("tovi-zenoh-scan", 1));
        } catch (const std::exception& e) {
          TOVI_LOG_WARN(runtime_target, fmt::runtime(runtime_failure), e.what());
        }
        if (runtime) {
          auto joined = runtime->spawn_blocking(scan).join_blocking();
          if (!joined) throw std::runtime_error(joined.error().to_string());
          out = std::move(joined).value();
        }
        ok = true;
      } catch (...) {
      }
      g_in_flight.store(false);
      if (ok) slot->set_value(std::move(out));
      // else: the promise goes unset and the waiter sees the thread end without a result
    }).detach();
  } catch (...) {
    g_in_flight.store(false);
    return {};
  }
  const auto wait = std::chrono::milliseconds(g_wait_ms.load());
  if (fut.wait_for(wait) != std::future_status::ready) {
    TOVI_LOG_WARN(kDiscoveryTarget,
                  "zenoh scan hard-timeout after {}; abandoning wedged thread, no zenoh devices this round (bug "
                  "7057673752)",
                  tovi_core::text::debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait)));
    return {};
  }
  try {
    return fut.get();
  } catch (const std::future_error&) {
    TOVI_LOG_WARN(kDiscoveryTarget, "zenoh scan thread ended without a result (panicked?)");
    return {};
  }
}
}  // namespace

void set_guarded_scan_wait(std::chrono::milliseconds wait) { g_wait_ms.store(wait.count()); }

namespace {
// The shared session and the token segments on it; a failure is logged with the scan's own
// texts ("{}" is the error) under its target.
struct Found {
  SessionPtr session;
  std::vector<std::string> segments;
};
std::optional<Found> session_and_segments(const char* target, const char* no_session, const char* no_query) {
  auto s = shared_session();
  if (!s) {
    TOVI_LOG_DEBUG(target, fmt::runtime(no_session), s.error().to_string());
    return std::nullopt;
  }
  std::string failed;
  auto segs = alive_segments(**s, &failed);
  if (!segs) {
    TOVI_LOG_WARN(target, fmt::runtime(no_query), failed);
    return std::nullopt;
  }
  return Found{*s, std::move(*segs)};
}
}  // namespace

std::vector<DiscoveredDevice> scan_zenoh() {
  auto found = session_and_segments(kDiscoveryTarget, "scan_zenoh: zenoh session unavailable: {}",
                                    "scan_zenoh: liveliness get failed: {}");
  if (!found) return {};
  auto* segs = &found->segments;
  std::vector<DiscoveredDevice> out;
  for (auto& k : *segs) out.push_back(discovery::zenoh_device(std::move(k)));
  return out;
}

std::optional<std::string> query_serial_number(const zenoh::Session& session, const std::string& key,
                                               std::chrono::milliseconds wait) {
  zenoh::GetOptions o;
  o.timeout = wait;
  auto inbox = detail::start_get(session, key, o);
  if (!inbox) return std::nullopt;
  zenoh::Reply r;
  const auto next = (*inbox)->next(r, nullptr, Clock::now() + wait);
  (*inbox)->abandon();
  if (next != ReplyInbox::Next::Reply) return std::nullopt;
  return serial_from_reply(r);
}

std::vector<discovery::ScannedDevice> scan_zenoh_devices() {
  auto found = session_and_segments(kManagerTarget, "Zenoh scan session unavailable: {}",
                                    "Zenoh liveliness query failed: {}");
  if (!found) return {};
  const SessionPtr& s = found->session;
  auto* segs = &found->segments;
  // Every device is asked at once; each answer has the same one second.
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  std::vector<std::shared_ptr<ReplyInbox>> asks;
  for (const auto& k : *segs) {
    zenoh::GetOptions o;
    o.timeout = std::chrono::seconds(1);
    auto inbox = detail::start_get(*s, capability_key(k), o);
    asks.push_back(inbox ? std::move(inbox).value() : nullptr);
  }
  std::vector<discovery::ScannedDevice> out;
  for (std::size_t i = 0; i < segs->size(); ++i) {
    const std::string& k = (*segs)[i];
    std::optional<std::string> sn;
    if (asks[i]) {
      zenoh::Reply r;
      if (asks[i]->next(r, nullptr, deadline) == ReplyInbox::Next::Reply) sn = serial_from_reply(r);
      asks[i]->abandon();
    }
    const std::string serial = sn ? *sn : k;
    TOVI_LOG_DEBUG(kManagerTarget, "Zenoh scan: found device {} (key: {})", serial, k);
    discovery::ScannedDevice d;
    d.serial_number = serial;
    d.address = "zenoh://" + k;
    d.handedness = discovery::handedness_from_sn(0, serial);
    d.device_type = 0;
    d.kind = TransportKind::Zenoh;
    out.push_back(std::move(d));
  }
  TOVI_LOG_INFO(kManagerTarget, "Zenoh scan: found {} device(s)", out.size());
  return out;
}

std::vector<DiscoveredDevice> zenoh_leg() {
  return guarded<DiscoveredDevice>([] { return scan_zenoh(); }, "scan_zenoh: failed to build runtime: {}",
                                   kDiscoveryTarget);
}

std::vector<discovery::ScannedDevice> zenoh_scan_guarded() {
  return guarded<discovery::ScannedDevice>([] { return scan_zenoh_devices(); },
                                           "Failed to create runtime for Zenoh scan: {}", kManagerTarget);
}

}  // namespace tovi_client::zenoh_backend
