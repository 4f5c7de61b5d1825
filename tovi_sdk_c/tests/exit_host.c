/* A plain C11 host that leaves with the library's threads busy:
 *   exit_host                              tovi_init, a flush, return
 *   exit_host fork                         tovi_init, then fork (below), return
 *   exit_host ADDRESS MODE FILE            connect to the glove at ADDRESS (with its bridge), list
 *                                          its topics, subscribe to "imu", record "imu" into FILE,
 *                                          wait for data, then by MODE:
 *     release    release every handle (the device without a disconnect), return
 *     keep       once the recording has written 20 messages, print "written N" (the messages
 *                written by then) and return at once, nothing released
 *     exit       the same, then exit(0) instead of returning
 *     hold       the same, then wait to be killed
 *     exit-busy  make each data callback take 200 ms and, while one does, end the process:
 *                ExitProcess(0) on Windows, exit(0) elsewhere (prints "busy" first)
 *     shutdown   tovi_shutdown, check that the subscription still delivers, return
 *     atexit-WHEN-WHAT
 *                as keep, with a clean-up of the host's own in an atexit handler, registered
 *                WHEN: "first" (before tovi_init: it runs after the library's own exit
 *                handlers) or "last" (after the recording's start: before them), that does
 *                WHAT: "shutdown" (tovi_shutdown), "release" (tovi_dev_disconnect, then
 *                tovi_dev_release) or "fail" (a GET of a path that does not exist, its status
 *                and text checked, then tovi_shutdown); it prints "cleanup ok" when all went
 *                as planned, else it says why and ends the process with status 3 (a disconnect
 *                made after the library's exit handlers may fail, saying that the process is
 *                exiting: it then prints "cleanup: disconnect STATUS TEXT")
 *     fork-sub   no recording: with the subscription delivering, fork (below); then release
 *                everything and return
 *     fork-closed
 *                no recording: close the subscription, disconnect and release the device, then
 *                fork (below) and return
 *     fork-record
 *                as keep, with a fork (below) between "written N" and the return
 *   exit_host ADDRESS second FILE          connect, try to record "imu" into FILE (which another
 *                                          process records into) and print "refused STATUS TEXT"
 *                                          or "started"; return
 * A fork (POSIX only) makes a child that calls exit(0) at once, without exec; the host waits for
 * it (10 s at most, then kills it) and prints "child STATUS MS": its exit status (-1 for a signal,
 * -2 when it had to be killed) and the milliseconds from the fork to its end.
 * Exits 0 when all went as planned; whatever happens after main returns shows in the exit status
 * (a signal, or a sanitizer's report). */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include "tovi/tovi.h"

static atomic_ulong g_data;
static atomic_int g_busy;     /* set: each data callback takes 200 ms */
static atomic_int g_in_busy;  /* a data callback is in its 200 ms */

static void sleep_ms(long ms);

static void on_event(uint8_t event, const uint8_t* data, size_t len, uint64_t reserved, uint64_t lagged,
                     void* user_data) {
  (void)data, (void)len, (void)reserved, (void)lagged, (void)user_data;
  if (event != TOVI_SUB_EVENT_DATA) return;
  atomic_fetch_add(&g_data, 1);
  if (atomic_load(&g_busy)) {
    atomic_store(&g_in_busy, 1);
    sleep_ms(200);
    atomic_store(&g_in_busy, 0);
  }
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

/* ---- the clean-up in an atexit handler ---- */

static ToviDevice* g_dev;
static const char* g_cleanup; /* WHAT of atexit-WHEN-WHAT */
static int g_cleanup_first;    /* WHEN is "first" */

static void cleanup_failed(const char* what, ToviStatus st) {
  const char* e = tovi_last_error();
  fprintf(stderr, "exit_host: clean-up at exit: %s: status %d, %s\n", what, (int)st, e ? e : "(no text)");
  fflush(stderr);
  _Exit(3);
}

static void cleanup_at_exit(void) {
  ToviStatus st;
  if (strcmp(g_cleanup, "release") == 0) {
    /* After the library's exit handlers (registered first) the runtimes have stopped: a call that
     * needs them fails within 0.5 s, saying so. */
    st = tovi_dev_disconnect(g_dev);
    if (st != TOVI_OK) {
      const char* e = tovi_last_error();
      if (!g_cleanup_first || e == NULL || strstr(e, "the process is exiting") == NULL) {
        cleanup_failed("tovi_dev_disconnect", st);
      }
      printf("cleanup: disconnect %d %s\n", (int)st, e);
    }
    tovi_dev_release(g_dev);
  } else if (strcmp(g_cleanup, "fail") == 0) {
    uint8_t* buf = NULL;
    size_t len = 0;
    const char* e;
    st = tovi_dev_get(g_dev, "no/such", &buf, &len);
    e = tovi_last_error();
    if (st != TOVI_ERR_NOT_FOUND || e == NULL || strstr(e, "Path not found: no/such") == NULL) {
      cleanup_failed("a GET of no/such (TOVI_ERR_NOT_FOUND \"Path not found: no/such\" expected)", st);
    }
    tovi_shutdown();
  } else {
    tovi_shutdown();
  }
  printf("cleanup ok\n");
  fflush(stdout);
}

/* "first", "last" or NULL (no clean-up at exit) of MODE; sets g_cleanup. */
static const char* cleanup_when(const char* mode) {
  static const char* const whens[] = {"first", "last"};
  static const char* const whats[] = {"shutdown", "release", "fail"};
  size_t i, j;
  char name[64];
  for (i = 0; i < sizeof whens / sizeof whens[0]; ++i) {
    for (j = 0; j < sizeof whats / sizeof whats[0]; ++j) {
      snprintf(name, sizeof name, "atexit-%s-%s", whens[i], whats[j]);
      if (strcmp(mode, name) == 0) {
        g_cleanup = whats[j];
        return whens[i];
      }
    }
  }
  return NULL;
}

/* ---- a forked child's exit ---- */

#ifndef _WIN32
static long ms_since(const struct timespec* t0) {
  struct timespec t1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  return (long)(t1.tv_sec - t0->tv_sec) * 1000 + (t1.tv_nsec - t0->tv_nsec) / 1000000L;
}
#endif

/* Forks a child that calls exit(0) and prints "child STATUS MS"; 0 once the child was reaped. */
static int fork_and_exit_child(void) {
#ifdef _WIN32
  fprintf(stderr, "exit_host: no fork on Windows\n");
  return 2;
#else
  struct timespec t0;
  pid_t pid;
  int status = 0, code;
  fflush(stdout);
  fflush(stderr);
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid = fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) exit(0); /* a worker's end, or the "exec failed" path */
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (r < 0) return fail("waitpid");
    if (ms_since(&t0) > 10000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      code = -2;
      break;
    }
    sleep_ms(1);
  }
  printf("child %d %ld\n", code, ms_since(&t0));
  fflush(stdout);
  return 0;
#endif
}

int main(int argc, char** argv) {
  const uint32_t level = 3;
  ToviConnectTarget target;
  ToviTopicInfo* topics = NULL;
  size_t topic_count = 0;
  ToviSubscription* sub = NULL;
  ToviTopicRecorder* recorder = NULL;
  ToviRecordingHandle* recording = NULL;
  const char* mode = argc == 4 ? argv[2] : "";
  const char* when = cleanup_when(mode);
  const int fork_mode = strncmp(mode, "fork-", 5) == 0;

  if (when != NULL && strcmp(when, "first") == 0) {
    g_cleanup_first = 1;
    atexit(cleanup_at_exit);
  }
  tovi_init(&level);
  if (argc == 1) {
    tovi_shutdown();
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "fork") == 0) return fork_and_exit_child();
  if (argc != 4) {
    fprintf(stderr,
            "usage: exit_host [fork | ADDRESS release|keep|exit|hold|exit-busy|shutdown|atexit-WHEN-WHAT|fork-sub|"
            "fork-closed|fork-record|second FILE]\n");
    return 2;
  }
  memset(&target, 0, sizeof target);
  target.kind = TOVI_TARGET_KIND_ADDR;
  target.value = argv[1];
  if (tovi_connect(&target, "exit", NULL, &g_dev) != TOVI_OK) return fail("connect");
  if (tovi_dev_list_topics(g_dev, &topics, &topic_count) != TOVI_OK) return fail("list topics");
  tovi_topic_array_free(topics, topic_count);
  if (tovi_sub_open(g_dev, "imu", on_event, NULL, &sub) != TOVI_OK) return fail("subscribe");
  if (strcmp(mode, "fork-sub") == 0 || strcmp(mode, "fork-closed") == 0) {
    int rc;
    if (!data_beyond(0, 5000)) {
      fprintf(stderr, "exit_host: no data within 5 s\n");
      return 1;
    }
    if (strcmp(mode, "fork-closed") == 0) {
      tovi_sub_close(sub);
      sub = NULL;
      if (tovi_dev_disconnect(g_dev) != TOVI_OK) return fail("disconnect");
      tovi_dev_release(g_dev);
      g_dev = NULL;
    }
    rc = fork_and_exit_child();
    tovi_sub_close(sub);
    tovi_dev_release(g_dev);
    return rc;
  }
  if (tovi_topic_recorder_create(NULL, &recorder) != TOVI_OK) return fail("recorder");
  if (tovi_topic_recorder_record(recorder, g_dev, "imu") != TOVI_OK) return fail("record");
  if (strcmp(mode, "second") == 0) {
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
  if (when != NULL && strcmp(when, "last") == 0) atexit(cleanup_at_exit);
  if (!data_beyond(0, 5000)) {
    fprintf(stderr, "exit_host: no data within 5 s\n");
    return 1;
  }

  if (strcmp(mode, "release") == 0) {
    tovi_recording_handle_free(recording);
    tovi_topic_recorder_free(recorder);
    tovi_sub_close(sub);
    tovi_dev_release(g_dev);
    return 0;
  }
  if (strcmp(mode, "keep") == 0 || strcmp(mode, "exit") == 0 || strcmp(mode, "hold") == 0 || when != NULL ||
      strcmp(mode, "fork-record") == 0) {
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
    if (strcmp(mode, "exit") == 0) exit(0);
    if (strcmp(mode, "hold") == 0) {
      for (;;) sleep_ms(1000);
    }
    if (fork_mode) return fork_and_exit_child();
    return 0;
  }
  if (strcmp(mode, "exit-busy") == 0) {
    long waited;
    atomic_store(&g_busy, 1);
    for (waited = 0; !atomic_load(&g_in_busy) && waited < 5000; waited += 1) sleep_ms(1);
    if (!atomic_load(&g_in_busy)) {
      fprintf(stderr, "exit_host: no busy callback within 5 s\n");
      return 1;
    }
    printf("busy\n");
    fflush(stdout);
#ifdef _WIN32
    ExitProcess(0);
#else
    exit(0);
#endif
  }
  if (strcmp(mode, "shutdown") == 0) {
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
  fprintf(stderr, "exit_host: unknown mode %s\n", mode);
  return 2;
}
