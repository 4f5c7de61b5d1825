// The liveliness watcher between two sessions linked over loopback TCP: the "bridge" side holds
// tokens on "tovi/<sn>/@alive", the watching side reports the key going up and down.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "tovi_client/zenoh/session.hpp"
#include "tovi_client/zenoh_bridge/watch.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_sim/log_capture.hpp"
#include "zenoh_inbox.hpp"

namespace zb = tovi_client::zenoh_bridge;
namespace rt = tovi_core::rt;
using namespace std::chrono_literals;
using tovi_client::zenoh::Config;
using tovi_client::zenoh::Session;
using zenoh_test::Inbox;

namespace {

// Two linked sessions and a one-thread runtime for the watcher. The callbacks made in watch()
// capture this and push into events, so the object must stay in place while a watcher may still
// call them.
struct Linked {
  std::shared_ptr<Session> bridge, watcher;
  rt::Runtime runtime = rt::Runtime::multi_thread("watch-test", 1);
  Inbox<std::string> events;  // "down A_B", "up A_B"

  Linked() {
    Config a;
    // Port 0 lets the system choose a free port, so the address to connect to is known only from
    // listen_endpoints() after the open.
    a.listen = {"tcp/127.0.0.1:0"};
    bridge = std::make_shared<Session>(Session::open(a).value());
    Config b;
    b.connect = bridge->listen_endpoints();
    watcher = std::make_shared<Session>(Session::open(b).value());
    // Polls for at most 2 s (200 steps of 10 ms) and goes on as soon as the link is there.
    for (int i = 0; i < 200 && watcher->connected_peers().empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  tovi_core::Result<rt::JoinHandle<void>, std::string> watch(const std::string& serial, bool with_up) {
    // The watcher runs on the runtime entered by the calling thread, so the guard has to be held
    // across watch_device_alive; the last test shows the refusal without it.
    rt::EnterGuard on(runtime.handle());
    // Left empty when with_up is false, which makes a disconnect-only watcher.
    zb::AliveCallback up;
    if (with_up) up = [this](const std::string& sn) { events.push("up " + sn); };
    return zb::watch_device_alive(watcher, serial, [this](const std::string& sn) { events.push("down " + sn); },
                                  std::move(up));
  }
  // Long enough for a declaration to cross the link and be reported.
  static void settle() { std::this_thread::sleep_for(400ms); }
};

}  // namespace

TEST(ZenohBridgeWatch, RunningBridgeIsReportedUpAtOnceAndDownOnce) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  Linked l;
  auto token = l.bridge->declare_liveliness_token("tovi/A_B/@alive");
  ASSERT_TRUE(token);
  // The token reaches the watching side before the watcher exists, so the "up" must come from the
  // state found at the start, not from a later change.
  Linked::settle();
  // The serial is given as "A.B" but the key, the reports and the log lines all carry "A_B".
  auto w = l.watch("A.B", true);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(l.events.wait_for_count(1));
  EXPECT_EQ(l.events.items()[0], "up A_B");
  EXPECT_TRUE(logs.contains("INFO tovi_client::zenoh::watcher: Bridge up: device A_B"));

  token->undeclare();
  ASSERT_TRUE(l.events.wait_for_count(2));
  // Waits on after the second event so that a repeated "down" would still land in the list
  // compared next.
  Linked::settle();
  EXPECT_EQ(l.events.items(), (std::vector<std::string>{"up A_B", "down A_B"}));
  EXPECT_EQ(logs.count_containing("WARN tovi_client::zenoh::watcher: Bridge down: device A_B"), 1u);
  w->abort();
}

// A disconnect-only watcher logs the bridge coming up but calls nothing for it; other devices'
// keys are not its business.
TEST(ZenohBridgeWatch, DisconnectOnlyWatcherCallsOnlyOnDown) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  Linked l;
  auto w = l.watch("D1", false);
  ASSERT_TRUE(w) << w.error();
  auto other = l.bridge->declare_liveliness_token("tovi/D2/@alive");
  auto token = l.bridge->declare_liveliness_token("tovi/D1/@alive");
  Linked::settle();
  EXPECT_TRUE(logs.contains("Bridge up: device D1"));
  EXPECT_FALSE(logs.contains("device D2"));
  EXPECT_TRUE(l.events.items().empty());
  // The other device's token goes first, so a wrong report about D2 would show in the exact
  // comparison below.
  other->undeclare();
  token->undeclare();
  ASSERT_TRUE(l.events.wait_for_count(1));
  Linked::settle();
  EXPECT_EQ(l.events.items(), (std::vector<std::string>{"down D1"}));
  w->abort();
}

// The device's own token and a sharing process's token on one key: the key is down only when
// both are gone.
TEST(ZenohBridgeWatch, OneOfTwoTokensGoingIsNoBridgeDown) {
  Linked l;
  auto device = l.bridge->declare_liveliness_token("tovi/T1/@alive");
  auto sharer = l.bridge->declare_liveliness_token("tovi/T1/@alive");
  Linked::settle();
  auto w = l.watch("T1", true);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(l.events.wait_for_count(1));
  sharer->undeclare();
  Linked::settle();
  // "up T1" appears once although two tokens stand on the key, and withdrawing one of them adds
  // nothing.
  EXPECT_EQ(l.events.items(), (std::vector<std::string>{"up T1"}));
  device->undeclare();
  ASSERT_TRUE(l.events.wait_for_count(2));
  EXPECT_EQ(l.events.items()[1], "down T1");
  w->abort();
}

TEST(ZenohBridgeWatch, AbortedWatcherReportsNothingMore) {
  Linked l;
  auto w = l.watch("S1", true);
  ASSERT_TRUE(w);
  w->abort();
  // Gives the abort time to take effect before a token appears that a live watcher would report.
  Linked::settle();
  auto token = l.bridge->declare_liveliness_token("tovi/S1/@alive");
  Linked::settle();
  token->undeclare();
  Linked::settle();
  EXPECT_TRUE(l.events.items().empty());
}

TEST(ZenohBridgeWatch, ClosedSessionEndsTheWatcher) {
  Linked l;
  auto w = l.watch("S3", true);
  ASSERT_TRUE(w);
  l.watcher->close();
  // Allows up to 3 s for the task to end by itself; nothing aborts it here.
  for (int i = 0; i < 300 && !w->is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(w->is_finished());
}

TEST(ZenohBridgeWatch, RefusesSerialsThatAreNoSingleKeyChunkAndCallersOffRuntime) {
  Linked l;
  // In turn a wildcard, two chunks, an empty chunk and a wildcard inside a chunk: put into
  // "tovi/<sn>/@alive", none would name exactly one device.
  for (const char* serial : {"*", "A/B", "", "x$*"}) {
    SCOPED_TRACE(serial);
    auto w = l.watch(serial, true);
    EXPECT_FALSE(w);
  }
  // Called without an EnterGuard and with an acceptable serial, so the missing runtime is the only
  // ground for refusal.
  auto off = zb::watch_device_alive(l.watcher, "S4", [](const std::string&) {});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "the watcher needs a runtime to run on");
}
