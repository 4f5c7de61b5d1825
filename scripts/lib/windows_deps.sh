#!/usr/bin/env bash
# Builds the libraries the Windows DLL links, once per machine, and assembles the prefix the
# cross build searches (cmake/toolchains/mingw-w64-x86_64.cmake, TOVI_WIN_DEPS_ROOT).
#
#   scripts/lib/windows_deps.sh            build what is missing; the root's path is the last
#                                          line of the output
#   TOVI_JOBS=N                            parallel build jobs (scripts/lib/common.sh)
#   TOVI_WIN_DEPS_CACHE=DIR                the cache (default ~/.cache/tovi-win-deps)
#   TOVI_WIN_DEPS_BENCH=1                  also Google Benchmark (the benchmarks' Windows build)
#
# The compiled libraries come from Debian's own source packages, at the version of the -dev
# package this machine has (apt-get source --download-only, then dpkg-source -x: the upstream
# tarball with Debian's patches), built as static libraries with the cross toolchain into
# <cache>/<source>-<version>/. Where that version cannot be fetched or does not build, the
# versions the source index offers are tried in turn, newest first, each failure said. A
# directory that is complete (and built by the same recipe) is never built again; one that a
# failed build left is built anew. Every library is built by CMake, whose build orders its own
# steps (generated headers before the compiles that include them). SHA-256 and TLS are the
# system's (CNG, Schannel): no crypto library is built. GoogleTest is built from
# /usr/src/googletest (Debian's googletest package). The header-only packages are used as Debian
# installs them, reached through symlinks to just their headers. zlib is Debian's
# libz-mingw-w64-dev.
#
# <cache>/root-<key>/ joins them: symlinks to every package's files, pkg-config files made for
# static linking (their private libraries and flags are the libraries' own) and small package
# files for the header-only packages. Its key names every package version in it with the recipe
# each was built by, so that another set of libraries, or a library built again another way, is
# a new root, while an unchanged library is reused.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src_root=$(cd "$here/../.." && pwd)
cd "$src_root"
source scripts/lib/common.sh

cache=${TOVI_WIN_DEPS_CACHE:-$HOME/.cache/tovi-win-deps}
toolchain=$src_root/cmake/toolchains/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

log() { echo "windows-deps: $*" >&2; }

# The version of a Debian binary package on this machine, as its source package names it.
source_version() { # binary-package
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true
}
key_of() { # source version -> directory name (no epoch colon)
  echo "$1-${2//:/_}"
}

# The versions of a source package to build, best first: the one of this machine's binary
# package, then those the source index offers, newest first (an archive may no longer hold the
# installed one, or a mirror may lack a suite's files).
candidate_versions() { # source installed-version
  echo "$2"
  apt-cache showsrc "$1" 2>/dev/null | awk -v p="$1" '/^Package: / { ok = ($2 == p) } ok && /^Version: / { print $2 }' |
    sort -u | while read -r v; do [ "$v" = "$2" ] || echo "$v"; done |
    sort -r -V
}

# Fetches and unpacks the Debian source package <source>=<version> into <dir>/src.
unpack_source() { # source version dir
  local name=$1 version=$2 dir=$3
  rm -rf "$dir/dl" "$dir/src"
  mkdir -p "$dir/dl"
  (cd "$dir/dl" && apt-get source -q --download-only "$name=$version" >"$dir/fetch.log" 2>&1) || return 1
  local dsc
  dsc=$(ls "$dir"/dl/*.dsc | head -n1)
  (cd "$dir" && dpkg-source -q -x "$dsc" src >"$dir/unpack.log" 2>&1) || {
    cat "$dir/unpack.log" >&2
    return 1
  }
}

cmake_build() { # source-dir build-dir prefix [cmake args...]
  local s=$1 b=$2 p=$3
  shift 3
  cmake -S "$s" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$p" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON "$@" >"$b.configure.log" 2>&1 || {
    tail -n 40 "$b.configure.log" >&2
    return 1
  }
  cmake --build "$b" -j"$jobs" >"$b.build.log" 2>&1 || {
    grep -m 20 -B2 -A8 'error' "$b.build.log" >&2 || tail -n 40 "$b.build.log" >&2
    return 1
  }
  cmake --install "$b" >"$b.install.log" 2>&1
}

build_tinyxml2() { cmake_build "$1/src" "$1/build" "$2" -Dtinyxml2_BUILD_TESTING=OFF; }

build_yaml_cpp() {
  cmake_build "$1/src" "$1/build" "$2" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_INSTALL=ON
}

build_nlopt() {
  cmake_build "$1/src" "$1/build" "$2" -DNLOPT_PYTHON=OFF -DNLOPT_OCTAVE=OFF -DNLOPT_MATLAB=OFF \
    -DNLOPT_GUILE=OFF -DNLOPT_SWIG=OFF -DNLOPT_TESTS=OFF -DNLOPT_FORTRAN=OFF -DNLOPT_CXX=OFF
}

build_lz4() {
  cmake_build "$1/src/build/cmake" "$1/build" "$2" -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF \
    -DBUILD_STATIC_LIBS=ON
}

build_libzstd() {
  cmake_build "$1/src/build/cmake" "$1/build" "$2" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_LEGACY_SUPPORT=OFF
}

# ZIP (deflate through zlib) is all the SDK asks of libarchive; its hashes come from CNG.
build_libarchive() {
  cmake_build "$1/src" "$1/build" "$2" -DENABLE_CNG=ON -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_NETTLE=OFF -DENABLE_LZMA=OFF -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_ICONV=OFF -DENABLE_LIBB2=OFF -DENABLE_LZO=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_COVERAGE=OFF
  # Only the static library stays (named as on other systems).
  if [ -f "$2/lib/libarchive_static.a" ]; then mv "$2/lib/libarchive_static.a" "$2/lib/libarchive.a"; fi
  rm -f "$2"/lib/*.dll.a "$2"/bin/*.dll
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DLIBARCHIVE_STATIC/' "$2/lib/pkgconfig/libarchive.pc"
}

# TLS through the system (Schannel); HTTP and HTTPS only.
build_curl() {
  cmake_build "$1/src" "$1/build" "$2" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_WINDOWS_SSPI=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DCURL_STATICLIB/' "$2/lib/pkgconfig/libcurl.pc"
}

build_googletest() {
  cmake_build /usr/src/googletest "$1/build" "$2" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=OFF
}

# Upstream's httplib.h is one header (Debian installs a split build with a shared library).
build_cpp_httplib() {
  mkdir -p "$2/include" "$2/lib/pkgconfig"
  cp "$1/src/httplib.h" "$2/include/"
  cat >"$2/lib/pkgconfig/cpp-httplib.pc" <<EOF_PC
prefix=$2
includedir=\${prefix}/include
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: ${3%%+*}
Libs: -lws2_32
Cflags: -I\${includedir}
EOF_PC
}

# Google Benchmark, for the benchmarks' Windows build only (scripts/bench --windows).
# Its version comes from the packaging, as Debian's own build passes it.
build_benchmark() {
  cmake_build "$1/src" "$1/build" "$2" -DGIT_VERSION="${3%%-*}" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF -DBENCHMARK_INSTALL_DOCS=OFF
}

# source  binary-package-whose-version-is-used  build-function
packages=(
  "tinyxml2 libtinyxml2-dev build_tinyxml2"
  "yaml-cpp libyaml-cpp-dev build_yaml_cpp"
  "nlopt libnlopt-dev build_nlopt"
  "lz4 liblz4-dev build_lz4"
  "libzstd libzstd-dev build_libzstd"
  "libarchive libarchive-dev build_libarchive"
  "curl libcurl4-openssl-dev build_curl"
  "cpp-httplib libcpp-httplib-dev build_cpp_httplib"
  "googletest googletest build_googletest"
)
# TOVI_WIN_DEPS_BENCH=1 (scripts/bench --windows): Google Benchmark too, in a root of its own.
if [ "${TOVI_WIN_DEPS_BENCH:-0}" = 1 ]; then packages+=("benchmark libbenchmark-dev build_benchmark"); fi

total_start=$(date +%s)
built=()
dirs=()
recipes=()
for entry in "${packages[@]}"; do
  read -r name binary fn <<<"$entry"
  installed=$(source_version "$binary")
  if [ -z "$installed" ]; then
    log "$binary is not installed (scripts/setup --windows installs it)"
    exit 1
  fi
  if [ "$name" = googletest ]; then
    versions=("$installed")
  else
    mapfile -t versions < <(candidate_versions "$name" "$installed")
  fi
  # A build made by another recipe (options changed here) is made again.
  recipe=$(declare -f "$fn" cmake_build | sha256sum | cut -c1-16)
  dest=""
  for v in "${versions[@]}"; do
    d=$cache/$(key_of "$name" "$v")
    if [ -f "$d/.tovi-built" ] && [ "$(cat "$d/.tovi-recipe" 2>/dev/null)" = "$recipe" ]; then dest=$d; break; fi
  done
  if [ -n "$dest" ]; then dirs+=("$dest"); recipes+=("$recipe"); continue; fi
  # Each version in turn, best first, until one is fetched and builds: a version the archive no
  # longer holds, or one whose build fails, is reported and the next one is tried.
  version=""
  for i in "${!versions[@]}"; do
    v=${versions[$i]}
    next=""
    if [ $((i + 1)) -lt "${#versions[@]}" ]; then next="; trying ${versions[$((i + 1))]}"; fi
    start=$(date +%s)
    work=$cache/.work/$(key_of "$name" "$v")
    rm -rf "$work"
    mkdir -p "$work"
    if [ "$name" != googletest ] && ! unpack_source "$name" "$v" "$work"; then
      log "$name $v: source package not fetched ($(grep -m1 '^E:' "$work/fetch.log" || echo 'see fetch.log'))$next"
      rm -rf "$work"
      continue
    fi
    d=$cache/$(key_of "$name" "$v")
    log "building $name $v"
    # Installed where it stays (package files name their prefix); complete once marked. The
    # recipe runs in a subshell of its own that stops at its first failing command (a function
    # called as a condition would run on past it).
    rm -rf "$d"
    rc=0
    set +e
    (set -e; "$fn" "$work" "$d" "$v")
    rc=$?
    set -e
    if [ "$rc" -ne 0 ]; then
      rm -rf "$d"
      log "$name $v: the build failed (status $rc, its logs are in $work)$next"
      continue
    fi
    seconds=$(($(date +%s) - start))
    echo "$seconds" >"$d/.tovi-build-seconds"
    echo "$recipe" >"$d/.tovi-recipe"
    touch "$d/.tovi-built"
    rm -rf "$work"
    log "built $name $v in ${seconds} s"
    built+=("$name ${seconds}s")
    version=$v
    dest=$d
    break
  done
  if [ -z "$version" ]; then
    log "no version of the source package $name could be fetched and built (tried ${versions[*]}; scripts/setup --windows adds the deb-src entries)"
    exit 1
  fi
  dirs+=("$dest")
  recipes+=("$recipe")
done
if [ "${#built[@]}" -gt 0 ]; then
  log "built ${built[*]}; $(($(date +%s) - total_start)) s in all at $jobs jobs"
fi

# Header-only packages: the version of each goes into the root's key.
headers=(
  "asio libasio-dev /usr/include/asio /usr/include/asio.hpp"
  "fmt libfmt-dev /usr/include/fmt"
  "tomlplusplus libtomlplusplus-dev /usr/include/toml++"
  "eigen3 libeigen3-dev /usr/include/eigen3"
)
# The key names each built package's directory with the recipe it was built by (a package made
# again by another recipe has new package files, which the root copies), then the header-only
# packages' and zlib's versions.
key_text=""
for i in "${!dirs[@]}"; do key_text+="${dirs[$i]##*/} ${recipes[$i]}"$'\n'; done
for entry in "${headers[@]}"; do
  read -r name binary _ <<<"$entry"
  version=$(source_version "$binary")
  if [ -z "$version" ]; then log "$binary is not installed"; exit 1; fi
  key_text+="$(key_of "$name" "$version")"$'\n'
done
key_text+="zlib-$(source_version libz-mingw-w64-dev)"$'\n'
# The layout of the root is this script's: a change to it makes a new root.
key_text+="$(sha256sum "$here/${0##*/}" | cut -c1-16)"
root=$cache/root-$(printf '%s' "$key_text" | sha256sum | cut -c1-16)

if [ ! -f "$root/.tovi-root" ]; then
  rm -rf "$root.partial"
  mkdir -p "$root.partial/include" "$root.partial/lib/pkgconfig" "$root.partial/lib/cmake"
  for d in "${dirs[@]}"; do
    for part in "$d"/*; do cp -rs "$part" "$root.partial/"; done
  done
  for entry in "${headers[@]}"; do
    read -r _ _ paths <<<"$entry"
    for p in $paths; do ln -s "$p" "$root.partial/include/${p##*/}"; done
  done
  # Eigen's package files find its headers relative to where they are.
  mkdir -p "$root.partial/share/eigen3/cmake"
  for f in /usr/share/eigen3/cmake/*.cmake; do ln -s "$f" "$root.partial/share/eigen3/cmake/"; done
  # fmt in header-only mode, under the name the library links.
  mkdir -p "$root.partial/lib/cmake/fmt"
  cat >"$root.partial/lib/cmake/fmt/fmt-config.cmake" <<EOF_FMT
# fmt $(source_version libfmt-dev), header only (FMT_HEADER_ONLY)
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1
    INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
if(NOT TARGET fmt::fmt-header-only)
  add_library(fmt::fmt-header-only ALIAS fmt::fmt)
endif()
EOF_FMT
  fmt_version=$(source_version libfmt-dev)
  fmt_version=${fmt_version%%+*}
  cat >"$root.partial/lib/cmake/fmt/fmt-config-version.cmake" <<EOF_FMTV
set(PACKAGE_VERSION "$fmt_version")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF_FMTV
  toml_version=$(source_version libtomlplusplus-dev)
  cat >"$root.partial/lib/pkgconfig/tomlplusplus.pc" <<EOF_TOML
prefix=$root
includedir=\${prefix}/include
Name: tomlplusplus
Description: TOML config file parser and serializer for C++ (header only)
Version: ${toml_version%%+*}
Cflags: -I\${includedir} -DTOML_HEADER_ONLY=1
EOF_TOML
  # zlib of the mingw-w64 sysroot, static: its archive alone in a directory of the root (the
  # sysroot's lib also holds the DLL's import library), linked as -lz, so that it follows the
  # libraries that need it on a link line (a path given as a flag would come first).
  mkdir -p "$root.partial/lib/zlib"
  ln -s "/usr/$triple/lib/libz.a" "$root.partial/lib/zlib/libz.a"
  cat >"$root.partial/lib/pkgconfig/zlib.pc" <<EOF_Z
prefix=/usr/$triple
includedir=\${prefix}/include
libdir=$root/lib/zlib
Name: zlib
Description: zlib compression library
Version: $(source_version libz-mingw-w64-dev | sed 's/+.*//')
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF_Z
  # Static linking: each library's private libraries and packages are its own link line.
  for pc in "$root.partial"/lib/pkgconfig/*.pc; do
    real=$(readlink -f "$pc")
    tmp=$pc.tmp
    awk '
      /^Libs\.private:/ { sub(/^Libs\.private:/, ""); priv = priv $0; next }
      /^Requires\.private:/ { sub(/^Requires\.private:/, ""); rpriv = rpriv $0; next }
      { lines[++n] = $0 }
      END {
        for (i = 1; i <= n; i++) {
          l = lines[i]
          if (l ~ /^Libs:/) { l = l priv; libs = 1 }
          if (l ~ /^Requires:/) {
            if (rpriv != "") l = (l ~ /^Requires:[ \t]*$/) ? "Requires:" rpriv : l "," rpriv
            req = 1
          }
          print l
        }
        if (!libs && priv != "") print "Libs:" priv
        if (!req && rpriv != "") print "Requires:" rpriv
      }' "$real" >"$tmp"
    rm -f "$pc"
    mv "$tmp" "$pc"
  done
  touch "$root.partial/.tovi-root"
  rm -rf "$root"
  mv "$root.partial" "$root"
  log "assembled $root"
  # Roots of other versions stay: they are a few megabytes of symlinks, and another checkout's
  # build tree (another branch of this script) may still point at one.
fi
echo "$root"
