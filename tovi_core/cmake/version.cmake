# The library's version text, written once: the project version of the top-level CMakeLists.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in ${CMAKE_CURRENT_BINARY_DIR}/include/tovi_core/version.hpp @ONLY)
