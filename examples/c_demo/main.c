/* The C demo host: connects to a device by address through the C interface, prints its
 * identity (for a glove also its serial and versions through the glove exports), parameters and
 * topics, reads one resource (and, when asked, writes one and reads it back), subscribes to one
 * topic for a while and reports what arrived; a glove's palm IMU also comes through its typed
 * subscription. Before that it records the same topic into an MCAP file through a topic
 * recorder, watching its status, and prints the recording's summary. Linked only to the C
 * interface (libtovi_sdk_c.so, or tovi_sdk_c.dll through its import library on Windows).
 *   tovi_example_c_demo <address> [--get PATH] [--set PATH HEX] [--stream PATH] [--seconds S]
 *                       [--record FILE] */
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
/* Must come before the first system header; under a strict C standard mode the headers would
   otherwise hide nanosleep, clock_gettime and mkdtemp. */
#define _POSIX_C_SOURCE 200809L
#endif
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tovi/tovi.h"

/* Used as a printf format whose single %s takes the program name, so any literal percent sign
   added to the text must be doubled. */
static const char* const kUsage =
    "usage: %s <address> [--get PATH] [--set PATH HEX] [--stream PATH] [--seconds S] [--record FILE]\n"
    "  connects to the device at <address> (host:port), prints its identity, parameters and\n"
    "  topics, reads PATH (default glove/info/serial), with --set writes the bytes HEX (e.g.\n"
    "  8004) to PATH and reads them back, and counts the samples of the topic (default\n"
    "  glove/imu) for S seconds (default 3); first it records that topic for S seconds into FILE\n"
    "  (default: a file in a new temporary directory, removed afterwards)\n";

/* The few system calls the demo makes, for POSIX systems and for Windows. */
static void sleep_a_little(void) {
#ifdef _WIN32
  Sleep(10);
#else
  /* Ten million nanoseconds, that is 10 ms. A signal may cut the sleep short, which does no harm
     because the callers loop on now_s(). */
  struct timespec tick = {0, 10 * 1000 * 1000};
  nanosleep(&tick, NULL);
#endif
}

/* Seconds on a clock that does not follow changes of the wall time. The starting point is
   arbitrary, so only the difference of two readings means anything. */
static double now_s(void) {
#ifdef _WIN32
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return (double)t.QuadPart / (double)f.QuadPart;
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
#endif
}

/* A new private directory for the default recording; its path (UTF-8) into dir. 0 on success. */
static int make_temp_dir(char* dir, size_t size) {
#ifdef _WIN32
  /* The 64 extra characters hold the name added below: ten letters and dashes, two numbers of at
     most ten digits, a dash and the terminator. */
  wchar_t base[MAX_PATH + 1], path[MAX_PATH + 64];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  /* Zero means failure. A value above MAX_PATH means the buffer was too small and base holds no
     usable path. */
  if (n == 0 || n > MAX_PATH) return -1;
  /* The temporary path already ends in a backslash, so no separator is put before the name. */
  _snwprintf(path, sizeof path / sizeof path[0], L"%lstovi-demo-%lu-%lu", base, (unsigned long)GetCurrentProcessId(),
             (unsigned long)GetTickCount());
  /* _snwprintf writes no terminator when the text fills the buffer, so one is forced. */
  path[sizeof path / sizeof path[0] - 1] = L'\0';
  /* Fails if the directory already exists, so one left by another process is not taken over. */
  if (!CreateDirectoryW(path, NULL)) return -1;
  /* The length -1 converts the terminator as well, and the call returns 0 when dir is too small. */
  return WideCharToMultiByte(CP_UTF8, 0, path, -1, dir, (int)size, NULL, NULL) > 0 ? 0 : -1;
#else
  /* sizeof a string literal counts its terminator, so at least 22 bytes are required. */
  if (size < sizeof "/tmp/tovi-demo-XXXXXX") return -1;
  strcpy(dir, "/tmp/tovi-demo-XXXXXX");
  /* mkdtemp replaces the six X characters in place, which is why the template is first copied into
     the caller's writable buffer. */
  return mkdtemp(dir) != NULL ? 0 : -1;
#endif
}

/* Removes a file or an empty directory named in UTF-8. */
static void remove_path(const char* utf8, int is_dir) {
#ifdef _WIN32
  wchar_t w[MAX_PATH + 64];
  if (MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w, (int)(sizeof w / sizeof w[0])) <= 0) return;
  if (is_dir) RemoveDirectoryW(w); else DeleteFileW(w);
#else
  (void)is_dir;
  /* On POSIX systems remove() deletes both files and empty directories, so is_dir matters only to
     the Windows branch. */
  remove(utf8);
#endif
}

/* Shared between the subscription callback, which adds to it, and main, which polls ended while
   the stream runs. The fields are atomic because the two may run on different threads. */
typedef struct Counts {
  atomic_ullong samples;
  atomic_ullong bytes;
  atomic_ullong lagged;
  atomic_int ended;
} Counts;

/* Counts events and keeps nothing of the payload beyond its length. An error, or any event other
   than data and lag, sets ended, which makes main's wait stop early. */
static void on_sample(uint8_t event, const uint8_t* data, size_t len, uint64_t reserved, uint64_t lagged,
                      void* user_data) {
  Counts* c = (Counts*)user_data;
  (void)data;
  (void)reserved;
  switch (event) {
    case TOVI_SUB_EVENT_DATA:
      atomic_fetch_add(&c->samples, 1);
      atomic_fetch_add(&c->bytes, (unsigned long long)len);
      break;
    /* One lag event can stand for many skipped samples, so the reported number is added instead of
       1. */
    case TOVI_SUB_EVENT_LAGGED: atomic_fetch_add(&c->lagged, lagged); break;
    case TOVI_SUB_EVENT_ERROR:
      fprintf(stderr, "stream error: %s\n", tovi_last_error() ? tovi_last_error() : "");
      atomic_store(&c->ended, 1);
      break;
    default: atomic_store(&c->ended, 1); break;
  }
}

/* The palm IMU as decoded records. */
typedef struct ImuCounts {
  atomic_ullong samples;
  atomic_int have_last;
  ToviImuData last; /* written by the callback thread only, read after the close */
} ImuCounts;

/* Keeps only the newest record, copied by value because msg is not used after the callback
   returns. Events other than data are ignored, so main waits the full time for this subscription. */
static void on_palm_imu(uint8_t event, const ToviImuData* msg, void* user_data) {
  ImuCounts* c = (ImuCounts*)user_data;
  if (event != TOVI_SUB_EVENT_DATA || msg == NULL) return;
  c->last = *msg;
  atomic_store(&c->have_last, 1);
  atomic_fetch_add(&c->samples, 1);
}

/* A glove's serial, firmware and hardware versions through the glove exports. */
static void print_glove_identity(ToviDevice* dev) {
  char sn[64], fw[32];
  ToviHwVersion hw;
  /* The chain stops at the first call that fails, so the line below is printed only when all three
     values are filled in. */
  if (tovi_glove_get_sn(dev, sn, sizeof sn, NULL) != TOVI_OK || tovi_glove_get_version(dev, fw, sizeof fw, NULL) != TOVI_OK ||
      tovi_glove_get_hw_version(dev, &hw) != TOVI_OK) {
    printf("  glove identity unavailable: %s\n", tovi_last_error() ? tovi_last_error() : "");
    return;
  }
  printf("  glove serial %s, firmware %s, hardware %u.%u.%u\n", sn, fw, (unsigned)hw.major, (unsigned)hw.minor,
         (unsigned)hw.patch);
  /* Reached only after the hardware version was read successfully, so there is something to free. */
  tovi_hw_version_free(&hw);
}

/* The recording's status, as its watch last saw it. */
typedef struct RecordingSeen {
  atomic_ullong updates;
  atomic_ullong frames_written;
  atomic_int stopped;
} RecordingSeen;

static void on_recording_status(uint8_t event, const void* record, uint64_t lagged, const char* message,
                                void* user_data) {
  RecordingSeen* seen = (RecordingSeen*)user_data;
  (void)lagged;
  if (event == TOVI_RECORDING_EVENT_DATA && record != NULL) {
    atomic_fetch_add(&seen->updates, 1);
    /* The status carries a running total, so the value replaces the previous one and is not added
       to it. */
    atomic_store(&seen->frames_written, ((const ToviRecordingStatus*)record)->frames_written);
  } else if (event == TOVI_RECORDING_EVENT_STOPPED) {
    atomic_store(&seen->stopped, 1);
  } else if (event == TOVI_RECORDING_EVENT_ERROR) {
    fprintf(stderr, "recording failed: %s\n", message ? message : "");
    /* A failure also counts as the end of the recording, so the summary line then says the watch
       was told of the stop. */
    atomic_store(&seen->stopped, 1);
  }
}

/* Declared ahead because record_topic calls it before its definition. */
static int fail(const char* what);

/* Records the topic of the device for the given time into path and prints the summary. */
static int record_topic(const ToviDevice* dev, const char* topic, double seconds, const char* path) {
  ToviTopicRecorder* recorder = NULL;
  ToviRecordingHandle* recording = NULL;
  ToviRecordingSubscription* watch = NULL;
  ToviRecordingSummary summary;
  RecordingSeen seen;
  double start;
  size_t i;
  int rc = 0;

  atomic_init(&seen.updates, 0);
  atomic_init(&seen.frames_written, 0);
  atomic_init(&seen.stopped, 0);
  /* Nothing has been created when this fails, so it returns directly; the later failures have a
     recorder to free and jump to the label. */
  if (tovi_topic_recorder_create(NULL, &recorder) != TOVI_OK) return fail("create a topic recorder");
  if (tovi_topic_recorder_record(recorder, dev, topic) != TOVI_OK) {
    rc = fail("register the topic for recording");
    goto free_recorder;
  }
  if (tovi_topic_recorder_start(recorder, path, &recording) != TOVI_OK) {
    rc = fail("start recording");
    goto free_recorder;
  }
  /* A failed watch does not end the recording: it still runs for its time, is stopped and prints a
     summary, but the function returns 1. */
  if (tovi_recording_handle_watch_status(recording, on_recording_status, &seen, &watch) != TOVI_OK) {
    rc = fail("watch the recording");
  }
  printf("recording %s into %s for %.1f s\n", topic, path, seconds);
  start = now_s();
  while (now_s() - start < seconds) sleep_a_little();
  if (tovi_recording_handle_stop(recording, &summary) != TOVI_OK) {
    rc = fail("stop recording");
  } else {
    printf("recorded %llu frames in %.2f s, %llu bytes; %llu received, %llu dropped, %u alert(s)\n",
           (unsigned long long)summary.frames_written, summary.duration_s,
           (unsigned long long)summary.file_size_bytes, (unsigned long long)summary.frames_received,
           (unsigned long long)summary.frames_dropped, summary.alert_count);
    for (i = 0; i < summary.channel_count; ++i) {
      printf("  channel %u %s: %llu messages\n", summary.channels[i].channel_id,
             summary.channels[i].topic ? summary.channels[i].topic : "(unnamed)",
             (unsigned long long)summary.channels[i].message_count);
    }
    printf("  status watch: %llu update(s), last %llu frames written, %s\n", atomic_load(&seen.updates),
           atomic_load(&seen.frames_written), atomic_load(&seen.stopped) ? "told of the stop" : "not told of the stop");
    /* An empty recording is a failure even though every call succeeded, and so is one whose watch
       never saw the end. This needs the watch to be still open during the stop, so it must not be
       closed earlier. */
    if (summary.frames_written == 0 || !atomic_load(&seen.stopped)) rc = 1;
    /* Freed only in the branch where the stop filled the summary, and after the last use of its
       channels and their topic names. */
    tovi_recording_summary_free(&summary);
  }
  /* The watch writes through a pointer to seen, a local of this function, so it has to be closed
     before the function returns. */
  tovi_recording_subscription_close(watch);
  tovi_recording_handle_free(recording);
free_recorder:
  tovi_topic_recorder_free(recorder);
  return rc;
}

static int fail(const char* what) {
  /* Must be read before any other call into the library, which could replace the text of the last
     error. */
  const char* why = tovi_last_error();
  fprintf(stderr, "%s failed: %s\n", what, why ? why : "(no reason)");
  return 1;
}

/* A text getter's value: asks for the length, then copies. */
static char* dev_text(int32_t (*get)(const ToviDevice*, char*, size_t), const ToviDevice* dev) {
  /* With no buffer the getter returns the length without the terminator, so a four-letter name
     needs five bytes. The caller frees the result; NULL means that a call or the allocation
     failed. */
  int32_t n = get(dev, NULL, 0);
  char* s;
  if (n < 0) return NULL;
  s = (char*)malloc((size_t)n + 1);
  if (s == NULL) return NULL;
  if (get(dev, s, (size_t)n + 1) < 0) {
    free(s);
    return NULL;
  }
  return s;
}

static const char* type_name(uint8_t t) {
  switch (t) {
    case TOVI_DEVICE_TYPE_GLOVE: return "glove";
    case TOVI_DEVICE_TYPE_HAND_2: return "second-generation hand";
    case TOVI_DEVICE_TYPE_HAND: return "first-generation hand";
    default: return "unknown device";
  }
}

static const char* side_name(int32_t h) {
  return h == TOVI_HANDEDNESS_LEFT ? "left" : h == TOVI_HANDEDNESS_RIGHT ? "right" : "unknown side";
}

static const char* transport_name(uint8_t t) {
  return t == TOVI_TRANSPORT_UDP ? "UDP" : t == TOVI_TRANSPORT_USB ? "USB" : "Zenoh";
}

/* Prints the value as quoted text if each byte is printable ASCII, otherwise as hex: 41 42 31 is
   shown as "AB1", while 80 04 is shown as the bytes with their count. An empty value takes the hex
   form and shows 0 bytes. */
static void print_value(const char* path, const uint8_t* buf, size_t len) {
  size_t i;
  int printable = len > 0;
  for (i = 0; i < len; ++i) {
    if (buf[i] < 0x20 || buf[i] > 0x7e) printable = 0;
  }
  if (printable) {
    /* The precision bounds the text by len because the buffer has no terminator of its own. */
    printf("GET %s = \"%.*s\"\n", path, (int)len, (const char*)buf);
    return;
  }
  printf("GET %s =", path);
  for (i = 0; i < len; ++i) printf(" %02x", buf[i]);
  printf(" (%zu bytes)\n", len);
}

/* Writes the bytes the hex text names to path, reads the resource back and compares. */
static int set_resource(const ToviDevice* dev, const char* path, const char* hex) {
  uint8_t bytes[256];
  size_t n = 0, i, len = 0;
  uint8_t* back = NULL;
  int same;
  /* Checked before parsing because the loop reads two characters at a time and fills a fixed
     array; 512 digits are the most it can hold. */
  if (strlen(hex) % 2 != 0 || strlen(hex) / 2 > sizeof bytes) {
    fprintf(stderr, "--set: %s is not an even number of hex digits (at most %zu bytes)\n", hex, sizeof bytes);
    return 1;
  }
  for (i = 0; hex[i] != '\0'; i += 2) {
    unsigned v;
    char pair[3] = {hex[i], hex[i + 1], '\0'};
    /* sscanf alone would accept a pair such as "+5" or " 5", so both characters must be hex digits
       first. The text 8004 becomes the bytes 0x80 and 0x04. */
    if (strspn(pair, "0123456789abcdefABCDEF") != 2 || sscanf(pair, "%2x", &v) != 1) {
      fprintf(stderr, "--set: %s is not hex\n", hex);
      return 1;
    }
    bytes[n++] = (uint8_t)v;
  }
  if (tovi_dev_set(dev, path, bytes, n) != TOVI_OK) return fail("SET");
  /* If this read fails the new value has already been set, so the failure does not mean the device
     is unchanged. */
  if (tovi_dev_get(dev, path, &back, &len) != TOVI_OK) return fail("GET after SET");
  /* Lengths are compared first, so memcmp never reads past the shorter value, and it is skipped
     for zero bytes, when back may not point to anything. */
  same = len == n && (n == 0 || memcmp(back, bytes, n) == 0);
  printf("SET %s = %s (%zu bytes), read back %s\n", path, hex, n, same ? "equal" : "different");
  tovi_buffer_free(back, len);
  return same ? 0 : 1;
}

int main(int argc, char** argv) {
  const char* address = NULL;
  const char* get_path = "glove/info/serial";
  const char* stream_path = "glove/imu";
  const char* record_path = NULL;
  const char* set_path = NULL;
  const char* set_hex = NULL;
  char record_dir[1024];
  /* The 16 extra bytes hold "/demo.mcap" and its terminator, so even the longest directory name
     fits uncut. */
  char record_file[sizeof record_dir + 16];
  double seconds = 3.0;
  int i, rc = 0;
  uint32_t level = 2;
  ToviConnectTarget target;
  ToviConnectOptions options;
  ToviDevice* dev = NULL;
  ToviSubscription* sub = NULL;
  Counts counts;
  char *name, *serial, *model;
  uint8_t type = 0;
  int32_t side = TOVI_HANDEDNESS_UNKNOWN;
  ToviParamInfo* params = NULL;
  ToviTopicInfo* topics = NULL;
  size_t n_params = 0, n_topics = 0, len = 0;
  uint8_t* value = NULL;
  double start, elapsed;

  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf(kUsage, argv[0]);
      return 0;
    }
    if (strcmp(argv[i], "--set") == 0) {
      /* Two values must follow. For "demo ADDR --set PATH" argc is 4 and i is 2, so i + 2 reaches
         argc and the call is refused. */
      if (i + 2 >= argc) {
        fprintf(stderr, "--set needs a path and a value\n");
        fprintf(stderr, kUsage, argv[0]);
        return 2;
      }
      set_path = argv[i + 1];
      set_hex = argv[i + 2];
      i += 2;
      continue;
    }
    if (strcmp(argv[i], "--get") == 0 || strcmp(argv[i], "--stream") == 0 || strcmp(argv[i], "--seconds") == 0 ||
        strcmp(argv[i], "--record") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", argv[i]);
        fprintf(stderr, kUsage, argv[0]);
        return 2;
      }
      if (strcmp(argv[i], "--get") == 0) get_path = argv[i + 1];
      if (strcmp(argv[i], "--stream") == 0) stream_path = argv[i + 1];
      /* Text that is not a number gives 0. The waits then end at once, and a run that receives no
         samples exits with 1. */
      if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
      if (strcmp(argv[i], "--record") == 0) record_path = argv[i + 1];
      ++i;
    } else if (address == NULL && argv[i][0] != '-') {
      address = argv[i];
    } else {
      fprintf(stderr, "unexpected argument %s\n", argv[i]);
      fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
  }
  if (address == NULL) {
    fprintf(stderr, kUsage, argv[0]);
    return 2;
  }

  tovi_init(&level);
  printf("tovi SDK %s\n", tovi_version());

  /* Zeroes the fields that are not set below, so none of them is passed on with an undefined
     value. */
  memset(&target, 0, sizeof target);
  target.kind = TOVI_TARGET_KIND_ADDR;
  target.value = address;
  if (tovi_connect(&target, "demo", tovi_connect_options_default(&options), &dev) != TOVI_OK) {
    rc = fail("connect");
    /* There is no device to release yet, so this skips to the shutdown; failures after the connect
       go to the release label. */
    goto done;
  }

  name = dev_text(tovi_dev_device_name, dev);
  serial = dev_text(tovi_dev_serial_number, dev);
  model = dev_text(tovi_dev_model, dev);
  /* The results of these two calls are not checked; type and side keep their initial 0 and unknown
     if a call leaves them unwritten. */
  tovi_dev_device_type(dev, &type);
  tovi_dev_handedness(dev, &side);
  printf("connected to %s as '%s': serial %s\n", address, name ? name : "", serial ? serial : "");
  printf("  %s, model %s, %s, over %s\n", type_name(type), model && model[0] ? model : "(none)", side_name(side),
         transport_name(tovi_dev_transport(dev)));
  /* A text that could not be read is NULL, which the print above replaces and free accepts. */
  free(name);
  free(serial);
  free(model);
  if (type == TOVI_DEVICE_TYPE_GLOVE) print_glove_identity(dev);

  if (tovi_dev_list_params(dev, &params, &n_params) != TOVI_OK) {
    rc = fail("list parameters");
    goto release;
  }
  printf("%zu parameters:\n", n_params);
  for (i = 0; (size_t)i < n_params; ++i) {
    printf("  %-32s %s%s\n", params[i].path ? params[i].path : "(unnamed)", params[i].can_get ? "r" : "-",
           params[i].can_set ? "w" : "-");
  }
  tovi_param_array_free(params, n_params);

  if (tovi_dev_list_topics(dev, &topics, &n_topics) != TOVI_OK) {
    rc = fail("list topics");
    goto release;
  }
  printf("%zu topics:\n", n_topics);
  for (i = 0; (size_t)i < n_topics; ++i) printf("  %s\n", topics[i].path ? topics[i].path : "(unnamed)");
  tovi_topic_array_free(topics, n_topics);

  if (tovi_dev_get(dev, get_path, &value, &len) != TOVI_OK) {
    rc = fail("GET");
    goto release;
  }
  print_value(get_path, value, len);
  tovi_buffer_free(value, len);

  if (set_path != NULL && set_resource(dev, set_path, set_hex) != 0) {
    rc = 1;
    /* A failed or unequal write ends the run before anything is recorded or streamed. */
    goto release;
  }

  if (record_path != NULL) {
    /* Unlike the steps above, a failed recording only sets the exit code, and the subscription is
       still tried. */
    if (record_topic(dev, stream_path, seconds, record_path) != 0) rc = 1;
  } else if (make_temp_dir(record_dir, sizeof record_dir) != 0) {
    fprintf(stderr, "cannot make a temporary directory\n");
    rc = 1;
  } else {
    snprintf(record_file, sizeof record_file, "%s/demo.mcap", record_dir);
    if (record_topic(dev, stream_path, seconds, record_file) != 0) rc = 1;
    /* The file goes first, because a directory can be removed only when it is empty. */
    remove_path(record_file, 0);
    remove_path(record_dir, 1);
  }

  memset(&counts, 0, sizeof counts);
  atomic_init(&counts.samples, 0);
  atomic_init(&counts.bytes, 0);
  atomic_init(&counts.lagged, 0);
  atomic_init(&counts.ended, 0);
  if (tovi_sub_open(dev, stream_path, on_sample, &counts, &sub) != TOVI_OK) {
    rc = fail("subscribe");
    goto release;
  }
  printf("subscribed to %s for %.1f s\n", stream_path, seconds);
  start = now_s();
  while (now_s() - start < seconds && !atomic_load(&counts.ended)) sleep_a_little();
  elapsed = now_s() - start;
  /* Closed before the totals are printed, so the numbers on the lines below belong together and no
     callback touches counts any more. */
  tovi_sub_close(sub);
  printf("received %llu samples, %llu bytes, %.1f samples/s\n", atomic_load(&counts.samples),
         atomic_load(&counts.bytes), elapsed > 0 ? (double)atomic_load(&counts.samples) / elapsed : 0.0);
  if (atomic_load(&counts.lagged) > 0) printf("  %llu samples skipped by lag\n", atomic_load(&counts.lagged));
  /* A stream that opened but delivered nothing makes the program exit with 1. */
  if (atomic_load(&counts.samples) == 0) rc = 1;

  if (type == TOVI_DEVICE_TYPE_GLOVE) {
    ImuCounts imu;
    memset(&imu, 0, sizeof imu);
    atomic_init(&imu.samples, 0);
    atomic_init(&imu.have_last, 0);
    /* Reuses sub, whose earlier subscription is already closed. A failure here is printed but
       leaves the exit code as it is. */
    if (tovi_glove_subscribe_imu_palm(dev, on_palm_imu, &imu, &sub) != TOVI_OK) {
      printf("typed palm IMU unavailable: %s\n", tovi_last_error() ? tovi_last_error() : "");
    } else {
      start = now_s();
      while (now_s() - start < seconds) sleep_a_little();
      tovi_sub_close(sub); /* no callback runs after this returns */
      printf("typed palm IMU: %llu samples", atomic_load(&imu.samples));
      if (atomic_load(&imu.have_last)) {
        printf(", last seq %u, orientation (%.3f, %.3f, %.3f, %.3f)", (unsigned)imu.last.header.seq,
               imu.last.orientation.x, imu.last.orientation.y, imu.last.orientation.z, imu.last.orientation.w);
      }
      printf("\n");
    }
  }

  if (tovi_dev_disconnect(dev) != TOVI_OK) {
    rc = fail("disconnect");
  } else {
    printf("disconnected\n");
  }
release:
  /* Runs after a disconnect, failed or not, and also after an earlier error that skipped the
     disconnect. */
  tovi_dev_release(dev);
done:
  tovi_shutdown();
  return rc;
}
