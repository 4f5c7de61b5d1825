// A recording pushed past what it can take: a simulated glove streams its IMU topic fast, many
// subscriptions of the same topic share the hub's fan-out with the recording, and a plain
// reference subscription notes every sequence number it gets. Whatever the recording misses of
// what the reference received within the file's first-to-last span is counted as lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "glove_session.hpp"
#include "mcap_parse.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/frame_transforms.hpp"
#include "tovi_recording/schema_dispatch.hpp"
#include "tovi_recording/start.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/subscription/device_subscribe.hpp"
#include "tovi_sim/glove_streams.hpp"
#include "tovi_sim/glove_tactile_frames.hpp"
#include "tovi_sim/profiles.hpp"
#include "tovi_testing/eventually.hpp"

using namespace tovi_recording;
namespace rt = tovi_core::rt;
using ImuData = tovi_core::schemas::generated::imu_data::ImuData;
using FrameTransforms = tovi_core::schemas::generated::frame_transforms::FrameTransforms;
using namespace std::chrono_literals;

namespace sh = tovi_sdk::subscription_hub;

namespace {

sh::RawSample sample(std::vector<std::uint8_t> b) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(b)); }

}  // namespace

// What a subscription source loses is its lost count, wherever it went: its own receiver fell
// behind (the existing count), the hub lost it before the channel (the device stream's reader or
// the fan-out relay that feeds the channel fell behind: counters the receiver only reads), or the
// message cannot be decoded. Losses before the source joined, or before a drain, are not its own.
TEST(RecordingOverload, ASubscriptionSourceCountsTheHubsLossesAndUndecodableMessages) {
  auto stream = std::make_shared<std::atomic<std::uint64_t>>(4);
  auto relay = std::make_shared<std::atomic<std::uint64_t>>(2);
  auto [tx, rx] = rt::broadcast::channel<sh::RawSample>(64);
  tovi_sdk::subscription::Subscription<ImuData> sub(std::move(rx), 0, "fed/imu", test_support::unique_name("up"),
                                                    sh::SubscriptionHub::create(), 0, sh::new_closed_flag());
  const sh::UpstreamLoss upstream{stream, relay};
  sub.core().set_upstream(upstream, upstream.total());
  schema_dispatch::TypedSubscriptionSource<ImuData> source(std::move(sub));
  rt::Runtime runtime = rt::Runtime::multi_thread("overload-src", 1);
  auto next = [&] { return runtime.handle().block_on(source.recv()); };
  ImuData v{};
  const auto good = tovi_core::codec::to_postcard(v);
  ASSERT_TRUE(tx.send(sample(good)).ok());
  ASSERT_EQ(next().kind, RecvOutcome::Kind::Message);
  EXPECT_EQ(source.take_lost(), 0u);  // the 6 lost before it joined are not its own
  stream->fetch_add(3);
  relay->fetch_add(7);
  ASSERT_TRUE(tx.send(sample(good)).ok());
  ASSERT_EQ(next().kind, RecvOutcome::Kind::Message);
  EXPECT_EQ(source.take_lost(), 10u);
  EXPECT_EQ(source.take_lost(), 0u);
  ASSERT_TRUE(tx.send(sample({0xFF})).ok());  // no ImuData
  ASSERT_EQ(next().kind, RecvOutcome::Kind::Failed);
  EXPECT_EQ(source.take_lost(), 1u);
  relay->fetch_add(5);
  source.drain();
  EXPECT_EQ(source.take_lost(), 0u);
}

namespace {

// Subscriptions of the glove's "imu" read by tasks on a runtime of their own until stopped; the
// first one's sequence numbers are kept.
struct Readers {
  rt::Runtime runtime = rt::Runtime::multi_thread("overload-readers", 2);
  rt::Runtime reference_runtime = rt::Runtime::multi_thread("overload-ref", 1);  // keeps up
  rt::CancellationToken stop;
  std::mutex mu;
  std::vector<std::uint32_t> reference;  // in arrival order
  std::vector<rt::JoinHandle<void>> tasks;

  void add(const test_support::GloveSession& g, bool keep) {
    auto sub = tovi_sdk::subscription::device_subscribe_typed<ImuData>(g.device->name(), g.device->client(), "imu");
    ASSERT_TRUE(sub.ok()) << sub.error().to_string();
    tasks.push_back((keep ? reference_runtime : runtime).spawn(read(std::move(sub).value(), keep)));
  }
  rt::Task<void> read(tovi_sdk::subscription::Subscription<ImuData> sub, bool keep) {
    for (;;) {
      auto ev = co_await rt::select(stop.cancelled(), sub.recv());
      if (ev.index() == 0) co_return;
      auto v = std::get<1>(std::move(ev));
      if (!v) {
        if (v.error().kind == tovi_sdk::SdkErrorKind::DeserializeError) continue;
        co_return;
      }
      if (keep) {
        std::lock_guard lk(mu);
        reference.push_back(v->header.seq);
      }
    }
  }
  ~Readers() {
    stop.cancel();
    for (auto& t : tasks) (void)t.join_blocking();
  }
};

struct Case {
  const char* what;
  std::uint32_t rate_hz;
  int subscriptions;  // besides the reference
};

}  // namespace

TEST(RecordingOverload, EveryMessageTheRecordingMissesWithinItsSpanIsCounted) {
  const Case cases[] = {
      {"5 kHz, 100 subscriptions", 5000, 100},
      {"20 kHz, 100 subscriptions", 20000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::GloveSession g({}, c.rate_hz);
    Readers readers;
    readers.add(g, true);  // the reference reads the entry's own channel
    for (int i = 0; i < c.subscriptions; ++i) readers.add(g, false);
    ASSERT_TRUE(tovi_testing::eventually([&] {
      std::lock_guard lk(readers.mu);
      return readers.reference.size() > 100;
    }));

    auto dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-overload-").value());
    const auto path = dir.path() / "o.mcap";
    auto cfg = recorder::RecordingConfig::make(0, recorder::RecordingCompression::Lz4);
    ASSERT_TRUE(cfg.add_channel({.topic = g.serial + "/imu", .resource = "imu", .device_sn = g.serial, .schema_id = 0x0105}));
    auto h = recorder::start_recording_blocking(path, cfg, {{g.serial, *g.device}});
    ASSERT_TRUE(h.ok()) << h.error().to_string();
    std::this_thread::sleep_for(3s);
    auto sum = tovi_sdk::manager::sdk_runtime_handle().block_on(handle::stop_recording(std::move(*h)));
    ASSERT_TRUE(sum.ok()) << sum.error().to_string();
    std::this_thread::sleep_for(100ms);  // the reference takes what came before the stop
    std::vector<std::uint32_t> reference;
    {
      std::lock_guard lk(readers.mu);
      reference = readers.reference;
    }

    std::vector<std::uint32_t> file;
    for (const auto& m : test_support::parse_mcap(path).messages) {
      auto v = tovi_core::codec::from_json<ImuData>(m.data);
      ASSERT_TRUE(v.ok()) << m.data;
      file.push_back(v->header.seq);
    }
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(std::is_sorted(file.begin(), file.end()) &&
                std::adjacent_find(file.begin(), file.end()) == file.end());
    const std::set<std::uint32_t> in_file(file.begin(), file.end());
    std::uint64_t received_in_span = 0, missing = 0;
    for (const auto seq : reference) {
      if (seq < file.front() || seq > file.back()) continue;
      ++received_in_span;
      if (!in_file.count(seq)) ++missing;
    }
    const std::uint64_t lost = sum->stats.total_lost + sum->stats.total_gaps;
    std::printf("%s: file %zu, reference in span %llu, missing %llu, lost %llu, written %llu\n", c.what, file.size(),
                static_cast<unsigned long long>(received_in_span), static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(sum->frames_written));
    EXPECT_LE(missing, lost) << "of " << received_in_span << " the reference received in the span";
    EXPECT_EQ(sum->frames_written, file.size());
  }
}

namespace {

// A right glove of the glove hub profile connected through the manager: imu_raw/<part> at 800
// samples/s (sample n of a part has seq n), from which the hub derives imu_data/<part> and the
// global "tf" (one transform for each palm sample, stamped with its time); emf_raw_data at 130
// frames/s moving the built-in right hand (hand_joint_angles and what derives from it carry the
// frame's seq, tip_poses numbers its own messages); tactile frames at 100/s (tactile_residual and
// tactile_binary carry the frame's seq).
struct ScriptedGlove {
  ScriptedGlove() {
    tovi_sim::SimConfig cfg;
    cfg.serial = test_support::unique_name("OVLGLV");
    tovi_sim::apply_hub_profile(cfg, tovi_sim::HubProfile::Glove);
    tovi_sim::apply_glove_script(cfg, tovi_sim::GloveScript{});
    tovi_sim::GloveEmfScript emf;
    emf.urdf = std::string(
        tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(tovi_sdk::devices::tovi_glove::HandSide::Right));
    tovi_sim::apply_glove_emf(cfg, emf);
    tovi_sim::apply_glove_tactile(cfg, tovi_sim::GloveTactileScript{});
    serial = cfg.serial;
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    tovi_sdk::manager::SdkConnectOptions opts;
    opts.auto_time_sync_interval_ms = std::nullopt;
    opts.zenoh_sharing = false;
    auto d = tovi_sdk::manager::SdkManager::global().connect(tovi_sdk::manager::ByAddress{sim->udp_address()},
                                                             test_support::unique_name("ovl"), opts);
    if (!d) throw std::runtime_error("connect failed: " + d.error().to_string());
    device.emplace(std::move(d).value());
  }
  ~ScriptedGlove() {
    if (device) (void)device->disconnect();
  }
  std::string serial;
  std::unique_ptr<tovi_sim::SimDevice> sim;
  std::optional<tovi_sdk::device::ToviDevice> device;
};

// The seq and time stamp a sample's header opens with (every record of these topics starts with
// its FrameHeader: two varints in postcard), none when the bytes end before them.
std::optional<std::pair<std::uint32_t, std::uint64_t>> leading_header(const std::vector<std::uint8_t>& b) {
  std::uint64_t v[2] = {0, 0};
  std::size_t at = 0;
  for (auto& out : v) {
    for (int shift = 0;; shift += 7) {
      if (at == b.size() || shift > 63) return std::nullopt;
      const std::uint8_t x = b[at++];
      out |= static_cast<std::uint64_t>(x & 0x7F) << shift;
      if ((x & 0x80) == 0) break;
    }
  }
  return std::make_pair(static_cast<std::uint32_t>(v[0]), v[1]);
}

// Untyped subscriptions of the glove read until stopped: the load ones each on a thread of its
// own, as a C subscription is, and the references, one for each raw topic, which note the (seq,
// time stamp) of each sample in arrival order. A reference is the raw entry's first receiver: it
// reads the entry's own channel, ahead of every topic derived from it.
struct GloveReaders {
  rt::Runtime reference_runtime = rt::Runtime::multi_thread("overload-ref", 2);  // keeps up
  rt::CancellationToken stop;
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint64_t>>> reference;
  std::vector<rt::JoinHandle<void>> tasks;
  std::vector<std::thread> threads;

  void add(const ScriptedGlove& g, const std::string& topic, bool keep) {
    auto sub = g.device->subscribe_untyped(topic);
    ASSERT_TRUE(sub.ok()) << topic << ": " << sub.error().to_string();
    if (keep) {
      tasks.push_back(reference_runtime.spawn(read(std::move(sub).value(), topic)));
      return;
    }
    threads.emplace_back([this, s = std::move(sub).value()]() mutable { drain(s.receiver); });
  }
  void drain(tovi_sdk::subscription_hub::SampleReceiver& rx) {
    for (;;) {
      auto r = rx.blocking_recv(stop);
      if (!r && !r.error().is_lagged()) return;
    }
  }
  rt::Task<void> read(tovi_sdk::device::Subscription sub, std::string keep) {
    for (;;) {
      auto ev = co_await rt::select(stop.cancelled(), sub.receiver.recv());
      if (ev.index() == 0) co_return;
      auto r = std::get<1>(std::move(ev));
      if (!r) {
        if (r.error().is_lagged()) continue;
        co_return;
      }
      if (keep.empty()) continue;
      auto h = leading_header(**r);
      if (!h) continue;
      std::lock_guard lk(mu);
      reference[keep].push_back(*h);
    }
  }
  // A global topic's subscription, read and dropped on a thread of its own.
  void add_global(const std::string& topic) {
    auto sub = tovi_sdk::subscription::open_global_subscription<FrameTransforms>(topic);
    ASSERT_TRUE(sub.ok()) << topic << ": " << sub.error().to_string();
    threads.emplace_back([this, s = std::move(sub).value()]() mutable { drain(s.core().receiver()); });
  }
  std::size_t reference_count() {
    std::lock_guard lk(mu);
    return reference.size();
  }
  std::size_t smallest_reference() {
    std::lock_guard lk(mu);
    std::size_t n = SIZE_MAX;
    for (const auto& [_, r] : reference) n = std::min(n, r.size());
    return reference.empty() ? 0 : n;
  }
  ~GloveReaders() {
    stop.cancel();
    for (auto& t : tasks) (void)t.join_blocking();
    for (auto& t : threads) t.join();
  }
};

struct RecordedTopic {
  const char* topic;
  std::uint16_t schema_id;
  const char* root;  // the raw topic whose samples it keys by; none: it numbers its own messages
  bool global;
};

struct DerivedCase {
  const char* what;
  std::vector<RecordedTopic> recorded;
};

}  // namespace

// A recording of derived or global topics beside 200 more subscriptions of each recorded topic
// and of four raw IMU topics, 5 s: every message the recording misses within each channel's span,
// of those that reached the raw topic's entry (the reference saw them), is counted as lost in the
// summary. A derived topic's message is its raw sample's seq (a topic that numbers its own
// messages misses the gaps in them); a transform of "tf" its palm sample's time stamp.
TEST(RecordingOverload, EveryMessageOfADerivedOrGlobalTopicTheRecordingMissesIsCounted) {
#ifdef _WIN32
  // Its 1,200 reading threads, each a client of wine's one server, starve the simulated glove's
  // link there until the device is lost; the counting it checks is the same code on Windows.
  GTEST_SKIP() << "a load that wine's one server cannot carry";
#endif
  constexpr int kLoad = 200;
  const DerivedCase cases[] = {
      {"derived imu_data/palm and imu_data/index",
       {{"imu_data/palm", 0x0105, "imu_raw/palm", false}, {"imu_data/index", 0x0105, "imu_raw/index", false}}},
      {"global tf", {{"tf", 0x8004, "imu_raw/palm", true}}},
      {"derived hand_joint_angles, hand_skeleton and tip_poses",
       {{"hand_joint_angles", 0x8005, "emf_raw_data", false},
        {"hand_skeleton", 0x8006, "emf_raw_data", false},
        {"tip_poses", 0x8003, nullptr, false}}},
      {"derived tactile_residual and tactile_binary",
       {{"tactile_residual", 0x8102, "tactile", false}, {"tactile_binary", 0x8101, "tactile", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedGlove g;
    GloveReaders readers;
    const char* raw[] = {"imu_raw/palm", "imu_raw/index", "imu_raw/thumb", "imu_raw/middle"};
    std::set<std::string> referenced(std::begin(raw), std::end(raw));
    for (const char* t : raw) readers.add(g, t, true);
    for (const auto& r : c.recorded) {
      if (r.root && referenced.insert(r.root).second) readers.add(g, r.root, true);
    }
    ASSERT_TRUE(tovi_testing::eventually(
        [&] { return readers.reference_count() == referenced.size() && readers.smallest_reference() > 100; }, 10s));
    for (const char* t : raw) {
      for (int i = 0; i < kLoad; ++i) readers.add(g, t, false);
    }
    for (const auto& r : c.recorded) {
      for (int i = 0; i < kLoad; ++i) {
        if (r.global) {
          readers.add_global(r.topic);
        } else {
          readers.add(g, r.topic, false);
        }
      }
    }

    auto dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-overload-").value());
    const auto path = dir.path() / "d.mcap";
    auto cfg = recorder::RecordingConfig::make(0, recorder::RecordingCompression::Lz4);
    for (const auto& r : c.recorded) {
      if (r.global) {
        ASSERT_TRUE(cfg.add_channel({.topic = r.topic, .resource = r.topic, .schema_id = 0x8004,
                                     .scope = recorder::ChannelScope::Global})
                        .ok());
      } else {
        ASSERT_TRUE(cfg.add_channel({.topic = g.serial + "/" + r.topic, .resource = r.topic, .device_sn = g.serial,
                                     .schema_id = r.schema_id})
                        .ok());
      }
    }
    auto h = recorder::start_recording_blocking(path, cfg, {{g.serial, *g.device}});
    ASSERT_TRUE(h.ok()) << h.error().to_string();
    std::this_thread::sleep_for(5s);
    auto sum = tovi_sdk::manager::sdk_runtime_handle().block_on(handle::stop_recording(std::move(*h)));
    ASSERT_TRUE(sum.ok()) << sum.error().to_string();
    std::this_thread::sleep_for(200ms);  // the references take what came before the stop
    std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint64_t>>> reference;
    {
      std::lock_guard lk(readers.mu);
      reference = readers.reference;
    }

    // The file's messages of each channel, by topic, as keys of their raw samples.
    const auto parsed = test_support::parse_mcap(path);
    std::uint64_t missing = 0, missing_by_seq = 0, in_file = 0;
    for (const auto& r : c.recorded) {
      const std::string channel_topic = r.global ? std::string(r.topic) : g.serial + "/" + r.topic;
      std::optional<std::uint16_t> channel;
      for (const auto& ch : parsed.channels) {
        if (ch.topic == channel_topic || ch.topic == "/" + channel_topic) channel = ch.id;
      }
      ASSERT_TRUE(channel) << channel_topic;
      std::vector<std::uint64_t> keys;  // seq, or the time stamp for a transform
      for (const auto& m : parsed.messages) {
        if (m.channel_id != *channel) continue;
        if (r.global) {
          auto v = tovi_core::codec::from_json<FrameTransforms>(m.data);
          ASSERT_TRUE(v.ok() && v->transforms.size() == 1) << m.data;
          keys.push_back(v->transforms[0].timestamp_us);
        } else {
          auto v = tovi_core::codec::json::parse_member_path(m.data, "header", "seq");
          ASSERT_TRUE(v.ok() && *v) << m.data;
          keys.push_back(std::stoull((*v)->text));
        }
      }
      ASSERT_FALSE(keys.empty()) << channel_topic;
      in_file += keys.size();
      const std::set<std::uint64_t> have(keys.begin(), keys.end());
      const std::uint64_t first = keys.front(), last = keys.back();
      if (!r.global) missing_by_seq += (last - first + 1) - have.size();
      if (!r.root) {
        missing += (last - first + 1) - have.size();
        continue;
      }
      for (const auto& [seq, stamp] : reference[r.root]) {
        const std::uint64_t key = r.global ? stamp : seq;
        if (key < first || key > last) continue;
        if (!have.count(key)) ++missing;
      }
    }
    const std::uint64_t lost = sum->stats.total_lost;  // what the status calls frames_dropped
    std::printf("%s: file %llu, missing %llu (by seq %llu), lost %llu (late %llu), written %llu\n", c.what,
                static_cast<unsigned long long>(in_file), static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(missing_by_seq), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(sum->stats.total_gaps),
                static_cast<unsigned long long>(sum->frames_written));
    EXPECT_LE(missing, lost);
    EXPECT_EQ(sum->frames_written, in_file);
  }
}
