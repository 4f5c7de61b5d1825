// The second-generation hand's motion limits against the simulated hand: the low-pass cutoff
// kept in the motion profile, the profile and effort-limit reads, and the read-back log.
#include <cmath>
#include <limits>

#include "hand2_fixture.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sdk/devices/tovi_hand_2/control.hpp"
#include "tovi_sdk/devices/tovi_hand_2/motion.hpp"

namespace mgr_test {
namespace {

namespace h2 = tovi_sdk::devices::tovi_hand_2;
namespace msg = tovi_core::link::msg;
using H2Kind = h2::Hand2Error::Kind;
using Hand2Motion = Hand2Fixture;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Edits the config in place, so it belongs in the configuration callback handed to the simulated
// hand's constructor. Only the first node type of the first page is searched, and a path that is
// not there leaves the list as it was.
void drop_resource(tovi_sim::SimConfig& cfg, const std::string& path) {
  auto& res = cfg.node_type_pages[0].node_types[0].resources;
  std::erase_if(res, [&](const auto& r) { return r.path == path; });
}

// The refusal has to come before any link traffic. An accepted cutoff starts by reading the motion
// profile, so the request counters at the end would show a check that ran too late.
TEST_F(Hand2Motion, CutoffsOutsideTheRangeAreRefusedBeforeAnyRequest) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  const std::string head = "invalid parameter: position_command_low_pass_cutoff_frequency must be finite and >= 0 Hz "
                           "(0 = firmware default, >= 1000 = bypass), got ";
  // NaN needs its own case because it compares false with everything, so a plain hz < 0 test would
  // let it through. Positive infinity is refused too, although finite values from 1000 up are
  // accepted as bypass.
  const std::pair<float, const char*> cases[] = {{-1.0F, "-1"}, {kNaN, "NaN"}, {kInf, "inf"}, {-kInf, "-inf"}};
  for (const auto& [hz, text] : cases) {
    auto r = h2::hand_2_set_lpf_cutoff(view, hz);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), head + text);
  }
  EXPECT_EQ(hand.requests(msg::GET_REQ, "motion_profile"), 0u);
  EXPECT_EQ(hand.requests(msg::SET_REQ, "motion_profile"), 0u);
  EXPECT_EQ(hand.requests(msg::GET_REQ, "thumb/S1/position_command_contract"), 0u);
}

TEST_F(Hand2Motion, CutoffIsSentUnchangedKeepingTheOtherLimits) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  // The speed of joint 4 is moved off its starting value as a marker. The cutoff shares a record
  // with the speed and acceleration limits, so a setter that wrote defaults instead of what it had
  // read would lose the 3.5.
  auto profile = hand.motion_profile();
  profile[4].speed = 3.5F;
  hand.set_motion_profile(profile);
  // The values cover both special meanings, 0 for the firmware default and 2000 for bypass, and an
  // ordinary 12.5. Negative zero must pass the >= 0 check; it compares equal to 0.0F, so the
  // expectations below hold whichever sign is stored.
  for (const float hz : {0.0F, 2000.0F, -0.0F, 12.5F}) {
    ASSERT_TRUE(h2::hand_2_set_lpf_cutoff(view, hz)) << hz;
    for (const auto& m : hand.motion_profile()) EXPECT_EQ(m.lpf_hz, hz);
    EXPECT_EQ(hand.motion_profile()[4].speed, 3.5F);
    EXPECT_EQ(hand.motion_profile()[5].accel, 100.0F);
    auto back = h2::hand_2_get_lpf_cutoff(view);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, hz);
  }
}

TEST_F(Hand2Motion, CutoffChangeFailuresNameTheJoints) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));

  // Each pair is a joint index and the status the hand answers for it. Index 3 is thumb/S4, and 9
  // is middle/S2 because 9 / 4 = 2 picks the third finger and 9 % 4 = 1 its second joint. Status 2
  // is reported as Error and 1 as Offline.
  hand.knobs([](auto& k) { k.batch_status = {{3, 2}, {9, 1}}; });
  auto failed = h2::hand_2_set_lpf_cutoff(view, 50.0F);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, H2Kind::LowPassCutoffSetFailed);
  EXPECT_EQ(failed.error().to_string(), "position_command_low_pass_cutoff_frequency SET failed, other joints may "
                                        "already be updated: thumb/S4: SET Error; middle/S2: SET Offline");
  // A failed batch is not rolled back: joint 0 already holds the new 50 Hz while the refused joint
  // 3 keeps its 0 Hz. Callers must treat the hand as mixed after this error, which is why the
  // message warns about the other joints.
  EXPECT_EQ(hand.motion_profile()[0].lpf_hz, 50.0F);
  EXPECT_EQ(hand.motion_profile()[3].lpf_hz, 0.0F);

  // The per-joint statuses are cleared first, so the shape of the reply is the only thing left to
  // fail. The three raw bytes do not pass the check for 20 entries, and the error then comes from
  // decoding and names no joint.
  hand.knobs([](auto& k) {
    k.batch_status.clear();
    k.batch_reply = std::vector<std::uint8_t>{20, 20, 0};
  });
  auto bad = h2::hand_2_set_lpf_cutoff(view, 50.0F);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "sdk error: Deserialization error: SET position_command_low_pass_cutoff_frequency: invalid batch reply "
            "(expected exactly 20 entries with consistent counts and no trailing data)");

  // Nothing is written when a joint did not answer or reports settings that cannot be kept.
  hand.knobs([](auto& k) { k.batch_reply.reset(); });
  auto profile = hand.motion_profile();
  // A NaN in a joint's profile is how a joint that did not answer looks to the reader, so joint 6
  // is expected to be reported as offline and not as holding invalid settings.
  profile[6].speed = kNaN;
  hand.set_motion_profile(profile);
  // The earlier calls in this test did send SETs, so the count is taken here as a baseline. The
  // last expectation compares against it to show that neither refused call wrote anything.
  const auto sets = hand.requests(msg::SET_REQ, "motion_profile");
  auto offline = h2::hand_2_set_lpf_cutoff(view, 10.0F);
  ASSERT_FALSE(offline);
  ASSERT_TRUE(offline.error().sdk);
  EXPECT_EQ(offline.error().sdk->kind, SdkErrorKind::NodeOffline);
  EXPECT_NE(offline.error().to_string().find(
                "position_command_low_pass_cutoff_frequency requires all 20 joints online; joint[6] is offline"),
            std::string::npos);
  // Joint 6 gets a finite speed again so that the offline refusal no longer applies. The negative
  // deceleration of joint 11 is a real answer that cannot be written back, which leads to the
  // other error.
  profile[6].speed = 1.0F;
  profile[11].decel = -2.0F;
  hand.set_motion_profile(profile);
  auto invalid = h2::hand_2_set_lpf_cutoff(view, 10.0F);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "sdk error: Deserialization error: position_command_low_pass_cutoff_frequency "
                                         "cannot update joint[11]: device returned invalid settings");
  EXPECT_EQ(hand.requests(msg::SET_REQ, "motion_profile"), sets);
}

// The cutoff has no resource of its own and is read out of motion_profile. Errors from that read
// must still carry the name the caller asked for, while a direct profile read reports
// motion_profile. Both a missing resource and a short reply are checked this way.
TEST_F(Hand2Motion, CutoffErrorsNameTheCutoffNotTheProfile) {
  tovi_sim::Hand2Sim lacking(fresh(), [](tovi_sim::SimConfig& cfg) { drop_resource(cfg, "motion_profile"); });
  auto view = h2::hand_2_joint_entries(connect_hand(lacking));
  auto missing = h2::hand_2_get_lpf_cutoff(view);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().sdk);
  EXPECT_EQ(missing.error().sdk->kind, SdkErrorKind::PathNotFound);
  EXPECT_EQ(missing.error().sdk->path(), h2::kLpfCutoffName);
  // The profile read itself keeps its own name.
  auto profile = h2::get_motion_profile(view);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().sdk->path(), "motion_profile");

  tovi_sim::Hand2Sim short_reply(fresh());
  // Builds a reply that is well formed but one joint short: a leading count of 19 and then 16 zero
  // bytes per joint, 1 + 19 * 16 = 305 bytes. The failure is therefore the entry count and not a
  // truncated body.
  std::vector<std::uint8_t> nineteen{19};
  for (int j = 0; j < 19; ++j) nineteen.insert(nineteen.end(), 16, 0);
  short_reply.knobs([&](auto& k) { k.values["motion_profile"] = nineteen; });
  auto v2 = h2::hand_2_joint_entries(connect_hand(short_reply));
  auto count = h2::hand_2_get_lpf_cutoff(v2);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().to_string(),
            "sdk error: Deserialization error: GET position_command_low_pass_cutoff_frequency: expected 20 entries, got 19");
  EXPECT_EQ(h2::get_motion_profile(v2).error().to_string(),
            "sdk error: Deserialization error: GET motion_profile: expected 20 entries, got 19");
}

// Reading one cutoff for the whole hand needs 20 equal answers. When they differ, the last value
// known for the whole hand is returned with a warning, and without such a value the read fails.
TEST_F(Hand2Motion, MixedCutoffsFailUntilAValueIsKnownThenReturnIt) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  // Joint 7 is index/S4. One silent joint is enough to make the hand count as not uniform, even
  // though the other 19 all report 0 Hz. Nothing has been read or set successfully yet, so there
  // is no earlier value to return.
  hand.knobs([](auto& k) { k.offline_joints = {7}; });
  auto first = h2::hand_2_get_lpf_cutoff(view);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, H2Kind::NotUniform);
  const std::string text = first.error().to_string();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(text.rfind("position_command_low_pass_cutoff_frequency is not uniform across the 20 joints: thumb/S1=0 Hz, "
                       "thumb/S2=0 Hz, ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("index/S3=0 Hz, index/S4=offline or unknown, middle/S1=0 Hz"), std::string::npos) << text;
  EXPECT_NE(text.find("pinky/S4=0 Hz"), std::string::npos) << text;

  hand.knobs([](auto& k) { k.offline_joints.clear(); });
  // The successful SET alone establishes 40 Hz as the whole-hand value; no read happens between it
  // and the fallback below.
  ASSERT_TRUE(h2::hand_2_set_lpf_cutoff(view, 40.0F));
  auto profile = hand.motion_profile();
  // Changes joint 2 directly in the simulated device, so the library learns of it only at the next
  // read. That read finds 80 Hz on one joint and 40 Hz on the rest.
  profile[2].lpf_hz = 80.0F;
  hand.set_motion_profile(profile);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  auto cached = h2::hand_2_get_lpf_cutoff(view);
  ASSERT_TRUE(cached) << cached.error().to_string();
  // The returned value is the remembered one and not what the device holds now, since joint 2 is
  // at 80 Hz. The warning is the caller's only sign of this.
  EXPECT_EQ(*cached, 40.0F);
  EXPECT_EQ(logs.count_containing("; returning the last whole-hand value 40 Hz"), 1u);
  EXPECT_EQ(logs.count_containing("[" + hand.serial() + "] position_command_low_pass_cutoff_frequency is not uniform"), 1u);
}

TEST_F(Hand2Motion, ProfileAndEffortReadsLeaveOfflineJointsOut) {
  tovi_sim::Hand2Sim hand(fresh());
  // The first and last joints are silent, so a result that dropped missing entries would shift or
  // shorten the list. The reads keep 20 slots and leave the silent ones empty, so that the index
  // stays the joint number.
  hand.knobs([](auto& k) { k.offline_joints = {0, 19}; });
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  auto profile = h2::get_motion_profile(view);
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->size(), 20u);
  EXPECT_FALSE((*profile)[0]);
  EXPECT_FALSE((*profile)[19]);
  ASSERT_TRUE((*profile)[1]);
  EXPECT_EQ((*profile)[1]->speed_limit_rad_s, 10.0F);
  auto effort = h2::get_effort_limit(view);
  ASSERT_TRUE(effort);
  EXPECT_FALSE((*effort)[0]);
  EXPECT_EQ((*effort)[1], 1.5F);
  EXPECT_FALSE((*effort)[19]);
}

// The read-back lines of one device, without the target prefix.
std::vector<std::string> readback_lines(const tovi_sim::LogCapture& logs, const std::string& name) {
  // Cuts a captured line down to its level and the text from the bracketed name on: "INFO
  // tovi_sdk::devices::tovi_hand_2::hand_resources: [x] param" becomes "INFO [x] param". Filtering
  // by name keeps the lines of two devices in one capture apart.
  std::vector<std::string> out;
  for (const auto& l : logs.lines()) {
    const auto at = l.find("tovi_sdk::devices::tovi_hand_2::hand_resources: [" + name + "]");
    // The search for ": [" starts at the target. The double colons inside the target are not
    // followed by a space, so the first match is the one before the name, and adding 2 skips the
    // colon and the space.
    if (at != std::string::npos) out.push_back(l.substr(0, l.find(' ')) + " " + l.substr(l.find(": [", at) + 2));
  }
  return out;
}

// Builds the per-joint tail of a read-back line in joint order, leaving out joints that pick
// rejects. Each part starts with a space, so the result can follow the path directly, as in "
// thumb/S1 effort_limit=1.5 thumb/S2 effort_limit=1.5".
std::string joints_text(const std::function<std::string(std::size_t)>& text, const std::function<bool(std::size_t)>& pick) {
  std::string out;
  for (std::size_t i = 0; i < 20; ++i) {
    if (pick(i)) out += " " + h2::joint_label(i) + " " + text(i);
  }
  return out;
}

TEST_F(Hand2Motion, ModeChangeWritesTheReadBackOfEveryListedParameter) {
  tovi_sim::Hand2Sim hand(fresh());
  auto dev = connect_hand(hand);
  auto view = h2::hand_2_joint_entries(dev);
  // Spreads the modes so that each parameter line has a different set of joints: 0 to 3 are mit, 4
  // is mit_v2, 5 to 18 are position and 19 is off. Joint 19 then appears in the mode and effort
  // lines but in neither of the other two.
  std::vector<std::uint8_t> modes(20, 2);
  for (std::size_t j = 0; j < 4; ++j) modes[j] = 1;
  modes[4] = 5;
  modes[19] = 0;
  auto profile = hand.motion_profile();
  // Joints 10 and 11 are in position mode, so their cutoffs do reach the log. 1000 Hz is the
  // lowest value marked as bypass, and 12.5 Hz is a plain value without a remark.
  profile[10].lpf_hz = 1000.0F;
  profile[11].lpf_hz = 12.5F;
  hand.set_motion_profile(profile);
  hand.knobs([](auto& k) { k.offline_joints = {}; });
  // Capturing starts after the connection, which writes a read-back of its own; those lines would
  // otherwise stand in front of the expected ones.
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  ASSERT_TRUE(h2::hand_2_set_control_mode(view, modes));
  const std::string sn = " param readback sn=" + hand.serial() + " path=";
  const std::string name = "[" + dev.device_name() + "]";
  const auto mode_text = [&](std::size_t i) {
    return std::string("control_mode=") + (modes[i] == 1 ? "mit" : modes[i] == 5 ? "mit_v2" : modes[i] == 0 ? "off" : "position");
  };
  const auto lpf_text = [&](std::size_t i) {
    return i == 10 ? std::string("cmd_lpf_hz=1000 Hz (bypass)") : i == 11 ? std::string("cmd_lpf_hz=12.5 Hz")
                                                                            : std::string("cmd_lpf_hz=0 Hz (firmware default)");
  };
  // The comparison is exact, so the order of the lines counts and an extra line fails the test.
  // mit_params lists joints 0 to 4, motion_profile those in mode 2, and control_mode and
  // effort_limit the whole hand.
  const std::vector<std::string> want{
      "INFO " + name + " control mode and parameter GETs are independent samples, not an atomic snapshot",
      "INFO " + name + sn + "control_mode" + joints_text(mode_text, [](std::size_t) { return true; }),
      "INFO " + name + sn + "mit_params" + joints_text([](std::size_t) { return std::string("kp=2 kd=0.1"); },
                                                       [](std::size_t i) { return i <= 4; }),
      "INFO " + name + sn + "motion_profile" + joints_text(lpf_text, [&](std::size_t i) { return modes[i] == 2; }),
      "INFO " + name + sn + "effort_limit" + joints_text([](std::size_t) { return std::string("effort_limit=1.5"); },
                                                         [](std::size_t) { return true; }),
  };
  EXPECT_EQ(readback_lines(logs, dev.device_name()), want);
}

TEST_F(Hand2Motion, ConnectionReadBackSkipsWhatTheDeviceLacksAndSurvivesFailures) {
  // This hand offers none of the three optional parameters. Its read-back shrinks to the note
  // about independent samples and the control-mode line, with no warnings for what it lacks.
  tovi_sim::Hand2Sim bare(fresh({.mit_params = false, .effort_limit = false}),
                          [](tovi_sim::SimConfig& cfg) { drop_resource(cfg, "motion_profile"); });
  bare.set_modes({1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  bare.knobs([](auto& k) { k.offline_joints = {2}; });
  // The read-back under test happens inside the connect, so the capture has to exist before it.
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  auto dev = connect_hand(bare);
  auto lines = readback_lines(logs, dev.device_name());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" thumb/S2 control_mode=mit thumb/S3 offline or unknown thumb/S4 control_mode=mit index/S1 "
                          "control_mode=position"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(bare.requests(msg::GET_REQ, "control_mode"), 1u);

  tovi_sim::Hand2Sim failing(fresh());
  // Makes the control-mode GET fail. The connect must still succeed, the failure must show as a
  // warning, and the effort-limit line, which does not depend on the mode, must still carry its
  // values.
  failing.knobs([](auto& k) { k.status["control_mode"] = 1; });
  auto dev2 = connect_hand(failing);
  auto lines2 = readback_lines(logs, dev2.device_name());
  ASSERT_EQ(lines2.size(), 3u);
  EXPECT_EQ(lines2[0].rfind("WARN [" + dev2.device_name() + "] param readback sn=" + failing.serial() +
                                " path=control_mode failed: sdk error: ",
                            0),
            0u)
      << lines2[0];
  EXPECT_NE(lines2[0].find("(operation is not affected)"), std::string::npos);
  EXPECT_NE(lines2[2].find("path=effort_limit thumb/S1 effort_limit=1.5"), std::string::npos) << lines2[2];
}

// A connect reads the control mode back before the error-code streams start: the hand serves
// the GET before it is asked for any stream.
TEST_F(Hand2Motion, ConnectReadsTheControlModeBeforeTheErrorCodeStreamsStart) {
  // The order depends on how threads interleave, so one good run proves little; the connection is
  // repeated on a new hand 20 times.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A hand whose firmware has the error-code stream.
    tovi_sim::Hand2Sim hand(fresh(), [](tovi_sim::SimConfig& cfg) {
      auto& res = cfg.node_type_pages[0].node_types[0].resources;
      res.push_back({0x40, "hms_codes", 0x04, 0x015a, 1, false});
    });
    auto dev = connect_hand(hand);
    // Waits for the first subscription to arrive at the device. Without this the loop below could
    // find no SUB frame and pass without having checked anything.
    ASSERT_TRUE(hand.device().wait_received(msg::SUB, 1, 3s));  // the error-code stream
    std::optional<std::chrono::steady_clock::time_point> get_at;
    for (const auto& r : hand.device().requests()) {
      // Keeps the time of the earliest matching GET, since later ones would not show that the read
      // came first. The path is matched by its ending because it may carry a prefix.
      if (r.msg_type == msg::GET_REQ && r.path.ends_with("control_mode") && !get_at) get_at = r.at;
    }
    ASSERT_TRUE(get_at.has_value());
    for (const auto& f : hand.device().received()) {
      if (f.header.msg_type == msg::SUB) {
        EXPECT_LT(*get_at, f.at) << "a stream was asked for before the read-back";
      }
    }
    // The next round's hand may get this one's port, and a device this process still holds at an
    // address is refused before any word to it.
    (void)SdkManager::global().disconnect(dev.name());
  }
}

TEST_F(Hand2Motion, AutomaticConnectionReadsTheControlModeBackAsAConnectDoes) {
  // Port 0 lets the system choose a free discovery port; the chosen one is read back from the
  // device when the settings are filled in.
  tovi_sim::Hand2Sim hand(fresh(), [](tovi_sim::SimConfig& cfg) { cfg.discover_port = 0; });
  hand.set_modes({1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2});
  auto& m = SdkManager::global();
  // Narrows discovery to this hand: loopback only, its own port, and neither USB nor zenoh.
  // Otherwise a device on the machine's network could be the one that gets connected.
  tovi_client::discovery::DiscoverySettings only_this;
  only_this.broadcast_address = "127.0.0.1";
  only_this.port = hand.device().discover_port();
  only_this.udp_window = 200ms;
  only_this.usb = false;
  only_this.zenoh = false;
  only_this.list_interfaces = [] {
    return std::optional(std::vector<tovi_client::discovery::LocalInterface>{{"lo", "127.0.0.1"}});
  };
  m.set_discovery_settings(only_this);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  auto dev = m.auto_connect(unique("auto"));
  // The manager is global, so the default settings go back before the first assertion. A failing
  // ASSERT returns from the test at once and would leave the narrowed settings to later tests.
  m.set_discovery_settings({});
  ASSERT_TRUE(dev) << dev.error().to_string();
  // The connection was not made through connect_hand, so the device is added to the fixture's list
  // here.
  connected.push_back(*dev);
  EXPECT_EQ(hand.requests(msg::GET_REQ, "control_mode"), 1u);
  const auto lines = readback_lines(logs, dev->device_name());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[1].find("path=control_mode thumb/S1 control_mode=mit"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("index/S1 control_mode=position"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace mgr_test
