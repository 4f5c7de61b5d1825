// Every export that takes a path, given names that are not ASCII, in a folder whose name is not
// ASCII either: the C interface's texts are UTF-8, and the file lands under exactly that name
// (on Linux the bytes as given; on Windows the same characters, never the ANSI code page's
// reading of the bytes). The paths the library gives back are the same UTF-8 text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "c_sim_fixture.hpp"
#include "recording_glove.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_sim/flash_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = tovi_core::platform;
using c_sim::last_error;

// "dossier-日本-🎉", "récording-日本-🎉", "modèle-日本-🎉", "données-日本-🎉"
const std::string kTail = "-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x8E\x89";
const std::string kDir = "dossier" + kTail;
const std::string kRecording = "r\xC3\xA9" "cording" + kTail + ".mcap";
const std::string kModel = "mod\xC3\xA8le" + kTail + " right.urdf";
const std::string kBundle = "donn\xC3\xA9" "es" + kTail + ".zip";

// The names in a directory, as UTF-8.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(platform::path_text(it->path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string right_hand_urdf() { return read_bytes(tovi_testing::source_dir() / "tovi_sdk/data/tovi_glove/right_hand.urdf"); }

// A home with a folder of a non-ASCII name in it; `text(name)` is the UTF-8 path of a name
// there, as a host passes it.
struct Folder {
  tovi_testing::TempHome home;
  fs::path dir = home.path() / platform::utf8_path(kDir);
  Folder() { fs::create_directories(dir); }
  std::string text(const std::string& name) const { return platform::path_text(dir / platform::utf8_path(name)); }
};

// The text a C buffer export gives back.
template <class F>
std::string buffer_text(F get) {
  char buf[1024] = {};
  size_t needed = 0;
  if (get(buf, sizeof buf, &needed) != TOVI_OK) return "(failed: " + last_error() + ")";
  return buf;
}

// A user made current, with `with_glove` run on a glove connected then (what it sets lands in
// the user's parameter file for the glove). The glove's serial comes back.
template <class F>
std::string current_user_with_glove(const char* name, F with_glove) {
  ToviUserInfo u{};
  if (tovi_create_user(name, nullptr, nullptr, &u) != TOVI_OK) {
    ADD_FAILURE() << "create: " << last_error();
    return "";
  }
  const std::string id = u.user_id;
  tovi_user_info_free(&u);
  EXPECT_EQ(tovi_switch_user(id.c_str(), &u), TOVI_OK) << last_error();
  tovi_user_info_free(&u);
  c_sim::GloveSim glove;
  ToviDevice* dev = nullptr;
  const ToviConnectOptions o = c_sim::quick_options();
  if (c_sim::connect_addr(glove.address(), c_sim::unique("nap"), &o, &dev) != TOVI_OK) {
    ADD_FAILURE() << "connect: " << last_error();
    return glove.serial;
  }
  with_glove(dev);
  EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK);
  tovi_dev_release(dev);
  return glove.serial;
}

std::string current_user_id() {
  ToviUserInfo u{};
  if (tovi_current_user(&u) != TOVI_OK) return "(failed: " + last_error() + ")";
  std::string id = u.user_id;
  tovi_user_info_free(&u);
  return id;
}

TEST(NonAsciiPaths, TheRecordingLandsUnderItsName) {
  Folder f;
  c_sim::GloveSim glove({}, c_sim::unique("NAP"), c_sim::imu_stream);
  ToviDevice* dev = nullptr;
  const ToviConnectOptions o = c_sim::quick_options();
  ASSERT_EQ(c_sim::connect_addr(glove.address(), c_sim::unique("nap"), &o, &dev), TOVI_OK) << last_error();
  ToviTopicRecorder* rec = nullptr;
  ASSERT_EQ(tovi_topic_recorder_create(nullptr, &rec), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_topic_recorder_record(rec, dev, "imu"), TOVI_OK) << last_error();
  ToviRecordingHandle* h = nullptr;
  const std::string path = f.text(kRecording);
  EXPECT_EQ(tovi_topic_recorder_start(rec, path.c_str(), &h), TOVI_OK) << last_error();
  if (h != nullptr) {
    ToviRecordingSummary s{};
    EXPECT_EQ(tovi_recording_handle_stop(h, &s), TOVI_OK) << last_error();
    tovi_recording_summary_free(&s);
    tovi_recording_handle_free(h);
  }
  tovi_topic_recorder_free(rec);
  EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK);
  tovi_dev_release(dev);
  EXPECT_EQ(names_in(f.dir), std::vector<std::string>{kRecording});
  EXPECT_EQ(read_bytes(f.dir / platform::utf8_path(kRecording)).substr(0, 8), "\x89MCAP0\r\n");
}

// The glove's hand model path is kept for the user and used by the offline pipeline, as is a
// URDF given to the pipeline itself.
TEST(NonAsciiPaths, TheHandModelAndTheOfflineUrdfAreRead) {
  Folder f;
  const std::string urdf = right_hand_urdf();
  ASSERT_FALSE(urdf.empty());
  std::ofstream(f.dir / platform::utf8_path(kModel), std::ios::binary) << urdf;
  const std::string model = f.text(kModel);

  // The user's own model: a user other than the default one, the path set on the glove.
  const std::string serial = current_user_with_glove("Zo\xC3\xAB", [&](ToviDevice* dev) {
    EXPECT_EQ(tovi_glove_set_hand_model_path(dev, model.c_str()), TOVI_OK) << last_error();
    EXPECT_EQ(buffer_text([&](char* b, size_t n, size_t* need) { return tovi_glove_get_hand_model_path(dev, b, n, need); }),
              model);
  });
  struct Case {
    const char* what;
    const char* urdf_path;
    int32_t source;  // 0 the given file, 1 the user's model
  };
  for (const Case c : {Case{"the user's model", nullptr, 1}, Case{"urdf_path", model.c_str(), 0}}) {
    SCOPED_TRACE(c.what);
    ToviGloveOfflinePipeline* p = nullptr;
    ASSERT_EQ(tovi_glove_offline_create(serial.c_str(), TOVI_HANDEDNESS_RIGHT, c.urdf_path, &p), TOVI_OK)
        << last_error();
    int32_t source = -1;
    EXPECT_EQ(tovi_glove_offline_urdf_source(p, &source), TOVI_OK);
    EXPECT_EQ(source, c.source) << "2: the built-in model";
    EXPECT_EQ(buffer_text([&](char* b, size_t n, size_t* need) { return tovi_glove_offline_urdf_source_path(p, b, n, need); }),
              model);
    tovi_glove_offline_free(p);
  }
  ToviUserInfo u{};
  ASSERT_EQ(tovi_switch_to_default_user(&u), TOVI_OK) << last_error();
  tovi_user_info_free(&u);
}

// A user's bundle: exported under its name, previewed and imported from it.
TEST(NonAsciiPaths, TheUserDataBundleIsWrittenAndRead) {
  Folder f;
  std::ofstream(f.dir / platform::utf8_path(kModel), std::ios::binary) << right_hand_urdf();
  const std::string model = f.text(kModel);
  current_user_with_glove("Ana", [&](ToviDevice* dev) {
    EXPECT_EQ(tovi_glove_set_hand_model_path(dev, model.c_str()), TOVI_OK) << last_error();
  });
  const std::string id = current_user_id();
  ToviUserInfo u{};
  ASSERT_EQ(tovi_switch_to_default_user(&u), TOVI_OK) << last_error();
  tovi_user_info_free(&u);
  const std::string bundle = f.text(kBundle);
  ASSERT_EQ(tovi_user_data_export(id.c_str(), bundle.c_str()), TOVI_OK) << last_error();
  EXPECT_EQ(names_in(f.dir), (std::vector<std::string>{kBundle, kModel}));
  EXPECT_EQ(tovi_user_data_preview(bundle.c_str()), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_delete_user(id.c_str()), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_user_data_import(bundle.c_str()), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_switch_user(id.c_str(), &u), TOVI_OK) << "the imported user: " << last_error();
  tovi_user_info_free(&u);
  ASSERT_EQ(tovi_switch_to_default_user(&u), TOVI_OK) << last_error();
  tovi_user_info_free(&u);
}

// The hand's flash log, exported into the folder; the path given back names the file there.
TEST(NonAsciiPaths, TheFlashLogLandsInTheFolder) {
  Folder f;
  tovi_sim::ManagerGloveOptions mo;
  mo.device_type = 2;
  tovi_sim::SimConfig cfg;
  cfg.serial = c_sim::unique("NAPH");
  tovi_sim::apply_manager_glove_profile(cfg, mo);
  tovi_sim::FlashLogOptions lo;
  auto log = tovi_sim::add_flash_log(cfg, lo);
  auto sim = std::make_unique<tovi_sim::SimDevice>(cfg);
  sim->start();
  ToviDevice* dev = nullptr;
  const ToviConnectOptions o = c_sim::quick_options();
  ASSERT_EQ(c_sim::connect_addr(sim->udp_address(), c_sim::unique("nap"), &o, &dev), TOVI_OK) << last_error();
  const std::string dir = platform::path_text(f.dir);
  ToviFlashLogExport out{};
  EXPECT_EQ(tovi_hand_2_export_flash_logs(dev, dir.c_str(), &out), TOVI_OK) << last_error();
  if (out.path != nullptr) {
    const fs::path written = platform::utf8_path(out.path);
    EXPECT_EQ(platform::path_text(written.parent_path()), dir);
    EXPECT_EQ(names_in(f.dir), std::vector<std::string>{platform::path_text(written.filename())});
    EXPECT_EQ(out.entry_count, lo.entries);
  }
  tovi_hand_2_flash_log_export_free(&out);
  EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK);
  tovi_dev_release(dev);
}

}  // namespace
