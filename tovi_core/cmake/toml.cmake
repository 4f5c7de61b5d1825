# TOML documents and values are parsed with toml++ (its shared library build).
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
target_link_libraries(tovi_core PUBLIC PkgConfig::TOMLPLUSPLUS)
