#!/usr/bin/env bash
# Installs the built library into a temporary prefix, then builds and runs a C
# host against it twice: through pkg-config and through find_package(tovi).
#   install_check.sh <build-dir> <source-dir> [extra compiler/linker flags]
set -euo pipefail
build=$1
src=$2
extra=${3:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libtovi_sdk_c.so' | head -1)")
[ -n "$libdir" ] || { echo "libtovi_sdk_c.so was not installed"; exit 1; }

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Werror $extra "$src/examples/version/main.c" $(pkg-config --cflags --libs tovi) -o "$prefix/host_pc"
LD_LIBRARY_PATH="$libdir" "$prefix/host_pc" | grep -q "tovi SDK 2026.11.23"

# find_package
mkdir -p "$prefix/consumer"
cat > "$prefix/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(tovi REQUIRED)
add_executable(host "$src/examples/version/main.c")
target_link_libraries(host PRIVATE tovi::tovi_sdk_c)
CMAKE
cmake -S "$prefix/consumer" -B "$prefix/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$prefix/consumer/build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$prefix/consumer/build/host" | grep -q "tovi SDK 2026.11.23"
echo "install check passed"
