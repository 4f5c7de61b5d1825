// tactile_zones_cache and tactile_point_cloud, driven through the real start functions with
// channels of the test's own, and both once more through the hub against the simulated glove
// whose EMF tracker moves the built-in hand model.
#include <cmath>
#include <map>

#include "devices_glove_fixture.hpp"
#include "tovi_core/schemas/generated/hand_skeleton.hpp"
#include "tovi_core/schemas/generated/point_cloud.hpp"
#include "tovi_core/schemas/generated/tactile_zones.hpp"
#include "tovi_sdk/algorithms/tactile_point_cloud.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/tactile_zones.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"
#include "tovi_sim/log_capture.hpp"

using namespace glove_test;

namespace {

namespace ms = tovi_sdk::algorithms::mesh_skinning;
namespace tpc = tovi_sdk::algorithms::tactile_point_cloud;
namespace zh = gh::tactile_zones_history;
using tovi_core::schemas::generated::hand_skeleton::HandSkeleton;
using tovi_core::schemas::generated::point_cloud::PointCloud;
using tovi_core::schemas::generated::tactile_zones::TactileZones;
using tovi_sdk::devices::tovi_glove::HandSide;
using tovi_sdk::params::SdkParamStore;
using Lengths = std::array<std::size_t, 6>;

// A zones sample of the given layout, stamped `ts`; every value of zone z at index i is
// ts + z / 10 + i / 10000, so a pressure names its sample, zone and index.
TactileZones zones(std::uint64_t ts, Lengths len = gh::EXPECTED_ZONE_LENGTHS) {
  // The stamp alone fixes the whole sample, so a test can call zones() again with a received stamp
  // and compare complete samples instead of keeping what it sent.
  TactileZones z;
  // The sequence number is the stamp cut to 32 bits. Rebuilding a sample from its stamp repeats
  // the same cut, so equality holds for large clock values too.
  z.header.seq = static_cast<std::uint32_t>(ts);
  z.header.timestamp_us = ts;
  // The order of this list fixes the zone numbers, 0 for the palm up to 5 for the pinky. The taxel
  // map's zone field uses the same numbering, so reordering the list breaks the pressure checks of
  // the point cloud tests.
  std::vector<float>* lists[6] = {&z.palm, &z.thumb, &z.index, &z.middle, &z.ring, &z.pinky};
  // Example: stamp 200, zone 1, index 3 gives 200 + 0.1 + 0.0003 = 200.1003. Stamps have to stay
  // small where single values are told apart, because a float loses these decimals as the stamp
  // grows.
  for (std::size_t k = 0; k < 6; ++k)
    for (std::size_t i = 0; i < len[k]; ++i) lists[k]->push_back(static_cast<float>(ts + k / 10.0 + i / 10000.0));
  return z;
}

// Encodes a message into the shared read-only byte buffer that the hub channels carry, so the task
// under test has to decode it as it would a device sample.
template <class T>
sh::RawSample raw(const T& v) {
  return std::make_shared<const std::vector<std::uint8_t>>(tovi_core::codec::to_postcard(v));
}

// True if nothing arrives within 150 ms. The wait also gives the task time to work through what
// was sent before, which is why logs and history are read after this call. A message that does
// arrive is consumed.
bool quiet(sh::SampleReceiver& rx) { return !recv_for(rx, 150ms); }

// Stamps of the history kept under this serial, in the order the history returns them. Tests use a
// fresh serial each, since the history is looked up by serial and outlives a task.
std::vector<std::uint64_t> history_times(const std::string& serial) {
  std::vector<std::uint64_t> out;
  for (const auto& e : zh::entries(serial)) out.push_back(e->header.timestamp_us);
  return out;
}

// One task started through its real start function, fed by the test's own channel.
struct Task {
  // The optional deps carry start parameters such as the hand side. The channel holds 1024
  // samples, far more than these tests send through it, so lag does not occur here; the lag tests
  // build a smaller channel by hand.
  Task(const std::string& serial, gh::StartResult (*start)(sh::SampleReceiver, gh::Store, sh::DepParams,
                                                           const tovi_core::rt::Handle&),
       sh::DepParams deps = {})
      : store(SdkParamStore::new_empty(serial, 1, "")), chan(tovi_core::rt::broadcast::channel<sh::RawSample>(1024)) {
    // The receiving half moves into the task, so from here on only the sending half of chan may be
    // used.
    auto r = start(std::move(chan.second), store, std::move(deps), sh::hub_runtime());
    // A constructor has no result to hand back and ASSERT macros cannot be used in one, so a
    // failed start ends the test through an exception.
    if (!r) throw std::runtime_error("start failed");
    out.emplace(std::move(r).value());
  }
  std::shared_ptr<SdkParamStore> store;
  // Holding the sender here keeps the task's input open for as long as this object lives;
  // destroying the object closes it.
  std::pair<sh::SampleSender, sh::SampleReceiver> chan;
  // Empty until the start function has returned the output receiver in the constructor body.
  std::optional<sh::SampleReceiver> out;
  sh::SampleSender& in() { return chan.first; }
};
// Takes no start parameters: the zones handler gets all it needs from the sample channel and the
// store's serial.
struct ZonesTask : Task {
  explicit ZonesTask(const std::string& serial) : Task(serial, &gh::spawn_tactile_zones_cache_handler) {}
};

// Sends 65 samples, one more than the history holds, so exactly one eviction has to happen.
TEST(GloveTactileZonesCache, KeepsTheNewest64OldestFirstAndRepublishesEachSample) {
  const std::string serial = unique_name("zones");
  ZonesTask t(serial);
  for (std::uint64_t ts = 1; ts <= 65; ++ts) {
    ASSERT_TRUE(t.in().send(raw(zones(ts))));
    // Waiting for each output before the next send keeps test and task in step, and compares every
    // field and not just the stamp.
    EXPECT_EQ(next_as<TactileZones>(*t.out), zones(ts));
  }
  std::vector<std::uint64_t> want;
  // Stamp 1 is the one pushed out, which leaves 2 to 65: 64 entries, oldest first.
  for (std::uint64_t ts = 2; ts <= 65; ++ts) want.push_back(ts);
  // Read straight after the last output arrived, so this also requires a sample to be in the
  // history before it is republished.
  EXPECT_EQ(history_times(serial), want);
}

// Walks the verdict through accepted, legacy, legacy, accepted, legacy. Only a change to legacy
// may log, while a legacy sample has to leave the history empty whether it logs or not.
TEST(GloveTactileZonesCache, LegacyLayoutLogsOncePerVerdictChangeAndClearsTheHistory) {
  const std::string serial = unique_name("zones");
  tovi_sim::LogCapture logs;
  ZonesTask t(serial);
  // The complete line, serial included, so that only this test's device can match. The two layouts
  // differ in thumb (60 against 50) and index (54 against 45); the other four lengths are equal.
  const std::string legacy = "ERROR tovi_sdk::devices::tovi_glove::handlers::tactile_zones_cache: tactile_len_mismatch: "
                             "legacy 768 TactileZones [308, 60, 54, 60, 54, 55], expected [308, 50, 45, 60, 54, 55] "
                             "(24x31). sn=" + serial + " topic=tactile_zones schema_id=0x0102 \u2014 rejecting (not "
                             "cached/derived)";
  // accepted, legacy, legacy, accepted, legacy
  const std::vector<std::pair<bool, std::size_t>> steps{{true, 0}, {false, 1}, {false, 1}, {true, 1}, {false, 2}};
  // Raised before each use, so the five samples are stamped 11 to 15.
  std::uint64_t ts = 10;
  // The error figure is a running total. It goes 0, 1, 1, 1, 2: the second legacy sample in a row
  // adds nothing, and the accepted one after it arms the message again.
  for (const auto& [accepted, errors] : steps) {
    ASSERT_TRUE(t.in().send(raw(zones(++ts, accepted ? gh::EXPECTED_ZONE_LENGTHS : gh::LEGACY_ZONE_LENGTHS))));
    if (accepted) {
      EXPECT_EQ(next_as<TactileZones>(*t.out).header.timestamp_us, ts);
      // Just this one stamp: at the fourth step sample 14 stands alone, because 12 had already
      // cleared 11.
      EXPECT_EQ(history_times(serial), std::vector<std::uint64_t>{ts});
    } else {
      EXPECT_TRUE(quiet(*t.out)) << "a legacy sample is not republished";
      EXPECT_TRUE(zh::entries(serial).empty());
    }
    // Safe to read at this point, since both branches above have waited for the task, either for
    // its output or for the quiet period.
    EXPECT_EQ(logs.count_containing(legacy), errors) << "after sample " << ts;
  }
  // The verdict is the one the tactile length gate keeps: legacy again logs nothing there.
  EXPECT_FALSE(gh::tactile_length_gate("tactile_residual", 0x8102, 1, 768, serial));
  // The gate words its message differently, with "firmware" where the zones handler has
  // "TactileZones", so a count of zero shows that the gate itself stayed silent.
  EXPECT_EQ(logs.count_containing("tactile_len_mismatch: legacy 768 firmware"), 0u);
}

// One wrong length is enough: the thumb has 49 values instead of 50, which matches neither the
// expected nor the legacy layout.
TEST(GloveTactileZonesCache, CorruptLayoutLogsBothListsAndPublishesNothing) {
  const std::string serial = unique_name("zones");
  tovi_sim::LogCapture logs;
  ZonesTask t(serial);
  // Puts one accepted sample into the history first; otherwise the final check for an empty
  // history would pass without any clearing.
  ASSERT_TRUE(t.in().send(raw(zones(5))));
  (void)next_as<TactileZones>(*t.out);
  // Two corrupt samples in a row but one log line expected, the same once per verdict change rule
  // as for the legacy layout.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(t.in().send(raw(zones(6, {308, 49, 45, 60, 54, 55}))));
  EXPECT_TRUE(quiet(*t.out));
  EXPECT_EQ(logs.count_containing("tactile_len_mismatch: corrupt/unsupported TactileZones [308, 49, 45, 60, 54, 55], "
                                  "expected [308, 50, 45, 60, 54, 55] (24x31). sn=" +
                                  serial + " topic=tactile_zones \u2014 rejecting"),
            1u);
  EXPECT_TRUE(zh::entries(serial).empty());
}

// A sample that cannot be decoded says nothing about the layout, so it must neither clear the
// history nor count as a change of verdict.
TEST(GloveTactileZonesCache, UndecodableSampleLeavesVerdictAndHistoryAlone) {
  const std::string serial = unique_name("zones");
  tovi_sim::LogCapture logs;
  ZonesTask t(serial);
  // The legacy sample comes first and is the first of the two legacy reports counted at the end.
  // The accepted one after it sets the verdict that the bad buffers must leave alone.
  ASSERT_TRUE(t.in().send(raw(zones(5, gh::LEGACY_ZONE_LENGTHS))));
  ASSERT_TRUE(t.in().send(raw(zones(6))));
  (void)next_as<TactileZones>(*t.out);
  // An empty buffer, one that is too short, and a longer run of 0xff bytes. Unlike layout errors,
  // decoding failures are logged for each sample, hence the count of 3 below.
  for (const std::vector<std::uint8_t>& bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3},
                                               std::vector<std::uint8_t>(40, 0xff)}) {
    ASSERT_TRUE(t.in().send(std::make_shared<const std::vector<std::uint8_t>>(bad)));
  }
  EXPECT_TRUE(quiet(*t.out));
  EXPECT_EQ(logs.count_containing("tactile_zones_cache: failed to deserialize TactileZones: "), 3u);
  EXPECT_EQ(history_times(serial), std::vector<std::uint64_t>{6});
  // The verdict is still "accepted": the next legacy sample reports again.
  ASSERT_TRUE(t.in().send(raw(zones(7, gh::LEGACY_ZONE_LENGTHS))));
  EXPECT_TRUE(quiet(*t.out));
  // One report from sample 5 and one from sample 7. Had a bad buffer turned the verdict to
  // rejected, sample 7 could have gone unreported.
  EXPECT_EQ(logs.count_containing("legacy 768 TactileZones"), 2u);
}

// Built by hand instead of with ZonesTask, because the samples have to be in a small channel
// before the task starts.
TEST(GloveTactileZonesCache, LagIsRecordedAndTheHistoryOutlivesTheTask) {
  const std::string serial = unique_name("zones");
  tovi_sim::LogCapture logs;
  {
    auto store = SdkParamStore::new_empty(serial, 1, "");
    // Room for four samples: of the six sent, 1 and 2 are overwritten and 3 to 6 remain.
    auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(4);
    for (std::uint64_t ts = 1; ts <= 6; ++ts) ASSERT_TRUE(tx.send(raw(zones(ts))));  // 2 overrun before the task runs
    auto out = gh::spawn_tactile_zones_cache_handler(std::move(rx), store, {}, sh::hub_runtime());
    ASSERT_TRUE(out);
    // Lag costs only the overwritten samples; the task carries on with the oldest one still held.
    for (std::uint64_t ts = 3; ts <= 6; ++ts) EXPECT_EQ(next_as<TactileZones>(*out).header.timestamp_us, ts);
    // The counter adds up lost samples and not lag events: one overrun of two samples gives 2.
    EXPECT_EQ(sh::find_stream_stats(serial, "tactile_zones_cache")->lagged.load(), 2u);
    EXPECT_TRUE(logs.contains("tactile_zones_cache handler lagged 2 messages"));
  }  // the input closes: the task ends
  // The task ends on the hub's runtime some time after the sender is gone, so the log is polled
  // for up to 100 times 10 ms, about one second.
  for (int i = 0; i < 100 && !logs.contains("tactile_zones_cache handler: source closed"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.contains("tactile_zones_cache handler: source closed"));
  EXPECT_EQ(history_times(serial), (std::vector<std::uint64_t>{3, 4, 5, 6}));
  // A second task under the same serial goes on from the existing history, so sample 7 is appended
  // after 3 to 6.
  ZonesTask again(serial);
  ASSERT_TRUE(again.in().send(raw(zones(7))));
  (void)next_as<TactileZones>(*again.out);
  EXPECT_EQ(history_times(serial), (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));
}

// The simulated glove streams tactile_zones at 200 samples/s, stamped with its clock; every
// `legacy_every`-th sample (0: none) has the legacy layout.
std::function<void(tovi_sim::SimConfig&)> zones_stream(std::uint64_t legacy_every) {
  // Returns a function that edits the simulator's configuration. What the payload hook needs is
  // captured by value, because the hook is called long after this function has returned.
  return [legacy_every](tovi_sim::SimConfig& cfg) {
    const auto id = tovi_sim::root_resource_id(cfg, "tactile_zones");
    // A configuration without a tactile_zones resource is left as it is.
    if (!id) return;
    cfg.stream_rates[{0, *id}] = 200;
    // The earlier payload hook is kept and called for the other streams, so several such edits can
    // be stacked.
    auto previous = cfg.stream_payload;
    cfg.stream_payload = [id, previous, legacy_every](std::uint16_t node, std::uint16_t res, std::uint64_t n,
                                                      std::uint64_t us) {
      // Another node or resource gets the earlier hook's bytes, or an empty payload if there was
      // no hook.
      if (node != 0 || res != *id) return previous ? previous(node, res, n, us) : std::vector<std::uint8_t>{};
      // With 4, the samples whose n is 3, 7, 11 and so on are legacy. The leading test for zero
      // must stay in front, since the remainder by zero is undefined.
      const bool legacy = legacy_every && n % legacy_every == legacy_every - 1;
      return tovi_core::codec::to_postcard(zones(us, legacy ? gh::LEGACY_ZONE_LENGTHS : gh::EXPECTED_ZONE_LENGTHS));
    };
  };
}

// Goes through the hub, so the stream, the handler and the history are joined as in real use and
// not by a channel of the test.
TEST(GloveTactileZonesCache, SimulatedGlovesZonesReachTheHistoryThroughTheHub) {
  SimGlove g(side_script(true), {}, zones_stream(4));
  auto sub = g.subscribe("tactile_zones_cache");
  ASSERT_TRUE(sub) << sub.error().to_string();
  for (int i = 0; i < 10; ++i) {
    auto z = next_as<TactileZones>(sub->receiver);
    EXPECT_EQ(z.thumb.size(), 50u);
    // The stamp comes from the simulator's clock, and building the sample again from it checks
    // each value without knowing the clock in advance.
    EXPECT_EQ(z, zones(z.header.timestamp_us));
  }
  // Every fourth sample is legacy and clears the history, so at most the three accepted ones in
  // between can be there, whenever this is read.
  EXPECT_LE(zh::entries(g.dev.name).size(), 3u) << "a legacy sample clears the history";
}

// ---------------------------------------------------------------- tactile_point_cloud

// The skeleton whose driven joints sit at their bones' bind positions.
HandSkeleton bind_skeleton(HandSide side, std::uint64_t ts, std::uint32_t seq = 1) {
  // Uses the mesh of the given side, so the skeleton fits that hand's bind pose and skinning
  // should leave the mesh at rest.
  const auto& m = ms::hand_mesh(side);
  HandSkeleton s;
  s.header.seq = seq;
  s.header.timestamp_us = ts;
  s.header.frame_id = side == HandSide::Right ? "r_wrist" : "l_wrist";
  for (std::size_t i = 0; i < 21; ++i) {
    // An empty name marks a joint that drives no bone. It borrows the thumb metacarpal's place so
    // that it still has a finite position, which the handler demands.
    auto name = ms::SKELETON_JOINT_BONES[i];
    if (name.empty()) name = "thumb-metacarpal";
    const auto b = std::find(m.bone_names.begin(), m.bone_names.end(), name) - m.bone_names.begin();
    tovi_core::schemas::generated::skeleton_joint::SkeletonJoint j;
    j.name = "j" + std::to_string(i);
    // The same conversion is applied to mesh vertices in the checks, which puts joints and
    // expected taxels into one frame.
    j.pose.position = ms::MeshSkinner::from_mesh(side, m.bind_translations[static_cast<std::size_t>(b)]);
    j.pose.orientation.w = 1;
    j.confidence = 1;
    s.joints.push_back(j);
  }
  return s;
}

std::vector<std::array<float, 4>> points_of(const PointCloud& pc) {
  // Each point takes 16 bytes, four floats. The division drops an incomplete point at the end, so
  // tests that care about the size check it separately.
  std::vector<std::array<float, 4>> out(pc.data.size() / 16);
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint32_t bits = 0;
      // Puts the little-endian bytes together by value, so the result does not depend on the
      // host's byte order: 00 00 80 3F becomes 0x3F800000, which is 1.0.
      for (std::size_t b = 0; b < 4; ++b) bits |= std::uint32_t(pc.data[i * 16 + k * 4 + b]) << (8 * b);
      // Copies the bit pattern; reading the integer through a float pointer would be undefined
      // behaviour.
      std::memcpy(&out[i][k], &bits, 4);
    }
  return out;
}

// Its input channel carries skeletons. The zones do not come through a channel: the handler looks
// them up in the history under the same serial, so a test has to append them there.
struct CloudTask : Task {
  CloudTask(const std::string& serial, const char* side)
      : Task(serial, &gh::spawn_tactile_point_cloud_handler, {{"hand_side", text_bytes(side)}}) {}
};

// Pins the choice of the zones sample: the newest one not later than the skeleton, with stamp 0 on
// either side handled specially.
TEST(GloveTactilePointCloud, PicksTheZonesSampleOfTheSkeletonsTime) {
  const std::string serial = unique_name("cloud");
  // Captures from trace level up, so the waiting and timing lines are seen whatever their level.
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Trace);
  // Filled directly and before the task starts, so no zones handler is needed and the choice of
  // samples is fixed.
  for (std::uint64_t ts : {0, 100, 200, 300}) zh::append(serial, std::make_shared<const TactileZones>(zones(ts)));
  CloudTask t(serial, "left");
  const auto& map = tpc::taxel_map();
  struct Case {
    std::uint64_t skeleton_ts;
    std::optional<std::uint64_t> zones_ts;  // none: nothing published
    std::uint64_t output_ts, lag;
  };
  // Skeleton 250 takes zones 200 with a lag of 50. Skeleton 0 has no usable time, so the newest
  // sample, 300, is taken and its stamp goes on the output. Skeleton 300 matches exactly. Skeleton
  // 50 finds only the sample stamped 0 before it, which does not count, so nothing is published.
  for (const Case& c : {Case{250, 200, 250, 50}, Case{0, 300, 300, 0}, Case{300, 300, 300, 0}, Case{50, {}, 0, 0}}) {
    ASSERT_TRUE(t.in().send(raw(bind_skeleton(HandSide::Left, c.skeleton_ts, 9))));
    if (!c.zones_ts) {
      EXPECT_TRUE(quiet(*t.out));
      EXPECT_TRUE(logs.contains("tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts=50)"));
      continue;
    }
    auto pc = next_as<PointCloud>(*t.out);
    EXPECT_EQ(pc.header.timestamp_us, c.output_ts);
    // The sequence number comes from the skeleton, not from the zones sample, whose own would be
    // 200 or 300.
    EXPECT_EQ(pc.header.seq, 9u);
    const auto pts = points_of(pc);
    ASSERT_EQ(pts.size(), tpc::TAXEL_POINT_COUNT);
    // The first taxel, one in between and the last of the 526.
    for (std::size_t i : {std::size_t{0}, std::size_t{300}, std::size_t{525}})
      EXPECT_FLOAT_EQ(pts[i][3], static_cast<float>(*c.zones_ts + map[i].zone / 10.0 + map[i].zone_index / 10000.0));
    EXPECT_TRUE(logs.contains(fmt::format("tactile_point_cloud timing: skeleton_ts={} zones_ts={} output_ts={} "
                                          "zones_lag_us={} frame_id=l_wrist",
                                          c.skeleton_ts, *c.zones_ts, c.output_ts, c.lag)));
  }
  // Only a sample stamped 0 left: never picked for a non-zero skeleton time.
  const std::string only_zero = unique_name("cloud");
  // Skeleton 10 is later than this sample, so by time alone it would match; only the rule about
  // stamp 0 keeps it from being used.
  zh::append(only_zero, std::make_shared<const TactileZones>(zones(0)));
  CloudTask z(only_zero, "left");
  ASSERT_TRUE(z.in().send(raw(bind_skeleton(HandSide::Left, 10))));
  EXPECT_TRUE(quiet(*z.out));
}

// With a bind-pose skeleton the expected cloud is known exactly: each taxel lies on its own vertex
// of the undeformed mesh.
TEST(GloveTactilePointCloud, MessageLayoutAndBindPoseTaxelsOnTheRestMesh) {
  for (const auto& [side, name, wrist] : {std::tuple{HandSide::Left, "left", "l_wrist"},
                                          std::tuple{HandSide::Right, "right", "r_wrist"}}) {
    const std::string serial = unique_name("cloud");
    // A zones sample whose pinky array is short: taxels beyond it read 0.
    TactileZones z = zones(100);
    // Leaves pinky indices 0 to 19, so a taxel with index 20 or higher has no value to read.
    z.pinky.resize(20);
    zh::append(serial, std::make_shared<const TactileZones>(z));
    CloudTask t(serial, name);
    ASSERT_TRUE(t.in().send(raw(bind_skeleton(side, 150))));
    auto pc = next_as<PointCloud>(*t.out);
    EXPECT_EQ(pc.header.frame_id, wrist);
    EXPECT_EQ(pc.frame_id, wrist);
    EXPECT_EQ(pc.point_stride, 16u);
    using tovi_core::schemas::generated::point_field::PointField;
    // The offsets 0, 4, 8 and 12 fill the 16-byte stride without gaps, which points_of() relies
    // on.
    EXPECT_EQ(pc.fields, (std::vector<PointField>{{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"pressure", 12, 7}}));
    ASSERT_EQ(pc.data.size(), 526u * 16u);
    const auto pts = points_of(pc);
    const auto& m = ms::hand_mesh(side);
    const auto& map = tpc::taxel_map();
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const auto want = ms::MeshSkinner::from_mesh(side, m.positions[map[i].vertex]);
      for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(pts[i][k], want[k], 1e-5) << "taxel " << i;
      if (map[i].zone == 5 && map[i].zone_index >= 20) {
        // Compared exactly, because 0 stands for a missing value here and is not computed.
        EXPECT_EQ(pts[i][3], 0.0f) << i;
      } else {
        // Every value of the sample is at least 100, its stamp, so a taxel wrongly treated as
        // missing would stand out.
        EXPECT_GT(pts[i][3], 99.0f) << i;
      }
    }
  }
}

// Runs both hands on the same pose, one mirrored, so a sign or side mistake in only one of them
// shows up as a difference.
TEST(GloveTactilePointCloud, MirroredSkeletonsGiveMirroredClouds) {
  // Index 0 holds the left cloud and index 1 the right one.
  std::array<std::vector<std::array<float, 4>>, 2> clouds;
  for (const auto& [side, name] : {std::pair{HandSide::Left, "left"}, std::pair{HandSide::Right, "right"}}) {
    const std::string serial = unique_name("cloud");
    zh::append(serial, std::make_shared<const TactileZones>(zones(100)));
    CloudTask t(serial, name);
    // One posed left skeleton (index and middle flexed, thumb turned in); the right skeleton is
    // its mirror in the wrist frame's y.
    HandSkeleton s = bind_skeleton(HandSide::Left, 120);
    // Turns the joints after `about`, up to `last`, around an axis parallel to x through joint
    // `about`. That joint stays put and x does not change, so the distances between the turned
    // joints are kept.
    auto turn = [&](std::size_t about, std::size_t last, double a) {
      const auto o = s.joints[about].pose.position;
      for (std::size_t i = about + 1; i <= last; ++i) {
        auto& p = s.joints[i].pose.position;
        // Both offsets are taken before p is overwritten, since each new coordinate needs both old
        // ones.
        const double y = p[1] - o[1], zz = p[2] - o[2];
        p = {p[0], float(o[1] + std::cos(a) * y - std::sin(a) * zz), float(o[2] + std::sin(a) * y + std::cos(a) * zz)};
      }
    };
    // Joint 5 is the index finger's first joint, so 6 to 8 swing as one piece. The next call bends
    // the middle finger from its second joint, 10, and the last one turns thumb joints 3 and 4
    // around 2.
    turn(5, 8, -0.7);
    turn(10, 12, -0.9);
    turn(2, 4, -0.4);
    // Mirroring comes after the turns, so the right hand gets the exact mirror of the finished
    // left pose.
    if (side == HandSide::Right)
      for (auto& j : s.joints) j.pose.position[1] = -j.pose.position[1];
    ASSERT_TRUE(t.in().send(raw(s)));
    // The comparison gives 0 for left and 1 for right as the index.
    clouds[side == HandSide::Right] = points_of(next_as<PointCloud>(*t.out));
  }
  ASSERT_EQ(clouds[0].size(), clouds[1].size());
  double moved = 0;
  const auto& m = ms::hand_mesh(HandSide::Left);
  const auto& map = tpc::taxel_map();
  for (std::size_t i = 0; i < clouds[0].size(); ++i) {
    const auto& l = clouds[0][i];
    const auto& r = clouds[1][i];
    EXPECT_NEAR(r[0], l[0], 1e-5) << i;
    EXPECT_NEAR(r[1], -l[1], 1e-5) << i;
    EXPECT_NEAR(r[2], l[2], 1e-5) << i;
    // Exact equality is possible because both runs append the same zones sample, and pressure does
    // not depend on the pose.
    EXPECT_EQ(r[3], l[3]) << i;
    const auto rest = ms::MeshSkinner::from_mesh(HandSide::Left, m.positions[map[i].vertex]);
    // Keeps the largest distance of a taxel from its rest position.
    moved = std::max(moved, double(std::hypot(l[0] - rest[0], l[1] - rest[1], l[2] - rest[2])));
  }
  // Without this, two clouds that ignored the skeleton and stayed at rest would pass the mirror
  // checks as well.
  EXPECT_GT(moved, 0.01) << "the pose moved the taxels";
}

// Four unusable inputs go in before one good one. Skipping must not end the task, which the last
// skeleton proves.
TEST(GloveTactilePointCloud, ShortNonFiniteAndUndecodableSkeletonsAreSkipped) {
  const std::string serial = unique_name("cloud");
  tovi_sim::LogCapture logs;
  zh::append(serial, std::make_shared<const TactileZones>(zones(100)));
  CloudTask t(serial, "right");
  HandSkeleton short_one = bind_skeleton(HandSide::Right, 150);
  // One joint fewer than the 21 the handler needs.
  short_one.joints.resize(20);
  HandSkeleton nan_one = bind_skeleton(HandSide::Right, 150);
  // One bad coordinate in one joint is enough to refuse the whole skeleton, here z of joint 7 and
  // below x of joint 0.
  nan_one.joints[7].pose.position[2] = std::nanf("");
  HandSkeleton inf_one = bind_skeleton(HandSide::Right, 150);
  inf_one.joints[0].pose.position[0] = INFINITY;
  for (const auto& s : {short_one, nan_one, inf_one}) ASSERT_TRUE(t.in().send(raw(s)));
  ASSERT_TRUE(t.in().send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{7, 7})));
  // One wait covers all four inputs, and the log checks below depend on it having passed.
  EXPECT_TRUE(quiet(*t.out));
  EXPECT_TRUE(logs.contains("WARN tovi_sdk::devices::tovi_glove::handlers::tactile_point_cloud: tactile_point_cloud: "
                            "skeleton joint count 20 < 21"));
  EXPECT_EQ(logs.count_containing("tactile_point_cloud: skeleton joint 7 has a non-finite position, skipping"), 1u);
  EXPECT_EQ(logs.count_containing("tactile_point_cloud: skeleton joint 0 has a non-finite position, skipping"), 1u);
  EXPECT_TRUE(logs.contains("tactile_point_cloud: failed to deserialize HandSkeleton: "));
  // Extra joints beyond 21 are ignored; the task is still there.
  HandSkeleton longer = bind_skeleton(HandSide::Right, 150, 4);
  // Makes 22 joints.
  longer.joints.push_back(longer.joints[3]);
  ASSERT_TRUE(t.in().send(raw(longer)));
  // The refused skeletons carry sequence number 1, so 4 can only come from the longer one.
  EXPECT_EQ(next_as<PointCloud>(*t.out).header.seq, 4u);
}

TEST(GloveTactilePointCloud, LagIsRecordedUnderTheTopicsLabel) {
  const std::string serial = unique_name("cloud");
  tovi_sim::LogCapture logs;
  // Without a zones sample in the history the handler would publish nothing, and the outputs below
  // could not arrive.
  zh::append(serial, std::make_shared<const TactileZones>(zones(100)));
  auto store = SdkParamStore::new_empty(serial, 1, "");
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(4);
  // Seven skeletons into a channel of four before the task starts: 1 to 3 are lost and 4 to 7 are
  // handled.
  for (std::uint32_t seq = 1; seq <= 7; ++seq) ASSERT_TRUE(tx.send(raw(bind_skeleton(HandSide::Left, 150, seq))));
  auto out = gh::spawn_tactile_point_cloud_handler(std::move(rx), store, {{"hand_side", text_bytes("left")}},
                                                   sh::hub_runtime());
  ASSERT_TRUE(out);
  for (std::uint32_t seq = 4; seq <= 7; ++seq) EXPECT_EQ(next_as<PointCloud>(*out).header.seq, seq);
  EXPECT_EQ(sh::find_stream_stats(serial, "tactile_point_cloud")->lagged.load(), 3u);
  EXPECT_TRUE(logs.contains("tactile_point_cloud handler lagged 3 messages"));
}

// Distance from p to the polyline through pts.
double polyline_distance(const std::array<float, 3>& p, const std::vector<std::array<float, 3>>& pts) {
  // Also the result for fewer than two points, as there is no segment then; against an upper limit
  // that counts as a failure.
  double best = 1e9;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    const auto &a = pts[i], &b = pts[i + 1];
    double ab[3], ap[3], len = 0, t = 0;
    // Here len is the squared length of the segment and t the dot product, so their quotient is
    // the position of p's projection along the segment.
    for (int k = 0; k < 3; ++k) ab[k] = b[k] - a[k], ap[k] = p[k] - a[k], len += ab[k] * ab[k], t += ab[k] * ap[k];
    // Clamping keeps the nearest point on the segment. For a from 0 to 2 on the x axis and p at
    // (3, 1, 0), 6 / 4 is cut to 1 and the distance is sqrt(2). A segment of length zero uses its
    // start point.
    t = len > 0 ? std::clamp(t / len, 0.0, 1.0) : 0.0;
    best = std::min(best, std::hypot(ap[0] - t * ab[0], ap[1] - t * ab[1], ap[2] - t * ab[2]));
  }
  return best;
}

// Compares each cloud with the very skeleton it was made from, so the moving hand needs no known
// pose.
TEST(GloveTactilePointCloud, TaxelsFollowTheSimulatedHandsSkeletonThroughTheHub) {
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right" : "left");
    auto emf = emf_script(right);
    emf.period_s = 60;
    // Zero means no legacy samples, which would clear the history and leave the cloud without
    // pressures.
    SimGlove g(side_script(right), emf, zones_stream(0));
    auto skel = g.subscribe("hand_skeleton");
    ASSERT_TRUE(skel) << skel.error().to_string();
    auto cloud = g.subscribe("tactile_point_cloud");
    ASSERT_TRUE(cloud) << cloud.error().to_string();
    // Keyed by sequence number and ordered, so the last key is the newest skeleton received.
    std::map<std::uint32_t, HandSkeleton> skeletons;
    const auto& map = tpc::taxel_map();
    const HandSide side = right ? HandSide::Right : HandSide::Left;
    const auto& m = ms::hand_mesh(side);
    std::array<std::size_t, 4> metacarpal{};
    for (std::size_t f = 0; f < 4; ++f) {
      const std::string name = std::string(std::array{"index", "middle", "ring", "pinky"}[f]) + "-finger-metacarpal";
      // Bone index by finger, 0 for index to 3 for pinky; the thumb is left out.
      metacarpal[f] = static_cast<std::size_t>(std::find(m.bone_names.begin(), m.bone_names.end(), name) - m.bone_names.begin());
    }
    int checked = 0;
    // Stops after ten checked clouds. The 400 tries leave room for the early frames that are
    // passed over.
    for (int k = 0; k < 400 && checked < 10; ++k) {
      const auto pc = next_as<PointCloud>(cloud->receiver, 10s);
      ASSERT_EQ(pc.header.frame_id, right ? "r_wrist" : "l_wrist");
      // Reads on until the cloud's skeleton turns up or a later one has arrived. In the second
      // case that skeleton was missed, and waiting for it would not end.
      while (!skeletons.count(pc.header.seq) &&
             (skeletons.empty() || skeletons.rbegin()->first < pc.header.seq)) {
        auto s = next_as<HandSkeleton>(skel->receiver, 10s);
        skeletons[s.header.seq] = s;
      }
      auto it = skeletons.find(pc.header.seq);
      // The solver converges over its first frames; then every digit is confident.
      if (it == skeletons.end() || pc.header.seq < 260) continue;
      const auto& s = it->second;
      ASSERT_EQ(s.joints.size(), 21u);
      EXPECT_EQ(pc.header.timestamp_us, s.header.timestamp_us);
      const auto pts = points_of(pc);
      for (std::size_t t = 0; t < pts.size(); ++t) {
        const std::array<float, 3> p{pts[t][0], pts[t][1], pts[t][2]};
        std::vector<std::array<float, 3>> bones;
        if (map[t].zone == 0) {
          // The palm: near one of the metacarpals, from its base (a bone no joint moves) to the
          // skeleton's knuckle.
          double best = 1e9;
          // Knuckles are joints 5, 9, 13 and 17, from 1 + 4 * f; the bone list starts at 0, hence
          // f - 1.
          for (std::size_t f = 1; f < 5; ++f) {
            const auto base = ms::MeshSkinner::from_mesh(side, m.bind_translations[metacarpal[f - 1]]);
            best = std::min(best, polyline_distance(p, {base, s.joints[1 + 4 * f].pose.position}));
          }
          EXPECT_LT(best, 0.025) << "palm taxel " << t;  // the knuckle rows also follow the flexed fingers
        } else {
          // Gives the digit's first joint: zone 1 starts at 1, zone 2 at 5 and zone 5 at 17. The
          // four joints from there form the polyline.
          const std::size_t first = map[t].zone == 1 ? 1 : 1 + 4 * (map[t].zone - 1);
          for (std::size_t j = first; j < first + 4; ++j) bones.push_back(s.joints[j].pose.position);
          EXPECT_LT(polyline_distance(p, bones), 0.015) << "taxel " << t << " zone " << int(map[t].zone);
        }
        EXPECT_GT(pts[t][3], 0.0f);
      }
      ++checked;
    }
    // Fails if the loop ran out of tries, so the test cannot pass with little or nothing checked.
    EXPECT_EQ(checked, 10);
  }
}

}  // namespace
