// The second-generation hand's control mode change and MIT gain writes against the simulated
// hand on 127.0.0.1, which keeps "control_mode" and "mit_params" state and answers batch replies.
#include <thread>

#include "hand2_fixture.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_sdk/devices/tovi_hand_2/control.hpp"
#include "tovi_sim/log_capture.hpp"

namespace mgr_test {
namespace {

namespace h2 = tovi_sdk::devices::tovi_hand_2;
namespace msg = tovi_core::link::msg;
using H2Kind = h2::Hand2Error::Kind;
using Bytes = std::vector<std::uint8_t>;

// Builds a well-formed reply for the twenty joints: a 20, the number of successes, the entry
// count, then three bytes per joint (NID, status, data length). Joint j therefore starts at byte 3
// + 3 * j. Joints absent from the map get status 0, which counts as success.
Bytes batch_reply(const std::map<std::size_t, std::uint8_t>& status) {
  Bytes b{20, 0, 20};
  std::uint8_t ok = 0;
  for (std::size_t j = 0; j < 20; ++j) {
    const auto it = status.find(j);
    const std::uint8_t s = it == status.end() ? 0 : it->second;
    ok += s == 0 ? 1 : 0;
    // Four joints per finger, then one NID left out: joints 0 to 3 give 1 to 4, joint 4 gives 6,
    // joint 7 gives 9 and joint 19 gives 24.
    b.push_back(static_cast<std::uint8_t>(j + j / 4 + 1));
    b.push_back(s);
    b.push_back(0);
  }
  // The successes are known only after the loop, so the header starts with a 0 in this place.
  b[1] = ok;
  return b;
}

// Each malformed reply but the last two is a good one with a single fault, so the expected message
// can be traced to that fault.
TEST(Hand2BatchReply, MalformedRepliesAreRefusedAndFailuresNamed) {
  const std::string bad = "Deserialization error: SET control_mode: invalid batch reply (";
  Bytes trailing = batch_reply({});
  trailing.push_back(0);
  Bytes fingertip = batch_reply({});
  // Byte 3 is the first entry's NID, and 5 is the first number the joint numbering skips.
  fingertip[3] = 5;
  Bytes duplicate = batch_reply({});
  // Byte 6 is the second entry's NID; 1 already belongs to the first.
  duplicate[6] = 1;
  Bytes bad_status = batch_reply({});
  // Byte 4 is the first entry's status. A value that does not decode spoils the whole reply,
  // unlike the failures 1 and 2 below, which are reported per joint.
  bad_status[4] = 3;
  Bytes data_len = batch_reply({});
  data_len[5] = 1;
  Bytes wrong_ok = batch_reply({});
  // All twenty entries say success, so a count of 19 contradicts them.
  wrong_ok[1] = 19;
  // The last five bytes are a variable-length count of 4294967295 entries with no entry behind it;
  // it has to end as a decoding error.
  const Bytes huge_count{20, 20, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  const std::pair<Bytes, std::string> cases[] = {
      {trailing, bad + "expected exactly 20 entries with consistent counts and no trailing data)"},
      {wrong_ok, bad + "expected exactly 20 entries with consistent counts and no trailing data)"},
      {fingertip, bad + "non-joint NID)"},
      {duplicate, bad + "duplicate NID or nonzero data_len)"},
      {data_len, bad + "duplicate NID or nonzero data_len)"},
      {bad_status, bad + "cannot decode BatchSetResponse)"},
      {huge_count, bad + "cannot decode BatchSetResponse)"},
      {Bytes{}, bad + "cannot decode BatchSetResponse)"},
  };
  for (const auto& [reply, want] : cases) {
    auto r = h2::decode_batch_reply("control_mode", reply);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().to_string(), want);
  }
  // Failed joints are a successful decode that returns their names. Joint 7 is index/S4: 7 / 4 = 1
  // picks the second finger and 7 % 4 = 3 its fourth joint.
  auto named = h2::decode_batch_reply("control_mode", batch_reply({{0, 1}, {7, 2}}));
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (std::vector<std::string>{"thumb/S1: SET Offline", "index/S4: SET Error"}));
}

using Hand2ControlTest = Hand2Fixture;

// Collects when the simulated hand recorded each control_mode write; other requests, including
// reads of the same path, are left out.
std::vector<std::chrono::steady_clock::time_point> mode_sets(tovi_sim::Hand2Sim& hand) {
  std::vector<std::chrono::steady_clock::time_point> out;
  for (const auto& r : hand.device().requests()) {
    if (r.msg_type == msg::SET_REQ && r.path == "control_mode") out.push_back(r.at);
  }
  return out;
}

TEST_F(Hand2ControlTest, AModeChangeWaitsAfterADisableAndIsVerified) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  std::vector<std::uint8_t> mask(20, 0);
  // Disabling one joint is enough to start the waiting time for a mode change on all twenty.
  mask[0] = 1;
  ASSERT_TRUE(h2::disable_joints(view, mask));
  // Read only after the disable succeeded, since the optional is dereferenced without a check.
  const auto disabled_at = *view.device.hand_state()->last_disable_at;
  // The check below measures from the disable, so these 3 ms count towards the required gap.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(h2::hand_2_set_control_mode(view, std::vector<std::uint8_t>(20, 1)));
  // Exactly one write, which also makes the index on the next line valid.
  ASSERT_EQ(mode_sets(hand).size(), 1u);
  EXPECT_GE(mode_sets(hand)[0] - disabled_at, h2::kModeAfterDisable);
  auto mode = h2::hand_2_get_control_mode(view);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, 1);

  // The hand answers the write but reports joints 0 and 7 as failed; the error must name both, in
  // joint order.
  hand.knobs([](auto& k) { k.batch_status = {{0, 1}, {7, 2}}; });
  auto failed = h2::hand_2_set_control_mode(view, std::vector<std::uint8_t>(20, 2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "control_mode SET failed: thumb/S1: SET Offline; index/S4: SET Error");

  // The failures are cleared first, otherwise the write would fail again before the verification
  // is reached. Then joint 5 alone reads back 0 although the write was accepted.
  hand.knobs([](auto& k) {
    k.batch_status.clear();
    k.read_back = {{5, 0}};
  });
  auto unverified = h2::hand_2_set_control_mode(view, std::vector<std::uint8_t>(20, 5));
  ASSERT_FALSE(unverified);
  // Joint 5 is index/S2 (5 / 4 = 1, 5 % 4 = 1); the message gives the modes 5 and 0 by name.
  EXPECT_EQ(unverified.error().to_string(), "control_mode verification failed: index/S2: expected MitV2, read Off");
}

TEST_F(Hand2ControlTest, ANonPublicModeOnOneJointStaysUnsupported) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  std::array<std::uint8_t, 20> modes;
  modes.fill(1);
  // One joint out of twenty is enough to refuse the read; the other nineteen hold the ordinary
  // mode 1.
  modes[9] = 4;
  hand.set_modes(modes);
  const std::string text = "sdk error: " +
                           tovi_sdk::SdkError::unsupported("control mode is not available in the public API").to_string();
  auto first = h2::hand_2_get_control_mode(view);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), text);
  modes[9] = 255;  // now only disagreeing, no longer non-public
  hand.set_modes(modes);
  auto again = h2::hand_2_get_control_mode(view);
  ASSERT_FALSE(again);
  // The same text is expected although nineteen joints now read 1 and one reads 255.
  EXPECT_EQ(again.error().to_string(), text);
}

// The first write goes out at once and is held by the hand. Gains 2 to 5 arrive meanwhile and
// replace one another, so only the last of them is sent, in a second pass.
TEST_F(Hand2ControlTest, BackgroundMitWritesCoalesceAndEveryNotifierHearsItsPass) {
  tovi_sim::Hand2Sim hand(fresh());
  // The hand holds each write 200 ms; its requests get far longer, so that a busy machine's late
  // reply does not have the write sent again (the hand would take those gains twice).
  auto options = quick_options();
  options.request_timeout_ms = 2000;
  auto view = h2::hand_2_joint_entries(connect_hand(hand, options));
  hand.knobs([](auto& k) { k.delay["mit_params"] = std::chrono::milliseconds(200); });
  // The notifiers run outside the test's thread, so the list they fill is guarded.
  std::mutex mu;
  std::vector<std::pair<int, bool>> heard;
  for (int i = 1; i <= 5; ++i) {
    auto gains = h2::validate_mit_params(h2::MitParam{static_cast<float>(i), 0.5f});
    ASSERT_TRUE(gains);
    // The loop variable is captured by value, since the callback runs after the loop has moved on.
    ASSERT_TRUE(h2::hand_2_write_mit_params_async(view, *gains, [&, i](const tovi_sdk::SdkResult<void>& r) {
      std::lock_guard lk(mu);
      heard.emplace_back(i, static_cast<bool>(r));
    }));
  }
  // Relies on the first write still being held, so that the gains are certainly pending when a
  // synchronous caller asks.
  auto sync = h2::check_no_pending_mit_gains(view);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().to_string(),
            "invalid parameter: MIT gains are still pending; await completion before changing mode or writing synchronous "
            "gains");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return heard.size() == 5;
  }, 5s));
  const auto sets = hand.mit_sets();
  // Five requests, two writes: {1, 0.5} and then {5, 0.5}, each spread over all twenty joints.
  // Gains 2, 3 and 4 never reach the hand.
  ASSERT_EQ(sets.size(), 2u);
  using Gains = std::vector<std::pair<float, float>>;
  EXPECT_EQ(sets[0], Gains(20, {1.0f, 0.5f}));
  EXPECT_EQ(sets[1], Gains(20, {5.0f, 0.5f}));
  // Notifiers whose gains were replaced hear success too, because the pass that covered them
  // succeeded. The order of the calls is not checked.
  for (const auto& [i, ok] : heard) EXPECT_TRUE(ok) << i;
  EXPECT_TRUE(h2::check_no_pending_mit_gains(view));
}

TEST_F(Hand2ControlTest, ABackgroundWriteThatNeverRunsLeavesNothingPending) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  auto gains = h2::validate_mit_params(h2::MitParam{1.0f, 0.1f});
  ASSERT_TRUE(gains);
  // The write is asked for on a runtime that has shut down: its task is dropped unrun.
  auto gone = tovi_core::rt::Runtime::multi_thread("mit-cut-off", 1);
  // The handle outlives the shutdown, which is what lets the write be handed to a runtime that no
  // longer runs tasks.
  const auto handle = gone.handle();
  ASSERT_TRUE(gone.shutdown_timeout(2s));
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  std::atomic<int> heard{0};
  {
    // Makes the dead runtime the current one for this block only; the later write must be asked
    // for outside it. The request itself still reports success, as the loss shows only when the
    // task is dropped.
    const auto on_it = handle.enter();
    ASSERT_TRUE(h2::hand_2_write_mit_params_async(view, *gains, [&](const tovi_sdk::SdkResult<void>&) { ++heard; }));
  }
  EXPECT_TRUE(h2::check_no_pending_mit_gains(view)) << "a mode change is allowed again";
  EXPECT_EQ(heard.load(), 0) << "the waiter is dropped unsent";
  EXPECT_TRUE(hand.mit_sets().empty());
  std::size_t warned = 0;
  for (const auto& l : logs.lines()) {
    // Adds 1 per matching line, so both a missing and a repeated warning fail the check below.
    warned += l.find("background SET mit_params did not finish; queued values discarded") != std::string::npos;
  }
  EXPECT_EQ(warned, 1u);
  // The next write runs as usual.
  ASSERT_TRUE(h2::hand_2_write_mit_params_async(view, *gains));
  // Shows that the dropped task did not leave the writer marked as busy, which would keep later
  // gains queued for good.
  ASSERT_TRUE(eventually([&] { return hand.mit_sets().size() == 1; }, 5s));
}

TEST_F(Hand2ControlTest, AnUnheardBackgroundFailureIsReportedOnceByTheNextCall) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  // Makes the hand refuse the gains with a non-zero status, so the background write fails.
  hand.knobs([](auto& k) { k.status["mit_params"] = 21; });
  auto gains = h2::validate_mit_params(h2::MitParam{1.0f, 0.1f});
  ASSERT_TRUE(gains);
  ASSERT_TRUE(h2::hand_2_write_mit_params_async(view, *gains));
  // Polls the flag under its own mutex instead of calling check_no_pending_mit_gains, because that
  // call would take the stored failure and leave nothing for the check below.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(view.device.hand_state()->mit_write_state.mu);
    return !view.device.hand_state()->mit_write_state.pending;
  }, 5s));
  auto next = h2::check_no_pending_mit_gains(view);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, H2Kind::Sdk);
  // The first call has used up the failure, so the second one passes.
  EXPECT_TRUE(h2::check_no_pending_mit_gains(view));
}

TEST(Hand2MitParams, ValidationTakesOneOrTwentyFiniteNonNegativeGains) {
  std::vector<h2::MitParam> nineteen(19, h2::MitParam{1, 1});
  std::vector<h2::MitParam> twenty(20, h2::MitParam{1, 1});
  auto nan_one = twenty;
  // A comparison with NaN is false, so a test for negative gains alone would let this one through;
  // finiteness needs its own check.
  nan_one[4].kd = std::nanf("");
  auto neg = twenty;
  neg[2].kp = -0.5f;
  auto neg_zero = twenty;
  // Negative zero equals zero and is accepted; a check of the sign bit would wrongly refuse it.
  neg_zero[2].kp = -0.0f;
  const std::pair<h2::MitParamsInput, std::string> cases[] = {
      {nineteen, "invalid parameter: mit_params expects 20 joints (flat-20), got 19"},
      {nan_one, "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"},
      {neg, "invalid parameter: MitParam fields (kp, kd) must be non-negative"},
      {h2::MitParam{std::numeric_limits<float>::infinity(), 1}, "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"},
      {neg_zero, ""},
      {h2::MitParam{2, 3}, ""},
  };
  for (const auto& [in, want] : cases) {
    auto r = h2::validate_mit_params(in);
    // Success is mapped to an empty string, which is why the accepted rows expect "".
    EXPECT_EQ(r ? std::string() : r.error().to_string(), want);
    if (r) {
      // The single gain {2, 3} must come out as twenty entries, just like the full list.
      EXPECT_EQ(r->size(), 20u);
    }
  }
}

}  // namespace
}  // namespace mgr_test
