/*
 * Exercises the retargeting session of the C interface: 63 floats (21 points of x, y, z) go in, 20
 * joint angles come out. The tests cover argument checks and their order, refused frames,
 * filtering between frames, reset and use from several threads. Outputs are usually filled with a
 * known value first, so that a refused step can be shown to have written nothing. State carried by
 * a session is checked by comparing it with a second session fed the same frames, by exact float
 * equality.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tovi/tovi.h"

namespace {

// Keypoints of a half-bent right first-generation robot hand (metres).
const std::array<float, 63> kHand = {
    0.00000f,  0.00000f,  0.00000f, 0.01646f, 0.03060f,  0.03846f, 0.02741f, 0.05458f,  0.06100f,
    0.03830f,  0.06970f,  0.08387f, 0.05225f, 0.07940f,  0.11018f, -0.00225f, 0.02891f, 0.09464f,
    0.01038f,  0.02411f,  0.13639f, 0.02592f, 0.01869f,  0.16087f, 0.04384f, 0.01313f,  0.17989f,
    -0.00697f, 0.00746f,  0.09249f, 0.00415f, 0.00360f,  0.13476f, 0.01824f, 0.00082f,  0.16053f,
    0.03429f,  -0.00125f, 0.18179f, -0.00424f, -0.01380f, 0.08744f, 0.00634f, -0.02154f, 0.12931f,
    0.02408f,  -0.02581f, 0.15250f, 0.04209f, -0.02897f, 0.17198f, 0.00105f, -0.03403f, 0.07741f,
    0.01124f,  -0.04564f, 0.11848f, 0.02771f, -0.05112f, 0.14233f, 0.04786f, -0.05359f, 0.15971f,
};

// Shifts the y of points 5 to 20 by amount times i % 4; points 0 to 4 stay as they are. With 0.01,
// point 6 gains 0.02 and point 7 gains 0.03, while point 8 gains 0. An amount of 0 gives kHand
// itself.
std::array<float, 63> bent(float amount) {
  std::array<float, 63> k = kHand;
  for (std::size_t i = 5; i < 21; ++i) {
    if (i % 4 == 1) continue;  // knuckles stay
    k[3 * i + 1] += amount * static_cast<float>(i % 4);
  }
  return k;
}

// Copies the text, so a later call on this thread cannot change what a test compares; no error
// reads as an empty string.
std::string last_error() {
  const char* e = tovi_last_error();
  return e ? e : "";
}

// Owns one session for the length of a scope. A failed create is recorded but does not stop the
// test, so a caller that depends on the session checks s or the status of its first step.
struct Session {
  ToviRetargetSession* s = nullptr;
  Session(int model, int hand) { EXPECT_EQ(tovi_retarget_session_create(model, hand, &s), TOVI_OK) << last_error(); }
  ~Session() { tovi_retarget_session_free(s); }
};

}  // namespace

TEST(RetargetExports, CreateArgumentOrder) {
  // Model and hand are both bad here too, so the text shows that the output pointer is checked
  // first.
  EXPECT_EQ(tovi_retarget_session_create(5, 5, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_retarget_session_create: NULL out_session");

  struct Case {
    int model, hand;
    const char* err;
  };
  // The pair 9, 9 shows that the model is checked before the hand. 256 would become a valid 0 if
  // it were cut down to one byte, so those rows need the full int to be compared.
  const Case cases[] = {
      {2, 0, "tovi_retarget_session_create: unknown hand model"},
      {0, 7, "tovi_retarget_session_create: unknown handedness"},
      {9, 9, "tovi_retarget_session_create: unknown hand model"},
      {256, 0, "tovi_retarget_session_create: unknown hand model"},
      {-1, 0, "tovi_retarget_session_create: unknown hand model"},
      {1, 256, "tovi_retarget_session_create: unknown handedness"},
      {1, -1, "tovi_retarget_session_create: unknown handedness"},
  };
  for (const auto& c : cases) {
    // Starts as a junk address that is never dereferenced, so finding nullptr afterwards proves
    // that the refused create wrote it.
    ToviRetargetSession* s = reinterpret_cast<ToviRetargetSession*>(0x1234);
    EXPECT_EQ(tovi_retarget_session_create(c.model, c.hand, &s), TOVI_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(last_error(), c.err);
  }
}

TEST(RetargetExports, AllFourCreateAndStep) {
  for (int model : {0, 1}) {
    for (int hand : {TOVI_HANDEDNESS_LEFT, TOVI_HANDEDNESS_RIGHT}) {
      Session s(model, hand);
      ASSERT_NE(s.s, nullptr);
      std::array<float, 20> q{};
      ASSERT_EQ(tovi_retarget_session_step(s.s, kHand.data(), q.data()), TOVI_OK) << last_error();
      for (float v : q) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

TEST(RetargetExports, StepAndResetArgumentChecks) {
  std::array<float, 20> q{};
  // All three arguments are NULL, and the session must be the one named.
  EXPECT_EQ(tovi_retarget_session_step(nullptr, nullptr, nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_retarget_session_step: NULL session");
  EXPECT_EQ(tovi_retarget_session_reset(nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_retarget_session_reset: NULL session");
  Session s(0, 0);
  EXPECT_EQ(tovi_retarget_session_step(s.s, nullptr, q.data()), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_retarget_session_step: NULL keypoints/qpos_out");
  EXPECT_EQ(tovi_retarget_session_step(s.s, kHand.data(), nullptr), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_retarget_session_step: NULL keypoints/qpos_out");
  // Reset of a session never stepped succeeds; success leaves the last error alone.
  EXPECT_EQ(tovi_retarget_session_reset(s.s), TOVI_OK);
  EXPECT_EQ(last_error(), "tovi_retarget_session_step: NULL keypoints/qpos_out");
  tovi_retarget_session_free(nullptr);
}

TEST(RetargetExports, RefusedFramesChangeNothing) {
  Session s(1, 1);
  std::array<float, 20> first{}, q{};
  ASSERT_EQ(tovi_retarget_session_step(s.s, kHand.data(), first.data()), TOVI_OK);

  auto nan = bent(0.004f);
  // Index 10 is the y of point 3. The rest of the frame differs from the first one, so a step that
  // stored part of it would show in the comparison at the end.
  nan[10] = std::numeric_limits<float>::quiet_NaN();
  q.fill(7.0f);
  EXPECT_EQ(tovi_retarget_session_step(s.s, nan.data(), q.data()), TOVI_ERR_ALGORITHM);
  EXPECT_EQ(last_error(), "Algorithm error: retargeting: invalid keypoints: contains NaN or Inf");
  for (float v : q) EXPECT_EQ(v, 7.0f);

  auto inf = kHand;
  // The very last value, so a check that stops early would miss it.
  inf[62] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(tovi_retarget_session_step(s.s, inf.data(), q.data()), TOVI_ERR_ALGORITHM);
  std::array<float, 63> zeros{};
  EXPECT_EQ(tovi_retarget_session_step(s.s, zeros.data(), q.data()), TOVI_ERR_ALGORITHM);
  // rfind with position 0 is a prefix test: it returns 0 only if the text starts with this string.
  EXPECT_EQ(last_error().rfind("Algorithm error: retargeting: invalid keypoints: ", 0), 0u) << last_error();

  // The failed steps stored nothing: a fresh session fed the same valid frames agrees.
  Session t(1, 1);
  std::array<float, 20> a{}, b{};
  ASSERT_EQ(tovi_retarget_session_step(t.s, kHand.data(), a.data()), TOVI_OK);
  EXPECT_EQ(a, first);
  const auto next = bent(0.004f);
  ASSERT_EQ(tovi_retarget_session_step(s.s, next.data(), q.data()), TOVI_OK);
  ASSERT_EQ(tovi_retarget_session_step(t.s, next.data(), b.data()), TOVI_OK);
  // Session s has seen three refused frames between the two valid ones and t has seen none, so
  // equal output means the refusals left no trace in the state.
  EXPECT_EQ(q, b);
}

TEST(RetargetExports, DegenerateFramesAreNamedByTheirRawValues) {
  struct Case {
    const char* name;
    // The index 63 is one past the frame and leaves all the zeros in place.
    std::size_t at;  // value set among zeros, or 63 for none
    float value;
    const char* refused;  // nullptr: accepted
  };
  // Negative zero counts as zero, an infinity is reported as such even when all else is zero, and
  // a tiny nonzero value is enough for the frame to be accepted.
  const Case cases[] = {
      {"63 zeros", 63, 0.0f, "Algorithm error: retargeting: invalid keypoints: all zeros"},
      {"one -0 among zeros", 5, -0.0f, "Algorithm error: retargeting: invalid keypoints: all zeros"},
      {"one inf among zeros", 17, std::numeric_limits<float>::infinity(),
       "Algorithm error: retargeting: invalid keypoints: contains NaN or Inf"},
      {"one 2e-8 (the wrist's x)", 0, 2e-8f, nullptr},
  };
  for (int model : {TOVI_RETARGET_HAND_MODEL_HAND, TOVI_RETARGET_HAND_MODEL_HAND_2}) {
    for (const auto& c : cases) {
      Session s(model, TOVI_HANDEDNESS_LEFT);
      std::array<float, 63> frame{};
      if (c.at < 63) frame[c.at] = c.value;
      std::array<float, 20> q{};
      q.fill(3.0f);
      const ToviStatus st = tovi_retarget_session_step(s.s, frame.data(), q.data());
      if (c.refused != nullptr) {
        EXPECT_EQ(st, TOVI_ERR_ALGORITHM) << c.name;
        EXPECT_EQ(last_error(), c.refused) << c.name;
        for (float v : q) EXPECT_EQ(v, 3.0f) << c.name;
      } else {
        EXPECT_EQ(st, TOVI_OK) << c.name << ": " << last_error();
        for (float v : q) EXPECT_TRUE(std::isfinite(v)) << c.name;
      }
    }
  }
}

TEST(RetargetExports, FilterAndReset) {
  Session s(0, 1);
  std::array<float, 20> first{}, second{}, again{};
  ASSERT_EQ(tovi_retarget_session_step(s.s, kHand.data(), first.data()), TOVI_OK);
  const auto moved = bent(0.01f);
  ASSERT_EQ(tovi_retarget_session_step(s.s, moved.data(), second.data()), TOVI_OK);
  // The filter moves a fifth of the way per frame: the output changes, but
  // by less than a fresh session's unfiltered answer would.
  Session fresh(0, 1);
  std::array<float, 20> unfiltered{};
  ASSERT_EQ(tovi_retarget_session_step(fresh.s, moved.data(), unfiltered.data()), TOVI_OK);
  // Sums of absolute changes over the 20 joints. If the unfiltered answer moves a joint from 1.0
  // to 2.0, a fifth of the way is 1.2, so the sums gain 0.2 and 1.0; the limit of one half leaves
  // room around that.
  float moved_by = 0, full = 0;
  for (std::size_t j = 0; j < 20; ++j) {
    moved_by += std::fabs(second[j] - first[j]);
    full += std::fabs(unfiltered[j] - first[j]);
  }
  EXPECT_GT(moved_by, 0.0f);
  EXPECT_LT(moved_by, 0.5f * full);

  // After a reset the first frame comes back cold and unfiltered.
  ASSERT_EQ(tovi_retarget_session_reset(s.s), TOVI_OK);
  ASSERT_EQ(tovi_retarget_session_step(s.s, kHand.data(), again.data()), TOVI_OK);
  EXPECT_EQ(again, first);
}

TEST(RetargetExports, SessionsOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::array<std::array<float, 20>, 4> results{};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes its own
    // element of results, so no lock is needed.
    threads.emplace_back([t, &results] {
      ToviRetargetSession* s = nullptr;
      // t / 2 and t % 2 turn 0 to 3 into the pairs (0,0), (0,1), (1,0) and (1,1). On failure the
      // slot keeps its zeros for the comparison below.
      if (tovi_retarget_session_create(t / 2, t % 2, &s) != TOVI_OK) return;
      // Each step overwrites the slot, so what remains is the answer to the twentieth frame, which
      // depends on the earlier ones through the filter.
      for (int i = 0; i < 20; ++i) tovi_retarget_session_step(s, bent(0.0005f * i).data(), results[t].data());
      tovi_retarget_session_free(s);
    });
  }
  // Joining has to come before results is read or goes out of scope.
  for (auto& th : threads) th.join();
  // Each thread's own session gives the same answer as a serial run.
  for (int t = 0; t < 4; ++t) {
    Session s(t / 2, t % 2);
    std::array<float, 20> q{};
    for (int i = 0; i < 20; ++i) ASSERT_EQ(tovi_retarget_session_step(s.s, bent(0.0005f * i).data(), q.data()), TOVI_OK);
    EXPECT_EQ(q, results[t]) << t;
  }
}

TEST(RetargetExports, LastErrorIsPerThread) {
  EXPECT_EQ(tovi_retarget_session_reset(nullptr), TOVI_ERR_INVALID_ARG);
  const char* mine = tovi_last_error();
  ASSERT_NE(mine, nullptr);
  std::string other_before = "unset", other_after;
  std::thread t([&] {
    // Read before this thread makes any failing call, so an error of the main thread would show up
    // here if the text were shared.
    const char* e = tovi_last_error();
    other_before = e ? e : "(null)";
    tovi_retarget_session_step(nullptr, nullptr, nullptr);
    other_after = tovi_last_error();
  });
  t.join();
  EXPECT_EQ(other_before, "(null)");
  EXPECT_EQ(other_after, "tovi_retarget_session_step: NULL session");
  EXPECT_STREQ(tovi_last_error(), "tovi_retarget_session_reset: NULL session");
  EXPECT_EQ(tovi_last_error(), mine);  // reading does not move the text
}

// Either outcome is accepted for these frames: success with finite angles, or an algorithm error
// with the output untouched. One session takes them all, so state spoiled by one frame could
// surface in a later one.
TEST(RetargetExports, ExtremeFramesNeverGiveNonFiniteAngles) {
  Session s(1, 0);
  std::vector<std::array<float, 63>> frames;
  auto huge = kHand;
  // The largest coordinate, about 0.18, becomes about 5.5e36: still a finite float, but its square
  // overflows.
  for (auto& v : huge) v *= 3e37f;
  frames.push_back(huge);
  auto tiny = kHand;
  // The values stay nonzero, but their squares underflow to zero in float.
  for (auto& v : tiny) v *= 1e-30f;
  frames.push_back(tiny);
  std::array<float, 63> same{};
  // All 21 points coincide, so every distance between them is zero.
  same.fill(0.25f);
  frames.push_back(same);
  auto collinear = kHand;
  // Keeps x alone, which puts all points on one line and leaves no plane to take a direction from.
  for (std::size_t i = 0; i < 21; ++i) collinear[3 * i + 1] = collinear[3 * i + 2] = 0.0f;
  frames.push_back(collinear);
  for (const auto& f : frames) {
    std::array<float, 20> q{};
    q.fill(5.0f);
    const ToviStatus st = tovi_retarget_session_step(s.s, f.data(), q.data());
    if (st == TOVI_OK) {
      for (float v : q) EXPECT_TRUE(std::isfinite(v));
    } else {
      EXPECT_EQ(st, TOVI_ERR_ALGORITHM) << last_error();
      for (float v : q) EXPECT_EQ(v, 5.0f);
    }
  }
  // The session still works afterwards.
  std::array<float, 20> q{};
  EXPECT_EQ(tovi_retarget_session_step(s.s, kHand.data(), q.data()), TOVI_OK);
}
