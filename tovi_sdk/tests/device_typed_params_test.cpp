// Typed parameter access against a simulated glove on 127.0.0.1: device or store by the resource
// list, the rules for rate, motor and hand-model parameters, and the one log line per call.
#include <mutex>

#include "manager_fixture.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/schemas/generated/effort_limit_vec.hpp"
#include "tovi_core/schemas/generated/mit_params.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/log/param_log.hpp"

namespace mgr_test {
namespace {

namespace dv = tovi_sdk::device;
namespace msg = tovi_core::link::msg;
namespace plog = tovi_sdk::log::param_log;
using MitParams = tovi_core::schemas::generated::mit_params::MitParams;
using EffortLimitVec = tovi_core::schemas::generated::effort_limit_vec::EffortLimitVec;
using tovi_sim::ExtraResource;

// Captures "tovi_sdk::device" lines at Info; the parameter-log target can be switched off.
class DeviceLines {
 public:
  // Installs the sink and the level for the whole process. The switch is set before the sink goes
  // in, so no line is judged by the default value.
  explicit DeviceLines(bool param_log_on) : sink_(std::make_shared<Sink>()) {
    sink_->param_log_on = param_log_on;
    tovi_core::log::set_sink(sink_);
    tovi_core::log::set_max_level(tovi_core::log::LogLevel::Info);
  }
  // Turns logging off but does not remove the sink, which shared ownership keeps alive past this
  // object. The level is global, so an instance destroyed after a newer one was built would
  // silence the newer one.
  ~DeviceLines() { tovi_core::log::set_max_level(tovi_core::log::LogLevel::Off); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }
  // Counts lines that hold `s`, not occurrences, which lets the tests ask for exactly one line per
  // call.
  std::size_t containing(const std::string& s) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(s) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  struct Sink final : tovi_core::log::Sink {
    // With the switch off just the parameter-log target is refused, so outcome lines still come
    // through, without their values.
    bool enabled(const tovi_core::log::Metadata& m) const override {
      return param_log_on || m.target != plog::kParamLogTarget;
    }
    void log(const tovi_core::log::Record& r) override {
      if (r.target != dv::kDeviceTarget) return;
      std::lock_guard lk(mu);
      lines.emplace_back(r.message);
    }
    bool param_log_on = true;
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

// The length goes into a single byte, which matches postcard's variable-length integer up to 127
// bytes; longer text would need more length bytes.
std::vector<std::uint8_t> postcard_text(const std::string& s) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

using TypedParamsTest = DeviceFixture;

TEST_F(TypedParamsTest, ARateParameterTheDeviceLacksIsNotFoundWithoutALogLine) {
  tovi_sim::ManagerGloveOptions o;
  // The glove is built without the rate resource. The parameter is then not found in either
  // spelling, and the error repeats the caller's own spelling. Unlike an unknown store key, which
  // is logged as an error, this leaves no line.
  o.imu_native = false;
  GloveSim g(o);
  ToviDevice dev = connect(g);
  DeviceLines logs(true);
  for (const std::string path : {"rate.imu_native", "rate/imu_native"}) {
    auto r = dv::device_param_get_typed<std::uint16_t>(dev, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SdkErrorKind::PathNotFound);
    EXPECT_EQ(r.error().to_string(), tovi_sdk::SdkError::path_not_found(path).to_string());
  }
  EXPECT_EQ(logs.containing("GET rate"), 0u);
}

TEST_F(TypedParamsTest, StoreValuesAreReadByTypeAndEveryOutcomeIsLogged) {
  GloveSim g;
  ToviDevice dev = connect(g);
  // Set before the capture, so the lines counted below come from the typed reads.
  ASSERT_TRUE(dev.param_store()->set("imu_mount.meta", tovi_sdk::params::ParamValue::text("{}")));
  DeviceLines logs(true);
  const std::string name = dev.name();

  auto wrong = dv::device_param_get_typed<std::uint8_t>(dev, "imu_mount.meta");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, SdkErrorKind::Internal);
  // The reader's message is wrapped with the key, so the caller sees which parameter failed and
  // why. The log line repeats the whole error text.
  EXPECT_EQ(wrong.error().to_string(),
            tovi_sdk::SdkError::internal(
                "SdkParamStore type conversion failed for 'imu_mount.meta': invalid type: string \"{}\", expected u8")
                .to_string());
  EXPECT_EQ(logs.containing("[" + name + "] GET imu_mount.meta -> err: " + wrong.error().to_string()), 1u);

  auto text = dv::device_param_get_typed<std::string>(dev, "imu_mount.meta");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}");
  EXPECT_EQ(logs.containing("[" + name + "] GET imu_mount.meta -> \"{}\""), 1u);

  // A key the store knows but has no value for is ParamNotSet, and one it does not know is
  // PathNotFound; both are logged.
  auto unset = dv::device_param_get_typed<std::string>(dev, "imu_mount.thumb.r_dh_imu");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().kind, SdkErrorKind::ParamNotSet);
  auto unknown = dv::device_param_get_typed<std::string>(dev, "no_such.key");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, SdkErrorKind::PathNotFound);
  EXPECT_EQ(logs.containing("GET imu_mount.thumb.r_dh_imu -> err: "), 1u);
  EXPECT_EQ(logs.containing("GET no_such.key -> err: "), 1u);
}

TEST_F(TypedParamsTest, DeviceValuesGoOverTheLinkAndTheLineFollowsTheParameterLog) {
  GloveSim g;
  ToviDevice dev = connect(g);
  const std::string name = dev.name();
  {
    // Each capture has its own block, so its destructor has run before the next one sets the level
    // again.
    DeviceLines logs(true);
    ASSERT_TRUE(dv::device_param_set_typed<std::string>(dev, "calibration.tip_offsets", "abc"));
    EXPECT_EQ(logs.containing("[" + name + "] SET calibration.tip_offsets = \"abc\" -> ok"), 1u);
    auto back = dv::device_param_get_typed<std::string>(dev, "calibration.tip_offsets");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "abc");
  }
  {
    // With the parameter log refused, the value is left out and the line ends in a bare ok, for
    // the SET and the GET alike.
    DeviceLines logs(false);
    ASSERT_TRUE(dv::device_param_set_typed<std::string>(dev, "calibration.tip_offsets", "xyz"));
    EXPECT_EQ(logs.containing("[" + name + "] SET calibration.tip_offsets -> ok"), 1u);
    ASSERT_TRUE(dv::device_param_get_typed<std::string>(dev, "calibration.tip_offsets"));
    EXPECT_EQ(logs.containing("[" + name + "] GET calibration.tip_offsets -> ok"), 1u);
  }
  // Both SETs went to the glove, and the store kept no copy that could later disagree with it.
  EXPECT_EQ(g.requests(msg::SET_REQ, "calibration/tip_offsets"), 2u);
  EXPECT_FALSE(dev.param_store()->get("calibration.tip_offsets"));

  // A resource of another schema fails as the link reports it; the store is not consulted.
  DeviceLines logs(true);
  auto gain = dv::device_param_get_typed<std::uint8_t>(dev, "settings.gain");
  ASSERT_FALSE(gain);
  EXPECT_EQ(logs.containing("[" + name + "] GET settings.gain -> err: "), 1u);
}

TEST_F(TypedParamsTest, RightsAndDeviceOnlyParametersRefuseWithoutTraffic) {
  tovi_sim::ManagerGloveOptions o;
  // The glove offers this path with access 0x03, yet the typed SET is refused and nothing is sent:
  // the parameter's own rule decides, whatever the device lists.
  o.extra.push_back(ExtraResource{"calibration/hand_model_path", 0x03, 0x000C, false, postcard_text("")});
  GloveSim g(o);
  ToviDevice dev = connect(g);
  DeviceLines logs(true);

  auto hm = dv::device_param_set_typed<std::string>(dev, "calibration.hand_model_path", "/tmp/hand.urdf");
  ASSERT_FALSE(hm);
  EXPECT_EQ(hm.error().kind, SdkErrorKind::UnsupportedOperation);
  EXPECT_EQ(g.requests(msg::SET_REQ, "calibration/hand_model_path"), 0u);

  // Each of the next two calls asks for a right the resource lacks: SET on device_mode, GET on
  // reset_counters.
  auto set_ro = dv::device_param_set_typed<std::uint8_t>(dev, "device_mode", 3);
  ASSERT_FALSE(set_ro);
  EXPECT_EQ(set_ro.error().to_string(), tovi_sdk::SdkError::access_denied("device_mode", tovi_sdk::AccessOp::Set).to_string());
  auto get_wo = dv::device_param_get_typed<std::uint8_t>(dev, "reset_counters");
  ASSERT_FALSE(get_wo);
  EXPECT_EQ(get_wo.error().kind, SdkErrorKind::AccessDenied);

  // The streamed text is evaluated when the expectation fails, so `front()` is not called on an
  // empty list.
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

TEST_F(TypedParamsTest, MotorParametersTheFirmwareLacksAreNotFoundAndNeverStored) {
  tovi_sim::ManagerGloveOptions o;
  o.device_type = 2;  // a hand: its store takes any key
  GloveSim g(o);
  ToviDevice dev = connect(g);
  // Shows that this store accepts an arbitrary key, so the missing motor values below are down to
  // the typed call and not to the store refusing them.
  ASSERT_TRUE(dev.param_store()->set("spare.value", tovi_sdk::params::ParamValue::f64(1.0)));
  DeviceLines logs(true);
  // Kept in the store they would be reported set without ever reaching the motors.
  MitParams mp;
  mp.joints.push_back({1.5f, 0.25f});
  auto mit = dv::device_param_set_typed<MitParams>(dev, "mit_params", mp);
  ASSERT_FALSE(mit);
  EXPECT_EQ(mit.error().kind, SdkErrorKind::PathNotFound);
  EXPECT_FALSE(dev.param_store()->get("mit_params"));
  auto limits = dv::device_param_set_typed<EffortLimitVec>(dev, "effort_limit", EffortLimitVec{{1.0f, 2.0f}});
  ASSERT_FALSE(limits);
  EXPECT_EQ(limits.error().kind, SdkErrorKind::PathNotFound);
  EXPECT_FALSE(dev.param_store()->get("effort_limit"));
  // Reading follows the same rule as writing: not found, with no line in the log.
  auto mit_get = dv::device_param_get_typed<MitParams>(dev, "mit_params");
  ASSERT_FALSE(mit_get);
  EXPECT_EQ(mit_get.error().kind, SdkErrorKind::PathNotFound);
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

TEST_F(TypedParamsTest, AStoreSetWritesTheTomlValueAndReadsBack) {
  GloveSim g;
  ToviDevice dev = connect(g);
  DeviceLines logs(true);
  // This value is held by the store, not the glove. It reads back through `get_f64` unchanged, as
  // 0.75 is exact in binary.
  ASSERT_TRUE(dv::device_param_set_typed<double>(dev, "algorithms.tactile_binary.sensitivity", 0.75));
  EXPECT_EQ(dev.param_store()->get_f64("algorithms.tactile_binary.sensitivity"), 0.75);
  EXPECT_EQ(logs.containing("SET algorithms.tactile_binary.sensitivity = 0.75 -> ok"), 1u);
  // A leading slash is reported as a format error and not as an unknown path, so the format is
  // judged ahead of whether the key exists.
  auto bad = dv::device_param_set_typed<double>(dev, "/lead", 1.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SdkErrorKind::InvalidPathFormat);
}

}  // namespace
}  // namespace mgr_test
