// The hand's protocol session against the simulated hand and its driver: object batches, their
// failures and conversions, the per-joint reads with mirrored joints, the transport's fatal error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <numbers>
#include <thread>

#include "tovi_sdk/devices/tovi_hand/realtime.hpp"
#include "tovi_sim/hand_driver.hpp"
#include "tovi_testing/eventually.hpp"

namespace {

using namespace tovi_sdk::devices::tovi_hand;
using namespace std::chrono_literals;
using K = HandDriverError::Kind;
using tovi_sim::SimHand;
using tovi_sim::SimHandDriver;
// Runs a HandSession against a simulated hand in the same process, so a test can compare what the
// session returns with the objects, requests and process frames the hand received. The simulated
// driver is installed before the session opens and uninstalled after it is gone. Object reads and
// writes travel as batches whose addresses sit in the bus's pending map until they are answered or
// given up, and that map is looked at under pending_mu. Joint targets travel apart from these, as
// process frames, sent directly or through an attached realtime controller.
constexpr double kInf = std::numeric_limits<double>::infinity();

struct SessionTest : ::testing::Test {
  // The hand has to be installed before the open, which looks for it through the driver.
  // std::nullopt names no serial, so the one installed hand is taken whatever serial its options
  // carry.
  void open(SimHand::Options o = {}) {
    hand = std::make_shared<SimHand>(o);
    SimHandDriver::install({hand});
    auto s = open_hand_driver(std::nullopt);
    ASSERT_TRUE(s) << s.error().to_string();
    session = std::move(s).value();
  }
  // The session goes first because it holds the claim on the hand through the driver that is
  // uninstalled next. The simulated hand itself lives on in the test's own pointer.
  void TearDown() override {
    session.reset();
    SimHandDriver::uninstall();
  }
  std::shared_ptr<SimHand> hand;
  std::unique_ptr<HandSession> session;
};

TEST_F(SessionTest, PropertiesReadTheirObjects) {
  SimHand::Options o;
  o.serial = "HAND-7";
  open(o);
  EXPECT_EQ(session->read_handedness().value(), 1);
  // The session hands back the reading's raw 32 bits. bit_cast reinterprets them as a float, where
  // an ordinary conversion would turn the bit pattern into a huge number.
  EXPECT_EQ(std::bit_cast<float>(session->read_temperature().value()), 36.5f);
  EXPECT_EQ(std::bit_cast<float>(session->read_input_voltage().value()), 24.25f);
  EXPECT_EQ(render_firmware_version(session->read_firmware_version().value()), "1.2.0");
  EXPECT_EQ(session->read_product_sn().value(), "HAND-7");
  EXPECT_TRUE(session->position_filter_supported());
  EXPECT_TRUE(session->effort_feedback_supported());
}

TEST_F(SessionTest, SerialNumbersOfZerosReadEmpty) {
  open();
  auto set_sn = [&](const char* text) {
    // The serial takes 24 bytes, zero-filled behind the text. The longest case below fills all 24
    // and leaves no terminating zero, so a reader must also stop at the end of the buffer.
    std::array<std::uint8_t, 24> b{};
    std::memcpy(b.data(), text, std::strlen(text));
    for (std::uint8_t k = 0; k < 6; ++k) {
      // Four characters go into each word, the first in the lowest byte: "00A0" becomes
      // 0x30413030. The six words lie at sub-indices 1 to 6, hence k + 1 below.
      std::uint32_t v = b[4 * k] | b[4 * k + 1] << 8 | b[4 * k + 2] << 16 | std::uint32_t(b[4 * k + 3]) << 24;
      hand->set_object({0x5202, static_cast<std::uint8_t>(k + 1)}, SdoValue::u32(v));
    }
  };
  // A serial made of nothing but the character '0' counts as none and reads as empty, while zeros
  // next to another character are kept, as in "00A0".
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {{"000000000000", ""}, {"", ""}, {"0", ""}, {"00A0", "00A0"}, {"ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWX"}};
  for (auto c : cases) {
    set_sn(c.raw);
    EXPECT_EQ(session->read_product_sn().value(), c.want) << c.raw;
  }
  // Invalid UTF-8 is replaced, cut at the first zero byte.
  hand->set_object({0x5202, 1}, SdoValue::u32(0x00FF4241));
  // The later words hold "CCCC", so a reader that skipped the zero byte instead of stopping there
  // would show it. The first word gives the bytes 41 42 FF 00: "AB", then one replacement
  // character for FF, then the end.
  for (std::uint8_t k = 2; k <= 6; ++k) hand->set_object({0x5202, k}, SdoValue::u32(0x43434343));
  EXPECT_EQ(session->read_product_sn().value(), "AB\xEF\xBF\xBD");
}

TEST_F(SessionTest, JointReadsNegateAndSwapTheMirroredJoints) {
  open();
  const double k = kCountsPerRadian;
  auto pos = session->read_joint_positions().value();
  for (std::size_t i = 0; i < 20; ++i) {
    // The simulated hand reports a different count for each joint, 10,000,000 for joint 0 and
    // 20,000,000 for joint 1, so a value landing on the wrong joint is noticed as well as a wrong
    // sign.
    const double raw = (static_cast<double>(i) + 1) * 10'000'000 / k;
    EXPECT_DOUBLE_EQ(pos[i], is_mirrored_joint(i) ? -raw : raw) << i;
  }
  auto lim = session->read_soft_limits().value();
  for (std::size_t i = 0; i < 20; ++i) {
    const double up = (static_cast<std::int32_t>(k) + static_cast<double>(i)) / k;
    const double lo = (-static_cast<std::int32_t>(k / 2) - static_cast<double>(i)) / k;
    // Negating a range also turns it round: a raw range of -0.5 to 1.0 becomes -1.0 to 0.5. The
    // upper limit of a mirrored joint therefore comes from the raw lower one, and the other way
    // about.
    if (is_mirrored_joint(i)) {
      EXPECT_DOUBLE_EQ(lim.upper[i], -lo) << i;
      EXPECT_DOUBLE_EQ(lim.lower[i], -up) << i;
    } else {
      EXPECT_DOUBLE_EQ(lim.upper[i], up) << i;
      EXPECT_DOUBLE_EQ(lim.lower[i], lo) << i;
    }
  }
  auto d = session->read_diagnostics().value();
  EXPECT_EQ(d.first[19], 119);
  EXPECT_EQ(d.second[0], 200);
  EXPECT_EQ(d.third[5], -6);
  auto eff = session->read_effort_limits().value();
  // The object counts in thousandths, so a raw 1503 reads as 1.503. The write test below goes the
  // other way, from 2.5 to 2500.
  EXPECT_DOUBLE_EQ(eff[3], 1.503);
}

TEST_F(SessionTest, WritesReachEveryJoint) {
  open();
  ASSERT_TRUE(session->set_joints_enabled(true));
  ASSERT_TRUE(session->clear_faults());
  ASSERT_TRUE(session->write_effort_limit(2.5));
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(hand->object(joint_object(0x0040, 0, i)), SdoValue::u16(1));
    EXPECT_EQ(hand->object(joint_object(0x000D, 4, i)), SdoValue::u16(1));
    EXPECT_EQ(hand->object(joint_object(0x0007, 2, i)), SdoValue::u16(2500));
  }
  ASSERT_TRUE(session->set_joints_enabled(false));
  // Disabling writes 5, not 0, into the object that enabling sets to 1.
  EXPECT_EQ(hand->object(joint_object(0x0040, 0, 7)), SdoValue::u16(5));
  // The limit is scaled by 1000 into 16 bits: 1.2345 gives 1234.5 and is stored as 1234. 70.0
  // would need 70000, more than the field holds, and is held at 65535 instead of wrapping to 4464;
  // infinity ends at the same ceiling.
  struct Case {
    double amps;
    std::uint16_t ma;
  } cases[] = {{0.0, 0}, {1.2345, 1234}, {70.0, 65535}, {kInf, 65535}};
  for (auto c : cases) {
    ASSERT_TRUE(session->write_effort_limit(c.amps));
    EXPECT_EQ(hand->object(joint_object(0x0007, 2, 0)), SdoValue::u16(c.ma)) << c.amps;
  }
  // A NaN or negative limit is refused before anything is written.
  const auto before = hand->requests();
  for (double bad : {std::nan(""), -0.5}) {
    auto r = session->write_effort_limit(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::InvalidArgument);
  }
  EXPECT_EQ(hand->requests(), before);
}

TEST_F(SessionTest, ABatchNamingAPendingObjectFailsAtOnceAndTheEarlierOneCompletes) {
  open();
  // Half the batch's 1 s timeout: the first batch still completes, and the second is refused
  // while it is in flight.
  hand->set_latency(500ms);
  const auto before = hand->requests();
  // launch::async is needed here. A deferred task would not start before first.get(), and the wait
  // for its 20 requests below would run out.
  auto first = std::async(std::launch::async, [&] { return session->read_joint_positions(); });
  // Wait until the hand has the first batch's requests.
  ASSERT_TRUE(tovi_testing::eventually([&] { return hand->requests() >= before + 20; }, 10s));
  // This is one of the 20 objects the joint position read asks for, so the second batch collides
  // with the first on a single address.
  const ObjectAddress thumb{0x2064, 0};
  auto second = read_objects(*session->bus(), std::span(&thumb, 1), 1000ms);
  // Refused at once, not after a wait for the first batch: its 20 objects are still pending.
  {
    // The lock ends with this block. Held on until first.get(), it would keep the first batch from
    // taking its entries out of the map.
    std::lock_guard lk(session->bus()->pending_mu);
    EXPECT_EQ(session->bus()->pending.size(), 20u);
  }
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "SDO object 0x2064.0 already has an operation in flight");
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().to_string();
  // The failed batch registered nothing: the pending map is empty again.
  std::lock_guard lk(session->bus()->pending_mu);
  EXPECT_TRUE(session->bus()->pending.empty());
}

TEST_F(SessionTest, AnUnansweredObjectIsNoReplySeenAsTimedOutWithTheBatchTimeout) {
  open();
  const ObjectAddress tip{0x4364, 0};
  hand->set_unanswered(tip);
  std::vector<ObjectAddress> all;
  for (std::size_t i = 0; i < 20; ++i) all.push_back(joint_object(0x0064, 0, i));
  // The bare batch call reports how many objects stayed silent and names the first. The session's
  // read below turns the same silence into a timeout carrying its batch's 1000 ms, so callers of
  // the session see no addresses.
  auto raw = read_objects(*session->bus(), all, 300ms);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().to_string(), "no reply from 1 object(s), first: Some((4364, 0000))");
  auto r = session->read_joint_positions();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HandDriverError::timed_out(1000));
  // A refused object is missing in the same way, with the batch's own timeout.
  hand->set_unanswered(tip, false);
  hand->set_refused({0x2005, 0x13});
  // Opening a controller writes its rate to sub-index 0x13 of each joint, and one refused joint is
  // enough to fail the open. The 2000 ms in the error belongs to that write batch, not to the 1000
  // ms of the reads.
  auto w = open_realtime_controller(*session, 200.0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "operation timed out after 2000ms");
  std::lock_guard lk(session->bus()->pending_mu);
  EXPECT_TRUE(session->bus()->pending.empty());
}

TEST_F(SessionTest, AnotherReplyWidthIsReadByTheWideningRules) {
  open();
  hand->set_reply_width(joint_object(0x0064, 0, 1), SdoValue::Width::U64);
  hand->set_reply_width({0x5090, 0}, SdoValue::Width::U32);
  EXPECT_EQ(session->read_handedness().value(), 1);
  EXPECT_TRUE(session->read_joint_positions());
  // Positions and handedness accept a wider reply, but effort limits do not: a 32-bit answer where
  // 16 bits are expected is an error that names the object, here joint 6's at 0x2A07.2.
  hand->set_reply_width(joint_object(0x0007, 2, 6), SdoValue::Width::U32);
  auto e = session->read_effort_limits();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "internal driver error: unexpected effort limit width for (2A07, 0002)");
}

TEST_F(SessionTest, AFailedProcessFrameWriteMakesEveryLaterReadFailAtOnceAndCloseKeepsIt) {
  open();
  std::array<double, 20> t{};
  // This frame goes through, which ties the next one's failure to the injected error.
  ASSERT_TRUE(send_process_frame(*session->bus(), t));
  hand->fail_writes(HandUsbError::io("endpoint stalled"));
  auto w = send_process_frame(*session->bus(), t);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "transport failed: transport I/O error: endpoint stalled");
  // Writes would work again from here, so the failing read below can come only from the error the
  // bus has kept.
  hand->fail_writes(std::nullopt);
  // At once: well under the read's 1 s timeout, with room for a busy machine's preemptions.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = session->read_handedness();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HandDriverError::usb_io("transport I/O error: endpoint stalled"));
  ASSERT_TRUE(session->close_session());
  // A plain close records Disconnected as the bus's fatal error, but an earlier error is not
  // overwritten. The session's own closed state is reported ahead of it, which is why the next
  // read says SessionClosed.
  EXPECT_EQ(session->bus()->fatal_error(), HandUsbError::io("endpoint stalled"));
  EXPECT_EQ(session->read_handedness().error().kind, K::SessionClosed);
  ASSERT_TRUE(session->close_session());  // closing again does nothing
}

TEST_F(SessionTest, DeviceLossFailsTheWaitingBatchAndEveryLaterOne) {
  SimHand::Options o;
  o.latency = 400ms;
  open(o);
  auto pending = std::async(std::launch::async, [&] { return session->read_diagnostics(); });
  // The read is normally waiting out its 400 ms latency when the device goes. Should its thread
  // start later than this, it meets the loss at once and fails with the same error, so the result
  // does not hang on the timing.
  std::this_thread::sleep_for(50ms);
  hand->lose_device();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HandDriverError::usb_io("device disconnected"));
  EXPECT_EQ(session->read_handedness().error(), HandDriverError::usb_io("device disconnected"));
}

TEST_F(SessionTest, CloseStopsTheDriverAndFreesTheHand) {
  open();
  EXPECT_TRUE(hand->claimed());
  auto again = open_hand_driver(std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, K::UsbBusy);
  ASSERT_TRUE(session->close_session());
  EXPECT_FALSE(hand->claimed());
  EXPECT_EQ(session->bus()->fatal_error(), (HandUsbError{HandUsbError::Kind::Disconnected, {}}));
  EXPECT_EQ(open_hand_driver("nope").error().to_string(),
            "USB device not found (vid=0483, pid=2000, sn=Some(\"nope\"))");
}

TEST_F(SessionTest, ProcessFramesCarryTheTargetsTheHandDecodes) {
  open();
  std::array<double, 20> t{};
  t[0] = std::numbers::pi;
  t[4] = -std::numbers::pi;
  t[19] = -0.25;
  ASSERT_TRUE(send_joint_positions(*session, t));
  const auto frame = hand->last_process_frame();
  ASSERT_EQ(frame.size(), 96u);
  EXPECT_EQ(frame[4], 20);
  auto got = hand->last_targets().value();
  // A half turn is 2^30 counts, 1073741824. Joint 4 is mirrored, so its target of minus pi reaches
  // the hand as the same positive count as joint 0's plus pi.
  EXPECT_EQ(got[0], 1073741824);
  EXPECT_EQ(got[4], 1073741824);
  EXPECT_EQ(got[19], position_to_counts(-0.25, 19));
  // Non-finite targets never leave the host.
  for (double bad : {std::nan(""), kInf, -kInf}) {
    t[7] = bad;
    auto r = send_joint_positions(*session, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::InvalidArgument);
  }
  EXPECT_EQ(hand->process_frames(), 1u);
  ASSERT_TRUE(session->close_session());
  // The loop left an infinity in t[7]. It has to go, or the call below would have two reasons to
  // be refused.
  t[7] = 0;
  EXPECT_EQ(send_joint_positions(*session, t).error().kind, K::SessionClosed);
}

TEST_F(SessionTest, RealtimeControllerWritesItsRateAndFollowsTheFeedback) {
  open();
  auto c = open_realtime_controller(*session, 200.0);
  ASSERT_TRUE(c) << c.error().to_string();
  // 0x43480000 is 200.0 as a 32-bit float: the rate is stored as its bit pattern, not as an
  // integer.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(hand->object(joint_object(0x0005, 0x13, i)), SdoValue::u32(0x43480000));
  EXPECT_EQ(open_realtime_controller(*session, 100.0).error().to_string(),
            "invalid argument: a realtime controller is already attached");
  std::array<double, 20> t{};
  t[2] = 0.75;
  t[8] = -0.5;
  ASSERT_TRUE((*c)->set_target_position(t));
  std::array<double, 20> q{};
  // Feedback arrives in the background, so the position is polled for about a second. Running out
  // of tries is no failure in itself; the checks after the loop judge the last value read.
  for (int i = 0; i < 500; ++i) {
    q = (*c)->get_actual_position().value();
    if (std::fabs(q[2] - 0.75) < 1e-6 && std::fabs(q[8] + 0.5) < 1e-6) break;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_NEAR(q[2], 0.75, 1e-6);
  EXPECT_NEAR(q[8], -0.5, 1e-6);
  EXPECT_NEAR((*c)->get_actual_effort().value()[3], 0.3, 1e-12);
  EXPECT_EQ((*c)->set_target_position(std::span(t).first(19)).error().to_string(),
            "invalid argument: expected 20 position values, got 19");
  const auto frames = hand->process_frames();
  for (double bad : {std::nan(""), kInf, -kInf}) {
    // The bad value goes into a copy because t is sent again after the close, where it must still
    // be a valid target.
    auto u = t;
    u[13] = bad;
    EXPECT_EQ((*c)->set_target_position(u).error().kind, K::InvalidArgument);
    EXPECT_EQ(send_joint_positions(*session, u).error().kind, K::InvalidArgument);  // through the attached one
  }
  EXPECT_EQ(hand->process_frames(), frames);
  // Closing waits for the last holder.
  EXPECT_EQ(session->close_session().error().kind, K::ControllerStillAlive);
  // This handle still holds the controller when the close below succeeds. The session gives up its
  // own claim through release_realtime_controller, and a handle kept elsewhere does not hold the
  // close back.
  auto handle = *c;
  c = make_err(HandDriverError(K::SessionClosed));
  release_realtime_controller(*session);
  ASSERT_TRUE(session->close_session());
  // A handle outlives the session's claim and then reports the transport's end, for its
  // targets and for its feedback, which nobody keeps current any more.
  EXPECT_EQ(handle->set_target_position(t).error(), HandDriverError::usb_io("device disconnected"));
  EXPECT_EQ(handle->get_actual_position().error(), HandDriverError::usb_io("device disconnected"));
  EXPECT_EQ(handle->get_actual_effort().error(), HandDriverError::usb_io("device disconnected"));
}

TEST_F(SessionTest, ControllerRatesMustBePositiveAndFinite) {
  open();
  // NaN needs its own case: it compares false with everything, so a lone test for rate <= 0 would
  // let it pass.
  for (double bad : {0.0, -5.0, std::nan(""), kInf}) {
    auto r = open_realtime_controller(*session, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, K::InvalidArgument);
  }
  EXPECT_EQ(hand->object(joint_object(0x0005, 0x13, 0)), SdoValue::u32(0));
}

TEST_F(SessionTest, OldFirmwareRefusesTheControllerOrItsEffortFeedback) {
  SimHand::Options o;
  o.joint_firmware = tovi_sim::firmware(6, 3, 9);
  open(o);
  EXPECT_EQ(open_realtime_controller(*session, 1000).error().to_string(),
            "feature unsupported by current firmware or platform: realtime controller requires joint firmware >= 6.4.0 "
            "(firmware position filter)");
  // The first session and its driver must be gone before open() runs again, since open() replaces
  // the hand and installs anew. The order is the one TearDown uses.
  session.reset();
  SimHandDriver::uninstall();
  // Joint firmware 6.4.0 is exactly the minimum, and the letter behind it does not push it below.
  // System firmware 1.1.9 is under 1.2.0, which costs the effort feedback but not the controller.
  o.joint_firmware = tovi_sim::firmware(6, 4, 0, 'b');
  o.system_firmware = tovi_sim::firmware(1, 1, 9);
  open(o);
  auto c = open_realtime_controller(*session, 1000).value();
  EXPECT_EQ(c->get_actual_effort().error().to_string(),
            "feature unsupported by current firmware or platform: effort feedback requires full-system firmware >= 1.2.0");
  std::array<double, 20> q{};
  // Zero stands for feedback that has not arrived yet. That works because the hand holds joint 0
  // at 10,000,000 counts, about 0.029 rad.
  for (int i = 0; i < 200 && q[0] == 0; ++i) {
    q = c->get_actual_position().value();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NEAR(q[0], 10'000'000 / kCountsPerRadian, 1e-9);
}

}  // namespace

namespace {

using namespace tovi_sdk::devices::tovi_hand;

// A driver that answers each request under another address than it was asked for.
TEST(SdoCore, AReplyUnderAnotherAddressLeavesNoValueAndIsNoReply) {
  // The bus gets no transport, so requests can be answered only by the on_pending callback set
  // below.
  auto bus = std::make_shared<HandBus>(nullptr);
  // The callback is stored in the bus itself. Capturing the shared_ptr would make the bus own
  // itself and keep it from being freed, so a raw pointer is captured.
  HandBus* b = bus.get();
  bus->on_pending = [b] {
    for (auto& [a, e] : take_uncarried(*b)) {
      auto entry = take_pending(*b, a);
      if (entry && entry->batch)
        complete_pending(*entry->batch, ObjectAddress{static_cast<std::uint16_t>(a.index + 1), a.sub_index}, SdoValue::u8(1));
    }
  };
  const ObjectAddress a{0x5090, 0};
  auto r = read_objects(*bus, std::span(&a, 1), std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  // The batch asked for 0x5090.0 and was completed with a value for 0x5091.0. The stray value is
  // not passed off as the answer, and the error names the address that was asked for.
  EXPECT_EQ(r.error(), SdoError::no_reply(1, a));
  std::lock_guard lk(bus->pending_mu);
  EXPECT_TRUE(bus->pending.empty());
}

}  // namespace
