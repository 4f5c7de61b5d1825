# Writes a C11 program that takes the address of every function in exports.txt through the
# public header, so each one is declared there with a linkable definition.
#   cmake -DLIST=<exports.txt> -DOUT=<file.c> -P gen_exports_host.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/exports_list.cmake)
read_export_list(${LIST})
set(body "/* Generated from exports.txt; do not edit. */\n#include <stdio.h>\n\n#include \"tovi/tovi.h\"\n\n")
string(APPEND body "typedef void (*AnyFn)(void);\n\nstatic const struct {\n  const char* name;\n  AnyFn fn;\n} kExports[] = {\n")
foreach(n IN LISTS EXPORT_NAMES)
  string(APPEND body "    {\"${n}\", (AnyFn)&${n}},\n")
endforeach()
string(APPEND body "};\n\nint main(void) {\n  size_t i;\n  for (i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {\n")
string(APPEND body "    if (kExports[i].fn == NULL) {\n      fprintf(stderr, \"no address for %s\\n\", kExports[i].name);\n      return 1;\n    }\n  }\n")
string(APPEND body "  printf(\"%u functions\\n\", (unsigned)(sizeof kExports / sizeof kExports[0]));\n  return 0;\n}\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
