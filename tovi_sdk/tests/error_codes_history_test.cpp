// Error-code state changes, summary and report lines, and the history file.
// The history writer fixes its directory on first use, once per process: the
// History tests rely on ctest running each test in its own process.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/log.hpp"
#include "tovi_sdk/error_codes/history.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/sdk_log_lines.hpp"
#include "tovi_testing/thread_stats.hpp"

namespace tovi_sdk::error_codes {
namespace {

using tovi_testing::read_all;
using tovi_testing::is_sdk_line;

namespace fs = std::filesystem;
namespace tlog = tovi_core::log;
using namespace std::chrono_literals;
using Kind = CodeEvent::Kind;

class Collect final : public tlog::Sink {
 public:
  bool enabled(const tlog::Metadata&) const override { return true; }
  void log(const tlog::Record& r) override {
    std::lock_guard lock(mu);
    lines.push_back(fmt::format("{} {} {}", tlog::level_name(r.level), r.target, r.message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// ---- diff ----

TEST(DiffActiveCodes, TruncatedListKeepsWhatMayHaveBeenCutOff) {
  const std::set<ComponentCode> previous = {{1, 0x10}, {2, 0x30}};
  std::vector<ComponentCode> listed;
  for (int i = 0; i < 63; ++i) listed.push_back({9, static_cast<std::uint16_t>(0x100 + i)});
  listed.push_back({5, 0x20});
  {
    const CodeDiff d = diff_active_codes(previous, listed, true);
    ASSERT_FALSE(d.events.empty());
    EXPECT_EQ(d.events[0], (CodeEvent{Kind::Cleared, 2, 0x30}));
    EXPECT_EQ(d.events.size(), 1u + 64u);
    EXPECT_EQ(d.active.count({1, 0x10}), 1u);
    EXPECT_EQ(d.active.count({2, 0x30}), 0u);
  }
  {
    const CodeDiff d = diff_active_codes(previous, listed, false);
    EXPECT_EQ(d.events[0], (CodeEvent{Kind::Cleared, 1, 0x10}));
    EXPECT_EQ(d.events[1], (CodeEvent{Kind::Cleared, 2, 0x30}));
    EXPECT_EQ(d.active.count({1, 0x10}), 0u);
  }
  // Boundary ties: same code as the last item, component above it stays.
  const std::set<ComponentCode> tie = {{6, 0x20}, {4, 0x20}};
  const CodeDiff d = diff_active_codes(tie, listed, true);
  EXPECT_EQ(d.active.count({6, 0x20}), 1u);
  EXPECT_EQ(d.active.count({4, 0x20}), 0u);
  EXPECT_EQ(d.events[0], (CodeEvent{Kind::Cleared, 4, 0x20}));
  // Fewer than 64 items: truncation is not believed.
  const std::vector<ComponentCode> few = {{5, 0x20}};
  EXPECT_EQ(diff_active_codes(previous, few, true).events.size(), 3u);
}

TEST(DiffActiveCodes, OrderRepeatsAndZeroCodes) {
  const std::set<ComponentCode> previous = {{3, 0x05}, {1, 0x07}, {1, 0x02}};
  const std::vector<ComponentCode> listed = {{2, 0x09}, {3, 0x05}, {0, 0x00}, {2, 0x09}, {1, 0x01}};
  const CodeDiff d = diff_active_codes(previous, listed, false);
  const std::vector<CodeEvent> want = {
      {Kind::Cleared, 1, 0x02}, {Kind::Cleared, 1, 0x07}, {Kind::Active, 2, 0x09}, {Kind::Active, 1, 0x01}};
  EXPECT_EQ(d.events, want);
  EXPECT_EQ(d.active, (std::set<ComponentCode>{{2, 0x09}, {3, 0x05}, {1, 0x01}}));
}

// ---- lines ----

std::uint16_t first_test_only_glove_code() {
  for (const auto& e : tovi_core::catalogue::glove_error_catalogue()) {
    if (e.test == 1) return e.code;
  }
  return 0;
}

TEST(StillActiveSummary, GroupsByCodeLargestFirst) {
  auto sink = std::make_shared<Collect>();
  tlog::ScopedSink scoped(sink, tlog::LogLevel::Trace);
  const std::uint16_t test_code = first_test_only_glove_code();
  ASSERT_NE(test_code, 0);
  const std::vector<ComponentCode> active = {{3, 0x10}, {1, 0x10}, {3, 0x10}, {2, 0x20}, {4, 0}, {5, test_code}};
  const auto out = glove::still_active_summary("L", active);
  ASSERT_TRUE(out);
  const std::string want = fmt::format("L still active: E-11-02-0020 {}, E-11-01/03-0010 {}",
                                       glove::error_code_name(0x20), glove::error_code_name(0x10));
  EXPECT_EQ(out->line, want);
  const bool any_error = display_level_of(catalogue_entry_for(kGloveFamily, 0x20)) == kLevelError ||
                         display_level_of(catalogue_entry_for(kGloveFamily, 0x10)) == kLevelError;
  EXPECT_EQ(out->level, any_error ? kLevelError : kLevelWarn);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], fmt::format("{} tovi_sdk::error_codes {}", any_error ? "error" : "warn", want));

  const std::vector<ComponentCode> nothing = {{1, 0}, {2, test_code}};
  EXPECT_FALSE(glove::still_active_summary("L", nothing));
  EXPECT_EQ(sink->lines.size(), 1u);
}

TEST(ReportLines, KindsAndComponentTexts) {
  // Glove: an uncatalogued code on an unknown module and a known one.
  const std::vector<ReportedCode> glove_codes = {
      {0x0104, ReportKind::Active, {200, 0, 200}},
      {0x0104, ReportKind::Cleared, {0}},
      {0x0104, ReportKind::ActiveBeforePowerOff, {201}},
      {0x0104, ReportKind::EarlierThisPowerCycle, {0}},
  };
  const auto g = glove::error_code_report_lines("Glove L:", glove_codes);
  const std::string main_board = glove_component_display(0);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0], (LevelLine{kLevelError, fmt::format("Glove L: {{{}, Module 200}} Unknown device fault code "
                                                      "(E-11-00/200-0104). Update the SDK, or contact technical "
                                                      "support with this code.",
                                                      main_board)}));
  EXPECT_EQ(g[1], (LevelLine{kLevelInfo, fmt::format("Glove L: {{{}}} Unknown device fault code cleared (E-11-00-0104).",
                                                     main_board)}));
  EXPECT_EQ(g[2].line,
            "Glove L: {Module 201} Unknown device fault code was active before the last power-off (E-11-201-0104). "
            "Update the SDK, or contact technical support with this code.");
  EXPECT_EQ(g[2].level, kLevelError);
  EXPECT_EQ(g[3], (LevelLine{kLevelInfo, fmt::format("Glove L: {{{}}} Unknown device fault code, earlier this power "
                                                     "cycle and since cleared (E-11-00-0104).",
                                                     main_board)}));
  // Hand: a catalogued code keeps its own texts and level.
  const auto* e = catalogue_entry_for(kHandFamily, 0x1002);
  ASSERT_NE(e, nullptr);
  const std::vector<ReportedCode> hand_codes = {{0x1002, ReportKind::Active, {8, 0}}};
  const auto h = hand::error_code_report_lines("Hand:", hand_codes);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0], (LevelLine{display_level_of(e), fmt::format("Hand: {{sboard, index_pip (F1S3)}} {} (E-01-00/08-1002). {}",
                                                              e->title, e->action)}));
}

TEST(HandComponentDisplay, Table) {
  const std::pair<int, const char*> cases[] = {
      {0, "sboard"},
      {1, "thumb_cmc_flex (F0S1)"},
      {4, "thumb_ip (F0S4)"},
      {5, "thumb_tip_tactile (F0S5)"},
      {8, "index_pip (F1S3)"},
      {14, "middle_dip (F2S4)"},
      {25, "pinky_tip_tactile (F4S5)"},
      {31, "thumb_finger_bus (BUS0)"},
      {99, "host_link (HOST)"},
      {26, "node_26 (NODE_26)"},
      {255, "node_255 (NODE_255)"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(hand_component_display(static_cast<std::uint8_t>(id)), text);
}

TEST(EmitTerminalLines, TerminalOnlyAtTheirLevels) {
  auto sink = std::make_shared<Collect>();
  tlog::ScopedSink scoped(sink, tlog::LogLevel::Trace);
  const std::vector<LevelLine> lines = {{kLevelError, "a"}, {kLevelInfo, "b"}};
  emit_terminal_lines(lines);
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"error tovi_sdk::error_codes::terminal_only a",
                                                   "info tovi_sdk::error_codes::terminal_only b"}));
}

// ---- the history file ----

TEST(History, WrittenWithoutTheSdkLogger) {
  tovi_testing::TempHome home;
  ASSERT_FALSE(tlog::enabled(tlog::LogLevel::Error, "tovi_sdk::error_codes"));
  write_error_code_line(true, kLevelWarn, "x");
  write_error_code_line(false, kLevelError, "y z");
  ASSERT_TRUE(flush_error_history(2s));
#ifndef _WIN32  // the threads' names are read from /proc
  bool named = false;
  for (const auto& name : tovi_testing::thread_names()) {
    named = named || name == "tovi-error-hist";  // "tovi-error-history" cut to 15 bytes
  }
  EXPECT_TRUE(named);
#endif
  const fs::path dir = home.path() / ".tovi" / "logs";
  const std::string content = read_all(dir / "error_codes.log");
  const auto nl = content.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(is_sdk_line(std::string_view(content).substr(0, nl), "WARN ", "x")) << content;
  EXPECT_TRUE(is_sdk_line(std::string_view(content).substr(nl + 1, content.size() - nl - 2), "ERROR", "y z")) << content;
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
  EXPECT_TRUE(fs::exists(dir / "error_codes.log.lock"));
  // No SDK log file: the logger was never installed.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().filename().string().rfind("sdk_", 0), 0u);
}

TEST(History, LinesAlsoReachTheSdkLogWhenEnabled) {
  tovi_testing::TempHome home;
  auto sink = std::make_shared<Collect>();
  tlog::ScopedSink scoped(sink, tlog::LogLevel::Warn);
  write_error_code_line(true, kLevelWarn, "file only");
  write_error_code_line(false, kLevelError, "both");
  write_error_code_line(false, kLevelInfo, "above the maximum");
  ASSERT_TRUE(flush_error_history(2s));
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"warn tovi_sdk::error_codes::file_only file only",
                                                   "error tovi_sdk::error_codes both"}));
  // The history takes every line, whatever the level filter says.
  const std::string content = read_all(home.path() / ".tovi" / "logs" / "error_codes.log");
  EXPECT_NE(content.find("INFO  tovi_sdk] above the maximum\n"), std::string::npos);
}

TEST(History, RotatesAtTheLimit) {
  tovi_testing::TempDir dir;
  const fs::path file = dir.path() / "error_codes.log";
  const fs::path rotated = dir.path() / "error_codes.log.1";
  std::ofstream(rotated) << "older\n";
  {
    std::ofstream out(file, std::ios::binary);
    out.seekp(52'428'790 - 1);
    out.put('\n');
  }
  ASSERT_EQ(fs::file_size(file), 52'428'790u);
  append_history_line(dir.path(), "0123456789");  // 52,428,800 in all: not over
  EXPECT_EQ(fs::file_size(file), 52'428'800u);
  const std::string line(20, 'L');
  std::filesystem::resize_file(file, 52'428'790);
  append_history_line(dir.path(), line);
  EXPECT_EQ(fs::file_size(rotated), 52'428'790u);
  EXPECT_EQ(read_all(file), line);
}

TEST(History, AnotherProcessHoldingTheLockDelaysTheAppend) {
#ifdef _WIN32
  GTEST_SKIP() << "the lock is held by the build machine's flock(1), which a Windows program does not reach";
#endif
  tovi_testing::TempHome home;
  const fs::path dir = home.path() / ".tovi" / "logs";
  fs::create_directories(dir);
  const fs::path lock = dir / "error_codes.log.lock";
  const std::string cmd = fmt::format("flock '{}' sh -c 'echo locked; sleep 1'", lock.string());
  FILE* holder = ::popen(cmd.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char buf[16] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, holder), nullptr);
  ASSERT_STREQ(buf, "locked\n");
  const auto t0 = std::chrono::steady_clock::now();
  write_error_code_line(true, kLevelError, "held");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(dir / "error_codes.log") && read_all(dir / "error_codes.log").find("held") != std::string::npos);
  ASSERT_TRUE(flush_error_history(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_NE(read_all(dir / "error_codes.log").find("ERROR tovi_sdk] held\n"), std::string::npos);
  ::pclose(holder);
}

}  // namespace
}  // namespace tovi_sdk::error_codes
