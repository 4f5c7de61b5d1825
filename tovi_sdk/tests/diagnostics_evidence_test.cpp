// Evidence files of a hand: the trigger and its cool-down, the file name and its parser, the
// rate limit across files, the document, writing without replacing and pruning to 200 files.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <fstream>

#include "tovi_sdk/devices/tovi_hand_2/diagnostics/evidence.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_core/platform/system.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = tovi_core::codec::json;
namespace rec = tovi_sdk::records::diagnostics;
using namespace tovi_sdk::devices::tovi_hand_2::diagnostics;
using namespace std::chrono_literals;

rec::DiagCode code(std::uint16_t c, std::string level, bool active = true) {
  rec::DiagCode d;
  d.code = c;
  d.display_level = std::move(level);
  d.active = active;
  return d;
}

// A report with the host online (or not) and the given codes on their components.
rec::Diagnostics report(std::vector<std::pair<std::uint8_t, rec::DiagCode>> codes, bool host_online = true,
                        std::optional<std::uint32_t> frame_seq = 1) {
  rec::Diagnostics r;
  r.device_frame_seq = frame_seq;
  std::map<std::uint8_t, rec::ComponentDiagnostics> by_id;
  by_id[kHostComponent].state = host_online ? rec::ComponentState::Online : rec::ComponentState::Offline;
  for (auto& [id, c] : codes) by_id[id].codes.push_back(c);
  for (auto& [id, c] : by_id) {
    c.id = id;
    r.components.push_back(c);
  }
  return r;
}

TEST(EvidenceTrigger, ReasonsCooldownAndRepeats) {
  EvidenceState st;
  const auto t0 = std::chrono::steady_clock::time_point{} + 10000s;
  // The first report resting on a frame with red codes.
  auto first = select_evidence_trigger(st, report({{3, code(0x2101, "red")}, {7, code(0x1002, "red")}}), t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, "connect_with_red_code");
  EXPECT_EQ(first->codes, (std::vector<ComponentCode>{{3, 0x2101}, {7, 0x1002}}));
  EXPECT_FALSE(first->component);
  // The red code clears and is back after 9 minutes: suppressed, counted.
  EXPECT_FALSE(select_evidence_trigger(st, report({{7, code(0x1002, "red")}}), t0 + 1s));
  EXPECT_FALSE(select_evidence_trigger(st, report({{3, code(0x2101, "red")}, {7, code(0x1002, "red")}}), t0 + 540s));
  EXPECT_FALSE(select_evidence_trigger(st, report({{7, code(0x1002, "red")}}), t0 + 541s));
  // Back again 10 minutes after its evidence: a red_code request on one component.
  auto again = select_evidence_trigger(st, report({{3, code(0x2101, "red")}, {3, code(0x2102, "red")}, {7, code(0x1002, "red")}}), t0 + 600s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reason, "red_code");
  EXPECT_EQ(again->codes, (std::vector<ComponentCode>{{3, 0x2101}, {3, 0x2102}}));
  EXPECT_EQ(again->repeats_since_last, 1u);
  EXPECT_EQ(again->component, 3);
  // Host codes: loss high requests host_link, a dropped-frame code does not.
  auto host = select_evidence_trigger(st, report({{kHostComponent, code(0x0093, "yellow")}}), t0 + 601s);
  EXPECT_FALSE(host);
  host = select_evidence_trigger(st, report({{kHostComponent, code(0x0091, "yellow")}}), t0 + 602s);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->reason, "host_link");
  EXPECT_FALSE(host->component);
  // The link goes down, then comes back: reconnect with the red codes (none here).
  EXPECT_FALSE(select_evidence_trigger(st, report({}, false), t0 + 603s));
  EXPECT_TRUE(st.link_down);
  auto back = select_evidence_trigger(st, report({}), t0 + 604s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reason, "reconnect");
  EXPECT_TRUE(back->codes.empty());
  EXPECT_EQ(evidence_file_name(5, *back), "0000000000005__reconnect__none.json");
  // An escalated yellow code counts as red.
  rec::DiagCode esc = code(0x0002, "yellow");
  esc.escalated = true;
  auto escalated = select_evidence_trigger(st, report({{4, esc}}), t0 + 605s);
  ASSERT_TRUE(escalated);
  EXPECT_EQ(escalated->reason, "red_code");
}

TEST(EvidenceNames, FormAndParser) {
  EvidenceRequest s{{{3, 0x2101}, {7, 0x1002}}, "red_code", 0, std::nullopt};
  EXPECT_EQ(evidence_file_name(1718000000123, s), "1718000000123__red_code__03-2101_07-1002.json");
  EvidenceRequest six{{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 0xABCD}}, "red_code", 0, std::nullopt};
  EXPECT_EQ(evidence_codes_text(six.codes), "01-0001_02-0002_03-0003_04-0004");
  struct Case {
    const char* name;
    std::optional<std::uint64_t> ms;
  };
  for (const Case c : {Case{"1718000000123__red_code__03-2101.json", 1718000000123},
                       Case{"18446744073709551615__r__x.json", UINT64_MAX},
                       Case{"18446744073709551616__r__x.json", std::nullopt},   // one past u64
                       Case{"99999999999999999999__r__x.json", std::nullopt},
                       Case{"123456789012345678901__r__x.json", std::nullopt},  // 21 digits
                       Case{"-1__r__x.json", std::nullopt}, Case{"+1__r__x.json", std::nullopt},
                       Case{"__r__x.json", std::nullopt}, Case{"12__r__x.json.tmp", std::nullopt},
                       Case{"12_r_x.json", std::nullopt}, Case{"1 2__r.json", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    const auto p = parse_evidence_name(c.name);
    EXPECT_EQ(p ? std::optional<std::uint64_t>(p->unix_ms) : std::nullopt, c.ms);
  }
}

struct EvidenceDir : ::testing::Test {
  tovi_testing::TempHome home;
  fs::path dir = evidence_dir("a/b c");
  EvidenceRequest request{{{3, 0x2101}}, "red_code", 0, std::uint8_t{3}};
  static json::Value doc() {
    json::Value v = json::Value::object();
    v.set("x", json::Value::from_u64(1));
    return v;
  }
  EvidenceOutcome write(std::uint64_t ms) { return write_evidence_file(dir, ms, request, doc); }
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".json";
    return n;
  }
};

TEST_F(EvidenceDir, RateLimitHoldsTenMinutesAndIgnoresFarFutureAndOverflowingNames) {
  EXPECT_EQ(dir.filename(), "a_b_c");
  EXPECT_EQ(dir.parent_path(), home.path() / ".tovi" / "logs" / "diagnostics_evidence");
  EXPECT_EQ(evidence_dir("..").filename(), "unknown");
  const std::uint64_t t = 1'718'000'000'000;
  ASSERT_EQ(write(t).kind, EvidenceOutcome::Kind::Written);
  EXPECT_EQ(write(t + 9 * 60'000).kind, EvidenceOutcome::Kind::Skipped);
  EvidenceRequest other = request;
  other.reason = "host_link";
  EXPECT_EQ(write_evidence_file(dir, t + 1, other, doc).kind, EvidenceOutcome::Kind::Written);
  EXPECT_EQ(write(t + 10 * 60'000).kind, EvidenceOutcome::Kind::Written);
  // Another device's trigger text, a name that overflows a u64, a date far in the future.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string rest = "__red_code__03-2101.json";
  std::ofstream(dir / ("18446744073709551617" + rest)) << "{}";  // wraps to 1 if read modulo 2^64
  std::ofstream(dir / (std::to_string(t + 3'600'000) + rest)) << "{}";
  EXPECT_EQ(write(1 + 60'000).kind, EvidenceOutcome::Kind::Written);
  EXPECT_EQ(write(t).kind, EvidenceOutcome::Kind::Written);
  // A date a little ahead (a clock set back) still counts as now.
  std::ofstream(dir / (std::to_string(t + 2 * 60'000 + 300'000) + rest)) << "{}";
  EXPECT_EQ(write(t + 2 * 60'000 + 600'000).kind, EvidenceOutcome::Kind::Skipped);  // was written at t
  EXPECT_EQ(write(t - 1).kind, EvidenceOutcome::Kind::Skipped);
}

TEST_F(EvidenceDir, WrittenWholeWithoutReplacingAndPrunedTo200) {
  fs::create_directories(dir);
  // A file of that name already there is left as it is.
  const std::uint64_t t = 1'718'000'000'000;
  const fs::path taken = dir / evidence_file_name(t, request);
  std::ofstream(taken) << "theirs";
  auto clash = write_file_no_replace(taken, "ours");
  ASSERT_TRUE(clash);
  EXPECT_NE(clash->find("File exists"), std::string::npos) << *clash;
  EXPECT_EQ(tovi_testing::read_all(taken), "theirs");
  fs::remove(taken);  // (on Windows an open reader of the C runtime would refuse the removal)
  for (int i = 0; i < 200; ++i) std::ofstream(dir / fmt::format("{:013}__old__none.json", i)) << "{}";
  std::ofstream(dir / "notes.json") << "{}";  // not of the evidence form: never pruned
  auto w = write(t);
  ASSERT_EQ(w.kind, EvidenceOutcome::Kind::Written);
  EXPECT_FALSE(w.prune_error);
  EXPECT_EQ(count(), 201u);  // 200 evidence files and notes.json
  EXPECT_FALSE(fs::exists(dir / "0000000000000__old__none.json"));
  EXPECT_TRUE(fs::exists(dir / "0000000000001__old__none.json"));
  EXPECT_TRUE(fs::exists(dir / "notes.json"));
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp");
}

TEST_F(EvidenceDir, AFailedPruningIsItsOwnWarningAfterTheSavedLine) {
  fs::create_directories(dir / "0000000000000__old__none.json" / "inside");  // cannot be removed
  for (int i = 1; i < 201; ++i) std::ofstream(dir / fmt::format("{:013}__old__none.json", i)) << "{}";
  auto w = write(1'718'000'000'000);
  ASSERT_EQ(w.kind, EvidenceOutcome::Kind::Written);
  ASSERT_TRUE(w.prune_error);
  EXPECT_TRUE(fs::exists(w.path));
  tovi_sim::LogCapture logs;
  log_evidence_outcome("a/b c", request, w);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("a/b c diagnostics evidence saved (red_code): " + w.path.string()), std::string::npos);
  EXPECT_NE(lines[1].find("WARN"), std::string::npos);
  EXPECT_NE(lines[1].find("old files not pruned"), std::string::npos);
  EXPECT_EQ(lines[0].find("not saved"), std::string::npos);
}

TEST_F(EvidenceDir, DocumentKeysAreSortedAndPythonReadsIt) {
#ifdef _WIN32
  GTEST_SKIP() << "checked by the build machine's Python, which a Windows program does not reach";
#endif
  EvidenceRequest six{{{1, 0x2101}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}, "red_code", 1, std::nullopt};
  json::Value detail = json::Value::object();
  detail.set("serial_number", json::Value::string("a/b c"));
  detail.set("failures", json::Value::array());
  auto w = write_evidence_file(dir, 1718000000123, six, [&] {
    return evidence_document("a/b c", std::nullopt, six, 1718000000123, detail);
  });
  ASSERT_EQ(w.kind, EvidenceOutcome::Kind::Written);
  EXPECT_EQ(w.path.filename(), "1718000000123__red_code__01-2101_02-0002_03-0003_04-0004.json");
  const std::string script = fmt::format(
      "import json,sys\n"
      "text=open(sys.argv[1]).read()\n"
      "d=json.loads(text)\n"
      "def sorted_keys(v):\n"
      "  if isinstance(v,dict): return list(v)==sorted(v) and all(sorted_keys(x) for x in v.values())\n"
      "  if isinstance(v,list): return all(sorted_keys(x) for x in v)\n"
      "  return True\n"
      "assert sorted_keys(d), 'keys not sorted'\n"
      "assert text.startswith('{{\\n  \"'), 'not indented by two'\n"
      "t=d['trigger']\n"
      "assert t['codes']==['01-01-2101','01-02-0002','01-03-0003','01-04-0004','01-05-0005','01-06-0006'], t\n"
      "assert t['component'] is None and t['repeats_since_last']==1 and t['unix_ms']==1718000000123\n"
      "assert d['firmware_version'] is None and d['serial_number']=='a/b c' and d['sdk_version']\n"
      "assert d['detail']['serial_number']=='a/b c'\n");
  const fs::path py = home.path() / "check.py";
  std::ofstream(py) << script;
  const std::string cmd = "python3 " + py.string() + " '" + w.path.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(EvidenceSwitch, OnlyOneOrTrueDisables) {
  struct Case {
    const char* value;
    bool disabled;
  };
  for (const Case c : {Case{"TRUE", true}, Case{"1", true}, Case{"true", true}, Case{"yes", false},
                       Case{"0", false}, Case{"", false}, Case{"\xff", false}}) {
    SCOPED_TRACE(c.value);
    tovi_core::platform::set_env_var(kEvidenceDisableVar, c.value);
    EXPECT_EQ(evidence_disabled(), c.disabled);
  }
  tovi_core::platform::unset_env_var(kEvidenceDisableVar);
  EXPECT_FALSE(evidence_disabled());
}

}  // namespace
