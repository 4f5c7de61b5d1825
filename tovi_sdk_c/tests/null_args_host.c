/* A plain C11 host: every export with each of its pointers NULL in turn gives its status and
 * text and writes nothing it was given. Runs in a temporary HOME, so that a call that wrongly
 * reached the user registry could not touch a real one. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "tovi/tovi.h"

/* Output records are filled with this byte first; a call that fails must leave them so. */
#define MARK 0x5A

typedef struct Outs {
  ToviUserInfo user;
  ToviUserInfo* users;
  size_t count;
  ToviHwVersion hw;
  ToviErrorDescription desc;
  ToviUserUpdate update;
} Outs;

static Outs g;
static int g_failures;

static void mark(void) {
  memset(&g, MARK, sizeof g);
  memset(&g.update, 0, sizeof g.update);
}

static int marked(const void* p, size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  size_t i;
  for (i = 0; i < n; ++i) {
    if (b[i] != MARK) return 0;
  }
  return 1;
}

static int all_zero(const void* p, size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  size_t i;
  for (i = 0; i < n; ++i) {
    if (b[i] != 0) return 0;
  }
  return 1;
}

/* Each case calls one export with one pointer NULL. */
typedef ToviStatus (*Call)(void);

static ToviStatus describe_code(void) { return tovi_describe_error(NULL, &g.desc); }
static ToviStatus describe_out(void) { return tovi_describe_error("11-00-0003", NULL); }
static ToviStatus hw_out(void) {
  static const uint8_t v[3] = {1, 2, 3};
  return __tovi_decode_hw_version(v, 3, NULL);
}
static ToviStatus hw_out_and_bytes(void) { return __tovi_decode_hw_version(NULL, 3, NULL); }
static ToviStatus hw_bytes(void) { return __tovi_decode_hw_version(NULL, 3, &g.hw); }
static ToviStatus create_name(void) { return tovi_create_user(NULL, NULL, NULL, &g.user); }
static ToviStatus create_out(void) { return tovi_create_user("Ann", NULL, NULL, NULL); }
static ToviStatus create_all(void) { return tovi_create_user(NULL, NULL, NULL, NULL); }
static ToviStatus current_out(void) { return tovi_current_user(NULL); }
static ToviStatus list_users_ptr(void) { return tovi_list_users(NULL, &g.count); }
static ToviStatus list_count_ptr(void) { return tovi_list_users(&g.users, NULL); }
static ToviStatus switch_id(void) { return tovi_switch_user(NULL, &g.user); }
static ToviStatus switch_out(void) { return tovi_switch_user("", NULL); }
static ToviStatus switch_default_out(void) { return tovi_switch_to_default_user(NULL); }
static ToviStatus update_id(void) { return tovi_update_user(NULL, &g.update, &g.user); }
static ToviStatus update_update(void) { return tovi_update_user("u", NULL, &g.user); }
static ToviStatus update_out(void) { return tovi_update_user("u", &g.update, NULL); }
static ToviStatus update_out_and_update(void) { return tovi_update_user("u", NULL, NULL); }
static ToviStatus delete_id(void) { return tovi_delete_user(NULL); }
static ToviStatus export_id(void) { return tovi_user_data_export(NULL, "/tmp/x.zip"); }
static ToviStatus export_path(void) { return tovi_user_data_export("", NULL); }
static ToviStatus import_path(void) { return tovi_user_data_import(NULL); }
static ToviStatus preview_path(void) { return tovi_user_data_preview(NULL); }

typedef struct Case {
  const char* what;
  Call call;
  ToviStatus want;
  const char* text;
} Case;

static const Case kCases[] = {
    {"describe_error code", describe_code, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"describe_error out", describe_out, TOVI_ERR_INVALID_ARG, "tovi_describe_error: NULL out"},
    {"decode_hw_version out", hw_out, TOVI_ERR_INVALID_ARG, "__tovi_decode_hw_version: NULL out"},
    {"decode_hw_version out first", hw_out_and_bytes, TOVI_ERR_INVALID_ARG, "__tovi_decode_hw_version: NULL out"},
    {"decode_hw_version bytes", hw_bytes, TOVI_ERR_INVALID_ARG, "__tovi_decode_hw_version: NULL bytes with non-zero len"},
    {"create_user display_name", create_name, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"create_user out_user", create_out, TOVI_ERR_INVALID_ARG, "tovi_create_user: NULL out_user"},
    {"create_user out_user first", create_all, TOVI_ERR_INVALID_ARG, "tovi_create_user: NULL out_user"},
    {"current_user out_user", current_out, TOVI_ERR_INVALID_ARG, "tovi_current_user: NULL out_user"},
    {"list_users out_users", list_users_ptr, TOVI_ERR_INVALID_ARG, "tovi_list_users: NULL out parameter"},
    {"list_users out_count", list_count_ptr, TOVI_ERR_INVALID_ARG, "tovi_list_users: NULL out parameter"},
    {"switch_user user_id", switch_id, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"switch_user out_user", switch_out, TOVI_ERR_INVALID_ARG, "tovi_switch_user: NULL out_user"},
    {"switch_to_default_user out_user", switch_default_out, TOVI_ERR_INVALID_ARG,
     "tovi_switch_to_default_user: NULL out_user"},
    {"update_user user_id", update_id, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"update_user update", update_update, TOVI_ERR_INVALID_ARG, "tovi_update_user: NULL update"},
    {"update_user out_user", update_out, TOVI_ERR_INVALID_ARG, "tovi_update_user: NULL out_user"},
    {"update_user out_user first", update_out_and_update, TOVI_ERR_INVALID_ARG, "tovi_update_user: NULL out_user"},
    {"delete_user user_id", delete_id, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"user_data_export user_id", export_id, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"user_data_export output_path", export_path, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"user_data_import archive_path", import_path, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"user_data_preview archive_path", preview_path, TOVI_ERR_INVALID_ARG, "null string pointer"},
};

static void fail(const char* what, const char* why) {
  fprintf(stderr, "%s: %s\n", what, why);
  ++g_failures;
}

/* A text that no case stores, so each case's own text is seen. */
static void reset_last_error(void) {
  ToviErrorDescription d;
  (void)tovi_describe_error("not-a-code", &d);
}

static void check_outputs(const char* what, int describe_zeroed) {
  if (!marked(&g.user, sizeof g.user)) fail(what, "wrote a user record");
  if (!marked(&g.users, sizeof g.users) || !marked(&g.count, sizeof g.count)) fail(what, "wrote a list output");
  if (!marked(&g.hw, sizeof g.hw)) fail(what, "wrote the version");
  /* tovi_describe_error zeroes its record before it reads the code. */
  if (describe_zeroed ? !all_zero(&g.desc, sizeof g.desc) : !marked(&g.desc, sizeof g.desc)) {
    fail(what, "description record not as expected");
  }
}

/* Releases and decoders with NULL: nothing happens, no text is stored. */
static int g_events;
static void imu_cb(uint8_t event, const ToviImuData* msg, void* user_data) {
  (void)user_data;
  if (event == TOVI_SUB_EVENT_ERROR && msg == NULL) ++g_events;
}

static void check_releases_and_decoders(void) {
  const char* before;
  reset_last_error();
  before = tovi_last_error();
  tovi_buffer_free(NULL, 0);
  tovi_buffer_free(NULL, 16);
  tovi_buffer_free((uint8_t*)&g, 0);
  tovi_discovered_free(NULL, 3);
  tovi_discovered_device_free(NULL, 3);
  tovi_topic_array_free(NULL, 3);
  tovi_param_array_free(NULL, 3);
  tovi_fingertip_poses_free(NULL);
  tovi_user_info_free(NULL);
  tovi_user_info_array_free(NULL, 5);
  if (tovi_last_error() != before) fail("release functions", "stored a text");

  __tovi_decode_imu_data(TOVI_SUB_EVENT_DATA, NULL, 8, imu_cb, NULL);
  if (g_events != 1) fail("decode_imu_data data", "no single Error event");
  if (tovi_last_error() == NULL || strcmp(tovi_last_error(), "__tovi_decode_imu_data: NULL bytes with non-zero len") != 0) {
    fail("decode_imu_data data", "wrong text");
  }
  __tovi_decode_point_cloud(TOVI_SUB_EVENT_DATA, NULL, 0, NULL, NULL);
  if (tovi_last_error() == NULL || strcmp(tovi_last_error(), "__tovi_decode_point_cloud: NULL callback") != 0) {
    fail("decode_point_cloud callback", "wrong text");
  }
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

int main(void) {
  char home[] = "/tmp/tovi-null-args-XXXXXX";
  size_t i;
  if (mkdtemp(home) == NULL) return 2;
  setenv("HOME", home, 1);

  for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case* c = &kCases[i];
    ToviStatus s;
    const char* text;
    mark();
    reset_last_error();
    s = c->call();
    text = tovi_last_error();
    if (s != c->want) {
      char why[64];
      snprintf(why, sizeof why, "status %d, want %d", (int)s, (int)c->want);
      fail(c->what, why);
    }
    if (text == NULL || strcmp(text, c->text) != 0) {
      fprintf(stderr, "%s: text \"%s\", want \"%s\"\n", c->what, text ? text : "(null)", c->text);
      ++g_failures;
    }
    check_outputs(c->what, c->call == describe_code);
  }
  check_releases_and_decoders();
  {
    char sdk_dir[sizeof home + 16];
    struct stat st;
    snprintf(sdk_dir, sizeof sdk_dir, "%s/.tovi", home);
    if (stat(sdk_dir, &st) == 0) fail("argument checks", "reached the user registry");
  }
  nftw(home, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (g_failures != 0) {
    fprintf(stderr, "%d failure(s)\n", g_failures);
    return 1;
  }
  return 0;
}
