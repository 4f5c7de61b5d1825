#include "tovi_sdk/subscription_hub/stream_stats.hpp"

#include <shared_mutex>
#include <unordered_map>

#include "tovi_sdk/subscription_hub/types.hpp"
#include "tovi_core/platform/shared_mutex.hpp"

namespace tovi_sdk::subscription_hub {

namespace {

struct StatsTable {
  tovi_core::platform::SharedMutex mu;
  std::unordered_map<SubscriptionKey, std::shared_ptr<StreamStats>, SubscriptionKeyHash> map;
};

StatsTable& table() {
  static StatsTable* t = new StatsTable();  // lives for the process
  return *t;
}

template <class F>
void with_record(const std::string& device, const std::string& topic, F&& act) {
  auto& t = table();
  SubscriptionKey key{device, topic};
  {
    std::shared_lock lk(t.mu);
    if (auto it = t.map.find(key); it != t.map.end()) {
      act(it->second);
      return;
    }
  }
  std::unique_lock lk(t.mu);
  auto& slot = t.map[std::move(key)];
  if (!slot) slot = std::make_shared<StreamStats>();
  act(slot);
}

void saturating_decrement(std::atomic<std::uint64_t>& v) noexcept {
  std::uint64_t cur = v.load(std::memory_order_relaxed);
  while (cur > 0 && !v.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace

void set_decimation_locked(StreamStats& stats, std::uint16_t decimation) noexcept {
  std::lock_guard lk(stats.seq_mu_);
  stats.decimation_ = decimation < 2 ? std::uint16_t{1} : decimation;
  stats.last_sequence_.reset();
}

std::uint16_t StreamStats::decimation() const {
  std::lock_guard lk(seq_mu_);
  return decimation_;
}

std::optional<std::uint16_t> StreamStats::last_sequence() const {
  std::lock_guard lk(seq_mu_);
  return last_sequence_;
}

std::optional<std::uint32_t> read_leading_varint(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 5; ++i) {
    const std::uint8_t b = bytes[i];
    if (i == 4 && b >= 16) return std::nullopt;
    v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

void note_sequence(StreamStats& s, std::uint16_t seq) noexcept {
  s.received.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(s.seq_mu_);
  if (s.last_sequence_) {
    const std::uint16_t step = s.decimation_ < 2 ? std::uint16_t{1} : s.decimation_;
    const std::uint16_t d = static_cast<std::uint16_t>(seq - *s.last_sequence_);
    if (d == 0) {
      s.duplicates.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (d >= 0x8000) {
      s.reordered.fetch_add(1, std::memory_order_relaxed);
      saturating_decrement(s.gaps);
      return;
    }
    if (d != step && d % step == 0) s.gaps.fetch_add(d / step - 1, std::memory_order_relaxed);
  }
  s.last_sequence_ = seq;
}

void reset_sequence(StreamStats& s) noexcept {
  std::lock_guard lk(s.seq_mu_);
  s.last_sequence_.reset();
}

void set_stream_decimation(const std::string& device, const std::string& topic, std::uint16_t decimation) {
  with_record(device, topic, [&](const std::shared_ptr<StreamStats>& r) { set_decimation_locked(*r, decimation); });
}

void record_stream_lag(const std::string& device, const std::string& topic, std::uint64_t lost) {
  with_record(device, topic, [&](const std::shared_ptr<StreamStats>& r) {
    r->lagged.fetch_add(lost, std::memory_order_relaxed);
  });
}

std::shared_ptr<StreamStats> stream_stats_for(const std::string& device, const std::string& topic) {
  std::shared_ptr<StreamStats> out;
  with_record(device, topic, [&](const std::shared_ptr<StreamStats>& r) {
    reset_sequence(*r);
    out = r;
  });
  return out;
}

std::shared_ptr<StreamStats> find_stream_stats(const std::string& device, const std::string& topic) {
  auto& t = table();
  std::shared_lock lk(t.mu);
  auto it = t.map.find(SubscriptionKey{device, topic});
  return it == t.map.end() ? nullptr : it->second;
}

DeviceStreamTotals sum_device_stream_stats(const std::string& device) {
  auto& t = table();
  DeviceStreamTotals out;
  std::shared_lock lk(t.mu);
  for (const auto& [k, r] : t.map) {
    if (k.device != device) continue;
    out.received += r->received.load(std::memory_order_relaxed);
    out.gaps += r->gaps.load(std::memory_order_relaxed);
    out.duplicates += r->duplicates.load(std::memory_order_relaxed);
    out.reordered += r->reordered.load(std::memory_order_relaxed);
    out.lagged += r->lagged.load(std::memory_order_relaxed);
  }
  return out;
}

}  // namespace tovi_sdk::subscription_hub
