// Switching the SDK user through the C interface reaches the devices already connected: a
// simulated glove on 127.0.0.1 reads and writes the new user's parameter file, and the procedures
// see the new user. Each test runs in a temporary HOME.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "c_sim_fixture.hpp"
#include "tovi_core/platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using c_sim::last_error;

// Runs against one open device handle and checks that a user switch swaps the parameter file
// behind it without a reconnect. The fixture holds the temporary home, the simulated glove and the
// handle; its helpers create and switch users through the C calls but read and write parameter
// files straight on disk. A test plants a file for a new user, switches, then compares the
// device's sensitivity, the current user or the error text with what it expects.
const char* const kDefaultRefusal = "Default SDK user cannot run calibrate";
const char* const kNoCustomModel = "the default SDK user does not support a custom hand_model_path";

struct UserSwitch : ::testing::Test {
  // A fatal gtest assertion cannot be used in a constructor, so a failed connect is only recorded
  // here; the tests therefore begin by asserting that dev is not null.
  UserSwitch() {
    const ToviConnectOptions o = c_sim::quick_options();
    EXPECT_EQ(c_sim::connect_addr(glove.address(), c_sim::unique("users"), &o, &dev), TOVI_OK) << last_error();
  }
  ~UserSwitch() override {
    if (dev != nullptr) (void)tovi_dev_disconnect(dev);
    tovi_dev_release(dev);
  }

  // A new user; it does not become current.
  std::string create(const char* name) {
    ToviUserInfo u{};
    EXPECT_EQ(tovi_create_user(name, nullptr, nullptr, &u), TOVI_OK) << last_error();
    // The id is copied before the free, which releases the text it points to. The record starts
    // zeroed, so a create that fills nothing in yields an empty id.
    std::string id = u.user_id != nullptr ? u.user_id : "";
    tovi_user_info_free(&u);
    return id;
  }
  // An empty id picks the default user's call. The status goes back unchecked, as one test needs a
  // switch to fail.
  ToviStatus switch_to(const std::string& id) {
    ToviUserInfo u{};
    const ToviStatus s = id.empty() ? tovi_switch_to_default_user(&u) : tovi_switch_user(id.c_str(), &u);
    tovi_user_info_free(&u);
    return s;
  }
  std::string current() {
    ToviUserInfo u{};
    EXPECT_EQ(tovi_current_user(&u), TOVI_OK) << last_error();
    // A missing id becomes "?", because the empty string is the default user's real id.
    std::string id = u.user_id != nullptr ? u.user_id : "?";
    tovi_user_info_free(&u);
    return id;
  }
  // The user's parameter file for the glove.
  fs::path param_file(const std::string& user) const {
    const fs::path sdk = home.path() / ".tovi" / "sdk";
    // With serial S, "" gives .tovi/sdk/params/S.toml and "u-1" gives
    // .tovi/sdk/users/u-1/params/S.toml.
    return (user.empty() ? sdk : sdk / "users" / user) / "params" / (glove.serial + ".toml");
  }
  void write_param_file(const std::string& user, const std::string& text) const {
    fs::create_directories(param_file(user).parent_path());
    std::ofstream(param_file(user), std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so absence has to be tested with
  // fs::exists.
  std::string read_param_file(const std::string& user) const {
    std::ifstream in(param_file(user), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  double sensitivity() {
    double v = -1;
    EXPECT_EQ(tovi_glove_get_tactile_binary_sensitivity(dev, &v), TOVI_OK) << last_error();
    return v;
  }
  // The hand calibration's outcome text, given a second to run.
  std::string calibrate_text() {
    ToviGloveCalibrationOptions o;
    EXPECT_EQ(tovi_glove_calibration_options_default(&o), TOVI_OK);
    o.timeout_s = 1.0;
    ToviGloveCalibrationResult r{};
    const ToviStatus s = tovi_glove_calibrate(dev, &o, nullptr, nullptr, &r);
    // Callers look only for the default user's refusal, so a timeout after the one second counts
    // as permitted just as "ok" does.
    const std::string text = s == TOVI_OK ? "ok" : last_error();
    tovi_glove_calibration_result_free(&r);
    return text;
  }

  // Members are destroyed in reverse order after the destructor body, so the home outlives the
  // simulator and the disconnect.
  tovi_testing::TempHome home;
  c_sim::GloveSim glove;
  ToviDevice* dev = nullptr;
};

TEST_F(UserSwitch, TheGloveReadsAndSavesTheNewUsersFileAndTheProceduresSeeTheNewUser) {
  ASSERT_NE(dev, nullptr);
  const std::string ann = create("Ann");
  write_param_file(ann, "[algorithms.tactile_binary]\nsensitivity = 2.0\n");
  EXPECT_EQ(sensitivity(), 1.0) << "the default user's store has none";
  EXPECT_NE(calibrate_text().find(kDefaultRefusal), std::string::npos) << "the default user may not calibrate";

  ASSERT_EQ(switch_to(ann), TOVI_OK) << last_error();
  EXPECT_EQ(sensitivity(), 2.0) << "read from Ann's file";
  EXPECT_EQ(calibrate_text().find(kDefaultRefusal), std::string::npos) << "Ann may calibrate";

  // The tactile calibration starts as Ann's and reaches its first pose review.
  struct Review {
    // A static member converts to the plain function pointer the C struct takes, and the counter
    // travels through user_data. Returning 2 stops the run, seen below as TOVI_ERR_CANCELLED.
    static int32_t abort_first(const ToviTactilePoseReview* r, void* user_data) {
      if (r != nullptr && r->kind == 0) static_cast<std::atomic<int>*>(user_data)->fetch_add(1);
      return 2;
    }
  };
  std::atomic<int> reviews{0};
  ToviTactileCalibrationOptions to{};
  to.seconds_per_pose = 1.0F;
  to.epochs = 1;
  to.timeout_s = 10.0;
  ToviTactileCalibrationCallbacks cb{};
  cb.on_pose_review = &Review::abort_first;
  cb.pose_review_user_data = &reviews;
  ToviTactileCalibrationSummary summary{};
  EXPECT_EQ(tovi_glove_calibrate_tactile_blocking(dev, &to, &cb, &summary), TOVI_ERR_CANCELLED) << last_error();
  // The cancel has to come from the callback's answer and not from the switch made earlier; a
  // count of one shows that the run stopped at its first review.
  EXPECT_EQ(last_error().find("SDK user changed during calibration"), std::string::npos) << last_error();
  EXPECT_EQ(reviews.load(), 1);
  tovi_tactile_calibration_summary_free(&summary);

  // The next save (a hand model path is saved at once, with what was set before it) goes to
  // Ann's file, not to the default user's.
  const fs::path urdf = home.path() / "hand.urdf";
  std::ofstream(urdf) << "<robot name=\"right_hand\"/>\n";
  ASSERT_EQ(tovi_glove_set_tactile_binary_sensitivity(dev, 1.5), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_glove_set_hand_model_path(dev, tovi_core::platform::path_text(urdf).c_str()), TOVI_OK) << last_error();
  const std::string saved = read_param_file(ann);
  // The planted file said 2.0, so 1.5 shows that the device rewrote it.
  EXPECT_NE(saved.find("1.5"), std::string::npos) << saved;
  EXPECT_NE(saved.find(urdf.string()), std::string::npos) << saved;
  EXPECT_FALSE(fs::exists(param_file(""))) << read_param_file("");
  EXPECT_EQ(sensitivity(), 1.5);
}

TEST_F(UserSwitch, AnUnparsableFileOfTheNewUserLeavesEverythingAsItWas) {
  ASSERT_NE(dev, nullptr);
  const std::string ann = create("Ann");
  // 2.5 differs from the default 1.0, so keeping it after the failed switch cannot be mistaken for
  // a reset.
  write_param_file(ann, "[algorithms.tactile_binary]\nsensitivity = 2.5\n");
  ASSERT_EQ(switch_to(ann), TOVI_OK) << last_error();
  const std::string bob = create("Bob");
  write_param_file(bob, "[algorithms.tactile_binary\nsensitivity = \n");

  EXPECT_EQ(switch_to(bob), TOVI_ERR_INTERNAL);
  EXPECT_NE(last_error().find("failed to parse param file " + param_file(bob).string()), std::string::npos)
      << last_error();
  EXPECT_EQ(current(), ann) << "the registry is unchanged";
  EXPECT_EQ(sensitivity(), 2.5) << "and so is the device";
}

TEST_F(UserSwitch, BackToTheDefaultUserByASwitchOrADeletionRefusesACustomHandModel) {
  ASSERT_NE(dev, nullptr);
  const fs::path urdf = home.path() / "hand.urdf";
  std::ofstream(urdf) << "<robot name=\"right_hand\"/>\n";
  struct Case {
    const char* how;
    bool delete_user;
  };
  // Both rounds use one device and home. The first Ann is never deleted, so the second round adds
  // another user under a different name.
  for (const Case c : {Case{"switch", false}, Case{"delete", true}}) {
    const std::string ann = create(c.delete_user ? "Ann (deleted)" : "Ann");
    ASSERT_EQ(switch_to(ann), TOVI_OK) << last_error();
    // The same path is accepted here and refused further down, so the refusal depends on the user
    // and not on the file.
    ASSERT_EQ(tovi_glove_set_hand_model_path(dev, tovi_core::platform::path_text(urdf).c_str()), TOVI_OK) << c.how << ": " << last_error();
    ASSERT_EQ(tovi_glove_set_tactile_binary_sensitivity(dev, 2.0), TOVI_OK) << last_error();
    if (c.delete_user) {
      ASSERT_EQ(tovi_delete_user(ann.c_str()), TOVI_OK) << last_error();
    } else {
      ASSERT_EQ(switch_to(""), TOVI_OK) << last_error();
    }
    EXPECT_EQ(current(), "") << c.how;
    EXPECT_EQ(tovi_glove_set_hand_model_path(dev, tovi_core::platform::path_text(urdf).c_str()), TOVI_ERR_UNSUPPORTED) << c.how;
    EXPECT_NE(last_error().find(kNoCustomModel), std::string::npos) << c.how << ": " << last_error();
    EXPECT_EQ(sensitivity(), 1.0) << c.how << ": the default user's value";
  }
}

}  // namespace
