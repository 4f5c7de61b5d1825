/* The smallest host program: prints the library's version through the C interface. */
#include <stdio.h>

#include <tovi/tovi.h>

int main(void) {
  printf("tovi SDK %s\n", tovi_version());
  return 0;
}
