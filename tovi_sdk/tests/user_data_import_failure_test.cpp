// Bundle import failing part-way: a bundle of three gloves whose third glove cannot be
// installed. The first two gloves stay installed, the third keeps (or gets back) its previous
// data, its later components are untouched, the staging directory is gone and the error says
// what failed.
#ifndef _WIN32  // failures injected by interposing the C library (syscall)
#ifndef _WIN32
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/user_data/bundle.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"
#include "tovi_testing/temp_home.hpp"
#include "user_data_fixtures.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/system.hpp"

namespace fs = std::filesystem;
using namespace tovi_sdk;
using namespace tovi_sdk::user_data;
namespace rb = tovi_sdk::records::bundle;
using namespace user_data_test;

// ---- rename fault injection -------------------------------------------------------------------
// A run is published by rename(2); no file placed in the way can make that rename fail once the
// previous run has been moved aside, so the test binary interposes rename() and fails chosen
// calls. Every other call goes straight to the kernel.
namespace {
struct RenameFault {
  std::string fail_to;          // fail renames onto this path...
  std::string from_contains;    // ...whose source name contains this
  int fail_err = EIO;
  int max_failures = 0;         // how many matching calls fail
  int failures = 0;
  std::vector<std::pair<std::string, std::string>> failed;  // (from, to) of the failed calls
};
RenameFault* g_fault = nullptr;

int real_rename(const char* from, const char* to) {
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}
}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  if (RenameFault* f = g_fault; f && f->failures < f->max_failures && f->fail_to == to &&
                                std::strstr(from, f->from_contains.c_str()) != nullptr) {
    ++f->failures;
    f->failed.emplace_back(from, to);
    errno = f->fail_err;
    return -1;
  }
  return real_rename(from, to);
}

// The tactile model is published by one exchange of its staged directory with the model
// directory (renameat2); a failing exchange onto this path is injected the same way.
namespace {
std::string g_fail_exchange_to;
}  // namespace

extern "C" int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned int flags) noexcept {
  if (!g_fail_exchange_to.empty() && g_fail_exchange_to == to) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, olddirfd, from, newdirfd, to, flags));
}

namespace {

struct FaultScope {
  explicit FaultScope(RenameFault& f) { g_fault = &f; }
  ~FaultScope() { g_fault = nullptr; }
};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
std::string os_text(int e) { return tovi_core::platform::IoError::from_errno(e).to_string(); }

// Writes a stored ZIP with the test data script: one line per member, "method mode hexname file".
void make_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& members,
              const fs::path& scratch) {
  fs::create_directories(scratch);
  std::ofstream listing(scratch / "members.txt");
  int n = 0;
  for (const auto& [name, data] : members) {
    std::string hex;
    for (unsigned char c : name) hex += fmt::format("{:02x}", c);
    fs::path f = scratch / ("m" + std::to_string(n++));
    put(f, data);
    listing << "8 100644 " << hex << " " << f.string() << "\n";
  }
  listing.close();
  fs::path script = tovi_testing::source_dir() / "tovi_sdk" / "tests" / "data" / "users" / "make_zip.py";
  ASSERT_EQ(std::system(("python3 " + q(script) + " " + q(out) + " " + q(scratch / "members.txt")).c_str()), 0);
}

const std::vector<std::string> kGloves{"GL1", "GL2", "GL3"};
const std::string kRun = "run_1";

// A bundle of three gloves, each with a model, a sensitivity and one complete run, whose
// contents are tagged "new".
struct ThreeGloveBundle {
  rb::BundleManifest manifest;
  std::vector<std::pair<std::string, std::string>> members;
  std::map<std::string, std::string> weights, npz;
  std::map<std::string, std::vector<std::string>> bags;  // bag bytes by glove, in step order

  explicit ThreeGloveBundle(const std::string& owner) {
    manifest.kind = "tovi_user_data";
    manifest.manifest_version = 3;
    manifest.created_at = "2026-01-01T00:00:00+00:00";
    manifest.owner = {owner, "Importer", false};
    rb::UserMeta um;
    um.hand_models.left = {BundleEntryState::Missing, BundleEntryReason::FileMissing, std::nullopt, std::nullopt};
    um.hand_models.right = {BundleEntryState::Missing, BundleEntryReason::FileMissing, std::nullopt, std::nullopt};
    manifest.user = um;
    double sens = 1.25;
    float fill = 1.0f;
    for (const auto& sn : kGloves) {
      ModelFiles m = model_files(fill);
      fill += 1.0f;
      weights[sn] = m.weights;
      npz[sn] = m.npz;
      std::string cjson = m.json;
      rb::DeviceManifest d;
      d.device_sn = sn;
      d.tactile.shape = {24, 31};
      d.tactile.pixels = 744;
      d.tactile.model = {BundleEntryState::Present, std::nullopt, sha(weights[sn]), sha(npz[sn]), sha(cjson)};
      d.tactile.params.sensitivity = sens;
      sens += 0.25;
      d.tactile.runs.push_back({BundleEntryState::Present, std::nullopt, kRun, std::nullopt});
      std::string t = "devices/" + sn + "/tactile/";
      members.push_back({t + "contact.safetensors", weights[sn]});
      members.push_back({t + "contact.npz", npz[sn]});
      members.push_back({t + "contact.json", cjson});
      for (int k = 1; k <= 4; ++k) {
        std::string b = bag_bytes("new", 2);
        std::string path = "devices/" + sn + "/tactile-runs/" + kRun + "/step" + std::to_string(k) + "_new.bag";
        d.bags.push_back({path, sha(b), 2});
        members.push_back({path, b});
        bags[sn].push_back(b);
      }
      manifest.devices.push_back(d);
    }
  }
  void write(const fs::path& zip, const fs::path& scratch) const {
    auto all = members;
    all.insert(all.begin(), {"manifest.json", rb::write_bundle_manifest(manifest)});
    make_zip(zip, all, scratch);
  }
};

// The third glove's data before the import: an older model, sensitivity 2 and an older run_1
// with three bags of other names.
struct PreviousGlove {
  ModelFiles model = model_files(9.0f);
  std::string weights = model.weights, npz = model.npz, cjson = model.json;
  std::map<std::string, std::string> run;  // file name -> bytes
  PreviousGlove() {
    for (int k = 1; k <= 3; ++k) run["step" + std::to_string(k) + "_old.bag"] = bag_bytes("old", 1);
  }
  void seed(const std::string& id, const std::string& sn) const {
    auto mp = *users::user_tactile_model_paths(id, sn);
    ASSERT_TRUE(tovi_tactile_calibrator::publish_contact_model(
        mp.model_dir, {reinterpret_cast<const std::uint8_t*>(weights.data()), weights.size()},
        {reinterpret_cast<const std::uint8_t*>(npz.data()), npz.size()}, {}));
    ASSERT_EQ(slurp(mp.model_dir / "contact.json"), cjson);
    put(*users::user_param_file_path(id, sn), "[algorithms.tactile_binary]\nsensitivity = 2.0\n");
    for (const auto& [name, bytes] : run) put(*users::user_tactile_calibration_dir(id, sn) / kRun / name, bytes);
  }
};

std::map<std::string, std::string> dir_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out[e.path().filename().string()] = slurp(e.path());
  return out;
}
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
std::optional<double> sensitivity(const std::string& id, const std::string& sn) {
  auto store = params::SdkParamStore::load_for_user(sn, params::kDeviceKindGlove, id);
  if (!store) return std::nullopt;
  return (*store)->get_f64("algorithms.tactile_binary.sensitivity");
}

// A private system temporary directory, so that staging directories left behind can be seen.
struct TempDirEnv {
  tovi_testing::TempDir dir;
  std::optional<std::string> old;
  TempDirEnv() {
    if (const char* o = std::getenv("TMPDIR")) old = o;
    fs::create_directories(dir.path() / "tmp");
    tovi_core::platform::set_env_var("TMPDIR", tovi_core::platform::path_text((dir.path() / "tmp")));
  }
  ~TempDirEnv() {
    if (old) tovi_core::platform::set_env_var("TMPDIR", old->c_str());
    else tovi_core::platform::unset_env_var("TMPDIR");
  }
  // Staging directories in the temporary directory (the test's own scratch and HOME live there too).
  std::vector<std::string> staging() const {
    std::vector<std::string> out;
    for (const auto& n : dir_names(dir.path() / "tmp"))
      if (n.rfind("tovi-user-data-", 0) == 0) out.push_back(n);
    return out;
  }
};

struct Fixture {
  TempDirEnv tmp;
  tovi_testing::TempDir scratch;
  tovi_testing::TempHome home;
  users::UserOps ops;
  std::string id;
  fs::path zip;
  std::optional<ThreeGloveBundle> bundle;
  PreviousGlove prev;

  Fixture() {
    auto u = ops.create_user("Importer", std::nullopt, std::nullopt);
    EXPECT_TRUE(u) << u.error().to_string();
    id = u->user_id;
    bundle.emplace(id);
    zip = scratch.path() / "user_data.zip";
    bundle->write(zip, scratch.path() / "zip");
    prev.seed(id, "GL3");
  }
  fs::path cal(const std::string& sn) const { return *users::user_tactile_calibration_dir(id, sn); }
  users::TactileModelPaths model(const std::string& sn) const { return *users::user_tactile_model_paths(id, sn); }

  // The first two gloves carry everything the bundle holds for them.
  void expect_first_two_installed() const {
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string& sn = kGloves[i];
      SCOPED_TRACE(sn);
      EXPECT_EQ(slurp(model(sn).safetensors), bundle->weights.at(sn));
      EXPECT_EQ(slurp(model(sn).npz), bundle->npz.at(sn));
      std::map<std::string, std::string> want;
      for (int k = 1; k <= 4; ++k) want["step" + std::to_string(k) + "_new.bag"] = bundle->bags.at(sn)[k - 1];
      EXPECT_EQ(dir_files(cal(sn) / kRun), want);
      EXPECT_EQ(dir_names(cal(sn)), std::vector<std::string>{kRun});
      EXPECT_EQ(sensitivity(id, sn), 1.25 + 0.25 * double(i));
    }
  }
};

}  // namespace

// The third glove's model cannot be put in place (its final exchange fails): its previous
// model stays complete and loadable, and its run and sensitivity stay as they were.
TEST(BundleImportFailure, ThirdGloveModelPublishFailureKeepsPreviousModel) {
  Fixture fx;
  const fs::path model_dir = fx.model("GL3").model_dir;
  g_fail_exchange_to = model_dir.string();
  auto r = run_user_data_import(fx.ops, fx.zip.string());
  g_fail_exchange_to.clear();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkErrorKind::Internal);
  EXPECT_EQ(r.error().text.rfind("failed to publish tactile model: model parse: contact_info: rename ", 0), 0u)
      << r.error().to_string();
  EXPECT_NE(r.error().text.find(os_text(EIO)), std::string::npos) << r.error().text;

  fx.expect_first_two_installed();
  EXPECT_EQ(dir_files(model_dir), (std::map<std::string, std::string>{{"contact.json", fx.prev.cjson},
                                                                      {"contact.npz", fx.prev.npz},
                                                                      {"contact.safetensors", fx.prev.weights}}));
  EXPECT_TRUE(tovi_tactile_calibrator::load_contact_model(model_dir).value().has_value());
  EXPECT_EQ(dir_names(model_dir.parent_path()), (std::vector<std::string>{"calibration-data", "model"}));
  EXPECT_EQ(dir_files(fx.cal("GL3") / kRun), fx.prev.run);
  EXPECT_EQ(dir_names(fx.cal("GL3")), std::vector<std::string>{kRun});
  EXPECT_EQ(sensitivity(fx.id, "GL3"), 2.0);
  EXPECT_EQ(fx.tmp.staging(), std::vector<std::string>{});  // the staging directory is gone
}

// The third glove's run cannot be renamed into place after the previous run was moved aside:
// the previous run is restored (or, when that fails too, kept at its backup), the new run's
// partial directory is removed, and the sensitivity that comes after the runs is not written.
TEST(BundleImportFailure, ThirdGloveRunPublishFailureRestoresPreviousRun) {
  struct Case {
    const char* name;
    bool restore_fails;
  };
  for (const Case& c : {Case{"publish fails", false}, Case{"publish and restore fail", true}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fs::path final_dir = fx.cal("GL3") / kRun;
    RenameFault fault;
    fault.fail_to = final_dir.string();
    fault.from_contains = c.restore_fails ? "/." + kRun + "." : "/." + kRun + ".partial.";
    fault.max_failures = c.restore_fails ? 2 : 1;
    fault.fail_err = EIO;
    SdkResult<ImportSummary> r = [&] {
      FaultScope scope(fault);
      return run_user_data_import(fx.ops, fx.zip.string());
    }();
    ASSERT_FALSE(r);
    ASSERT_EQ(fault.failed.size(), c.restore_fails ? 2u : 1u);
    const std::string partial = fault.failed[0].first;
    EXPECT_EQ(fs::path(partial).parent_path(), fx.cal("GL3"));
    EXPECT_EQ(fs::path(partial).filename().string().rfind("." + kRun + ".partial.", 0), 0u) << partial;
    EXPECT_EQ(r.error().kind, SdkErrorKind::Internal);

    fx.expect_first_two_installed();
    // The third glove's model came before its runs and is installed.
    EXPECT_EQ(slurp(fx.model("GL3").safetensors), fx.bundle->weights.at("GL3"));
    EXPECT_EQ(slurp(fx.model("GL3").npz), fx.bundle->npz.at("GL3"));
    // Its sensitivity comes after the runs and keeps the old value.
    EXPECT_EQ(sensitivity(fx.id, "GL3"), 2.0);
    EXPECT_FALSE(fs::exists(partial));

    if (!c.restore_fails) {
      EXPECT_EQ(r.error().text,
                fmt::format("failed to publish {} -> {}: {}", partial, final_dir.string(), os_text(EIO)));
      EXPECT_EQ(dir_files(final_dir), fx.prev.run);
      EXPECT_EQ(dir_names(fx.cal("GL3")), std::vector<std::string>{kRun});
    } else {
      const std::string backup = fault.failed[1].first;
      EXPECT_EQ(fs::path(backup).filename().string().rfind("." + kRun + ".old.", 0), 0u) << backup;
      EXPECT_EQ(r.error().text,
                fmt::format("failed to publish {} -> {}: {}; AND failed to restore the previous directory "
                            "(preserved at {}): {}",
                            partial, final_dir.string(), os_text(EIO), backup, os_text(EIO)));
      EXPECT_FALSE(fs::exists(final_dir));
      EXPECT_EQ(dir_files(backup), fx.prev.run);  // nothing of the old run is lost
      EXPECT_EQ(dir_names(fx.cal("GL3")), std::vector<std::string>{fs::path(backup).filename().string()});
    }
    EXPECT_EQ(fx.tmp.staging(), std::vector<std::string>{});  // the staging directory is gone
  }
}
#endif
