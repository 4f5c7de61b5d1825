#pragma once
// A simulated device with a "log" topic on 127.0.0.1, connected, with a private logs directory
// and its own serial (the device-log and comm-diag registries are process-wide).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tovi_testing/eventually.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_sdk/background_task/background_task.hpp"
#include "tovi_sdk/log/file_writer.hpp"
#include "tovi_sdk/log/local_time.hpp"
#include "tovi_sim/defmt_frames.hpp"
#include "tovi_sim/sim_device.hpp"

namespace bt_test {

namespace bt = tovi_sdk::background_task;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline tovi_client::connections::ClientManager& registry() {
  static auto* r = new tovi_client::connections::ClientManager();
  return *r;
}

// Serials start with the firmware type text the capture takes from their first four bytes.
inline std::string unique_serial(const std::string& type) {
  static std::atomic<int> n{0};
  return type + std::to_string(::getpid() % 100000) + "x" + std::to_string(n.fetch_add(1));
}

using tovi_testing::eventually;

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct LogDevice {
  // log_format: none for defmt, {1} for text.
  explicit LogDevice(std::optional<Bytes> log_format, const std::string& type = "SIMT",
                     const std::function<void(tovi_sim::SimConfig&)>& edit = {}) {
    tovi_sim::SimConfig cfg;
    cfg.serial = unique_serial(type);
    cfg.stream_rate_hz = 0;
    tovi_sim::add_device_log_resources(cfg, std::move(log_format));
    if (edit) edit(cfg);
    serial = cfg.serial;
    name = "dev-" + serial;
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    connect();
    state = bt::device_log_state_for(serial);
    state->set_settings(bt::DeviceLogSettings{dir.path() / "logs", 1});
  }
  ~LogDevice() {
    bt::stop_device_log(serial);
    // The writer lets go of the files once what was sent is written; then the directory goes.
    (void)tovi_sdk::log::file_writer::flush_device_log_writer(2s);
    bt::stop_comm_diag_poll(serial);
    (void)registry().disconnect(name, tovi_client::DisconnectReason::UserInitiated);
    sim->stop();
  }
  void connect() {
    tovi_client::device::ConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    auto c = tovi_client::connections::connect_address(name, sim->udp_address(), o, registry());
    if (!c) throw std::runtime_error(c.error().to_string());
    client.emplace(std::move(c).value());
  }
  void start() { bt::start_device_log(*client, name, state); }
  // The "log" stream once the capture subscribed.
  std::uint16_t log_stream() const {
    std::vector<std::uint16_t> s;
    EXPECT_TRUE(eventually([&] {
      s = sim->active_streams();
      return !s.empty();
    }));
    return s.empty() ? 0 : s.front();
  }
  void emit(std::uint16_t stream, const Bytes& sample) { sim->emit_stream(stream, sample, 0); }
  std::filesystem::path file(bool text) const {
    return tovi_sdk::log::file_writer::device_log_file_path(dir.path() / "logs", tovi_sdk::log::now_local().date, text);
  }

  tovi_core::platform::PrivateTempDir dir = tovi_core::platform::PrivateTempDir::create("tovi-bt-").value();
  std::string serial, name;
  std::unique_ptr<tovi_sim::SimDevice> sim;
  std::optional<tovi_client::backend::DeviceClient> client;
  std::shared_ptr<bt::DeviceLogState> state;
};

// The bytes the writer files for one record: u64 ts, u16 n, the n bytes.
inline Bytes filed(std::uint64_t ts, std::span<const std::uint8_t> bytes) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  b.push_back(static_cast<std::uint8_t>(bytes.size()));
  b.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}

}  // namespace bt_test
