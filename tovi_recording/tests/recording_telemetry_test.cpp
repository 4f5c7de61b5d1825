// The stop of a recording sends one "data.recording_stop" event carrying its duration in ms.
// Telemetry starts once per process, so the recording runs in a child with a home of its own
// (events kept in the local queue, nothing uploaded); the parent reads the queue back.
#ifndef _WIN32  // the case runs in a child process
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "recording_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_recording/handle.hpp"
#include "tovi_recording/start.hpp"
#include "tovi_sdk/telemetry/queue.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_core/platform/system.hpp"

using namespace tovi_recording;
using namespace tovi_recording::recorder;
namespace rt = tovi_core::rt;
namespace fs = std::filesystem;
namespace tel = tovi_sdk::telemetry;
using tovi_core::Result;

namespace {

// Set in the child that records: its home.
constexpr const char* kChildEnv = "TOVI_RECORDING_TELEMETRY_TEST_CHILD";

std::vector<tel::QueuedTelemetryEvent> queued(const fs::path& home) {
  std::vector<tel::QueuedTelemetryEvent> out;
  auto files = tel::list_queue_files(home / ".tovi" / "telemetry" / "sdk" / "queue");
  if (!files) return out;
  for (const auto& p : *files)
    if (auto r = tel::read_queue_file(p)) out.insert(out.end(), r->begin(), r->end());
  return out;
}

std::size_t stop_events(const fs::path& home) {
  std::size_t n = 0;
  for (const auto& e : queued(home)) n += e.event == "data.recording_stop";
  return n;
}

// In the child (a copy of this test program): telemetry, then a recording of at least 2.5 s of
// one scripted channel, stopped; the summary's duration goes to <home>/duration. Its exit code
// says how far it got.
int record_at_least_2500ms(const fs::path& home) {
  tovi_core::platform::set_env_var("HOME", tovi_core::platform::path_text(home));
  tovi_core::platform::set_env_var("TOVI_TELEMETRY_NO_UPLOAD", "1");
  tovi_core::platform::unset_env_var("TOVI_TELEMETRY_DISABLE");
  tel::start_telemetry(tel::telemetry_config());
  if (!tel::telemetry_state()) return 2;
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-test", 2);
  auto cfg = RecordingConfig::make(0, RecordingCompression::None);
  if (!cfg.add_channel({.topic = "glob/x", .schema_id = 0x0003, .scope = ChannelScope::Global}).ok()) return 3;
  rt::mpsc::UnboundedSender<RecvOutcome> tx;
  auto h = runtime.handle().block_on([&]() -> rt::Task<Result<handle::RecordingHandle, RecordingError>> {
    co_return start_recording_with(home / "t.mcap", cfg, {}, [&](const ChannelConfig&, const std::string&) {
      auto [s, r] = rt::mpsc::unbounded_channel<RecvOutcome>();
      tx = s;
      return Result<std::unique_ptr<RecordingSource>, RecordingError>(std::unique_ptr<RecordingSource>(
          std::make_unique<test_support::ScriptedSource>(std::move(r), std::make_shared<std::atomic<int>>(0))));
    });
  }());
  if (!h.ok()) return 4;
  (void)tx.send(test_support::message("1"));
  // The duration counts from the encoder task's first run, which may come a little after the
  // start returns: 100 ms more make sure it is at least 2.5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  auto sum = runtime.handle().block_on(handle::stop_recording(std::move(*h)));
  if (!sum.ok()) return 5;
  std::ofstream(home / "duration") << fmt::format("{:.9f}", sum->duration_s);
  if (!tovi_testing::eventually([&] { return stop_events(home) >= 1; }, std::chrono::seconds(6))) return 6;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second event would be there by now
  return 0;
}

}  // namespace

TEST(RecordingTelemetry, OneStopEventWithTheDurationInMilliseconds) {
  if (const auto child_home = tovi_core::platform::env_var(kChildEnv)) {  // the copy that records
    int rc = 99;
    try {
      rc = record_at_least_2500ms(*child_home);
    } catch (...) {
    }
    std::fflush(nullptr);
    std::_Exit(rc);  // the recording's threads may still run: no static destructors
  }
  auto home = tovi_core::platform::PrivateTempDir::create("tovi-rtel-").value();
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  tovi_testing::ChildProcess child(
      {tovi_testing::self_exe(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
      {{kChildEnv, tovi_core::platform::path_text(home.path())}});
  const std::string out = child.read_all();
  ASSERT_EQ(child.wait(), 0) << out;
  double duration_s = 0;
  std::ifstream(home.path() / "duration") >> duration_s;
  ASSERT_GE(duration_s, 2.5);
  std::vector<tovi_core::codec::json::Value> stops;
  for (const auto& e : queued(home.path())) {
    if (e.event != "data.recording_stop") continue;
    auto v = tovi_core::codec::json::parse(e.properties);
    ASSERT_TRUE(v.ok()) << e.properties;
    stops.push_back(*v);
  }
  ASSERT_EQ(stops.size(), 1u);
  const auto* payload = stops[0].find("payload");
  ASSERT_NE(payload, nullptr);
  const auto* ms = payload->find("duration_ms");
  ASSERT_NE(ms, nullptr);
  const auto want = static_cast<std::uint64_t>(duration_s * 1000.0);
  EXPECT_EQ(std::stoull(ms->text), want);
  EXPECT_GE(want, 2500u);
  EXPECT_LT(want, 4000u);
}
#endif
