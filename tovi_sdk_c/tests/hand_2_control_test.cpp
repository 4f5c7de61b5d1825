// The second-generation hand's control parameters and fingertips through C, against the
// simulated hand on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "c_sim_fixture.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sim/hand2_sim.hpp"
#include "tovi_testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using c_sim::last_error;
namespace msg = tovi_core::link::msg;

// Each call makes up a new serial and leaves the simulator's other options at their defaults.
// Tests shape the hand's behaviour afterwards, through sim.knobs.
tovi_sim::Hand2SimOptions fresh() {
  tovi_sim::Hand2SimOptions o;
  o.serial = c_sim::unique("H2CTL");
  return o;
}

// Pairs one simulated hand with one connected device handle for the length of a test. The sim is
// built in the initializer list because the constructor body needs its address to connect. A
// failed connect is recorded with ADD_FAILURE, since gtest's ASSERT macros cannot be used in a
// constructor, so the test body still runs after it.
struct Hand {
  explicit Hand(tovi_sim::Hand2SimOptions o = fresh(), ToviConnectOptions opts = c_sim::quick_options())
      : sim(std::move(o)) {
    if (c_sim::connect_addr(sim.address(), c_sim::unique("h2ctl"), &opts, &dev) != TOVI_OK) {
      ADD_FAILURE() << "connect: " << last_error();
    }
  }
  // The body of a destructor runs before the members are destroyed, so the simulated hand still
  // exists while the device disconnects. The handle is released last, as the disconnect still
  // takes it.
  ~Hand() {
    tovi_dev_disconnect(dev);
    tovi_dev_release(dev);
  }
  tovi_sim::Hand2Sim sim;
  ToviDevice* dev = nullptr;
};

TEST(Hand2Control, ModesAreSetForTheWholeHandAfterTheDisableWait) {
  Hand h;
  // The device is NULL here as well, yet the error text speaks of the mode: the mode is checked
  // before the handle.
  for (std::uint8_t bad : {0, 3, 4, 6, 255}) {
    EXPECT_EQ(tovi_hand_2_set_control_mode(nullptr, bad), TOVI_ERR_INVALID_ARG) << int(bad);
    EXPECT_EQ(last_error(), "tovi_hand_2_set_control_mode: control mode must be MIT (1), Position (2), or MIT_V2 (5)");
  }
  ASSERT_EQ(tovi_hand_2_disable(h.dev, nullptr), TOVI_OK) << last_error();
  // Taken once the disable has returned, so the 15 ms below cover the wait and the whole mode
  // change. Reading the clock before the disable would let a slow disable hide a missing wait.
  const auto disabled = std::chrono::steady_clock::now();
  ASSERT_EQ(tovi_hand_2_set_control_mode(h.dev, 1), TOVI_OK) << last_error();
  EXPECT_GE(std::chrono::steady_clock::now() - disabled, 15ms);
  for (auto m : h.sim.modes()) EXPECT_EQ(m, 1);
  std::uint8_t mode = 0;
  ASSERT_EQ(tovi_hand_2_get_control_mode(h.dev, &mode), TOVI_OK) << last_error();
  EXPECT_EQ(mode, 1);
  // Setting the mode the hand already has is still written and read back.
  const auto writes = h.sim.requests(msg::SET_REQ, "control_mode");
  ASSERT_EQ(tovi_hand_2_set_control_mode(h.dev, 1), TOVI_OK) << last_error();
  EXPECT_EQ(h.sim.requests(msg::SET_REQ, "control_mode"), writes + 1);
}

TEST(Hand2Control, PositionNeedsTheContractOfEveryJointBeforeAnythingIsWritten) {
  Hand h;
  // Joints are numbered four to a finger from the thumb, so entry 7 is 1 * 4 + 3: the fourth joint
  // of the index finger, which the error names index/S4. One joint without the contract is enough
  // to refuse the whole hand.
  h.sim.knobs([](auto& k) { k.position_contract[7] = 0; });
  const auto writes = h.sim.requests(msg::SET_REQ, "control_mode");
  EXPECT_EQ(tovi_hand_2_set_control_mode(h.dev, 2), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error(),
            "Unsupported operation: index/S4: the connected firmware does not support position mode; upgrade the firmware");
  EXPECT_EQ(h.sim.requests(msg::SET_REQ, "control_mode"), writes);
  EXPECT_EQ(tovi_hand_2_set_position_command_low_pass_cutoff_frequency(h.dev, 50.0f), TOVI_ERR_UNSUPPORTED);
}

TEST(Hand2Control, BackgroundGainsCoalesceAndBlockAModeChangeWhileInFlight) {
  // The hand holds each write 300 ms. Its requests get far longer than that: at the quick 300 ms
  // a busy machine's late reply had the write sent again, and the hand took the first gains twice.
  ToviConnectOptions o = c_sim::quick_options();
  o.request_timeout_ms = 2000;
  Hand h(fresh(), o);
  // The delay keeps the first write in flight while the loop below queues two more sets and the
  // mode change is tried. Without it the writes could finish one by one and nothing would
  // coalesce.
  h.sim.knobs([](auto& k) { k.delay["mit_params"] = 300ms; });
  float kp[20], kd[20];
  auto fill = [&](float v) {
    for (int i = 0; i < 20; ++i) kp[i] = v, kd[i] = v / 10;
  };
  for (float v : {1.0f, 2.0f, 3.0f}) {
    fill(v);
    ASSERT_EQ(tovi_hand_2_set_all_mit_params_async(h.dev, kp, kd), TOVI_OK) << last_error();
  }
  // Has to come straight after the loop, while the gains are still pending. The refusal is
  // immediate: the call does not wait for the writes to end.
  EXPECT_EQ(tovi_hand_2_set_control_mode(h.dev, 1), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(),
            "invalid parameter: MIT gains are still pending; await completion before changing mode or writing synchronous "
            "gains");
  ASSERT_TRUE(tovi_testing::eventually([&] { return h.sim.mit_sets().size() == 2; }, 5s));
  const auto sets = h.sim.mit_sets();
  EXPECT_EQ(sets[0][0].first, 1.0f);
  EXPECT_EQ(sets[1][0].first, 3.0f);  // the middle value was replaced while the first was written
  // Polled because the hand having recorded the second set does not mean that the library has seen
  // its reply. Until then the mode change is still refused as pending.
  ASSERT_TRUE(tovi_testing::eventually([&] { return tovi_hand_2_set_control_mode(h.dev, 1) == TOVI_OK; }, 5s));
  EXPECT_EQ(h.sim.mit_sets().size(), 2u);
}

TEST(Hand2Control, AFailedBackgroundWriteIsReportedOnceByTheNextModeChange) {
  Hand h;
  h.sim.knobs([](auto& k) { k.status["mit_params"] = 21; });
  float kp[20], kd[20];
  for (int i = 0; i < 20; ++i) kp[i] = 1.0f, kd[i] = 0.1f;
  ASSERT_EQ(tovi_hand_2_set_all_mit_params_async(h.dev, kp, kd), TOVI_OK) << last_error();
  // Waits until the write has reached the hand, so the polling below is about the outcome of that
  // write.
  ASSERT_TRUE(tovi_testing::eventually([&] { return h.sim.requests(msg::SET_REQ, "mit_params") >= 1; }, 5s));
  // Starts as the status that means "still pending", and the loop keeps the first different one.
  // Waiting for TOVI_OK instead would swallow the failure, because it is reported only once and
  // the next call succeeds.
  ToviStatus first = TOVI_ERR_INVALID_ARG;
  ASSERT_TRUE(tovi_testing::eventually([&] {
    first = tovi_hand_2_set_control_mode(h.dev, 1);
    return first != TOVI_ERR_INVALID_ARG;  // no longer pending
  }, 5s));
  EXPECT_EQ(first, TOVI_ERR_NODE_OFFLINE) << last_error();
  EXPECT_EQ(tovi_hand_2_set_control_mode(h.dev, 1), TOVI_OK) << last_error();
}

TEST(Hand2Control, GainsAndLimitsAreCheckedBeforeAnyRequest) {
  Hand h;
  float kp[20], kd[20], lim[20];
  for (int i = 0; i < 20; ++i) kp[i] = 1.0f, kd[i] = 0.5f, lim[i] = 2.0f;
  // Negative zero compares equal to zero, so it passes as non-negative. A check on the sign bit
  // would wrongly refuse it.
  kp[0] = -0.0f;
  ASSERT_EQ(tovi_hand_2_set_all_mit_params(h.dev, kp, kd), TOVI_OK) << last_error();
  const struct {
    int joint;
    bool is_kp;
    float value;
    const char* text;
  } bad_gains[] = {
      {19, false, std::numeric_limits<float>::quiet_NaN(), "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"},
      {3, true, -1.0f, "invalid parameter: MitParam fields (kp, kd) must be non-negative"},
  };
  // Counted after the valid write above, so the comparison after the loop covers just the refused
  // calls, synchronous and background.
  const auto mit_writes = h.sim.requests(msg::SET_REQ, "mit_params");
  for (const auto& b : bad_gains) {
    // Fresh copies for each case, so that exactly one value is bad and the error can only come
    // from it.
    float p[20], d[20];
    std::memcpy(p, kp, sizeof p);
    std::memcpy(d, kd, sizeof d);
    (b.is_kp ? p : d)[b.joint] = b.value;
    EXPECT_EQ(tovi_hand_2_set_all_mit_params(h.dev, p, d), TOVI_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), b.text);
    EXPECT_EQ(tovi_hand_2_set_all_mit_params_async(h.dev, p, d), TOVI_ERR_INVALID_ARG);
  }
  EXPECT_EQ(h.sim.requests(msg::SET_REQ, "mit_params"), mit_writes);

  // The single value stands for all joints, and its error names the first one, index 0.
  EXPECT_EQ(tovi_hand_2_set_all_effort_limit(h.dev, -1.0f), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "invalid parameter: effort_limit[0] must be a non-negative finite value, got -1");
  // Two entries are bad, and the error names the lower index, 12.
  lim[12] = std::numeric_limits<float>::quiet_NaN();
  lim[15] = -3.0f;
  EXPECT_EQ(tovi_hand_2_set_all_effort_limit_per_joint(h.dev, lim), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "invalid parameter: effort_limit[12] must be a non-negative finite value, got NaN");
  EXPECT_EQ(tovi_hand_2_set_all_effort_limit(h.dev, std::numeric_limits<float>::infinity()), TOVI_ERR_INVALID_ARG);
  // Still zero after the three refused calls, so none of them sent a request.
  EXPECT_EQ(h.sim.requests(msg::SET_REQ, "effort_limit"), 0u);
  ASSERT_EQ(tovi_hand_2_set_all_effort_limit(h.dev, 1.25f), TOVI_OK) << last_error();
  for (float v : h.sim.effort_limit()) EXPECT_EQ(v, 1.25f);

  for (float hz : {-0.5f, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(tovi_hand_2_set_position_command_low_pass_cutoff_frequency(h.dev, hz), TOVI_ERR_INVALID_ARG) << hz;
  }
  EXPECT_EQ(h.sim.requests(msg::SET_REQ, "motion_profile"), 0u);
  for (float hz : {0.0f, 1000.0f}) {
    ASSERT_EQ(tovi_hand_2_set_position_command_low_pass_cutoff_frequency(h.dev, hz), TOVI_OK) << last_error();
    float got = -1;
    ASSERT_EQ(tovi_hand_2_get_position_command_low_pass_cutoff_frequency(h.dev, &got), TOVI_OK) << last_error();
    EXPECT_EQ(got, hz);
  }
}

TEST(Hand2Control, AnOfflineJointIsLeftOutOfTheValidityMasks) {
  Hand h;
  h.sim.knobs([](auto& k) { k.offline_joints = {5}; });
  float out[20];
  std::uint32_t mask = 0;
  ASSERT_EQ(tovi_hand_2_get_all_effort_limit(h.dev, out, &mask), TOVI_OK) << last_error();
  // Twenty joints give 0xFFFFF; clearing bit 5 (0x20) for the offline joint leaves 0xFFFDF.
  EXPECT_EQ(mask, 0xFFFDFu);
  EXPECT_EQ(out[5], 0.0f);
  float kp[20], kd[20];
  ASSERT_EQ(tovi_hand_2_get_all_mit_params(h.dev, kp, kd, &mask), TOVI_OK) << last_error();
  EXPECT_EQ(mask, 0xFFFDFu);
  // An offline joint's gain reads as a quiet NaN, unlike its effort limit, which reads as 0. NaN
  // never compares equal, even to itself, so the bits are compared.
  std::uint32_t bits;
  std::memcpy(&bits, &kp[5], 4);
  EXPECT_EQ(bits, 0x7FC00000u);
  std::uint8_t count = 0;
  ASSERT_EQ(tovi_hand_2_online_joints_count(h.dev, &count), TOVI_OK) << last_error();
  EXPECT_EQ(count, 19);
}

TEST(Hand2Control, StatusReads) {
  Hand h;
  h.sim.knobs([](auto& k) {
    k.handedness = 1;
    k.error_codes[19] = 0x1234;
  });
  std::int32_t side = -1;
  ASSERT_EQ(tovi_hand_2_get_handedness(h.dev, &side), TOVI_OK) << last_error();
  // The device counts 1 as left and 2 as right, while the C call reports left as 0. The start
  // value of -1 shows that the 0 was really written.
  EXPECT_EQ(side, 0);
  std::uint16_t code = 0;
  ASSERT_EQ(tovi_hand_2_get_joint_error_code(h.dev, 19, &code), TOVI_OK) << last_error();
  EXPECT_EQ(code, 0x1234);
  // Both arguments are bad; the NULL out is reported ahead of the index.
  EXPECT_EQ(tovi_hand_2_get_joint_error_code(h.dev, 20, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_get_joint_error_code: NULL out");
  EXPECT_EQ(tovi_hand_2_get_joint_error_code(h.dev, 20, &code), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_get_joint_error_code: joint_index 20 out of range (0..=19)");
  h.sim.knobs([](auto& k) { k.handedness = 0; });
  EXPECT_EQ(tovi_hand_2_get_handedness(h.dev, &side), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "device reports no left/right side (handedness=0; 0=generic, 1=left, 2=right)");
}

TEST(Hand2Fingertips, InfoIsReadInChunksAndCutIntoTheRecord) {
  Hand h;
  // 450 bytes: header (3) + digest (3) + model (2 + 428) + device type (1) + rate (4) + format (1 + 8).
  const auto info = tovi_sim::fingertip_sensor_info_bytes(0x4321, std::string(428, 'm'), 7, 60.0F, "jpeg_vga");
  ASSERT_EQ(info.size(), 450u);
  h.sim.knobs([&](auto& k) {
    k.fingertip_info[1] = info;
    k.info_chunk = 200;
  });
  ToviFingertipInfo rec;
  // Fills the record with nonzero bytes, so the terminators checked below must have been written
  // by the call.
  std::memset(&rec, 0x5A, sizeof rec);
  ASSERT_EQ(tovi_hand_2_get_fingertip_index_info(h.dev, &rec), TOVI_OK) << last_error();
  // The 50-byte chunk is shorter than the others but does not end the read; the empty one does.
  EXPECT_EQ(h.sim.requests(msg::GET_REQ, "fingertip/info_chunk"), 4u);  // 200, 200, 50, then empty
  EXPECT_EQ(rec.digest, 0x4321u);
  // The 428 characters of the model are cut to 31, which leaves the string terminated.
  EXPECT_EQ(std::string(rec.model), std::string(31, 'm'));
  EXPECT_EQ(rec.device_type, 7);
  EXPECT_EQ(rec.rate_hz, 60.0f);
  EXPECT_STREQ(rec.format, "jpeg_vga");
  EXPECT_EQ(rec.format[sizeof rec.format - 1], 0);

  // This fixed reply names fingertip 3 at offset 0, whatever was asked. The thumb is fingertip 0,
  // hence "got 3/0, want 0/0".
  h.sim.knobs([](auto& k) { k.values["fingertip/info_chunk"] = {3, 0, 0, 0}; });
  EXPECT_EQ(tovi_hand_2_get_fingertip_thumb_info(h.dev, &rec), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "invalid parameter: info_chunk echo mismatch: got 3/0, want 0/0");
  EXPECT_EQ(tovi_hand_2_get_fingertip_pinky_info(nullptr, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_get_fingertip_pinky_info: NULL device");
}

TEST(Hand2Fingertips, AChunkNamingAnotherOffsetIsRefusedWithBothOffsets) {
  Hand h;
  h.sim.knobs([&](auto& k) {
    k.fingertip_info[1] = tovi_sim::fingertip_sensor_info_bytes(0x4321, std::string(428, 'm'), 7, 60.0F, "jpeg_vga");
    k.info_chunk = 200;
    k.info_echo_offset[400] = 200;  // the third chunk repeats the second's offset
  });
  ToviFingertipInfo rec;
  std::memset(&rec, 0x5A, sizeof rec);
  EXPECT_EQ(tovi_hand_2_get_fingertip_index_info(h.dev, &rec), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "invalid parameter: info_chunk echo mismatch: got 1/200, want 1/400");
  // Offsets 0, 200 and 400 were asked for once each: the mismatch ends the read with no retry.
  EXPECT_EQ(h.sim.requests(msg::GET_REQ, "fingertip/info_chunk"), 3u);
}

TEST(Hand2Fingertips, StatusWaitsWhilePendingAndOfflineFingertipsAreNamed) {
  Hand h;
  h.sim.knobs([](auto& k) {
    // The first reads answer as pending, and the status call keeps reading until the real state
    // comes, so the caller sees just the final values.
    k.tactile_pending_reads = 3;
    k.tactile_state = 1;
    k.tactile_type = 0;
    // Fingertips count from the thumb as 0, so 3 is the ring finger; the middle one, 2, stays
    // online.
    k.offline_fingertips = {3};
  });
  ToviFingertipStatus st{-1, -1};
  ASSERT_EQ(tovi_hand_2_get_fingertip_middle_status(h.dev, &st), TOVI_OK) << last_error();
  EXPECT_EQ(st.tactile_state, 1);
  EXPECT_EQ(st.tactile_type, 0);
  EXPECT_EQ(tovi_hand_2_get_fingertip_ring_status(h.dev, &st), TOVI_ERR_NODE_OFFLINE);
  EXPECT_EQ(last_error(), "tactile node offline: ring (node not on the bus; check that the fingertip module is connected)");
  EXPECT_EQ(tovi_hand_2_get_fingertip_thumb_status(h.dev, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_get_fingertip_thumb_status: NULL out");
}

}  // namespace
