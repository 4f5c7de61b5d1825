#pragma once
// Process-wide stream statistics per (device, topic): samples received, sequence gaps,
// duplicates, reordered samples and samples lost by lagging receivers.
//
//   auto st = stream_stats_for("glove", "imu_raw/palm");        // creates, restarts tracking
//   if (auto seq = read_leading_varint(payload)) note_sequence(*st, uint16_t(*seq));
//   record_stream_lag("glove", "imu_data/palm", 12);
//   sum_device_stream_stats("glove").gaps;
//
// Records are created on demand and never removed. note_sequence takes one short lock and never
// allocates; the table lock may be taken under a hub map lock, never the other way round.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace tovi_sdk::subscription_hub {

class StreamStats {
 public:
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> gaps{0};
  std::atomic<std::uint64_t> duplicates{0};
  std::atomic<std::uint64_t> reordered{0};
  std::atomic<std::uint64_t> lagged{0};

  std::uint16_t decimation() const;
  std::optional<std::uint16_t> last_sequence() const;

 private:
  friend void note_sequence(StreamStats& stats, std::uint16_t seq) noexcept;
  friend void reset_sequence(StreamStats& stats) noexcept;
  friend void set_decimation_locked(StreamStats& stats, std::uint16_t decimation) noexcept;
  mutable std::mutex seq_mu_;
  std::uint16_t decimation_ = 1;
  std::optional<std::uint16_t> last_sequence_;
};

struct DeviceStreamTotals {
  std::uint64_t received = 0;
  std::uint64_t gaps = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t reordered = 0;
  std::uint64_t lagged = 0;
  friend bool operator==(const DeviceStreamTotals&, const DeviceStreamTotals&) = default;
};

/// The unsigned LEB128 number (at most 32 bits) at the start of a payload; none when it does
/// not end within the payload or within five bytes, or a fifth byte is 16 or more.
std::optional<std::uint32_t> read_leading_varint(std::span<const std::uint8_t> bytes) noexcept;

void note_sequence(StreamStats& stats, std::uint16_t seq) noexcept;
void reset_sequence(StreamStats& stats) noexcept;

void set_stream_decimation(const std::string& device, const std::string& topic, std::uint16_t decimation);
void record_stream_lag(const std::string& device, const std::string& topic, std::uint64_t lost);
/// The record of (device, topic), created when absent; its sequence tracking restarts.
std::shared_ptr<StreamStats> stream_stats_for(const std::string& device, const std::string& topic);
/// The record when it exists; changes nothing (diagnostics and tests).
std::shared_ptr<StreamStats> find_stream_stats(const std::string& device, const std::string& topic);
DeviceStreamTotals sum_device_stream_stats(const std::string& device);

}  // namespace tovi_sdk::subscription_hub
