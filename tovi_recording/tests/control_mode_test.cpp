// Control-mode companion channels: the record and schema texts, and a recording of a simulated
// second-generation hand on 127.0.0.1 whose "control_mode" is read, written and paused around.
// The joint-state channel itself is a scripted queue; the companion reads the real device.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "glove_session.hpp"
#include "mcap_parse.hpp"
#include "recording_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/schemas/generated/control_mode_vec.hpp"
#include "tovi_recording/control_mode.hpp"
#include "tovi_recording/handle.hpp"
#include "tovi_recording/start.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sim/hand2_sim.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/temp_home.hpp"

using namespace tovi_recording;
using namespace tovi_recording::recorder;
namespace rt = tovi_core::rt;
namespace json = tovi_core::codec::json;
namespace fs = std::filesystem;
using tovi_core::Result;
using ControlModeVec = tovi_core::schemas::generated::control_mode_vec::ControlModeVec;

namespace {

const std::string kSchema =
    R"({"$schema":"http://json-schema.org/draft-07/schema#","additionalProperties":false,"properties":{)"
    R"("capture_epoch":{"type":"integer"},"clock":{"const":"host_unix_ns"},"device_sn":{"type":"string"},)"
    R"("effort_units":{"items":{"enum":[null,"A","N*m"]},"maxItems":20,"minItems":20,"type":"array"},)"
    R"("format_version":{"const":1},"kind":{"type":"string"},)"
    R"("modes":{"items":{"enum":[null,"Off","MIT","Position","MIT_V2"]},"maxItems":20,"minItems":20,"type":"array"},)"
    R"("path":{"type":"string"},"read_finished_ns":{"type":"integer"},"read_started_ns":{"type":"integer"},)"
    R"("resource":{"const":"control_mode"},"sequence":{"type":"integer"},"status":{"type":"string"},)"
    R"("timestamp_ns":{"minimum":0,"type":"integer"},"write_revision":{"type":"integer"}},)"
    R"("required":["format_version","clock","timestamp_ns","kind","status","modes","effort_units"],)"
    R"("title":"ControlModeTimelineV1","type":"object"})";

std::string repeat(const std::string& item, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s;
}

#ifndef _WIN32  // the build machine's Python, which a Windows program does not reach
// Each record validated against the schema by python3-jsonschema; "" when all are valid.
std::string validate_with_python(const fs::path& dir, const std::vector<std::string>& records) {
  std::ofstream(dir / "schema.json") << kSchema;
  {
    std::ofstream out(dir / "records.jsonl");
    for (const auto& r : records) out << r << "\n";
  }
  const std::string cmd = "python3 -c 'import json,sys,jsonschema\n"
                          "s=json.load(open(sys.argv[1]))\n"
                          "jsonschema.Draft7Validator.check_schema(s)\n"
                          "v=jsonschema.Draft7Validator(s)\n"
                          "for l in open(sys.argv[2]):\n"
                          "  e=list(v.iter_errors(json.loads(l)))\n"
                          "  if e: print(l.strip(), e[0].message)\n' " +
                          (dir / "schema.json").string() + " " + (dir / "records.jsonl").string() + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = pclose(p);
  if (rc != 0 && out.empty()) out = "python3 failed";
  return out;
}
#endif

struct Hand2Recording {
  tovi_testing::TempHome home;
  tovi_core::platform::PrivateTempDir dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-cm-").value());
  fs::path path = dir.path() / "cm.mcap";
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-test", 2);
  tovi_sim::Hand2Sim hand{[] {
    tovi_sim::Hand2SimOptions o;
    o.serial = test_support::unique_name("H2REC");
    return o;
  }()};
  std::optional<tovi_sdk::device::ToviDevice> device;
  rt::mpsc::UnboundedSender<RecvOutcome> joints;

  Hand2Recording() {
    hand.set_modes([] {
      std::array<std::uint8_t, 20> m;
      m.fill(1);
      return m;
    }());
    device.emplace(test_support::connect_sim(hand.address(), 2500));
  }
  ~Hand2Recording() {
    if (device) (void)device->disconnect();
  }
  std::string topic() const { return hand.serial() + "/joint_state"; }

  Result<handle::RecordingHandle, RecordingError> start() {
    auto cfg = RecordingConfig::make(0, RecordingCompression::None);
    EXPECT_TRUE(cfg.add_channel({.topic = topic(), .resource = "joint_state", .device_sn = hand.serial(),
                                 .schema_id = kJointStateFrameId})
                    .ok());
    DeviceMap devices{{hand.serial(), *device}};
    return runtime.handle().block_on([&]() -> rt::Task<Result<handle::RecordingHandle, RecordingError>> {
      co_return start_recording_with(
          path, cfg, {hand.serial()},
          [this](const ChannelConfig&, const std::string&) -> Result<std::unique_ptr<RecordingSource>, RecordingError> {
            auto [tx, rx] = rt::mpsc::unbounded_channel<RecvOutcome>();
            joints = tx;
            return std::unique_ptr<RecordingSource>(
                std::make_unique<test_support::ScriptedSource>(std::move(rx), std::make_shared<std::atomic<int>>(0)));
          },
          &devices);
    }());
  }
};

struct Record {
  std::string text;
  json::Value v;
  std::string s(const char* k) const { return v.find(k) ? v.find(k)->text : std::string("<absent>"); }
  std::uint64_t n(const char* k) const { return v.find(k) ? std::stoull(v.find(k)->text) : 0; }
};

}  // namespace

TEST(ControlModeTimeline, SchemaTextIsSortedCompactJson) {
  EXPECT_EQ(control_mode::write_control_mode_timeline_schema(), kSchema);
}

TEST(ControlModeTimeline, ModeCodesGiveNamesUnitsAndStatus) {
  struct Case {
    std::vector<std::uint8_t> codes;
    std::string status, modes, units;
  } cases[] = {
      {std::vector<std::uint8_t>(20, 1), "ok", repeat("\"MIT\"", 20), repeat("\"A\"", 20)},
      {[] {
         std::vector<std::uint8_t> c(20, 2);
         c[3] = 0;
         c[19] = 5;
         return c;
       }(),
       "ok", repeat("\"Position\"", 3) + ",\"Off\"," + repeat("\"Position\"", 15) + ",\"MIT_V2\"",
       repeat("\"N*m\"", 3) + ",null," + repeat("\"N*m\"", 16)},
      {[] {
         std::vector<std::uint8_t> c(20, 1);
         c[7] = 4;
         c[8] = 255;
         return c;
       }(),
       "partial", repeat("\"MIT\"", 7) + ",null,null," + repeat("\"MIT\"", 11),
       repeat("\"A\"", 7) + ",null,null," + repeat("\"A\"", 11)},
      {std::vector<std::uint8_t>(19, 1), "unavailable", repeat("null", 20), repeat("null", 20)},
      {std::vector<std::uint8_t>(21, 1), "unavailable", repeat("null", 20), repeat("null", 20)},
  };
  for (const auto& c : cases) {
    json::Value r = json::Value::object();
    r.set("modes", json::Value::array(std::vector<json::Value>(20)));
    r.set("effort_units", json::Value::array(std::vector<json::Value>(20)));
    EXPECT_EQ(control_mode::apply_mode_codes(r, c.codes), c.status);
    EXPECT_EQ(json::to_string(r), "{\"effort_units\":[" + c.units + "],\"modes\":[" + c.modes + "]}") << c.status;
  }
}

// Snapshots of the live device, a write through the device model, a read of 19 codes, a pause:
// every record in the file is sorted compact JSON that the schema accepts.
TEST(ControlModeTimeline, RecordsAHandsModesWritesAndPauses) {
  Hand2Recording r;
  auto h = r.start();
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  ASSERT_TRUE(r.joints.send(test_support::message(R"({"j":1})")).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ControlModeVec to_position;
  to_position.joints.assign(20, 2);
  ASSERT_TRUE(tovi_sdk::device::device_param_set_typed<ControlModeVec>(*r.device, "control_mode", to_position).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(r.runtime.handle().block_on(handle::send_pause_resume(*h, true)).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(r.runtime.handle().block_on(handle::send_pause_resume(*h, false)).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.hand.knobs([](tovi_sim::Hand2SimKnobs& k) {
    k.values["control_mode"] = std::vector<std::uint8_t>{19, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto sum = r.runtime.handle().block_on(handle::stop_recording(std::move(*h)));
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();

  auto file = test_support::parse_mcap(r.path);
  ASSERT_TRUE(file.complete);
  ASSERT_EQ(file.channels.size(), 2u);
  EXPECT_EQ(file.channels[0].topic, "/" + r.topic());
  EXPECT_EQ(file.channels[1].topic, "/" + r.topic() + "/control_mode");
  ASSERT_EQ(file.metadata.size(), 1u);
  std::map<std::string, std::string> info(file.metadata[0].second.begin(), file.metadata[0].second.end());
  EXPECT_EQ(info.size(), 6u);
  EXPECT_EQ(info["channel_count"], "2");
  EXPECT_EQ(info["control_mode_contexts"], "{\"" + r.topic() + "\":\"" + r.topic() + "/control_mode\"}");
  EXPECT_EQ(info["control_mode_timeline_version"], "1");
  // The companion's frames are in the file and its counts, never in the statistics.
  EXPECT_EQ(sum->stats.total_frames, 1u);
  EXPECT_EQ(file.messages.size(), sum->frames_written);

  std::vector<Record> recs;
  for (const auto& m : file.messages) {
    if (m.channel_id != file.channels[1].id) continue;
    auto v = json::parse(m.data);
    ASSERT_TRUE(v.ok()) << m.data;
    EXPECT_EQ(json::to_string(*v), m.data);  // members sorted, nothing between tokens
    recs.push_back(Record{m.data, *v});
    EXPECT_EQ(m.publish_time, recs.back().n("timestamp_ns"));
  }
  ASSERT_GE(recs.size(), 8u);
#ifndef _WIN32
  EXPECT_EQ(validate_with_python(r.dir.path(), [&] {
              std::vector<std::string> t;
              for (const auto& x : recs) t.push_back(x.text);
              return t;
            }()),
            "");
#endif

  // The first record: a snapshot of the idle hand, all MIT.
  const Record& first = recs.front();
  EXPECT_EQ(first.s("kind"), "snapshot");
  EXPECT_EQ(first.n("sequence"), 1u);
  EXPECT_EQ(first.s("status"), "ok");
  EXPECT_EQ(first.s("device_sn"), r.hand.serial());
  EXPECT_EQ(first.s("clock"), "host_unix_ns");
  EXPECT_EQ(first.text.substr(0, 16), "{\"capture_epoch\"");
  EXPECT_NE(first.text.find("\"modes\":[" + repeat("\"MIT\"", 20) + "]"), std::string::npos);
  EXPECT_NE(first.text.find("\"effort_units\":[" + repeat("\"A\"", 20) + "]"), std::string::npos);
  EXPECT_LE(first.n("read_started_ns"), first.n("read_finished_ns"));
  EXPECT_EQ(first.n("timestamp_ns"), first.n("read_finished_ns"));

  // The write: started, then succeeded at a higher revision; the next clean snapshot shows it.
  std::size_t started = recs.size(), succeeded = recs.size();
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].s("kind") == "write_started" && started == recs.size()) started = i;
    if (recs[i].s("kind") == "write_succeeded" && succeeded == recs.size()) succeeded = i;
  }
  ASSERT_LT(started, succeeded);
  ASSERT_LT(succeeded, recs.size());
  EXPECT_EQ(recs[started].s("path"), "control_mode");
  EXPECT_EQ(recs[succeeded].s("status"), "uncertain");
  EXPECT_GT(recs[succeeded].n("write_revision"), recs[started].n("write_revision"));
  for (std::size_t i = started + 1; i < succeeded; ++i) {
    if (recs[i].s("kind") == "snapshot") {
      EXPECT_EQ(recs[i].s("status"), "uncertain");
    }
  }
  auto after = std::find_if(recs.begin() + static_cast<std::ptrdiff_t>(succeeded), recs.end(),
                            [](const Record& x) { return x.s("kind") == "snapshot" && x.s("status") == "ok"; });
  ASSERT_NE(after, recs.end());
  EXPECT_NE(after->text.find("\"modes\":[" + repeat("\"Position\"", 20) + "]"), std::string::npos);
  EXPECT_EQ(after->n("write_revision"), recs[succeeded].n("write_revision"));

  // The pause: nothing of epoch 1; the first record of epoch 2 is "epoch_changed", then a
  // snapshot at once, and the sequence jumps over what was built while paused.
  std::uint64_t last_seq = 0;
  std::size_t resumed = recs.size();
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_NE(recs[i].n("capture_epoch"), 1u);
    EXPECT_GT(recs[i].n("sequence"), last_seq);
    if (recs[i].n("capture_epoch") == 2 && resumed == recs.size()) {
      resumed = i;
      EXPECT_GT(recs[i].n("sequence"), last_seq + 1);
    }
    last_seq = recs[i].n("sequence");
  }
  ASSERT_LT(resumed + 1, recs.size());
  EXPECT_EQ(recs[resumed].s("kind"), "epoch_changed");
  EXPECT_EQ(recs[resumed + 1].s("kind"), "snapshot");

  // 19 codes: "unavailable" with 20 null modes, and the tracker carries on.
  const Record& last = recs.back();
  EXPECT_EQ(last.s("kind"), "snapshot");
  EXPECT_EQ(last.s("status"), "unavailable");
  EXPECT_NE(last.text.find("\"modes\":[" + repeat("null", 20) + "]"), std::string::npos);
}

// A slow device read pending at stop ends the tracker at once, without a snapshot for it; a
// write started and dropped unfinished is recorded as aborted.
TEST(ControlModeTimeline, AbortedWriteAndAStopDuringARead) {
  Hand2Recording r;
  auto h = r.start();
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  { auto guard = tovi_sdk::device::begin_resource_write(*r.device, "control_mode"); }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.hand.knobs([](tovi_sim::Hand2SimKnobs& k) { k.delay["control_mode"] = std::chrono::milliseconds(3000); });
  // A read begun from now takes 2.5 s at least (the link's timeout); the tracker reads every 200 ms.
  const std::uint64_t slow_from = now_unix_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto t0 = std::chrono::steady_clock::now();
  auto sum = r.runtime.handle().block_on(handle::stop_recording(std::move(*h)));
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  auto file = test_support::parse_mcap(r.path);
  ASSERT_TRUE(file.complete);
  std::vector<std::string> kinds;
  for (const auto& m : file.messages) {
    auto v = json::parse(m.data);
    ASSERT_TRUE(v.ok());
    kinds.push_back(v->find("kind")->text);
    // No snapshot of a read begun once the device went slow: that read was pending at the stop.
    if (kinds.back() == "snapshot") {
      EXPECT_LT(std::stoull(v->find("read_started_ns")->text), slow_from);
    }
  }
  EXPECT_GE(std::count(kinds.begin(), kinds.end(), "snapshot"), 2);
  auto started = std::find(kinds.begin(), kinds.end(), "write_started");
  ASSERT_NE(started, kinds.end());
  ASSERT_NE(std::find(started, kinds.end(), "write_aborted"), kinds.end());
}

// More write events than the channel holds, published during one slow read: a "gap" record,
// then the records of the events still held; the read that overlapped them is "uncertain".
TEST(ControlModeTimeline, LostWriteEventsGiveAGap) {
  Hand2Recording r;
  r.hand.knobs([](tovi_sim::Hand2SimKnobs& k) { k.delay["control_mode"] = std::chrono::milliseconds(600); });
  auto h = r.start();
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first read is under way
  for (int i = 0; i < 100; ++i) {
    auto g = tovi_sdk::device::begin_resource_write(*r.device, "control_mode");
    ASSERT_TRUE(g);
    tovi_sdk::device::finish_resource_write(std::move(*g), true);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto sum = r.runtime.handle().block_on(handle::stop_recording(std::move(*h)));
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  auto file = test_support::parse_mcap(r.path);
  std::vector<std::string> kinds, statuses;
  for (const auto& m : file.messages) {
    auto v = json::parse(m.data);
    ASSERT_TRUE(v.ok());
    kinds.push_back(v->find("kind")->text);
    statuses.push_back(v->find("status")->text);
  }
  auto gap = std::find(kinds.begin(), kinds.end(), "gap");
  ASSERT_NE(gap, kinds.end());
  EXPECT_EQ(std::count(gap, kinds.end(), "write_started") + std::count(gap, kinds.end(), "write_succeeded"), 128);
  auto snap = std::find(gap, kinds.end(), "snapshot");
  ASSERT_NE(snap, kinds.end());
  EXPECT_EQ(statuses[static_cast<std::size_t>(snap - kinds.begin())], "uncertain");
}

// A companion that would clash with a configured topic is refused before any file exists.
TEST(ControlModeTimeline, AClashingCompanionIsRefusedBeforeTheFile) {
  tovi_core::platform::PrivateTempDir dir = std::move(tovi_core::platform::PrivateTempDir::create("tovi-cm-").value());
  rt::Runtime runtime = rt::Runtime::multi_thread("rec-test", 1);
  for (const char* clash : {"S1/joint_state/control_mode", "/S1/joint_state/control_mode"}) {
    auto cfg = RecordingConfig::make(0, RecordingCompression::None);
    ASSERT_TRUE(cfg.add_channel({.topic = "S1/joint_state", .device_sn = "S1", .schema_id = kJointStateFrameId}).ok());
    ASSERT_TRUE(cfg.add_channel({.topic = clash, .device_sn = "S1", .schema_id = 0x0105}).ok());
    const fs::path path = dir.path() / "clash.mcap";
    auto h = runtime.handle().block_on([&]() -> rt::Task<Result<handle::RecordingHandle, RecordingError>> {
      co_return start_recording_with(path, cfg, {"S1"}, [](const ChannelConfig&, const std::string&) {
        return Result<std::unique_ptr<RecordingSource>, RecordingError>(tovi_core::make_err(RecordingError::encode("unused")));
      });
    }());
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().to_string(), "duplicate channel: S1/joint_state/control_mode");
    EXPECT_FALSE(fs::exists(path));
  }
}
