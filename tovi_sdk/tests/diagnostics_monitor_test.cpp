// The hand diagnostics monitor with stepped clocks: host-link flags, levels and texts, the user
// view of each audience limit and the DiagnosticsFrame conversion.
#include <gtest/gtest.h>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/monitor.hpp"

namespace {

using namespace tovi_sdk::devices::tovi_hand_2::diagnostics;
namespace rec = tovi_sdk::records::diagnostics;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rec::Level;

struct Step {
  std::uint64_t received = 0, lost = 0, dropped = 0, requests = 0, timeouts = 0;
};

// Feeds one sample per step (0.5 s apart) and returns the codes after the last one.
std::set<std::uint16_t> run_samples(const std::vector<Step>& steps, std::vector<std::set<std::uint16_t>>* each = nullptr) {
  HostTotals t;
  t.requests = tovi_client::backend::RequestStats{};
  HostLinkMonitor m(t);
  auto now = Clock::time_point{} + 100s;
  for (const auto& s : steps) {
    t.streams.received += s.received;
    t.streams.gaps += s.lost;
    t.streams.lagged += s.dropped;
    t.requests->requests += s.requests;
    t.requests->request_timeouts += s.timeouts;
    m.sample(t, now);
    if (each) each->push_back(m.codes());
    now += 500ms;
  }
  return m.codes();
}

TEST(HostLinkMonitor, LossTimeoutAndDropFlags) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::set<std::uint16_t> codes;
  };
  const std::vector<Case> cases = {
      {"980 received, 20 lost: 2.0 %", std::vector<Step>(10, Step{98, 2}), {kHostLinkLossHigh}},
      {"19.8 lost per 1000", std::vector<Step>(10, Step{4901, 99}), {}},
      {"99 frames in all", std::vector<Step>(9, Step{9, 2}), {}},
      {"19 requests, 2 timeouts", {Step{0, 0, 0, 19, 2}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_samples(c.steps), c.codes);
  }
  EXPECT_EQ(run_samples({Step{0, 0, 0, 20, 2}}), (std::set<std::uint16_t>{kHostRequestTimeoutHigh}));
  // Once set, a flag holds until its clearing rule: the timeouts stay while the window holds them.
  std::vector<Step> recover(1, Step{0, 0, 0, 20, 2});
  recover.resize(10, Step{0, 0, 0, 0, 0});
  EXPECT_EQ(run_samples(recover), (std::set<std::uint16_t>{kHostRequestTimeoutHigh}));
  recover.push_back(Step{0, 0, 0, 0, 0});
  EXPECT_EQ(run_samples(recover), (std::set<std::uint16_t>{}));
  // 1 % loss no longer sets the flag but does not clear it; the last five below 0.5 % do.
  std::vector<Step> loss(10, Step{98, 2});
  loss.resize(20, Step{990, 10});
  EXPECT_EQ(run_samples(loss), (std::set<std::uint16_t>{kHostLinkLossHigh}));
  loss.resize(22, Step{1000, 1});  // last five: 0.64 %
  EXPECT_EQ(run_samples(loss), (std::set<std::uint16_t>{kHostLinkLossHigh}));
  loss.push_back(Step{1000, 1});  // 0.46 %
  EXPECT_EQ(run_samples(loss), (std::set<std::uint16_t>{}));
  // Dropped frames: the code stays for four quiet samples and is gone at the fifth.
  std::vector<std::set<std::uint16_t>> each;
  (void)run_samples({Step{0, 0, 3}, {}, {}, {}, {}, {}}, &each);
  ASSERT_EQ(each.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(each[i].count(kHostFrameDropped)) << i;
  EXPECT_FALSE(each[5].count(kHostFrameDropped));
}

TEST(HostLinkMonitor, SamplesAtMostEveryHalfSecondAndShowsAClearedCodeOnce) {
  HostTotals t;
  HostLinkMonitor m(t);
  auto now = Clock::time_point{} + 10s;
  t.connected = false;
  m.sample(t, now);
  EXPECT_TRUE(m.codes().count(kHostLinkDown));
  t.connected = true;
  m.sample(t, now + 499ms);  // too soon: the last sample stands
  EXPECT_TRUE(m.codes().count(kHostLinkDown));
  m.sample(t, now + 500ms);
  EXPECT_FALSE(m.codes().count(kHostLinkDown));
  EXPECT_EQ(m.cleared(), (std::set<std::uint16_t>{kHostLinkDown}));
  m.sample(t, now + 600ms);
  EXPECT_TRUE(m.cleared().empty());
  EXPECT_FALSE(m.loss_rate().has_value());  // nothing received, nothing lost
}

DiagFrame diag_frame(std::vector<tovi_core::schemas::generated::diag_code::DiagCode> codes) {
  DiagFrame f;
  f.header.seq = 7;
  f.power_on_s = 100;
  f.power_on_total_s = 5000;
  f.imu.state = 1;
  f.joints.push_back({3, 1, 2, 0x0F, 40.5f, 24.0f, 1.5f, 3.0f, 10});
  f.fingertips.push_back({5, 1, 1, 77});
  f.codes = std::move(codes);
  return f;
}

struct MonitorRun {
  explicit MonitorRun(DiagnosticsSource src = DiagnosticsSource::Full, std::uint8_t limit = 0)
      : mon("H2-TEST", src, limit, {}, {}, start) {}
  WakeOutput wake(std::optional<DeviceFrame> f, Clock::duration at) {
    WakeInput in;
    in.now = start + at;
    if (f) {
      in.frame = std::move(f);
      in.frame_at = in.now;
    }
    in.now_unix_us = 1'700'000'000'000'000ULL + static_cast<std::uint64_t>(at / 1us);
    return mon.wake(in);
  }
  Clock::time_point start = Clock::time_point{} + 1000s;
  DiagnosticsMonitor mon;
};

const rec::ComponentDiagnostics* find(const rec::Diagnostics& r, std::uint8_t id) {
  for (const auto& c : r.components) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

TEST(DiagnosticsMonitor, RedAndYellowCodesMakeAnErrorWithTheCount) {
  MonitorRun run;
  // 0x2002 Undervoltage (red), 0x0002 and 0x0017 (yellow), 0x0003 (green, counts nothing).
  auto out = run.wake(diag_frame({{3, 0x0002, true}, {3, 0x2002, true}, {3, 0x0017, true}, {3, 0x0003, true}}), 10ms);
  const auto& r = out.full->report;
  const auto* j = find(r, 3);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->level, Level::Error);
  EXPECT_EQ(j->message, "DC-bus undervoltage (3 codes active)");
  EXPECT_EQ(r.level, Level::Error);
  EXPECT_EQ(find(r, 0)->level, Level::Error);  // the main board carries the report level
  EXPECT_EQ(r.device_frame_seq, 7u);
  EXPECT_TRUE(out.full->fresh);
  ASSERT_TRUE(j->sampled_at_us);
  EXPECT_EQ(*j->sampled_at_us, r.timestamp_us - 10'000);
  // A yellow code alone: warn, the title without a count.
  MonitorRun warn;
  const auto warned = warn.wake(diag_frame({{3, 0x0002, true}}), 10ms);
  const auto* w = find(warned.full->report, 3);
  EXPECT_EQ(w->level, Level::Warn);
  EXPECT_EQ(w->message, "Temperature approaching the limit");
}

TEST(DiagnosticsMonitor, SilenceMakesEverythingStaleAndNoSourceCarriesUnsupported) {
  MonitorRun run;
  (void)run.wake(diag_frame({}), 10ms);
  EXPECT_EQ(run.mon.deadline(), run.start + 10ms + 1500ms);
  auto stale = run.wake(std::nullopt, 1510ms);
  EXPECT_FALSE(stale.full->fresh);
  EXPECT_FALSE(stale.full->report.device_frame_seq);
  EXPECT_EQ(find(stale.full->report, 3)->level, Level::Stale);

  MonitorRun none(DiagnosticsSource::None);
  EXPECT_EQ(none.mon.deadline(), none.start + 1s);
  auto r = none.wake(std::nullopt, 1s);
  EXPECT_EQ(none.mon.deadline(), none.start + 2s);
  const auto* mb = find(r.full->report, 0);
  ASSERT_NE(mb, nullptr);
  ASSERT_EQ(mb->codes.size(), 1u);
  EXPECT_EQ(mb->codes[0].code, kDiagnosticsUnsupported);
  EXPECT_EQ(mb->codes[0].name, "DiagnosticsUnsupported");
  const auto* host = find(r.full->report, kHostComponent);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->state, rec::ComponentState::Online);
}

TEST(DiagnosticsMonitor, ThreeSilentJointFramesMakeAJointStale) {
  MonitorRun run;
  auto silent = [] {
    DiagFrame f = diag_frame({});
    f.joints[0] = {3, 1, 0xFF, 0, 0, 0, 0, 0, 0xFFFF};
    return f;
  };
  (void)run.wake(silent(), 10ms);
  (void)run.wake(silent(), 20ms);
  auto third = run.wake(silent(), 30ms);
  EXPECT_EQ(find(third.full->report, 3)->level, Level::Stale);
  EXPECT_FALSE(find(third.full->report, 3)->sampled_at_us);
  auto back = run.wake(diag_frame({}), 40ms);
  EXPECT_EQ(find(back.full->report, 3)->level, Level::Ok);
}

TEST(DiagnosticsMonitor, UserViewFollowsTheAudienceLimit) {
  // Component 5 (a fingertip) is internal; 0x2101 is a red test code on joint 3.
  auto frame = diag_frame({{3, 0x2101, true}, {5, 0x2002, true}});
  struct Case {
    std::uint8_t limit;
    bool internal_shown, test_shown, bpo_values;
  };
  for (const Case c : {Case{0, false, false, false}, Case{1, true, false, true}, Case{2, true, true, true}}) {
    SCOPED_TRACE(int(c.limit));
    MonitorRun run(DiagnosticsSource::Full, c.limit);
    auto out = run.wake(frame, 10ms);
    // The full report keeps everything.
    ASSERT_NE(find(out.full->report, 5), nullptr);
    EXPECT_EQ(find(out.full->report, 3)->level, Level::Error);
    EXPECT_EQ(find(out.full->report, 0)->values.size(), 6u);
    EXPECT_EQ(find(out.user, 5) != nullptr, c.internal_shown);
    const auto* j = find(out.user, 3);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(!j->codes.empty(), c.test_shown);
    EXPECT_EQ(j->level, c.test_shown ? Level::Error : Level::Ok);
    EXPECT_EQ(find(out.user, 0)->values.size() == 6u, c.bpo_values);
    EXPECT_EQ(out.user.level, c.internal_shown || c.test_shown ? Level::Error : Level::Ok);
  }
  EXPECT_EQ(audience_limit_for(std::nullopt), 0);
  EXPECT_EQ(audience_limit_for(0), 0);
  EXPECT_EQ(audience_limit_for(1), 2);
  EXPECT_EQ(audience_limit_for(2), 1);
  EXPECT_EQ(audience_limit_for(9), 0);
}

TEST(DiagnosticsMonitor, EscalatedYellowCodeIsAnErrorWithTheSupportAction) {
  EscalationState esc;
  esc.escalated.insert({3, 0x0002});
  DiagnosticsMonitor mon("H2", DiagnosticsSource::Full, 2, esc, {}, Clock::time_point{});
  WakeInput in;
  in.frame = diag_frame({{3, 0x0002, true}});
  in.frame_at = in.now = Clock::time_point{} + 1s;
  const auto out = mon.wake(in);
  const auto* j = find(out.full->report, 3);
  ASSERT_EQ(j->codes.size(), 1u);
  EXPECT_TRUE(j->codes[0].escalated);
  EXPECT_EQ(j->codes[0].grade, 3);
  EXPECT_EQ(j->level, Level::Error);
  EXPECT_EQ(j->action, "Export a support package and contact after-sales support");
}

TEST(DiagnosticsFrameConversion, RoundTripsThroughPostcard) {
  MonitorRun run;
  auto out = run.wake(diag_frame({{3, 0x2002, true}}), 10ms);
  const DiagnosticsFrame f = to_diagnostics_frame(out.full->report);
  auto bytes = tovi_core::codec::to_postcard(f);
  auto back = tovi_core::codec::from_postcard<DiagnosticsFrame>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serial_number, "H2-TEST");
  EXPECT_EQ(back->level, "error");
  EXPECT_EQ(back->header.seq, 0u);
  EXPECT_EQ(back->components.size(), out.full->report.components.size());
  const auto& host = back->components.back();
  EXPECT_EQ(host.id, kHostComponent);
  EXPECT_EQ(host.state, "online");
  bool nan_seen = false;
  for (const auto& v : host.values) {
    if (!v.valid) nan_seen = nan_seen || std::isnan(v.value);
  }
  EXPECT_TRUE(nan_seen);  // an absent value is NaN and not valid
}

}  // namespace
