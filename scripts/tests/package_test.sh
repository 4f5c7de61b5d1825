#!/usr/bin/env bash
# The installed package as a host meets it, from an install into a temporary prefix:
#   - find_package(tovi 2026) finds this release, and still finds next year's;
#   - the shared object's SONAME carries the ABI version, not the calendar version;
#   - a pkg-config host built as the README says runs without LD_LIBRARY_PATH.
#   package_test.sh <build-dir> <source-dir> <abi-version> [extra compiler/linker flags]
set -euo pipefail
build=$1
src=$2
abi=$3
extra=${4:-}
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libtovi_sdk_c.so' | head -n1)
[ -n "$lib" ] || fail "libtovi_sdk_c.so was not installed"
libdir=$(dirname "$lib")
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$libdir/cmake/tovi/toviConfigVersion.cmake")
[ -n "$version" ] || fail "the package names no version"

# SONAME
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libtovi_sdk_c.so.$abi" ] || fail "SONAME is '$soname', not libtovi_sdk_c.so.$abi"
[ "$abi" != "${version%%.*}" ] || fail "the ABI version is the calendar year"
[ -e "$libdir/$soname" ] || fail "$soname is not installed"

# find_package with a version, against this release and against the same package one year on.
mkdir -p "$tmp/consumer"
cat > "$tmp/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(tovi \${WANT} REQUIRED)
message(STATUS "found tovi \${tovi_VERSION}")
add_executable(host "$src/examples/version/main.c")
target_link_libraries(host PRIVATE tovi::tovi_sdk_c)
CMAKE
consume() { # prefix wanted-version
  rm -rf "$tmp/consumer/build"
  cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$1" -DWANT="$2" \
    -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$tmp/consume.log" 2>&1
}
consume "$prefix" 2026 || { cat "$tmp/consume.log"; fail "find_package(tovi 2026) fails on $version"; }
cmake --build "$tmp/consumer/build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/consumer/build/host" | grep -qx "tovi SDK $version" || fail "the host does not run"
! consume "$prefix" 2099 || fail "find_package(tovi 2099) accepts $version"

next_year=$(( ${version%%.*} + 1 )).1.0
cp -a "$prefix" "$tmp/next"
sed -i "s/$version/$next_year/g" "$tmp/next/${libdir#"$prefix/"}/cmake/tovi/toviConfigVersion.cmake"
consume "$tmp/next" 2026 || { cat "$tmp/consume.log"; fail "find_package(tovi 2026) fails on $next_year"; }
grep -q "found tovi $next_year" "$tmp/consume.log" || fail "next year's package was not the one found"

# pkg-config, with the runtime path the README gives.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Werror $extra "$src/examples/version/main.c" $(pkg-config --cflags --libs tovi) \
  -Wl,-rpath,"$(pkg-config --variable=libdir tovi)" -o "$tmp/host_pc"
env -u LD_LIBRARY_PATH "$tmp/host_pc" | grep -qx "tovi SDK $version" || fail "the pkg-config host does not run"
echo "ok"
