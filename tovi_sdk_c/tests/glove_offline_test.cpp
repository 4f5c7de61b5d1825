// The offline glove pipeline through the C interface: creation and its sources, the one solve
// shared by a frame's three pose computations, result records and their release, and the
// per-part IMU filters. EMF frames come from forward kinematics of the glove's hand model.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "c_sim_fixture.hpp"
#include "tovi_sim/glove_emf.hpp"

namespace {

using c_sim::last_error;

std::string right_hand_model_path() {
  const char* root = std::getenv("TOVI_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tovi_sdk/data/tovi_glove/right_hand.urdf";
}

struct Frame {
  std::vector<ToviEmfPose> poses;
  ToviEmfPoseArray array{};
};

// The coil poses of the scripted motion at frame n, as the host would pass them.
void fill_frame(Frame& f, uint32_t seq, uint64_t n) {
  tovi_sim::GloveEmfScript emf;
  emf.right = true;
  {
    std::FILE* fp = std::fopen(right_hand_model_path().c_str(), "rb");
    EXPECT_NE(fp, nullptr);
    char buf[4096];
    std::size_t got = 0;
    while (fp && (got = std::fread(buf, 1, sizeof buf, fp)) > 0) emf.urdf.append(buf, got);
    if (fp) std::fclose(fp);
  }
  const auto truth = tovi_sim::glove_emf_truth(emf, n);
  f.poses.assign(5, ToviEmfPose{});
  for (int i = 0; i < 5; ++i) {
    f.poses[i].pose.position = {static_cast<float>(truth.coil_pos[i][0]), static_cast<float>(truth.coil_pos[i][1]),
                                static_cast<float>(truth.coil_pos[i][2])};
    const auto& q = truth.coil_rot[i];
    f.poses[i].pose.orientation = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
                                   static_cast<float>(q[3])};
    f.poses[i].confidence = 1;
  }
  std::memset(&f.array, 0, sizeof f.array);
  f.array.header.seq = seq;
  f.array.header.timestamp_us = 1000 + seq;
  std::strcpy(f.array.header.frame_id, "r_hand_emf_tx");
  f.array.poses = f.poses.data();
  f.array.poses_count = 5;
}

[[maybe_unused]] std::string text_of(ToviStatus (*get)(ToviGloveOfflinePipeline*, char*, size_t, size_t*), ToviGloveOfflinePipeline* p,
                    size_t* needed) {
  char buf[512];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(get(p, buf, sizeof buf, needed), TOVI_OK) << last_error();
  return buf;
}

struct OfflinePipeline : ::testing::Test {
  tovi_testing::TempHome home;
};

#ifndef _WIN32  // POSIX only
TEST_F(OfflinePipeline, CreationRefusesBadSidesAndUnreadableModelsAndNamesItsSource) {
  ToviGloveOfflinePipeline* p = reinterpret_cast<ToviGloveOfflinePipeline*>(0x1);
  for (int32_t side : {-1, 2}) {
    EXPECT_EQ(tovi_glove_offline_create("SN-OFF", side, nullptr, &p), TOVI_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "tovi_glove_offline_create: unknown hand_side " + std::to_string(side));
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<ToviGloveOfflinePipeline*>(0x1);
  }
  // A missing file, a directory and a FIFO are refused at once (a FIFO with no writer would
  // block a plain read for ever).
  const std::string dir = home.path().string();
  const std::string fifo = dir + "/model.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Bad {
    std::string path;
    std::string reason;
  };
  for (const Bad& b : {Bad{dir + "/missing.urdf", "No such file or directory"}, Bad{dir, "Is a directory"},
                       Bad{fifo, "not a regular file"}}) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tovi_glove_offline_create("SN-OFF", TOVI_HANDEDNESS_RIGHT, b.path.c_str(), &p), TOVI_ERR_INTERNAL);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    const std::string want = "Internal error: failed to read explicit urdf_path (" + b.path + "): ";
    EXPECT_EQ(last_error().substr(0, want.size()), want) << last_error();
    EXPECT_NE(last_error().find(b.reason), std::string::npos) << last_error();
    EXPECT_EQ(p, nullptr);
  }

  // No path with the default user: the built-in model, whose path is the empty text.
  ASSERT_EQ(tovi_glove_offline_create("SN-OFF", TOVI_HANDEDNESS_LEFT, nullptr, &p), TOVI_OK) << last_error();
  int32_t v = -7;
  EXPECT_EQ(tovi_glove_offline_urdf_source(p, &v), TOVI_OK);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(tovi_glove_offline_handedness(p, &v), TOVI_OK);
  EXPECT_EQ(v, TOVI_HANDEDNESS_LEFT);
  size_t needed = 0;
  EXPECT_EQ(text_of(tovi_glove_offline_urdf_source_path, p, &needed), "");
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(text_of(tovi_glove_offline_serial_number, p, &needed), "SN-OFF");
  EXPECT_EQ(needed, 7u);
  char small[6];
  EXPECT_EQ(tovi_glove_offline_serial_number(p, small, sizeof small, &needed), TOVI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 7u);
  EXPECT_EQ(tovi_glove_offline_handedness(p, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_glove_offline_handedness: NULL out");
  tovi_glove_offline_free(p);

  // An explicit model file.
  const std::string model = right_hand_model_path();
  ASSERT_EQ(tovi_glove_offline_create("SN-OFF", TOVI_HANDEDNESS_RIGHT, model.c_str(), &p), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_glove_offline_urdf_source(p, &v), TOVI_OK);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(text_of(tovi_glove_offline_urdf_source_path, p, &needed), model);
  EXPECT_EQ(needed, model.size() + 1);
  tovi_glove_offline_free(p);
}
#endif

// A free of the handle while a call is still running on another thread (here: waiting for the
// lock behind a solve that holds it) leaves the pipeline to that call: every call holds its own
// reference until it returns, so neither the waiting call nor the solve touches a freed pipeline.
TEST_F(OfflinePipeline, AFreeDuringACallLeavesThePipelineToTheCall) {
  using Call = ToviStatus (*)(ToviGloveOfflinePipeline*, const Frame&);
  static const ToviImuData kImu = [] {
    ToviImuData d{};
    d.header.timestamp_us = 10;
    d.linear_acceleration = {0, 0, 9.81};
    return d;
  }();
  const struct {
    const char* name;
    Call call;
  } cases[] = {
      {"imu palm", [](ToviGloveOfflinePipeline* q, const Frame&) {
         ToviImuData out;
         return tovi_glove_offline_compute_imu_data_palm(q, &kImu, &out);
       }},
      {"imu pinky", [](ToviGloveOfflinePipeline* q, const Frame&) {
         ToviImuData out;
         return tovi_glove_offline_compute_imu_data_pinky(q, &kImu, &out);
       }},
      {"handedness", [](ToviGloveOfflinePipeline* q, const Frame&) {
         int32_t v;
         return tovi_glove_offline_handedness(q, &v);
       }},
      {"urdf source", [](ToviGloveOfflinePipeline* q, const Frame&) {
         int32_t v;
         return tovi_glove_offline_urdf_source(q, &v);
       }},
      {"serial number", [](ToviGloveOfflinePipeline* q, const Frame&) {
         char buf[64];
         return tovi_glove_offline_serial_number(q, buf, sizeof buf, nullptr);
       }},
      {"urdf path", [](ToviGloveOfflinePipeline* q, const Frame&) {
         char buf[512];
         return tovi_glove_offline_urdf_source_path(q, buf, sizeof buf, nullptr);
       }},
      {"skeleton", [](ToviGloveOfflinePipeline* q, const Frame& f) {
         ToviHandSkeleton out;
         const ToviStatus s = tovi_glove_offline_compute_hand_skeleton(q, &f.array, &out);
         if (s == TOVI_OK) tovi_hand_skeleton_free(&out);
         return s;
       }},
      {"tip poses", [](ToviGloveOfflinePipeline* q, const Frame& f) {
         ToviFingertipPoses out;
         const ToviStatus s = tovi_glove_offline_compute_tip_poses(q, &f.array, &out);
         if (s == TOVI_OK) tovi_fingertip_poses_free(&out);
         return s;
       }},
  };
  const std::string model = right_hand_model_path();
  auto solve = [](ToviGloveOfflinePipeline* q, const Frame* f, ToviStatus* status) {
    ToviHandJointAngles angles;
    *status = tovi_glove_offline_compute_hand_joint_angles(q, &f->array, &angles);
    if (*status == TOVI_OK) tovi_hand_joint_angles_free(&angles);
  };
  // How long one solve of a new frame takes here: the waits below are fractions of it, so that
  // the second call starts while the solve holds the lock and the free comes while both run.
  std::chrono::nanoseconds solve_time{0};
  {
    ToviGloveOfflinePipeline* q = nullptr;
    ASSERT_EQ(tovi_glove_offline_create("SN-RACE", TOVI_HANDEDNESS_RIGHT, model.c_str(), &q), TOVI_OK) << last_error();
    for (uint32_t n = 0; n < 3; ++n) {
      Frame f;
      fill_frame(f, 100 + n, 30 + n);
      ToviStatus st = TOVI_ERR_INTERNAL;
      const auto t0 = std::chrono::steady_clock::now();
      solve(q, &f, &st);
      solve_time = std::max(solve_time, std::chrono::steady_clock::now() - t0);
      ASSERT_EQ(st, TOVI_OK) << last_error();
    }
    tovi_glove_offline_free(q);
  }
  ASSERT_GT(solve_time / 4, std::chrono::microseconds(20)) << "a solve is too quick here to hold the lock for a second call";
  // The free must come after each call has started (a free before a call is the host's fault,
  // not this race): the waits are also well past the time a new thread takes to get going here,
  // which under wine and load can be longer than a solve.
  std::chrono::nanoseconds thread_start{0};
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::chrono::nanoseconds took{0};
    std::thread([&] { took = std::chrono::steady_clock::now() - t0; }).join();
    thread_start = std::max(thread_start, took);
  }
  const auto step = std::max<std::chrono::nanoseconds>(solve_time / 4, 10 * thread_start);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t round = 0; round < 4; ++round) {
      ToviGloveOfflinePipeline* q = nullptr;
      ASSERT_EQ(tovi_glove_offline_create("SN-RACE", TOVI_HANDEDNESS_RIGHT, model.c_str(), &q), TOVI_OK)
          << last_error();
      Frame solving, other;
      fill_frame(solving, 200 + round, 50 + round);
      fill_frame(other, 300 + round, 60 + round);
      // Three calls wait behind the solve, so that some are still waiting when the solve ends.
      constexpr int kWaiting = 3;
      ToviStatus solved = TOVI_ERR_INTERNAL;
      ToviStatus called[kWaiting] = {TOVI_ERR_INTERNAL, TOVI_ERR_INTERNAL, TOVI_ERR_INTERNAL};
      // Each thread says when it makes its call; the waits after that let it get inside.
      std::atomic<int> calling{0};
      std::thread b([&] {
        ++calling;
        solve(q, &solving, &solved);
      });
      while (calling < 1) std::this_thread::yield();
      std::this_thread::sleep_for(step);
      std::vector<std::thread> waiting;
      for (int i = 0; i < kWaiting; ++i) {
        waiting.emplace_back([&, i] {
          ++calling;
          called[i] = c.call(q, other);
        });
      }
      while (calling < 1 + kWaiting) std::this_thread::yield();
      std::this_thread::sleep_for(step);
      tovi_glove_offline_free(q);
      for (auto& t : waiting) t.join();
      b.join();
      EXPECT_EQ(solved, TOVI_OK);
      for (ToviStatus st : called) EXPECT_EQ(st, TOVI_OK);
    }
  }
}

struct Solved : OfflinePipeline {
  void SetUp() override {
    const std::string model = right_hand_model_path();
    ASSERT_EQ(tovi_glove_offline_create("SN-SOLVE", TOVI_HANDEDNESS_RIGHT, model.c_str(), &p), TOVI_OK)
        << last_error();
  }
  void TearDown() override { tovi_glove_offline_free(p); }
  ToviGloveOfflinePipeline* p = nullptr;
};

TEST_F(Solved, AFramesThreeResultsShareOneSolveAndANewFrameSolvesAgain) {
  Frame a, b;
  fill_frame(a, 3, 10);
  fill_frame(b, 4, 10);  // the same poses, another seq: another input
  ToviHandJointAngles angles;
  ASSERT_EQ(tovi_glove_offline_compute_hand_joint_angles(p, &a.array, &angles), TOVI_OK) << last_error();
  EXPECT_EQ(angles.header.seq, 3u);
  ASSERT_EQ(angles.fingers_count, 5u);
  for (size_t f = 0; f < 5; ++f) {
    for (double x : angles.fingers[f].angles) EXPECT_TRUE(std::isfinite(x));
  }
  ToviHandSkeleton skeleton;
  ASSERT_EQ(tovi_glove_offline_compute_hand_skeleton(p, &a.array, &skeleton), TOVI_OK) << last_error();
  EXPECT_EQ(skeleton.header.seq, 3u);
  EXPECT_STREQ(skeleton.header.frame_id, "r_wrist");
  ASSERT_GT(skeleton.joints_count, 0u);
  EXPECT_NE(skeleton.joints[0].name[0], '\0');
  // Fingertip messages are numbered once per solved input: a repeat of the frame reuses its
  // result, the next frame is solved and numbered anew.
  std::vector<uint32_t> tip_seqs;
  for (const Frame* f : {&a, &a, &b, &b}) {
    ToviFingertipPoses tips;
    ASSERT_EQ(tovi_glove_offline_compute_tip_poses(p, &f->array, &tips), TOVI_OK) << last_error();
    EXPECT_EQ(tips.poses_count, 5u);
    tip_seqs.push_back(tips.header.seq);
    tovi_fingertip_poses_free(&tips);
    EXPECT_EQ(tips.poses, nullptr);
  }
  EXPECT_EQ(tip_seqs, (std::vector<uint32_t>{1, 1, 2, 2}));
  // Back on the first frame: a new input again, so a new solve and new fingertip numbers.
  ToviHandJointAngles again;
  ASSERT_EQ(tovi_glove_offline_compute_hand_joint_angles(p, &a.array, &again), TOVI_OK);
  ASSERT_EQ(again.fingers_count, 5u);
  EXPECT_EQ(again.header.seq, 3u);
  ToviFingertipPoses tips;
  ASSERT_EQ(tovi_glove_offline_compute_tip_poses(p, &a.array, &tips), TOVI_OK);
  EXPECT_EQ(tips.header.seq, 3u);
  tovi_fingertip_poses_free(&tips);
  tovi_hand_joint_angles_free(&again);
  tovi_hand_joint_angles_free(&angles);
  tovi_hand_skeleton_free(&skeleton);
  EXPECT_EQ(skeleton.joints, nullptr);
  EXPECT_EQ(skeleton.joints_count, 0u);
  EXPECT_EQ(skeleton.header.seq, 3u);  // the header stays
  tovi_hand_skeleton_free(&skeleton);  // twice is fine
}

TEST_F(Solved, ArgumentsAreCheckedInOrderAndAFailureWritesNothing) {
  Frame a;
  fill_frame(a, 1, 0);
  ToviEmfPoseArray no_poses = a.array;
  no_poses.poses = nullptr;
  ToviEmfPoseArray four = a.array;
  four.poses_count = 4;
  struct Case {
    const ToviEmfPoseArray* input;
    bool with_out;
    const char* text;
  };
  const Case cases[] = {
      {nullptr, false, "tovi_glove_offline_compute_hand_joint_angles: NULL out"},
      {nullptr, true, "tovi_glove_offline_compute_hand_joint_angles: NULL input"},
      {&no_poses, true, "tovi_glove_offline_compute_hand_joint_angles: NULL input->poses"},
      {&four, true, "tovi_glove_offline_compute_hand_joint_angles: input->poses_len must be 5, got 4"},
  };
  for (const auto& c : cases) {
    ToviHandJointAngles out;
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_EQ(tovi_glove_offline_compute_hand_joint_angles(p, c.input, c.with_out ? &out : nullptr),
              TOVI_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), c.text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
    for (size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(bytes[i], 0x5A) << c.text;
  }
  ToviImuData imu{};
  EXPECT_EQ(tovi_glove_offline_compute_imu_data_ring(p, nullptr, &imu), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_glove_offline_compute_imu_data_ring: NULL in");
  EXPECT_EQ(tovi_glove_offline_compute_imu_data_ring(p, &imu, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_glove_offline_compute_imu_data_ring: NULL out");
  // A record whose array is NULL but whose count is not: nothing is freed, the count is reset.
  ToviHandJointAngles stale{};
  stale.fingers_count = 3;
  tovi_hand_joint_angles_free(&stale);
  EXPECT_EQ(stale.fingers_count, 0u);
}

TEST_F(Solved, EachPartHasItsOwnFilter) {
  ToviImuData first{};
  first.header.timestamp_us = 10;
  std::strcpy(first.header.frame_id, "palm");
  first.orientation.w = 1;
  first.linear_acceleration = {0, 9.81, 0};
  first.angular_velocity_covariance[4] = 0.25;
  ToviImuData second = first;
  second.header.timestamp_us = 20000;
  second.angular_velocity = {0, 0, 1};

  ToviImuData palm1, palm2, thumb1;
  ASSERT_EQ(tovi_glove_offline_compute_imu_data_palm(p, &first, &palm1), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_glove_offline_compute_imu_data_palm(p, &second, &palm2), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_glove_offline_compute_imu_data_thumb(p, &second, &thumb1), TOVI_OK) << last_error();
  EXPECT_STREQ(palm1.header.frame_id, "palm");
  EXPECT_EQ(palm2.header.timestamp_us, 20000u);
  EXPECT_EQ(palm1.angular_velocity_covariance[4], 0.25);
  EXPECT_EQ(palm2.angular_velocity.z, 1.0);
  // The palm's filter integrated the turn; the thumb's started from its own first sample.
  EXPECT_NE(std::memcmp(&palm2.orientation, &palm1.orientation, sizeof palm1.orientation), 0);
  EXPECT_EQ(std::memcmp(&thumb1.orientation, &palm1.orientation, sizeof palm1.orientation), 0);
}

// The output's frame id is the input's as a message carries it: ASCII and valid UTF-8 as
// given, bad bytes as U+FFFD, an id without its NUL or grown past the field cut at a character
// boundary, the rest of the field zero.
TEST_F(Solved, TheFrameIdComesThroughAsAMessageCarriesIt) {
  const std::string a31(31, 'a');
  const struct {
    const char* label;
    std::string in;  // up to 32 bytes, NUL-terminated when shorter
    std::string out;
  } cases[] = {
      {"ascii", "palm", "palm"},
      {"empty", "", ""},
      {"full ascii", a31, a31},
      {"no NUL", a31 + "b", a31},
      {"utf-8", "pa\xc3\xa9m", "pa\xc3\xa9m"},
      {"bad byte", "p\xff" "m", "p\xef\xbf\xbdm"},
      {"grown past the field", std::string(29, 'a') + "\xff", std::string(29, 'a')},
      {"utf-8 without its NUL", std::string(30, 'a') + "\xc3\xa9", std::string(30, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ToviImuData in{};
    in.header.timestamp_us = 10;
    in.linear_acceleration = {0, 0, 9.81};
    ASSERT_LE(c.in.size(), sizeof in.header.frame_id);
    std::memcpy(in.header.frame_id, c.in.data(), c.in.size());
    ToviImuData out;
    std::memset(&out, 0x5a, sizeof out);
    ASSERT_EQ(tovi_glove_offline_compute_imu_data_index(p, &in, &out), TOVI_OK) << last_error();
    char want[sizeof out.header.frame_id] = {};
    std::memcpy(want, c.out.data(), c.out.size());
    EXPECT_EQ(std::memcmp(out.header.frame_id, want, sizeof want), 0) << out.header.frame_id;
    // The same record as input and output.
    ASSERT_EQ(tovi_glove_offline_compute_imu_data_index(p, &in, &in), TOVI_OK) << last_error();
    EXPECT_EQ(std::memcmp(in.header.frame_id, want, sizeof want), 0) << in.header.frame_id;
  }
}

// Everything but the orientation and its first covariance is the input's; the first sample's
// orientation comes from gravity alone (here a quarter turn about x). Also with the input as
// the output.
TEST_F(Solved, TheOutputIsTheInputWithTheFusedOrientation) {
  ToviImuData in{};
  in.header.seq = 77;
  in.header.timestamp_us = 123456;
  std::strcpy(in.header.frame_id, "pinky");
  in.orientation = {0.1, 0.2, 0.3, 0.4};
  in.angular_velocity = {0.5, -0.25, 2};
  in.linear_acceleration = {0, 9.81, 0};
  for (int k = 0; k < 9; ++k) {
    in.orientation_covariance[k] = 1 + k;
    in.angular_velocity_covariance[k] = 10 + k;
    in.linear_acceleration_covariance[k] = 100 + k;
  }
  for (bool same_record : {false, true}) {
    SCOPED_TRACE(same_record ? "in place" : "separate");
    ToviImuData out = in;
    ToviImuData* target = &out;
    if (!same_record) std::memset(target, 0x5a, sizeof *target);
    ToviGloveOfflinePipeline* fresh = nullptr;
    ASSERT_EQ(tovi_glove_offline_create("SN-IMU-OUT", TOVI_HANDEDNESS_LEFT, nullptr, &fresh), TOVI_OK) << last_error();
    ASSERT_EQ(tovi_glove_offline_compute_imu_data_pinky(fresh, same_record ? target : &in, target), TOVI_OK)
        << last_error();
    tovi_glove_offline_free(fresh);
    EXPECT_EQ(out.header.seq, 77u);
    EXPECT_EQ(out.header.timestamp_us, 123456u);
    EXPECT_EQ(std::memcmp(out.header.frame_id, "pinky\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32), 0);
    EXPECT_NEAR(out.orientation.x, std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(out.orientation.y, 0.0, 1e-12);
    EXPECT_NEAR(out.orientation.z, 0.0, 1e-12);
    EXPECT_NEAR(out.orientation.w, std::sqrt(0.5), 1e-12);
    EXPECT_EQ(out.orientation_covariance[0], 0.0);
    for (int k = 1; k < 9; ++k) EXPECT_EQ(out.orientation_covariance[k], 1 + k) << k;
    for (int k = 0; k < 9; ++k) {
      EXPECT_EQ(out.angular_velocity_covariance[k], 10 + k) << k;
      EXPECT_EQ(out.linear_acceleration_covariance[k], 100 + k) << k;
    }
    EXPECT_EQ(out.angular_velocity.x, 0.5);
    EXPECT_EQ(out.angular_velocity.y, -0.25);
    EXPECT_EQ(out.angular_velocity.z, 2.0);
    EXPECT_EQ(out.linear_acceleration.x, 0.0);
    EXPECT_EQ(out.linear_acceleration.y, 9.81);
    EXPECT_EQ(out.linear_acceleration.z, 0.0);
  }
}

}  // namespace
