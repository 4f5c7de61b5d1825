// The calibration's telemetry event: sent only when telemetry uploads, each case in a process of
// its own (telemetry starts once per process).
#ifndef _WIN32  // each case runs in a child process (run_child)
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "calibrate_glove_fixture.hpp"
#include "manager_fixture.hpp"
#include "telemetry_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"
#include "tovi_sdk/users/user_ops.hpp"

namespace mgr_test {
namespace {

namespace dv = tovi_sdk::device;
namespace fs = std::filesystem;
namespace json = tovi_core::codec::json;
using namespace std::chrono_literals;

const std::string kKey = "tvk_" + std::string(40, 'k') + "123";

fs::path queue_of(const fs::path& home) { return home / ".tovi" / "telemetry" / "sdk" / "queue"; }

// Calibrates the scripted glove in this (child) process; writes the properties of every
// "data.ik_calibration" event queued within 3 s, one a line, to <home>/out.
TELEMETRY_CHILD(calibrate_and_report) {
  const fs::path home = telemetry_test::child_home();
  tovi_sdk::telemetry::start_telemetry(tovi_sdk::telemetry::telemetry_config());
  PosePlayer player;
  auto opts = calibrate_glove_options(false);
  opts.device_mode = 0;  // a mode whose events telemetry keeps
  GloveSim g(opts, [&](tovi_sim::SimConfig& cfg) { scripted_emf_glove(cfg, &player); });
  auto dev = SdkManager::global().connect(tovi_sdk::manager::ByAddress{g.address()}, "tele", streaming_options());
  if (!dev) return 10;
  auto& ops = SdkManager::global().user_ops();
  auto user = ops.create_user("Telemetry", std::nullopt, std::nullopt);
  if (!user || !ops.switch_user(user->user_id)) return 11;
  dv::ExecuteRequest req(*dev, "calibrate");
  req.on_feedback = [&](dv::ExecuteFeedback f) { player.follow(f); };
  auto out = tovi_sdk::manager::sdk_runtime_handle().block_on(dv::execute(std::move(req)));
  if (!out) {
    std::fprintf(stderr, "calibrate: %s\n", out.error().to_string().c_str());
    return 12;
  }
  std::vector<std::string> found;
  tovi_testing::eventually(
      [&] {
        found.clear();
        for (const auto& e : telemetry_test::all_events(queue_of(home))) {
          if (e.event == "data.ik_calibration") found.push_back(e.properties);
        }
        return !found.empty();
      },
      3s);
  std::ofstream o(home / "out");
  o << user->user_id << "\n";
  for (const auto& f : found) o << f << "\n";
  return 0;
}

TEST(CalibrateTelemetry, TheCalibrationDataGoesOutOnlyWhenTelemetryUploads) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool sent;
  };
  // The endpoint is a loopback port nobody listens on: uploads fail and events stay queued.
  const std::string endpoint = "http://127.0.0.1:9";
  const std::vector<Case> cases = {
      {"key set", {{"TOVI_TELEMETRY_API_KEY", kKey}, {"TOVI_TELEMETRY_ENDPOINT", endpoint}}, true},
      {"no key", {{"TOVI_TELEMETRY_ENDPOINT", endpoint}}, false},
      {"no upload",
       {{"TOVI_TELEMETRY_API_KEY", kKey}, {"TOVI_TELEMETRY_ENDPOINT", endpoint}, {"TOVI_TELEMETRY_NO_UPLOAD", "1"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovi_testing::TempDir home;
    auto r = telemetry_test::run_child(home.path(), c.env, calibrate_and_report);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(home.path() / "out");
    std::string user_id;
    std::getline(in, user_id);
    std::vector<std::string> events;
    for (std::string l; std::getline(in, l);) events.push_back(l);
    ASSERT_EQ(events.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    auto props = json::parse(events[0]);
    ASSERT_TRUE(props) << events[0];
    const json::Value* data = props->find("payload");
    ASSERT_NE(data, nullptr) << events[0];
    const json::Value* actions = data->find("action_data");
    ASSERT_NE(actions, nullptr) << events[0];
    std::vector<std::string> names;
    for (const auto& m : actions->members) names.push_back(m.key);
    EXPECT_EQ(names, (std::vector<std::string>{"flat_open", "four_finger_bend_90", "pinch_index", "pinch_middle",
                                               "pinch_pinky", "pinch_ring"}));
    // The profile is the SDK user the calibration was made for.
    ASSERT_NE(data->find("profile_ref"), nullptr);
    EXPECT_EQ(data->find("profile_ref")->text, sha256_hex(user_id));
    ASSERT_NE(data->find("calibration_ref"), nullptr);
    EXPECT_EQ(data->find("calibration_ref")->text.size(), 64u);
  }
}

}  // namespace
}  // namespace mgr_test
#endif
