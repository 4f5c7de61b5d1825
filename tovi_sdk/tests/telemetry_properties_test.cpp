// The tracking path writes an event's properties text directly; it must be byte for byte the
// text of the envelope value tree that the Parts describe.
#include <gtest/gtest.h>

#include <string>

#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"

namespace tovi_sdk::telemetry {
namespace {

namespace json = tovi_core::codec::json;

TEST(TelemetryProperties, WrittenTextIsTheEnvelopeTreesText) {
  TelemetryState state;
  state.telemetry_id = "3c4f";
  state.environment = "production";
  state.session_id = "se\"ss\\ion\n";  // escapes are the writer's as well
  json::Value payload = json::Value::object();
  payload.set("param_key", json::Value::string("hand_model_path"));
  json::Value inner = json::Value::object();
  inner.set("b", json::Value::from_u64(2));
  inner.set("a", json::Value::string("é\u0001"));
  payload.set("detail", inner);
  const json::Value empty = json::Value::object();
  const json::Value not_object = json::Value::string("x");
  DeviceTelemetryContext full;
  full.device_kind = 2;
  full.device_side = "left";
  full.sn = "ab12";
  full.firmware_version = "1.2.3";
  DeviceTelemetryContext bare;  // unknown kind, no side, no firmware, empty sn
  bare.device_kind = 9;
  struct Case {
    const char* name;
    const json::Value* payload;
    const DeviceTelemetryContext* ctx;
  } cases[] = {
      {"no payload, no device", nullptr, nullptr},  {"payload and a full device", &payload, &full},
      {"empty payload, bare device", &empty, &bare}, {"payload without a device", &payload, nullptr},
      {"a payload that is no object", &not_object, &full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value env = telemetry_build_envelope("behavior", c.payload, c.ctx);
    const json::Value* seq = env.find("seq");
    ASSERT_NE(seq, nullptr);
    const std::string tree = telemetry_identity(state, "behavior.params_update", env).properties;
    EXPECT_EQ(telemetry_properties_json("behavior", c.payload, c.ctx, state, std::stoull(seq->text), app_context()),
              tree);
  }
}

}  // namespace
}  // namespace tovi_sdk::telemetry
