# The independent reader check: our MCAP files read back by @mcap/core under node.
if(TOVI_BUILD_TESTS)
  add_executable(tovi_recording_mcap_corpus ${CMAKE_CURRENT_SOURCE_DIR}/tests/mcap_corpus.cpp)
  target_link_libraries(tovi_recording_mcap_corpus PRIVATE tovi_recording tovi_testsupport tovi_warnings)
  add_test(NAME tovi_recording_mcap_reader
    COMMAND ${TOVI_TEST_RUNNER_ENV} bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/mcap_reader_test.sh
      $<TARGET_FILE:tovi_recording_mcap_corpus> ${CMAKE_CURRENT_BINARY_DIR}/mcap_reader)
  set_tests_properties(tovi_recording_mcap_reader PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
# Tests that drive a simulated glove through the SDK manager.
tovi_link_later(tovi_sim TESTS ${PROJECT_SOURCE_DIR}/tovi_recording/tests/dispatch_test.cpp
                ${PROJECT_SOURCE_DIR}/tovi_recording/tests/watch_test.cpp
                ${PROJECT_SOURCE_DIR}/tovi_recording/tests/glove_replay_test.cpp
                ${PROJECT_SOURCE_DIR}/tovi_recording/tests/control_mode_test.cpp
                ${PROJECT_SOURCE_DIR}/tovi_recording/tests/overload_test.cpp
                TARGETS tovi_recording_mcap_corpus)
# The overload test streams a simulated glove fast, beside many subscriptions of it.
if(TARGET tovi_recording_overload_test)
  tovi_test_labels(tovi_recording_overload_test streams)
endif()
