// A glove's raw streams recorded by the real engine through the manager, read back by the
// simulator's replay reader and played by a second simulated glove: the glove topics derived
// from the replay match the first glove's script, and the raw samples come back byte for byte
// in recorded order.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "glove_session.hpp"
#include "tovi_core/schemas/generated/emf_pose_array.hpp"
#include "tovi_core/schemas/generated/emf_raw_data.hpp"
#include "tovi_recording/handle.hpp"
#include "tovi_recording/start.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/glove_replay.hpp"
#include "tovi_sim/glove_streams.hpp"
#include "tovi_sim/profiles.hpp"

namespace {

namespace rec = tovi_recording::recorder;
using tovi_recording::test_support::unique_name;
using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;
using tovi_core::schemas::generated::emf_raw_data::EmfRawData;
using tovi_core::schemas::generated::imu_data::ImuData;
namespace fs = std::filesystem;

tovi_sim::GloveEmfScript right_hand() {
  tovi_sim::GloveEmfScript s;
  s.right = true;
  s.urdf = std::string(
      tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(tovi_sdk::devices::tovi_glove::HandSide::Right));
  return s;
}

// A right glove on 127.0.0.1 connected through the manager; `replay` plays a recording in place
// of the scripted streams, over a script of its own that moves differently.
struct HubGlove {
  explicit HubGlove(const tovi_sim::GloveRecording* replay = nullptr) {
    tovi_sim::SimConfig cfg;
    cfg.serial = unique_name("RPLGLV");
    tovi_sim::apply_hub_profile(cfg, tovi_sim::HubProfile::Glove);
    tovi_sim::GloveScript script;
    script.hand_side = "right";
    auto emf = right_hand();
    if (replay) {
      script.imu_turn_rad_s = 0.1;
      emf.period_s = 1.0;
    }
    tovi_sim::apply_glove_script(cfg, script);
    tovi_sim::apply_glove_emf(cfg, emf);
    if (replay) tovi_sim::apply_glove_replay(cfg, *replay);
    // Counts what the device sends of the two recorded streams, and keeps the device time each
    // sample carries by its seq.
    const auto emf_id = tovi_sim::root_resource_id(cfg, "emf_raw_data");
    const auto imu_id = tovi_sim::root_resource_id(cfg, "imu_raw/palm");
    auto inner = cfg.stream_payload;
    cfg.stream_payload = [inner, emf_id, imu_id, counts = sent](std::uint16_t node, std::uint16_t resource,
                                                              std::uint64_t n, std::uint64_t device_us) {
      auto out = inner ? inner(node, resource, n, device_us) : std::vector<std::uint8_t>{};
      if (node == 0 && resource == emf_id) {
        counts->emf.fetch_add(1);
        if (auto v = tovi_core::codec::from_postcard<EmfRawData>(out)) counts->stamp(counts->emf_us, v->header);
      }
      if (node == 0 && resource == imu_id) {
        counts->imu.fetch_add(1);
        if (auto v = tovi_core::codec::from_postcard<ImuData>(out)) counts->stamp(counts->imu_us, v->header);
      }
      return out;
    };
    serial = cfg.serial;
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    tovi_sdk::manager::SdkConnectOptions opts;
    opts.auto_time_sync_interval_ms = std::nullopt;
    opts.zenoh_sharing = false;
    auto d = tovi_sdk::manager::SdkManager::global().connect(tovi_sdk::manager::ByAddress{sim->udp_address()},
                                                             unique_name("rpl"), opts);
    if (!d) throw std::runtime_error("connect failed: " + d.error().to_string());
    device.emplace(std::move(d).value());
  }
  ~HubGlove() {
    if (device) (void)device->disconnect();
  }
  struct Sent {
    std::atomic<std::uint64_t> emf{0}, imu{0};
    std::mutex mu;
    std::map<std::uint32_t, std::uint64_t> emf_us, imu_us;  // seq -> device time (us), guarded by mu
    template <class Header>
    void stamp(std::map<std::uint32_t, std::uint64_t>& at, const Header& h) {
      std::lock_guard lk(mu);
      at[h.seq] = h.timestamp_us;
    }
    // The device's own rate over the samples from seq `first` to seq `last`: how many it sent in
    // the span of their device times; 0 when it did not send them both.
    double rate_hz(const std::map<std::uint32_t, std::uint64_t>& at, std::uint32_t first, std::uint32_t last) {
      std::lock_guard lk(mu);
      const auto a = at.find(first), b = at.find(last);
      if (a == at.end() || b == at.end() || b->second <= a->second) return 0;
      return static_cast<double>(last - first) * 1e6 / static_cast<double>(b->second - a->second);
    }
  };
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  std::string serial;
  std::unique_ptr<tovi_sim::SimDevice> sim;
  std::optional<tovi_sdk::device::ToviDevice> device;
};

// The next sample of a subscription, within two seconds.
std::vector<std::uint8_t> next_sample(tovi_sdk::device::Subscription& sub) {
  for (;;) {
    tovi_core::rt::CancellationToken stop;
    std::thread timer([&] {
      for (int i = 0; i < 200 && !stop.is_cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop.cancel();
    });
    auto r = sub.receiver.blocking_recv(stop);
    stop.cancel();
    timer.join();
    if (!r && r.error().is_lagged()) continue;
    if (!r) throw std::runtime_error("no sample: " + r.error().to_string());
    return **r;
  }
}

fs::path record(const HubGlove& g, const fs::path& dir, rec::RecordingCompression c) {
  auto cfg = rec::RecordingConfig::make(4096, c);
  for (const char* topic : {"emf_raw_data", "imu_raw/palm"}) {
    EXPECT_TRUE(cfg.add_channel({.topic = g.serial + "/" + topic,
                                 .resource = topic,
                                 .device_sn = g.serial,
                                 .schema_id = std::string_view(topic) == "emf_raw_data" ? std::uint16_t{0x0104}
                                                                                         : std::uint16_t{0x0105}})
                    .ok());
  }
  const fs::path path = dir / fmt::format("glove-{}.mcap", rec::compression_name(c));
  auto h = rec::start_recording_blocking(path, cfg, {{g.serial, *g.device}});
  EXPECT_TRUE(h) << h.error().to_string();
  if (!h) return path;
  // Some 800 ms of both streams at their rates, however long a busy machine takes to send them.
  const std::uint64_t emf0 = g.sent->emf.load(), imu0 = g.sent->imu.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((g.sent->emf.load() - emf0 < 104 || g.sent->imu.load() - imu0 < 640) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto summary = tovi_sdk::manager::sdk_runtime_handle().block_on(tovi_recording::handle::stop_recording(std::move(*h)));
  EXPECT_TRUE(summary) << summary.error().to_string();
  return path;
}

TEST(GloveReplay, EveryCompressionReadsBackAsTheRecordedStreamsAtTheirRates) {
  tovi_testing::TempHome home;
  HubGlove g;
  for (auto c : {rec::RecordingCompression::Zstd, rec::RecordingCompression::Lz4, rec::RecordingCompression::None}) {
    SCOPED_TRACE(std::string(rec::compression_name(c)));
    const auto path = record(g, home.path(), c);
    auto r = tovi_sim::read_glove_recording(path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->serial, g.serial);
    ASSERT_EQ(r->streams.size(), 2u);
    const auto& emf = r->streams.at("emf_raw_data");
    const auto& imu = r->streams.at("imu_raw/palm");
    ASSERT_GT(emf.payloads.size(), 50u);
    ASSERT_GT(imu.payloads.size(), 300u);
    // At the rates the glove sent them (130 and 800 Hz when the machine keeps up), over the same
    // samples by the glove's own count and clock.
    const auto seq_of = [](const auto& v) { return v.header.seq; };
    const double emf_sent = g.sent->rate_hz(
        g.sent->emf_us, seq_of(tovi_core::codec::from_postcard<EmfRawData>(emf.payloads.front()).value()),
        seq_of(tovi_core::codec::from_postcard<EmfRawData>(emf.payloads.back()).value()));
    const double imu_sent = g.sent->rate_hz(
        g.sent->imu_us, seq_of(tovi_core::codec::from_postcard<ImuData>(imu.payloads.front()).value()),
        seq_of(tovi_core::codec::from_postcard<ImuData>(imu.payloads.back()).value()));
    ASSERT_GT(emf_sent, 0);
    ASSERT_GT(imu_sent, 0);
    EXPECT_NEAR(emf.rate_hz(), emf_sent, emf_sent / 10);
    EXPECT_NEAR(imu.rate_hz(), imu_sent, imu_sent / 10);
    // Consecutive device frames, each the simulator's own bytes for its seq.
    const auto script = right_hand();
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < emf.payloads.size(); ++i) {
      const auto v = tovi_core::codec::from_postcard<EmfRawData>(emf.payloads[i]).value();
      if (i) {
        EXPECT_EQ(v.header.seq, last + 1);
      }
      last = v.header.seq;
      EXPECT_EQ(emf.payloads[i], tovi_sim::glove_emf_frame(script, v.header.seq, v.header.timestamp_us)) << i;
    }
  }
}

TEST(GloveReplay, TheReplayedGloveDerivesTheRecordedMotion) {
  tovi_testing::TempHome home;
  std::optional<tovi_sim::GloveRecording> recording;
  {
    HubGlove source;
    auto r = tovi_sim::read_glove_recording(record(source, home.path(), rec::RecordingCompression::Zstd));
    ASSERT_TRUE(r) << r.error();
    recording = std::move(*r);
  }
  const auto& emf = recording->streams.at("emf_raw_data");
  const auto& imu = recording->streams.at("imu_raw/palm");
  HubGlove replay(&*recording);
  // The raw IMU samples: consecutive entries of the recording, byte for byte.
  auto raw = replay.device->subscribe_untyped("imu_raw/palm");
  ASSERT_TRUE(raw) << raw.error().to_string();
  std::optional<std::size_t> at;
  for (int k = 0; k < 20; ++k) {
    const auto s = next_sample(*raw);
    const auto it = std::find(imu.payloads.begin(), imu.payloads.end(), s);
    ASSERT_NE(it, imu.payloads.end()) << k;
    const auto i = static_cast<std::size_t>(it - imu.payloads.begin());
    if (at) {
      EXPECT_EQ(i, (*at + 1) % imu.payloads.size());
    }
    at = i;
  }
  raw->hub->release_subscription(raw->device, raw->topic, raw->hub_closed);
  // emf_poses of the replay: the recorded frames' seqs, at the first glove's truth.
  std::set<std::uint32_t> recorded;
  for (const auto& p : emf.payloads) recorded.insert(tovi_core::codec::from_postcard<EmfRawData>(p).value().header.seq);
  auto poses = replay.device->subscribe_untyped("emf_poses");
  ASSERT_TRUE(poses) << poses.error().to_string();
  const auto script = right_hand();
  for (int k = 0; k < 40; ++k) {
    const auto msg = tovi_core::codec::from_postcard<EmfPoseArray>(next_sample(*poses)).value();
    EXPECT_TRUE(recorded.count(msg.header.seq)) << msg.header.seq;
    const auto truth = tovi_sim::glove_emf_truth(script, msg.header.seq);
    ASSERT_EQ(msg.poses.size(), 5u);
    for (int f = 0; f < 5; ++f) {
      const auto& p = msg.poses[f].pose.position;
      const auto& t = truth.coil_pos[f];
      EXPECT_LT(std::hypot(p[0] - t[0], p[1] - t[1], p[2] - t[2]), 1e-4) << f;
    }
  }
  poses->hub->release_subscription(poses->device, poses->topic, poses->hub_closed);
}

TEST(GloveReplay, BadFilesAreRefusedWithTheirReason) {
  tovi_testing::TempHome home;
  HubGlove g;
  const auto path = record(g, home.path(), rec::RecordingCompression::Zstd);
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> whole{std::istreambuf_iterator<char>(in), {}};
  // Cut anywhere: whatever whole chunks came before still reads, never more than the file held.
  const auto full = tovi_sim::parse_glove_recording(whole).value();
  for (std::size_t cut : {whole.size() / 3, whole.size() / 2, whole.size() - 20}) {
    auto r = tovi_sim::parse_glove_recording({whole.begin(), whole.begin() + static_cast<long>(cut)});
    if (!r) {
      EXPECT_EQ(r.error(), "no glove stream in the recording") << cut;
      continue;
    }
    EXPECT_LE(r->streams.at("emf_raw_data").payloads.size(), full.streams.at("emf_raw_data").payloads.size());
  }
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string serial;
    std::string error;
  } cases[] = {
      {{}, "", "not an MCAP file"},
      {{'n', 'o', 't', ' ', 'm', 'c', 'a', 'p', 0}, "", "not an MCAP file"},
      {whole, "SOMEONE-ELSE", "no glove stream in the recording"},
  };
  for (const auto& c : cases) {
    auto r = tovi_sim::parse_glove_recording(c.bytes, c.serial);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(tovi_sim::read_glove_recording(home.path() / "missing.mcap").error(),
            "cannot open " + (home.path() / "missing.mcap").string());
}

}  // namespace
