// Shared device streams, cancel on last release, fragmented stream data, publishing.
#include <gtest/gtest.h>

#include <thread>

#include "tovi_client/device/session.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/sim_device.hpp"

namespace msg = tovi_core::link::msg;
namespace rt = tovi_core::rt;
using namespace tovi_client;
using namespace tovi_client::device;
using namespace std::chrono_literals;

namespace {

// Pairs a running simulator with a connected session. Automatic time sync is off, which keeps its
// requests out of the frames and request ids the tests compare.
struct Rig {
  explicit Rig(tovi_sim::SimConfig cfg = {}) : sim(std::move(cfg)) {
    sim.start();
    ConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    auto s = DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim.udp_address(), std::nullopt), o);
    EXPECT_TRUE(s.ok());
    // A failed connection leaves session null, and EXPECT_TRUE does not stop the test, so each
    // test asserts rig.session before using it.
    if (s.ok()) session = std::move(s.value());
  }
  // Blocks the calling thread for at most t. A timeout and an error from the receiver both come
  // back as nullopt, so a caller cannot tell silence from a closed or lagging stream. Capturing by
  // reference works because block_on finishes the coroutine before the lambda and the arguments go
  // away.
  std::optional<RawSample> next(stream::StreamHandle& h, std::chrono::milliseconds t = 2s) {
    auto& rx = h.receiver();
    return waiter.block_on([&]() -> rt::Task<std::optional<RawSample>> {
      auto r = co_await rt::timeout(t, rx.recv());
      if (!r.ok() || !r->ok()) co_return std::nullopt;
      co_return r->value();
    }());
  }
  // Copies the matching frames in the order received() lists them, so the result survives a later
  // clear_received().
  std::vector<tovi_sim::SimFrame> of_type(std::uint8_t t) {
    std::vector<tovi_sim::SimFrame> out;
    for (auto& f : sim.received()) {
      if (f.header.msg_type == t) out.push_back(f);
    }
    return out;
  }
  // Declared before session, so it is destroyed after it: the session can still reach the
  // simulator while it shuts down.
  tovi_sim::SimDevice sim;
  std::unique_ptr<DeviceSession> session;
  rt::Runtime waiter = rt::Runtime::multi_thread("stream-test", 1);
};

}  // namespace

TEST(StreamManager, SharedSubscriptionSendsOneSubAndOneCancel) {
  tovi_sim::LogCapture logs;
  tovi_sim::SimConfig cfg;
  cfg.stream_rate_hz = 200;
  Rig rig(cfg);
  ASSERT_TRUE(rig.session);
  auto a = rig.session->subscribe(0x10, 3, "imu/palm");
  auto b = rig.session->subscribe(0x10, 3, "imu/palm");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->stream_id(), b->stream_id());
  EXPECT_EQ(rig.sim.count_received(msg::SUB), 1u);
  // The log prints the resource id in decimal: 0x10 appears as 16. The second handle raises
  // ref_count to 2.
  EXPECT_TRUE(logs.contains("Joining existing active stream for imu/palm (resource_id=16, stream_id=1, ref_count=2) without wire SUB"));
  // Each handle has its own receiver, so both must get a sample although the device sends a single
  // stream.
  auto sa = rig.next(*a), sb = rig.next(*b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ((*sa)->size(), 64u);
  auto sub = rig.of_type(msg::SUB).at(0);
  EXPECT_EQ(sub.header.node_id, 3);
  EXPECT_EQ(sub.payload, (std::vector<std::uint8_t>{1, 1, 0x10, 100}));  // version, request_id 1, resource, 100

  { auto drop = std::move(a.value()); }
  // A cancel that must not happen cannot be waited for, so the test allows 100 ms for a wrong one
  // to arrive before it counts.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.sim.count_received(msg::CANCEL_REQ), 0u);
  EXPECT_TRUE(logs.contains("Stream 1 ref_count decreased to 1, skip cancel"));
  { auto drop = std::move(b.value()); }
  ASSERT_TRUE(rig.sim.wait_received(msg::CANCEL_REQ, 1, 2s));
  // wait_received covers only the request reaching the simulator. The pause lets the reply travel
  // back and the session log it.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(logs.contains("Cancelled stream 1"));
  EXPECT_TRUE(rig.sim.active_streams().empty());
  auto cancel = rig.of_type(msg::CANCEL_REQ).at(0);
  EXPECT_EQ(cancel.header.node_id, 3);
  EXPECT_EQ(cancel.payload, (std::vector<std::uint8_t>{1, 2, 1}));  // request_id 2, stream 1

  // A new subscription after the cancel sends a new SUB.
  auto c = rig.session->subscribe(0x10, 3, "imu/palm");
  ASSERT_TRUE(c.ok());
  // The received frames were not cleared, so the count includes the first SUB: 1 + 1 = 2.
  EXPECT_EQ(rig.sim.count_received(msg::SUB), 2u);
}

// The node is part of a stream's identity: three handles on nodes 3, 3 and 4 make two streams.
// Disconnecting while all three are still held must send one cancel per stream, 2 and not 3, and
// the count is read as soon as disconnect() returns.
TEST(StreamManager, OtherNodeIsAnotherStreamAndDisconnectCancelsEachOnce) {
  Rig rig;
  ASSERT_TRUE(rig.session);
  auto a = rig.session->subscribe(0x10, 3, "imu/palm");
  auto a2 = rig.session->subscribe(0x10, 3, "imu/palm");
  auto b = rig.session->subscribe(0x10, 4, "imu/palm");
  ASSERT_TRUE(a.ok() && a2.ok() && b.ok());
  EXPECT_NE(a->stream_id(), b->stream_id());
  auto subs = rig.of_type(msg::SUB);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].header.node_id, 3);
  EXPECT_EQ(subs[1].header.node_id, 4);
  ASSERT_TRUE(rig.session->disconnect().ok());
  EXPECT_EQ(rig.sim.count_received(msg::CANCEL_REQ), 2u);
}

TEST(StreamManager, FragmentedStreamDataOutOfOrder) {
  tovi_sim::SimConfig cfg;
  cfg.stream_rate_hz = 20;
  cfg.stream_payload_len = 2500;
  Rig rig(cfg);
  ASSERT_TRUE(rig.session);
  // Set before subscribing, so that the first sample already arrives in this order. The 2500 bytes
  // travel as fragments 0, 1 and 2, and the last one comes first.
  rig.sim.faults([](auto& f) { f.fragment_order = {2, 0, 1, 0}; });  // a repeated fragment 0 changes nothing
  auto h = rig.session->subscribe(0x10, 0, "tactile/raw");
  ASSERT_TRUE(h.ok());
  auto s = rig.next(*h);
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)->size(), 2500u);
  const std::uint64_t n = (**s)[0];
  // The payload repeats a 64-bit counter in little-endian order, so byte i must equal byte i % 8
  // of n. Reading n from the first byte alone works while the counter is below 256: for n = 3 the
  // bytes run 3, 0, 0, 0, 0, 0, 0, 0, 3 and so on.
  for (std::size_t i = 0; i < 2500; ++i) ASSERT_EQ((**s)[i], static_cast<std::uint8_t>((n >> (8 * (i % 8))) & 0xFF)) << i;
}

// A device whose fragments run past the total length they announce (it pads its last fragment),
// or fall short of it: every sample is delivered, cut to the total length, never padded.
TEST(StreamManager, FragmentedSamplesAreCutToTheirLengthNeverPadded) {
  // With pad = 100 the last fragment carries bytes beyond the announced 2500. With overstate = 100
  // the header announces 2600 while 2500 arrive. Both must yield 2500.
  struct Case {
    const char* name;
    std::size_t pad;
    std::uint32_t overstate;
  } cases[] = {{"last fragment padded by 100 bytes", 100, 0}, {"total length 100 bytes too long", 0, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovi_sim::SimConfig cfg;
    cfg.stream_rate_hz = 200;
    cfg.stream_payload_len = 2500;
    cfg.stream_limit = 20;
    Rig rig(cfg);
    ASSERT_TRUE(rig.session);
    rig.sim.faults([&](auto& f) {
      f.pad_last_fragment = c.pad;
      f.overstate_total_len = c.overstate;
    });
    auto h = rig.session->subscribe(0x10, 0, "tactile/raw");
    ASSERT_TRUE(h.ok());
    for (int k = 0; k < 20; ++k) {
      auto s = rig.next(*h);
      ASSERT_TRUE(s) << "sample " << k;
      ASSERT_EQ((*s)->size(), 2500u);
      const std::uint64_t n = (**s)[0];
      // The counter must match k from 0 to 19, so a lost, repeated or reordered sample fails here
      // even if its bytes are consistent.
      EXPECT_EQ(n, static_cast<std::uint64_t>(k));
      for (std::size_t i = 0; i < 2500; ++i)
        ASSERT_EQ((**s)[i], static_cast<std::uint8_t>((n >> (8 * (i % 8))) & 0xFF)) << i;
    }
  }
}

TEST(StreamManager, BadCrcStreamDataIsNotDelivered) {
  tovi_sim::SimConfig cfg;
  cfg.stream_rate_hz = 100;
  Rig rig(cfg);
  ASSERT_TRUE(rig.session);
  auto h = rig.session->subscribe(0x10, 0, "imu/palm");
  ASSERT_TRUE(h.ok());
  // One good sample first shows that the stream works, so the later silence can be put down to the
  // bad CRC.
  ASSERT_TRUE(rig.next(*h));
  rig.sim.faults([](auto& f) { f.bad_crc = true; });
  std::this_thread::sleep_for(50ms);
  // Drain what arrived before the switch, then nothing more comes.
  while (rig.next(*h, 30ms)) {
  }
  // At 100 Hz about 30 samples would fall into these 300 ms, so an empty result is no accident of
  // timing.
  EXPECT_FALSE(rig.next(*h, 300ms).has_value());
}

TEST(StreamManager, PublishSizes) {
  Rig rig;
  ASSERT_TRUE(rig.session);
  auto id = rig.session->publish(0x40, 3, "joint/cmd");
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  struct Case {
    std::size_t len;
    std::size_t single, fragments;
  } cases[] = {{1400, 1, 0}, {1401, 0, 2}, {65536, 0, 64}};
  for (const auto& c : cases) {
    rig.sim.clear_received();
    std::vector<std::uint8_t> data(c.len, 0x5A);
    ASSERT_TRUE(rig.session->publish_data(*id, data).ok()) << c.len;
    const std::size_t want = c.single + c.fragments;
    auto stream_frames = [&] {
      return rig.sim.count_received(msg::STREAM_DATA) + rig.sim.count_received(msg::FRAGMENTED_STREAM_DATA);
    };
    // Waits up to a second for the expected number of frames. The exact counts below then also
    // catch frames of the wrong kind.
    for (int i = 0; i < 100 && stream_frames() < want; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.sim.count_received(msg::STREAM_DATA), c.single) << c.len;
    auto frags = rig.of_type(msg::FRAGMENTED_STREAM_DATA);
    ASSERT_EQ(frags.size(), c.fragments) << c.len;
    // Each fragment is a frame of its own with the next sequence number, so no other frame may
    // take a number in between.
    for (std::size_t i = 1; i < frags.size(); ++i) EXPECT_EQ(frags[i].header.seq, frags[0].header.seq + i);
    // Heartbeats (node 0) may arrive in between on a busy machine; stream frames carry the node.
    for (const auto& f : rig.sim.received()) {
      if (f.header.msg_type == msg::STREAM_DATA || f.header.msg_type == msg::FRAGMENTED_STREAM_DATA) {
        EXPECT_EQ(f.header.node_id, 3);
      }
    }
  }
  rig.sim.clear_received();
  // One byte over 64 * 1024 would need a 65th fragment. The refusal must come before anything is
  // sent, which the zero count below confirms.
  auto too_big = rig.session->publish_data(*id, std::vector<std::uint8_t>(65537));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().to_string(), "Protocol error: Fragmentation failed: TooManyFragments");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.sim.count_received(msg::STREAM_DATA) + rig.sim.count_received(msg::FRAGMENTED_STREAM_DATA), 0u);
  auto unknown = rig.session->publish_data(999, std::vector<std::uint8_t>(4));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "Protocol error: Stream 999 not found");
  // From a plain thread (the fast direct-datagram path) as well.
  std::thread t([&] { EXPECT_TRUE(rig.session->publish_data(*id, std::vector<std::uint8_t>(10, 1)).ok()); });
  t.join();
  EXPECT_TRUE(rig.sim.wait_received(msg::STREAM_DATA, 1, 1s));
  auto sd = rig.of_type(msg::STREAM_DATA).at(0);
  // A 10-byte stream head plus the 10 data bytes. The head starts with the low byte of the stream
  // id.
  EXPECT_EQ(sd.payload.size(), 20u);
  EXPECT_EQ(sd.payload[0], static_cast<std::uint8_t>(*id));
}

TEST(StreamManager, RefusedCancelStillReleasesLocally) {
  tovi_sim::LogCapture logs;
  Rig rig;
  ASSERT_TRUE(rig.session);
  rig.sim.faults([](auto& f) { f.status[msg::CANCEL_REQ] = 9; });
  auto h = rig.session->subscribe(0x10, 0, "imu/palm");
  ASSERT_TRUE(h.ok());
  // Read the id now, because the handle is moved from and dropped on the next line.
  const auto id = h->stream_id();
  { auto drop = std::move(h.value()); }
  ASSERT_TRUE(rig.sim.wait_received(msg::CANCEL_REQ, 1, 2s));
  // Gives the refusal time to come back, since both the log line and the table are checked after
  // it.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(logs.contains(fmt::format("Cancel stream {} failed: status_code=9", id)));
  bool still_listed = false;  // a cancelled stream leaves the table, refused or not
  for (auto& [sid, e] : rig.session->stream_manager()->entries()) still_listed = still_listed || sid == id;
  EXPECT_FALSE(still_listed);
  // A refused SUB, unlike a refused cancel, is reported to the caller: subscribe() returns an
  // error carrying the device's status code.
  rig.sim.faults([](auto& f) { f.status[msg::SUB] = 20; });
  auto r = rig.session->subscribe(0x11, 0, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Protocol error: SUB failed: status_code=20");
}
