// The calibrate procedure against the simulated glove: the set-up refusals and the rate it puts back.
#include "calibrate_glove_fixture.hpp"
#include "manager_fixture.hpp"
#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/glove_streams.hpp"
#include "tovi_sdk/execute/calibrate/run.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/users/user_ops.hpp"
#include "tovi_sim/log_capture.hpp"

namespace mgr_test {
namespace {

namespace dv = tovi_sdk::device;
namespace cal = tovi_sdk::execute::calibrate;
using namespace std::chrono_literals;

// A right-hand glove whose EMF tracker moves the built-in right hand.
void emf_glove(tovi_sim::SimConfig& cfg) { scripted_emf_glove(cfg, nullptr); }

// Factories are bound by name for the whole process, so the test's binding would stay in force for
// later tests if TearDown did not put the earlier one back.
struct CalibrateRunTest : DeviceFixture {
  void SetUp() override {
    (void)SdkManager::global();  // binds the built-in procedures first; the test's binding goes over them
    previous = cal::bind_calibrate_executor();
  }
  void TearDown() override {
    dv::bind_executor_factory("calibrate", previous);
    DeviceFixture::TearDown();
  }
  static tovi_sdk::SdkResult<dv::ExecuteOutput> run(dv::ExecuteRequest req) {
    return tovi_sdk::manager::sdk_runtime_handle().block_on(dv::execute(std::move(req)));
  }
  // Calibrate refuses the default user, so tests that need the run to get further switch to a
  // named one first. A failed ASSERT leaves just this helper, not the test.
  void use_named_user() {
    auto& ops = SdkManager::global().user_ops();
    auto u = ops.create_user("Calibrating", std::nullopt, std::nullopt);
    ASSERT_TRUE(u) << u.error().to_string();
    ASSERT_TRUE(ops.switch_user(u->user_id));
  }
  dv::ExecutorFactory previous;
};

TEST_F(CalibrateRunTest, TheDefaultUserIsRefusedBeforeEmfPosesIsSubscribed) {
  GloveSim g;
  ToviDevice dev = connect(g, streaming_options());
  tovi_sim::LogCapture logs;
  auto out = run(dv::ExecuteRequest(dev, "calibrate"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), 0x4108u);
  EXPECT_NE(out.error().to_string().find("Execute error [calibrate] (0x4108): Default SDK user cannot run calibrate."),
            std::string::npos);
  EXPECT_TRUE(logs.contains("INFO tovi_sdk::execute::executors::calibrate::entry: [calibrate] Starting calibration pipeline"));
  // The refusal comes after the pipeline's first log line and before the stream is touched, which
  // the missing subscribe line shows.
  EXPECT_FALSE(logs.contains("SUBSCRIBE emf_poses"));
}

TEST_F(CalibrateRunTest, ParameterRefusalsComeBeforeTheUserIsRead) {
  GloveSim g;
  ToviDevice dev = connect(g, streaming_options());
  dv::ExecuteRequest req(dev, "calibrate");
  // The default user is still current here, so a user check made first would end with 0x4108;
  // getting 0x410A fixes the order.
  req.params["recording_source"] = dv::TypedValue::from_string("studio");
  auto out = run(std::move(req));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "Execute error [calibrate] (0x410A): calibration recording protocol error: invalid recording_source "
            "\"studio\"; expected tovi_cli, tovi_studio, or tovi_sdk");
}

TEST_F(CalibrateRunTest, ACancelledRunOnAGloveWithoutRateControlEndsWithTheCancelCode) {
  tovi_sim::ManagerGloveOptions opts;
  opts.extra = {{"emf_raw_data", 0x04, 0x0104}, {"emf_calib_data", 0x01, 0x010A}, {"hand_side", 0x01, 0x000C}};
  GloveSim g(opts, emf_glove);
  ToviDevice dev = connect(g, streaming_options());
  use_named_user();
  auto& hub = tovi_sdk::subscription_hub::SubscriptionHub::global();
  // The hub may have no rate to report for this stream, so the whole result is kept: the end of
  // the test compares success with success and then, if there is a value, the values.
  const auto before = hub->current_stream_rate(dev.name(), "emf_raw_data");
  tovi_sim::LogCapture logs;
  dv::ExecuteRequest req(dev, "calibrate");
  // The spaces around the name must not get it refused: the run passes the parameter checks and
  // ends with the cancel code.
  req.params["hand_profile"] = dv::TypedValue::from_string(" tovihand2 ");
  // Cancelled before the run begins, yet the rate step is still reached, as the log line checked
  // below shows; the cancel takes effect after it.
  req.cancel.cancel();
  auto out = run(std::move(req));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Execute error [calibrate] (0x4103): Calibration cancelled by user");
  // This glove has no rate control and no configured rate: it is collected at its default and
  // nothing is restored.
  EXPECT_TRUE(logs.contains("INFO tovi_sdk::execute::executors::calibrate::entry: [calibrate] emf_poses rate control is "
                            "unavailable; collecting at the device default: Unsupported operation: device '" +
                            dev.name() + "' cannot change the rate of 'emf_raw_data'"));
  EXPECT_FALSE(logs.contains("forced emf_poses to full rate"));
  EXPECT_FALSE(logs.contains("failed to restore emf_poses rate"));
  const auto after = hub->current_stream_rate(dev.name(), "emf_raw_data");
  ASSERT_EQ(before.ok(), after.ok());
  if (before.ok()) {
    EXPECT_EQ(*before, *after);
  }
}

TEST_F(CalibrateRunTest, APoseNeverHeldTimesOutWithProgressOnTheFirstPose) {
  // SetUp's binding is cleared, then replaced by one with a one-second timeout. What the second
  // bind returns is not stored, because `previous` must keep the factory SetUp saved for TearDown
  // to restore.
  dv::bind_executor_factory("calibrate", {});
  cal::CalibrateSettings settings;
  settings.pose_timeout = 1s;
  cal::bind_calibrate_executor(settings);
  tovi_sim::ManagerGloveOptions opts;
  opts.extra = {{"emf_raw_data", 0x04, 0x0104}, {"emf_calib_data", 0x01, 0x010A}, {"hand_side", 0x01, 0x000C}};
  GloveSim g(opts, emf_glove);
  ToviDevice dev = connect(g, streaming_options());
  use_named_user();
  tovi_sim::LogCapture logs;
  std::vector<dv::ExecuteFeedback> got;
  dv::ExecuteRequest req(dev, "calibrate");
  req.on_feedback = [&](dv::ExecuteFeedback f) { got.push_back(std::move(f)); };
  auto out = run(std::move(req));
  ASSERT_FALSE(out);
  // The scripted hand keeps moving: the first pose is never held.
  EXPECT_EQ(out.error().to_string(), "Execute error [calibrate] (0x4101): Pose 'pinch_index' timed out after 1s");
  EXPECT_TRUE(logs.contains("[calibrate] hand_side=right, handedness=Right, mirror_y=false"));
  // Without this check the loop would pass on an empty list. At one record per 0.3 s, a one-second
  // wait has room for records near 0, 0.3, 0.6 and 0.9 s, which gives the upper bound of 4 at the
  // end.
  ASSERT_FALSE(got.empty());
  for (const auto& f : got) {
    EXPECT_EQ(f.name, "calibrate");
    EXPECT_EQ(f.get_str("state"), "waiting_stable");
    EXPECT_EQ(f.get_u32("step_index"), 0u);
    EXPECT_EQ(f.get_u32("step_total"), 6u);
    EXPECT_EQ(f.get_str("step_name"), "pinch_index");
    EXPECT_EQ(f.get_f32("hold_target"), 1.0f);
  }
  // Throttled to one record per 0.3 s at most.
  EXPECT_LE(got.size(), 4u);
}

}  // namespace
}  // namespace mgr_test
