# Install rules: the shared object, the public header with docs/threads.md, a pkg-config file
# and a CMake package, so a host builds with `pkg-config --cflags --libs tovi` or
# `find_package(tovi)` + `target_link_libraries(app tovi::tovi_sdk_c)`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tovi_sdk_c EXPORT toviTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tovi_sdk_c/include/tovi DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Which thread runs what, which calls may block: the header's companion (share/doc/tovi/).
install(FILES ${PROJECT_SOURCE_DIR}/docs/threads.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Windows: beside the DLL (bin/) and its import library (lib/), the module-definition file an
# MSVC host makes its import library from (lib /def:tovi_sdk_c.def /machine:x64).
if(WIN32)
  install(FILES ${PROJECT_BINARY_DIR}/tovi_sdk_c/tovi_sdk_c.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(EXPORT toviTargets NAMESPACE tovi:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tovi)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/toviConfig.cmake.in
  ${PROJECT_BINARY_DIR}/toviConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tovi)
# Releases carry calendar versions (year.month.day), so a host that asks for `tovi 2026` is
# served by any later release; the ABI is tracked by the shared object's SONAME instead.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/toviConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY AnyNewerVersion)
install(FILES ${PROJECT_BINARY_DIR}/toviConfig.cmake ${PROJECT_BINARY_DIR}/toviConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tovi)

# The pkg-config file finds its prefix relative to itself, so an installed tree can move.
file(RELATIVE_PATH TOVI_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tovi.pc.in ${PROJECT_BINARY_DIR}/tovi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tovi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Checks of the installed package and of the scripts that build and ship it (on the build
# machine, for the Linux package).
if(TOVI_BUILD_TESTS AND NOT WIN32)
  include(${PROJECT_SOURCE_DIR}/scripts/tests/tests.cmake)
endif()
