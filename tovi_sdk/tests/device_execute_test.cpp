// Procedure requests: the table's checks, the ACTION fallback, a bound factory, typed values and
// the calibration recording's JSON channels.
#include "manager_fixture.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sdk/device/execute.hpp"

namespace mgr_test {
namespace {

namespace dv = tovi_sdk::device;
namespace msg = tovi_core::link::msg;

// Shared base for the procedure tests: it adds a blocking way to run a request to what the device
// fixture offers.
struct ExecuteTest : DeviceFixture {
  // Drives the asynchronous execute to its end on the manager's runtime and hands back its result,
  // so a test can check the outcome on the next line. The request is taken by value and moved on,
  // so parameters and the feedback callback have to be set before the call.
  static tovi_sdk::SdkResult<dv::ExecuteOutput> run(dv::ExecuteRequest req) {
    return tovi_sdk::manager::sdk_runtime_handle().block_on(dv::execute(std::move(req)));
  }
};

TEST_F(ExecuteTest, UnknownParametersListTheAllowedNamesInTableOrder) {
  GloveSim g;
  dv::ExecuteRequest req(connect(g), "calibrate");
  // A name that is not among the four that calibrate takes. The value itself is well formed, so
  // only the name can be the cause of the refusal.
  req.params["epochs"] = dv::TypedValue::from_u32(3);
  auto r = run(std::move(req));
  ASSERT_FALSE(r);
  // The whole text is compared, so renaming, adding or reordering a parameter of calibrate changes
  // this expectation too.
  EXPECT_EQ(r.error().to_string(),
            "Internal error: Unknown parameter 'epochs' for operation 'calibrate', allowed: [\"skip_constraints\", "
            "\"hand_profile\", \"recording_source\", \"include_quality_metrics\"]");
}

// Calls the check directly with made-up device facts, which allows combinations such as a known
// type without device info.
TEST_F(ExecuteTest, DeviceKindChecksFollowTheTable) {
  struct Case {
    const char* op;
    bool has_info;
    std::uint8_t type;
    const char* error;  // null: passes
  };
  // The second row has type 1, which calibrate_imu_mount's list names, yet it fails: without
  // device info the type is not relied on. The last row passes with neither info nor a real type,
  // because a name outside the procedure table is not tied to a device kind here.
  const Case cases[] = {
      {"calibrate_imu_mount", true, 2,
       "Unsupported operation: Operation 'calibrate_imu_mount' is not supported by device 0x02. Supported devices: [1]"},
      {"calibrate", false, 1,
       "Unsupported operation: Cannot determine device type for operation 'calibrate'. Device info unavailable."},
      {"calibrate_tactile", true, 1, nullptr},
      {"some_action", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = dv::check_executor_device_type(c.op, c.has_info, c.type);
    if (!c.error) {
      EXPECT_TRUE(r) << c.op;
    } else {
      ASSERT_FALSE(r) << c.op;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST_F(ExecuteTest, AProcedureOnASecondGenerationHandFailsBeforeAnyTraffic) {
  tovi_sim::ManagerGloveOptions o;
  // Type 2 is the kind the check refuses for calibrate_imu_mount.
  o.device_type = 2;
  GloveSim g(o);
  ToviDevice dev = connect(g);
  // Connecting causes requests of its own; they are cleared so that the count at the end covers
  // the refused run alone.
  g.sim->clear_received();
  auto r = run(dv::ExecuteRequest(dev, "calibrate_imu_mount"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkErrorKind::UnsupportedOperation);
  // Both kinds are added up, so a single read or write sent before the refusal would fail the
  // test.
  EXPECT_EQ(g.sim->count_received(msg::SET_REQ) + g.sim->count_received(msg::GET_REQ), 0u);
}

// Takes one glove through four outcomes for names outside the table: parameters refused, path
// unknown, access denied, and finally an action that runs.
TEST_F(ExecuteTest, OtherNamesBecomeAnActionOrFailWithTheirParameters) {
  GloveSim g;
  ToviDevice dev = connect(g);
  dv::ExecuteRequest with_params(dev, "calibrate_sensor");
  with_params.params["speed"] = dv::TypedValue::from_f64(1.5);
  auto refused = run(std::move(with_params));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Internal error: Operation 'calibrate_sensor' does not accept parameters, got: [\"speed\"]");
  // The same name succeeds further down without parameters, so the zero here shows that the
  // refusal came before the write was sent.
  EXPECT_EQ(g.requests(msg::SET_REQ, "calibrate_sensor"), 0u);

  auto missing = run(dv::ExecuteRequest(dev, "no_such_action"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), tovi_sdk::SdkError::path_not_found("no_such_action"));

  // This path exists but does not permit an action; the error carries the kind of access that was
  // asked for, which sets it apart from the unknown path above.
  auto denied = run(dv::ExecuteRequest(dev, "reset_counters"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), tovi_sdk::SdkError::access_denied("reset_counters", tovi_sdk::AccessOp::Action));
  EXPECT_EQ(g.requests(msg::SET_REQ, "reset_counters"), 0u);

  auto ok = run(dv::ExecuteRequest(dev, "calibrate_sensor"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, dv::ExecuteOutput(dv::ExecuteOutputOperation{"calibrate_sensor"}));
  // Neither a plain action's output nor a default-constructed one holds a payload, so callers must
  // test the result before reading bytes from it.
  EXPECT_FALSE(dv::execute_output_payload(*ok));
  EXPECT_FALSE(dv::execute_output_payload(dv::ExecuteOutput{}));
  // Nothing clears the record in between, so exactly one write for the whole test also confirms
  // that the refused attempt sent none.
  ASSERT_EQ(g.requests(msg::SET_REQ, "calibrate_sensor"), 1u);
}

// Binding returns the factory that was there before. The table is shared by the process, so each
// replacement is undone with that returned value.
TEST_F(ExecuteTest, ABoundProcedureGetsTheRequestAndItsResultIsTheOutput) {
  GloveSim g;
  ToviDevice dev = connect(g);
  std::vector<dv::ExecuteFeedback> feedback;
  // The lambda is a coroutine without captures: its request is a by-value parameter and so lives
  // in the coroutine's own frame, whereas captures would live in the lambda object and could be
  // gone after a suspension.
  auto previous = dv::bind_executor_factory(
      "calibrate_tactile", [](dv::ExecuteRequest req) -> tovi_core::rt::Task<tovi_sdk::SdkResult<dv::ExecuteOutput>> {
        // A parameter that arrives under another type reads as empty and becomes -1 in the JSON
        // below, so a conversion error shows up in the text comparison.
        const auto secs = dv::typed_value_as_f64(req.params.at("seconds_per_pose"));
        if (req.on_feedback) req.on_feedback(dv::ExecuteFeedback("pose").with_u32("index", 1).with_str("name", "fist"));
        const std::string json = "{\"seconds\":" + std::to_string(secs.value_or(-1)) + "}";
        co_return dv::ExecuteOutput{dv::ExecuteOutputPayload{"calibrate_tactile", {json.begin(), json.end()}}};
      });
  dv::ExecuteRequest req(dev, "calibrate_tactile");
  req.params["seconds_per_pose"] = dv::TypedValue::from_f64(2);
  req.on_feedback = [&](dv::ExecuteFeedback f) { feedback.push_back(std::move(f)); };
  auto r = run(std::move(req));
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the test's factory bound.
  dv::bind_executor_factory("calibrate_tactile", previous);
  ASSERT_TRUE(r) << r.error().to_string();
  auto payload = dv::execute_output_payload(*r);
  ASSERT_TRUE(payload);
  // std::to_string prints a double with six decimals, so the 2 passed in comes back as 2.000000.
  EXPECT_EQ(std::string(payload->begin(), payload->end()), "{\"seconds\":2.000000}");
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].get_u32("index"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(feedback[0].get_str("name"), std::optional<std::string>("fist"));
  // The field was stored as u32, and reading it as f32 gives nothing instead of a converted 1.0.
  EXPECT_FALSE(feedback[0].get_f32("index"));

  // Unbound (the manager binds the built-in one): the procedure is refused without traffic.
  auto builtin = dv::bind_executor_factory("calibrate_tactile", {});
  auto unbound = run(dv::ExecuteRequest(dev, "calibrate_tactile"));
  dv::bind_executor_factory("calibrate_tactile", builtin);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().kind, SdkErrorKind::UnsupportedOperation);
  // There is no earlier factory to return for a name that is not a procedure, so the result is
  // empty.
  EXPECT_FALSE(dv::bind_executor_factory("not_a_procedure", {}));
}

TEST_F(ExecuteTest, CalibrateRunsItsProcedureWithoutBindingAnything) {
  // The manager binds the built-in procedures when it starts: the run reaches the procedure's
  // own checks (the default user is refused) instead of a missing executor.
  GloveSim g;
  auto r = run(dv::ExecuteRequest(connect(g), "calibrate"));
  ASSERT_FALSE(r);
  // A missing executor would give UnsupportedOperation, as in the unbound case of the previous
  // test; this kind shows that the procedure itself answered.
  EXPECT_EQ(r.error().kind, SdkErrorKind::ExecuteError) << r.error().to_string();
  EXPECT_EQ(r.error().code(), 0x4108u);
  EXPECT_EQ(r.error().to_string().find("has no executor"), std::string::npos);
}

// Readers go by the schema id, not by whether the value would fit: 300 fits i32 and i64, but both
// refuse it.
TEST_F(ExecuteTest, TypedValuesReadOnlyAsTheirOwnType) {
  const auto u = dv::TypedValue::from_u32(300);
  EXPECT_EQ(u.schema_id, 3);
  EXPECT_EQ(dv::typed_value_as_u32(u), std::optional<std::uint32_t>(300));
  EXPECT_FALSE(dv::typed_value_as_i32(u));
  EXPECT_FALSE(dv::typed_value_as_i64(u));
  const auto s = dv::TypedValue::from_string("left");
  // The encoding is a length followed by the characters: 4, then the four letters of "left".
  EXPECT_EQ(s.bytes, (std::vector<std::uint8_t>{4, 'l', 'e', 'f', 't'}));
  EXPECT_EQ(dv::typed_value_as_string(s), std::optional<std::string>("left"));
  EXPECT_EQ(dv::typed_value_as_bool(dv::TypedValue::from_bool(true)), std::optional<bool>(true));
  EXPECT_EQ(dv::typed_value_as_f32(dv::TypedValue::from_f32(0.25f)), std::optional<float>(0.25f));
  // Even the lossless step from f32 to f64 is not made.
  EXPECT_FALSE(dv::typed_value_as_f64(dv::TypedValue::from_f32(0.25f)));
  // Truncated bytes under the right id do not decode.
  EXPECT_FALSE(dv::typed_value_as_string(dv::TypedValue{{9, 'a'}, 12}));
  // An f64 takes eight bytes and only two are given. In the string above, the length says 9 but
  // one character follows.
  EXPECT_FALSE(dv::typed_value_as_f64(dv::TypedValue{{1, 2}, 10}));
}

// Stands in for the MCAP writer: records what it is asked, or fails.
struct RecordingWriter final : dv::JsonChannelWriter {
  // When set, add_schema returns this text as its error and records nothing.
  std::optional<std::string> fail;
  std::string schema_name, schema_encoding, schema_data, topic, message_encoding;
  tovi_core::Result<std::uint16_t, std::string> add_schema(std::string_view name, std::string_view encoding,
                                                           std::span<const std::uint8_t> data) override {
    if (fail) return tovi_core::make_err(*fail);
    schema_name = name;
    schema_encoding = encoding;
    // Copied, since the span is only a view of the caller's bytes and the test reads them after
    // the call.
    schema_data.assign(data.begin(), data.end());
    // An arbitrary id that add_channel expects back, which proves that the channel is tied to the
    // schema just added.
    return std::uint16_t{7};
  }
  tovi_core::Result<std::uint16_t, std::string> add_channel(std::uint16_t schema, std::string_view t,
                                                            std::string_view enc) override {
    EXPECT_EQ(schema, 7);
    topic = t;
    message_encoding = enc;
    // Differs from the schema id, so the caller returning the wrong one of the two would be
    // noticed.
    return std::uint16_t{11};
  }
};

TEST_F(ExecuteTest, JsonChannelsCarryTheTypesSchema) {
  RecordingWriter w;
  // The topic is given without a leading slash; the schema name and the topic below must both have
  // gained one.
  auto id = dv::register_json_channel(w, dv::kSchemaFrameTransforms, "calibration/tf");
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, 11);
  EXPECT_EQ(w.schema_name, "/calibration/tf");
  EXPECT_EQ(w.topic, "/calibration/tf");
  EXPECT_EQ(w.schema_encoding, "jsonschema");
  EXPECT_EQ(w.message_encoding, "json");
  EXPECT_EQ(w.schema_data.front(), '{');

  // An id without a JSON schema is a protocol error and is printed in lower-case hex.
  auto missing = dv::register_json_channel(w, 0x7ABC, "/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "calibration recording protocol error: JSON schema is unavailable for schema id 0x7abc");

  RecordingWriter broken;
  broken.fail = "writer closed";
  auto failed = dv::register_json_channel(broken, dv::kSchemaEmfPoseArray, "/emf");
  ASSERT_FALSE(failed);
  // A failure of the writer has its own kind, with the writer's text kept at the end of the
  // message.
  EXPECT_EQ(failed.error().kind, dv::CalibrationRecordingError::Kind::Mcap);
  EXPECT_EQ(failed.error().to_string(), "calibration recording MCAP error: writer closed");
}

}  // namespace
}  // namespace mgr_test
