/* A header that drifted from the library: one declaration the library lacks, and
 * tovi_version left out. Only the header/export check reads it. */
#ifndef TOVI_DRIFTED_H
#define TOVI_DRIFTED_H
#define TOVI_API __attribute__((visibility("default")))
TOVI_API const char* tovi_last_error(void);
TOVI_API int tovi_not_built(
    int first,
    int second);
#endif
