# Device log capture and the firmware ELF files its records are decoded with: ELF tables read
# with libelf, ELF files fetched with libcurl.
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
find_package(CURL REQUIRED)
target_link_libraries(tovi_sdk PUBLIC PkgConfig::LIBELF CURL::libcurl)
