# The URDF reader parses XML with tinyxml2.
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
target_link_libraries(tovi_core PUBLIC PkgConfig::TINYXML2)
