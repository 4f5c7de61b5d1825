/*
 * Checks the schema helper functions against fixed inputs: the identity pose, the texts for
 * control mode bytes, and the joint diagnostics frame derived from a realtime frame. The
 * derivation test combines joints, a time-stamped set of per-node readings and link counters, then
 * varies the sample's age or leaves the sample out. It passes the current time in as an argument,
 * so the expected ages are exact.
 */
#include <gtest/gtest.h>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/all.hpp"
#include "tovi_core/schemas/helpers.hpp"

namespace gen = tovi_core::schemas::generated;
namespace jd = tovi_core::schemas::joint_diagnostics;
namespace cm = tovi_core::schemas::control_mode;
using namespace std::chrono_literals;

TEST(Pose, Identity) {
  gen::Pose p = gen::pose::pose_identity();
  EXPECT_EQ(p.position, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(p.orientation.w, 1.0f);
  EXPECT_EQ(p.orientation.x, 0.0f);
  // A default-constructed pose must equal the identity, so its default orientation has w at 1, not
  // all zeros.
  EXPECT_EQ(p, gen::Pose{});
}

TEST(ControlMode, Texts) {
  struct Case {
    std::uint8_t mode;
    const char* log;
    const char* timeline;
    const char* unit;
  } cases[] = {
      {0, "off", "Off", nullptr},        {1, "mit", "MIT", "A"},          {2, "position", "Position", "N*m"},
      {3, "velocity", nullptr, nullptr}, {4, "current", nullptr, nullptr}, {5, "mit_v2", "MIT_V2", "N*m"},
      {6, nullptr, nullptr, nullptr},    {254, nullptr, nullptr, nullptr}, {255, "offline or unknown", nullptr, nullptr},
  };
  // A null expectation means the helper must return no value at all; an empty string would not
  // match.
  auto same = [](std::optional<std::string_view> got, const char* want) {
    return want ? got == std::string_view(want) : !got.has_value();
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(cm::log_text(c.mode), c.log)) << int(c.mode);
    EXPECT_TRUE(same(cm::timeline_text(c.mode), c.timeline)) << int(c.mode);
    EXPECT_TRUE(same(cm::effort_unit(c.mode), c.unit)) << int(c.mode);
  }
}

namespace {
// Each reading encodes its own position, so a mixed-up index shows in the value: finger 3, slot 4
// gives 34 percent and 304 timeouts.
gen::HandCommunicationDiagnostics diagnostics() {
  gen::HandCommunicationDiagnostics d;
  for (std::uint32_t f = 0; f < 5; ++f) {
    for (std::uint32_t s = 0; s < 5; ++s) {
      auto& n = d.fingers[f].nodes[s];
      n.response_rate_pct = static_cast<std::uint8_t>(10 * f + s);
      n.timeout_total = 100 * f + s;
      n.online = 1;
    }
  }
  d.fingers[2].nodes[4].online = 2;  // not exactly 1: its bit stays clear
  return d;
}
}  // namespace

TEST(JointDiagnostics, DeriveFrame) {
  gen::RealtimeStreamFrame rt{.header = {.seq = 9, .timestamp_us = 77, .frame_id = "r_wrist"}, .num_joints = 20};
  // Ids 7 and 25 map to nodes, while 0 and 26 fall just outside the 1 to 25 range and must get
  // zeros.
  for (std::uint8_t nid : {7, 25, 0, 26}) rt.joints.push_back({.nid = nid, .status_word = 3, .current = 1.5f, .error_code_current = 4});
  auto d = diagnostics();
  auto now = std::chrono::steady_clock::time_point{} + 100s;
  // Both totals overflow their output fields and must saturate: wrapping would give 5 and 4464.
  jd::CommCounters counters{.e2e_received = (std::uint64_t{1} << 32) + 5, .e2e_duplicates = 70000, .e2e_window_loss_x100 = 12};
  auto f = jd::derive_frame(rt, {&d, now - 70s}, counters, now);

  EXPECT_EQ(f.header, rt.header);
  // The count follows the four joints present, not the 20 the input claims.
  EXPECT_EQ(f.num_joints, 4);
  ASSERT_EQ(f.joints.size(), 4u);
  // (7 - 1) / 5 = 1 and (7 - 1) % 5 = 1, hence 10 * 1 + 1 = 11.
  EXPECT_EQ(f.joints[0].comm_response_rate_pct, 11);  // nid 7: finger 1, slot 1
  EXPECT_EQ(f.joints[0].comm_timeout_total, 101u);
  EXPECT_EQ(f.joints[1].comm_response_rate_pct, 44);  // nid 25: finger 4, slot 4
  EXPECT_EQ(f.joints[2].comm_response_rate_pct, 0);   // nid 0
  EXPECT_EQ(f.joints[3].comm_timeout_total, 0u);      // nid 26
  EXPECT_EQ(f.joints[0].current, 1.5f);
  EXPECT_EQ(f.joints[0].error_code_current, 4);
  // 70 s is 70000 ms, capped at 65534 because 65535 marks an age that is unknown.
  EXPECT_EQ(f.comm.age_ms, 65534);
  // Bit f stands for slot 4 of finger f.
  EXPECT_EQ(f.comm.tactile_online_mask, 0b11011);
  EXPECT_EQ(f.comm.tactile_response_rate_pct[3], 34);
  EXPECT_EQ(f.comm.e2e_received, 4294967295u);
  EXPECT_EQ(f.comm.e2e_duplicates, 65535);
  EXPECT_EQ(f.comm.rpc_total, 0u);
  EXPECT_EQ(f.comm.e2e_window_loss_x100, 12);

  auto recent = jd::derive_frame(rt, {&d, now - 1500ms}, {}, now);
  EXPECT_EQ(recent.comm.age_ms, 1500);
  // A sample stamped later than now has no valid age, so it reads like a missing one.
  auto future = jd::derive_frame(rt, {&d, now + 1s}, {}, now);
  EXPECT_EQ(future.comm.age_ms, 65535);
  auto none = jd::derive_frame(rt, {}, {.rpc = jd::CommCounters::Rpc{.total = 5, .retries = 70000}}, now);
  EXPECT_EQ(none.comm.age_ms, 65535);
  EXPECT_EQ(none.comm.tactile_online_mask, 0);
  EXPECT_EQ(none.comm.tactile_timeout_total, (std::array<std::uint32_t, 5>{}));
  EXPECT_EQ(none.joints[0].comm_response_rate_pct, 0);
  EXPECT_EQ(none.comm.rpc_total, 5u);
  EXPECT_EQ(none.comm.rpc_retries, 65535);

  // The frame survives postcard.
  auto back = tovi_core::codec::from_postcard<gen::JointDiagnosticsFrame>(tovi_core::codec::to_postcard(f));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, f);
}
