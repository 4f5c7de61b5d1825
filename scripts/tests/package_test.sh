#!/usr/bin/env bash
# The installed package as a host meets it, from an install into a temporary prefix:
#   - find_package(tovi 2026) finds this release, and still finds next year's;
#   - the shared object's SONAME carries the ABI version, not the calendar version;
#   - a pkg-config host built as the README says records the library's directory as its run
#     path and runs without LD_LIBRARY_PATH or lib/pkgconfig; a moved tree serves one too.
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

# pkg-config, the README's lines: the file names the install prefix, clean and absolute, so the
# run path the host records is the library's directory, and the host starts once the rest of
# the tree (lib/pkgconfig, lib/cmake) is left out of the deployment.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_host() { # output [pkg-config option]
  # shellcheck disable=SC2046,SC2086
  cc -std=c11 -Wall -Werror $extra "$src/examples/version/main.c" $(pkg-config ${2:-} --cflags --libs tovi) \
    -Wl,-rpath,"$(pkg-config ${2:-} --variable=libdir tovi)" -o "$1"
}
pc_host "$tmp/host_pc"
runpath=$(readelf -d "$tmp/host_pc" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = "$libdir" ] || fail "the pkg-config host's run path is '$runpath', not $libdir"
rm -rf "$libdir/pkgconfig" "$libdir/cmake"
env -u LD_LIBRARY_PATH "$tmp/host_pc" | grep -qx "tovi SDK $version" || fail "the pkg-config host does not run"

# A staged install (DESTDIR) names the final prefix; a tree moved after its install is found
# where it lies with --define-prefix.
DESTDIR="$tmp/stage" cmake --install "$build" --prefix "$tmp/final" >/dev/null
moved=$tmp/moved
mv "$tmp/stage$tmp/final" "$moved"
pc=$moved/${libdir#"$prefix/"}/pkgconfig/tovi.pc
grep -qx "prefix=$tmp/final" "$pc" || fail "a staged install's pkg-config file names $(grep '^prefix=' "$pc")"
export PKG_CONFIG_PATH="${pc%/tovi.pc}"
[ "$(pkg-config --define-prefix --variable=libdir tovi)" = "$moved/${libdir#"$prefix/"}" ] ||
  fail "--define-prefix gives $(pkg-config --define-prefix --variable=libdir tovi) for the moved tree"
pc_host "$tmp/host_moved" --define-prefix
env -u LD_LIBRARY_PATH "$tmp/host_moved" | grep -qx "tovi SDK $version" || fail "the moved tree's host does not run"
echo "ok"
