// A whole recording: start, pause and resume, stop or drop, on a real runtime into real files.
// The sources are scripted queues standing where the subscriptions would be.
#include <gtest/gtest.h>

#include <atomic>

#include "mcap_parse.hpp"
#include "recording_fixture.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_recording/handle.hpp"
#include "tovi_recording/start.hpp"
#include "tovi_testing/eventually.hpp"

using namespace tovi_recording;
using namespace tovi_recording::recorder;
namespace rt = tovi_core::rt;
namespace tlog = tovi_core::log;
namespace fs = std::filesystem;
using tovi_core::Result;

namespace {

using test_support::CaptureSink;
using test_support::ScriptedSource;

// One scripted queue per topic, opened by the start in configuration order.
struct Sources {
  std::map<std::string, rt::mpsc::UnboundedSender<RecvOutcome>> tx;
  // What the recorder took of each topic's queue, and what its drains at a pause or resume threw
  // away: a message sent before the recorder has seen the pause or resume may go either way.
  std::map<std::string, std::shared_ptr<std::atomic<int>>> taken, drained;
  std::vector<std::string> opened;  // "topic@resource"
  std::optional<RecordingError> refuse;

  SourceOpener opener() {
    return [this](const ChannelConfig& c, const std::string& resource) -> Result<std::unique_ptr<RecordingSource>, RecordingError> {
      if (refuse) return tovi_core::make_err(*refuse);
      opened.push_back(c.topic + "@" + resource);
      auto [s, r] = rt::mpsc::unbounded_channel<RecvOutcome>();
      tx[c.topic] = s;
      taken[c.topic] = std::make_shared<std::atomic<int>>(0);
      drained[c.topic] = std::make_shared<std::atomic<int>>(0);
      return std::unique_ptr<RecordingSource>(
          std::make_unique<ScriptedSource>(std::move(r), taken[c.topic], false, drained[c.topic]));
    };
  }
  void send(const std::string& topic, const std::string& json) {
    ASSERT_TRUE(tx.at(topic).send(test_support::message(json)).ok());
  }
  int consumed(const std::string& topic) { return taken.at(topic)->load() + drained.at(topic)->load(); }
};

struct Fixture {
  tovi_core::platform::PrivateTempDir dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-recd-").value());
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-test", 2);
  fs::path path = dir.path() / "r.mcap";
  Sources sources;

  Result<handle::RecordingHandle, RecordingError> start(const RecordingConfig& cfg, std::vector<std::string> devices) {
    return runtime.handle().block_on([&]() -> rt::Task<Result<handle::RecordingHandle, RecordingError>> {
      co_return start_recording_with(path, cfg, devices, sources.opener());
    }());
  }
  Result<void, RecordingError> pause(handle::RecordingHandle& h, bool p) {
    return runtime.handle().block_on(handle::send_pause_resume(h, p));
  }
  Result<RecordingSummary, RecordingError> stop(handle::RecordingHandle h) {
    return runtime.handle().block_on(handle::stop_recording(std::move(h)));
  }
};

RecordingConfig two_channels(RecordingCompression c = RecordingCompression::None) {
  auto cfg = RecordingConfig::make(0, c);
  EXPECT_TRUE(cfg.add_channel({.topic = "S1/imu", .resource = "/imu", .device_sn = "S1", .schema_id = 0x0105}).ok());
  EXPECT_TRUE(cfg.add_channel({.topic = "glob/x", .schema_id = 0x0003, .scope = ChannelScope::Global}).ok());
  return cfg;
}

}  // namespace

TEST(Recording, StartPauseResumeStop) {
  auto sink = std::make_shared<CaptureSink>();
  tlog::ScopedSink scope(sink, tlog::LogLevel::Info);
  Fixture f;
  auto h = f.start(two_channels(), {"S1"});
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(f.sources.opened, (std::vector<std::string>{"S1/imu@/imu", "glob/x@glob/x"}));
  f.sources.send("S1/imu", R"({"a":1})");
  f.sources.send("glob/x", "7");
  f.sources.send("S1/imu", R"({"a":2})");
  ASSERT_TRUE(tovi_testing::eventually([&] { return f.sources.taken["S1/imu"]->load() == 2; }));
  ASSERT_TRUE(tovi_testing::eventually([&] { return f.sources.taken["glob/x"]->load() == 1; }));
  ASSERT_TRUE(f.pause(*h, true).ok());
  ASSERT_TRUE(f.pause(*h, true).ok());
  // Taken while paused, or thrown away by the drain of a recorder that sees the pause only now.
  f.sources.send("S1/imu", R"({"paused":1})");
  ASSERT_TRUE(tovi_testing::eventually([&] { return f.sources.consumed("S1/imu") == 3; }));
  ASSERT_TRUE(f.pause(*h, false).ok());
  // The first message after the resume may be the one whose wait spanned it, and the drain that
  // follows it may throw away one sent before the recorder saw the resume; once the recorder
  // takes one, it is recorded.
  f.sources.send("glob/x", "8");
  ASSERT_TRUE(tovi_testing::eventually([&] { return f.sources.consumed("glob/x") == 2; }));
  for (int sent = 0;; ++sent) {
    ASSERT_LT(sent, 2) << "a second drain after one resume";
    const int taken = f.sources.taken["glob/x"]->load(), consumed = f.sources.consumed("glob/x");
    f.sources.send("glob/x", "9");
    ASSERT_TRUE(tovi_testing::eventually([&] { return f.sources.consumed("glob/x") == consumed + 1; }));
    if (f.sources.taken["glob/x"]->load() > taken) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto sum = f.stop(std::move(*h));
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  EXPECT_EQ(sink->count("INFO recording paused"), 1u);

  auto file = test_support::parse_mcap(f.path);
  ASSERT_TRUE(file.complete);
  std::uint64_t channel_sum = 0;
  for (const auto& c : sum->channels) channel_sum += c.message_count;
  EXPECT_EQ(channel_sum, sum->frames_written);
  EXPECT_EQ(file.messages.size(), sum->frames_written);
  std::vector<std::string> data;
  for (const auto& m : file.messages) data.push_back(m.data);
  EXPECT_EQ(std::count(data.begin(), data.end(), R"({"paused":1})"), 0);
  EXPECT_EQ(std::count(data.begin(), data.end(), "9"), 1);
  // What was sent before the pause is there unless the pause threw it away still queued; what
  // was sent while paused never is.
  for (const auto& d : data)
    EXPECT_TRUE(d == "7" || d == "8" || d == "9" || d == R"({"a":1})" || d == R"({"a":2})") << d;
  ASSERT_EQ(file.channels.size(), 2u);
  EXPECT_EQ(file.channels[0].topic, "/S1/imu");
  EXPECT_EQ(file.channels[1].topic, "/glob/x");
  ASSERT_EQ(file.metadata.size(), 1u);
  EXPECT_EQ(file.metadata[0].first, "recording_info");
  std::vector<std::string> keys;
  for (const auto& [k, v] : file.metadata[0].second) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"channel_count", "compression", "devices", "start_time"}));
  EXPECT_EQ(file.metadata[0].second[0].second, "2");
  EXPECT_EQ(file.metadata[0].second[1].second, "None");
  EXPECT_EQ(file.metadata[0].second[2].second, "S1");
  EXPECT_GT(std::stoull(file.metadata[0].second[3].second), 1700000000u);
}

TEST(Recording, StartRefusals) {
  struct Case {
    std::function<RecordingConfig()> config;
    std::vector<std::string> devices;
    std::optional<RecordingError> refuse;
    std::string error;
    bool file_left;  // finished, holding the channels registered so far and no metadata
    std::size_t channels_in_file;
  } cases[] = {
      {[] { return RecordingConfig::make(0, RecordingCompression::None); }, {}, std::nullopt,
       "invalid config: no channels configured", false, 0},
      {[] {
         auto c = RecordingConfig::make(0, RecordingCompression::None);
         (void)c.add_channel({.topic = "S1/joint_state", .device_sn = "S1", .schema_id = 0x014A});
         (void)c.add_channel({.topic = "S1/joint_state/control_mode", .device_sn = "S1", .schema_id = 0x0145});
         return c;
       },
       {"S1"}, std::nullopt, "duplicate channel: S1/joint_state/control_mode", false, 0},
      {[] {
         auto c = RecordingConfig::make(0, RecordingCompression::None);
         (void)c.add_channel({.topic = "S1/joint_state", .device_sn = "S1", .schema_id = 0x014A});
         (void)c.add_channel({.topic = "/S1/joint_state/control_mode", .device_sn = "S1", .schema_id = 0x0145});
         return c;
       },
       {"S1"}, std::nullopt, "duplicate channel: S1/joint_state/control_mode", false, 0},
      {[] { return two_channels(); }, {}, std::nullopt, "invalid config: device 'S1' not found", true, 1},
      {[] { return two_channels(); }, {"S1"}, RecordingError::unsupported_schema(0x9001),
       "unsupported schema: 0x9001", true, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.sources.refuse = c.refuse;
    auto h = f.start(c.config(), c.devices);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().to_string(), c.error);
    ASSERT_EQ(fs::exists(f.path), c.file_left) << c.error;
    if (c.file_left) {
      auto file = test_support::parse_mcap(f.path);
      EXPECT_TRUE(file.complete);
      EXPECT_EQ(file.channels.size(), c.channels_in_file);
      EXPECT_TRUE(file.metadata.empty());
    }
  }
}

// A handle dropped unstopped stops its recording in the background; the file ends finished.
TEST(Recording, DroppedHandleFinishesTheFile) {
  Fixture f;
  {
    auto h = f.start(two_channels(RecordingCompression::Zstd), {"S1"});
    ASSERT_TRUE(h.ok());
    f.sources.send("S1/imu", R"({"a":1})");
    ASSERT_TRUE(tovi_testing::eventually([&] { return f.sources.taken["S1/imu"]->load() == 1; }));
  }
  EXPECT_TRUE(tovi_testing::eventually([&] {
    std::ifstream in(f.path, std::ios::binary);
    std::vector<char> b{std::istreambuf_iterator<char>(in), {}};
    return b.size() > 16 && std::equal(b.end() - 8, b.end(), "\x89MCAP0\r\n");
  }));
}

// A recorder that gave up makes the stop fail with its error, though the file is finished.
TEST(Recording, RecorderFailureIsTheStopResult) {
  Fixture f;
  auto h = f.start(two_channels(), {"S1"});
  ASSERT_TRUE(h.ok());
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(f.sources.tx.at("glob/x").send(RecvOutcome::failed(RecordingError::encode("bad"))).ok());
  ASSERT_TRUE(tovi_testing::eventually([&] { return f.sources.taken["glob/x"]->load() == 10; }));
  auto sum = f.stop(std::move(*h));
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error().to_string(),
            "channel recorder error: channel 1 exceeded recv error threshold after 10 consecutive failures: "
            "encode error: bad");
  EXPECT_TRUE(test_support::parse_mcap(f.path).complete);
}
