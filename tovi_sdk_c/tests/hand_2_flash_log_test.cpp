// The flash-log export against simulated devices on 127.0.0.1 that serve either download
// protocol, into temporary directories; python3's json module reads the lines back.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "c_sim_fixture.hpp"
#include "tovi_sim/flash_log.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/temp_home.hpp"
#include "tovi_core/platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using c_sim::last_error;
using tovi_sim::FlashLogOptions;
using tovi_sim::FlashLogProtocol;

constexpr std::size_t kEntries = 60;  // about 2.5 KiB: three windows or chunks

struct FlashDevice {
  explicit FlashDevice(FlashLogOptions o, std::string serial = c_sim::unique("FL")) {
    tovi_sim::ManagerGloveOptions mo;
    mo.device_type = 2;
    tovi_sim::SimConfig cfg;
    cfg.serial = serial;
    this->serial = serial;
    tovi_sim::apply_manager_glove_profile(cfg, mo);
    log = tovi_sim::add_flash_log(cfg, std::move(o));
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    const auto opts = c_sim::quick_options();
    if (c_sim::connect_addr(sim->udp_address(), c_sim::unique("fl"), &opts, &dev) != TOVI_OK) {
      ADD_FAILURE() << "connect: " << last_error();
    }
  }
  ~FlashDevice() {
    tovi_dev_disconnect(dev);
    tovi_dev_release(dev);
  }
  std::string serial;
  std::shared_ptr<tovi_sim::FlashLog> log;
  std::unique_ptr<tovi_sim::SimDevice> sim;
  ToviDevice* dev = nullptr;
};

struct FlashLogExport : ::testing::Test {
  tovi_testing::TempHome home;
  fs::path dir = fs::path(home.path()) / "out";

  ToviStatus run(const FlashDevice& d, ToviFlashLogExport& out) {
    return tovi_hand_2_export_flash_logs(d.dev, tovi_core::platform::path_text(dir).c_str(), &out);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

#ifndef _WIN32  // python3 reads the lines back
// Each line read by python3's json module: "key,key,..|level|target|message|ts".
[[maybe_unused]] std::vector<std::string> parsed_by_python(const std::string& path) {
  const std::string cmd =
      "python3 -c 'import json,sys\n"
      "for l in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "  o = json.loads(l)\n"
      "  print(\",\".join(o) + \"|\" + json.dumps([o[\"level\"], o[\"target\"], o[\"message\"], o[\"timestamp_ms\"]]))' " +
      path;
  std::vector<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  ::pclose(p);
  return out;
}
#endif

#ifndef _WIN32  // python3 reads the lines back; POSIX file modes
TEST_F(FlashLogExport, BothProtocolsWriteEveryEntryWithTheirKeyOrder) {
  const struct {
    FlashLogProtocol protocol;
    const char* keys;
  } cases[] = {{FlashLogProtocol::RecordWindow, "level,message,target,timestamp_ms"},
               {FlashLogProtocol::Chunk, "timestamp_ms,level,target,message"}};
  for (const auto& c : cases) {
    FlashLogOptions o;
    o.protocol = c.protocol;
    o.entries = kEntries;
    FlashDevice d(o, "AB/12 3");
    ToviFlashLogExport out{};
    ASSERT_EQ(run(d, out), TOVI_OK) << last_error();
    EXPECT_EQ(out.entry_count, kEntries);
    const std::string path = out.path;
    EXPECT_EQ(fs::path(path).parent_path(), dir);
    EXPECT_EQ(fs::path(path).filename().string().rfind("flash_AB_12_3_", 0), 0u) << path;
    EXPECT_EQ(fs::path(path).extension(), ".jsonl");
    struct stat st{};
    ASSERT_EQ(::stat(out.path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(files().size(), 1u);  // no temporary file left

    const auto parsed = parsed_by_python(path);
    ASSERT_EQ(parsed.size(), kEntries);
    for (const auto& p : parsed) EXPECT_EQ(p.substr(0, p.find('|')), c.keys);
    EXPECT_EQ(parsed[2].substr(parsed[2].find('|') + 1),
              "[\"Info\", \"fw::task2\", \"entry 2 of snapshot 7 \\\"quoted\\\" \\\\ and\\na new line\", 1002]");
    EXPECT_EQ(parsed[59].substr(parsed[59].find('|') + 1), "[\"Error\", \"fw::task2\", \"entry 59 of snapshot 7\", 1059]");
    if (c.protocol == FlashLogProtocol::RecordWindow) {
      EXPECT_EQ(lines_of(path)[0],
                "{\"level\":\"Trace\",\"message\":\"entry 0 of snapshot 7\",\"target\":\"fw::task0\",\"timestamp_ms\":1000}");
    } else {
      EXPECT_EQ(lines_of(path)[0],
                "{\"timestamp_ms\":1000,\"level\":\"Trace\",\"target\":\"fw::task0\",\"message\":\"entry 0 of snapshot 7\"}");
    }
    tovi_hand_2_flash_log_export_free(&out);
    EXPECT_EQ(out.path, nullptr);
    EXPECT_EQ(out.entry_count, 0u);
    tovi_hand_2_flash_log_export_free(&out);
    fs::remove(path);
  }
}
#endif

TEST_F(FlashLogExport, ThreeInvalidatedSnapshotsAreSurvivedAndAFourthIsATimeout) {
  for (auto protocol : {FlashLogProtocol::RecordWindow, FlashLogProtocol::Chunk}) {
    {
      FlashLogOptions o;
      o.protocol = protocol;
      o.entries = kEntries;
      o.invalidated = 3;
      FlashDevice d(o);
      ToviFlashLogExport out{};
      ASSERT_EQ(run(d, out), TOVI_OK) << last_error();
      EXPECT_EQ(out.entry_count, kEntries);
      // Only the last attempt's lines: every one from snapshot 10, none twice.
      const auto lines = lines_of(out.path);
      ASSERT_EQ(lines.size(), kEntries);
      for (const auto& l : lines) EXPECT_NE(l.find("of snapshot 10"), std::string::npos) << l;
      fs::remove(out.path);
      tovi_hand_2_flash_log_export_free(&out);
    }
    FlashLogOptions o;
    o.protocol = protocol;
    o.entries = kEntries;
    o.invalidated = 4;
    FlashDevice d(o);
    ToviFlashLogExport out{};
    EXPECT_EQ(run(d, out), TOVI_ERR_TIMEOUT);
    EXPECT_EQ(last_error(), "tovi_hand_2_export_flash_logs: log ring kept being overwritten, retry budget exhausted");
    EXPECT_EQ(out.path, nullptr);
    EXPECT_TRUE(files().empty()) << files().front();
  }
}

TEST_F(FlashLogExport, RefusalsLeaveNoFileBehind) {
  struct Case {
    const char* what;
    FlashLogOptions o;
    ToviStatus status;
    std::string text;
    int requests = -1;  // the requests the device got, where it matters
  };
  auto opts = [](FlashLogProtocol p, auto edit) {
    FlashLogOptions o;
    o.protocol = p;
    o.entries = kEntries;
    edit(o);
    return o;
  };
  const auto none = [](FlashLogOptions&) {};
  const std::string x = "tovi_hand_2_export_flash_logs: ";
  const Case cases[] = {
      {"state without window", opts(FlashLogProtocol::StateOnly, none), TOVI_ERR_UNSUPPORTED,
       x + "device does not support flash log export"},
      {"window without state", opts(FlashLogProtocol::WindowOnly, none), TOVI_ERR_UNSUPPORTED,
       x + "device does not support flash log export"},
      {"six echo mismatches", opts(FlashLogProtocol::RecordWindow, [](auto& o) { o.echo_mismatch = 6; }),
       TOVI_ERR_TIMEOUT, x + "another export is running on this device, retry once it finishes"},
      {"pending 31 times", opts(FlashLogProtocol::RecordWindow, [](auto& o) { o.pending = 31; }), TOVI_ERR_TIMEOUT,
       x + "another export is running on this device, retry once it finishes"},
      {"a window record of no bytes",
       opts(FlashLogProtocol::RecordWindow, [](auto& o) { o.extra_record = tovi_sim::flash_log_record(5, {}); }),
       TOVI_ERR_PROTOCOL, x + "malformed head/chunk payload"},
      {"a window record of level 5",
       opts(FlashLogProtocol::RecordWindow,
            [](auto& o) { o.extra_record = tovi_sim::flash_log_record(5, tovi_sim::log_entry_payload(5, "t", "m")); }),
       TOVI_ERR_PROTOCOL, x + "malformed head/chunk payload"},
      {"six chunk echo mismatches", opts(FlashLogProtocol::Chunk, [](auto& o) { o.echo_mismatch = 6; }),
       TOVI_ERR_TIMEOUT, x + "another export is running on this device, retry once it finishes"},
      {"a chunk reply of the byte 1", opts(FlashLogProtocol::Chunk, [](auto& o) { o.chunk_reply = {{1}}; }),
       TOVI_ERR_PROTOCOL, x + "malformed head/chunk payload"},
      {"an unknown chunk status", opts(FlashLogProtocol::Chunk, [](auto& o) { o.chunk_reply = {{0x7F}}; }),
       TOVI_ERR_PROTOCOL, x + "malformed head/chunk payload"},
      {"a device error", opts(FlashLogProtocol::Chunk, [](auto& o) { o.chunk_reply = {{0xFF}}; }), TOVI_ERR_PROTOCOL,
       x + "device returned generic device error"},
      // A head over 16 MiB is refused before anything is downloaded.
      {"a head over 16 MiB",
       opts(FlashLogProtocol::Chunk, [](auto& o) { o.head_byte_count = 16u * 1024 * 1024 + 1; }), TOVI_ERR_PROTOCOL,
       x + "malformed head/chunk payload", 0},
      // A chunk that carries more than was asked is no answer to the request.
      {"a chunk longer than asked", opts(FlashLogProtocol::Chunk, [](auto& o) { o.chunk_surplus = 3; }),
       TOVI_ERR_PROTOCOL, x + "malformed head/chunk payload"},
  };
  for (const auto& c : cases) {
    FlashDevice d(c.o);
    ToviFlashLogExport out;
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_EQ(run(d, out), c.status) << c.what;
    EXPECT_EQ(last_error(), c.text) << c.what;
    EXPECT_TRUE(files().empty()) << c.what;
    EXPECT_EQ(out.entry_count, 0x5A5A5A5Au) << c.what;
    if (c.requests >= 0) {
      EXPECT_EQ(d.log->requests(), static_cast<std::size_t>(c.requests)) << c.what;
    }
  }
}

TEST_F(FlashLogExport, BudgetsAreSurvivedAtTheirLimit) {
  const struct {
    FlashLogProtocol protocol;
    int mismatches, pending;
  } cases[] = {{FlashLogProtocol::RecordWindow, 5, 0},
               {FlashLogProtocol::RecordWindow, 0, 30},
               {FlashLogProtocol::Chunk, 5, 0}};
  for (const auto& c : cases) {
    FlashLogOptions o;
    o.protocol = c.protocol;
    o.entries = 4;
    o.echo_mismatch = c.mismatches;
    o.pending = c.pending;
    FlashDevice d(o);
    ToviFlashLogExport out{};
    ASSERT_EQ(run(d, out), TOVI_OK) << last_error();
    EXPECT_EQ(out.entry_count, 4u);
    fs::remove(out.path);
    tovi_hand_2_flash_log_export_free(&out);
  }
}

TEST_F(FlashLogExport, ChunksSkipBadRecordsAndEmptyLogsGiveEmptyFiles) {
  {
    FlashLogOptions o;
    o.protocol = FlashLogProtocol::Chunk;
    o.entries = 5;
    o.extra_record = tovi_sim::flash_log_record(5, tovi_sim::log_entry_payload(5, "t", "m"));
    o.chunk_echo = false;
    FlashDevice d(o);
    ToviFlashLogExport out{};
    ASSERT_EQ(run(d, out), TOVI_OK) << last_error();
    EXPECT_EQ(out.entry_count, 5u);
    EXPECT_EQ(lines_of(out.path).size(), 5u);
    fs::remove(out.path);
    tovi_hand_2_flash_log_export_free(&out);
  }
  for (auto protocol : {FlashLogProtocol::RecordWindow, FlashLogProtocol::Chunk}) {
    FlashLogOptions o;
    o.protocol = protocol;
    o.entries = 0;
    FlashDevice d(o);
    ToviFlashLogExport out{};
    ASSERT_EQ(run(d, out), TOVI_OK) << last_error();
    EXPECT_EQ(out.entry_count, 0u);
    EXPECT_EQ(fs::file_size(out.path), 0u);
    fs::remove(out.path);
    tovi_hand_2_flash_log_export_free(&out);
  }
}

// The name the export chooses first during second `t`.
std::string name_at(const std::string& serial, std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%d_%H%M%S", &tm);
  return "flash_" + serial + "_" + ts;
}

// The names the export may choose during the next few seconds.
std::vector<std::string> names_around_now(const std::string& serial, int seconds) {
  std::vector<std::string> out;
  const std::time_t now = std::time(nullptr);
  for (int s = 0; s < seconds; ++s) out.push_back(name_at(serial, now + s));
  return out;
}

// Takes every candidate name of the seconds `first` .. `first + seconds - 1`.
void take_every_candidate(const fs::path& dir, const std::string& serial, std::time_t first, int seconds) {
  for (int s = 0; s < seconds; ++s) {
    const std::string b = name_at(serial, first + s);
    std::ofstream(dir / (b + ".jsonl"));
    for (int n = 2; n <= 1000; ++n) std::ofstream(dir / (b + "-" + std::to_string(n) + ".jsonl"));
  }
}

TEST_F(FlashLogExport, ATakenNameMovesOnAndATakenTemporaryNameIsNeverFollowed) {
  FlashLogOptions o;
  o.protocol = FlashLogProtocol::Chunk;
  o.entries = 3;
  FlashDevice d(o);
  fs::create_directories(dir);
  const auto bases = names_around_now(d.serial, 3);
  for (const auto& b : bases) std::ofstream(dir / (b + ".jsonl")) << "kept";
  ToviFlashLogExport out{};
  ASSERT_EQ(run(d, out), TOVI_OK) << last_error();
  EXPECT_EQ(fs::path(out.path).filename().string().substr(fs::path(out.path).filename().string().size() - 8), "-2.jsonl");
  fs::remove(out.path);
  tovi_hand_2_flash_log_export_free(&out);

  // A link where the temporary file would go: the export refuses it and writes nothing through it.
  const fs::path victim = fs::path(home.path()) / "victim";
  std::ofstream(victim) << "untouched";
  for (const auto& b : bases) {
    if (!tovi_testing::make_symlink(victim, dir / (b + "-2.jsonl.tmp"))) {
      GTEST_SKIP() << "symbolic links cannot be made here";
    }
  }
  EXPECT_EQ(run(d, out), TOVI_ERR_INTERNAL);
  EXPECT_EQ(last_error().rfind("tovi_hand_2_export_flash_logs: io: ", 0), 0u) << last_error();
  std::ifstream v(victim);
  std::string content;
  std::getline(v, content);
  EXPECT_EQ(content, "untouched");
  for (const auto& b : bases) EXPECT_FALSE(fs::exists(dir / (b + "-2.jsonl"))) << b;
}

TEST_F(FlashLogExport, AllCandidateNamesTaken) {
  FlashLogOptions o;
  o.protocol = FlashLogProtocol::Chunk;
  FlashDevice d(o);
  fs::create_directories(dir);
  // Making a thousand files can take seconds, more so in a directory that holds thousands
  // already (wine: two seconds and more): one second's names, made in a directory of their own,
  // time it; the names taken are those of two seconds that begin once they are all made, and
  // the export runs at the start of the first.
  const auto t0 = std::chrono::steady_clock::now();
  const fs::path probe = fs::path(home.path()) / "probe";
  fs::create_directories(probe);
  take_every_candidate(probe, d.serial, std::time(nullptr), 1);
  const auto one = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  fs::remove_all(probe);
  const std::time_t first = std::time(nullptr) + 1 + (6 * one.count() + 999) / 1000;
  take_every_candidate(dir, d.serial, first, 2);
  ASSERT_LT(std::time(nullptr), first) << "making the files took longer than it was given";
  while (std::time(nullptr) < first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ToviFlashLogExport out{};
  EXPECT_EQ(run(d, out), TOVI_ERR_INTERNAL);
  EXPECT_NE(last_error().find("candidate file names are taken"), std::string::npos) << last_error();
  EXPECT_EQ(last_error().rfind("tovi_hand_2_export_flash_logs: io: flash_" + d.serial + "_", 0), 0u)
      << last_error();
  EXPECT_EQ(d.log->requests(), 0u);  // refused before any request
}

TEST_F(FlashLogExport, WithoutADirectoryTheHomeLogsDirectoryIsUsed) {
  FlashLogOptions o;
  o.protocol = FlashLogProtocol::RecordWindow;
  FlashDevice d(o);
  ToviFlashLogExport out{};
  ASSERT_EQ(tovi_hand_2_export_flash_logs(d.dev, nullptr, &out), TOVI_OK) << last_error();
  EXPECT_EQ(fs::path(out.path).parent_path(), fs::path(home.path()) / ".tovi" / "logs");
  tovi_hand_2_flash_log_export_free(&out);
  const char bad[] = {'/', 't', 'm', 'p', '/', static_cast<char>(0xFF), 0};
  EXPECT_EQ(tovi_hand_2_export_flash_logs(d.dev, bad, &out), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error().rfind("invalid UTF-8 in C string: ", 0), 0u) << last_error();
}

}  // namespace
