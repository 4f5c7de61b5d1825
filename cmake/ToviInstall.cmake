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

# The pkg-config file names the prefix the tree is installed into (`cmake --install --prefix`
# included) as a clean absolute path, so that the -L and the run path a host takes from it
# (`pkg-config --variable=libdir tovi`) are the library's directory itself, whatever else of
# the tree a deployment leaves out. A tree moved after its install: `pkg-config --define-prefix`
# takes the prefix from where the file lies (<prefix>/<libdir>/pkgconfig).
foreach(_dir LIBDIR INCLUDEDIR)
  set(TOVI_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(TOVI_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
string(REPLACE "\${prefix}" "\${CMAKE_INSTALL_PREFIX}" _tovi_pc_dest "${TOVI_PC_LIBDIR}/pkgconfig")
set(TOVI_PC_PREFIX "@TOVI_PC_PREFIX@")  # filled in by the install
configure_file(${PROJECT_SOURCE_DIR}/cmake/tovi.pc.in ${PROJECT_BINARY_DIR}/tovi.pc.in @ONLY)
install(CODE "
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY \"\${CMAKE_CURRENT_BINARY_DIR}\" NORMALIZE
             OUTPUT_VARIABLE TOVI_PC_PREFIX)
  string(REGEX REPLACE \"/+\$\" \"\" TOVI_PC_PREFIX \"\${TOVI_PC_PREFIX}\")
  string(SHA1 _tovi_pc_key \"\${TOVI_PC_PREFIX}\")
  set(_tovi_pc \"${PROJECT_BINARY_DIR}/pkgconfig/\${_tovi_pc_key}/tovi.pc\")
  configure_file(\"${PROJECT_BINARY_DIR}/tovi.pc.in\" \"\${_tovi_pc}\" @ONLY)
  file(INSTALL DESTINATION \"${_tovi_pc_dest}\" TYPE FILE
       FILES \"\${_tovi_pc}\")
")

# Checks of the installed package and of the scripts that build and ship it (on the build
# machine, for the Linux package).
if(TOVI_BUILD_TESTS AND NOT WIN32)
  include(${PROJECT_SOURCE_DIR}/scripts/tests/tests.cmake)
elseif(TOVI_BUILD_TESTS AND CMAKE_CROSSCOMPILING_EMULATOR)
  include(${PROJECT_SOURCE_DIR}/scripts/tests/wine_tests.cmake)
endif()
