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

# Flags for our own code (never for third-party code).
add_library(tovi_warnings INTERFACE)
target_compile_options(tovi_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Werror -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror>)

# Floating point stays as written: no contraction into FMA, never fast-math.
add_compile_options(-ffp-contract=off -fvisibility=hidden $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fcoroutines>)
endif()

if(TOVI_SANITIZE)
  string(REPLACE "," ";" _san_list "${TOVI_SANITIZE}")
  add_compile_options(-fsanitize=${TOVI_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TOVI_SANITIZE})
  if(TOVI_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that TSan does not see atomic_thread_fence (the standard library's atomic
    # shared_ptr uses it); that warning is about the tool, not a fault of the code.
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

# tovi_add_gtest(<exe> SOURCES ... DEPS ... [LABELS ...])
function(tovi_add_gtest exe)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_DEPS} tovi_testsupport GTest::gtest GTest::gtest_main GTest::gmock tovi_warnings)
  set(_props ENVIRONMENT "TOVI_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${exe}
    TEST_PREFIX "${exe}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
endfunction()

if(TOVI_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
