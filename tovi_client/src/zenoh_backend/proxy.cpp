#include "tovi_client/zenoh_backend/proxy.hpp"

#include <fmt/format.h>

#include "internal.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/text.hpp"

namespace tovi_client::zenoh_backend {

using tovi_core::make_err;
using detail::Clock;
using detail::ReplyInbox;

namespace {
constexpr const char* kTarget = "tovi_client::zenoh::proxy";
// A query whose end never comes is given up this long after its own timeout.
constexpr auto kEndGrace = std::chrono::seconds(2);

ZenohQueryError query_error(std::string text) { return {ZenohQueryError::Kind::Query, std::move(text)}; }
ZenohQueryError no_reply() { return {ZenohQueryError::Kind::NoReply, {}}; }
ZenohQueryError interrupted() { return {ZenohQueryError::Kind::Query, std::string(kInterruptedText)}; }

std::string error_text(const zenoh::Reply& r) { return tovi_core::text::from_utf8_lossy(r.error().payload_str()); }

struct Attempt {
  std::shared_ptr<ReplyInbox> inbox;
  Clock::time_point give_up;
};

// Registers one attempt's query, timing the synchronous part.
tovi_core::Result<Attempt, ZenohQueryError> register_attempt(const ZenohProxy& p, const std::string& selector,
                                                            std::string_view label, std::chrono::milliseconds timeout,
                                                            const std::optional<Bytes>& payload) {
  zenoh::GetOptions o;
  o.timeout = timeout;
  o.payload = payload;
  const auto start = Clock::now();
  auto inbox = detail::start_get(*p.session, selector, o);
  warn_slow_query_registration(label, selector, Clock::now() - start);
  if (!inbox) return make_err(query_error(inbox.error().message));
  return Attempt{std::move(inbox).value(), Clock::now() + timeout + kEndGrace};
}

void log_attempt(const ZenohProxy& p, std::string_view label, const std::string& selector, std::uint32_t n) {
  if (n > 0)
    TOVI_LOG_DEBUG(kTarget, "Zenoh {} '{}' attempt {} of {} (previous: no reply)", label, selector, n + 1,
                   p.max_retries + 1);
}
}  // namespace

ZenohProxy new_zenoh_proxy(SessionPtr session, std::string_view serial_number) {
  ZenohProxy p;
  p.serial = sanitize_key_segment(serial_number);
  p.session = std::move(session);
  return p;
}

bool is_timeout_reply(const zenoh::Reply& reply) { return !reply.ok() && reply.error().payload_str() == "Timeout"; }

bool is_interrupted(const ZenohQueryError& e) {
  return e.kind == ZenohQueryError::Kind::Query && e.text == kInterruptedText;
}

void warn_slow_query_registration(std::string_view label, std::string_view selector, Clock::duration elapsed) {
  if (elapsed < std::chrono::milliseconds(100)) return;
  TOVI_LOG_WARN(kTarget, "Zenoh {} '{}' query registration blocked for {} (synchronous section)", label, selector,
                tovi_core::text::debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
}

tovi_core::Result<Bytes, ZenohQueryError> proxy_query(const ZenohProxy& p, const std::string& selector,
                                                      std::string_view label, const std::optional<Bytes>& payload) {
  const detail::Interrupt* in = p.interrupt.get();
  for (std::uint32_t n = 0; n <= p.max_retries; ++n) {
    if (in && in->hit()) return make_err(interrupted());
    log_attempt(p, label, selector, n);
    auto a = register_attempt(p, selector, label, message::retry_delay(p.retry_policy, n), payload);
    if (!a) return make_err(std::move(a).error());
    zenoh::Reply r;
    const auto next = a->inbox->next(r, in, a->give_up);
    a->inbox->abandon();
    if (next == ReplyInbox::Next::Interrupted) {
      if (in && in->hit()) return make_err(interrupted());
      continue;
    }
    if (next == ReplyInbox::Next::Done || is_timeout_reply(r)) continue;
    if (!r.ok()) return make_err(query_error(fmt::format("{} error: {}", label, error_text(r))));
    return std::move(std::get<zenoh::Sample>(r.result).payload);
  }
  return make_err(no_reply());
}

tovi_core::Result<std::vector<Bytes>, ZenohQueryError> proxy_query_pages(const ZenohProxy& p,
                                                                         const std::optional<std::string>& parameters,
                                                                         std::string_view label) {
  const detail::Interrupt* in = p.interrupt.get();
  const std::string key = capability_key(p.serial);
  const std::string selector = parameters ? fmt::format("{}?{}", key, *parameters) : key;
  for (std::uint32_t n = 0; n <= p.max_retries; ++n) {
    if (in && in->hit()) return make_err(interrupted());
    log_attempt(p, label, selector, n);
    auto a = register_attempt(p, selector, label, message::retry_delay(p.retry_policy, n), std::nullopt);
    if (!a) return make_err(std::move(a).error());
    std::vector<Bytes> pages;
    bool retry = false;
    while (true) {
      zenoh::Reply r;
      const auto next = a->inbox->next(r, in, a->give_up);
      if (next == ReplyInbox::Next::Interrupted) {
        a->inbox->abandon();
        if (in && in->hit()) return make_err(interrupted());
        retry = true;
        break;
      }
      if (next == ReplyInbox::Next::Done) break;
      if (r.ok()) {
        pages.push_back(std::move(std::get<zenoh::Sample>(r.result).payload));
        continue;
      }
      a->inbox->abandon();
      if (is_timeout_reply(r)) {
        TOVI_LOG_DEBUG(kTarget, "Zenoh {} '{}' truncated by per-attempt timeout after {} page(s); discarding and retrying",
                       label, selector, pages.size());
        retry = true;
        break;
      }
      return make_err(query_error(fmt::format("{} error: {}", label, error_text(r))));
    }
    if (!retry && !pages.empty()) return pages;
  }
  return make_err(no_reply());
}

tovi_core::Result<void, ZenohQueryError> put_resource(const ZenohProxy& p, std::string_view path,
                                                      std::span<const std::uint8_t> bytes) {
  const std::string key = resource_key(p.serial, path);
  if (auto bad = literal_key_error(key)) return make_err(ZenohQueryError{ZenohQueryError::Kind::Put, *bad});
  auto r = p.session->put(key, zenoh::ByteView(bytes.data(), bytes.size()));
  if (!r) return make_err(ZenohQueryError{ZenohQueryError::Kind::Put, r.error().message});
  return {};
}

// ---- time sync --------------------------------------------------------------------------------

SyncClocks SyncClocks::system() {
  return {[] {
            const auto d = std::chrono::system_clock::now().time_since_epoch();
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
            return us < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(us);
          },
          [] { return Clock::now(); }};
}

namespace {
// The first reply of a query without retries; the session's default query timeout bounds it.
tovi_core::Result<zenoh::Reply, ZenohQueryError> first_reply(const ZenohProxy& p, const std::string& key,
                                                            const Bytes& payload) {
  zenoh::GetOptions o;
  o.payload = payload;
  auto inbox = detail::start_get(*p.session, key, o);
  if (!inbox) return make_err(query_error(inbox.error().message));
  zenoh::Reply r;
  const auto next = (*inbox)->next(r, p.interrupt.get(), Clock::now() + o.timeout + kEndGrace);
  (*inbox)->abandon();
  if (next != ReplyInbox::Next::Reply) return make_err(no_reply());
  return r;
}

std::uint64_t le64(const std::uint8_t* b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}
}  // namespace

ClientResult<device::TimeSyncResult> zenoh_time_sync_exchange(const ZenohProxy& p,
                                                              const std::shared_ptr<std::atomic<std::int64_t>>& offset,
                                                              const SyncClocks& clocks) {
  const std::string key = time_sync_key(p.serial);
  const std::uint64_t t1 = clocks.wall_us();
  const auto start = clocks.mono();
  auto probe = first_reply(p, key, Bytes{'p', 'r', 'o', 'b', 'e'});
  if (!probe) return make_err(to_client_error(probe.error()));
  if (!probe->ok()) return make_err(to_client_error(query_error(fmt::format("time probe error: {}", error_text(*probe)))));
  const Bytes& body = probe->sample().payload;
  if (body.size() < 16)
    return make_err(to_client_error(query_error(fmt::format("time probe: short reply ({} bytes, expected 16)", body.size()))));
  const std::uint64_t t2 = le64(body.data()), t3 = le64(body.data() + 8);
  const std::uint64_t t4 = clocks.wall_us();
  const auto rtt_d = clocks.mono() - start;
  const std::int64_t rtt = std::chrono::duration_cast<std::chrono::microseconds>(rtt_d).count();
  // Wide arithmetic: neither difference may overflow, whatever the clocks read.
  const __int128 utc_delta = static_cast<__int128>(t4) - static_cast<__int128>(t1);
  const __int128 disagreement = utc_delta - rtt;
  if (disagreement > 50000 || disagreement < -50000)
    return make_err(ClientError::clock_jump(static_cast<std::int64_t>(t4 - t1), rtt));
  const std::int64_t drift = device::time_sync_drift(t1, t2, t3, t4);
  const std::int64_t cumulative = device::saturating_add(offset->load(), drift);
  Bytes apply(8);
  for (int i = 0; i < 8; ++i) apply[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(cumulative) >> (8 * i));
  auto ack = first_reply(p, key, apply);
  if (!ack) return make_err(to_client_error(ack.error()));
  if (!ack->ok()) return make_err(to_client_error(query_error(fmt::format("time apply error: {}", error_text(*ack)))));
  const std::string_view text = ack->sample().payload_str();
  if (text != "ok")
    return make_err(to_client_error(query_error(fmt::format("time apply rejected: {}", tovi_core::text::from_utf8_lossy(text)))));
  offset->store(cumulative);
  return device::TimeSyncResult{cumulative, rtt, t4};
}

}  // namespace tovi_client::zenoh_backend
