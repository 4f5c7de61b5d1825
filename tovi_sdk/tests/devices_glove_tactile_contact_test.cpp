// tactile_residual and tactile_binary through their real start functions, with a named user in a
// temporary HOME whose model is trained by the tactile calibrator itself.
#include <cmath>
#include <fstream>
#include <thread>

#include "../../tovi_tactile_calibrator/tests/synthetic_bags.hpp"
#include "devices_glove_fixture.hpp"
#include "tovi_core/schemas/generated/tactile_binary.hpp"
#include "tovi_core/schemas/generated/tactile_frame.hpp"
#include "tovi_core/schemas/generated/tactile_residual.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/tactile_contact.hpp"
#include "tovi_sdk/subscription_hub/handler_losses.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"
#include "tovi_sdk/users/user_ops.hpp"
#include "tovi_sim/glove_tactile_frames.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_tactile_calibrator/loader.hpp"
#include "tovi_tactile_calibrator/train.hpp"
#include "tovi_testing/eventually.hpp"
#include "tovi_testing/temp_home.hpp"

using namespace glove_test;

namespace {

namespace fs = std::filesystem;
namespace tc = tovi_tactile_calibrator;
using gh::HandJointAngles;
using tovi_core::schemas::generated::tactile_binary::TactileBinary;
using tovi_core::schemas::generated::tactile_frame::TactileFrame;
using tovi_core::schemas::generated::tactile_residual::TactileResidual;
using tovi_sdk::params::ParamValue;
using tovi_sdk::params::SdkParamStore;

constexpr std::string_view kResidual = "tovi_sdk::devices::tovi_glove::handlers::tactile_residual";
constexpr std::string_view kBinary = "tovi_sdk::devices::tovi_glove::handlers::tactile_binary";

// A model trained once per run from synthetic bags, kept outside every test's HOME.
const fs::path& trained_model() {
  // The lambda initialises a local static, so training runs on the first call only. If it throws,
  // the static stays uninitialised and the next test that needs the model trains again. The
  // TempDir is held by a pointer that is never deleted, so its destructor does not run and the
  // returned path outlives the tests.
  static tovi_testing::TempDir* dir = [] {
    auto* d = new tovi_testing::TempDir;
    std::vector<tc::CalibrationBag> bags;
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      tc::testing::SyntheticBagShape shape;
      shape.seed = seed;
      bags.push_back(tc::testing::synthetic_bag(shape));
    }
    auto r = tc::train_contact_model_entry(bags, d->path() / "model", std::string("GLT"), 2, {}, {},
                                           [](tc::TrainEvent) {}, [] { return false; });
    if (!r) throw std::runtime_error("training failed: " + r.error().to_string());
    return d;
  }();
  static const fs::path model = dir->path() / "model";
  return model;
}

// Clearing the directory first means the three files are created anew, so installing the same
// model twice still counts as a change to a task that watches the directory.
void install_model(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* f : {"contact.json", "contact.npz", "contact.safetensors"}) fs::copy_file(trained_model() / f, dir / f);
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

sh::RawSample encoded(const auto& msg) {
  return std::make_shared<const std::vector<std::uint8_t>>(tovi_core::codec::to_postcard(msg));
}

// The -1 cells are k = 5, 102, 199 and so on up to 684, eight in a frame of 744. The others stay
// between 1.25 and 1.75 and so never count as negative; `seq` shifts the sine so that successive
// frames differ.
TactileFrame frame(std::uint64_t t_us, std::uint32_t seq, std::size_t n = 744) {
  TactileFrame f;
  f.header.seq = seq;
  f.header.timestamp_us = t_us;
  f.header.frame_id = "l_tactile";
  for (std::size_t k = 0; k < n; ++k) f.data.push_back(k % 97 == 5 ? -1.0f : 1.5f + 0.25f * std::sin(0.1f * k + seq));
  return f;
}

std::shared_ptr<const HandJointAngles> joints(std::uint64_t t_us, double phase) {
  auto m = std::make_shared<HandJointAngles>();
  m->header.timestamp_us = t_us;
  for (int f = 0; f < 5; ++f) {
    tovi_core::schemas::generated::finger_joint_angles::FingerJointAngles a;
    for (int k = 0; k < 5; ++k) a.angles[k] = 0.4 * std::sin(phase + f + 0.3 * k);
    a.confidence = 1.0;
    m->fingers.push_back(a);
  }
  return m;
}

// The neutral output of a frame: -1 where it is negative, else 0.
bool neutral(const std::vector<float>& out, const TactileFrame& in) {
  if (out.size() != in.data.size()) return false;
  for (std::size_t k = 0; k < out.size(); ++k) {
    // Exact equality is meant: one live cell with a non-zero value makes the frame not neutral,
    // which the tests take as the sign that the trained model was at work.
    if (out[k] != (in.data[k] < 0 ? -1.0f : 0.0f)) return false;
  }
  return true;
}

// The two tasks don't call each other. The residual task reads joint angles from one process-wide
// share and leaves its scores in another, both keyed by serial; the binary task reads those scores
// when a message on its input wakes it. Tests can therefore fill either share by hand and run one
// task alone.
struct TactileTopics : ::testing::Test {
  void SetUp() override {
    tovi_sdk::users::UserOps ops;
    auto u = ops.create_user("Tactile", std::nullopt, std::nullopt);
    ASSERT_TRUE(u) << u.error().to_string();
    user = u->user_id;
    // The shares are process-wide, so a serial of its own keeps a test from seeing what an earlier
    // one left.
    serial = unique_name("TAC");
    store = SdkParamStore::new_empty(serial, 1, user);
    model_dir = tovi_sdk::users::user_tactile_model_paths(user, serial)->model_dir;
  }
  void TearDown() override {
    gh::latest_hand_joint_angles().remove(serial);
    gh::latest_tactile_residual().remove(serial);
  }
  // Started as the hub starts it: `lost` then counts what the task tells of its topic's losses.
  sh::SampleReceiver start(sh::SampleSender& tx, decltype(&gh::spawn_tactile_residual_handler) spawn,
                           std::shared_ptr<const std::atomic<std::uint64_t>>& lost) {
    auto [t, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(64);
    tx = std::move(t);
    sh::StartScope scope;
    auto out = spawn(std::move(rx), store, {}, sh::hub_runtime());
    EXPECT_TRUE(out);
    lost = scope.counter();
    return std::move(out).value();
  }
  sh::SampleReceiver start_residual(sh::SampleSender& tx) {
    return start(tx, &gh::spawn_tactile_residual_handler, residual_lost);
  }
  sh::SampleReceiver start_binary(sh::SampleSender& tx) { return start(tx, &gh::spawn_tactile_binary_handler, binary_lost); }
  // Samples of `label` the task skipped while draining its input.
  std::uint64_t lagged(std::string_view label) {
    auto stats = sh::find_stream_stats(serial, std::string(label));
    return stats ? stats->lagged.load() : 0;
  }
  // Sends samples until one output arrives, while the samples the task has taken from then on
  // (sent, less those it drained unprocessed) stay at most `limit`: the output when it came
  // within them. A task that answers only later gets `limit` samples and waits out the minute.
  template <class Send>
  std::optional<sh::RawSample> output_within(sh::SampleReceiver& out, std::string_view label, Send send,
                                             std::uint64_t limit) {
    const std::uint64_t skipped_before = lagged(label);
    std::uint64_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Skipped samples are counted when the task drains them, so `sent - skipped` never falls
      // short of what it will have processed.
      if (sent - (lagged(label) - skipped_before) < limit) {
        // With a limit of 30, 34 samples sent and 4 skipped make 30 taken, so sending stops there
        // and the loop just waits for the output. A further skip reported later opens room for one
        // more.
        send(static_cast<int>(++sent));
      }
      if (auto r = recv_for(out, 20ms)) return std::move(r).value();
    }
    return std::nullopt;
  }

  // Declared first, so it is built before the other members and destroyed after them, and the
  // temporary HOME is in place when SetUp creates the user.
  tovi_testing::TempHome home;
  std::string user, serial;
  std::shared_ptr<SdkParamStore> store;
  fs::path model_dir;
  std::shared_ptr<const std::atomic<std::uint64_t>> residual_lost, binary_lost;
};

TEST_F(TactileTopics, WithoutAModelTheInertModelPublishesZerosAndNeverContact) {
  sh::SampleSender rtx, btx;
  auto rout = start_residual(rtx);
  auto bout = start_binary(btx);
  // Stamped like the frame, so the angles are fresh and the zeros can only come from the missing
  // model.
  gh::latest_hand_joint_angles().put(serial, joints(1'000'000, 0));
  const auto f = frame(1'000'000, 3);
  ASSERT_TRUE(rtx.send(encoded(f)));
  auto r = next_as<TactileResidual>(rout);
  EXPECT_EQ(r.header.seq, 3u);
  EXPECT_EQ(r.header.timestamp_us, 1'000'000u);
  EXPECT_EQ(r.header.frame_id, "l_tactile");
  EXPECT_TRUE(neutral(r.data, f));
  // The message is just the wake-up call; the binary task takes seq and scores from the share that
  // the residual task filled for this frame.
  ASSERT_TRUE(btx.send(encoded(r)));
  auto b = next_as<TactileBinary>(bout);
  EXPECT_EQ(b.header.seq, 3u);
  EXPECT_TRUE(neutral(b.data, f));
}

TEST_F(TactileTopics, JointAnglesOlderThan150msOrAnUnstampedFrameGiveTheNeutralOutput) {
  install_model(model_dir);
  // The limit is inclusive: an age of 150,000 µs passes and 150,001 doesn't. A frame stamped 0 is
  // refused even with angles of the same stamp, whose age would be 0. Angles stamped 0 are simply
  // 10 s old for the frame at 10,000,000.
  struct Case {
    std::uint64_t frame_t, joints_t;
    bool fresh;
  } cases[] = {
      {10'000'000, 10'000'000 - 150'000, true},
      {10'000'000, 10'000'000 - 150'001, false},
      {10'000'000, 10'000'000 + 5'000, true},  // joints newer than the frame
      {0, 0, false},
      {10'000'000, 0, false},
  };
  for (const auto& c : cases) {
    sh::SampleSender tx;
    auto out = start_residual(tx);
    gh::latest_hand_joint_angles().put(serial, joints(c.joints_t, 0.5));
    const auto f = frame(c.frame_t, 1);
    ASSERT_TRUE(tx.send(encoded(f)));
    auto r = next_as<TactileResidual>(out);
    EXPECT_EQ(!neutral(r.data, f), c.fresh) << c.frame_t << " " << c.joints_t;
    // -1 marks survive either way.
    EXPECT_EQ(r.data[5], -1.0f);
  }
}

TEST_F(TactileTopics, ACorruptManifestSilencesBothTopicsUntilAValidModelIsInstalled) {
  install_model(model_dir);
  write_file(model_dir / "contact.json", "{ not json");
  // Capture starts before the tasks do, since the first ERROR is written during the start.
  tovi_sim::LogCapture logs;
  sh::SampleSender rtx, btx;
  auto rout = start_residual(rtx);
  auto bout = start_binary(btx);
  EXPECT_EQ(logs.count_containing("ERROR " + std::string(kResidual) + ": tactile_residual: contact model INCOMPATIBLE for sn=" +
                                  serial + ": "),
            1u);
  EXPECT_EQ(logs.count_containing("ERROR " + std::string(kBinary) + ": tactile_binary: contact calibration INCOMPATIBLE for "
                                  "sn=" + serial + ": "),
            1u);
  EXPECT_TRUE(logs.contains("expected 744-dim (24x31). Fail-closed: NOT publishing residual until a 744-dim contact model "
                            "is provided (no all-zero 'no contact' output)."));

  std::uint32_t seq = 0;
  std::uint64_t t = 20'000'000;
  auto send_residual = [&](int) {
    // Time advances 10 ms per frame and the angles get the same stamp, so stale angles can't be
    // what changes the output.
    t += 10'000;
    gh::latest_hand_joint_angles().put(serial, joints(t, 0.01 * seq));
    ASSERT_TRUE(rtx.send(encoded(frame(t, ++seq))));
  };
  // The binary task reads the share itself; the residual task is silent, so it is filled here.
  auto send_binary = [&](int) {
    auto share = std::make_shared<gh::TactileResidualShare>();
    share->header.seq = ++seq;
    share->z.assign(744, 0.5f);
    gh::latest_tactile_residual().put(serial, share);
    ASSERT_TRUE(btx.send(encoded(TactileResidual{})));
  };
  // Forty rounds are more than the 30 frames between polls, and the short pause helps the tasks
  // take samples singly instead of draining them. A poll should thus fall within the loop, and
  // still no second ERROR may follow.
  for (int i = 0; i < 40; ++i) {
    send_residual(i);
    send_binary(i);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(recv_for(rout, 150ms));
  EXPECT_FALSE(recv_for(bout, 10ms));
  // The unchanged directory is never reloaded: one ERROR each, no retries.
  EXPECT_EQ(logs.count_containing("contact model INCOMPATIBLE"), 1u);
  EXPECT_EQ(logs.count_containing("contact calibration INCOMPATIBLE"), 1u);

  install_model(model_dir);
  // Reloaded at the next poll, which comes every 30 frames the task takes.
  auto first = output_within(rout, "tactile_residual", send_residual, 30);
  ASSERT_TRUE(first);
  EXPECT_TRUE(logs.contains("INFO " + std::string(kResidual) + ": tactile_residual: reloaded contact model for sn=" + serial +
                            " from Some(" + tovi_core::text::debug_str(model_dir.string()) + ")"));
  // Every frame it takes has an output now: the frames taken since the reload are the outputs
  // after its own, up to the last frame sent. Then, a frame at a time, a new installation is
  // taken on the 30th frame after the reload and not before.
  auto decoded = tovi_core::codec::from_postcard<TactileResidual>(**first);
  ASSERT_TRUE(decoded);
  std::uint32_t newest = decoded->header.seq, since_reload = 0;
  // Outputs are counted rather than differences of seq: a drained frame uses up a seq without
  // bringing the next poll nearer.
  while (newest != seq) {
    newest = next_as<TactileResidual>(rout, 10000ms).header.seq;
    ++since_reload;
  }
  // At 30 or more the next poll would already be past, and the new installation below could not be
  // timed.
  ASSERT_LT(since_reload, 30u);
  install_model(model_dir);
  const std::size_t reloads = logs.count_containing("reloaded contact model");
  // Waiting for the answer to each frame keeps the queue empty, so none is drained and k is the
  // exact number of frames since the reload. With since_reload = 4 the loop starts at k = 5, the
  // count rises by one at k = 30 and stays there to 35.
  for (std::uint32_t k = since_reload + 1; k <= 35; ++k) {
    send_residual(0);
    EXPECT_EQ(next_as<TactileResidual>(rout, 10000ms).header.seq, seq);
    EXPECT_EQ(logs.count_containing("reloaded contact model"), reloads + (k >= 30 ? 1 : 0)) << k;
  }
  // The binary task got no trigger while the residual topic was timed, so it still holds the
  // refused model and must poll within the next 30 samples it takes.
  EXPECT_TRUE(output_within(bout, "tactile_binary", send_binary, 30));
  EXPECT_TRUE(logs.contains("INFO " + std::string(kBinary) + ": tactile_binary: reloaded calibration for sn=" + serial +
                            " from Some(" + tovi_core::text::debug_str(model_dir.string()) + ")"));
}

TEST_F(TactileTopics, AModelReplacedByACorruptOneKeepsTheOldModelAndRetriesEachPoll) {
  install_model(model_dir);
  tovi_sim::LogCapture logs;
  sh::SampleSender tx;
  auto out = start_residual(tx);
  std::uint64_t t = 30'000'000;
  std::uint32_t seq = 0;
  // One frame is answered before the next is sent, so the number of calls equals the number of
  // frames the task takes.
  auto one = [&] {
    t += 10'000;
    gh::latest_hand_joint_angles().put(serial, joints(t, 0.02 * seq));
    const auto f = frame(t, ++seq);
    EXPECT_TRUE(tx.send(encoded(f)));
    auto r = next_as<TactileResidual>(out);
    return !neutral(r.data, f);
  };
  ASSERT_TRUE(one());
  write_file(model_dir / "contact.json", "{}");
  // With the first frame that makes 65, and polls 30 frames apart fall twice in that span, hence
  // two WARN and two ERROR lines. Unlike a model refused at the start, the same bad directory is
  // tried again, while the old model goes on answering.
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(one()) << i;  // every frame answered, with the old model
  EXPECT_EQ(logs.count_containing("WARN " + std::string(kResidual) +
                                  ": tactile_residual: model reload rejected; will retry after the next poll"),
            2u);
  EXPECT_EQ(logs.count_containing("contact model INCOMPATIBLE"), 2u);
}

TEST_F(TactileTopics, LegacyFramesAreRejectedWithOneErrorUntilTheExpectedLengthReturns) {
  tovi_sim::LogCapture logs;
  sh::SampleSender tx;
  auto out = start_residual(tx);
  // Five frames of the wrong length bring no output and a single ERROR, so a stream of them
  // doesn't flood the log. The pause gives the task time to see them one by one.
  for (std::uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(tx.send(encoded(frame(1'000 + i, i, 768))));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(recv_for(out, 150ms));
  EXPECT_EQ(logs.count_containing("tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744 (24x31). sn=" +
                                  serial + " topic=tactile schema_id=0x0100 actual=768"),
            1u);
  ASSERT_TRUE(tx.send(encoded(frame(2'000, 9))));
  EXPECT_EQ(next_as<TactileResidual>(out).header.seq, 9u);
  // Undecodable bytes: a WARN, and the task goes on.
  ASSERT_TRUE(tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF})));
  EXPECT_TRUE(tovi_testing::eventually([&] {
    return logs.contains("WARN " + std::string(kResidual) + ": tactile_residual: failed to deserialize TactileFrame: ");
  }));
  ASSERT_TRUE(tx.send(encoded(frame(3'000, 10))));
  EXPECT_EQ(next_as<TactileResidual>(out).header.seq, 10u);
}

TEST_F(TactileTopics, SensitivityParameterIsReadEveryTenSamplesAndIntegersCount) {
  install_model(model_dir);
  auto arrays = tc::open_contact_arrays(model_dir);
  ASSERT_TRUE(arrays && *arrays);
  // Scores between the thresholds of sensitivity 1 and 2: contact only at 2.
  std::vector<float> z(744, 0.0f);
  std::size_t finite = 0;
  for (std::size_t k = 0; k < 744; ++k) {
    const float thr = (**arrays).z_threshold[k] * (**arrays).thr_scale_user;
    // Cells without a finite positive threshold keep a score of 0 and are left out of the count,
    // so a model with few usable cells fails below instead of testing next to nothing.
    if (std::isfinite(thr) && thr > 0) {
      // The score is three quarters of the threshold at sensitivity 1: for a threshold of 4 it is
      // 3, which is no contact there. Sensitivity 2 lowers the bar enough for it to pass.
      z[k] = 0.75f * thr;
      ++finite;
    }
  }
  ASSERT_GT(finite, 400u);
  sh::SampleSender tx;
  auto out = start_binary(tx);
  auto share = std::make_shared<gh::TactileResidualShare>();
  share->z = z;
  gh::latest_tactile_residual().put(serial, share);
  auto contacts = [&] {
    EXPECT_TRUE(tx.send(encoded(TactileResidual{})));
    auto b = next_as<TactileBinary>(out);
    return std::count(b.data.begin(), b.data.end(), 1.0f);
  };
  // Expected results alternate, so a case passes only if its own value was read, not the one
  // before it. The text "2" and a removed key both fall back to sensitivity 1.
  struct Case {
    std::optional<ParamValue> value;
    bool contact;
  } cases[] = {
      {ParamValue::i64(2), true},
      {ParamValue::text("2"), false},
      {ParamValue::f64(2.0), true},
      {std::nullopt, false},
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(contacts(), 0);
  for (const auto& c : cases) {
    if (c.value) {
      ASSERT_TRUE(store->set(gh::kSensitivityKey, *c.value));
    } else {
      store->remove(gh::kSensitivityKey);
    }
    // `seen` holds the first trigger with the expected result; from then on the result must not
    // flip back. A change read on the 10th sample and confirmed on the 11th is the slowest that
    // passes.
    int seen = -1;
    for (int i = 1; i <= 12; ++i) {
      const bool any = contacts() > 0;
      if (any == c.contact && seen < 0) seen = i;
      if (seen > 0) {
        EXPECT_EQ(any, c.contact) << i;
      }
    }
    ASSERT_GT(seen, 0);
    EXPECT_LE(seen, 11);  // read within 10 samples, and debounced over a second frame
  }
}

TEST_F(TactileTopics, QueuedFramesAreDrainedToTheNewestAndTheSkippedOnesCountAsLag) {
  sh::SampleSender tx;
  auto out = start_residual(tx);
  gh::latest_hand_joint_angles().put(serial, joints(9'000'000, 0));
  for (std::uint32_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(tx.send(encoded(frame(9'000'000, seq))));
  // How many frames come out depends on timing; the sum doesn't. If frames 1 and 5 are published,
  // three were skipped and 2 + 3 = 5. The loop can wait for seq 5 because draining keeps the
  // newest frame.
  std::uint64_t published = 0;
  for (;;) {
    auto r = next_as<TactileResidual>(out);
    ++published;
    if (r.header.seq == 5) break;
  }
  EXPECT_FALSE(recv_for(out, 100ms));
  auto stats = sh::find_stream_stats(serial, "tactile_residual");
  EXPECT_EQ((stats ? stats->lagged.load() : 0) + published, 5u);
  EXPECT_EQ(residual_lost->load() + published, 5u);  // the frames passed over: residuals not made
}

// The binary task's messages carry the residual's seq: the residuals its output skips are its
// topic's losses, told before the output after them; a repeat of the last one, a seq that went
// back, the triggers it drains and a stretch without output lose nothing.
TEST_F(TactileTopics, TheResidualsTheBinaryOutputSkipsAreItsLosses) {
  sh::SampleSender tx;
  auto out = start_binary(tx);
  const auto publish = [&](std::uint32_t seq) {
    auto share = std::make_shared<gh::TactileResidualShare>();
    share->header.seq = seq;
    share->header.timestamp_us = 1000 + seq;
    share->z.assign(744, 0.0f);
    gh::latest_tactile_residual().put(serial, std::move(share));
  };
  // Going from 1 to 4 loses 2 and 3, so the total is 2. After the removal, 9 adds nothing although
  // 5 to 8 never came. Dropping back to 2 adds nothing either, and counting resumes from there: 3
  // is next in line, and 8 loses 4 to 7, four more, for a total of 6.
  const struct {
    std::optional<std::uint32_t> residual;  // published before the trigger; none: removed
    int triggers;                           // sent at once
    std::optional<std::uint32_t> output;    // none: no output
    std::uint64_t lost;                     // in all, after it
  } steps[] = {
      {1, 1, 1, 0}, {4, 1, 4, 2},  {std::nullopt, 1, std::nullopt, 2}, {9, 1, 9, 2},  {9, 1, 9, 2},
      {2, 1, 2, 2}, {3, 1, 3, 2},  {8, 3, 8, 6},                        {9, 1, 9, 6},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.residual ? std::to_string(*st.residual) : "removed");
    if (st.residual) {
      publish(*st.residual);
    } else {
      gh::latest_tactile_residual().remove(serial);
    }
    for (int i = 0; i < st.triggers; ++i) ASSERT_TRUE(tx.send(encoded(TactileResidual{})));
    if (st.output) {
      // One output, or a repeat for each trigger the task did not drain.
      EXPECT_EQ(next_as<TactileBinary>(out).header.seq, *st.output);
      // Read at once after the output and again at the end: the first check shows that the losses
      // are told before the output, the second that repeats add none.
      EXPECT_EQ(binary_lost->load(), st.lost);
      while (auto more = recv_for(out, 100ms)) {
        auto b = tovi_core::codec::from_postcard<TactileBinary>(**more);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->header.seq, *st.output);
      }
    } else {
      EXPECT_FALSE(recv_for(out, 100ms));
    }
    EXPECT_EQ(binary_lost->load(), st.lost);
  }
}

TEST_F(TactileTopics, EndingTheResidualTaskRemovesItsShareAndBinarySkipsTriggers) {
  sh::SampleSender rtx, btx;
  auto bout = start_binary(btx);
  {
    auto rout = start_residual(rtx);
    gh::latest_hand_joint_angles().put(serial, joints(5'000'000, 0));
    ASSERT_TRUE(rtx.send(encoded(frame(5'000'000, 1))));
    (void)next_as<TactileResidual>(rout);
    // Checked right after the output arrives, so the share must be filled before the residual is
    // published; otherwise the binary task could be woken to read older scores.
    ASSERT_TRUE(gh::latest_tactile_residual().get(serial));
    rtx = {};  // closes the residual task's input
  }
  // The task notices the closed input in its own time, so the removal is awaited for up to about
  // one second.
  for (int i = 0; i < 100 && gh::latest_tactile_residual().get(serial); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(gh::latest_tactile_residual().get(serial));
  // Without a share there are no scores to judge, and the answer is silence, not a frame that says
  // "no contact".
  ASSERT_TRUE(btx.send(encoded(TactileResidual{})));
  EXPECT_FALSE(recv_for(bout, 150ms));
}

TEST(TactileTopicsOnTheHub, BothTopicsRunFromTheSimulatedGlovesStreams) {
  tovi_testing::TempHome home;
  SimGlove g(side_script(false), emf_script(false),
             [](tovi_sim::SimConfig& cfg) { tovi_sim::apply_glove_tactile(cfg, tovi_sim::GloveTactileScript{}); });
  auto binary = g.subscribe("tactile_binary");
  ASSERT_TRUE(binary) << binary.error().to_string();
  auto residual = g.subscribe("tactile_residual");
  ASSERT_TRUE(residual) << residual.error().to_string();
  // No model for the default user: the inert model, no contact anywhere.
  const auto b = next_as<TactileBinary>(binary->receiver, 10000ms);
  EXPECT_EQ(b.data, std::vector<float>(744, 0.0f));
  const auto r = next_as<TactileResidual>(residual->receiver, 10000ms);
  EXPECT_EQ(r.data, std::vector<float>(744, 0.0f));
  EXPECT_NE(r.header.timestamp_us, 0u);
}

TEST(TactileHelpers, QposTakesFourAnglesOfFiveFingersAndFingerprintsCompareDirAndStamp) {
  HandJointAngles m;
  // Finger f gets f + 0.1 to f + 0.4 and a fifth angle of 9, which must not appear in the result.
  // Angle k of finger f lands at index 4·f + k: index 4 is finger 1's first angle, 1.1, and index
  // 19 is finger 4's fourth, 4.4. Four fingers are too few; a sixth is ignored.
  for (int f = 0; f < 4; ++f) m.fingers.push_back({{f + 0.1, f + 0.2, f + 0.3, f + 0.4, 9.0}, 1.0});
  EXPECT_FALSE(gh::qpos_from_joint_angles(m));
  m.fingers.push_back({{4.1, 4.2, 4.3, 4.4, 9.0}, 1.0});
  m.fingers.push_back({{7, 7, 7, 7, 7}, 1.0});
  auto q = gh::qpos_from_joint_angles(m);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)[0], 0.1);
  EXPECT_EQ((*q)[3], 0.4);
  EXPECT_EQ((*q)[4], 1.1);
  EXPECT_EQ((*q)[19], 4.4);

  tovi_testing::TempDir tmp;
  // A stamp needs a model file to be there: no directory, the relative path and an empty directory
  // give none, while the weights alone are enough.
  const auto none = gh::model_fingerprint(std::nullopt);
  EXPECT_FALSE(none.stamp);
  EXPECT_FALSE(gh::model_fingerprint(fs::path("relative/dir")).stamp);
  EXPECT_FALSE(gh::model_fingerprint(tmp.path()).stamp);
  write_file(tmp.path() / "contact.safetensors", "w");
  const auto weights = gh::model_fingerprint(tmp.path());
  ASSERT_TRUE(weights.stamp);
  write_file(tmp.path() / "contact.json", "{}");
  const auto manifest = gh::model_fingerprint(tmp.path());
  EXPECT_FALSE(gh::same_model(weights, manifest));
  EXPECT_TRUE(gh::same_model(manifest, gh::model_fingerprint(tmp.path())));
  // A rewrite by rename is a change even within one clock tick.
  write_file(tmp.path() / "new.json", "{}");
  fs::rename(tmp.path() / "new.json", tmp.path() / "contact.json");
  EXPECT_FALSE(gh::same_model(manifest, gh::model_fingerprint(tmp.path())));
  EXPECT_FALSE(gh::same_model(none, manifest));
}

TEST(TactileHelpers, SensitivityFromParameterValues) {
  // Of the kinds tried here, only the integer and the float carry a sensitivity; text, a boolean
  // and an absent value all give the default of 1.
  EXPECT_EQ(gh::sensitivity_from_param(ParamValue::i64(2)), 2.0f);
  EXPECT_EQ(gh::sensitivity_from_param(ParamValue::f64(0.75)), 0.75f);
  EXPECT_EQ(gh::sensitivity_from_param(ParamValue::text("3")), 1.0f);
  EXPECT_EQ(gh::sensitivity_from_param(ParamValue::boolean(true)), 1.0f);
  EXPECT_EQ(gh::sensitivity_from_param(std::nullopt), 1.0f);
}

}  // namespace
