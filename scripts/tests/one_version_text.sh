#!/usr/bin/env bash
# The project version stands in CMakeLists.txt only: no library source (src/, include/) spells it
# out as a literal outside a comment; they take it from the generated tovi_core/version.hpp.
#   one_version_text.sh <source-dir>
set -euo pipefail
cd "$1"
version=$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "FAIL: no project version in CMakeLists.txt" >&2
  exit 1
fi
literal="\"$version\""
found=$(grep -rnF --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.c' --include='*.in' -- "$literal" \
  tovi_*/src tovi_*/include tovi_core/cmake 2>/dev/null |
  awk -v lit="$literal" '{ line = $0; sub(/^[^:]*:[0-9]+:/, "", line); at = index(line, lit);
         c1 = index(line, "//"); c2 = index(line, "/*"); lead = line; sub(/^[ \t]*/, "", lead);
         if (substr(lead, 1, 1) == "*") next;
         if ((c1 > 0 && c1 < at) || (c2 > 0 && c2 < at)) next; print }' || true)
if [ -n "$found" ]; then
  echo "FAIL: the version $literal is written out instead of taken from tovi_core/version.hpp:" >&2
  echo "$found" >&2
  exit 1
fi
echo "ok: $version only in CMakeLists.txt"
