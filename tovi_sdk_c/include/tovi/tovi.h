/*
 * tovi SDK: the C interface.
 *
 * What this header offers today: the status codes with the calling thread's
 * last-error text, hand retargeting sessions, and the library's version text.
 * None of them needs a connected device or a set-up call first.
 *
 * Every fallible function returns a ToviStatus (0 is success). Text that the
 * library returns stays owned by the library unless a function says otherwise.
 */
#ifndef TOVI_TOVI_H
#define TOVI_TOVI_H

#include <stddef.h>
#include <stdint.h>

/* TOVI_BUILDING_LIBRARY is defined only while the library itself is built. */
#if defined(_WIN32)
#  if defined(TOVI_BUILDING_LIBRARY)
#    define TOVI_API __declspec(dllexport)
#  else
#    define TOVI_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define TOVI_API __attribute__((visibility("default")))
#else
#  define TOVI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ----
 * Every fallible function returns a ToviStatus: 0 is success, failures are
 * negative. On failure the calling thread's last-error text says why
 * (tovi_last_error). A successful call leaves that text as it was. */
typedef enum ToviStatus {
  TOVI_OK = 0,
  TOVI_ERR_INVALID_ARG = -1,      /* NULL or unusable argument, malformed code */
  TOVI_ERR_NOT_INITIALIZED = -2,  /* defined, never returned */
  TOVI_ERR_NOT_FOUND = -3,
  TOVI_ERR_TIMEOUT = -4,
  TOVI_ERR_PROTOCOL = -5,
  TOVI_ERR_DISCONNECTED = -6,
  TOVI_ERR_BUFFER_TOO_SMALL = -7,
  TOVI_ERR_UNSUPPORTED = -8,
  TOVI_ERR_CANCELLED = -9,
  TOVI_ERR_INVALID_DATA = -10,
  TOVI_ERR_ALGORITHM = -11,
  TOVI_ERR_NODE_OFFLINE = -12,
  TOVI_ERR_IO = -13,
  TOVI_ERR_SESSION_EXISTS = -14,
  TOVI_ERR_AMBIGUOUS_TARGET = -15,
  TOVI_ERR_BUSY = -16,
  TOVI_ERR_STORAGE = -17,
  TOVI_ERR_INTERNAL = -99
} ToviStatus;

/* The calling thread's last-error text, or NULL when this thread has not
 * failed yet. Owned by the library; valid until the next failure on this
 * thread or until the thread ends. Never fails. */
TOVI_API const char* tovi_last_error(void);

/* ---- Hand retargeting ----
 * Turns frames of 21 hand keypoints (MediaPipe hand landmark order: wrist,
 * then thumb, index, middle, ring and little finger, each base to tip;
 * metres, any frame) into the 20 joint positions (radians) of a robot hand.
 * Everything it needs is built into the library. */
#define TOVI_RETARGET_HAND_MODEL_HAND 0   /* first-generation hand */
#define TOVI_RETARGET_HAND_MODEL_HAND_2 1 /* second-generation hand */
#define TOVI_HANDEDNESS_LEFT 0
#define TOVI_HANDEDNESS_RIGHT 1
#define TOVI_RETARGET_KEYPOINT_VALUES 63
#define TOVI_RETARGET_JOINT_COUNT 20

typedef struct ToviRetargetSession ToviRetargetSession;

/* hand_model: TOVI_RETARGET_HAND_MODEL_HAND or TOVI_RETARGET_HAND_MODEL_HAND_2;
 * handedness: TOVI_HANDEDNESS_LEFT or TOVI_HANDEDNESS_RIGHT.
 * Writes NULL to *out_session first, the new session on success. */
TOVI_API ToviStatus tovi_retarget_session_create(int hand_model, int handedness, ToviRetargetSession** out_session);

/* keypoints: 63 floats (21 points x, y, z); qpos_out: room for 20 floats,
 * written only on success, finger by finger (thumb first), palm outwards.
 *
 * A session smooths across its steps: each step starts the optimiser from the
 * previous step's solution and passes the result through a low-pass filter
 * (with the built-in settings each output moves a fifth of the way from the
 * previous output towards the new solution). Feed the frames of one hand to
 * one session, in order; even for a still hand the angles settle over some
 * tens of steps. The first step after create or reset starts cold and is
 * returned unfiltered, so a fresh session per frame gives unsettled angles on
 * every frame.
 *
 * Refused frames (TOVI_ERR_ALGORITHM; the session is unchanged), checked on
 * the 63 values as given before anything else: a NaN or infinite value
 * ("... invalid keypoints: contains NaN or Inf"), or every value at most 1e-8
 * in magnitude ("... invalid keypoints: all zeros"). A frame whose points lie
 * too close together to give a palm frame or finger directions is refused
 * after preparation ("... contains NaN or Inf", "... no valid source direction
 * edges"). Steps and resets of one session are serialised; sessions share
 * nothing. */
TOVI_API ToviStatus tovi_retarget_session_step(ToviRetargetSession* session, const float* keypoints, float* qpos_out);

/* Clears the warm start and the output filter: the next step is like the first. */
TOVI_API ToviStatus tovi_retarget_session_reset(ToviRetargetSession* session);

/* Destroys the session; NULL does nothing. No other call on it may be running. */
TOVI_API void tovi_retarget_session_free(ToviRetargetSession* session);

/* The library's version text, e.g. "2026.11.23". Static; never free it. */
TOVI_API const char* tovi_version(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TOVI_TOVI_H */
