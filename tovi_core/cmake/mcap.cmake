# The MCAP writer compresses chunks with LZ4 (frame format) or Zstandard and checks them with zlib's CRC-32.
pkg_check_modules(TOVI_MCAP_DEPS REQUIRED IMPORTED_TARGET liblz4 libzstd zlib)
target_link_libraries(tovi_core PUBLIC PkgConfig::TOVI_MCAP_DEPS)
# The same CRC-32 from Intel's ISA-L (carry-less multiply, several times faster) when installed.
pkg_check_modules(TOVI_ISAL IMPORTED_TARGET libisal)
if(TOVI_ISAL_FOUND)
  target_link_libraries(tovi_core PRIVATE PkgConfig::TOVI_ISAL)
  target_compile_definitions(tovi_core PRIVATE TOVI_HAVE_ISAL=1)
else()
  message(STATUS "libisal not found: the MCAP writer's CRC-32 is zlib's")
endif()
