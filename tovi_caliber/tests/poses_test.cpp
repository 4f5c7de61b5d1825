/*
 * Checks how recorded coil frames become the pose records used by the calibration. Recordings are
 * keyed by pose name; the transform walks the required names in table order, averages the frames
 * of a pose, converts metres to millimetres, normalizes quaternions, optionally mirrors y, and
 * renames the poses. A separate check reports on quaternion norms without blocking the transform,
 * and an adapter copies message-like structs into the recorded form. Most tests start from a
 * complete valid map and change one thing in it.
 */
#include "tovi_caliber/poses.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tovi_caliber;

namespace {

// Quaternions are stored x, y, z, w, so the default {0, 0, 0, 1} is the identity rotation.
CoilSample sample(float x, float y, float z, std::array<float, 4> q = {0, 0, 0, 1}) { return {{x, y, z}, q}; }

// Coils get distinct x positions, 0.01 m apart. The count is a parameter so that a frame with the
// wrong number of coils can be built too.
EmfFrame frame_of(std::size_t n, std::array<float, 4> q = {0, 0, 0, 1}) {
  EmfFrame f;
  for (std::size_t k = 0; k < n; ++k) f.poses.push_back(sample(0.01f * static_cast<float>(k + 1), 0.02f, -0.03f, q));
  return f;
}

// One frame of five coils for each of the six required poses, 30 quaternions in total; the check
// line test counts on that number.
RecordedPoses full_map() {
  RecordedPoses m;
  for (const auto& name : required_poses()) m[name] = {frame_of(5)};
  return m;
}

TEST(Poses, RequiredPosesInTableOrder) {
  const std::vector<std::string> want{"flat_open",   "pinch_index", "pinch_middle",
                                      "pinch_ring",  "pinch_pinky", "four_finger_bend_90"};
  EXPECT_EQ(required_poses(), want);
  EXPECT_EQ(required_poses(), required_poses());
}

TEST(Poses, SingleFrameRecords) {
  auto m = full_map();
  const float s = std::sqrt(0.5f);
  // Record 3 below is this pose, because records follow the required order and not the
  // alphabetical order of the map.
  m["pinch_ring"][0].poses[2] = sample(0.1f, 0.2f, 0.3f, {0, 0, 2 * s, 2 * s});  // 90 deg about z, norm 2
  auto r = transform_poses(m, false);
  ASSERT_TRUE(r.ok());
  const auto& recs = r.value();
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].name, "palmFlat");
  EXPECT_EQ(recs[5].name, "tableTop");
  ASSERT_TRUE(recs[0].theta_ref.has_value());
  EXPECT_EQ(*recs[0].theta_ref, std::vector<double>(21, 0.0));
  EXPECT_FALSE(recs[0].theta_init);
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_TRUE(recs[i].theta_init);
    EXPECT_FALSE(recs[i].theta_ref.has_value());
  }
  const CoilPose& c = recs[3].coils[2];
  // The float is widened before scaling; multiplying in float first could round differently and
  // miss this comparison.
  EXPECT_DOUBLE_EQ(c.position.x(), static_cast<double>(0.1f) * 1000.0);
  EXPECT_DOUBLE_EQ(c.position.z(), static_cast<double>(0.3f) * 1000.0);
  EXPECT_LT((c.rotation - rot_z(M_PI / 2)).norm(), 1e-6);
}

TEST(Poses, OppositeQuaternionsAverageToTheRotation) {
  auto m = full_map();
  const float c = std::cos(0.3f), s = std::sin(0.3f);
  // q and -q describe the same rotation, so a plain sum of these two frames would cancel to zero.
  // The half angle of 0.3 gives the expected turn of 0.6 rad.
  EmfFrame a = frame_of(5, {0, 0, s, c}), b = frame_of(5, {0, 0, -s, -c});
  m["flat_open"] = {a, b};
  auto r = transform_poses(m, false);
  ASSERT_TRUE(r.ok());
  EXPECT_LT((r.value()[0].coils[0].rotation - rot_z(0.6)).norm(), 1e-6);
}

TEST(Poses, MirrorY) {
  auto m = full_map();
  const float c = static_cast<float>(std::cos(M_PI / 12)), s = static_cast<float>(std::sin(M_PI / 12));
  m["flat_open"][0].poses[1] = sample(0.010f, 0.020f, 0.030f, {0, 0, s, c});  // +30 deg about z
  auto r = transform_poses(m, true);
  ASSERT_TRUE(r.ok());
  // Reflecting y reverses the sense of a turn about z, so +30 degrees must become -30 along with
  // the sign of y. Flipping the position alone would leave a pose that does not match the mirrored
  // hand.
  const CoilPose& p = r.value()[0].coils[1];
  EXPECT_NEAR(p.position.x(), 10.0, 1e-4);
  EXPECT_NEAR(p.position.y(), -20.0, 1e-4);
  EXPECT_NEAR(p.position.z(), 30.0, 1e-4);
  EXPECT_LT((p.rotation - rot_z(-M_PI / 6)).norm(), 1e-6);
}

TEST(Poses, Errors) {
  struct Case {
    const char* name;
    void (*edit)(RecordedPoses&);
    const char* text;
  };
  // Missing and empty are separate errors: erase removes the key, while clear keeps it with no
  // frames. Frame numbers in the text count from 0, so the second frame is reported as frame 1.
  const Case cases[] = {
      {"missing", [](RecordedPoses& m) { m.erase("pinch_ring"); }, "missing required pose: pinch_ring"},
      {"empty", [](RecordedPoses& m) { m["pinch_index"].clear(); }, "pose 'pinch_index' has no frames"},
      {"six coils",
       [](RecordedPoses& m) { m["pinch_middle"] = {frame_of(5), frame_of(6)}; },
       "pose 'pinch_middle' frame 1: expected 5 fingers, got 6"},
      {"first row wins",
       [](RecordedPoses& m) {
         // The last required pose is missing and the first is empty; the first in table order is
         // reported, so the checks run pose by pose.
         m.erase("four_finger_bend_90");
         m["flat_open"].clear();
       },
       "pose 'flat_open' has no frames"},
  };
  for (const auto& c : cases) {
    auto m = full_map();
    c.edit(m);
    auto r = transform_poses(m, false);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
}

TEST(Poses, QuaternionCheckLine) {
  RecordedPoses empty;
  EXPECT_FALSE(quaternion_check_line(empty).has_value());

  auto m = full_map();
  // The nearest float to 1.00005 is slightly smaller, hence 4.99e-5 in the text. A deviation this
  // small still counts as unit.
  m["flat_open"][0].poses[0].orientation = {0, 0, 0, 1.00005f};
  auto line = quaternion_check_line(m);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with("[INFO] transform_poses: all 30 quaternions are unit (max |norm - 1| = 4.99e-5)"))
      << *line;

  // A pose that is not required is still counted: 30 + 5 = 35 quaternions, 5 of them off, which is
  // 14.29 percent.
  m["warmup"] = {frame_of(5, {0, 0, 0, 1.001f})};
  // std::map orders "warmup" last; make it the only violator so it is named.
  line = quaternion_check_line(m);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "[WARN] transform_poses: non-unit quaternions detected: 5/35 (14.29%), max |norm - 1| = 1.00e-3, first at "
            "pose='warmup' frame=0 finger=0 norm=1.001000");
  // The warning does not stop the transform, and the extra pose does not make it fail.
  EXPECT_TRUE(transform_poses(m, false).ok());
}

TEST(Poses, AdapterReadsMessageShape) {
  // These local types share only member names with a message, which shows that the adapter depends
  // on the shape and not on a certain type. The confidence member has no counterpart in the checks
  // and must not get in the way.
  struct V3 { float x, y, z; };
  struct Q { float x, y, z, w; };
  struct P { V3 position; Q orientation; };
  struct E { P pose; float confidence; };
  struct A { std::vector<E> poses; };
  std::map<std::string, std::vector<A>> msgs;
  msgs["flat_open"] = {A{{E{P{{1, 2, 3}, {0, 0, 0, 1}}, 0.5f}}}};
  const RecordedPoses r = to_recorded_poses(msgs);
  ASSERT_EQ(r.at("flat_open").size(), 1u);
  EXPECT_EQ(r.at("flat_open")[0].poses[0].position[2], 3.0f);
  EXPECT_EQ(r.at("flat_open")[0].poses[0].orientation[3], 1.0f);
}

}  // namespace
