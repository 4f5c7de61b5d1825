// The calibrate_imu_mount procedure against the simulated glove: its parameter table, the step
// plan in its progress records, cancellation, the step time-out and the bounded input channel.
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tovi_sdk/execute/builtin.hpp"
#include "manager_fixture.hpp"
#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/execute/imu_mount/imu_mount.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/glove_streams.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/algorithms/finger_chain.hpp"
#include "tovi_sdk/devices/tovi_glove/imu_mount.hpp"
#include <Eigen/Geometry>
#include <atomic>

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
  void SetUp() override {
    tovi_sdk::execute::bind_builtin_executors();  // the manager binds these once; ours go over them
    previous = im::bind_calibrate_imu_mount_executor();
  }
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


using Mat3 = Eigen::Matrix3d;
namespace fc = tovi_sdk::algorithms::finger_chain;
namespace gm = tovi_sdk::devices::tovi_glove::imu_mount;

// A left glove whose index finger moves by `index_motion` (mcp_flex, mcp_abd offsets in radians
// at seconds since the first sample after start_motion()) from the hand's rest pose, its IMU
// riding on the distal bone through a known mount, with gravity chosen so that the palm-down check
// passes. Until start_motion() the hand rests: the script's clock starts once the procedure listens
// (its first record), however long the connect and the set-up took on a busy machine.
struct ScriptedIndexGlove {
  std::string urdf = std::string(
      tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(tovi_sdk::devices::tovi_glove::HandSide::Left));
  fc::FingerChain chain = fc::build_finger_chain(urdf, "index").value();
  Mat3 mount = Eigen::AngleAxisd(2.1, Eigen::Vector3d(0.3, -1.0, 0.4).normalized()).toRotationMatrix();
  Mat3 rx_true = chain.distal_to_coil_rotation.transpose() * mount;  // coil <- IMU
  gm::Matrix3 rx_param{};
  std::array<double, 5> finger{-15, 0, -20, -10, 0};  // the rest pose, degrees
  tovi_sim::GloveEmfScript emf;
  tovi_sim::GloveScript script;

  explicit ScriptedIndexGlove(std::function<std::array<double, 2>(double)> index_motion) {
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) rx_param[i][k] = rx_true(i, k);
    const std::array<double, 5> thumb{0, -15, 0, -20, -10};
    auto origin = std::make_shared<std::atomic<double>>(-1.0);
    auto started = started_;
    emf.right = false;
    emf.urdf = urdf;
    emf.clock_from_stamp = true;
    const auto f = finger;
    emf.angles_at = [=](double t) {
      double o = origin->load();
      if (o < 0 && started->load()) {
        origin->compare_exchange_strong(o, t);
        o = origin->load();
      }
      std::array<double, 21> a{};
      for (int j = 0; j < 5; ++j) a[j] = thumb[j] * M_PI / 180;
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) a[5 + 4 * k + j] = f[j] * M_PI / 180;
      if (o < 0) return a;  // not started: at rest
      const auto m = index_motion(t - o);
      a[5] += m[0];
      a[6] += m[1];
      return a;
    };
    script.hand_side = "left";
    // Half the glove's rate: three IMU samples or more between two EMF frames (the solve's pairs
    // need two), and half the datagrams and the simulator's work.
    script.imu_rate_hz = 400;
    script.imu_follows = emf;
    script.imu_bone_mounts[1] = {mount(0, 0), mount(0, 1), mount(0, 2), mount(1, 0), mount(1, 1),
                                 mount(1, 2), mount(2, 0), mount(2, 1), mount(2, 2)};
    // Gravity in the transmitter frame such that the reference's down direction, seen through
    // the rest pose's coil orientation and the stored mount, is the measured one.
    auto probe = tovi_sdk::params::SdkParamStore::new_empty("PROBE", 1, "");
    EXPECT_TRUE(probe->set("imu_mount.index.r_rx_imu", gm::matrix3_to_param_value(rx_param)));
    const auto ref = im::palm_down_reference(*probe, false, "index");
    EXPECT_TRUE(ref);
    auto rest = emf;
    rest.angles_at = [=](double) {
      std::array<double, 21> a{};
      for (int j = 0; j < 5; ++j) a[j] = thumb[j] * M_PI / 180;
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) a[5 + 4 * k + j] = f[j] * M_PI / 180;
      return a;
    };
    const auto b = tovi_sim::glove_bone_rotation_at(rest, 1, 0.0);
    Mat3 bone;
    bone << b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8];
    const Mat3 coil = bone * chain.distal_to_coil_rotation;
    const Mat3 m = ref->base_rotation * coil * ref->rx_rotation * (bone * mount).transpose();
    const Eigen::Vector3d g = m.transpose() * (-ref->down) * 9.80665;
    script.gravity = {g.x(), g.y(), g.z()};
  }
  // The motion's clock starts at the next sample.
  void start_motion() const { started_->store(true); }
  std::function<void(tovi_sim::SimConfig&)> edit() const {
    return [this](tovi_sim::SimConfig& cfg) {
      tovi_sim::apply_glove_script(cfg, script);
      tovi_sim::apply_glove_emf(cfg, emf);
    };
  }

 private:
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
};

// The WARN and ERROR records among those captured, one a line.
std::string warnings_of(const tovi_sim::LogCapture& logs) {
  std::string out;
  for (const auto& l : logs.lines()) {
    if (l.rfind("WARN ", 0) == 0 || l.rfind("ERROR ", 0) == 0) out += l + "\n";
  }
  return out;
}

double bump(double u, double from, double len, double amp) {
  return u > from && u < from + len ? amp * (1 - std::cos(2 * M_PI * (u - from) / len)) / 2 : 0.0;
}

// The index step played on the simulated glove: the hand rests, the index finger sweeps in
// flexion, rests, sweeps sideways and rests. The run writes the two mounts row by row and a
// meta record that keeps what an earlier run left for another finger. The rests last seconds
// longer than the step needs (3 s before, 1.2 s between the sweeps), and the whole plays again
// every 16 s: a busy machine loses samples and the step measures by the samples it got, so an
// attempt can see too few (its solve needs 300 EMF pairs in motion, the sweeps give some 350)
// and the next one then has the motion again.
TEST_F(ImuMountRunTest, AScriptedIndexStepWritesItsMountsAndKeepsThePreviousMeta) {
  using tovi_sdk::devices::tovi_glove::HandSide;
  ScriptedIndexGlove glove([](double u) {
    const double p = std::fmod(u, 16.0);
    return std::array<double, 2>{bump(p, 5.0, 2.0, -70 * M_PI / 180), bump(p, 10.5, 2.0, 60 * M_PI / 180)};
  });
  const auto& chain = glove.chain;
  const auto& mount = glove.mount;
  const auto& rx_true = glove.rx_true;
  const auto& finger = glove.finger;
  GloveSim sim(glove_options(), glove.edit());
  ToviDevice dev = connect(sim, streaming_options());
  auto store = dev.param_store();
  ASSERT_TRUE(store->set("imu_mount.index.r_rx_imu", gm::matrix3_to_param_value(glove.rx_param)));
  ASSERT_TRUE(store->set("imu_mount.meta", tovi_sdk::params::ParamValue::text(R"({"quality":{"ring":{"rx_n":9}}})")));

  dv::ExecuteRequest req(dev, "calibrate_imu_mount");
  req.params["fingers"] = dv::TypedValue::from_string("index");
  req.params["palm"] = dv::TypedValue::from_bool(false);
  // The default limit: room for several plays of the motion on a busy machine.
  req.params["step_timeout_s"] = dv::TypedValue::from_f64(120);
  std::vector<std::string> states;
  std::string last_progress;
  req.on_feedback = [&](dv::ExecuteFeedback f) {
    glove.start_motion();
    states.push_back(f.get_str("state").value_or("?"));
    if (f.fields.count("swept_deg"))
      last_progress = fmt::format("phases {} swept {} trailing {}", f.get_u32("phases").value_or(0),
                                  *dv::typed_value_as_f64(f.fields.at("swept_deg")),
                                  *dv::typed_value_as_f64(f.fields.at("trailing_rest_s")));
  };
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  auto out = run(std::move(req));
  ASSERT_TRUE(out) << out.error().to_string() << " after " << states.size() << " records, last "
                   << (states.empty() ? "" : states.back()) << " (" << last_progress << "); warnings:\n"
                   << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  EXPECT_EQ(std::count(states.begin(), states.end(), "palm_not_down"), 0);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "step_done");

  auto read = [&](const std::string& key) {
    const auto v = gm::read_imu_mount_param(*store, HandSide::Left, key);
    EXPECT_TRUE(v) << key;
    Mat3 m = Mat3::Zero();
    if (v) m << (*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4], (*v)[5], (*v)[6], (*v)[7], (*v)[8];
    return m;
  };
  const Mat3 rx = read("index.r_rx_imu");
  EXPECT_LT(Eigen::AngleAxisd(rx * rx_true.transpose()).angle() * 180 / M_PI, 2.0);
  // The bone mount's first row is the flexion axis in the IMU frame.
  Mat3 m1;
  m1 << 0, 0, -1, 0, -1, 0, -1, 0, 0;
  const Mat3 r = m1 * read("index.r_dh_imu");
  const std::array<double, 5> rest{finger[0] * M_PI / 180, 0, finger[2] * M_PI / 180, finger[3] * M_PI / 180, 0};
  const Eigen::Vector3d flex = (mount.transpose() * fc::finger_rate_column(chain, 0, rest)).normalized();
  EXPECT_GT(std::abs(r.row(0).dot(flex)), std::cos(2.0 * M_PI / 180));

  namespace json = tovi_core::codec::json;
  const auto& payload = std::get<dv::ExecuteOutputPayload>(*out).payload;
  auto summary = json::parse(std::string(payload.begin(), payload.end()));
  ASSERT_TRUE(summary);
  EXPECT_EQ(json::to_string(*summary->find("store_keys")), R"(["imu_mount.index.{r_dh_imu,r_rx_imu}"])");
  EXPECT_FALSE(summary->find("quality")->find("ring"));
  auto meta = json::parse(*store->get_string("imu_mount.meta"));
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->find("quality")->find("ring"));
  EXPECT_TRUE(meta->find("quality")->find("index"));
}


TEST_F(ImuMountRunTest, ThreeFailedSolvesEndTheRunAndWriteNothing) {
  // Every period: rest, then two flexion sweeps and no sideways one, so each attempt records two
  // phases and its solve fails.
  ScriptedIndexGlove glove([](double u) {
    const double p = std::fmod(u, 10.5);
    return std::array<double, 2>{bump(p, 3.5, 1.5, -70 * M_PI / 180) + bump(p, 6.5, 1.5, -70 * M_PI / 180), 0.0};
  });
  GloveSim sim(glove_options(), glove.edit());
  ToviDevice dev = connect(sim, streaming_options());
  auto store = dev.param_store();
  ASSERT_TRUE(store->set("imu_mount.index.r_rx_imu", gm::matrix3_to_param_value(glove.rx_param)));
  ASSERT_TRUE(store->set("imu_mount.meta", tovi_sdk::params::ParamValue::text("{\"quality\":{}}")));
  dv::ExecuteRequest req(dev, "calibrate_imu_mount");
  req.params["fingers"] = dv::TypedValue::from_string("index");
  req.params["palm"] = dv::TypedValue::from_bool(false);
  std::vector<std::uint32_t> failed_attempts;
  req.on_feedback = [&](dv::ExecuteFeedback f) {
    glove.start_motion();
    if (f.get_str("state") == "step_failed") failed_attempts.push_back(f.get_u32("attempt").value_or(0));
  };
  tovi_sim::LogCapture logs;
  auto out = run(std::move(req));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), 0x4304u) << out.error().to_string() << " after attempts "
                                         << fmt::format("{}", fmt::join(failed_attempts, ", ")) << "; warnings:\n"
                                         << warnings_of(logs);
  EXPECT_EQ(out.error().to_string().rfind("Execute error [calibrate_imu_mount] (0x4304): step 'index' failed 3 times: "
                                          "identification failed: ",
                                          0),
            0u)
      << out.error().to_string();
  EXPECT_EQ(failed_attempts, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(logs.contains("calibrate_imu_mount: step 'index' attempt 3 failed: identification failed: "));
  EXPECT_FALSE(store->get("imu_mount.index.r_dh_imu"));
  EXPECT_EQ(store->get_string("imu_mount.meta"), "{\"quality\":{}}");
}

}  // namespace
}  // namespace mgr_test
