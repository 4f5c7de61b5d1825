/* A plain C11 host: the public header compiles as C and the version export links. */
#include <stdio.h>
#include <string.h>

#include "tovi/tovi.h"

int main(void) {
  const char* v = tovi_version();
  if (v == NULL || strcmp(v, "2026.11.23") != 0) {
    fprintf(stderr, "unexpected version %s\n", v ? v : "(null)");
    return 1;
  }
  if (tovi_version() != v) {
    fprintf(stderr, "version text moved between calls\n");
    return 1;
  }
  return 0;
}
