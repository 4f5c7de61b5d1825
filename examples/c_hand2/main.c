/* The second-generation hand host: connects to a hand by address through the C interface,
 * enables the thumb's joints, sets MIT gains and the MIT mode, streams joint commands for a
 * while and disables the hand again. Linked only to libtovi_sdk_c.
 *   tovi_example_c_hand2 <address> [--frames N] */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tovi/tovi.h"

static const char* const kUsage =
    "usage: %s <address> [--frames N]\n"
    "  connects to the second-generation hand at <address> (host:port), enables the thumb's\n"
    "  four joints, sets MIT gains and mode, sends N joint command frames at 100 Hz (default\n"
    "  50) and disables the hand\n";

static int fail(const char* what) {
  const char* why = tovi_last_error();
  fprintf(stderr, "%s failed: %s\n", what, why ? why : "(no reason)");
  return 1;
}

static void sleep_ms(long ms) {
  /* Split into seconds and a remainder because tv_nsec must stay below one billion: 1500 ms
     becomes 1 s and 500,000,000 ns. */
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
  const char* address = NULL;
  long frames = 50;
  int i;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      printf(kUsage, argv[0]);
      return 0;
    } else if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      /* Text that is not a number gives 0, so no command frames are sent; a negative count is
         refused after the loop. */
      frames = strtol(argv[++i], NULL, 10);
    } else if (address == NULL) {
      address = argv[i];
    } else {
      fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
  }
  if (address == NULL || frames < 0) {
    fprintf(stderr, kUsage, argv[0]);
    return 2;
  }

  ToviConnectOptions options;
  ToviConnectTarget target;
  ToviDevice* hand = NULL;
  /* Fills in the defaults first, so the change to zenoh_fallback below must come after it or it
     would be overwritten. */
  tovi_connect_options_default(&options);
  options.zenoh_fallback = 0;
  memset(&target, 0, sizeof target);
  target.kind = TOVI_TARGET_KIND_ADDR;
  target.value = address;
  if (tovi_connect(&target, "hand", &options, &hand) != TOVI_OK) return fail("connect");
  printf("connected to %s\n", address);

  {
    uint8_t mask[20] = {0};
    char label[16];
    int j;
    /* The mask has one entry for each of 20 joints. Only entries 0 to 3, the thumb's, are set, and
       the label loop below names the same four. */
    for (j = 0; j < 4; ++j) mask[j] = 1;
    if (tovi_hand_2_enable(hand, mask) != TOVI_OK) return fail("enable");
    printf("enabled");
    for (j = 0; j < 4; ++j) {
      if (tovi_hand_2_joint_label((uint8_t)j, label, sizeof label, NULL) != TOVI_OK) return fail("joint label");
      printf(" %s", label);
    }
    printf("\n");
  }
  {
    float kp[20], kd[20];
    int j;
    /* The gain call takes all 20 joints, so each gets values although only four are enabled. */
    for (j = 0; j < 20; ++j) {
      kp[j] = 2.5f;
      kd[j] = 0.125f;
    }
    if (tovi_hand_2_set_all_mit_params(hand, kp, kd) != TOVI_OK) return fail("set gains");
    if (tovi_hand_2_set_control_mode(hand, TOVI_HAND_2_CONTROL_MODE_MIT) != TOVI_OK) return fail("set mode");
    {
      uint8_t mode = 0;
      /* Reads the mode back from the hand, so the line printed shows what the hand reports and not
         what was asked for. */
      if (tovi_hand_2_get_control_mode(hand, &mode) != TOVI_OK) return fail("get mode");
      printf("gains kp 2.5 kd 0.125, control mode %u\n", (unsigned)mode);
    }
  }
  {
    ToviJointCommandPublisher* pub = NULL;
    ToviJointCommand cmds[20];
    long n;
    int j;
    if (tovi_hand_2_joint_command_publish(hand, &pub) != TOVI_OK) return fail("open joint commands");
    for (n = 0; n < frames; ++n) {
      for (j = 0; j < 20; ++j) {
        /* The enabled joints move in a slow ramp of 0.01 per frame from 0; with the default 50
           frames the last target is 0.49. The other 16 entries are filled with zeros because the
           command covers all joints. */
        cmds[j].position = j < 4 ? 0.01f * (float)n : 0.0f;
        cmds[j].velocity = 0.0f;
        cmds[j].effort = 0.0f;
      }
      if (tovi_joint_command_publisher_send(pub, cmds) != TOVI_OK) return fail("send joint command");
      /* The pause follows each send, so 100 Hz is the upper limit: 50 frames take at least half a
         second. */
      sleep_ms(10);
    }
    /* The publisher belongs to the hand's connection, so it is closed before the hand is disabled
       and released. */
    tovi_joint_command_publisher_close(pub);
    printf("sent %ld joint command frames\n", frames);
  }
  if (tovi_hand_2_disable(hand, NULL) != TOVI_OK) return fail("disable");
  printf("disabled\n");
  tovi_dev_disconnect(hand);
  tovi_dev_release(hand);
  return 0;
}
