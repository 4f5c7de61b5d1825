/* A plain C11 host: tovi_shutdown before any tovi_init returns at once; tovi_init from eight
 * threads at a time returns 0 everywhere; flushing twice after it is prompt and stops
 * nothing. Runs in a temporary HOME with telemetry off. */
#define _XOPEN_SOURCE 700
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "host_os.h"
#include "tovi/tovi.h"

/* Uses the monotonic clock, so a change of the system time cannot distort a measured span. For
   example, 2 s and 500000000 ns give 2500.0 ms. */
static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

/* Each thread writes only its own slot and main reads them after the joins, so no lock is needed. */
static int g_results[8];

static void* init_thread(void* arg) {
  int* slot = (int*)arg;
  const uint32_t level = 4;
  *slot = (int)tovi_init(&level);
  return NULL;
}

int main(void) {
  char home[1024];
  pthread_t threads[8];
  double t0, took;
  int i;
  uint32_t level = 7;
  ToviErrorDescription d;

  /* The home is made before the first library call. Exit code 2 means the host could not be
     prepared, 1 that a check failed. */
  if (host_make_home(home, sizeof home, "tovi-lifecycle") != 0) return 2;
  host_setenv("TOVI_TELEMETRY_DISABLE", "TRUE");

  t0 = now_ms();
  tovi_shutdown();
  took = now_ms() - t0;
  if (took > 50.0) {
    fprintf(stderr, "tovi_shutdown without tovi_init took %.1f ms\n", took);
    return 1;
  }

  for (i = 0; i < 8; ++i) {
    /* Preset to a value other than TOVI_OK, so a slot that was not filled counts as a failure. */
    g_results[i] = -1;
    if (pthread_create(&threads[i], NULL, init_thread, &g_results[i]) != 0) return 2;
  }
  for (i = 0; i < 8; ++i) pthread_join(threads[i], NULL);
  for (i = 0; i < 8; ++i) {
    if (g_results[i] != TOVI_OK) {
      fprintf(stderr, "tovi_init on thread %d gave %d\n", i, g_results[i]);
      return 1;
    }
  }
  /* Repeated calls succeed as well, with another level or with none. */
  if (tovi_init(&level) != TOVI_OK || tovi_init(NULL) != TOVI_OK) {
    fprintf(stderr, "a later tovi_init failed\n");
    return 1;
  }
  if (tovi_last_error() != NULL) {
    fprintf(stderr, "tovi_init stored a text: %s\n", tovi_last_error());
    return 1;
  }

  for (i = 0; i < 2; ++i) {
    t0 = now_ms();
    tovi_shutdown();
    took = now_ms() - t0;
    if (took > 2500.0) {
      fprintf(stderr, "tovi_shutdown %d took %.1f ms\n", i, took);
      return 1;
    }
  }
  /* Still usable afterwards. */
  if (tovi_describe_error("11-00-0003", &d) != TOVI_OK || strcmp(d.name, "EmfConfidenceLow") != 0) {
    fprintf(stderr, "library unusable after tovi_shutdown\n");
    return 1;
  }
  /* Called before the tree is removed, so the last flush still finds its directory. */
  tovi_shutdown();
  host_remove_tree(home);
  return 0;
}
