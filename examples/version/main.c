/* The smallest host program: prints the library's version through the C interface.
 *   tovi_example_version [--help] */
#include <stdio.h>
#include <string.h>

#include <tovi/tovi.h>

int main(int argc, char** argv) {
  if (argc > 1) {
    int help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    fprintf(help ? stdout : stderr, "usage: %s\n  Prints the version of the tovi SDK library it runs with.\n", argv[0]);
    return help ? 0 : 2;
  }
  printf("tovi SDK %s\n", tovi_version());
  return 0;
}
