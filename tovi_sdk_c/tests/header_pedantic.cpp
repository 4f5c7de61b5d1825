// The public header compiles as C++ under -Wall -Wextra -Werror -pedantic, its record
// layouts asserted as in C.
#include "tovi/tovi.h"
