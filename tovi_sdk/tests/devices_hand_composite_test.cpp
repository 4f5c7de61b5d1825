// The first-generation hand as a device: its backend's paths, properties, publishes and
// disconnect, the realtime controller behind joint/states, and the handler threads' lifetimes.
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <thread>

#include "devices_hand_fixture.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/hand_joint_command.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

using namespace hand_fixture;
using namespace std::chrono_literals;
using tovi_client::ClientError;
using tovi_core::schemas::generated::hand_joint_command::HandJointCommand;
using DK = HandDriverError::Kind;
using CK = ClientError::Kind;

std::vector<std::uint8_t> command(std::size_t n, double fill = 0.1) {
  HandJointCommand c;
  c.seq = 9;
  c.position.assign(n, fill);
  return tovi_core::codec::to_postcard(c);
}

// How many cycles a loop paced as the state stream is (a deadline 1 ms on from the last, a late
// cycle dropped) runs on this machine until `end`: what it delivers of a 1 kHz loop meanwhile.
std::size_t paced_cycles_until(std::chrono::steady_clock::time_point end) {
  std::size_t n = 0;
  auto deadline = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    ++n;
    deadline += std::chrono::milliseconds(1);
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline) {
      std::this_thread::sleep_until(deadline);
    } else {
      deadline = now;
    }
  }
  return n;
}

struct CompositeTest : HandFixture {};

TEST_F(CompositeTest, PathCasesOfTheBackend) {
  connect(false);
  enum Op { Get, Set, Sub, Pub };
  struct Case {
    Op op;
    std::string path;
    std::vector<std::uint8_t> payload;
    ClientError want;
  };
  const std::vector<Case> cases = {
      {Get, "joint/states", {}, ClientError::protocol("joint/states is SUB-only; use subscribe()")},
      {Get, "tactile/status", {}, ClientError::protocol("tactile/status is SUB-only; use subscribe()")},
      {Get, "tactile.status", {}, ClientError::protocol("tactile/status is SUB-only; use subscribe()")},
      {Get, "joint_command", {}, ClientError::path_not_found("joint_command")},
      {Get, "joint/command", {}, ClientError::path_not_found("joint/command")},
      {Get, "tactile/device_info", {}, ClientError::protocol("tactile_not_present")},
      {Get, "tactile.whatever", {}, ClientError::protocol("tactile_not_present")},
      {Set, "input_voltage", {1, 2, 3, 4}, ClientError::unsupported("SET not supported for input_voltage")},
      {Set, "joint_command", {}, ClientError::unsupported("SET not supported for joint_command")},
      {Sub, "input_voltage", {}, ClientError::unsupported("SUB not supported for input_voltage")},
      {Sub, "tactile/device_info", {}, ClientError::unsupported("SUB not supported for tactile/device_info")},
      {Sub, "tactile/pressure_frame", {}, ClientError::protocol("tactile_not_present")},
      {Pub, "joint/states", command(20), ClientError::unsupported("PUB not supported for joint/states")},
      {Pub, "joint_command", command(19),
       ClientError::protocol("native: invalid argument: expected 20 position values, got 19")},
      {Pub, "joint_command", command(21),
       ClientError::protocol("native: invalid argument: expected 20 position values, got 21")},
  };
  for (const auto& c : cases) {
    ClientError got(CK::Disconnected);
    switch (c.op) {
      case Get: got = composite->get(c.path).error(); break;
      case Set: got = composite->set(c.path, c.payload).error(); break;
      case Sub: got = composite->subscribe(c.path).error(); break;
      case Pub: got = composite->publish(c.path, c.payload).error(); break;
    }
    EXPECT_EQ(got, c.want) << c.op << " " << c.path << ": " << got.debug();
  }
  EXPECT_EQ(hand->process_frames(), 0u);
}

TEST_F(CompositeTest, PublishDecodesTheCommandAndRefusesBadPayloads) {
  connect(false);
  auto pub = client->publish_raw("joint_command").value();
  HandJointCommand c;
  c.position.assign(20, 0.0);
  c.position[0] = std::numbers::pi;
  c.position[4] = -std::numbers::pi;
  ASSERT_TRUE(pub.publish(tovi_core::codec::to_postcard(c)));
  EXPECT_EQ(hand->last_targets().value()[0], 1073741824);
  EXPECT_EQ(hand->last_targets().value()[4], 1073741824);
  // Hostile payloads: truncated, a list length beyond the bytes, random bytes.
  const std::vector<std::vector<std::uint8_t>> bad = {{}, {0x09}, {0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {0xDE, 0xAD, 0xBE, 0xEF, 0x00}};
  for (const auto& b : bad) {
    auto r = pub.publish(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CK::Protocol) << r.error().debug();
  }
  EXPECT_EQ(composite->publish("joint_command", bad[0]).error().text().rfind("decode: ", 0), 0u);
  // Non-finite targets are refused before any frame goes out.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    c.position[11] = v;
    auto r = pub.publish(tovi_core::codec::to_postcard(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("native: invalid argument: target position of joint 11", 0), 0u) << r.error().text();
  }
  EXPECT_EQ(hand->process_frames(), 1u);
}

TEST_F(CompositeTest, RandomPublishBytesAreRefusedOrSentNeverBoth) {
  connect(false);
  std::mt19937 g(25);
  std::size_t sent = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> p;
    if (i % 3 == 0) p = command(20, static_cast<double>(g() % 7) - 3.0);  // a valid command, then noise
    const std::size_t extra = g() % 200;
    for (std::size_t k = 0; k < extra; ++k) p.push_back(static_cast<std::uint8_t>(g()));
    if (i % 5 == 0 && p.size() > 2) p[1] = 20;  // a plausible list length
    if (composite->publish("joint_command", p)) ++sent;
  }
  EXPECT_EQ(hand->process_frames(), sent);
  EXPECT_GE(sent, 1000u);
}

TEST_F(CompositeTest, PropertiesReadThroughTheClient) {
  connect(false);
  using tovi_core::codec::from_postcard;
  EXPECT_EQ(from_postcard<float>(client->get_raw("input_voltage").value()).value(), 24.25f);
  EXPECT_EQ(from_postcard<float>(client->get_raw("temperature").value()).value(), 36.5f);
  EXPECT_EQ(from_postcard<std::uint8_t>(client->get_raw("handedness").value()).value(), 1);
  EXPECT_EQ(render_firmware_version(from_postcard<std::uint32_t>(client->get_raw("firmware_version").value()).value()), "1.2.0");
  EXPECT_EQ(from_postcard<std::string>(client->get_raw("product_sn").value()).value(), "SIMHAND00001");
  EXPECT_EQ(client->get_raw("nope").error(), ClientError::path_not_found("nope"));
  // A hand object that does not answer: the operation's timeout, as "timeout".
  hand->set_unanswered({0x520A, 0x0A});
  EXPECT_EQ(client->get_raw("input_voltage").error(), ClientError::protocol("timeout"));
  auto j = composite->hand_read_joint_state().value();
  EXPECT_EQ(j.position.size(), 20u);
  EXPECT_TRUE(j.velocity.empty());
  EXPECT_GT(j.header.timestamp_us, 1'600'000'000'000'000u);
}

TEST_F(CompositeTest, HandOperationsReachEveryJoint) {
  connect(false);
  ASSERT_TRUE(composite->hand_enable_all());
  EXPECT_EQ(hand->object(joint_object(0x0040, 0, 19)), SdoValue::u16(1));
  ASSERT_TRUE(composite->hand_clear_all_faults());
  ASSERT_TRUE(composite->hand_set_all_effort_limit(0.75));
  EXPECT_DOUBLE_EQ(composite->hand_get_all_effort_limit().value()[9], 0.75);
  EXPECT_EQ(composite->hand_set_all_effort_limit(-1).error().tag(), static_cast<std::uint8_t>(DK::InvalidArgument));
  EXPECT_EQ(composite->hand_get_all_diagnostics().value().first[0], 100);
  EXPECT_EQ(composite->hand_get_soft_limits().value().upper.size(), 20u);
  ASSERT_TRUE(composite->hand_disable_all());
  EXPECT_EQ(hand->object(joint_object(0x0040, 0, 0)), SdoValue::u16(5));
}

TEST_F(CompositeTest, DisconnectDisablesClosesAndRefusesEverythingButTheCapability) {
  connect(false);
  ASSERT_TRUE(composite->hand_enable_all());
  composite->disconnect();
  EXPECT_FALSE(composite->is_connected());
  EXPECT_FALSE(client->is_connected());
  EXPECT_EQ(hand->object(joint_object(0x0040, 0, 3)), SdoValue::u16(5));
  EXPECT_FALSE(hand->claimed());
  EXPECT_EQ(client->get_raw("input_voltage").error().kind(), CK::Disconnected);
  EXPECT_EQ(composite->set("input_voltage", {}).error().kind(), CK::Disconnected);
  EXPECT_EQ(composite->subscribe("joint/states").error().kind(), CK::Disconnected);
  EXPECT_EQ(composite->publish("joint_command", command(20)).error().kind(), CK::Disconnected);
  EXPECT_EQ(composite->capability().resource_list.size(), 12u);
  EXPECT_EQ(composite->hand_enable_all().error().to_string(), "native: hand session is closed (device was disconnected)");
  EXPECT_EQ(composite->hand_open_realtime_controller(100, true).error().tag(), static_cast<std::uint8_t>(DK::SessionClosed));
  composite->disconnect();  // again: nothing happens
}

TEST_F(CompositeTest, WithoutItsSelfReferenceTheCompositeRefusesWhatNeedsIt) {
  connect(false, {}, false);
  EXPECT_FALSE(composite->arc_self());
  EXPECT_EQ(composite->clone_for_publish().error(),
            ClientError::unsupported("clone_for_publish: arc_self not initialised \xe2\x80\x94 SdkManager::connect_cpp_native "
                                     "must call composite.set_arc_self() after Arc::new"));
  EXPECT_EQ(composite->subscribe("joint/states").error(), ClientError::protocol("tovi_hand composite arc missing"));
  composite->set_arc_self(composite);
  EXPECT_EQ(HandComposite::from_arc_self(composite->arc_self()), composite);
  EXPECT_EQ(client->backend_arc_self(), std::static_pointer_cast<void>(composite));
  EXPECT_TRUE(composite->clone_for_publish());
}

TEST_F(CompositeTest, AStrictControllerOfAnotherRateIsRefusedWhileJointStatesRuns) {
  connect(false);
  auto s = client->subscribe_raw("joint/states").value();
  ASSERT_TRUE(s.recv_for(1s));
  auto other = composite->hand_open_realtime_controller(500, true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            "native: invalid argument: a realtime controller is already active at 1000 Hz; close it (and any "
            "joint/states subscription that implicitly opened it) before attaching a 500 Hz controller, or open the "
            "realtime controller before subscribing to joint/states");
  auto same = composite->hand_open_realtime_controller(1000, true);
  ASSERT_TRUE(same) << same.error().to_string();
  auto again = composite->hand_open_realtime_controller(1000, true);
  EXPECT_EQ(*same, *again);
  for (double bad : {0.0, -1.0, std::nan("")})
    EXPECT_EQ(composite->hand_open_realtime_controller(bad, true).error().tag(), static_cast<std::uint8_t>(DK::InvalidArgument));
}

TEST_F(CompositeTest, AControllerOpenedFirstFeedsJointStatesAtOneKilohertz) {
  connect(false);
  auto c = composite->hand_open_realtime_controller(200, true);
  ASSERT_TRUE(c) << c.error().to_string();
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(hand->object(joint_object(0x0005, 0x13, i)), SdoValue::u32(0x43480000));
  std::array<double, 20> t{};
  t[1] = 0.3;
  ASSERT_TRUE((*c)->set_target_position(t));
  auto s = client->subscribe_raw("joint/states").value();
  ASSERT_TRUE(s.recv_for(1s));
  std::vector<std::uint32_t> seqs;
  std::vector<std::uint64_t> stamps;
  HandJointStates last;
  const auto end = std::chrono::steady_clock::now() + 1s;
  std::size_t paced = 0;
  std::thread pacer([&] { paced = paced_cycles_until(end); });
  while (std::chrono::steady_clock::now() < end) {
    auto m = s.recv_for(100ms);
    if (!m) continue;
    last = tovi_core::codec::from_postcard<HandJointStates>(**m).value();
    seqs.push_back(last.header.seq);
    stamps.push_back(last.header.timestamp_us);
  }
  pacer.join();
  // The stream's 1 kHz, not the controller's 200 Hz, and never faster. Cycles a busy machine or a
  // coarse system timer (Windows) makes late are dropped rather than made up, so the stream keeps
  // up with a loop paced as it is, run meanwhile (at least half its cycles: a 200 Hz stream
  // falls short of that wherever that loop runs more than 400 cycles in the second).
  EXPECT_GE(seqs.size(), paced / 2) << paced << " cycles of a 1 ms loop meanwhile";
  EXPECT_LE(seqs.size(), 1050u);
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << i;
  // The same by the stamps: the mean gap between two states is the stream's period, or longer
  // where cycles were dropped, up to three times the paced loop's; never shorter.
  ASSERT_GE(stamps.size(), 10u);
  const double mean_gap_us =
      static_cast<double>(stamps.back() - stamps.front()) / static_cast<double>(stamps.size() - 1);
  EXPECT_GE(mean_gap_us, 900.0) << seqs.size() << " states";
  EXPECT_LE(mean_gap_us, 3e6 / static_cast<double>(std::max<std::size_t>(paced, 1)))
      << seqs.size() << " states, " << paced << " cycles of a 1 ms loop meanwhile";
  ASSERT_EQ(last.position.size(), 20u);
  EXPECT_NEAR(last.position[1], 0.3, 1e-6);  // the feedback the controller sees
  // The C handle and the stream share the one controller: a strict open at 200 Hz reuses it.
  EXPECT_EQ(composite->hand_open_realtime_controller(200, true).value(), *c);
}

// A late cycle moves the pacing deadline to now: the cycles it lost are dropped, not sent back
// to back. The cycle after a late one comes at once, and a coarse system timer (Windows) wakes a
// period late now and then, so two such pairs can fall within a stretch: frames k cycles apart are
// at least k - 3 ms apart, however late any was. Sending the six cycles a 6 ms stall lost would put
// them within a fraction of a millisecond.
TEST_F(CompositeTest, ALateCycleIsNotMadeUpByABurst) {
  connect(false);
  auto s = client->subscribe_raw("joint/states").value();
  ASSERT_TRUE(s.recv_for(1s));
  // Five stalls of 6 ms: the state thread waits for the feedback block meanwhile.
  std::thread staller([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(60ms);
      std::lock_guard lk(bus->feedback_mu);
      std::this_thread::sleep_for(6ms);
    }
  });
  std::vector<HandJointStates> frames;
  const auto end = std::chrono::steady_clock::now() + 500ms;
  std::size_t paced = 0;
  std::thread pacer([&] { paced = paced_cycles_until(end); });
  while (std::chrono::steady_clock::now() < end) {
    auto m = s.recv_for(50ms);
    if (m) frames.push_back(tovi_core::codec::from_postcard<HandJointStates>(**m).value());
  }
  staller.join();
  pacer.join();
  // A fair share of what a loop paced as the stream ran meanwhile (it has no stalls), and enough
  // for the windows below.
  ASSERT_GE(frames.size(), std::max<std::size_t>(paced / 4, 13)) << paced << " cycles of a 1 ms loop meanwhile";
  for (std::size_t i = 0; i < frames.size(); ++i)
    for (std::size_t j = i + 1; j < frames.size() && j <= i + 12; ++j) {
      const std::int64_t cycles = static_cast<std::int64_t>(frames[j].header.seq) - frames[i].header.seq;
      const auto apart = static_cast<std::int64_t>(frames[j].header.timestamp_us - frames[i].header.timestamp_us);
      // The stamps are the wall clock's, the pacing the monotonic clock's: a little slack.
      ASSERT_GE(apart, (cycles - 3) * 1000 - 300) << "seq " << frames[i].header.seq << " to " << frames[j].header.seq;
    }
}

// A read of the feedback that fails (the hand is gone) is logged once, and no frame goes out
// with the last positions heard; the thread goes on and ends as usual.
TEST_F(CompositeTest, ALostHandFailsTheRealtimeReadWhichIsLoggedOnce) {
  connect(false);
  auto s = client->subscribe_raw("joint/states").value();
  ASSERT_TRUE(s.recv_for(1s));
  tovi_sim::LogCapture logs;
  hand->lose_device();
  const std::string line = "WARN tovi_sdk::devices::tovi_hand::handler: tovi_hand joint/states realtime read failed: "
                           "USB I/O error: device disconnected";
  ASSERT_TRUE(eventually([&] { return logs.contains(line); }, 2s)) << ::testing::PrintToString(logs.lines());
  std::this_thread::sleep_for(50ms);
  while (s.try_recv()) {
  }
  EXPECT_FALSE(s.recv_for(200ms));
  EXPECT_EQ(logs.count_containing("realtime read failed"), 1u);
  EXPECT_EQ(threads_named("tovi_hand_state"), 1);
  // The controller behind the stream says the same to its other holders.
  auto c = composite->hand_open_realtime_controller(1000, true);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ((*c)->get_actual_position().error().to_string(), "USB I/O error: device disconnected");
}

TEST_F(CompositeTest, TheStateThreadEndsHalfASecondAfterItsLastReceiver) {
  connect(false);
  {
    auto s = client->subscribe_raw("joint/states").value();
    ASSERT_TRUE(s.recv_for(1s));
    EXPECT_EQ(threads_named("tovi_hand_state"), 1);
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([] { return threads_named("tovi_hand_state") == 0; }, 3s));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  // Its controller went with it: a strict open at another rate is free again.
  EXPECT_TRUE(composite->hand_open_realtime_controller(250, true));
  composite->hand_close_realtime_controller();
  // A new subscription starts a new thread.
  auto s = client->subscribe_raw("joint/states").value();
  EXPECT_TRUE(s.recv_for(1s));
}

TEST_F(CompositeTest, AfterDisconnectTheStateThreadClosesTheSession) {
  connect(false);
  auto s = client->subscribe_raw("joint/states").value();
  ASSERT_TRUE(s.recv_for(1s));
  composite->disconnect();
  EXPECT_TRUE(eventually([&] { return !hand->claimed(); }, 2s));
  EXPECT_TRUE(eventually([] { return threads_named("tovi_hand_") == 0; }, 2s));
}

TEST_F(CompositeTest, ACControllerHeldPastDisconnectKeepsTheClaimUntilReleased) {
  connect(false);
  auto c = composite->hand_open_realtime_controller(100, true).value();
  composite->disconnect();
  EXPECT_TRUE(hand->claimed());
  std::array<double, 20> t{};
  EXPECT_TRUE(c->set_target_position(t));  // still writes while the bus lives
  c.reset();
  composite->hand_close_realtime_controller();
  composite.reset();
  client.reset();
  EXPECT_TRUE(eventually([&] { return !hand->claimed(); }, 2s));
}

TEST_F(CompositeTest, OldJointFirmwareFailsTheJointStatesSubscription) {
  tovi_sim::SimHand::Options o;
  o.joint_firmware = tovi_sim::firmware(6, 3, 0);
  connect(false, o);
  auto s = client->subscribe_raw("joint/states");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ClientError::protocol("unsupported: realtime controller requires joint firmware >= 6.4.0 "
                                             "(firmware position filter)"));
  // Nothing was left behind: no thread, and a retry fails the same way.
  EXPECT_EQ(threads_named("tovi_hand_state"), 0);
  EXPECT_FALSE(client->subscribe_raw("joint/states"));
}

TEST_F(CompositeTest, ReleasesNeverWaitForTheStreamEventChannel) {
  connect(false);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 65; ++i) {
    auto s = client->subscribe_raw("joint/states").value();
  }
  // Releases from inside the runtime used to queue on a full channel for ever.
  auto rt = tovi_client::backend::cpp_native_runtime();
  auto c = *client;
  auto done = rt.spawn([c]() -> tovi_core::rt::Task<int> {
                  for (int i = 0; i < 70; ++i) {
                    auto s = c.subscribe_raw("tactile/status");
                  }
                  co_return 0;
                }).join_blocking();
  ASSERT_TRUE(done.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto ctl = composite->stream_sender().value();
  EXPECT_TRUE(eventually([&] { return ctl.try_send(99).ok(); }, 2s));
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 64; ++i)
      if (!ctl.try_send(1).ok()) return false;
    return true;
  }, 2s));
}

TEST_F(CompositeTest, DroppingTheCompositeWithoutDisconnectStopsItsThreads) {
  connect(true);
  {
    auto a = client->subscribe_raw("joint/states").value();
    auto b = client->subscribe_raw("tactile/status").value();
    auto p = client->subscribe_raw("tactile/pressure_frame").value();
    ASSERT_TRUE(a.recv_for(1s));
    ASSERT_TRUE(b.recv_for(1s));
    ASSERT_TRUE(p.recv_for(1s));
    // The status subscription's first sample is sent as it is made, so its thread may not have
    // named itself yet.
    EXPECT_TRUE(eventually([] { return threads_named("tovi_hand_") == 3; }, 2s));
  }
  client.reset();
  composite.reset();
  EXPECT_TRUE(eventually([] { return threads_named("tovi_hand_") == 0; }, 2s));
  EXPECT_TRUE(eventually([&] { return !hand->claimed(); }, 2s));
}

}  // namespace
