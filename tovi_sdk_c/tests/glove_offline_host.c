/* A plain C11 host of the offline glove pipeline: create one on the built-in model in a
 * temporary HOME, read its accessors, run each IMU part, have the pose computations refuse
 * their arguments in order with nothing written, release everything. */
#define _XOPEN_SOURCE 700
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_os.h"
#include "tovi/tovi.h"

static int g_failures;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "%s (last error: %s)\n", what, tovi_last_error() ? tovi_last_error() : "(null)");
    ++g_failures;
  }
}

static void expect_text(const char* want, const char* what) {
  const char* got = tovi_last_error();
  if (got == NULL || strcmp(got, want) != 0) {
    fprintf(stderr, "%s: text \"%s\", want \"%s\"\n", what, got ? got : "(null)", want);
    ++g_failures;
  }
}

typedef ToviStatus (*ImuCompute)(ToviGloveOfflinePipeline*, const ToviImuData*, ToviImuData*);

static void run_pipeline(void) {
  static const ImuCompute kParts[6] = {
      tovi_glove_offline_compute_imu_data_palm,   tovi_glove_offline_compute_imu_data_thumb,
      tovi_glove_offline_compute_imu_data_index,  tovi_glove_offline_compute_imu_data_middle,
      tovi_glove_offline_compute_imu_data_ring,   tovi_glove_offline_compute_imu_data_pinky,
  };
  ToviGloveOfflinePipeline* p = NULL;
  int32_t v = -1;
  char buf[8];
  size_t needed = 0;
  ToviImuData in, out;
  ToviEmfPose poses[5];
  ToviEmfPoseArray input;
  ToviHandJointAngles angles;
  ToviHandSkeleton skeleton;
  ToviFingertipPoses tips;
  int i;

  expect(tovi_glove_offline_create("SN-C11", TOVI_HANDEDNESS_RIGHT, NULL, &p) == TOVI_OK && p != NULL, "create");
  if (p == NULL) return;
  expect(tovi_glove_offline_handedness(p, &v) == TOVI_OK && v == TOVI_HANDEDNESS_RIGHT, "handedness");
  expect(tovi_glove_offline_urdf_source(p, &v) == TOVI_OK && v == 2, "built-in source");
  expect(tovi_glove_offline_serial_number(p, buf, sizeof buf, &needed) == TOVI_OK && strcmp(buf, "SN-C11") == 0 &&
             needed == 7,
         "serial number");
  memset(buf, 'x', sizeof buf);
  expect(tovi_glove_offline_urdf_source_path(p, buf, sizeof buf, &needed) == TOVI_OK && buf[0] == '\0' && needed == 1,
         "empty path");

  memset(&in, 0, sizeof in);
  in.header.seq = 9;
  in.header.timestamp_us = 1000;
  strcpy(in.header.frame_id, "thumb");
  in.orientation.w = 1;
  in.linear_acceleration.z = 9.81;
  in.orientation_covariance[8] = 0.5;
  for (i = 0; i < 6; ++i) {
    memset(&out, 0x5A, sizeof out);
    expect(kParts[i](p, &in, &out) == TOVI_OK, "imu part");
    expect(out.header.seq == 9 && out.header.timestamp_us == 1000 && strcmp(out.header.frame_id, "thumb") == 0,
           "imu header");
    expect(out.orientation_covariance[8] == 0.5 && out.linear_acceleration.z == 9.81, "imu values");
    {
      const double n2 = out.orientation.x * out.orientation.x + out.orientation.y * out.orientation.y +
                        out.orientation.z * out.orientation.z + out.orientation.w * out.orientation.w;
      expect(n2 > 1.0 - 1e-6 && n2 < 1.0 + 1e-6, "imu orientation is a unit quaternion");
    }
  }

  memset(poses, 0, sizeof poses);
  memset(&input, 0, sizeof input);
  input.poses = poses;
  input.poses_count = 3;
  memset(&angles, 0x5A, sizeof angles);
  memset(&skeleton, 0x5A, sizeof skeleton);
  memset(&tips, 0x5A, sizeof tips);
  expect(tovi_glove_offline_compute_hand_joint_angles(p, &input, NULL) == TOVI_ERR_INVALID_ARG, "angles out");
  expect_text("tovi_glove_offline_compute_hand_joint_angles: NULL out", "angles out");
  expect(tovi_glove_offline_compute_hand_skeleton(p, NULL, &skeleton) == TOVI_ERR_INVALID_ARG, "skeleton input");
  expect_text("tovi_glove_offline_compute_hand_skeleton: NULL input", "skeleton input");
  expect(tovi_glove_offline_compute_tip_poses(p, &input, &tips) == TOVI_ERR_INVALID_ARG, "tips count");
  expect_text("tovi_glove_offline_compute_tip_poses: input->poses_len must be 5, got 3", "tips count");
  input.poses = NULL;
  input.poses_count = 5;
  expect(tovi_glove_offline_compute_hand_joint_angles(p, &input, &angles) == TOVI_ERR_INVALID_ARG, "angles poses");
  expect_text("tovi_glove_offline_compute_hand_joint_angles: NULL input->poses", "angles poses");
  {
    const unsigned char* b = (const unsigned char*)&angles;
    size_t k;
    for (k = 0; k < sizeof angles; ++k) expect(b[k] == 0x5A, "angles written on a failure");
    b = (const unsigned char*)&skeleton;
    for (k = 0; k < sizeof skeleton; ++k) expect(b[k] == 0x5A, "skeleton written on a failure");
    b = (const unsigned char*)&tips;
    for (k = 0; k < sizeof tips; ++k) expect(b[k] == 0x5A, "tips written on a failure");
  }

  memset(&angles, 0, sizeof angles);
  angles.header.seq = 4;
  angles.fingers_count = 3;
  tovi_hand_joint_angles_free(&angles);
  expect(angles.fingers == NULL && angles.fingers_count == 0 && angles.header.seq == 4, "angles free");
  memset(&skeleton, 0, sizeof skeleton);
  tovi_hand_skeleton_free(&skeleton);
  tovi_hand_skeleton_free(&skeleton);
  tovi_glove_offline_free(p);
  tovi_glove_offline_free(NULL);
}

int main(void) {
  char home[1024];
  if (host_make_home(home, sizeof home, "tovi-offline-host") != 0) return 2;
  run_pipeline();
  host_remove_tree(home);
  if (g_failures != 0) {
    fprintf(stderr, "%d failure(s)\n", g_failures);
    return 1;
  }
  return 0;
}
