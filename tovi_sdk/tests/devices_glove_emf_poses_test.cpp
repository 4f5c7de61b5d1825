// emf_poses on the real hub against simulated gloves whose EMF tracker moves the built-in
// hand models: positions and hemispheres against the script's truth, the low-confidence
// warning, and the start errors.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include <Eigen/Geometry>

#include "devices_glove_fixture.hpp"
#include "tovi_core/schemas/generated/emf_calibration_data.hpp"
#include "tovi_core/schemas/generated/emf_raw_data.hpp"
#include "tovi_core/schemas/generated/emf_spatial_calibration_data.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/devices/tovi_glove/emf_reach.hpp"
#include "tovi_sdk/error_codes/code_log.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/emf_poses.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/temp_home.hpp"

using namespace glove_test;

namespace {

using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;

// The published positions are floats and the truth doubles, so each difference is taken in double
// and the result is not rounded to float before it meets the 1e-4 limit.
double distance(const std::array<float, 3>& a, const std::array<double, 3>& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// A tracked dipole fits a position p and its negation -p alike, so a wrong hemisphere shows as an
// error of twice the coil's distance, far above 1e-4. The first message received is compared like
// the other 59, so the side has to be right before any later frame could correct it.
TEST(GloveEmfPoses, BothSidesFollowTheScriptInTheRightHemisphereFromTheFirstFrame) {
  for (bool right : {true, false}) {
    const auto emf = emf_script(right);
    SimGlove g(side_script(right), emf);
    auto sub = g.subscribe("emf_poses");
    ASSERT_TRUE(sub) << sub.error().to_string();
    for (int k = 0; k < 60; ++k) {
      const auto msg = next_as<EmfPoseArray>(sub->receiver);
      ASSERT_EQ(msg.poses.size(), 5u);
      EXPECT_EQ(msg.header.frame_id, right ? "r_hand_emf_tx" : "l_hand_emf_tx");
      // Truth is looked up by the sequence number in the message, not by k: the subscription may
      // begin after frame 0, and a skipped frame must not shift the comparison.
      const auto truth = tovi_sim::glove_emf_truth(emf, msg.header.seq);
      for (int f = 0; f < 5; ++f) {
        EXPECT_NEAR(msg.poses[f].confidence, 1.0, 1e-3) << f;
        EXPECT_LT(distance(msg.poses[f].pose.position, truth.coil_pos[f]), 1e-4)
            << (right ? "right" : "left") << " finger " << f << " seq " << msg.header.seq;
        const auto& q = msg.poses[f].pose.orientation;
        const auto& t = truth.coil_rot[f];
        // q and -q are the same rotation, hence the absolute value. The dot product is the cosine
        // of half the angle between the two, so 1 - 1e-5 allows about 0.0089 rad, or half a
        // degree. The truth holds its quaternion as x, y, z, w.
        const double dot = std::fabs(q.x * t[0] + q.y * t[1] + q.z * t[2] + q.w * t[3]);
        EXPECT_GT(dot, 1 - 1e-5) << f;
      }
    }
    g.hub->release_subscription(g.dev.name, "emf_poses", sub->closed);
  }
}

}  // namespace

namespace {

using tovi_core::schemas::generated::emf_pose::EmfPose;
namespace gh = tovi_sdk::devices::tovi_glove::handlers;
using tovi_sdk::devices::tovi_glove::HandSide;
using Clock = std::chrono::steady_clock;

// One call of the warning hook. active is true for a raise and false for a clear; at is read when
// the hook runs, so differences between events measure the handler's own timing.
struct WarningEvent {
  std::uint8_t part;
  bool active;
  Clock::time_point at;
};

// Records the warnings raised and cleared for one serial while it lives.
struct WarningLog {
  explicit WarningLog(std::string serial) : serial(std::move(serial)) {
    // The hook is installed in the constructor's body, after all members exist, so a call that
    // comes at once finds mu and events ready. It captures this, so the log has to stay where it
    // was built.
    old = gh::set_emf_warning_hook([this](const std::string& sn, std::uint8_t part, bool active) {
      // Plain serial would name the constructor's parameter, which has been moved from;
      // this->serial reaches the member that holds the text. Events of other gloves are dropped
      // here.
      if (sn != this->serial) return;
      std::lock_guard lk(mu);
      events.push_back({part, active, Clock::now()});
    });
  }
  // Puts back the hook that was there before, while the members still exist. Logs that overlap
  // have to end in the reverse order of their start, or an ended one's hook would be put back.
  ~WarningLog() { gh::set_emf_warning_hook(std::move(old)); }
  // Returns a copy taken under the lock, so a test can walk the events while the handler goes on
  // adding more.
  std::vector<WarningEvent> snapshot() {
    std::lock_guard lk(mu);
    return events;
  }
  std::string serial;
  gh::EmfWarningHook old;
  std::mutex mu;
  std::vector<WarningEvent> events;
};

// Each high frame clears the thumb's warning and each low frame past the limit raises it again, so
// the log is a run of clears, then for the long case a run of raises, then clears.
TEST(GloveEmfPoses, ThumbLowForMoreThanHalfASecondRaisesUntilAHighFrameClears) {
  // The handler times a low stretch by the frames' arrival, which a busy machine can spread out:
  // the stretch that must not raise is half the limit long.
  struct Case {
    // Length of the low spell in seconds at 130 frames a second: 0.6 gives 78 frames (130 to 207),
    // and 0.25 gives 32.5, cut to 32 (130 to 161).
    double low_s;
    bool raises;
  } cases[] = {{0.6, true}, {0.25, false}};
  for (const auto& c : cases) {
    auto emf = emf_script(true);
    // Frames 130 .. 130 + low_s·130 carry a thumb at 0.8, the rest ideal dipoles. The simulator
    // notes when it sends each low frame: a device falling behind its rate stretches the low
    // spell, and the raises follow the spell's length, not its frame count.
    const std::uint64_t from = 130, to = 130 + static_cast<std::uint64_t>(c.low_s * 130);
    // One slot per low frame. The confidence callback is copied along with the script, and the
    // shared pointer makes the copies write to the same slots; they are atomic because the
    // simulator may fill them while the test runs.
    auto sent = std::make_shared<std::vector<std::atomic<std::int64_t>>>(to - from);
    emf.confidence = [=](int f, std::uint64_t n) {
      const bool low = f == 0 && n >= from && n < to;
      // The slot index n - from is within the vector only for a frame inside the low spell, so low
      // has to be worked out first.
      if (low) (*sent)[n - from].store(Clock::now().time_since_epoch().count());
      return low ? 0.8 : 1.0;
    };
    SimGlove g(side_script(true), emf);
    // The log starts before the subscription so that it holds the clears of the first high frames.
    // Being declared after the glove, it also gives the hook back before the glove is torn down.
    WarningLog log(g.dev.name);
    auto sub = g.subscribe("emf_poses");
    ASSERT_TRUE(sub);
    // Reading 20 frames past the spell leaves the handler time to see high frames and send the
    // clears that the last checks look for.
    while (next_as<EmfPoseArray>(sub->receiver).header.seq < to + 20) {
    }
    const auto ev = log.snapshot();
    std::vector<WarningEvent> thumb;
    for (const auto& e : ev) {
      // Parts are numbered 20 plus the finger index, so 20 is the thumb and 21 to 24 are the other
      // fingers, which may only be cleared.
      if (e.part == 20) thumb.push_back(e);
      EXPECT_TRUE(e.part == 20 || !e.active) << int(e.part);  // only the thumb was ever low
    }
    auto first_raise = std::find_if(thumb.begin(), thumb.end(), [](const auto& e) { return e.active; });
    if (!c.raises) {
      EXPECT_EQ(first_raise, thumb.end());
    } else {
      ASSERT_NE(first_raise, thumb.end());
      // The high frames before frame 130 must have left clears in front of the first raise;
      // without one, std::prev below would step before the beginning.
      ASSERT_NE(first_raise, thumb.begin());
      // The last clear came from the last high frame, one frame before the first low one.
      const auto since = std::chrono::duration<double>(first_raise->at - std::prev(first_raise)->at).count();
      // The span starts at the last high frame, about 8 ms before the spell does, and a raise can
      // only come with a frame, so the upper margin is wider than the lower one.
      EXPECT_GE(since, 0.5 - 0.01);
      EXPECT_LE(since, 0.5 + 0.05);
      // Once per further low frame: as many as the low frames sent half a second or more after
      // the first, give or take the frames a busy host handles a little early or late.
      const auto raises = std::count_if(thumb.begin(), thumb.end(), [](const auto& e) { return e.active; });
      // Turns a stored tick count back into a time point of the same clock, so that the
      // differences are real durations.
      const auto at = [&](std::uint64_t i) { return Clock::time_point(Clock::duration((*sent)[i].load())); };
      std::int64_t late = 0;
      // Counts the low frames sent at least 500 ms after the first. At an even 130 a second these
      // are frames 65 to 77 of the spell, 13 in all, so between 8 and 18 raises pass.
      for (std::uint64_t i = 0; i < to - from; ++i) late += at(i) - at(0) >= std::chrono::milliseconds(500) ? 1 : 0;
      EXPECT_GE(raises, std::max<std::int64_t>(1, late - 5)) << late << " low frames sent after half a second";
      EXPECT_LE(raises, late + 5) << late << " low frames sent after half a second";
      // From the first clear after a raise to the end of the log only clears may follow: there is
      // one low spell, so a second raise would mean that the handler kept its old start time.
      auto cleared = std::find_if(first_raise, thumb.end(), [](const auto& e) { return !e.active; });
      EXPECT_NE(cleared, thumb.end());
      EXPECT_TRUE(std::all_of(cleared, thumb.end(), [](const auto& e) { return !e.active; }));
    }
    g.hub->release_subscription(g.dev.name, "emf_poses", sub->closed);
  }
}

// Ending the task clears nothing: a warning raised stays on the glove's error-code state.
TEST(GloveEmfPoses, EndingTheTaskLeavesARaisedWarningActive) {
  tovi_testing::TempHome home;
  auto emf = emf_script(true);
  // The thumb is low from the first frame on, so no high frame can clear the warning; if it goes
  // away, ending the task did it.
  emf.confidence = [](int f, std::uint64_t) { return f == 0 ? 0.8 : 1.0; };
  SimGlove g(side_script(true), emf);
  const auto dev = tovi_sdk::device::ToviDevice::create(*g.dev.client);
  const std::string serial = g.store->device_sn();
  auto codes = tovi_sdk::error_codes::SdkCodeRegistry::for_glove();
  tovi_sdk::error_codes::register_error_code_log(serial, codes, dev);
  WarningLog log(g.dev.name);
  auto sub = g.subscribe("emf_poses");
  ASSERT_TRUE(sub);
  const std::vector<tovi_sdk::error_codes::ComponentCode> thumb_low{{20, 0x0003}};
  // Polling is needed because the raise comes only after half a second of low frames.
  EXPECT_TRUE(eventually([&] { return codes->snapshot() == thumb_low; }));
  g.hub->release_subscription(g.dev.name, "emf_poses", sub->closed);
  // The task ends at its next frame; give it several.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // 400 ms is about 52 frames at 130 a second, so a clear sent when the task ends would have
  // arrived by now.
  EXPECT_EQ(codes->snapshot(), thumb_low);
  const auto ev = log.snapshot();
  // Searching from the back finds the thumb's latest event; the other parts' clears lie between
  // the thumb's events and are skipped.
  auto last_thumb = std::find_if(ev.rbegin(), ev.rend(), [](const auto& e) { return e.part == 20; });
  ASSERT_NE(last_thumb, ev.rend());
  EXPECT_TRUE(last_thumb->active);  // the thumb's last word was a raise
  // The registration is kept by serial outside this test's objects, so it has to be removed here
  // and does not end with codes.
  tovi_sdk::error_codes::unregister_error_code_log(serial);
}

TEST(GloveEmfPoses, StartNeedsADecodableCalibration) {
  auto store = tovi_sdk::params::SdkParamStore::new_empty(unique_name("emf"), 1, "");
  struct Case {
    // nullopt leaves the key out of the dependencies altogether; the other case supplies bytes
    // that end before a whole calibration has been read. The two must give different errors.
    std::optional<std::vector<std::uint8_t>> calib;
    std::string text;
  } cases[] = {{std::nullopt, "Internal error: Missing emf_calib_data in dep_params"},
               {std::vector<std::uint8_t>{0x03, 0x01}, "Internal error: Failed to deserialize EmfCalibrationData: Hit the "
                                                       "end of buffer, expected more data"}};
  for (const auto& c : cases) {
    sh::DepParams deps{{"hand_side", text_bytes("right")}};
    if (c.calib) deps["emf_calib_data"] = *c.calib;
    // Only the receiver is passed on, and the sender goes away with this statement. That does no
    // harm, as the start has to fail on the calibration before any frame is read.
    auto r = gh::spawn_emf_poses_handler(tovi_core::rt::broadcast::channel<sh::RawSample>(4).second, store, deps,
                                         sh::hub_runtime());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(GloveEmfPoses, SpatialCalibrationChoosesThePathAndSaysSo) {
  struct Case {
    bool spatial;
    // nullopt keeps the id the simulator wrote. With 2 the calibration still decodes, so the id
    // alone is what turns the handler to the legacy path.
    std::optional<std::uint16_t> model;  // rewrite the model id
    const char* line;
  } cases[] = {
      {true, std::nullopt, "INFO tovi_sdk::devices::tovi_glove::handlers::emf_poses: emf_poses: spatial calibration active on 5/5 channels (model_id=1)"},
      {true, 2, "emf_poses: spatial calibration not used (UnsupportedModel(2)); using legacy gain path"},
      {false, std::nullopt, "emf_poses: no spatial calibration provided; using legacy gain path"},
  };
  for (const auto& c : cases) {
    auto emf = emf_script(false);
    emf.spatial = c.spatial;
    tovi_sim::LogCapture logs;
    sh::DepParams deps{{"hand_side", text_bytes("left")}, {"emf_calib_data", tovi_sim::glove_emf_calibration_bytes(emf)}};
    if (c.spatial) {
      auto sp = tovi_sim::glove_emf_spatial_bytes(emf);
      if (c.model) {
        // Decoding, changing one field and encoding again keeps the rest of the calibration valid,
        // so no decoding error can take the place of the unsupported model.
        auto d = tovi_core::codec::from_postcard<tovi_core::schemas::generated::emf_spatial_calibration_data::
                                                     EmfSpatialCalibrationData>(sp).value();
        d.model_id = *c.model;
        sp = tovi_core::codec::to_postcard(d);
      }
      deps["emf_spatial_calib_data"] = sp;
    }
    auto store = tovi_sdk::params::SdkParamStore::new_empty(unique_name("emf"), 1, "");
    auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
    auto out = gh::spawn_emf_poses_handler(std::move(rx), store, deps, sh::hub_runtime());
    ASSERT_TRUE(out);
    // No frame has been sent yet, so this also requires that the path is chosen and logged by the
    // time the spawn call returns.
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
    // The model-2 glove still solves: its frames are built for the path the task took.
    auto frames = emf;
    // Spatial frames go only to the first case; the model-2 and no-calibration cases get legacy
    // ones. The truth below is taken from the same changed script.
    frames.spatial = c.spatial && !c.model;
    ASSERT_TRUE(tx.send(std::make_shared<const std::vector<std::uint8_t>>(tovi_sim::glove_emf_frame(frames, 20, 0))));
    const auto msg = next_as<EmfPoseArray>(*out);
    const auto truth = tovi_sim::glove_emf_truth(frames, 20);
    for (int f = 0; f < 5; ++f) EXPECT_LT(distance(msg.poses[f].pose.position, truth.coil_pos[f]), 1e-4) << f;
  }
}

// Left maps (x, y, z) to (-x, z, y) and right maps it to (x, -z, y). Both only swap components and
// change signs, so the floats can be compared exactly.
TEST(GloveEmfPoses, ChangeOfAxesPerSide) {
  struct Case {
    HandSide side;
    std::array<float, 3> want;
  } cases[] = {{HandSide::Left, {-0.01f, 0.03f, 0.02f}}, {HandSide::Right, {0.01f, -0.03f, 0.02f}}};
  for (const auto& c : cases) {
    EmfPose p;
    p.pose.position = {0.01f, 0.02f, 0.03f};
    p.confidence = 1;
    gh::emf_change_of_axes(p, c.side);
    EXPECT_EQ(p.pose.position, c.want);
  }
  EmfPose p;
  // A usable confidence is finite and above zero. Zero is refused because it is what the task
  // publishes for a channel it could not solve, and infinity would pass a plain greater-than-zero
  // test.
  for (float conf : {0.0f, -1.0f, NAN, INFINITY}) {
    p.confidence = conf;
    EXPECT_FALSE(gh::emf_pose_is_valid(p)) << conf;
  }
  p.confidence = 0.5f;
  EXPECT_TRUE(gh::emf_pose_is_valid(p));
  // A good confidence is not enough: one component of the position that is not a number makes the
  // whole pose invalid.
  p.pose.position[1] = NAN;
  EXPECT_FALSE(gh::emf_pose_is_valid(p));
}

}  // namespace

namespace {

// Were the hemisphere decision spent on a frame without a valid pose, the first real poses could
// come out negated. The test therefore compares positions from frame 30 on.
TEST(GloveEmfPoses, FirstFrameDecisionWaitsForAValidPose) {
  auto emf = emf_script(false);
  // Every channel unusable (NaN) for the first 30 frames.
  emf.nan_channel = [](int, std::uint64_t n) { return n < 30; };
  tovi_sim::LogCapture logs;
  SimGlove g(side_script(false), emf);
  auto sub = g.subscribe("emf_poses");
  ASSERT_TRUE(sub);
  for (;;) {
    const auto msg = next_as<EmfPoseArray>(sub->receiver);
    // Unusable frames are still published, with confidence 0 on all fingers, so a subscriber sees
    // no gap in the sequence.
    if (msg.header.seq < 30) {
      for (const auto& p : msg.poses) EXPECT_EQ(p.confidence, 0.0f);
      continue;
    }
    const auto truth = tovi_sim::glove_emf_truth(emf, msg.header.seq);
    for (int f = 0; f < 5; ++f) EXPECT_LT(distance(msg.poses[f].pose.position, truth.coil_pos[f]), 1e-4) << f;
    if (msg.header.seq > 40) break;
  }
  // The deferral is logged for each unusable frame the task handles. The limit is 20 and not 30
  // because the subscription may miss the first few frames.
  EXPECT_GE(logs.count_containing("Deferring Tovi Glove first-frame EMF flip: pose frame has no valid channels"), 20u);
  g.hub->release_subscription(g.dev.name, "emf_poses", sub->closed);
}

}  // namespace

namespace {

using tovi_core::schemas::generated::emf_calibration_data::EmfCalibrationData;
using tovi_core::schemas::generated::emf_raw_data::EmfRawData;
namespace er = tovi_sdk::devices::tovi_glove::emf_reach;

// The channel carries shared pointers to constant bytes, so the buffer is moved in once and cannot
// be changed after sending.
sh::RawSample sample_of(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// emf_spatial_calib_data is left out on purpose: a handler started with these dependencies takes
// the legacy gain path.
sh::DepParams emf_deps(const tovi_sim::GloveEmfScript& emf) {
  return {{"hand_side", text_bytes(emf.right ? "right" : "left")},
          {"emf_calib_data", tovi_sim::glove_emf_calibration_bytes(emf)}};
}

// The channel holds 16 samples and 16 + n are sent before the task starts, so the oldest n are
// overwritten. With n = 9, frames 0 to 24 are sent, 0 to 8 are lost and the first pose has
// sequence 9.
TEST(GloveEmfPoses, LagOfNIsRecordedUnderItsLabelAndTheOldestRetainedFrameFollows) {
  const auto emf = emf_script(false);
  const std::string serial = unique_name("emf-lag");
  auto store = tovi_sdk::params::SdkParamStore::new_empty(serial, 1, "");
  for (std::uint64_t n : {1u, 9u}) {
    tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
    const auto before = sh::find_stream_stats(serial, "emf_poses");
    // The counter belongs to the serial and label, not to one task, and both rounds share the
    // serial. The first round may find no entry and starts from 0; the second adds 9 to the 1
    // already counted.
    const std::uint64_t base = before ? before->lagged.load() : 0;
    auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
    for (std::uint64_t i = 0; i < 16 + n; ++i) ASSERT_TRUE(tx.send(sample_of(tovi_sim::glove_emf_frame(emf, i, 1000 * i))));
    auto out = gh::spawn_emf_poses_handler(std::move(rx), store, emf_deps(emf), sh::hub_runtime());
    ASSERT_TRUE(out);
    EXPECT_EQ(next_as<EmfPoseArray>(*out).header.seq, n);
    EXPECT_EQ(sh::find_stream_stats(serial, "emf_poses")->lagged.load(), base + n);
    // One gap gives one warning that names its size, not one warning for each lost frame.
    EXPECT_EQ(logs.count_containing(fmt::format("EMF poses handler lagged {} messages", n)), 1u);
    // The task goes on with the frames after the lag.
    ASSERT_TRUE(tx.send(sample_of(tovi_sim::glove_emf_frame(emf, 100, 100000))));
    // Frame 100 lies beyond the at most 25 frames queued before, so the loop first drains those
    // and can end only on the frame sent after the lag.
    std::uint32_t seq = 0;
    while (seq != 100) seq = next_as<EmfPoseArray>(*out).header.seq;
  }
}

TEST(GloveEmfPoses, AFrameWithThreePosesLeavesTheLastTwoPartsAlone) {
  auto emf = emf_script(true);
  auto calib = tovi_core::codec::from_postcard<EmfCalibrationData>(tovi_sim::glove_emf_calibration_bytes(emf)).value();
  // The calibration decides how many poses come out, so cutting it to three channels leaves parts
  // 23 and 24 without a confidence.
  calib.channels.resize(3);
  sh::DepParams deps{{"hand_side", text_bytes("right")}, {"emf_calib_data", tovi_core::codec::to_postcard(calib)}};
  auto store = tovi_sdk::params::SdkParamStore::new_empty(unique_name("emf-three"), 1, "");
  WarningLog warnings(store->device_sn());
  tovi_sim::LogCapture logs;
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
  auto out = gh::spawn_emf_poses_handler(std::move(rx), store, deps, sh::hub_runtime());
  ASSERT_TRUE(out);
  constexpr int kFrames = 4;
  for (int k = 0; k < kFrames; ++k) {
    // The first three channels and the transmitter feedback of a five-channel frame.
    auto raw = tovi_core::codec::from_postcard<EmfRawData>(tovi_sim::glove_emf_frame(emf, k, 1000 * k)).value();
    // The 54 floats are three channels of 18, and the last 6 are the transmitter feedback, so the
    // shortened frame has 60. It is built in a separate vector because both ranges are read from
    // raw.data before that is replaced.
    std::vector<float> d(raw.data.begin(), raw.data.begin() + 54);
    d.insert(d.end(), raw.data.end() - 6, raw.data.end());
    raw.data = std::move(d);
    ASSERT_TRUE(tx.send(sample_of(tovi_core::codec::to_postcard(raw))));
    // Taking each message before sending the next frame keeps the channel from lagging. The exact
    // counts below also rely on the handler logging and clearing before it publishes.
    const auto msg = next_as<EmfPoseArray>(*out);
    ASSERT_EQ(msg.poses.size(), 3u);
    const auto truth = tovi_sim::glove_emf_truth(emf, k);
    for (int f = 0; f < 3; ++f) EXPECT_LT(distance(msg.poses[f].pose.position, truth.coil_pos[f]), 1e-4) << f;
  }
  for (int part : {23, 24}) {
    EXPECT_EQ(logs.count_containing(fmt::format("EMF confidence unavailable on part {}; keeping its HMS state", part)),
              std::size_t{kFrames});
  }
  // Part 22 is the last one with a pose, so this catches a boundary that is off by one.
  EXPECT_EQ(logs.count_containing("EMF confidence unavailable on part 22"), 0u);
  // Only the three measured parts were cleared, once per frame; 23 and 24 kept their state.
  const auto ev = warnings.snapshot();
  std::map<int, int> clears;
  for (const auto& e : ev) {
    EXPECT_FALSE(e.active);
    ++clears[e.part];
  }
  // Comparing whole maps also fails on a part that should not be there, such as 23 or 24, and not
  // only on a wrong count.
  EXPECT_EQ(clears, (std::map<int, int>{{20, kFrames}, {21, kFrames}, {22, kFrames}}));
}

// The built-in model of a side with the transmitter frame turned half a turn about its own y
// axis: every reach plane of the thumb faces the other way.
std::string turned_transmitter_urdf(HandSide side) {
  std::string urdf(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(side));
  const auto joint = urdf.find("<joint name=\"emf_tx_base_fixed\"");
  // The offset 5 skips the characters rpy=" so that the range up to the next quote holds just the
  // three numbers.
  const auto rpy_at = urdf.find("rpy=\"", joint) + 5;
  const auto rpy_end = urdf.find('"', rpy_at);
  double r, p, y;
  std::istringstream(urdf.substr(rpy_at, rpy_end - rpy_at)) >> r >> p >> y;
  // URDF angles turn about fixed axes, roll first, which as a product is yaw times pitch times
  // roll. The half turn is multiplied on the right, so it goes about the frame's own y axis; on
  // the left it would go about the parent's.
  const Eigen::Quaterniond q = Eigen::AngleAxisd(y, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(p, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(r, Eigen::Vector3d::UnitX()) *
                               Eigen::AngleAxisd(std::numbers::pi, Eigen::Vector3d::UnitY());
  const double w = q.w(), x = q.x(), qy = q.y(), z = q.z();
  // These lines turn the quaternion back into roll, pitch and yaw. From a joint at 0 0 0 the half
  // turn gives w = 0 and qy = 1, so roll is pi, pitch 0 and yaw pi, which together are a half turn
  // about y.
  const double roll = std::atan2(2 * (w * x + qy * z), 1 - 2 * (x * x + qy * qy));
  // Rounding can push the sine slightly past 1, where asin would return NaN and spoil the model;
  // the clamp prevents that.
  const double pitch = std::asin(std::clamp(2 * (w * qy - z * x), -1.0, 1.0));
  const double yaw = std::atan2(2 * (w * z + x * qy), 1 - 2 * (qy * qy + z * z));
  urdf.replace(rpy_at, rpy_end - rpy_at, fmt::format("{:.12f} {:.12f} {:.12f}", roll, pitch, yaw));
  return urdf;
}

// The hand model is changed while the task runs: built-in planes, none, turned planes, none again.
// The last phase tells a flip that the solver took over from one applied only to the published
// pose.
TEST(GloveEmfPoses, ALaterFrameRejectedByItsPlaneIsFlippedAndTheSolverFollows) {
  for (bool right : {false, true}) {
    tovi_testing::TempHome home;
    const auto side = right ? HandSide::Right : HandSide::Left;
    const auto emf = emf_script(right);
    auto store = tovi_sdk::params::SdkParamStore::new_empty(unique_name("emf-flip"), 1, "user-a");
    auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
    auto out = gh::spawn_emf_poses_handler(std::move(rx), store, emf_deps(emf), sh::hub_runtime());
    ASSERT_TRUE(out);
    // Index of the next frame to send. It sets the sequence, the timestamp and the truth, and
    // moves on only once a frame has been checked.
    std::uint64_t n = 0;
    auto model = 0;
    auto use_model = [&](const std::string& text) {
      const auto path = home.path() / fmt::format("model{}.urdf", ++model);
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the parameter points to it. The counter gives each model its own path, which makes each
      // set a real change of value.
      std::ofstream(path) << text;
      ASSERT_TRUE(store->set("calibration.hand_model_path", tovi_sdk::params::ParamValue::text(path.string())));
    };
    // One frame against the truth, with the fingers in `negated` published on the other side.
    auto expect_frame = [&, &tx = tx](const std::array<bool, 5>& negated, const char* phase) {
      ASSERT_TRUE(tx.send(sample_of(tovi_sim::glove_emf_frame(emf, n, 1000 * n))));
      const auto msg = next_as<EmfPoseArray>(*out);
      const auto truth = tovi_sim::glove_emf_truth(emf, n++);
      for (int f = 0; f < 5; ++f) {
        auto want = truth.coil_pos[f];
        if (negated[f]) want = {-want[0], -want[1], -want[2]};
        EXPECT_LT(distance(msg.poses[f].pose.position, want), 1e-4) << phase << " finger " << f;
      }
    };
    const std::array<bool, 5> none{};
    for (int k = 0; k < 3; ++k) expect_frame(none, "built-in planes");
    // Without planes the task flips nothing: what it publishes is the solver's own continuity.
    std::string unusable = turned_transmitter_urdf(side);
    // Renaming the joint, quotes included (19 characters), keeps the file well formed but leaves
    // no emf_tx_base_fixed to build the planes from.
    unusable.replace(unusable.find("\"emf_tx_base_fixed\""), 19, "\"emf_tx_base_moved\"");
    use_model(unusable);
    expect_frame(none, "no planes before");
    use_model(turned_transmitter_urdf(side));
    // Built from the same store and side as the task's, after the turned model was set, so the
    // flips expected here rest on the planes that the task uses.
    const auto geometry = er::build_emf_reach_geometry(*store, side);
    ASSERT_TRUE(geometry.available);
    // The truth decides through the new planes: rejected with its negation accepted means flipped.
    const auto truth = tovi_sim::glove_emf_truth(emf, n);
    std::array<bool, 5> flipped{};
    for (int f = 0; f < 5; ++f) {
      const er::Vec3f p{float(truth.coil_pos[f][0]), float(truth.coil_pos[f][1]), float(truth.coil_pos[f][2])};
      // Both conditions count: a position whose negation is rejected too stays as it is, since the
      // plane then favours neither side.
      flipped[f] = !er::reach_plane_accepts(geometry.planes[f], p) &&
                   er::reach_plane_accepts(geometry.planes[f], {-p[0], -p[1], -p[2]});
    }
    // Without at least the thumb flipped, the next two phases would expect plain truth and pass
    // without testing a flip.
    ASSERT_TRUE(flipped[0]) << "the turned model must reject the thumb's true position";
    expect_frame(flipped, "turned planes");
    use_model(unusable);
    // With no planes to flip by, the fingers stay negated only if the solver carries on from the
    // flipped position; otherwise they would return to the true side here.
    expect_frame(flipped, "no planes after");
  }
}

}  // namespace

namespace {

namespace ec = tovi_sdk::error_codes;

TEST(GloveEmfPoses, OnlyTheErrorCodeStateTheTaskStartedWithGetsItsWarningWhileItIsTheGlovesOwn) {
  tovi_testing::TempHome home;
  auto emf = emf_script(true);
  emf.confidence = [](int f, std::uint64_t) { return f == 0 ? 0.8 : 1.0; };
  SimGlove g(side_script(true), emf);
  const auto dev = tovi_sdk::device::ToviDevice::create(*g.dev.client);
  const std::string serial = g.store->device_sn();
  auto started_with = ec::SdkCodeRegistry::for_glove();
  ec::register_error_code_log(serial, started_with, dev);
  auto sub = g.subscribe("emf_poses");
  ASSERT_TRUE(sub);
  const std::vector<ec::ComponentCode> thumb_low{{20, 0x0003}};
  EXPECT_TRUE(eventually([&] { return started_with->snapshot() == thumb_low; }));
  // A new connection's state replaces it: neither the old nor the new one hears from the task.
  auto replacement = ec::SdkCodeRegistry::for_glove();
  ec::register_error_code_log(serial, replacement, dev);
  // Emptying the old state makes a further raise visible. The thumb is still low and past the
  // limit, so a task that still wrote to this state would set the code again at its next frame.
  started_with->clear(20, 0x0003);
  // Forty more frames, about 0.3 s, are enough: the limit has already passed, so the task does not
  // have to time a new low spell before it raises.
  const auto until = next_as<EmfPoseArray>(sub->receiver).header.seq + 40;
  while (next_as<EmfPoseArray>(sub->receiver).header.seq < until) {
  }
  EXPECT_TRUE(started_with->snapshot().empty());
  EXPECT_TRUE(replacement->snapshot().empty());
  g.hub->release_subscription(g.dev.name, "emf_poses", sub->closed);
  ec::unregister_error_code_log(serial);
}

}  // namespace
