# The MCAP writer compresses chunks with LZ4 (frame format) or Zstandard and checks them with zlib's CRC-32.
pkg_check_modules(TOVI_MCAP_DEPS REQUIRED IMPORTED_TARGET liblz4 libzstd zlib)
target_link_libraries(tovi_core PUBLIC PkgConfig::TOVI_MCAP_DEPS)
