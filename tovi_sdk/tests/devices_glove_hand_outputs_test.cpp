// hand_skeleton, tip_poses, synthesized/*, hand_joint_angles' backlog and reload, and the
// offline pipeline, driven through the real start functions with channels and stores of
// the test's own.
#include <fstream>

#include "devices_glove_fixture.hpp"
#include "tovi_core/schemas/generated/fingertip_poses.hpp"
#include "tovi_core/schemas/generated/hand_joint_angles.hpp"
#include "tovi_core/schemas/generated/hand_skeleton.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_stores.hpp"
#include "tovi_sdk/devices/tovi_glove/offline_pipeline.hpp"
#include "tovi_sdk/subscription_hub/handler_losses.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/temp_home.hpp"

using namespace glove_test;

namespace {

using gh::FingertipPoses;
using gh::FkSnapshot;
using gh::FkSnapshotStore;
using gh::HandJointAngles;
using gh::HandSkeleton;
using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;
using tovi_sdk::devices::tovi_glove::HandSide;
using tovi_sdk::params::SdkParamStore;

// The single zero byte carries no data for the test. A trigger only makes a handler look at the
// snapshot slot or the synthesized store, so whatever is published next comes from there.
sh::RawSample trigger() { return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0}); }

// Builds 21 frames, the wrist first and then four per finger, so frame i takes the confidence of
// finger (i - 1) / 4: frames 1 to 4 read conf[0], and frames 5 to 8 read conf[1].
std::shared_ptr<const FkSnapshot> snapshot(std::uint32_t seq, std::array<double, 5> conf = {1, 0.5, 0.5, 0.5, 0.5}) {
  auto s = std::make_shared<FkSnapshot>();
  s->seq = seq;
  // The time is derived from seq so a test can tell which snapshot a message came from: seq 200
  // gives 1200. The sum is 32-bit and wraps, so seq 4294967295 gives 999.
  s->timestamp_us = 1000 + seq;
  s->confidences = conf;
  s->frames.push_back({"wrist", {}});
  for (int i = 1; i <= 20; ++i) s->frames.push_back({"f" + std::to_string(i), {}});
  return s;
}

// Nothing arrives within a short wait.
bool quiet(sh::SampleReceiver& rx) { return !recv_for(rx, 150ms); }

// The skeleton's messages carry the snapshot's seq: the snapshots it passes over are its topic's
// losses (a duplicate trigger and a seq that went back lose nothing), and its input is only a
// trigger, whose own losses say nothing of its output's.
TEST(GloveHandSkeleton, PublishesEachSnapshotOnceAndReportsGapsAndDuplicates) {
  // Slots, stream stats and stores are looked up by serial, so a serial of its own keeps each
  // test's state apart.
  const std::string serial = unique_name("skel");
  auto store = SdkParamStore::new_empty(serial, 1, "");
  // The handler is never given this slot. It gets only the store, and finds the same slot through
  // the store's serial.
  auto slot = FkSnapshotStore::slot_for(serial);
  tovi_sim::LogCapture logs;
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
  // The scope is opened before the handler starts, and is asked afterwards what that start
  // declared about its input and how many messages it lost.
  sh::StartScope scope;
  auto out = gh::spawn_hand_skeleton_handler(std::move(rx), store, {{"hand_side", text_bytes("right")}}, sh::hub_runtime());
  ASSERT_TRUE(out);
  EXPECT_TRUE(scope.input_is_trigger());
  // With an empty slot the handler logs, skips and goes on running: the next trigger, sent after a
  // publish, is answered.
  ASSERT_TRUE(tx.send(trigger()));
  // The wait also gives the handler time to take the trigger, so the log is read only after it.
  EXPECT_TRUE(quiet(*out));
  EXPECT_TRUE(logs.contains("hand_skeleton: FK snapshot not yet available, skipping frame"));

  FkSnapshotStore::publish(*slot, snapshot(7));
  ASSERT_TRUE(tx.send(trigger()));
  auto s = next_as<HandSkeleton>(*out);
  EXPECT_EQ(s.header.seq, 7u);
  EXPECT_EQ(s.header.frame_id, "r_wrist");
  ASSERT_EQ(s.joints.size(), 21u);
  // The wrist has no confidence of its own and gets the mean of the five fingers: (1 + 4 * 0.5) /
  // 5 = 0.6. That value is not exact in binary, hence the float comparison here and plain equality
  // for 1.0 and 0.5 below.
  EXPECT_FLOAT_EQ(s.joints[0].confidence, 0.6f);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(s.joints[i].confidence, 1.0f);
  for (int i = 5; i <= 20; ++i) EXPECT_EQ(s.joints[i].confidence, 0.5f);

  ASSERT_TRUE(tx.send(trigger()));  // the same snapshot again
  EXPECT_TRUE(quiet(*out));
  EXPECT_TRUE(logs.contains("hand_skeleton: duplicate trigger for share seq=7, skipping"));
  // This stat is kept apart from scope.lost(): it already stands at 1 here, while the lost total
  // after the next snapshot counts just the two seqs passed over.
  EXPECT_EQ(sh::find_stream_stats(serial, "hand_skeleton")->lagged.load(), 1u);

  // From 7 to 10 the share advances by 3, and the log gives that number. The loss is one less,
  // since seq 10 itself is delivered.
  FkSnapshotStore::publish(*slot, snapshot(10));
  ASSERT_TRUE(tx.send(trigger()));
  EXPECT_EQ(next_as<HandSkeleton>(*out).header.seq, 10u);
  EXPECT_TRUE(logs.contains("hand_skeleton: share advanced 3 frames since last emit (seq 7 \u2192 10), consumer lag"));
  EXPECT_EQ(scope.lost(), 2u);  // seqs 8 and 9

  // The step is judged modulo 2^32. From 10 to 4294967295 it is 4294967285, which read as signed
  // is -11, so it counts as going back and loses nothing. From 4294967295 to 0 it is 1, no gap.
  // From 0 to 3 it is 3, which adds two losses.
  for (std::uint32_t seq : {4294967295u, 0u, 3u}) {  // back, then on across the wrap
    FkSnapshotStore::publish(*slot, snapshot(seq));
    ASSERT_TRUE(tx.send(trigger()));
    EXPECT_EQ(next_as<HandSkeleton>(*out).header.seq, seq);
  }
  // A plain comparison of the two numbers would see a huge jump at the wrap and log a gap that
  // never happened.
  EXPECT_FALSE(logs.contains("(seq 4294967295 \u2192 0)"));
  EXPECT_EQ(scope.lost(), 4u);  // and seqs 1 and 2
}

// Numbered by their own count, the tip poses miss no message of theirs when snapshots pass by.
TEST(GloveTipPoses, NumberTheirOwnMessages) {
  const std::string serial = unique_name("tips");
  auto store = SdkParamStore::new_empty(serial, 1, "");
  auto slot = FkSnapshotStore::slot_for(serial);
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
  sh::StartScope scope;
  auto out = gh::spawn_tip_poses_handler(std::move(rx), store, {{"hand_side", text_bytes("left")}}, sh::hub_runtime());
  ASSERT_TRUE(out);
  EXPECT_TRUE(scope.input_is_trigger());
  // The snapshots are numbered 100, 200 and 300, so 99 seqs are missing between neighbours, yet
  // the messages must come out as 1, 2 and 3.
  for (std::uint32_t k : {1u, 2u, 3u}) {
    FkSnapshotStore::publish(*slot, snapshot(100 * k, {0.9, 0.8, 0.7, 0.6, 0.5}));
    ASSERT_TRUE(tx.send(trigger()));
    const auto t = next_as<FingertipPoses>(*out);
    EXPECT_EQ(t.header.seq, k);
    EXPECT_EQ(t.header.frame_id, "l_wrist");
    // Only the number is the handler's own. The time is still the snapshot's: the second message
    // has seq 2 and timestamp 1200.
    EXPECT_EQ(t.header.timestamp_us, 1000 + 100 * k);
    ASSERT_EQ(t.poses.size(), 5u);
    EXPECT_FLOAT_EQ(t.poses[4].confidence, 0.5f);
  }
  EXPECT_EQ(scope.lost(), 0u);
}

// What makes an entry new is the stored object, not its seq or its content. The test puts two
// equal entries and expects both to be published.
TEST(GloveSynthesized, PublishesEachNewEntryOnceAndCountsItsConsumers) {
  const std::string serial = unique_name("syn");
  auto store = SdkParamStore::new_empty(serial, 1, "");
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
  auto rx2 = tx.subscribe();
  auto out = gh::spawn_synthesized_skeleton_handler(std::move(rx), store, {}, sh::hub_runtime());
  ASSERT_TRUE(out);
  auto [tx_b, rx_b] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
  auto out_b = gh::spawn_synthesized_tip_poses_handler(std::move(rx_b), store, {}, sh::hub_runtime());
  ASSERT_TRUE(out_b);
  (void)rx2;
  // Both synthesized topics add to one count per serial. It is polled because the tasks run on the
  // hub's runtime, not on this thread.
  EXPECT_TRUE(eventually([&] { return gh::synthesized_consumers(serial) == 2; }));
  ASSERT_TRUE(tx.send(trigger()));
  EXPECT_TRUE(quiet(*out));  // nothing fused yet
  auto entry = std::make_shared<HandSkeleton>();
  entry->header.seq = 5;
  gh::synthesized_skeleton().put(serial, entry);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(trigger()));  // a burst costs one publication
  EXPECT_EQ(next_as<HandSkeleton>(*out).header.seq, 5u);
  EXPECT_TRUE(quiet(*out));
  ASSERT_TRUE(tx.send(trigger()));  // the same entry
  EXPECT_TRUE(quiet(*out));
  // The copy keeps seq 5, so a handler that compared seqs or contents would take it for the old
  // entry and stay quiet.
  auto next = std::make_shared<HandSkeleton>(*entry);  // equal content, new entry
  gh::synthesized_skeleton().put(serial, next);
  ASSERT_TRUE(tx.send(trigger()));
  EXPECT_EQ(next_as<HandSkeleton>(*out).header.seq, 5u);
  { auto gone = std::move(tx_b); }  // the tip task's input closes: it ends
  // Only the tip task loses its sender. The skeleton task still holds its open channel, so the
  // count goes from 2 to 1 and not to 0.
  EXPECT_TRUE(eventually([&] { return gh::synthesized_consumers(serial) == 1; }));
  gh::synthesized_skeleton().remove(serial);
}

// seq numbers the message and frame picks the moment of the script. They are separate arguments,
// though the callers here pass the same number for both.
EmfPoseArray pose_array(std::uint32_t seq, const tovi_sim::GloveEmfScript& emf, std::uint64_t frame) {
  // The published frame of the script: the emf_poses task's output for it.
  EmfPoseArray a;
  a.header.seq = seq;
  a.header.frame_id = "r_hand_emf_tx";
  const auto truth = tovi_sim::glove_emf_truth(emf, frame);
  // The solver refuses any count of poses other than five, so one pose is pushed for each finger,
  // in the script's finger order.
  for (int f = 0; f < 5; ++f) {
    tovi_core::schemas::generated::emf_pose::EmfPose p;
    p.pose.position = {static_cast<float>(truth.coil_pos[f][0]), static_cast<float>(truth.coil_pos[f][1]),
                       static_cast<float>(truth.coil_pos[f][2])};
    const auto& q = truth.coil_rot[f];
    p.pose.orientation = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
                          static_cast<float>(q[3])};
    p.confidence = 1;
    a.poses.push_back(p);
  }
  return a;
}

// Unlike a trigger, this sample is really decoded by the handler, so it has to hold the postcard
// bytes of a whole pose array.
sh::RawSample encoded(const EmfPoseArray& a) {
  return std::make_shared<const std::vector<std::uint8_t>>(tovi_core::codec::to_postcard(a));
}

TEST(GloveHandJointAngles, ABacklogIsSolvedOnceAsLagWithoutAWarn) {
  const std::string serial = unique_name("hja");
  auto store = SdkParamStore::new_empty(serial, 1, "");
  const auto emf = emf_script(true);
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(1024);
  // All five are sent before the handler exists, so they are already waiting at its first read.
  // Sent after the start, some could be solved on their own and the loss count would vary. The
  // capacity of 1024 keeps the channel itself from dropping any.
  for (std::uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(tx.send(encoded(pose_array(i, emf, i))));
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  sh::StartScope scope;
  auto out = gh::spawn_hand_joint_angles_handler(std::move(rx), store, {{"hand_side", text_bytes("right")}},
                                                 sh::hub_runtime());
  ASSERT_TRUE(out) << out.error().to_string();
  // The first sample is taken, the four behind it drained: only seq 5 is solved, and seqs 1 to 4
  // are its topic's losses.
  EXPECT_EQ(next_as<HandJointAngles>(*out).header.seq, 5u);
  EXPECT_TRUE(quiet(*out));
  EXPECT_EQ(sh::find_stream_stats(serial, "hand_joint_angles")->lagged.load(), 4u);
  EXPECT_EQ(scope.lost(), 4u);
  // The output takes its seq from the input message here, so a gap in the input is a gap in the
  // output too.
  EXPECT_FALSE(scope.input_is_trigger());
  EXPECT_EQ(logs.count_containing("lagged"), 0u);
  // Besides publishing, the handler stores its result twice under the serial: the latest angles,
  // and the FK snapshot that the skeleton and tip handlers read.
  ASSERT_TRUE(gh::latest_hand_joint_angles().get(serial));
  EXPECT_EQ(FkSnapshotStore::latest(*FkSnapshotStore::slot_for(serial))->seq, 5u);
  { auto gone = std::move(tx); }  // the task ends and removes its entry
  EXPECT_TRUE(eventually([&] { return !gh::latest_hand_joint_angles().get(serial); }));
}

TEST(GloveHandJointAngles, AFailingReloadWarnsOnceAndTheOldModelGoesOnSolving) {
  tovi_testing::TempHome home;
  const std::string serial = unique_name("reload");
  auto store = SdkParamStore::new_empty(serial, 1, "user-a");
  const auto emf = emf_script(true);
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(64);
  auto out = gh::spawn_hand_joint_angles_handler(std::move(rx), store, {{"hand_side", text_bytes("right")}},
                                                 sh::hub_runtime());
  ASSERT_TRUE(out) << out.error().to_string();
  // One solve before the change shows that the built-in model works, so there is a previous model
  // to keep.
  ASSERT_TRUE(tx.send(encoded(pose_array(1, emf, 1))));
  EXPECT_EQ(next_as<HandJointAngles>(*out).header.seq, 1u);
  // A URDF that reads but has no coil joint for the pinky.
  std::string urdf(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(HandSide::Right));
  // The quoted name is 21 characters long, 19 plus two quotes, and so is its replacement. The XML
  // stays well formed and only the lookup by name can fail.
  urdf.replace(urdf.find("\"pinky_rx_coil_fixed\""), 21, "\"pinky_rx_coil_moved\"");
  const auto path = home.path() / "custom_model.urdf";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before its path is put in the store.
  std::ofstream(path) << urdf;
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  ASSERT_TRUE(store->set("calibration.hand_model_path", tovi_sdk::params::ParamValue::text(path.string())));
  // Each result is read before the next sample is sent. Otherwise samples could pile up, and the
  // handler would drain them as lag and skip seqs.
  for (std::uint32_t i = 2; i <= 4; ++i) {
    ASSERT_TRUE(tx.send(encoded(pose_array(i, emf, i))));
    EXPECT_EQ(next_as<HandJointAngles>(*out).header.seq, i);
  }
  // Three samples were solved after the change, so a handler that warned for each sample would
  // give 3 here.
  EXPECT_EQ(logs.count_containing("hand_joint_angles: failed to reload hand model"), 1u);
  EXPECT_TRUE(logs.contains("hand_joint_angles: failed to reload hand model for sn=" + serial +
                            " generation=1, keeping previous model: Internal error: hand_solver: "));
}

TEST(GloveOfflinePipeline, CachesOneSolvePerInputAndKeepsItThroughAFailure) {
  auto store = SdkParamStore::new_empty(unique_name("off"), 1, "");
  auto p = tovi_sdk::devices::tovi_glove::ToviGloveOfflinePipeline::create_with_store(*store, HandSide::Right,
                                                                                      std::nullopt);
  ASSERT_TRUE(p) << p.error().to_string();
  auto& pipe = **p;
  EXPECT_EQ(pipe.handedness(), 1);
  EXPECT_EQ(pipe.urdf_source(), 2);  // built-in
  const auto emf = emf_script(true);
  const auto a = pose_array(3, emf, 3), b = pose_array(4, emf, 4);
  std::vector<std::uint32_t> seqs;
  // The inputs run a, a, b: a solve, a cache hit, a solve. The tip poses are numbered by solve and
  // not by the input's seq of 3 or 4, hence 1, 1, 2.
  for (const auto* in : {&a, &a, &b}) {
    auto t = pipe.compute_tip_poses(*in);
    ASSERT_TRUE(t) << t.error().to_string();
    seqs.push_back(t->header.seq);
    EXPECT_EQ(t->header.frame_id, "r_wrist");
  }
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 1, 2}));
  EXPECT_EQ(pipe.solves(), 2u);
  // The cache holds one input, so going back to a costs a third solve. The angles keep the input's
  // seq, 3, unlike the tip poses.
  const auto angles_a = pipe.compute_hand_joint_angles(a);  // a new solve: the cache holds b
  ASSERT_TRUE(angles_a);
  EXPECT_EQ(angles_a->header.seq, 3u);
  EXPECT_EQ(pipe.solves(), 3u);
  auto bad = b;
  bad.poses.pop_back();
  auto failed = pipe.compute_hand_skeleton(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Internal error: hand_solver(Right): expected 5 EMF poses, got 4");
  // Read after the failure, so the check below holds whether or not a failed solve is counted.
  const std::uint64_t before = pipe.solves();
  auto again = pipe.compute_hand_joint_angles(a);  // still a's result, from the cache
  ASSERT_TRUE(again);
  EXPECT_EQ(pipe.solves(), before);
  EXPECT_EQ(again->fingers, angles_a->fingers);
  auto s1 = pipe.compute_hand_skeleton(a), s2 = pipe.compute_hand_skeleton(a);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(s1->header.seq, 3u);
  // The IMU filters advance per part.
  tovi_sdk::algorithms::imu_fusion::ImuData raw;
  raw.linear_acceleration = {0, 9.81, 0};
  raw.header.timestamp_us = 10;
  auto palm = pipe.compute_imu_data(tovi_sdk::devices::tovi_glove::ImuPart::Palm, raw);
  raw.header.timestamp_us = 20;
  // raw is reused, so the palm's second sample and the thumb's first are the same data, now with a
  // rotation the palm's first sample did not have.
  raw.angular_velocity = {0, 0, 1};
  auto palm2 = pipe.compute_imu_data(tovi_sdk::devices::tovi_glove::ImuPart::Palm, raw);
  auto thumb = pipe.compute_imu_data(tovi_sdk::devices::tovi_glove::ImuPart::Thumb, raw);
  ASSERT_TRUE(palm && palm2 && thumb);
  EXPECT_NE(palm2->orientation, palm->orientation);  // the palm's filter moved on
  // The two first samples differ in angular velocity and time but not in acceleration, so equal
  // orientations show that a filter starts from the acceleration alone.
  EXPECT_EQ(thumb->orientation, palm->orientation);  // the thumb's started from its own first sample
}

}  // namespace
