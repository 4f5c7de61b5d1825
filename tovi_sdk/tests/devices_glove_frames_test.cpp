// imu_data, tf and tf_static on the real hub, fed by a simulated glove (and, where a test
// needs exact inputs or lag, by a channel of its own into the real start function).
#include <cmath>
#include <fstream>
#include <numbers>

#include <Eigen/Geometry>

#include "devices_glove_fixture.hpp"
#include "tovi_core/schemas/generated/frame_transforms.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/temp_home.hpp"

using namespace glove_test;

namespace {

using tovi_core::schemas::generated::frame_transforms::FrameTransforms;
using tovi_core::schemas::generated::imu_data::ImuData;
using tovi_sdk::params::ParamValue;

sh::RawSample encoded(const ImuData& s) { return std::make_shared<const std::vector<std::uint8_t>>(tovi_core::codec::to_postcard(s)); }

ImuData palm_sample(std::uint64_t t, Eigen::Quaterniond q) {
  ImuData s;
  s.header.timestamp_us = t;
  // Messages hold x, y, z, w, while Eigen's constructor takes w first, so the order is spelled out
  // wherever the two meet.
  s.orientation = {q.x(), q.y(), q.z(), q.w()};
  return s;
}

// The same rotation up to the quaternion's sign, componentwise within tol.
void expect_rotation(const std::array<float, 4>& got, const Eigen::Quaterniond& want, double tol = 1e-6) {
  const double sign = (got[3] * want.w() + got[0] * want.x() + got[1] * want.y() + got[2] * want.z()) < 0 ? -1 : 1;
  EXPECT_NEAR(got[0], sign * want.x(), tol);
  EXPECT_NEAR(got[1], sign * want.y(), tol);
  EXPECT_NEAR(got[2], sign * want.z(), tol);
  EXPECT_NEAR(got[3], sign * want.w(), tol);
}

// Roll about x is applied first, then pitch about y, then yaw about z, all about fixed axes, which
// is also the URDF meaning of rpy.
Eigen::Quaterniond rpy(double r, double p, double y) {
  return Eigen::AngleAxisd(y, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(p, Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(r, Eigen::Vector3d::UnitX());
}

TEST(GloveImuData, SimulatedPartsComeOutFilteredWithHeaderAndCovariancesKept) {
  SimGlove g;
  auto sub = g.subscribe("imu_data/index");
  ASSERT_TRUE(sub) << sub.error().to_string();
  auto first = next_as<ImuData>(sub->receiver);
  EXPECT_EQ(first.header.frame_id, "index");
  EXPECT_EQ(first.orientation_covariance[0], 0.0);
  // Gravity along z: no tilt; the yaw follows the index part's turn (3 x 0.5 rad/s), as an angle
  // (modulo a whole turn: on a busy machine the 400 samples can span seconds).
  // The filter's step is first order: one of dt turns by 2 atan(w dt / 2), short of w dt by about
  // (w dt)^3 / 12, which a stream of 1.25 ms steps never shows but a gap does (a busy machine
  // delays or drops datagrams); the gaps this subscriber saw bound what the filter's lacked.
  constexpr double kRate = 1.5;
  // Valid only for a pure turn about z. The result spans two turns, so q and -q give yaws 2 pi
  // apart; the remainder taken below removes that difference.
  const auto yaw_of = [](const ImuData& s) { return 2 * std::atan2(s.orientation.z, s.orientation.w); };
  ImuData last = first;
  double gap_error = 0.0;
  for (int i = 0; i < 400; ++i) {
    const ImuData next = next_as<ImuData>(sub->receiver);
    const double gap = kRate * static_cast<double>(next.header.timestamp_us - last.header.timestamp_us) * 1e-6;
    // At 1.25 ms a step turns 0.001875 rad and adds about 5.5e-10, or 2.2e-7 over 400 samples. A
    // gap of 0.2 s turns 0.3 rad and adds 0.00225, more than the fixed 1e-3 allows on its own.
    gap_error += gap * gap * gap / 12;
    last = next;
  }
  EXPECT_GT(last.header.seq, first.header.seq);
  const double dt = static_cast<double>(last.header.timestamp_us - first.header.timestamp_us) * 1e-6;
  // The remainder brings the difference into [-pi, pi], so whole turns, from the wrapped yaw or
  // from a long run, count as zero.
  const double turned = std::remainder(yaw_of(last) - yaw_of(first) - kRate * dt, 2 * std::numbers::pi);
  EXPECT_NEAR(turned, 0.0, 1e-3 + gap_error) << "yaw " << yaw_of(last) << " from " << yaw_of(first) << " over " << dt
                                              << " s";
  EXPECT_NEAR(last.orientation.x, 0.0, 1e-9);
  g.hub->release_subscription(g.dev.name, "imu_data/index", sub->closed);
}

TEST(GloveImuData, LagOfNIsRecordedOnceUnderTheSharedLabelAndTheTaskGoesOn) {
  const std::string serial = unique_name("lag-glove");
  auto store = tovi_sdk::params::SdkParamStore::new_empty(serial, 1, "");
  // Both passes use one serial, whose lag counter carries over, so each pass measures from the
  // value it finds; no entry yet counts as 0.
  for (std::uint64_t n : {1u, 37u}) {
    const auto before = sh::find_stream_stats(serial, "imu_data");
    const std::uint64_t base = before ? before->lagged.load() : 0;
    auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(1024);
    // The samples are queued before the handler starts, which makes the lag exact. With n = 37 the
    // channel of 1024 has overwritten samples 0 to 36, and the first one left has seq 37.
    for (std::uint64_t i = 0; i < 1024 + n; ++i) {
      ImuData s;
      s.header.seq = static_cast<std::uint32_t>(i);
      s.header.timestamp_us = 1000 * i;
      s.linear_acceleration = {0, 0, 9.81};
      ASSERT_TRUE(tx.send(encoded(s)));
    }
    auto out = gh::spawn_imu_data_handler(std::move(rx), store, {}, sh::hub_runtime());
    ASSERT_TRUE(out);
    // The oldest retained sample follows the lag.
    EXPECT_EQ(next_as<ImuData>(*out).header.seq, n);
    // Read right after the first output sample without polling, so the handler has to count the
    // lag before it passes that sample on.
    EXPECT_EQ(sh::find_stream_stats(serial, "imu_data")->lagged.load(), base + n);
    // The statistics go under the bare topic name, with no separate entry per part.
    EXPECT_FALSE(sh::find_stream_stats(serial, "imu_data/palm"));
  }
}

TEST(GloveImuData, NonFiniteSamplesAreSkippedAndLaterOnesStillFiltered) {
  tovi_sim::GloveScript script;
  script.imu_nan_from = 50;  // every sample from 50 on carries NaN
  SimGlove g(script);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  auto sub = g.subscribe("imu_data/palm");
  ASSERT_TRUE(sub);
  std::uint32_t last = 0;
  // Runs until the stream falls silent for 500 ms, leaving in last the seq of the final sample
  // that got through.
  for (;;) {
    auto r = recv_for(sub->receiver, 500ms);
    if (!r) break;  // nothing after the NaN samples begin
    last = tovi_core::codec::from_postcard<ImuData>(**r).value().header.seq;
  }
  EXPECT_LT(last, 50u);
  // The warning comes from the handler's own task, so it is polled for instead of being checked
  // once.
  EXPECT_TRUE(eventually([&] { return logs.contains("imu_data handler: non-finite ImuData sample skipped"); }));
  g.hub->release_subscription(g.dev.name, "imu_data/palm", sub->closed);
}

struct TfCase {
  const char* side;
  std::array<float, 3> translation;
  const char* child;
};

TEST(GloveTf, DefaultsPerSideGiveTheOffsetTheImuAndTheFixedRoll) {
  const Eigen::Quaterniond palm = rpy(0.3, -0.2, 0.7);
  for (const TfCase& c : {TfCase{"right", {0.1f, -0.15f, 0.05f}, "r_wrist"}, TfCase{"left", {0.1f, 0.15f, 0.05f}, "l_wrist"}}) {
    const bool right = std::string(c.side) == "right";
    auto store = tovi_sdk::params::SdkParamStore::new_empty(unique_name("tf"), 1, "");
    auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
    // Dependencies arrive as postcard bytes, so the side is an encoded string, not raw text.
    sh::DepParams deps{{"hand_side", text_bytes(c.side)}};
    auto out = gh::spawn_tf_handler(std::move(rx), store, deps, sh::hub_runtime());
    ASSERT_TRUE(out);
    ASSERT_TRUE(tx.send(encoded(palm_sample(123456, palm))));
    auto msg = next_as<FrameTransforms>(*out);
    ASSERT_EQ(msg.transforms.size(), 1u);
    const auto& t = msg.transforms[0];
    EXPECT_EQ(t.timestamp_us, 123456u);
    EXPECT_EQ(t.parent_frame_id, "waist");
    EXPECT_EQ(t.child_frame_id, c.child);
    EXPECT_EQ(t.translation, c.translation);
    const double h = std::numbers::pi / 2;
    // The left hand mirrors the IMU orientation: roll and pitch change sign and yaw stays, so
    // (0.3, -0.2, 0.7) becomes (-0.3, 0.2, 0.7).
    const Eigen::Quaterniond q_imu = right ? palm : rpy(-0.3, 0.2, 0.7);
    // From left to right: the default waist offset, a yaw of +90 degrees on the right and -90 on
    // the left, then the IMU's orientation, then the fixed roll of the opposite sign. The order
    // matters, since rotations do not commute.
    const Eigen::Quaterniond want = rpy(0, 0, right ? h : -h) * q_imu * rpy(right ? -h : h, 0, 0);
    expect_rotation({t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w}, want);
    // Identity palm, Right: (-0.5, -0.5, 0.5, 0.5); Left: (0.5, -0.5, -0.5, 0.5).
    ASSERT_TRUE(tx.send(encoded(palm_sample(1, Eigen::Quaterniond::Identity()))));
    const auto r = next_as<FrameTransforms>(*out).transforms.at(0).rotation;
    // For the right hand, Rz(90°) has z = w = 0.7071 and Rx(-90°) has x = -0.7071, w = 0.7071.
    // Their product has w = 0.5, x = -0.5, z = 0.5 and, from k * i = j, y = -0.5. Unlike
    // expect_rotation, this comparison also fixes the quaternion's overall sign.
    const std::array<float, 4> id_want = right ? std::array<float, 4>{-0.5f, -0.5f, 0.5f, 0.5f}
                                               : std::array<float, 4>{0.5f, -0.5f, -0.5f, 0.5f};
    const std::array<float, 4> id_got{r.x, r.y, r.z, r.w};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(id_got[i], id_want[i], 1e-6) << c.side << i;
  }
}

TEST(GloveTf, PitchAtTheGimbalLimitIsExactlyAQuarterTurn) {
  auto store = tovi_sdk::params::SdkParamStore::new_empty(unique_name("tf"), 1, "");
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
  auto out = gh::spawn_tf_handler(std::move(rx), store, {{"hand_side", text_bytes("right")}}, sh::hub_runtime());
  ASSERT_TRUE(out);
  // 2(w·y - x·z) slightly above 1 from rounding: pitch clamps to +pi/2, no NaN.
  ImuData s;
  // Twice the square of 0.70710683 is about 1.00000014, and the arcsine of anything above 1 is
  // NaN.
  s.orientation = {0, 0.70710683, 0, 0.70710683};
  ASSERT_TRUE(tx.send(encoded(s)));
  const auto r = next_as<FrameTransforms>(*out).transforms.at(0).rotation;
  const double h = std::numbers::pi / 2;
  expect_rotation({r.x, r.y, r.z, r.w}, rpy(0, 0, h) * rpy(0, h, 0) * rpy(-h, 0, 0), 1e-5);
}

TEST(GloveTf, ParametersApplyOnlyAsThreeNumbersAndAreReadPerSample) {
  SimGlove g;
  auto sub = g.subscribe("tf");
  ASSERT_TRUE(sub) << sub.error().to_string();
  EXPECT_EQ(next_as<FrameTransforms>(sub->receiver).transforms.at(0).child_frame_id, "r_wrist");
  // Elements that are not numbers are dropped before counting, so {0, "x", 0.2, 1} still gives
  // three values, while integers and floats mix freely. With two or four numbers the default
  // offset comes back, not the value set by the case before.
  struct Case {
    toml::array value;
    std::array<float, 3> want;
  } cases[] = {
      {toml::array{0, "x", 0.2, 1}, {0.0f, 0.2f, 1.0f}},
      {toml::array{1, 2}, {0.1f, -0.15f, 0.05f}},
      {toml::array{1, 2, 3, 4}, {0.1f, -0.15f, 0.05f}},
      {toml::array{0.5, -1, 2}, {0.5f, -1.0f, 2.0f}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(g.store->set("visualization.waist_to_wrist_offset.position", ParamValue(c.value)));
    // Messages built before the parameter changed may still be queued, so the test reads on until
    // the new offset shows up.
    EXPECT_TRUE(eventually([&] { return next_as<FrameTransforms>(sub->receiver).transforms.at(0).translation == c.want; }))
        << c.want[0];
  }
  ASSERT_TRUE(g.store->set("visualization.waist_to_wrist_offset.rpy", ParamValue(toml::array{0, 0, 0})));
  // Palm turning about z (yaw only), no offset: the rotation is Rz(yaw)·Rx(-90°), so x stays level.
  EXPECT_TRUE(eventually([&] {
    const auto r = next_as<FrameTransforms>(sub->receiver).transforms.at(0).rotation;
    const Eigen::Quaternionf q(r.w, r.x, r.y, r.z);
    // Rx(-90°) takes the y axis to (0, 0, -1) and a yaw leaves z alone, so the z component is -1
    // at any moment of the palm's turn.
    return std::fabs((q * Eigen::Vector3f::UnitY()).z() + 1) < 1e-4;
  }));
  g.hub->release_subscription(g.dev.name, "tf", sub->closed);
}

TEST(GloveTfStatic, TicksOncePerSecondWithTheHandModelFrames) {
  SimGlove g;
  auto sub = g.subscribe("tf_static");
  ASSERT_TRUE(sub) << sub.error().to_string();
  std::vector<std::chrono::steady_clock::time_point> at;
  FrameTransforms msg;
  for (int i = 0; i < 3; ++i) {
    msg = next_as<FrameTransforms>(sub->receiver);
    at.push_back(std::chrono::steady_clock::now());
  }
  // Once a second, not twice or every other second: a loaded machine wakes the reader late for
  // one tick and on time for the next, so a single gap may be off by a few hundred milliseconds.
  const auto gap = [&](int from, int to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at[to] - at[from]).count();
  };
  for (int i = 1; i < 3; ++i) {
    EXPECT_GE(gap(i - 1, i), 700);
    EXPECT_LE(gap(i - 1, i), 1300);
  }
  // A late wake-up lengthens one gap and shortens the next, so the errors cancel in the sum: 1300
  // + 700 ms is still 2000. Two short gaps of 700 ms would pass one by one but fail here with
  // 1400.
  EXPECT_GE(gap(0, 2), 1700);
  EXPECT_LE(gap(0, 2), 2300);
  ASSERT_EQ(msg.transforms.size(), 2u);
  const auto& emf = msg.transforms[0];
  const auto& imu = msg.transforms[1];
  EXPECT_EQ(emf.parent_frame_id, "r_wrist");
  EXPECT_EQ(emf.child_frame_id, "r_hand_emf_tx");
  EXPECT_EQ(imu.child_frame_id, "r_palm_imu_link");
  // The built-in right model's emf_tx_base_fixed origin.
  const std::array<float, 3> xyz{0.0019497655f, -0.0480937577f, -0.0545766063f};
  EXPECT_EQ(emf.translation, xyz);
  // The IMU frame sits at the transmitter's origin and differs only in rotation, which for the
  // right hand is a quarter turn about x.
  EXPECT_EQ(imu.translation, xyz);
  expect_rotation({emf.rotation.x, emf.rotation.y, emf.rotation.z, emf.rotation.w},
                  rpy(0.3598447724, -0.2492104507, -0.0359838458));
  EXPECT_EQ(imu.rotation.x, 0.70710677f);
  EXPECT_EQ(imu.rotation.w, 0.70710677f);
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The stamp is wall-clock time in microseconds, not the time of a glove sample; the tolerance is
  // two seconds.
  EXPECT_NEAR(static_cast<double>(emf.timestamp_us), static_cast<double>(now_us), 2e6);
  EXPECT_EQ(emf.timestamp_us, imu.timestamp_us);
  g.hub->release_subscription(g.dev.name, "tf_static", sub->closed);
}

TEST(GloveTfStatic, WithoutHandSideFallsBackToLeftNamesAndASlowReaderLosesAfterFour) {
  auto store = tovi_sdk::params::SdkParamStore::new_empty(unique_name("tfs"), 1, "");
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  // Only the receiver is kept and the sender is destroyed with the temporary pair, so the handler
  // has to go on ticking although its input is closed.
  auto out = gh::spawn_tf_static_handler(tovi_core::rt::broadcast::channel<sh::RawSample>(1).second, store, {},
                                         sh::hub_runtime());
  ASSERT_TRUE(out);
  EXPECT_TRUE(logs.contains("hand_side not available, falling back to \"hand_emf_tx\""));
  EXPECT_TRUE(logs.contains("hand_side not available, falling back to \"palm_imu_link\""));
  std::this_thread::sleep_for(5500ms);  // ticks at 0..5 s: six samples into a channel of four
  auto r = out->try_recv();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_lagged());
  // Six samples into four places lose the two oldest. The lag is reported first, and the read
  // after it returns the oldest sample still held.
  EXPECT_EQ(r.error().lagged, 2u);
  auto msg = next_as<FrameTransforms>(*out);
  EXPECT_EQ(msg.transforms.at(0).parent_frame_id, "l_wrist");
  // Without a side the parent takes the left wrist's name, while the child names carry no side
  // prefix at all.
  EXPECT_EQ(msg.transforms.at(0).child_frame_id, "hand_emf_tx");
  EXPECT_EQ(msg.transforms.at(1).child_frame_id, "palm_imu_link");
  // With w = 0 this is a half turn, about the axis midway between y and z.
  const std::array<float, 4> left_mount{0, 0.70710677f, 0.70710677f, 0};
  const auto& q = msg.transforms.at(1).rotation;
  EXPECT_EQ((std::array<float, 4>{q.x, q.y, q.z, q.w}), left_mount);
}

TEST(GloveTfStatic, ANewHandModelIsTakenAtTheNextTick) {
  tovi_testing::TempHome home;
  const std::string serial = unique_name("tfs-reload");
  auto store = tovi_sdk::params::SdkParamStore::new_empty(serial, 1, "user-a");
  auto out = gh::spawn_tf_static_handler(tovi_core::rt::broadcast::channel<sh::RawSample>(1).second, store,
                                         {{"hand_side", text_bytes("right")}}, sh::hub_runtime());
  ASSERT_TRUE(out);
  const std::array<float, 3> builtin{0.0019497655f, -0.0480937577f, -0.0545766063f};
  // Taking the first message before the parameter changes makes the next read belong to the
  // following tick.
  EXPECT_EQ(next_as<FrameTransforms>(*out).transforms.at(0).translation, builtin);
  std::string urdf(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(tovi_sdk::devices::tovi_glove::HandSide::Right));
  const std::string origin = "0.0019497655 -0.0480937577 -0.0545766063";
  // The text has to match the model's spelling exactly. If it is not found, replace throws
  // std::out_of_range, so a changed built-in model stops the test here instead of leaving the file
  // unedited.
  urdf.replace(urdf.find(origin), origin.size(), "0.01 0.02 0.03");
  const auto path = home.path() / "mine_right.urdf";
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // path is put in the store.
  std::ofstream(path) << urdf;
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  ASSERT_TRUE(store->set("calibration.hand_model_path", ParamValue::text(path.string())));
  const auto t = next_as<FrameTransforms>(*out).transforms.at(0).translation;
  EXPECT_EQ(t, (std::array<float, 3>{0.01f, 0.02f, 0.03f}));
  EXPECT_TRUE(logs.contains("tf_static: reloaded hand model for sn=" + serial + " generation=1"));
}

TEST(GloveTf, GlobalTfMergesTwoGloves) {
  tovi_sim::GloveScript left;
  left.hand_side = "left";
  SimGlove a, b(left);
  // Both gloves on one hub: b registers on a's hub as well.
  b.dev.register_on(*a.hub, b.store);
  sh::PathSet topics, all;
  for (const auto& [p, s] : b.paths) {
    all.insert(p);
    if (s) topics.insert(p);
  }
  a.hub->set_real_topics(b.dev.name, topics);
  a.hub->set_real_resources(b.dev.name, all);
  auto sub = a.hub->subscribe_virtual_global("tf");
  ASSERT_TRUE(sub) << sub.error().to_string();
  std::set<std::string> seen;
  // The order in which the two gloves' messages arrive is not fixed, and one may send several in a
  // row, so names are collected until both have been seen.
  EXPECT_TRUE(eventually([&] {
    seen.insert(next_as<FrameTransforms>(sub->receiver).transforms.at(0).child_frame_id);
    return seen.size() == 2;
  }));
  EXPECT_EQ(seen, (std::set<std::string>{"r_wrist", "l_wrist"}));
  // A global subscription belongs to kGlobalOwner and has to be released under that name, not
  // under a device's.
  a.hub->release_virtual(sh::kGlobalOwner, "tf", sub->closed);
}

}  // namespace
