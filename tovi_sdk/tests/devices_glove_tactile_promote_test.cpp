// Installing a staged contact model for a user and glove: backups, restores and the stale
// explicit model directory parameter, in a temporary HOME.
#include <gtest/gtest.h>

#include <fstream>

#include "tovi_sdk/devices/tovi_glove/tactile_api.hpp"
#include "tovi_sdk/users/layout.hpp"
#include "tovi_sdk/users/user_ops.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ta = tovi_sdk::devices::tovi_glove::tactile_api;
using tovi_sdk::params::SdkParamStore;

constexpr std::string_view kTarget = "tovi_sdk::devices::tovi_glove::tactile_api";
constexpr const char* kSerial = "GLP1";

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
// A missing file reads as an empty string, so a comparison with a tag fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
// A model directory whose contact.json reads `tag`.
void model(const fs::path& dir, std::string_view tag) {
  // The tags used here aren't JSON, yet installing works: promotion doesn't refuse a manifest it
  // can't parse, so plain words can mark which model is in place.
  put(dir / "contact.json", tag);
  put(dir / "contact.npz", "npz");
  put(dir / "contact.safetensors", "st");
}

// SetUp only works out the paths; it puts no model in the model, backup or staged directory, so a
// test makes those it needs. `backup` sits beside the model directory under the name that the
// promotion uses when it moves the old model aside.
struct Promote : ::testing::Test {
  void SetUp() override {
    auto u = tovi_sdk::users::UserOps().create_user("Promoter", std::nullopt, std::nullopt);
    ASSERT_TRUE(u) << u.error().to_string();
    user = u->user_id;
    model_dir = tovi_sdk::users::user_tactile_model_paths(user, kSerial)->model_dir;
    backup = model_dir.parent_path() / "model.promote-bak";
    staged = home.path() / "run" / "trained_model";
    store = SdkParamStore::new_empty(kSerial, 1, user);
  }
  tovi_sdk::SdkResult<fs::path> promote() { return ta::promote_tactile_model(user, store, kSerial, staged); }

  tovi_testing::TempHome home;
  std::string user;
  fs::path model_dir, backup, staged;
  std::shared_ptr<SdkParamStore> store;
};

TEST_F(Promote, StagedModelReplacesThePreviousOneWithoutLeavingABackup) {
  struct Case {
    bool previous, leftover_backup;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    fs::remove_all(model_dir.parent_path());
    if (c.previous) model(model_dir, "old");
    // With both a model and an old backup present, the model is the current one; the backup is
    // only a leftover and must neither block the move nor survive it.
    if (c.leftover_backup) model(backup, "older");
    model(staged, "new");
    auto r = promote();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, model_dir);
    EXPECT_EQ(slurp(model_dir / "contact.json"), "new");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(backup)) << c.previous << c.leftover_backup;
  }
}

TEST_F(Promote, AMissingStagedDirectoryRestoresThePreviousModel) {
  model(model_dir, "old");
  // The old model is moved aside before the staged one is installed, so a failure at the second
  // step has to move it back.
  auto r = promote();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: tactile promote: install staged model: No such file or directory (os error 2)");
  EXPECT_EQ(slurp(model_dir / "contact.json"), "old");
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(Promote, TheBackupOfAnInterruptedPromotionIsTheModelWhenNoModelDirectoryExists) {
  // A crash after the model was moved aside and before the staged one arrived.
  model(backup, "old");
  ASSERT_FALSE(fs::exists(model_dir));
  // The call fails for want of a staged model but still puts the backup back as the model.
  auto failed = promote();  // nothing staged
  ASSERT_FALSE(failed);
  EXPECT_EQ(slurp(model_dir / "contact.json"), "old");
  EXPECT_FALSE(fs::exists(backup));

  model(backup, "old");
  // The first half restored the model, so it is removed again to rebuild the crash state, this
  // time with a staged model, which then wins over the backup.
  fs::remove_all(model_dir);
  model(staged, "new");
  ASSERT_TRUE(promote());
  EXPECT_EQ(slurp(model_dir / "contact.json"), "new");
  EXPECT_FALSE(fs::exists(backup));
}

// The key has no parameter row: no set() can write it and a load drops it, but a store whose
// persisted layer still holds it (written before that rule) must not make an install fail.
TEST_F(Promote, AStaleExplicitModelDirIsRemovedAndSavedWhileItsOwnDirectoryStays) {
  // `reset` is true only for the value that names some other directory. An empty value names none,
  // and the model's own path counts as the same with or without a trailing slash, so these stay as
  // they are.
  struct Case {
    std::string value;
    bool reset;
  } cases[] = {{"/elsewhere/model", true}, {"", false}, {model_dir.string(), false}, {model_dir.string() + "/", false}};
  for (const auto& c : cases) {
    toml::table persisted;
    persisted.insert_or_assign("algorithms", toml::table{{"tactile_binary", toml::table{{"model_dir", c.value}}}});
    store = std::make_shared<SdkParamStore>(kSerial, 1, user, std::move(persisted), false);
    // Staged anew for each case, because a successful promotion moves the staged directory away.
    model(staged, "new");
    tovi_sim::LogCapture logs;
    auto r = promote();
    ASSERT_TRUE(r) << c.value << ": " << r.error().to_string();
    const bool warned = logs.contains("WARN " + std::string(kTarget) +
                                      ": tactile install: resetting stale explicit algorithms.tactile_binary.model_dir=" +
                                      c.value + " to empty so the freshly installed model at " + model_dir.string() +
                                      " takes effect (SN default load)");
    EXPECT_EQ(warned, c.reset) << c.value;
    // "<absent>" tells a removed key from one left as an empty string, which the second case
    // needs.
    EXPECT_EQ(store->get_string(ta::kLegacyModelDirKey).value_or("<absent>"), c.reset ? "<absent>" : c.value);
    // A reset is saved at once, with one write and nothing left dirty; the other cases don't write
    // the file.
    EXPECT_EQ(store->file_writes(), c.reset ? 1u : 0u) << c.value;
    EXPECT_FALSE(store->dirty());
  }
}

TEST_F(Promote, WithoutAStoreTheGloveStoreOfTheCurrentUserIsOpened) {
  // With a null store the one that gets opened belongs to the current user, so the user is
  // switched to first.
  ASSERT_TRUE(tovi_sdk::users::UserOps().switch_user(user));
  model(staged, "new");
  auto r = ta::promote_tactile_model(user, nullptr, kSerial, staged);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(slurp(*r / "contact.json"), "new");
}

TEST_F(Promote, NamesThatCannotBePathsAreRefusedBeforeAnythingMoves) {
  model(staged, "new");
  // An empty name, the parent directory and a name with a separator would not give the serial a
  // single directory of its own.
  for (const char* serial : {"", "..", "a/b"}) {
    auto r = ta::promote_tactile_model(user, store, serial, staged);
    ASSERT_FALSE(r) << serial;
    EXPECT_NE(r.error().to_string().find("invalid device serial number"), std::string::npos) << r.error().to_string();
  }
  EXPECT_TRUE(fs::exists(staged / "contact.json"));
}

}  // namespace
