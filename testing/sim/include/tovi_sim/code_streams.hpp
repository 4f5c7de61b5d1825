#pragma once
// The error-code resources of a simulated glove or hand ("hms_codes", "hms_history",
// "diag_frame", "mtbd_periods"; "device_mode" comes with the manager glove profile), frames
// encoded here with the simulator's own postcard writer, and a feeder that sends chosen frames
// on a subscribed stream at chosen times.
//
//   tovi_sim::ManagerGloveOptions o;  o.device_type = 2;
//   tovi_sim::add_code_resources(o, {.hms_codes = true});
//   ... SimDevice dev(cfg) ...
//   tovi_sim::FrameFeeder feed(dev, cfg);
//   feed.wait_subscribed("hms_codes", 2s);
//   feed.send("hms_codes", tovi_sim::hms_codes_frame({.codes = {{3, 0x2002}}}));
//   feed.schedule("hms_codes", 500ms, bytes);          // sent 500 ms from now

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

struct CodeResources {
  bool hms_codes = false;
  bool hms_history = false;
  bool diag_frame = false;
  bool mtbd_periods = false;
  std::vector<std::uint8_t> history;  // the GET answer of "hms_history"
};
void add_code_resources(ManagerGloveOptions& o, const CodeResources& r);

struct SimHmsFrame {
  std::uint32_t seq = 0;
  std::uint32_t power_on_total_s = 0, power_on_s = 0, fault_free_sec = 0;
  bool fault_rising = false;
  std::uint32_t last_fall_s = 0;
  std::vector<std::pair<std::uint8_t, std::uint16_t>> codes;
  std::uint8_t missed = 0;
  std::vector<std::pair<std::uint8_t, std::uint16_t>> before_power_off;
  std::vector<std::uint8_t> truncated_components;
  std::uint8_t before_power_off_missed = 0;
};
std::vector<std::uint8_t> hms_codes_frame(const SimHmsFrame& f);

struct SimHistoryEntry {
  std::uint8_t component = 0;
  std::uint16_t code = 0;
  bool active = false;
  std::uint16_t count = 0;
  std::uint64_t first_active_us = 0, last_active_us = 0, last_cleared_us = 0;
};
std::vector<std::uint8_t> hms_history(std::uint16_t overflow, const std::vector<SimHistoryEntry>& entries);

class FrameFeeder {
 public:
  // `cfg` is the configuration the device was built from (for the resource ids).
  FrameFeeder(SimDevice& dev, const SimConfig& cfg);
  ~FrameFeeder();
  FrameFeeder(const FrameFeeder&) = delete;
  FrameFeeder& operator=(const FrameFeeder&) = delete;

  bool wait_subscribed(const std::string& path, std::chrono::milliseconds timeout) const;
  // Sends on every stream of the resource now; false when none is subscribed.
  bool send(const std::string& path, const std::vector<std::uint8_t>& bytes);
  // Sends `after` from now (from the feeder's own thread).
  void schedule(const std::string& path, std::chrono::milliseconds after, std::vector<std::uint8_t> bytes);

 private:
  std::optional<std::uint16_t> resource_id(const std::string& path) const;
  void run();
  SimDevice& dev_;
  std::vector<std::pair<std::string, std::uint16_t>> ids_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Item {
    std::chrono::steady_clock::time_point at;
    std::string path;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Item> queue_;
  bool stop_ = false;
  std::thread th_;
};

}  // namespace tovi_sim
