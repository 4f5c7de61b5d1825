/*
 * tovi SDK: the C interface.
 *
 * Every fallible function returns a ToviStatus (0 is success). Text that the
 * library returns stays owned by the library unless a function says otherwise.
 */
#ifndef TOVI_TOVI_H
#define TOVI_TOVI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  define TOVI_API __declspec(dllimport)
#elif defined(__GNUC__)
#  define TOVI_API __attribute__((visibility("default")))
#else
#  define TOVI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version text, e.g. "2026.11.23". Static; never free it. */
TOVI_API const char* tovi_version(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TOVI_TOVI_H */
