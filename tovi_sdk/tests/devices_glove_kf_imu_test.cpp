// The kf_imu tasks and the shared joint-filter registry: forwarding of the very input bytes,
// the 5-of-8 decimation, undecodable samples per part, the registry keys and their removal,
// and attaching a finger chain.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "devices_glove_fixture.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/kf_shared.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

using namespace glove_test;
using tovi_core::schemas::generated::imu_data::ImuData;
using tovi_sdk::devices::tovi_glove::HandSide;

// Samples are 1250 us apart, which is 800 per second, so seq 2 carries 2500 us. The acceleration
// is gravity along z. The encoded bytes sit behind a shared pointer, which lets the tests check
// forwarding by address.
sh::RawSample imu(std::uint32_t seq, double gyro_z = 0.1) {
  ImuData s;
  s.header.seq = seq;
  s.header.timestamp_us = 1250 * seq;
  s.linear_acceleration = {0, 0, 9.80665};
  s.angular_velocity = {0, 0, gyro_z};
  return std::make_shared<const std::vector<std::uint8_t>>(tovi_core::codec::to_postcard(s));
}

std::vector<std::string> keys_of(const std::string& serial) {
  std::vector<std::string> out;
  // The registry is shared by all devices, so keys are filtered by serial. The bar in the prefix
  // matters: without it, serial "sn" would also match the keys of "sn0".
  for (auto& k : gh::joint_kf_keys())
    if (k.starts_with(serial + "|")) out.push_back(k);
  return out;
}

// The two ends of a running task: tx feeds samples in and out receives what the task forwards.
struct Started {
  tovi_core::rt::broadcast::Sender<sh::RawSample> tx;
  sh::SampleReceiver out;
};

Started start(const std::string& part, const std::shared_ptr<tovi_sdk::params::SdkParamStore>& store,
              const char* side = "left") {
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(64);
  // The side reaches the task as encoded bytes in the dependency map, not as a start argument.
  sh::DepParams deps{{"hand_side", text_bytes(side)}};
  // The start function is looked up by device kind and topic, so the tests call bind_glove_topics
  // before they get here.
  auto fn = sh::bound_spawn_fn(sh::kKindGlove, "kf_imu/" + part);
  EXPECT_TRUE(fn) << part;
  auto out = fn(std::move(rx), store, deps, sh::hub_runtime());
  EXPECT_TRUE(out);
  return {std::move(tx), std::move(out).value()};
}

TEST(KfImu, FingerStepsOnFiveOfEightAndForwardsTheSameBytes) {
  gh::bind_glove_topics();
  const std::string serial = unique_name("kf-finger");
  auto store = tovi_sdk::params::SdkParamStore::new_empty(serial, 1, "");
  auto s = start("index", store);
  // The task registers its filter in its own time, so the test waits for the key before comparing
  // names.
  ASSERT_TRUE(eventually([&] { return keys_of(serial).size() == 1; }));
  EXPECT_EQ(keys_of(serial), std::vector<std::string>{serial + "|index"});
  // The key already exists, so this returns the task's own filter and the test can watch its
  // counter.
  auto kf = gh::get_or_create_joint_kf(*store, HandSide::Left, "index");
  // After n samples the count is 5n/8 rounded down: n = 2 gives 1.25, so 1; n = 5 gives 3.125, so
  // 3; n = 16 gives exactly 10. The steps are spread over the eight samples, not run as five in a
  // row.
  const std::uint64_t want[] = {0, 1, 1, 2, 3, 3, 4, 5, 5, 6, 6, 7, 8, 8, 9, 10};
  for (std::uint32_t i = 0; i < 16; ++i) {
    auto sample = imu(i);
    ASSERT_TRUE(s.tx.send(sample));
    auto got = recv_for(s.out, 3000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get(), sample.get()) << "forwarded as the same shared bytes";
    // The task works on this filter from its own side, so the counter is read under the filter's
    // mutex. Reading it after the sample has come out relies on the filter stepping before the
    // sample is forwarded.
    std::lock_guard lock(kf->mutex);
    EXPECT_EQ(kf->filter.update_count(), want[i]) << "after sample " << i + 1;
  }
  // An undecodable sample is dropped with a WARN; the next one still comes through.
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  // This is sample 17, where 5n/8 is 10.6 and no step is due. The WARN expected below therefore
  // means that a finger task decodes samples even when they are not used for a step.
  ASSERT_TRUE(s.tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xff, 0xff})));
  auto next = imu(99);
  ASSERT_TRUE(s.tx.send(next));
  auto got = recv_for(s.out, 3000ms);
  ASSERT_TRUE(got);
  // The next thing received is the good sample, which proves that the bad one was not forwarded.
  EXPECT_EQ(got->get(), next.get());
  EXPECT_TRUE(logs.contains("kf_imu handler: failed to deserialize ImuData: "));
}

TEST(KfImu, PalmCreatesAllFiveFiltersAndForwardsEvenUndecodableSamples) {
  gh::bind_glove_topics();
  const std::string serial = unique_name("kf-palm");
  auto store = tovi_sdk::params::SdkParamStore::new_empty(serial, 1, "");
  // Capturing starts before the task does, because the lines about mounts are logged while the
  // filters are created.
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  auto s = start("palm", store, "right");
  ASSERT_TRUE(eventually([&] { return keys_of(serial).size() == 5; }));
  for (const char* f : {"index", "middle", "pinky", "ring", "thumb"})
    EXPECT_NE(std::find(keys_of(serial).begin(), keys_of(serial).end(), serial + "|" + f), keys_of(serial).end());
  // Each creation read the right-hand defaults.
  EXPECT_EQ(logs.count_containing("imu_mount: palm.b_palm_planted <- built-in right-hand default (glove " + serial), 5u);
  EXPECT_TRUE(logs.contains("imu_mount: thumb.r_rx_imu <- built-in right-hand default"));
  // The undecodable samples are the second and fourth, both of them due under the 5n/8 rule.
  // Samples 1 and 3 are decodable but not due, so only the fifth can reach the filters.
  const std::vector<sh::RawSample> sent = {imu(0), std::make_shared<const std::vector<std::uint8_t>>(), imu(2),
                                           std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1}),
                                           imu(4)};
  for (const auto& sample : sent) {
    ASSERT_TRUE(s.tx.send(sample));
    auto got = recv_for(s.out, 3000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get(), sample.get());
  }
  // Samples 2, 4 and 5 were due for the filters: the first two undecodable, the third fed them.
  EXPECT_EQ(logs.count_containing("kf_imu palm handler: failed to deserialize ImuData: "), 2u);
  for (const char* f : {"thumb", "pinky"}) {
    auto kf = gh::get_or_create_joint_kf(*store, HandSide::Right, f);
    std::lock_guard lock(kf->mutex);
    EXPECT_TRUE(kf->filter.palm_attitude_ready()) << f;
    // No finger task runs for this device, so the palm sample must leave the finger side of each
    // filter not ready.
    EXPECT_FALSE(kf->filter.finger_attitude_ready()) << f;
  }
}

TEST(KfImu, RegistryKeysBelongToOneDeviceAndRemovalTakesOnlyThem) {
  // One serial is a prefix of the other, so a removal that matched on the bare serial would also
  // take the second device's filter.
  const std::string a = unique_name("kf-sn"), b = a + "0";
  auto sa = tovi_sdk::params::SdkParamStore::new_empty(a, 1, "");
  auto sb = tovi_sdk::params::SdkParamStore::new_empty(b, 1, "");
  auto ka = gh::get_or_create_joint_kf(*sa, HandSide::Left, "ring");
  auto kb = gh::get_or_create_joint_kf(*sb, HandSide::Right, "ring");
  EXPECT_NE(ka, kb);
  // The side is not part of the key.
  EXPECT_EQ(gh::get_or_create_joint_kf(*sa, HandSide::Right, "ring"), ka);
  gh::remove_device_joint_kfs(a);
  EXPECT_TRUE(keys_of(a).empty());
  EXPECT_EQ(keys_of(b), std::vector<std::string>{b + "|ring"});
  // A holder keeps its filter; the next creation builds a new one.
  { std::lock_guard lock(ka->mutex); ka->filter.on_finger_imu({0, 0, 9.8}, {0, 0, 0}); }
  auto again = gh::get_or_create_joint_kf(*sa, HandSide::Left, "ring");
  // The test still holds the old filter, so its memory cannot be reused and a different address
  // proves that a new one was built.
  EXPECT_NE(again, ka);
  EXPECT_EQ(again->filter.update_count(), 0u);
  // The registry outlives the test, so both devices are removed again. For the first one this
  // takes away the filter created a moment ago.
  gh::remove_device_joint_kfs(b);
  gh::remove_device_joint_kfs(a);
}

TEST(KfImu, AttachingAChainReportsItsMountOrLeavesTheFilterAlone) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  const std::string urdf(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(HandSide::Left));
  tovi_sdk::algorithms::joint_kf::JointKf kf(0.002, false);
  gh::attach_finger_chain(kf, "middle", urdf);
  // The chain is attached even though no mount rotation is known yet. Only the usable flag in the
  // log line reports that.
  EXPECT_TRUE(kf.chain());
  EXPECT_TRUE(logs.contains(
      "joint_kf: middle chain from hand model URDF (mount = r_dh_imu | tip×rx_coil × r_rx_imu, usable=false)"));
  // With this rotation set, the second way to a mount named in the log line becomes possible. The
  // chain is attached again so that the mount is worked out anew.
  kf.set_r_rx_imu({1, 0, 0, 0, 1, 0, 0, 0, 1});
  gh::attach_finger_chain(kf, "middle", urdf);
  EXPECT_TRUE(logs.contains("usable=true)"));
  // Kept as a copy so that it can be compared after the failed attach below. The cut-off URDF must
  // leave both chain and mount as they were.
  const auto before = kf.chain()->distal_to_tip_offset;
  gh::attach_finger_chain(kf, "middle", "<robot");
  EXPECT_TRUE(logs.contains("joint_kf: middle chain unavailable (urdf parse: "));
  EXPECT_TRUE(logs.contains(") — fusion disabled"));
  ASSERT_TRUE(kf.chain());
  EXPECT_EQ(kf.chain()->distal_to_tip_offset, before);
  EXPECT_TRUE(kf.mount());
}

TEST(KfImu, EndOfHandJointAnglesRemovesTheGlovesFilters) {
  SimGlove g(side_script(false), emf_script(false));
  auto sub = g.subscribe("hand_joint_angles");
  ASSERT_TRUE(sub) << sub.error().to_string();
  // Waiting for a first value makes sure that the topic is really running before it is ended.
  ASSERT_TRUE(recv_for(sub->receiver, 3000ms));
  for (const char* f : {"thumb", "index"}) (void)gh::get_or_create_joint_kf(*g.store, HandSide::Left, f);
  // Exactly two keys, so the topic has registered no filter for any other finger of this glove.
  EXPECT_EQ(keys_of(g.dev.name).size(), 2u);
  g.hub->release_subscription(g.dev.name, "hand_joint_angles", sub->closed);
  // The release does not wait for the topic to end, so the removal is polled for.
  EXPECT_TRUE(eventually([&] { return keys_of(g.dev.name).empty(); }));
}

}  // namespace
