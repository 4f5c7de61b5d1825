// The calibrate procedure's set-up checks, the published hand model and the summary object.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tovi_caliber/poses.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/execute/calibrate/entry.hpp"
#include "tovi_sdk/users/layout.hpp"
#include "tovi_sdk/users/user_ops.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

using namespace tovi_sdk::execute::calibrate;
using tovi_sdk::device::TypedValue;
using tovi_sdk::records::registry::UserInfo;

std::string error_text(const tovi_sdk::SdkError& e) { return e.to_string(); }

TEST(CalibrateEntryTest, RecordingSourceIsOneOfThreeExactTexts) {
  // A case that succeeds fills want and leaves error null; a case that fails leaves want empty and
  // gives the full error text. The loop below picks its branch by whether want is set.
  struct Case {
    std::optional<TypedValue> value;
    std::optional<RecordingSource> want;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, RecordingSource::ToviSdk, nullptr},
      {TypedValue::from_string("tovi_cli"), RecordingSource::ToviCli, nullptr},
      {TypedValue::from_string("tovi_studio"), RecordingSource::ToviStudio, nullptr},
      {TypedValue::from_string("tovi_sdk"), RecordingSource::ToviSdk, nullptr},
      {TypedValue::from_string("studio"), std::nullopt,
       "Execute error [calibrate] (0x410A): calibration recording protocol error: invalid recording_source \"studio\"; "
       "expected tovi_cli, tovi_studio, or tovi_sdk"},
      {TypedValue::from_string("TOVI_SDK"), std::nullopt,
       "Execute error [calibrate] (0x410A): calibration recording protocol error: invalid recording_source \"TOVI_SDK\"; "
       "expected tovi_cli, tovi_studio, or tovi_sdk"},
      {TypedValue::from_string(" tovi_sdk\n\""), std::nullopt,
       "Execute error [calibrate] (0x410A): calibration recording protocol error: invalid recording_source \" "
       "tovi_sdk\\n\\\"\"; expected tovi_cli, tovi_studio, or tovi_sdk"},
      {TypedValue::from_bool(true), std::nullopt,
       "Execute error [calibrate] (0x410A): Invalid recording_source parameter type; expected tovi_cli, tovi_studio, or "
       "tovi_sdk"},
  };
  for (const auto& c : cases) {
    // The parser takes a pointer, so a parameter that was not given arrives as nullptr. The first
    // case shows that this is no error: it yields ToviSdk, the same result as the text "tovi_sdk".
    auto r = parse_recording_source(c.value ? &*c.value : nullptr);
    if (c.want) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // The whole text is compared, so the quoting of the rejected value counts too: a space
      // stays, a newline becomes \n and a quote becomes \". A value that is not a string has its
      // own message without the value, but shares the code 0x410A.
      EXPECT_EQ(error_text(r.error()), c.error);
    }
  }
}

// Trimming decides whether the value is accepted, while the error repeats the raw input. The two
// checks with surrounding blanks below pin down both halves.
TEST(CalibrateEntryTest, HandProfileIsTrimmedButReportedAsPassed) {
  tovi_sim::LogCapture logs;
  EXPECT_TRUE(parse_hand_profile(TypedValue::from_string("  tovihand2\t")).ok());
  // The warning prints the trimmed name: the input had two leading spaces and a trailing tab, and
  // neither shows between the quotes.
  EXPECT_TRUE(logs.contains("WARN tovi_sdk::execute::executors::calibrate::entry: [calibrate] hand_profile=\"tovihand2\" "
                            "is deprecated and ignored"));
  EXPECT_TRUE(parse_hand_profile(TypedValue::from_string("tovihand")).ok());
  // Here the spaces around tovihand3 must survive in the message, so the error has to be built
  // from the raw text and not from the trimmed copy.
  EXPECT_EQ(error_text(parse_hand_profile(TypedValue::from_string(" tovihand3 ")).error()),
            "Execute error [calibrate] (0x4106): Invalid hand_profile \" tovihand3 \"; expected tovihand or tovihand2");
  // A wrong type has its own code, 0x4107, apart from 0x4106 for a string with an unknown name.
  // Callers can tell the two apart without reading the text.
  EXPECT_EQ(error_text(parse_hand_profile(TypedValue::from_u32(2)).error()),
            "Execute error [calibrate] (0x4107): Invalid hand_profile parameter type; expected string tovihand or "
            "tovihand2");
}

TEST(CalibrateEntryTest, DefaultUserAndUnknownHandSideAreRefused) {
  UserInfo named{"u1", "Alice", std::nullopt, false, "t", "t", std::nullopt};
  EXPECT_TRUE(refuse_default_sdk_user(named).ok());
  UserInfo def = named;
  def.is_default = true;
  // This user keeps is_default false and loses just its id, so the check must look at both fields.
  // An empty user_id alone is enough for refusal, with the same code and advice as the flagged
  // default user.
  UserInfo blank = named;
  blank.user_id.clear();
  for (const auto& u : {def, blank}) {
    auto r = refuse_default_sdk_user(u);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), 0x4108u);
    EXPECT_NE(error_text(r.error()).find("Default SDK user cannot run calibrate. Create a user profile first \u2014 e.g. "
                                         "SdkManager.create_user(\"user1\") then switch_user()"),
              std::string::npos);
  }
  // The side decides two things at once: left gives Handedness::Left with mirror_y set, right
  // gives Handedness::Right with it clear.
  EXPECT_EQ(parse_hand_side("left")->handedness, Handedness::Left);
  EXPECT_TRUE(parse_hand_side("left")->mirror_y);
  EXPECT_EQ(parse_hand_side("right")->handedness, Handedness::Right);
  EXPECT_FALSE(parse_hand_side("right")->mirror_y);
  // Matching is exact. A capital letter, an empty text and a trailing space are each refused,
  // unlike hand_profile above, where blanks around the name are trimmed.
  for (const char* bad : {"Left", "", "right "}) {
    EXPECT_EQ(error_text(parse_hand_side(bad).error()),
              std::string("Execute error [calibrate] (0x4205): device returned unknown hand_side \"") + bad +
                  "\"; expected \"left\" or \"right\". Fix the device-side metadata before retrying calibrate.");
  }
}

TEST(CalibrateEntryTest, RequiredPosesComeInTableOrderAndMissingOnesAreNamed) {
  // The result holds pointers to pose rows, so the test gathers their names to compare both the
  // selection and the order in one step. A swapped pair would fail here just as a missing pose
  // would.
  auto rows = resolve_calibration_poses(tovi_caliber::required_poses());
  ASSERT_TRUE(rows.ok());
  std::vector<std::string_view> names;
  for (const auto* r : *rows) names.push_back(r->name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky",
                                                  "four_finger_bend_90", "flat_open"}));
  // One known name stands among two unknown ones. The lookup must go on after the first miss,
  // since the message lists both "fist" and "wave" and leaves out flat_open.
  auto missing = resolve_calibration_poses({"flat_open", "fist", "wave"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), 0x4101u);
  EXPECT_NE(error_text(missing.error()).find("[\"fist\", \"wave\"]"), std::string::npos);
}

std::string read_all(const std::filesystem::path& p) {
  // Binary mode keeps the platform from translating line ends, so the comparison with the URDF
  // text is byte for byte.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CalibrateEntryTest, PublishWritesTheSideFileAndSetsTheContentUnlessThePathIsCustom) {
  // Locals are destroyed in reverse order, so declaring the temporary home first keeps it in place
  // until ops and the stores below are gone.
  tovi_testing::TempHome home;
  tovi_sdk::users::UserOps ops;
  auto user = ops.create_user("Alice", std::nullopt, std::nullopt);
  ASSERT_TRUE(user.ok());
  const std::string id = user->user_id;
  const std::string urdf = "<robot name=\"hand\"/>";
  // sets_content is the expected effect on the store's hand_model_content: true when no path is
  // configured, false when the user has chosen a path outside.
  struct Case {
    Handedness side;
    std::optional<std::string> configured;
    bool sets_content;
  };
  const auto outside = (home.path() / "elsewhere" / "mine.urdf").string();
  const Case cases[] = {
      {Handedness::Right, std::nullopt, true},
      {Handedness::Left, std::nullopt, true},
      {Handedness::Right, outside, false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty store. With a shared one, content set by an earlier case
    // would still be there in the custom path case and hide the difference under test.
    auto store = tovi_sdk::params::SdkParamStore::new_empty("GL1", tovi_sdk::params::kDeviceKindGlove, id);
    if (c.configured) {
      ASSERT_TRUE(store->set("calibration.hand_model_path", tovi_sdk::params::ParamValue::text(*c.configured)).ok());
    }
    auto path = publish_calibrated_hand_model(*store, id, c.side, urdf);
    ASSERT_TRUE(path.ok()) << error_text(path.error());
    // The name follows the side even when a path is configured: the third case returns
    // right_hand.urdf, not mine.urdf. A custom path therefore does not redirect the published
    // file.
    EXPECT_EQ(path->filename(), c.side == Handedness::Left ? "left_hand.urdf" : "right_hand.urdf");
    EXPECT_EQ(read_all(*path), urdf);
    EXPECT_EQ(store->get_string("hand_model_content").has_value(), c.sets_content);
    if (c.configured) {
      // Publishing must leave the user's own setting as it was, and not point it at the file just
      // written.
      EXPECT_EQ(store->get_string("calibration.hand_model_path"), c.configured);
    }
  }
  // A user without a data directory name cannot be written: 0x4207.
  auto store = tovi_sdk::params::SdkParamStore::new_empty("GL1", tovi_sdk::params::kDeviceKindGlove, id);
  // The store still carries the valid id; just the id argument is bad. The failure comes back as
  // an error result that the caller has to check.
  auto bad = publish_calibrated_hand_model(*store, "../escape", Handedness::Left, urdf);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), 0x4207u);
  EXPECT_NE(error_text(bad.error()).find("Failed to publish calibrated hand model: "), std::string::npos);
}

TEST(CalibrateEntryTest, SummaryHasFiveSortedKeysOrNineWithQuality) {
  UserInfo user{"u1", "Alice", std::nullopt, false, "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", "ext"};
  // std::map keeps its keys sorted, so flat_open comes before pinch_index in the output although
  // it is listed second here.
  const std::map<std::string, std::size_t> frames{{"pinch_index", 31}, {"flat_open", 30}};
  const auto plain = calibrate_result_json("/h/right_hand.urdf", frames, "right", user, nullptr);
  auto v = tovi_core::codec::json::parse(plain);
  ASSERT_TRUE(v.ok());
  std::vector<std::string> keys;
  for (const auto& m : v->members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"calibrated_urdf", "frames_per_pose", "handedness", "poses_collected", "sdk_user"}));
  // None of the inputs contains a space, so finding one would mean that the JSON is no longer
  // written in compact form.
  EXPECT_EQ(plain.find(' '), std::string::npos);
  EXPECT_NE(plain.find(R"("frames_per_pose":{"flat_open":30,"pinch_index":31})"), std::string::npos);
  // poses_collected is the number of entries in the map, 2 here, and not the 61 frames they add up
  // to.
  EXPECT_NE(plain.find(R"("poses_collected":2)"), std::string::npos);
  // For this user the description key is left out altogether, not written as null, while the
  // external_id that is set does appear.
  EXPECT_EQ(plain.find("description"), std::string::npos);
  EXPECT_NE(plain.find(R"("external_id":"ext")"), std::string::npos);

  // Passing a quality object instead of nullptr adds four keys to the five: hyperext_joints,
  // position_rms_mm, quality_grade and rotation_rms_deg. They are merged into the sorted order,
  // not appended at the end.
  tovi_caliber::CalibrationQuality q;
  q.quality_grade = "good";
  q.position_rms_mm = 1.5;
  // JSON has no NaN. The last check of this test expects null in its place, with the key kept, so
  // the summary still parses and still has nine keys.
  q.rotation_rms_deg = std::numeric_limits<double>::quiet_NaN();
  q.hyperext_joints = 2;
  const auto full = calibrate_result_json("/h/right_hand.urdf", frames, "right", user, &q);
  auto w = tovi_core::codec::json::parse(full);
  ASSERT_TRUE(w.ok());
  keys.clear();
  for (const auto& m : w->members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"calibrated_urdf", "frames_per_pose", "handedness", "hyperext_joints",
                                            "poses_collected", "position_rms_mm", "quality_grade", "rotation_rms_deg",
                                            "sdk_user"}));
  EXPECT_NE(full.find(R"("rotation_rms_deg":null)"), std::string::npos);
}

}  // namespace
