// Telemetry payloads and queue files; diagnostics reports and escalation.json.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/records/diagnostics.hpp"
#include "tovi_sdk/records/telemetry.hpp"

namespace {

using namespace tovi_sdk::records;
using tovi_core::codec::from_json;
using tovi_core::codec::to_json;
using tovi_core::codec::to_json_value;
using tovi_core::codec::json::to_string;

TEST(RecordsTelemetry, PayloadValueTrees) {
  using namespace telemetry;
  EXPECT_EQ(to_string(to_json_value(ConnectClose{DisconnectKind::Timeout})), R"({"reason":"timeout"})");
  DeviceSelftest st{.event_id = 3, .node_id = 4, .active_min = 5, .occurred_at_ms = std::nullopt, .data_len = 6,
                    .important = true};
  EXPECT_EQ(to_string(to_json_value(st)),
            R"({"active_min":5,"data_len":6,"event_id":3,"important":true,"node_id":4,"occurred_at_ms":null})");
  IkCalibration ik{.profile_ref = "p", .calibration_ref = "c", .action_data = {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(to_json(ik), R"({"profile_ref":"p","calibration_ref":"c","action_data":{"a":"1","b":"2"}})");
  EXPECT_EQ(to_string(to_json_value(ik)), R"({"action_data":{"a":"1","b":"2"},"calibration_ref":"c","profile_ref":"p"})");
  JointSoftLimit sl{.trigger = "t", .error_codes = {}, .count = 2, .iq_a = {std::nanf(""), 1.5f},
                    .speed_rad_s = {INFINITY}, .active_min = 1};
  EXPECT_EQ(to_string(to_json_value(sl)),
            R"({"active_min":1,"count":2,"error_codes":[],"iq_a":[null,1.5],"speed_rad_s":[null],"trigger":"t"})");
  EXPECT_EQ(to_string(to_json_value(CodeCountReport{"01-02-0003", 4, 5, 6})),
            R"({"active_min":5,"count":4,"count_start_min":6,"error_code":"01-02-0003"})");
  EXPECT_EQ(to_string(to_json_value(MtbfReport{{"a"}, 7, 8})), R"({"active_min":8,"error_codes":["a"],"healthy_sec":7})");
}

TEST(RecordsTelemetry, QueueFileLayout) {
  using namespace telemetry;
  const std::vector<QueuedTelemetryEvent> one{{"e", "d", "{}", "t"}};
  const auto bytes = encode_queue(one);
  ASSERT_EQ(bytes.size(), 45u);
  const std::uint8_t expect_head[] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'e'};
  EXPECT_TRUE(std::equal(std::begin(expect_head), std::end(expect_head), bytes.begin()));
  auto back = decode_queue(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, one);
  // Truncated and invalid UTF-8 files fail.
  EXPECT_FALSE(decode_queue(std::span(bytes).first(44)));
  auto bad = bytes;
  bad[16] = 0xFF;
  EXPECT_FALSE(decode_queue(bad));
  // A hostile count does not allocate beyond the input.
  std::vector<std::uint8_t> huge(8, 0xFF);
  EXPECT_FALSE(decode_queue(huge));
}

TEST(RecordsTelemetry, BatchRequestBody) {
  using namespace telemetry;
  BatchRequest req{.api_key = "k", .historical_migration = false,
                   .batch = {{"k", "00000000-0000-4000-8000-000000000000", "behavior.sdk_init", "id", R"({ "b": 1, "a": "x" })",
                              "2026-01-01T00:00:00.5"},
                             {"k", "u", "e", "id", "not json", std::nullopt}}};
  EXPECT_EQ(write_batch_request(req),
            R"({"api_key":"k","historical_migration":false,"batch":[{"api_key":"k","uuid":"00000000-0000-4000-8000-000000000000",)"
            R"("event":"behavior.sdk_init","$distinct_id":"id","properties":{"a":"x","b":1},"timestamp":"2026-01-01T00:00:00.5"},)"
            R"({"api_key":"k","uuid":"u","event":"e","$distinct_id":"id","properties":{},"timestamp":null}]})");
}

TEST(RecordsDiagnostics, ReportValueTree) {
  using namespace diagnostics;
  ComponentDiagnostics c;
  c.id = 3;
  c.state = ComponentState::Confirming;
  c.values.push_back(DiagValue{"v", "A", "mean", std::nan("")});
  c.values.push_back(DiagValue{"w", "V", "max", finite_or_none(INFINITY)});
  c.codes.push_back(DiagCode{.code = 1, .audience = Audience::Test});
  Diagnostics d;
  d.serial_number = "SN";
  d.level = Level::Stale;
  d.components.push_back(c);
  const std::string s = to_string(to_json_value(d));
  EXPECT_EQ(s,
            R"({"before_power_off":[],"components":[{"action":"","audience":"user","codes":[{"active":false,"audience":"test",)"
            R"("code":1,"display_level":"","escalated":false,"full_code":"","grade":0,"name":""}],"id":3,"kind":"","level":"ok",)"
            R"("message":"","name":"","sampled_at_us":null,"state":"confirming","values":[{"name":"v","stat":"mean","unit":"A",)"
            R"("value":null},{"name":"w","stat":"max","unit":"V","value":null}]}],"device_frame_seq":null,"level":"stale",)"
            R"("seq":0,"serial_number":"SN","timestamp_us":0})");
  ComponentDiagnostics u;
  u.state = ComponentState::Unknown;
  EXPECT_NE(to_string(to_json_value(u)).find(R"("state":"unknown")"), std::string::npos);
}

TEST(RecordsDiagnostics, EscalationFile) {
  using namespace diagnostics;
  EscalationRecord rec{.version = 1, .seen = {SeenCode{.component = 2, .code = 513, .first_seen_unix_s = 1700000000,
                                                       .cleared = false, .escalated = true}}};
  const std::string text = write_escalation_json(rec);
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"seen\": [\n    {\n      \"component\": 2,\n      \"code\": 513,\n"
            "      \"first_seen_unix_s\": 1700000000,\n      \"cleared\": false,\n      \"escalated\": true\n    }\n  ]\n}");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_EQ(*read_escalation_json(text), rec);
  struct Case {
    const char* in;
    EscalationRecord rec;
  };
  const Case ok[] = {
      {"{}", {}},
      {"[]", {}},
      {"[4]", {4, {}}},
      {R"({"seen":[]})", {}},
      {R"({"seen":[{"component":1,"code":2,"first_seen_unix_s":3,"cleared":true,"escalated":false,"x":[1]}]})",
       {0, {{1, 2, 3, true, false}}}},
  };
  for (const auto& c : ok) {
    auto r = read_escalation_json(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.rec) << c.in;
  }
  struct Bad {
    const char* in;
    const char* prefix;
  };
  const Bad bad[] = {
      {R"({"seen":[{"component":1,"code":2,"cleared":true,"escalated":false}]})", "missing field `first_seen_unix_s`"},
      {R"({"seen":[{"component":1,"code":2,"first_seen_unix_s":3,"escalated":false}]})", "missing field `cleared`"},
      {R"({"seen":[{"component":256,"code":2,"first_seen_unix_s":3,"cleared":true,"escalated":false}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"seen":[{"component":1,"code":65536,"first_seen_unix_s":3,"cleared":true,"escalated":false}]})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"seen":[[1,2,3,true]]})", "invalid length 4, expected struct SeenCode with 5 elements"},
      {R"({"version":1,"version":1})", "duplicate field `version`"},
      {"{} x", "trailing characters"},
  };
  for (const auto& b : bad) {
    auto r = read_escalation_json(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().message, b.prefix) << b.in;
  }
}

}  // namespace
