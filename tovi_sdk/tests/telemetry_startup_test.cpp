// Start-up, identity and events of a whole process: each case runs in a child process with
// its own HOME and environment, since telemetry starts once per process.
#ifndef _WIN32  // each case runs in a child process (run_child)
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>

#include "telemetry_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/manager/telemetry.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_testing/eventually.hpp"

namespace tovi_sdk::telemetry {
namespace {

using namespace telemetry_test;

const std::string kKey = "tvk_" + std::string(40, 'k') + "123";

const std::string kNotice =
    "\n\x1b[1mPrivacy Notice\x1b[0m\n"
    "Tovi SDK collects anonymous usage data to improve the product.\n"
    "No personal or sensitive information is collected.\n"
    "Privacy Policy: https://tovi.example/privacy\n"
    "If your environment has information security requirements, you can disable telemetry (no collection, no local "
    "storage, no upload) for the current process by setting:\n"
    "TOVI_TELEMETRY_DISABLE=1 <your_command>\n";

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", lower-case hex.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// "YYYY-MM-DDTHH:MM:SS", an optional 3, 6 or 9 digit fraction, "+00:00".
bool is_event_timestamp(const std::string& s) {
  if (s.size() < 25 || s[10] != 'T' || !s.ends_with("+00:00")) return false;
  const std::size_t frac = s.size() - 25;
  if (frac == 0) return true;
  if ((frac != 4 && frac != 7 && frac != 10) || s[19] != '.') return false;
  return s.substr(20, frac - 1).find_first_not_of("0123456789") == std::string::npos;
}

fs::path queue_of(const fs::path& home) { return home / ".tovi" / "telemetry" / "sdk" / "queue"; }

// The child's start-up as tovi_init does it; writes the identity to <home>/out.
int start_and_report(const fs::path& home, std::size_t wait_events = 1) {
  auto cfg = telemetry_config();
  cfg.show_privacy_notice = true;
  start_telemetry(cfg);
  const TelemetryState* s = telemetry_state();
  std::ofstream(home / "out") << (s ? s->telemetry_id + "\n" + s->session_id + "\n" : std::string("none\n"))
                              << (telemetry_upload_enabled() ? "upload\n" : "local\n");
  if (s && wait_events &&
      !tovi_testing::eventually([&] { return all_events(queue_of(home)).size() >= wait_events; },
                                std::chrono::seconds(6))) {
    return 3;
  }
  return 0;
}

TELEMETRY_CHILD(start_up) { return start_and_report(child_home(), 0); }
TELEMETRY_CHILD(start_up_and_first_event) { return start_and_report(child_home(), 1); }

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(TelemetryStartup, DisableSwitchFollowsTheTruthyRule) {
  StandIn svc;
  for (const auto& [value, enabled] : {std::pair<const char*, bool>{"TRUE", false}, {"1", false}, {"yes", true},
                                       {"0", true}, {"", true}}) {
    tovi_testing::TempDir home;
    auto r = run_child(home.path(),
                       {{"TOVI_TELEMETRY_DISABLE", value}, {"TOVI_TELEMETRY_API_KEY", kKey},
                        {"TOVI_TELEMETRY_ENDPOINT", svc.endpoint()}},
                       enabled ? start_up_and_first_event : start_up);
    ASSERT_EQ(r.status, 0) << value << r.err;
    EXPECT_EQ(fs::exists(home.path() / ".tovi" / "telemetry"), enabled) << value;
    EXPECT_EQ(r.err.find("Privacy Notice") != std::string::npos, enabled) << value;
    EXPECT_EQ(lines(home.path() / "out").at(0) == "none", !enabled) << value;
  }
}

TEST(TelemetryStartup, NoUploadQueuesWithoutNoticeOrStorageChange) {
  tovi_testing::TempDir home;
  const std::string storage = "{\"privacy_notice_shown\": false, \"theme\": \"dark\"}";
  put(home.path() / ".tovi" / "sdk" / "storage.json", storage);
  auto r = run_child(home.path(), {{"TOVI_TELEMETRY_NO_UPLOAD", "1"}, {"TOVI_TELEMETRY_API_KEY", kKey}},
                     start_up_and_first_event);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Privacy Notice"), std::string::npos);
  EXPECT_EQ(tovi_testing::read_all(home.path() / ".tovi" / "sdk" / "storage.json"), storage);
  EXPECT_EQ(lines(home.path() / "out").at(2), "local");
  const auto events = all_events(queue_of(home.path()));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "behavior.sdk_init");
}

TEST(TelemetryStartup, NoticeOnceKeepsOtherMembers) {
  StandIn svc;
  tovi_testing::TempDir home;
  const fs::path storage = home.path() / ".tovi" / "sdk" / "storage.json";
  put(storage, "{\"zeta\": {\"n\": 2.50, \"l\": [1, \"x\"]}, \"privacy_notice_shown\": 1, \"alpha\": null}");
  const std::map<std::string, std::string> env{{"TOVI_TELEMETRY_API_KEY", kKey},
                                               {"TOVI_TELEMETRY_ENDPOINT", svc.endpoint()}};
  auto first = run_child(home.path(), env, start_up);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, kNotice);
  EXPECT_EQ(tovi_testing::read_all(storage),
            "{\n  \"alpha\": null,\n  \"privacy_notice_shown\": true,\n  \"zeta\": {\n    \"l\": [\n      1,\n"
            "      \"x\"\n    ],\n    \"n\": 2.50\n  }\n}");
  EXPECT_EQ(lines(home.path() / "out").at(2), "upload");
  auto second = run_child(home.path(), env, start_up);
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
}

#ifndef _WIN32  // POSIX only
TEST(TelemetryStartup, BadStorageFilesCountAsEmpty) {
  StandIn svc;
  const std::map<std::string, std::string> env{{"TOVI_TELEMETRY_API_KEY", kKey},
                                               {"TOVI_TELEMETRY_ENDPOINT", svc.endpoint()}};
  const std::function<void(const fs::path&)> cases[] = {
      [](const fs::path& p) { put(p, "[true]"); },
      [](const fs::path& p) { put(p, "{\"privacy_notice_shown\": tr"); },
      [](const fs::path& p) { put(p, std::string("\xff\xfe{\0", 4)); },
      [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      },
      [](const fs::path& p) {
        put(p, "{\"privacy_notice_shown\": true, \"pad\": \"\"}");
        fs::resize_file(p, 3 * 1024 * 1024);  // beyond what is read
      },
  };
  int i = 0;
  for (const auto& make : cases) {
    tovi_testing::TempDir home;
    const fs::path storage = home.path() / ".tovi" / "sdk" / "storage.json";
    make(storage);
    auto r = run_child(home.path(), env, start_up);
    ASSERT_EQ(r.status, 0) << i;
    EXPECT_EQ(r.err, kNotice) << i;
    EXPECT_EQ(tovi_testing::read_all(storage), "{\n  \"privacy_notice_shown\": true\n}") << i;
    ++i;
  }
}
#endif

#ifndef _WIN32  // POSIX only
TEST(TelemetryStartup, IdentityIsTrimmedReplacedWhenBlankAndShared) {
  const std::map<std::string, std::string> env{{"TOVI_TELEMETRY_NO_UPLOAD", "1"}};
  {
    tovi_testing::TempDir home;
    put(home.path() / ".tovi" / "telemetry" / "telemetry_id", " abc \n");
    ASSERT_EQ(run_child(home.path(), env, start_up).status, 0);
    EXPECT_EQ(lines(home.path() / "out").at(0), "abc");
  }
  for (const std::string blank : {"", " \n\t", "\xff\xfe"}) {
    tovi_testing::TempDir home;
    const fs::path idf = home.path() / ".tovi" / "telemetry" / "telemetry_id";
    put(idf, blank);
    ASSERT_EQ(run_child(home.path(), env, start_up).status, 0);
    const auto out = lines(home.path() / "out");
    EXPECT_TRUE(is_uuid_v4(out.at(0))) << out.at(0);
    EXPECT_EQ(tovi_testing::read_all(idf), out.at(0));
  }
  tovi_testing::TempDir home;
  ASSERT_EQ(run_child(home.path(), env, start_up).status, 0);
  const auto a = lines(home.path() / "out");
  ASSERT_EQ(run_child(home.path(), env, start_up).status, 0);
  const auto b = lines(home.path() / "out");
  EXPECT_TRUE(is_uuid_v4(a.at(0)));
  EXPECT_EQ(a.at(0), b.at(0));
  EXPECT_TRUE(is_uuid_v4(a.at(1)));
  EXPECT_NE(a.at(1), b.at(1));
  // A FIFO in place of the identity file neither blocks nor survives.
  const fs::path idf = home.path() / ".tovi" / "telemetry" / "telemetry_id";
  fs::remove(idf);
  ASSERT_EQ(::mkfifo(idf.c_str(), 0600), 0);
  ASSERT_EQ(run_child(home.path(), env, start_up).status, 0);
  EXPECT_TRUE(fs::is_regular_file(idf));
}
#endif

// Start-up, then events through the device manager, as connections register.
TELEMETRY_CHILD(events_through_the_manager) {
  if (int rc = start_and_report(child_home(), 0)) return rc;
  manager::register_connection_context("glove-a", "SN-QUIET-1", 1, "left", "1.2.3", true, 2);
  manager::register_connection_context("hand-b", "SN-LOUD-22", 2, "right", "4.5.6", true, 3);
  manager::register_connection_context("odd-c", "SN-ODD-333", 0, "", "", false, 0);
  track_params_update({"hand_model_path"}, "SN-QUIET-1");         // gated
  track_handshake_fail({"timed out"});                            // no device: kept
  track_params_update({"k"}, "SN-LOUD-22");
  track_recording_stop(1500, "SN-NOBODY");                        // no context: no device members
  manager::connection_telemetry_close("SN-LOUD-22", DisconnectKind::Timeout);
  return tovi_testing::eventually([&] { return all_events(queue_of(child_home())).size() >= 7; },
                                  std::chrono::seconds(6))
             ? 0
             : 4;
}

TEST(TelemetryStartup, EventsCarryEnvelopeSequenceAndDeviceGate) {
  tovi_testing::TempDir home;
  auto r = run_child(home.path(), {{"TOVI_TELEMETRY_NO_UPLOAD", "1"}}, events_through_the_manager);
  ASSERT_EQ(r.status, 0) << r.err;
  auto events = all_events(queue_of(home.path()));
  ASSERT_EQ(events.size(), 7u);
  std::map<std::uint64_t, std::pair<std::string, json::Value>> by_seq;
  for (const auto& e : events) {
    auto v = json::parse(e.properties);
    ASSERT_TRUE(v) << e.properties;
    by_seq[std::stoull(v->find("seq")->text)] = {e.event, *v};
    EXPECT_EQ(e.distinct_id, lines(home.path() / "out").at(0));
    EXPECT_TRUE(is_event_timestamp(e.timestamp)) << e.timestamp;
  }
  const std::vector<std::string> order{"behavior.sdk_init",    "behavior.connect_open", "behavior.connect_open",
                                       "error.handshake_fail", "behavior.params_update", "data.recording_stop",
                                       "behavior.connect_close"};
  ASSERT_EQ(by_seq.size(), order.size());
  std::uint64_t want = 0;
  for (const auto& [seq, ev] : by_seq) {
    EXPECT_EQ(seq, want) << ev.first;
    EXPECT_EQ(ev.first, order[want]);
    const json::Value& p = ev.second;
    EXPECT_EQ(p.find("system")->text, "Linux");
    EXPECT_EQ(p.find("env")->text, "production");
    EXPECT_EQ(p.find("plat_source")->text, "sdk");
    EXPECT_EQ(p.find("software_version")->text, "2026.11.23");
    EXPECT_EQ(p.find("session_id")->text, lines(home.path() / "out").at(1));
    ++want;
  }
  const auto sha = [](std::string s) {
    return tovi_tactile_calibrator::sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  const json::Value& init = by_seq[0].second;
  EXPECT_EQ(init.find("payload"), nullptr);
  EXPECT_EQ(init.find("event_type")->text, "behavior");
  const json::Value& open_hand = by_seq[1].second;
  EXPECT_EQ(open_hand.find("payload"), nullptr);
  EXPECT_EQ(open_hand.find("device_type")->text, "hand2");
  EXPECT_EQ(open_hand.find("device_side")->text, "right");
  EXPECT_EQ(open_hand.find("firmware_version")->text, "4.5.6");
  EXPECT_EQ(open_hand.find("sn")->text, sha("SN-LOUD-22"));
  const json::Value& open_odd = by_seq[2].second;
  EXPECT_EQ(open_odd.find("device_type"), nullptr);
  EXPECT_EQ(open_odd.find("device_side"), nullptr);
  EXPECT_EQ(open_odd.find("sn")->text, sha("SN-ODD-333"));
  EXPECT_EQ(by_seq[3].second.find("payload")->find("reason")->text, "timed out");
  EXPECT_EQ(by_seq[3].second.find("sn"), nullptr);
  EXPECT_EQ(by_seq[4].second.find("payload")->find("param_key")->text, "k");
  const json::Value& rec = by_seq[5].second;
  EXPECT_EQ(rec.find("payload")->find("duration_ms")->text, "1500");
  EXPECT_EQ(rec.find("sn"), nullptr);
  EXPECT_EQ(rec.find("event_type")->text, "data");
  EXPECT_EQ(by_seq[6].second.find("payload")->find("reason")->text, "timeout");
  // No queue file holds a serial number.
  const auto files = list_queue_files(queue_of(home.path()));
  ASSERT_TRUE(files);
  for (const auto& p : *files) {
    const std::string bytes = tovi_testing::read_all(p);
    for (const char* sn : {"SN-QUIET-1", "SN-LOUD-22", "SN-ODD-333", "SN-NOBODY"}) {
      EXPECT_EQ(bytes.find(sn), std::string::npos) << sn;
    }
  }
}

TEST(TelemetryStartup, KeySettingIsCheckedAndNeverShown) {
  StandIn svc;
  const std::string bad = "tvk_short-" + std::string(20, 'z');
  for (const std::string& key : {bad, std::string(47, 'x'), kKey + "!"}) {
    tovi_testing::TempDir home;
    auto r = run_child(home.path(), {{"TOVI_TELEMETRY_API_KEY", key}, {"TOVI_TELEMETRY_ENDPOINT", svc.endpoint()}},
                       start_up);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("Privacy Notice"), std::string::npos);
    EXPECT_EQ(r.err.find(key), std::string::npos);
    std::string logged;
    for (const auto& f : fs::recursive_directory_iterator(home.path())) {
      if (f.is_regular_file()) logged += tovi_testing::read_all(f.path());
    }
    EXPECT_EQ(logged.find(key), std::string::npos);
    EXPECT_EQ(lines(home.path() / "out").at(2), "local");
  }
  EXPECT_TRUE(is_valid_api_key(kKey));
  EXPECT_FALSE(is_valid_api_key("phc_" + std::string(43, 'a')));
}

#ifndef _WIN32  // POSIX only
// Without HOME the queue is <TMPDIR>/tovi-telemetry-<uid>/sdk/queue; or there is none.
TELEMETRY_CHILD(fallback_queue_under_tmpdir) {
  auto d = fallback_queue_dir("sdk");
  const fs::path tmp = tovi_core::platform::env_var("TMPDIR").value_or("");
  return d && *d == tmp / ("tovi-telemetry-" + std::to_string(::getuid())) / "sdk" / "queue" ? 0 : 1;
}
TELEMETRY_CHILD(no_fallback_queue) { return fallback_queue_dir("sdk") ? 1 : 0; }

TEST(TelemetryStartup, FallbackQueueIsPrivatePerUser) {
  tovi_testing::TempDir tmp;
  auto r = run_child({}, {{"TMPDIR", tmp.path().string()}}, fallback_queue_under_tmpdir);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat((tmp.path() / ("tovi-telemetry-" + std::to_string(::getuid()))).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Someone else's symlink in its place is refused, not followed.
  tovi_testing::TempDir tmp2, elsewhere;
  fs::create_symlink(elsewhere.path(), tmp2.path() / ("tovi-telemetry-" + std::to_string(::getuid())));
  auto r2 = run_child({}, {{"TMPDIR", tmp2.path().string()}}, no_fallback_queue);
  EXPECT_EQ(r2.status, 0);
}
#endif

TEST(TelemetryEnvelope, TimestampFractionTable) {
  const std::tuple<std::int64_t, std::uint32_t, const char*> cases[] = {
      {1767323045, 0, "2026-01-02T03:04:05+00:00"},
      {1767323045, 1500000, "2026-01-02T03:04:05.001500+00:00"},
      {1767323045, 1000000, "2026-01-02T03:04:05.001+00:00"},
      {1767323045, 999999999, "2026-01-02T03:04:05.999999999+00:00"},
      {1767323045, 7000, "2026-01-02T03:04:05.000007+00:00"},
      {0, 1, "1970-01-01T00:00:00.000000001+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {253402300800, 0, "10000-01-01T00:00:00+00:00"},  // beyond four digits the year takes more
  };
  for (const auto& [s, n, want] : cases) EXPECT_EQ(rfc3339_utc(s, n), want);
}

TEST(TelemetryEnvelope, PlatSourceOutsideTheListFallsBack) {
  EXPECT_EQ(validate_plat_source("studio"), "studio");
  EXPECT_EQ(validate_plat_source("../etc"), "sdk");
  EXPECT_EQ(validate_plat_source(""), "sdk");
}

}  // namespace
}  // namespace tovi_sdk::telemetry
#endif
