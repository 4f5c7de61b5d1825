// The second-generation hand's diagnostics and fingertip exchanges against the simulated hand:
// the communication snapshot by component class, evidence names, component records and their
// summary, the communication summary, and the fingertip information and status queries.
#include <set>

#include "hand2_fixture.hpp"
#include "tovi_core/catalogue/component_catalogue.hpp"
#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/evidence.hpp"
#include "tovi_sim/manager_glove.hpp"

namespace mgr_test {
namespace {

namespace h2 = tovi_sdk::devices::tovi_hand_2;
namespace msg = tovi_core::link::msg;
namespace cat = tovi_core::catalogue;
using H2Kind = h2::Hand2Error::Kind;
using h2::ComponentState;
using h2::DiagLevel;
using Hand2Diagnostics = Hand2Fixture;

// The GET paths the hand served after `from` requests, leaving out "comm_diag/hand" (which the
// manager's background poll also reads).
std::multiset<std::string> gets_since(tovi_sim::Hand2Sim& hand, std::size_t from) {
  // Callers take `from` as the request count just before the call under test, so connection
  // traffic is not counted. A multiset keeps repeats, so a path read twice fails a comparison that
  // lists it once, while arrival order does not matter.
  const auto all = hand.device().requests();
  std::multiset<std::string> out;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].msg_type == msg::GET_REQ && all[i].path != "comm_diag/hand") out.insert(all[i].path);
  }
  return out;
}

// A diagnostics entry for one serial while it lives.
struct DiagnosticsEntryFor {
  // The lookup owns the serial and the entry and hands out a copy on a match; another serial gets
  // nullopt. The destructor installs an empty lookup instead of restoring an earlier one, so keep
  // one of these objects alive at a time and let it end before the next is made.
  DiagnosticsEntryFor(std::string serial, h2::DeviceDiagnosticsEntry e) {
    h2::set_device_diagnostics_lookup([serial = std::move(serial), e = std::move(e)](std::string_view sn) {
      return sn == serial ? std::optional<h2::DeviceDiagnosticsEntry>(e) : std::nullopt;
    });
  }
  ~DiagnosticsEntryFor() { h2::set_device_diagnostics_lookup({}); }
};

// Builds an entry that looks `age` old by moving its time stamp back, so tests of freshness need
// no sleeping. Ids 5, 10, 15 and 20 are skipped because they are not joints, which leaves 20
// records. Position and id therefore drift apart: id 6 sits at index 4.
h2::DeviceDiagnosticsEntry joints_entry(std::chrono::steady_clock::duration age, std::set<std::uint8_t> offline) {
  h2::DeviceDiagnosticsEntry e;
  e.updated_at = std::chrono::steady_clock::now() - age;
  e.components_valid = true;
  for (std::uint8_t id = 1; id <= 24; ++id) {
    if (id % 5 == 0) continue;
    auto& c = h2::component_record(e.components, id);
    c.state = offline.count(id) ? ComponentState::Offline : ComponentState::Online;
  }
  return e;
}

// Checks the routing from component id to reads in both directions: a missing read and an extra
// one both fail the multiset comparison. After the table, two targets are looked at again for the
// contents of what was read.
TEST_F(Hand2Diagnostics, SnapshotReadsWhatItsComponentClassNeeds) {
  tovi_sim::Hand2Sim hand(fresh());
  // The pairs are component id and code. Id 7 appears twice and id 12 lies outside the range of
  // bus component 32, so the filtering can be seen: target 7 keeps 0x2A and 0x33, and target 32
  // keeps the first three pairs.
  hand.knobs([](auto& k) { k.diag_snapshot = {{7, 0x2A}, {8, 0x31}, {7, 0x33}, {12, 1}}; });
  auto dev = connect_hand(hand);
  using S = std::multiset<std::string>;
  const std::string bus = "rs485/bus_diagnostics";
  const struct {
    std::optional<std::uint8_t> target;
    S gets;
  } cases[] = {
      {0, {"upgrade_count"}},
      {41, {}},
      {99, {}},
      {5, {bus}},
      {7, {bus, "diag_snapshot", "index/S2/rs485_diagnostics", "index/S2/error_log"}},
      {32, {bus, "diag_snapshot"}},
  };
  for (const auto& c : cases) {
    const auto before = hand.device().requests().size();
    const auto snap = h2::hand_2_comm_diag_snapshot(dev, c.target);
    EXPECT_EQ(gets_since(hand, before), c.gets) << int(*c.target);
    // The streamed text is evaluated only when the expectation fails, which means the list is not
    // empty, so calling front() here does not touch an empty vector.
    EXPECT_TRUE(snap.failures.empty()) << int(*c.target) << " " << snap.failures.front().error;
    EXPECT_EQ(snap.host.has_value(), *c.target == 99) << int(*c.target);
    // gets_since drops "comm_diag/hand", so the path lists above cannot show whether the hand's
    // communication data was fetched. The presence of the field is checked instead.
    EXPECT_EQ(snap.hand_communication.has_value(), *c.target == 32) << int(*c.target);
  }
  const auto joint = h2::hand_2_comm_diag_snapshot(dev, 7);
  ASSERT_TRUE(joint.snapshots);
  ASSERT_EQ(joint.snapshots->entries.size(), 2u);
  EXPECT_EQ(joint.snapshots->entries[0].code, 0x2A);
  EXPECT_EQ(joint.snapshots->entries[1].code, 0x33);
  ASSERT_TRUE(joint.joints);
  ASSERT_EQ(joint.joints->size(), 1u);
  EXPECT_EQ((*joint.joints)[0].component_id, 7);
  EXPECT_EQ((*joint.joints)[0].rs485_diagnostics, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ((*joint.joints)[0].error_log, R"({"entries":[]})");
  EXPECT_FALSE(joint.hand_communication);
  EXPECT_FALSE(joint.upgrade_count);
  const auto finger_bus = h2::hand_2_comm_diag_snapshot(dev, 32);
  ASSERT_TRUE(finger_bus.snapshots);
  EXPECT_EQ(finger_bus.snapshots->entries.size(), 3u);  // ids 6..10
  EXPECT_TRUE(finger_bus.hand_communication);
}

TEST_F(Hand2Diagnostics, SnapshotOfAnUnknownComponentIsOneFailureAndNoReads) {
  tovi_sim::Hand2Sim hand(fresh());
  auto dev = connect_hand(hand);
  // The count is taken after connecting, so the emptiness check below covers the snapshot call
  // alone. The id is rejected before the hand is asked for anything, yet the result still carries
  // the serial and the requested id, which lets a report say what was asked.
  const auto before = hand.device().requests().size();
  const auto snap = h2::hand_2_comm_diag_snapshot(dev, 60);
  EXPECT_TRUE(gets_since(hand, before).empty());
  EXPECT_EQ(snap.failures, (std::vector<h2::CommDiagFailure>{{"component", "no component with id 60"}}));
  EXPECT_EQ(snap.serial_number, hand.serial());
  EXPECT_EQ(snap.component, 60);
  EXPECT_FALSE(snap.host || snap.hand_communication || snap.bus_response || snap.snapshots || snap.joints ||
               snap.upgrade_count || snap.frame || snap.offline);
}

// Sets two kinds of offline joint side by side. Node 19 is offline in the installed entry, so it
// is skipped without a failure. Node 9 is online in the entry but the hand refuses it, so its
// reads are tried and both are recorded. With the refused upgrade_count that makes three failures,
// and the rest of the snapshot is still filled.
TEST_F(Hand2Diagnostics, WholeHandSnapshotRecordsEachFailedReadAndSkipsOfflineJoints) {
  tovi_sim::Hand2Sim hand(fresh());
  hand.knobs([](auto& k) {
    k.status["upgrade_count"] = 1;
    // This knob counts joints from zero, while the entry below uses node ids. Index 7 is the
    // fourth joint of the second finger: 7 + 7/4 + 1 = 9.
    k.offline_joints = {7};  // nid 9: answers NodeOffline
  });
  auto dev = connect_hand(hand);
  DiagnosticsEntryFor entry(hand.serial(), joints_entry(std::chrono::milliseconds(0), {19}));
  const auto before = hand.device().requests().size();
  const auto snap = h2::hand_2_comm_diag_snapshot(dev, std::nullopt);
  const auto gets = gets_since(hand, before);
  EXPECT_EQ(gets.count("ring/S4/error_log"), 0u);  // nid 19 is offline in the entry
  EXPECT_EQ(gets.count("thumb/S1/error_log"), 1u);
  ASSERT_TRUE(snap.host);
  EXPECT_TRUE(snap.host->connected);
  EXPECT_TRUE(snap.host->requests.has_value());
  ASSERT_TRUE(snap.frame);
  ASSERT_TRUE(snap.joints);
  // A skipped joint keeps its place in the list, so positions still match joint indexes. Node 19
  // is index 15, since 15 + 15/4 + 1 = 19.
  EXPECT_EQ(snap.joints->size(), 20u);
  EXPECT_TRUE((*snap.joints)[15].offline);
  EXPECT_FALSE((*snap.joints)[15].error_log);
  // Failures are listed in the order of the reads, and the two reads of one joint are labelled
  // differently: the first by its path, the second by node id.
  ASSERT_EQ(snap.failures.size(), 3u);
  EXPECT_EQ(snap.failures[0].path, "upgrade_count");
  EXPECT_EQ(snap.failures[1].path, "index/S4/rs485_diagnostics");
  EXPECT_EQ(snap.failures[2].path, "joint 9 error_log");
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means
  // "starts with". The rest of the message is left open.
  EXPECT_EQ(snap.failures[2].error.rfind("sdk error: ", 0), 0u) << snap.failures[2].error;
  EXPECT_TRUE(snap.hand_communication && snap.bus_response && snap.snapshots);
}

// A postcard bus-diagnostics value: the head, then five windows (bus i: attempts 10+i, ok 9,
// failed 1+i, window 5/4/1, 200 per mille, valid unless `invalid` names it; valid byte `vbyte`).
std::vector<std::uint8_t> bus_value(std::size_t invalid, std::uint8_t vbyte = 0) {
  // `invalid` is a zero-based window index; a value beyond 4, such as 9, leaves all five windows
  // valid. The bytes are in the order the decoder expects, so a field added on one side must be
  // added on the other.
  std::vector<std::uint8_t> b;
  auto put = [&](std::uint64_t v) {
    const auto e = tovi_sim::postcard_varint(v);
    b.insert(b.end(), e.begin(), e.end());
  };
  put(123456789);
  put(7);
  put(500);
  for (std::size_t i = 0; i < 5; ++i) {
    // The casts give all elements the type std::size_t, because a braced list in a range-for must
    // deduce a single element type.
    for (std::uint64_t v : {10 + i, std::size_t{9}, 1 + i, std::size_t{5}, std::size_t{4}, std::size_t{1}, std::size_t{200}}) put(v);
    // A postcard bool is one raw byte, 0 or 1, so it is appended without varint encoding. Passing
    // 2 as `vbyte` yields a value of the right length that still cannot be decoded.
    b.push_back(i == invalid ? vbyte : 1);
  }
  return b;
}

// Follows raw bus bytes from the hand through the snapshot into the JSON detail. The snapshot
// carries what was read, and the decoding shows up in evidence_detail, so a value that was read
// successfully can still end up as a failure there.
TEST_F(Hand2Diagnostics, EvidenceDetailIsBuiltFromTheSnapshot) {
  namespace json = tovi_core::codec::json;
  tovi_sim::Hand2Sim hand(fresh());
  hand.knobs([](auto& k) {
    k.bus_diagnostics = bus_value(4);
    k.joint_rs485 = {1, 2, 3};
  });
  auto dev = connect_hand(hand);
  // With no target the whole hand is covered, which is why 20 joints, the host part and a null
  // component are expected further down.
  const json::Value d = h2::diagnostics::evidence_detail(h2::hand_2_comm_diag_snapshot(dev, std::nullopt),
                                                          json::Value::null());
  ASSERT_NE(d.find("failures"), nullptr);
  EXPECT_TRUE(d.find("failures")->items.empty());
  const json::Value* bus = d.find("bus_response");
  ASSERT_TRUE(bus && bus->type == json::Value::Type::Object);
  // Numbers are compared through their text, so the check is on the exact digits in the JSON, with
  // no conversion in between.
  EXPECT_EQ(bus->find("sample_time_ms")->text, "123456789");
  EXPECT_EQ(bus->find("sample_sequence")->text, "7");
  EXPECT_EQ(bus->find("window_ms")->text, "500");
  const auto& buses = bus->find("buses")->items;
  ASSERT_EQ(buses.size(), 5u);
  // Bus 2 follows from the formulas in bus_value: 10 + 2 = 12 attempts and 1 + 2 = 3 failures. A
  // decoder that slips by one field or one window gives other numbers.
  EXPECT_EQ(buses[2].find("request_attempt_total")->text, "12");
  EXPECT_EQ(buses[2].find("response_failed_total")->text, "3");
  EXPECT_EQ(buses[2].find("response_loss_rate_permille")->text, "200");
  EXPECT_TRUE(buses[0].find("valid")->boolean);
  EXPECT_FALSE(buses[4].find("valid")->boolean);
  // The type is checked too, so that the false above is known to come from a real Bool and not
  // from some other kind of value.
  EXPECT_EQ(buses[4].find("valid")->type, json::Value::Type::Bool);
  const auto& joints = d.find("joints")->items;
  ASSERT_EQ(joints.size(), 20u);
  EXPECT_EQ(joints[0].find("component_id")->text, "1");
  EXPECT_FALSE(joints[0].find("offline")->boolean);
  const auto& rs485 = joints[0].find("rs485_diagnostics")->items;
  ASSERT_EQ(rs485.size(), 3u);
  EXPECT_EQ(rs485[2].text, "3");
  EXPECT_EQ(joints[0].find("error_log")->type, json::Value::Type::String);
  EXPECT_EQ(d.find("upgrade_count")->type, json::Value::Type::Object);
  EXPECT_EQ(d.find("hand_communication")->type, json::Value::Type::Object);
  EXPECT_TRUE(d.find("host")->find("connected")->boolean);
  EXPECT_EQ(d.find("serial_number")->text, hand.serial());
  EXPECT_TRUE(d.find("component")->is_null());

  // Undecodable bus values: null, with the decode failure listed.
  auto cut = bus_value(9);
  cut.pop_back();  // the fifth window's valid byte missing
  // The three inputs fail in different ways: far too short, short by one byte, and full length
  // with a bool byte of 2. Each must turn the whole value into null, with no partly decoded
  // windows.
  for (const auto& bad : {std::vector<std::uint8_t>{0}, cut, bus_value(3, 2)}) {
    hand.knobs([&](auto& k) { k.bus_diagnostics = bad; });
    const json::Value e = h2::diagnostics::evidence_detail(h2::hand_2_comm_diag_snapshot(dev, 7), json::Value::null());
    // The size identifies the failing case. The full encoding is 7 head bytes plus 5 windows of 9
    // bytes, 52 in all, so the traces read 1, 51 and 52.
    SCOPED_TRACE(bad.size());
    EXPECT_TRUE(e.find("bus_response")->is_null());
    const auto& f = e.find("failures")->items;
    // Exactly one failure shows that the bad bus value does not spoil the joint reads of the same
    // snapshot. upgrade_count and host are null further down because joint 7 does not need them,
    // and that is not listed as a failure.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].find("item")->text, "rs485/bus_diagnostics");
    EXPECT_EQ(f[0].find("reason")->text.rfind("decode failed: ", 0), 0u) << f[0].find("reason")->text;
    EXPECT_EQ(e.find("component")->text, "7");
    EXPECT_EQ(e.find("joints")->items.size(), 1u);
    EXPECT_TRUE(e.find("upgrade_count")->is_null());
    EXPECT_TRUE(e.find("host")->is_null());
  }
}

// The simulated joint 7 itself is left online, so the offline mark can come only from the
// installed entry. The shared reads, bus diagnostics and code snapshot, still happen; the two
// reads addressed to the joint are left out.
TEST_F(Hand2Diagnostics, TargetOfflineInTheEntryIsMarkedAndNotAsked) {
  tovi_sim::Hand2Sim hand(fresh());
  auto dev = connect_hand(hand);
  DiagnosticsEntryFor entry(hand.serial(), joints_entry(std::chrono::milliseconds(0), {7}));
  const auto before = hand.device().requests().size();
  const auto snap = h2::hand_2_comm_diag_snapshot(dev, 7);
  EXPECT_TRUE(snap.offline);
  EXPECT_EQ(gets_since(hand, before), (std::multiset<std::string>{"rs485/bus_diagnostics", "diag_snapshot"}));
  ASSERT_TRUE(snap.joints);
  EXPECT_TRUE((*snap.joints)[0].offline);
}

// The online count has two sources: the installed entry when it is recent and complete, otherwise
// the hand's own report. The entries disagree with the hand on purpose, so the number returned
// tells which source was used.
TEST_F(Hand2Diagnostics, OnlineCountUsesOnlyAFreshCompleteEntry) {
  tovi_sim::Hand2Sim hand(fresh());
  auto view = h2::hand_2_joint_entries(connect_hand(hand));
  {
    // The inner blocks end the life of one entry before the next is installed, since each
    // destructor clears the shared lookup.
    DiagnosticsEntryFor entry(hand.serial(), joints_entry(std::chrono::milliseconds(200), {1, 2, 3}));
    EXPECT_EQ(*h2::hand_2_online_joints_count(view), 17u);  // "comm_diag/hand" says 20
  }
  {
    // Same three offline joints, but 1600 ms old instead of 200 ms. The entry is now too old, so
    // the answer changes from 17 to 20.
    DiagnosticsEntryFor entry(hand.serial(), joints_entry(std::chrono::milliseconds(1600), {1, 2, 3}));
    EXPECT_EQ(*h2::hand_2_online_joints_count(view), 20u);
  }
  auto partial = joints_entry(std::chrono::milliseconds(0), {1});
  // Index 4 is node 6, because node 5 has no record. Counting this fresh entry would give 18 (20
  // less the offline node 1 and the unknown node 6), so the expected 20 proves that one unknown
  // joint disqualifies the whole entry.
  partial.components[4].state = ComponentState::Unknown;
  DiagnosticsEntryFor entry(hand.serial(), partial);
  EXPECT_EQ(*h2::hand_2_online_joints_count(view), 20u);
}

// The time is padded to at least 13 digits and a longer one is kept whole, as the 14-digit case
// shows. A code is written as a decimal id of two digits and an uppercase hex code of four, so {7,
// 0x2A} becomes 07-002A. The fifth code is dropped, and an empty list becomes "none" so that the
// field is still there.
TEST(Hand2Evidence, FileTailNamesTimeComponentAndFirstFourCodes) {
  const struct {
    std::uint64_t ms;
    std::vector<h2::EvidenceCode> codes;
    std::string want;
  } cases[] = {
      {1234, {{7, 0x2A}}, "0000000001234__F1S2__07-002A.json"},
      {1234, {}, "0000000001234__F1S2__none.json"},
      {12345678901234, {{1, 1}, {2, 0xBEEF}, {3, 3}, {99, 4}, {5, 5}}, "12345678901234__F1S2__01-0001_02-BEEF_03-0003_99-0004.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(h2::evidence_file_tail(c.ms, "F1S2", c.codes), c.want);
}

// component_record finds the record for an id or adds one filled from the catalogue. The state
// starts as Unknown, so nobody can mistake a new record for a component that has answered.
TEST(Hand2Components, RecordsComeFromTheCatalogueOnce) {
  std::vector<h2::ComponentDiagnostics> list;
  auto& joint = h2::component_record(list, 7);
  const auto* e = cat::lookup_hand_component(7);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(joint.name, e->name);
  EXPECT_EQ(joint.kind, e->kind);
  EXPECT_EQ(joint.audience, e->audience == "internal" ? h2::Audience::Internal : h2::Audience::User);
  EXPECT_EQ(joint.state, ComponentState::Unknown);
  // Writing through the reference and then looking the id up again shows that the second call
  // returns the same record and does not reset it.
  joint.state = ComponentState::Online;
  EXPECT_EQ(h2::component_record(list, 7).state, ComponentState::Online);
  // Adding a record may move the vector's storage, so `joint` must not be used from here on. An id
  // outside the catalogue still gets a record, with a made-up name and internal audience, so it is
  // not shown to users.
  auto& unknown = h2::component_record(list, 200);
  EXPECT_EQ(unknown.name, "component_200");
  EXPECT_EQ(unknown.kind, "unknown");
  EXPECT_EQ(unknown.audience, h2::Audience::Internal);
  EXPECT_EQ(list.size(), 2u);
}

// Returns the address of the first matching entry, or null when nothing matches; callers must
// check before using it. Choosing by property keeps the tests free of fixed code numbers that a
// catalogue change would break.
const cat::ErrorCatalogueEntry* first_code(const std::function<bool(const cat::ErrorCatalogueEntry&)>& pick) {
  for (const auto& e : cat::hand_error_catalogue()) {
    if (pick(e)) return &e;
  }
  return nullptr;
}

TEST(Hand2Components, SummaryLevelsMessagesAndActions) {
  const auto* red = first_code([](const auto& e) { return e.grade == 1; });
  const auto* fatal = first_code([](const auto& e) { return e.grade == 3; });
  ASSERT_TRUE(red && fatal);
  const std::string support = "Export a support package and contact after-sales support";
  // The defaults describe an active, unescalated code of grade 1, so a table row spells out just
  // what differs. The grade here belongs to the record and may disagree with the catalogue's
  // grade, which the two rows using `fatal` rely on.
  const auto code = [](std::uint16_t c, const char* colour, bool active = true, bool escalated = false, std::uint8_t grade = 1) {
    return h2::DiagCode{.code = c, .active = active, .display_level = colour, .grade = grade, .escalated = escalated};
  };
  // Rules the rows pin down: a stale record gets level Stale but keeps its text; escalation turns
  // even a green code into Error; an inactive code counts for nothing. The record's grade, not the
  // catalogue's, chooses between the support text and the catalogue action: `fatal` with grade 3
  // gives support, with grade 1 its own action. When no code is active, the component state
  // supplies the message.
  const struct {
    ComponentState state;
    bool stale;
    std::vector<h2::DiagCode> codes;
    DiagLevel level;
    std::string message, action;
  } cases[] = {
      {ComponentState::Online, false, {code(red->code, "yellow")}, DiagLevel::Warn, std::string(red->title), std::string(red->action)},
      {ComponentState::Online, true, {code(red->code, "yellow")}, DiagLevel::Stale, std::string(red->title), std::string(red->action)},
      {ComponentState::Online, false, {code(red->code, "green", true, true)}, DiagLevel::Error, std::string(red->title), std::string(red->action)},
      {ComponentState::Online, false, {code(red->code, "yellow", false)}, DiagLevel::Ok, "", ""},
      {ComponentState::Online, false, {code(red->code, "red"), code(red->code + 1, "red")}, DiagLevel::Error,
       std::string(red->title) + " (2 codes active)", std::string(red->action)},
      {ComponentState::Online, false, {code(fatal->code, "red", true, false, 3)}, DiagLevel::Error, std::string(fatal->title), support},
      {ComponentState::Online, false, {code(fatal->code, "red", true, false, 1)}, DiagLevel::Error, std::string(fatal->title),
       std::string(fatal->action)},
      {ComponentState::Online, false, {code(0xFFF0, "yellow")}, DiagLevel::Warn, "Unknown fault code", support},
      {ComponentState::Offline, false, {}, DiagLevel::Error, "Component is offline", ""},
      {ComponentState::Confirming, false, {}, DiagLevel::Stale, "Waiting for the component to answer", ""},
      {ComponentState::NotInstalled, false, {}, DiagLevel::Ok, "Not installed", ""},
      {ComponentState::Unknown, true, {}, DiagLevel::Stale, "", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    h2::ComponentDiagnostics r;
    r.state = c.state;
    r.codes = c.codes;
    // Old text is put in first, so the rows that expect empty strings prove that the summary
    // clears earlier messages and does not merely leave them alone.
    r.message = "old";
    r.action = "old";
    h2::summarize_component(r, c.stale);
    EXPECT_EQ(r.level, c.level) << i;
    EXPECT_EQ(r.message, c.message) << i;
    EXPECT_EQ(r.action, c.action) << i;
  }
  h2::ComponentDiagnostics r;
  // Codes come out in ascending order with one record per code. Here 9, 3, 9, 3 becomes 3, 9, so
  // callers that need the original order must copy the list before summarizing.
  r.codes = {code(9, "green"), code(3, "green"), code(9, "red"), code(3, "yellow")};
  h2::summarize_component(r, false);
  ASSERT_EQ(r.codes.size(), 2u);
  EXPECT_EQ(r.codes[0].code, 3);
  EXPECT_EQ(r.codes[0].display_level, "green");  // the first of equal codes stays
  EXPECT_EQ(r.codes[1].code, 9);
}

// The summary's fields are narrower than the counters. A value that does not fit must stop at the
// field's maximum; wrapping would make 70000 reordered packets look like 4464.
TEST(Hand2CommSummary, CountersSaturateAndAgeTellsFreshness) {
  // `now` is passed into the summary as well, so the age comes out as exactly 250 however slowly
  // the test runs.
  const auto now = std::chrono::steady_clock::now();
  h2::HandCommStatistics s;
  s.valid = true;
  s.sampled_at = now - std::chrono::milliseconds(250);
  s.received = 5'000'000'000;
  s.lost = 7;
  s.reordered = 70000;
  s.duplicates = 3;
  s.dropped = 9;
  s.window_loss_x100 = 125;
  s.get_failures = 2;
  s.requests = h2::RequestCounters{10, 70000, 4};
  std::array<std::array<h2::NodeCommStats, 5>, 5> nodes{};
  // The first index is the finger and the second the node within it, where 4 is the tactile node;
  // the values are online, response rate and timeouts. Finger 1 sets bit 1 of the mask. Finger 3
  // is offline and sets no bit, yet its 99 timeouts are still reported. The entry at [2][1] is a
  // joint and does not touch the mask.
  nodes[1][4] = {true, 97, 12};
  nodes[3][4] = {false, 40, 99};
  nodes[2][1] = {true, 88, 6};
  s.nodes = nodes;
  auto m = h2::build_hand_comm_summary(s, now);
  EXPECT_EQ(m.e2e_received, 0xFFFFFFFFu);
  EXPECT_EQ(m.e2e_lost, 7u);
  EXPECT_EQ(m.e2e_reordered, 0xFFFF);
  EXPECT_EQ(m.e2e_duplicates, 3);
  EXPECT_EQ(m.sdk_dropped, 9u);
  EXPECT_EQ(m.e2e_window_loss_x100, 125);
  EXPECT_EQ(m.comm_get_failures, 2);
  EXPECT_EQ(m.rpc_total, 10u);
  EXPECT_EQ(m.rpc_retries, 0xFFFF);
  EXPECT_EQ(m.rpc_timeouts, 4);
  EXPECT_EQ(m.age_ms, 250);
  EXPECT_EQ(m.tactile_online_mask, 0b00010);
  EXPECT_EQ(m.tactile_response_rate_pct[1], 97);
  EXPECT_EQ(m.tactile_timeout_total[3], 99u);
  // Node ids start at 1 with five per finger. Id 12 gives (12 - 1) / 5 = 2 and remainder 1, so
  // nodes[2][1]; id 10 gives nodes[1][4]. Ids outside 1 to 25 give zeros.
  EXPECT_EQ(h2::node_comm_lookup(s, 12), (std::pair<std::uint8_t, std::uint32_t>{88, 6}));
  EXPECT_EQ(h2::node_comm_lookup(s, 10), (std::pair<std::uint8_t, std::uint32_t>{97, 12}));
  for (std::uint32_t nid : {0u, 26u}) EXPECT_EQ(h2::node_comm_lookup(s, nid), (std::pair<std::uint8_t, std::uint32_t>{0, 0}));

  // An hour is 3,600,000 ms, far beyond 16 bits. Real ages stop at 0xFFFE because 0xFFFF is kept
  // for "no usable age", which a sample time in the future and an invalid sample both produce.
  s.sampled_at = now - std::chrono::hours(1);
  EXPECT_EQ(h2::build_hand_comm_summary(s, now).age_ms, 0xFFFE);
  s.sampled_at = now + std::chrono::seconds(1);
  EXPECT_EQ(h2::build_hand_comm_summary(s, now).age_ms, 0xFFFF);
  s.requests.reset();
  // The node table is still filled in at this point, so the zeros below show that the invalid flag
  // alone is enough to hide it. The request totals are zero for a separate reason: the counters
  // were removed.
  s.valid = false;
  s.sampled_at = now;
  m = h2::build_hand_comm_summary(s, now);
  EXPECT_EQ(m.age_ms, 0xFFFF);
  EXPECT_EQ(m.tactile_online_mask, 0);
  EXPECT_EQ(m.tactile_response_rate_pct[1], 0);
  EXPECT_EQ(m.rpc_total, 0u);
  EXPECT_EQ(m.rpc_retries, 0);
}

TEST_F(Hand2Diagnostics, CommunicationStatisticsCountTheDevicesRequests) {
  tovi_sim::Hand2Sim hand(fresh());
  auto dev = connect_hand(hand);
  // This call is here for its traffic: no entry is installed, so it has to ask the hand, which
  // gives the counter something to count. The check below is a lower bound because other requests
  // may be included.
  ASSERT_TRUE(h2::hand_2_online_joints_count(h2::hand_2_joint_entries(dev)));
  const auto s = h2::hand_comm_statistics(dev);
  ASSERT_TRUE(s.requests);
  EXPECT_GE(s.requests->total, 1u);
  const auto m = h2::build_hand_comm_summary(s, std::chrono::steady_clock::now());
  EXPECT_EQ(m.rpc_total, s.requests->total);
}

// The read is a loop of a SET that asks for a chunk and a GET that fetches it. With 1000 bytes in
// chunks of 100, ten chunks carry data and the eleventh is empty and ends the loop, hence 11 of
// each. A length that divides evenly shows that the end is found by the empty chunk, not by a
// short one.
TEST_F(Hand2Diagnostics, FingertipInfoIsReadInChunksUntilAnEmptyOne) {
  tovi_sim::Hand2Sim hand(fresh());
  // 1000 bytes: header (3) + digest (3) + model (2 + 978) + device type (1) + rate (4) + format (1 + 8).
  const auto info = tovi_sim::fingertip_sensor_info_bytes(0x4321, std::string(978, 'm'), 7, 60.0F, "jpeg_vga");
  ASSERT_EQ(info.size(), 1000u);
  hand.knobs([&](auto& k) {
    k.fingertip_info[1] = info;
    k.info_chunk = 100;
  });
  auto dev = connect_hand(hand);
  auto r = h2::hand_2_read_fingertip_info(dev, h2::Finger::Index);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->digest, 0x4321u);
  EXPECT_EQ(r->model, std::string(978, 'm'));
  EXPECT_EQ(r->rate_hz, 60.0F);
  EXPECT_EQ(r->format, "jpeg_vga");
  EXPECT_EQ(hand.requests(msg::SET_REQ, "fingertip/info_req"), 11u);
  EXPECT_EQ(hand.requests(msg::GET_REQ, "fingertip/info_chunk"), 11u);
}

TEST_F(Hand2Diagnostics, FingertipInfoFailures) {
  tovi_sim::Hand2Sim hand(fresh());
  hand.knobs([](auto& k) {
    k.offline_fingertips = {1};
    // An empty record ends the loop on the first chunk. The failure then comes from decoding zero
    // bytes, and not from the transfer.
    k.fingertip_info[2] = {};
  });
  auto dev = connect_hand(hand);
  auto offline = h2::hand_2_read_fingertip_info(dev, h2::Finger::Index);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().to_string(),
            "tactile node offline: index (node not on the bus; check that the fingertip module is connected)");
  auto empty = h2::hand_2_read_fingertip_info(dev, h2::Finger::Middle);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string().rfind("invalid parameter: decode SensorInfo: ", 0), 0u) << empty.error().to_string();
  // The reply begins by repeating what was asked for, and the reader compares it so that a chunk
  // belonging to another request is not joined in. The thumb's first request expects 0/0, while
  // this fixed reply says 3/0.
  hand.knobs([](auto& k) { k.values["fingertip/info_chunk"] = {3, 0, 0, 0}; });
  auto echo = h2::hand_2_read_fingertip_info(dev, h2::Finger::Thumb);
  ASSERT_FALSE(echo);
  EXPECT_EQ(echo.error().to_string(), "invalid parameter: info_chunk echo mismatch: got 3/0, want 0/0");
  // Two bytes are too few for a whole reply, so this ends as a decode error before any comparison
  // of the repeated values.
  hand.knobs([](auto& k) { k.values["fingertip/info_chunk"] = {0, 0}; });
  auto cut = h2::hand_2_read_fingertip_info(dev, h2::Finger::Thumb);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string().rfind("invalid parameter: decode info_chunk: ", 0), 0u) << cut.error().to_string();
}

TEST_F(Hand2Diagnostics, FingertipStatusWaitsWhilePending) {
  tovi_sim::Hand2Sim hand(fresh());
  hand.knobs([](auto& k) {
    // Three pending answers and then a real one make the four state reads counted below.
    k.tactile_pending_reads = 3;
    k.tactile_state = 1;
    k.tactile_type = 0;
  });
  auto dev = connect_hand(hand);
  auto ok = h2::hand_2_query_fingertip_status(dev, h2::Finger::Ring);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, (h2::FingertipStatus{1, 0}));
  EXPECT_EQ(hand.requests(msg::GET_REQ, "ring/tactile/tactile_state"), 4u);

  // 60 pending answers outlast the query, which gives up after 50 state reads. The type is not
  // asked for in that case, since it is read only once the state has settled.
  hand.knobs([](auto& k) { k.tactile_pending_reads = 60; });
  auto timeout = h2::hand_2_query_fingertip_status(dev, h2::Finger::Pinky);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().kind, H2Kind::TactileStatusTimeout);
  EXPECT_EQ(hand.requests(msg::GET_REQ, "pinky/tactile/tactile_state"), 50u);
  EXPECT_EQ(hand.requests(msg::GET_REQ, "pinky/tactile/tactile_type"), 0u);

  // One bad value at a time: first the state, then the type with a good state, so both checks are
  // exercised.
  const struct {
    std::uint8_t state, type;
  } invalid[] = {{2, 0}, {1, 2}};
  for (const auto& c : invalid) {
    hand.knobs([&](auto& k) {
      // The pending count left by the timeout case has to be cleared, or the query would keep
      // waiting and not get as far as checking the values.
      k.tactile_pending_reads = 0;
      k.tactile_state = c.state;
      k.tactile_type = c.type;
    });
    auto r = h2::hand_2_query_fingertip_status(dev, h2::Finger::Thumb);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "tactile status returned invalid data");
  }
  // Only the offline set changes here. The bad type from the last case is still configured, so the
  // offline error must be found before the values are judged.
  hand.knobs([](auto& k) { k.offline_fingertips = {0}; });
  auto offline = h2::hand_2_query_fingertip_status(dev, h2::Finger::Thumb);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind, H2Kind::TactileNodeOffline);
}

}  // namespace
}  // namespace mgr_test
