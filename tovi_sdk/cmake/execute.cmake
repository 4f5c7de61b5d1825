# The procedures' tests drive the glove simulator and read the library's log lines.
tovi_link_later(tovi_sim TESTS ${PROJECT_SOURCE_DIR}/tovi_sdk/tests/execute_*_test.cpp)
# The calibrate telemetry test runs its processes with the telemetry tests' fixture (cpp-httplib).
if(TOVI_BUILD_TESTS)
  function(_tovi_execute_link_telemetry_fixture)
    if(TARGET tovi_sdk_execute_calibrate_telemetry_test)
      target_link_libraries(tovi_sdk_execute_calibrate_telemetry_test PRIVATE PkgConfig::TOVI_TELEMETRY_HTTPLIB)
    endif()
  endfunction()
  cmake_language(DEFER CALL _tovi_execute_link_telemetry_fixture)
endif()
