#pragma once
// A simulated Zenoh device on 127.0.0.1 with a "cmd" resource (ImuData, SUB and PUB: the host
// may publish to it, and it may be subscribed), reached through the C interface over the
// process's shared Zenoh session, and a recording of it from C, which records the device's own
// stream there (what the simulator publishes), as for any device topic:
//   PublishedZenoh z;                       // before any other Zenoh use of the process
//   auto r = record_device_stream(z, file, 40);
// The shared session links to the simulator alone (no scouting leaves the loopback interface).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "../../../tovi_client/src/zenoh_backend/internal.hpp"
#include "c_sim_fixture.hpp"
#include "zenoh_endpoint.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sim/zenoh_sim.hpp"

namespace c_sim {

inline constexpr std::uint16_t kImuDataId = 0x0105;

struct PublishedZenoh {
  PublishedZenoh() {
    tovi_sim::ZenohSimConfig cfg;
    cfg.serial = unique("PUBZ");
    cfg.count_puts = true;
    // "cmd": the host publishes to it, and it may be subscribed (what makes it recordable).
    cfg.resources = {{"cmd", {}, kImuDataId, 0x0C, "postcard"}};
    sim = std::make_unique<tovi_sim::ZenohSim>(cfg);
    serial = cfg.serial;
    const std::string endpoint = sim->endpoint();
    tovi_c_test::use_only_zenoh_endpoint(endpoint);
    if (!tovi_client::zenoh_backend::shared_session()) throw std::runtime_error("no shared Zenoh session");
    ToviConnectOptions o = quick_options();
    o.zenoh_fallback = 1;
    ToviConnectTarget t{};
    t.kind = TOVI_TARGET_KIND_SN;
    t.value = serial.c_str();
    // The device's liveliness token reaches the session shortly after it is up.
    ToviStatus s = TOVI_ERR_NOT_FOUND;
    for (int i = 0; i < 100 && s != TOVI_OK; ++i) {
      s = tovi_connect(&t, unique("pubz").c_str(), &o, &dev);
      if (s != TOVI_OK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (s != TOVI_OK) throw std::runtime_error("connect failed: " + last_error());
  }
  ~PublishedZenoh() {
    if (dev != nullptr) {
      (void)tovi_dev_disconnect(dev);
      tovi_dev_release(dev);
    }
    // The sessions stop before the program's static objects go.
    if (auto s = tovi_client::zenoh_backend::shared_session_if_open()) s->close();
  }
  PublishedZenoh(const PublishedZenoh&) = delete;
  PublishedZenoh& operator=(const PublishedZenoh&) = delete;

  tovi_testing::TempHome home;
  std::unique_ptr<tovi_sim::ZenohSim> sim;
  std::string serial;
  ToviDevice* dev = nullptr;
};

// Message i of a recording: header seq i, and a time stamp of its own.
inline std::vector<std::uint8_t> published_imu(std::uint32_t i) {
  tovi_core::schemas::generated::imu_data::ImuData v{};
  v.header.seq = i;
  v.header.timestamp_us = 1'000'000 + i;
  v.orientation.w = 1.0;
  return tovi_core::codec::to_postcard(v);
}

struct PublishedRun {
  std::string error;  // empty: recorded
  std::uint64_t published = 0;  // by the simulator while the recording ran
  std::uint64_t frames_written = 0;
  std::uint64_t frames_received = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t channel_messages = 0;  // of the "cmd" channel, from the summary
  std::string channel;                 // its name in the summary
  std::size_t hub_entries = 0;         // the hub's subscriptions of "cmd" while the recording ran
};

// Records "cmd" of the device while the simulator publishes on it, one message every 10 ms,
// until the recording's file holds n of them (or 10 s have passed), then stops.
inline PublishedRun record_device_stream(PublishedZenoh& z, const std::filesystem::path& file, std::uint32_t n) {
  PublishedRun out;
  auto failed = [&](const std::string& what) {
    out.error = what + ": " + last_error();
    return out;
  };
  // Chunks of one message each: the status counts what is in the file, message by message.
  ToviTopicRecorderOptions ro{TOVI_RECORDING_COMPRESSION_LZ4, 1};
  ToviTopicRecorder* rec = nullptr;
  ToviRecordingHandle* h = nullptr;
  std::atomic<std::uint64_t> written{0};
  ToviRecordingSubscription* watch = nullptr;
  auto done = [&] {
    if (watch != nullptr) (void)tovi_recording_subscription_close(watch);
    if (h != nullptr) tovi_recording_handle_free(h);
    tovi_topic_recorder_free(rec);
  };
  if (tovi_topic_recorder_create(&ro, &rec) != TOVI_OK || tovi_topic_recorder_record(rec, z.dev, "cmd") != TOVI_OK ||
      tovi_topic_recorder_start(rec, file.string().c_str(), &h) != TOVI_OK) {
    failed("recording");
    done();
    return out;
  }
  auto on_status = [](uint8_t, const void* data, uint64_t, const char*, void* ud) {
    if (data != nullptr)
      static_cast<std::atomic<std::uint64_t>*>(ud)->store(static_cast<const ToviRecordingStatus*>(data)->frames_written);
  };
  (void)tovi_recording_handle_watch_status(h, on_status, &written, &watch);
  for (const auto& e : tovi_sdk::subscription_hub::SubscriptionHub::global()->real_entries()) {
    if (e.key.topic == "cmd") ++out.hub_entries;
  }
  // The first messages may go out before the subscription reaches the simulator: it publishes
  // until n are in the file.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (std::uint32_t i = 0; written.load() < n && std::chrono::steady_clock::now() < until; ++i) {
    if (!z.sim->publish("cmd", published_imu(i))) {
      failed("publish");
      done();
      return out;
    }
    ++out.published;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ToviRecordingSummary s{};
  if (tovi_recording_handle_stop(h, &s) != TOVI_OK) {
    failed("stop");
    done();
    return out;
  }
  out.frames_written = s.frames_written;
  out.frames_received = s.frames_received;
  out.frames_dropped = s.frames_dropped;
  for (std::size_t i = 0; i < s.channel_count; ++i) {
    if (s.channels[i].topic != nullptr) {
      out.channel = s.channels[i].topic;
      out.channel_messages = s.channels[i].message_count;
    }
  }
  tovi_recording_summary_free(&s);
  done();
  return out;
}

}  // namespace c_sim
