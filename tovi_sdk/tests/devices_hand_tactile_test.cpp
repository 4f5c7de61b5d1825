// The tactile glove paired with the hand: its command link against the simulated glove (status
// bytes, CRC retries, reply sizes, silence, loss) and its topics through the hand's device.
#include <cmath>
#include <thread>

#include "devices_hand_fixture.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/tactile_glove_frame.hpp"
#include "tovi_core/schemas/generated/tactile_glove_status.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

using namespace hand_fixture;
using namespace std::chrono_literals;
using tovi_client::ClientError;
using tovi_core::codec::from_postcard;
using tovi_core::schemas::generated::tactile_glove_frame::TactileGloveFrame;
using tovi_core::schemas::generated::tactile_glove_status::TactileGloveStatus;

// Checks the tactile glove from two sides. The GloveTest cases connect a simulated hand with its
// glove, set a fault on the glove and watch what comes out of the DeviceClient as postcard bytes,
// topic messages or ClientErrors. The later tests leave the client out and work on the glove
// driver, or on a TactileLink or TactileSession over small local transports. Faults stay set on
// the simulated glove until changed, so a test that goes on to check recovery first switches its
// fault off. The link and the session share a flag that records a lost connection.
struct GloveTest : HandFixture {
  void SetUp() override { connect(true); }
  // Counts the glove's log lines that contain the text. The log also holds what earlier steps
  // sent, so a test that wants the commands of one step subtracts a count taken before it.
  int commands_logged(const std::string& what) {
    int n = 0;
    for (const auto& l : glove->log())
      if (l.find(what) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(GloveTest, ReadsDecodeTheGlovesReplies) {
  auto info = from_postcard<TactileGloveDeviceInfo>(client->get_raw("tactile/device_info").value()).value();
  EXPECT_EQ(info.serial, "SIMGLOVE0001");
  EXPECT_EQ(info.hw_revision, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(info.fw_version, (std::array<std::uint8_t, 4>{3, 2, 0, 1}));
  EXPECT_EQ(from_postcard<std::uint8_t>(client->get_raw("tactile/handedness").value()).value(), 1);
  auto d = from_postcard<TactileGloveDiagnostics>(client->get_raw("tactile/diagnostics").value()).value();
  EXPECT_EQ(d.uptime_ms, 123456u);
  EXPECT_EQ(d.crc_err_count, 7u);
  EXPECT_EQ(d.dropout_count, 2u);
  EXPECT_EQ(d.usb_reset_count, 1u);
  // The composite takes the path with a dot as well as with a slash and gives the same bytes for
  // both. Its errors name the dotted form, so "tactile/bogus" comes back as "tactile.bogus".
  EXPECT_EQ(composite->get("tactile.handedness").value(), client->get_raw("tactile/handedness").value());
  EXPECT_EQ(composite->get("tactile/bogus").error(), ClientError::path_not_found("tactile.bogus"));
  EXPECT_TRUE(composite->is_tactile_present());
}

TEST_F(GloveTest, StatusBytesAndReplySizesBecomeTheirErrors) {
  // A case sets either a status byte or a reply size and leaves the other at the glove's normal
  // behaviour. Known status bytes get their name in the error, while unknown ones such as 0x2A are
  // shown in hex. A device info of 31 bytes is refused and so is one of 33: a longer payload is
  // not cut to fit.
  struct Case {
    std::optional<std::uint8_t> status;
    std::optional<std::size_t> size;
    const char* path;
    const char* text;
  } cases[] = {
      {3, std::nullopt, "tactile/handedness", "native: tactile bad wire status: UnknownCmd"},
      {1, std::nullopt, "tactile/handedness", "native: tactile bad wire status: BadLength"},
      {4, std::nullopt, "tactile/diagnostics", "native: tactile bad wire status: BadPayload"},
      {0x2A, std::nullopt, "tactile/handedness", "native: internal driver error: unknown tactile status byte 0x2A"},
      {0xFF, std::nullopt, "tactile/device_info", "native: internal driver error: unknown tactile status byte 0xFF"},
      {std::nullopt, 31, "tactile/device_info", "native: internal driver error: get_device_info: unexpected payload size 31"},
      {std::nullopt, 33, "tactile/device_info", "native: internal driver error: get_device_info: unexpected payload size 33"},
      {std::nullopt, 0, "tactile/handedness", "native: internal driver error: get_handedness: unexpected payload size 0"},
      {std::nullopt, 17, "tactile/diagnostics", "native: internal driver error: get_diagnostics: unexpected payload size 17"},
  };
  for (const auto& c : cases) {
    // Both settings are written on each turn, also when empty, so the fault of one case does not
    // reach into the next.
    glove->set_status(c.status);
    glove->set_reply_size(c.size);
    auto r = client->get_raw(c.path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), ClientError::protocol(c.text));
  }
  glove->set_status(std::nullopt);
  glove->set_reply_size(std::nullopt);
  // The same client reads on after all these failures: a bad reply fails its own command and
  // leaves the link usable.
  EXPECT_TRUE(client->get_raw("tactile/handedness"));
}

TEST_F(GloveTest, OneBadCrcIsAskedAgainTwoAreReturned) {
  const int before = commands_logged("command 0x0103");
  glove->bad_crc(1);
  EXPECT_EQ(from_postcard<std::uint8_t>(client->get_raw("tactile/handedness").value()).value(), 1);
  // Two commands for one read: the first ask, whose reply had the bad CRC, and its repeat.
  EXPECT_EQ(commands_logged("command 0x0103") - before, 2);
  glove->bad_crc(2);
  auto r = client->get_raw("tactile/handedness");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClientError::protocol("native: tactile bad wire status: BadCrc"));
  // Four in all: two from the first read and two from this one. A second bad CRC is returned to
  // the caller without a third ask.
  EXPECT_EQ(commands_logged("command 0x0103") - before, 4);
  glove->bad_crc(-1);
  EXPECT_EQ(client->get_raw("tactile/device_info").error(), ClientError::protocol("native: tactile bad wire status: BadCrc"));
  glove->bad_crc(0);
  EXPECT_TRUE(client->get_raw("tactile/device_info"));
}

TEST_F(GloveTest, ASilentGloveTimesOutWithinTwoSeconds) {
  glove->set_silent(true);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client->get_raw("tactile/handedness");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  // Silence arrives as a plain "timeout", without the "native:" prefix that the glove's status and
  // size errors carry.
  EXPECT_EQ(r.error(), ClientError::protocol("timeout"));
  EXPECT_GE(took, 1900ms);
  // The upper bound also shows that silence is not asked again as a bad CRC is: a second full wait
  // would take about four seconds.
  EXPECT_LT(took, 3s);
  glove->set_silent(false);
  EXPECT_TRUE(client->get_raw("tactile/handedness"));
}

TEST_F(GloveTest, PressureFramesReachASubscriberAndStreamingFollowsIt) {
  {
    // The subscription starts the stream. It lives in this block so that leaving the block drops
    // the last receiver, which the check below depends on.
    auto s = client->subscribe_raw("tactile/pressure_frame").value();
    std::optional<TactileGloveFrame> f;
    for (int i = 0; i < 3; ++i) {
      auto m = s.recv_for(1s);
      ASSERT_TRUE(m) << m.error().debug();
      f = from_postcard<TactileGloveFrame>(**m).value();
    }
    ASSERT_EQ(f->pressure.size(), 768u);
    EXPECT_EQ(f->handedness, 1);
    // The simulated glove counts 5 ms per frame, so sequence 10 carries the timestamp 50.
    EXPECT_EQ(f->timestamp_ms, f->sequence * 5);
    // The shift runs through 0, 0.5, 1 and 1.5 with the sequence: frame 6 has shift 1, so its
    // first cell is 1 and its last 768. These values are exact in a float, which allows the
    // comparisons for equality.
    const float shift = 0.5f * static_cast<float>(f->sequence % 4);
    EXPECT_EQ(f->pressure[0], shift);
    EXPECT_EQ(f->pressure[767], 767.0f + shift);
    EXPECT_TRUE(glove->streaming());
  }
  // The drain thread leaves half a second after its last receiver and switches the stream off.
  EXPECT_TRUE(eventually([&] { return !glove->streaming(); }, 2s));
  EXPECT_EQ(threads_named("tovi_hand_tactile_d"), 0);
}

TEST_F(GloveTest, TheStatusAgeGrowsOnceTheGloveStops) {
  const auto t0 = std::chrono::steady_clock::now();
  // This receiver stays in scope to the end of the test and keeps the stream wanted. The age then
  // grows because the glove paused, not because the drain thread left for lack of receivers.
  auto p = client->subscribe_raw("tactile/pressure_frame").value();
  ASSERT_TRUE(p.recv_for(1s));
  auto s = client->subscribe_raw("tactile/status").value();
  auto first = from_postcard<TactileGloveStatus>(**s.recv_for(1s)).value();  // sent at once
  EXPECT_EQ(first.state, 1);
  // The frame received above came after t0: the status is no older than that (give or take the
  // wall clock's whole milliseconds it is counted in).
  EXPECT_LE(first.last_frame_age_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count() + 1);
  glove->pause_stream(true);
  std::this_thread::sleep_for(400ms);
  // Statuses queued up during the sleep carry younger ages. They are thrown away so that the next
  // one received was made after the wait.
  while (s.try_recv()) {
  }
  auto m = s.recv_for(1s);
  ASSERT_TRUE(m);
  const std::uint32_t age = from_postcard<TactileGloveStatus>(**m).value().last_frame_age_ms;
  // A frame already on its way when the stream paused may land a moment after the pause.
  EXPECT_GE(age, 350u);
  std::this_thread::sleep_for(200ms);
  while (s.try_recv()) {
  }
  auto later = from_postcard<TactileGloveStatus>(**s.recv_for(1s)).value();
  EXPECT_GT(later.last_frame_age_ms, age);
}

TEST_F(GloveTest, ALostLinkIsReportedAndTheGloveCountsAsAbsent) {
  auto s = client->subscribe_raw("tactile/status").value();
  // Waiting for a first status makes sure the topic is running before the link is cut.
  ASSERT_TRUE(s.recv_for(1s));
  glove->lose_link();
  // The loss is noticed in the background, so presence is polled. Once it is gone, reads and new
  // subscriptions get "tactile_not_present" instead of an error from the link.
  ASSERT_TRUE(eventually([&] { return !composite->is_tactile_present(); }, 2s));
  EXPECT_EQ(client->get_raw("tactile/handedness").error(), ClientError::protocol("tactile_not_present"));
  EXPECT_EQ(composite->subscribe("tactile/pressure_frame").error(), ClientError::protocol("tactile_not_present"));
  // The status subscription made before the loss keeps working. Older messages that still report
  // the glove as there are dropped first; the next one has state 0 and an age of 0.
  while (s.try_recv()) {
  }
  auto st = from_postcard<TactileGloveStatus>(**s.recv_for(1s)).value();
  EXPECT_EQ(st.state, 0);
  EXPECT_EQ(st.last_frame_age_ms, 0u);
}

TEST_F(GloveTest, APortThatFailsToCloseIsLoggedAtDisconnectAndTheHandIsStillLetGo) {
  auto s = client->subscribe_raw("tactile/pressure_frame").value();
  ASSERT_TRUE(s.recv_for(1s));
  glove->fail_close(HandUsbError::io("port held by the kernel"));
  // Capturing starts after the connect, so the lines counted below come from the disconnect.
  tovi_sim::LogCapture logs;
  composite->disconnect();
  EXPECT_EQ(logs.count_containing("WARN tovi_sdk::devices::tovi_hand::composite: [SIMHAND00001] tovi_hand disconnect: "
                                  "tactile close failed: USB I/O error: transport I/O error: port held by the kernel"),
            1u)
      << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(commands_logged("port close failed"), 1);
  // The glove's failed close must not end the disconnect early: the hand is still released and the
  // composite counts as disconnected.
  EXPECT_FALSE(hand->claimed());
  EXPECT_FALSE(composite->is_connected());
}

TEST_F(GloveTest, APortThatClosesLeavesNoWarning) {
  tovi_sim::LogCapture logs;
  composite->disconnect();
  EXPECT_EQ(commands_logged("port closed"), 1);
  EXPECT_FALSE(logs.contains("tactile close failed")) << ::testing::PrintToString(logs.lines());
}

TEST(GloveDriver, AGloveNamedByNoSerialMustBeTheOnlyOne) {
  tovi_sim::SimGlove::Options a, b;
  a.serial = "GA";
  b.serial = "GB";
  tovi_sim::SimGloveDriver::install({std::make_shared<tovi_sim::SimGlove>(a), std::make_shared<tovi_sim::SimGlove>(b)});
  EXPECT_EQ(list_tactile_gloves().value().size(), 2u);
  // An empty info names no serial. With two gloves installed the driver does not pick one but
  // lists both serials for the caller to choose from.
  EXPECT_EQ(open_tactile_driver(TactileGloveInfo{}).error().to_string(),
            "multiple tactile devices on bus, specify sn: [\"GA\", \"GB\"]");
  auto g = open_tactile_driver(TactileGloveInfo{"GB", 1, ""});
  ASSERT_TRUE(g);
  EXPECT_EQ(g.value()->get_device_info().value().serial, "GB");
  EXPECT_TRUE(g.value()->close_tactile());
  // This test has no fixture to tidy up after it. Left installed, these two gloves would still be
  // there for the tests that follow.
  tovi_sim::SimGloveDriver::uninstall();
}

TEST(GloveLink, CommandsFailWithTheLinksState) {
  // A transport that fails, then a closed link.
  struct Failing final : HandTransport {
    // The test changes this between calls to choose how the next write fails.
    HandUsbError e;
    tovi_core::Result<void, HandUsbError> write(std::span<const std::uint8_t>, std::chrono::milliseconds) override {
      return tovi_core::make_err(e);
    }
  };
  auto t = std::make_shared<Failing>();
  t->e = HandUsbError::io("stall");
  auto lost = std::make_shared<std::atomic<bool>>(false);
  TactileLink link(t, lost);
  EXPECT_EQ(link.tactile_request(kCmdGetHandedness, {}).error().kind, HandDriverError::Kind::TactileConnectionLost);
  // Both failures look the same to the caller, TactileConnectionLost. The difference shows in the
  // shared flag, which an I/O error such as a stall leaves alone.
  EXPECT_FALSE(lost->load());  // only a disconnect marks the link lost
  t->e = HandUsbError{HandUsbError::Kind::Disconnected, {}};
  EXPECT_EQ(link.tactile_request(kCmdGetHandedness, {}).error().kind, HandDriverError::Kind::TactileConnectionLost);
  EXPECT_TRUE(lost->load());
  std::vector<std::uint8_t> big(501);
  lost->store(false);
  // The payload is refused before it reaches the transport: that would still fail with
  // Disconnected, and the error would then be TactileConnectionLost.
  EXPECT_EQ(link.tactile_request(1, big).error().to_string(),
            "invalid argument: tactile command payload rejected: bad frame length field: 501");
  EXPECT_TRUE(link.close());
  // Once the link is closed, its own state is reported ahead of the transport's error, which is
  // still set.
  EXPECT_EQ(link.tactile_request(1, {}).error().kind, HandDriverError::Kind::SessionClosed);
  // A reply nobody waits for is not taken.
  EXPECT_FALSE(link.deliver_reply(1, 0, GloveReply{}));
}

TEST(GloveLink, AClosedSessionRefusesItsReads) {
  auto lost = std::make_shared<std::atomic<bool>>(false);
  struct Sink final : HandTransport {
    tovi_core::Result<void, HandUsbError> write(std::span<const std::uint8_t>, std::chrono::milliseconds) override {
      return {};
    }
  };
  auto [tx, rx] = tovi_core::rt::mpsc::channel<RawPressureFrame>(4);
  TactileSession s(std::make_shared<TactileLink>(std::make_shared<Sink>(), lost),
                   std::make_shared<PressureReceiver>(std::move(rx)), lost);
  // The sink accepts writes and answers nothing, yet this succeeds: starting the stream does not
  // wait for a reply from the glove.
  ASSERT_TRUE(s.start_streaming());
  EXPECT_TRUE(s.close_tactile());
  // A closed session fails at once, without sending a command that this sink would leave
  // unanswered.
  EXPECT_EQ(s.get_handedness().error().kind, HandDriverError::Kind::SessionClosed);
  EXPECT_EQ(s.start_streaming().error().kind, HandDriverError::Kind::SessionClosed);
  EXPECT_TRUE(s.close_tactile());
}

TEST(GloveLink, APortThatFailsToCloseFailsTheFirstCloseOnly) {
  struct Port final : HandTransport {
    std::atomic<int> closes{0};
    tovi_core::Result<void, HandUsbError> write(std::span<const std::uint8_t>, std::chrono::milliseconds) override {
      return {};
    }
    tovi_core::Result<void, HandUsbError> close() override {
      ++closes;
      return tovi_core::make_err(HandUsbError::io("release refused"));
    }
  };
  auto port = std::make_shared<Port>();
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = tovi_core::rt::mpsc::channel<RawPressureFrame>(4);
  {
    // The session has its own scope so that its destructor, and the link's, have run before the
    // closes are counted. The port is held outside and keeps the counter alive.
    TactileSession s(std::make_shared<TactileLink>(port, lost), std::make_shared<PressureReceiver>(std::move(rx)), lost);
    auto r = s.close_tactile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "USB I/O error: transport I/O error: release refused");
    // Closed all the same: nothing is left to close, and the reads say so.
    EXPECT_EQ(s.get_handedness().error().kind, HandDriverError::Kind::SessionClosed);
    EXPECT_TRUE(s.close_tactile());
  }
  EXPECT_EQ(port->closes.load(), 1);  // neither the second call nor the link's destruction closed again
}

}  // namespace
