// Error-code streams and hand diagnostics of devices connected through the real manager on
// 127.0.0.1: a simulated glove (with and without "hms_codes") and a simulated second-generation
// hand (device type 2, per-test resources), HOME a temporary directory.
#include <thread>

#include "manager_fixture.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/monitor.hpp"
#include "tovi_sdk/error_codes/code_log.hpp"
#include "tovi_sim/code_streams.hpp"

namespace mgr_test {
namespace {

namespace diag = tovi_sdk::devices::tovi_hand_2::diagnostics;
namespace ec = tovi_sdk::error_codes;
using tovi_core::log::LogLevel;

// Connects a simulated device with the given code resources to a feeder that can push frames into
// it. The configuration hook copies the simulator's settings into cfg, and the feeder is built
// from the running simulator and that copy, so sim has to be created before feed. Members are
// destroyed in reverse order, so the feeder goes while the simulator it was given still exists.
struct CodeSim {
  CodeSim(std::uint16_t device_type, tovi_sim::CodeResources res, std::optional<std::uint8_t> mode = 1,
          const std::string& base = "ECS") {
    tovi_sim::ManagerGloveOptions o;
    o.device_type = device_type;
    o.device_mode = mode;
    tovi_sim::add_code_resources(o, res);
    sim = std::make_unique<GloveSim>(o, [this](tovi_sim::SimConfig& c) { cfg = c; }, unique(base));
    feed = std::make_unique<tovi_sim::FrameFeeder>(*sim->sim, cfg);
  }
  tovi_sim::SimConfig cfg;
  std::unique_ptr<GloveSim> sim;
  std::unique_ptr<tovi_sim::FrameFeeder> feed;
};

struct StreamsTest : DeviceFixture {
  tovi_sim::LogCapture logs{LogLevel::Debug};
  // Polls for a substring in all captured lines, so a line written before the call satisfies it at
  // once. It cannot tell one occurrence from two, which is why the tests use count_containing to
  // rule out repeats.
  bool wait_line(const std::string& s, std::chrono::milliseconds limit = 3000ms) {
    return wait_until([&] { return logs.contains(s); }, limit);
  }
};

TEST_F(StreamsTest, GloveWithoutDeviceCodesCarriesTheSdkCodesEverySecond) {
  CodeSim g(1, {});
  auto dev = connect(*g.sim);
  const std::string sn = g.sim->serial;
  EXPECT_TRUE(wait_line(sn + " SDK error-code log attached without device hms_codes"));
  auto reg = ec::find_error_code_log(sn, dev);
  ASSERT_TRUE(reg);
  // The two refusals differ in cause: 0x0005 is not a known code at all, while 0x0003 is known, as
  // the later raise on component 21 shows, but may not be raised on component 19.
  auto unknown = reg->raise(20, 0x0005);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().reason, ec::RaiseRefused::Reason::UnknownCode);
  auto wrong = reg->raise(19, 0x0003);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().reason, ec::RaiseRefused::Reason::ComponentNotAllowed);
  EXPECT_EQ(wrong.error().component, 19);
  const auto raised_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(reg->raise(21, 0x0003));
  // The printed error joins a device prefix, the component in decimal and the code in hex, so
  // component 21 with code 0x0003 on this glove reads 11-21-0003.
  const std::string active = "state=active error=11-21-0003";
  ASSERT_TRUE(wait_line(active, 2000ms));
  EXPECT_LE(std::chrono::steady_clock::now() - raised_at, 1900ms);  // at the next one-second tick
  EXPECT_FALSE(logs.contains("state=cleared error=11-21-0003"));
  reg->clear(21, 0x0003);
  EXPECT_TRUE(wait_line(sn + " EMF_RX_INDEX state=cleared error=11-21-0003(EmfConfidenceLow) component_id=21", 2000ms));
  // Ticks that find the code still raised must not write the line again: one activation gives one
  // active line.
  EXPECT_EQ(logs.count_containing(active), 1u);
}

TEST_F(StreamsTest, GloveHistoryFramesAndMergedSdkCodes) {
  tovi_sim::CodeResources res;
  res.hms_codes = true;
  res.hms_history = true;
  // The leading 3 comes back as the "3 activations of further codes" line. In the entries the flag
  // selects the clock: with false, 5'000'000 microseconds prints as uptime+5.000s and a last time
  // of 0 as "none"; with true, 1'740'816'930'250'000 is microseconds since the Unix epoch and
  // prints as 2025-03-01T08:15:30.250Z.
  res.history = tovi_sim::hms_history(3, {{2, 0x0010, false, 4, 5'000'000, 6'000'000, 0},
                                          {1, 0x0011, true, 1, 1'740'816'930'250'000ULL, 7'000'000, 8'000'000}});
  CodeSim g(1, res);
  auto dev = connect(*g.sim);
  const std::string sn = g.sim->serial;
  // The frame below is sent a single time, so the SDK must already be subscribed or nothing would
  // receive it.
  ASSERT_TRUE(g.feed->wait_subscribed("hms_codes", 3000ms));
  auto reg = ec::find_error_code_log(sn, dev);
  ASSERT_TRUE(reg);
  ASSERT_TRUE(reg->raise(22, 0x0003));
  tovi_sim::SimHmsFrame f;
  f.power_on_s = 30;
  f.fault_free_sec = 12;
  f.last_fall_s = 18;
  f.codes = {{2, 0x0010}};
  f.before_power_off = {{3, 0x0010}};
  // Codes that did not fit are reported as a number: this 2 is the one in the "2 more codes were
  // active before power-off" line.
  f.before_power_off_missed = 2;
  ASSERT_TRUE(g.feed->send("hms_codes", tovi_sim::hms_codes_frame(f)));
  ASSERT_TRUE(wait_line("state=active error=11-22-0003"));
  // The snapshot is taken as soon as the SDK code's line exists, so every device line checked
  // below must be in the log by then.
  const auto lines = logs.lines();
  // Gives the position of the first matching line, or -1 if there is none. Since history is
  // asserted to be at least 0, a missing active line also fails the order check, because -1 is not
  // greater than it.
  auto index = [&](const std::string& s) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(s) != std::string::npos) return static_cast<long>(i);
    }
    return -1L;
  };
  const long attached = index(sn + " error-code stream attached power_on_s=30 fault_free_sec=");
  const long history = index("state=history error=11-02-0010");
  const long active = index("state=active error=11-02-0010");
  ASSERT_GE(attached, 0);
  ASSERT_GE(history, 0);
  EXPECT_LT(attached, history);
  EXPECT_LT(history, active);
  EXPECT_GE(index("state=active_before_power_off error=11-03-0010"), 0);
  EXPECT_GE(index(sn + " 2 more codes were active before power-off but could not be kept"), 0);
  EXPECT_GE(index(sn + " error history full, 3 activations of further codes were not summarized"), 0);
  EXPECT_GE(index("first_active=uptime+5.000s last_active=uptime+6.000s last_cleared=none"), 0);
  EXPECT_GE(index("first_active=2025-03-01T08:15:30.250Z"), 0);
  // An undecodable frame is a warning and changes nothing.
  ASSERT_TRUE(g.feed->send("hms_codes", {0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(wait_line(sn + " hms_codes frame decode failed (3 bytes): "));
}

TEST_F(StreamsTest, HandTrackerKeepsHiddenCodesAndWritesClearedFirst) {
  tovi_sim::CodeResources res;
  res.hms_codes = true;
  CodeSim h(2, res);
  auto dev = connect(*h.sim);
  const std::string sn = h.sim->serial;
  ASSERT_TRUE(h.feed->wait_subscribed("hms_codes", 3000ms));
  tovi_sim::SimHmsFrame f;
  f.power_on_s = 10;
  f.codes = {{4, 0x0300}, {5, 0x1002}, {9, 0x0104}};
  // The diagnostics reader subscribes to the same topic and may come first: the frame is sent
  // until the error-code log has it (a repeated frame changes nothing).
  bool first_seen = false;
  // Up to 30 sends with 100 ms each allow about three seconds. The code waited for is the last one
  // in the frame, and the count after the loop proves that the repeated frames did not log it
  // again.
  for (int i = 0; i < 30 && !first_seen; ++i) {
    ASSERT_TRUE(h.feed->send("hms_codes", tovi_sim::hms_codes_frame(f)));
    first_seen = wait_line("state=active error=01-09-0104", 100ms);
  }
  ASSERT_TRUE(first_seen);
  EXPECT_EQ(logs.count_containing("state=active error=01-09-0104"), 1u);
  EXPECT_TRUE(logs.contains(sn + " error-code stream attached power_on_total_s=0 power_on_s=10 fault_free_sec=0 "
                                 "fault_rising=false last_fall_s=0"));
  // 64 codes ending in (3, 0x0210); (4, 0x0310) listed while component 4 is truncated.
  tovi_sim::SimHmsFrame cut;
  cut.power_on_s = 11;
  // Each code of the first frame is absent from this one, yet their fates differ. (4, 0x0300) is
  // kept because component 4 is marked truncated, (5, 0x1002) is cleared, and (9, 0x0104) is kept
  // although component 9 is not marked, the list being full at 1 + 62 + 1 = 64 entries. Absence
  // from a frame alone therefore does not clear a code.
  cut.truncated_components = {4};
  cut.codes.push_back({4, 0x0310});
  for (std::uint16_t i = 0; i < 62; ++i) cut.codes.push_back({10, static_cast<std::uint16_t>(0x3000 + i)});
  cut.codes.push_back({3, 0x0210});
  ASSERT_TRUE(h.feed->send("hms_codes", tovi_sim::hms_codes_frame(cut)));
  ASSERT_TRUE(wait_line("state=active error=01-03-0210"));
  EXPECT_TRUE(logs.contains(sn + " F0S5 state=cleared error=01-05-1002(CommTimeout) component_id=5"));
  EXPECT_FALSE(logs.contains("state=cleared error=01-09-0104"));
  EXPECT_FALSE(logs.contains("state=cleared error=01-04-0300"));
  const auto lines = logs.lines();
  // The check wants the cleared line before the first new active line. If the active line were
  // missing, first_active would stay -1 and the comparison would fail, since the cleared line was
  // already expected above.
  long cleared = -1, first_active = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("state=cleared error=01-05-1002") != std::string::npos) cleared = static_cast<long>(i);
    if (first_active < 0 && lines[i].find("state=active error=01-04-0310") != std::string::npos) {
      first_active = static_cast<long>(i);
    }
  }
  EXPECT_LT(cleared, first_active);
  // The same frame again adds nothing.
  const auto before = logs.count_containing("state=active");
  ASSERT_TRUE(h.feed->send("hms_codes", tovi_sim::hms_codes_frame(cut)));
  // Nothing signals that a frame had no effect, so the test gives the log a fixed time to change
  // before comparing the counts.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs.count_containing("state=active"), before);
}

// Polls every 5 ms until a sample arrives or the limit passes. An empty or failed receive counts
// as nothing yet. A sample that does not decode is recorded as a test failure and also returns
// nullopt, so the caller sees the same result as for a timeout. With a limit of zero nothing is
// read.
std::optional<diag::DiagnosticsFrame> next_frame(tovi_sdk::subscription_hub::SampleReceiver& rx,
                                                 std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = rx.try_recv();
    if (r && *r) {
      auto f = tovi_core::codec::from_postcard<diag::DiagnosticsFrame>(**r);
      if (f) return *f;
      ADD_FAILURE() << "not a DiagnosticsFrame";
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST_F(StreamsTest, HandWithoutFrameResourcesReportsUnsupportedAboutOnceASecond) {
  CodeSim h(2, {});
  auto dev = connect(*h.sim);
  const std::string sn = h.sim->serial;
  EXPECT_TRUE(wait_line(sn + " diagnostics started (None)"));
  auto sub = dev.subscribe_untyped("diagnostics");
  ASSERT_TRUE(sub) << sub.error().to_string();
  auto first = next_frame(sub->receiver, 2500ms);
  ASSERT_TRUE(first);
  const auto t0 = std::chrono::steady_clock::now();
  auto second = next_frame(sub->receiver, 2500ms);
  ASSERT_TRUE(second);
  // The gap is measured from the receipt of the first frame, with room on both sides of one second
  // for scheduling and polling delays. The sequence check below shows that no frame was skipped in
  // between.
  const auto gap = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(gap, 800ms);
  EXPECT_LE(gap, 1900ms);
  EXPECT_EQ(second->header.seq, first->header.seq + 1);
  EXPECT_EQ(second->serial_number, sn);
  bool unsupported = false, host = false;
  for (const auto& c : second->components) {
    if (c.id == 0) {
      for (const auto& k : c.codes) unsupported = unsupported || (k.code == 0x0094 && k.name == "DiagnosticsUnsupported");
    }
    if (c.id == 99) host = c.state == "online";
  }
  EXPECT_TRUE(unsupported);
  EXPECT_TRUE(host);
  auto latest = diag::find_device_diagnostics(sn);
  ASSERT_TRUE(latest);
  // This hand has no frame resource, so reports keep coming without device data behind them and
  // must not be marked fresh.
  EXPECT_FALSE(latest->first->fresh);
  (void)dev.disconnect();
  connected.clear();
  EXPECT_TRUE(wait_until([&] { return !diag::find_device_diagnostics(sn); }, 2000ms));
}

// The topic goes with the device when its link is lost; the last report keeps the host down.
TEST_F(StreamsTest, ASilentDeviceLeavesAReportWithTheHostLinkDown) {
  CodeSim h(2, {});
  auto opts = quick_options();
  // Two missed heartbeats at 200 ms let the manager give up on the link after roughly 0.4 s of
  // silence, well inside the 8 s wait at the end.
  opts.heartbeat_interval_ms = 200;
  opts.heartbeat_miss_limit = 2;
  auto d = SdkManager::global().connect(tovi_sdk::manager::ByAddress{h.sim->address()}, unique("dev"), opts);
  ASSERT_TRUE(d) << d.error().to_string();
  connected.push_back(*d);
  const std::string sn = h.sim->serial;
  auto sub = d->subscribe_untyped("diagnostics");
  ASSERT_TRUE(sub);
  // One report must exist before the device goes silent, so that the later state is a change and
  // not the starting point.
  ASSERT_TRUE(next_frame(sub->receiver, 2500ms));
  h.sim->sim->faults([](tovi_sim::SimFaults& f) { f.silence = true; });
  // Reads the stored report instead of the subscription, because the topic ends with the device.
  // The code must be active and the host component must be both Offline and at Error level.
  auto host_down = [&] {
    auto latest = diag::find_device_diagnostics(sn);
    if (!latest) return false;
    for (const auto& c : latest->first->report.components) {
      if (c.id != diag::kHostComponent) continue;
      for (const auto& k : c.codes) {
        if (k.code == diag::kHostLinkDown && k.active && c.state == tovi_sdk::records::diagnostics::ComponentState::Offline &&
            c.level == tovi_sdk::records::diagnostics::Level::Error) {
          return true;
        }
      }
    }
    return false;
  };
  EXPECT_TRUE(wait_until(host_down, 8000ms));
}

// Whether the hand's latest full report lists `code` as active on the host component.
bool host_code_active(const std::string& sn, std::uint16_t code) {
  auto latest = diag::find_device_diagnostics(sn);
  if (!latest) return false;
  for (const auto& c : latest->first->report.components) {
    if (c.id != diag::kHostComponent) continue;
    for (const auto& k : c.codes) {
      if (k.code == code && k.active) return true;
    }
  }
  return false;
}

TEST_F(StreamsTest, LostRepliesRaiseTheRequestTimeoutFlagOnTheHost) {
  CodeSim h(2, {});
  auto d = connect(*h.sim);
  const std::string sn = h.sim->serial;
  ASSERT_TRUE(wait_until([&] { return diag::find_device_diagnostics(sn).has_value(); }, 3000ms));
  // Answered requests come first, to show that normal traffic leaves the flag down.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(d.get("settings/gain"));
  EXPECT_FALSE(host_code_active(sn, diag::kHostRequestTimeoutHigh));
  // Three requests whose replies the device loses (every attempt).
  for (int i = 0; i < 3; ++i) {
    // The count is set anew for each request, because the drops of the previous one have been used
    // up. Two drops cover all attempts of one get, so the call fails.
    h.sim->sim->faults([](tovi_sim::SimFaults& f) { f.drop_next[tovi_core::link::msg::GET_RESP] = 2; });
    EXPECT_FALSE(d.get("settings/gain"));
  }
  h.sim->sim->faults([](tovi_sim::SimFaults& f) { f.drop_next.clear(); });
  EXPECT_TRUE(wait_until([&] { return host_code_active(sn, diag::kHostRequestTimeoutHigh); }, 4000ms));
  EXPECT_FALSE(host_code_active(sn, diag::kHostLinkLossHigh));
}

TEST_F(StreamsTest, LostStreamSamplesRaiseTheLinkLossFlagOnTheHost) {
  // A hand whose "imu" stream runs at 200 Hz, each sample opening with its sequence number.
  tovi_sim::ManagerGloveOptions o;
  o.device_type = 2;
  // The hook looks up the resource id of "imu" in the node type pages, since stream rates are
  // keyed by id and not by path.
  GloveSim sim(o, [](tovi_sim::SimConfig& c) {
    for (const auto& page : c.node_type_pages) {
      for (const auto& t : page.node_types) {
        for (const auto& r : t.resources) {
          if (r.path == "imu") c.stream_rates[{0, r.resource_id}] = 200;
        }
      }
    }
    c.stream_payload = [](std::uint16_t, std::uint16_t, std::uint64_t n, std::uint64_t) {
      // The counter is cut to 16 bits, so it wraps from 65535 to 0, and a 16-bit varint takes at
      // most 3 bytes, so padding to 16 never cuts it. Sample 300 starts with AC 02, followed by 14
      // zero bytes.
      auto v = tovi_sim::postcard_varint(n & 0xFFFF);
      v.resize(16, 0);
      return v;
    };
  }, unique("ECS"));
  auto d = connect(sim);
  const std::string sn = sim.serial;
  auto sub = d.subscribe_untyped("imu");
  ASSERT_TRUE(sub) << sub.error().to_string();
  ASSERT_TRUE(wait_until([&] { return diag::find_device_diagnostics(sn).has_value(); }, 3000ms));
  // At 200 Hz this is about 300 samples without loss, which must leave the flag down before any
  // drops begin.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(host_code_active(sn, diag::kHostLinkLossHigh));
  sim.sim->faults([](tovi_sim::SimFaults& f) { f.drop_stream_every = 5; });  // 20 % lost
  EXPECT_TRUE(wait_until([&] { return host_code_active(sn, diag::kHostLinkLossHigh); }, 8000ms));
  EXPECT_FALSE(host_code_active(sn, diag::kHostRequestTimeoutHigh));
}

TEST_F(StreamsTest, DeviceModeFiltersTheTopicWhileTheFullReportKeepsEverything) {
  struct Case {
    std::optional<std::uint8_t> mode;
    bool internal_shown;
  };
  // Mode 0 and an unset mode hide the internal component, modes 1 and 2 show it. The test code is
  // stricter and appears in mode 1 alone.
  for (const Case c : {Case{0, false}, Case{std::nullopt, false}, Case{1, true}, Case{2, true}}) {
    SCOPED_TRACE(c.mode ? int(*c.mode) : -1);
    tovi_sim::CodeResources res;
    res.hms_codes = true;
    CodeSim h(2, res, c.mode);
    auto dev = connect(*h.sim);
    const std::string sn = h.sim->serial;
    auto sub = dev.subscribe_untyped("diagnostics");
    ASSERT_TRUE(sub);
    ASSERT_TRUE(h.feed->wait_subscribed("hms_codes", 3000ms));
    tovi_sim::SimHmsFrame f;
    // The number marks this frame: the checks run only once the full report names 42 as its device
    // frame, so reports built before the frame arrived are passed over.
    f.seq = 42;
    f.codes = {{10, 0x2002}, {3, 0x2101}};  // an internal fingertip; a test code on a joint
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {
      ASSERT_TRUE(h.feed->send("hms_codes", tovi_sim::hms_codes_frame(f)));
      auto fr = next_frame(sub->receiver, 100ms);
      while (fr && !seen) {
        if (fr->header.seq > 0 || !fr->components.empty()) {
          bool has10 = false, test_code = false;
          for (const auto& comp : fr->components) {
            has10 = has10 || comp.id == 10;
            for (const auto& k : comp.codes) test_code = test_code || k.code == 0x2101;
          }
          auto full = diag::find_device_diagnostics(sn);
          if (full && full->first->report.device_frame_seq == 42u) {
            seen = true;
            EXPECT_EQ(has10, c.internal_shown);
            // Comparing an empty optional with 1 gives false, so the unset mode needs no case of
            // its own.
            EXPECT_EQ(test_code, c.mode == 1);
            bool full10 = false;
            for (const auto& comp : full->first->report.components) full10 = full10 || comp.id == 10;
            EXPECT_TRUE(full10);
          }
        }
        if (!seen) fr = next_frame(sub->receiver, 50ms);
      }
    }
    // The checks sit inside the loop, so without this a case whose frame never got through would
    // pass unchecked.
    EXPECT_TRUE(seen);
    (void)dev.disconnect();
    connected.clear();
  }
}

}  // namespace
}  // namespace mgr_test
