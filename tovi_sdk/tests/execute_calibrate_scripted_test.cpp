// The calibrate procedure end to end: a simulated glove shows the six poses of the synthetic hand
// as the prompts ask, the solver fits them, and the user's hand model is published; the
// emf_poses rate a host had chosen is put back however the run ends.
#include <fstream>
#include <sstream>

#include <tovi_testing/urdf_check.hpp>

#include "calibrate_glove_fixture.hpp"
#include "manager_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/execute/calibrate/run.hpp"
#include "tovi_sdk/execute/calibrate/stability.hpp"
#include "tovi_sdk/subscription/device_subscribe.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/users/layout.hpp"
#include "tovi_sdk/users/user_ops.hpp"

namespace mgr_test {
namespace {

namespace dv = tovi_sdk::device;
namespace cal = tovi_sdk::execute::calibrate;
namespace json = tovi_core::codec::json;
using namespace std::chrono_literals;

struct ScriptedCalibrateTest : DeviceFixture {
  void SetUp() override {
    (void)SdkManager::global();
    cal::CalibrateSettings settings;
    settings.pose_timeout = 30s;  // a pose the script cannot show fails the test quickly
    previous = cal::bind_calibrate_executor(settings);
  }
  void TearDown() override {
    dv::bind_executor_factory("calibrate", previous);
    DeviceFixture::TearDown();
  }
  // A new user, current from now on; with a serial, the user's saved parameters for that glove
  // still carry a legacy hand-model key.
  std::string use_named_user(const std::string& legacy_serial = {}) {
    auto& ops = SdkManager::global().user_ops();
    // unique() keeps the names apart, as the loops below create a user on each pass in the same
    // home.
    auto u = ops.create_user(unique("Calibrating"), std::nullopt, std::nullopt);
    EXPECT_TRUE(u) << u.error().to_string();
    if (!legacy_serial.empty()) {
      auto file = tovi_sdk::users::user_param_file_path(u->user_id, legacy_serial);
      EXPECT_TRUE(file);
      std::filesystem::create_directories(file->parent_path());
      // Written before the switch below, because switching brings the user's saved parameters into
      // the store of a glove that is already connected. The stream closes with the statement, so
      // the file is complete by then.
      std::ofstream(*file) << "[calibration.hand_model_paths]\ntovihand = \"/old/tovihand.urdf\"\n";
    }
    EXPECT_TRUE(ops.switch_user(u->user_id));
    return u->user_id;
  }
  // A host's own emf_poses subscription at 50 Hz (the rate calibrate must put back).
  cal::EmfSubscription host_at_50hz(const ToviDevice& dev) {
    // The subscription is handed back to the caller, who must hold it for the whole run: it stands
    // for a host that is already streaming when calibrate starts.
    auto sub = tovi_sdk::subscription::device_subscribe_typed<cal::EmfPoseArray>(dev.name(), dev.client(), "emf_poses");
    EXPECT_TRUE(sub) << sub.error().to_string();
    auto set = SdkManager::global().set_stream_rate(dev.name(), "emf_poses", 50);
    EXPECT_TRUE(set) << set.error().to_string();
    return std::move(sub).value();
  }
  void expect_rate_restored(const ToviDevice& dev, const GloveSim& g) {
    // The host sets the rate under "emf_poses", while the hub and the glove report it under
    // "emf_raw_data", so both checks use that name.
    auto now = tovi_sdk::subscription_hub::SubscriptionHub::global()->current_stream_rate(dev.name(), "emf_raw_data");
    ASSERT_TRUE(now) << now.error().to_string();
    EXPECT_EQ(*now, std::optional<std::uint16_t>(50));
    const auto requests = g.glove->rate_requests();
    // The glove's own list pins the order: the host's 50, the 0 sent by calibrate to lift it, then
    // 50 again. Comparing the whole list also catches a restore that is sent twice.
    const std::vector<std::pair<std::string, std::uint16_t>> expected = {
        {"emf_raw_data", 50}, {"emf_raw_data", 0}, {"emf_raw_data", 50}};
    EXPECT_EQ(requests, expected);
  }
  dv::ExecutorFactory previous;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The run directories under the SDK home's recordings root.
std::vector<std::filesystem::path> run_dirs(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> out;
  // With an error_code a missing recordings directory gives an empty list, which is how a run
  // refused before recording is recognised. The iteration order is unspecified, hence the sort.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home / ".tovi" / "calibration" / "recordings", ec)) {
    out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A finished MCAP file ends with the same 8 magic bytes it starts with. The size test comes first
// because size() - 8 is unsigned and would wrap for a shorter file. With no run directory at all
// the answer is true.
bool run_files_finished(const std::filesystem::path& home) {
  for (const auto& d : run_dirs(home)) {
    const std::string full = slurp(d / "full.mcap");
    if (full.size() < 8 || full.compare(full.size() - 8, 8, "\x89MCAP0\r\n") != 0) return false;
  }
  return true;
}

// The top-level keys in the order the text writes them.
std::vector<std::string> keys_in_text_order(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v);
  std::vector<std::pair<std::size_t, std::string>> at;
  // Positions in the text give the order as written, whatever order the parser keeps. For
  // {"b":1,"a":2} the keys sit at 1 and 7, so the result is b, a. The first match counts, so a
  // nested key of the same name further up would shift the result.
  for (const auto& m : v->members) at.emplace_back(text.find("\"" + m.key + "\":"), m.key);
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (auto& [pos, k] : at) out.push_back(k);
  return out;
}

TEST_F(ScriptedCalibrateTest, TheSixPosesAreCollectedFittedAndPublished) {
  struct Case {
    bool quality;
    bool custom_path;
    // Asking for quality adds four keys to the five basic ones. Both lists stand in the order the
    // payload must have, which is alphabetical.
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {true, false,
       {"calibrated_urdf", "frames_per_pose", "handedness", "hyperext_joints", "poses_collected", "position_rms_mm",
        "quality_grade", "rotation_rms_deg", "sdk_user"}},
      {false, true, {"calibrated_urdf", "frames_per_pose", "handedness", "poses_collected", "sdk_user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality ? "with quality" : "custom path");
    // Declared before the glove so that it is destroyed after it: the script is given a pointer to
    // the player and uses it while the simulator runs.
    PosePlayer player;
    GloveSim g(calibrate_glove_options(), [&](tovi_sim::SimConfig& cfg) { scripted_emf_glove(cfg, &player); });
    ToviDevice dev = connect(g, streaming_options());
    const std::string user = use_named_user(g.serial);
    // Nothing reads `host`; the variable keeps the subscription alive until the pass ends.
    auto host = host_at_50hz(dev);
    auto& store = *dev.param_store();
    // The old key must really be loaded at this point, or its absence after the run would prove
    // nothing.
    ASSERT_EQ(store.get_string("calibration.hand_model_paths.tovihand"), std::optional<std::string>("/old/tovihand.urdf"));
    const std::string custom = (home.path() / "elsewhere" / "my_hand.urdf").string();
    if (c.custom_path) {
      ASSERT_TRUE(store.set("calibration.hand_model_path", tovi_sdk::params::ParamValue::text(custom)));
    }

    std::vector<std::pair<std::uint32_t, std::string>> steps;
    dv::ExecuteRequest req(dev, "calibrate");
    if (c.quality) req.params["include_quality_metrics"] = dv::TypedValue::from_bool(true);
    req.on_feedback = [&](dv::ExecuteFeedback f) {
      // The feedback drives the hand: the player gets every record, so it can show the pose the
      // run is asking for.
      player.follow(f);
      // 99 lies outside the steps 0 to 5, so a record without an index breaks the comparison with
      // `walk`. Repeats of the last step are dropped, while a return to an earlier pose would add
      // an entry.
      const auto step = std::pair{f.get_u32("step_index").value_or(99), f.get_str("step_name").value_or("")};
      if (steps.empty() || steps.back() != step) steps.push_back(step);
    };
    auto out = tovi_sdk::manager::sdk_runtime_handle().block_on(dv::execute(std::move(req)));
    ASSERT_TRUE(out) << out.error().to_string();

    const std::vector<std::pair<std::uint32_t, std::string>> walk = {
        {0, "pinch_index"}, {1, "pinch_middle"}, {2, "pinch_ring"}, {3, "pinch_pinky"}, {4, "four_finger_bend_90"},
        {5, "flat_open"}};
    EXPECT_EQ(steps, walk);

    const auto payload = dv::execute_output_payload(*out);
    ASSERT_TRUE(payload);
    const std::string text(payload->begin(), payload->end());
    EXPECT_EQ(keys_in_text_order(text), c.keys) << text;
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("poses_collected")->text, "6");
    EXPECT_EQ(v->find("handedness")->text, "right");

    // The fitted hand is the user's right_hand.urdf, a valid URDF.
    const auto expected_path = tovi_sdk::users::user_hand_model_path(user, tovi_sdk::users::HandSide::Right);
    ASSERT_TRUE(expected_path);
    EXPECT_EQ(v->find("calibrated_urdf")->text, expected_path->string());
    const std::string urdf = slurp(*expected_path);
    ASSERT_FALSE(urdf.empty());
    const auto check = tovi_caliber_test::check_urdf(urdf);
    // Where the checker could not run, its verdict is left out and the test can still pass.
    if (check.ran) {
      EXPECT_EQ(check.exit_code, 0) << check.output;
    }

    // With a custom path calibrate leaves the content to the model that path names (the IK
    // handler fills it in); otherwise it is the fitted hand.
    const auto content = store.get_string("hand_model_content");
    if (c.custom_path) {
      // An unset content satisfies this as well; what must not happen is that the fitted hand is
      // written there.
      EXPECT_NE(content, std::optional<std::string>(urdf));
    } else {
      EXPECT_EQ(content, std::optional<std::string>(urdf));
    }
    // The legacy key must go from the store in memory and, as checked next, from the user's file,
    // so that it does not come back on a later load.
    EXPECT_FALSE(store.get_string("calibration.hand_model_paths.tovihand"));
    auto file = tovi_sdk::users::user_param_file_path(user, g.serial);
    ASSERT_TRUE(file);
    EXPECT_EQ(slurp(*file).find("tovihand.urdf"), std::string::npos);  // the cleanup was saved
    if (c.custom_path) {
      EXPECT_EQ(store.get_string("calibration.hand_model_path"), std::optional<std::string>(custom));
    }
    expect_rate_restored(dev, g);

    // The run's recording: one step file per pose, in collection order, named in the manifest.
    const auto runs = run_dirs(home.path());
    ASSERT_EQ(runs.size(), 1u);
    auto manifest = json::parse(slurp(runs[0] / "manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->find("status")->text, "success") << slurp(runs[0] / "manifest.json");
    EXPECT_TRUE(manifest->find("warnings")->items.empty());
    EXPECT_EQ(manifest->find("full_recording")->find("complete")->boolean, true);
    const json::Value* recorded = manifest->find("steps");
    ASSERT_NE(recorded, nullptr);
    ASSERT_EQ(recorded->items.size(), walk.size());
    for (std::size_t i = 0; i < walk.size(); ++i) {
      const auto& step = recorded->items[i];
      EXPECT_EQ(step.find("pose_name")->text, walk[i].second);
      EXPECT_EQ(step.find("complete")->boolean, true);
      const std::string file = step.find("file")->text;
      // For i = 4 this gives steps/004-four_finger_bend_90.mcap, which ties the file names to the
      // collection order.
      EXPECT_EQ(file, fmt::format("steps/{:03}-{}.mcap", i, walk[i].second));
      const std::string bytes = slurp(runs[0] / file);
      // Sixteen bytes is the least that holds a leading and a trailing magic of 8 without overlap,
      // and it keeps size() - 8 from wrapping.
      ASSERT_GE(bytes.size(), 16u) << file;
      EXPECT_EQ(bytes.substr(0, 8), std::string("\x89MCAP0\r\n", 8));
      EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\x89MCAP0\r\n", 8));
    }
    ASSERT_NE(manifest->find("calibration_output"), nullptr);
    // The hash in the manifest must be that of the bytes read back from the user's file, which
    // ties the recording to the published hand.
    EXPECT_EQ(manifest->find("calibration_output")->find("urdf_sha256")->text, sha256_hex(urdf));
    // Both passes share one home, so the directory is cleared for the next pass to find exactly
    // one run again.
    std::filesystem::remove_all(runs[0]);
  }
}

TEST_F(ScriptedCalibrateTest, TheRateIsPutBackWhenTheRunIsCancelledOrDropped) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "cancelled");
    PosePlayer player;
    GloveSim g(calibrate_glove_options(), [&](tovi_sim::SimConfig& cfg) { scripted_emf_glove(cfg, &player); });
    ToviDevice dev = connect(g, streaming_options());
    use_named_user();
    auto host = host_at_50hz(dev);
    dv::ExecuteRequest req(dev, "calibrate");
    // Copied before `req` is moved into execute(). Copies of a token share one state, so
    // cancelling this one reaches the run.
    auto cancel = req.cancel;
    // Atomic, because the run is spawned on the runtime and its feedback sets the flag while the
    // test thread polls it.
    std::atomic<bool> collecting{false};
    req.on_feedback = [&](dv::ExecuteFeedback f) {
      if (f.get_str("state") == std::optional<std::string>("waiting_stable")) collecting = true;
    };
    auto handle = tovi_sdk::manager::sdk_runtime_handle().spawn(dv::execute(std::move(req)));
    // By the first waiting_stable record the rate has already been lifted, so there is something
    // to put back when the run is stopped.
    ASSERT_TRUE(wait_until([&] { return collecting.load(); }, 10s));
    if (drop) {
      // An aborted run is dropped where it is suspended and has no result to check. Putting the
      // rate back then depends on clean-up during destruction, not on code that follows the wait.
      handle.abort();
      ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }, 5s));
    } else {
      cancel.cancel();
      auto r = handle.join_blocking();
      ASSERT_TRUE(r);
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().to_string(), "Execute error [calibrate] (0x4103): Calibration cancelled by user");
    }
    // The restore may reach the glove after the task has ended, so the third request of 50, 0, 50
    // is waited for.
    ASSERT_TRUE(wait_until([&] { return g.glove->rate_requests().size() >= 3; }, 5s));
    expect_rate_restored(dev, g);
    // The recorder's thread ends on its own once the run has let go of it: full.mcap then ends
    // with the MCAP magic (finished by the writer).
    EXPECT_TRUE(wait_until([&] { return run_files_finished(home.path()); }, 5s));
  }
}

TEST_F(ScriptedCalibrateTest, RateAndStreamFailuresCarryTheirCodes) {
  {
    SCOPED_TRACE("a configured rate that cannot be lifted");
    PosePlayer player;
    auto opts = calibrate_glove_options();
    // The glove still accepts 100 Hz below; what it turns down is lifting the limit for the
    // collection.
    opts.refuse_full_rate = true;
    GloveSim g(opts, [&](tovi_sim::SimConfig& cfg) { scripted_emf_glove(cfg, &player); });
    ToviDevice dev = connect(g, streaming_options());
    use_named_user();
    auto host = tovi_sdk::subscription::device_subscribe_typed<cal::EmfPoseArray>(dev.name(), dev.client(), "emf_poses");
    ASSERT_TRUE(host);
    ASSERT_TRUE(SdkManager::global().set_stream_rate(dev.name(), "emf_poses", 100));
    auto out = tovi_sdk::manager::sdk_runtime_handle().block_on(dv::execute(dv::ExecuteRequest(dev, "calibrate")));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(),
              "Execute error [calibrate] (0x4109): failed to force 'emf_poses' to full rate before collection "
              "(previous 'emf_raw_data' rate: 100 Hz): Unsupported operation: the device cannot change the rate of "
              "this stream");
    EXPECT_TRUE(run_dirs(home.path()).empty());  // refused before the recording starts
  }
  {
    SCOPED_TRACE("the glove goes away during a pose");
    PosePlayer player;
    GloveSim g(calibrate_glove_options(false), [&](tovi_sim::SimConfig& cfg) { scripted_emf_glove(cfg, &player); });
    ToviDevice dev = connect(g, streaming_options());
    use_named_user();
    dv::ExecuteRequest req(dev, "calibrate");
    std::atomic<bool> collecting{false};
    req.on_feedback = [&](dv::ExecuteFeedback f) {
      if (f.get_str("state") == std::optional<std::string>("waiting_stable")) collecting = true;
    };
    auto handle = tovi_sdk::manager::sdk_runtime_handle().spawn(dv::execute(std::move(req)));
    ASSERT_TRUE(wait_until([&] { return collecting.load(); }, 10s));
    // The stream closes while the first pose is still being waited for. That must end the run with
    // its own code, 0x4102, and not as a pose timeout or a cancellation.
    ASSERT_TRUE(dev.disconnect());
    auto r = handle.join_blocking();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(),
              "Execute error [calibrate] (0x4102): EMF data stream closed during pose 'pinch_index'");
    // The run's recording ends as failed, with the pose it never finished missing.
    const auto runs = run_dirs(home.path());
    // One directory, because the refused run in the block above left none in the shared home.
    ASSERT_EQ(runs.size(), 1u);
    auto manifest = json::parse(slurp(runs[0] / "manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->find("status")->text, "failed");
    EXPECT_TRUE(manifest->find("steps")->items.empty());
    // A failed run leaves the whole object out of the manifest, so find() gives a null pointer
    // here.
    EXPECT_EQ(manifest->find("calibration_output"), nullptr);
  }
}

}  // namespace
}  // namespace mgr_test
