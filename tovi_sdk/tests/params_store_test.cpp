// The per-device parameter store: key table, layers, legacy clean-up, saves and rollback.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/devices/tovi_glove/param_table.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/params/store_binder.hpp"
#include "tovi_sdk/users/user_ops.hpp"
#include "tovi_sdk/users/layout.hpp"
#include "tovi_testing/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tovi_sdk::params;
using tovi_sdk::devices::tovi_glove::glove_param_metadata;
namespace hm = tovi_sdk::devices::tovi_glove::hand_model;
using tovi_sdk::SdkErrorKind;

namespace {

// Replaces whatever file is at the path and creates missing parent directories first. Binary mode
// keeps the newlines as given on every platform, and the stream closes on return, so a load on the
// next line sees the whole text.
void put(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << s;
}
// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// passes for a missing file; pair it with a check that the file loads.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
// An empty `user` stands for the default user. The result is dereferenced unchecked, so the path
// has to resolve; the tests create their `TempHome` before they call this.
fs::path param_file(const std::string& user, const std::string& sn) { return *tovi_sdk::users::user_param_file_path(user, sn); }

}  // namespace

// Pins the glove's key table row by row, order included, then shows what the table does to a
// store: a glove refuses keys outside it, while a device kind without such a table takes any key.
TEST(ParamStore, GloveKeyTable) {
  const auto& rows = glove_param_metadata();
  // Fatal on purpose: the loop below indexes 20 rows and would read past the end of a shorter
  // table.
  ASSERT_EQ(rows.size(), 20u);
  const char* keys[] = {"visualization.waist_to_wrist_offset.position",
                        "visualization.waist_to_wrist_offset.rpy",
                        "calibration.hand_model_path",
                        "imu_mount.thumb.r_dh_imu",
                        "imu_mount.thumb.r_rx_imu",
                        "imu_mount.index.r_dh_imu",
                        "imu_mount.index.r_rx_imu",
                        "imu_mount.middle.r_dh_imu",
                        "imu_mount.middle.r_rx_imu",
                        "imu_mount.ring.r_dh_imu",
                        "imu_mount.ring.r_rx_imu",
                        "imu_mount.pinky.r_dh_imu",
                        "imu_mount.pinky.r_rx_imu",
                        "imu_mount.palm.b_palm",
                        "imu_mount.palm.b_palm_emf",
                        "imu_mount.palm.b_palm_planted",
                        "imu_mount.meta",
                        "calibration.tip_offsets",
                        "hand_model_content",
                        "algorithms.tactile_binary.sensitivity"};
  // Matched to `keys` by position, so a row added or moved in one array needs the same change in
  // the other. Row 2, `calibration.hand_model_path`, pairs with 12 and the last row with 10.
  const std::uint16_t ids[] = {21, 21, 12, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 12, 21, 12, 10};
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(rows[i].key, keys[i]);
    EXPECT_EQ(rows[i].schema_id, ids[i]) << keys[i];
  }
  // Row 9 is `imu_mount.ring.r_dh_imu`: three general rows, then two rows each for thumb, index
  // and middle, come before it.
  EXPECT_EQ(rows[9].description,
            "IMU mounting: ring bone frame <- ring IMU rotation, row-major 3x3 flattened to 9 values");
  EXPECT_EQ(find_param_metadata(2, "imu_mount.meta"), nullptr);

  tovi_testing::TempHome home;
  auto glove = SdkParamStore::new_empty("GL1", kDeviceKindGlove, std::string(""));
  auto e = glove->set("nope.key", ParamValue::f64(1));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, SdkErrorKind::PathNotFound);
  EXPECT_EQ(e.error().text, "SDK parameter 'nope.key' is not defined for this device");
  auto hand = SdkParamStore::new_empty("H1", 2, std::string(""));
  EXPECT_TRUE(hand->set("nope.key", ParamValue::f64(1)));
  // Two different failures: a key the table defines but nobody has set gives ParamNotSet, and a
  // key the table does not know gives PathNotFound.
  EXPECT_EQ(glove->get_or_error("imu_mount.meta").error().kind, SdkErrorKind::ParamNotSet);
  EXPECT_EQ(glove->get_or_error("other").error().kind, SdkErrorKind::PathNotFound);
}

// Follows two special keys through set, save and reload: the hand model path, which needs a user
// other than the default one and resets the cached URDF, and `hand_model_content`, which stays in
// memory and never reaches the file.
TEST(ParamStore, HandModelPathAndMemoryLayer) {
  tovi_testing::TempHome home;
  auto s = SdkParamStore::new_empty("GL1", kDeviceKindGlove, std::string(""));
  // The store is bound to the default user "", for whom this key is refused although the table
  // defines it. The same call succeeds below once the store is bound to `u_a`.
  auto e = s->set("calibration.hand_model_path", ParamValue::text("/x.urdf"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, SdkErrorKind::UnsupportedOperation);
  s->rebind_user("u_a", {});
  auto gen = s->hand_urdf_generation();
  auto slot = hm::hand_urdf_slot(*s, tovi_sdk::users::HandSide::Left);
  // Puts a document in the cache under the generation just read from the slot, so that the null
  // check after the next set proves it was dropped and not simply never there.
  hm::fill_hand_urdf_slot(*s, tovi_sdk::users::HandSide::Left, std::make_shared<const std::string>("<robot/>"),
                          slot.generation);
  ASSERT_TRUE(s->set("calibration.hand_model_path", ParamValue::text("/x.urdf")));
  EXPECT_TRUE(s->dirty());
  // One set of the path moves the generation on by exactly one and empties the slot, since the
  // cached URDF belongs to the path that was replaced.
  EXPECT_EQ(s->hand_urdf_generation(), gen + 1);
  EXPECT_EQ(hm::hand_urdf_slot(*s, tovi_sdk::users::HandSide::Left).urdf, nullptr);
  ASSERT_TRUE(s->set("hand_model_content", ParamValue::text("<robot/>")));
  EXPECT_EQ(s->get_string("hand_model_content"), "<robot/>");
  ASSERT_TRUE(s->save());
  EXPECT_EQ(slurp(param_file("u_a", "GL1")).find("hand_model_content"), std::string::npos);
  // Rebinding to the freshly read file discards the memory layer as well: the content is gone,
  // while the path comes back from disk, which also proves that the save wrote a file.
  s->rebind_user("u_a", *load_param_file("GL1", "u_a"));
  EXPECT_FALSE(s->get("hand_model_content"));
  EXPECT_EQ(s->get_string("calibration.hand_model_path"), "/x.urdf");
}

TEST(ParamStore, TypedGettersAndPathConflict) {
  tovi_testing::TempHome home;
  auto s = SdkParamStore::new_empty("X", 0, std::string(""));
  ASSERT_TRUE(s->set("a.i", ParamValue::i64(2)));
  // Getters do not convert between number types for a single value: the integer 2 is absent as f64
  // and present as i64. The list getter below is looser, turning the integer 1 into 1.0f and
  // skipping the string.
  EXPECT_EQ(s->get_f64("a.i"), std::nullopt);
  EXPECT_EQ(s->get_i64("a.i"), 2);
  toml::array arr{1, "x", 2.5};
  ASSERT_TRUE(s->set("a.list", ParamValue(arr)));
  EXPECT_EQ(s->get_f32_list("a.list"), (std::vector<float>{1.0f, 2.5f}));
  ASSERT_TRUE(s->set("num", ParamValue::i64(3)));
  // `num` already holds a value, so it cannot also become the table that `num.sub` needs. The set
  // fails and the old 3 survives.
  auto c = s->set("num.sub", ParamValue::i64(1));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "path conflict: expected table but found value");
  EXPECT_EQ(s->get_i64("num"), 3);
  // Nothing is stored that its file could not be read back with.
  std::string deep = "d";
  for (int i = 0; i < 64; ++i) deep += ".d";  // 64 tables, then the value
  ASSERT_TRUE(s->set(deep, ParamValue::i64(1)));
  // Without a dot the "e" only lengthens the first name to "ed", so the depth is still 64 tables
  // and the set passes. With the dot, `e` is a 65th table around the same chain and the set is
  // refused.
  auto too_deep = s->set("e" + deep, ParamValue::i64(1));
  auto too_deep2 = s->set("e." + deep, ParamValue::i64(1));
  ASSERT_TRUE(too_deep);
  ASSERT_FALSE(too_deep2);
  EXPECT_EQ(too_deep2.error().text, "parameter nested deeper than 64 tables or arrays");
  toml::array nested{1};
  // `nested` starts as one array, so 63 wraps make 64. Stored at the top level as `v` that is just
  // allowed; under `w` the table counts too and makes 65, as does one more array in `deeper`.
  for (int i = 0; i < 63; ++i) {
    toml::array outer;
    outer.push_back(std::move(nested));
    nested = std::move(outer);
  }
  ASSERT_TRUE(s->set("v", ParamValue(nested)));
  EXPECT_FALSE(s->set("w.v", ParamValue(nested)));
  toml::array deeper;
  deeper.push_back(nested);
  EXPECT_FALSE(s->set("v2", ParamValue(deeper)));
  // Closes the round trip: a store holding values at exactly the depth limit must write a file
  // that the loader, which has its own depth limit, still accepts.
  ASSERT_TRUE(s->save());
  EXPECT_TRUE(load_param_file("X", ""));
}

TEST(ParamStore, LegacyCleanUp) {
  tovi_testing::TempHome home;
  struct Case {
    const char* file;
    const char* key;
    std::optional<std::string> text;  // expected text value, or absent
  } cases[] = {
      {"[calibration]\nhand_profile = 2\n", "calibration.hand_profile", "tovihand2"},
      {"[calibration]\nhand_profile = \" tovihand1 \"\n", "calibration.hand_profile", "tovihand"},
      {"[calibration]\nhand_profile = \"  \"\n", "calibration.hand_profile", std::nullopt},
      {"[calibration.hand_model_paths]\nhand_1 = \"/a\"\ntovihand = \" \"\n", "calibration.hand_model_paths.tovihand", "/a"},
      {"[calibration.hand_model_paths]\nhand_2 = \"/b\"\ntovihand2 = \"/keep\"\n", "calibration.hand_model_paths.tovihand2",
       "/keep"},
  };
  // The rows cover a number turned into a name (2 becomes "tovihand2"), a padded old name trimmed
  // and renamed, a blank value dropped, an old path key moved over a blank new one, and an old
  // path key that loses to a new one already set.
  for (const auto& c : cases) {
    put(param_file("", "GL1"), c.file);
    auto s = SdkParamStore::load_for_user("GL1", kDeviceKindGlove, "");
    ASSERT_TRUE(s) << s.error().text;
    // The clean-up changes only the store in memory, so the store must be dirty for a later save
    // to bring the file into line.
    EXPECT_TRUE((*s)->dirty()) << c.file;
    EXPECT_EQ((*s)->get_string(c.key), c.text) << c.file;
    EXPECT_FALSE((*s)->get("calibration.hand_model_paths.hand_1"));
  }
  // Only meta and a deprecated key: an empty, dirty store whose save deletes the file.
  put(param_file("", "GL1"), "[meta]\ndevice_sn = \"GL1\"\n[calibration]\ntip_offsets = [1.0]\n");
  auto s = *SdkParamStore::load_for_user("GL1", kDeviceKindGlove, "");
  EXPECT_TRUE(s->dirty());
  EXPECT_FALSE(s->get("calibration.tip_offsets"));
  ASSERT_TRUE(s->save());
  EXPECT_FALSE(fs::exists(param_file("", "GL1")));
  // Default sensitivity and default offsets go; others stay.
  put(param_file("", "GL1"),
      "[algorithms.tactile_binary]\nsensitivity = 1\n[visualization.waist_to_wrist_offset]\n"
      "position = [0.1, -0.15, 0.05]\nrpy = [0, 0, 90]\n[imu_mount]\nmeta = \"m\"\n");
  // The defaults are written as integers here (1 and [0, 0, 90]), so the comparison with the
  // default has to accept them as well as floats. `imu_mount.meta` must survive: only the
  // top-level `[meta]` table is bookkeeping.
  s = *SdkParamStore::load_for_user("GL1", kDeviceKindGlove, "");
  EXPECT_FALSE(s->get("algorithms.tactile_binary.sensitivity"));
  EXPECT_FALSE(s->get("visualization.waist_to_wrist_offset.rpy"));
  EXPECT_EQ(s->get_string("imu_mount.meta"), "m");
  // A clean file is not dirty.
  put(param_file("", "GL2"), "[imu_mount]\nmeta = \"m\"\n");
  EXPECT_FALSE((*SdkParamStore::load_for_user("GL2", kDeviceKindGlove, ""))->dirty());
}

TEST(ParamStore, DeeplyNestedFileIsRefusedNamingIt) {
  tovi_testing::TempHome home;
  // 31,000 levels crashed the parser, 10,000 the clean-up walk.
  for (std::size_t depth : {10000u, 31000u}) {
    std::string doc = "[a";
    for (std::size_t i = 1; i < depth; ++i) doc += ".a";
    doc += "]\nx = 1\n";
    put(param_file("u_a", "GL1"), doc);
    auto t = load_param_file("GL1", "u_a");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text, "failed to parse param file " + param_file("u_a", "GL1").string() +
                                  ": TOML nested deeper than 64 tables or arrays at line 1");
    // The store's loader must pass the failure on. Falling back to an empty store would let a
    // later save replace the user's file.
    EXPECT_FALSE(SdkParamStore::load_for_user("GL1", kDeviceKindGlove, "u_a"));
  }
}

// A parameter file above 16 MiB is refused before it is read or parsed, naming the file and the
// limit; a FIFO at its path is refused at once instead of waiting for a writer.
#ifndef _WIN32  // POSIX only
TEST(ParamStore, OversizedOrNonRegularFileIsRefusedUnread) {
  tovi_testing::TempHome home;
  const fs::path p = param_file("u_a", "GL1");
  struct Case {
    const char* what;
    bool fifo;
    const char* reason;
  } cases[] = {
      {"16 MiB and one byte", false, "file larger than 16777216 bytes"},
      {"a FIFO", true, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second round needs the path free, because mkfifo fails if the file of the first round is
    // still there. In the first round there is nothing to remove, which is not an error.
    fs::remove(p);
    if (c.fifo) {
      fs::create_directories(p.parent_path());
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else {
      // Starts from valid TOML and then grows to 16777217 bytes, one above the limit, so the
      // expected reason is the size.
      put(p, "x = 1\n");
      fs::resize_file(p, 16 * 1024 * 1024 + 1);  // sparse: no disk space
    }
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here;
    // the time bound also catches a load that reads the large file before refusing it.
    auto t0 = std::chrono::steady_clock::now();
    auto t = load_param_file("GL1", "u_a");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text, "failed to read param file " + p.string() + ": " + c.reason);
    EXPECT_FALSE(SdkParamStore::load_for_user("GL1", kDeviceKindGlove, "u_a"));
  }
}
#endif

TEST(ParamStore, PruneEmptyTablesKeepsValuesAndDropsEmptyChains) {
  toml::table t;
  toml::table* cur = &t;
  // Each step adds an empty table `a` inside the last one and moves `cur` down into it, giving 200
  // levels with no value anywhere. The whole chain has to go, which works only if a parent is
  // judged after its children.
  for (int i = 0; i < 200; ++i) cur = cur->emplace<toml::table>("a").first->second.as_table();
  t.insert("b", toml::table{{"c", toml::table{}}, {"d", 1}});
  // The result says whether the table itself ended up empty. Here `b.d` remains, so it is false;
  // in the last case `y` goes, which empties `x`, which empties the root, so it is true.
  EXPECT_FALSE(prune_empty_tables(t));
  EXPECT_FALSE(t.contains("a"));
  EXPECT_TRUE(t["b"]["d"].is_integer());
  EXPECT_FALSE(t["b"].as_table()->contains("c"));
  toml::table empty{{"x", toml::table{{"y", toml::table{}}}}};
  EXPECT_TRUE(prune_empty_tables(empty));
}

TEST(ParamStore, SavingTwiceWritesOnceAndMetaIsRebuilt) {
  tovi_testing::TempHome home;
  auto s = SdkParamStore::new_empty("GL1", kDeviceKindGlove, std::string("u_a"));
  ASSERT_TRUE(s->set("imu_mount.meta", ParamValue::text("m")));
  ASSERT_TRUE(s->save());
  ASSERT_TRUE(s->save());
  // The first save clears the dirty state, so the second has nothing to write and the counter
  // stays at 1.
  EXPECT_EQ(s->file_writes(), 1u);
  std::string text = slurp(param_file("u_a", "GL1"));
  // The test never set these `meta` entries: the save adds them. Loading strips them again without
  // marking the store dirty, or every load of an unchanged file would call for a rewrite.
  auto t = *load_param_file("GL1", "u_a");
  EXPECT_EQ(t["meta"]["device_sn"].value_or(std::string()), "GL1") << text;
  EXPECT_TRUE(t["meta"]["last_modified"].is_string());
  // Parses back, meta dropped on load.
  auto s2 = *SdkParamStore::load_for_user("GL1", kDeviceKindGlove, "u_a");
  EXPECT_FALSE(s2->get("meta.device_sn"));
  EXPECT_FALSE(s2->dirty());
  // Another user's save is refused and writes nothing.
  ASSERT_TRUE(s->set("imu_mount.meta", ParamValue::text("n")));
  // The caller names the user it believes is current. The store is bound to `u_a`, so the mismatch
  // is refused before a file for `u_b` can appear.
  auto e = s->save_for_user("u_b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "SDK user changed during operation: expected 'u_b', current 'u_a'");
  EXPECT_FALSE(fs::exists(param_file("u_b", "GL1")));
  // No user at all (nullopt) is not the default user (""): the latter has a parameter file, the
  // former has nowhere to save.
  auto unbound = SdkParamStore::new_empty("GL1", kDeviceKindGlove, std::nullopt);
  EXPECT_EQ(unbound->save().error().text, "SDK user is not available");
}

#ifndef _WIN32  // POSIX only
// A batch is all or nothing: when its save fails, the values already put in memory are taken back,
// in the file layer and the memory layer alike, and the store is as clean as before.
TEST(ParamStore, SetManyRollsBackWhenTheWriteFails) {
  tovi_testing::TempHome home;
  auto s = SdkParamStore::new_empty("GL1", kDeviceKindGlove, std::string("u_a"));
  // This first batch succeeds and reaches the disk, which creates the params directory made
  // unusable below and gives the rollback an old value to keep.
  ASSERT_TRUE(s->set_many_for_user("u_a", {{"imu_mount.meta", ParamValue::text("old")}}));
  fs::path params = param_file("u_a", "GL1").parent_path();
  // A read-only directory (effective for non-root users) and, for every user, a params path
  // that cannot take a temporary file.
  ::chmod(params.c_str(), 0500);
  // Root may write despite mode 0500, so the permission is probed instead of assumed. If it has no
  // effect, the directory is moved aside and a regular file takes its place, which stops root too.
  bool ro_effective = ::access(params.c_str(), W_OK) != 0;
  if (!ro_effective) {
    ::chmod(params.c_str(), 0700);
    fs::rename(params, params.string() + ".real");
    put(params, "not a directory");
  }
  auto r = s->set_many_for_user("u_a", {{"algorithms.tactile_binary.sensitivity", ParamValue::f64(2.0)},
                                        {"hand_model_content", ParamValue::text("<r/>")}});
  ASSERT_FALSE(r);
  // The two ways of blocking the write can fail at different steps with different texts, so only
  // the common beginning is checked.
  EXPECT_EQ(r.error().text.rfind("failed to", 0), 0u) << r.error().text;
  EXPECT_FALSE(s->get("algorithms.tactile_binary.sensitivity"));
  EXPECT_FALSE(s->get("hand_model_content"));
  EXPECT_EQ(s->get_string("imu_mount.meta"), "old");
  EXPECT_FALSE(s->dirty());
  ::chmod(params.c_str(), 0700);
  // Checks run before anything: an undefined key, or a hand model path for the default user.
  auto d = SdkParamStore::new_empty("GL1", kDeviceKindGlove, std::string(""));
  EXPECT_EQ(d->set_many_for_user("", {{"calibration.hand_model_path", ParamValue::text("/x")}}).error().kind,
            SdkErrorKind::UnsupportedOperation);
}
#endif

// Switches the current user under a live store. The same store object is rebound, so whoever holds
// it sees the new user's values, and a switch that cannot load every file leaves both the user and
// the store as they were.
TEST(ParamStore, UserSwitchRebindsStoresOrChangesNothing) {
  tovi_testing::TempHome home;
  StoreBinder binder;
  // `ops` keeps a pointer to `binder`, which is declared first so that it is destroyed last.
  tovi_sdk::users::UserOps ops(&binder);
  auto a = *ops.create_user("Alice", {}, {});
  put(param_file("", "GL1"), "[imu_mount]\nmeta = \"default\"\n");
  put(param_file(a.user_id, "GL1"), "[imu_mount]\nmeta = \"alice\"\n");
  auto store = *SdkParamStore::load("GL1", kDeviceKindGlove);
  // Registering the store is what lets a user switch reach it; until then `ops` has no link to it.
  binder.add(store);
  EXPECT_EQ(store->get_string("imu_mount.meta"), "default");
  ASSERT_TRUE(ops.switch_user(a.user_id));
  EXPECT_EQ(*store->user_id(), a.user_id);
  EXPECT_EQ(store->get_string("imu_mount.meta"), "alice");
  // A device whose file for the new user does not parse: the switch fails, nothing changes.
  put(param_file("", "GL1"), "not toml [");
  auto r = ops.switch_user("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("failed to parse param file", 0), 0u) << r.error().text;
  EXPECT_EQ(ops.current_user()->user_id, a.user_id);
  EXPECT_EQ(store->get_string("imu_mount.meta"), "alice");
  // Deleting the current user moves the devices to the default user's files.
  put(param_file("", "GL1"), "[imu_mount]\nmeta = \"default2\"\n");
  // Deleting the current user loads the default user's file, so the unparsable text had to be
  // replaced first. "default2" differs from the earlier "default" to prove the file was read
  // again.
  ASSERT_TRUE(ops.delete_user(a.user_id));
  EXPECT_EQ(*store->user_id(), "");
  EXPECT_EQ(store->get_string("imu_mount.meta"), "default2");
}
