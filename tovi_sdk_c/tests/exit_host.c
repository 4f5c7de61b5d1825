/* A plain C11 host that returns from main with the library's threads busy:
 *   exit_host                              tovi_init, a flush, return
 *   exit_host ADDRESS MODE FILE            connect to the glove at ADDRESS (with its bridge), list
 *                                          its topics, subscribe to "imu", record "imu" into FILE,
 *                                          wait for data, then by MODE:
 *     release    release every handle (the device without a disconnect), return
 *     keep       once the recording has written 20 messages, print "written N" (the messages
 *                written by then) and return at once, nothing released
 *     exit       the same, then exit(0) instead of returning
 *     hold       the same, then wait to be killed
 *     shutdown   tovi_shutdown, check that the subscription still delivers, return
 *   exit_host ADDRESS second FILE          connect, try to record "imu" into FILE (which another
 *                                          process records into) and print "refused STATUS TEXT"
 *                                          or "started"; return
 * Exits 0 when all went as planned; whatever happens after main returns shows in the exit status
 * (a signal, or a sanitizer's report). */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tovi/tovi.h"

static atomic_ulong g_data;

static void on_event(uint8_t event, const uint8_t* data, size_t len, uint64_t reserved, uint64_t lagged,
                     void* user_data) {
  (void)data, (void)len, (void)reserved, (void)lagged, (void)user_data;
  if (event == TOVI_SUB_EVENT_DATA) atomic_fetch_add(&g_data, 1);
}

static atomic_ulong g_written;

static void on_status(uint8_t event, const void* record, uint64_t lagged, const char* message, void* user_data) {
  (void)lagged, (void)message, (void)user_data;
  if (event == TOVI_RECORDING_EVENT_DATA && record != NULL) {
    atomic_store(&g_written, (unsigned long)((const ToviRecordingStatus*)record)->frames_written);
  }
}

static void sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

/* Waits up to `ms` for more than `than` data events. */
static int data_beyond(unsigned long than, long ms) {
  long waited;
  for (waited = 0; waited < ms; waited += 10) {
    if (atomic_load(&g_data) > than) return 1;
    sleep_ms(10);
  }
  return atomic_load(&g_data) > than;
}

static int fail(const char* what) {
  const char* e = tovi_last_error();
  fprintf(stderr, "exit_host: %s: %s\n", what, e ? e : "(no text)");
  return 1;
}

int main(int argc, char** argv) {
  const uint32_t level = 3;
  ToviConnectTarget target;
  ToviDevice* dev = NULL;
  ToviTopicInfo* topics = NULL;
  size_t topic_count = 0;
  ToviSubscription* sub = NULL;
  ToviTopicRecorder* recorder = NULL;
  ToviRecordingHandle* recording = NULL;

  tovi_init(&level);
  if (argc == 1) {
    tovi_shutdown();
    return 0;
  }
  if (argc != 4) {
    fprintf(stderr, "usage: exit_host [ADDRESS release|keep|exit|hold|shutdown|second FILE]\n");
    return 2;
  }
  memset(&target, 0, sizeof target);
  target.kind = TOVI_TARGET_KIND_ADDR;
  target.value = argv[1];
  if (tovi_connect(&target, "exit", NULL, &dev) != TOVI_OK) return fail("connect");
  if (tovi_dev_list_topics(dev, &topics, &topic_count) != TOVI_OK) return fail("list topics");
  tovi_topic_array_free(topics, topic_count);
  if (tovi_sub_open(dev, "imu", on_event, NULL, &sub) != TOVI_OK) return fail("subscribe");
  if (tovi_topic_recorder_create(NULL, &recorder) != TOVI_OK) return fail("recorder");
  if (tovi_topic_recorder_record(recorder, dev, "imu") != TOVI_OK) return fail("record");
  if (strcmp(argv[2], "second") == 0) {
    const ToviStatus st = tovi_topic_recorder_start(recorder, argv[3], &recording);
    const char* e = tovi_last_error();
    if (st == TOVI_OK) {
      printf("started\n");
    } else {
      printf("refused %d %s\n", (int)st, e ? e : "");
    }
    fflush(stdout);
    return 0;
  }
  if (tovi_topic_recorder_start(recorder, argv[3], &recording) != TOVI_OK) return fail("start recording");
  if (!data_beyond(0, 5000)) {
    fprintf(stderr, "exit_host: no data within 5 s\n");
    return 1;
  }

  if (strcmp(argv[2], "release") == 0) {
    tovi_recording_handle_free(recording);
    tovi_topic_recorder_free(recorder);
    tovi_sub_close(sub);
    tovi_dev_release(dev);
    return 0;
  }
  if (strcmp(argv[2], "keep") == 0 || strcmp(argv[2], "exit") == 0 || strcmp(argv[2], "hold") == 0) {
    ToviRecordingSubscription* watch = NULL;
    long waited;
    if (tovi_recording_handle_watch_status(recording, on_status, NULL, &watch) != TOVI_OK) return fail("watch");
    for (waited = 0; atomic_load(&g_written) < 20 && waited < 30000; waited += 10) sleep_ms(10);
    if (atomic_load(&g_written) < 20) {
      fprintf(stderr, "exit_host: %lu messages written within 30 s\n", atomic_load(&g_written));
      return 1;
    }
    printf("written %lu\n", atomic_load(&g_written));
    fflush(stdout);
    if (strcmp(argv[2], "exit") == 0) exit(0);
    if (strcmp(argv[2], "hold") == 0) {
      for (;;) sleep_ms(1000);
    }
    return 0;
  }
  if (strcmp(argv[2], "shutdown") == 0) {
    unsigned long before;
    tovi_shutdown();
    /* A flush point that stops nothing: the subscription goes on delivering. */
    before = atomic_load(&g_data);
    if (!data_beyond(before, 3000)) {
      fprintf(stderr, "exit_host: no data after tovi_shutdown\n");
      return 1;
    }
    return 0;
  }
  fprintf(stderr, "exit_host: unknown mode %s\n", argv[2]);
  return 2;
}
