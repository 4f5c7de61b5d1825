// The calibrate_imu_mount step collectors fed sample by sample (the rest gate, time jumps, the
// palm-down check, completion, pinch pairing by stamp) and its final phase (what is written,
// the meta merge, and that a failed final phase leaves every value as it was).
#include <cmath>

#include <gtest/gtest.h>

#include "kf_calib_motion.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/execute/imu_mount/imu_mount.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

namespace im = tovi_sdk::execute::imu_mount;
namespace kc = tovi_sdk::algorithms::kf_calib;
namespace json = tovi_core::codec::json;
using namespace kf_calib_motion;
using tovi_sdk::device::ExecuteFeedback;
using im::Clock;

// Builds the state of a plan with one finger step. The argument indexes kFingers, so 1 gives the
// name 'index' and 2 gives 'middle', the names the log checks below look for.
im::StepState finger_state(std::size_t finger) {
  im::StepState st;
  st.index = 0;
  st.total = 1;
  st.step = im::Step::finger_step(finger);
  st.name = std::string(im::kFingers[finger]);
  st.timeout = std::chrono::seconds(120);
  return st;
}

// Turns one calibration sample into a five-finger EMF frame. The sample fills the entry of the
// tested finger, while the others stay at the identity rotation with confidence 0.5. Orientations
// are in x, y, z, w order. Seconds become whole microseconds by rounding, so 0.0025 s gives 2500;
// a negative time would wrap in the unsigned stamp, so shifted samples must stay at or above zero.
im::EmfPoseArray frame_of(const kc::EmfCalibSample& s, std::size_t finger) {
  im::EmfPoseArray f;
  f.header.timestamp_us = static_cast<std::uint64_t>(std::llround(s.t * 1e6));
  f.poses.resize(5);
  for (auto& p : f.poses) {
    p.pose.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    p.confidence = 0.5f;
  }
  auto& p = f.poses[finger];
  p.pose.orientation = {static_cast<float>(s.orientation[0]), static_cast<float>(s.orientation[1]),
                        static_cast<float>(s.orientation[2]), static_cast<float>(s.orientation[3])};
  p.confidence = static_cast<float>(s.confidence);
  return f;
}

// Feeds a recording in time order, with the wall clock advancing one sample period per sample.
struct Feed {
  // The collector is held by reference and must outlive the Feed. The records and the wall clock
  // carry over between calls of run, so a test can feed a recording in parts as one continuous
  // step.
  im::ImuStepCollector& c;
  std::vector<ExecuteFeedback> records;
  Clock::time_point now = Clock::now();
  bool done = false;
  void run(const kc::ImuMountStepData& data, std::size_t finger, double shift = 0.0) {
    std::size_t e = 0;
    // One branch is a temporary, so the conditional yields a copy whose lifetime the reference
    // extends. A finger without an EMF track gives an empty list, and the collector then gets IMU
    // samples alone.
    const auto& emf = data.emf[finger] ? *data.emf[finger] : std::vector<kc::EmfCalibSample>{};
    for (auto s : data.imu) {
      // EMF frames stamped at or before an IMU sample go in ahead of it, so a frame at 0.010 s
      // precedes the sample at 0.010 s. The comparison uses the unshifted times of both streams,
      // as the shift is added to each only afterwards. EMF frames later than the last IMU sample
      // are not fed.
      while (e < emf.size() && emf[e].t <= s.t) {
        auto em = emf[e++];
        em.t += shift;
        c.on_emf(frame_of(em, finger));
      }
      s.t += shift;
      // The wall clock advances by 1250 microseconds, the period of 800 Hz, whatever the shift. A
      // jump in the stamps therefore does not show up as elapsed wall time.
      now += std::chrono::microseconds(1250);
      // A true return means that the step is complete; feeding stops there and the remaining
      // samples are left out.
      if (c.on_imu(s, now, records)) {
        done = true;
        return;
      }
    }
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.get_str("state").value_or("?"));
    return out;
  }
};

// Lengthens the outer rests of the standard protocol: 3.5 s at the start exceeds the 3.0 the
// collectors are built with, and 3.0 s at the end exceeds the 2.0 s of trailing rest a finished
// step is checked for. The margins keep a step from hanging on a single sample at either end.
std::vector<Stretch> long_rest_protocol() {
  auto p = finger_protocol();
  p[0].duration = 3.5;
  p.back().duration = 3.0;
  return p;
}

TEST(ImuMountCollector, AFingerStepRecordsFromItsRestAndEndsAfterTheTrailingRest) {
  Rig rig;
  rig.bone_imu = rot(Vec3(0.3, -1, 0.2), 2.0);
  rig.sensor_imu = rot(Vec3(1, 0.2, 0.1), 0.7);
  const auto data = finger_recording(long_rest_protocol(), rig, 3);
  im::ImuStepCollector c(finger_state(3), 3.0, std::nullopt, true);
  Feed feed{c};
  c.begin(feed.records);
  feed.run(data, 3);
  ASSERT_TRUE(feed.done);
  const auto st = feed.states();
  EXPECT_EQ(st.front(), "waiting_rest");
  // Holds only if each record is either waiting_rest or recording. A third state, such as
  // palm_not_down, would make the two sides differ.
  EXPECT_EQ(std::count(st.begin(), st.end(), "recording"), static_cast<long>(st.size()) - std::count(st.begin(), st.end(), "waiting_rest"));
  const auto& last = feed.records.back();
  EXPECT_EQ(last.get_u32("phases"), 2u);
  EXPECT_GE(*tovi_sdk::device::typed_value_as_f64(last.fields.at("trailing_rest_s")), 2.0);
  auto rec = c.take();
  ASSERT_TRUE(rec.emf[3]);
  EXPECT_GT(rec.emf[3]->size(), 1000u);
  EXPECT_LE(rec.emf[3]->front().t, rec.imu.front().t + 0.01);  // frames from the rest run on
  // Solving the collected data shows that the collector kept the right samples and not merely
  // enough of them: both mounts used to make the recording must come back within 2.0 of
  // angle_between.
  auto sol = kc::solve_imu_mount_step(kc::ImuMountStep::finger_step(3), rec, 1.0, 0.4);
  ASSERT_TRUE(sol) << sol.error().to_string();
  const auto& f = std::get<kc::FingerSolution>(*sol);
  EXPECT_LT(angle_between(f.axes.r, rig.bone_imu), 2.0);
  EXPECT_LT(angle_between(f.rx.r_rx_imu, rig.sensor_imu), 2.0);
}

TEST(ImuMountCollector, ATimeJumpOverFiveSecondsResetsTheStepAndFiveDoesNot) {
  struct Case {
    double jump;
    bool resets;
  };
  // The limit is exclusive and applies to the size of the jump: exactly 5.0 s passes, while 6.0 s
  // resets in either direction.
  for (const auto& c : {Case{6.0, true}, Case{5.0, false}, Case{-6.0, true}}) {
    // The shift is taken less one sample period, so consecutive samples lie exactly `jump` apart.
    Rig rig;
    const auto data = finger_recording(long_rest_protocol(), rig, 1);
    // Split the recording in the abduction's rest and shift the rest of it by the jump.
    const std::size_t cut = static_cast<std::size_t>(7.0 * rig.imu_hz);
    kc::ImuMountStepData first, second;
    first.imu.assign(data.imu.begin(), data.imu.begin() + cut);
    second.imu.assign(data.imu.begin() + cut, data.imu.end());
    first.emf[1].emplace();
    second.emf[1].emplace();
    // The first IMU stamp of the second part divides the EMF frames too. A frame with that same
    // stamp goes to the second part, so none is lost or fed twice.
    for (const auto& e : *data.emf[1]) (e.t < data.imu[cut].t ? *first.emf[1] : *second.emf[1]).push_back(e);
    im::ImuStepCollector col(finger_state(1), 3.0, std::nullopt, true);
    tovi_sim::LogCapture logs;
    Feed feed{col};
    col.begin(feed.records);
    feed.run(first, 1);
    ASSERT_TRUE(col.recording());
    const std::size_t before = feed.records.size();
    // With the last sample at t0, the next would come at t0 + 1/imu_hz. Adding 6.0 - 1/imu_hz puts
    // it at t0 + 6.0, and the -6.0 case puts it at t0 - 6.0. The same Feed is used, so the
    // collector sees one stream with a gap.
    feed.run(second, 1, c.jump - 1.0 / rig.imu_hz);
    EXPECT_EQ(col.resets(), c.resets ? 1u : 0u) << c.jump;
    EXPECT_EQ(logs.contains("calibrate_imu_mount: IMU timestamp jumped"), c.resets) << c.jump;
    if (c.resets) {
      // The message keeps the sign of the jump: the backward case reads "jumped -6.0s".
      EXPECT_TRUE(logs.contains(fmt::format("calibrate_imu_mount: IMU timestamp jumped {:.1f}s, step 'index' buffer reset", c.jump)));
      EXPECT_FALSE(feed.done);  // the rest of the recording holds no complete step
      EXPECT_FALSE(col.recording());
      ASSERT_GT(feed.records.size(), before);
      // The count taken before the second part is the index of its first record, so this checks
      // that the reset sends the step straight back to waiting for rest.
      EXPECT_EQ(feed.records[before].get_str("state"), "waiting_rest");
    } else {
      EXPECT_TRUE(feed.done);
    }
  }
}

TEST(ImuMountCollector, ThePalmDownCheckHoldsTheRecordingUntilThePalmFacesDown) {
  // Reference: no base or receiver rotation, down along -z. The rest accelerometer reads +z up
  // in the IMU frame; the finger's EMF pose turns it by the tested angle about x.
  im::PalmDownReference ref;
  ref.down = Vec3(0, 0, -1);
  struct Case {
    std::optional<double> pose_deg;  // none: no pose at 0.85
    std::string state;
  };
  // The two angles lie on either side of the 60 degree limit: 72 is held back and 59.9 passes. In
  // the case without an angle, the confidence drops to 0.8 and no frame counts as clean.
  for (const auto& c : {Case{std::nullopt, "palm_not_down"}, Case{72.0, "palm_not_down"}, Case{59.9, "recording"}}) {
    Rig rig;
    rig.up_world = Vec3::UnitZ();
    rig.emf_confidence = c.pose_deg ? 0.95 : 0.8;
    // Four seconds without motion outlast the 3.0 rest, so the check is reached and no sweep can
    // influence its outcome.
    const std::vector<Stretch> still{{4.0, {}}};
    auto data = finger_recording(still, rig, 2);
    // The case without a pose uses 0 degrees, an orientation that would pass the check. Its
    // refusal can therefore come only from the low confidence.
    const Eigen::Quaterniond q(rot(Vec3::UnitX(), (c.pose_deg ? *c.pose_deg : 0.0) * M_PI / 180.0));
    for (auto& e : *data.emf[2]) e.orientation = {q.x(), q.y(), q.z(), q.w()};
    im::ImuStepCollector col(finger_state(2), 3.0, ref, true);
    tovi_sim::LogCapture logs;
    Feed feed{col};
    col.begin(feed.records);
    feed.run(data, 2);
    const auto st = feed.states();
    // The state is searched for among all records because others may follow it. The assertion also
    // guards the dereference of the find_if result below.
    ASSERT_NE(std::find(st.begin(), st.end(), c.state), st.end()) << c.state;
    if (c.state == "palm_not_down") {
      const auto& r = *std::find_if(feed.records.begin(), feed.records.end(),
                                    [](const ExecuteFeedback& f) { return f.get_str("state") == "palm_not_down"; });
      EXPECT_EQ(tovi_sdk::device::typed_value_as_f64(r.fields.at("limit_deg")), 60.0);
      if (c.pose_deg) {
        EXPECT_NEAR(*tovi_sdk::device::typed_value_as_f64(r.fields.at("angle_deg")), 72.0, 0.01);
      } else {
        EXPECT_EQ(r.get_str("reason"), "no clean EMF frame during rest");
        EXPECT_TRUE(logs.contains("calibrate_imu_mount: step 'middle' palm not facing down (None°), waiting again"));
      }
      EXPECT_FALSE(col.recording());
    } else {
      EXPECT_TRUE(col.recording());
    }
  }
}

// A joint-angle frame with a given stamp in microseconds, for five fingers at confidence 0.9.
// Together with emf_at it gives the two halves of a pinch pair, which match when their stamps are
// equal.
im::HandJointAngles angles_at(std::uint64_t stamp) {
  im::HandJointAngles a;
  a.header.timestamp_us = stamp;
  a.fingers.resize(5);
  for (auto& f : a.fingers) f.confidence = 0.9;
  return a;
}
im::EmfPoseArray emf_at(std::uint64_t stamp) {
  im::EmfPoseArray f;
  f.header.timestamp_us = stamp;
  f.poses.resize(5);
  for (auto& p : f.poses) {
    p.pose.orientation = {0, 0, 0, 1};
    p.confidence = 0.95f;
  }
  return f;
}

// Feeds both streams by hand and follows the two waiting queues through pending_emf and
// pending_angles: a match empties its place in the queue, and a frame without a partner stays
// until newer ones displace it.
TEST(ImuMountPinch, FramesPairByStampWhicheverArrivesFirstAndUnmatchedOnesArePushedOut) {
  const std::string urdf(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(tovi_sdk::devices::tovi_glove::HandSide::Left));
  auto det = im::CalibPinchDetector::create(urdf);
  ASSERT_TRUE(det) << det.error();
  im::StepState st;
  st.name = "thumb_pinch";
  st.step = im::Step::thumb_pinch();
  im::PinchCollector c(st, std::move(det).value(), urdf, false);
  c.on_emf(emf_at(1000));
  c.on_joint_angles(angles_at(1000));   // EMF first
  c.on_joint_angles(angles_at(2000));
  c.on_emf(emf_at(2000));               // angles first
  EXPECT_EQ(c.pending_emf(), 0u);
  EXPECT_EQ(c.pending_angles(), 0u);
  c.on_joint_angles(angles_at(3000));   // never matched
  // Adds 256 frames, stamped 4000 to 6550, behind the waiting one at 3000. That makes 257 for a
  // queue that holds 256, so the oldest, 3000, drops out.
  for (std::uint64_t s = 4000; s < 4000 + 256 * 10; s += 10) c.on_joint_angles(angles_at(s));
  EXPECT_EQ(c.pending_angles(), 256u);
  c.on_emf(emf_at(3000));               // its angles were pushed out: it waits in turn
  EXPECT_EQ(c.pending_emf(), 1u);
  auto bad = angles_at(9000);
  // A single NaN joint is enough to reject the whole frame. Had it been queued, the EMF frame at
  // 9000 would have paired with it, leaving one pending frame and three records.
  bad.fingers[4].angles[2] = std::nan("");
  c.on_joint_angles(bad);
  c.on_emf(emf_at(9000));
  EXPECT_EQ(c.pending_emf(), 2u);       // the NaN frame was ignored
  const auto records = c.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].t, 0.001);
  EXPECT_EQ(records[1].t, 0.002);
  // The sequence number counts the items of both streams together: EMF 1000 is item 1, its angles
  // item 2, angles 2000 item 3 and EMF 2000 item 4. The pairs thus carry 2 and 4.
  EXPECT_EQ(records[0].seq, 2u);  // the item that completed the pair
  EXPECT_EQ(records[1].seq, 4u);
}

// ---- the final phase ---------------------------------------------------------------------

struct FinalPhaseTest : ::testing::Test {
  // Members are constructed in order of declaration, so the temporary home exists before the store
  // is created and outlives it.
  tovi_testing::TempHome home;
  std::shared_ptr<tovi_sdk::params::SdkParamStore> store =
      tovi_sdk::params::SdkParamStore::new_empty("GLVFINAL", 1, std::string("alice"));
  im::RunSettings settings;
  im::Results results;
  void SetUp() override {
    settings.fingers = {1};
    settings.palm = true;
    kc::FingerSolution f;
    // Nine different numbers reveal the element order. Eigen stores this matrix by columns by
    // default, so copying its raw memory would give 1, 4, 7 and so on instead of rows. It is no
    // rotation, and the tests expect it to be written unchanged.
    f.axes.r_dh_imu << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    f.rx.r_rx_imu = Mat3::Identity();
    f.rx.rx_n = 321;
    results["index"] = f;
    kc::PalmPlantedResult p;
    p.b_palm_planted << 0, 1, 0, -1, 0, 0, 0, 0, 1;
    p.used_per_finger = {1, 2, 3, 4};
    results["palm"] = p;
  }
  // Reads a stored list back. A missing key or a value that is not an array gives an empty list,
  // and a non-numeric element becomes NaN, which equals nothing, so a comparison with expected
  // numbers fails in each case.
  std::vector<double> values(const std::string& key) {
    std::vector<double> out;
    auto v = store->get(key);
    if (!v) return out;
    if (const auto* a = v->node().as_array())
      for (const auto& e : *a) out.push_back(e.value<double>().value_or(std::nan("")));
    return out;
  }
};

TEST_F(FinalPhaseTest, WritesNineFloatsRowByRowKeepsPreviousQualityAndListsTheKeys) {
  // The earlier record holds one finger this run does not touch and one it does. Merging goes by
  // entry under "quality": ring survives as it was, while index is replaced whole and its "old"
  // field goes.
  ASSERT_TRUE(store->set("imu_mount.meta", tovi_sdk::params::ParamValue::text(
                                                R"({"quality":{"ring":{"rx_n":7},"index":{"old":true}}})")));
  auto out = im::write_results(*store, settings, "alice", results, {"2026-12-27T06:00:00Z"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(values("imu_mount.index.r_dh_imu"), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(values("imu_mount.palm.b_palm_planted"), (std::vector<double>{0, 1, 0, -1, 0, 0, 0, 0, 1}));
  auto summary = json::parse(*out);
  ASSERT_TRUE(summary);
  EXPECT_EQ(json::to_string(*summary->find("store_keys")),
            R"(["imu_mount.index.{r_dh_imu,r_rx_imu}","imu_mount.palm.b_palm_planted"])");
  EXPECT_EQ(json::to_string(*summary->find("steps_done")), R"(["index","palm"])");
  // The summary reports this run alone; entries carried over from earlier runs appear only in the
  // stored meta.
  EXPECT_FALSE(summary->find("quality")->find("ring"));
  EXPECT_EQ(summary->find("sdk_user")->text, "alice");
  auto meta = json::parse(*store->get_string("imu_mount.meta"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(json::to_string(*meta->find("quality")->find("ring")), R"({"rx_n":7})");
  EXPECT_EQ(meta->find("quality")->find("index")->find("rx_n")->text, "321");  // this run's replaces the old
  // The fixture sets neither the side nor the sign, so this text reflects the defaults of
  // RunSettings.
  EXPECT_EQ(meta->find("grav_rule")->text, "left: +1");
  EXPECT_EQ(meta->find("created")->text, "2026-12-27T06:00:00Z");
  EXPECT_EQ(meta->find("source")->text, "calibrate_imu_mount");
  EXPECT_EQ(json::to_string(*meta->find("quality")->find("palm")->find("used_per_finger")), "[1,2,3,4]");
}

TEST_F(FinalPhaseTest, AGarbledPreviousMetaIsReplacedWithoutAnError) {
  // Three ways for the old record to be unusable: text that does not parse, valid JSON that is not
  // an object, and an object whose "quality" is a number. In each case only the index and palm
  // entries of this run remain.
  for (const char* previous : {"{not json", "[1,2]", R"({"quality":3})"}) {
    ASSERT_TRUE(store->set("imu_mount.meta", tovi_sdk::params::ParamValue::text(previous)));
    auto out = im::write_results(*store, settings, "alice", results, {"t"});
    ASSERT_TRUE(out) << previous;
    auto meta = json::parse(*store->get_string("imu_mount.meta"));
    ASSERT_TRUE(meta) << previous;
    EXPECT_EQ(meta->find("quality")->members.size(), 2u);
  }
}

TEST_F(FinalPhaseTest, AFailedSaveLeavesEveryValueAsItWas) {
  // The palm mount and the meta exist beforehand, while the index keys do not. The rollback must
  // therefore do two things: restore old values and remove keys that the failed run introduced.
  ASSERT_TRUE(store->set("imu_mount.palm.b_palm_planted",
                         tovi_sdk::params::ParamValue::f64_list({1, 0, 0, 0, 1, 0, 0, 0, 1})));
  ASSERT_TRUE(store->set("imu_mount.meta", tovi_sdk::params::ParamValue::text("{\"quality\":{}}")));
  // The store is bound to alice: saving for bob fails after every key was set.
  auto out = im::write_results(*store, settings, "bob", results, {"t"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), 0x4307u);
  // Searching at position 0 and expecting 0 is a prefix test, which leaves the store's own error
  // text after it open.
  EXPECT_EQ(out.error().to_string().rfind("Execute error [calibrate_imu_mount] (0x4307): save params: ", 0), 0u);
  EXPECT_FALSE(store->get("imu_mount.index.r_dh_imu"));
  EXPECT_FALSE(store->get("imu_mount.index.r_rx_imu"));
  EXPECT_EQ(values("imu_mount.palm.b_palm_planted"), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(store->get_string("imu_mount.meta"), "{\"quality\":{}}");
}

}  // namespace

namespace {

TEST_F(FinalPhaseTest, AThumbStepAndThumbPinchLeaveThePinchMountAndListBothKeys) {
  // Drops the index and palm results of the fixture so that only the two thumb steps are written.
  results.clear();
  kc::FingerSolution thumb;
  // The finger step and the pinch step both supply imu_mount.thumb.r_dh_imu. The identity here
  // differs from the pinch mount below, so the stored value shows which one won: the pinch mount.
  // The receiver mount comes from the finger step alone and is kept.
  thumb.axes.r_dh_imu = Mat3::Identity();
  thumb.rx.r_rx_imu = Mat3(Eigen::Vector3d(1, -1, -1).asDiagonal());
  results["thumb"] = thumb;
  im::PinchStepResult pinch;
  pinch.solve.mount << 0, 0, 1, 0, 1, 0, -1, 0, 0;
  // The fields are start, sample count, initial and best distance, as the summary shows: start_s
  // 0.5, n 40, init_mm 12.0 and best_mm 2.0. The summary lists them in alphabetical order.
  pinch.solve.windows = {{0.5, 40, 12.0, 2.0}};
  results["thumb_pinch"] = pinch;
  settings.fingers = {0};
  settings.palm = false;
  settings.thumb_pinch = true;
  settings.is_right = true;
  settings.grav_up_sign = -1.0;
  auto out = im::write_results(*store, settings, "alice", results, {"t"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(values("imu_mount.thumb.r_dh_imu"), (std::vector<double>{0, 0, 1, 0, 1, 0, -1, 0, 0}));
  EXPECT_EQ(values("imu_mount.thumb.r_rx_imu"), (std::vector<double>{1, 0, 0, 0, -1, 0, 0, 0, -1}));
  auto summary = json::parse(*out);
  ASSERT_TRUE(summary);
  // The expected text contains a closing parenthesis followed by a quote, after "pinch", which
  // would end a plain raw string early; hence the j delimiter.
  EXPECT_EQ(json::to_string(*summary->find("store_keys")),
            R"j(["imu_mount.thumb.{r_dh_imu,r_rx_imu}","imu_mount.thumb.r_dh_imu (pinch)"])j");
  EXPECT_EQ(json::to_string(*summary->find("quality")->find("thumb_pinch")->find("windows")),
            R"([{"best_mm":2.0,"init_mm":12.0,"n":40,"start_s":0.5}])");
  auto meta = json::parse(*store->get_string("imu_mount.meta"));
  // The rule spells the sign as the integer -1, while the separate grav_up_sign field keeps the
  // floating-point form -1.0.
  EXPECT_EQ(meta->find("grav_rule")->text, "right: -1");
  EXPECT_EQ(meta->find("grav_up_sign")->text, "-1.0");
}

}  // namespace
