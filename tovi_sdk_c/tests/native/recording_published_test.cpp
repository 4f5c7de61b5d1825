// Recording a topic that the host itself publishes to its device, through the C interface: on a
// Zenoh device the recording observes the host's own samples on the shared session (the device
// is not subscribed), and every message published while it runs is in the file; on a device
// without a shared Zenoh session the start is refused and names why.
#include <gtest/gtest.h>

#include "mcap_parse.hpp"
#include "published_zenoh.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"

namespace {

using c_sim::last_error;
using ImuData = tovi_core::schemas::generated::imu_data::ImuData;

struct Dir {
  tovi_core::platform::PrivateTempDir d = std::move(tovi_core::platform::PrivateTempDir::create("tovi-recpub-").value());
  std::filesystem::path file(const std::string& name) const { return d.path() / name; }
};

TEST(RecordingPublished, WhatTheHostPublishesIsRecordedByObservation) {
  c_sim::PublishedZenoh z;
  Dir dir;
  constexpr std::uint32_t kMessages = 40;
  const auto file = dir.file("published.mcap");
  // The recording observes; it holds no subscription of the device's topic.
  std::size_t hub_entries = 0;
  const auto run = c_sim::record_published(z.dev, file, kMessages, [&] {
    for (const auto& e : tovi_sdk::subscription_hub::SubscriptionHub::global()->real_entries()) {
      if (e.key.topic == "cmd") ++hub_entries;
    }
  });
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(hub_entries, 0u) << "the recording subscribed to the device";
  EXPECT_EQ(run.frames_written, kMessages);
  EXPECT_EQ(run.channel, "/" + z.serial + "/cmd");
  EXPECT_EQ(run.channel_messages, kMessages);
  EXPECT_EQ(z.sim->puts_on("cmd"), kMessages);  // each one also went out to the device

  const auto parsed = tovi_recording::test_support::parse_mcap(file);
  ASSERT_TRUE(parsed.complete);
  ASSERT_EQ(parsed.channels.size(), 1u);  // no control-mode companion, nothing else
  EXPECT_EQ(parsed.channels[0].topic, "/" + z.serial + "/cmd");
  ASSERT_EQ(parsed.messages.size(), kMessages);
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    auto v = tovi_core::codec::from_json<ImuData>(parsed.messages[i].data);
    ASSERT_TRUE(v.ok()) << parsed.messages[i].data;
    EXPECT_EQ(v->header.seq, i);
    // The message's own time is its publish time.
    EXPECT_EQ(parsed.messages[i].publish_time, (1'000'000ull + i) * 1000);
  }
}

// A glove over UDP connected without Zenoh sharing: a topic the host publishes to is registered,
// and the start says that observing it needs the shared session; a topic the host does not
// publish to records as before.
TEST(RecordingPublished, WithoutASharedZenohSessionTheStartIsRefused) {
  tovi_testing::TempHome home;
  tovi_sim::ManagerGloveOptions o;
  o.extra.push_back(tovi_sim::ExtraResource{"cmd", 0x0C, c_sim::kImuDataId});
  c_sim::GloveSim glove(o, c_sim::unique("PUBG"), [](tovi_sim::SimConfig& c) { tovi_sim::stream_imu_data(c); });
  const auto opts = c_sim::quick_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(c_sim::connect_addr(glove.address(), c_sim::unique("pubg"), &opts, &dev), TOVI_OK) << last_error();
  Dir dir;
  ToviTopicRecorder* rec = nullptr;
  ASSERT_EQ(tovi_topic_recorder_create(nullptr, &rec), TOVI_OK);
  ASSERT_EQ(tovi_topic_recorder_record(rec, dev, "cmd"), TOVI_OK) << last_error();
  ToviRecordingHandle* h = nullptr;
  EXPECT_EQ(tovi_topic_recorder_start(rec, dir.file("refused.mcap").string().c_str(), &h), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(last_error().find("published observation requires an existing shared Zenoh session"), std::string::npos)
      << last_error();
  tovi_topic_recorder_free(rec);

  ASSERT_EQ(tovi_topic_recorder_create(nullptr, &rec), TOVI_OK);
  ASSERT_EQ(tovi_topic_recorder_record(rec, dev, "imu"), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_topic_recorder_start(rec, dir.file("imu.mcap").string().c_str(), &h), TOVI_OK) << last_error();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ToviRecordingSummary s{};
  ASSERT_EQ(tovi_recording_handle_stop(h, &s), TOVI_OK) << last_error();
  EXPECT_GT(s.frames_written, 0u);
  tovi_recording_summary_free(&s);
  tovi_recording_handle_free(h);
  tovi_topic_recorder_free(rec);
  (void)tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

}  // namespace
