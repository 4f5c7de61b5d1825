// The calibrate_tactile procedure and its recorder against the simulated glove: joint angles from
// the scripted EMF hand, tactile frames of 744 (or 768) values, a named user in a temporary HOME.
#include <fstream>

#include "tovi_sdk/execute/builtin.hpp"
#include "manager_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/execute/tactile/run.hpp"
#include "tovi_sdk/users/layout.hpp"
#include "tovi_sdk/users/user_ops.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/glove_streams.hpp"
#include "tovi_sim/glove_tactile_frames.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_tactile_calibrator/bag.hpp"

namespace mgr_test {
namespace {

namespace dv = tovi_sdk::device;
namespace fs = std::filesystem;
namespace json = tovi_core::codec::json;
namespace tt = tovi_sdk::execute::tactile;
namespace tc = tovi_tactile_calibrator;
using dv::PoseReviewDecision;

constexpr std::string_view kCollect = "tovi_sdk::tactile::collect";

// The joint angles reach the recorder through the host's EMF solve and hand IK, the tactile frames
// straight from the link. On a loaded machine the simulator's thread is starved and sends late
// bursts of both streams, and the burst's tactile frames are paired before the IK has solved the
// EMF frames beside them: at a load of about a hundred, more than half of a recording's frames were
// 50 to 300 ms from the newest joint angles. The procedure's tests pair within a second; the product's 50 ms is
// checked with joint angles stamped far from every tactile frame.
constexpr std::uint64_t kLoadedMachineToleranceUs = 1'000'000;
// Two seconds a pose: on a loaded machine the streams take a while to start and a starved
// simulator leaves out what it could not send within a tenth of a second, so a one-second pose got
// as few as 44 tactile frames, and a pose needs 50 pairs with no more than half its frames dropped.
constexpr double kSecondsPerPose = 2.0;

// A left glove whose EMF tracker moves the built-in left hand and whose tactile array streams
// `taxels` values per frame; its EMF frames are stamped `emf_lag_us` behind the device clock.
GloveSim tactile_glove(std::size_t taxels = 744, std::uint64_t emf_lag_us = 0) {
  tovi_sim::ManagerGloveOptions opts;
  opts.extra = {{"emf_raw_data", 0x04, 0x0104},
                {"emf_calib_data", 0x01, 0x010A},
                {"hand_side", 0x01, 0x000C},
                {"tactile", 0x04, 0x0100}};
  return GloveSim(opts, [taxels, emf_lag_us](tovi_sim::SimConfig& cfg) {
    tovi_sim::GloveScript script;
    script.hand_side = "left";
    tovi_sim::apply_glove_script(cfg, script);
    tovi_sim::GloveEmfScript emf;
    // The side is set in three places, the glove script, this flag and the hand model; they have
    // to agree on left.
    emf.right = false;
    emf.urdf = std::string(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(
        tovi_sdk::devices::tovi_glove::HandSide::Left));
    tovi_sim::apply_glove_emf(cfg, emf);
    if (emf_lag_us != 0) {
      const std::uint16_t emf_id = *tovi_sim::root_resource_id(cfg, "emf_raw_data");
      // `inner` is a copy of the payload function taken before the assignment, so the wrapper
      // calls the earlier one and not itself. The captures are copies because the wrapper outlives
      // this callback.
      cfg.stream_payload = [inner = cfg.stream_payload, emf_id, emf_lag_us](std::uint16_t node, std::uint16_t resource,
                                                                           std::uint64_t n, std::uint64_t sent_us) {
        // Only the EMF stream of node 0 is shifted: with a lag of 10,000,000 a frame sent at
        // 12,000,000 us is stamped 2,000,000, while a tactile frame sent at the same moment keeps
        // its stamp.
        return inner(node, resource, n, node == 0 && resource == emf_id ? sent_us - emf_lag_us : sent_us);
      };
    }
    tovi_sim::GloveTactileScript tac;
    tac.taxels = taxels;
    tovi_sim::apply_glove_tactile(cfg, tac);
  });
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The recorder's log lines and every warning and error, one a line: what a failed recording
// shows beside its error.
std::string recording_log(const tovi_sim::LogCapture& logs) {
  std::string text;
  for (const auto& l : logs.lines()) {
    // rfind with position 0 is a starts-with test, so a line that merely contains "WARN " further
    // on is not picked up unless it names the recorder.
    if (l.find(kCollect) != std::string::npos || l.rfind("WARN ", 0) == 0 || l.rfind("ERROR ", 0) == 0) text += l + "\n";
  }
  return text;
}

// What the pose prompts saw: kind, step_index and the payload.
struct Prompt {
  std::string kind;
  json::Value payload;
};

struct CalibrateTactileTest : DeviceFixture {
  void SetUp() override {
    tovi_sdk::execute::bind_builtin_executors();  // the manager binds these once; ours go over them
    tt::CalibrateTactileSettings settings;
    // The wide tolerance applies to runs made through execute(). Tests that call
    // collect_tactile_bag() directly pass their own limits or take the defaults.
    settings.collect.pairing_tolerance_us = kLoadedMachineToleranceUs;
    previous = tt::bind_calibrate_tactile_executor(settings);
  }
  void TearDown() override {
    dv::bind_executor_factory("calibrate_tactile", previous);
    DeviceFixture::TearDown();
  }
  static tovi_sdk::SdkResult<dv::ExecuteOutput> run(dv::ExecuteRequest req) {
    return tovi_sdk::manager::sdk_runtime_handle().block_on(dv::execute(std::move(req)));
  }
  // The id is returned because calibration and model directories are looked up by user and device
  // serial.
  std::string use_named_user() {
    auto& ops = SdkManager::global().user_ops();
    auto u = ops.create_user("Tactile", std::nullopt, std::nullopt);
    EXPECT_TRUE(u) << u.error().to_string();
    EXPECT_TRUE(ops.switch_user(u->user_id));
    return u->user_id;
  }
  // No pose_review is set here, and the run then goes ahead without prompts, which the test with
  // legacy frames relies on. Tests that want prompts add their own.
  static dv::ExecuteRequest request(const ToviDevice& dev, double seconds = kSecondsPerPose, double epochs = 2) {
    dv::ExecuteRequest req(dev, "calibrate_tactile");
    req.params["seconds_per_pose"] = dv::TypedValue::from_f64(seconds);
    req.params["epochs"] = dv::TypedValue::from_u32(static_cast<std::uint32_t>(epochs));
    return req;
  }
  dv::ExecutorFactory previous;
};

TEST_F(CalibrateTactileTest, FourPosesARetryTrainingAndInstallationWithTheProgressInOrder) {
  GloveSim g = tactile_glove();
  ToviDevice dev = connect(g, streaming_options());
  const std::string user = use_named_user();
  const fs::path cal = *tovi_sdk::users::user_tactile_calibration_dir(user, dev.param_store()->device_sn());
  const fs::path model_dir = tovi_sdk::users::user_tactile_model_paths(user, dev.param_store()->device_sn())->model_dir;

  // Feedback and prompts arrive from the running procedure, so one mutex guards the lists they
  // fill. After run() has returned they are read without it.
  std::mutex mu;
  std::vector<dv::ExecuteFeedback> progress;
  std::vector<Prompt> prompts;
  std::string first_claw_bag;
  std::optional<std::string> second_run_error;
  auto req = request(dev);
  req.params["sensitivity"] = dv::TypedValue::from_f64(1.5);
  req.on_feedback = [&](dv::ExecuteFeedback f) {
    std::lock_guard lk(mu);
    progress.push_back(std::move(f));
  };
  req.pose_review = std::make_shared<dv::PoseReviewFn>([&](std::string_view kind, std::string_view text) {
    auto payload = json::parse(text);
    EXPECT_TRUE(payload) << text;
    std::lock_guard lk(mu);
    prompts.push_back({std::string(kind), *payload});
    const auto step = payload->find("step_index")->text;
    // True at the very first prompt. The nested run is made with `mu` held; that works because
    // request() sets no callback, so nothing in that run asks for the lock.
    if (prompts.size() == 1) {
      // A second run on the same connection while this one holds the permit.
      auto other = tovi_sdk::manager::sdk_runtime_handle().block_on(dv::execute(request(dev)));
      second_run_error = other ? "ok" : other.error().to_string();
    }
    if (kind == "pose_ready") return PoseReviewDecision::Retry;  // counts as Continue here
    // Step 1 is the second pose, counted from zero. Its first review saves the bag's bytes and
    // asks for a retry; once they are saved the condition is false and the second review
    // continues.
    if (step == "1" && first_claw_bag.empty()) {
      for (const auto& e : fs::recursive_directory_iterator(cal)) {
        if (e.path().filename() == "step2_claw_curl.bag") first_claw_bag = slurp(e.path());
      }
      return PoseReviewDecision::Retry;
    }
    return PoseReviewDecision::Continue;
  });
  tovi_sim::LogCapture logs;
  auto out = run(std::move(req));
  ASSERT_TRUE(out) << out.error().to_string();

  EXPECT_EQ(second_run_error, "Tactile calibration already in progress for device '" + dev.device_name() +
                                  "'. Please wait for the current calibration to complete.");
  // Progress: each pose's recording and its verdict, the claw pose twice, then the rest once.
  std::vector<std::string> states;
  for (const auto& f : progress) {
    EXPECT_EQ(f.name, "calibrate_tactile");
    auto s = f.get_str("state").value_or("?");
    // Repeats are folded, as one recording can send several collect records; the list shows
    // changes of state, not counts.
    if (states.empty() || states.back() != s) states.push_back(s);
  }
  const std::vector<std::string> want = {"collect", "pose_ok", "collect", "pose_ok", "collect", "pose_ok",
                                         "collect", "pose_ok", "collect", "pose_ok", "check",   "train",
                                         "verify",  "install", "done"};
  EXPECT_EQ(states, want);
  std::vector<std::uint32_t> ok_steps;
  for (const auto& f : progress) {
    if (f.get_str("state") == "pose_ok") ok_steps.push_back(*f.get_u32("step_index"));
    if (f.get_str("state") == "collect") {
      EXPECT_EQ(f.get_f32("collect_target"), 2.0f);
    }
  }
  EXPECT_EQ(ok_steps, (std::vector<std::uint32_t>{0, 1, 1, 2, 3}));
  const auto train_first = std::find_if(progress.begin(), progress.end(), [](auto& f) { return f.get_str("state") == "train"; });
  // The first training record reads epoch 0 of 2. best_val must be in exactly two records, as many
  // as there are epochs.
  EXPECT_EQ(train_first->get_u32("epoch"), 0u);
  EXPECT_EQ(train_first->get_u32("epoch_total"), 2u);
  EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](auto& f) { return f.get_f32("best_val").has_value(); }), 2);

  // Prompts: a pose_ready and a pose_review per recording.
  ASSERT_EQ(prompts.size(), 10u);
  // step_index counts from 0 in the payload while the bag names count from 1, so index 0 belongs
  // to step1_four_finger_L_thumb_in.bag.
  EXPECT_EQ(json::to_string(prompts[0].payload),
            R"({"seconds_per_pose":2.0,"step_index":0,"step_name":"four_finger_L_thumb_in","step_total":4})");
  std::string last_claw_frames;
  for (const auto& p : prompts) {
    if (p.kind == "pose_review") {
      EXPECT_EQ(json::to_string(*p.payload.find("warnings")), "[]");
      // Overwritten at each review of the claw pose, so it ends with the count of the retried
      // recording, the one the result and the bag must agree with.
      if (p.payload.find("step_index")->text == "1") last_claw_frames = p.payload.find("paired_frames")->text;
    }
  }

  auto payload = tovi_sdk::device::execute_output_payload(*out);
  ASSERT_TRUE(payload);
  auto result = json::parse(std::string(payload->begin(), payload->end()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("poses_collected")->text, "4");
  EXPECT_EQ(result->find("installed")->boolean, true);
  EXPECT_EQ(result->find("epochs")->text, "2");
  EXPECT_EQ(result->find("model_dir")->text, model_dir.string());
  // Filled in because the model was verified on the way to being installed; with install=false the
  // same field is null.
  EXPECT_FALSE(result->find("verified_alive_taxels")->is_null());
  EXPECT_EQ(result->find("frames_per_pose")->find("claw_curl")->text, last_claw_frames);
  EXPECT_TRUE(fs::exists(model_dir / "contact.json"));
  // The sensitivity given with the request ends up in the device's stored parameters.
  EXPECT_EQ(dev.param_store()->get_f64("algorithms.tactile_binary.sensitivity"), 1.5);

  // One finished run directory with the four bags; the retried pose's bag was replaced.
  std::vector<fs::path> runs(fs::directory_iterator(cal), {});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].filename().string().rfind("run_", 0), 0u);
  // An unfinished run's directory ends in .partial, so an empty extension means that this run was
  // completed.
  EXPECT_EQ(runs[0].extension(), "");
  for (const char* bag : {"step1_four_finger_L_thumb_in.bag", "step2_claw_curl.bag", "step3_abduction.bag",
                          "step4_finger_to_palm.bag"}) {
    EXPECT_TRUE(fs::exists(runs[0] / bag)) << bag;
  }
  ASSERT_FALSE(first_claw_bag.empty());
  // Different bytes under the same name show that the second recording took the place of the
  // first.
  EXPECT_NE(slurp(runs[0] / "step2_claw_curl.bag"), first_claw_bag);
  auto claw = tc::read_bag_file(runs[0] / "step2_claw_curl.bag");
  ASSERT_TRUE(claw);
  EXPECT_EQ(std::to_string(claw->frames), last_claw_frames);
  EXPECT_EQ(claw->hand_side, "left");
  EXPECT_TRUE(logs.contains("Tactile calibration lock released for device '" + dev.device_name() + "'"));

  // The permit is free again: a new run gets past it (and stops at the first prompt).
  auto again = request(dev);
  // Aborting at the first prompt is enough: ending with the abort code and not with "already in
  // progress" means that the permit was granted.
  again.pose_review = std::make_shared<dv::PoseReviewFn>([](std::string_view, std::string_view) {
    return PoseReviewDecision::Abort;
  });
  auto aborted = run(std::move(again));
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().to_string(), "Execute error [calibrate_tactile] (0x4103): calibrate_tactile aborted by user");
}

TEST_F(CalibrateTactileTest, LegacyTactileFramesPairNothingAndNoBagIsWritten) {
  // Frames of 768 values arrive where 744 are expected. They are counted under drop_dim alone, so
  // drop_no_pose and drop_stale stay 0 in the message.
  GloveSim g = tactile_glove(768);
  ToviDevice dev = connect(g, streaming_options());
  const std::string user = use_named_user();
  tovi_sim::LogCapture logs;
  auto out = run(request(dev));
  ASSERT_FALSE(out);
  const std::string text = out.error().to_string();
  EXPECT_EQ(text.rfind("Internal error: tactile collect: only 0 aligned frames captured \u2014 pose pipeline may be stale, "
                       "or tactile is an incompatible size (drop_no_pose=0, drop_stale=0, drop_dim=",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" \u2014 drop_dim>0 means non-744 tactile, e.g. legacy 768 firmware)"), std::string::npos);
  // The number of rejected frames varies, so the test asks only that it is not zero. The space
  // after the 0 is the one before the dash.
  EXPECT_EQ(text.find("drop_dim=0 "), std::string::npos);
  // The error is logged once for the recording and not once for each rejected frame.
  EXPECT_EQ(logs.count_containing("ERROR " + std::string(kCollect) + ": collect: tactile frame len 768 != expected 744 "
                                  "(24x31) \u2014 incompatible device/recording (legacy 768?); rejecting all such frames"),
            1u);
  // Even the parent directory is absent: nothing is created before there is a bag to write.
  EXPECT_FALSE(fs::exists(*tovi_sdk::users::user_tactile_calibration_dir(user, dev.param_store()->device_sn())));
}

// The recorder with the product's tolerance: joint angles stamped ten seconds behind the tactile
// frames pair with none of them, however late the host runs.
TEST_F(CalibrateTactileTest, JointAnglesFarFromTheTactileStampsPairNothing) {
  GloveSim g = tactile_glove(744, 10'000'000);
  ToviDevice dev = connect(g, streaming_options());
  const std::string user = use_named_user();
  // Called without limits, so the default tolerance applies and not the one second bound in SetUp.
  auto out = tt::collect_tactile_bag(dev, user, 1, 2.0f, "claw_curl", fs::path("run_1.partial"), {},
                                     [] { return false; });
  ASSERT_FALSE(out);
  const std::string text = out.error().to_string();
  EXPECT_EQ(text.rfind("Internal error: tactile collect: only 0 aligned frames captured", 0), 0u) << text;
  // Some frames were counted as stale and none by size, so the stamps explain the loss.
  EXPECT_EQ(text.find("drop_stale=0,"), std::string::npos) << text;
  EXPECT_NE(text.find("drop_dim=0 "), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(*tovi_sdk::users::user_tactile_calibration_dir(user, dev.param_store()->device_sn())));
}

TEST_F(CalibrateTactileTest, ParameterChecksComeBeforeThePermit) {
  GloveSim g = tactile_glove();
  ToviDevice dev = connect(g, streaming_options());
  // The upper limits are inclusive: 10000 epochs pass and 10001 do not. A whole number may come as
  // a float, but 2.5 is refused. The texts "2" and "x" do not trip a check, and a u32 0 for
  // install does not count as false, so the rule that ties sensitivity to install stays quiet.
  struct Case {
    const char* name;
    dv::TypedValue value;
    std::optional<dv::TypedValue> install;
    const char* error;  // nullptr: passes the checks (stopped at the first prompt)
  } cases[] = {
      {"seconds_per_pose", dv::TypedValue::from_f64(3600.5), {}, "seconds_per_pose must be \u2264 3600"},
      {"seconds_per_pose", dv::TypedValue::from_f64(0), {}, "seconds_per_pose must be > 0"},
      {"seconds_per_pose", dv::TypedValue::from_f64(NAN), {}, "seconds_per_pose must be finite"},
      {"seconds_per_pose", dv::TypedValue::from_string("2"), {}, nullptr},
      {"epochs", dv::TypedValue::from_f64(2.5), {}, "epochs must be a whole number"},
      {"epochs", dv::TypedValue::from_u32(0), {}, "epochs must be \u2265 1"},
      {"epochs", dv::TypedValue::from_f32(10001), {}, "epochs must be \u2264 10000"},
      {"epochs", dv::TypedValue::from_f32(10000), {}, nullptr},
      {"sensitivity", dv::TypedValue::from_f64(0), {}, "sensitivity must be positive and finite"},
      {"sensitivity", dv::TypedValue::from_f64(-0.0), {}, "sensitivity must be positive and finite"},
      {"sensitivity", dv::TypedValue::from_f64(0.5), dv::TypedValue::from_bool(false),
       "sensitivity only applies when install=true"},
      {"sensitivity", dv::TypedValue::from_f64(0.5), dv::TypedValue::from_u32(0), nullptr},
      {"sensitivity", dv::TypedValue::from_string("x"), dv::TypedValue::from_bool(false), nullptr},
  };
  for (const auto& c : cases) {
    dv::ExecuteRequest req(dev, "calibrate_tactile");
    req.params[c.name] = c.value;
    if (c.install) req.params["install"] = *c.install;
    req.pose_review = std::make_shared<dv::PoseReviewFn>([](std::string_view, std::string_view) {
      // An accepted request ends here, before any recording, and its 0x4103 text marks that the
      // parameter checks were passed.
      return PoseReviewDecision::Abort;
    });
    auto out = run(std::move(req));
    ASSERT_FALSE(out);
    const std::string want = c.error ? std::string("Internal error: calibrate_tactile: ") + c.error
                                     : "Execute error [calibrate_tactile] (0x4103): calibrate_tactile aborted by user";
    EXPECT_EQ(out.error().to_string(), want) << c.name;
  }
}

TEST_F(CalibrateTactileTest, CancellationAndAUserSwitchEndTheRunWhereTheyHappen) {
  GloveSim g = tactile_glove();
  ToviDevice dev = connect(g, streaming_options());
  const std::string user = use_named_user();
  enum class Act { CancelInPrompt, CancelInRecording, SwitchUser };
  struct Case {
    Act act;
    const char* error;
  } cases[] = {
      {Act::CancelInPrompt, "Execute error [calibrate_tactile] (0x4103): calibrate_tactile aborted by user"},
      {Act::CancelInRecording, "Execute error [calibrate_tactile] (0x4103): calibrate_tactile cancelled"},
      {Act::SwitchUser, "Internal error: calibrate_tactile: SDK user changed during calibration"},
  };
  for (const auto& c : cases) {
    // Each pass starts as the same user, whatever the pass before left current.
    ASSERT_TRUE(SdkManager::global().user_ops().switch_user(user));
    auto req = request(dev, 3.0);
    auto token = req.cancel;
    std::thread canceller;
    req.pose_review = std::make_shared<dv::PoseReviewFn>([&](std::string_view kind, std::string_view) {
      // The prompt still answers Continue, so the "aborted by user" text comes from the token
      // being cancelled while the prompt is open.
      if (c.act == Act::CancelInPrompt) token.cancel();
      if (c.act == Act::CancelInRecording && kind == "pose_ready") {
        // A separate thread cancels half a second after the ready prompt, which falls inside the
        // three-second recording. The token is captured by copy, and mutable lets cancel() be
        // called on that copy.
        canceller = std::thread([token]() mutable {
          std::this_thread::sleep_for(500ms);
          token.cancel();
        });
      }
      // Switching at the review puts the change after a whole bag has been written, so the run
      // meets it between two poses.
      if (c.act == Act::SwitchUser && kind == "pose_review") {
        auto other = SdkManager::global().user_ops().create_user("Other", std::nullopt, std::nullopt);
        EXPECT_TRUE(SdkManager::global().user_ops().switch_user(other->user_id));
      }
      return PoseReviewDecision::Continue;
    });
    const auto started = std::chrono::steady_clock::now();
    auto out = run(std::move(req));
    // Joined before the first ASSERT: returning with the thread still joinable would end the
    // process through std::terminate.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.error);
    // A cancelled run must end within 2.5 s, less than one 3 s pose, so the recording was cut
    // short. The user switch needs a full pose first and gets 6 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.act == Act::SwitchUser ? 6s : 2500ms);
  }
  // The switch came after the first bag: its working directory stays, unfinished.
  const fs::path cal = *tovi_sdk::users::user_tactile_calibration_dir(user, dev.param_store()->device_sn());
  std::vector<fs::path> runs(fs::directory_iterator(cal), {});
  // One directory after three runs: the two cancelled ones left none behind.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].extension(), ".partial");
  EXPECT_TRUE(fs::exists(runs[0] / "step1_four_finger_L_thumb_in.bag"));
}

TEST_F(CalibrateTactileTest, WithoutInstallTheTrainedModelStaysInTheRunDirectory) {
  GloveSim g = tactile_glove();
  ToviDevice dev = connect(g, streaming_options());
  const std::string user = use_named_user();
  const std::string sn = dev.param_store()->device_sn();
  auto req = request(dev, kSecondsPerPose, 1);
  req.params["install"] = dv::TypedValue::from_bool(false);
  std::vector<std::string> states;
  req.on_feedback = [&](dv::ExecuteFeedback f) { states.push_back(f.get_str("state").value_or("?")); };
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  auto out = run(std::move(req));
  ASSERT_TRUE(out) << out.error().to_string() << "\n" << recording_log(logs);
  EXPECT_EQ(std::count(states.begin(), states.end(), "verify"), 0);
  EXPECT_EQ(std::count(states.begin(), states.end(), "install"), 0);
  EXPECT_EQ(states.back(), "done");
  auto payload = tovi_sdk::device::execute_output_payload(*out);
  auto result = json::parse(std::string(payload->begin(), payload->end()));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->find("installed")->boolean);
  EXPECT_TRUE(result->find("verified_alive_taxels")->is_null());
  const fs::path model = result->find("model_dir")->text;
  EXPECT_EQ(model.filename(), "trained_model");
  // trained_model sits in the run directory, so two levels up is the user's calibration directory.
  EXPECT_EQ(model.parent_path().parent_path(), *tovi_sdk::users::user_tactile_calibration_dir(user, sn));
  EXPECT_EQ(model.parent_path().extension(), "");
  EXPECT_TRUE(fs::exists(model / "contact.json"));
  EXPECT_FALSE(fs::exists(tovi_sdk::users::user_tactile_model_paths(user, sn)->model_dir));
}

// The recorder on its own: pairing, the bag size limit, cancellation.
TEST_F(CalibrateTactileTest, RecorderStopsPairingAtTheBagSizeLimitAndKeepsABagTheReaderAccepts) {
  GloveSim g = tactile_glove();
  ToviDevice dev = connect(g, streaming_options());
  const std::string user = use_named_user();
  const std::string sn = dev.param_store()->device_sn();
  // Room for exactly 60 frames.
  std::uint64_t limit = 0;
  while (tt::max_bag_frames("a b/c", "left", limit) < 60) limit += 512;
  while (tt::max_bag_frames("a b/c", "left", limit) > 60) --limit;
  // The first loop raises the limit by 512 bytes until 60 frames fit, and the second would take it
  // back byte by byte if more than 60 did. A frame needs 3144 bytes, more than one step of 512, so
  // the first loop cannot jump past 60.
  tt::TactileCollectLimits limits{limit, kLoadedMachineToleranceUs};
  tovi_sim::LogCapture logs;
  std::vector<std::string> messages;
  // At about 100 frames a second, three seconds bring far more than 60 pairs, so the limit and not
  // the duration decides when pairing stops.
  auto out = tt::collect_tactile_bag(
      dev, user, 3, 3.0f, "a b/c", fs::path("run_1.partial"),
      [&](const tt::TactileCollectEvent& e) {
        if (e.kind == tt::TactileCollectEvent::Kind::Message) messages.push_back(e.message);
      },
      [] { return false; }, limits);
  // Reaching the limit is no failure: the bag is kept and size_limited says that it was cut.
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(messages, (std::vector<std::string>{"ready", "saving"}));
  EXPECT_EQ(out->paired_frames, 60u);
  EXPECT_TRUE(out->size_limited);
  // The step number comes from the call. The space and the slash of "a b/c" become underscores in
  // the file name, while the pose stored in the bag keeps its spelling, as checked below.
  EXPECT_EQ(out->bag_path, *tovi_sdk::users::user_tactile_calibration_dir(user, sn) / "run_1.partial" / "step3_a_b_c.bag");
  EXPECT_LE(fs::file_size(out->bag_path), limit);
  EXPECT_TRUE(logs.contains("WARN " + std::string(kCollect) + ": collect: bag size limit reached after 60 paired frames"));
  auto warnings = tt::pose_quality_warnings(*out);
  // A single warning also means that frames left out after the limit do not count as dropped.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "recording reached the bag size limit \u2014 only the first 60 paired frames were kept; record a shorter pose");
  auto bag = tc::read_bag_file(out->bag_path);
  ASSERT_TRUE(bag) << bag.error().to_string();
  ASSERT_EQ(bag->t.size(), 60u);
  EXPECT_EQ(bag->t[0], 0.0);
  // Times start at zero and must rise strictly, so two frames with the same time would fail.
  for (std::size_t k = 1; k < bag->t.size(); ++k) EXPECT_GT(bag->t[k], bag->t[k - 1]);
  // One time and 20 joint angles as doubles plus 744 pressures as floats make 8 + 160 + 2976 =
  // 3144 bytes, the divisor in the frame-count formula below.
  EXPECT_EQ(bag->qpos.size(), 60u * 20);
  EXPECT_EQ(bag->pressure.size(), 60u * 744);
  EXPECT_EQ(bag->pose, "a b/c");

  // The same bag size at the real limit: about 85,000 frames, 850 s at 100 Hz.
  EXPECT_EQ(tt::max_bag_frames("claw_curl", "left", tc::BAG_SIZE_LIMIT), (tc::BAG_SIZE_LIMIT - 80) / 3144);

  // Cancelled: no bag.
  auto start = std::chrono::steady_clock::now();
  // Thirty seconds are asked for and the callback says stop after 0.3 s; being back within 3 s
  // shows that it is polled during the recording.
  auto cancelled = tt::collect_tactile_bag(dev, user, 1, 30.0f, "claw_curl", fs::path("run_2.partial"), {}, [&] {
    return std::chrono::steady_clock::now() - start > 300ms;
  });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "Internal error: tactile collect: collection cancelled before duration elapsed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(fs::exists(*tovi_sdk::users::user_tactile_calibration_dir(user, sn) / "run_2.partial"));
}

TEST(TactileBagChecks, PoseQualityWarningsInTheirOrder) {
  auto outcome = [](bool no_signal, bool moved, float dropped) {
    tt::TactileCollectOutcome o;
    o.no_signal = no_signal;
    o.joints_moved = moved;
    o.dropped_fraction = dropped;
    return o;
  };
  const std::string signal = "no tactile signal (pressure dynamic range ~0) \u2014 is the glove worn and powered?";
  const std::string motion = "joints did not move \u2014 was the motion actually performed?";
  // The drop warning starts above one half: 0.5 gives none, 0.51 gives 51%. When several apply
  // they come as signal, motion, drops.
  struct Case {
    tt::TactileCollectOutcome o;
    std::vector<std::string> want;
  } cases[] = {
      {outcome(false, true, 0.5f), {}},
      {outcome(false, true, 0.51f), {"51% of frames dropped (no fresh pose pairing) \u2014 check the pose stream"}},
      {outcome(true, false, 1.0f),
       {signal, motion, "100% of frames dropped (no fresh pose pairing) \u2014 check the pose stream"}},
      {outcome(false, false, 0.0f), {motion}},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::pose_quality_warnings(c.o), c.want);
}

TEST(TactileBagChecks, JointsMovedAndTheDatasetReport) {
  std::vector<double> q(20 * 3, 0.5);
  // With no frames there is no motion, whatever the buffer holds.
  EXPECT_FALSE(tt::joints_moved(q, 0));
  // Index 27 is joint 7 of frame 1. A joint that ranges over 1e-4 does not count as moved; the
  // next change, at index 47, joint 7 of frame 2, widens the range to 1.1e-4 and does.
  q[20 + 7] = 0.5 + 1e-4;
  EXPECT_FALSE(tt::joints_moved(q, 3));
  q[40 + 7] = 0.5 + 1.1e-4;
  EXPECT_TRUE(tt::joints_moved(q, 3));

  // Has to come before the first path is asked for, since the user directories lie under HOME.
  tovi_testing::TempHome home;
  const fs::path dir = *tovi_sdk::users::user_tactile_calibration_dir("", "GLC") / "run_x";
  auto missing = tt::check_tactile_bags("", "GLC", "run_x");
  // A run directory that cannot be read is an entry in the report and not a failed call, whereas
  // train_tactile_from_bags() below returns an error for it.
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->errors.size(), 1u);
  EXPECT_EQ(missing->errors[0].rfind("cannot read run directory " + dir.string() + ": ", 0), 0u);
  // Joint j of frame f is at 0.01 * f * j, so joints 1 to 19 move and joint 0 stays at 0. The
  // constant pressure is what the checks are meant to find.
  auto bag = [](std::uint32_t frames, float pressure) {
    tc::CalibrationBag b;
    b.pose = "claw_curl";
    b.recorded_at = "2026-01-01T00:00:00Z";
    b.frames = frames;
    for (std::uint32_t f = 0; f < frames; ++f) {
      b.t.push_back(0.01 * f);
      for (int j = 0; j < 20; ++j) b.qpos.push_back(0.01 * f * j);
      for (int k = 0; k < 744; ++k) b.pressure.push_back(pressure);
    }
    return b;
  };
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tc::write_bag_file(dir / ("step" + std::to_string(i) + ".bag"), bag(30, 0.0f)));
  std::ofstream(dir / "step4.bag") << "garbage";
  // Three bags of 30 frames make 90, ten short of the 100 that training needs. The garbage file
  // adds an error and is not counted as readable.
  auto rep = tt::check_tactile_bags("", "GLC", "run_x");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->readable_bags, 3u);
  EXPECT_EQ(rep->total_paired, 90u);
  ASSERT_EQ(rep->errors.size(), 3u);
  // The error about a single file comes first, then the ones about the whole set.
  EXPECT_EQ(rep->errors[0].rfind("step4.bag: unreadable/invalid bag: ", 0), 0u);
  EXPECT_EQ(rep->errors[1], "only 90 paired samples across 3 bag(s) \u2014 training needs \u2265100");
  EXPECT_EQ(rep->errors[2], "every readable bag has an all-zero tactile matrix \u2014 check sensor/firmware/topic");
  EXPECT_EQ(rep->warnings[0], "step1.bag: tactile matrix has ~0 dynamic range (sensor dead / all-zero?)");

  // Recording buffers grow by doubling but never reserve past their cap.
  std::vector<float> buf;
  const std::vector<float> frame(744, 1.0f);
  std::size_t appended = 0;
  while (tt::append_capped(buf, std::span<const float>(frame), 744 * 37)) ++appended;
  // The cap holds 37 frames, 27528 values. Doubling goes 1, 2, 4 and so on to 32 frames; the next
  // step would be 64 and is cut to 37. The 38th append is refused and leaves the buffer as it is.
  EXPECT_EQ(appended, 37u);
  EXPECT_EQ(buf.size(), 744u * 37);
  EXPECT_EQ(buf.capacity(), 744u * 37);

  auto empty = tt::train_tactile_from_bags("", "GLC", "run_none", 1, {}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string().rfind("Internal error: tactile train: list bags: ", 0), 0u);
  // A directory that exists but holds no bag gets a message of its own, apart from one that cannot
  // be listed.
  fs::create_directories(dir.parent_path() / "run_empty");
  auto none = tt::train_tactile_from_bags("", "GLC", "run_empty", 1, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Internal error: tactile train: no .bag files in " + (dir.parent_path() / "run_empty").string());
}

}  // namespace
}  // namespace mgr_test
