#include "tovi_sim/code_streams.hpp"

#include <algorithm>

namespace tovi_sim {

namespace {

void varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const auto b = postcard_varint(v);
  out.insert(out.end(), b.begin(), b.end());
}

void pairs(std::vector<std::uint8_t>& out, const std::vector<std::pair<std::uint8_t, std::uint16_t>>& v) {
  varint(out, v.size());
  for (const auto& [c, k] : v) {
    out.push_back(c);
    varint(out, k);
  }
}

}  // namespace

void add_code_resources(ManagerGloveOptions& o, const CodeResources& r) {
  constexpr std::uint8_t kGet = 1, kSub = 4;
  if (r.hms_codes) o.extra.push_back({"hms_codes", kSub, 0x015a, false, {}});
  if (r.hms_history) o.extra.push_back({"hms_history", kGet, 0x0228, false, r.history});
  if (r.diag_frame) o.extra.push_back({"diag_frame", kSub, 0x0232, false, {}});
  if (r.mtbd_periods) o.extra.push_back({"mtbd_periods", kSub, 0x022e, false, {}});
}

std::vector<std::uint8_t> hms_codes_frame(const SimHmsFrame& f) {
  std::vector<std::uint8_t> b;
  varint(b, f.seq);
  varint(b, 0);  // timestamp_us
  varint(b, 0);  // frame_id ""
  varint(b, f.power_on_total_s);
  varint(b, f.power_on_s);
  varint(b, f.fault_free_sec);
  b.push_back(f.fault_rising ? 1 : 0);
  varint(b, f.last_fall_s);
  pairs(b, f.codes);
  b.push_back(f.missed);
  pairs(b, f.before_power_off);
  varint(b, f.truncated_components.size());
  b.insert(b.end(), f.truncated_components.begin(), f.truncated_components.end());
  b.push_back(f.before_power_off_missed);
  return b;
}

std::vector<std::uint8_t> hms_history(std::uint16_t overflow, const std::vector<SimHistoryEntry>& entries) {
  std::vector<std::uint8_t> b;
  varint(b, 0);  // timestamp_us
  varint(b, 0);  // power_on_s
  varint(b, overflow);
  varint(b, entries.size());
  for (const auto& e : entries) {
    b.push_back(e.component);
    varint(b, e.code);
    b.push_back(e.active ? 1 : 0);
    varint(b, e.count);
    varint(b, e.first_active_us);
    varint(b, e.last_active_us);
    varint(b, e.last_cleared_us);
  }
  return b;
}

FrameFeeder::FrameFeeder(SimDevice& dev, const SimConfig& cfg) : dev_(dev) {
  for (const auto& page : cfg.node_type_pages) {
    for (const auto& t : page.node_types) {
      for (const auto& res : t.resources) ids_.emplace_back(res.path, res.resource_id);
    }
  }
  th_ = std::thread([this] { run(); });
}

FrameFeeder::~FrameFeeder() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  th_.join();
}

std::optional<std::uint16_t> FrameFeeder::resource_id(const std::string& path) const {
  for (const auto& [p, id] : ids_) {
    if (p == path) return id;
  }
  return std::nullopt;
}

bool FrameFeeder::wait_subscribed(const std::string& path, std::chrono::milliseconds timeout) const {
  const auto id = resource_id(path);
  if (!id) return false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (dev_.streams_of(0, *id).empty()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool FrameFeeder::send(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const auto id = resource_id(path);
  if (!id) return false;
  const auto streams = dev_.streams_of(0, *id);
  for (auto s : streams) dev_.emit_stream(s, bytes, dev_.device_time_us());
  return !streams.empty();
}

void FrameFeeder::schedule(const std::string& path, std::chrono::milliseconds after, std::vector<std::uint8_t> bytes) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back({std::chrono::steady_clock::now() + after, path, std::move(bytes)});
  }
  cv_.notify_all();
}

void FrameFeeder::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto it = std::min_element(queue_.begin(), queue_.end(), [](const Item& a, const Item& b) { return a.at < b.at; });
    if (std::chrono::steady_clock::now() < it->at) {
      cv_.wait_until(lk, it->at);
      continue;
    }
    Item item = std::move(*it);
    queue_.erase(it);
    lk.unlock();
    (void)send(item.path, item.bytes);
    lk.lock();
  }
}

}  // namespace tovi_sim
