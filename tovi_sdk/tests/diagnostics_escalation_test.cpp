// The escalation record of a hand: which candidate codes came back after being cleared, kept
// across processes in escalation.json.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tovi_sdk/devices/tovi_hand_2/diagnostics/escalation.hpp"
#include "tovi_sdk/records/diagnostics.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovi_sdk::devices::tovi_hand_2::diagnostics;
namespace rec = tovi_sdk::records::diagnostics;

constexpr std::uint16_t kCommTimeout = 0x1002;  // a candidate
constexpr std::uint16_t kUndervoltage = 0x2002;  // not a candidate

EscalationFrame frame(std::uint32_t power_on_s, std::vector<ComponentCode> active) {
  EscalationFrame f;
  f.power_on_s = power_on_s;
  f.active = std::move(active);
  return f;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct EscalationFile : ::testing::Test {
  tovi_testing::TempHome home;
  fs::path path = escalation_path("HAND/01 x");
};

TEST_F(EscalationFile, ACandidateBackAfterClearingIsEscalatedAndStored) {
  EXPECT_EQ(path.parent_path().filename(), "HAND_01_x");
  auto st = load_escalation_record(path);  // no file: empty
  EXPECT_TRUE(st.first_seen.empty());
  update_escalation(st, frame(10, {{3, kCommTimeout}, {3, kUndervoltage}}), 1000);
  EXPECT_TRUE(st.dirty);
  store_escalation_record(st, path);
  EXPECT_FALSE(st.dirty);
  for (int i = 0; i < 3; ++i) {  // the non-candidate comes and goes too
    update_escalation(st, frame(11 + 2 * i, {}), 1001 + 2 * i);
    update_escalation(st, frame(12 + 2 * i, {{3, kCommTimeout}, {3, kUndervoltage}}), 1002 + 2 * i);
  }
  EXPECT_TRUE(st.is_escalated(3, kCommTimeout));
  EXPECT_FALSE(st.is_escalated(3, kUndervoltage));
  store_escalation_record(st, path);
  auto back = rec::read_escalation_json(read_text(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 1u);
  EXPECT_EQ(back->seen, (std::vector<rec::SeenCode>{{3, kCommTimeout, 1000, true, true}}));
  // Loaded again, an escalated code stays escalated.
  auto again = load_escalation_record(path);
  EXPECT_TRUE(again.is_escalated(3, kCommTimeout));
  EXPECT_TRUE(again.pending.empty());
}

TEST_F(EscalationFile, PendingEntriesBelongToThisOrAnEarlierPowerCycle) {
  fs::create_directories(path.parent_path());
  rec::EscalationRecord r{1, {{3, kCommTimeout, 1000, false, false}}};
  std::ofstream(path) << rec::write_escalation_json(r);
  // The code is listed again: from an earlier power cycle it comes back after clearing.
  struct Case {
    std::uint64_t now;
    bool earlier_cycle;
  };
  for (const Case c : {Case{2000, true}, Case{1102, false}, Case{1105, false}, Case{1106, true}, Case{50, false}}) {
    SCOPED_TRACE(c.now);
    auto st = load_escalation_record(path);
    ASSERT_EQ(st.pending.size(), 1u);
    update_escalation(st, frame(100, {{3, kCommTimeout}}), c.now);
    EXPECT_TRUE(st.pending.empty());
    EXPECT_EQ(st.cleared.count({3, kCommTimeout}) == 1, c.earlier_cycle);
    EXPECT_EQ(st.is_escalated(3, kCommTimeout), c.earlier_cycle);
    EXPECT_EQ(st.boot_codes.count({3, kCommTimeout}), 1u);
    EXPECT_EQ(st.first_seen.at({3, kCommTimeout}), 1000u);
  }
}

TEST_F(EscalationFile, BadFilesWarnAndAreReplacedAtTheNextChange) {
  struct Case {
    const char* name;
    std::string content;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"version 2", R"({"version": 2, "seen": []})", "escalation record: unknown version 2, starting over"},
      {"not json", "{\"version\": 1, \"seen\": [", "escalation record: parse "},
      {"wrong type", R"({"version": "1"})", "escalation record: parse "},
      {"huge number", R"({"version": 1, "seen": [{"component": 300, "code": 1, "first_seen_unix_s": 1, "cleared": false, "escalated": false}]})",
       "escalation record: parse "},
      {"invalid utf-8", "{\"version\": 1, \"seen\": [], \"x\": \"\xff\"}", "escalation record: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << c.content;
    tovi_sim::LogCapture logs;
    auto st = load_escalation_record(path);
    EXPECT_TRUE(logs.contains(c.warning)) << (logs.lines().empty() ? "" : logs.lines().back());
    EXPECT_TRUE(st.first_seen.empty());
    update_escalation(st, frame(1, {{5, kCommTimeout}}), 77);
    store_escalation_record(st, path);
    auto back = rec::read_escalation_json(read_text(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seen, (std::vector<rec::SeenCode>{{5, kCommTimeout, 77, false, false}}));
  }
  // A directory in place of the file: a read warning, and a write warning at the store.
  fs::remove(path);
  fs::create_directories(path / "x");
  tovi_sim::LogCapture logs;
  auto st = load_escalation_record(path);
  EXPECT_TRUE(logs.contains("escalation record: read "));
  update_escalation(st, frame(1, {{5, kCommTimeout}}), 77);
  store_escalation_record(st, path);
  EXPECT_TRUE(logs.contains("escalation record: write "));
}

TEST(Escalation, OfflineComponentsAndHiddenCodesStayInThisPowerCycle) {
  EscalationState st;
  EscalationFrame f = frame(10, {{5, kJointOffline}, {5, 0x2105}, {6, 0x2105}});
  update_escalation(st, f, 100);
  // Component 5 still lists 0x1081: its missing 0x2105 stays; component 6's is cleared.
  tovi_core::schemas::generated::hms_codes_frame::HmsCodesFrame hms;
  hms.power_on_s = 11;
  hms.codes.push_back({5, kJointOffline});
  update_escalation(st, escalation_view(hms), 101);
  EXPECT_EQ(st.boot_codes.count({5, 0x2105}), 1u);
  EXPECT_EQ(st.cleared.count({6, 0x2105}), 1u);
  // The device offline state of a diagnostics frame keeps codes, but never a missing 0x1081.
  EscalationState d;
  update_escalation(d, frame(10, {{7, kCommTimeout}, {7, kJointOffline}}), 100);
  EscalationFrame off = frame(11, {});
  off.offline = {7};
  update_escalation(d, off, 101);
  EXPECT_EQ(d.boot_codes.count({7, kCommTimeout}), 1u);
  EXPECT_EQ(d.cleared.count({7, kJointOffline}), 1u);
  // Listed as not active, it is cleared even while offline.
  off.inactive = {{7, kCommTimeout}};
  update_escalation(d, off, 102);
  EXPECT_EQ(d.cleared.count({7, kCommTimeout}), 1u);
  // A restart clears what was active in the earlier power cycle.
  EscalationState r;
  update_escalation(r, frame(500, {{2, kCommTimeout}}), 100);
  update_escalation(r, frame(3, {{2, kCommTimeout}}), 200);
  EXPECT_TRUE(r.is_escalated(2, kCommTimeout));
}

// Two processes write the same file 200 times each while this one reads it: every read is a
// whole record and no temporary file is left. The writers are copies of this test program.
#ifndef _WIN32  // POSIX only
constexpr const char* kWriterEnv = "TOVI_ESCALATION_TEST_WRITER";  // "<component> <file>"

TEST_F(EscalationFile, TwoWritersNeverLeaveAHalfWrittenFile) {
  auto writer = [&](std::uint8_t component, const fs::path& file) {
    EscalationState st;
    for (int i = 0; i < 200; ++i) {
      update_escalation(st, frame(static_cast<std::uint32_t>(i + 1), {{component, static_cast<std::uint16_t>(kCommTimeout)}}),
                        static_cast<std::uint64_t>(1000 + i));
      st.first_seen[{component, 0x2103}] = static_cast<std::uint64_t>(i);  // a new content each time
      store_escalation_record(st, file);
    }
  };
  if (const char* w = std::getenv(kWriterEnv)) {  // one of the writers
    const std::string role = w;
    const auto space = role.find(' ');
    writer(static_cast<std::uint8_t>(std::stoi(role.substr(0, space))), role.substr(space + 1));
    return;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::unique_ptr<tovi_testing::ChildProcess>> writers;
  for (int c : {1, 2}) {
    writers.push_back(std::make_unique<tovi_testing::ChildProcess>(
        std::vector<std::string>{tovi_testing::self_exe(), filter},
        std::vector<std::pair<std::string, std::string>>{{kWriterEnv, std::to_string(c) + " " + path.string()}}));
  }
  std::vector<int> statuses;
  std::atomic<bool> done{false};
  std::thread reaper([&] {
    for (auto& w : writers) {
      w->read_all();
      statuses.push_back(w->wait());
    }
    done = true;
  });
  std::size_t reads = 0, bad = 0;
  while (!done) {
    const std::string text = read_text(path);
    if (text.empty()) continue;  // not written yet
    ++reads;
    if (!rec::read_escalation_json(text)) ++bad;
  }
  reaper.join();
  EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
  EXPECT_EQ(bad, 0u) << "of " << reads << " reads";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"escalation.json"}));
  EXPECT_TRUE(rec::read_escalation_json(read_text(path)));
}
#endif

TEST(EscalationDirName, UnsafeCharactersAndDots) {
  EXPECT_EQ(safe_serial_dir_name("a/b c"), "a_b_c");
  EXPECT_EQ(safe_serial_dir_name(".."), "unknown");
  EXPECT_EQ(safe_serial_dir_name(""), "unknown");
  EXPECT_EQ(safe_serial_dir_name("..x"), "..x");
  EXPECT_EQ(safe_serial_dir_name("H2-01_a.b"), "H2-01_a.b");
  EXPECT_EQ(safe_serial_dir_name("\xc3\xa9"), "__");
}

}  // namespace
