// The first-generation hand's C exports over the simulated USB hand and glove drivers. The
// drivers are installed into the library itself, so this test links the C exports statically.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "../c_sim_fixture.hpp"
#include "tovi/tovi.h"
#include "tovi_sim/glove_cdc_driver.hpp"
#include "tovi_sim/hand_driver.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace {

using tovi_testing::eventually;

// A null message becomes an empty string, since building a std::string from a null pointer is not
// allowed.
std::string last_error() {
  const char* e = tovi_last_error();
  return e != nullptr ? e : "";
}

// One counter serves all the prefixes: if the first call gives "HND0", a following "TG" gives
// "TG1". The numbers do not restart between tests in the same process.
std::string unique(const std::string& base) {
  static int n = 0;
  return base + std::to_string(n++);
}

// Threads of this process whose name starts with the prefix.
int threads_named(const std::string& prefix) { return tovi_testing::threads_named(prefix); }

// Each test calls connect() itself, so it can choose the hand's options and whether a glove is
// present. The simulators are kept as members so that a test can compare what the C interface
// reports with what the device holds or received.
struct HandExports : ::testing::Test {
  tovi_testing::TempHome home;
  std::shared_ptr<tovi_sim::SimHand> hand;
  std::shared_ptr<tovi_sim::SimGlove> glove;
  ToviDevice* dev = nullptr;

  void connect(tovi_sim::SimHand::Options ho = {}, bool with_glove = true) {
    // The handler threads of an earlier test end within a cycle of its disconnect.
    ASSERT_TRUE(eventually([] { return threads_named("tovi_hand_") == 0; }, std::chrono::seconds(2)));
    // Replaces any serial the caller set; tests read the real one back from hand->options().
    ho.serial = unique("HND");
    hand = std::make_shared<tovi_sim::SimHand>(ho);
    // The driver has to be installed before the connect call below, which looks the hand up by
    // this serial.
    tovi_sim::SimHandDriver::install({hand});
    if (with_glove) {
      tovi_sim::SimGlove::Options go;
      go.serial = unique("TG");
      // The glove takes the hand's side, so both handedness reads are expected to agree.
      go.handedness = ho.handedness;
      glove = std::make_shared<tovi_sim::SimGlove>(go);
      tovi_sim::SimGloveDriver::install({glove});
    }
    ASSERT_EQ(tovi_hand_connect_sn(ho.serial.c_str(), unique("hand").c_str(), &dev), TOVI_OK) << last_error();
  }
  void TearDown() override {
    // dev stays null if connect() was not reached or failed. The session is closed and released
    // before the drivers beneath it are removed.
    if (dev != nullptr) {
      tovi_dev_disconnect(dev);
      tovi_dev_release(dev);
    }
    tovi_sim::SimHandDriver::uninstall();
    tovi_sim::SimGloveDriver::uninstall();
  }
};

// Does not use the fixture, so no simulated driver is installed. By serial number the hand is
// simply not found; by address the error says that the driver is missing. In both cases dev stays
// null.
TEST(HandExportsNoDriver, WithoutTheUsbDriverNoHandIsReached) {
  ToviDevice* dev = nullptr;
  EXPECT_EQ(tovi_hand_connect_sn("ABC123", nullptr, &dev), TOVI_ERR_NOT_FOUND);
  EXPECT_EQ(dev, nullptr);
  ToviConnectOptions o;
  tovi_connect_options_default(&o);
  const ToviConnectTarget t = {TOVI_TARGET_KIND_ADDR, "usb:0483:2000:ABC123", 0, NULL};
  EXPECT_NE(tovi_connect(&t, "nohand", &o, &dev), TOVI_OK);
  EXPECT_NE(last_error().find("ToviHand USB driver is not included in this build"), std::string::npos) << last_error();
  EXPECT_EQ(dev, nullptr);
}

TEST(HandExportsNoDevice, LabelsAndNamesFollowTheBufferRule) {
  char buf[16];
  std::size_t need = 0;
  ASSERT_EQ(tovi_hand_joint_label(5, buf, sizeof buf, &need), TOVI_OK);
  EXPECT_STREQ(buf, "index_joint2");
  // The needed size counts the terminator: "index_joint2" has 12 characters, so 13.
  EXPECT_EQ(need, 13u);
  // The upper bound in the message is exclusive: 20 joints have the indexes 0 to 19.
  EXPECT_EQ(tovi_hand_joint_label(20, buf, sizeof buf, &need), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_joint_label: index 20 out of range 0..20");
  std::memset(buf, 'x', sizeof buf);
  // "pinky" needs 6 bytes with its terminator, so a size of 5 is one short. The call reports 6 and
  // leaves the x bytes in place, with no shortened text.
  EXPECT_EQ(tovi_hand_finger_name(4, buf, 5, &need), TOVI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(need, 6u);
  EXPECT_EQ(buf[0], 'x');
  ASSERT_EQ(tovi_hand_finger_name(4, buf, 6, &need), TOVI_OK);
  EXPECT_STREQ(buf, "pinky");
  EXPECT_EQ(buf[6], 'x');  // the rest of buf is left as it was
  EXPECT_EQ(tovi_hand_finger_name(5, buf, sizeof buf, &need), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_finger_name: index 5 out of range 0..5");
}

TEST_F(HandExports, PropertiesAndTactileRecordsReachTheHand) {
  tovi_sim::SimHand::Options ho;
  // 36.5 and 24.25 are exact in binary floating point, so the reads below can be compared with
  // plain equality.
  ho.temperature = 36.5f;
  ho.input_voltage = 24.25f;
  connect(ho);
  float v = 0;
  ASSERT_EQ(tovi_hand_get_input_voltage(dev, &v), TOVI_OK) << last_error();
  EXPECT_EQ(v, 24.25f);
  ASSERT_EQ(tovi_hand_get_temperature(dev, &v), TOVI_OK) << last_error();
  EXPECT_EQ(v, 36.5f);
  // 9 is neither side, so a call that returned OK without writing would show up. The same trick is
  // used for attached below.
  std::uint8_t side = 9;
  ASSERT_EQ(tovi_hand_get_handedness(dev, &side), TOVI_OK) << last_error();
  EXPECT_EQ(side, 1);
  side = 9;
  ASSERT_EQ(tovi_hand_get_tactile_handedness(dev, &side), TOVI_OK) << last_error();
  EXPECT_EQ(side, 1);
  std::uint32_t fw = 0;
  ASSERT_EQ(tovi_hand_get_firmware_version(dev, &fw), TOVI_OK) << last_error();

  const std::string sn = hand->options().serial;
  std::size_t need = 0;
  char small[4];
  // A size equal to the text's length leaves no room for the terminator: for "HND0" that is 4
  // where 5 are needed.
  EXPECT_EQ(tovi_hand_get_product_sn(dev, small, sn.size(), &need), TOVI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(need, sn.size() + 1);
  EXPECT_EQ(last_error(), "tovi_hand_get_product_sn: buffer too small (need " + std::to_string(sn.size() + 1) +
                              " bytes including NUL)");
  char buf[32];
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(tovi_hand_get_product_sn(dev, buf, sizeof buf, &need), TOVI_OK) << last_error();
  EXPECT_EQ(std::string(buf), sn);
  // Unlike the label and name exports, this one clears the rest of the buffer, so the x fill must
  // be gone up to the end.
  for (std::size_t i = sn.size(); i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0) << i;

  ToviTactileGloveDeviceInfo info;
  ASSERT_EQ(tovi_hand_get_tactile_device_info(dev, &info), TOVI_OK) << last_error();
  // These fields come from the simulated glove, not from the hand, although the call goes through
  // the hand's device.
  EXPECT_EQ(std::string(info.serial), glove->options().serial);
  EXPECT_EQ(info.hw_revision, glove->options().hw_revision);
  EXPECT_EQ(info.fw_version, glove->options().fw_version);
  tovi_tactile_glove_device_info_free(&info);
  ToviTactileGloveDiagnostics diag;
  ASSERT_EQ(tovi_hand_get_tactile_diagnostics(dev, &diag), TOVI_OK) << last_error();
  tovi_tactile_glove_diagnostics_free(&diag);

  std::uint8_t attached = 9;
  ASSERT_EQ(tovi_hand_is_tactile_attached(dev, &attached), TOVI_OK) << last_error();
  EXPECT_EQ(attached, 1);
}

// Walks one session through enable, limits, reads and disable, then checks what the same handle
// answers after a disconnect.
TEST_F(HandExports, SessionOperationsRoundTripAndRefuseUnsafeLimits) {
  connect();
  ASSERT_EQ(tovi_hand_enable(dev), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_hand_clear_all_faults(dev), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_hand_set_all_effort_limit(dev, 1.5f), TOVI_OK) << last_error();
  float limits[20] = {};
  ASSERT_EQ(tovi_hand_get_all_effort_limit(dev, limits), TOVI_OK) << last_error();
  for (float l : limits) EXPECT_FLOAT_EQ(l, 1.5f);

  // NaN, infinities and negative limits never reach the hand; the last limit stays.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), -0.5f}) {
    EXPECT_EQ(tovi_hand_set_all_effort_limit(dev, bad), TOVI_ERR_INVALID_ARG) << bad;
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves open
    // how the bad number is printed.
    EXPECT_EQ(last_error().rfind("invalid argument: effort limit must be a non-negative number of amperes, got ", 0), 0u)
        << last_error();
  }
  ASSERT_EQ(tovi_hand_get_all_effort_limit(dev, limits), TOVI_OK) << last_error();
  for (float l : limits) EXPECT_FLOAT_EQ(l, 1.5f);

  float upper[20], lower[20];
  ASSERT_EQ(tovi_hand_get_soft_limits(dev, upper, lower), TOVI_OK) << last_error();
  ToviHandJointDiagnostics jd[20];
  ASSERT_EQ(tovi_hand_get_all_diagnostics(dev, jd), TOVI_OK) << last_error();
  float pos[20];
  ASSERT_EQ(tovi_hand_read_joint_state(dev, pos), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_hand_disable(dev), TOVI_OK) << last_error();

  // After the device is gone, the session's own text.
  tovi_dev_disconnect(dev);
  // The handle is disconnected but not yet released, so it can still be passed in and gets an
  // error; TearDown releases it.
  EXPECT_EQ(tovi_hand_enable(dev), TOVI_ERR_DISCONNECTED);
  EXPECT_EQ(last_error(), "hand session is closed (device was disconnected)");
}

// Fixes which check answers first and under which name. With a good device the missing output is
// reported under the export's own name; for a null device the temperature read reports
// "tovi_dev_get" instead.
TEST_F(HandExports, OutputChecksComeInTheirOrder) {
  connect({}, false);
  EXPECT_EQ(tovi_hand_get_all_effort_limit(dev, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_get_all_effort_limit: NULL out");
  float f[20];
  EXPECT_EQ(tovi_hand_get_soft_limits(dev, f, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_get_soft_limits: NULL upper/lower");
  EXPECT_EQ(tovi_hand_get_temperature(dev, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_get_temperature: NULL out");
  EXPECT_EQ(tovi_hand_get_temperature(nullptr, f), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_dev_get: NULL device");
  // Without a glove the tactile reads fail at the device, and nothing is written.
  ToviTactileGloveDeviceInfo info;
  // The fill makes a write visible: four untouched bytes of hw_revision read back as 0x5A5A5A5A.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_NE(tovi_hand_get_tactile_device_info(dev, &info), TOVI_OK);
  EXPECT_EQ(info.hw_revision, 0x5A5A5A5Au);
}

// Sends one good command, then three that each have a single non-finite field, and checks that the
// hand receives nothing from the bad ones.
TEST_F(HandExports, JointCommandsAreNumberedAndNonFiniteOnesNeverSent) {
  connect();
  ToviHandJointCommandPublisher* pub = nullptr;
  ASSERT_EQ(tovi_hand_joint_command_publish(dev, &pub), TOVI_OK) << last_error();
  ToviJointCommand cmds[20];
  for (int i = 0; i < 20; ++i) cmds[i] = {0.01f * static_cast<float>(i), 0.0f, 0.0f};
  // The count is taken before sending, so the wait below ends only on a frame that arrives
  // afterwards.
  const std::size_t before = hand->process_frames();
  ASSERT_EQ(tovi_hand_joint_command_publisher_send(pub, cmds), TOVI_OK) << last_error();
  ASSERT_TRUE(eventually([&] { return hand->process_frames() > before; }));

  // The baseline for the refused commands. It is read after the good frame has arrived; otherwise
  // that frame could be counted against them.
  const std::size_t frames = hand->process_frames();
  const auto targets = hand->last_targets();
  const struct {
    int joint;
    int field;
    float value;
    const char* text;
  } bad[] = {
      {7, 0, std::numeric_limits<float>::quiet_NaN(), "joints[7].position must be finite (no NaN/Infinity), got NaN"},
      {0, 1, std::numeric_limits<float>::infinity(), "joints[0].velocity must be finite (no NaN/Infinity), got inf"},
      {19, 2, -std::numeric_limits<float>::infinity(), "joints[19].effort must be finite (no NaN/Infinity), got -inf"},
  };
  for (const auto& b : bad) {
    ToviJointCommand c[20];
    // Each case starts from the good command, so the one field changed below is the only reason to
    // refuse it. Field 0 is position, 1 velocity and 2 effort: {19, 2} spoils the effort of the
    // last joint.
    std::memcpy(c, cmds, sizeof c);
    float* fields[] = {&c[b.joint].position, &c[b.joint].velocity, &c[b.joint].effort};
    *fields[b.field] = b.value;
    EXPECT_EQ(tovi_hand_joint_command_publisher_send(pub, c), TOVI_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), std::string("tovi_hand_joint_command_publisher_send: ") + b.text);
  }
  // That nothing arrives cannot be polled for, so a frame sent by mistake gets 50 ms to show up
  // before the counts are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(hand->process_frames(), frames);
  EXPECT_EQ(hand->last_targets(), targets);
  tovi_hand_joint_command_publisher_close(pub);
  // Closing a null publisher is accepted and does nothing the test has to check.
  tovi_hand_joint_command_publisher_close(nullptr);
}

// A second open at the same rate succeeds beside the first, while another rate is refused as long
// as the controller is active. a and b are separate handles, and each has to be closed.
TEST_F(HandExports, OneRealtimeControllerIsSharedAtItsRate) {
  connect();
  ToviRealtimeController* a = nullptr;
  ToviRealtimeController* b = nullptr;
  ToviRealtimeController* c = nullptr;
  ASSERT_EQ(tovi_hand_realtime_controller_open(dev, 200.0, &a), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_hand_realtime_controller_open(dev, 200.0, &b), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_hand_realtime_controller_open(dev, 500.0, &c), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(),
            "invalid argument: a realtime controller is already active at 200 Hz; close it (and any joint/states "
            "subscription that implicitly opened it) before attaching a 500 Hz controller, or open the realtime "
            "controller before subscribing to joint/states");
  EXPECT_EQ(c, nullptr);

  // The first one is still active and drives the hand.
  float targets[20];
  for (int i = 0; i < 20; ++i) targets[i] = 0.02f * static_cast<float>(i);
  // As with the publisher, the frame count from before the command shows that the new target led
  // to traffic to the hand.
  const std::size_t before = hand->process_frames();
  ASSERT_EQ(tovi_hand_realtime_controller_set_target_position(a, targets), TOVI_OK) << last_error();
  ASSERT_TRUE(eventually([&] { return hand->process_frames() > before; }));
  // One NaN among the 20 targets, at joint 4, is enough for the whole call to be refused.
  targets[4] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(tovi_hand_realtime_controller_set_target_position(b, targets), TOVI_ERR_INVALID_ARG);
  float out[20];
  EXPECT_EQ(tovi_hand_realtime_controller_get_actual_position(a, out), TOVI_OK);
  EXPECT_EQ(tovi_hand_realtime_controller_get_actual_effort(b, out), TOVI_OK) << last_error();
  // Both holders are closed before the 500 Hz open below, which is refused while the 200 Hz
  // controller is active.
  tovi_hand_realtime_controller_close(a);
  tovi_hand_realtime_controller_close(b);
  tovi_hand_realtime_controller_close(nullptr);
  // Closed, the hand takes a controller at another rate.
  ASSERT_EQ(tovi_hand_realtime_controller_open(dev, 500.0, &c), TOVI_OK) << last_error();
  tovi_hand_realtime_controller_close(c);
}

TEST_F(HandExports, ALostHandFailsTheControllersReads) {
  connect({}, false);
  ToviRealtimeController* c = nullptr;
  ASSERT_EQ(tovi_hand_realtime_controller_open(dev, 100.0, &c), TOVI_OK) << last_error();
  float out[20];
  // A good read before the loss shows that the controller had positions it could have repeated, so
  // the later failure comes from the lost device.
  ASSERT_EQ(tovi_hand_realtime_controller_get_actual_position(c, out), TOVI_OK) << last_error();
  hand->lose_device();
  // The last positions heard are not passed off as current.
  ASSERT_TRUE(eventually([&] { return tovi_hand_realtime_controller_get_actual_position(c, out) != TOVI_OK; }));
  EXPECT_EQ(tovi_hand_realtime_controller_get_actual_position(c, out), TOVI_ERR_PROTOCOL);
  EXPECT_EQ(last_error(), "USB I/O error: device disconnected");
  EXPECT_EQ(tovi_hand_realtime_controller_get_actual_effort(c, out), TOVI_ERR_PROTOCOL);
  EXPECT_EQ(last_error(), "USB I/O error: device disconnected");
  tovi_hand_realtime_controller_close(c);
}

TEST_F(HandExports, EffortFeedbackNeedsTheNewerSystemFirmware) {
  tovi_sim::SimHand::Options ho;
  // 1.1.9 lies just below the required 1.2.0. Opening the controller still works on it; only the
  // effort read is refused.
  ho.system_firmware = tovi_sim::firmware(1, 1, 9);
  connect(ho, false);
  ToviRealtimeController* c = nullptr;
  ASSERT_EQ(tovi_hand_realtime_controller_open(dev, 100.0, &c), TOVI_OK) << last_error();
  float out[20];
  std::memset(out, 0x5A, sizeof out);
  EXPECT_EQ(tovi_hand_realtime_controller_get_actual_effort(c, out), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error(),
            "feature unsupported by current firmware or platform: effort feedback requires full-system firmware >= 1.2.0");
  // Copies the bits of the first float into an integer, so the fill is compared byte for byte and
  // not as a floating point value.
  std::uint32_t untouched;
  std::memcpy(&untouched, &out[0], 4);
  EXPECT_EQ(untouched, 0x5A5A5A5Au);
  tovi_hand_realtime_controller_close(c);
}

}  // namespace

// Uses a connected glove, a valid device of the wrong kind, and then null. Here a foreign device
// is refused under the name of the export that was called, and the output pointer stays null.
TEST(HandExportsOtherDevice, NullAndForeignDevicesAreRefusedWithTheExportName) {
  c_sim::GloveSim g;
  const auto o = c_sim::quick_options();
  ToviDevice* glove = nullptr;
  ASSERT_EQ(c_sim::connect_addr(g.address(), unique("glv"), &o, &glove), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_hand_enable(glove), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error(), "tovi_hand_enable: unsupported device for ToviHand operation");
  EXPECT_EQ(tovi_hand_get_all_effort_limit(glove, nullptr), TOVI_ERR_UNSUPPORTED);  // the device first
  EXPECT_EQ(last_error(), "tovi_hand_get_all_effort_limit: unsupported device for ToviHand operation");
  ToviHandJointCommandPublisher* pub = nullptr;
  EXPECT_EQ(tovi_hand_joint_command_publish(glove, &pub), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(pub, nullptr);
  tovi_dev_disconnect(glove);
  tovi_dev_release(glove);

  EXPECT_EQ(tovi_hand_enable(nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_enable: NULL device");
  ToviRealtimeController* c = nullptr;
  // With both pointers null the output is reported first, and the device only once the output is
  // valid. This differs from the foreign glove above, where the device is refused before the null
  // output is looked at.
  EXPECT_EQ(tovi_hand_realtime_controller_open(nullptr, 100.0, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_realtime_controller_open: NULL out");
  EXPECT_EQ(tovi_hand_realtime_controller_open(nullptr, 100.0, &c), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_realtime_controller_open: NULL device");
  EXPECT_EQ(tovi_hand_joint_command_publish(nullptr, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_joint_command_publish: NULL out_pub");
}
