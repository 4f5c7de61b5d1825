// Recording, through the C interface, a device topic that the host may also publish to (SUB and
// PUB): on a Zenoh device and on a link device alike the recording subscribes to the device and
// its file holds what the device streams there.
#include <gtest/gtest.h>

#include "mcap_parse.hpp"
#include "published_zenoh.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_testing/eventually.hpp"

namespace {

using c_sim::last_error;
using ImuData = tovi_core::schemas::generated::imu_data::ImuData;

struct Dir {
  tovi_core::platform::PrivateTempDir d = std::move(tovi_core::platform::PrivateTempDir::create("tovi-recpub-").value());
  std::filesystem::path file(const std::string& name) const { return d.path() / name; }
};

TEST(RecordingPublished, ATopicTheHostMayPublishToRecordsTheZenohDevicesStream) {
  c_sim::PublishedZenoh z;
  Dir dir;
  constexpr std::uint32_t kMessages = 40;
  const auto file = dir.file("device_stream.mcap");
  const auto run = c_sim::record_device_stream(z, file, kMessages);
  ASSERT_TRUE(run.error.empty()) << run.error;
  EXPECT_EQ(run.hub_entries, 1u) << "the recording did not subscribe to the device";
  EXPECT_GE(run.frames_written, kMessages);
  EXPECT_LE(run.frames_written, run.published);
  EXPECT_EQ(run.channel, "/" + z.serial + "/cmd");
  EXPECT_EQ(run.channel_messages, run.frames_written);
  EXPECT_EQ(run.frames_received, run.frames_written);
  EXPECT_EQ(run.frames_dropped, 0u);

  // The file holds the simulator's messages from the first one the subscription saw, in order.
  const auto parsed = tovi_recording::test_support::parse_mcap(file);
  ASSERT_TRUE(parsed.complete);
  ASSERT_EQ(parsed.channels.size(), 1u);  // no control-mode companion, nothing else
  EXPECT_EQ(parsed.channels[0].topic, "/" + z.serial + "/cmd");
  ASSERT_EQ(parsed.messages.size(), run.frames_written);
  std::optional<std::uint32_t> first;
  for (std::size_t i = 0; i < parsed.messages.size(); ++i) {
    auto v = tovi_core::codec::from_json<ImuData>(parsed.messages[i].data);
    ASSERT_TRUE(v.ok()) << parsed.messages[i].data;
    if (!first) first = v->header.seq;
    EXPECT_EQ(v->header.seq, *first + i);
    // The message's own time is its publish time.
    EXPECT_EQ(parsed.messages[i].publish_time, (1'000'000ull + v->header.seq) * 1000);
  }
}

// A glove over UDP connected without Zenoh sharing: a topic the host may publish to (SUB and PUB)
// records from C what the device streams there, like any other topic; the start needs no shared
// Zenoh session.
TEST(RecordingPublished, ATopicTheHostMayPublishToRecordsTheLinkDevicesStream) {
  tovi_testing::TempHome home;
  tovi_sim::ManagerGloveOptions o;
  o.extra.push_back(tovi_sim::ExtraResource{"cmd", 0x0C, c_sim::kImuDataId});
  c_sim::GloveSim glove(o, c_sim::unique("PUBG"), [](tovi_sim::SimConfig& c) { tovi_sim::stream_imu_data(c); });
  const auto opts = c_sim::quick_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(c_sim::connect_addr(glove.address(), c_sim::unique("pubg"), &opts, &dev), TOVI_OK) << last_error();
  Dir dir;
  ToviTopicRecorder* rec = nullptr;
  ToviTopicRecorderOptions ro{TOVI_RECORDING_COMPRESSION_LZ4, 1};
  ASSERT_EQ(tovi_topic_recorder_create(&ro, &rec), TOVI_OK);
  ASSERT_EQ(tovi_topic_recorder_record(rec, dev, "cmd"), TOVI_OK) << last_error();
  ToviRecordingHandle* h = nullptr;
  const auto file = dir.file("cmd.mcap");
  ASSERT_EQ(tovi_topic_recorder_start(rec, file.string().c_str(), &h), TOVI_OK) << last_error();
  ASSERT_NE(h, nullptr);
  std::atomic<std::uint64_t> written{0};
  ToviRecordingSubscription* watch = nullptr;
  auto on_status = [](uint8_t, const void* data, uint64_t, const char*, void* ud) {
    if (data != nullptr)
      static_cast<std::atomic<std::uint64_t>*>(ud)->store(static_cast<const ToviRecordingStatus*>(data)->frames_written);
  };
  ASSERT_EQ(tovi_recording_handle_watch_status(h, on_status, &written, &watch), TOVI_OK);
  EXPECT_TRUE(tovi_testing::eventually([&] { return written.load() >= 20; }, std::chrono::seconds(10)));
  ToviRecordingSummary s{};
  ASSERT_EQ(tovi_recording_handle_stop(h, &s), TOVI_OK) << last_error();
  EXPECT_GE(s.frames_written, 20u);
  ASSERT_EQ(s.channel_count, 1u);
  EXPECT_EQ(std::string(s.channels[0].topic), "/" + glove.serial + "/cmd");
  EXPECT_EQ(s.channels[0].message_count, s.frames_written);
  EXPECT_EQ(s.frames_dropped, 0u);
  tovi_recording_summary_free(&s);
  EXPECT_EQ(tovi_recording_subscription_close(watch), TOVI_OK);
  tovi_recording_handle_free(h);
  tovi_topic_recorder_free(rec);
  // What the device streamed, in order.
  const auto parsed = tovi_recording::test_support::parse_mcap(file);
  ASSERT_TRUE(parsed.complete);
  ASSERT_GE(parsed.messages.size(), 20u);
  for (std::size_t i = 1; i < parsed.messages.size(); ++i) {
    auto a = tovi_core::codec::from_json<ImuData>(parsed.messages[i - 1].data);
    auto b = tovi_core::codec::from_json<ImuData>(parsed.messages[i].data);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_LT(a->header.seq, b->header.seq);
  }
  (void)tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

}  // namespace
