// User-data bundles: export, import round trip, outside readers and writers, preview, and
// hostile archives.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/user_data/bundle.hpp"
#include "tovi_tactile_calibrator/bag.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/npz.hpp"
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

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The bundles of some tests are made or checked by the build machine's tools (Python, zip,
// unzip, diff), which a Windows program does not reach.
#ifdef _WIN32
#define SKIP_WITHOUT_HOST_TOOLS() GTEST_SKIP() << "made or checked by the build machine's tools, which a Windows program does not reach"
#else
#define SKIP_WITHOUT_HOST_TOOLS() (void)0
#endif
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
fs::path script() {
  return tovi_testing::source_dir() / "tovi_sdk" / "tests" / "data" / "users" / "make_zip.py";
}


// A user's storage with both hand models and one glove carrying a model, a sensitivity and
// one complete run.
void seed_user(const std::string& id, const std::string& sn = "GL1") {
  fs::path base = *users::user_base_dir(id);
  put(base / "models" / "left_hand.urdf", "<robot name=\"left\"/>");
  put(base / "models" / "right_hand.urdf", "<robot name=\"right\"/>");
  auto mp = *users::user_tactile_model_paths(id, sn);
  auto model = tovi_tactile_calibrator::blank_contact_model_files(0.25f);
  auto published = tovi_tactile_calibrator::publish_contact_model(mp.model_dir, model.safetensors, model.npz, {});
  ASSERT_TRUE(published) << published.error().to_string();
  put(*users::user_param_file_path(id, sn), "[algorithms.tactile_binary]\nsensitivity = 2\n");
  fs::path run = *users::user_tactile_calibration_dir(id, sn) / "run_b";
  for (int k = 1; k <= 4; ++k) put(run / ("step" + std::to_string(k) + "_x.bag"), bag_bytes("x", 3 + k));
}

struct Member {
  int method = 8;
  unsigned mode = 0100644;
  std::string name;
  std::string data;
  std::uint64_t zeros = 0;  // instead of data
};

void make_zip(const fs::path& out, const std::vector<Member>& members, const fs::path& scratch) {
  fs::create_directories(scratch);
  std::ofstream listing(scratch / "members.txt");
  int n = 0;
  for (const auto& m : members) {
    std::string hex;
    for (unsigned char c : m.name) hex += fmt::format("{:02x}", c);
    std::string src;
    if (m.zeros) {
      src = "zeros:" + std::to_string(m.zeros);
    } else {
      fs::path f = scratch / ("m" + std::to_string(n++));
      put(f, m.data);
      src = f.string();
    }
    listing << m.method << " " << fmt::format("{:o}", m.mode) << " " << hex << " " << src << "\n";
  }
  listing.close();
  ASSERT_EQ(sh("python3 " + q(script()) + " " + q(out) + " " + q(scratch / "members.txt")), 0);
}

// A valid version 3 bundle of one glove (model + one run) and a left hand model.
struct ValidBundle {
  rb::BundleManifest manifest;
  std::vector<Member> members;  // without manifest.json
  std::string left = "<robot name=\"l\"/>";
  ModelFiles model = model_files(0.5f);
  std::string weights = model.weights, npz = model.npz, cjson = model.json;
  std::vector<std::string> bags;

  ValidBundle() {
    manifest.kind = "tovi_user_data";
    manifest.manifest_version = 3;
    manifest.created_at = "2026-01-01T00:00:00+00:00";
    manifest.owner = {"u_00112233445566778899aabbccddeeff", "Importer", false};
    rb::UserMeta um;
    um.hand_models.left = {BundleEntryState::Present, std::nullopt, "user/hand-models/left_hand.urdf", sha(left)};
    um.hand_models.right = {BundleEntryState::Missing, BundleEntryReason::FileMissing, std::nullopt, std::nullopt};
    manifest.user = um;
    rb::DeviceManifest d;
    d.device_sn = "GL1";
    d.tactile.shape = {24, 31};
    d.tactile.pixels = 744;
    d.tactile.model = {BundleEntryState::Present, std::nullopt, sha(weights), sha(npz), sha(cjson)};
    d.tactile.params.sensitivity = 1.75;
    d.tactile.runs.push_back({BundleEntryState::Present, std::nullopt, "run_1", std::string("u_src")});
    members.push_back({8, 0100644, "user/hand-models/left_hand.urdf", left});
    members.push_back({8, 0100644, "devices/GL1/tactile/contact.safetensors", weights});
    members.push_back({8, 0100644, "devices/GL1/tactile/contact.npz", npz});
    members.push_back({8, 0100644, "devices/GL1/tactile/contact.json", cjson});
    for (int k = 1; k <= 4; ++k) {
      std::string b = bag_bytes("y", 2);
      std::string path = "devices/GL1/tactile-runs/run_1/step" + std::to_string(k) + "_y.bag";
      d.bags.push_back({path, sha(b), 2});
      members.push_back({8, 0100644, path, b});
      bags.push_back(b);
    }
    manifest.devices.push_back(d);
  }
  std::vector<Member> all() const {
    std::vector<Member> out{{8, 0100644, "manifest.json", rb::write_bundle_manifest(manifest)}};
    out.insert(out.end(), members.begin(), members.end());
    return out;
  }
};

// Points the system temporary directory at a private one, so that staging directories and
// anything that might escape them can be seen.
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
  std::size_t entries() const {
    std::size_t n = 0;
    // Staging directories left behind, and anything named "evil" that escaped one.
    for (auto& e : fs::recursive_directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      n += name.rfind("tovi-user-data-", 0) == 0 || name.find("evil") != std::string::npos;
    }
    return n;
  }
};

const BundleComponentReport* find_item(const std::vector<BundleComponentReport>& items, std::string_view c,
                                       BundleEntryState st) {
  for (const auto& i : items)
    if (i.component == c && i.state == st) return &i;
  return nullptr;
}

}  // namespace

TEST(BundleRules, PathsRunsAndBagContract) {
  EXPECT_TRUE(check_safe_path_segment("run_1"));
  for (const char* bad : {"", ".", "..", "C:", "a/b", "a\\b", "a\x01", "a\xc2\x85"}) {
    auto r = check_safe_path_segment(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, std::string("unsafe path segment: ") + bad);
  }
  EXPECT_EQ(*safe_member_path("./devices/a"), (std::vector<std::string>{"devices", "a"}));
  EXPECT_TRUE(safe_member_path("./")->empty());
  for (const char* bad : {"../x", "/x", "C:x", "a\\..\\..\\x", "\\\\srv\\share\\x", "a/../b"}) {
    auto r = safe_member_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, std::string("unsafe zip entry: ") + bad);
  }
  std::vector<std::string> steps = {"step1_a.bag", "step2_a.bag", "step3_a.bag", "step4_a.bag"};
  EXPECT_TRUE(is_complete_run("run_x", steps));
  EXPECT_FALSE(is_complete_run("run_x.partial", steps));
  EXPECT_FALSE(is_complete_run("other", steps));
  EXPECT_FALSE(is_complete_run("run_x", {"step1_a.bag", "step2_a.bag", "step4_a.bag"}));

  auto u8 = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(*check_bag_contract(u8(bag_bytes("a", 2))), 2u);
  EXPECT_EQ(*check_bag_contract(u8(bag_bytes("a", 0))), 0u);
  EXPECT_EQ(check_bag_contract(u8(bag_bytes("a", 2, 768))).error(), "bag pressure len 1536 != frames*744 = 1488");
  CalibrationBag b;
  b.schema = "Ravovuvi_zi";
  auto v = encode_calibration_bag(b);
  EXPECT_EQ(check_bag_contract(v).error(), "bag schema Ravovuvi_zi != ravovuvi_zi");
  b.schema = "ravovuvi_zi";
  b.rows = 31;
  b.cols = 24;
  v = encode_calibration_bag(b);
  EXPECT_EQ(check_bag_contract(v).error(), "bag tactile dims 31x24 != expected 24x31");
  b = CalibrationBag{};
  b.frames = 1;
  v = encode_calibration_bag(b);
  EXPECT_EQ(check_bag_contract(v).error(), "bag t len 0 != frames 1");
  std::string full = bag_bytes("a", 2);
  auto trunc = check_bag_contract(u8(full.substr(0, full.size() - 3)));
  EXPECT_EQ(trunc.error().rfind("bag decode failed: ", 0), 0u);
  // A hostile series length is refused without allocating it.
  std::vector<std::uint8_t> huge = encode_calibration_bag(CalibrationBag{});
  huge.resize(huge.size() - 3);
  for (int i = 0; i < 9; ++i) huge.push_back(0xFF);
  huge.push_back(0x01);
  EXPECT_FALSE(check_bag_contract(huge));
}

// The bag summary steps over the series instead of decoding them; on every cut and every
// corrupted header byte it must fail (with the same error) or pass exactly as the bag's own
// decoder does, and agree with it on what it reads.
TEST(BundleRules, BagSummaryAgreesWithTheBagDecoder) {
  CalibrationBag b;
  b.pose = "p\xc3\xa9";
  b.recorded_at = "2026-01-01T00:00:00Z";
  b.frames = 2;
  b.t = {0.0, 0.5};
  b.qpos.assign(40, 0.25);
  b.pressure.assign(2 * 744, 1.5f);
  const std::vector<std::uint8_t> full = encode_calibration_bag(b);
  auto agree = [](std::span<const std::uint8_t> bytes, const std::string& what) {
    auto sum = decode_bag_summary(bytes);
    auto bag = tovi_tactile_calibrator::decode_bag(bytes);
    ASSERT_EQ(bool(sum), bool(bag)) << what;
    // Read piecewise, as a bag file is, with the fewest bytes asked for each time.
    const BagFetch exact = [&](std::uint64_t off, std::size_t n, std::vector<std::uint8_t>& out) {
      if (off > bytes.size() || n > bytes.size() - off) return false;
      out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(off), bytes.begin() + static_cast<std::ptrdiff_t>(off + n));
      return true;
    };
    auto whole = check_bag_contract(bytes);
    auto piecewise = check_bag_contract(bytes.size(), exact);
    ASSERT_EQ(bool(whole), bool(piecewise)) << what;
    EXPECT_EQ(whole ? std::to_string(*whole) : whole.error(), piecewise ? std::to_string(*piecewise) : piecewise.error())
        << what;
    if (!bag) {
      EXPECT_EQ(sum.error(), tovi_core::codec::to_string(bag.error())) << what;
      return;
    }
    EXPECT_EQ(sum->schema, bag->schema) << what;
    EXPECT_EQ(sum->frames, bag->frames) << what;
    EXPECT_EQ(sum->rows, bag->rows) << what;
    EXPECT_EQ(sum->cols, bag->cols) << what;
    EXPECT_EQ(sum->t_len, bag->t.size()) << what;
    EXPECT_EQ(sum->qpos_len, bag->qpos.size()) << what;
    EXPECT_EQ(sum->pressure_len, bag->pressure.size()) << what;
  };
  for (std::size_t n = 0; n <= full.size(); n += (n < 200 || n + 16 > full.size()) ? 1 : 97) {
    agree(std::span(full.data(), n), fmt::format("cut at {}", n));
  }
  // Header bytes: texts' lengths and contents, the three counts, the series' lengths.
  for (std::size_t i = 0; i < 48 && i < full.size(); ++i) {
    for (std::uint8_t x : {0x00, 0x01, 0x03, 0x04, 0x0F, 0x10, 0x7F, 0x80, 0xC3, 0xFF}) {
      std::vector<std::uint8_t> v = full;
      v[i] = x;
      agree(v, fmt::format("byte {} = {:#x}", i, x));
    }
  }
  // Trailing bytes are ignored by both.
  std::vector<std::uint8_t> tail = full;
  tail.push_back(0xFF);
  agree(tail, "trailing byte");
}

TEST(BundleRules, MessageNamesAreCutAtACharacterBoundary) {
  struct Case {
    std::string name, want;
  };
  const std::string a256(kMaxNameInMessage, 'a');
  const Case cases[] = {
      {"short", "short"},
      {a256, a256},
      {a256 + "b", a256 + "…"},
      // "é" is two bytes: after one ASCII byte the 256th byte would split one.
      {"x" + [] { std::string e; for (int i = 0; i < 200; ++i) e += "é"; return e; }(),
       "x" + [] { std::string e; for (int i = 0; i < 127; ++i) e += "é"; return e; }() + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_name(c.name), c.want) << c.name.size();
}

TEST(BundleExport, RoundTripUnderAFreshHome) {
  SKIP_WITHOUT_HOST_TOOLS();
  TempDirEnv tmpenv;
  tovi_testing::TempDir keep;
  fs::path zip = keep.path() / "out" / "user_data.zip";
  fs::path a_base;
  std::string id;
  {
    tovi_testing::TempHome home;
    users::UserOps ops;
    auto u = *ops.create_user("Alice", {}, {});
    id = u.user_id;
    seed_user(id);
    a_base = keep.path() / "a";
    auto sum = run_user_data_export(ops, id, zip.string());
    ASSERT_TRUE(sum) << sum.error().to_string();
    EXPECT_EQ(sum->device_sns, (std::vector<std::string>{"GL1"}));
    EXPECT_TRUE(find_item(sum->items, "hand_model.left", BundleEntryState::Present));
    EXPECT_TRUE(find_item(sum->items, "tactile.model", BundleEntryState::Present));
    EXPECT_TRUE(find_item(sum->items, "tactile.params", BundleEntryState::Present));
    EXPECT_TRUE(find_item(sum->items, "tactile.run", BundleEntryState::Present));
    fs::copy(*users::user_base_dir(id), a_base, fs::copy_options::recursive);
    // Exporting twice leaves one file and no .old or .tmp files.
    ASSERT_TRUE(run_user_data_export(ops, id, zip.string()));
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(zip.parent_path())) n += e.exists() ? 1 : 0;
    EXPECT_EQ(n, 1u);
  }
  // Outside readers: Info-ZIP's test, and Python's zipfile for the digests.
  EXPECT_EQ(sh("unzip -tq " + q(zip) + " >/dev/null"), 0);
  std::string py =
      "import hashlib,json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1]); m=json.loads(z.read('manifest.json'))\n"
      "h=lambda n: hashlib.sha256(z.read(n)).hexdigest()\n"
      "names=z.namelist(); assert names[0]=='manifest.json', names\n"
      "assert all(i.date_time==(1980,1,1,0,0,0) and i.compress_type==8 for i in z.infolist())\n"
      "hm=m['user']['handModels']; assert h(hm['left']['path'])==hm['left']['sha256']\n"
      "d=m['devices'][0]; t='devices/GL1/tactile/'\n"
      "assert h(t+'contact.npz')==d['tactile']['model']['npzSha256']\n"
      "assert h(t+'contact.safetensors')==d['tactile']['model']['safetensorsSha256']\n"
      "assert all(h(b['path'])==b['sha256'] for b in d['bags']) and len(d['bags'])==4\n"
      "assert d['tactile']['params']['sensitivity']==2.0\n";
  put(keep.path() / "check.py", py);
  EXPECT_EQ(sh("python3 " + q(keep.path() / "check.py") + " " + q(zip)), 0);

  tovi_testing::TempHome home2;
  users::UserOps ops2;
  auto pre = preview_user_data_archive(zip.string());
  ASSERT_TRUE(pre) << pre.error().to_string();
  EXPECT_EQ(pre->owner_user_id, id);
  EXPECT_FALSE(fs::exists(users::registry_path()));  // preview changes nothing
  auto imp = run_user_data_import(ops2, zip.string());
  ASSERT_TRUE(imp) << imp.error().to_string();
  EXPECT_EQ(imp->user_id, id);
  EXPECT_EQ(imp->display_name, "Alice");
  fs::path b_base = *users::user_base_dir(id);
  EXPECT_EQ(sh("diff -r " + q(a_base / "models") + " " + q(b_base / "models")), 0);
  // The whole tactile tree: the model (contact.json included), the calibration runs.
  EXPECT_EQ(sh("diff -r " + q(a_base / "tactile") + " " + q(b_base / "tactile")), 0);
  EXPECT_TRUE(tovi_tactile_calibrator::load_contact_model(b_base / "tactile/GL1/model").value().has_value());
  auto store = *params::SdkParamStore::load_for_user("GL1", params::kDeviceKindGlove, id);
  EXPECT_EQ(store->get_f64("algorithms.tactile_binary.sensitivity"), 2.0);
  // Importing again replaces the run and leaves no .old or .partial directories behind.
  ASSERT_TRUE(run_user_data_import(ops2, zip.string()));
  for (auto& e : fs::directory_iterator(b_base / "tactile/GL1/calibration-data")) {
    EXPECT_EQ(e.path().filename().string().rfind("run_", 0), 0u) << e.path();
  }
  EXPECT_EQ(tmpenv.entries(), 0u);  // every staging directory is gone
}

// The fuzzer's seed corpus is bundles of our own export, so that it starts past the ZIP
// container. TOVI_WRITE_FUZZ_SEEDS=1 rewrites fuzz/seeds/user_data_bundle; every run checks that
// the committed seeds still import and stay small.
TEST(BundleExport, FuzzSeedsAreOurOwnBundles) {
  TempDirEnv tmpenv;
  const fs::path seeds = tovi_testing::source_dir() / "fuzz" / "seeds" / "user_data_bundle";
  if (std::getenv("TOVI_WRITE_FUZZ_SEEDS")) {
    tovi_testing::TempHome home;
    users::UserOps ops;
    fs::create_directories(seeds);
    // A whole user (both hands, a model, sensitivity and a run), and one glove's sensitivity.
    auto full = *ops.create_user("Seed Full", {}, {});
    seed_user(full.user_id);
    ASSERT_TRUE(run_user_data_export(ops, full.user_id, (seeds / "full.zip").string()));
    auto params = *ops.create_user("Seed Params", {}, {});
    put(*users::user_param_file_path(params.user_id, "GL2"), "[algorithms.tactile_binary]\nsensitivity = 1.5\n");
    put(*users::user_base_dir(params.user_id) / "models" / "right_hand.urdf", "<robot name=\"right\"/>");
    ASSERT_TRUE(run_user_data_export(ops, params.user_id, (seeds / "params.zip").string()));
  }
  ASSERT_TRUE(fs::is_directory(seeds));
  std::uintmax_t total = 0;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(seeds)) {
    SCOPED_TRACE(e.path().string());
    total += e.file_size();
    ++n;
    auto p = preview_user_data_archive(e.path().string());
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_FALSE(p->device_sns.empty());
  }
  EXPECT_GE(n, 2u);
  EXPECT_LT(total, 64u * 1024);
  EXPECT_EQ(tmpenv.entries(), 0u);
}

TEST(BundleExport, PathRulesAndEmptyUsers) {
  TempDirEnv tmpenv;
  tovi_testing::TempHome home;
  users::UserOps ops;
  auto u = *ops.create_user("Bob", {}, {});
  EXPECT_EQ(run_user_data_export(ops, u.user_id, (home.path() / "x.zip").string()).error().text,
            "no calibration data found for user Bob");
  seed_user(u.user_id);
  for (const char* p : {"x.ZIP", "x.zip.bak", "x"}) {
    EXPECT_EQ(run_user_data_export(ops, u.user_id, (home.path() / p).string()).error().text,
              "export path must end in .zip")
        << p;
  }
  fs::create_directories(home.path() / "dir.zip");
  EXPECT_EQ(run_user_data_export(ops, u.user_id, (home.path() / "dir.zip").string()).error().text,
            fmt::format("failed to replace {}: export path exists and is not a file", (home.path() / "dir.zip").string()));
  EXPECT_TRUE(fs::is_directory(home.path() / "dir.zip"));
  EXPECT_EQ(run_user_data_export(ops, "u_missing", (home.path() / "y.zip").string()).error().text,
            "SDK user 'u_missing' not found");
  // Two complete runs: only the newest goes; a broken bag there skips the glove's run.
  fs::path cal = *users::user_tactile_calibration_dir(u.user_id, "GL1");
  fs::copy(cal / "run_b", cal / "run_a");
  fs::create_directories(cal / "run_c.partial");
  put(cal / "run_b" / "step3_x.bag", bag_bytes("x", 2, 768));
  auto s = run_user_data_export(ops, u.user_id, (home.path() / "z.zip").string());
  ASSERT_TRUE(s) << s.error().to_string();
  auto* skipped = find_item(s->items, "tactile.run", BundleEntryState::Skipped);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->reason, BundleEntryReason::InvalidBagContract);
  EXPECT_EQ(skipped->detail, (cal / "run_b").string());
  EXPECT_TRUE(find_item(s->items, "tactile.run", BundleEntryState::Missing));
}

TEST(BundleImport, OutsideCompressionsReadBackByteExact) {
  SKIP_WITHOUT_HOST_TOOLS();
  TempDirEnv tmpenv;
  tovi_testing::TempHome home;
  tovi_testing::TempDir scratch;
  ValidBundle vb;
  auto members = vb.all();
  // Bags as bzip2 and zstd members; the hand model through Info-ZIP's own bzip2 below.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].name.find(".bag") != std::string::npos) members[i].method = (i % 2) ? 12 : 93;
  }
  fs::path zip = scratch.path() / "b.zip";
  make_zip(zip, members, scratch.path() / "s");
  users::UserOps ops;
  auto imp = run_user_data_import(ops, zip.string());
  ASSERT_TRUE(imp) << imp.error().to_string();
  fs::path run = *users::user_tactile_calibration_dir(vb.manifest.owner.sdk_user_id, "GL1") / "run_1";
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(slurp(run / ("step" + std::to_string(k) + "_y.bag")), vb.bags[std::size_t(k - 1)]) << k;
  }
  EXPECT_EQ(slurp(*users::user_hand_model_path(vb.manifest.owner.sdk_user_id, users::HandSide::Left)), vb.left);
  auto* right = find_item(imp->items, "hand_model.right", BundleEntryState::Missing);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->reason, BundleEntryReason::FileMissing);
  auto store = *params::SdkParamStore::load_for_user("GL1", params::kDeviceKindGlove, vb.manifest.owner.sdk_user_id);
  EXPECT_EQ(store->get_f64("algorithms.tactile_binary.sensitivity"), 1.75);

  // Info-ZIP zip with bzip2 members.
  fs::path tree = scratch.path() / "tree";
  for (const auto& m : vb.all()) put(tree / m.name, m.data);
  fs::path zip2 = scratch.path() / "c.zip";
  ASSERT_EQ(sh("cd " + q(tree) + " && zip -qr -Z bzip2 " + q(zip2) + " manifest.json user devices"), 0);
  auto imp2 = run_user_data_import(ops, zip2.string());
  ASSERT_TRUE(imp2) << imp2.error().to_string();
  EXPECT_EQ(tmpenv.entries(), 0u);
}

TEST(BundleImport, DefaultUserTargetSkipsHandModels) {
  SKIP_WITHOUT_HOST_TOOLS();
  TempDirEnv tmpenv;
  tovi_testing::TempHome home;
  tovi_testing::TempDir scratch;
  ValidBundle vb;
  vb.manifest.owner = {"", "Default", true};
  fs::path zip = scratch.path() / "d.zip";
  make_zip(zip, vb.all(), scratch.path() / "s");
  users::UserOps ops;
  auto imp = run_user_data_import(ops, zip.string());
  ASSERT_TRUE(imp) << imp.error().to_string();
  auto* left = find_item(imp->items, "hand_model.left", BundleEntryState::Skipped);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->reason, BundleEntryReason::DefaultUserIkDisabled);
  EXPECT_FALSE(fs::exists(*users::user_hand_model_path("", users::HandSide::Left)));
  EXPECT_TRUE(fs::exists(*users::user_tactile_calibration_dir("", "GL1") / "run_1"));
}

TEST(BundleImport, HostileBundlesAreRefused) {
  SKIP_WITHOUT_HOST_TOOLS();
  TempDirEnv tmpenv;
  tovi_testing::TempHome home;
  tovi_testing::TempDir scratch;
  ValidBundle base;
  struct Case {
    std::string what;
    std::function<std::vector<Member>()> members;
    std::string text;  // expected prefix of the error text
    SdkErrorKind kind = SdkErrorKind::InvalidData;
  };
  auto with_extra = [&](Member m) {
    return [&base, m] {
      auto v = base.all();
      v.push_back(m);
      return v;
    };
  };
  auto with_manifest = [&](std::function<std::string(std::string)> edit) {
    return [&base, edit] {
      auto v = base.all();
      v[0].data = edit(v[0].data);
      return v;
    };
  };
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // A 65,000-byte name is quoted only up to kMaxNameInMessage bytes.
  const std::string long_tail(65000, 'n');
  const std::string cut = long_tail.substr(0, kMaxNameInMessage);
  std::string upper_npz = base.manifest.devices[0].tactile.model.npz_sha256.value();
  for (auto& c : upper_npz) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<Case> cases = {
      {"parent", with_extra({8, 0100644, "../evil-parent", "x"}), "unsafe zip entry: ../evil-parent"},
      {"root", with_extra({8, 0100644, "/evil-root", "x"}), "unsafe zip entry: /evil-root"},
      {"drive", with_extra({8, 0100644, "C:evil", "x"}), "unsafe zip entry: C:evil"},
      {"backslashes", with_extra({8, 0100644, "a\\..\\..\\evil-bs", "x"}), "unsafe zip entry: a\\..\\..\\evil-bs"},
      {"nul", with_extra({8, 0100644, std::string("devices/a\0../../evil-nul", 24), "x"}),
       "unsafe zip entry: devices/a\\0../../evil-nul"},
      {"symlink", with_extra({0, 0120777, "devices/GL1/link", "/etc/passwd"}), "unsafe zip entry: devices/GL1/link"},
      {"duplicate", with_extra({8, 0100644, "devices/GL1/tactile/contact.npz", "other"}),
       "unsafe zip entry: devices/GL1/tactile/contact.npz"},
      {"unexpected", with_extra({8, 0100644, "readme.txt", "x"}), "unexpected zip entry: readme.txt"},
      {"bomb", with_extra({8, 0100644, "devices/GL1/zeros.bin", "", 1ull << 30}),
       "zip entry exceeds user data bundle size limits"},
      {"version 4",
       with_manifest([&](std::string m) { return replace(m, "\"manifestVersion\": 3", "\"manifestVersion\": 4"); }),
       "bundle manifest version 4 is newer than supported 3", SdkErrorKind::Internal},
      {"duplicate key",
       with_manifest([&](std::string m) { return replace(m, "\"kind\":", "\"kind\": \"x\",\n  \"kind\":"); }),
       "failed to parse manifest: duplicate field `kind`"},
      {"long unexpected", with_extra({8, 0100644, long_tail, "x"}), "unexpected zip entry: " + cut + "…"},
      {"long parent", with_extra({8, 0100644, "../" + long_tail, "x"}),
       "unsafe zip entry: ../" + cut.substr(3) + "…"},
      {"long nul", with_extra({8, 0100644, std::string("a\0", 2) + long_tail, "x"}),
       "unsafe zip entry: a\\0" + cut.substr(3) + "…"},
      {"upper-case digest",
       with_manifest([&](std::string m) { return replace(m, *base.manifest.devices[0].tactile.model.npz_sha256, upper_npz); }),
       "contact.npz sha256 mismatch: "},
      // Names the file system cannot hold are the archive's fault.
      {"name too long", with_extra({8, 0100644, "devices/GL1/" + std::string(300, 'n'), "x"}),
       "unsafe zip entry: devices/GL1/nnn"},
      {"30,000 folders deep", with_extra({8, 0100644, "devices/" + [] {
                                            std::string d;
                                            for (int i = 0; i < 30000; ++i) d += "a/";
                                            return d;
                                          }() + "x", "x"}),
       "unsafe zip entry: devices/a/a/a/"},
  };
  users::UserOps ops;
  int n = 0;
  for (const auto& c : cases) {
    fs::path zip = scratch.path() / ("h" + std::to_string(n) + ".zip");
    make_zip(zip, c.members(), scratch.path() / ("s" + std::to_string(n)));
    ++n;
    for (bool preview : {false, true}) {
      SdkError err;
      if (preview) {
        auto r = preview_user_data_archive(zip.string());
        ASSERT_FALSE(r) << c.what;
        err = r.error();
      } else {
        auto r = run_user_data_import(ops, zip.string());
        ASSERT_FALSE(r) << c.what;
        err = r.error();
      }
      EXPECT_EQ(err.text.rfind(c.text, 0), 0u) << c.what << ": " << err.text.substr(0, 400);
      EXPECT_LE(err.text.size(), 1024u) << c.what;
      EXPECT_EQ(err.kind, c.kind) << c.what;
      EXPECT_EQ(tmpenv.entries(), 0u) << c.what;  // staging gone, nothing escaped it
    }
  }
  // Nothing reached the user storage either.
  EXPECT_FALSE(fs::exists(users::registry_path()));
  EXPECT_FALSE(fs::exists(users::sdk_data_dir() / "tactile"));
  auto missing = run_user_data_import(ops, (scratch.path() / "none.zip").string());
  EXPECT_EQ(missing.error().kind, SdkErrorKind::PathNotFound);
  EXPECT_EQ(missing.error().text.rfind("bundle not found: ", 0), 0u);
}

// Preview and import give one verdict on a run's name: an import writes the run first to a
// directory ".<run>.partial.<32 hex digits>", whose name must keep 255 bytes, so a run of 214 to
// 255 bytes (which the staging directory still holds) is refused by both, where a preview once
// passed it and the import failed creating that directory. Nothing is installed then.
TEST(BundleImport, PreviewAndImportGiveOneVerdictOnARunsName) {
  SKIP_WITHOUT_HOST_TOOLS();
  TempDirEnv tmpenv;
  tovi_testing::TempDir scratch;
  const auto named = [](std::size_t n) { return "run_" + std::string(n - 4, 'r'); };
  const auto refusal = [&](std::size_t n) {
    return fmt::format("tactile run name is {} bytes, more than the 213 an imported run may hold: {}", n, named(n));
  };
  const struct {
    std::size_t bytes;
    std::string error;  // empty: installed
  } cases[] = {{5, ""}, {213, ""}, {214, refusal(214)}, {255, refusal(255)}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ValidBundle vb;
    const std::string run = named(c.bytes);
    auto& d = vb.manifest.devices[0];
    d.tactile.runs[0].name = run;
    for (auto& b : d.bags) b.path = "devices/GL1/tactile-runs/" + run + b.path.substr(b.path.rfind('/'));
    for (auto& m : vb.members) {
      if (m.name.find("/run_1/") != std::string::npos) m.name = "devices/GL1/tactile-runs/" + run + m.name.substr(m.name.rfind('/'));
    }
    const fs::path zip = scratch.path() / ("r" + std::to_string(n) + ".zip");
    make_zip(zip, vb.all(), scratch.path() / ("rs" + std::to_string(n)));
    ++n;
    tovi_testing::TempHome home;
    users::UserOps ops;
    auto previewed = preview_user_data_archive(zip.string());
    auto imported = run_user_data_import(ops, zip.string());
    ASSERT_EQ(previewed.ok(), imported.ok());
    if (c.error.empty()) {
      ASSERT_TRUE(imported) << imported.error().to_string();
      EXPECT_TRUE(fs::is_directory(*users::user_tactile_calibration_dir(vb.manifest.owner.sdk_user_id, "GL1") / run));
      continue;
    }
    ASSERT_FALSE(imported);
    EXPECT_EQ(previewed.error().kind, SdkErrorKind::InvalidData);
    EXPECT_EQ(imported.error().kind, SdkErrorKind::InvalidData);
    EXPECT_EQ(previewed.error().text, c.error);
    EXPECT_EQ(imported.error().text, c.error);
    EXPECT_FALSE(fs::exists(users::registry_path())) << "no owner was made";
    EXPECT_EQ(tmpenv.entries(), 0u);
  }
}

// An export takes what an import takes: a user whose newest complete run has a name an import
// refuses is not exported (it once was, with status 0, as a bundle every import refused); one
// of 213 bytes goes and imports again. The refusal is the import's, with the user named.
TEST(BundleExport, ARunNameAnImportRefusesIsNotExported) {
  SKIP_WITHOUT_HOST_TOOLS();
  TempDirEnv tmpenv;
  tovi_testing::TempDir keep;
  for (std::size_t bytes : {213u, 214u, 255u}) {
    SCOPED_TRACE(bytes);
    tovi_testing::TempHome home;
    users::UserOps ops;
    auto u = *ops.create_user("Ann", {}, {});
    seed_user(u.user_id);
    const fs::path cal = *users::user_tactile_calibration_dir(u.user_id, "GL1");
    const std::string run = "run_c" + std::string(bytes - 5, 'c');  // newer than run_b
    fs::copy(cal / "run_b", cal / run);
    const fs::path zip = keep.path() / (std::to_string(bytes) + ".zip");
    auto done = run_user_data_export(ops, u.user_id, zip.string());
    if (bytes <= kMaxRunNameBytes) {
      ASSERT_TRUE(done) << done.error().to_string();
      tovi_testing::TempHome fresh;
      users::UserOps other;
      ASSERT_TRUE(preview_user_data_archive(zip.string()));
      auto imported = run_user_data_import(other, zip.string());
      ASSERT_TRUE(imported) << imported.error().to_string();
      EXPECT_TRUE(fs::is_directory(*users::user_tactile_calibration_dir(u.user_id, "GL1") / run));
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, SdkErrorKind::InvalidData);
    EXPECT_EQ(done.error().text,
              fmt::format("user \"{}\" cannot be exported as stored: tactile run name is {} bytes, more than the 213 an "
                          "imported run may hold: {}",
                          u.user_id, bytes, run));
    EXPECT_FALSE(fs::exists(zip));
  }
}

// An archive path naming a FIFO (which would wait for a writer for ever) or a directory is
// refused at once by preview and import as no bundle.
#ifndef _WIN32  // POSIX only
TEST(BundleImport, AnArchiveThatIsNoRegularFileIsRefusedAtOnce) {
  TempDirEnv tmpenv;
  tovi_testing::TempHome home;
  tovi_testing::TempDir scratch;
  const fs::path fifo = scratch.path() / "bundle.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dir = scratch.path() / "folder.zip";
  fs::create_directory(dir);
  users::UserOps ops;
  for (const fs::path& p : {fifo, dir}) {
    for (bool preview : {false, true}) {
      SCOPED_TRACE(p.string() + (preview ? " preview" : " import"));
      const auto t0 = std::chrono::steady_clock::now();
      SdkError err;
      if (preview) {
        auto r = preview_user_data_archive(p.string());
        ASSERT_FALSE(r);
        err = r.error();
      } else {
        auto r = run_user_data_import(ops, p.string());
        ASSERT_FALSE(r);
        err = r.error();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
      EXPECT_EQ(err.kind, SdkErrorKind::InvalidData);
      EXPECT_EQ(err.text, "failed to open " + p.string() + ": not a regular file");
      EXPECT_EQ(tmpenv.entries(), 0u);
    }
  }
}
#endif

TEST(BundleImport, MoreEntriesThanTheCapAreRefusedQuickly) {
  SKIP_WITHOUT_HOST_TOOLS();
  TempDirEnv tmpenv;
  tovi_testing::TempHome home;
  tovi_testing::TempDir scratch;
  const fs::path zip = scratch.path() / "many.zip";
  // Empty stored members under devices/, one past the cap (zip64 directory, as outside
  // writers make it).
  const std::string py = fmt::format(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
      "    z.writestr('manifest.json', '{{}}')\n"
      "    for i in range({}):\n"
      "        z.writestr('devices/e%d' % i, b'')\n",
      kMaxBundleEntries);
  put(scratch.path() / "many.py", py);
  ASSERT_EQ(sh("python3 " + q(scratch.path() / "many.py") + " " + q(zip)), 0);
  users::UserOps ops;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_user_data_import(ops, zip.string());
  auto p = preview_user_data_archive(zip.string());
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string want = fmt::format("unsafe zip entry: bundle holds more than {} entries", kMaxBundleEntries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, want);
  EXPECT_EQ(r.error().kind, SdkErrorKind::InvalidData);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text, want);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(tmpenv.entries(), 0u);
}

// The staged model directory is checked against its own contact.json by the tactile
// calibrator before anything is installed; the import then publishes its own manifest.
TEST(BundleImport, StagedContactModelIsVerified) {
  SKIP_WITHOUT_HOST_TOOLS();
  TempDirEnv tmpenv;
  tovi_testing::TempHome home;
  tovi_testing::TempDir scratch;
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  const ModelFiles other = model_files(0.75f);
  struct Case {
    std::string what;
    std::function<std::optional<std::string>(const std::string&)> json;  // nullopt: no jsonSha256
    std::string text;  // expected prefix of the error; empty: the import succeeds
  };
  const std::vector<Case> cases = {
      {"contact.json of other bytes", [&](const std::string&) { return other.json; },
       "tactile contact.json does not validate staged artifacts: Mismatch"},
      {"contract of 768 taxels", [&](const std::string& j) { return replace(j, "744", "768"); },
       "tactile contact.json does not validate staged artifacts: ContractMismatch"},
      {"garbled", [](const std::string&) { return std::string("{\"format_version\": 1,"); },
       "invalid tactile contact.json: model parse: contact_info: parse "},
      {"newer format", [&](const std::string& j) { return replace(j, "\"format_version\": 1", "\"format_version\": 2"); },
       "invalid tactile contact.json: unsupported: contact_info: "},
      {"not examined without its digest", [](const std::string&) { return std::nullopt; }, ""},
  };
  users::UserOps ops;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ValidBundle vb;
    auto json = c.json(vb.cjson);
    vb.members[3].data = json.value_or("not json");
    vb.manifest.devices[0].tactile.model.json_sha256 = json ? std::optional<std::string>(sha(*json)) : std::nullopt;
    fs::path zip = scratch.path() / fmt::format("m{}.zip", n);
    make_zip(zip, vb.all(), scratch.path() / fmt::format("s{}", n));
    ++n;
    auto r = run_user_data_import(ops, zip.string());
    auto mp = *users::user_tactile_model_paths(vb.manifest.owner.sdk_user_id, "GL1");
    if (c.text.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(slurp(mp.model_dir / "contact.json"), vb.cjson);  // the publication's own manifest
      EXPECT_TRUE(tovi_tactile_calibrator::load_contact_model(mp.model_dir).value().has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, SdkErrorKind::Internal);
      EXPECT_EQ(r.error().text.rfind(c.text, 0), 0u) << r.error().text;
      EXPECT_FALSE(fs::exists(mp.model_dir));
    }
    EXPECT_EQ(tmpenv.entries(), 0u);
  }
}

// Files that match the bundle's digests must still load as a model; the user's installed
// model stays when they do not.
TEST(BundleImport, StagedContactModelMustLoad) {
  SKIP_WITHOUT_HOST_TOOLS();
  TempDirEnv tmpenv;
  tovi_testing::TempHome home;
  tovi_testing::TempDir scratch;
  auto partial_npz = [] {
    tovi_tactile_calibrator::NpzWriter w;
    const std::vector<float> z(744, 0.5f);
    const std::uint64_t shape[] = {744};
    EXPECT_TRUE(tovi_tactile_calibrator::write_npz_f32(w, "z_threshold", shape, z));
    auto bytes = w.finish();
    return std::string(bytes->begin(), bytes->end());
  };
  struct Case {
    std::string what;
    std::size_t member;  // 1: contact.safetensors, 2: contact.npz
    std::string data;
    std::string text;  // expected prefix after "tactile model for GL1 cannot be loaded: "
  };
  const std::vector<Case> cases = {
      {"npz not a zip", 2, "not a zip archive", "model parse: open contact.npz: "},
      {"npz without valid_mask", 2, partial_npz(), "model parse: npz field "},
      {"safetensors cut short", 1, "abc", "model parse: parse contact.safetensors: "},
      {"fc1.weight of shape [2, 2]", 1, [] {
         auto w = tovi_tactile_calibrator::encode_safetensors({{"fc1.weight", {2, 2}, {1, 2, 3, 4}}});
         return std::string(w.begin(), w.end());
       }(),
       "model parse: baseline_mlp_fast: tensor fc1.weight shape [2, 2] != expected [256, 40]"},
  };
  const std::string user_id = ValidBundle().manifest.owner.sdk_user_id;
  users::UserOps ops;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ValidBundle vb;
    // The user's own model, which a failed import must leave as it was.
    auto mp = *users::user_tactile_model_paths(user_id, "GL1");
    const ModelFiles own = model_files(0.125f);
    auto published = tovi_tactile_calibrator::publish_contact_model(
        mp.model_dir, std::vector<std::uint8_t>(own.weights.begin(), own.weights.end()),
        std::vector<std::uint8_t>(own.npz.begin(), own.npz.end()), {});
    ASSERT_TRUE(published) << published.error().to_string();
    vb.members[c.member].data = c.data;
    auto& model = vb.manifest.devices[0].tactile.model;
    (c.member == 1 ? model.safetensors_sha256 : model.npz_sha256) = sha(c.data);
    model.json_sha256.reset();  // nothing but the digests vouches for the files
    fs::path zip = scratch.path() / ("l" + std::to_string(n) + ".zip");
    make_zip(zip, vb.all(), scratch.path() / ("s" + std::to_string(n)));
    ++n;
    auto r = run_user_data_import(ops, zip.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("tactile model for GL1 cannot be loaded: " + c.text, 0), 0u) << r.error().text;
    auto p = preview_user_data_archive(zip.string());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, r.error().text);
    EXPECT_EQ(slurp(mp.model_dir / "contact.safetensors"), own.weights);
    EXPECT_EQ(slurp(mp.model_dir / "contact.npz"), own.npz);
    EXPECT_TRUE(tovi_tactile_calibrator::load_contact_model(mp.model_dir).value().has_value());
    EXPECT_EQ(tmpenv.entries(), 0u);
  }
}

TEST(BundleChecks, LegacyVersionsIncompleteRunsAndEmptyBundles) {
  SKIP_WITHOUT_HOST_TOOLS();
  TempDirEnv tmpenv;
  tovi_testing::TempHome home;
  tovi_testing::TempDir scratch;
  users::UserOps ops;
  int n = 0;
  auto zip_of = [&](const ValidBundle&, std::vector<Member> members) {
    fs::path zip = scratch.path() / ("c" + std::to_string(n) + ".zip");
    make_zip(zip, members, scratch.path() / ("s" + std::to_string(n)));
    ++n;
    return zip;
  };
  // Version 2 with an ik section: preview lists the present profiles as skipped; import
  // installs the glove's data and no hand model.
  {
    ValidBundle vb;
    vb.manifest.manifest_version = 2;
    vb.manifest.user.reset();
    rb::IkMeta ik;
    ik.profiles["B"] = {BundleEntryState::Present, std::nullopt, std::string("b.urdf"), std::nullopt};
    ik.profiles["a"] = {BundleEntryState::Missing, BundleEntryReason::FileMissing, std::nullopt, std::nullopt};
    vb.manifest.devices[0].ik = ik;
    auto zip = zip_of(vb, vb.all());
    auto pre = preview_user_data_archive(zip.string());
    ASSERT_TRUE(pre) << pre.error().to_string();
    auto* legacy = find_item(pre->items, "hand_model.legacy.B", BundleEntryState::Skipped);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->reason, BundleEntryReason::LegacyIkIgnored);
    EXPECT_EQ(legacy->detail, "b.urdf");
    auto imp = run_user_data_import(ops, zip.string());
    ASSERT_TRUE(imp) << imp.error().to_string();
    EXPECT_FALSE(fs::exists(*users::user_hand_model_path(vb.manifest.owner.sdk_user_id, users::HandSide::Left)));
    EXPECT_TRUE(fs::exists(*users::user_tactile_calibration_dir(vb.manifest.owner.sdk_user_id, "GL1") / "run_1"));
  }
  // A present run without a step-3 bag fails the preflight.
  {
    ValidBundle vb;
    auto& bags = vb.manifest.devices[0].bags;
    bags.erase(bags.begin() + 2);
    auto members = vb.all();
    std::erase_if(members, [](const Member& m) { return m.name.find("step3_") != std::string::npos; });
    auto r = run_user_data_import(ops, zip_of(vb, members).string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text,
              "present tactile run run_1 is incomplete: expected one bag per motion step (step1..step4)");
  }
  // No devices: fine with a present hand model, refused without one.
  {
    ValidBundle vb;
    vb.manifest.devices.clear();
    std::vector<Member> members = {{8, 0100644, "manifest.json", rb::write_bundle_manifest(vb.manifest)},
                                   vb.members[0]};
    EXPECT_TRUE(preview_user_data_archive(zip_of(vb, members).string()));
    vb.manifest.user->hand_models.left = {BundleEntryState::Missing, BundleEntryReason::FileMissing, std::nullopt,
                                          std::nullopt};
    members = {{8, 0100644, "manifest.json", rb::write_bundle_manifest(vb.manifest)}};
    auto r = preview_user_data_archive(zip_of(vb, members).string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "bundle contains no devices");
  }
  // Two devices with one serial; a wrong tactile contract.
  {
    ValidBundle vb;
    vb.manifest.devices.push_back(vb.manifest.devices[0]);
    EXPECT_EQ(preview_user_data_archive(zip_of(vb, vb.all()).string()).error().text, "duplicate device in bundle: GL1");
    vb.manifest.devices.pop_back();
    vb.manifest.devices[0].tactile.pixels = 743;
    EXPECT_EQ(preview_user_data_archive(zip_of(vb, vb.all()).string()).error().text,
              "bundle tactile contract for GL1 is not 24x31/744");
  }
  EXPECT_EQ(tmpenv.entries(), 0u);
}
