/* A plain C11 host of the recording family: every export with each of its pointers NULL in
 * turn gives its status and text and writes no handle it was given; the releases take NULL and
 * zeroed records without storing a text. */
#include <stdio.h>
#include <string.h>

#include "tovi/tovi.h"

/* Fill byte for the outputs before a call. It is nonzero, so an output left alone (5A 5A ...)
   cannot be taken for one the export cleared (00 00 ...). */
#define MARK 0x5A

/* The wrappers below take no arguments, so the outputs they pass live at file scope, where main
   fills and checks them. After a fill the handles hold pattern bytes, not real pointers, and must
   not be used or released. */
static ToviTopicRecorder* g_recorder;
static ToviRecordingHandle* g_handle;
static ToviRecordingSubscription* g_sub;
static ToviRecordingSummary g_summary;
static int g_failures;

/* Gives watch_alerts_handle a callback that is not NULL, so the NULL handle is the argument left
   to refuse. */
static void cb(uint8_t event, const void* record, uint64_t lagged, const char* message, void* user_data) {
  (void)event, (void)record, (void)lagged, (void)message, (void)user_data;
}

/* One shape for all wrappers, so that exports with different parameters fit in one table. */
typedef ToviStatus (*Call)(void);

static ToviStatus create_out(void) { return tovi_topic_recorder_create(NULL, NULL); }
static ToviStatus create_bad_compression(void) {
  /* The output pointer is good here, so the refusal comes from the compression value 7. The table
     still expects g_recorder to be NULL afterwards. */
  ToviTopicRecorderOptions o = {7, 0};
  return tovi_topic_recorder_create(&o, &g_recorder);
}
static ToviStatus record_recorder(void) { return tovi_topic_recorder_record(NULL, NULL, NULL); }
/* Several NULLs in one call pin the order of the checks: the text has to name the output, although
   the recorder is NULL too. */
static ToviStatus start_out(void) { return tovi_topic_recorder_start(NULL, NULL, NULL); }
static ToviStatus start_recorder(void) { return tovi_topic_recorder_start(NULL, "x.mcap", &g_handle); }
static ToviStatus pause_handle(void) { return tovi_recording_handle_pause(NULL); }
static ToviStatus resume_handle(void) { return tovi_recording_handle_resume(NULL); }
static ToviStatus stop_summary(void) { return tovi_recording_handle_stop(NULL, NULL); }
static ToviStatus stop_handle(void) { return tovi_recording_handle_stop(NULL, &g_summary); }
static ToviStatus watch_status_out(void) { return tovi_recording_handle_watch_status(NULL, NULL, NULL, NULL); }
/* The handle is NULL as well, yet the callback must be the one named. */
static ToviStatus watch_metrics_callback(void) { return tovi_recording_handle_watch_metrics(NULL, NULL, NULL, &g_sub); }
static ToviStatus watch_alerts_handle(void) { return tovi_recording_handle_watch_alerts(NULL, cb, NULL, &g_sub); }

/* The four flags stand for the four output globals: 1 means every byte must be zero after the
   call, 0 means every byte must still be MARK. */
typedef struct Case {
  const char* what;
  Call call;
  ToviStatus want;
  const char* text;
  int nulls_recorder, nulls_handle, nulls_sub, zeroes_summary;
} Case;

static const Case kCases[] = {
    {"recorder_create out", create_out, TOVI_ERR_INVALID_ARG, "NULL out_recorder", 0, 0, 0, 0},
    {"recorder_create compression", create_bad_compression, TOVI_ERR_INVALID_ARG, "invalid recording compression", 1, 0, 0, 0},
    {"recorder_record recorder first", record_recorder, TOVI_ERR_INVALID_ARG, "NULL recorder", 0, 0, 0, 0},
    {"recorder_start out first", start_out, TOVI_ERR_INVALID_ARG, "NULL out_handle", 0, 0, 0, 0},
    {"recorder_start recorder", start_recorder, TOVI_ERR_INVALID_ARG, "NULL recorder", 0, 1, 0, 0},
    {"handle_pause handle", pause_handle, TOVI_ERR_INVALID_ARG, "NULL recording handle", 0, 0, 0, 0},
    {"handle_resume handle", resume_handle, TOVI_ERR_INVALID_ARG, "NULL recording handle", 0, 0, 0, 0},
    {"handle_stop summary first", stop_summary, TOVI_ERR_INVALID_ARG, "NULL recording summary", 0, 0, 0, 0},
    {"handle_stop handle", stop_handle, TOVI_ERR_INVALID_ARG, "NULL recording handle", 0, 0, 0, 1},
    {"watch_status out first", watch_status_out, TOVI_ERR_INVALID_ARG, "NULL recording subscription output", 0, 0, 0, 0},
    {"watch_metrics callback", watch_metrics_callback, TOVI_ERR_INVALID_ARG, "NULL recording callback", 0, 0, 1, 0},
    {"watch_alerts handle", watch_alerts_handle, TOVI_ERR_INVALID_ARG, "NULL recording handle", 0, 0, 1, 0},
};

static void fail(const char* what, const char* why) {
  fprintf(stderr, "%s: %s\n", what, why);
  ++g_failures;
}

/* Compares bytes, so a pattern-filled handle is never read as a pointer; a single changed byte
   gives 0. */
static int marked(const void* p, size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  size_t i;
  for (i = 0; i < n; ++i) {
    if (b[i] != MARK) return 0;
  }
  return 1;
}

/* Covers every byte of the record, any padding included, and takes a NULL handle to be all zero
   bytes. */
static int all_zero(const void* p, size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  size_t i;
  for (i = 0; i < n; ++i) {
    if (b[i] != 0) return 0;
  }
  return 1;
}

/* Each output is either untouched or, where the export says so, NULL (or zero). */
static void check(const char* what, const void* p, size_t n, int cleared) {
  if (cleared ? !all_zero(p, n) : !marked(p, n)) fail(what, "an output is not as expected");
}

int main(void) {
  size_t i;
  const char* before;
  for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case* c = &kCases[i];
    ToviStatus s;
    const char* text;
    /* Filled again for each case, since the case before may have cleared an output. */
    memset(&g_recorder, MARK, sizeof g_recorder);
    memset(&g_handle, MARK, sizeof g_handle);
    memset(&g_sub, MARK, sizeof g_sub);
    memset(&g_summary, MARK, sizeof g_summary);
    s = c->call();
    /* Read straight after the call, before another export can replace the text. */
    text = tovi_last_error();
    if (s != c->want) fail(c->what, "wrong status");
    if (text == NULL || strcmp(text, c->text) != 0) {
      /* A NULL text must not reach %s, hence the substitute. */
      fprintf(stderr, "%s: text \"%s\", want \"%s\"\n", c->what, text ? text : "(null)", c->text);
      ++g_failures;
    }
    check(c->what, &g_recorder, sizeof g_recorder, c->nulls_recorder);
    check(c->what, &g_handle, sizeof g_handle, c->nulls_handle);
    check(c->what, &g_sub, sizeof g_sub, c->nulls_sub);
    check(c->what, &g_summary, sizeof g_summary, c->zeroes_summary);
  }

  before = tovi_last_error();
  /* The last case leaves g_summary full of MARK bytes; freeing it like that would pass on pattern
     bytes as if they were its contents. */
  memset(&g_summary, 0, sizeof g_summary);
  tovi_recording_summary_free(&g_summary);
  tovi_recording_summary_free(NULL);
  tovi_recording_handle_free(NULL);
  tovi_topic_recorder_free(NULL);
  if (tovi_recording_subscription_close(NULL) != TOVI_OK) fail("subscription_close NULL", "not TOVI_OK");
  /* Compares the pointers, not the characters: the text of the last table case must still be the
     current one. */
  if (tovi_last_error() != before) fail("releases", "stored a text");
  if (!all_zero(&g_summary, sizeof g_summary)) fail("summary_free", "wrote a zero record");

  /* Failures are counted instead of ending the run, so one run reports them all before the exit
     status turns nonzero. */
  if (g_failures != 0) {
    fprintf(stderr, "%d failure(s)\n", g_failures);
    return 1;
  }
  return 0;
}
