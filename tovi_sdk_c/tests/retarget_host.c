/* A plain C11 host: create a retargeting session, run 100 frames, reset, free. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "tovi/tovi.h"

/* Drives the retargeting C API from plain C and reports the result through the exit code. main
   first checks that an unknown hand model is refused, then calls run for models 0 and 1 with each
   handedness. Every frame starts from the one fixed hand pose in kHand, stored as 21 xyz triples. */
static const float kHand[63] = {
    0.00000f,  0.00000f,  0.00000f,  0.01646f, 0.03060f,  0.03846f, 0.02741f,  0.05458f,  0.06100f,
    0.03830f,  0.06970f,  0.08387f,  0.05225f, 0.07940f,  0.11018f, -0.00225f, 0.02891f,  0.09464f,
    0.01038f,  0.02411f,  0.13639f,  0.02592f, 0.01869f,  0.16087f, 0.04384f,  0.01313f,  0.17989f,
    -0.00697f, 0.00746f,  0.09249f,  0.00415f, 0.00360f,  0.13476f, 0.01824f,  0.00082f,  0.16053f,
    0.03429f,  -0.00125f, 0.18179f,  -0.00424f, -0.01380f, 0.08744f, 0.00634f, -0.02154f, 0.12931f,
    0.02408f,  -0.02581f, 0.15250f,  0.04209f, -0.02897f, 0.17198f, 0.00105f,  -0.03403f, 0.07741f,
    0.01124f,  -0.04564f, 0.11848f,  0.02771f, -0.05112f, 0.14233f, 0.04786f,  -0.05359f, 0.15971f,
};

/* Returns 0 on success and 1 on failure; once create has succeeded, every exit frees the session. */
static int run(int hand_model, int handedness) {
  ToviRetargetSession* session = NULL;
  float frame[TOVI_RETARGET_KEYPOINT_VALUES];
  float qpos[TOVI_RETARGET_JOINT_COUNT];
  int i, j;
  ToviStatus st = tovi_retarget_session_create(hand_model, handedness, &session);
  if (st != TOVI_OK || session == NULL) {
    fprintf(stderr, "create(%d, %d) failed: %d %s\n", hand_model, handedness, (int)st, tovi_last_error());
    return 1;
  }
  for (i = 0; i < 100; ++i) {
    /* Copying the pose afresh keeps the bends from adding up across frames. The copy takes sizeof
       frame bytes, so kHand must hold at least TOVI_RETARGET_KEYPOINT_VALUES floats. The bend
       peaks at i = 50: for j = 15 the y value gains 0.0004 * 50 * 3 = 0.06, while j = 12 gets
       factor 0 and stays put. */
    memcpy(frame, kHand, sizeof frame);
    /* A slow back-and-forth bend of the finger joints (a triangle wave). */
    for (j = 6; j < 63; j += 3) frame[j + 1] += 0.0004f * (float)(i < 50 ? i : 100 - i) * (float)(j % 4);
    st = tovi_retarget_session_step(session, frame, qpos);
    if (st != TOVI_OK) {
      fprintf(stderr, "step %d failed: %d %s\n", i, (int)st, tovi_last_error());
      tovi_retarget_session_free(session);
      return 1;
    }
    for (j = 0; j < TOVI_RETARGET_JOINT_COUNT; ++j) {
      /* An OK status alone does not pass: a NaN or infinite joint also fails the run. */
      if (!isfinite(qpos[j])) {
        fprintf(stderr, "step %d: joint %d not finite\n", i, j);
        tovi_retarget_session_free(session);
        return 1;
      }
    }
  }
  st = tovi_retarget_session_reset(session);
  if (st != TOVI_OK) {
    fprintf(stderr, "reset failed: %d\n", (int)st);
    tovi_retarget_session_free(session);
    return 1;
  }
  tovi_retarget_session_free(session);
  return 0;
}

int main(void) {
  ToviRetargetSession* none = NULL;
  /* The refusal must also leave the out pointer NULL and set this exact error text. */
  if (tovi_retarget_session_create(3, 0, &none) != TOVI_ERR_INVALID_ARG || none != NULL ||
      strcmp(tovi_last_error(), "tovi_retarget_session_create: unknown hand model") != 0) {
    fprintf(stderr, "bad hand model was not refused as expected\n");
    return 1;
  }
  tovi_retarget_session_free(NULL);
  /* || stops at the first failing run, making the exit code 1; 0 needs all four to pass. */
  return run(0, TOVI_HANDEDNESS_LEFT) || run(0, TOVI_HANDEDNESS_RIGHT) || run(1, TOVI_HANDEDNESS_LEFT) ||
         run(1, TOVI_HANDEDNESS_RIGHT);
}
