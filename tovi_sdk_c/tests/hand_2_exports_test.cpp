// The second-generation hand's joint exports: the pure joint model, and the commands, fingertip
// calibration and joint command publisher against a simulated hand on 127.0.0.1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "c_sim_fixture.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_core/link/messages.hpp"

namespace {

using c_sim::last_error;
using tovi_sim::ExtraResource;
namespace msg = tovi_core::link::msg;

// One bit per access kind, so a resource that can be both read and written is declared as kGet |
// kSet.
constexpr std::uint8_t kGet = 0x01, kSet = 0x02, kPub = 0x08, kAction = 0x10;
constexpr std::uint16_t kNodeOffline = 21;  // the device's status code for a node not on the bus

TEST(Hand2JointModel, NodeIdsMapBothWaysAndNonJointsAreRefused) {
  // Four joints, then a gap: joint j sits on node 5 * (j / 4) + j % 4 + 1, so joint 7 is 5 + 3 + 1
  // = 9. The skipped ids 5, 10, 15, 20 and 25 are the fingertip nodes.
  const std::uint8_t want[20] = {1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, 16, 17, 18, 19, 21, 22, 23, 24};
  for (std::uint8_t i = 0; i < 20; ++i) {
    // back starts at a value that is no joint index, so a call that returned TOVI_OK without
    // writing would fail the comparison.
    std::uint8_t nid = 0, back = 0xEE;
    ASSERT_EQ(tovi_hand_2_joint_index_to_nid(i, &nid), TOVI_OK);
    EXPECT_EQ(nid, want[i]) << int(i);
    ASSERT_EQ(tovi_hand_2_nid_to_joint_index(nid, &back), TOVI_OK);
    EXPECT_EQ(back, i);
  }
  // One marker shared by all the refused calls below; the last check of the test then shows that
  // none of them wrote to its output.
  std::uint8_t out = 0xEE;
  EXPECT_EQ(tovi_hand_2_joint_index_to_nid(20, &out), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_joint_index_to_nid: joint_index 20 out of range (0..=19)");
  // The five fingertip ids, plus values below and above the joint range.
  for (std::uint8_t nid : {0, 5, 10, 15, 20, 25, 26, 255}) {
    EXPECT_EQ(tovi_hand_2_nid_to_joint_index(nid, &out), TOVI_ERR_INVALID_ARG) << int(nid);
    EXPECT_EQ(last_error(), "tovi_hand_2_nid_to_joint_index: nid " + std::to_string(nid) +
                                " is not a joint nid (1-4, 6-9, 11-14, 16-19, 21-24)");
  }
  EXPECT_EQ(out, 0xEE);
}

TEST(Hand2JointModel, LabelsAndFingerNamesFollowTheBufferRule) {
  char buf[16];
  std::size_t need = 0;
  const std::pair<std::uint8_t, const char*> labels[] = {{0, "thumb_S1"}, {7, "index_S4"}, {19, "pinky_S4"}};
  for (auto [i, label] : labels) {
    ASSERT_EQ(tovi_hand_2_joint_label(i, buf, sizeof buf, &need), TOVI_OK);
    EXPECT_STREQ(buf, label);
    // The reported size counts the terminating NUL: "thumb_S1" has 8 characters, so need is 9.
    EXPECT_EQ(need, std::strlen(label) + 1);
  }
  EXPECT_EQ(tovi_hand_2_joint_label(20, buf, sizeof buf, &need), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_joint_label: index 20 out of range (0..19)");

  need = 0;
  // Six bytes is the exact fit for "pinky" and its NUL, the smallest capacity that may succeed.
  ASSERT_EQ(tovi_hand_2_finger_name(4, buf, 6, &need), TOVI_OK);
  EXPECT_STREQ(buf, "pinky");
  EXPECT_EQ(need, 6u);
  std::memset(buf, 'x', sizeof buf);
  need = 0;
  // Five bytes would hold the letters but not the NUL. The call must fail as a whole: it still
  // reports the size, and the 'x' fill shows that no truncated text was written.
  EXPECT_EQ(tovi_hand_2_finger_name(4, buf, 5, &need), TOVI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error(), "tovi_hand_2_finger_name: buffer too small (need 6 bytes including NUL)");
  EXPECT_EQ(need, 6u);
  EXPECT_EQ(buf[0], 'x');
  need = 0;
  EXPECT_EQ(tovi_hand_2_finger_name(1, nullptr, 0, &need), TOVI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(need, 6u);  // "index" + NUL: the way to ask for the size
  EXPECT_EQ(tovi_hand_2_finger_name(5, buf, sizeof buf, &need), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_finger_name: index 5 out of range (0..4)");
}

// The cases agree with this layout: the low two bits give the first field, the second is 1 only
// when those bits are 2, and bits 4 to 6 give the last three, with bit 5 in the middle. 0x51 has
// low bits 1 and bits 4 and 6 set, hence {1, 0, 1, 0, 1}; 0x8C sets only bits 2, 3 and 7, which
// must have no effect.
TEST(Hand2JointModel, StatusBytesDecodeByBitPosition) {
  struct Case {
    std::uint8_t status;
    ToviJointStatus want;
  };
  const Case cases[] = {
      {0xFF, {3, 0, 1, 1, 1}}, {0x02, {2, 1, 0, 0, 0}}, {0x8C, {0, 0, 0, 0, 0}}, {0x51, {1, 0, 1, 0, 1}}};
  for (const auto& c : cases) {
    ToviJointStatus s;
    // Filled with a pattern no expected value contains, so the byte comparison catches a field the
    // decoder leaves unwritten.
    std::memset(&s, 0xEE, sizeof s);
    ASSERT_EQ(tovi_hand_2_decode_joint_status(c.status, &s), TOVI_OK);
    EXPECT_EQ(std::memcmp(&s, &c.want, sizeof s), 0) << int(c.status);
  }
}

// A hand as the device lays it out: the hand-level commands and the joint command topic on
// the root node, the joint resources on nodes "thumb/S1" .. "pinky/S4" (node ids 1-4, 6-9, ..),
// the fingertip actions on nodes "thumb" .. "pinky" (5, 10, ..). The SETs of `failing` (full
// paths) answer `status`.
struct Hand2Sim {
  // Builds the configuration in layers: root resources, the glove profile, then node types and
  // nodes for the hand. The finished configuration goes to the simulator, and the client connects
  // last. With the default status 2, a failing SET comes back to the caller as
  // TOVI_ERR_INVALID_DATA.
  explicit Hand2Sim(std::vector<std::string> failing = {}, std::uint16_t status = 2,
                    std::vector<ExtraResource> extra = {}) {
    namespace wire = tovi_client::message;
    tovi_sim::ManagerGloveOptions o;
    o.device_type = 2;
    for (const char* r : {"set_origin", "clear_origin", "clear_fault", "motor_enable", "motor_disable", "emergency_stop"}) {
      o.extra.push_back(ExtraResource{r, kSet, 0x0011, false, {}});
    }
    o.extra.push_back(ExtraResource{"joint_command", kPub, 0x013B, false, {}});
    // The extras have to be in the options before the profile is applied, because that call is
    // what carries them into cfg.
    for (auto& e : extra) o.extra.push_back(std::move(e));
    tovi_sim::SimConfig cfg;
    cfg.serial = c_sim::unique("H2C");
    // Must run before the code below, which appends to the first node type page and reads the
    // first node list page.
    tovi_sim::apply_manager_glove_profile(cfg, o);

    wire::WireNodeTypeInfo joint{1, {}}, tip{2, {}};
    // Ids run on across both types: 0x200 to 0x205 for the joint resources and 0x206 for the
    // fingertip action. Nodes of one type share these ids, so values and handlers are keyed by
    // node id and resource id together.
    std::uint16_t id = 0x200;
    for (const char* r : {"motor_disable", "motor_enable", "clear_fault", "od/aux/set_origin_ctrl",
                          "od/action_set_constant", "od/action_set_position_table"}) {
      joint.resources.push_back({id++, r, kSet, 0x0011, 2, false});
    }
    tip.resources.push_back({id++, "tactile/tactile_calibrate", kAction, 0x000B, 2, false});
    cfg.node_type_pages.front().node_types.push_back(joint);
    cfg.node_type_pages.front().node_types.push_back(tip);
    // Keeps the profile's own nodes and adds 25. The split further down puts 13 on the first page
    // and the rest on the second, which stays within 16 only while the profile brings at most 4
    // nodes (4 + 25 - 13 = 16).
    std::vector<wire::WireNodeInfo> nodes = cfg.node_list_pages.front().nodes;
    const char* fingers[] = {"thumb", "index", "middle", "ring", "pinky"};
    for (std::uint16_t f = 0; f < 5; ++f) {
      for (std::uint16_t k = 0; k < 5; ++k) {
        // The fifth slot of each finger is its tip: f = 3, k = 1 gives node 17, "ring/S2", and f =
        // 3, k = 4 gives node 20, "ring".
        const std::uint16_t nid = static_cast<std::uint16_t>(5 * f + k + 1);
        const bool is_tip = k == 4;
        const std::string path = is_tip ? fingers[f] : std::string(fingers[f]) + "/S" + std::to_string(k + 1);
        nodes.push_back(wire::WireNodeInfo{nid, static_cast<std::uint8_t>(is_tip ? 2 : 1), path});
        for (const auto& r : (is_tip ? tip : joint).resources) {
          cfg.resources[{nid, r.resource_id}] = {0};
          // The whole path must match exactly, such as "index/S2/od/action_set_position_table". A
          // misspelt entry in failing matches nothing and raises no error, so the SET would simply
          // succeed.
          if (std::find(failing.begin(), failing.end(), path + "/" + r.path) == failing.end()) continue;
          // status is captured by value because the handler runs long after the constructor's
          // parameters are gone.
          cfg.handlers[{nid, r.resource_id}] = [status](const tovi_sim::SimRequest&) -> std::optional<tovi_sim::SimReply> {
            return tovi_sim::SimReply{status, {}};
          };
        }
      }
    }
    // A node list page holds at most 16 nodes.
    cfg.node_list_pages = {wire::NodeListRespBody{0, 2, 0, {nodes.begin(), nodes.begin() + 13}},
                           wire::NodeListRespBody{0, 2, 1, {nodes.begin() + 13, nodes.end()}}};
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    const auto o2 = c_sim::quick_options();
    // A fatal gtest assertion can't be used in a constructor, so a failed connect is recorded as a
    // failure and the test body still runs.
    if (c_sim::connect_addr(sim->udp_address(), c_sim::unique("h2c"), &o2, &dev) != TOVI_OK) {
      ADD_FAILURE() << "connect: " << last_error();
    }
    // Drops whatever was requested while connecting, so a test sees only its own commands.
    clear();
  }
  ~Hand2Sim() {
    // The members are destroyed after this body, so the simulator is still there to talk to while
    // the client disconnects. The handle can't be used after the release, which is why that comes
    // second.
    tovi_dev_disconnect(dev);
    tovi_dev_release(dev);
  }
  // The commands the hand got: SETs and actions, in order, as "path" or "path=b0 b1 ..".
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    const auto all = sim->requests();
    for (std::size_t k = seen_; k < all.size(); ++k) {
      const auto& r = all[k];
      // Fingertip calibrations arrive as SET requests too, so this one test keeps both kinds and
      // drops reads and other traffic.
      if (r.msg_type != msg::SET_REQ) continue;
      std::string s = r.path;
      if (!r.bytes.empty()) {
        s += "=";
        for (std::size_t i = 0; i < r.bytes.size(); ++i) s += (i ? " " : "") + std::to_string(r.bytes[i]);
      }
      out.push_back(s);
    }
    return out;
  }

  // Later calls of commands() show only what the hand gets from now on.
  void clear() { seen_ = sim->requests().size(); }

  std::unique_ptr<tovi_sim::SimDevice> sim;
  ToviDevice* dev = nullptr;
  // Index into the simulator's request log where commands() starts; clear() moves it to the end
  // and the log itself is left alone.
  std::size_t seen_ = 0;
};

// Builds the 20-byte mask, one byte per joint index. The order of the arguments is lost, and an
// index must be below 20 since it isn't checked.
std::vector<std::uint8_t> mask_of(std::initializer_list<std::size_t> joints) {
  std::vector<std::uint8_t> m(20, 0);
  for (auto j : joints) m[j] = 0x80;  // any non-zero byte selects
  return m;
}

// The expected commands() output for these joints, in the order given. Joint 7 is finger 7 / 4 = 1
// and segment 7 % 4 + 1 = 4, so "index/S4/" comes before the resource. An empty value leaves out
// the "=", as commands() does for a request without bytes.
std::vector<std::string> per_joint(std::string_view resource, std::initializer_list<std::size_t> joints,
                                   std::string_view value = {}) {
  const char* fingers[] = {"thumb", "index", "middle", "ring", "pinky"};
  std::vector<std::string> out;
  for (auto j : joints) {
    out.push_back(std::string(fingers[j / 4]) + "/S" + std::to_string(j % 4 + 1) + "/" + std::string(resource) +
                  (value.empty() ? "" : "=" + std::string(value)));
  }
  return out;
}

TEST(Hand2Commands, NullMaskIsOneHandRequestAndAMaskSelectsJointsInOrder) {
  Hand2Sim hand;
  using Fn = ToviStatus (*)(const ToviDevice*, const uint8_t*);
  // The origin commands share one joint resource and differ only in the value, 1 to set and 2 to
  // clear, sent as four little-endian bytes. On the root node they are two separate resources
  // without a value.
  struct Case {
    Fn fn;
    const char* hand_level;
    std::string resource, value;
  };
  const Case cases[] = {
      {tovi_hand_2_set_origin, "set_origin", "od/aux/set_origin_ctrl", "1 0 0 0"},
      {tovi_hand_2_clear_origin, "clear_origin", "od/aux/set_origin_ctrl", "2 0 0 0"},
      {tovi_hand_2_clear_fault, "clear_fault", "clear_fault", ""},
      {tovi_hand_2_enable, "motor_enable", "motor_enable", ""},
      {tovi_hand_2_disable, "motor_disable", "motor_disable", ""},
  };
  // Listed out of order on purpose of the check below: requests must follow the joint index, 2, 7,
  // 19.
  const auto mask = mask_of({19, 2, 7});
  for (const auto& c : cases) {
    hand.clear();
    ASSERT_EQ(c.fn(hand.dev, nullptr), TOVI_OK) << c.hand_level << ": " << last_error();
    EXPECT_EQ(hand.commands(), std::vector<std::string>{c.hand_level});
    hand.clear();
    ASSERT_EQ(c.fn(hand.dev, mask.data()), TOVI_OK) << c.hand_level << ": " << last_error();
    EXPECT_EQ(hand.commands(), per_joint(c.resource, {2, 7, 19}, c.value)) << c.hand_level;
    hand.clear();
    // A mask that selects nothing is not the same as a null mask: it succeeds without sending
    // anything, where null addresses the whole hand.
    const auto none = mask_of({});
    ASSERT_EQ(c.fn(hand.dev, none.data()), TOVI_OK);
    EXPECT_TRUE(hand.commands().empty()) << c.hand_level;
  }
  hand.clear();
  ASSERT_EQ(tovi_hand_2_emergency_stop(hand.dev), TOVI_OK);
  EXPECT_EQ(hand.commands(), std::vector<std::string>{"emergency_stop"});
}

TEST(Hand2Commands, ConstantAndPositionTableCommandEveryJointWithoutAMask) {
  Hand2Sim hand({"index/S2/od/action_set_position_table"});
  // Both arguments are bad here, and the message names the mode, so the mode is checked before the
  // device. Mode 3, used next, is still accepted.
  EXPECT_EQ(tovi_hand_2_set_constant(nullptr, 4, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_set_constant: unknown feed-forward mode");
  EXPECT_TRUE(hand.commands().empty());

  // These two commands have no hand-level resource, so a null mask means twenty requests, one per
  // joint.
  ASSERT_EQ(tovi_hand_2_set_constant(hand.dev, 3, nullptr), TOVI_OK) << last_error();
  EXPECT_EQ(hand.commands(), per_joint("od/action_set_constant",
                                       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, "3 0 0 0"));

  hand.clear();
  // index/S2 is joint 4 + 1 = 5. Joints 0 to 5 are asked, the refusal of joint 5 ends the command,
  // and joints 6 to 19 get nothing.
  EXPECT_EQ(tovi_hand_2_set_position_table(hand.dev, 200, nullptr), TOVI_ERR_INVALID_DATA);
  EXPECT_EQ(hand.commands(), per_joint("od/action_set_position_table", {0, 1, 2, 3, 4, 5}, "200 0 0 0"));
}

TEST(Hand2Commands, AFailingJointStopsACommandButADisableTriesEverySelectedJoint) {
  Hand2Sim hand({"thumb/S2/motor_enable", "thumb/S2/motor_disable"});
  // thumb/S2 is joint 1, the second of the four selected, so there are joints both before and
  // after the failing one.
  const auto sel = mask_of({0, 1, 2, 9});
  EXPECT_EQ(tovi_hand_2_enable(hand.dev, sel.data()), TOVI_ERR_INVALID_DATA);
  // The refused request is in the log as well. Joints 2 and 9 are never asked, and joint 0 gets no
  // command to undo its enable.
  EXPECT_EQ(hand.commands(), per_joint("motor_enable", {0, 1}));

  hand.clear();
  // A disable must reach as many motors as it can, so it goes on past the failure and still
  // returns the error at the end.
  EXPECT_EQ(tovi_hand_2_disable(hand.dev, sel.data()), TOVI_ERR_INVALID_DATA);
  EXPECT_EQ(hand.commands(), per_joint("motor_disable", {0, 1, 2, 9}));
  // The wrapped device error keeps its own text, without the hand's "sdk error: " prefix.
  EXPECT_EQ(last_error().rfind("sdk error", 0), std::string::npos) << last_error();
}

TEST(Hand2Commands, FingertipCalibrationStopsAtAnOfflineFingertip) {
  // The thumb answers normally and the index fingertip reports status 21. The result is an error
  // that names the finger, and the middle, ring and pinky tips are not asked.
  Hand2Sim hand({"index/tactile/tactile_calibrate"}, kNodeOffline);
  EXPECT_EQ(tovi_hand_2_calibrate_fingertip(hand.dev), TOVI_ERR_NODE_OFFLINE);
  EXPECT_EQ(last_error(),
            "tactile node offline: index (node not on the bus; check that the fingertip module is connected)");
  EXPECT_EQ(hand.commands(), (std::vector<std::string>{"thumb/tactile/tactile_calibrate=1", "index/tactile/tactile_calibrate=1"}));
}

TEST(Hand2Commands, AGloveHandleFailsAtTheDevice) {
  c_sim::GloveSim glove;
  const auto o = c_sim::quick_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(c_sim::connect_addr(glove.address(), c_sim::unique("g"), &o, &dev), TOVI_OK) << last_error();
  // Nothing checks the device kind up front: the call fails because the glove has no
  // "motor_enable" path.
  EXPECT_EQ(tovi_hand_2_enable(dev, nullptr), TOVI_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(), "Path not found: motor_enable");
  EXPECT_EQ(tovi_hand_2_enable(nullptr, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_enable: NULL device");
  ToviJointCommandPublisher* pub = nullptr;
  EXPECT_EQ(tovi_hand_2_joint_command_publish(dev, &pub), TOVI_ERR_NOT_FOUND);
  // A failed open leaves the caller's pointer null, so there is no publisher to close.
  EXPECT_EQ(pub, nullptr);
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

// The seq of each joint command frame the hand got: the postcard frame is the seq's varint and
// 20 x 3 floats, at the end of the stream data.
std::vector<std::uint32_t> command_seqs(const tovi_sim::SimDevice& sim) {
  std::vector<std::uint32_t> out;
  for (const auto& f : sim.received()) {
    // 241 is one byte of seq plus 20 * 3 * 4 = 240 bytes of floats; shorter stream frames can't
    // hold a joint command.
    if (f.header.msg_type != msg::STREAM_DATA || f.payload.size() < 241) continue;
    // Reads a one-byte varint, which holds for seq values up to 127. For 128, encoded as 0x80
    // 0x01, it would return 1.
    out.push_back(f.payload[f.payload.size() - 241]);
  }
  return out;
}

TEST(Hand2Commands, JointCommandsAreNumberedPerPublisherAndNonFiniteOnesAreRefused) {
  Hand2Sim hand;
  ToviJointCommandPublisher* pub = nullptr;
  ASSERT_EQ(tovi_hand_2_joint_command_publish(hand.dev, &pub), TOVI_OK) << last_error();
  ToviJointCommand cmds[20] = {};
  for (int i = 0; i < 20; ++i) cmds[i] = {0.1f * i, 0.0f, 0.5f};
  ASSERT_EQ(tovi_joint_command_publisher_send(pub, cmds), TOVI_OK) << last_error();
  // One bad field in one joint is enough to refuse the whole frame, and the message points to that
  // joint and field.
  cmds[3].velocity = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(tovi_joint_command_publisher_send(pub, cmds), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "invalid parameter: joint_command joints[3].velocity must be finite (no NaN/Infinity), got NaN");
  cmds[3].velocity = 0.0f;
  cmds[19].effort = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(tovi_joint_command_publisher_send(pub, cmds), TOVI_ERR_INVALID_ARG);
  cmds[19].effort = 0.0f;
  // The two refused sends must not use up a number: this frame carries seq 1, straight after 0.
  ASSERT_EQ(tovi_joint_command_publisher_send(pub, cmds), TOVI_OK) << last_error();
  ToviJointCommandPublisher* second = nullptr;
  ASSERT_EQ(tovi_hand_2_joint_command_publish(hand.dev, &second), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_joint_command_publisher_send(second, cmds), TOVI_OK) << last_error();
  // Frames reach the simulator some time after the send returns, so the count is polled before the
  // order is compared.
  ASSERT_TRUE(tovi_testing::eventually([&] { return command_seqs(*hand.sim).size() == 3; }));
  // The last 0 comes from the second publisher, which counts from its own start even though the
  // first is still open.
  EXPECT_EQ(command_seqs(*hand.sim), (std::vector<std::uint32_t>{0, 1, 0}));
  tovi_joint_command_publisher_close(pub);
  tovi_joint_command_publisher_close(second);
  // Closing a null publisher must be harmless.
  tovi_joint_command_publisher_close(nullptr);
}

// A postcard text, written here byte by byte.
std::vector<std::uint8_t> text_value(const std::string& t) {
  // The length is a single varint byte, so the text may have at most 127 characters.
  std::vector<std::uint8_t> v{static_cast<std::uint8_t>(t.size())};
  v.insert(v.end(), t.begin(), t.end());
  return v;
}

// "comm_diag/hand": 5 fingers of 72 one-byte varints (12 scalars, 5 x 4 transfer fields, 5 x 8
// node fields); byte k holds k % 100.
std::vector<std::uint8_t> comm_diag_value(std::size_t len = 360) {
  std::vector<std::uint8_t> v(len);
  // Staying below 100 keeps each value a one-byte varint, so a field's position in the struct
  // equals its byte offset.
  for (std::size_t k = 0; k < len; ++k) v[k] = static_cast<std::uint8_t>(k % 100);
  return v;
}

TEST(Hand2Info, IdentityAndNetworkSettingsGoThroughTheGenericCalls) {
  Hand2Sim hand({}, 2,
                {ExtraResource{"firmware_version", kGet, 0x0011, false, text_value("2.10.3-rc1")},
                 ExtraResource{"ip_address", kGet | kSet, 0x0011, false, text_value("10.0.70.12")},
                 ExtraResource{"data_port", kGet | kSet, 0x0003, false, {0xB9, 0x60}},  // 12345
                 ExtraResource{"hw_version", kGet, 0x0011, false, {1, 2, 3}},
                 ExtraResource{"node_online", kGet, 0x0003, false, {0x90, 0x84, 0x01}},  // 0x4210
                 ExtraResource{"comm_diag/hand", kGet, 0x0011, false, comm_diag_value()}});
  char buf[16];
  std::size_t need = 0;
  // Asking with no buffer gives the size: 10 characters and the NUL make 11. The next call offers
  // 10 bytes, one too few.
  EXPECT_EQ(tovi_hand_2_get_ip(hand.dev, nullptr, 0, &need), TOVI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(need, 11u);
  EXPECT_EQ(last_error(), "tovi_hand_2_get_ip: buffer too small (need 11 bytes including NUL)");
  EXPECT_EQ(tovi_hand_2_get_ip(hand.dev, buf, 10, &need), TOVI_ERR_BUFFER_TOO_SMALL);
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(tovi_hand_2_get_ip(hand.dev, buf, sizeof buf, &need), TOVI_OK) << last_error();
  EXPECT_EQ(std::string(buf), "10.0.70.12");
  // The rest of the buffer after the text is cleared as well, not just ended with one NUL; the 'x'
  // fill makes that visible.
  for (std::size_t i = 10; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0) << i;
  ASSERT_EQ(tovi_hand_2_get_firmware_version(hand.dev, buf, sizeof buf, nullptr), TOVI_OK) << last_error();
  EXPECT_EQ(std::string(buf), "2.10.3-rc1");
  std::uint16_t port = 0;
  ASSERT_EQ(tovi_hand_2_get_port(hand.dev, &port), TOVI_OK) << last_error();
  // The stored bytes 0xB9 0x60 decode as 57 + 96 * 128 = 12345.
  EXPECT_EQ(port, 12345);
  ToviHwVersion hw{};
  ASSERT_EQ(tovi_hand_2_get_hw_version(hand.dev, &hw), TOVI_OK) << last_error();
  EXPECT_EQ(hw.major * 100 + hw.minor * 10 + hw.patch, 123);

  ASSERT_EQ(tovi_hand_2_set_ip(hand.dev, "10.0.70.99"), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_hand_2_set_port(hand.dev, 300), TOVI_OK) << last_error();
  const auto sets = hand.commands();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], "ip_address=10 49 48 46 48 46 55 48 46 57 57");
  // 300 is 44 + 2 * 128, so the varint is 44 with the continuation bit, 172, followed by 2.
  EXPECT_EQ(sets[1], "data_port=172 2");
  EXPECT_EQ(tovi_hand_2_set_ip(hand.dev, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "null string pointer");
  EXPECT_EQ(tovi_hand_2_set_ip(nullptr, "1.2.3.4"), TOVI_ERR_INVALID_ARG);
  // The message names tovi_dev_set because the setter leaves the device check to the generic call.
  EXPECT_EQ(last_error(), "tovi_dev_set: NULL device");
  // With both arguments null the output is reported here, while tovi_hand_2_fingertip_online below
  // reports the device first.
  EXPECT_EQ(tovi_hand_2_get_port(nullptr, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_get_port: NULL out");

  std::uint8_t online[5];
  ASSERT_EQ(tovi_hand_2_fingertip_online(hand.dev, online), TOVI_OK) << last_error();
  // node_online has one bit per node, at node id - 1. 0x4210 sets bits 4, 9 and 14, which are
  // nodes 5, 10 and 15: thumb, index and middle.
  EXPECT_EQ(std::vector<std::uint8_t>(online, online + 5), (std::vector<std::uint8_t>{1, 1, 1, 0, 0}));
  EXPECT_EQ(tovi_hand_2_fingertip_online(nullptr, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_fingertip_online: NULL device");

  ToviHandCommunicationDiagnostics diag;
  ASSERT_EQ(tovi_hand_2_get_comm_diag(hand.dev, &diag), TOVI_OK) << last_error();
  for (std::size_t f = 0; f < 5; ++f) {
    // The offsets test the edges of each block within a finger: scalars 0 to 11, transfer fields
    // 12 to 31, node fields 32 to 71. For f = 2 the base is 144, so tx_frame_total must be 44.
    const std::size_t base = 72 * f;
    EXPECT_EQ(diag.fingers[f].tx_frame_total, base % 100) << f;
    EXPECT_EQ(diag.fingers[f].error_per_sec, (base + 11) % 100) << f;
    EXPECT_EQ(diag.fingers[f].transfer_stats[4].timeout_rate_pct, (base + 12 + 19) % 100) << f;
    EXPECT_EQ(diag.fingers[f].nodes[0].node_type, (base + 32) % 100) << f;
    EXPECT_EQ(diag.fingers[f].nodes[4].request_per_sec, (base + 71) % 100) << f;
  }
  tovi_hand_communication_diagnostics_free(&diag);
}

TEST(Hand2Info, CommDiagAndOnlineFlagsOfOtherReplies) {
  // 300 bytes cover four fingers (288) and the 12 scalars of the fifth, so decoding runs out of
  // data in the last finger.
  Hand2Sim cut({}, 2, {ExtraResource{"comm_diag/hand", kGet, 0x0011, false, comm_diag_value(300)},
                       ExtraResource{"tactile_online", kGet, 0x0001, false, {0x25}},
                       ExtraResource{"hw_version", kGet, 0x0011, false, {1, 2}}});
  ToviHandCommunicationDiagnostics diag;
  std::memset(&diag, 0x5A, sizeof diag);
  EXPECT_EQ(tovi_hand_2_get_comm_diag(cut.dev, &diag), TOVI_ERR_PROTOCOL);
  // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
  // the decoder's own wording open.
  EXPECT_EQ(last_error().rfind("__tovi_decode_hand_communication_diagnostics: postcard error: ", 0), 0u) << last_error();
  // Although four fingers were readable, the caller's struct keeps its fill: a failed decode hands
  // over nothing partial.
  EXPECT_EQ(diag.fingers[0].tx_frame_total, 0x5A5A5A5Au);
  std::uint8_t online[5];
  ASSERT_EQ(tovi_hand_2_fingertip_online(cut.dev, online), TOVI_OK) << last_error();
  // tactile_online has one bit per finger, thumb lowest. 0x25 sets bits 0, 2 and 5; bit 5 belongs
  // to no finger and is ignored.
  EXPECT_EQ(std::vector<std::uint8_t>(online, online + 5), (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
  ToviHwVersion hw{};
  EXPECT_EQ(tovi_hand_2_get_hw_version(cut.dev, &hw), TOVI_ERR_PROTOCOL);
  EXPECT_EQ(last_error().rfind("__tovi_decode_hw_version: postcard error: ", 0), 0u) << last_error();

  // Ten bytes more than the 360 that are needed: trailing data is accepted, while a short reply is
  // an error.
  Hand2Sim longer({}, 2, {ExtraResource{"comm_diag/hand", kGet, 0x0011, false, comm_diag_value(370)}});
  ASSERT_EQ(tovi_hand_2_get_comm_diag(longer.dev, &diag), TOVI_OK) << last_error();
}

TEST(Hand2Info, ErrorCodesFromTheHandCatalogue) {
  ToviErrorDescription d;
  std::memset(&d, 0x5A, sizeof d);
  EXPECT_EQ(tovi_hand_2_describe_error(0, &d), TOVI_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(), "tovi_hand_2_describe_error: no active error (code 0)");
  const ToviErrorDescription zero{};
  // Unlike the diagnostics call, a failed lookup clears the record, so no stale text remains in
  // it.
  EXPECT_EQ(std::memcmp(&d, &zero, sizeof d), 0);
  EXPECT_EQ(tovi_hand_2_describe_error(0xFFFE, &d), TOVI_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(), "tovi_hand_2_describe_error: unknown code 0xFFFE");
  EXPECT_EQ(tovi_hand_2_describe_error(1, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_hand_2_describe_error: NULL out");
  // Some code of the catalogue: the same record as the AA-BB-CCCC lookup of family 01.
  for (std::uint16_t code = 1; code < 0x2000; ++code) {
    // Looks for the first code the catalogue knows, so the test depends on no particular entry;
    // unknown codes are passed over.
    if (tovi_hand_2_describe_error(code, &d) != TOVI_OK) continue;
    EXPECT_EQ(d.code, code);
    EXPECT_NE(d.name[0], 0);
    ToviErrorDescription viaText;
    char text[16];
    std::snprintf(text, sizeof text, "01-00-%04X", code);
    ASSERT_EQ(tovi_describe_error(text, &viaText), TOVI_OK) << text;
    // Compares the whole record, so both lookups must agree on every byte, including what follows
    // the end of each text.
    EXPECT_EQ(std::memcmp(&d, &viaText, sizeof d), 0) << text;
    return;
  }
  // Reached only when no code below 0x2000 is known; without it an empty catalogue would let the
  // test pass.
  ADD_FAILURE() << "no hand code found";
}

}  // namespace
