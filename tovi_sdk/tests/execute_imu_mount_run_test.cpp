// The calibrate_imu_mount procedure against the simulated glove: its parameter table, the step
// plan in its progress records, cancellation, the step time-out and the bounded input channel.
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "manager_fixture.hpp"
#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/execute/imu_mount/imu_mount.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/glove_streams.hpp"
#include "tovi_sim/log_capture.hpp"

namespace mgr_test {
namespace {

namespace dv = tovi_sdk::device;
namespace im = tovi_sdk::execute::imu_mount;
using namespace std::chrono_literals;

// A glove of the side whose IMUs turn steadily (never at rest) and whose EMF tracker moves the hand.
std::function<void(tovi_sim::SimConfig&)> moving_glove(bool right) {
  return [right](tovi_sim::SimConfig& cfg) {
    tovi_sim::GloveScript script;
    script.hand_side = right ? "right" : "left";
    tovi_sim::apply_glove_script(cfg, script);
    tovi_sim::GloveEmfScript emf;
    emf.right = right;
    emf.urdf = std::string(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(
        right ? tovi_sdk::devices::tovi_glove::HandSide::Right : tovi_sdk::devices::tovi_glove::HandSide::Left));
    tovi_sim::apply_glove_emf(cfg, emf);
  };
}

tovi_sim::ManagerGloveOptions glove_options() {
  tovi_sim::ManagerGloveOptions opts;
  opts.extra = {{"emf_raw_data", 0x04, 0x0104}, {"emf_calib_data", 0x01, 0x010A}, {"hand_side", 0x01, 0x000C}};
  for (const char* part : tovi_sim::kGloveImuParts) opts.extra.push_back({std::string("imu_raw/") + part, 0x04, 0x0105});
  return opts;
}

struct ImuMountRunTest : DeviceFixture {
  void SetUp() override { previous = im::bind_calibrate_imu_mount_executor(); }
  void TearDown() override {
    dv::bind_executor_factory("calibrate_imu_mount", previous);
    DeviceFixture::TearDown();
  }
  static tovi_sdk::SdkResult<dv::ExecuteOutput> run(dv::ExecuteRequest req) {
    return tovi_sdk::manager::sdk_runtime_handle().block_on(dv::execute(std::move(req)));
  }
  dv::ExecutorFactory previous;
};

TEST_F(ImuMountRunTest, ParameterTable) {
  GloveSim g(glove_options(), moving_glove(true));
  ToviDevice dev = connect(g);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, dv::TypedValue>> params;
    std::string error;  // empty: accepted (the pre-cancelled run ends at its first wait)
  };
  const std::string names = "[\"thumb\", \"index\", \"middle\", \"ring\", \"pinky\"]";
  const std::vector<Case> cases{
      {"capital finger", {{"fingers", dv::TypedValue::from_string("Index")}}, "(0x4305): unknown finger 'Index' (expected one of " + names + ")"},
      {"nothing", {{"fingers", dv::TypedValue::from_string("")}, {"palm", dv::TypedValue::from_bool(false)}},
       "(0x4305): nothing to calibrate: fingers empty, palm=false and thumb_pinch=false"},
      {"palm as text counts as absent", {{"fingers", dv::TypedValue::from_string("")}, {"palm", dv::TypedValue::from_string("false")}}, ""},
      {"thumb_pinch as u32 counts as absent",
       {{"fingers", dv::TypedValue::from_string("")}, {"palm", dv::TypedValue::from_bool(false)}, {"thumb_pinch", dv::TypedValue::from_u32(1)}},
       "(0x4305): nothing to calibrate: fingers empty, palm=false and thumb_pinch=false"},
      {"rho 1", {{"rho", dv::TypedValue::from_f64(1.0)}}, ""},
      {"rho 0", {{"rho", dv::TypedValue::from_f64(0.0)}}, ""},
      {"rho u32 1", {{"rho", dv::TypedValue::from_u32(1)}}, ""},
      {"rho above 1", {{"rho", dv::TypedValue::from_f64(1.0000001)}}, "(0x4305): rho must be in [0, 1]"},
      {"rho NaN", {{"rho", dv::TypedValue::from_f64(nan)}}, "(0x4305): rho must be in [0, 1]"},
      {"grav integer 1", {{"grav_up_sign", dv::TypedValue::from_u32(1)}}, ""},
      {"grav 0.5", {{"grav_up_sign", dv::TypedValue::from_f64(0.5)}}, "(0x4305): grav_up_sign must be +1 or -1"},
      {"grav NaN", {{"grav_up_sign", dv::TypedValue::from_f32(std::nanf(""))}}, "(0x4305): grav_up_sign must be +1 or -1"},
      {"timeout 3600", {{"step_timeout_s", dv::TypedValue::from_f64(3600)}}, ""},
      {"timeout 3600.5", {{"step_timeout_s", dv::TypedValue::from_f64(3600.5)}}, "(0x4305): step_timeout_s must be in (0, 3600]"},
      {"timeout 0", {{"step_timeout_s", dv::TypedValue::from_f64(0)}}, "(0x4305): step_timeout_s must be in (0, 3600]"},
      {"timeout -1", {{"step_timeout_s", dv::TypedValue::from_f64(-1)}}, "(0x4305): step_timeout_s must be in (0, 3600]"},
      {"timeout inf", {{"step_timeout_s", dv::TypedValue::from_f64(inf)}}, "(0x4305): step_timeout_s must be in (0, 3600]"},
  };
  for (const auto& c : cases) {
    dv::ExecuteRequest req(dev, "calibrate_imu_mount");
    for (const auto& [k, v] : c.params) req.params[k] = v;
    req.cancel.cancel();
    auto out = run(std::move(req));
    ASSERT_FALSE(out) << c.what;
    const std::string expected = c.error.empty() ? "(0x4103): calibrate_imu_mount cancelled" : c.error;
    EXPECT_EQ(out.error().to_string(), "Execute error [calibrate_imu_mount] " + expected) << c.what;
  }
}

TEST_F(ImuMountRunTest, TheStepPlanShowsInTheRecordsAndACancelEndsTheRunAtOnce) {
  GloveSim g(glove_options(), moving_glove(false));
  ToviDevice dev = connect(g);
  dv::ExecuteRequest req(dev, "calibrate_imu_mount");
  req.params["fingers"] = dv::TypedValue::from_string(" index, ,thumb , index");
  std::mutex mu;
  std::vector<dv::ExecuteFeedback> records;
  auto token = req.cancel;
  req.on_feedback = [&](dv::ExecuteFeedback f) {
    std::lock_guard lk(mu);
    records.push_back(std::move(f));
    if (records.size() == 3) token.cancel();  // during the rest phase of the first step
  };
  auto out = run(std::move(req));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Execute error [calibrate_imu_mount] (0x4103): calibrate_imu_mount cancelled");
  std::lock_guard lk(mu);
  ASSERT_EQ(records.size(), 3u);  // nothing after the cancel
  for (const auto& r : records) {
    EXPECT_EQ(r.name, "calibrate_imu_mount");
    EXPECT_EQ(r.get_str("state"), "waiting_rest");
    EXPECT_EQ(r.get_str("step_name"), "index");
    EXPECT_EQ(r.get_u32("step_index"), 0u);
    EXPECT_EQ(r.get_u32("step_total"), 3u);  // index, thumb, palm
  }
  EXPECT_EQ(dv::typed_value_as_f64(records[0].fields.at("rest_elapsed")), 0.0);
  EXPECT_EQ(dv::typed_value_as_f64(records[0].fields.at("rest_target")), 3.0);
}

TEST_F(ImuMountRunTest, AHandThatNeverRestsTimesOutWithTheWholeSeconds) {
  GloveSim g(glove_options(), moving_glove(true));
  ToviDevice dev = connect(g);
  dv::ExecuteRequest req(dev, "calibrate_imu_mount");
  req.params["fingers"] = dv::TypedValue::from_string("ring");
  req.params["step_timeout_s"] = dv::TypedValue::from_f64(1.0);
  const auto start = std::chrono::steady_clock::now();
  auto out = run(std::move(req));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Execute error [calibrate_imu_mount] (0x4301): step 'ring' timed out after 1s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // Nothing was written.
  EXPECT_FALSE(dev.param_store()->get("imu_mount.ring.r_dh_imu"));
  EXPECT_FALSE(dev.param_store()->get("imu_mount.meta"));
}

TEST_F(ImuMountRunTest, ACollectorFallingBehindItsStreamsFailsClearlyInsteadOfQueueingWithoutBound) {
  dv::bind_executor_factory("calibrate_imu_mount", {});
  im::ImuMountSettings settings;
  settings.channel_capacity = 16;
  im::bind_calibrate_imu_mount_executor(settings);
  GloveSim g(glove_options(), moving_glove(true));
  ToviDevice dev = connect(g);
  dv::ExecuteRequest req(dev, "calibrate_imu_mount");
  req.params["fingers"] = dv::TypedValue::from_string("middle");
  req.on_feedback = [](dv::ExecuteFeedback) { std::this_thread::sleep_for(300ms); };  // a slow host
  auto out = run(std::move(req));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "Execute error [calibrate_imu_mount] (0x4302): input backlog over 16 items during step 'middle': the "
            "procedure fell behind its streams");
}

}  // namespace
}  // namespace mgr_test
