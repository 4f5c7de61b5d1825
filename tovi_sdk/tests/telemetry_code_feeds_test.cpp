// The error-code telemetry feeds and their per-device registries: which codes are reported,
// once per activation, the soft-limit report, the MTBD edge without a code, and the generation
// check that keeps an earlier connection's task away from a newer entry; and that the error-code
// logs hand their frames to these feeds.
#include <gtest/gtest.h>

#include <atomic>

#include "tovi_sdk/error_codes/streams.hpp"
#include "tovi_sdk/telemetry/code_feeds.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

using namespace tovi_sdk::telemetry;
using tovi_core::schemas::generated::hms_error_code::HmsErrorCode;

std::string unique(const std::string& base) {
  static std::atomic<int> n{0};
  return base + std::to_string(n++);
}

HmsCodesFrame frame(std::vector<HmsErrorCode> codes, bool rising = false) {
  HmsCodesFrame f;
  f.power_on_s = 100;
  f.power_on_total_s = 6000;
  f.fault_free_sec = 42;
  f.fault_rising = rising;
  f.codes = std::move(codes);
  return f;
}

TEST(CodeFeeds, ReportFilter) {
  struct Case {
    std::uint8_t family;
    std::uint16_t code;
    bool reported;
  };
  for (const Case c : {Case{0x01, 0x0002, false},   // Warning
                       Case{0x01, 0x2001, false},   // test-only
                       Case{0x01, 0x2002, true},    // ImmediateStop
                       Case{0x01, 0x7777, true},    // not catalogued
                       Case{0x11, 0x0003, false}, Case{0x11, 0x7777, true}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(should_report_code(c.family, c.code), c.reported);
  }
}

TEST(CodeFeeds, NewCodesOncePerActivationAndHiddenOnesKept) {
  const std::string sn = unique("H2F");
  auto trigger = register_code_feeds(sn, 0x01, 5, {false, true});
  ASSERT_TRUE(trigger);
  auto r = report_new_codes(sn, 5, frame({{3, 0x0002}, {3, 0x2001}, {4, 0x7777}, {5, 0x2002}}), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_codes, (std::vector<std::string>{"01-04-7777", "01-05-2002"}));
  EXPECT_EQ(r->active_min, 100u);
  EXPECT_FALSE(report_new_codes(sn, 5, frame({{4, 0x7777}, {5, 0x2002}}), true));  // same codes
  EXPECT_FALSE(report_new_codes(sn, 5, frame({{5, 0x2002}}), true));
  r = report_new_codes(sn, 5, frame({{4, 0x7777}, {5, 0x2002}}), true);  // back after going
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_codes, (std::vector<std::string>{"01-04-7777"}));
  // A cut 64-code list ending in (3, 0x0210) keeps a reported (9, 0x0104) in the reported set.
  EXPECT_TRUE(report_new_codes(sn, 5, frame({{9, 0x1104}}), true));
  std::vector<HmsErrorCode> cut;
  for (std::uint16_t i = 0; i < 63; ++i) cut.push_back({10, static_cast<std::uint16_t>(0x3000 + i)});
  cut.push_back({3, 0x0210});
  (void)report_new_codes(sn, 5, frame(cut), true);
  auto hidden = cut;
  hidden.push_back({9, 0x0104});
  (void)report_new_codes(sn, 5, frame({{9, 0x0104}}), true);
  (void)report_new_codes(sn, 5, frame(cut), true);
  auto again = report_new_codes(sn, 5, frame(hidden), true);
  EXPECT_FALSE(again) << (again ? again->error_codes.front() : "");
  // Another generation, or none: the entry is left alone.
  EXPECT_FALSE(report_new_codes(sn, 4, frame({{6, 0x2003}}), true));
  EXPECT_FALSE(report_new_codes(sn, std::nullopt, frame({{6, 0x2003}}), true));
  EXPECT_TRUE(report_new_codes(sn, 5, frame({{6, 0x2003}}), true));
  // An older registration never replaces a newer entry.
  EXPECT_FALSE(register_code_feeds(sn, 0x01, 3, {false, true}));
  EXPECT_EQ(code_report_registry().get(sn)->generation, 5u);
}

TEST(CodeFeeds, MtbfAndSoftLimitFromFrames) {
  const std::string sn = unique("H2M");
  (void)register_code_feeds(sn, 0x01, 9, {});
  auto f = frame({{3, 0x0002}, {4, 0x2002}}, true);
  auto out = report_frame_to_telemetry(sn, 9, f);
  ASSERT_TRUE(out.mtbf);
  EXPECT_EQ(out.mtbf->error_codes, (std::vector<std::string>{"01-04-2002"}));
  EXPECT_EQ(out.mtbf->healthy_sec, 42u);
  EXPECT_EQ(out.mtbf->active_min, 100u);
  EXPECT_EQ(mtbf_registry().get(sn)->first_power_on_s, 100u);
  f.power_on_s = 200;
  f.fault_rising = false;
  EXPECT_FALSE(report_frame_to_telemetry(sn, 9, f).mtbf);
  EXPECT_EQ(mtbf_registry().get(sn)->first_power_on_s, 100u);  // only the first frame sets it
  EXPECT_EQ(mtbf_registry().get(sn)->power_on_s, 200u);
  EXPECT_EQ(mtbf_registry().get(sn)->state, 1);
  (void)soft_limit_registry().with(sn, 9, [](SoftLimitEntry& e) {
    e.pending = {{1.5f, 0.25f, 40, 3}, {2.5f, 0.5f, 12, 7}, {3.5f, 0.75f, 30, 3}};
  });
  out = report_frame_to_telemetry(sn, 9, frame({}));
  ASSERT_TRUE(out.soft_limit);
  EXPECT_EQ(out.soft_limit->trigger, "softlimit");
  EXPECT_EQ(out.soft_limit->count, 3u);
  EXPECT_EQ(out.soft_limit->active_min, 12u);
  EXPECT_EQ(out.soft_limit->error_codes, (std::vector<std::string>{"01-03-0017", "01-07-0017", "01-03-0017"}));
  EXPECT_EQ(out.soft_limit->iq_a, (std::vector<float>{1.5f, 2.5f, 3.5f}));
  EXPECT_FALSE(report_frame_to_telemetry(sn, 9, frame({})).soft_limit);  // taken
  EXPECT_EQ(mtbf_registry().get(sn)->state, 0);
  EXPECT_FALSE(build_joint_soft_limit_report(0x02, std::vector<SoftLimitSample>{{1, 1, 1, 1}}));
}

// The glove's and the hand's error-code logs feed every frame to the registries, through the feeds
// the telemetry hands them once a device's feeds are registered: the frame's codes are active in
// the MTBF entry and are no longer new to the code report.
TEST(CodeFeeds, TheErrorCodeLogsFeedEveryFrame) {
  for (const bool hand : {false, true}) {
    SCOPED_TRACE(hand ? "hand" : "glove");
    const std::string sn = unique("LOG");
    (void)register_code_feeds(sn, 0x01, 7, {});
    const auto f = frame({{5, 0x2002}}, true);
    if (hand) {
      tovi_sdk::error_codes::HandCodeLog log(sn, 7);
      log.on_frame(f);
    } else {
      tovi_sdk::error_codes::GloveCodeLog log(sn, 7, nullptr);
      (void)log.on_frame(f);
    }
    EXPECT_EQ(mtbf_registry().get(sn)->state, 1);
    EXPECT_EQ(mtbf_registry().get(sn)->power_on_s, 100u);
    EXPECT_FALSE(report_new_codes(sn, 7, f, hand));
    // A log of an earlier connection feeds nothing into the newer entry.
    tovi_sdk::error_codes::HandCodeLog old(sn, 6);
    old.on_frame(frame({{6, 0x2003}}));
    EXPECT_TRUE(report_new_codes(sn, 7, frame({{6, 0x2003}}), hand));
  }
}

TEST(CodeFeeds, MtbdEdges) {
  const std::string sn = unique("H2D");
  (void)register_code_feeds(sn, 0x01, 2, {true, false});
  MtbdPeriodFrame p;
  p.power_on_s = 33;
  p.power_on_total_s = 600;
  p.active = true;
  p.rising = true;
  p.free_sec = 77;
  p.rise_component_id = 4;
  p.rise_code = 0x2002;
  auto r = report_mtbd_period(sn, 2, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_codes, (std::vector<std::string>{"01-04-2002"}));
  EXPECT_EQ(r->healthy_sec, 77u);
  EXPECT_EQ(r->active_min, 10u);
  struct Case {
    std::uint16_t code;
    const char* text;
  };
  for (const Case c : {Case{0x0000, "(0x0000)"}, Case{0x2001, "(0x2001)"}, Case{0x7701, "(0x7701)"}}) {
    tovi_sim::LogCapture logs;
    p.rise_code = c.code;
    EXPECT_FALSE(report_mtbd_period(sn, 2, p));
    EXPECT_TRUE(logs.contains(sn + " MTBD rising edge at power_on_s=33 carries no reportable code " + c.text +
                              ", no sample"));
  }
  p.rise_code = 0x7702;  // uncatalogued, low byte not 1
  EXPECT_TRUE(report_mtbd_period(sn, 2, p));
  EXPECT_FALSE(report_mtbd_period(sn, 1, p));
  EXPECT_EQ(mtbd_registry().get(sn)->state, 1);
}

}  // namespace
