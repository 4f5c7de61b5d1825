# Cross build for Windows on x86-64 with Debian's mingw-w64 (GCC with POSIX threads).
#
#   cmake -S . -B build/windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake -DTOVI_WIN_DEPS_ROOT=<root>
#
# TOVI_WIN_DEPS_ROOT (or the environment variable of that name) is the prefix that
# scripts/lib/windows_deps.sh assembles: the cross-built static libraries, the header-only
# packages' headers and their package files. Without it only the mingw-w64 sysroot is searched
# (that is how the dependencies themselves are built). Programs run through wine64 (configure
# checks, test discovery, tests), in the prefix scripts/lib/windows_wine.sh keeps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TOVI_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOVI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVI_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TOVI_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOVI_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
# The binary tools of the same toolchain: objdump reads the DLL's tables (the import and export
# checks), strip drops its symbol table on installing (cmake --install --strip).
set(CMAKE_OBJDUMP ${TOVI_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${TOVI_MINGW_TRIPLE}-strip CACHE FILEPATH "")
set(TOVI_MINGW_SYSROOT /usr/${TOVI_MINGW_TRIPLE})

# Windows 10 is the oldest system the library runs on.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

if(NOT TOVI_WIN_DEPS_ROOT AND DEFINED ENV{TOVI_WIN_DEPS_ROOT})
  set(TOVI_WIN_DEPS_ROOT "$ENV{TOVI_WIN_DEPS_ROOT}")
endif()
# try_compile projects read this file again: they get the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVI_WIN_DEPS_ROOT)

set(CMAKE_FIND_ROOT_PATH ${TOVI_MINGW_SYSROOT})
if(TOVI_WIN_DEPS_ROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TOVI_WIN_DEPS_ROOT})
  # The header-only packages (and the built ones) are reached through the root's include
  # directory, never through the build machine's /usr/include.
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${TOVI_WIN_DEPS_ROOT}/include)
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${TOVI_WIN_DEPS_ROOT}/include)
  set(ENV{PKG_CONFIG_LIBDIR} "${TOVI_WIN_DEPS_ROOT}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "${TOVI_MINGW_SYSROOT}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every library is linked statically (the project links with -static): the one DLL built here
# imports system DLLs only (SHA-256 and TLS among them: CNG and Schannel).
set(ZLIB_USE_STATIC_LIBS ON)

# Without an emulator CMake's try_run checks crash; with it, they and the tests run under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/lib/windows_wine.sh)
