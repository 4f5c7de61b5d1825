// Streams end with their session: whatever ended it, every receiver of the session's streams
// reads what it holds and then sees the stream closed, within 100 ms; a blocked receiver is
// woken, on a plain thread as on a runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tovi_client/device/session.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_sim/glove.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace msg = tovi_core::link::msg;
namespace rt = tovi_core::rt;
using namespace tovi_client;
using namespace tovi_client::device;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One receiver's view: samples read, and when it saw the stream closed (with how long its
// thread had waited for a processor by then, which a plain thread that ends takes with it).
struct Seen {
  std::atomic<std::uint64_t> samples{0};
  std::atomic<bool> closed{false};
  std::atomic<Clock::rep> closed_at{0};
  std::atomic<std::int64_t> waited_ns{0};
  std::atomic<int> other_error{0};
  void close_now() {
    closed_at = Clock::now().time_since_epoch().count();
    waited_ns = tovi_testing::thread_processor_wait().count();
    closed = true;
  }
  Clock::time_point when() const { return Clock::time_point(Clock::duration(closed_at.load())); }
};

// A plain thread blocked in blocking_recv (stop: only so that a test that fails still ends).
std::thread read_on_thread(stream::StreamHandle& h, Seen& seen, const rt::CancellationToken& stop) {
  return std::thread([&rx = h.receiver(), &seen, stop] {
    for (;;) {
      auto r = rx.blocking_recv(stop);
      if (r.ok()) {
        ++seen.samples;
        continue;
      }
      if (r.error().is_closed()) seen.close_now();
      else if (!r.error().is_stopped() && !r.error().is_lagged()) ++seen.other_error;
      if (!r.error().is_lagged()) return;
    }
  });
}

// A task on a runtime awaiting recv().
rt::JoinHandle<void> read_on_runtime(rt::Runtime& runtime, stream::StreamHandle& h, Seen& seen) {
  return runtime.spawn([](rt::broadcast::Receiver<RawSample>* rx, Seen* seen) -> rt::Task<void> {
    for (;;) {
      auto r = co_await rx->recv();
      if (r.ok()) {
        ++seen->samples;
        continue;
      }
      if (r.error().is_lagged()) continue;
      if (r.error().is_closed()) seen->close_now();
      else ++seen->other_error;
      co_return;
    }
  }(&h.receiver(), &seen));
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

enum class Cause { TransportError, HeartbeatLoss, DeviceEndsSession, UserDisconnect, UserDisconnectCancelsUnanswered };

const char* name_of(Cause c) {
  switch (c) {
    case Cause::TransportError: return "transport error";
    case Cause::HeartbeatLoss: return "heartbeat loss";
    case Cause::DeviceEndsSession: return "device ends the session";
    case Cause::UserDisconnect: return "user disconnect";
    case Cause::UserDisconnectCancelsUnanswered: return "user disconnect, cancels unanswered";
  }
  return "";
}

}  // namespace

TEST(StreamEnd, EveryReceiverSeesTheStreamClosedWhateverEndedTheSession) {
  constexpr auto kPeriod = 100ms;
  for (Cause cause : {Cause::TransportError, Cause::HeartbeatLoss, Cause::DeviceEndsSession, Cause::UserDisconnect,
                      Cause::UserDisconnectCancelsUnanswered}) {
    SCOPED_TRACE(name_of(cause));
    tovi_sim::SimConfig cfg;
    cfg.heartbeat_interval_ms = static_cast<std::uint16_t>(kPeriod.count());
    cfg.stream_rate_hz = 200;
    tovi_sim::SimDevice sim(cfg);
    sim.start();
    ConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    o.request_timeout_ms = 300;
    auto connected = DeviceSession::create_protocol_connection(DiscoveredDevice::udp(sim.udp_address(), std::nullopt), o);
    ASSERT_TRUE(connected.ok()) << connected.error().to_string();
    auto& s = *connected.value();
    std::atomic<Clock::rep> lost_at{0};
    s.set_disconnect_hook([&](DisconnectReason) { lost_at = Clock::now().time_since_epoch().count(); });
    auto a = s.subscribe(0x10, 0, "imu/palm");
    auto b = s.subscribe(0x11, 0, "imu/back");
    ASSERT_TRUE(a.ok() && b.ok());

    rt::Runtime runtime = rt::Runtime::multi_thread("stream-end", 1);
    rt::CancellationToken stop;
    Seen on_thread, on_runtime;
    std::thread reader = read_on_thread(*a, on_thread, stop);
    auto task = read_on_runtime(runtime, *b, on_runtime);
    ASSERT_TRUE(wait_for([&] { return on_thread.samples > 2 && on_runtime.samples > 2; }, 2s));

    const tovi_testing::ProcessorWait waited;
    Clock::time_point ended;
    switch (cause) {
      case Cause::TransportError:
        // The port closes; the next heartbeat draws the refusal that fails the socket.
        ended = Clock::now();
        sim.stop();
        break;
      case Cause::HeartbeatLoss: sim.faults([](auto& f) { f.drop_types.insert(msg::HEARTBEAT_RESP); }); break;
      case Cause::DeviceEndsSession: sim.faults([](auto& f) { f.status[msg::HEARTBEAT] = 7; }); break;
      case Cause::UserDisconnectCancelsUnanswered:
        sim.faults([](auto& f) { f.drop_types.insert(msg::CANCEL_RESP); });
        [[fallthrough]];
      case Cause::UserDisconnect:
        ASSERT_TRUE(s.disconnect().ok());
        ended = Clock::now();
        break;
    }
    const bool both = wait_for([&] { return on_thread.closed && on_runtime.closed; }, 3s);
    stop.cancel();
    reader.join();
    task.abort();
    (void)task.join_blocking();
    ASSERT_TRUE(both) << "closed on the thread: " << on_thread.closed << ", on the runtime: " << on_runtime.closed;
    EXPECT_EQ(on_thread.other_error.load(), 0);
    EXPECT_EQ(on_runtime.other_error.load(), 0);
    EXPECT_FALSE(s.is_connected());

    // The session's end: the hook for a lost session, the return of disconnect(), and for a failed
    // socket at most one heartbeat period after the port closed; each also as late as a busy
    // machine kept the threads from a processor (the plain reader's all its own).
    Clock::duration limit = 100ms + waited.so_far() + std::chrono::nanoseconds(on_thread.waited_ns.load());
    if (cause == Cause::TransportError) {
      limit += kPeriod;
    } else if (cause == Cause::HeartbeatLoss || cause == Cause::DeviceEndsSession) {
      // The link closes first and the hook runs right after it, so the receivers may see the
      // end a moment before the hook has stamped it.
      ASSERT_TRUE(wait_for([&] { return lost_at.load() != 0; }, 1s));
      ended = Clock::time_point(Clock::duration(lost_at.load()));
    }
    EXPECT_LE(on_thread.when() - ended, limit);
    EXPECT_LE(on_runtime.when() - ended, limit);
  }
}

// A RawStream of a registered client: once the registry has announced the loss, recv_for answers
// Disconnected (after what was buffered), never NoData.
TEST(StreamEnd, RawStreamAnswersDisconnectedAfterTheRegistryEvent) {
  tovi_sim::SimConfig cfg;
  tovi_sim::apply_glove_profile(cfg);
  cfg.heartbeat_interval_ms = 100;
  cfg.stream_rate_hz = 200;
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  connections::ClientManager reg;
  auto events = reg.subscribe_disconnects();
  ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto c = connections::connect_address("glove", sim.udp_address(), o, reg);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  auto s = c->subscribe_raw("glove/imu");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  ASSERT_TRUE(s->recv_for(2s).ok());

  sim.faults([](auto& f) { f.status[msg::HEARTBEAT] = 7; });
  bool announced = false;
  for (int i = 0; i < 200 && !announced; ++i) {
    auto ev = events.try_recv();
    if (ev.ok()) {
      announced = ev->kind == connections::ConnectionEvent::Kind::Disconnected;
      continue;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(announced);
  std::optional<ClientError> first_error;
  for (int i = 0; i < 2000 && !first_error; ++i) {
    auto r = s->recv_for(10ms);
    if (!r.ok()) first_error = r.error();
  }
  ASSERT_TRUE(first_error);
  EXPECT_EQ(first_error->kind(), ClientError::Kind::Disconnected) << first_error->to_string();
  EXPECT_EQ(s->recv_for(10ms).error().kind(), ClientError::Kind::Disconnected);
}
