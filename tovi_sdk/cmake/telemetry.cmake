# Telemetry: the privacy page address is a build setting; the project key and the endpoint are
# runtime settings (TOVI_TELEMETRY_API_KEY, TOVI_TELEMETRY_ENDPOINT), never compiled in.
set(TOVI_TELEMETRY_PRIVACY_URL "https://tovi.example/privacy" CACHE STRING "Address of the telemetry privacy page")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/telemetry/telemetry.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             TOVI_TELEMETRY_PRIVACY_URL="${TOVI_TELEMETRY_PRIVACY_URL}")
find_package(ZLIB REQUIRED)
target_link_libraries(tovi_sdk PUBLIC ZLIB::ZLIB)

# The telemetry tests answer the uploader with a loopback HTTP stand-in (cpp-httplib).
if(TOVI_BUILD_TESTS)
  pkg_check_modules(TOVI_TELEMETRY_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  function(_tovi_telemetry_link_tests)
    file(GLOB _tests ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/telemetry_*_test.cpp)
    foreach(_t IN LISTS _tests)
      get_filename_component(_tn ${_t} NAME_WE)
      if(TARGET tovi_sdk_${_tn})
        target_link_libraries(tovi_sdk_${_tn} PRIVATE PkgConfig::TOVI_TELEMETRY_HTTPLIB)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER CALL _tovi_telemetry_link_tests)
endif()
