// The calibration arrays of a fixed network over hand-made frames, and the staged
// publication: backups, cancellation and a backup that cannot be made.
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tovi_core/log.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/loader.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"
#include "tovi_tactile_calibrator/train.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tovi_tactile_calibrator;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A network whose mean is `mu[k]` and whose spread is softplus(0) + 0.1 for every input.
ContactNetT<float> fixed_net(const std::vector<float>& mu) {
  ContactNetT<float> n;
  std::copy(mu.begin(), mu.end(), n.params.begin() + static_cast<std::ptrdiff_t>(net_offset(MuB)));
  return n;
}
const float kSigma = std::log(2.0f) + 0.1f;

// T frames with zero states; every taxel reads 1.0 and 1.02 alternately unless changed.
TrainingData frames(std::size_t t) {
  TrainingData d;
  d.states = RowMatrix<float>::Zero(static_cast<Eigen::Index>(t), 40);
  d.pressure.resize(static_cast<Eigen::Index>(t), 744);
  for (Eigen::Index f = 0; f < d.pressure.rows(); ++f) d.pressure.row(f).setConstant(f % 2 ? 1.02f : 1.0f);
  d.mask = RowMatrix<float>::Ones(static_cast<Eigen::Index>(t), 744);
  d.state_mean.assign(40, 0.0);
  d.state_std.assign(40, 1.0);
  return d;
}

const CancelProbe kNever = [] { return false; };
const TrainSink kQuiet = [](TrainEvent) {};

}  // namespace

TEST(CalibrateAndPublish, ArraysOfAFixedNetwork) {
  tovi_testing::TempDir tmp;
  TrainingData d = frames(100);
  std::vector<float> mu(744, 0.0f);
  // 0: NaN in one frame.
  d.pressure(7, 0) = 0.0f;
  d.mask(7, 0) = 0.0f;
  // 1, 2: spans 0.009 and 0.01.
  for (Eigen::Index f = 0; f < 100; ++f) {
    d.pressure(f, 1) = f % 2 ? 0.009f : 0.0f;
    d.pressure(f, 2) = f % 2 ? 0.01f : 0.0f;
  }
  // 3: every reading below the mean: all z 0.
  mu[3] = 5.0f;
  // 4: z = y / sigma over a shuffled 0..99.
  for (Eigen::Index f = 0; f < 100; ++f) d.pressure(f, 4) = static_cast<float>((f * 37) % 100);
  // 5, 6: a single -0.0 / -0.5 among readings of 1.0 and 1.02 (mean 0).
  d.pressure(0, 5) = -0.0f;
  d.pressure(0, 6) = -0.5f;
  // 7: mean 5 counts as 2; 8: mean -9 with readings 9 and 9.02: differences clamp to 2.
  mu[7] = 5.0f;
  mu[8] = -9.0f;
  for (Eigen::Index f = 0; f < 100; ++f) d.pressure(f, 8) = f % 2 ? 9.02f : 9.0f;
  // 9: readings that are NaN although the mask says 1: the scores are NaN.
  for (Eigen::Index f = 0; f < 100; ++f) d.pressure(f, 9) = kNaN;

  std::vector<std::string> logs;
  TrainSink sink = [&](TrainEvent e) {
    if (auto* l = std::get_if<TrainLog>(&e)) logs.push_back(l->message);
  };
  auto r = calibrate_and_publish(fixed_net(mu), d, tmp.path(), std::string("SN-9"), 3, 0.25f, sink, kNever);
  ASSERT_TRUE(r) << r.error().to_string();
  auto a = open_contact_arrays(tmp.path());
  ASSERT_TRUE(a && *a) << (a ? "none" : a.error().to_string());
  const ContactArrays& arr = **a;

  struct Case {
    const char* name;
    std::size_t k;
    std::uint8_t valid;
    float bias;
    float threshold;
  };
  const float base_bias = 0.5f * (1.0f + 1.02f);                         // mean 0: readings as they are
  const float base_thr = std::max(1.02f / kSigma, 1.5f) + 0.5f;  // the 99th and 100th values are 1.02
  const float q4 = (98.0f * (1.0f - 0.01f) + 99.0f * 0.01f) / kSigma;
  const Case cases[] = {
      {"NaN in one frame", 0, 0, 0.0f, -1},
      {"span 0.009", 1, 0, 0.0f, -1},
      {"span 0.01", 2, 1, 0.005f, -1},
      {"all z 0", 3, 1, 1.01f - 2.0f, 2.0f},
      {"interpolated quantile", 4, 1, 1.97f, q4 + 0.5f},
      {"-0.0 counts", 5, 1, (0.0f + 49 * 1.0f + 50 * 1.02f) / 100, -1},
      {"-0.5 does not", 6, 1, (49 * 1.0f + 50 * 1.02f) / 99, -1},
      {"mean clamped to 2", 7, 1, 1.01f - 2.0f, 2.0f},
      {"difference clamped to 2", 8, 1, 2.0f, -1},
      {"NaN scores", 9, 1, 0.0f, 2.0f},
      {"plain", 10, 1, base_bias, base_thr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arr.valid_mask[c.k], c.valid) << c.name;
    EXPECT_NEAR(arr.bias_offset[c.k], c.bias, 1e-5) << c.name;
    // Relative 1e-5: far below the 0.01 / sigma between neighbouring ranks of taxel 4.
    if (c.threshold >= 0) {
      EXPECT_NEAR(arr.z_threshold[c.k], c.threshold, 1e-5 * c.threshold) << c.name;
    }
    EXPECT_GE(arr.z_threshold[c.k], 2.0f) << c.name;
  }
  EXPECT_EQ(arr.thr_scale_user, 1.0f);
  EXPECT_EQ(arr.state_std, d.state_std);
  EXPECT_EQ(r->alive_taxels, 744u - 2u);
  EXPECT_EQ(r->epochs, 3u);
  EXPECT_EQ(logs.back(), "saved (alive 742/744 taxels, dead 0.3%, epochs 3, best_val 0.2500)");
  EXPECT_EQ(logs.front(), "computing z_threshold");
  // The published manifest records the serial; no staging or temporary file is left.
  auto info = read_contact_info(tmp.path());
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->provenance.device_sn, std::optional<std::string>("SN-9"));
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    const auto n = e.path().filename().string();
    EXPECT_TRUE(n == "contact.npz" || n == "contact.safetensors" || n == "contact.json") << n;
  }
}

TEST(CalibrateAndPublish, BackupsKeepThePreviousModel) {
  tovi_testing::TempDir tmp;
  const fs::path dir = tmp.path() / "model";
  const auto old = blank_contact_model_files(0.25f);
  ASSERT_TRUE(publish_contact_model(dir, old.safetensors, old.npz, {}));
  const auto old_json = slurp(dir / "contact.json");
  // Earlier backups of every second this run can take: each new copy gets the counter 1.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto s = now - 1; s <= now + 30; ++s) {
    std::ofstream(dir / fmt::format("contact.npz.bak.{}", s)) << "earlier";
  }
  TrainingData d = frames(100);
  auto r = calibrate_and_publish(fixed_net(std::vector<float>(744, 0.0f)), d, dir, {}, 1, 0.5f, kQuiet, kNever);
  ASSERT_TRUE(r) << r.error().to_string();
  int npz_backups = 0, st_backups = 0, json_backups = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto n = e.path().filename().string();
    if (n.starts_with("contact.npz.bak.") && n.ends_with(".1")) {
      EXPECT_EQ(slurp(e.path()), old.npz);
      ++npz_backups;
    } else if (n.starts_with("contact.safetensors.bak.")) {
      EXPECT_EQ(std::count(n.begin(), n.end(), '.'), 3) << n;  // no counter: the name was free
      EXPECT_EQ(slurp(e.path()), old.safetensors);
      ++st_backups;
    } else if (n.starts_with("contact.json.bak.")) {
      EXPECT_EQ(slurp(e.path()), old_json);
      ++json_backups;
    }
  }
  EXPECT_EQ(npz_backups, 1);
  EXPECT_EQ(st_backups, 1);
  EXPECT_EQ(json_backups, 1);
  auto model = open_contact_model(dir);
  ASSERT_TRUE(model && *model) << (model ? "none" : model.error().to_string());
  EXPECT_NE(slurp(dir / "contact.npz"), old.npz);
  // The check sees the same model through a path relative to the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto report = installed_model_check("model");
  fs::current_path(cwd);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->loaded);
  EXPECT_EQ(report->alive_taxels, r->alive_taxels);
}

TEST(CalibrateAndPublish, CancelAtTheLastCheckKeepsTheOldModel) {
  tovi_testing::TempDir tmp;
  const auto old = blank_contact_model_files(0.75f);
  ASSERT_TRUE(publish_contact_model(tmp.path(), old.safetensors, old.npz, {}));
  int calls = 0;
  CancelProbe cancel = [&] { return ++calls >= 1; };
  auto r = calibrate_and_publish(fixed_net(std::vector<float>(744, 0.0f)), frames(100), tmp.path(), {}, 1, 0.5f, kQuiet,
                                 cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(tmp.path() / "contact.npz.staging"));
  EXPECT_FALSE(fs::exists(tmp.path() / "contact.safetensors.staging"));
  EXPECT_EQ(slurp(tmp.path() / "contact.npz"), old.npz);
  auto model = open_contact_model(tmp.path());
  ASSERT_TRUE(model && *model);
}

// A backup rename that fails is a warning: the run goes on, publishes its model and removes its
// staging files. The failure: contact.json is a mount point (a bind mount in the mount namespace
// of a copy of this test program), which cannot be renamed.
#ifndef _WIN32  // POSIX only
constexpr const char* kBoundChildEnv = "TOVI_CALIBRATE_TEST_BOUND_CHILD";  // the test's directory

// In the copy: <tmp>/other bound over <tmp>/model/contact.json, then the run; "OK" or what went
// wrong. <tmp>/old.npz holds the published arrays (an NPZ carries the time it was made).
std::string run_with_a_bound_manifest(const fs::path& tmp) {
  const fs::path dir = tmp / "model";
  const auto old_npz = slurp(tmp / "old.npz");
  if (::mount((tmp / "other").c_str(), (dir / "contact.json").c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("SKIP no bind mount here: ") + std::strerror(errno);
  struct Sink final : tovi_core::log::Sink {
    bool enabled(const tovi_core::log::Metadata&) const override { return true; }
    void log(const tovi_core::log::Record& r) override {
      if (r.level == tovi_core::log::LogLevel::Warn) warnings.push_back(std::string(r.message));
    }
    std::vector<std::string> warnings;
  };
  auto sink = std::make_shared<Sink>();
  {
    tovi_core::log::ScopedSink scope(sink, tovi_core::log::LogLevel::Debug);
    auto r = calibrate_and_publish(fixed_net(std::vector<float>(744, 0.0f)), frames(100), dir, {}, 1, 0.5f, kQuiet,
                                   kNever);
    if (!r) return "run failed: " + r.error().to_string();
  }
  bool warned = false;
  for (const auto& w : sink->warnings)
    warned |= w.starts_with("tactile train: backup " + (dir / "contact.json").string() + " -> ") &&
              w.ends_with(" failed: Device or resource busy (os error 16)");
  if (!warned) return "no backup warning";
  int npz_backups = 0, json_backups = 0, staging = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto n = e.path().filename().string();
    npz_backups += n.starts_with("contact.npz.bak.") && slurp(e.path()) == old_npz;
    json_backups += n.starts_with("contact.json.bak.");
    staging += n.ends_with(".staging");
  }
  if (npz_backups != 1 || json_backups != 0 || staging != 0)
    return fmt::format("backups {} and {}, {} staging files", npz_backups, json_backups, staging);
  auto model = open_contact_model(dir);
  if (!model || !*model) return "the new model does not load";
  if (slurp(dir / "contact.npz") == old_npz) return "the old model is still in place";
  return "OK";
}

TEST(CalibrateAndPublish, ABackupThatCannotBeMadeIsAWarningAndTheRunGoesOn) {
  if (const char* tmp = std::getenv(kBoundChildEnv)) {  // the copy, in its own mount namespace
    std::ofstream(fs::path(tmp) / "result") << run_with_a_bound_manifest(tmp);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  tovi_testing::TempDir tmp;
  const fs::path dir = tmp.path() / "model";
  const auto old = blank_contact_model_files(0.5f);
  ASSERT_TRUE(publish_contact_model(dir, old.safetensors, old.npz, {}));
  std::ofstream(tmp.path() / "old.npz", std::ios::binary).write(reinterpret_cast<const char*>(old.npz.data()),
                                                               static_cast<std::streamsize>(old.npz.size()));
  std::ofstream(tmp.path() / "other") << "bound";
  // The exit status of `command` in a mount namespace of its own (unshare -m, private); its output
  // in `out`.
  const auto in_mount_namespace = [&](std::vector<std::string> command, std::string& out) {
    command.insert(command.begin(), {"/bin/sh", "-c", "exec unshare -m \"$@\"", "sh"});
    tovi_testing::ChildProcess p(std::move(command), {{kBoundChildEnv, tmp.path().string()}}, true);
    out = p.read_all();
    return p.wait();
  };
  std::string out;
  if (in_mount_namespace({"true"}, out) != 0) GTEST_SKIP() << "no mount namespace here: " << out;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const int status = in_mount_namespace({tovi_testing::self_exe(), filter}, out);
  std::ifstream result(tmp.path() / "result");
  const std::string got{std::istreambuf_iterator<char>(result), {}};
  ASSERT_NE(got, "") << "the copy ended without a word (status " << status << "):\n" << out;
  if (got.rfind("SKIP", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "OK") << out;
  EXPECT_EQ(status, 0) << out;
}
#endif

TEST(CalibrateAndPublish, NonFiniteWeightsAreNotPublished) {
  tovi_testing::TempDir tmp;
  ContactNetT<float> net = fixed_net(std::vector<float>(744, 0.0f));
  net.params[net_offset(Fc2W) + 17] = kNaN;
  auto r = calibrate_and_publish(net, frames(100), tmp.path() / "m", {}, 1, 0.5f, kQuiet, kNever);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "training diverged: non-finite fc2.weight");
  auto nan_loss = calibrate_and_publish(fixed_net(std::vector<float>(744, 0.0f)), frames(100), tmp.path() / "m", {}, 1, kNaN,
                                        kQuiet, kNever);
  ASSERT_FALSE(nan_loss);
  EXPECT_EQ(nan_loss.error().to_string(), "training diverged: no finite validation loss");
  EXPECT_FALSE(fs::exists(tmp.path() / "m"));
}
