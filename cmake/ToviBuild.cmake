# Shared build settings and the helpers every module uses.
include_guard(GLOBAL)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)

# Standalone Asio is header only.
add_library(tovi_asio INTERFACE)
# One allocator choice for every translation unit: Asio otherwise picks aligned
# new/delete depending on which standard headers came first, and mixing the two
# is an alloc-dealloc mismatch.
target_compile_definitions(tovi_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(tovi_asio INTERFACE Threads::Threads)

# Windows (cross-built with cmake/toolchains/mingw-w64-x86_64.cmake): Asio's sockets are
# Winsock 2's, and everything is linked statically (libgcc, libstdc++, winpthread and each
# dependency), so the DLL and the programs import system DLLs only. The programs and the DLL
# share one directory, where Windows finds the DLL for them.
if(WIN32)
  if(TOVI_SANITIZE)
    message(FATAL_ERROR "TOVI_SANITIZE is not available for the Windows build")
  endif()
  target_link_libraries(tovi_asio INTERFACE ws2_32 mswsock)
  # One thread model for every translation unit: Asio takes POSIX threads (winpthread) where a
  # standard header that includes <pthread.h> came before it, and Windows threads elsewhere, so
  # that the inline functions of one class disagree on its members (an io_context's timer thread
  # started as a POSIX thread was joined as a Windows one, and waited for ever).
  target_compile_definitions(tovi_asio INTERFACE ASIO_HAS_PTHREADS)
  # M_PI and the other constants of <cmath>, which glibc declares by default.
  add_compile_definitions(_USE_MATH_DEFINES)
  add_link_options(-static)
  # Libraries found by path (pkg-config's imported targets among them) are the static archives,
  # never a DLL's import library (mingw's zlib ships both).
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()

# Flags for our own code (never for third-party code).
add_library(tovi_warnings INTERFACE)
target_compile_options(tovi_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Werror -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror>)
if(WIN32)
  # GCC 12 sees out-of-bounds copies inside libstdc++'s vector and string code as inlined for
  # this target (vector<uint8_t>::insert of a string's bytes, for one) that the Linux build of the
  # same code, which keeps them errors, does not report: here they stay warnings.
  target_compile_options(tovi_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=array-bounds -Wno-error=restrict>)
endif()

# Floating point stays as written: no contraction into FMA, never fast-math.
add_compile_options(-ffp-contract=off -fvisibility=hidden $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fcoroutines>)
endif()
# Objects name files relative to the checkout and the build tree (__FILE__, debug information),
# never this machine's directories; the build tree's map comes last so that it wins inside it.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
# Every test program links the static libraries whole; compressed debug sections keep a test
# build tree at a fraction of the disk it would take otherwise.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" TOVI_LINKER_COMPRESSES_DEBUG)
if(TOVI_LINKER_COMPRESSES_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
# Test programs are linked without debug information (symbols stay, so sanitizer reports still
# name every function); with it, each sanitized test program takes about 200 MB. Turn this on to
# debug a test program in a debugger.
option(TOVI_TEST_DEBUG_INFO "keep debug information in test programs" OFF)

if(TOVI_SANITIZE)
  string(REPLACE "," ";" _san_list "${TOVI_SANITIZE}")
  add_compile_options(-fsanitize=${TOVI_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TOVI_SANITIZE})
  if(TOVI_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang's check of indirect calls against the callee's type (-fsanitize=function, which GCC
    # does not have) puts data before each function that clang 14 cannot place for the split
    # parts of a coroutine ("Cannot represent a difference across sections"): left out.
    add_compile_options(-fno-sanitize=function)
    # The C library's shared object is C++ and leaves UBSan's C++ checks (vptr) to the program's
    # runtime, which clang links for C programs without its C++ part (and the C++ library that
    # part needs) unless asked.
    add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
  endif()
  if(TOVI_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that TSan does not see atomic_thread_fence (Asio's fenced blocks and the standard
    # library's atomic shared_ptr use it); that warning is about the tool, not a fault of the code.
    # Silenced here for every target, never per file.
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(TOVI_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# tovi_module(<name> [DEPS <targets...>])
#   A static library from <dir>/src/**.cpp with the public include root
#   <dir>/include. Every <dir>/tests/*_test.cpp becomes its own GoogleTest
#   executable. Any <dir>/cmake/*.cmake is included afterwards so an area can
#   add generated sources, data or extra tests without touching this file.
function(tovi_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>)
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE tovi_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TOVI_MODULES ${name})

  file(GLOB _extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/*.cmake)
  foreach(_extra IN LISTS _extras)
    include(${_extra})
  endforeach()

  if(TOVI_BUILD_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    foreach(_t IN LISTS _tests)
      get_filename_component(_tn ${_t} NAME_WE)
      tovi_add_gtest(${name}_${_tn} SOURCES ${_t} DEPS ${name} ${M_TEST_DEPS})
    endforeach()
  endif()
endfunction()

# tovi_link_later(<library> [RUNS_SIM] [TESTS <glob>...] [TARGETS <target>...])
#   Links, once the whole tree has been read, the test programs whose sources match the globs
#   (<module>/tests/<name>.cpp is the target <module>_<name>) and the named targets to
#   <library>: for tests and benchmarks that drive something defined after them, such as the
#   simulated devices in testing/. RUNS_SIM: they also start the tovi-sim program, whose path
#   they get as TOVI_SIM_EXE.
function(tovi_link_later lib)
  cmake_parse_arguments(L "RUNS_SIM" "" "TESTS;TARGETS" ${ARGN})
  get_property(_n GLOBAL PROPERTY TOVI_LINK_LATER_COUNT)
  if(NOT _n)
    set(_n 0)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tovi_link_later_all)
  endif()
  math(EXPR _n "${_n} + 1")
  set_property(GLOBAL PROPERTY TOVI_LINK_LATER_COUNT ${_n})
  set_property(GLOBAL PROPERTY TOVI_LINK_LATER_${_n}_LIB ${lib})
  set_property(GLOBAL PROPERTY TOVI_LINK_LATER_${_n}_TESTS ${L_TESTS})
  set_property(GLOBAL PROPERTY TOVI_LINK_LATER_${_n}_TARGETS ${L_TARGETS})
  set_property(GLOBAL PROPERTY TOVI_LINK_LATER_${_n}_RUNS_SIM ${L_RUNS_SIM})
endfunction()

function(_tovi_link_later_all)
  get_property(_n GLOBAL PROPERTY TOVI_LINK_LATER_COUNT)
  foreach(_i RANGE 1 ${_n})
    get_property(_lib GLOBAL PROPERTY TOVI_LINK_LATER_${_i}_LIB)
    get_property(_globs GLOBAL PROPERTY TOVI_LINK_LATER_${_i}_TESTS)
    get_property(_targets GLOBAL PROPERTY TOVI_LINK_LATER_${_i}_TARGETS)
    get_property(_runs_sim GLOBAL PROPERTY TOVI_LINK_LATER_${_i}_RUNS_SIM)
    set(_tests "")
    if(_globs)
      file(GLOB _tests ${_globs})
    endif()
    foreach(_t IN LISTS _tests)
      get_filename_component(_tn ${_t} NAME_WE)
      get_filename_component(_dir ${_t} DIRECTORY)
      get_filename_component(_dir ${_dir} DIRECTORY)
      get_filename_component(_module ${_dir} NAME)
      list(APPEND _targets ${_module}_${_tn})
    endforeach()
    if(NOT TARGET ${_lib})
      continue()
    endif()
    foreach(_tg IN LISTS _targets)
      if(NOT TARGET ${_tg})
        continue()
      endif()
      target_link_libraries(${_tg} PRIVATE ${_lib})
      if(_runs_sim AND TARGET tovi-sim)
        add_dependencies(${_tg} tovi-sim)
        target_compile_definitions(${_tg} PRIVATE TOVI_SIM_EXE="$<TARGET_FILE:tovi-sim>")
      endif()
    endforeach()
  endforeach()
endfunction()

# tovi_embed_text(<target> <name> NAMESPACE <ns> [HEADER <include>]
#                 [FILES <function> <file> ...] [CONSTANTS <constant> <file> ...])
#   The one way built-in data enters the library: each file's bytes become the function
#   `std::string_view <ns>::<function>()` (FILES) or the constant-initialized
#   `const std::string_view <ns>::<constant>` (CONSTANTS, declared extern in HEADER), over a raw
#   string literal (NUL-terminated) in the generated <binary dir>/embedded/<name>.cpp, compiled
#   into <target>. HEADER, when given, is included first so the definitions are checked against
#   their declarations. A file that holds the literal's delimiter is refused; each file is a
#   configure dependency. Bytes are kept as they are, carriage returns included.
function(tovi_embed_text target name)
  cmake_parse_arguments(E "" "NAMESPACE;HEADER" "FILES;CONSTANTS" ${ARGN})
  set(_body "// Generated by tovi_embed_text (cmake/ToviBuild.cmake); do not edit.\n")
  if(E_HEADER)
    string(APPEND _body "#include \"${E_HEADER}\"\n\n")
  endif()
  string(APPEND _body "#include <string_view>\n\nnamespace ${E_NAMESPACE} {\n")
  set(_count 0)
  foreach(_form FILES CONSTANTS)
    set(_pairs ${E_${_form}})
    list(LENGTH _pairs _n)
    math(EXPR _odd "${_n} % 2")
    if(_odd OR NOT E_NAMESPACE)
      message(FATAL_ERROR "tovi_embed_text(${target} ${name}): NAMESPACE, then ${_form} <name> <file> pairs")
    endif()
    while(_pairs)
      list(POP_FRONT _pairs _sym _file)
      get_filename_component(_file ${_file} ABSOLUTE)
      file(READ ${_file} _txt)
      string(FIND "${_txt}" ")tovi_data\"" _bad)
      if(NOT _bad EQUAL -1)
        message(FATAL_ERROR "${_file} contains the raw string delimiter )tovi_data\"")
      endif()
      # file(READ) drops carriage returns: a file holding any is embedded from its hex bytes.
      file(READ ${_file} _hex HEX)
      string(REGEX MATCHALL ".." _bytes "${_hex}")
      list(FIND _bytes "0d" _cr)
      if(_cr EQUAL -1)
        string(APPEND _body "\nnamespace {\nconstexpr char k_${_sym}[] = R\"tovi_data(${_txt})tovi_data\";\n}  // namespace\n")
      else()
        string(REGEX REPLACE "(..)" "\\\\x\\1" _esc "${_hex}")
        string(APPEND _body "\nnamespace {\nconstexpr char k_${_sym}[] = \"${_esc}\";\n}  // namespace\n")
      endif()
      if(_form STREQUAL "FILES")
        string(APPEND _body "std::string_view ${_sym}() { return {k_${_sym}, sizeof k_${_sym} - 1}; }\n")
      else()
        string(APPEND _body "const std::string_view ${_sym}{k_${_sym}, sizeof k_${_sym} - 1};\n")
      endif()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_file})
      math(EXPR _count "${_count} + 1")
    endwhile()
  endforeach()
  if(_count EQUAL 0)
    message(FATAL_ERROR "tovi_embed_text(${target} ${name}): no files")
  endif()
  string(APPEND _body "\n}  // namespace ${E_NAMESPACE}\n")
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
  file(WRITE ${_out}.new "${_body}")
  file(COPY_FILE ${_out}.new ${_out} ONLY_IF_DIFFERENT)
  file(REMOVE ${_out}.new)
  target_sources(${target} PRIVATE ${_out})
endfunction()

# tovi_add_gtest(<exe> SOURCES ... DEPS ... [LABELS ...])
function(tovi_add_gtest exe)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_DEPS} tovi_testsupport tovi_testmain GTest::gtest GTest::gmock tovi_warnings)
  # A test program's own code is compiled without debug information, which the link would strip.
  # Built by clang, it is also compiled at -O1 (the libraries keep their level): under the
  # sanitizers a test source compiles in about half the time. GCC keeps one level for the whole
  # program: its interprocedural register allocation lets a library function keep a value in a
  # call-clobbered register across a call to an inline function whose copy in that library's
  # object leaves the register alone, while the linker may take the test source's copy, compiled
  # at another level, which does not (a crash in the Windows build).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${exe} PRIVATE -O1)
  endif()
  if(NOT TOVI_TEST_DEBUG_INFO)
    target_compile_options(${exe} PRIVATE -g0)
    target_link_options(${exe} PRIVATE -Wl,--strip-debug)
  endif()
  # Position-dependent test programs carry no load-time relocations for the pointer tables of the
  # message types (about a third of each program). ThreadSanitizer wants position-independent ones.
  if(NOT TOVI_SANITIZE MATCHES "thread" AND NOT WIN32)
    target_link_options(${exe} PRIVATE -no-pie)
  endif()
  set_property(TARGET ${exe} PROPERTY TOVI_TEST_LABELS ${T_LABELS})
  # Discovered once the directory is read, so that tovi_test_labels() lines after the program
  # was made still count.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _tovi_discover_gtests [[${exe}]])")
endfunction()

# TOVI_TEST_RUNNER_ENV: put before a test's `bash <script>` command whose script starts a program
# of this build; the script runs that program through $TOVI_TEST_RUNNER (the cross build's
# emulator: wine for the Windows build). Empty for a native build.
set(TOVI_TEST_RUNNER_ENV "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(TOVI_TEST_RUNNER_ENV ${CMAKE_COMMAND} -E env TOVI_TEST_RUNNER=${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

# tovi_test_labels(<program> <label>...)
#   CTest labels for every test of a test program, in the CMakeLists of the directory that made
#   it (after tovi_module). Labels name what a program needs of its host; scripts/test --windows
#   leaves the programs of some labels out under wine (docs/testing.md, "Tests under wine").
#   A build without tests (TOVI_BUILD_TESTS=OFF) has no such program; the line does nothing there.
function(tovi_test_labels exe)
  if(TARGET ${exe})
    set_property(TARGET ${exe} APPEND PROPERTY TOVI_TEST_LABELS ${ARGN})
  endif()
endfunction()

function(_tovi_discover_gtests exe)
  set(_props ENVIRONMENT "TOVI_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  get_target_property(_labels ${exe} TOVI_TEST_LABELS)
  if(_labels)
    list(APPEND _props LABELS "${_labels}")
  endif()
  if(WIN32)
    # Under wine a program that crashes (even at exit, after the test printed its result) can end
    # with status 0, so the status alone does not tell a pass: a test passes when its output holds
    # gtest's line for one passed test, and fails when it holds a line of the test main's report
    # of a crash, an abort or a failed run ("tovi-test: ...",
    # testing/support/include/tovi_testing/crash_report.hpp) or wine's own report of a crash. Once
    # a pass expression is set ctest no longer looks at the status. A skip stays a skip (gtest's
    # "[  SKIPPED ]", which ctest puts before every other expression).
    list(APPEND _props
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\."
      FAIL_REGULAR_EXPRESSION "tovi-test: |wine: Unhandled ")
  endif()
  # Further properties of every test of the program (TOVI_TEST_PROPERTIES: key value ...).
  get_target_property(_more ${exe} TOVI_TEST_PROPERTIES)
  if(_more)
    list(APPEND _props ${_more})
  endif()
  # Under wine every socket call is a request to the prefix's one wine server: the programs that
  # stream a simulated glove's IMUs (label `streams`) load it most, and three at once overload it
  # (stream data then waits there for seconds), so they run one at a time there. Elsewhere each of
  # their tests takes one slot of the `streams` resource (cmake/ctest_resources.json, which
  # scripts/test gives ctest): a simulated glove and its host run in real time in one process, and
  # a busy machine with many of them at once starves both (replies and samples come seconds late).
  if(CMAKE_CROSSCOMPILING_EMULATOR AND "streams" IN_LIST _labels)
    list(APPEND _props RESOURCE_LOCK tovi_wine_streams)
  elseif("streams" IN_LIST _labels)
    list(APPEND _props RESOURCE_GROUPS "streams:1")
  endif()
  gtest_discover_tests(${exe}
    TEST_PREFIX "${exe}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
endfunction()

# The fuzz targets (fuzz/): libFuzzer's coverage instrumentation for the whole tree, so that the
# fuzzer sees which paths of the library an input reaches (scripts/fuzz). Without it
# (TOVI_FUZZ_COVERAGE=OFF) only the targets' own sources are instrumented and the libraries'
# objects stay those of the build without fuzz targets: scripts/test replays the seeds with the
# targets built in its clang ASan+UBSan tree that way, sharing the objects of its tests.
option(TOVI_FUZZ_COVERAGE "with TOVI_BUILD_FUZZ: instrument the whole tree for libFuzzer's coverage" ON)
if(TOVI_BUILD_FUZZ AND TOVI_FUZZ_COVERAGE)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
