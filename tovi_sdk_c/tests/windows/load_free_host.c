/* A Windows host that loads tovi_sdk_c.dll itself (LoadLibraryW, GetProcAddress, FreeLibrary),
 * as hosts that take the library at run time do; it is not linked against the import library.
 *
 *   load_free_host worker ROW   a worker thread loads the DLL, does ROW, frees it and ends; then
 *                               the main thread looks a module up and returns from main (0 when
 *                               all went as planned: a hang shows as the runs' time limit)
 *   load_free_host rounds N     runs `worker ROW` N times for every ROW, each a new process that
 *                               must end with status 0 within 30 s; tells each row's runs and the
 *                               longest one
 *   load_free_host cycles N     N times: a worker thread loads the DLL and ends without freeing
 *                               it, then the main thread frees it; the process's open handles
 *                               must stay where the second cycle left them (within a few), and
 *                               the DLL stays mapped (it pins itself when it loads)
 * ROW: none (nothing called), version (tovi_version), error (a call that fails, which keeps the
 * thread's last-error text), init (tovi_init at the warning level and tovi_shutdown, the
 * library's threads started). The runs have a private home with telemetry off. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../host_os.h"

static const char* const kRows[] = {"none", "version", "error", "init"};
#define ROW_COUNT (sizeof kRows / sizeof kRows[0])

typedef const char* (*VersionFn)(void);
typedef int32_t (*InitFn)(const uint32_t*);
typedef void (*ShutdownFn)(void);
typedef int32_t (*DescribeFn)(const char*, void*);
typedef const char* (*LastErrorFn)(void);

struct Work {
  const char* row;
  int free_it;
  int failed;
  HMODULE module;
};

static FARPROC look_up(HMODULE m, const char* name) {
  FARPROC f = GetProcAddress(m, name);
  if (f == NULL) fprintf(stderr, "load_free_host: %s is not exported\n", name);
  return f;
}

static int do_row(HMODULE m, const char* row) {
  if (strcmp(row, "none") == 0) return look_up(m, "tovi_version") != NULL ? 0 : 1;
  if (strcmp(row, "version") == 0) {
    VersionFn version = (VersionFn)(void (*)(void))look_up(m, "tovi_version");
    const char* v = version != NULL ? version() : NULL;
    return v != NULL && v[0] != '\0' ? 0 : 1;
  }
  if (strcmp(row, "error") == 0) {
    DescribeFn describe = (DescribeFn)(void (*)(void))look_up(m, "tovi_describe_error");
    LastErrorFn last_error = (LastErrorFn)(void (*)(void))look_up(m, "tovi_last_error");
    const char* text;
    if (describe == NULL || last_error == NULL) return 1;
    if (describe(NULL, NULL) == 0) {
      fprintf(stderr, "load_free_host: tovi_describe_error(NULL, NULL) succeeded\n");
      return 1;
    }
    text = last_error();
    return text != NULL && text[0] != '\0' ? 0 : 1;
  }
  if (strcmp(row, "init") == 0) {
    const uint32_t level = 2;
    InitFn init = (InitFn)(void (*)(void))look_up(m, "tovi_init");
    ShutdownFn shutdown = (ShutdownFn)(void (*)(void))look_up(m, "tovi_shutdown");
    if (init == NULL || shutdown == NULL) return 1;
    if (init(&level) != 0) {
      fprintf(stderr, "load_free_host: tovi_init failed\n");
      return 1;
    }
    shutdown();
    return 0;
  }
  fprintf(stderr, "load_free_host: no row '%s'\n", row);
  return 1;
}

static DWORD WINAPI worker(void* arg) {
  struct Work* w = (struct Work*)arg;
  HMODULE m = LoadLibraryW(L"tovi_sdk_c.dll");
  if (m == NULL) {
    fprintf(stderr, "load_free_host: LoadLibraryW failed (error %lu)\n", (unsigned long)GetLastError());
    w->failed = 1;
    return 0;
  }
  w->module = m;
  if (do_row(m, w->row) != 0) w->failed = 1;
  if (w->free_it && !FreeLibrary(m)) {
    fprintf(stderr, "load_free_host: FreeLibrary failed (error %lu)\n", (unsigned long)GetLastError());
    w->failed = 1;
  }
  return 0;
}

/* Runs the worker to its end; 0 when it ended within 20 s and did what it should. */
static int run_worker(struct Work* w) {
  DWORD waited;
  HANDLE t = CreateThread(NULL, 0, worker, w, 0, NULL);
  if (t == NULL) {
    fprintf(stderr, "load_free_host: CreateThread failed\n");
    return 1;
  }
  waited = WaitForSingleObject(t, 20000);
  CloseHandle(t);
  if (waited != WAIT_OBJECT_0) {
    fprintf(stderr, "load_free_host: the worker did not end within 20 s\n");
    return 1;
  }
  return w->failed;
}

/* The process's open handles. Windows counts them; wine answers 0 there, so each handle value
 * (a multiple of 4, the lowest free one given out first) is asked about instead. */
static long open_handles(void) {
  DWORD n = 0;
  ULONG_PTR v;
  long probed = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n != 0) return (long)n;
  for (v = 4; v < 4 * 65536; v += 4) {
    DWORD flags;
    if (GetHandleInformation((HANDLE)v, &flags)) ++probed;
  }
  return probed;
}

static int cycles(int n) {
  long second = -1, highest = -1, now = 0;
  int i;
  for (i = 0; i < n; ++i) {
    struct Work w = {"version", 0, 0, NULL};
    if (run_worker(&w) != 0) return 1;
    if (!FreeLibrary(w.module)) {
      fprintf(stderr, "load_free_host: FreeLibrary from the main thread failed\n");
      return 1;
    }
    now = open_handles();
    if (i == 1) second = now;
    if (now > highest) highest = now;
  }
  printf("cycles: %d, open handles after the second %ld, at most %ld, at the end %ld\n", n, second, highest, now);
  if (GetModuleHandleW(L"tovi_sdk_c.dll") == NULL) {
    fprintf(stderr, "load_free_host: the DLL was unmapped by FreeLibrary\n");
    return 1;
  }
  if (n > 1 && highest > second + 4) {
    fprintf(stderr, "load_free_host: %ld handles more after %d cycles than after the second\n", highest - second, n);
    return 1;
  }
  return 0;
}

/* Starts `this-program worker ROW` and waits up to 30 s for it; its status, or -1 on a hang. */
static long run_child(const char* row, DWORD* took_ms) {
  wchar_t self[MAX_PATH], cmd[MAX_PATH + 64];
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  DWORD code = 1, t0, waited;
  if (GetModuleFileNameW(NULL, self, MAX_PATH) == 0) return -2;
  _snwprintf(cmd, sizeof cmd / sizeof cmd[0], L"\"%ls\" worker %hs", self, row);
  cmd[sizeof cmd / sizeof cmd[0] - 1] = L'\0';
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  t0 = GetTickCount();
  if (!CreateProcessW(self, cmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return -2;
  waited = WaitForSingleObject(pi.hProcess, 30000);
  *took_ms = GetTickCount() - t0;
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 5000);
  } else {
    GetExitCodeProcess(pi.hProcess, &code);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return waited == WAIT_OBJECT_0 ? (long)code : -1;
}

static int rounds(int n) {
  char home[1024];
  size_t r;
  int bad = 0;
  if (host_make_home(home, sizeof home, "tovi-load-free") != 0) return 2;
  host_setenv("TOVI_TELEMETRY_DISABLE", "TRUE");
  for (r = 0; r < ROW_COUNT; ++r) {
    int i, passed = 0;
    DWORD longest = 0;
    for (i = 0; i < n; ++i) {
      DWORD took = 0;
      const long status = run_child(kRows[r], &took);
      if (took > longest) longest = took;
      if (status == 0) {
        ++passed;
      } else if (status == -1) {
        fprintf(stderr, "load_free_host: row %s, run %d: still running after 30 s\n", kRows[r], i + 1);
      } else {
        fprintf(stderr, "load_free_host: row %s, run %d: status %ld\n", kRows[r], i + 1, status);
      }
    }
    printf("row %-8s %d of %d ended with status 0, the longest in %lu ms\n", kRows[r], passed, n, (unsigned long)longest);
    if (passed != n) bad = 1;
  }
  host_remove_tree(home);
  return bad;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "worker") == 0) {
    struct Work w = {argv[2], 1, 0, NULL};
    if (run_worker(&w) != 0) return 1;
    /* A loader call after the worker's end, as a host makes. */
    if (GetModuleHandleW(L"kernel32.dll") == NULL) return 1;
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "rounds") == 0) return rounds(atoi(argv[2]));
  if (argc == 3 && strcmp(argv[1], "cycles") == 0) return cycles(atoi(argv[2]));
  fprintf(stderr, "usage: load_free_host worker ROW | rounds N | cycles N\n");
  return 2;
}
