/* The few system calls of the C test hosts, for POSIX systems and for Windows: a private home
 * directory for the library (HOME, and on Windows USERPROFILE) that is removed afterwards, a
 * variable set in the environment, and a check that a path exists. */
#ifndef TOVI_TESTS_HOST_OS_H
#define TOVI_TESTS_HOST_OS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

static inline void host_setenv(const char* name, const char* value) { _putenv_s(name, value); }

static inline int host_path_exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

/* A new directory under the system's temporary directory; 0 on success. */
static inline int host_make_home(char* dir, size_t size, const char* name) {
  char base[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) return -1;
  snprintf(dir, size, "%s%s-%lu-%lu", base, name, (unsigned long)GetCurrentProcessId(), (unsigned long)GetTickCount());
  if (!CreateDirectoryA(dir, NULL)) return -1;
  host_setenv("HOME", dir);
  host_setenv("USERPROFILE", dir);
  return 0;
}

/* Removes dir and everything under it (no links followed: a reparse point is removed itself). */
static inline void host_remove_tree(const char* dir) {
  char pattern[MAX_PATH + 4], child[MAX_PATH + 1];
  WIN32_FIND_DATAA e;
  HANDLE h;
  if (snprintf(pattern, sizeof pattern, "%s\\*", dir) >= (int)sizeof pattern) return;
  h = FindFirstFileA(pattern, &e);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if (strcmp(e.cFileName, ".") == 0 || strcmp(e.cFileName, "..") == 0) continue;
      if (snprintf(child, sizeof child, "%s\\%s", dir, e.cFileName) >= (int)sizeof child) continue;
      if ((e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        host_remove_tree(child);
      } else if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryA(child);
      } else {
        DeleteFileA(child);
      }
    } while (FindNextFileA(h, &e));
    FindClose(h);
  }
  RemoveDirectoryA(dir);
}
#else
#include <ftw.h>
#include <sys/stat.h>

static inline void host_setenv(const char* name, const char* value) { setenv(name, value, 1); }

static inline int host_path_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

static inline int host_make_home(char* dir, size_t size, const char* name) {
  if ((size_t)snprintf(dir, size, "/tmp/%s-XXXXXX", name) >= size) return -1;
  if (mkdtemp(dir) == NULL) return -1;
  host_setenv("HOME", dir);
  return 0;
}

static inline int host_remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

static inline void host_remove_tree(const char* dir) { nftw(dir, host_remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
#endif

#endif
