// The second-generation hand's realtime handler: "realtime_stream" frames split into
// "joint_states" and "joint_diagnostics", and the joint fault log kept while diagnostics are
// delivered. The handler runs on real broadcast channels; the last test drives it through the
// hub of a connected simulated hand.
#include <gtest/gtest.h>

#include "hand2_fixture.hpp"
#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/schemas/generated/joint_diagnostics_frame.hpp"
#include "tovi_core/schemas/generated/joint_state_frame.hpp"
#include "tovi_core/schemas/generated/realtime_stream_frame.hpp"
#include "tovi_sdk/subscription/subscription.hpp"
#include "tovi_sdk/background_task/background_task.hpp"
#include "tovi_sdk/devices/tovi_hand_2/realtime.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sim/log_capture.hpp"

namespace mgr_test {
namespace {

namespace h2 = tovi_sdk::devices::tovi_hand_2;
namespace sh = tovi_sdk::subscription_hub;
namespace gen = tovi_core::schemas::generated;
namespace pc = tovi_core::codec;
using RealtimeStreamFrame = gen::realtime_stream_frame::RealtimeStreamFrame;
using JointStateFrame = gen::joint_state_frame::JointStateFrame;
using JointDiagnosticsFrame = gen::joint_diagnostics_frame::JointDiagnosticsFrame;

// Builds an encoded stream frame from pairs of node id and error code; the other fields are fixed.
// Positions are 0.25 times the node id, so node 8 reports 2.0, which tells joints apart and is
// exact in a float.
std::vector<std::uint8_t> frame(const std::vector<std::pair<std::uint8_t, std::uint16_t>>& entries, std::uint32_t seq = 1) {
  RealtimeStreamFrame f;
  f.header.seq = seq;
  f.num_joints = static_cast<std::uint8_t>(entries.size());
  for (const auto& [nid, code] : entries) {
    gen::realtime_stream_entry::RealtimeStreamEntry e{};
    e.nid = nid;
    e.status_word = 0x37;
    e.pos_rad_jnt_fb = 0.25F * nid;
    e.vel_rad_s_jnt_fb = -1.5F;
    e.effort = 0.75F;
    e.current = 2.0F;
    e.vbus_v_fb = 24.0F;
    e.mcu_temp_c_fb = 41.0F;
    e.error_code_current = code;
    f.joints.push_back(e);
  }
  return pc::to_postcard(f);
}

// The test's end of one fan-out output. It has to stay in scope for as long as frames should be
// delivered, because an output whose receiver is gone counts as absent. That is why tests hold a
// diag variable they never read.
struct Output {
  sh::SampleReceiver rx;
  sh::ClosedFlag closed = sh::new_closed_flag();
};
// The flag is shared between the map entry and the returned Output, so storing true through one is
// seen by the other. Adding a name a second time replaces the earlier entry, which is how a new
// subscriber is imitated below.
Output add_output(sh::FanoutMap& map, const std::string& name) {
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(64);
  Output o{std::move(rx)};
  map.insert_or_assign(name, sh::FanoutChild{std::move(tx), o.closed});
  return o;
}

std::vector<std::string> fault_lines(const tovi_sim::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines()) {
    // Matches the log target with its surrounding space and colon, so warnings from the handler's
    // own target are not counted as fault lines.
    if (l.find(" tovi_sdk::fault_log: ") != std::string::npos) out.push_back(l);
  }
  return out;
}

// The full line for raising a code the catalogue does not know. The code is passed as text in the
// logged form, 0x and four uppercase hex digits.
std::string unknown_raise(const std::string& label, const std::string& joint, const char* code) {
  return "ERROR tovi_sdk::fault_log: " + label + " " + joint + " error=" + code +
         "(Unknown) desc=Unknown device fault code cause=Cause information is unavailable resolution=Check the device "
         "error-code reference or contact technical support with this code clear_policy=Unknown";
}

TEST(Hand2FaultLog, RaiseChangeAndRecoveryOfOneJoint) {
  // The expected lines use the texts for unknown codes. These checks stop the test with a clear
  // cause if either code is ever added to the catalogue.
  ASSERT_EQ(tovi_core::catalogue::lookup_hand_error_code(0x0A01), nullptr);
  ASSERT_EQ(tovi_core::catalogue::lookup_hand_error_code(0x0B02), nullptr);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  h2::RealtimeHandler h("L", "SN-none");
  sh::FanoutMap outs;
  auto diag = add_output(outs, "joint_diagnostics");
  // Node 1 goes through five frames: 0 logs nothing, 0x0A01 is raised, its repeat is silent,
  // 0x0B02 is raised without a recovery of the old code, and the final 0 logs recovery of 0x0B02.
  // Node 5 carries a fault throughout but is not a joint, so it adds no line.
  for (std::uint16_t c : {0, 0x0A01, 0x0A01, 0x0B02, 0}) h2::process_realtime_frame(h, frame({{1, c}, {5, 0x0A01}}), outs);
  EXPECT_EQ(fault_lines(logs), (std::vector<std::string>{
                                   unknown_raise("L", "thumb_S1", "0x0A01"),
                                   unknown_raise("L", "thumb_S1", "0x0B02"),
                                   "INFO tovi_sdk::fault_log: L thumb_S1 recovered error=0x0B02(Unknown)",
                               }));
}

TEST(Hand2FaultLog, CataloguedCodesCarryTheirTextsAtTheirLevel) {
  const tovi_core::catalogue::ErrorCatalogueEntry* warning = nullptr;
  const tovi_core::catalogue::ErrorCatalogueEntry* stop = nullptr;
  // Takes the first entry of each kind from the catalogue itself, so the test does not depend on
  // particular codes staying in it.
  for (const auto& e : tovi_core::catalogue::hand_error_catalogue()) {
    if (!warning && e.level == "Warning") warning = &e;
    if (!stop && e.level != "Warning") stop = &e;
  }
  ASSERT_TRUE(warning && stop);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  h2::RealtimeHandler h("R", "SN-none");
  sh::FanoutMap outs;
  auto diag = add_output(outs, "joint_diagnostics");
  // Node ids advance by five per finger with four joints in use, so joint 7 is node 1 * 5 + 3 + 1
  // = 9 and joint 19 is node 24. The frame lists 24 first, yet index_S4 is expected first, because
  // lines come out in joint order.
  h2::process_realtime_frame(h, frame({{24, warning->code}, {9, stop->code}}), outs);
  // Node 24 is missing from this frame, and a missing joint is not a recovered one: only index_S4
  // gets a recovery line, at INFO whatever level it was raised at.
  h2::process_realtime_frame(h, frame({{9, 0}}), outs);
  const auto line = [](const char* lvl, const std::string& joint, const tovi_core::catalogue::ErrorCatalogueEntry& e) {
    return std::string(lvl) + " tovi_sdk::fault_log: R " + joint + " error=0x" + fmt::format("{:04X}", e.code) + "(" +
           std::string(e.name) + ") desc=" + std::string(e.title) + " cause=" + std::string(e.description) +
           " resolution=" + std::string(e.action) + " clear_policy=" + std::string(e.clear_policy);
  };
  EXPECT_EQ(fault_lines(logs), (std::vector<std::string>{
                                   line("ERROR", "index_S4", *stop),
                                   line("WARN", "pinky_S4", *warning),
                                   "INFO tovi_sdk::fault_log: R index_S4 recovered error=0x" +
                                       fmt::format("{:04X}({})", stop->code, stop->name),
                               }));
}

TEST(Hand2FaultLog, NeedsADeliveredDiagnosticsFrame) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  h2::RealtimeHandler h("L", "SN-none");
  sh::FanoutMap outs;
  auto states = add_output(outs, "joint_states");
  // With joint_states as the only output, the fault must not be logged, although the frame is
  // still decoded and its states are delivered.
  h2::process_realtime_frame(h, frame({{8, 0x1234}}), outs);
  EXPECT_TRUE(fault_lines(logs).empty());
  auto s = states.rx.try_recv();
  ASSERT_TRUE(s.ok());
  auto js = pc::from_postcard<JointStateFrame>(**s);
  ASSERT_TRUE(js);
  ASSERT_EQ(js->joints.size(), 1u);
  EXPECT_EQ(js->joints[0].nid, 8);
  EXPECT_EQ(js->joints[0].position, 2.0F);
  EXPECT_EQ(js->joints[0].velocity, -1.5F);
  EXPECT_EQ(js->joints[0].effort, 0.75F);

  // A diagnostics output without receivers, or one already closed, counts as absent.
  {
    auto gone = add_output(outs, "joint_diagnostics");
    // Dropping the receiver leaves the sender in the map, so the handler has to look at the
    // receivers and not just for the entry.
    gone.rx = {};
  }
  h2::process_realtime_frame(h, frame({{8, 0x1234}}), outs);
  EXPECT_TRUE(fault_lines(logs).empty());
  // This output has a live receiver, so the closed flag alone must keep the fault out of the log.
  auto closed = add_output(outs, "joint_diagnostics");
  closed.closed->store(true);
  h2::process_realtime_frame(h, frame({{8, 0x1234}}), outs);
  EXPECT_TRUE(fault_lines(logs).empty());
}

TEST(Hand2FaultLog, NewDiagnosticsSubscribersStartFromCleanSlots) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  h2::RealtimeHandler h("L", "SN-none");
  sh::FanoutMap outs;
  auto first = add_output(outs, "joint_diagnostics");
  h2::process_realtime_frame(h, frame({{9, 0x1234}}), outs);
  // The same code again on the same output is not news, so the count stays at one.
  h2::process_realtime_frame(h, frame({{9, 0x1234}}), outs);
  EXPECT_EQ(fault_lines(logs).size(), 1u);
  // Replacing the output makes the remembered codes start over. The unchanged fault is logged a
  // second time, so that a new subscriber's log shows faults that were already present.
  auto second = add_output(outs, "joint_diagnostics");
  h2::process_realtime_frame(h, frame({{9, 0x1234}}), outs);
  EXPECT_EQ(fault_lines(logs), (std::vector<std::string>{unknown_raise("L", "index_S4", "0x1234"),
                                                         unknown_raise("L", "index_S4", "0x1234")}));
}

TEST(Hand2FaultLog, UndecodableFramesAreOneWarningEach) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  h2::RealtimeHandler h("L", "SN-none");
  sh::FanoutMap outs;
  auto diag = add_output(outs, "joint_diagnostics");
  auto bytes = frame({{1, 0x1234}});
  // Cuts off the last byte so that decoding runs out of data inside the only joint entry. The
  // empty frame below fails as well, and neither may deliver a partial sample or touch the fault
  // log.
  bytes.resize(bytes.size() - 1);
  h2::process_realtime_frame(h, bytes, outs);
  h2::process_realtime_frame(h, {}, outs);
  EXPECT_EQ(logs.count_containing("WARN tovi_sdk::devices::tovi_hand_2::handlers: realtime_stream: deserialize "
                                  "RealtimeStreamFrame failed: "),
            2u);
  EXPECT_FALSE(diag.rx.try_recv().ok());
  EXPECT_TRUE(fault_lines(logs).empty());
}

TEST(Hand2FaultLog, LabelsFollowFingerAndJoint) {
  // The label is the finger at index / 4 and the joint at index % 4 + 1, so 7 gives index_S4. The
  // fault log joins the two with an underscore where the other messages use a slash.
  EXPECT_EQ(h2::fault_log_joint_label(0), "thumb_S1");
  EXPECT_EQ(h2::fault_log_joint_label(7), "index_S4");
  EXPECT_EQ(h2::fault_log_joint_label(19), "pinky_S4");
}

// Polls every 2 ms until a sample arrives or the limit passes. A sample that does not decode ends
// the wait at once, so an empty result can mean either a timeout or a bad frame.
template <class T>
std::optional<T> next_frame(sh::SampleReceiver& rx, std::chrono::milliseconds limit = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = rx.try_recv();
    if (r.ok()) {
      if (auto v = pc::from_postcard<T>(**r)) return std::move(v).value();
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

using Hand2Realtime = Hand2Fixture;

TEST_F(Hand2Realtime, ConnectedHandDeliversDiagnosticsAndLogsFaults) {
  tovi_sim::Hand2Sim hand(fresh());
  hand.knobs([](auto& k) {
    k.offline_joints = {3};
    k.offline_fingertips = {1};
  });
  auto dev = connect_hand(hand);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  auto sub = dev.subscribe_untyped("joint_diagnostics");
  ASSERT_TRUE(sub) << sub.error().to_string();
  // The hand must have been asked for the stream before a frame is emitted, or the frame would
  // have nobody to go to.
  ASSERT_TRUE(hand.wait_streamed("realtime_stream", 2s));
  // The hand takes the joint index, while the delivered frame carries the node id, so index 7
  // comes back as nid 9. Joint 3 is offline, but the frame still has 20 entries.
  hand.emit_realtime({{7, 0x1234}}, 5);
  auto f = next_frame<JointDiagnosticsFrame>(sub->receiver);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.seq, 5u);
  ASSERT_EQ(f->joints.size(), 20u);
  EXPECT_EQ(f->joints[7].nid, 9);
  EXPECT_EQ(f->joints[7].error_code_current, 0x1234);
  EXPECT_EQ(f->joints[7].status_word, 0x37u);
  EXPECT_EQ(f->joints[7].vbus_v_fb, 24.0F);

  // Once the device's "comm_diag/hand" poll has answered, its per-node figures and the summary
  // ride along: joint 3 (nid 4) and the index fingertip are offline on this hand.
  ASSERT_TRUE(eventually([&] {
    auto st = tovi_sdk::background_task::find_comm_diag_state(dev.serial_number());
    return st && st->snapshot().last.has_value();
  }, 5s));
  // The figures are merged while a frame is being handled, so a second frame is needed after the
  // poll has answered; the first was delivered without waiting for them.
  hand.emit_realtime({{7, 0x1234}}, 6);
  auto g = next_frame<JointDiagnosticsFrame>(sub->receiver);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->joints[7].comm_response_rate_pct, 100);
  EXPECT_EQ(g->joints[7].comm_timeout_total, 0u);
  EXPECT_EQ(g->joints[3].comm_response_rate_pct, 0);
  EXPECT_EQ(g->joints[3].comm_timeout_total, 100u);
  // Bit i stands for fingertip i, so with the index fingertip, number 1, offline, bit 1 is the one
  // that is clear.
  EXPECT_EQ(g->comm.tactile_online_mask, 0b11101);
  EXPECT_EQ(g->comm.tactile_response_rate_pct[1], 0);
  EXPECT_EQ(g->comm.tactile_response_rate_pct[2], 100);
  EXPECT_LT(g->comm.age_ms, 0xFFFF);
  EXPECT_GE(g->comm.rpc_total, 1u);
  // The frame can reach the subscriber before its fault line is in the log, so the line is waited
  // for. Both frames carried the same code, which is why exactly one line is expected.
  EXPECT_TRUE(eventually([&] { return !fault_lines(logs).empty(); }));
  EXPECT_EQ(fault_lines(logs), (std::vector<std::string>{unknown_raise(dev.name(), "index_S4", "0x1234")}));
  sub->guard->close();  // the hub entry given back once
}

}  // namespace
}  // namespace mgr_test
